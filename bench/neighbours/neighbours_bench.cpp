// What a controller that stops answering costs its neighbour on the same
// converter: two controllers behind one emulated converter (TCP for the
// Normal and Advanced formats, a pseudo-terminal for Pelso), both connected
// with the library's default controller options (the clock poll on), then
// the second one goes silent. For each time-out x attempts and format:
//
//   (1) after  the time of a read of the working controller issued right
//              after a failed read of the silent one: median and max over
//              the rounds (each round: the silent read, then the working
//              one; back to back, on one thread);
//   (2) reads/s back-to-back reads of the working controller for a fixed
//              window while the library's own clock poll (and, once that
//              failed, its reconnect attempts) meets the silent controller:
//              the reads that succeeded per second of the window. Most of
//              them run in the gaps between the silent controller's
//              attempts, at the speed of the machine; the share of the
//              window that reads spent held (each read longer than half a
//              time-out) says how long the link was taken from the working
//              controller, and depends far less on the machine's load.
//
// Reading the figures. The silent controller keeps taking the line by itself
// (its clock poll while it still counts as connected, then a reconnect
// attempt every few seconds), and whether such an attempt comes before the
// silent read or before the working one is a race between the caller's next
// read and the worker's periodic work: the rounds of a run tend to lock into
// one order, so the median of (1) can move from under a millisecond to whole
// time-outs between runs of the same build. Compare the held counts and the
// round times too, take more rounds (--rounds 20) for a firmer median, and
// see the order with --verbose. Unpaced, the reads per second of (2) follow
// the machine's load; --paced bounds them by the line instead.
//
// A "read" is one request: six key cells from cell 0 of bank 0, or with
// --read clock the clock parameters. Every row runs in a child process of its
// own (a fresh library and emulator; the automatic controller scan off). The
// rows of (1) mostly wait out time-outs, so they all run at once, beside the
// rows of (2), unless --serial; the rows of (2) measure throughput, so they
// always run one after the other.
//
// Only the public interface and the emulator are used, so that the same
// source builds in the trees of older commits and gives before/after figures
// (copy bench/support, which it includes, with it).
// Run inside a private network namespace, e.g.
//   unshare --net --map-root-user bash -c 'ip link set lo up; build/normal/bench/neighbours/bench_neighbours'
// Options (defaults in brackets):
//   --rounds N        rounds of (1) per row [10]
//   --window S        seconds of (2) per row [20]
//   --rows LIST       time-out x attempts, e.g. 1000x2,3000x2 [1000x2,3000x2]
//   --formats LIST    normal,advanced,pelso [all three]
//   --poll MS         the clock poll period of both controllers, or "never"
//                     [the library's default]
//   --read keys|clock the working controller's read [keys]
//   --only 1|2        one measure only
//   --paced           the emulated converter paces its line at the speed the
//                     host set (default: replies at once)
//   --behind          (1) with the working read queued right behind a second
//                     read of the silent controller (asynchronous, issued
//                     just before it): what a command repeated at once to a
//                     controller that has just failed costs the others
//   --serial          every row of (1) and (2) alone, one after the other
//   --verbose         each round of (1) and each held read of (2) on stderr
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildRun.h"
#include "EmuConverter.h"
#include "bvtolva.h"
#include "emu/Converter.h"
#include "emu/line/EmulatedController.h"
#include "emu/line/EmulatedLine.h"

