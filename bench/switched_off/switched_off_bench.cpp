// What a controller that is switched off costs, with the library's default
// options (request time-out, attempts, clock poll, automatic controller scan
// all as bvt_init leaves them): controllers of one model behind one emulated
// converter (TCP for the Normal and Advanced formats, a pseudo-terminal for
// Pelso) that paces its line as a real one, every controller connected, then
// one of them stops answering. The measures:
//
//   (a) first   the first read of the switched-off controller, issued a delay
//               after it went off (asynchronous), and a working controller's
//               read queued right behind it (blocking): the time of each, and
//               how long each waited before its first request went on the
//               line. The delays spread evenly over --spread, so the read
//               meets the controller's clock poll at every phase: before its
//               first poll after the switch-off, on the line, owed;
//   (b) again   the same controller's read repeated at once after that read
//               failed (the same child as (a));
//   (c) four    four threads, each asking one of four controllers for 6 keys
//               again and again; first all four work (--calm seconds), then
//               one is switched off for --window seconds: the times of the
//               three working controllers' commands that started while it
//               was off, beside those of the calm phase. With --depth N
//               each thread keeps N asynchronous reads in flight instead, as
//               the program does (it begins the next one when its oldest
//               ends): a command's time then runs from its begin to its end,
//               the wait behind its own thread's earlier reads included;
//   (d) reads   --reads back-to-back 6-key reads of the one controller on the
//               line from one thread, with the automatic controller scan on
//               (the default) and off: the whole time and its ratio; with the
//               scan on, the reads held longer than 5 times the median read,
//               and what else went on the line during them (a request to an
//               address where no controller is: the scan's probe);
//   (e) top     the keys window's "read all" of bank 0 of the switched-off
//               controller, at the library's level: the key top read
//               (blocking), then, when it gives keys, the bank read: the time
//               until the first of them fails, issued as in (a).
//
// A "read" is one request of six key cells from cell 0 of bank 0. Every round
// of (a)+(b), (c) and (e) runs in a child process of its own (a fresh library
// and emulator); those wait out time-outs, so they all start at once, while
// the rounds of (d), which measure throughput, run one after the other beside
// them (scan on and off alternating); --serial runs every child alone.
//
// Reading the figures. The off controller's clock poll runs from its connect,
// one period apart, and keeps meeting it once it is off: the rounds of (a)
// and (e) whose delay comes before that poll's first request (about one
// period after the switch-off) see a line with nothing of that controller on
// it, the later ones meet the poll on the line or its replies owed; the per
// round lines give each delay with the time since the off controller's last
// request. Whether the automatic scan asks its next address between two
// reads of (d) is a race between the caller's next read and the worker's
// turn: how many of the reads wait behind a probe moves with the line's
// speed and the machine's load (at 19200 bit/s, --baud 19200, nearly every
// address of the pass).
//
// Where the time goes: --trace prints each round's line (every request the
// emulated line decoded, its time from the child's start and whom it was
// for) with the marks of the commands, and --log N the library's log at
// level N (4: debug) with the same times, both on stderr.
//
// Only the public interface and the emulator are used, so that the same
// source builds in the trees of older and newer commits and gives before and
// after figures (copy bench/switched_off and bench/support into such a tree);
// the library is linked as a shared object, so the same binary also runs
// against another tree's with LD_LIBRARY_PATH=<tree>/build/normal/lib (the
// library used is printed first).
// Run inside a private network namespace, e.g.
//   unshare --net --map-root-user bash -c 'ip link set lo up; build/normal/bench/switched_off/bench_switched_off'
// Options (defaults in brackets):
//   --only LIST      measures to run, of a,c,d,e (a gives (b) too) [all]
//   --formats LIST   normal,advanced,pelso [all three for (a), (b) and (e);
//                    normal for (c) and (d)]
//   --rounds N       rounds of (a)+(b) and of (e) per format [6]
//   --spread MS      their delays spread over this span from the switch-off
//                    [12000]
//   --delays LIST    the delays of those rounds instead, in ms (one round each)
//   --calm S         (c): seconds with all four controllers working [10]
//   --window S       (c): seconds with one of them switched off [60]
//   --c-rounds N     (c): rounds per format [2]
//   --depth N        (c): reads each thread keeps in flight [1: one blocking
//                    read at a time]
//   --reads N        (d): reads per run [300]
//   --d-rounds N     (d): runs with the scan on and as many off, per format [3]
//   --off silent|unplugged  the switched-off controller answers nothing
//                    (silent), or is taken off the line (unplugged: an
//                    Advanced converter then answers "no controller") [silent]
//   --unpaced        the emulated line answers at once instead
//   --baud N         the Normal format's line speed (the converter option;
//                    the Advanced and Pelso lines keep their own) [57600]
//   --serial         every child alone, one after the other
//   --verbose        each round and each held read of (d) on stderr
//   --trace          the line of each round of (a), (b), (c) and (e) on stderr
//   --log N          the library's log at level N on stderr
//   --column NAME    the figures' column of the closing table [before]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildRun.h"
#include "EmuConverter.h"
#include "Rig.h"
#include "bvtolva.h"
#include "emu/Converter.h"
#include "emu/line/EmulatedController.h"
#include "emu/line/EmulatedLine.h"

