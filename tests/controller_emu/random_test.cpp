// A randomized run of the request engine: controllers behind one emulated
// converter whose line delays every reply on its own, breaks some and puts
// junk between them, caller threads that read and write at once, cancel and
// close, and the worker's periodic work (clock polls, the automatic scan)
// competing with the commands.
//
// The line keeps the replies in the order the library may count on: a
// controller answers its requests in order, and an Advanced converter serves
// one request at a time, answering every request in order whichever
// controller it went to (its error lines too). So a reply never overtakes an
// earlier reply of the same controller, nor, in the Advanced format, any
// earlier reply at all: a reply due before one already queued follows that
// one, up to half a time-out later. In the Normal and Pelso formats replies
// of different controllers overtake each other freely.
//
// Modes (BVT_RANDOM_MODE):
// - chaos (the default): four controllers, one of them silent now and then,
//   one unplugged (an Advanced converter answers "HC" for it), one whose
//   replies now and then come later than any other, up to 5.4 time-outs.
//   Every other reply comes within 2.4 time-outs. No reply is due later
//   than 0.6 time-outs before the bound of 6 (see below), so that a busy
//   machine cannot carry it past the bound. The line breaks a quarter of
//   the replies of other commands than key reads and a twentieth of those
//   of key reads (one byte flipped mid-frame, or only the first half, with
//   or without its end marker) and puts junk beside them: noise, frames too
//   short to decode, and the start of the reply a request awaits cut before
//   its command (Normal FA 00 00 and the address, Pelso a checksum and the
//   type byte, Advanced a line too short to name it). Callers: four
//   blocking readers (keys, information lines, lock times, the
//   configuration image); one asynchronous caller that reads and writes
//   keys (a write writes what the cells hold; some write one key) and
//   cancels half of its commands at a random moment, and after a write that
//   failed now and then writes to that controller again at once and cancels
//   that soon (it waits while the controller is left alone after the failed
//   write); one that makes handle calls while a command waits on the line
//   and closes a second handle of a controller while its blocking read
//   waits at the gate or on the line; one that reconnects the converter
//   (disconnect and connect, or connect with reconnect set) while replies
//   are owed, the emulated converter delivering the old link's replies on
//   the new one; the attempts option changed at random every 250 ms.
// - delays: the situation a hang was reported in: three controllers that all
//   answer and keep their clock polls, every reply delayed uniformly over
//   0-4 time-outs, no junk, three blocking callers and the asynchronous
//   one, key reads only.
// - defaults: the library's default time-outs (3000 ms, 2 attempts), clock
//   polls and automatic scan; replies within 150 ms; one controller at a
//   time switched off (silent) and asked at once. Not in the suite: its
//   bounds are tight (see below) and each round takes 40-70 s.
// - recovery: a controller that answers again. Three controllers that answer
//   at once (within a twentieth of a time-out) and keep their clock polls;
//   one of them falls silent for 3-10 time-outs now and then while two
//   callers keep reading it (one the same keys back to back, one anything),
//   then answers every request at once again for the bound and its attempts
//   and 4-12 time-outs more; a third caller reads any controller.
// - late: in-order lateness up to the bound. Three controllers; every reply
//   of one of them comes 4 to 5.9 time-outs late (at random, in order; the
//   last tenth of a time-out before the bound is what the bytes may take to
//   and from the library on a busy machine), the others' at once; one
//   caller reads single pieces (6 keys) of the late controller back to back,
//   one of any controller, one reads anything now and then; the attempts
//   option is 4 to 7 at random, so that some reads of the late controller
//   outlast its replies' delay.
//
// Every call is checked:
// - a call that returns 0 carries exactly the controller's cells, lines or
//   times it asked for (key cells name their controller and cell). The
//   public header (at bvt_options) keeps every send of a request owed its
//   reply until 6 time-outs after it (its bound), and no reply that comes
//   within its bound is taken for another request's, the replies coming in
//   the order above. So the only wrong result forgiven is one the line made
//   possible by sending a reply after its bound (its first byte more than 6
//   time-outs after the line saw its request's first byte): (1) the result
//   is that reply's, taken by a request of the same key (Normal, Pelso: the
//   same controller, command and, for a memory read, length; Advanced: the
//   same sequence number) that was on the line when it went out or was the
//   first one after it; or (2) the result is the own reply of such a
//   request, taken the same way by the next request of its key. The request
//   that took the result is the call's own (it asked what the call asked, on
//   the line during the call). The line sends every reply well within the
//   bound, so only a machine too slow to send a reply for a good part of a
//   time-out makes one; forgiven results are counted; anything else is a
//   failure;
// - a status is one the situation allows: 0, 20 and 21 always; 23 only for
//   the unplugged controller in the Advanced format; 6 only for a command
//   cancelled or a handle closed; 18 and 19 only for a call that overlapped a
//   converter reconnect;
// - it ends within the bound the public header gives it. It waits for the
//   commands queued before it (the calls in flight when it started); for
//   its controller's hold (a controller that answered none of a command's
//   attempts is left alone until 6 time-outs after its last request): once,
//   and once more for each call of its controller ahead of it (of any, for
//   a converter call), H holds; as each hold ends, for a command of another
//   controller that passed it meanwhile (kLongestCommand requests at most);
//   for one periodic job between two commands, and for the jobs of a turn
//   under way when it came (one a controller), J jobs, each at most a
//   controller's connection (kConnectRequests requests). Each request tries
//   its attempts (A at most), each a time-out, and may be sent again at
//   once, at most once for each send owed before it: one a time-out of the
//   bound (the line carries one request at a time, and one that got no
//   reply kept it a time-out) and one given up early (a cancel, a close),
//   each costing at most a time-out too. With R the requests of the call
//   and of the calls in flight and T the time-out, and 2 s for a busy
//   machine:
//     H x 6T + (R + H x kLongestCommand + J x kConnectRequests) x (A + 7) T + 2 s
//   with J = the calls in flight + H + 1 + the controllers;
// - while calls wait, the line never falls silent for longer than the engine
//   can have a reason to wait (the bound, 6 time-outs: a hold, and a margin
//   for a busy machine).
// Cancels (chaos and delays) and closes (chaos):
// - a cancelled command's status is 6 from the cancel on (or the status it
//   had already ended with), polled until a command of the same controller
//   queued after the cancel has ended, and a cancelled command gets no
//   message 0;
// - no piece of a cancelled write, and nothing of a closed handle's read,
//   starts on the line more than half a time-out after the cancel or the
//   close returned (the line's time of a request's first byte; the half
//   time-out is what the bytes may take from the library to the line on a
//   busy machine): a piece already on the line may be finished; a write's
//   done never counts more cells than reached the controller;
// - a blocked caller of a closed handle returns 6, or 7 when its call came
//   in after the close; 0 only when every piece's reply had left the line
//   before the close began; one whose command waited at the gate returns
//   while the command on the line ahead of it still waits (at once), one on
//   the line within 3 attempts and half a time-out of the close.
// Handle calls (chaos): open (bvt_get_converter), get_controller, clone,
// close, get_converter, options and callbacks, made while a read whose reply
// the line holds back 2.2 time-outs is on the line: each returns 0 while that
// read is still pending (it did not wait for the line). The calls are made
// within a quarter of a time-out of the read's first byte, so that the read
// cannot have ended on its own before they return (its time-out is a whole
// one away); a read that ends within half a time-out is itself a failure.
// The returning controller (recovery): a call of it made while it answers
// every request at once ends 0, within one wait of the bound (6 time-outs:
// the hold of a command that failed while it was silent) and half a
// time-out; and once the bound and its attempts have passed since it
// answered again, at line speed: no gap of 0.8 time-outs between the call's
// start, the requests the line saw meanwhile and its end. Late: every
// successful read of the late controller carries exactly its own cells (the
// check of results above: no reply comes past the bound there).
// The switched-off controller (defaults), asked while no other call is in
// flight: the first command to it ends within the attempt already on the
// line plus its own attempts (3 time-outs) and half a time-out for a busy
// machine; a repeat (a command to it after one that failed since it was
// switched off, which leaves it alone) within the hold, 6 time-outs, and
// its own attempts, and as much.
// When a call overstays its bound or the line stops, every thread's stack is
// dumped (gdb, when there is one) and the library's log written (see
// BVT_RANDOM_LOG) before the test fails.
//
// Environment:
//   BVT_RANDOM_SEED=<n>      repeats a run's random choices (every run prints
//                            its seed; thread timing still varies)
//   BVT_RANDOM_SECONDS=<s>   length of the run of each format (default 15;
//                            120 in the defaults mode)
//   BVT_RANDOM_MODE=<mode>   chaos (default), delays, defaults, recovery or
//                            late (above)
//   BVT_RANDOM_TIMEOUT=<ms>  the request time-out (default 150, 100 in the
//                            delays and late modes, 400 under a sanitizer,
//                            3000 in the defaults mode)
//   BVT_RANDOM_WITHOUT=<list> leaves parts of the chaos out, to tell which one
//                            a failure needs: breaks (broken and cut
//                            replies), starts (starts of awaited replies),
//                            reconnects
//   BVT_RANDOM_LOG=<file>    the library's debug log is kept (its last
//                            entries, with the callers' calls among them) and
//                            written to the file when the first check fails
//                            (again when something hangs), else at the end
//                            of the run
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BlockedCall.h"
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

constexpr auto kNever = Clock::time_point::max();
constexpr size_t kNone = static_cast<size_t>(-1);

long long Ms(Clock::duration d)
{
    return std::chrono::duration_cast<milliseconds>(d).count();
}

