// What the request engine makes of a line that misbehaves, and how fast it
// serves many controllers: controllers of one model behind one emulated
// converter (TCP, the Normal or the Advanced format), the library started
// and every controller connected. The measures:
//
//   absent  (Advanced) checking a controller that is not on the line: a
//           connect of a handle for a serial number nobody has, which the
//           converter answers with its "no controller" error line. Alone, and
//           right after N reads of a silent controller were given up: each
//           read is cancelled as soon as its first request is on the line,
//           so that its reply stays owed. An error line names no request:
//           the check's time against the number of sends still owed, for
//           each row of time-out x given-up reads (--absent-rows). The line
//           is paced; no clock poll, no automatic scan;
//   late    a controller that answers every request 5.5 time-outs late
//           (--late-factor), with the library's defaults otherwise (clock
//           poll, automatic scan, time-out unless --late-timeout): --late-
//           commands reads of it one after the other, from one thread; for
//           each command after the first, its time and how many requests it
//           put on the line (its own, found by its bytes);
//   noise   junk on the line: bursts of 1-24 random bytes, one every 0.5 to
//           1.5 times --noise-gap, for --noise seconds, sent by the converter
//           as if they came from the line, and meanwhile every reply of the
//           line comes in four pieces 3 ms apart, so that junk falls into
//           replies as on a noisy line (at the default gap about half the
//           Normal line's bytes are junk, and most replies meet some); all
//           the while the library's clock poll of the one controller goes
//           on (the default period). Right when the junk stops, a read of the
//           controller's clock parameters, the clock poll's own request: its
//           time, and how long it waited before its first request went on the
//           line. Time-out --noise-timeout, no automatic scan;
//   loop    --controllers working controllers (32) behind one converter,
//           replying at once (unpaced), the library's defaults otherwise: one
//           thread reads six keys of each in turn, --cycles times round; the
//           reads per second. Compare two libraries run by run (the same
//           binary with LD_LIBRARY_PATH, one after the other, alternating).
//
// Every round runs in a child process of its own (a fresh library and
// emulator). The rounds of absent, late and noise wait out time-outs, so they
// all start at once; those of loop measure throughput and run one after the
// other once the others have ended (--serial: every child alone). The rounds
// of late and noise start their fault at phases spread over one clock poll
// period, so that the poll meets the fault at every phase.
//
// Reading the figures. absent: a check's requests beyond its first are the
// round trips it asked again, one per send still owed when the error line
// came. The library's TCP link to the converter leaves small writes to be
// batched (no TCP_NODELAY): a request written right after one that got no
// reply waits for the converter's delayed acknowledgement, about 40 ms on
// loopback, which shows in the rows where one read was given up just
// before the check. late: a reply 5.5 time-outs late never comes within a
// command's attempts (2 x the time-out by default), so every read fails;
// what differs is how long each waits and how many requests it sends.
//
// Where the time goes: --trace prints each round's line (every request the
// emulated line decoded, timed from the child's start, and whom it was for)
// with the marks of the measured commands, and --log N the library's log at
// level N, both on stderr.
//
// Only the public interface and the emulator are used, and the library is
// linked as a shared object: the same binary runs against another tree's
// library with LD_LIBRARY_PATH=<tree>/build/normal/lib (the library used is
// printed first), which gives before and after figures.
// Run inside a private network namespace, e.g.
//   unshare --net --map-root-user bash -c 'ip link set lo up; build/normal/bench/engine/bench_engine'
// Options (defaults in brackets):
//   --only LIST          of absent,late,noise,loop [absent,late,noise]
//   --rounds N           rounds of each row of absent, late and noise [5]
//   --absent-rows LIST   time-out x reads given up
//                        [1000x0,1000x1,1000x3,1000x12,200x0,200x1,200x2,200x3]
//   --late-timeout MS    late: the request time-out [the library's default]
//   --late-factor F      late: the reply's delay in time-outs [5.5]
//   --late-commands N    late: reads per round [5]
//   --noise S            noise: seconds of junk [12]
//   --noise-timeout MS   noise: the request time-out [1000]
//   --noise-gap MS       noise: the mean gap between two bursts [4]
//   --controllers N      loop: controllers behind the converter [32]
//   --cycles N           loop: reads of each controller per run [1000]
//   --loop-runs N        loop: runs per format [3]
//   --formats LIST       normal,advanced: the formats of late, noise and loop
//                        [late and noise: normal; loop: both]
//   --serial             every child alone, one after the other
//   --trace              the line of each round on stderr
//   --log N              the library's log at level N on stderr
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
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

