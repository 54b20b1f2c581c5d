// A randomized run of the request engine: four controllers behind one
// emulated converter (one of them silent now and then, one unplugged), a line
// that delays every reply by 0 to 4 time-outs on its own, so that replies
// overtake each other, and puts junk between the replies at random moments;
// caller threads reading at once with random pauses (blocking reads of keys,
// information lines and lock times; asynchronous key reads, half of them
// cancelled at a random moment), the attempts option changed at random every
// 250 ms, and the worker's periodic work (clock polls, the automatic scan)
// competing with the commands.
//
// Every call is checked:
// - a call that returns 0 carries exactly the controller's cells, lines or
//   times that it asked for (key cells name their controller and cell). Only
//   one controller's replies ever come later than the bound of 3 time-outs;
//   the line keeps all others 0.6 time-outs below it, so that a busy machine
//   cannot carry them past it. In the Normal and Pelso formats every read of
//   a controller has one key: a reply of that late controller after the bound
//   may be taken by its next read (bvtolva.h says so), and from then on the
//   replies of its reads may go one read astray. Such a result, of that
//   controller and from it, is counted, not failed;
// - any other status is one the situation allows;
// - it ends within a bound: each request of the call and of the calls in
//   flight when it started may wait 3 time-outs for owed replies and then
//   try 3 attempts, and each controller may poll or reconnect meanwhile;
// - while calls wait, the line never falls silent for longer than the engine
//   can have a reason to wait (5 time-outs and a margin for a busy machine).
// When a call overstays its bound or the line stops, every thread's stack is
// dumped (gdb, when there is one) and the library's log written (see
// BVT_RANDOM_LOG) before the test fails.
//
// Environment:
//   BVT_RANDOM_SEED=<n>      repeats a run's random choices (every run prints
//                            its seed; thread timing still varies)
//   BVT_RANDOM_SECONDS=<s>   length of the run of each format (default 15)
//   BVT_RANDOM_MODE=delays   the situation a hang was reported in: three
//                            controllers that all answer, keep their clock
//                            polls and may be late, every reply delayed
//                            uniformly over 0-4 time-outs, no junk, three
//                            blocking callers, key reads only
//   BVT_RANDOM_TIMEOUT=<ms>  the request time-out (default 150, 100 in the
//                            delays mode, 400 under ThreadSanitizer)
//   BVT_RANDOM_LOG=<file>    the library's debug log is kept (its last
//                            entries, with the callers' calls among them) and
//                            written to the file when a check fails and at
//                            the end of the run
// A long run of one format, inside the private network namespace:
//   BVT_RANDOM_SECONDS=600 build/dev/tests/controller_emu/controller_emu_random_test --gtest_filter='*/Advanced'
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CtrEmuFixture.h"
#include "LateReplies.h"
#include "bvtolva.h"
#include "emu/line/Frames.h"

using namespace std::chrono_literals;
namespace line = emu::line;