namespace {

using bench::Clock;
using bench::Format;
using bench::FormatName;
using bench::Median;
using bench::MsBetween;
using bench::MsSince;
using bench::Signature;
using emu::line::RequestRecord;

struct Options
{
    std::string only = "acde";
    std::vector<Format> formats;  // empty: each measure's own
    unsigned rounds = 6;
    unsigned spreadMs = 12000;
    std::vector<unsigned> delaysMs;
    unsigned calmS = 10;
    unsigned windowS = 60;
    unsigned cRounds = 2;
    unsigned depth = 1;
    unsigned reads = 300;
    unsigned dRounds = 3;
    bool unplug = false;
    bool paced = true;
    uint32_t baud = 0;  // 0: the converter option's default
    bool serial = false;
    bool verbose = false;
    bool trace = false;
    int logLevel = 0;
    std::string column = "before";

    bool Runs(char measure) const { return only.find(measure) != std::string::npos; }
    std::vector<Format> FormatsOr(std::vector<Format> own) const { return formats.empty() ? own : formats; }
    // The delay of round i of (a) and (e), from the switch-off.
    unsigned DelayMs(unsigned i) const
    {
        return delaysMs.empty() ? static_cast<unsigned>((i + 0.25) * spreadMs / rounds) : delaysMs[i];
    }
    unsigned DelayRounds() const { return delaysMs.empty() ? rounds : static_cast<unsigned>(delaysMs.size()); }
};

using bench::Await;
using bench::kEmptyAddress;
using bench::kFirstSerial;
using bench::kReadKeys;
using bench::Mark;
using bench::ReadKeys;
using bench::SetError;
using bench::Statuses;

// The settings in force, as the library gives them back, and the line speed.
struct RigInfo
{
    uint32_t baud = 0;
    uint32_t timeoutMs = 0;
    uint32_t attempts = 0;
    uint32_t clockPollMs = 0;
    uint32_t scanPeriodMs = 0;
    uint32_t probeTimeoutMs = 0;
    int autoScan = -1;
};

void StartChild(const Options& opt, const std::string& label)
{
    bench::StartChild(label, opt.logLevel);
}

// One emulated converter with `count` controllers (serial numbers from 1000,
// addresses from 2), the library started with its defaults, the converter and
// every controller connected; one of them may be switched off.
class Rig : public bench::Rig
{
public:
    template <size_t N>
    Rig(Format format, int count, bool scan, const Options& opt, char (&error)[N])
        : bench::Rig(Spec(format, count, scan, opt), error), m_opt(opt)
    {}

    RigInfo Info() const
    {
        RigInfo info;
        info.baud = Baud();
        bvt_options lo{};
        if (bvt_get_options(&lo) == BVT_OK)
        {
            info.timeoutMs = lo.request_timeout;
            info.attempts = lo.request_attempts;
        }
        bvt_controller_options o{};
        if (!ctr.empty() && bvt_controller_get_options(ctr[0], &o) == BVT_OK)
            info.clockPollMs = o.clock_poll_period;
        bvt_converter_options co{};
        if (Converter() && bvt_converter_get_options(Converter(), &co) == BVT_OK)
        {
            info.scanPeriodMs = co.scan_period;
            info.probeTimeoutMs = co.poll_timeout;
        }
        bvt_bool on = 0;
        if (Converter() && bvt_converter_get_auto_scan(Converter(), &on) == BVT_OK)
            info.autoScan = on;
        return info;
    }

    // Switches controller `index` off, waits `delayMs`; returns when it went off.
    Clock::time_point SwitchOffFor(int index, unsigned delayMs)
    {
        const Clock::time_point off = Clock::now();
        SwitchOff(index);
        std::this_thread::sleep_until(off + std::chrono::milliseconds(delayMs));
        return off;
    }

    void SwitchOff(int index)
    {
        const int serial = kFirstSerial + index;
        if (m_opt.unplug)
            Line().Unplug(serial);
        else
            Line().BySerial(serial)->SetFault({emu::line::FaultKind::Silent, -1, -1, {}, 0});
    }

private:
    static bench::RigSpec Spec(Format format, int count, bool scan, const Options& opt)
    {
        bench::RigSpec spec;
        spec.format = format;
        spec.controllers = static_cast<unsigned>(count);
        spec.paced = opt.paced;
        spec.scan = scan;
        spec.baud = opt.baud;
        return spec;
    }