uint64_t EnvNumber(const char* name, uint64_t fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

enum class Mode
{
    Chaos,
    Delays,
    Defaults,
    Recovery,
    Late
};
constexpr const char* kModeNames[] = {"chaos", "delays", "defaults", "recovery", "late"};

Mode RunMode()
{
    const char* v = std::getenv("BVT_RANDOM_MODE");
    const std::string m = v ? v : "";
    for (size_t i = 0; i < std::size(kModeNames); ++i)
        if (m == kModeNames[i])
            return static_cast<Mode>(i);
    return Mode::Chaos;
}

// Whether BVT_RANDOM_WITHOUT (a comma-separated list) leaves this part of
// the chaos out: "breaks", "starts", "reconnects".
bool Without(const std::string& part)
{
    const char* v = std::getenv("BVT_RANDOM_WITHOUT");
    return v && ("," + std::string(v) + ",").find("," + part + ",") != std::string::npos;
}

const char* ModeName(Mode m)
{
    return kModeNames[static_cast<size_t>(m)];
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

// ---------------------------------------------------------------- cells

constexpr size_t kPieces = 10;  // key pieces the callers read and write (cells 0-59)
// A piece only the read that holds the line for the handle calls asks for,
// and two only the blocking read of a handle that is closed asks for: the
// line's requests for them are those reads' own.
constexpr size_t kSentinelFirst = kPieces * late::kPiece;
constexpr size_t kVictimFirst = kSentinelFirst + late::kPiece;
constexpr size_t kVictimCount = 2 * late::kPiece;
constexpr size_t kCells = kVictimFirst + kVictimCount;
constexpr size_t kLines = 2;  // information lines of each controller

// Where the fixture's controllers keep their key cells (bank 0), and the
// lock times of a bank.
constexpr uint8_t kMainArea = 0xA0;
constexpr uint32_t kKeyCellsAt = 192;
constexpr uint32_t kCellSize = 8;

// What a request asks of its controller, named as the results are: "keys
// <first cell>" (a key read), "write <first cell>" (a key write), "line <n>",
// "lock <bank>", "configuration"; empty for anything else (polls,
// connection, scan).
std::string Asks(const line::Request& r)
{
    const Bytes& d = r.data;
    if ((r.command == late::kMemRead || r.command == late::kMemWrite) && d.size() >= 5 && d[1] == kMainArea)
    {
        const uint32_t at = static_cast<uint32_t>(d[3] << 8 | d[4]);
        if (r.command == late::kMemRead && at == 0 && d[2] == 8)
            return "lock " + std::to_string(d[0]);
        if (d[0] != 0 || at < kKeyCellsAt || (at - kKeyCellsAt) % kCellSize != 0)
            return "";
        const std::string cell = std::to_string((at - kKeyCellsAt) / kCellSize);
        if (r.command == late::kMemWrite)
            return "write " + cell;
        return d[2] == late::kPiece * kCellSize ? "keys " + cell : "";
    }
    if (r.command == late::kInfo && !d.empty() && d[0] >= 1)
        return "line " + std::to_string(d[0]);
    if (r.command == late::kConfig && d.empty())
        return "configuration";
    return "";
}

// ---------------------------------------------------------------- the line

// A byte of noise in the Normal and Pelso formats: 80 to EF, but the Pelso
// end and escape. No command is there (they are 1 to 22 and from F0 on), nor
// the acknowledge prefix 55, so noise that continues the start of a reply
// (which stops before its command) never makes it name a command, nor a
// refusal: the held start of a real request's reply.
uint8_t NoiseByte(emu::FrameFormat format, Rng& rng)
{
    for (;;)
    {
        const auto x = static_cast<uint8_t>(0x80 + Pick(rng, 0x70));
        if (format != emu::FrameFormat::Pelso || (x != 0xC0 && x != 0xDB))
            return x;
    }
}

// Bytes that are no reply, as noise on a line gives them: random bytes, the
// start of a frame that never ends, a frame too short to decode. None of them
// decodes as a frame; in front of a reply they may spoil it (a Pelso frame
// has no start marker), never turn it into another good one.
Bytes Junk(emu::FrameFormat format, Rng& rng)
{
    const size_t kind = Pick(rng, 3);
    const size_t n = 1 + Pick(rng, 6);
    Bytes b;
    auto any = [&] { return NoiseByte(format, rng); };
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
                b.push_back(any());
            b.push_back(0xF5);
            return b;
        }
        for (size_t i = 0; i < n; ++i)
            b.push_back(any());
        return b;
    case emu::FrameFormat::Pelso:
        if (kind == 2)
        {
            // At most three bytes and the end: shorter than any frame.
            for (size_t i = 0, m = Pick(rng, 4); i < m; ++i)
                b.push_back(any());
            b.push_back(0xC0);
            return b;
        }
        for (size_t i = 0; i < n; ++i)
            b.push_back(any());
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

// Frame bytes without the escapes of the Normal (FF x) and Pelso (DB x)
// formats, from `from` on.
Bytes Unescaped(emu::FrameFormat format, const Bytes& raw, size_t from)
{
    static const uint8_t kNormal[] = {0, 0xFA, 0xF5, 0xFF};
    Bytes out;
    for (size_t i = from; i < raw.size(); ++i)
    {
        const uint8_t b = raw[i];
        if (format == emu::FrameFormat::Normal && b == 0xFF && i + 1 < raw.size() && raw[i + 1] >= 1 && raw[i + 1] <= 3)
            out.push_back(kNormal[raw[++i]]);
        else if (format == emu::FrameFormat::Pelso && b == 0xDB && i + 1 < raw.size())
            out.push_back(raw[++i] == 0xDC ? 0xC0 : 0xDB);
        else
            out.push_back(b);
    }
    return out;
}

// The start of the reply a request awaits, cut before its command (so that
// nobody can read it as any request's answer): Normal FA, the two leading
// bytes, the channel and the address; Pelso a checksum and the type byte;
// Advanced the line's type and its first group (checksum, length, version,
// sequence number) and a CR. A frame that starts so and never ends is what a
// lost byte or a converter's hiccup leaves. Junk after a start continues it
// (NoiseByte); a Pelso frame has no start marker, so the next frame, or start,
// continues it too: after the type byte, its checksum stands where the
// address goes and its type byte where the command goes, which no command is.
// (After an address, the next checksum would stand where the command goes,
// or, as 55, make a refusal's prefix of the bytes after it: a cut reply of a
// real request.)
Bytes ReplyStart(emu::FrameFormat format, const line::Request& r, const Bytes& requestFrame, Rng& rng)
{
    switch (format)
    {
    case emu::FrameFormat::Normal:
    {
        const Bytes whole = line::EncodeNormalReply({r.channel, r.address, r.command, line::ReplyPrefix::Plain, {}});
        // FA and the logical bytes up to the address: the leading two, the
        // channel, the address.
        const size_t keep = 3 + (r.channel > 31 ? 2 : 1);
        Bytes out{whole[0]};
        for (size_t i = 1, n = 0; i < whole.size() && n < keep; ++i, ++n)
        {
            out.push_back(whole[i]);
            if (whole[i] == 0xFF && i + 1 < whole.size())
                out.push_back(whole[++i]);
        }
        return out;
    }
    case emu::FrameFormat::Pelso:
    {
        const Bytes f = Unescaped(format, requestFrame, 0);
        if (f.size() < 3)
            return {};
        return {NoiseByte(format, rng), f[1]};
    }
    case emu::FrameFormat::Advanced:
    {
        // Ended by a CR: left open, the bytes that come after it would make a
        // line of it with the awaited number, and one such line in 256
        // passes the 8-bit checksum (noise can make a valid line, and nothing
        // on the wire tells it from the converter's). The held start of an
        // Advanced line is the codec tests' (tests/codecs/junk_test.cpp).
        const Bytes whole = line::EncodeAdvancedReply(r.channel, r.version, r.sequence, r.command, r.value, {});
        Bytes out(whole.begin(), whole.begin() + std::min<size_t>(6, whole.size() - 1));
        out.push_back(0x0D);
        return out;
    }
    }
    return {};
}

// A send is owed its reply for 6 time-outs (its bound; bvtolva.h, at
// bvt_options): a reply that comes later may be taken for another's.
constexpr int kBoundTimeouts = 6;

// A request the line saw, and its reply.
struct FrameRec
{
    Clock::time_point at;             // the line saw its first byte
    size_t ctr = kNone;               // the run's controller it went to
    uint64_t key = 0;                 // its pairing key (see Key)
    std::string asks;                 // what it asks (Asks)
    Clock::time_point sent = kNever;  // its reply's first byte left the line
    bool pastBound = false;           // ... later than the bound (kBoundTimeouts)
    const char* damage = "";          // its reply "flipped" or "cut"
};

struct LineStats
{
    size_t requests = 0, replies = 0, inTime = 0, lateWithin = 0, beyond = 0, sentPastBound = 0, junk = 0, starts = 0,
           flipped = 0, cut = 0, held = 0;
};

// Sits between the emulated converter and its line: hands the line one whole
// request frame at a time, so that each reply is known to answer that
// request, gives each reply a due time of its own (kept in its controller's
// order; Advanced: in the converter's, across all controllers), breaks some
// and puts junk beside them. It notes every request and
// when its reply really left, for the checks of wrong results. Off (replies
// at once, in order) until Start.
class ChaosLine : public emu::ControllerLine
{
public:
    // `late`: the controllers whose replies may come later than the bound.
    ChaosLine(std::shared_ptr<line::EmulatedLine> inner, std::vector<line::EmulatedController*> ctrs,
              std::vector<bool> late, uint64_t seed)
        : m_inner(std::move(inner)), m_late(std::move(late)), m_lastDue(ctrs.size() + 1), m_rng(seed)
    {
        for (auto* c : ctrs)
        {
            m_address.push_back(c->Address());
            m_vardek.push_back(c->VardekAddress());
            m_serial.push_back(c->Serial());
        }
    }

    void Start(milliseconds t, Mode mode)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_t = t;
        m_mode = mode;
        m_breaks = mode == Mode::Chaos && !Without("breaks");
        m_starts = mode == Mode::Chaos && !Without("starts");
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
        const auto now = Clock::now();
        m_lastHostBytes = now.time_since_epoch().count();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pending.empty())
            m_pendingSince = now;
        m_pending.insert(m_pending.end(), data, data + size);
        std::vector<emu::LineReply> out;
        for (;;)
        {
            auto end = std::find_if(m_pending.begin(), m_pending.end(), [this](uint8_t b) { return IsEnd(b); });
            if (end == m_pending.end())
                return out;
            const Bytes frame(m_pending.begin(), end + 1);
            m_pending.erase(m_pending.begin(), end + 1);
            const Clock::time_point at = std::exchange(m_pendingSince, now);
            auto replies = m_inner->OnHostBytes(frame.data(), frame.size());
            Shape(frame, at, replies);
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

    // Junk to send at once: noise, or the start of the reply the latest
    // request awaits.
    Bytes MakeJunk()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_lastFrame.empty() || !m_starts || Chance(m_rng, 0.5))
        {
            ++m_stats.junk;
            m_junk.push_back({Clock::now(), "noise"});
            return Junk(m_format, m_rng);
        }
        ++m_stats.starts;
        m_junk.push_back({Clock::now(), "start of " + CtrName(CtrOf(m_lastRequest)) + "'s reply"});
        return ReplyStart(m_format, m_lastRequest, m_lastFrame, m_rng);
    }

    // Why a result may carry `came` of controller `from` where a call made
    // between s and e asked `asked` of controller `ctr`: 1 - it is a reply
    // sent after its bound, taken by a request of its key that was on the
    // line as it went out or was the first one after it;
    // 2 - it is the own reply of such a request, taken the same way by the
    // next request of its key; 0 - nothing allows it. The requests that took
    // them are the call's (asked of `ctr`, on the line between s and e).
    int Forgives(size_t ctr, const std::string& asked, size_t from, const std::string& came, Clock::time_point s,
                 Clock::time_point e)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto within = [&](Clock::time_point t) { return t >= s && t <= e; };
        auto isCalls = [&](size_t i) {
            return m_frames[i].ctr == ctr && m_frames[i].asks == asked && within(m_frames[i].at);
        };
        auto takenByCall = [&](const FrameRec& f) {
            for (size_t q : Takers(f.key, f.sent))
                if (isCalls(q))
                    return true;
            return false;
        };
        for (size_t p : m_pastBound)
        {
            const FrameRec& f = m_frames[p];
            if (within(f.sent) && f.ctr == from && f.asks == came && takenByCall(f))
                return 1;
        }
        for (size_t p : m_pastBound)
        {
            const FrameRec& f = m_frames[p];
            if (f.sent > e)
                continue;
            for (size_t q : Takers(f.key, f.sent))
            {
                if (m_frames[q].ctr != from || m_frames[q].asks != came)
                    continue;
                for (size_t a : Attempts(q))
                    if (within(m_frames[a].sent) && takenByCall(m_frames[a]))
                        return 2;
            }
        }
        return 0;
    }

    // When the line saw the first byte of the first request to controller
    // `ctr` after `after`; kNever when none came.
    Clock::time_point FirstRequest(size_t ctr, Clock::time_point after)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Clock::time_point first = kNever;
        for (auto it = m_frames.rbegin(); it != m_frames.rend() && it->at > after; ++it)
            if (it->ctr == ctr)
                first = it->at;
        return first;
    }

    // The longest time between `from`, the first bytes of the requests the
    // line saw after it, and `to`.
    Clock::duration LongestGap(Clock::time_point from, Clock::time_point to)
    {
        std::vector<Clock::time_point> marks{from, to};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_frames.rbegin(); it != m_frames.rend() && it->at > from - 1s; ++it)
                if (it->at > from && it->at < to)
                    marks.push_back(it->at);
        }
        std::sort(marks.begin(), marks.end());
        Clock::duration longest{};
        for (size_t i = 1; i < marks.size(); ++i)
            longest = std::max(longest, marks[i] - marks[i - 1]);
        return longest;
    }

    // The requests asking `asks` of controller `ctr` whose first byte the
    // line saw between `from` and `to`.
    std::vector<FrameRec> Requests(size_t ctr, const std::string& asks, Clock::time_point from, Clock::time_point to)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<FrameRec> v;
        for (auto it = m_frames.rbegin(); it != m_frames.rend() && it->at >= from; ++it)
            if (it->ctr == ctr && it->asks == asks && it->at <= to)
                v.push_back(*it);
        std::reverse(v.begin(), v.end());
        return v;
    }

    // The requests of controllers `a` and `b` between `from` and `to`, for
    // a failure's report: when each went out (ms after `zero`), what it
    // asked, when its reply left, and whether that was past the bound.
    std::string Describe(size_t a, size_t b, Clock::time_point from, Clock::time_point to, Clock::time_point zero)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string out;
        for (const FrameRec& f : m_frames)
        {
            if (f.at < from || f.at > to || (f.ctr != a && f.ctr != b))
                continue;
            out += " [" + std::to_string(Ms(f.at - zero)) + " " + CtrName(f.ctr) + " " +
                   (f.asks.empty() ? "other" : f.asks) + " key " + std::to_string(f.key & 0xFFFFFFFF) + " reply " +
                   (f.sent == kNever ? "none" : std::to_string(Ms(f.sent - zero))) +
                   (f.pastBound ? " past the bound" : "") + (*f.damage ? " " : "") + f.damage + "]";
        }
        out += "; junk:";
        for (const JunkRec& j : m_junk)
            if (j.sent >= from && j.sent <= to)
                out += " [" + std::to_string(Ms(j.sent - zero)) + " " + j.kind + "]";
        return out;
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

    // The latest a reply is due after its request: every one within the
    // bound, and far enough below it that a busy machine cannot carry it past
    // (chaos 0.6 time-outs, the others at least a tenth, what the bytes may
    // take to and from the library on a busy machine). Chaos: a reply of the
    // late controller 5.4 time-outs, any other 2.4; delays 4; late: a reply
    // of the late controller 5.9; else a twentieth.
    milliseconds Latest(bool late) const
    {
        switch (m_mode)
        {
        case Mode::Chaos: return m_t * (late ? 54 : 24) / 10;
        case Mode::Delays: return 4 * m_t;
        case Mode::Late: return late ? m_t * 59 / 10 : m_t / 20;
        case Mode::Defaults:
        case Mode::Recovery: return m_t / 20;
        }
        return m_t / 20;
    }

    // The delay of one reply before its order is kept. Uniform up to the
    // latest, and from 4 time-outs on for the late controller of the late
    // mode. Chaos: a reply of the late controller comes in time (half of
    // them), late (a third) or later than any other reply, up to the latest
    // (a fifth); any other reply in time or late.
    milliseconds Delay(bool late)
    {
        if (m_mode != Mode::Chaos)
            return Between(m_rng, m_mode == Mode::Late && late ? 4 * m_t : 0ms, Latest(late));
        const size_t kind = Pick(m_rng, 10);
        if (kind < 5)
            return Between(m_rng, 0ms, m_t);
        if (kind < 8 || !late)
            return Between(m_rng, m_t, Latest(false));
        return Between(m_rng, m_t * 34 / 10, Latest(true));
    }

    // A controller by its serial number, "C?" when none of the run's.
    std::string CtrName(size_t ctr) const { return ctr == kNone ? "C?" : "C" + std::to_string(m_serial[ctr]); }

    // The run's controller at a Normal or Pelso address; kNone when none.
    size_t CtrAt(uint8_t channel, uint16_t address) const
    {
        for (size_t i = 0; i < m_address.size(); ++i)
        {
            if (channel < 32 ? address == m_address[i]
                             : address == m_vardek[i] || ((address >> 8) == 0xFF && (address & 0xFF) == m_address[i]))
                return i;
        }
        return kNone;
    }

    size_t CtrOf(const line::Request& r) const
    {
        if (!r.raw.empty())
            return kNone;
        if (m_format != emu::FrameFormat::Advanced)
            return CtrAt(r.channel, r.address);
        if (r.channel == line::adv::kChannelController)
            return (r.value & 0xFF) != 0 ? CtrAt(1, static_cast<uint16_t>(r.value & 0xFF))
                                         : CtrAt(32, static_cast<uint16_t>(r.value >> 8));
        if (r.channel == line::adv::kChannelList && r.value != 0)
            return CtrAt(1, static_cast<uint16_t>(r.value & 0xFF));
        return kNone;
    }

    // The controller a Normal or Pelso reply names; kNone for Advanced
    // replies (they name a request's sequence number only).
    size_t CtrOfReply(const Bytes& reply) const
    {
        if (m_format == emu::FrameFormat::Advanced)
            return kNone;
        const bool normal = m_format == emu::FrameFormat::Normal;
        const Bytes f = Unescaped(m_format, reply, normal ? 1 : 0);
        const size_t at = normal ? 2 : 1;  // the channel (Pelso: the type byte)
        if (f.size() < at + 3)
            return kNone;
        const uint8_t channel = normal ? f[at] : line::PelsoChannelFromType(f[at]);
        const uint16_t address =
            channel > 31 ? static_cast<uint16_t>(f[at + 1] | f[at + 2] << 8) : static_cast<uint16_t>(f[at + 1]);
        return CtrAt(channel, address);
    }

    // The key by which the library pairs a reply with its request: Normal
    // and Pelso the controller, the command and a memory read's length;
    // Advanced the sequence number.
    uint64_t Key(const line::Request& r, size_t ctr) const
    {
        if (m_format == emu::FrameFormat::Advanced)
            return uint64_t{1} << 40 | r.sequence;
        const uint64_t who = ctr != kNone ? ctr : (uint64_t{r.channel} << 16 | r.address) + 0x100;
        const uint64_t length = r.command == late::kMemRead && r.data.size() >= 3 ? r.data[2] : 0;
        return who << 24 | uint64_t{r.command} << 8 | length;
    }

    // The requests of `key` that may take a reply of that key that left at
    // `w`: the latest one on the line by then and the first one after.
    std::vector<size_t> Takers(uint64_t key, Clock::time_point w) const
    {
        auto it = m_byKey.find(key);
        if (it == m_byKey.end())
            return {};
        const std::vector<size_t>& v = it->second;
        auto after = std::upper_bound(v.begin(), v.end(), w,
                                      [this](Clock::time_point t, size_t i) { return t < m_frames[i].at; });
        std::vector<size_t> out;
        if (after != v.begin())
            out.push_back(*std::prev(after));
        if (after != v.end())
            out.push_back(*after);
        return out;
    }

    // The attempts of the request `q` belongs to: the requests of its key
    // next to it that ask the same.
    std::vector<size_t> Attempts(size_t q) const
    {
        const std::vector<size_t>& v = m_byKey.at(m_frames[q].key);
        const auto at = std::find(v.begin(), v.end(), q);
        auto first = at, last = at;
        while (first != v.begin() && m_frames[*std::prev(first)].asks == m_frames[q].asks)
            --first;
        while (std::next(last) != v.end() && m_frames[*std::next(last)].asks == m_frames[q].asks)
            ++last;
        return std::vector<size_t>(first, std::next(last));
    }

    // One byte flipped mid-frame, or the first half only (with or without
    // its end marker). The flipped byte is no marker or escape, nor becomes
    // one, so the frame stays one frame that fails its checksum.
    const char* Break(Bytes& b)
    {
        auto special = [this](uint8_t x) {
            switch (m_format)
            {
            case emu::FrameFormat::Normal: return x == 0xFA || x == 0xF5 || x == 0xFF;
            case emu::FrameFormat::Pelso: return x == 0xC0 || x == 0xDB;
            case emu::FrameFormat::Advanced: return x == '\r' || x == '\n' || x == 0x02;
            }
            return true;
        };
        if (b.size() < 4)
            return "";
        if (Chance(m_rng, 0.5))
        {
            for (size_t i = b.size() / 2; i + 1 < b.size(); ++i)
            {
                const auto x = static_cast<uint8_t>(b[i] ^ 0x10);
                if (special(b[i]) || special(b[i - 1]) || special(x))
                    continue;
                b[i] = x;
                ++m_stats.flipped;
                return "flipped";
            }
            return "";
        }
        const uint8_t end = b.back();
        b.resize(b.size() / 2);
        while (!b.empty() && special(b.back()))
            b.pop_back();
        if (Chance(m_rng, 0.5))
            b.push_back(end);
        ++m_stats.cut;
        return "cut";
    }

    void Shape(const Bytes& frame, Clock::time_point at, std::vector<emu::LineReply>& replies)
    {
        std::vector<line::Request> v;
        switch (m_format)
        {
        case emu::FrameFormat::Normal: v = m_normal.Feed(frame.data(), frame.size()); break;
        case emu::FrameFormat::Pelso: v = m_pelso.Feed(frame.data(), frame.size()); break;
        case emu::FrameFormat::Advanced: v = m_adv.Feed(frame.data(), frame.size()); break;
        }
        const line::Request r = v.size() == 1 ? v.front() : line::Request{};
        const size_t ctr = v.size() == 1 ? CtrOf(r) : kNone;
        const size_t id = m_frames.size();
        m_frames.push_back({at, ctr, Key(r, ctr), ctr != kNone ? Asks(r) : ""});
        m_byKey[m_frames.back().key].push_back(id);
        const bool sentinel = m_frames.back().asks == "keys " + std::to_string(kSentinelFirst);
        if (v.size() == 1 && r.raw.empty())
        {
            m_lastRequest = r;
            m_lastFrame = frame;
        }
        if (m_on)
            ++m_stats.requests;
        const Clock::time_point now = Clock::now();
        // A controller answers one request after the other; an Advanced
        // converter serves one request at a time, so it answers every one of
        // them in order, whichever controller it went to (its error lines
        // too).
        const bool advanced = m_format == emu::FrameFormat::Advanced;
        for (auto& reply : replies)
        {
            size_t who = CtrOfReply(reply.bytes);
            if (who == kNone)
                who = ctr;
            const size_t order = advanced ? m_lastDue.size() - 1 : who;
            const bool late = who != kNone && m_late[who];
            const bool errorLine = m_format == emu::FrameFormat::Advanced && !reply.bytes.empty() &&
                                   reply.bytes[0] == line::adv::kTypeError;
            Clock::time_point due = now + (m_on ? Delay(late) : 0ms);
            if (m_on && sentinel)
            {
                due = now + m_t * 22 / 10;
                ++m_stats.held;
            }
            if (order != kNone)
            {
                // A reply due before one queued ahead of it in its order
                // follows that one, up to half a time-out later (a twentieth
                // but in the chaos and delays modes), but no later than its
                // own latest as far as the one ahead allows.
                Clock::time_point& ahead = m_lastDue[order];
                if (due < ahead)
                {
                    const bool wide = m_mode == Mode::Chaos || m_mode == Mode::Delays;
                    const milliseconds gap = m_on ? Between(m_rng, 0ms, m_t / (wide ? 2 : 20)) : 0ms;
                    due = std::max(ahead, std::min(ahead + gap, at + Latest(late)));
                }
                ahead = due;
            }
            // Mostly replies of other commands than key reads: a broken reply
            // of another command of its controller must not pass for a key
            // read's answer.
            const bool keyRead = m_frames[id].asks.rfind("keys ", 0) == 0;
            if (m_on && m_breaks && !errorLine && !sentinel && Chance(m_rng, keyRead ? 0.05 : 0.25))
                m_frames[id].damage = Break(reply.bytes);
            reply.delay = 0ms;
            reply.at = due;
            reply.sent = [this, id](Clock::time_point t) { Sent(id, t); };
            if (!m_on)
                continue;
            ++m_stats.replies;
            ++(due <= at + m_t                    ? m_stats.inTime
               : due <= at + kBoundTimeouts * m_t ? m_stats.lateWithin
                                                  : m_stats.beyond);
        }
        if (m_on && m_mode == Mode::Chaos && Chance(m_rng, 0.15))
        {
            // Junk somewhere later, or the start of this request's reply
            // while it waits.
            const bool start = m_starts && Chance(m_rng, 0.5) && r.raw.empty() && v.size() == 1;
            ++(start ? m_stats.starts : m_stats.junk);
            replies.push_back(start ? emu::LineReply{ReplyStart(m_format, r, frame, m_rng), Between(m_rng, 0ms, m_t)}
                                    : emu::LineReply{Junk(m_format, m_rng), Between(m_rng, 0ms, 4 * m_t)});
            const size_t junk = m_junk.size();
            m_junk.push_back({kNever, start ? "start of " + CtrName(ctr) + "'s reply" : "noise"});
            replies.back().sent = [this, junk](Clock::time_point t) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_junk[junk].sent = t;
            };
        }
    }

    // A reply of request `id` left the line at `t` (its first byte).
    void Sent(size_t id, Clock::time_point t)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        FrameRec& f = m_frames[id];
        if (t < f.sent)
            f.sent = t;
        if (t > f.at + kBoundTimeouts * m_t && !f.pastBound)
        {
            f.pastBound = true;
            m_pastBound.push_back(id);
            ++m_stats.sentPastBound;
        }
    }

    std::shared_ptr<line::EmulatedLine> m_inner;
    const std::vector<bool> m_late;
    std::vector<uint8_t> m_address;
    std::vector<uint16_t> m_vardek;
    std::vector<int> m_serial;
    std::atomic<Clock::rep> m_lastHostBytes{0};
    std::mutex m_mutex;
    // The due time of the latest reply of each controller, and (last) of
    // the Advanced converter.
    std::vector<Clock::time_point> m_lastDue;
    Rng m_rng;
    emu::FrameFormat m_format = emu::FrameFormat::Normal;
    Bytes m_pending;
    Clock::time_point m_pendingSince{};
    line::NormalReader m_normal;
    line::PelsoReader m_pelso;
    line::AdvancedReader m_adv;
    line::Request m_lastRequest;
    Bytes m_lastFrame;
    bool m_on = false;
    bool m_breaks = false, m_starts = false;
    Mode m_mode = Mode::Chaos;
    milliseconds m_t{100};
    LineStats m_stats;
    std::vector<FrameRec> m_frames;
    std::map<uint64_t, std::vector<size_t>> m_byKey;
    std::vector<size_t> m_pastBound;  // requests whose reply left after their bound
    struct JunkRec
    {
        Clock::time_point sent;
        std::string kind;
    };
    std::vector<JunkRec> m_junk;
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
// What a converter reconnect puts on the line (the identification and the
// probes of the link), counted as a call's requests.
constexpr size_t kReconnectRequests = 4;
// The most requests one command of the run makes: three pieces, and a
// connection first.
constexpr size_t kLongestCommand = 3 + kConnectRequests;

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

