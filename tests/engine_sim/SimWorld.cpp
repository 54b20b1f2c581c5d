/*
 * Runs a simulated converter on one thread. CEvents holds a clock that moves only when
 * CSimEnv::Poll advances it, and it runs queued callbacks in time order, then in creation order.
 * Worker bytes pass from CSimPort::Send to CSimLine::HostSends. That call decodes them for the
 * format, logs each single request as an SRequest, and schedules _Serve for when the last byte
 * reaches the line. _Serve picks the reply's fate from the controller's SCtrFaults, lets the
 * emulated line answer and renumbers any key cells read; _Deliver then orders the reply within its
 * domain, fits it onto the shared return wire and schedules CSimPort::Arrive. Poll runs due
 * events, lets the driver look, reports wake-event and port readiness, and otherwise jumps the
 * clock ahead.
 */
#include "SimWorld.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "ports/CCvtPortException.h"

namespace sim {

namespace {

// Values KeyRange matches in a request's data: the area byte it requires, the address where key
// cells begin, and two read and two write commands it treats as memory access.
constexpr uint8_t kAreaMain = 0xA0;
constexpr uint32_t kKeyCellsStart = 192;
constexpr uint8_t kMemRead = 2;
constexpr uint8_t kMemWrite = 3;
constexpr uint8_t kMemRead21 = 4;
constexpr uint8_t kMemWrite21 = 5;

}  // namespace

// Returns "?" only for a value outside the enum.
const char* FormatName(Format f)
{
    switch (f)
    {
    case Format::Normal: return "Normal";
    case Format::Pelso: return "Pelso";
    case Format::Advanced: return "Advanced";
    }
    return "?";
}

// ---------------------------------------------------------------- events

CEvents::CEvents() : m_start(TimePoint(std::chrono::hours(1000))), m_now(m_start) {}

// An event scheduled in the past runs at the current time, so the clock never goes backwards. The
// growing sequence number breaks ties, so events at one time run in the order they were scheduled.
void CEvents::At(TimePoint at, std::function<void()> fn)
{
    m_queue.push({std::max(at, m_now), ++m_seq, std::move(fn)});
}

TimePoint CEvents::Next() const
{
    // TimePoint::max() stands for an empty queue; Poll treats it as nothing left to happen.
    return m_queue.empty() ? TimePoint::max() : m_queue.top().at;
}

size_t CEvents::RunDue()
{
    size_t ran = 0;
    while (!m_queue.empty() && m_queue.top().at <= m_now)
    {
        // The callback is copied out and popped before it runs, because it may schedule new
        // events, including ones due now that this same loop then runs.
        std::function<void()> fn = m_queue.top().fn;
        m_queue.pop();
        // Every event run is a tick, so Tick() values taken before and after an event differ.
        ++m_tick;
        ++ran;
        fn();
    }
    return ran;
}

void CEvents::AdvanceTo(TimePoint at)
{
    if (at > m_now)
        m_now = at;
}

// ------------------------------------------------------------------- line

CSimLine::CSimLine(CEvents& events, std::mt19937_64& rng, Format format, uint32_t timeoutMs, Us byteTime)
    : m_events(events), m_rng(rng), m_format(format), m_timeoutMs(timeoutMs), m_byteTime(byteTime),
      m_line(format == Format::Normal  ? emu::FrameFormat::Normal
             : format == Format::Pelso ? emu::FrameFormat::Pelso
                                       : emu::FrameFormat::Advanced)
{}

// Each controller gets a fault record at the same index and reads the simulated wall clock.
void CSimLine::AddController(const emu::line::ControllerConfig& config)
{
    m_ctrs.push_back(&m_line.AddController(config));
    m_ctrs.back()->SetTimeSource([this] { return m_events.WallTime(); });
    m_faults.emplace_back();
}

// A zero or negative share returns false without drawing, so an unset fault leaves the random
// sequence untouched.
bool CSimLine::_Chance(double p)
{
    if (p <= 0)
        return false;
    return std::uniform_real_distribution<double>(0, 1)(m_rng) < p;
}

// Returns the index of the one controller a request addresses, or -1 when none or several match.
// Outside Advanced, channels of 32 and up also match an address with high byte 0xFF and the
// controller's address in the low byte; for example 0xFF05 reaches controller address 5.
int CSimLine::_Target(const emu::line::Request& r) const
{
    int found = -1;
    int n = 0;
    for (size_t i = 0; i < m_ctrs.size(); ++i)
    {
        emu::line::EmulatedController* c = m_ctrs[i];
        bool match;
        if (m_format == Format::Advanced)
        {
            if (r.channel == emu::line::adv::kChannelController)
                match = (r.value & 0xFF) != 0 ? (r.value & 0xFF) == c->Address() : (r.value >> 8) == c->VardekAddress();
            else if (r.channel == emu::line::adv::kChannelList)
                match = r.value != 0 && r.value == c->Address();
            else
                match = false;
        }
        else if (r.channel < 32)
            match = r.address == c->Address();
        else
            match = r.address == c->VardekAddress() || ((r.address >> 8) == 0xFF && (r.address & 0xFF) == c->Address());
        if (match)
        {
            found = static_cast<int>(i);
            ++n;
        }
    }
    return n == 1 ? found : -1;
}

int CSimLine::_Domain(const emu::line::Request& r) const
{
    // An Advanced converter serves one request at a time: its lines keep the
    // order of the requests. In the other formats each controller keeps the
    // order of its own replies.
    if (m_format == Format::Advanced)
        return 0;
    // The channel goes above bit 16 and the address below, plus one so that no addressed domain is
    // 0; for example channel 1, address 5 gives 65542.
    return 1 + (r.channel << 16 | r.address);
}

// Data must hold at least five bytes: a bank of 0 or 1, the area, a length and a big-endian
// address. The address must lie on a cell boundary at or after the key cells, and count rounds
// down. With cell size 6, address 204 and length 12 give first 2 and count 2; a length below one
// cell gives false.
bool CSimLine::KeyRange(const emu::line::Request& r, uint8_t& bank, uint32_t& first, uint32_t& count, bool& write,
                        uint32_t cellSize)
{
    const bool read = r.command == kMemRead || r.command == kMemRead21;
    write = r.command == kMemWrite || r.command == kMemWrite21;
    if ((!read && !write) || r.data.size() < 5 || r.data[1] != kAreaMain || r.data[0] > 1)
        return false;
    bank = r.data[0];
    const uint32_t length = r.data[2];
    const uint32_t addr = static_cast<uint32_t>(r.data[3]) << 8 | r.data[4];
    if (addr < kKeyCellsStart || length == 0 || (addr - kKeyCellsStart) % cellSize != 0)
        return false;
    first = (addr - kKeyCellsStart) / cellSize;
    count = length / cellSize;
    return count != 0;
}

// A send starting before the previous one has finished waits for it; for example, 10 bytes at 1 ms
// each on a wire free at t+3 ms arrive at t+13 ms. Only bytes that decode to exactly one request
// are logged.
void CSimLine::HostSends(const uint8_t* data, size_t size, int call)
{
    const TimePoint sent = m_events.Now();
    const uint64_t tick = m_events.Tick();
    // The host's bytes follow each other on the wire.
    const TimePoint arrived = std::max(sent, m_hostWireFree) + m_byteTime * static_cast<long>(size);
    m_hostWireFree = arrived;
    std::vector<emu::line::Request> reqs;
    switch (m_format)
    {
    case Format::Normal: reqs = m_normal.Feed(data, size); break;
    case Format::Pelso: reqs = m_pelso.Feed(data, size); break;
    case Format::Advanced: reqs = m_adv.Feed(data, size); break;
    }
    // The events keep their own copy, because the caller's buffer need not outlive this call.
    std::vector<uint8_t> bytes(data, data + size);
    if (reqs.size() != 1)
    {
        // Not one request (a probe of the line, a line of the converter's
        // own): the controllers hear it all the same.
        m_events.At(arrived, [this, bytes, sent] {
            for (emu::LineReply& r : m_line.OnHostBytes(bytes.data(), bytes.size()))
                _Deliver(nullptr, std::move(r.bytes), m_events.Now() + r.delay, 0, sent);
        });
        return;
    }
    SRequest rec;
    // Ids run up by one without gaps, which Find relies on.
    rec.id = m_nextId++;
    rec.tick = tick;
    rec.sentAt = sent;
    rec.arrived = arrived;
    rec.call = call;
    rec.req = reqs[0];
    rec.domain = _Domain(rec.req);
    rec.ctr = _Target(rec.req);
    if (m_trace)
        std::fprintf(stderr,
                     "%.3f s: request %llu of call %d: channel %u address %u command %u seq %u value %u (%zu bytes)\n",
                     m_events.Seconds(sent), static_cast<unsigned long long>(rec.id), call, rec.req.channel,
                     rec.req.address, rec.req.command, rec.req.sequence, rec.req.value, rec.req.data.size());
    m_requests.push_back(std::move(rec));
    const uint64_t id = m_requests.back().id;
    // When the last byte reaches the line, the record is looked up by id and served; if no record
    // has that id, nothing happens.
    m_events.At(arrived, [this, id, bytes] {
        for (SRequest& r : m_requests)
            if (r.id == id)
            {
                _Serve(r, bytes);
                return;
            }
    });
}

const SRequest* CSimLine::Find(uint64_t id) const
{
    // The index is the id minus the front id; for example, front 5 and id 8 give index 3. Ids
    // below the front or past the back give null.
    if (m_requests.empty() || id < m_requests.front().id)
        return nullptr;
    const size_t i = static_cast<size_t>(id - m_requests.front().id);
    return i < m_requests.size() ? &m_requests[i] : nullptr;
}

std::array<uint8_t, 6> CSimLine::Cell(int ctr, uint8_t bank, uint32_t index) const
{
    // Copies up to six bytes and zero-pads shorter cells; ctr must be a valid index.
    std::vector<uint8_t> c = m_ctrs[static_cast<size_t>(ctr)]->KeyCell(bank, index);
    std::array<uint8_t, 6> n{};
    for (size_t i = 0; i < 6 && i < c.size(); ++i)
        n[i] = c[i];
    return n;
}

void CSimLine::SetCell(int ctr, uint8_t bank, uint32_t index, const std::array<uint8_t, 6>& number)
{
    m_ctrs[static_cast<size_t>(ctr)]->SetKey(bank, index, number, 0, 0xFF);
}

void CSimLine::_Serve(SRequest& rec, const std::vector<uint8_t>& bytes)
{
    const int ctr = rec.ctr;
    SCtrFaults none;
    // A request without a single target uses default faults and no controller, so its fate stays
    // Whole.
    SCtrFaults& f = ctr >= 0 ? m_faults[static_cast<size_t>(ctr)] : none;
    emu::line::EmulatedController* c = ctr >= 0 ? m_ctrs[static_cast<size_t>(ctr)] : nullptr;
    // What this reply's fate is, decided before the controller hears it.
    Fate fate = Fate::Whole;
    // Fates are checked in order: switched off, then refusal, then loss. Each later draw happens
    // only if the earlier ones did not apply.
    if (c && !f.on)
        fate = Fate::NoAnswer;
    else if (c && _Chance(f.refuseShare))
        fate = Fate::Refused;
    else if (c && _Chance(f.lossShare))
        fate = Fate::Lost;
    if (c)
    {
        emu::line::Fault fault;
        if (fate == Fate::NoAnswer)
            fault = {emu::line::FaultKind::Silent, 1, -1, Ms(0), 0};
        else if (fate == Fate::Refused)
            fault = {emu::line::FaultKind::Refuse, 1, -1, Ms(0), 0};
        // The fault is set only around this one OnHostBytes call and cleared right after it, so it
        // touches only this request.
        if (fault.kind != emu::line::FaultKind::None)
            c->SetFault(fault);
        else
            c->ClearFault();
    }
    // The key cells a read carries are the ones the memory holds as it is
    // served; every read changes them afterwards, so that no two replies of
    // one cell are alike.
    uint8_t bank = 0;
    uint32_t first = 0, count = 0;
    bool write = false;
    const bool keys = c && KeyRange(rec.req, bank, first, count, write, c->CellSize());
    if (keys && !write)
    {
        rec.bank = bank;
        for (uint32_t i = 0; i < count; ++i)
            rec.cells[first + i] = Cell(ctr, bank, first + i);
    }
    std::vector<emu::LineReply> replies = m_line.OnHostBytes(bytes.data(), bytes.size());
    if (c)
        c->ClearFault();
    // Refused or unanswered reads keep their cells, while lost ones still renumber because the
    // controller did answer. For example, cell 3 of controller 1 at generation 0x010203 becomes 41
    // 03 03 02 01 00 (hex): the tag, the index low byte, three generation bytes, then the index
    // high byte.
    if (keys && !write && fate != Fate::NoAnswer && fate != Fate::Refused)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint64_t gen = NextGen();
            SetCell(ctr, bank, first + i,
                    {Tag(ctr), static_cast<uint8_t>(first + i), static_cast<uint8_t>(gen),
                     static_cast<uint8_t>(gen >> 8), static_cast<uint8_t>(gen >> 16),
                     static_cast<uint8_t>((first + i) >> 8)});
        }
    }
    // Without a reply the request is logged NoAnswer, whatever fate was drawn, and nothing goes on
    // the wire.
    if (replies.empty())
    {
        rec.fate = Fate::NoAnswer;
        if (m_trace)
            std::fprintf(stderr, "%.3f s: request %llu unanswered\n", m_events.Seconds(m_events.Now()),
                         static_cast<unsigned long long>(rec.id));
        return;
    }
    std::vector<uint8_t> reply = std::move(replies[0].bytes);
    // Only the first reply is used. It is due after the emulator's delay plus a random turnaround
    // of 200 to 2000 microseconds.
    TimePoint at = m_events.Now() + replies[0].delay + Us(std::uniform_int_distribution<int>(200, 2000)(m_rng));
    // An Advanced error reply replaces the drawn fate, a loss included, so it goes on to delivery.
    // Its text is the bytes between the type byte and the last byte.
    if (!reply.empty() && reply[0] == emu::line::adv::kTypeError && m_format == Format::Advanced)
    {
        fate = Fate::Error;
        rec.errorText.assign(reply.begin() + 1, reply.end() - 1);
    }
    if (fate == Fate::Lost)
    {
        rec.fate = fate;
        if (m_trace)
            std::fprintf(stderr, "%.3f s: reply of request %llu lost\n", m_events.Seconds(m_events.Now()),
                         static_cast<unsigned long long>(rec.id));
        return;
    }
    // Garbling and cutting are drawn only for replies still Whole from a target; garbling wins
    // when both would apply.
    if (fate == Fate::Whole && c)
    {
        if (_Chance(f.garbleShare))
            fate = Fate::Garbled;
        else if (_Chance(f.cutShare))
            fate = Fate::Cut;
    }
    if (fate == Fate::Garbled && reply.size() > 2)
        reply[reply.size() / 2] ^= 0x5A;
    // A cut keeps the first half, rounded down; for example, 9 bytes become 4.
    if (fate == Fate::Cut)
        reply.resize(reply.size() / 2);
    const double t = static_cast<double>(m_timeoutMs);
    // Lateness is counted in time-outs. It is drawn between lateMin and lateMax, or, with the
    // past-bound share, between kBound+0.2 and kBound+2. For example, 1.5 at a 500 ms time-out
    // adds 750 ms.
    if (c && _Chance(f.lateShare))
    {
        double late;
        if (_Chance(f.pastBoundShare))
            late = std::uniform_real_distribution<double>(kBound + 0.2, kBound + 2)(m_rng);
        else
            late = std::uniform_real_distribution<double>(f.lateMin, f.lateMax)(m_rng);
        at += Us(static_cast<long>(late * t * 1000));
    }
    rec.fate = fate;
    _Deliver(&rec, std::move(reply), at, rec.domain, rec.sentAt);
}

