// A whole range scan through the converter handle against emulated
// controllers, measured against its floor: every silent window costs the full
// 60 ms probe wait, every heard window and every question to a found
// controller its exchange. The floor is worked out by running the search's
// window steps over the known serial numbers, so probes the scan made beyond
// the necessary ones show up in the ratio.
//
// Two lines: one that answers at once (an exchange then costs a measured
// round trip), and one paced as a real 57600-baud line (an exchange then costs
// the wire time of its request and reply bytes, 10 bits a byte). On the paced
// line a reply is still arriving when its first byte is seen; "phantoms"
// counts the serial numbers the scan asked although no controller holds them.
//
// Run inside a private network namespace, e.g.
//   unshare --net --map-root-user bash -c 'ip link set lo up; ./bench_scan'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ConverterThreadProbe.h"
#include "bvtolva.h"
#include "core/CBVTApp.h"
#include "emu/Converter.h"
#include "emu/line/EmulatedLine.h"
#include "link/codecs/CVoskProto.h"

namespace {

constexpr double kProbeWaitMs = 60.0;
constexpr uint32_t kBaud = 57600;
constexpr double kByteMs = 10.0 * 1000.0 / kBaud;
constexpr uint8_t kCmdInfo = 0xFD;

// The serial-number address: the serial number's low 16 bits.
uint16_t VardekAddr(int serial) { return static_cast<uint16_t>(serial); }

struct Library
{
    Library()
    {
        bvt_init(BVT_VERSION);
        bvt_options o{0, 500, 2};
        bvt_set_options(&o);
    }
    ~Library() { bvt_cleanup(); }
};

// What one exchange of each kind costs on the line.
struct Exchange
{
    double probeMs = 0;   // a heard window, its request bytes aside (they vary by window)
    double askMs = 0;     // information and version request of one controller
    bool paced = false;
};

// Bytes of the range probe for one window.
size_t ProbeBytes(uint16_t from, uint16_t to)
{
    CVoskProto codec;
    codec.ScanRange(from, to, false);
    return codec.GetSendBuf().size();
}

// Cost of a window the search must probe over these serial numbers, one
// channel; heard windows at `heardMs` plus their own request bytes when paced.
double CountWindows(const std::vector<int>& serials, const Exchange& x, int& windows, int& asked)
{
    uint16_t from = 0, to = 0;
    CCvtProto::InitScanRangeAddrs(from, to);
    bool narrowing = false;
    double ms = 0;
    for (;;)
    {
        ++windows;
        bool heard = std::any_of(serials.begin(), serials.end(),
                                 [&](int s) { return s >= from && s <= to; });
        int step;
        if (heard)
        {
            ms += x.probeMs + (x.paced ? ProbeBytes(from, to) * kByteMs : 0);
            narrowing = from != to;
            if (from == to)
            {
                ++asked;
                ms += x.askMs;
                if (from == 65535)
                    break;
                step = 8;
            }
            else
                step = 0;
        }
        else
        {
            ms += kProbeWaitMs;
            if (to == 65535)
                break;
            if (from == to)
                narrowing = false;
            step = narrowing ? 1 : 8;
        }
        CCvtProto::GetNextScanRangeAddr(step, from, to);
    }
    return ms;
}

// The exchanges on a line of one controller. Unpaced: measured round trips.
// Paced: the wire time of the bytes each exchange puts on the line.
Exchange MeasureExchanges(bool paced)
{
    emu::ConverterConfig cfg;
    cfg.model = emu::kModelIp;
    cfg.mode = emu::CvtMode::Normal;
    emu::Converter cvt(cfg);
    auto line = std::make_shared<emu::line::EmulatedLine>();
    const int serial = 1001;
    line->AddController(emu::line::ControllerConfig::ForModel(3, serial, 2));
    cvt.SetControllerLine(line);
    std::string name = "127.0.0.1:" + std::to_string(cvt.StartTcpServer());
    CConverterThreadProbe probe(theApp.load(), BVT_PORT_IP_SERVER, name.c_str());
    Exchange x;
    x.paced = paced;
    if (!probe.Connect())
        return x;
    auto* vosk = static_cast<CVoskProto*>(probe.Proto());
    const uint16_t vardek = VardekAddr(serial);
    // Each exchange waits for its whole reply frame.
    auto cost = [&](auto build, bool match) {
        const size_t host0 = line->HostBytes(), reply0 = line->ReplyBytes();
        const int n = paced ? 1 : 300;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i)
        {
            build();
            probe.Request(1000, 1, match);
        }
        const double rtt =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
        const double wire = static_cast<double>(line->HostBytes() - host0 + line->ReplyBytes() - reply0) / n * kByteMs;
        return paced ? wire : rtt;
    };
    // A probe's reply carries the controller's own address, not the probe's.
    x.probeMs = cost([&] { vosk->ScanRange(vardek, vardek, false); }, false);
    if (paced)
        x.probeMs -= ProbeBytes(vardek, vardek) * kByteMs;
    x.askMs = cost([&] { vosk->GetCtrInfoByVardekAddr(vardek, false); }, true) +
              cost([&] { vosk->GetCtrVersion(2); }, true);
    return x;
}