struct AbsentRow
{
    uint32_t timeoutMs = 1000;
    unsigned givenUp = 0;
};

struct Options
{
    std::string only = "absent,late,noise";
    unsigned rounds = 5;
    std::vector<AbsentRow> absentRows = {{1000, 0}, {1000, 1}, {1000, 3}, {1000, 12},
                                         {200, 0},  {200, 1},  {200, 2},  {200, 3}};
    std::optional<uint32_t> lateTimeoutMs;
    double lateFactor = 5.5;
    unsigned lateCommands = 5;
    unsigned noiseS = 12;
    uint32_t noiseTimeoutMs = 1000;
    unsigned noiseGapMs = 4;
    unsigned controllers = 32;
    unsigned cycles = 1000;
    unsigned loopRuns = 3;
    std::vector<Format> formats;  // empty: each measure's own
    bool serial = false;
    bool trace = false;
    int logLevel = 0;

    bool Runs(const std::string& measure) const
    {
        return ("," + only + ",").find("," + measure + ",") != std::string::npos;
    }
    std::vector<Format> FormatsOr(std::vector<Format> own) const { return formats.empty() ? own : formats; }
};

using bench::Await;
using bench::kFirstSerial;
using bench::kModel;
using bench::kReadKeys;
using bench::Mark;
using bench::ReadKeys;
using bench::Rig;
using bench::RigSpec;
using bench::SetError;
using bench::Statuses;

constexpr int kAbsentSerial = 1999;

void StartChild(const Options& opt, const std::string& label)
{
    bench::StartChild(label, opt.logLevel);
}

// The request time-out and the first controller's clock poll period in force.
uint32_t TimeoutMs()
{
    bvt_options lo{};
    bvt_get_options(&lo);
    return lo.request_timeout;
}

uint32_t ClockPollMs(const Rig& rig)
{
    bvt_controller_options o{};
    bvt_controller_get_options(rig.ctr[0], &o);
    return o.clock_poll_period;
}

// Round `round` starts its fault this share of a clock poll period later
// than round 0.
void WaitPhase(const Rig& rig, unsigned round, const Options& opt)
{
    const uint32_t period = ClockPollMs(rig) == BVT_NO_LIMIT ? TimeoutMs() : ClockPollMs(rig);
    std::this_thread::sleep_for(std::chrono::milliseconds(period * round / std::max(opt.rounds, 1u)));
}

bvt_status ReadClock(bvt_handle ctr)
{
    bvt_rtc_params p{};
    return bvt_controller_read_rtc_params(ctr, &p);
}

// ------------------------------------------------------------------ absent

struct AbsentResult
{
    char error[160] = {};
    unsigned givenUp = 0;  // reads given up with a request on the line
    double checkMs = 0;
    unsigned checkSent = 0;  // the check's requests on the line
    bvt_status checkSt = 0;
};