void CSimLine::_Deliver(SRequest* rec, std::vector<uint8_t> bytes, TimePoint at, int domain, TimePoint sentAt)
{
    if (bytes.empty())
        return;
    // A controller answers in order: its reply never overtakes its earlier one.
    if (domain != 0 || m_format == Format::Advanced)
    {
        TimePoint& last = m_domainLast[domain];
        at = std::max(at, last + m_byteTime);
    }
    const TimePoint end = _WireSlot(at, bytes.size());
    // _WireSlot gives the end time, so the start is derived back from it.
    at = end - m_byteTime * static_cast<long>(bytes.size());
    if (domain != 0 || m_format == Format::Advanced)
        m_domainLast[domain] = end;
    // The bound is kBound time-outs from the send to the last byte; for example, a 500 ms time-out
    // gives 3 s.
    const double boundUs = kBound * m_timeoutMs * 1000.0;
    const bool past = std::chrono::duration<double, std::micro>(end - sentAt).count() > boundUs;
    if (m_trace)
        std::fprintf(
            stderr, "%.3f s: reply of request %llu (%d) due at %.3f s, %zu bytes%s, first cell gen %d\n",
            m_events.Seconds(m_events.Now()), static_cast<unsigned long long>(rec ? rec->id : 0),
            rec ? static_cast<int>(rec->fate) : -1, m_events.Seconds(end), bytes.size(), past ? ", past the bound" : "",
            rec && !rec->cells.empty() ? rec->cells.begin()->second[2] | rec->cells.begin()->second[3] << 8 : -1);
    if (rec)
    {
        rec->delivered = end;
        rec->firstByte = at + m_byteTime;
        rec->pastBound = past;
        // Broken replies are logged at their end time for DirtIn.
        if (rec->fate == Fate::Garbled || rec->fate == Fate::Cut)
            m_dirt.push_back(end);
    }
    // Every past-bound reply, with a request or not, is logged with its domain for PastBoundIn and
    // PastBoundReaches.
    if (past)
        m_pastBound.emplace_back(domain, end);
    // Now and then a reply comes in two pieces.
    const bool split = bytes.size() > 4 && std::uniform_int_distribution<int>(0, 3)(m_rng) == 0;
    if (split)
    {
        const size_t half = bytes.size() / 2;
        std::vector<uint8_t> head(bytes.begin(), bytes.begin() + static_cast<long>(half));
        std::vector<uint8_t> tail(bytes.begin() + static_cast<long>(half), bytes.end());
        m_events.At(at + m_byteTime * static_cast<long>(half), [this, head] {
            // The port is checked when the event runs, so bytes due while no port is open are
            // dropped.
            if (m_port)
                m_port->Arrive(head);
        });
        m_events.At(end, [this, tail] {
            if (m_port)
                m_port->Arrive(tail);
        });
    }
    else
    {
        m_events.At(end, [this, bytes] {
            if (m_port)
                m_port->Arrive(bytes);
        });
    }
    // Counts bytes scheduled, whether or not a port takes them.
    m_deliveredBytes += bytes.size();
    if (rec && rec->fate == Fate::Whole)
        m_recentReply = bytes;
}