// Arguments: controllers on the line, paced (1) or answering at once (0).
void BM_RangeScan(benchmark::State& state)
{
    Library lib;
    const int count = static_cast<int>(state.range(0));
    const bool paced = state.range(1) != 0;
    std::vector<int> serials;
    for (int i = 0; i < count; ++i)
        serials.push_back(1000 + i * (count > 3 ? 6007 : 19001));   // spread over the serial-number space

    const Exchange x = MeasureExchanges(paced);
    int windows = 0, asked = 0;
    const double floorMs = CountWindows(serials, x, windows, asked)   // ordinary controllers, channel 32
                           + CountWindows({}, x, windows, asked);     // electronic locks, channel 48: none

    emu::ConverterConfig cfg;
    cfg.model = emu::kModelIp;
    cfg.mode = emu::CvtMode::Normal;
    emu::Converter cvt(cfg);
    cvt.SetPacing(paced);
    auto line = std::make_shared<emu::line::EmulatedLine>();
    for (int i = 0; i < count; ++i)
        line->AddController(emu::line::ControllerConfig::ForModel(3, serials[static_cast<size_t>(i)],
                                                                  static_cast<uint8_t>(2 + i)));
    cvt.SetControllerLine(line);
    std::string name = "127.0.0.1:" + std::to_string(cvt.StartTcpServer());
    bvt_handle h = nullptr;
    bvt_get_converter(BVT_PORT_IP_SERVER, name.c_str(), &h);
    bvt_converter_set_auto_scan(h, 0, 1);
    bvt_converter_options o{};
    bvt_converter_get_options(h, &o);
    o.scan_method = 1;
    o.baud_rate = kBaud;
    bvt_converter_set_options(h, &o);
    if (bvt_converter_connect(h, 0) != BVT_OK)
    {
        state.SkipWithError("connection failed");
        bvt_close_handle(h);
        return;
    }

    double totalMs = 0;
    size_t requests = 0;
    std::set<int> phantoms;
    for (auto _ : state)
    {
        line->ClearRequests();
        auto t0 = std::chrono::steady_clock::now();
        if (bvt_converter_scan(h, 0, 1) != BVT_OK)
        {
            state.SkipWithError("scan failed");
            break;
        }
        totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const auto log = line->Requests();
        requests = log.size();
        for (const auto& r : log)
            if (r.request.command == kCmdInfo && r.request.channel == 32 &&
                std::none_of(serials.begin(), serials.end(),
                             [&](int s) { return VardekAddr(s) == r.request.address; }))
                phantoms.insert(r.request.address);
    }
    size_t listed = 0;
    bvt_converter_get_controller_count(h, &listed);
    bvt_close_handle(h);

    const double scanMs = totalMs / static_cast<double>(state.iterations());
    state.counters["scan_ms"] = scanMs;
    state.counters["floor_ms"] = floorMs;
    state.counters["ratio"] = floorMs > 0 ? scanMs / floorMs : 0;
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["needed"] = windows + 2 * asked;
    state.counters["listed"] = static_cast<double>(listed);
    state.counters["phantoms"] = static_cast<double>(phantoms.size());
}
BENCHMARK(BM_RangeScan)
    ->ArgNames({"ctrs", "paced"})
    ->Args({10, 0})
    ->Args({0, 0})
    ->Args({3, 1})
    ->Args({10, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