void MeasureAbsent(const AbsentRow& row, const Options& opt, AbsentResult& res)
{
    RigSpec spec;
    spec.format = Format::Advanced;
    spec.scan = false;
    spec.timeoutMs = row.timeoutMs;
    spec.clockPollMs = BVT_NO_LIMIT;
    Rig rig(spec, res.error);
    if (!rig.ready)
        return;
    rig.Line().BySerial(kFirstSerial)->SetFault({emu::line::FaultKind::Silent, -1, -1, {}, 0});
    const Clock::time_point start = Clock::now();
    for (unsigned i = 0; i < row.givenUp; ++i)
    {
        bvt_handle command = nullptr;
        const Clock::time_point begun = Clock::now();
        if (bvt_controller_begin_read_keys(rig.ctr[0], 0, 0, kReadKeys, &command) != BVT_OK)
            return SetError(res.error, "begin_read_keys refused");
        // Given up once its request is on the line (or after a time-out).
        const Clock::time_point limit = begun + std::chrono::milliseconds(row.timeoutMs);
        bool sent = false;
        while (!sent && Clock::now() < limit)
        {
            for (const RequestRecord& r : rig.Requests())
                sent = sent || (r.at >= begun && rig.Who(r) == 0);
            if (!sent)
                usleep(200);
        }
        bvt_command_cancel(command);
        bvt_close_handle(command);
        res.givenUp += sent;
    }
    const Clock::time_point checked = Clock::now();
    bvt_handle absent = nullptr;
    if (bvt_converter_get_controller(rig.Converter(), kModel, kAbsentSerial, &absent) != BVT_OK)
        return SetError(res.error, "no handle for the absent controller");
    res.checkSt = bvt_controller_connect(absent, 0);
    const Clock::time_point end = Clock::now();
    bvt_close_handle(absent);
    res.checkMs = MsBetween(checked, end);
    for (const RequestRecord& r : rig.Requests())
        if (r.at >= checked && r.at < end)
            ++res.checkSent;
    if (opt.trace)
    {
        Mark("reads given up from", start);
        Mark("absent controller checked", checked);
        Mark("check ended", end, res.checkSt);
        rig.Trace(start);
    }
}

// -------------------------------------------------------------------- late

constexpr unsigned kMaxCommands = 16;

struct LateResult
{
    char error[160] = {};
    uint32_t timeoutMs = 0, clockPollMs = 0;
    unsigned commands = 0;
    double ms[kMaxCommands] = {};
    unsigned sent[kMaxCommands] = {};     // the command's own requests on the line
    unsigned allSent[kMaxCommands] = {};  // every request to the controller meanwhile (polls too)
    bvt_status status[kMaxCommands] = {};
};

void MeasureLate(Format format, unsigned round, const Options& opt, LateResult& res)
{
    RigSpec spec;
    spec.format = format;
    spec.timeoutMs = opt.lateTimeoutMs;
    Rig rig(spec, res.error);
    if (!rig.ready)
        return;
    res.timeoutMs = TimeoutMs();
    res.clockPollMs = ClockPollMs(rig);
    const Signature sig = rig.Capture(0, ReadKeys);
    if (!sig.known)
        return SetError(res.error, "the read's request was not seen");
    WaitPhase(rig, round, opt);
    const auto delay = std::chrono::milliseconds(static_cast<int64_t>(opt.lateFactor * TimeoutMs()));
    const Clock::time_point start = Clock::now();
    rig.Line().BySerial(kFirstSerial)->SetFault({emu::line::FaultKind::Late, -1, -1, delay, 0});
    res.commands = std::min(opt.lateCommands, kMaxCommands);
    for (unsigned i = 0; i < res.commands; ++i)
    {
        const Clock::time_point t = Clock::now();
        res.status[i] = ReadKeys(rig.ctr[0]);
        const Clock::time_point end = Clock::now();
        res.ms[i] = MsBetween(t, end);
        res.sent[i] = rig.Find(rig.Requests(), sig, 0, t, end).count;
        for (const RequestRecord& r : rig.Requests())
            res.allSent[i] += r.at >= t && r.at < end && rig.Who(r) == 0;
        if (opt.trace)
        {
            Mark(("read " + std::to_string(i + 1) + " issued").c_str(), t);
            Mark(("read " + std::to_string(i + 1) + " ended").c_str(), end, res.status[i]);
        }
    }
    if (opt.trace)
    {
        Mark("late from", start);
        rig.Trace(start);
    }
}

// ------------------------------------------------------------------- noise

