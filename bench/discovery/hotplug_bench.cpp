// Hot plug to converter found: a fake USB converter (umockdev) appears while
// automatic scanning runs; measured until the search handle's callback hears
// "converter found" for it, identification exchange with an emulated
// converter on a pseudo terminal included. The device is removed, and its
// "lost" notice awaited, outside the measured time.
//
// Run by hand: build/normal/bench/discovery/bench_hotplug
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "FakeUsbBed.h"
#include "bvtolva.h"
#include "emu/Converter.h"

namespace {

struct SWatch {
    std::mutex mutex;
    std::condition_variable cv;
    std::string port;
    bvt_search_msg code = 0;
    bool seen = false;
};

void OnMessage(bvt_search_msg code, const void* data, void* user)
{
    if (code != BVT_SEARCH_MSG_CONVERTER_FOUND && code != BVT_SEARCH_MSG_CONVERTER_LOST)
        return;
    auto* watch = static_cast<SWatch*>(user);
    const auto* info = static_cast<const bvt_converter_info*>(data);
    std::lock_guard<std::mutex> lock(watch->mutex);
    if (code == watch->code && watch->port == info->port_name) {
        watch->seen = true;
        watch->cv.notify_all();
    }
}

bool Await(SWatch& watch)
{
    std::unique_lock<std::mutex> lock(watch.mutex);
    return watch.cv.wait_for(lock, std::chrono::seconds(10), [&] { return watch.seen; });
}

void Expect(SWatch& watch, bvt_search_msg code, const std::string& port)
{
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.code = code;
    watch.port = port;
    watch.seen = false;
}

void BM_HotPlugToConverterFound(benchmark::State& state)
{
    CFakeUsbBed bed;
    emu::ConverterConfig config;
    config.model = emu::kModelUsbTolva;
    emu::Converter converter(config);
    const std::string pty = converter.StartPty();

    SWatch watch;
    bvt_handle search = nullptr;
    if (bvt_init(BVT_VERSION) != 0 || bvt_get_search(&search) != 0) {
        state.SkipWithError("library did not start");
        return;
    }
    bvt_search_set_message_callback(search, &OnMessage, &watch);
    bvt_search_set_auto_scan(search, 1, 1);

    int n = 0;
    for (auto _ : state) {
        const std::string name = "ttyUSB" + std::to_string(n++);
        Expect(watch, BVT_SEARCH_MSG_CONVERTER_FOUND, "/dev/" + name);
        bed.AddUsbSerial(name, "Brenvo", "K620\\x20TOLVA\\x20Converter", pty);
        if (!Await(watch)) {
            state.SkipWithError("converter not found");
            break;
        }
        state.PauseTiming();
        Expect(watch, BVT_SEARCH_MSG_CONVERTER_LOST, "/dev/" + name);
        bed.Remove(name);
        if (!Await(watch)) {
            state.SkipWithError("converter not lost");
            break;
        }
        state.ResumeTiming();
    }
    bvt_close_handle(search);
    bvt_cleanup();
}
BENCHMARK(BM_HotPlugToConverterFound)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