    const Options& m_opt;
};

bvt_status ReadTop(bvt_handle ctr)
{
    int64_t top = 0;
    return bvt_controller_read_key_top_idx(ctr, 0, &top);
}

// ---------------------------------------------------------------- (a), (b)

struct FirstResult
{
    char error[160] = {};
    RigInfo info;
    unsigned delayMs = 0;
    double sinceOffRequestMs = -1;  // from the off controller's last request to the read's issue (-1: none)
    double offMs = 0, workingMs = 0, againMs = 0;
    double offWaitMs = -1, workingWaitMs = -1, againWaitMs = -1;  // to the first request on the line
    unsigned offSent = 0, againSent = 0;                          // the read's requests on the line
    bvt_status offSt = 0, workingSt = 0, againSt = 0;
};

void MeasureFirst(Format format, unsigned delayMs, const Options& opt, FirstResult& res)
{
    res.delayMs = delayMs;
    Rig rig(format, 2, true, opt, res.error);
    if (!rig.ready)
        return;
    const Signature sig = rig.Capture(0, ReadKeys);
    const Clock::time_point off = rig.SwitchOffFor(1, delayMs);

    const Clock::time_point issued = Clock::now();
    bvt_handle command = nullptr;
    if (bvt_controller_begin_read_keys(rig.ctr[1], 0, 0, kReadKeys, &command) != BVT_OK)
        return SetError(res.error, "begin_read_keys refused");
    const Clock::time_point workingIssued = Clock::now();
    res.workingSt = ReadKeys(rig.ctr[0]);
    const Clock::time_point workingEnd = Clock::now();
    Clock::time_point offEnd;
    res.offSt = Await(command, offEnd);

    const Clock::time_point again = Clock::now();
    res.againSt = ReadKeys(rig.ctr[1]);
    const Clock::time_point againEnd = Clock::now();

    res.offMs = MsBetween(issued, offEnd);
    res.workingMs = MsBetween(workingIssued, workingEnd);
    res.againMs = MsBetween(again, againEnd);
    const std::vector<RequestRecord> log = rig.Requests();
    for (const RequestRecord& r : log)
        if (r.at >= off && r.at < issued && rig.Who(r) == 1)
            res.sinceOffRequestMs = MsBetween(r.at, issued);
    const bench::Attempts offA = rig.Find(log, sig, 1, issued, offEnd);
    const bench::Attempts workingA = rig.Find(log, sig, 0, workingIssued, workingEnd);
    const bench::Attempts againA = rig.Find(log, sig, 1, again, againEnd);
    res.offWaitMs = offA.firstMs;
    res.offSent = offA.count;
    res.workingWaitMs = workingA.firstMs;
    res.againWaitMs = againA.firstMs;
    res.againSent = againA.count;
    res.info = rig.Info();
    if (opt.trace)
    {
        Mark("switched off", off);
        Mark("off read issued", issued);
        Mark("working read issued", workingIssued);
        Mark("working read ended", workingEnd, res.workingSt);
        Mark("off read ended", offEnd, res.offSt);
        Mark("off read again", again);
        Mark("off read again ended", againEnd, res.againSt);
        rig.Trace(off - std::chrono::seconds(1));
    }
    if (opt.verbose)
        std::fprintf(stderr,
                     "(a) %s delay %u ms: off %.2f s (%u, waited %.2f s, %u sent), working %.2f s (%u, waited %.2f s); "
                     "(b) %.2f s (%u, waited %.2f s, %u sent)\n",
                     FormatName(format), delayMs, res.offMs / 1000, res.offSt, res.offWaitMs / 1000, res.offSent,
                     res.workingMs / 1000, res.workingSt, res.workingWaitMs / 1000, res.againMs / 1000, res.againSt,
                     res.againWaitMs / 1000, res.againSent);
}

// --------------------------------------------------------------------- (e)

struct TopResult
{
    char error[160] = {};
    RigInfo info;
    unsigned delayMs = 0;
    double topMs = 0, topWaitMs = -1, bankMs = 0, totalMs = 0;
    unsigned topSent = 0;
    bvt_status topSt = 0, bankSt = BVT_E_PENDING;  // pending: no bank read
};

void MeasureTop(Format format, unsigned delayMs, const Options& opt, TopResult& res)
{
    res.delayMs = delayMs;
    Rig rig(format, 2, true, opt, res.error);
    if (!rig.ready)
        return;
    const Signature sig = rig.Capture(0, ReadTop);
    const Clock::time_point off = rig.SwitchOffFor(1, delayMs);

    // The window's steps: the key top on the caller's thread, then the bank
    // read as an asynchronous command up to the top.
    const Clock::time_point issued = Clock::now();
    int64_t top = 0;
    res.topSt = bvt_controller_read_key_top_idx(rig.ctr[1], 0, &top);
    const Clock::time_point topEnd = Clock::now();
    Clock::time_point end = topEnd;
    if (res.topSt == BVT_OK && top > 0)
    {
        bvt_handle command = nullptr;
        if (bvt_controller_begin_read_keys(rig.ctr[1], 0, 0, static_cast<size_t>(top), &command) == BVT_OK)
            res.bankSt = Await(command, end);
        res.bankMs = MsBetween(topEnd, end);
    }
    res.topMs = MsBetween(issued, topEnd);
    res.totalMs = MsBetween(issued, end);
    const bench::Attempts a = rig.Find(rig.Requests(), sig, 1, issued, topEnd);
    res.topWaitMs = a.firstMs;
    res.topSent = a.count;
    res.info = rig.Info();
    if (opt.trace)
    {
        Mark("switched off", off);
        Mark("key top read issued", issued);
        Mark("key top read ended", topEnd, res.topSt);
        if (res.bankSt != BVT_E_PENDING)
            Mark("bank read ended", end, res.bankSt);
        rig.Trace(off - std::chrono::seconds(1));
    }
    if (opt.verbose)
        std::fprintf(stderr, "(e) %s delay %u ms: key top %.2f s (%u, waited %.2f s, %u sent), in all %.2f s\n",
                     FormatName(format), delayMs, res.topMs / 1000, res.topSt, res.topWaitMs / 1000, res.topSent,
                     res.totalMs / 1000);
}

// --------------------------------------------------------------------- (c)

constexpr size_t kMaxSamples = 8192;

struct FourResult
{
    char error[160] = {};
    RigInfo info;
    unsigned calmCount = 0, offCount = 0, offCtrCount = 0;
    unsigned offFailed = 0;  // working commands that failed while one was off
    float calmMs[kMaxSamples] = {};
    float offMs[kMaxSamples] = {};
    float offCtrMs[kMaxSamples] = {};  // the switched-off controller's own commands
};

void MeasureFour(Format format, const Options& opt, FourResult& res)
{
    constexpr int kCount = 4;
    constexpr int kOff = kCount - 1;
    Rig rig(format, kCount, true, opt, res.error);
    if (!rig.ready)
        return;
    struct Sample
    {
        Clock::time_point start;
        double ms;
        bvt_status st;
    };
    std::vector<Sample> samples[kCount];
    std::atomic<bool> stop{false};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    // With --depth 1 each thread reads on its own, blocking; deeper, it keeps
    // that many asynchronous reads in flight, begins the next one as soon as
    // its oldest ends, and times each from its begin to its end.
    for (int i = 0; i < kCount; ++i)
        threads.emplace_back([&, i] {
            if (opt.depth <= 1)
            {
                while (!stop)
                {
                    const Clock::time_point t = Clock::now();
                    const bvt_status st = ReadKeys(rig.ctr[i]);
                    samples[i].push_back({t, MsSince(t), st});
                }
                return;
            }
            std::deque<std::pair<bvt_handle, Clock::time_point>> inFlight;
            while (!stop || !inFlight.empty())
            {
                while (!stop && inFlight.size() < opt.depth)
                {
                    bvt_handle command = nullptr;
                    const Clock::time_point t = Clock::now();
                    if (bvt_controller_begin_read_keys(rig.ctr[i], 0, 0, kReadKeys, &command) != BVT_OK)
                        samples[i].push_back({t, MsSince(t), BVT_E_FAIL});
                    else
                        inFlight.emplace_back(command, t);
                }
                if (inFlight.empty())
                    break;
                Clock::time_point end;
                const bvt_status st = Await(inFlight.front().first, end);
                samples[i].push_back({inFlight.front().second, MsBetween(inFlight.front().second, end), st});
                inFlight.pop_front();
            }
        });
    std::this_thread::sleep_until(start + std::chrono::seconds(opt.calmS));
    const Clock::time_point off = Clock::now();
    rig.SwitchOff(kOff);
    std::this_thread::sleep_until(off + std::chrono::seconds(opt.windowS));
    const Clock::time_point end = Clock::now();
    stop = true;
    for (std::thread& t : threads)
        t.join();

    auto add = [](float* to, unsigned& count, double ms) {
        if (count < kMaxSamples)
            to[count++] = static_cast<float>(ms);
    };
    for (int i = 0; i < kCount; ++i)
        for (const Sample& s : samples[i])
        {
            // The calm phase leaves its first second out (the threads starting).
            if (s.start >= start + std::chrono::seconds(1) &&
                s.start + std::chrono::duration<double, std::milli>(s.ms) <= off)
                add(res.calmMs, res.calmCount, s.ms);
            else if (s.start >= off && s.start < end)
            {
                if (i == kOff)
                    add(res.offCtrMs, res.offCtrCount, s.ms);
                else
                {
                    add(res.offMs, res.offCount, s.ms);
                    if (s.st != BVT_OK)
                        ++res.offFailed;
                }
            }
            if (opt.verbose && s.start >= off && s.start < end)
                std::fprintf(stderr, "(c) %s controller %d: %.2f s from %.2f s after the switch-off (%u)\n",
                             FormatName(format), kFirstSerial + i, s.ms / 1000, MsBetween(off, s.start) / 1000, s.st);
        }
    res.info = rig.Info();
    if (opt.trace)
    {
        Mark("switched off", off);
        rig.Trace(off - std::chrono::seconds(1));
    }
}

// --------------------------------------------------------------------- (d)

struct ReadsResult
{
    char error[160] = {};
    RigInfo info;
    bool scan = false;
    unsigned reads = 0, failed = 0;
    double totalMs = 0, medianMs = 0, maxMs = 0;
    unsigned held = 0;             // reads longer than 5 times the median
    double heldMs = 0;             // their time together
    unsigned heldBehindEmpty = 0;  // of them, with a request to an empty address on the line meanwhile
    unsigned emptyRequests = 0;    // requests to empty addresses during the run
    char culprits[480] = {};       // what went on the line during held reads, most often first
};

void MeasureReads(Format format, bool scan, const Options& opt, ReadsResult& res)
{
    res.scan = scan;
    Rig rig(format, 1, scan, opt, res.error);
    if (!rig.ready)
        return;
    std::vector<Clock::time_point> starts;
    std::vector<double> ms;
    const Clock::time_point start = Clock::now();
    for (unsigned i = 0; i < opt.reads; ++i)
    {
        const Clock::time_point t = Clock::now();
        if (ReadKeys(rig.ctr[0]) == BVT_OK)
            ++res.reads;
        else
            ++res.failed;
        starts.push_back(t);
        ms.push_back(MsSince(t));
    }
    const Clock::time_point end = Clock::now();
    res.totalMs = MsBetween(start, end);
    res.medianMs = Median(ms);
    res.maxMs = *std::max_element(ms.begin(), ms.end());

    const std::vector<RequestRecord> log = rig.Requests();
    for (const RequestRecord& r : log)
        if (r.at >= start && r.at < end && rig.Who(r) == kEmptyAddress)
            ++res.emptyRequests;
    std::map<std::string, unsigned> others;  // held reads each kind of request came during
    for (size_t i = 0; i < ms.size(); ++i)
    {
        if (ms[i] <= 5 * res.medianMs)
            continue;
        ++res.held;
        res.heldMs += ms[i];
        const Clock::time_point to = starts[i] + std::chrono::microseconds(static_cast<int64_t>(ms[i] * 1000));
        std::map<std::string, bool> seen;
        bool empty = false;
        for (const RequestRecord& r : log)
            if (r.at >= starts[i] && r.at < to && rig.Who(r) != 0)
            {
                empty = empty || rig.Who(r) == kEmptyAddress;
                seen[rig.Describe(r)] = true;
            }
        if (empty)
            ++res.heldBehindEmpty;
        for (const auto& [what, _] : seen)
            ++others[what];
        if (opt.verbose)
            std::fprintf(stderr, "(d) %s scan %s: read %zu held %.0f ms%s\n", FormatName(format), scan ? "on" : "off",
                         i + 1, ms[i], empty ? " (a request to an empty address meanwhile)" : "");
    }
    std::vector<std::pair<unsigned, std::string>> sorted;
    for (const auto& [what, n] : others)
        sorted.emplace_back(n, what);
    std::sort(sorted.rbegin(), sorted.rend());
    std::string text;
    for (size_t i = 0; i < sorted.size() && i < 4; ++i)
        text += (i ? "; " : "") + sorted[i].second + ": " + std::to_string(sorted[i].first);
    SetError(res.culprits, text);
    res.info = rig.Info();
}

// ------------------------------------------------------------------ output

struct Stats
{
    unsigned n = 0;
    double min = 0, median = 0, max = 0;
};

Stats Of(const std::vector<double>& v)
{
    Stats s;
    s.n = static_cast<unsigned>(v.size());
    if (v.empty())
        return s;
    s.min = *std::min_element(v.begin(), v.end());
    s.max = *std::max_element(v.begin(), v.end());
    s.median = Median(v);
    return s;
}

// Seconds, min / median / max.
std::string Sss(const Stats& s)
{
    if (s.n == 0)
        return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f", s.min / 1000, s.median / 1000, s.max / 1000);
    return buf;
}

std::string S(double ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, ms < 0 ? "-" : "%.2f", ms / 1000);
    return buf;
}