namespace {

using ctremu::Format;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Rng = std::mt19937_64;
using Bytes = std::vector<uint8_t>;

long long Ms(Clock::duration d)
{
    return std::chrono::duration_cast<milliseconds>(d).count();
}

uint64_t EnvNumber(const char* name, uint64_t fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

bool DelaysMode()
{
    const char* v = std::getenv("BVT_RANDOM_MODE");
    return v && std::string(v) == "delays";
}

size_t Pick(Rng& rng, size_t n)
{
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

bool Chance(Rng& rng, double p)
{
    return std::uniform_real_distribution<double>(0, 1)(rng) < p;
}

milliseconds Between(Rng& rng, milliseconds from, milliseconds to)
{
    return milliseconds(std::uniform_int_distribution<long long>(from.count(), to.count())(rng));
}

// ---------------------------------------------------------------- the line

constexpr size_t kPieces = 10;  // key pieces each controller holds
constexpr size_t kLines = 2;    // information lines of each controller

// Bytes that are no reply, as noise on a line gives them: random bytes, the
// start of a frame that never ends, a frame too short to decode. None of them
// decodes as a frame; in front of a reply they may spoil it (a Pelso frame
// has no start marker), never turn it into another good one.
Bytes Junk(emu::FrameFormat format, Rng& rng)
{
    const size_t kind = Pick(rng, 3);
    const size_t n = 1 + Pick(rng, 6);
    Bytes b;
    auto any = [&](std::initializer_list<uint8_t> markers) {
        for (;;)
        {
            const auto x = static_cast<uint8_t>(Pick(rng, 256));
            if (std::find(markers.begin(), markers.end(), x) == markers.end())
                return x;
        }
    };
    switch (format)
    {
    case emu::FrameFormat::Normal:
        if (kind == 1)
            b.push_back(0xFA);
        if (kind == 2)
        {
            // FA, at most four body bytes, F5: shorter than any frame.
            b.push_back(0xFA);
            for (size_t i = 0, m = Pick(rng, 5); i < m; ++i)
                b.push_back(any({0xFA, 0xF5}));
            b.push_back(0xF5);
            return b;
        }
        for (size_t i = 0; i < n; ++i)
            b.push_back(any({0xFA, 0xF5}));
        return b;
    case emu::FrameFormat::Pelso:
        if (kind == 2)
        {
            // At most three bytes and the end: shorter than any frame.
            for (size_t i = 0, m = Pick(rng, 4); i < m; ++i)
                b.push_back(any({0xC0}));
            b.push_back(0xC0);
            return b;
        }
        for (size_t i = 0; i < n; ++i)
            b.push_back(any({0xC0}));
        return b;
    case emu::FrameFormat::Advanced:
    {
        auto printable = [&] { return static_cast<uint8_t>(0x21 + Pick(rng, 0x7F - 0x21)); };
        if (kind == 2)
        {
            // A data line's type and far too little after it.
            b.push_back(line::adv::kChannelController);
            for (size_t i = 0, m = Pick(rng, 4); i < m; ++i)
                b.push_back(printable());
            b.push_back('\r');
            return b;
        }
        for (size_t i = 0; i < n; ++i)
            b.push_back(printable());
        if (kind == 0)
            b.push_back('\r');  // a line of a kind no reply has
        return b;
    }
    }
    return b;
}

struct LineStats
{
    size_t requests = 0, replies = 0, inTime = 0, lateWithin = 0, beyond = 0, junk = 0;
};

// Sits between the emulated converter and its line: hands the line one whole
// request frame at a time, so that each reply is known to answer that
// request, and gives each reply a random delay of its own (the converter
// sends each at its time, so replies overtake each other), and junk beside
// them. Off until Start.
class ChaosLine : public emu::ControllerLine
{
public:
    // `late`: the controllers whose replies may come later than the bound.
    ChaosLine(std::shared_ptr<line::EmulatedLine> inner, std::vector<line::EmulatedController*> ctrs,
              std::vector<bool> late, uint64_t seed)
        : m_inner(std::move(inner)), m_ctrs(std::move(ctrs)), m_late(std::move(late)), m_rng(seed)
    {}

    // uniform: every delay from 0 to 4 time-outs (see Delay).
    void Start(milliseconds t, bool uniform, bool junk)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_t = t;
        m_uniform = uniform;
        m_junk = junk;
        m_on = true;
    }
    void Stop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_on = false;
    }

    void SetFormat(emu::FrameFormat format) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inner->SetFormat(format);
        m_format = format;
        m_pending.clear();
    }

    std::vector<emu::LineReply> OnHostBytes(const uint8_t* data, size_t size) override
    {
        m_lastHostBytes = Clock::now().time_since_epoch().count();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.insert(m_pending.end(), data, data + size);
        std::vector<emu::LineReply> out;
        for (;;)
        {
            auto end = std::find_if(m_pending.begin(), m_pending.end(), [this](uint8_t b) { return IsEnd(b); });
            if (end == m_pending.end())
                return out;
            const Bytes frame(m_pending.begin(), end + 1);
            m_pending.erase(m_pending.begin(), end + 1);
            auto replies = m_inner->OnHostBytes(frame.data(), frame.size());
            if (m_on)
                Shape(frame, replies);
            for (auto& r : replies)
                out.push_back(std::move(r));
        }
    }

    void Reset() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inner->Reset();
        m_pending.clear();
    }

    Clock::time_point LastHostBytes() const { return Clock::time_point(Clock::duration(m_lastHostBytes.load())); }

    LineStats Stats()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stats;
    }

    Bytes MakeJunk()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_stats.junk;
        return Junk(m_format, m_rng);
    }

