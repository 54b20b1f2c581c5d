// A full key bank (8168 cells) and the full event ring (8192 records) of a
// 64 KiB controller, read through the public interface from an emulated USB
// converter that paces both directions at its line speed (a request is taken
// in only once its last byte would have arrived, and replies go out no faster
// than the line): Normal mode at 57600 and Advanced mode at 230400 bit/s. The
// figure that matters is `vs_line`: the time taken over the wire time of the
// bytes the emulator really exchanged in both directions (10 bit times per
// byte, as it counts them); the goal is within 1.10.
//
// Run inside a private network namespace, e.g.
//   unshare --net --map-root-user bash -c 'ip link set lo up; ./bench_keys'
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bvtolva.h"
#include "emu/Converter.h"
#include "emu/line/EmulatedLine.h"

namespace {

struct Rig
{
    emu::Converter cvt;
    std::shared_ptr<emu::line::EmulatedLine> line = std::make_shared<emu::line::EmulatedLine>();
    bvt_handle converter = nullptr;
    bvt_handle controller = nullptr;

    static emu::ConverterConfig Config(bool advanced, bool paced)
    {
        emu::ConverterConfig c;
        c.model = emu::kModelUsbTolva;
        c.mode = advanced ? emu::CvtMode::Advanced : emu::CvtMode::Normal;
        c.pacing = paced;
        return c;
    }

    Rig(bool advanced, bool paced) : cvt(Config(advanced, paced))
    {
        bvt_init(BVT_VERSION);
        const auto cfg = emu::line::ControllerConfig::ForModel(4, 1000, 2);  // 64 KiB banks
        line->AddController(cfg);
        cvt.SetControllerLine(line);
        const std::string pty = cvt.StartPty();
        bvt_get_converter(BVT_PORT_SERIAL, pty.c_str(), &converter);
        bvt_converter_set_auto_scan(converter, 0, 1);
        if (bvt_converter_connect(converter, 0) != BVT_OK ||
            bvt_converter_get_controller(converter, cfg.model, cfg.serial, &controller) != BVT_OK)
            return;
        // No clock polls between the requests measured.
        const bvt_controller_options o{0, 0xFFFFFFFF, 0xFFFFFFFF};
        bvt_controller_set_options(controller, &o);
        if (bvt_controller_connect(controller, 0) != BVT_OK)
        {
            bvt_close_handle(controller);
            controller = nullptr;
        }
    }

    ~Rig()
    {
        if (controller)
            bvt_close_handle(controller);
        if (converter)
            bvt_close_handle(converter);
        bvt_cleanup();
    }
};

void BM_ReadAll(benchmark::State& state)
{
    const bool advanced = state.range(0) != 0;
    const bool events = state.range(1) != 0;
    const bool paced = state.range(2) != 0;
    Rig rig(advanced, paced);
    if (!rig.controller)
    {
        state.SkipWithError("controller not connected");
        return;
    }
    const size_t count = events ? 0x10000 / 8 : (0x10000 - 192) / 8;
    std::vector<bvt_key> keys(count);
    std::vector<uint64_t> records(count);
    size_t wireBytes = 0;
    double seconds = 0;
    double lineSeconds = 0;
    for (auto _ : state)
    {
        rig.line->ClearRequests();
        const emu::RequestLog before = rig.cvt.Log();
        const auto start = std::chrono::steady_clock::now();
        size_t done = 0;
        const bvt_status st =
            events ? bvt_controller_read_events(rig.controller, 0, records.data(), count, &done)
                   : bvt_controller_read_keys(rig.controller, 0, 0, keys.data(), count, &done);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (st != BVT_OK || done != count)
        {
            state.SkipWithError("read failed");
            return;
        }
        const emu::RequestLog after = rig.cvt.Log();
        wireBytes += after.bytesIn + after.bytesOut - before.bytesIn - before.bytesOut;
        lineSeconds += std::chrono::duration<double>(after.wireIn + after.wireOut - before.wireIn -
                                                     before.wireOut)
                           .count();
    }
    const double baud = advanced ? 230400.0 : 57600.0;
    if (rig.cvt.Log().baud != static_cast<uint32_t>(baud))
    {
        state.SkipWithError("line speed not as expected");
        return;
    }
    state.counters["baud"] = baud;
    state.counters["wire_bytes"] = static_cast<double>(wireBytes) / static_cast<double>(state.iterations());
    state.counters["line_s"] = lineSeconds / static_cast<double>(state.iterations());
    state.counters["vs_line"] = seconds / lineSeconds;
    state.SetItemsProcessed(static_cast<int64_t>(count) * state.iterations());
}

// Normal mode runs at 57600, Advanced at 230400. Unpaced runs show the
// library's own share: the same requests with replies at once.
BENCHMARK(BM_ReadAll)
    ->ArgNames({"advanced", "events", "paced"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