// A configuration image that names its controller.
Bytes ConfigImage(int serial)
{
    std::string text = "C" + std::to_string(serial) + " configuration";
    text.resize(32, '.');
    return Bytes(text.begin(), text.end());
}

uint16_t LockTime(size_t ctr, uint8_t bank, int which)
{
    return static_cast<uint16_t>(10 + 40 * ctr + 10 * bank + which);
}

std::vector<bvt_key> KeysOf(uint8_t tag, size_t first, size_t count)
{
    std::vector<bvt_key> keys;
    for (size_t i = 0; i < count; ++i)
        keys.push_back(late::KeyOf(tag, first + i));
    return keys;
}

struct CallRecord
{
    std::string what;
    Clock::time_point start;
    milliseconds bound;
    size_t ctr;       // kNone: a converter call
    size_t requests;  // its requests
};

// A call of the run: what it asked, of which controller, when, and what may
// end it.
struct Call
{
    size_t id = 0;
    std::string what;
    size_t ctr = kNone;
    Clock::time_point start{}, end = kNever;
    bool cancelled = false;  // 6 allowed
    bool closed = false;     // its handle was closed: 6, or 7 when the call came in after the close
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

    // A call of controller `ctr` (kNone: of the converter) that makes
    // `requests` requests. Its bound (the header comment says why):
    //   H x 6T + (R + H x kLongestCommand + J x kConnectRequests) x (A + 7) T + 2 s
    // with H = 1 + the calls in flight of its controller (any, for a
    // converter call), R its requests and those of the calls in flight,
    // J = the calls in flight + H + 1 + the controllers, A the most attempts
    // the run sets.
    Call BeginCall(const std::string& what, size_t ctr, size_t requests)
    {
        Note("begins " + what);
        std::lock_guard<std::mutex> lock(m_callsMutex);
        size_t ahead = 0, same = 0;
        for (const auto& [id, c] : m_calls)
        {
            ahead += c.requests;
            same += ctr == kNone || c.ctr == ctr ? 1 : 0;
        }
        const size_t holds = 1 + same;
        const size_t jobs = m_calls.size() + holds + 1 + m_ctrs.size();
        const size_t all = requests + ahead + holds * kLongestCommand + jobs * kConnectRequests;
        const milliseconds perRequest = (m_maxAttempts + kBoundTimeouts + 1) * m_t;
        const milliseconds bound =
            static_cast<long long>(holds) * kBoundTimeouts * m_t + static_cast<long long>(all) * perRequest + 2s;
        Call call;
        call.id = ++m_nextCall;
        call.what = what;
        call.ctr = ctr;
        call.start = Clock::now();
        m_calls.emplace(call.id, CallRecord{what, call.start, bound, ctr, requests});
        return call;
    }