private:
    bool IsEnd(uint8_t b) const
    {
        switch (m_format)
        {
        case emu::FrameFormat::Normal: return b == 0xF5;
        case emu::FrameFormat::Pelso: return b == 0xC0;
        case emu::FrameFormat::Advanced: return b == '\r';
        }
        return false;
    }

    // The delay of one reply. Uniform over 0-4 time-outs in the delays mode.
    // Else a reply of a late controller comes in time (half of them), late
    // within the bound of 3 time-outs (a third) or later than it (a fifth);
    // any other reply in time or late within the bound. No reply comes near
    // the bound: the line keeps 0.6 time-outs below it and 0.4 above, so that
    // a busy machine cannot carry a reply meant to come within it past it.
    milliseconds Delay(bool late)
    {
        if (m_uniform)
            return Between(m_rng, 0ms, 4 * m_t);
        const milliseconds within = m_t * 24 / 10;
        const size_t kind = Pick(m_rng, 10);
        if (kind < 5)
            return Between(m_rng, 0ms, m_t);
        if (kind < 8 || !late)
            return Between(m_rng, m_t, within);
        return Between(m_rng, m_t * 34 / 10, 4 * m_t);
    }

    // The controller a request frame is for; m_ctrs.size() when none.
    size_t CtrOf(const Bytes& frame)
    {
        std::vector<line::Request> v;
        switch (m_format)
        {
        case emu::FrameFormat::Normal: v = m_normal.Feed(frame.data(), frame.size()); break;
        case emu::FrameFormat::Pelso: v = m_pelso.Feed(frame.data(), frame.size()); break;
        case emu::FrameFormat::Advanced: v = m_adv.Feed(frame.data(), frame.size()); break;
        }
        if (v.size() == 1)
            for (size_t i = 0; i < m_ctrs.size(); ++i)
                if (late::IsFor({m_format, v.front(), {}}, *m_ctrs[i]))
                    return i;
        return m_ctrs.size();
    }

    void Shape(const Bytes& frame, std::vector<emu::LineReply>& replies)
    {
        ++m_stats.requests;
        const size_t ctr = CtrOf(frame);
        const bool late = ctr < m_ctrs.size() && m_late[ctr];
        for (auto& r : replies)
        {
            r.delay = Delay(late);
            ++m_stats.replies;
            ++(r.delay <= m_t ? m_stats.inTime : r.delay <= 3 * m_t ? m_stats.lateWithin : m_stats.beyond);
        }
        if (m_junk && Chance(m_rng, 0.15))
        {
            ++m_stats.junk;
            replies.push_back({Junk(m_format, m_rng), Between(m_rng, 0ms, 4 * m_t)});
        }
    }

    std::shared_ptr<line::EmulatedLine> m_inner;
    const std::vector<line::EmulatedController*> m_ctrs;
    const std::vector<bool> m_late;
    std::atomic<Clock::rep> m_lastHostBytes{0};
    std::mutex m_mutex;
    Rng m_rng;
    emu::FrameFormat m_format = emu::FrameFormat::Normal;
    Bytes m_pending;
    line::NormalReader m_normal;
    line::PelsoReader m_pelso;
    line::AdvancedReader m_adv;
    bool m_on = false;
    bool m_uniform = false;
    bool m_junk = false;
    milliseconds m_t{100};
    LineStats m_stats;
};

// ---------------------------------------------------------------- the log

// The library's debug log: the last entries, written out on demand.
class LogRing
{
public:
    static void Callback(bvt_log_level level, const char* context, const char* text, void* user)
    {
        auto* self = static_cast<LogRing*>(user);
        char head[64];
        std::snprintf(head, sizeof head, "%10.3f %6ld %d ",
                      std::chrono::duration<double>(Clock::now() - self->m_start).count(),
                      static_cast<long>(::gettid()), level);
        std::string entry = std::string(head) + (context ? context : "") + ": " + (text ? text : "");
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_entries.push_back(std::move(entry));
        if (self->m_entries.size() > kKept)
            self->m_entries.pop_front();
    }
    Clock::time_point Start() const { return m_start; }
    // An entry of the test's own, among the library's.
    void Note(const std::string& text) { Callback(BVT_LOG_DEBUG, "test", text.c_str(), this); }
    void Write(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::ofstream f(path, std::ios::trunc);
        for (const auto& e : m_entries)
            f << e << "\n";
        std::printf("library log (%zu entries, seconds since the run's start) written to %s\n", m_entries.size(),
                    path.c_str());
    }

private:
    static constexpr size_t kKept = 400000;
    const Clock::time_point m_start = Clock::now();
    std::mutex m_mutex;
    std::deque<std::string> m_entries;
};

// Every thread's stack of this process, by gdb when it is installed.
void DumpStacks()
{
    if (::access("/usr/bin/gdb", X_OK) != 0)
        return;
    const std::string pid = std::to_string(::getpid());
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execl("/usr/bin/gdb", "gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "set pagination off", "-ex",
                "thread apply all bt", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child > 0)
    {
        int status = 0;
        ::waitpid(child, &status, 0);
    }
}

// ---------------------------------------------------------------- the run

constexpr int kFirstSerial = 1001;
// Requests of a controller's connection (information, version, extra area,
// clock, extended state): any command may have to connect first.
constexpr size_t kConnectRequests = 5;
constexpr uint32_t kMaxAttempts = 3;

// One controller of the run.
struct Device
{
    int serial;
    uint8_t tag;  // the first byte of its key numbers
    bvt_handle h = nullptr;
    bool polls = false;      // keeps the library's default clock poll
    bool unplugged = false;  // off the line for the whole run
    bool flaky = false;      // silent now and then
    bool late = false;       // its replies may come later than the bound
};

std::string LineText(int serial, size_t n)
{
    return "C" + std::to_string(serial) + " line " + std::to_string(n);
}

uint16_t LockTime(size_t ctr, uint8_t bank, int which)
{
    return static_cast<uint16_t>(10 + 40 * ctr + 10 * bank + which);
}

struct CallRecord
{
    std::string what;
    Clock::time_point start;
    milliseconds bound;
    size_t requests;
};

class RandomTest : public ctremu::CtrEmuFixture, public ::testing::WithParamInterface<Format>
{
protected:
    void TearDown() override
    {
        bvt_set_log_callback(nullptr, nullptr);
        bvt_set_log_level(BVT_LOG_NONE);
        CtrEmuFixture::TearDown();
    }