TimePoint CSimLine::_WireSlot(TimePoint at, size_t size)
{
    // The wire towards the host carries one reply at a time: bytes that
    // would overlap others go after them.
    const Us length = m_byteTime * static_cast<long>(size);
    // Slots that ended before now are dropped and the rest sorted by start. A slot that overlaps
    // one moves to its end and is then checked against the later ones. For example, 5 bytes at 1
    // ms each wanted at 10 ms, with the wire busy from 8 to 12 ms, go from 12 to 17 ms, and 17 ms
    // is returned.
    std::erase_if(m_wireBusy, [this](const auto& b) { return b.second < m_events.Now(); });
    std::sort(m_wireBusy.begin(), m_wireBusy.end());
    for (const auto& [from, to] : m_wireBusy)
        if (at < to && at + length > from)
            at = to;
    m_wireBusy.emplace_back(at, at + length);
    return at + length;
}

void CSimLine::Junk(std::vector<uint8_t> bytes)
{
    if (bytes.empty())
        return;
    // Junk takes the next free slot from now and is logged as dirt at its end. It is never split,
    // keeps no domain order and is not counted in Delivered.
    const TimePoint end = _WireSlot(m_events.Now(), bytes.size());
    m_dirt.push_back(end);
    m_events.At(end, [this, bytes] {
        if (m_port)
            m_port->Arrive(bytes);
    });
}

