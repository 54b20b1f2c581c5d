// An idle search handle with automatic scanning on and several ports open
// must leave the discovery thread asleep: it waits in epoll until its
// nearest deadline or an event, never in a polling loop.
//
// Reported per iteration (one second of idling):
//   search_cpu_ms_per_s  CPU time the discovery thread used per second
//   search_wakeups_per_s times the discovery thread went to sleep per second
//                        (voluntary context switches)
//   process_cpu_ms_per_s CPU time of the whole process per second

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <pty.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bvtolva.h"

namespace
{
struct ThreadTimes
{
    double cpuMs = 0;
    double switches = 0;
};

// CPU time and voluntary context switches of the thread named `comm`.
ThreadTimes ReadThread(const std::string& comm)
{
    ThreadTimes t;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return t;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    while (dirent* e = ::readdir(dir))
    {
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream c(base + "/comm");
        std::string name;
        if (!std::getline(c, name) || name != comm)
            continue;
        std::ifstream st(base + "/stat");
        std::string line;
        std::getline(st, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
        {
            if (i == 14)
                utime = std::stoul(field);
            if (i == 15)
                stime = std::stoul(field);
        }
        t.cpuMs = 1000.0 * static_cast<double>(utime + stime) / tick;
        std::ifstream status(base + "/status");
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                t.switches = std::stod(line.substr(line.find(':') + 1));
    }
    ::closedir(dir);
    return t;
}

double ProcessCpuMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}
} // namespace

static void BM_IdleSearchHandle(benchmark::State& state)
{
    const int ports = static_cast<int>(state.range(0));
    bvt_init(BVT_VERSION);
    bvt_handle search = nullptr;
    if (bvt_get_search(&search) != BVT_OK)
    {
        state.SkipWithError("no search handle");
        return;
    }
    bvt_search_enable_message_queue(search, 1);
    bvt_search_set_auto_scan(search, 1, 1);

    // Serial ports handed out through the search handle, as converter
    // workers hold them.
    std::vector<int> masters;
    std::vector<std::pair<std::string, int>> open;
    for (int i = 0; i < ports; ++i)
    {
        int master = -1, slave = -1;
        char name[128] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
            break;
        ::close(slave);
        masters.push_back(master);
        int fd = -1;
        if (bvt_search_open_port(search, BVT_PORT_SERIAL, name, nullptr, &fd) == BVT_OK)
            open.emplace_back(name, fd);
    }
    // Let the start-up work settle before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    double searchCpu = 0, wakeups = 0, processCpu = 0, seconds = 0;
    for (auto _ : state)
    {
        const ThreadTimes t0 = ReadThread("bvt-search");
        const double p0 = ProcessCpuMs();
        const auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        const ThreadTimes t1 = ReadThread("bvt-search");
        searchCpu += t1.cpuMs - t0.cpuMs;
        wakeups += t1.switches - t0.switches;
        processCpu += ProcessCpuMs() - p0;
        seconds += wall;
    }
    state.counters["open_ports"] = static_cast<double>(open.size());
    state.counters["search_cpu_ms_per_s"] = searchCpu / seconds;
    state.counters["search_wakeups_per_s"] = wakeups / seconds;
    state.counters["process_cpu_ms_per_s"] = processCpu / seconds;

    for (auto& [name, fd] : open)
        bvt_search_close_port(search, BVT_PORT_SERIAL, name.c_str(), fd);
    for (int m : masters)
        ::close(m);
    bvt_close_handle(search);
    bvt_cleanup();
}
BENCHMARK(BM_IdleSearchHandle)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