    // ---- calls in flight, their bounds, and the failures found

    size_t BeginCall(const std::string& what, size_t requests)
    {
        Note("begins " + what);
        std::lock_guard<std::mutex> lock(m_callsMutex);
        size_t ahead = 0;
        for (const auto& [id, c] : m_calls)
            ahead += c.requests;
        // Each request waits up to 3 time-outs for an owed reply, then tries
        // up to 3 attempts; each controller may poll or reconnect twice
        // meanwhile; and a margin for a busy machine.
        const size_t periodic = 2 * m_ctrs.size();
        const milliseconds perRequest = (3 + kMaxAttempts) * m_t;
        const milliseconds bound = static_cast<long long>(requests + ahead + periodic) * perRequest + 2s;
        const size_t id = ++m_nextCall;
        m_calls.emplace(id, CallRecord{what, Clock::now(), bound, requests});
        return id;
    }

    // Ends a call; false (and a failure noted) when it overstayed its bound.
    bool EndCall(size_t id, bvt_status status)
    {
        std::unique_lock<std::mutex> lock(m_callsMutex);
        auto it = m_calls.find(id);
        const CallRecord c = it->second;
        m_calls.erase(it);
        lock.unlock();
        Note("ends " + c.what + ": " + std::to_string(status));
        lock.lock();
        const auto took = Clock::now() - c.start;
        const double ratio = static_cast<double>(Ms(took)) / static_cast<double>(c.bound.count());
        if (ratio > m_worstRatio)
        {
            m_worstRatio = ratio;
            m_worstCall = c.what + " took " + std::to_string(Ms(took)) + " ms of its bound " +
                          std::to_string(c.bound.count()) + " ms";
        }
        if (took > c.bound)
        {
            Fail(c.what + " took " + std::to_string(Ms(took)) + " ms, over its bound of " +
                 std::to_string(c.bound.count()) + " ms");
            return false;
        }
        return true;
    }

    // What the callers do, in the library's log when it is kept.
    void Note(const std::string& text)
    {
        if (m_logging)
            m_log.Note(text);
    }

    // Seconds since the run's start, as the log's entries count them.
    double RunTime() const { return std::chrono::duration<double>(Clock::now() - m_log.Start()).count(); }

    void Fail(const std::string& what)
    {
        char at[32];
        std::snprintf(at, sizeof at, "at %.3f s: ", RunTime());
        const std::string text = at + what;
        std::lock_guard<std::mutex> lock(m_failMutex);
        if (m_failures.size() < 50)
            m_failures.push_back(text);
        std::printf("FAILURE: %s\n", text.c_str());
        std::fflush(stdout);
    }

    // Once per run: stacks and log, the moment something hangs.
    void Diagnose(const std::string& why)
    {
        if (m_diagnosed.exchange(true))
            return;
        std::printf("---- %s: every thread's stack\n", why.c_str());
        DumpStacks();
        if (const char* path = std::getenv("BVT_RANDOM_LOG"))
            m_log.Write(path);
    }

    // Watches the calls in flight: one that overstays its bound, and a line
    // that stays silent while calls wait, are failures found while they last.
    void Watch()
    {
        const milliseconds gapBound = 5 * m_t + 700ms;
        while (!m_stopWatch.load())
        {
            std::this_thread::sleep_for(10ms);
            std::string overstay;
            Clock::time_point oldest = Clock::time_point::max();
            const auto now = Clock::now();
            {
                std::lock_guard<std::mutex> lock(m_callsMutex);
                for (const auto& [id, c] : m_calls)
                {
                    oldest = std::min(oldest, c.start);
                    if (now - c.start > c.bound && overstay.empty())
                        overstay = c.what + " still running after " + std::to_string(Ms(now - c.start)) +
                                   " ms, over its bound of " + std::to_string(c.bound.count()) + " ms";
                }
            }
            if (oldest != Clock::time_point::max())
            {
                const auto quiet = now - std::max(oldest, m_chaos->LastHostBytes());
                if (quiet > m_worstGap)
                {
                    m_worstGap = std::chrono::duration_cast<milliseconds>(quiet);
                    m_worstGapAt = RunTime();
                }
                if (quiet > gapBound && !m_gapFailed)
                {
                    m_gapFailed = true;
                    const std::string what = "the line was silent for " + std::to_string(Ms(quiet)) +
                                             " ms while calls waited (bound " + std::to_string(gapBound.count()) +
                                             " ms): " + InFlight();
                    Fail(what);
                    Diagnose(what);
                    m_stop = true;
                }
            }
            if (!overstay.empty() && !m_overstayFailed)
            {
                m_overstayFailed = true;
                Fail(overstay);
                Diagnose(overstay);
                m_stop = true;
            }
        }
    }

    std::string InFlight()
    {
        std::lock_guard<std::mutex> lock(m_callsMutex);
        std::string s;
        const auto now = Clock::now();
        for (const auto& [id, c] : m_calls)
            s += "[" + c.what + ", " + std::to_string(Ms(now - c.start)) + " ms] ";
        return s;
    }