bool CSimLine::PastBoundIn(int domain, TimePoint from, TimePoint to) const
{
    for (const auto& [d, at] : m_pastBound)
        if ((d == domain || m_format == Format::Advanced) && at >= from && at <= to)
            return true;
    return false;
}

bool CSimLine::PastBoundReaches(int domain, TimePoint from, TimePoint firstSend, TimePoint to) const
{
    if (PastBoundIn(domain, from, to))
        return true;
    auto ours = [&](int d) { return d == domain || m_format == Format::Advanced; };
    for (const auto& [d, at] : m_pastBound)
    {
        // Only earlier past-bound replies are chained here. The spans of the domain's delivered
        // requests are merged forward from the reply, and a gap before firstSend breaks the chain.
        // For example, a reply at 10 s with spans 9–12 s and 11.5–15 s and firstSend at 14 s
        // covers up to 15 s, so the result is true.
        if (!ours(d) || at >= firstSend)
            continue;
        // Was a reply of the domain on its way at every moment from `at` to `firstSend`?
        std::vector<std::pair<TimePoint, TimePoint>> spans;
        for (const SRequest& r : m_requests)
            if (ours(r.domain) && r.delivered != TimePoint{} && r.sentAt < firstSend && r.delivered > at)
                spans.emplace_back(r.sentAt, r.delivered);
        std::sort(spans.begin(), spans.end());
        TimePoint covered = at;
        for (const auto& [b, e] : spans)
        {
            if (b > covered)
                break;
            covered = std::max(covered, e);
        }
        if (covered >= firstSend)
            return true;
    }
    return false;
}

