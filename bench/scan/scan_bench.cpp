// A whole range scan through the converter handle against an emulated line
// that answers at once, measured against its floor: every silent window costs
// the full 60 ms probe wait, every heard window and every question to a found
// controller one request round trip. The floor is worked out by running the
// search's window steps over the known serial numbers, so probes the scan
// made beyond the necessary ones show up in the ratio.
//
// Run inside a private network namespace, e.g.
//   unshare --net --map-root-user bash -c 'ip link set lo up; ./bench_scan'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ConverterThreadProbe.h"
#include "bvtolva.h"
#include "core/CBVTApp.h"
#include "emu/Converter.h"
#include "emu/line/EmulatedLine.h"
#include "link/CCvtProto.h"

namespace {

constexpr double kProbeWaitMs = 60.0;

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

struct Floor
{
    int silent = 0;    // windows nobody answers: the full wait each
    int heard = 0;     // windows answered: one round trip each
    int asked = 0;     // controllers asked (information and version): two each
};

// The windows the search must probe over these serial numbers, one channel.
void CountWindows(const std::vector<int>& serials, Floor& f)
{
    uint16_t from = 0, to = 0;
    CCvtProto::InitScanRangeAddrs(from, to);
    bool narrowing = false;
    for (;;)
    {
        bool heard = std::any_of(serials.begin(), serials.end(),
                                 [&](int s) { return s >= from && s <= to; });
        int step;
        if (heard)
        {
            ++f.heard;
            narrowing = from != to;
            if (from == to)
            {
                ++f.asked;
                if (from == 65535)
                    break;
                step = 8;
            }
            else
                step = 0;
        }
        else
        {
            ++f.silent;
            if (to == 65535)
                break;
            if (from == to)
                narrowing = false;
            step = narrowing ? 1 : 8;
        }
        CCvtProto::GetNextScanRangeAddr(step, from, to);
    }
}

// One controller request round trip on an emulated line answering at once.
double RoundTripMs()
{
    emu::ConverterConfig cfg;
    cfg.model = emu::kModelIp;
    cfg.mode = emu::CvtMode::Normal;
    emu::Converter cvt(cfg);
    auto line = std::make_shared<emu::line::EmulatedLine>();
    line->AddController(emu::line::ControllerConfig::ForModel(3, 1001, 2));
    cvt.SetControllerLine(line);
    std::string name = "127.0.0.1:" + std::to_string(cvt.StartTcpServer());
    CConverterThreadProbe probe(theApp.load(), BVT_PORT_IP_SERVER, name.c_str());
    if (!probe.Connect())
        return 0;
    const int n = 500;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
    {
        probe.Proto()->GetCtrVersion(2);
        probe.Request(1000, 1, true);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
}

void BM_RangeScan(benchmark::State& state)
{
    Library lib;
    const int count = static_cast<int>(state.range(0));
    std::vector<int> serials;
    for (int i = 0; i < count; ++i)
        serials.push_back(1000 + i * 6007);   // spread over the serial-number space

    const double rtt = RoundTripMs();
    Floor f;
    CountWindows(serials, f);   // ordinary controllers, channel 32
    CountWindows({}, f);        // electronic locks, channel 48: none
    const double floorMs = f.silent * kProbeWaitMs + (f.heard + 2 * f.asked) * rtt;

    emu::ConverterConfig cfg;
    cfg.model = emu::kModelIp;
    cfg.mode = emu::CvtMode::Normal;
    emu::Converter cvt(cfg);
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
    bvt_converter_set_options(h, &o);
    if (bvt_converter_connect(h, 0) != BVT_OK)
    {
        state.SkipWithError("connection failed");
        bvt_close_handle(h);
        return;
    }

    double totalMs = 0;
    size_t requests = 0;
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
        requests = line->Requests().size();
    }
    size_t listed = 0;
    bvt_converter_get_controller_count(h, &listed);
    bvt_close_handle(h);

    const double scanMs = totalMs / static_cast<double>(state.iterations());
    state.counters["scan_ms"] = scanMs;
    state.counters["floor_ms"] = floorMs;
    state.counters["ratio"] = floorMs > 0 ? scanMs / floorMs : 0;
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["needed"] = f.silent + f.heard + 2 * f.asked;
    state.counters["rtt_us"] = rtt * 1000.0;
    state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_RangeScan)->Arg(10)->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
