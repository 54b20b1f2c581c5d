// The world a simulated converter worker lives in: one clock that moves only
// when the worker waits, the events due on it, the converter's line with its
// controllers (the emulator's, tools/emulator) and what the line does to their
// replies, the port the worker reads, and the environment that answers the
// worker's waits (link/CEngineEnv.h). Everything runs on one thread; the same
// seed gives the same run.
#pragma once

#include <chrono>
#include <ctime>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "emu/line/EmulatedLine.h"
#include "emu/line/Frames.h"
#include "link/CEngineEnv.h"
#include "ports/CCvtPort.h"

namespace sim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Us = std::chrono::microseconds;
using Ms = std::chrono::milliseconds;

// The simulated clock and the events due on it, run in the order of their
// time and, at one time, in the order they were made.
class CEvents
{
public:
    CEvents();
    TimePoint Now() const { return m_now; }
    // A count that grows with every step of the run: orders what happens at
    // one time (a cancel before or after a send).
    uint64_t Tick() { return ++m_tick; }
    void At(TimePoint at, std::function<void()> fn);
    void After(Us delay, std::function<void()> fn) { At(m_now + delay, std::move(fn)); }
    TimePoint Next() const;
    // Runs every event due now (events they make for now run too); how many ran.
    size_t RunDue();
    void AdvanceTo(TimePoint at);
    TimePoint Start() const { return m_start; }
    double Seconds(TimePoint at) const { return std::chrono::duration<double>(at - m_start).count(); }
    // The wall clock of the run (the controllers' clocks, the computer's):
    // it starts at a fixed moment, so that a run repeats whenever it runs.
    std::time_t WallTime() const
    {
        return kWallStart +
               static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(m_now - m_start).count());
    }
    static constexpr std::time_t kWallStart = 1781524800;  // mid-June 2026

private:
    struct SEvent
    {
        TimePoint at;
        uint64_t seq;
        std::function<void()> fn;
        bool operator>(const SEvent& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };
    std::priority_queue<SEvent, std::vector<SEvent>, std::greater<SEvent>> m_queue;
    TimePoint m_start;
    TimePoint m_now;
    uint64_t m_seq = 0;
    uint64_t m_tick = 0;
};

enum class Format
{
    Normal,
    Pelso,
    Advanced
};
const char* FormatName(Format f);

// What became of one reply.
enum class Fate
{
    Whole,     // came as the controller sent it
    Garbled,   // one byte flipped
    Cut,       // only its first half came
    Lost,      // never came
    Refused,   // the controller refused the request
    NoAnswer,  // nobody answered at all (a controller switched off, nobody at that address)
    Error,     // an Advanced error line in place of a reply
};

// One request the line decoded, and its reply.
struct SRequest
{
    uint64_t id = 0;
    uint64_t tick = 0;    // when it was handed to the port
    TimePoint sentAt{};   // its first byte left the worker
    TimePoint arrived{};  // its last byte reached the line
    int call = 0;         // the call whose work sent it (0: periodic work)
    emu::line::Request req;
    int domain = 0;  // the order its controller's replies keep
    int ctr = -1;    // index of the controller it is for (-1: none or several)
    Fate fate = Fate::NoAnswer;
    TimePoint delivered{};   // when its reply's last byte came (fate Whole, Garbled, Cut, Refused, Error)
    TimePoint firstByte{};   // ... and its first
    bool pastBound = false;  // its reply came later than the engine's bound
    std::string errorText;   // Advanced error line
    // Key cells a memory read of a key bank carried: cell index -> number.
    std::map<uint32_t, std::array<uint8_t, 6>> cells;
    uint8_t bank = 0;
};

// How one controller's replies go.
struct SCtrFaults
{
    bool on = true;          // switched off: answers nothing
    bool unplugged = false;  // not on the line at all (Advanced: the converter says "no controller")
    double lateShare = 0;    // share of replies that come late
    double lateMax = 0;      // late by up to this many time-outs
    double lateMin = 0;      // ... and at least this many
    double lossShare = 0;
    double garbleShare = 0;
    double cutShare = 0;
    double refuseShare = 0;
    double pastBoundShare = 0;  // share of late replies that come past the engine's bound
};