struct NoiseResult
{
    char error[160] = {};
    uint32_t clockPollMs = 0;
    double ms = 0, waitMs = -1;
    unsigned sent = 0;
    unsigned junkBytes = 0;
    unsigned pollsDuringNoise = 0;  // the clock poll's requests on the line while the junk came
    bvt_status st = 0;
};

void MeasureNoise(Format format, unsigned round, const Options& opt, NoiseResult& res)
{
    RigSpec spec;
    spec.format = format;
    spec.scan = false;
    spec.timeoutMs = opt.noiseTimeoutMs;
    Rig rig(spec, res.error);
    if (!rig.ready)
        return;
    res.clockPollMs = ClockPollMs(rig);
    const Signature sig = rig.Capture(0, ReadClock);
    if (!sig.known)
        return SetError(res.error, "the clock read's request was not seen");
    WaitPhase(rig, round, opt);

    std::mt19937 rng(round + 1);
    const Clock::time_point start = Clock::now();
    emu::Fault pieces;
    pieces.kind = emu::FaultKind::SplitWrites;
    pieces.target = emu::FaultTarget::Line;
    pieces.pieces = 4;
    rig.Emulator().SetFault(pieces);
    const Clock::time_point stop = start + std::chrono::seconds(opt.noiseS);
    while (Clock::now() < stop)
    {
        std::vector<uint8_t> junk(std::uniform_int_distribution<size_t>(1, 24)(rng));
        for (uint8_t& b : junk)
            b = static_cast<uint8_t>(rng());
        res.junkBytes += static_cast<unsigned>(junk.size());
        rig.Emulator().SendToHost(std::move(junk));
        const auto gap = std::chrono::microseconds(
            std::uniform_int_distribution<int64_t>(opt.noiseGapMs * 500, opt.noiseGapMs * 1500)(rng));
        std::this_thread::sleep_until(std::min(stop, Clock::now() + gap));
    }
    rig.Emulator().ClearFault();
    const Clock::time_point issued = Clock::now();
    res.st = ReadClock(rig.ctr[0]);
    const Clock::time_point end = Clock::now();
    res.ms = MsBetween(issued, end);
    const bench::Attempts a = rig.Find(rig.Requests(), sig, 0, issued, end);
    res.waitMs = a.firstMs;
    res.sent = a.count;
    res.pollsDuringNoise = rig.Find(rig.Requests(), sig, 0, start, issued).count;
    if (opt.trace)
    {
        Mark("junk from", start);
        Mark("clock read issued", issued);
        Mark("clock read ended", end, res.st);
        rig.Trace(start);
    }
}

// -------------------------------------------------------------------- loop

struct LoopResult
{
    char error[160] = {};
    unsigned reads = 0, failed = 0;
    double seconds = 0;
};

void MeasureLoop(Format format, const Options& opt, LoopResult& res)
{
    RigSpec spec;
    spec.format = format;
    spec.paced = false;
    spec.controllers = opt.controllers;
    Rig rig(spec, res.error);
    if (!rig.ready)
        return;
    const Clock::time_point start = Clock::now();
    for (unsigned c = 0; c < opt.cycles; ++c)
        for (bvt_handle h : rig.ctr)
        {
            if (ReadKeys(h) == BVT_OK)
                ++res.reads;
            else
                ++res.failed;
        }
    res.seconds = MsSince(start) / 1000.0;
}

// ------------------------------------------------------------------ output

// Min / median / max of `v` divided by `unit`, in the format given.
std::string Spread(std::vector<double> v, const char* format, double unit = 1)
{
    if (v.empty())
        return "-";
    std::sort(v.begin(), v.end());
    const std::string f = std::string(format) + " / " + format + " / " + format;
    char buf[96];
    std::snprintf(buf, sizeof buf, f.c_str(), v.front() / unit, Median(v) / unit, v.back() / unit);
    return buf;
}

// Seconds from milliseconds; milliseconds as they are; counts.
std::string Sss(const std::vector<double>& ms)
{
    return Spread(ms, "%.2f", 1000);
}
std::string Mss(const std::vector<double>& ms)
{
    return Spread(ms, "%.1f");
}
std::string Counts(const std::vector<double>& v)
{
    return Spread(v, "%.0f");
}