std::string InfoText(const RigInfo& i)
{
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "time-out %u ms x %u, clock poll %u ms, automatic scan %s (period %u ms, probe %u ms), line %u bit/s",
                  i.timeoutMs, i.attempts, i.clockPollMs,
                  i.autoScan < 0 ? "?"
                  : i.autoScan   ? "on"
                                 : "off",
                  i.scanPeriodMs, i.probeTimeoutMs, i.baud);
    return buf;
}

// The closing table: one row per figure, the run's figures in one column.
struct SummaryRow
{
    std::string measure, format, goal, figures;
};

constexpr const char* kUsage =
    "bench_switched_off [--only a,c,d,e] [--formats normal,advanced,pelso] [--rounds N] "
    "[--spread MS] [--delays MS,...] [--calm S] [--window S] [--c-rounds N] [--depth N] [--reads N] "
    "[--d-rounds N] "
    "[--off silent|unplugged] [--unpaced] [--baud N] [--serial] [--verbose] [--trace] [--log N] [--column NAME]";

Options ParseArgs(int argc, char** argv)
{
    Options o;
    bench::Args args(argc, argv, kUsage);
    while (args.Next())
    {
        const std::string a = args.Name();
        if (a == "--only")
        {
            o.only.clear();
            for (const std::string& m : bench::Split(args.Value()))
            {
                if (m.size() != 1 || std::string("abcde").find(m) == std::string::npos)
                    args.Fail("unknown measure " + m);
                o.only += m == "b" ? "a" : m;
            }
        }
        else if (a == "--formats")
            o.formats = bench::FormatsArg(args);
        else if (a == "--rounds")
            o.rounds = args.Number();
        else if (a == "--spread")
            o.spreadMs = args.Number();
        else if (a == "--delays")
        {
            for (const std::string& item : bench::Split(args.Value()))
                o.delaysMs.push_back(static_cast<unsigned>(std::stoul(item)));
        }
        else if (a == "--calm")
            o.calmS = args.Number();
        else if (a == "--window")
            o.windowS = args.Number();
        else if (a == "--c-rounds")
            o.cRounds = args.Number();
        else if (a == "--depth")
            o.depth = args.Number();
        else if (a == "--reads")
            o.reads = args.Number();
        else if (a == "--d-rounds")
            o.dRounds = args.Number();
        else if (a == "--off")
        {
            const std::string v = args.Value();
            if (v != "silent" && v != "unplugged")
                args.Fail("--off takes silent or unplugged");
            o.unplug = v == "unplugged";
        }
        else if (a == "--unpaced")
            o.paced = false;
        else if (a == "--baud")
            o.baud = args.Number();
        else if (a == "--serial")
            o.serial = true;
        else if (a == "--verbose")
            o.verbose = true;
        else if (a == "--trace")
            o.trace = true;
        else if (a == "--log")
            o.logLevel = static_cast<int>(args.Number());
        else if (a == "--column")
            o.column = args.Value();
        else
            args.Fail("unknown option " + a);
    }
    if (o.only.empty() || o.DelayRounds() == 0 || o.cRounds == 0 || o.dRounds == 0 || o.reads == 0 || o.windowS == 0 ||
        o.depth == 0)
        args.Fail("nothing to measure");
    return o;
}