    // ---- what a result may be

    bool Advanced() const { return GetParam() == Format::Advanced; }

    bool Allowed(bvt_status st, bool cancelled) const
    {
        switch (st)
        {
        case BVT_OK:
        case BVT_E_REQUEST_TIMEOUT:
        case BVT_E_BAD_RESPONSE: return true;
        case BVT_E_CONVERTER:
        case BVT_E_NO_CONTROLLER: return Advanced();
        case BVT_E_ABORT: return cancelled;
        default: return false;
        }
    }

    void CheckStatus(const std::string& what, bvt_status st, bool cancelled)
    {
        {
            std::lock_guard<std::mutex> lock(m_failMutex);
            ++m_statuses[st];
        }
        ++m_callsEnded;
        if (!Allowed(st, cancelled))
            Fail(what + " ended with status " + std::to_string(st) + " (" + bvt_get_error_text(st) + ")");
    }

    // A result that is not what was asked. In the Normal and Pelso formats
    // every read of a controller has one key, whatever cells it asks: a reply
    // of a late controller that came after the bound may be taken by its next
    // read, and from then on the replies of its later reads may go one read
    // astray (the worker cannot tell them apart). Such a result, of the same
    // controller, is counted; any other is a failure. `came`, `asked`: what
    // the result holds and what was asked for ("keys <cell>", "line <n>",
    // "lock <bank>").
    void WrongResult(const std::string& what, size_t ctr, size_t cameFrom, const std::string& came,
                     const std::string& asked)
    {
        if (!Advanced() && cameFrom == ctr && m_ctrs[ctr].late)
        {
            ++m_takenAfterBound;
            return;
        }
        Fail(what + ": got " + (cameFrom < m_ctrs.size() ? "C" + std::to_string(m_ctrs[cameFrom].serial) : "?") + " " +
             came + " for " + asked);
    }

    // The controller whose key tag this is (m_ctrs.size() when none).
    size_t CtrOfTag(uint8_t tag) const
    {
        for (size_t i = 0; i < m_ctrs.size(); ++i)
            if (m_ctrs[i].tag == tag)
                return i;
        return m_ctrs.size();
    }

    void CheckKeys(const std::string& what, size_t ctr, size_t first, const bvt_key* keys, size_t count)
    {
        for (size_t p = 0; p < count; p += late::kPiece)
        {
            const size_t n = std::min(late::kPiece, count - p);
            bool good = true;
            for (size_t i = 0; i < n; ++i)
            {
                const bvt_key want = late::KeyOf(m_ctrs[ctr].tag, first + p + i);
                good = good && std::memcmp(keys[p + i].number.bytes, want.number.bytes, 6) == 0;
            }
            if (good)
                continue;
            const uint8_t* b = keys[p].number.bytes;
            const size_t cell = static_cast<size_t>(b[1] | b[5] << 8);
            WrongResult(what, ctr, CtrOfTag(b[0]), "keys " + std::to_string(cell), "keys " + std::to_string(first + p));
        }
    }

    // ---- the callers

    void ReadKeys(Rng& rng, size_t ctr)
    {
        const size_t pieces = 1 + Pick(rng, 3);
        const size_t first = Pick(rng, kPieces - pieces + 1) * late::kPiece;
        const size_t count = pieces * late::kPiece;
        const std::string what = "read_keys(C" + std::to_string(m_ctrs[ctr].serial) + ", " + std::to_string(first) +
                                 ", " + std::to_string(count) + ")";
        const size_t id = BeginCall(what, pieces + kConnectRequests);
        std::vector<bvt_key> keys(count);
        size_t done = 0;
        const bvt_status st = bvt_controller_read_keys(m_ctrs[ctr].h, 0, first, keys.data(), count, &done);
        EndCall(id, st);
        CheckStatus(what, st, false);
        CheckKeys(what, ctr, first, keys.data(), st == BVT_OK ? count : std::min(done, count));
    }

    void ReadLines(size_t ctr)
    {
        const std::string what = "read_lines(C" + std::to_string(m_ctrs[ctr].serial) + ")";
        const size_t id = BeginCall(what, kLines + kConnectRequests);
        char text[256] = {};
        size_t size = sizeof text;
        const bvt_status st = bvt_controller_read_lines(m_ctrs[ctr].h, text, &size);
        EndCall(id, st);
        CheckStatus(what, st, false);
        if (st != BVT_OK)
            return;
        std::istringstream got(text);
        std::string l;
        for (size_t n = 1; n <= kLines; ++n)
        {
            if (!std::getline(got, l))
                l.clear();
            if (l == LineText(m_ctrs[ctr].serial, n))
                continue;
            // "C<serial> line <n>": whose line it is.
            size_t from = m_ctrs.size(), which = 0;
            for (size_t c = 0; c < m_ctrs.size(); ++c)
                for (size_t k = 1; k <= kLines; ++k)
                    if (l == LineText(m_ctrs[c].serial, k))
                        from = c, which = k;
            WrongResult(what + " \"" + l + "\"", ctr, from, "line " + std::to_string(which),
                        "line " + std::to_string(n));
        }
    }