constexpr const char* kUsage =
    "bench_engine [--only absent,late,noise,loop] [--rounds N] [--absent-rows 1000x3,...] "
    "[--late-timeout MS] [--late-factor F] [--late-commands N] [--noise S] [--noise-timeout MS] [--noise-gap MS] "
    "[--controllers N] [--cycles N] [--loop-runs N] [--formats normal,advanced] [--serial] [--trace] "
    "[--log N]";

Options ParseArgs(int argc, char** argv)
{
    Options o;
    bench::Args args(argc, argv, kUsage);
    while (args.Next())
    {
        const std::string a = args.Name();
        if (a == "--only")
        {
            o.only = args.Value();
            for (const std::string& m : bench::Split(o.only))
                if (m != "absent" && m != "late" && m != "noise" && m != "loop")
                    args.Fail("unknown measure " + m);
        }
        else if (a == "--rounds")
            o.rounds = args.Number();
        else if (a == "--absent-rows")
        {
            o.absentRows.clear();
            for (const auto& [timeout, givenUp] : args.Pairs())
                o.absentRows.push_back({timeout, givenUp});
        }
        else if (a == "--late-timeout")
            o.lateTimeoutMs = args.Number();
        else if (a == "--late-factor")
            o.lateFactor = std::atof(args.Value().c_str());
        else if (a == "--late-commands")
            o.lateCommands = args.Number();
        else if (a == "--noise")
            o.noiseS = args.Number();
        else if (a == "--noise-timeout")
            o.noiseTimeoutMs = args.Number();
        else if (a == "--noise-gap")
            o.noiseGapMs = args.Number();
        else if (a == "--controllers")
            o.controllers = args.Number();
        else if (a == "--cycles")
            o.cycles = args.Number();
        else if (a == "--loop-runs")
            o.loopRuns = args.Number();
        else if (a == "--formats")
        {
            o.formats = bench::FormatsArg(args);
            if (std::count(o.formats.begin(), o.formats.end(), Format::Pelso))
                args.Fail("no Pelso here: normal or advanced");
        }
        else if (a == "--serial")
            o.serial = true;
        else if (a == "--trace")
            o.trace = true;
        else if (a == "--log")
            o.logLevel = static_cast<int>(args.Number());
        else
            args.Fail("unknown option " + a);
    }
    if (o.rounds == 0 || o.loopRuns == 0 || o.controllers == 0 || o.cycles == 0 || o.lateCommands < 2 ||
        o.lateFactor <= 0 || o.noiseGapMs == 0)
        args.Fail("nothing to measure");
    return o;
}

std::string Label(const std::string& measure, unsigned round)
{
    return measure + std::to_string(round + 1);
}