std::string Label(Format f, const char* measure, unsigned round)
{
    return std::string(FormatName(f)) + " " + measure + std::to_string(round + 1);
}

}  // namespace

int main(int argc, char** argv)
{
    const Options opt = ParseArgs(argc, argv);
    const std::vector<Format> all = {Format::Normal, Format::Advanced, Format::Pelso};
    const std::vector<Format> abeFormats = opt.FormatsOr(all);
    const std::vector<Format> cdFormats = opt.FormatsOr({Format::Normal});
    const unsigned delayRounds = opt.DelayRounds();

    std::printf("bench_switched_off: library %s; %s line, the switched-off controller %s\n",
                bench::LibraryPath().c_str(), opt.paced ? "paced" : "unpaced", opt.unplug ? "unplugged" : "silent");
    std::printf("load average at start: %s\n", bench::LoadAverage().c_str());
    std::fflush(stdout);

    // Results live in vectors sized up front: the runner writes into them.
    std::vector<std::vector<FirstResult>> first(abeFormats.size(), std::vector<FirstResult>(delayRounds));
    std::vector<std::vector<TopResult>> tops(abeFormats.size(), std::vector<TopResult>(delayRounds));
    std::vector<std::vector<ReadsResult>> reads(cdFormats.size());

    bench::Runner runner(opt.serial);
    for (size_t f = 0; f < abeFormats.size(); ++f)
        for (unsigned r = 0; r < delayRounds; ++r)
        {
            const Format format = abeFormats[f];
            const unsigned delay = opt.DelayMs(r);
            if (opt.Runs('a'))
                runner.Wait(first[f][r], [&, format, delay, r](FirstResult& res) {
                    StartChild(opt, Label(format, "a", r));
                    MeasureFirst(format, delay, opt, res);
                });
            if (opt.Runs('e'))
                runner.Wait(tops[f][r], [&, format, delay, r](TopResult& res) {
                    StartChild(opt, Label(format, "e", r));
                    MeasureTop(format, delay, opt, res);
                });
        }
    // FourResult is large: kept on the heap, one per round.
    std::vector<std::vector<std::unique_ptr<FourResult>>> four(cdFormats.size());
    if (opt.Runs('c'))
        for (size_t f = 0; f < cdFormats.size(); ++f)
            for (unsigned r = 0; r < opt.cRounds; ++r)
            {
                four[f].push_back(std::make_unique<FourResult>());
                const Format format = cdFormats[f];
                runner.Wait(*four[f].back(), [&, format, r](FourResult& res) {
                    StartChild(opt, Label(format, "c", r));
                    MeasureFour(format, opt, res);
                });
            }
    if (opt.Runs('d'))
        for (size_t f = 0; f < cdFormats.size(); ++f)
            for (unsigned r = 0; r < opt.dRounds; ++r)
                for (bool scan : {true, false})
                {
                    const Format format = cdFormats[f];
                    reads[f].push_back(runner.Now<ReadsResult>([&, format, scan, r](ReadsResult& res) {
                        StartChild(opt, Label(format, scan ? "d-on" : "d-off", r));
                        MeasureReads(format, scan, opt, res);
                    }));
                }
    runner.Finish();
    std::printf("load average at the end: %s\n", bench::LoadAverage().c_str());

    std::vector<SummaryRow> summary;
    auto noteInfo = [](const char* measure, Format f, const RigInfo& info) {
        std::printf("  %s %s: %s\n", measure, FormatName(f), InfoText(info).c_str());
    };

    if (opt.Runs('a'))
    {
        std::printf("\n(a) the first read of a switched-off controller, issued a delay after it went off, and a "
                    "working controller's read queued right behind it; (b) the off read repeated at once after it "
                    "failed. Seconds, min / median / max over the rounds; \"waited\": until the read's first request "
                    "went on the line (median).\n");
        std::printf("%-9s %6s | %-22s %6s %-9s | %-22s %6s | %-22s %6s %-9s\n", "format", "rounds", "(a) off read",
                    "waited", "status", "(a) working read", "waited", "(b) off read again", "waited", "status");
        for (size_t f = 0; f < abeFormats.size(); ++f)
        {
            std::vector<double> off, offWait, working, workingWait, again, againWait;
            std::vector<bvt_status> offSt, againSt;
            std::string errors;
            for (const FirstResult& r : first[f])
            {
                if (r.error[0])
                {
                    errors += std::string(errors.empty() ? "" : "; ") + r.error;
                    continue;
                }
                off.push_back(r.offMs);
                offWait.push_back(r.offWaitMs);
                working.push_back(r.workingMs);
                workingWait.push_back(r.workingWaitMs);
                again.push_back(r.againMs);
                againWait.push_back(r.againWaitMs);
                offSt.push_back(r.offSt);
                againSt.push_back(r.againSt);
            }
            const Format format = abeFormats[f];
            std::printf("%-9s %6zu | %-22s %6s %-9s | %-22s %6s | %-22s %6s %-9s\n", FormatName(format), off.size(),
                        Sss(Of(off)).c_str(), S(Median(offWait)).c_str(), Statuses(offSt).c_str(),
                        Sss(Of(working)).c_str(), S(Median(workingWait)).c_str(), Sss(Of(again)).c_str(),
                        S(Median(againWait)).c_str(), Statuses(againSt).c_str());
            if (!errors.empty())
                std::printf("  errors: %s\n", errors.c_str());
            if (!off.empty())
            {
                summary.push_back(
                    {"(a) first read of a switched-off controller", FormatName(format), "<= 9 s", Sss(Of(off))});
                summary.push_back({"(a) a working controller's read queued behind it", FormatName(format), "<= 9 s",
                                   Sss(Of(working))});
                summary.push_back(
                    {"(b) the off controller's read repeated at once", FormatName(format), "<= 12 s", Sss(Of(again))});
            }
        }
        std::printf("  per round (delay from the switch-off, s; since the off controller's last request then, s: "
                    "off read / waited / requests sent, working read, read again / waited / sent):\n");
        for (size_t f = 0; f < abeFormats.size(); ++f)
            for (const FirstResult& r : first[f])
                if (!r.error[0])
                    std::printf("  %-9s %6.2f %6s: %6s %6s %u | %6s | %6s %6s %u\n", FormatName(abeFormats[f]),
                                r.delayMs / 1000.0, S(r.sinceOffRequestMs).c_str(), S(r.offMs).c_str(),
                                S(r.offWaitMs).c_str(), r.offSent, S(r.workingMs).c_str(), S(r.againMs).c_str(),
                                S(r.againWaitMs).c_str(), r.againSent);
        for (size_t f = 0; f < abeFormats.size(); ++f)
            if (!first[f].empty() && !first[f][0].error[0])
                noteInfo("(a)", abeFormats[f], first[f][0].info);
    }

    if (opt.Runs('c'))
    {
        std::printf("\n(c) four threads each asking one of four controllers for 6 keys again and again, %u read%s in "
                    "flight each: the working controllers' commands with all four working, and while one is switched "
                    "off (%u s). Seconds.\n",
                    opt.depth, opt.depth == 1 ? "" : "s", opt.windowS);
        std::printf("%-9s %6s | %-22s %6s | %-22s %6s %6s %6s %6s | %-18s\n", "format", "rounds", "all working",
                    "count", "one off: min/med/max", "count", ">9 s", ">18 s", "failed", "off one's commands");
        for (size_t f = 0; f < cdFormats.size(); ++f)
        {
            std::vector<double> calm, offPhase, offCtr, roundMedians, roundMax;
            unsigned failed = 0;
            std::string errors;
            for (const auto& r : four[f])
            {
                if (r->error[0])
                {
                    errors += std::string(errors.empty() ? "" : "; ") + r->error;
                    continue;
                }
                calm.insert(calm.end(), r->calmMs, r->calmMs + r->calmCount);
                std::vector<double> mine(r->offMs, r->offMs + r->offCount);
                offPhase.insert(offPhase.end(), mine.begin(), mine.end());
                offCtr.insert(offCtr.end(), r->offCtrMs, r->offCtrMs + r->offCtrCount);
                failed += r->offFailed;
                if (!mine.empty())
                {
                    roundMedians.push_back(Median(mine));
                    roundMax.push_back(*std::max_element(mine.begin(), mine.end()));
                }
            }
            const auto over = [&](double ms) {
                return static_cast<unsigned>(
                    std::count_if(offPhase.begin(), offPhase.end(), [ms](double v) { return v > ms; }));
            };
            const Format format = cdFormats[f];
            std::printf("%-9s %6zu | %-22s %6zu | %-22s %6zu %6u %6u %6u | %-18s\n", FormatName(format), four[f].size(),
                        Sss(Of(calm)).c_str(), calm.size(), Sss(Of(offPhase)).c_str(), offPhase.size(), over(9000),
                        over(18000), failed, Sss(Of(offCtr)).c_str());
            if (!roundMedians.empty())
            {
                std::string medians, maxima;
                for (size_t i = 0; i < roundMedians.size(); ++i)
                {
                    medians += (i ? ", " : "") + S(roundMedians[i]);
                    maxima += (i ? ", " : "") + S(roundMax[i]);
                }
                std::printf("  %s: each round's median %s s, maximum %s s\n", FormatName(format), medians.c_str(),
                            maxima.c_str());
            }
            if (!errors.empty())
                std::printf("  errors: %s\n", errors.c_str());
            if (!offPhase.empty())
            {
                char fig[96];
                std::snprintf(fig, sizeof fig, "%.2f / %.2f (n %zu)", Median(offPhase) / 1000, Of(offPhase).max / 1000,
                              offPhase.size());
                const std::string threads = "(c) 4 threads, " + std::to_string(opt.depth) + " in flight each, ";
                summary.push_back({threads + "1 of 4 off: working commands' median / max", FormatName(format),
                                   opt.depth == 1 ? "<= 9 s / <= 18 s" : "<= 1 s / <= 9 s", fig});
                std::snprintf(fig, sizeof fig, "%.2f / %.2f (n %zu)", Median(calm) / 1000, Of(calm).max / 1000,
                              calm.size());
                summary.push_back({threads + "all 4 working: median / max", FormatName(format), "-", fig});
            }
            if (!four[f].empty() && !four[f][0]->error[0])
                noteInfo("(c)", format, four[f][0]->info);
        }
    }

    if (opt.Runs('d'))
    {
        std::printf("\n(d) %u back-to-back 6-key reads of one controller from one thread, the automatic scan on and "
                    "off. The whole time, s (min / median / max over the runs); held: reads longer than 5 x the "
                    "median read, and of them those with a request to an empty address on the line meanwhile.\n",
                    opt.reads);
        std::printf("%-9s %-5s %4s | %-22s %8s %8s | %5s %8s %7s %7s %6s\n", "format", "scan", "runs", "whole time",
                    "read ms", "max ms", "held", "held s", "empty", "probes", "failed");
        for (size_t f = 0; f < cdFormats.size(); ++f)
        {
            std::vector<double> total[2];
            const Format format = cdFormats[f];
            for (int on = 1; on >= 0; --on)
            {
                std::vector<double> median, max, heldS;
                unsigned held = 0, empty = 0, probes = 0, failed = 0, runs = 0;
                for (const ReadsResult& r : reads[f])
                {
                    if (r.scan != (on == 1))
                        continue;
                    if (r.error[0])
                    {
                        std::printf("  error: %s\n", r.error);
                        continue;
                    }
                    ++runs;
                    total[on].push_back(r.totalMs);
                    median.push_back(r.medianMs);
                    max.push_back(r.maxMs);
                    held += r.held;
                    heldS.push_back(r.heldMs);
                    empty += r.heldBehindEmpty;
                    probes += r.emptyRequests;
                    failed += r.failed;
                }
                if (runs == 0)
                    continue;
                std::printf("%-9s %-5s %4u | %-22s %8.1f %8.0f | %5.1f %8.2f %7.1f %7.1f %6u\n", FormatName(format),
                            on ? "on" : "off", runs, Sss(Of(total[on])).c_str(), Median(median),
                            *std::max_element(max.begin(), max.end()), static_cast<double>(held) / runs,
                            Median(heldS) / 1000, static_cast<double>(empty) / runs, static_cast<double>(probes) / runs,
                            failed);
            }
            for (const ReadsResult& r : reads[f])
                if (r.scan && !r.error[0] && r.culprits[0])
                    std::printf("  %s, on the line during held reads (reads): %s\n", FormatName(format), r.culprits);
            if (!total[0].empty() && !total[1].empty())
            {
                const double ratio = Median(total[1]) / Median(total[0]);
                std::printf("  %s: scan on / off = %.2f (medians)\n", FormatName(format), ratio);
                char fig[96];
                std::snprintf(fig, sizeof fig, "%.1f / %.1f = %.2f", Median(total[1]) / 1000, Median(total[0]) / 1000,
                              ratio);
                summary.push_back({"(d) " + std::to_string(opt.reads) + " reads, scan on / off (s, ratio)",
                                   FormatName(format), "ratio <= 1.2", fig});
            }
            for (const ReadsResult& r : reads[f])
                if (!r.error[0])
                {
                    noteInfo("(d)", format, r.info);
                    break;
                }
        }
        std::printf("  held: reads held per run; held s: their time per run (median); empty: held reads per run with "
                    "a request to an empty address meanwhile; probes: requests to empty addresses per run\n");
    }

    if (opt.Runs('e'))
    {
        std::printf("\n(e) the keys window's \"read all\" of a switched-off controller at the library's level: the key "
                    "top read, then the bank read when it gives keys; seconds until the first fails, min / median / "
                    "max over the rounds (issued as in (a)).\n");
        std::printf("%-9s %6s | %-22s %6s %-9s | %-22s\n", "format", "rounds", "key top read", "waited", "status",
                    "in all");
        for (size_t f = 0; f < abeFormats.size(); ++f)
        {
            std::vector<double> top, wait, total;
            std::vector<bvt_status> st;
            std::string errors;
            unsigned bank = 0;
            for (const TopResult& r : tops[f])
            {
                if (r.error[0])
                {
                    errors += std::string(errors.empty() ? "" : "; ") + r.error;
                    continue;
                }
                top.push_back(r.topMs);
                wait.push_back(r.topWaitMs);
                total.push_back(r.totalMs);
                st.push_back(r.topSt);
                bank += r.bankSt != BVT_E_PENDING;
            }
            const Format format = abeFormats[f];
            std::printf("%-9s %6zu | %-22s %6s %-9s | %-22s\n", FormatName(format), top.size(), Sss(Of(top)).c_str(),
                        S(Median(wait)).c_str(), Statuses(st).c_str(), Sss(Of(total)).c_str());
            if (bank)
                std::printf("  %s: the key top was read %u times and the bank read followed\n", FormatName(format),
                            bank);
            if (!errors.empty())
                std::printf("  errors: %s\n", errors.c_str());
            if (!total.empty())
                summary.push_back({"(e) \"Читать все\" of a switched-off controller, until it fails",
                                   FormatName(format), "<= 9 s", Sss(Of(total))});
        }
        std::printf("  per round (delay, s: key top read / waited / requests sent):");
        for (size_t f = 0; f < abeFormats.size(); ++f)
            for (const TopResult& r : tops[f])
                if (!r.error[0])
                    std::printf("%s %s %.2f: %s/%s/%u", &r == &tops[f][0] ? "\n " : ",", FormatName(abeFormats[f]),
                                r.delayMs / 1000.0, S(r.topMs).c_str(), S(r.topWaitMs).c_str(), r.topSent);
        std::printf("\n");
    }

    // The figures go into the column named; a before/after pair keeps both.
    std::vector<std::string> columns = {"before", "after"};
    if (opt.column != "before" && opt.column != "after")
        columns = {opt.column};
    std::printf("\nSummary (seconds: min / median / max over the rounds unless said):\n\n");
    std::printf("| measure | format | goal |");
    for (const std::string& c : columns)
        std::printf(" %s |", c.c_str());
    std::printf("\n|---|---|---|%s\n", columns.size() == 2 ? "---|---|" : "---|");
    for (const SummaryRow& r : summary)
    {
        std::printf("| %s | %s | %s |", r.measure.c_str(), r.format.c_str(), r.goal.c_str());
        for (const std::string& c : columns)
            std::printf(" %s |", c == opt.column ? r.figures.c_str() : "");
        std::printf("\n");
    }
    return 0;
}