    void ReadLockTimes(Rng& rng, size_t ctr)
    {
        const auto bank = static_cast<uint8_t>(Pick(rng, 2));
        const std::string what =
            "read_lock_times(C" + std::to_string(m_ctrs[ctr].serial) + ", bank " + std::to_string(bank) + ")";
        const size_t id = BeginCall(what, 1 + kConnectRequests);
        uint16_t t[3] = {};
        bvt_bool wide = 0;
        const bvt_status st = bvt_controller_read_lock_times(m_ctrs[ctr].h, bank, &t[0], &t[1], &t[2], &wide);
        EndCall(id, st);
        CheckStatus(what, st, false);
        if (st != BVT_OK)
            return;
        if (t[0] == LockTime(ctr, bank, 0) && t[1] == LockTime(ctr, bank, 1) && t[2] == LockTime(ctr, bank, 2))
            return;
        size_t from = m_ctrs.size();
        uint8_t cameBank = 0;
        for (size_t c = 0; c < m_ctrs.size(); ++c)
            for (uint8_t b = 0; b < 2; ++b)
                if (t[0] == LockTime(c, b, 0) && t[1] == LockTime(c, b, 1) && t[2] == LockTime(c, b, 2))
                    from = c, cameBank = b;
        WrongResult(what, ctr, from, "lock " + std::to_string(cameBank), "lock " + std::to_string(bank));
    }

    // A blocking caller: reads until the run ends.
    void Caller(uint64_t seed)
    {
        Rng rng(seed);
        while (!m_stop.load())
        {
            const size_t ctr = Pick(rng, m_ctrs.size());
            const size_t op = DelaysMode() ? 0 : Pick(rng, 4);
            if (op <= 1)
                ReadKeys(rng, ctr);
            else if (op == 2)
                ReadLines(ctr);
            else
                ReadLockTimes(rng, ctr);
            Pause(rng);
        }
    }

    // A caller's pause between two calls: now and then the queue runs dry,
    // and the worker's periodic work (clock polls, the automatic scan)
    // comes between the commands.
    void Pause(Rng& rng) { std::this_thread::sleep_for(Between(rng, 0ms, 8 * m_t)); }

    // An asynchronous caller: key reads, half of them cancelled at a random
    // moment.
    void AsyncCaller(uint64_t seed)
    {
        Rng rng(seed);
        while (!m_stop.load())
        {
            const size_t ctr = Pick(rng, m_ctrs.size());
            const size_t pieces = 1 + Pick(rng, 3);
            const size_t first = Pick(rng, kPieces - pieces + 1) * late::kPiece;
            const size_t count = pieces * late::kPiece;
            const bool cancel = Chance(rng, 0.5);
            const std::string what = "begin_read_keys(C" + std::to_string(m_ctrs[ctr].serial) + ", " +
                                     std::to_string(first) + ", " + std::to_string(count) + ")" +
                                     (cancel ? " cancelled" : "");
            const size_t id = BeginCall(what, pieces + kConnectRequests);
            bvt_handle cmd = nullptr;
            bvt_status st = bvt_controller_begin_read_keys(m_ctrs[ctr].h, 0, first, count, &cmd);
            if (st != BVT_OK)
            {
                EndCall(id, st);
                Fail(what + ": begin gave " + std::to_string(st));
                continue;
            }
            auto ended = [&] { return bvt_command_get_status(cmd, &st) == BVT_OK && st != BVT_E_PENDING; };
            if (cancel)
            {
                const auto at = Clock::now() + Between(rng, 0ms, 4 * m_t);
                WaitUntil([&] { return ended() || Clock::now() >= at; }, std::chrono::hours(1));
                if (!ended())
                {
                    Note("cancels " + what);
                    bvt_command_cancel(cmd);
                }
            }
            // As a blocking call waits: the watchdog fails a call that
            // overstays its bound.
            WaitUntil(ended, std::chrono::hours(1));
            EndCall(id, st);
            CheckStatus(what, st, cancel);
            const bvt_key* keys = nullptr;
            size_t got = 0;
            if (bvt_controller_end_read_keys(cmd, &keys, &got) == BVT_OK && keys)
                CheckKeys(what, ctr, first, keys, st == BVT_OK ? count : std::min(got, count));
            else if (st == BVT_OK)
                Fail(what + ": no keys from end_read_keys");
            bvt_close_handle(cmd);
            Pause(rng);
        }
    }

    // The attempts option, 1 to 3 at random every 250 ms.
    void Options(uint64_t seed)
    {
        Rng rng(seed);
        while (!m_stop.load())
        {
            bvt_options o{0, static_cast<uint32_t>(m_t.count()), static_cast<uint32_t>(1 + Pick(rng, kMaxAttempts))};
            bvt_set_options(&o);
            std::this_thread::sleep_for(250ms);
        }
    }