namespace {

using bench::Clock;
using bench::Format;
using bench::FormatName;
using bench::Median;
using bench::MsSince;

struct Row
{
    uint32_t timeoutMs = 1000;
    uint32_t attempts = 2;
    Format format = Format::Normal;
};

struct Options
{
    unsigned rounds = 10;
    unsigned windowS = 20;
    std::vector<std::pair<uint32_t, uint32_t>> timings = {{1000, 2}, {3000, 2}};
    std::vector<Format> formats = {Format::Normal, Format::Advanced, Format::Pelso};
    std::optional<uint32_t> pollMs;  // empty: the library's default
    bool readClock = false;
    int only = 0;
    bool paced = false;
    bool serial = false;
    bool verbose = false;
    bool behind = false;
};

// What a child hands back through its pipe (one write, well below PIPE_BUF).
struct Result
{
    char error[160] = {};
    uint32_t pollMs = 0;  // the working controller's clock poll period in force
    uint32_t baud = 0;    // the line speed the emulator saw
    // (1)
    unsigned rounds = 0;
    double medianMs = 0, maxMs = 0, minMs = 0;
    double silentMedianMs = 0;
    double roundMedianMs = 0;    // the silent read and the working one together
    unsigned workingHeld = 0;    // working reads longer than half a time-out
    unsigned workingFailed = 0;  // working reads that failed
    bvt_status workingStatus = 0;
    unsigned silentAnswered = 0;  // silent reads that did not fail
    // (2)
    unsigned reads = 0;
    unsigned readsFailed = 0;
    double seconds = 0;
    double longestReadMs = 0;
    unsigned held = 0;  // reads that took longer than half a time-out
    double heldMs = 0;  // their time together
};

constexpr int kWorkingSerial = 1000;
constexpr int kSilentSerial = 1001;

// One emulated converter with the two controllers, the library started, both
// controllers connected; then the second goes silent.
class Rig
{
public:
    Rig(const Row& row, const Options& opt, Result& res)
    {
        if (bvt_init(BVT_VERSION) != BVT_OK)
        {
            Fail(res, "bvt_init failed");
            return;
        }
        m_started = true;
        const bvt_options lo{0, row.timeoutMs, row.attempts};
        if (bvt_set_options(&lo) != BVT_OK)
        {
            Fail(res, "bvt_set_options refused");
            return;
        }

        m_line = std::make_shared<emu::line::EmulatedLine>();
        m_line->AddController(emu::line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, kWorkingSerial, 2));
        m_line->AddController(emu::line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, kSilentSerial, 3));
        bench::EmuConverter cvt = bench::StartConverter(row.format, opt.paced, m_line);
        m_cvt = std::move(cvt.cvt);
        m_converter = cvt.handle;
        if (!m_converter)
        {
            Fail(res, "bvt_get_converter failed");
            return;
        }
        // No controller scan: what holds the line is the silent controller's
        // polls and the reads measured.
        bvt_converter_set_auto_scan(m_converter, 0, 1);
        if (const bvt_status st = bvt_converter_connect(m_converter, 0); st != BVT_OK)
        {
            Fail(res, "converter connect: " + std::to_string(st));
            return;
        }
        working = Open(kWorkingSerial, opt, res);
        silent = Open(kSilentSerial, opt, res);
        if (!working || !silent)
            return;
        bvt_controller_options o{};
        bvt_controller_get_options(working, &o);
        res.pollMs = o.clock_poll_period;

        m_line->BySerial(kSilentSerial)->SetFault({emu::line::FaultKind::Silent, -1, -1, {}});
        ready = true;
    }

    ~Rig()
    {
        for (bvt_handle h : {working, silent, m_converter})
            if (h)
                bvt_close_handle(h);
        if (m_started)
            bvt_cleanup();
    }

    uint32_t Baud() const { return m_cvt ? m_cvt->Log().baud : 0; }

    bvt_handle working = nullptr;
    bvt_handle silent = nullptr;
    bool ready = false;

private:
    static void Fail(Result& res, const std::string& text)
    {
        std::snprintf(res.error, sizeof res.error, "%s", text.c_str());
    }

    bvt_handle Open(int serial, const Options& opt, Result& res)
    {
        bvt_handle h = nullptr;
        if (bvt_converter_get_controller(m_converter, BVT_CTR_MODEL_Q4T_NET, serial, &h) != BVT_OK)
        {
            Fail(res, "no controller " + std::to_string(serial));
            return nullptr;
        }
        if (opt.pollMs)
        {
            bvt_controller_options o{};
            bvt_controller_get_options(h, &o);
            o.clock_poll_period = *opt.pollMs;
            bvt_controller_set_options(h, &o);
        }
        if (const bvt_status st = bvt_controller_connect(h, 0); st != BVT_OK)
        {
            Fail(res, "controller " + std::to_string(serial) + " connect: " + std::to_string(st));
            bvt_close_handle(h);
            return nullptr;
        }
        return h;
    }

    bool m_started = false;
    std::shared_ptr<emu::line::EmulatedLine> m_line;
    std::unique_ptr<emu::Converter> m_cvt;
    bvt_handle m_converter = nullptr;
};

bvt_status Read(bvt_handle ctr, bool clock)
{
    if (clock)
    {
        bvt_rtc_params p{};
        return bvt_controller_read_rtc_params(ctr, &p);
    }
    bvt_key keys[6];
    size_t done = 0;
    return bvt_controller_read_keys(ctr, 0, 0, keys, 6, &done);
}

std::string Ms(double ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, ms < 10 ? "%.1f" : "%.0f", ms);
    return buf;
}

std::string RowName(const Row& r)
{
    return std::to_string(r.timeoutMs) + " ms x " + std::to_string(r.attempts);
}

