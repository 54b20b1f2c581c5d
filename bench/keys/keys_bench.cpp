// A full key bank (8168 cells) and the full event ring (8192 records) of a
// 64 KiB controller, read through the public interface from an emulated USB
// converter that paces both directions at its line speed (a request is taken
// in only once its last byte would have arrived, and a reply's bytes reach
// the host no sooner than their last bit would): Normal mode at 57600 and
// Advanced mode at 230400 bit/s. The figure that matters is `vs_line`: the
// time taken over the wire time of the bytes the emulator really exchanged in
// both directions (10 bit times per byte, as it counts them); the goal is
// within 1.03.
//
// The other counters break down, per request, the time beyond the wire
// (microseconds):
//   over_us      all of it: (time taken - wire time) / requests;
//   emu_in_us    the emulator had taken a request in and queued its reply
//                this much after the request's last byte arrived on the line
//                (its own wake-up and the emulated controller's work);
//   emu_out_us   the emulator wrote a reply's last byte this much after its
//                line time;
//   to_host_us   from the emulator's write of the reply's last bytes to the
//                library's worker returning from poll with them (the pty and
//                the worker's wake-up);
//   lib_us       from that return to the worker's write of the next request
//                (reading, decoding, copying out, progress, building the
//                frame), see SyscallClock.h; of it lib_read_us in read()
//                and lib_ioctl_us in ioctl() (the port's checks), the rest
//                is the library's own code;
//   to_emu_us    from that write to the emulator's read of it (the pty and
//                the emulator's wake-up);
//   echo_over_us the same "over" for a bare client that writes a request of
//                the same size as soon as it has read the whole reply, against
//                the same emulator at the same pacing answering with a reply
//                of the same size: the share of the emulator, the pty and the
//                scheduler, which a library cannot go below;
//   lib_share_us over_us - echo_over_us: the library's own share.
// over_us = emu_in_us + emu_out_us + to_host_us + lib_us + to_emu_us, up to
// the command's start and end.
//
// Run inside a private network namespace, pinned to cores no one else uses
// at that moment, e.g.
//   unshare --net --map-root-user bash -c 'ip link set lo up; taskset -c 4,5 ./bench_keys'
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RawHost.h"
#include "SyscallClock.h"
#include "bvtolva.h"
#include "emu/Converter.h"
#include "emu/line/EmulatedLine.h"