    // Ends a call; false (and a failure noted) when it overstayed its bound.
    bool EndCall(Call& call, bvt_status status)
    {
        call.end = Clock::now();
        std::unique_lock<std::mutex> lock(m_callsMutex);
        // Known before the call counts as ended: a command that failed so
        // holds its controller's next one.
        if (status == BVT_E_REQUEST_TIMEOUT && call.ctr != kNone)
            m_failedAt[call.ctr] = call.end;
        auto it = m_calls.find(call.id);
        const CallRecord c = it->second;
        m_calls.erase(it);
        lock.unlock();
        Note("ends " + c.what + ": " + std::to_string(status));
        lock.lock();
        const auto took = call.end - c.start;
        const double ratio = static_cast<double>(Ms(took)) / static_cast<double>(c.bound.count());
        if (ratio > m_worstRatio)
        {
            m_worstRatio = ratio;
            m_worstCall = c.what + " took " + std::to_string(Ms(took)) + " ms of its bound " +
                          std::to_string(c.bound.count()) + " ms";
        }
        lock.unlock();
        if (m_mode == Mode::Recovery && call.ctr != kNone && m_ctrs[call.ctr].flaky)
            CheckAnsweringAgain(call, status);
        if (took > c.bound)
        {
            Fail(c.what + " took " + std::to_string(Ms(took)) + " ms, over its bound of " +
                 std::to_string(c.bound.count()) + " ms");
            return false;
        }
        return true;
    }

    size_t CallsInFlight()
    {
        std::lock_guard<std::mutex> lock(m_callsMutex);
        return m_calls.size();
    }

    // What the callers do, in the library's log when it is kept.
    void Note(const std::string& text)
    {
        if (m_logging)
            m_log.Note(text);
    }