    // The flaky controller silent and back at random, junk at random moments.
    void Mischief(uint64_t seed)
    {
        Rng rng(seed);
        auto nextToggle = Clock::now() + Between(rng, 500ms, 3000ms);
        bool silent = false;
        while (!m_stop.load())
        {
            std::this_thread::sleep_for(Between(rng, 0ms, 400ms));
            EmuCvt().SendToHost(m_chaos->MakeJunk());
            if (Clock::now() < nextToggle)
                continue;
            nextToggle = Clock::now() + Between(rng, 500ms, 3000ms);
            silent = !silent;
            for (const Device& c : m_ctrs)
                if (c.flaky)
                {
                    if (silent)
                        EmuCtr(c.serial).SetFault({line::FaultKind::Silent, -1, -1});
                    else
                        EmuCtr(c.serial).ClearFault();
                }
        }
    }

    // ---- setting up

    void SetUpRun()
    {
        const Format format = GetParam();
        const bool delays = DelaysMode();
#if defined(BVT_SANITIZER_TSAN)
        constexpr uint64_t kDefaultT = 400;
#else
        const uint64_t kDefaultT = delays ? 100 : 150;
#endif
        m_t = milliseconds(EnvNumber("BVT_RANDOM_TIMEOUT", kDefaultT));
        m_seconds = std::chrono::seconds(EnvNumber("BVT_RANDOM_SECONDS", 15));
        m_seed = EnvNumber("BVT_RANDOM_SEED", std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32));
        std::printf("%s, %s mode: seed %llu (BVT_RANDOM_SEED=%llu repeats it), time-out %lld ms, %lld s\n",
                    ctremu::FormatName(format), delays ? "delays" : "chaos", static_cast<unsigned long long>(m_seed),
                    static_cast<unsigned long long>(m_seed), static_cast<long long>(m_t.count()),
                    static_cast<long long>(m_seconds.count()));