namespace {

using Seconds = std::chrono::duration<double>;

emu::ConverterConfig Config(bool advanced, bool paced)
{
    emu::ConverterConfig c;
    c.model = emu::kModelUsbTolva;
    c.mode = advanced ? emu::CvtMode::Advanced : emu::CvtMode::Normal;
    c.pacing = paced;
    return c;
}

struct Rig
{
    emu::Converter cvt;
    std::shared_ptr<emu::line::EmulatedLine> line = std::make_shared<emu::line::EmulatedLine>();
    bvt_handle converter = nullptr;
    bvt_handle controller = nullptr;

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

double PerRequestUs(std::chrono::nanoseconds total, unsigned count)
{
    return count == 0 ? 0.0 : std::chrono::duration<double, std::micro>(total).count() / count;
}

// The time beyond the wire of `exchanges` bare exchanges of `requestSize`
// bytes out and `replySize` bytes back, against an emulated converter paced
// like the rig's; per exchange, in seconds; nothing when an exchange failed.
// Unpaced replies come sooner than the wire time of their bytes, so the
// time beyond it may be negative.
std::optional<double> EchoOverPerExchange(bool advanced, bool paced, uint32_t baud, size_t requestSize,
                                          size_t replySize, unsigned exchanges)
{
    emu::Converter cvt(Config(advanced, paced));
    size_t pending = 0;
    cvt.SetRawHandler([&pending, requestSize, replySize](const uint8_t*, size_t size) {
        std::vector<emu::LineReply> replies;
        for (pending += size; pending >= requestSize; pending -= requestSize)
            replies.push_back({std::vector<uint8_t>(replySize, 0x55), {}});
        return replies;
    });
    emu::test::RawHost host = emu::test::RawHost::OpenPty(cvt.StartPty());
    host.SetSpeed(baud);
    const std::vector<uint8_t> request(requestSize, 0xAA);
    const emu::RequestLog before = cvt.Log();
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < exchanges; ++i)
    {
        host.In().clear();
        host.Send(request);
        if (!host.ReadAtLeast(replySize))
            return std::nullopt;
    }
    const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    const emu::RequestLog after = cvt.Log();
    const double wire = Seconds(after.wireIn + after.wireOut - before.wireIn - before.wireOut).count();
    return (seconds - wire) / exchanges;
}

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
    emu::RequestLog first;
    emu::RequestLog last;
    double seconds = 0;
    unsigned requests = 0;
    SyscallSplit split;
    for (auto _ : state)
    {
        rig.line->ClearRequests();
        const emu::RequestLog before = rig.cvt.Log();
        SyscallClockReset();
        const auto start = std::chrono::steady_clock::now();
        size_t done = 0;
        const bvt_status st = events ? bvt_controller_read_events(rig.controller, 0, records.data(), count, &done)
                                     : bvt_controller_read_keys(rig.controller, 0, 0, keys.data(), count, &done);
        seconds += Seconds(std::chrono::steady_clock::now() - start).count();
        const SyscallSplit s = SyscallClockRead();
        if (st != BVT_OK || done != count)
        {
            state.SkipWithError("read failed");
            return;
        }
        const emu::RequestLog after = rig.cvt.Log();
        if (requests == 0)
            first = before;
        last = after;
        requests += after.Count(emu::RequestKind::LineData) - before.Count(emu::RequestKind::LineData);
        split.toHostNs += s.toHostNs;
        split.hostNs += s.hostNs;
        split.hostReadNs += s.hostReadNs;
        split.hostIoctlNs += s.hostIoctlNs;
        split.toEmuNs += s.toEmuNs;
        split.requests += s.requests;
        split.toHostSamples += s.toHostSamples;
        split.toEmuSamples += s.toEmuSamples;
    }
    const double baud = advanced ? 230400.0 : 57600.0;
    if (last.baud != static_cast<uint32_t>(baud) || requests == 0)
    {
        state.SkipWithError("line speed not as expected");
        return;
    }
    const auto wire = last.wireIn + last.wireOut - first.wireIn - first.wireOut;
    const double lineSeconds = Seconds(wire).count();
    const double over = (seconds - lineSeconds) / requests * 1e6;
    const auto& t0 = first.timing;
    const auto& t1 = last.timing;
    state.counters["vs_line"] = seconds / lineSeconds;
    state.counters["requests"] = static_cast<double>(requests) / static_cast<double>(state.iterations());
    state.counters["wire_us"] = PerRequestUs(std::chrono::duration_cast<std::chrono::nanoseconds>(wire), requests);
    state.counters["over_us"] = over;
    state.counters["emu_in_us"] = PerRequestUs(t1.lateIn - t0.lateIn, t1.piecesIn - t0.piecesIn);
    state.counters["emu_out_us"] = PerRequestUs(t1.lateOut - t0.lateOut, t1.repliesOut - t0.repliesOut);
    auto perSample = [](double ns, uint64_t n) { return n == 0 ? 0.0 : ns / 1000.0 / static_cast<double>(n); };
    state.counters["to_host_us"] = perSample(split.toHostNs, split.toHostSamples);
    state.counters["lib_us"] = perSample(split.hostNs, split.requests);
    state.counters["lib_read_us"] = perSample(split.hostReadNs, split.requests);
    state.counters["lib_ioctl_us"] = perSample(split.hostIoctlNs, split.requests);
    state.counters["to_emu_us"] = perSample(split.toEmuNs, split.toEmuSamples);

    // The bare client exchanges as many bytes per request as the library did.
    const unsigned perRead = requests / static_cast<unsigned>(state.iterations());
    const auto requestSize = static_cast<size_t>(std::lround(double(last.bytesIn - first.bytesIn) / requests));
    const auto replySize = static_cast<size_t>(std::lround(double(last.bytesOut - first.bytesOut) / requests));
    const std::optional<double> echo =
        EchoOverPerExchange(advanced, paced, static_cast<uint32_t>(baud), requestSize, replySize, perRead / 4);
    if (!echo)
    {
        state.SkipWithError("bare exchange failed");
        return;
    }
    state.counters["echo_over_us"] = *echo * 1e6;
    state.counters["lib_share_us"] = over - *echo * 1e6;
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
