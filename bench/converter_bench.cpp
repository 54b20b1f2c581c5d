// The converter worker's own cost: request round trips against an emulated
// converter that answers at once (no line pacing), and the CPU that idle
// workers use with several converters connected.
//
// Run inside a private network namespace, e.g.
//   unshare --net --map-root-user bash -c 'ip link set lo up; ./bench_converter'
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bvtolva.h"
#include "core/CBVTApp.h"
#include "emu/Converter.h"
#include "emu/line/EmulatedLine.h"
#include "link/codecs/CVoskProto.h"
#include "ConverterThreadProbe.h"

namespace {

struct Library
{
    Library() { bvt_init(BVT_VERSION); }
    ~Library() { bvt_cleanup(); }
};

double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One identification request and its reply per iteration, on a link the
// worker's engine has connected: send, poll, receive, recognise.
void BM_IdentRoundTrip(benchmark::State& state)
{
    Library lib;
    emu::ConverterConfig cfg;
    cfg.model = state.range(0) == 0 ? emu::kModelUsbTolva : emu::kModelIp;
    cfg.mode = emu::CvtMode::Advanced;
    emu::Converter cvt(cfg);
    std::string name;
    bvt_port_type type;
    if (state.range(0) == 0)
    {
        type = BVT_PORT_SERIAL;
        name = cvt.StartPty();
    }
    else
    {
        type = BVT_PORT_IP_SERVER;
        name = "127.0.0.1:" + std::to_string(cvt.StartTcpServer());
    }
    CConverterThreadProbe probe(theApp.load(), type, name.c_str());
    if (!probe.Connect())
    {
        state.SkipWithError("connection failed");
        return;
    }
    for (auto _ : state)
    {
        if (!probe.Identify())
        {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) == 0 ? "pty" : "tcp");
}
BENCHMARK(BM_IdentRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

// One controller request and its reply per iteration through the Normal-mode
// codec: build, send, poll, grab the frame. The emulated controller answers at
// once.
void BM_CtrRequestRoundTrip(benchmark::State& state)
{
    Library lib;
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
    {
        state.SkipWithError("connection failed");
        return;
    }
    auto* proto = dynamic_cast<CVoskProto*>(probe.Proto());
    for (auto _ : state)
    {
        proto->GetCtrInfoByVardekAddr(1001, false);
        if (!probe.Request(3000, 1, true))
        {
            state.SkipWithError("no reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CtrRequestRoundTrip)->UseRealTime();

// A whole reconnection through the public interface: the port handed back to
// the discovery thread and borrowed again, the converter identified again.
void BM_Reconnect(benchmark::State& state)
{
    Library lib;
    emu::ConverterConfig cfg;
    cfg.model = emu::kModelIp;
    cfg.mode = emu::CvtMode::Advanced;
    emu::Converter cvt(cfg);
    std::string name = "127.0.0.1:" + std::to_string(cvt.StartTcpServer());
    bvt_handle h = nullptr;
    bvt_get_converter(BVT_PORT_IP_SERVER, name.c_str(), &h);
    for (auto _ : state)
    {
        if (bvt_converter_connect(h, 1) != BVT_OK)
        {
            state.SkipWithError("connection failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    bvt_close_handle(h);
}
BENCHMARK(BM_Reconnect)->UseRealTime();

// CPU of the whole process (library and emulators) per second of wall time
// while N connected converters sit idle; the workers must sleep.
void BM_IdleWorkers(benchmark::State& state)
{
    Library lib;
    const int n = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<emu::Converter>> cvts;
    std::vector<bvt_handle> handles;
    for (int i = 0; i < n; ++i)
    {
        emu::ConverterConfig cfg;
        cfg.model = emu::kModelIp;
        cfg.serial = 100 + i;
        cfg.mode = emu::CvtMode::Advanced;
        cvts.push_back(std::make_unique<emu::Converter>(cfg));
        std::string name = "127.0.0.1:" + std::to_string(cvts.back()->StartTcpServer());
        bvt_handle h = nullptr;
        bvt_get_converter(BVT_PORT_IP_SERVER, name.c_str(), &h);
        // No periodic controller scan: only the idle loop is measured.
        bvt_converter_set_auto_scan(h, 0, 0);
        if (bvt_converter_connect(h, 0) != BVT_OK)
            state.SkipWithError("connection failed");
        handles.push_back(h);
    }
    double cpu = 0, wall = 0;
    for (auto _ : state)
    {
        double c0 = ProcessCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cpu += ProcessCpuSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["cpu_ms_per_s"] = wall > 0 ? cpu * 1000.0 / wall : 0;
    for (bvt_handle h : handles)
        bvt_close_handle(h);
}
BENCHMARK(BM_IdleWorkers)->Arg(1)->Arg(8)->Iterations(4)->UseRealTime();

}  // namespace