bool CSimLine::DirtIn(TimePoint from, TimePoint to) const
{
    // Covers both junk and garbled or cut replies; both ends are inclusive.
    for (TimePoint at : m_dirt)
        if (at >= from && at <= to)
            return true;
    return false;
}

// ------------------------------------------------------------------- port

CSimPort::CSimPort(CSimLine& line, std::function<int()> currentCall)
    : m_line(line), m_currentCall(std::move(currentCall))
{
    // The newest port replaces any earlier one as the line's receiver.
    m_line.SetPort(this);
}

CSimPort::~CSimPort()
{
    // The line's port is cleared only if it is still this one, so a newer port stays attached.
    if (m_line.Port() == this)
        m_line.SetPort(nullptr);
}

bool CSimPort::Send(const void* data, size_t len)
{
    // After a hang-up every send throws; otherwise the bytes go out tagged with the current call.
    if (m_hup)
        throw CCvtPortException(BVT_E_CONNECTION_LOST);
    m_line.HostSends(static_cast<const uint8_t*>(data), len, m_currentCall());
    return true;
}

bool CSimPort::Receive()
{
    if (m_arrived.empty())
        return false;
    m_inBuf.insert(m_inBuf.end(), m_arrived.begin(), m_arrived.end());
    m_arrived.clear();
    // Over kMaxInBuf, the oldest bytes go and the newest kMaxInBuf stay.
    if (m_inBuf.size() > kMaxInBuf)
        m_inBuf.erase(m_inBuf.begin(), m_inBuf.end() - static_cast<long>(kMaxInBuf));
    return true;
}