class CSimPort;

// The converter's line: its controllers, what it does with each request
// (serve it, break or delay the reply), the replies it delivers to the port
// open at the time, and the log of every request.
class CSimLine
{
public:
    CSimLine(CEvents& events, std::mt19937_64& rng, Format format, uint32_t timeoutMs, Us byteTime);

    emu::line::EmulatedLine& Line() { return m_line; }
    Format GetFormat() const { return m_format; }
    std::vector<SCtrFaults>& Faults() { return m_faults; }
    std::vector<emu::line::EmulatedController*>& Ctrs() { return m_ctrs; }
    void AddController(const emu::line::ControllerConfig& config);

    // The worker's bytes: `call` is the call whose work sends them (0: none).
    void HostSends(const uint8_t* data, size_t size, int call);
    void SetPort(CSimPort* port) { m_port = port; }
    CSimPort* Port() const { return m_port; }
    // Junk on the line: bytes no controller sent.
    void Junk(std::vector<uint8_t> bytes);
    // The last whole reply delivered (junk may look like its start).
    const std::vector<uint8_t>& RecentReply() const { return m_recentReply; }
    // The engine's bound on late replies, in time-outs; and the time-out.
    void SetTimeout(uint32_t ms) { m_timeoutMs = ms; }
    uint32_t TimeoutMs() const { return m_timeoutMs; }
    static constexpr double kBound = 6.0;

    const std::deque<SRequest>& Requests() const { return m_requests; }
    const SRequest* Find(uint64_t id) const;
    // The key cells of a controller as the line holds them now (number bytes).
    std::array<uint8_t, 6> Cell(int ctr, uint8_t bank, uint32_t index) const;
    void SetCell(int ctr, uint8_t bank, uint32_t index, const std::array<uint8_t, 6>& number);
    // Past-bound replies of one domain delivered within [from, to].
    bool PastBoundIn(int domain, TimePoint from, TimePoint to) const;
    // Whether a request of this domain that began by `firstSend` and ended
    // by `to` may meet the effect of a past-bound reply: one delivered within
    // [from, to], or an earlier one after which a reply of the domain was on
    // its way at every moment until `firstSend`. (A reply past its bound may
    // be taken for a later request of its key, whose own reply then may be
    // taken for the next one: the shift lasts until the domain's line is
    // quiet once.)
    bool PastBoundReaches(int domain, TimePoint from, TimePoint firstSend, TimePoint to) const;
    // Whether junk or a broken reply came within [from, to].
    bool DirtIn(TimePoint from, TimePoint to) const;
    // The key cells a request reads or writes, from its data.
    static bool KeyRange(const emu::line::Request& r, uint8_t& bank, uint32_t& first, uint32_t& count, bool& write,
                         uint32_t cellSize);

    // Bytes the line kept for the port that is not open now: gone.
    uint64_t Delivered() const { return m_deliveredBytes; }
    uint64_t NextGen() { return ++m_gen; }
    uint8_t Tag(int ctr) const { return static_cast<uint8_t>(0x40 + ctr); }
    bool m_trace = false;

private:
    void _Serve(SRequest& rec, const std::vector<uint8_t>& bytes);
    void _Deliver(SRequest* rec, std::vector<uint8_t> bytes, TimePoint at, int domain, TimePoint sentAt);
    // When bytes that may go at `at` have come whole (they wait for the wire).
    TimePoint _WireSlot(TimePoint at, size_t size);
    int _Target(const emu::line::Request& r) const;
    int _Domain(const emu::line::Request& r) const;
    bool _Chance(double p);