template <class Result>
std::string Errors(const std::vector<Result>& results)
{
    std::string errors;
    for (const Result& r : results)
        if (r.error[0])
            errors += std::string(errors.empty() ? "" : "; ") + r.error;
    return errors;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options opt = ParseArgs(argc, argv);
    const std::vector<Format> lateFormats = opt.FormatsOr({Format::Normal});
    const std::vector<Format> loopFormats = opt.FormatsOr({Format::Normal, Format::Advanced});
    std::printf("bench_engine: library %s\n", bench::LibraryPath().c_str());
    std::printf("load average at start: %s\n", bench::LoadAverage().c_str());
    std::fflush(stdout);

    std::vector<std::vector<AbsentResult>> absent(opt.absentRows.size(), std::vector<AbsentResult>(opt.rounds));
    std::vector<std::vector<LateResult>> late(lateFormats.size(), std::vector<LateResult>(opt.rounds));
    std::vector<std::vector<NoiseResult>> noise(lateFormats.size(), std::vector<NoiseResult>(opt.rounds));
    std::vector<std::vector<LoopResult>> loop(loopFormats.size(), std::vector<LoopResult>(opt.loopRuns));

    bench::Runner runner(opt.serial);
    for (unsigned r = 0; r < opt.rounds; ++r)
    {
        if (opt.Runs("absent"))
            for (size_t i = 0; i < opt.absentRows.size(); ++i)
            {
                const AbsentRow row = opt.absentRows[i];
                runner.Wait(absent[i][r], [&, row, r](AbsentResult& res) {
                    StartChild(
                        opt,
                        Label("absent " + std::to_string(row.timeoutMs) + "x" + std::to_string(row.givenUp) + " ", r));
                    MeasureAbsent(row, opt, res);
                });
            }
        for (size_t f = 0; f < lateFormats.size(); ++f)
        {
            const Format format = lateFormats[f];
            if (opt.Runs("late"))
                runner.Wait(late[f][r], [&, format, r](LateResult& res) {
                    StartChild(opt, Label(std::string(FormatName(format)) + " late ", r));
                    MeasureLate(format, r, opt, res);
                });
            if (opt.Runs("noise"))
                runner.Wait(noise[f][r], [&, format, r](NoiseResult& res) {
                    StartChild(opt, Label(std::string(FormatName(format)) + " noise ", r));
                    MeasureNoise(format, r, opt, res);
                });
        }
    }
    runner.Finish();
    // Throughput alone, one run after the other.
    if (opt.Runs("loop"))
        for (unsigned r = 0; r < opt.loopRuns; ++r)
            for (size_t f = 0; f < loopFormats.size(); ++f)
            {
                const Format format = loopFormats[f];
                loop[f][r] = bench::Collect<LoopResult>(bench::Spawn<LoopResult>([&, format, r](LoopResult& res) {
                    StartChild(opt, Label(std::string(FormatName(format)) + " loop ", r));
                    MeasureLoop(format, opt, res);
                }));
            }
    std::printf("load average at the end: %s\n", bench::LoadAverage().c_str());

    if (opt.Runs("absent"))
    {
        std::printf("\nabsent (Advanced, paced): checking a controller that is not on the line, after reads of a "
                    "silent one given up. Milliseconds, min / median / max over %u rounds.\n",
                    opt.rounds);
        std::printf("%-10s %-9s | %-22s %-9s | %-16s %-14s\n", "time-out", "given up", "check", "status",
                    "check's requests", "really given up");
        for (size_t i = 0; i < opt.absentRows.size(); ++i)
        {
            std::vector<double> ms, sent, givenUp;
            std::vector<bvt_status> st;
            for (const AbsentResult& r : absent[i])
                if (!r.error[0])
                {
                    ms.push_back(r.checkMs);
                    sent.push_back(r.checkSent);
                    givenUp.push_back(r.givenUp);
                    st.push_back(r.checkSt);
                }
            std::printf("%-10s %-9u | %-22s %-9s | %-16s %-14s\n",
                        (std::to_string(opt.absentRows[i].timeoutMs) + " ms").c_str(), opt.absentRows[i].givenUp,
                        Mss(ms).c_str(), Statuses(st).c_str(), Counts(sent).c_str(), Counts(givenUp).c_str());
            if (const std::string e = Errors(absent[i]); !e.empty())
                std::printf("  errors: %s\n", e.c_str());
        }
        std::printf("  check's requests: requests on the line during the check; really given up: reads whose "
                    "request was on the line when they were cancelled\n");
    }

    if (opt.Runs("late"))
        for (size_t f = 0; f < lateFormats.size(); ++f)
        {
            const std::vector<LateResult>& rs = late[f];
            const LateResult* any = nullptr;
            for (const LateResult& r : rs)
                any = r.error[0] ? any : &r;
            std::printf("\nlate (%s, paced): a controller answering every request %.1f time-outs late; time-out %u "
                        "ms, clock poll %u ms. Each read after the first: seconds and its own requests on the line "
                        "(all requests to the controller meanwhile), min / median / max over %u rounds.\n",
                        FormatName(lateFormats[f]), opt.lateFactor, any ? any->timeoutMs : 0,
                        any ? any->clockPollMs : 0, opt.rounds);
            std::printf("%-6s | %-22s %-14s | %-16s %-16s\n", "read", "time", "status", "its requests", "all requests");
            std::vector<double> allMs, allSent, allT;
            for (unsigned i = 0; i < opt.lateCommands && i < kMaxCommands; ++i)
            {
                std::vector<double> ms, sent, every;
                std::vector<bvt_status> st;
                for (const LateResult& r : rs)
                    if (!r.error[0] && i < r.commands)
                    {
                        ms.push_back(r.ms[i]);
                        sent.push_back(r.sent[i]);
                        every.push_back(r.allSent[i]);
                        st.push_back(r.status[i]);
                        if (i > 0)
                        {
                            allMs.push_back(r.ms[i]);
                            allSent.push_back(r.sent[i]);
                            allT.push_back(r.ms[i] / r.timeoutMs);
                        }
                    }
                std::printf("%-6u | %-22s %-14s | %-16s %-16s\n", i + 1, Sss(ms).c_str(), Statuses(st).c_str(),
                            Counts(sent).c_str(), Counts(every).c_str());
            }
            std::printf("  every read after the first: %s s, %s time-outs, %s requests\n", Sss(allMs).c_str(),
                        Spread(allT, "%.2f").c_str(), Counts(allSent).c_str());
            if (const std::string e = Errors(rs); !e.empty())
                std::printf("  errors: %s\n", e.c_str());
        }

    if (opt.Runs("noise"))
        for (size_t f = 0; f < lateFormats.size(); ++f)
        {
            std::vector<double> ms, wait, sent, polls, junk;
            std::vector<bvt_status> st;
            uint32_t poll = 0;
            for (const NoiseResult& r : noise[f])
                if (!r.error[0])
                {
                    ms.push_back(r.ms);
                    wait.push_back(r.waitMs);
                    sent.push_back(r.sent);
                    polls.push_back(r.pollsDuringNoise);
                    junk.push_back(r.junkBytes);
                    st.push_back(r.st);
                    poll = r.clockPollMs;
                }
            std::printf("\nnoise (%s, paced): the first clock read after %u s of junk on the line; time-out %u ms, "
                        "clock poll %u ms. Min / median / max over %u rounds.\n",
                        FormatName(lateFormats[f]), opt.noiseS, opt.noiseTimeoutMs, poll, opt.rounds);
            std::printf("  time %s s, waited %s s, status %s, its requests %s; clock polls during the junk %s, junk "
                        "bytes %s\n",
                        Sss(ms).c_str(), Sss(wait).c_str(), Statuses(st).c_str(), Counts(sent).c_str(),
                        Counts(polls).c_str(), Counts(junk).c_str());
            if (const std::string e = Errors(noise[f]); !e.empty())
                std::printf("  errors: %s\n", e.c_str());
        }

    if (opt.Runs("loop"))
    {
        std::printf("\nloop (unpaced): %u controllers, six keys of each in turn, %u rounds of them per run; reads per "
                    "second, min / median / max over %u runs.\n",
                    opt.controllers, opt.cycles, opt.loopRuns);
        for (size_t f = 0; f < loopFormats.size(); ++f)
        {
            std::vector<double> rate;
            unsigned failed = 0;
            for (const LoopResult& r : loop[f])
                if (!r.error[0] && r.seconds > 0)
                {
                    rate.push_back(r.reads / r.seconds);
                    failed += r.failed;
                }
            std::sort(rate.begin(), rate.end());
            if (rate.empty())
                std::printf("  %-9s -\n", FormatName(loopFormats[f]));
            else
                std::printf("  %-9s %.0f / %.0f / %.0f reads/s, %u failed\n", FormatName(loopFormats[f]), rate.front(),
                            Median(rate), rate.back(), failed);
            if (const std::string e = Errors(loop[f]); !e.empty())
                std::printf("  errors: %s\n", e.c_str());
        }
    }
    return 0;
}