void CSimPort::ProcessConnectionClosedEvent()
{
    throw CCvtPortException(BVT_E_CONNECTION_LOST);
}

void CSimPort::Arrive(const std::vector<uint8_t>& bytes)
{
    // Bytes that arrive after a hang-up are dropped.
    if (!m_hup)
        m_arrived.insert(m_arrived.end(), bytes.begin(), bytes.end());
}

// -------------------------------------------------------------------- env

int CSimEnv::Poll(pollfd* fds, nfds_t count, int timeoutMs)
{
    // A negative timeout waits with no deadline; otherwise the deadline is on the simulated clock.
    const TimePoint deadline = timeoutMs < 0 ? TimePoint::max() : m_events.Now() + Ms(timeoutMs);
    for (;;)
    {
        // Each round runs due events, lets the driver look, then reports readiness, with fds[0]
        // the wake event and fds[1] the port.
        if (m_events.RunDue() > 0)
            m_mayHaveWoken = true;
        m_driver.Look();
        int n = 0;
        if (count >= 1)
        {
            fds[0].revents = 0;
            // Only the run wakes the worker: the event is looked at (a
            // system call) only when the run did something since it was
            // last seen clear.
            if (fds[0].fd >= 0 && m_mayHaveWoken)
            {
                pollfd p{fds[0].fd, POLLIN, 0};
                if (::poll(&p, 1, 0) > 0)
                    fds[0].revents = p.revents;
                else
                    m_mayHaveWoken = false;
            }
            n += fds[0].revents != 0;
        }
        if (count >= 2)
        {
            short ev = 0;
            if (CSimPort* port = m_line.Port())
            {
                if (port->HungUp())
                    ev |= POLLHUP;
                if (port->HasInput())
                    ev |= POLLIN;
            }
            // POLLHUP is reported even when not asked for, but POLLIN only when it is requested.
            fds[1].revents = static_cast<short>(ev & (fds[1].events | POLLHUP));
            n += fds[1].revents != 0;
        }
        if (n > 0 || m_events.Now() >= deadline || m_stuck)
            return n;
        const TimePoint next = std::min(deadline, m_events.Next());
        // With nothing queued and no deadline, the driver is told and m_stuck makes the next round
        // return at once.
        if (next == TimePoint::max())
        {
            m_driver.Stuck();
            m_stuck = true;
            continue;
        }
        // The lag draw happens only when a share and a generator are set.
        if (m_lagShare > 0 && m_rng && std::uniform_real_distribution<double>(0, 1)(*m_rng) < m_lagShare)
        {
            // The worker sleeps past what wakes it: events go on meanwhile.
            const TimePoint until = next + Us(std::uniform_int_distribution<long>(0, m_lagMax.count())(*m_rng));
            // Events up to `until` run at their own times, so the worker later finds them all done
            // at once.
            while (m_events.Next() <= until)
            {
                m_events.AdvanceTo(m_events.Next());
                m_events.RunDue();
            }
            m_events.AdvanceTo(until);
            continue;
        }
        // Jumps to the next event or the deadline; the next round runs what is due.
        m_events.AdvanceTo(next);
    }
}

}  // namespace sim