void MeasureAfterFailure(const Row& row, const Options& opt, Result& res)
{
    Rig rig(row, opt, res);
    if (!rig.ready)
        return;
    std::vector<double> working, silent, rounds;
    for (unsigned i = 0; i < opt.rounds; ++i)
    {
        const Clock::time_point roundStart = Clock::now();
        Clock::time_point start = roundStart;
        const bvt_status silentSt = Read(rig.silent, opt.readClock);
        if (silentSt == BVT_OK)
            ++res.silentAnswered;
        silent.push_back(MsSince(start));
        start = Clock::now();
        bvt_handle repeat = nullptr;
        if (opt.behind && bvt_controller_begin_read_keys(rig.silent, 0, 0, 6, &repeat) != BVT_OK)
            repeat = nullptr;
        const bvt_status st = Read(rig.working, opt.readClock);
        working.push_back(MsSince(start));
        if (repeat)
        {
            bvt_status rs = BVT_E_PENDING;
            while (bvt_command_get_status(repeat, &rs) == BVT_OK && rs == BVT_E_PENDING)
                usleep(1000);
            bvt_close_handle(repeat);
        }
        rounds.push_back(MsSince(roundStart));
        if (opt.verbose)
            std::fprintf(stderr, "(1) %s %s round %u: silent %s ms (%u), working %s ms (%u)\n", RowName(row).c_str(),
                         FormatName(row.format), i + 1, Ms(silent.back()).c_str(), silentSt, Ms(working.back()).c_str(),
                         st);
        if (working.back() > row.timeoutMs / 2.0)
            ++res.workingHeld;
        if (st != BVT_OK)
        {
            ++res.workingFailed;
            res.workingStatus = st;
        }
    }
    res.rounds = opt.rounds;
    res.medianMs = Median(working);
    res.maxMs = *std::max_element(working.begin(), working.end());
    res.minMs = *std::min_element(working.begin(), working.end());
    res.silentMedianMs = Median(silent);
    res.roundMedianMs = Median(rounds);
    res.baud = rig.Baud();
}

void MeasureThroughput(const Row& row, const Options& opt, Result& res)
{
    Rig rig(row, opt, res);
    if (!rig.ready)
        return;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(opt.windowS);
    while (Clock::now() < end)
    {
        const Clock::time_point t = Clock::now();
        const bvt_status st = Read(rig.working, opt.readClock);
        const double ms = MsSince(t);
        res.longestReadMs = std::max(res.longestReadMs, ms);
        if (ms > row.timeoutMs / 2.0)
        {
            ++res.held;
            res.heldMs += ms;
            if (opt.verbose)
                std::fprintf(stderr, "(2) %s %s: read held %s ms from %.3f s (%u)\n", RowName(row).c_str(),
                             FormatName(row.format), Ms(ms).c_str(), (MsSince(start) - ms) / 1000.0, st);
        }
        if (st == BVT_OK)
            ++res.reads;
        else
            ++res.readsFailed;
    }
    // A read held past the window's end still counts, over the time it took.
    res.seconds = MsSince(start) / 1000.0;
    res.baud = rig.Baud();
}

// Runs `measure` for a row in a child process of its own.
bench::Child Spawn(void (*measure)(const Row&, const Options&, Result&), const Row& row, const Options& opt)
{
    return bench::Spawn<Result>([&](Result& res) { measure(row, opt, res); });
}

constexpr const char* kUsage =
    "bench_neighbours [--rounds N] [--window S] [--rows 1000x2,3000x2] [--formats normal,advanced,pelso] "
    "[--poll MS|never] [--read keys|clock] [--only 1|2] [--paced] [--behind] [--serial] [--verbose]";

