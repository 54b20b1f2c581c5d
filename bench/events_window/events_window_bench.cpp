// The events window turning a finished read of a full ring (8192 events of a
// 64 KiB controller) into rows: each iteration hands the raw events to
// SetEvents and runs the main loop until the window has drawn the new rows,
// the time the user waits after the read has ended. The goal is under 0.2 s.
//
// Every event goes through the library's decoders on the window's controller
// handle (an emulated controller in this process). "NoKeys" is a ring of
// events that name no key cell; "PassageKeys" has a passage with a key cell
// every fourth event, so the fill also starts the first read of their keys.
// "ListOnly" leaves out laying out and drawing.
#include <benchmark/benchmark.h>

#include "EventsDialog.h"
#include "GuiEmuFixture.h"

#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t kRing = 8192;

std::uint8_t Bcd(int n)
{
    return static_cast<std::uint8_t>((n / 10) << 4 | n % 10);
}

std::uint64_t Record(std::uint8_t code, std::uint8_t b1, std::uint8_t b2, const std::tm& at)
{
    const std::uint8_t bytes[8] = {code, b1, b2, Bcd(at.tm_mon + 1), Bcd(at.tm_mday),
                                   Bcd(at.tm_hour), Bcd(at.tm_min), Bcd(at.tm_sec)};
    std::uint64_t raw = 0;
    for (int i = 7; i >= 0; --i)
        raw = raw << 8 | bytes[i];
    return raw;
}

// A ring of the events a busy door records, dated over the last days.
std::vector<std::uint64_t> FullRing(bool passageKeys)
{
    std::vector<std::uint64_t> ring(kRing);
    const std::time_t now = std::time(nullptr);
    for (std::size_t i = 0; i < kRing; ++i) {
        const std::time_t t = now - static_cast<std::time_t>(kRing - i) * 37;
        std::tm at{};
        localtime_r(&t, &at);
        const std::uint16_t cell = static_cast<std::uint16_t>(192 + (i * 13 % 8000) * 8);
        switch (i % 8) {
        case 0:
        case 4:
            ring[i] = passageKeys ? Record(static_cast<std::uint8_t>(4 | (i & 1)), cell >> 8, cell & 0xFF, at)
                                  : Record(2, 0, 0, at); // a key not found: no key cell
            break;
        case 1: ring[i] = Record(32, 0, 0, at); break;    // door opened
        case 2: ring[i] = Record(34, 0, 0, at); break;    // door closed
        case 3: ring[i] = Record(85, 0, 0x11, at); break; // a key number
        case 5: ring[i] = Record(39, 0x03, 2, at); break; // security state
        case 6: ring[i] = Record(37, 0x01, 0, at); break; // mode
        default: ring[i] = Record(20, 0, 0, at); break;   // restart
        }
    }
    return ring;
}

// The library, an emulated 64 KiB controller and the window on it, for the
// whole run.
class CRig : public guitest::GuiEmuFixture
{
public:
    CRig()
    {
        SetUp();
        ctremu::CtrEmuConfig cfg;
        cfg.controllers = {emu::line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET_16K, 1000, 2)};
        Start(cfg);
        m_window = std::make_unique<CEventsDialog>();
        bvt::CController owner(CloneCtr());
        m_window->Init(owner);
        m_window->set_default_size(1100, 480);
        guitest::ShowAndWait(*m_window);
    }
    void TestBody() override {}

    CEventsDialog& Window() { return *m_window; }

private:
    std::unique_ptr<CEventsDialog> m_window;
};

CRig& Rig()
{
    static CRig* s_rig = new CRig(); // kept to the end: the library outlives every run
    return *s_rig;
}

void Fill(benchmark::State& state, bool passageKeys, bool draw = true)
{
    const std::vector<std::uint64_t> ring = FullRing(passageKeys);
    CEventsDialog& w = Rig().Window();
    for (auto _ : state) {
        state.PauseTiming();
        w.SetEvents(0, nullptr, 0);
        guitest::WaitForFrame(w);
        state.ResumeTiming();

        w.SetEvents(0, ring.data(), ring.size());
        if (draw)
            guitest::WaitForFrame(w);
    }
    if (w.List()->get_n_items() != kRing)
        state.SkipWithError("the list does not hold every event");
    state.counters["rows"] = static_cast<double>(kRing);
}

void BM_NoKeys(benchmark::State& state)
{
    Fill(state, false);
}
void BM_PassageKeys(benchmark::State& state)
{
    Fill(state, true);
}
void BM_PassageKeysListOnly(benchmark::State& state)
{
    Fill(state, true, false);
}

BENCHMARK(BM_NoKeys)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PassageKeys)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PassageKeysListOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