    CEvents& m_events;
    std::mt19937_64& m_rng;
    Format m_format;
    uint32_t m_timeoutMs;
    Us m_byteTime;
    emu::line::EmulatedLine m_line;
    std::vector<emu::line::EmulatedController*> m_ctrs;
    std::vector<SCtrFaults> m_faults;
    emu::line::NormalReader m_normal;
    emu::line::PelsoReader m_pelso;
    emu::line::AdvancedReader m_adv;
    CSimPort* m_port = nullptr;
    std::deque<SRequest> m_requests;
    uint64_t m_nextId = 1;
    TimePoint m_hostWireFree{};  // the wire from the host is busy until then
    std::map<int, TimePoint> m_domainLast;
    // When the wire towards the host carries a reply: one at a time.
    std::vector<std::pair<TimePoint, TimePoint>> m_wireBusy;
    std::vector<std::pair<int, TimePoint>> m_pastBound;
    std::vector<TimePoint> m_dirt;
    uint64_t m_deliveredBytes = 0;
    std::vector<uint8_t> m_recentReply;
    uint64_t m_gen = 0;
};

// The worker's port on the simulated line: bytes out go to the line at once;
// bytes in wait until the worker reads them.
class CSimPort : public CCvtPort
{
public:
    CSimPort(CSimLine& line, std::function<int()> currentCall);
    ~CSimPort() override;
    void Open() override {}
    void Close() override {}
    void SetConfig(uint32_t baud, bool twoStopBits) override
    {
        m_baud = baud;
        m_twoStopBits = twoStopBits;
    }
    bool Send(const void* data, size_t len) override;
    void Clear() override { m_inBuf.clear(); }
    size_t GetInCount() override { return m_inBuf.size() + m_arrived.size(); }
    bool Receive() override;
    bool InputWaiting() override { return !m_arrived.empty(); }
    void ProcessSendEvent() override {}
    void ProcessReceiveEvent() override { Receive(); }
    void ProcessConnectionClosedEvent() override;
    bool CheckConnect() override { return !m_hup; }

    void Arrive(const std::vector<uint8_t>& bytes);
    bool HasInput() const { return !m_arrived.empty(); }
    bool HungUp() const { return m_hup; }
    void HangUp() { m_hup = true; }

private:
    CSimLine& m_line;
    std::function<int()> m_currentCall;
    std::vector<uint8_t> m_arrived;
    bool m_hup = false;
};

// Hooks of the run that drives the world: where the worker waits, and the
// points between its steps.
class ISimDriver
{
public:
    virtual ~ISimDriver() = default;
    // Every look of the worker at the world (a wait, a step): calls end,
    // handles are taken up, and the driver checks what it must.
    virtual void Look() = 0;
    virtual void Step(CEngineEnv::EStep step) = 0;
    // The worker waits with nothing left to happen: the run must end it.
    virtual void Stuck() = 0;
    // The port the worker opens (null: the converter cannot be reached).
    virtual std::unique_ptr<CCvtPort> Open(bvt_converter_info& info) = 0;
};

class CSimEnv : public CEngineEnv
{
public:
    CSimEnv(CEvents& events, CSimLine& line, ISimDriver& driver) : m_events(events), m_line(line), m_driver(driver) {}
    Clock::time_point Now() override { return m_events.Now(); }
    int Poll(pollfd* fds, nfds_t count, int timeoutMs) override;
    void Between(EStep step) override { m_driver.Step(step); }
    std::unique_ptr<CCvtPort> OpenPort(bvt_converter_info& info) override { return m_driver.Open(info); }
    // The worker stuck for good: every wait returns at once from now on.
    bool m_stuck = false;
    // Something may have set the worker's wake event since it was last seen
    // clear (only the run's own doings can): it is looked at again.
    void MayHaveWoken() { m_mayHaveWoken = true; }
    // A busy machine: now and then the worker wakes late, by up to lagMax,
    // with whatever came meanwhile all at once.
    double m_lagShare = 0;
    Us m_lagMax{0};
    std::mt19937_64* m_rng = nullptr;

private:
    CEvents& m_events;
    CSimLine& m_line;
    ISimDriver& m_driver;
    bool m_mayHaveWoken = true;
};

}  // namespace sim