Options ParseArgs(int argc, char** argv)
{
    Options o;
    bench::Args args(argc, argv, kUsage);
    while (args.Next())
    {
        const std::string a = args.Name();
        if (a == "--rounds")
            o.rounds = args.Number();
        else if (a == "--window")
            o.windowS = args.Number();
        else if (a == "--rows")
        {
            o.timings.clear();
            for (const auto& [timeout, attempts] : args.Pairs())
                o.timings.emplace_back(timeout, attempts);
        }
        else if (a == "--formats")
            o.formats = bench::FormatsArg(args);
        else if (a == "--poll")
        {
            const std::string v = args.Value();
            o.pollMs = v == "never" ? BVT_NO_LIMIT : static_cast<uint32_t>(std::stoul(v));
        }
        else if (a == "--read")
        {
            const std::string v = args.Value();
            if (v != "keys" && v != "clock")
                args.Fail("--read takes keys or clock");
            o.readClock = v == "clock";
        }
        else if (a == "--only")
        {
            o.only = std::stoi(args.Value());
            if (o.only != 1 && o.only != 2)
                args.Fail("--only takes 1 or 2");
        }
        else if (a == "--paced")
            o.paced = true;
        else if (a == "--serial")
            o.serial = true;
        else if (a == "--verbose")
            o.verbose = true;
        else if (a == "--behind")
            o.behind = true;
        else
            args.Fail("unknown option " + a);
    }
    if (o.rounds == 0 || o.timings.empty() || o.formats.empty())
        args.Fail("nothing to measure");
    return o;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options opt = ParseArgs(argc, argv);
    std::vector<Row> rows;
    for (const auto& [timeout, attempts] : opt.timings)
        for (Format f : opt.formats)
            rows.push_back({timeout, attempts, f});

    const std::string pollText = !opt.pollMs                   ? "the library's default"
                                 : *opt.pollMs == BVT_NO_LIMIT ? "never"
                                                               : std::to_string(*opt.pollMs) + " ms";
    std::printf("bench_neighbours: %s read, %s line, clock poll %s; (1) %u rounds, (2) %u s window\n",
                opt.readClock ? "clock" : "6-key", opt.paced ? "paced" : "unpaced", pollText.c_str(), opt.rounds,
                opt.windowS);
    std::printf("load average at start: %s\n", bench::LoadAverage().c_str());
    std::fflush(stdout);

    // The rows of (1) start together (unless --serial) and wait out their
    // time-outs while the rows of (2) run one after the other beside them.
    std::vector<Result> after(rows.size()), throughput(rows.size());
    std::vector<bench::Child> waiting;
    if (opt.only != 2 && !opt.serial)
        for (const Row& row : rows)
            waiting.push_back(Spawn(&MeasureAfterFailure, row, opt));
    for (size_t i = 0; i < rows.size(); ++i)
    {
        if (opt.only != 2 && opt.serial)
            after[i] = bench::Collect<Result>(Spawn(&MeasureAfterFailure, rows[i], opt));
        if (opt.only != 1)
            throughput[i] = bench::Collect<Result>(Spawn(&MeasureThroughput, rows[i], opt));
    }
    for (size_t i = 0; i < waiting.size(); ++i)
        after[i] = bench::Collect<Result>(waiting[i]);
    std::printf("load average at the end: %s\n", bench::LoadAverage().c_str());

    std::printf("\n%-13s %-9s %6s | %-43s | %-38s\n", "", "", "poll", "(1) working read after a failed one, ms",
                "(2) working reads while polled");
    std::printf("%-13s %-9s %6s | %8s %8s %5s %9s %9s | %8s %6s %6s %5s %7s\n", "time-out", "format", "ms", "median",
                "max", "held", "silent", "round", "reads/s", "held%", "reads", "held", "longest");
    for (size_t i = 0; i < rows.size(); ++i)
    {
        const Result& a = after[i];
        const Result& t = throughput[i];
        const uint32_t poll = opt.only == 2 ? t.pollMs : a.pollMs;
        std::printf("%-13s %-9s %6s |", RowName(rows[i]).c_str(), FormatName(rows[i].format),
                    poll == BVT_NO_LIMIT ? "never" : std::to_string(poll).c_str());
        if (opt.only == 2)
            std::printf(" %43s |", "");
        else if (a.error[0])
            std::printf(" %-43s |", a.error);
        else
            std::printf(" %8s %8s %2u/%-2u %9s %9s |", Ms(a.medianMs).c_str(), Ms(a.maxMs).c_str(), a.workingHeld,
                        a.rounds, Ms(a.silentMedianMs).c_str(), Ms(a.roundMedianMs).c_str());
        if (opt.only == 1)
            std::printf("\n");
        else if (t.error[0])
            std::printf(" %s\n", t.error);
        else
            std::printf(" %8.1f %6.0f %6u %5u %7s\n", t.reads / t.seconds, t.heldMs / 10.0 / t.seconds, t.reads, t.held,
                        Ms(t.longestReadMs).c_str());
    }
    // Oddities worth a line of their own.
    for (size_t i = 0; i < rows.size(); ++i)
    {
        if (after[i].silentAnswered)
            std::printf("note: %s %s: the silent controller answered %u reads\n", RowName(rows[i]).c_str(),
                        FormatName(rows[i].format), after[i].silentAnswered);
        if (throughput[i].readsFailed)
            std::printf("note: %s %s: %u working reads of (2) failed\n", RowName(rows[i]).c_str(),
                        FormatName(rows[i].format), throughput[i].readsFailed);
        if (after[i].workingFailed)
            std::printf("note: %s %s: %u working reads after a failed one failed (last status %u)\n",
                        RowName(rows[i]).c_str(), FormatName(rows[i].format), after[i].workingFailed,
                        after[i].workingStatus);
        const uint32_t baud = std::max(after[i].baud, throughput[i].baud);
        if (opt.paced)
            std::printf("note: %s %s: paced at %u bit/s\n", RowName(rows[i]).c_str(), FormatName(rows[i].format), baud);
    }
    std::printf("\n(1) median, max: the working controller's read right after the silent one's failed read; held: "
                "such reads longer than half a time-out, of the rounds; silent: the failed read's median; round: "
                "the median of the two together.\n(2) reads/s: successful reads per second of the window; held%%: "
                "the share of the window spent in reads longer than half a time-out; reads: the successful reads; "
                "held: the reads held so; longest: the longest read, ms.\n");
    return 0;
}
