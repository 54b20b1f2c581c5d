// The keys window filling a bank's list from a finished read of a full bank:
// 8168 records of 8-byte cells and 16336 of 4-byte cells of a 64 KiB
// controller. Each iteration hands the records to SetKeys and runs the main
// loop until the window has drawn the new rows: the time the user waits
// after the read has ended. The goal is under 0.2 s.
//
// What the list held before: nothing (the window's first read), the same
// keys (reading the bank again), or other keys in every cell (the bank
// rewritten elsewhere). "ListOnly" leaves out laying out and drawing.
#include <benchmark/benchmark.h>

#include "GuiHarness.h"
#include "KeysDialog.h"

#include <memory>
#include <vector>

namespace {

std::vector<bvt_key> FullBank(std::size_t count, bool shortCells, unsigned variant)
{
    std::vector<bvt_key> keys(count);
    for (std::size_t i = 0; i < count; ++i) {
        bvt_key& k = keys[i];
        k.flags = shortCells ? 0x20 : 0;
        k.access = static_cast<std::uint8_t>((i + variant) % 3 == 0 ? 0xFF : i + variant);
        k.type = shortCells ? BVT_KEY_SIMPLE : static_cast<bvt_key_type>((i + variant) % 3);
        k.number.bytes[0] = static_cast<std::uint8_t>(i);
        k.number.bytes[1] = static_cast<std::uint8_t>(i >> 8);
        k.number.bytes[2] = static_cast<std::uint8_t>(0x7B + variant);
        if (!shortCells)
            k.number.bytes[5] = 0x01;
    }
    return keys;
}

CKeysDialog& Window()
{
    static std::unique_ptr<CKeysDialog> s_window = [] {
        guitest::InitGtk();
        auto w = std::make_unique<CKeysDialog>();
        guitest::ShowAndWait(*w);
        return w;
    }();
    return *s_window;
}

enum class Before { Empty, Same, Other };

void Fill(benchmark::State& state, Before before, bool draw = true)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    const bool shortCells = count > 8168;
    const std::vector<bvt_key> keys = FullBank(count, shortCells, 0);
    const std::vector<bvt_key> other = FullBank(count, shortCells, 1);
    CKeysDialog& w = Window();
    for (auto _ : state) {
        state.PauseTiming();
        if (before == Before::Empty)
            w.SetKeys(0, nullptr, 0);
        else
            w.SetKeys(0, before == Before::Same ? keys.data() : other.data(), count);
        guitest::WaitForFrame(w);
        state.ResumeTiming();

        w.SetKeys(0, keys.data(), count);
        if (draw)
            guitest::WaitForFrame(w);
    }
    if (w.List(0)->get_n_items() != count)
        state.SkipWithError("the list does not hold every key");
    state.counters["rows"] = static_cast<double>(count);
}

void BM_FirstRead(benchmark::State& state)
{
    Fill(state, Before::Empty);
}
void BM_ReadAgain(benchmark::State& state)
{
    Fill(state, Before::Same);
}
void BM_ReadRewritten(benchmark::State& state)
{
    Fill(state, Before::Other);
}
void BM_ReadRewrittenListOnly(benchmark::State& state)
{
    Fill(state, Before::Other, false);
}

#define KEYS_BENCH(name) \
    BENCHMARK(name)->Arg(8168)->Arg(16336)->Unit(benchmark::kMillisecond)->UseRealTime()
KEYS_BENCH(BM_FirstRead);
KEYS_BENCH(BM_ReadAgain);
KEYS_BENCH(BM_ReadRewritten);
KEYS_BENCH(BM_ReadRewrittenListOnly);

} // namespace