    // Seconds since the run's start, as the log's entries count them.
    double RunTime(Clock::time_point t = Clock::now()) const
    {
        return std::chrono::duration<double>(t - m_log.Start()).count();
    }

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
        // The log of the first failure, while the ring still holds what led
        // to it (a long run's end keeps only its last minutes).
        if (m_failures.size() == 1)
            WriteLog();
    }

    // The library's log to BVT_RANDOM_LOG, when it is kept.
    void WriteLog()
    {
        m_logWritten = true;
        if (const char* path = std::getenv("BVT_RANDOM_LOG"))
            m_log.Write(path);
    }

    // Once per run: stacks and log, the moment something hangs.
    void Diagnose(const std::string& why)
    {
        if (m_diagnosed.exchange(true))
            return;
        std::printf("---- %s: every thread's stack\n", why.c_str());
        DumpStacks();
        WriteLog();
    }

    // Watches the calls in flight: one that overstays its bound, and a line
    // that stays silent while calls wait, are failures found while they last.
    void Watch()
    {
        // (A controller left alone waits until the bound of its last
        // request, and a request that any reply answers until nothing is
        // owed: the line has no reason to be silent longer.)
        const milliseconds gapBound = kBoundTimeouts * m_t + 700ms;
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

    // A sleep that ends early when the run stops.
    void Nap(milliseconds d)
    {
        const auto until = Clock::now() + d;
        while (!m_stop.load() && Clock::now() < until)
            std::this_thread::sleep_for(std::min<Clock::duration>(20ms, until - Clock::now()));
    }

    // ---- what a result may be

    bool Advanced() const { return GetParam() == Format::Advanced; }

    // Whether a converter reconnect overlapped [s, e].
    bool Reconnected(Clock::time_point s, Clock::time_point e)
    {
        std::lock_guard<std::mutex> lock(m_callsMutex);
        for (const auto& [from, to] : m_reconnects)
            if (from <= e && to >= s)
                return true;
        return false;
    }

    bool Allowed(const Call& call, bvt_status st)
    {
        switch (st)
        {
        case BVT_OK:
        case BVT_E_REQUEST_TIMEOUT:
        case BVT_E_BAD_RESPONSE: return true;
        case BVT_E_NO_CONTROLLER: return Advanced() && call.ctr != kNone && m_ctrs[call.ctr].unplugged;
        case BVT_E_ABORT: return call.cancelled || call.closed;
        case BVT_E_CONNECTION:
        case BVT_E_CONNECTION_LOST: return Reconnected(call.start, call.end);
        default: return false;
        }
    }

    void CheckStatus(const Call& call, bvt_status st)
    {
        {
            std::lock_guard<std::mutex> lock(m_failMutex);
            ++m_statuses[st];
        }
        ++m_callsEnded;
        if (!Allowed(call, st))
            Fail(call.what + " ended with status " + std::to_string(st) + " (" + bvt_get_error_text(st) + ")");
    }

    // A result that is not what was asked: forgiven only as the header
    // allows (ChaosLine::Forgives), counted; else a failure. `came`, `asked`:
    // what the result holds and what was asked for ("keys <cell>", "line
    // <n>", "lock <bank>").
    void WrongResult(const Call& call, size_t cameFrom, const std::string& came, const std::string& asked)
    {
        const int why =
            cameFrom < m_ctrs.size() ? m_chaos->Forgives(call.ctr, asked, cameFrom, came, call.start, call.end) : 0;
        const std::string text = call.what + ": got " +
                                 (cameFrom < m_ctrs.size() ? "C" + std::to_string(m_ctrs[cameFrom].serial) : "?") +
                                 " " + came + " for " + asked;
        if (why != 0)
        {
            ++m_forgiven[why - 1];
            Note("forgiven (" + std::to_string(why) + "): " + text);
            return;
        }
        const Clock::time_point from = call.start - kBoundTimeouts * m_t;
        Fail(text + (Reconnected(from, call.end) ? " (the converter reconnected meanwhile)" : ""));
        if (m_wrongShown++ < 10)
            std::printf("  the line from %.3f s (call %.3f-%.3f s):%s\n", RunTime(from), RunTime(call.start),
                        RunTime(call.end),
                        m_chaos->Describe(call.ctr, cameFrom, from, call.end, m_log.Start()).c_str());
        std::fflush(stdout);
    }

    // The controller whose key tag this is (m_ctrs.size() when none).
    size_t CtrOfTag(uint8_t tag) const
    {
        for (size_t i = 0; i < m_ctrs.size(); ++i)
            if (m_ctrs[i].tag == tag)
                return i;
        return m_ctrs.size();
    }

    // True when every piece is the one asked for.
    bool CheckKeys(const Call& call, size_t first, const bvt_key* keys, size_t count)
    {
        bool own = true;
        for (size_t p = 0; p < count; p += late::kPiece)
        {
            const size_t n = std::min(late::kPiece, count - p);
            bool good = true;
            for (size_t i = 0; i < n; ++i)
            {
                const bvt_key want = late::KeyOf(m_ctrs[call.ctr].tag, first + p + i);
                good = good && std::memcmp(keys[p + i].number.bytes, want.number.bytes, 6) == 0;
            }
            if (good)
                continue;
            own = false;
            const uint8_t* b = keys[p].number.bytes;
            const size_t cell = static_cast<size_t>(b[1] | b[5] << 8);
            WrongResult(call, CtrOfTag(b[0]), "keys " + std::to_string(cell), "keys " + std::to_string(first + p));
        }
        return own;
    }

    // Whether an asynchronous command has ended, and its status.
    static bool Ended(bvt_handle cmd, bvt_status* st = nullptr)
    {
        bvt_status s = BVT_E_PENDING;
        const bool ended = bvt_command_get_status(cmd, &s) == BVT_OK && s != BVT_E_PENDING;
        if (st)
            *st = s;
        return ended;
    }

    // The end of an asynchronous key read: status and keys checked.
    bvt_status EndRead(Call& call, bvt_handle cmd, size_t first, size_t count)
    {
        bvt_status st = BVT_E_PENDING;
        WaitUntil([&] { return Ended(cmd, &st); }, std::chrono::hours(1));
        EndCall(call, st);
        CheckStatus(call, st);
        const bvt_key* keys = nullptr;
        size_t got = 0;
        if (bvt_controller_end_read_keys(cmd, &keys, &got) == BVT_OK && keys)
            CheckKeys(call, first, keys, st == BVT_OK ? count : std::min(got, count));
        else if (st == BVT_OK)
            Fail(call.what + ": no keys from end_read_keys");
        return st;
    }

    // The line's first byte of each piece of `count` cells from `first`
    // (`asks`: "keys" or "write") of the call, whose requests are its own.
    std::map<size_t, FrameRec> FirstOfPieces(const Call& call, const char* asks, size_t first, size_t count,
                                             Clock::time_point until)
    {
        std::map<size_t, FrameRec> out;
        for (size_t cell = first; cell < first + count; cell += late::kPiece)
        {
            const auto v =
                m_chaos->Requests(call.ctr, std::string(asks) + " " + std::to_string(cell), call.start, until);
            if (!v.empty())
                out[cell] = v.front();
        }
        return out;
    }

    // Nothing of a command starts on the line after its cancel or its
    // handle's close returned at `stoppedAt`: a piece whose first byte the
    // line saw more than half a time-out later (what the bytes may take from
    // the library to the line) was sent after it.
    void CheckNothingAfter(const Call& call, const char* asks, size_t first, size_t count, Clock::time_point stoppedAt,
                           Clock::time_point until, const char* how)
    {
        for (const auto& [cell, f] : FirstOfPieces(call, asks, first, count, until))
            if (f.at > stoppedAt + m_t / 2)
                Fail(call.what + ": its piece at cell " + std::to_string(cell) + " went on the line " +
                     std::to_string(Ms(f.at - stoppedAt)) + " ms after the " + how + " returned");
    }

    // ---- the callers

    // A controller a caller may ask: any but one switched off (defaults).
    size_t PickCtr(Rng& rng)
    {
        for (;;)
        {
            const size_t c = Pick(rng, m_ctrs.size());
            if (static_cast<int>(c) != m_off.load())
                return c;
        }
    }

    void ReadKeys(Rng& rng, size_t ctr)
    {
        const size_t pieces = 1 + Pick(rng, 3);
        ReadKeys(ctr, Pick(rng, kPieces - pieces + 1) * late::kPiece, pieces * late::kPiece);
    }

    // A blocking key read, checked; the call for its time.
    Call ReadKeys(size_t ctr, size_t first, size_t count, const std::string& why = "", bvt_status* status = nullptr)
    {
        Call call = BeginCall("read_keys(C" + std::to_string(m_ctrs[ctr].serial) + ", " + std::to_string(first) + ", " +
                                  std::to_string(count) + ")" + why,
                              ctr, count / late::kPiece + kConnectRequests);
        std::vector<bvt_key> keys(count);
        size_t done = 0;
        const bvt_status st = bvt_controller_read_keys(m_ctrs[ctr].h, 0, first, keys.data(), count, &done);
        EndCall(call, st);
        CheckStatus(call, st);
        if (st == BVT_OK && m_ctrs[ctr].late)
            ++m_lateReads;
        CheckKeys(call, first, keys.data(), st == BVT_OK ? count : std::min(done, count));
        if (status)
            *status = st;
        return call;
    }

    void ReadLines(size_t ctr)
    {
        Call call =
            BeginCall("read_lines(C" + std::to_string(m_ctrs[ctr].serial) + ")", ctr, kLines + kConnectRequests);
        char text[256] = {};
        size_t size = sizeof text;
        const bvt_status st = bvt_controller_read_lines(m_ctrs[ctr].h, text, &size);
        EndCall(call, st);
        CheckStatus(call, st);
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
            WrongResult(call, from, "line " + std::to_string(which), "line " + std::to_string(n));
        }
    }

    void ReadLockTimes(Rng& rng, size_t ctr)
    {
        const auto bank = static_cast<uint8_t>(Pick(rng, 2));
        Call call =
            BeginCall("read_lock_times(C" + std::to_string(m_ctrs[ctr].serial) + ", bank " + std::to_string(bank) + ")",
                      ctr, 1 + kConnectRequests);
        uint16_t t[3] = {};
        bvt_bool wide = 0;
        const bvt_status st = bvt_controller_read_lock_times(m_ctrs[ctr].h, bank, &t[0], &t[1], &t[2], &wide);
        EndCall(call, st);
        CheckStatus(call, st);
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
        WrongResult(call, from, "lock " + std::to_string(cameBank), "lock " + std::to_string(bank));
    }

    // The configuration image: another command than the memory reads, on
    // the same channel.
    void ReadConfiguration(size_t ctr)
    {
        Call call =
            BeginCall("read_configuration(C" + std::to_string(m_ctrs[ctr].serial) + ")", ctr, 1 + kConnectRequests);
        uint8_t image[256] = {};
        size_t size = sizeof image;
        const bvt_status st = bvt_controller_read_configuration(m_ctrs[ctr].h, image, &size);
        EndCall(call, st);
        CheckStatus(call, st);
        const Bytes got(image, image + std::min(size, sizeof image));
        if (st != BVT_OK || got == ConfigImage(m_ctrs[ctr].serial))
            return;
        size_t from = m_ctrs.size();
        for (size_t c = 0; c < m_ctrs.size(); ++c)
            if (got == ConfigImage(m_ctrs[c].serial))
                from = c;
        WrongResult(call, from, "configuration", "configuration");
    }

    // Whom a blocking caller asks, and how: a controller of its own (kNone:
    // any it may), one piece at a time (the first again and again), back to
    // back.
    struct Role
    {
        size_t ctr = kNone;
        bool piece = false;
        bool sameKeys = false;
        bool backToBack = false;
    };

    // A blocking caller: reads until the run ends.
    void Caller(uint64_t seed, Role role)
    {
        Rng rng(seed);
        while (!m_stop.load())
        {
            const size_t ctr = role.ctr != kNone ? role.ctr : PickCtr(rng);
            const size_t op = m_mode == Mode::Delays ? 0 : Pick(rng, 5);
            if (role.sameKeys)
                ReadKeys(ctr, 0, late::kPiece, ", the same keys again");
            else if (role.piece)
                ReadKeys(ctr, Pick(rng, kPieces) * late::kPiece, late::kPiece);
            else if (op <= 1)
                ReadKeys(rng, ctr);
            else if (op == 2)
                ReadLines(ctr);
            else if (op == 3)
                ReadLockTimes(rng, ctr);
            else
                ReadConfiguration(ctr);
            if (!role.backToBack)
                Pause(rng);
        }
    }

    // A caller's pause between two calls: now and then the queue runs dry,
    // and the worker's periodic work (clock polls, the automatic scan)
    // comes between the commands.
    void Pause(Rng& rng) { Nap(Between(rng, 0ms, m_mode == Mode::Defaults ? m_t / 3 : 8 * m_t)); }

    // Message 0 of the run's controller handles, by command handle.
    static void OnMessage(bvt_controller_msg msg, const void* data, void* user)
    {
        auto* self = static_cast<RandomTest*>(user);
        if (msg != BVT_CTR_MSG_COMMAND_FINISHED)
            return;
        std::lock_guard<std::mutex> lock(self->m_messageMutex);
        self->m_finished.insert(data);
    }
    bool GotFinished(bvt_handle cmd)
    {
        std::lock_guard<std::mutex> lock(m_messageMutex);
        return m_finished.count(cmd) != 0;
    }
    void CloseCommand(bvt_handle cmd)
    {
        {
            std::lock_guard<std::mutex> lock(m_messageMutex);
            m_finished.erase(cmd);
        }
        bvt_close_handle(cmd);
    }

    // An asynchronous caller: key reads and (not in the delays mode) key
    // writes of what the cells hold, half of them cancelled at a random
    // moment, at the gate or on the line.
    void AsyncCaller(uint64_t seed)
    {
        Rng rng(seed);
        size_t again = kNone;  // a controller whose write has just failed
        while (!m_stop.load())
        {
            // After a write that failed, now and then another write to that
            // controller at once, cancelled soon: it waits while the
            // controller is left alone after the failed one.
            const bool atTheGate = again != kNone && Chance(rng, 0.5);
            const size_t ctr = atTheGate ? again : PickCtr(rng);
            const bool write = atTheGate || (m_mode == Mode::Chaos && Chance(rng, 0.4));
            const size_t pieces = 1 + Pick(rng, 3);
            const bool oneKey = write && Chance(rng, 0.25);
            const size_t first =
                oneKey ? Pick(rng, kPieces * late::kPiece) : Pick(rng, kPieces - pieces + 1) * late::kPiece;
            const size_t count = oneKey ? 1 : pieces * late::kPiece;
            const bool cancel = atTheGate || Chance(rng, 0.5);
            Call call = BeginCall(std::string(write ? "begin_write_keys(C" : "begin_read_keys(C") +
                                      std::to_string(m_ctrs[ctr].serial) + ", " + std::to_string(first) + ", " +
                                      std::to_string(count) + ")" + (cancel ? " cancelled" : ""),
                                  ctr, pieces + kConnectRequests);
            bvt_handle cmd = nullptr;
            const std::vector<bvt_key> keys = KeysOf(m_ctrs[ctr].tag, first, count);
            bvt_status st = write
                                ? bvt_controller_begin_write_keys(m_ctrs[ctr].h, 0, first, keys.data(), count, 0, &cmd)
                                : bvt_controller_begin_read_keys(m_ctrs[ctr].h, 0, first, count, &cmd);
            if (st != BVT_OK)
            {
                EndCall(call, st);
                Fail(call.what + ": begin gave " + std::to_string(st));
                continue;
            }
            if (cancel)
            {
                const auto at = Clock::now() + Between(rng, 0ms, (atTheGate ? 2 : 4) * m_t);
                WaitUntil([&] { return Ended(cmd) || Clock::now() >= at; }, std::chrono::hours(1));
            }
            if (cancel && !Ended(cmd))
                st = Cancel(rng, call, cmd, write, first, count);
            else if (write)
                st = EndWrite(call, cmd, count);
            else
                st = EndRead(call, cmd, first, count);
            CloseCommand(cmd);
            again = write && st == BVT_E_REQUEST_TIMEOUT ? ctr : kNone;
            if (again == kNone)
                Pause(rng);
        }
    }

    bvt_status EndWrite(Call& call, bvt_handle cmd, size_t count)
    {
        bvt_status st = BVT_E_PENDING;
        WaitUntil([&] { return Ended(cmd, &st); }, std::chrono::hours(1));
        EndCall(call, st);
        CheckStatus(call, st);
        size_t done = 0;
        if (bvt_controller_end_write_keys(cmd, &done) != BVT_OK)
            Fail(call.what + ": no end_write_keys");
        else if (st == BVT_OK && done != count)
            Fail(call.what + ": 0 with " + std::to_string(done) + " keys done");
        return st;
    }

    // Cancels a pending command, then follows it: its status stays what the
    // cancel left until a command of the same controller queued after the
    // cancel has ended (the worker is done with it then); a cancelled
    // command gets no message 0, and a write sends no piece after the cancel
    // and counts as done no more than reached the controller.
    bvt_status Cancel(Rng& rng, Call& call, bvt_handle cmd, bool write, size_t first, size_t count)
    {
        Note("cancels " + call.what);
        call.cancelled = true;
        bvt_command_cancel(cmd);
        const Clock::time_point cancelled = Clock::now();
        bvt_status left = BVT_E_PENDING;
        Ended(cmd, &left);
        EndCall(call, left);
        if (left == BVT_E_PENDING)
            Fail(call.what + ": still pending after bvt_command_cancel returned");
        const size_t nextFirst = Pick(rng, kPieces) * late::kPiece;
        Call next = BeginCall("begin_read_keys(C" + std::to_string(m_ctrs[call.ctr].serial) + ", " +
                                  std::to_string(nextFirst) + ", 6) after a cancel",
                              call.ctr, 1 + kConnectRequests);
        bvt_handle after = nullptr;
        if (bvt_controller_begin_read_keys(m_ctrs[call.ctr].h, 0, nextFirst, late::kPiece, &after) != BVT_OK)
        {
            Fail(next.what + ": begin failed");
            return left;
        }
        bvt_status now = left;
        while (!Ended(after))
        {
            Ended(cmd, &now);
            if (now != left)
                break;
            std::this_thread::sleep_for(1ms);
        }
        Ended(cmd, &now);
        ++m_cancelsFollowed;
        if (now != left)
            Fail(call.what + ": status " + std::to_string(left) + " at the cancel, then " + std::to_string(now) +
                 " while the worker was still at it");
        CheckStatus(call, now);
        if (left == BVT_E_ABORT && GotFinished(cmd))
            Fail(call.what + ": message 0 for a cancelled command");
        EndRead(next, after, nextFirst, late::kPiece);
        CloseCommand(after);
        if (!write)
        {
            const bvt_key* keys = nullptr;
            size_t got = 0;
            if (bvt_controller_end_read_keys(cmd, &keys, &got) == BVT_OK && keys)
                CheckKeys(call, first, keys, now == BVT_OK ? count : std::min(got, count));
            return now;
        }
        CheckNothingAfter(call, "write", first, count, cancelled, next.end, "cancel");
        size_t done = 0;
        const size_t reached =
            std::min(count, FirstOfPieces(call, "write", first, count, next.end).size() * late::kPiece);
        if (bvt_controller_end_write_keys(cmd, &done) != BVT_OK)
            Fail(call.what + ": no end_write_keys");
        else if (done > reached || (now == BVT_OK && done != count))
            Fail(call.what + ": status " + std::to_string(now) + " with " + std::to_string(done) + " keys done, " +
                 std::to_string(reached) + " sent to the controller");
        return now;
    }

    // The attempts option at random every 250 ms: 1 to 3; in the late mode
    // 4 to 7, so that some reads of the late controller wait long enough for
    // their replies and some do not.
    void Options(uint64_t seed)
    {
        Rng rng(seed);
        const uint32_t fewest = m_mode == Mode::Late ? 4 : 1;
        while (!m_stop.load())
        {
            const auto attempts = static_cast<uint32_t>(fewest + Pick(rng, m_maxAttempts - fewest + 1));
            bvt_options o{0, static_cast<uint32_t>(m_t.count()), attempts};
            bvt_set_options(&o);
            Nap(250ms);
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
            const Bytes junk = m_chaos->MakeJunk();
            if (!junk.empty())
                EmuCvt().SendToHost(junk);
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

    // The converter reconnected now and then while replies are owed: a
    // disconnect and a connect, or a connect with reconnect set. The line
    // keeps its bytes: replies owed on the old link come on the new one.
    void Reconnector(uint64_t seed)
    {
        Rng rng(seed);
        while (!m_stop.load())
        {
            Nap(Between(rng, 1500ms, 5000ms));
            if (m_stop.load())
                return;
            const bool both = Chance(rng, 0.5);
            Call call = BeginCall(both ? "converter disconnect + connect" : "converter connect(reconnect)", kNone,
                                  kReconnectRequests + m_ctrs.size() * kConnectRequests);
            size_t window = 0;
            {
                std::lock_guard<std::mutex> lock(m_callsMutex);
                window = m_reconnects.size();
                m_reconnects.emplace_back(call.start, kNever);
            }
            bvt_status st = BVT_OK;
            if (both)
            {
                st = bvt_converter_disconnect(Cvt());
                if (st != BVT_OK)
                    Fail(call.what + ": disconnect gave " + std::to_string(st));
                st = bvt_converter_connect(Cvt(), 0);
            }
            else
            {
                st = bvt_converter_connect(Cvt(), 1);
            }
            // The run needs its converter: a connect that failed is tried
            // again (the watchdog bounds it). A connect whose own attempt
            // failed (chaos on the identification) may be followed at once by
            // another command's attempt that connects: what counts is the
            // connection.
            auto connected = [&] {
                bvt_connection_status c = BVT_DISCONNECTED;
                return bvt_converter_get_connection_status(Cvt(), &c) == BVT_OK && c == BVT_CONNECTED;
            };
            if (st != BVT_OK && connected())
            {
                Note(call.what + " gave " + std::to_string(st) + " and connected");
                ++m_connectedWithError;
                st = BVT_OK;
            }
            for (int i = 0; st != BVT_OK && i < 20; ++i)
            {
                Note(call.what + " gave " + std::to_string(st) + ", connecting again");
                st = bvt_converter_connect(Cvt(), 0);
                if (st != BVT_OK && connected())
                    st = BVT_OK;
            }
            EndCall(call, st);
            if (st != BVT_OK)
                Fail(call.what + ": the converter does not connect again (" + std::to_string(st) + ")");
            ++m_reconnectsDone;
            std::lock_guard<std::mutex> lock(m_callsMutex);
            m_reconnects[window].second = Clock::now();
        }
    }

    // ---- handle calls and closes

    static void NoMessage(bvt_controller_msg, const void*, void*) {}

    // One handle call made while `holder`, a read whose request the line saw
    // at `onLine` and whose reply it holds back 2.2 time-outs, waits: it
    // returns 0, and returns while the read is still pending.
    void HandleCall(Rng& rng, bvt_handle holder, Clock::time_point onLine, std::vector<bvt_handle>& ctrs,
                    std::vector<bvt_handle>& cvts)
    {
        const size_t ctr = Pick(rng, m_ctrs.size());
        bvt_handle h = nullptr;
        bvt_status st = BVT_OK;
        std::string what;
        bool cvt = false;
        const auto start = Clock::now();
        switch (Pick(rng, 7))
        {
        case 0:
            what = "bvt_get_converter";
            st = bvt_get_converter(m_portType, m_portName.c_str(), &h);
            cvt = true;
            break;
        case 1:
            what = "bvt_converter_get_controller";
            st = bvt_converter_get_controller(Cvt(), BVT_CTR_MODEL_Q4T_NET, m_ctrs[ctr].serial, &h);
            break;
        case 2:
            what = "bvt_clone_handle";
            st = bvt_clone_handle(m_ctrs[ctr].h, &h);
            break;
        case 3:
        {
            std::vector<bvt_handle>& from = ctrs.empty() || (!cvts.empty() && Chance(rng, 0.3)) ? cvts : ctrs;
            if (from.empty())
                return;
            const size_t i = Pick(rng, from.size());
            what = &from == &ctrs ? "bvt_close_handle (controller)" : "bvt_close_handle (converter)";
            st = bvt_close_handle(from[i]);
            from.erase(from.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
        case 4:
            what = "bvt_controller_get_converter";
            st = bvt_controller_get_converter(m_ctrs[ctr].h, &h);
            cvt = true;
            break;
        case 5:
        {
            what = "bvt_controller_get_options + set_options";
            bvt_controller_options o{};
            st = bvt_controller_get_options(m_ctrs[ctr].h, &o);
            if (st == BVT_OK)
                st = bvt_controller_set_options(m_ctrs[ctr].h, &o);
            break;
        }
        case 6:
            if (ctrs.empty())
                return;
            what = "bvt_controller_set_message_callback";
            st = bvt_controller_set_message_callback(ctrs[Pick(rng, ctrs.size())], &RandomTest::NoMessage, nullptr);
            break;
        }
        if (st != BVT_OK)
            Fail(what + " gave " + std::to_string(st));
        if (h)
            (cvt ? cvts : ctrs).push_back(h);
        CheckWaitedNot(what, start, holder, onLine);
    }

    // A call that puts nothing on the line returned before `holder` ended.
    // True when `holder` still waits.
    bool CheckWaitedNot(const std::string& what, Clock::time_point start, bvt_handle holder, Clock::time_point onLine)
    {
        const auto end = Clock::now();
        ++m_handleCalls;
        bvt_status st = BVT_E_PENDING;
        if (!Ended(holder, &st))
            return true;
        if (st == BVT_E_CONNECTION || st == BVT_E_CONNECTION_LOST || Reconnected(onLine, end))
            return false;
        // Its reply held 2.2 time-outs and its time-out one, the read cannot
        // end within half a time-out of its request but by taking what is not
        // its own.
        if (end < onLine + m_t / 2)
            Fail("the read holding the line ended with status " + std::to_string(st) + " only " +
                 std::to_string(Ms(end - onLine)) + " ms after its request went on the line, before its time-out");
        else
            Fail(what + " returned only after the read on the line had ended (status " + std::to_string(st) +
                 "; its request went on the line " + std::to_string(Ms(start - onLine)) +
                 " ms before the call, which took " + std::to_string(Ms(end - start)) + " ms): it waited for the line");
        return false;
    }

    // A blocking read of the victim cells on a handle of its own that is
    // closed while the read waits.
    struct Victim
    {
        Call call;
        bvt_handle h = nullptr;
        std::atomic<pid_t> tid{0};
        std::atomic<int> phase{0};  // 1 calling, 2 returned
        bvt_status st = BVT_E_PENDING;
        std::vector<bvt_key> keys = std::vector<bvt_key>(kVictimCount);
        size_t done = 0;
        std::thread thread;
    };

    void StartVictim(Victim& v, size_t ctr, bvt_handle h, const char* where)
    {
        v.h = h;
        v.call = BeginCall("read_keys(a second handle of C" + std::to_string(m_ctrs[ctr].serial) + ", " +
                               std::to_string(kVictimFirst) + ", " + std::to_string(kVictimCount) + ") closed " + where,
                           ctr, 2 + kConnectRequests);
        v.call.closed = true;
        v.thread = std::thread([&v] {
            v.tid = ::gettid();
            v.phase = 1;
            v.st = bvt_controller_read_keys(v.h, 0, kVictimFirst, v.keys.data(), kVictimCount, &v.done);
            v.phase = 2;
        });
        WaitUntil([&] { return v.phase.load() >= 1; }, std::chrono::hours(1));
    }

    // The blocked caller of the closed handle: 6, 0 only when its pieces had
    // been answered before the close began; nothing of it went on the line
    // after the close.
    void EndVictim(Victim& v, Clock::time_point closeStart, Clock::time_point closeEnd)
    {
        v.thread.join();
        EndCall(v.call, v.st);
        CheckStatus(v.call, v.st);
        ++m_closes;
        CheckNothingAfter(v.call, "keys", kVictimFirst, kVictimCount, closeEnd, v.call.end, "close");
        // (A result taken from another request's reply may be complete before
        // its own replies come: the wrong result is the failure then.)
        const bool own = CheckKeys(v.call, kVictimFirst, v.keys.data(),
                                   v.st == BVT_OK ? kVictimCount : std::min(v.done, kVictimCount));
        if (v.st == BVT_OK && own)
            for (size_t cell = kVictimFirst; cell < kVictimFirst + kVictimCount; cell += late::kPiece)
            {
                Clock::time_point answered = kNever;
                for (const FrameRec& f :
                     m_chaos->Requests(v.call.ctr, "keys " + std::to_string(cell), v.call.start, v.call.end))
                    answered = std::min(answered, f.sent);
                if (answered > closeStart)
                    Fail(v.call.what + ": 0 though the reply to its piece at cell " + std::to_string(cell) +
                         " left the line only after the close began");
            }
    }

    // Handle calls while a read waits on the line, and a close of a handle
    // whose blocking read waits at the gate behind it; or a close of one
    // whose read is on the line.
    void HandleCalls(uint64_t seed)
    {
        Rng rng(seed);
        std::vector<bvt_handle> ctrs, cvts;
        while (!m_stop.load())
        {
            Pause(rng);
            const size_t s = Pick(rng, 2);  // a controller that answers
            Call call = BeginCall("begin_read_keys(C" + std::to_string(m_ctrs[s].serial) + ", " +
                                      std::to_string(kSentinelFirst) + ", 6) holding the line",
                                  s, 1 + kConnectRequests);
            bvt_handle holder = nullptr;
            if (bvt_controller_begin_read_keys(m_ctrs[s].h, 0, kSentinelFirst, late::kPiece, &holder) != BVT_OK)
            {
                Fail(call.what + ": begin failed");
                return;
            }
            const std::string asks = "keys " + std::to_string(kSentinelFirst);
            Clock::time_point onLine = kNever;
            WaitUntil(
                [&] {
                    const auto v = m_chaos->Requests(s, asks, call.start, kNever);
                    if (!v.empty())
                        onLine = v.front().at;
                    return !v.empty() || Ended(holder);
                },
                std::chrono::hours(1));
            if (onLine != kNever && !Ended(holder))
            {
                for (size_t i = 0, n = 1 + Pick(rng, 3); i < n && Clock::now() < onLine + m_t / 4; ++i)
                    HandleCall(rng, holder, onLine, ctrs, cvts);
                if (Chance(rng, 0.5) && Clock::now() < onLine + m_t / 4)
                    CloseAtTheGate(rng, holder, onLine);
            }
            EndRead(call, holder, kSentinelFirst, late::kPiece);
            CloseCommand(holder);
            if (Chance(rng, 0.3))
                CloseOnTheLine(rng);
        }
        for (bvt_handle h : ctrs)
            bvt_close_handle(h);
        for (bvt_handle h : cvts)
            bvt_close_handle(h);
    }

    // A second handle's blocking read queued behind `holder` (which holds
    // the line), and the handle closed: the read has sent nothing, so its
    // caller returns at once, while `holder` still waits.
    void CloseAtTheGate(Rng& rng, bvt_handle holder, Clock::time_point onLine)
    {
        const size_t v = Pick(rng, 2);
        bvt_handle h = nullptr;
        const auto cloneStart = Clock::now();
        if (bvt_clone_handle(m_ctrs[v].h, &h) != BVT_OK)
        {
            Fail("bvt_clone_handle failed");
            return;
        }
        bool holding = CheckWaitedNot("bvt_clone_handle", cloneStart, holder, onLine);
        Victim victim;
        StartVictim(victim, v, h, "at the gate");
        // Closed a random moment after the call was queued (a close while the
        // call is still coming in would free what the call reads).
        WaitUntil([&] { return victim.phase.load() == 2 || InInfinitePoll(victim.tid.load()); }, std::chrono::hours(1));
        std::this_thread::sleep_for(Between(rng, 0ms, m_t / 10));
        // The order tells something only within a quarter of a time-out of
        // the holder's request (it may time out a whole one after it).
        holding = holding && Clock::now() < onLine + m_t / 4;
        const auto closeStart = Clock::now();
        if (bvt_close_handle(h) != BVT_OK)
            Fail("bvt_close_handle of a handle with a blocked caller failed");
        const auto closeEnd = Clock::now();
        if (holding)
            holding =
                CheckWaitedNot("bvt_close_handle of a handle whose read waits at the gate", closeStart, holder, onLine);
        WaitUntil([&] { return victim.phase.load() == 2 || Ended(holder); }, std::chrono::hours(1));
        bvt_status st = BVT_E_PENDING;
        if (holding && victim.phase.load() != 2 && Ended(holder, &st) && st != BVT_E_CONNECTION &&
            st != BVT_E_CONNECTION_LOST && !Reconnected(onLine, Clock::now()))
            Fail(victim.call.what + ": still blocked when the read on the line ahead of it ended, " +
                 std::to_string(Ms(Clock::now() - closeEnd)) + " ms after the close returned");
        EndVictim(victim, closeStart, closeEnd);
    }

    // A second handle's blocking read, the handle closed while the read is
    // on the line: the piece on the line may be finished, nothing more is
    // sent, and the caller returns within the piece's attempts.
    void CloseOnTheLine(Rng& rng)
    {
        const size_t v = Pick(rng, 2);
        bvt_handle h = nullptr;
        if (bvt_clone_handle(m_ctrs[v].h, &h) != BVT_OK)
        {
            Fail("bvt_clone_handle failed");
            return;
        }
        Victim victim;
        StartVictim(victim, v, h, "on the line");
        const std::string asks = "keys " + std::to_string(kVictimFirst);
        WaitUntil(
            [&] { return victim.phase.load() == 2 || !m_chaos->Requests(v, asks, victim.call.start, kNever).empty(); },
            std::chrono::hours(1));
        std::this_thread::sleep_for(Between(rng, 0ms, m_t));
        const auto closeStart = Clock::now();
        if (bvt_close_handle(h) != BVT_OK)
            Fail("bvt_close_handle of a handle with a blocked caller failed");
        const auto closeEnd = Clock::now();
        const milliseconds bound = kMaxAttempts * m_t + m_t / 2;
        if (!WaitUntil([&] { return victim.phase.load() == 2; }, bound) && !Reconnected(closeStart, Clock::now()))
            Fail(victim.call.what + ": still blocked " + std::to_string(bound.count()) +
                 " ms after the close returned (the piece on the line has at most " + std::to_string(kMaxAttempts) +
                 " attempts)");
        EndVictim(victim, closeStart, closeEnd);
    }

    // ---- the switched-off controller (defaults)

    // One controller at a time switched off and asked at once, each time no
    // other call is in flight (a command queued ahead may wait for its own
    // controller's hold): the first command to it ends within the attempt
    // already on the line plus its own attempts; a repeat within the hold
    // and its own attempts, each with half a time-out to spare. A read is
    // the first only while no command to it has failed since it was switched
    // off (a caller's read may have been on its way to it then). A round
    // starts when nothing of the one before is owed any more.
    void Switcher(uint64_t seed)
    {
        Rng rng(seed);
        bvt_options o{};
        bvt_get_options(&o);
        const uint32_t attempts = o.request_attempts;
        while (!m_stop.load())
        {
            Nap(kBoundTimeouts * m_t + Between(rng, 0ms, 2 * m_t));
            if (m_stop.load())
                return;
            const size_t s = Pick(rng, m_ctrs.size());
            m_off = static_cast<int>(s);
            EmuCtr(m_ctrs[s].serial).SetFault({line::FaultKind::Silent, -1, -1});
            const auto off = Clock::now();
            Note("switched off C" + std::to_string(m_ctrs[s].serial));
            // The first read while a request to it (its clock poll) is on the
            // line: the case that costs most.
            WaitUntil([&] { return m_stop.load() || m_chaos->FirstRequest(s, off) != kNever; }, 4 * m_t);
            for (int round = 0; round < 2 && !m_stop.load(); ++round)
            {
                WaitUntil([&] { return m_stop.load() || CallsInFlight() == 0; }, 10 * m_t);
                const size_t ahead = CallsInFlight();
                bool first = false;
                {
                    std::lock_guard<std::mutex> lock(m_callsMutex);
                    first = m_failedAt[s] < off;
                }
                const Call call =
                    ReadKeys(s, 0, late::kPiece, first ? ", the first to it switched off" : ", a repeat while off");
                const milliseconds bound = ((first ? 1 : kBoundTimeouts) + attempts) * m_t + m_t / 2;
                const auto took = call.end - call.start;
                m_offReads[first ? 0 : 1].push_back(Ms(took));
                if (took > bound && ahead == 0)
                    Fail(call.what + " took " + std::to_string(Ms(took)) + " ms, over " +
                         std::to_string(bound.count()) + " ms (" +
                         (first ? "the attempt on the line and its own attempts"
                                : "the hold of 6 time-outs and its own attempts") +
                         " and half a time-out)");
            }
            EmuCtr(m_ctrs[s].serial).ClearFault();
            // Back: asked until it answers, so that the next round starts
            // with every controller connected.
            bvt_status st = BVT_E_PENDING;
            for (int i = 0; i < 10 && st != BVT_OK && !m_stop.load(); ++i)
                ReadKeys(s, 0, late::kPiece, ", switched on again", &st);
            m_off = -1;
        }
    }

    // ---- a controller that answers again (recovery)

    // The returning controller silent for 3-10 time-outs while its callers
    // keep reading it, then answering every request at once for long enough
    // that the bound and its attempts pass and a few of its commands follow.
    void Returner(uint64_t seed)
    {
        Rng rng(seed);
        const Device& c = *std::find_if(m_ctrs.begin(), m_ctrs.end(), [](const Device& d) { return d.flaky; });
        auto spell = [this](Clock::time_point back) {
            std::lock_guard<std::mutex> lock(m_spellMutex);
            if (!m_spells.empty() && m_spells.back().until == kNever)
                m_spells.back().until = Clock::now();
            if (back != kNever)
                m_spells.push_back({back, kNever});
        };
        spell(Clock::now());
        while (!m_stop.load())
        {
            Nap((kBoundTimeouts + m_maxAttempts) * m_t + Between(rng, 4 * m_t, 12 * m_t));
            if (m_stop.load())
                return;
            spell(kNever);
            EmuCtr(c.serial).SetFault({line::FaultKind::Silent, -1, -1});
            Note("C" + std::to_string(c.serial) + " silent");
            Nap(Between(rng, 3 * m_t, 10 * m_t));
            EmuCtr(c.serial).ClearFault();
            spell(Clock::now());
            Note("C" + std::to_string(c.serial) + " answers again");
        }
    }

    // A call of the returning controller made while it answered every
    // request at once: it ends 0, within one wait of the bound (and half a
    // time-out), and, once the bound and its attempts have passed since the
    // controller answered again, at line speed: no wait of a time-out in it
    // (0.8 of one between its start, the requests the line saw meanwhile and
    // its end).
    void CheckAnsweringAgain(const Call& call, bvt_status st)
    {
        Clock::time_point back = kNever;
        {
            std::lock_guard<std::mutex> lock(m_spellMutex);
            for (const Spell& sp : m_spells)
                if (sp.back <= call.start && call.end < sp.until)
                    back = sp.back;
        }
        if (back == kNever)
            return;
        char since[48];
        std::snprintf(since, sizeof since, " (its controller answers again since %.3f s)", RunTime(back));
        ++m_againCalls;
        if (st != BVT_OK)
            Fail(call.what + " ended with status " + std::to_string(st) + since);
        const auto took = call.end - call.start;
        {
            std::lock_guard<std::mutex> lock(m_spellMutex);
            m_longestAgain = std::max(m_longestAgain, Ms(took));
        }
        if (took > kBoundTimeouts * m_t + m_t / 2)
            Fail(call.what + " took " + std::to_string(Ms(took)) + " ms, more than one wait of the bound" + since);
        if (call.start < back + (kBoundTimeouts + m_maxAttempts) * m_t)
            return;
        ++m_lineSpeedCalls;
        const auto gap = m_chaos->LongestGap(call.start, call.end);
        {
            std::lock_guard<std::mutex> lock(m_spellMutex);
            m_longestWait = std::max(m_longestWait, Ms(gap));
        }
        if (gap > m_t * 8 / 10)
            Fail(call.what + ": a wait of " + std::to_string(Ms(gap)) + " ms in it, not at line speed" + since);
    }

    // ---- setting up

    void SetUpRun()
    {
        const Format format = GetParam();
        m_mode = RunMode();
        // The checks give the library and the test's own threads a fraction
        // of a time-out beyond each bound; under a sanitizer on a busy
        // machine the threads' turns come late by that much.
#if defined(BVT_SANITIZER_TSAN) || defined(BVT_SANITIZER_ASAN)
        const uint64_t kDefaultT = m_mode == Mode::Defaults ? 3000 : 400;
#else
        const uint64_t kDefaultT = m_mode == Mode::Defaults                         ? 3000
                                   : m_mode == Mode::Delays || m_mode == Mode::Late ? 100
                                                                                    : 150;
#endif
        m_t = milliseconds(EnvNumber("BVT_RANDOM_TIMEOUT", kDefaultT));
        m_seconds = std::chrono::seconds(EnvNumber("BVT_RANDOM_SECONDS", m_mode == Mode::Defaults ? 120 : 15));
        m_seed = EnvNumber("BVT_RANDOM_SEED", std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32));
        std::printf("%s, %s mode: seed %llu (BVT_RANDOM_SEED=%llu repeats it), time-out %lld ms, %lld s\n",
                    ctremu::FormatName(format), ModeName(m_mode), static_cast<unsigned long long>(m_seed),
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

        // Chaos: four controllers: two that always answer (one of them
        // without polls, and with replies later than the bound now and
        // then), one silent now and then, one unplugged. Delays: three that
        // answer, keep their clock polls and may be late. Defaults: four
        // that answer and keep the library's polls, one switched off at a
        // time.
        const bool chaos = m_mode == Mode::Chaos;
        const size_t n = chaos || m_mode == Mode::Defaults ? 4 : 3;
        m_failedAt.assign(n, Clock::time_point{});
        m_maxAttempts = chaos || m_mode == Mode::Delays ? kMaxAttempts : m_mode == Mode::Late ? 7 : 2;
        for (size_t i = 0; i < n; ++i)
        {
            Device c{kFirstSerial + static_cast<int>(i), static_cast<uint8_t>(0x40 + i)};
            c.polls = !chaos || i != 1;
            c.flaky = (chaos || m_mode == Mode::Recovery) && i == 2;
            c.unplugged = chaos && i == 3;
            c.late = m_mode == Mode::Delays || ((chaos || m_mode == Mode::Late) && i == 1);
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
            c.configImage = ConfigImage(m_ctrs[i].serial);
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
            cvt.SetLineOutlivesLinks(true);
        };
        ASSERT_NO_FATAL_FAILURE(Start(cfg));
        bvt_converter_info info{};
        ASSERT_EQ(bvt_converter_get_info(Cvt(), &info), BVT_OK);
        m_portType = info.port_type;
        m_portName = info.port_name;

        // Keys, lock times and a connection while everything answers at once.
        for (size_t i = 0; i < n; ++i)
        {
            Device& c = m_ctrs[i];
            c.h = OpenController(BVT_CTR_MODEL_Q4T_NET, c.serial);
            ASSERT_NE(c.h, nullptr);
            if (!c.polls)
                SetCtrOptions(c.h, false, BVT_NO_LIMIT, BVT_NO_LIMIT);
            ASSERT_EQ(bvt_controller_set_message_callback(c.h, &RandomTest::OnMessage, this), BVT_OK);
            ASSERT_EQ(bvt_controller_connect(c.h, 0), BVT_OK);
            for (size_t p = 0; p < kCells; p += late::kPiece)
                ASSERT_NO_FATAL_FAILURE(late::WritePiece(c.h, p, c.tag));
            for (uint8_t bank = 0; bank < 2; ++bank)
                ASSERT_EQ(bvt_controller_write_lock_times(c.h, bank, LockTime(i, bank, 0), LockTime(i, bank, 1),
                                                          LockTime(i, bank, 2), 0),
                          BVT_OK);
        }
        for (const Device& c : m_ctrs)
            if (c.unplugged)
                Line().Unplug(c.serial);
        m_chaos->Start(m_t, m_mode);
    }

    void Run()
    {
        ASSERT_NO_FATAL_FAILURE(SetUpRun());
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
        // Four blocking callers in the chaos mode, three in the others (as
        // the hang was reported with in the delays mode). Recovery: one reads
        // the same keys of the returning controller back to back, one reads
        // anything of it; late: one reads pieces of the late controller back
        // to back, one of any controller.
        std::vector<Role> roles(m_mode == Mode::Chaos ? 4 : 3);
        if (m_mode == Mode::Recovery)
            roles = {{2, false, true, true}, {2}, {}};
        if (m_mode == Mode::Late)
            roles = {{1, true, false, true}, {kNone, true, false, true}, {}};
        for (size_t i = 0; i < roles.size(); ++i)
            spawn([this, i, role = roles[i]] { Caller(m_seed + 1 + i, role); });
        if (m_mode == Mode::Chaos || m_mode == Mode::Delays)
            spawn([this] { AsyncCaller(m_seed + 11); });
        if (m_mode == Mode::Chaos || m_mode == Mode::Delays || m_mode == Mode::Late)
            spawn([this] { Options(m_seed + 12); });
        if (m_mode == Mode::Chaos)
        {
            spawn([this] { Mischief(m_seed + 13); });
            if (!Without("reconnects"))
                spawn([this] { Reconnector(m_seed + 14); });
            spawn([this] { HandleCalls(m_seed + 15); });
        }
        if (m_mode == Mode::Defaults)
            spawn([this] { Switcher(m_seed + 16); });
        if (m_mode == Mode::Recovery)
            spawn([this] { Returner(m_seed + 17); });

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
        Report();
        if (!m_logWritten.load())
            WriteLog();
        size_t calls = 0;
        for (const auto& [st, count] : m_statuses)
            calls += count;
        EXPECT_GE(calls, kEnoughCalls) << "too few calls to say anything";
        // (A check that ran on nothing says nothing.)
        EXPECT_TRUE(m_mode != Mode::Recovery || m_lineSpeedCalls.load() > 0) << "no call checked at line speed";
        EXPECT_TRUE(m_mode != Mode::Late || m_lateReads.load() > 0) << "no read of the late controller ended 0";
        for (const auto& f : m_failures)
            ADD_FAILURE() << f;
    }

    void Report()
    {
        const LineStats s = m_chaos->Stats();
        std::printf("line: %zu requests, %zu replies (%zu due within the time-out, %zu late within the bound, %zu "
                    "later; %zu sent later than the bound), %zu flipped, %zu cut, %zu junk, %zu reply starts, %zu "
                    "held for handle calls\n",
                    s.requests, s.replies, s.inTime, s.lateWithin, s.beyond, s.sentPastBound, s.flipped, s.cut, s.junk,
                    s.starts, s.held);
        std::string statuses;
        for (const auto& [st, count] : m_statuses)
            statuses += " " + std::to_string(st) + ":" + std::to_string(count);
        std::printf("calls by status:%s; wrong results forgiven: %zu late replies taken, %zu own replies taken after "
                    "one\n",
                    statuses.c_str(), m_forgiven[0].load(), m_forgiven[1].load());
        std::printf("cancels followed: %zu; handle calls checked: %zu; handles closed under a blocked caller: %zu; "
                    "converter reconnects: %zu (%zu returned a status though connected)\n",
                    m_cancelsFollowed.load(), m_handleCalls.load(), m_closes.load(), m_reconnectsDone.load(),
                    m_connectedWithError.load());
        for (int round = 0; round < 2; ++round)
            if (!m_offReads[round].empty())
            {
                auto v = m_offReads[round];
                std::sort(v.begin(), v.end());
                std::printf("%s reads of a switched-off controller: %zu, %lld-%lld ms (median %lld)\n",
                            round == 0 ? "first" : "repeat", v.size(), v.front(), v.back(), v[v.size() / 2]);
            }
        if (m_mode == Mode::Recovery)
            std::printf("calls of the returning controller while it answered: %zu (the longest %lld ms), %zu of them "
                        "checked at line speed (the longest wait in one %lld ms)\n",
                        m_againCalls.load(), m_longestAgain, m_lineSpeedCalls.load(), m_longestWait);
        if (m_mode == Mode::Late)
            std::printf("reads of the late controller that ended 0: %zu\n", m_lateReads.load());
        std::printf(
            "worst call: %s (ratio %.2f); longest silence of the line while calls waited: %lld ms (at %.3f s)\n",
            m_worstCall.c_str(), m_worstRatio, static_cast<long long>(m_worstGap.count()), m_worstGapAt);
    }

    Mode m_mode = Mode::Chaos;
    milliseconds m_t{100};
    uint32_t m_maxAttempts = kMaxAttempts;  // the most attempts the run sets
    std::chrono::seconds m_seconds{15};
    uint64_t m_seed = 0;
    std::vector<Device> m_ctrs;
    std::shared_ptr<ChaosLine> m_chaos;
    bvt_port_type m_portType = BVT_PORT_NONE;
    std::string m_portName;
    LogRing m_log;
    bool m_logging = false;

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_stopWatch{false};
    std::atomic<bool> m_diagnosed{false};
    std::atomic<bool> m_logWritten{false};
    bool m_gapFailed = false;
    bool m_overstayFailed = false;
    std::atomic<int> m_off{-1};  // the controller switched off (defaults)

    std::mutex m_callsMutex;
    std::map<size_t, CallRecord> m_calls;
    size_t m_nextCall = 0;
    double m_worstRatio = 0;
    std::string m_worstCall = "none";
    milliseconds m_worstGap{0};
    double m_worstGapAt = 0;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> m_reconnects;
    std::vector<Clock::time_point> m_failedAt;  // each controller's last command that timed out

    std::mutex m_messageMutex;
    std::set<const void*> m_finished;  // commands that got message 0

    std::mutex m_failMutex;
    std::vector<std::string> m_failures;
    std::map<bvt_status, size_t> m_statuses;
    static constexpr size_t kEnoughCalls = 20;
    std::atomic<size_t> m_callsEnded{0};

    std::atomic<size_t> m_forgiven[2] = {0, 0};
    std::atomic<size_t> m_wrongShown{0};
    std::atomic<size_t> m_cancelsFollowed{0}, m_handleCalls{0}, m_closes{0}, m_reconnectsDone{0},
        m_connectedWithError{0};
    std::vector<long long> m_offReads[2];

    // The returning controller's spells of answering at once (recovery):
    // from when it answers again until it falls silent (kNever: still).
    struct Spell
    {
        Clock::time_point back, until;
    };
    std::mutex m_spellMutex;
    std::vector<Spell> m_spells;
    long long m_longestAgain = 0, m_longestWait = 0;
    std::atomic<size_t> m_againCalls{0}, m_lineSpeedCalls{0}, m_lateReads{0};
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