        m_logging = std::getenv("BVT_RANDOM_LOG") != nullptr;
        if (m_logging)
        {
            bvt_set_log_callback(&LogRing::Callback, &m_log);
            bvt_set_log_level(BVT_LOG_DEBUG);
        }
        // gdb may attach to this process when something hangs.
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);

        // Four controllers: two that always answer (one of them without
        // polls, and with replies later than the bound now and then), one
        // silent now and then, one unplugged; three that answer in the delays
        // mode, any reply of which may come after the bound.
        const size_t n = delays ? 3 : 4;
        for (size_t i = 0; i < n; ++i)
        {
            Device c{kFirstSerial + static_cast<int>(i), static_cast<uint8_t>(0x40 + i)};
            c.polls = delays || i != 1;
            c.flaky = !delays && i == 2;
            c.unplugged = !delays && i == 3;
            c.late = delays || i == 1;
            m_ctrs.push_back(c);
        }
        ctremu::CtrEmuConfig cfg;
        cfg.format = format;
        cfg.requestTimeout = static_cast<uint32_t>(m_t.count());
        cfg.requestAttempts = 2;
        cfg.quietPolls = false;
        cfg.openController = false;
        cfg.autoScan = true;
        cfg.controllers.clear();
        for (size_t i = 0; i < n; ++i)
        {
            auto c =
                line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, m_ctrs[i].serial, static_cast<uint8_t>(2 + i));
            c.infoLines.clear();
            for (size_t k = 1; k <= kLines; ++k)
                c.infoLines.push_back(LineText(m_ctrs[i].serial, k));
            cfg.controllers.push_back(c);
        }
        cfg.beforeConnect = [this](emu::Converter& cvt, line::EmulatedLine& l) {
            std::vector<line::EmulatedController*> ctrs;
            for (const Device& c : m_ctrs)
                ctrs.push_back(l.BySerial(c.serial));
            std::vector<bool> late;
            for (const Device& c : m_ctrs)
                late.push_back(c.late);
            m_chaos = std::make_shared<ChaosLine>(m_line, ctrs, late, m_seed ^ 0x9E3779B97F4A7C15ull);
            cvt.SetControllerLine(m_chaos);
        };
        ASSERT_NO_FATAL_FAILURE(Start(cfg));

        // Keys, lock times and a connection while everything answers at once.
        for (size_t i = 0; i < n; ++i)
        {
            Device& c = m_ctrs[i];
            c.h = OpenController(BVT_CTR_MODEL_Q4T_NET, c.serial);
            ASSERT_NE(c.h, nullptr);
            if (!c.polls)
                SetCtrOptions(c.h, false, BVT_NO_LIMIT, BVT_NO_LIMIT);
            ASSERT_EQ(bvt_controller_connect(c.h, 0), BVT_OK);
            for (size_t p = 0; p < kPieces; ++p)
                ASSERT_NO_FATAL_FAILURE(late::WritePiece(c.h, p * late::kPiece, c.tag));
            for (uint8_t bank = 0; bank < 2; ++bank)
                ASSERT_EQ(bvt_controller_write_lock_times(c.h, bank, LockTime(i, bank, 0), LockTime(i, bank, 1),
                                                          LockTime(i, bank, 2), 0),
                          BVT_OK);
        }
        for (const Device& c : m_ctrs)
            if (c.unplugged)
                Line().Unplug(c.serial);
        m_chaos->Start(m_t, delays, !delays);
    }

    void Run()
    {
        ASSERT_NO_FATAL_FAILURE(SetUpRun());
        const bool delays = DelaysMode();
        std::atomic<int> running{0};
        std::vector<std::thread> threads;
        auto spawn = [&](std::function<void()> f) {
            ++running;
            threads.emplace_back([f = std::move(f), &running] {
                f();
                --running;
            });
        };
        std::thread watcher([this] { Watch(); });
        // Three blocking callers in the delays mode, as the hang was reported
        // with, four otherwise.
        for (uint64_t i = 0; i < (delays ? 3u : 4u); ++i)
            spawn([this, i] { Caller(m_seed + 1 + i); });
        spawn([this] { AsyncCaller(m_seed + 11); });
        spawn([this] { Options(m_seed + 12); });
        if (!delays)
            spawn([this] { Mischief(m_seed + 13); });

        // The run lasts its time and, on a machine so slow that few calls
        // ended by then, until enough have (the watchdog still catches a
        // stop).
        const auto until = Clock::now() + m_seconds, longest = Clock::now() + 8 * m_seconds;
        while (!m_stop.load() &&
               (Clock::now() < until || (m_callsEnded.load() < kEnoughCalls && Clock::now() < longest)))
            std::this_thread::sleep_for(20ms);
        m_stop = true;
        // The calls in flight end within their bounds, which the watchdog
        // still checks; a library that never ends them leaves nothing to
        // clean up safely.
        if (!WaitUntil([&] { return running.load() == 0; }, 180s))
        {
            Diagnose("callers still blocked after the run");
            std::printf("FAILURE: callers still blocked 180 s after the run: %s\n", InFlight().c_str());
            std::fflush(stdout);
            std::_Exit(1);
        }
        for (auto& t : threads)
            t.join();
        m_stopWatch = true;
        watcher.join();
        m_chaos->Stop();
        for (const Device& c : m_ctrs)
            if (c.flaky)
                EmuCtr(c.serial).ClearFault();

        const LineStats s = m_chaos->Stats();
        std::printf("line: %zu requests, %zu replies (%zu within the time-out, %zu late within the bound, %zu later), "
                    "%zu junk\n",
                    s.requests, s.replies, s.inTime, s.lateWithin, s.beyond, s.junk);
        std::string statuses;
        for (const auto& [st, count] : m_statuses)
            statuses += " " + std::to_string(st) + ":" + std::to_string(count);
        std::printf("calls by status:%s; results taken from a reply later than the bound: %zu\n", statuses.c_str(),
                    m_takenAfterBound.load());
        std::printf(
            "worst call: %s (ratio %.2f); longest silence of the line while calls waited: %lld ms (at %.3f s)\n",
            m_worstCall.c_str(), m_worstRatio, static_cast<long long>(m_worstGap.count()), m_worstGapAt);
        if (const char* path = std::getenv("BVT_RANDOM_LOG"); path && !m_diagnosed.load())
            m_log.Write(path);
        size_t calls = 0;
        for (const auto& [st, count] : m_statuses)
            calls += count;
        EXPECT_GE(calls, kEnoughCalls) << "too few calls to say anything";
        for (const auto& f : m_failures)
            ADD_FAILURE() << f;
    }

    milliseconds m_t{100};
    std::chrono::seconds m_seconds{15};
    uint64_t m_seed = 0;
    std::vector<Device> m_ctrs;
    std::shared_ptr<ChaosLine> m_chaos;
    LogRing m_log;
    bool m_logging = false;

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_stopWatch{false};
    std::atomic<bool> m_diagnosed{false};
    bool m_gapFailed = false;
    bool m_overstayFailed = false;

    std::mutex m_callsMutex;
    std::map<size_t, CallRecord> m_calls;
    size_t m_nextCall = 0;
    double m_worstRatio = 0;
    std::string m_worstCall = "none";
    milliseconds m_worstGap{0};
    double m_worstGapAt = 0;

    std::mutex m_failMutex;
    std::vector<std::string> m_failures;
    std::map<bvt_status, size_t> m_statuses;
    static constexpr size_t kEnoughCalls = 20;
    std::atomic<size_t> m_callsEnded{0};

    std::atomic<size_t> m_takenAfterBound{0};
};

TEST_P(RandomTest, EveryCallGetsItsOwnResultInTime)
{
    Run();
}

INSTANTIATE_TEST_SUITE_P(AllFormats, RandomTest, ::testing::ValuesIn(ctremu::kAllFormats),
                         [](const ::testing::TestParamInfo<Format>& p) {
                             return std::string(ctremu::FormatName(p.param));
                         });

}  // namespace
