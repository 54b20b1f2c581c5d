/*
 * Emulates a line of controllers behind a converter, turning bytes written by the host into timed
 * reply frames. OnHostBytes counts the bytes. If the USB firmware handler is active it takes them
 * directly. Otherwise they go to the decoder for the current framing, and each decoded request is
 * logged, routed to matching plugged-in controllers, encoded, altered by any queued fault and
 * possibly preceded by a stray frame. Controllers are owned in two vectors, plugged and unplugged,
 * and only plugged ones are routed. Public methods lock a recursive mutex shared with the
 * controllers and firmware handlers, and the underscore helpers run under that lock.
 */
#include "emu/line/EmulatedLine.h"

#include <algorithm>
#include <cstring>

#include "emu/BoundedLog.h"
#include "emu/line/ModelTable.h"

namespace emu::line {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr uint8_t kCmdScan = 0xFC;
constexpr uint8_t kCmdInfo = 0xFD;
constexpr uint8_t kCmdAddress = 0xF0;
// Channels below 32 select controllers by the low byte of the network address; channels from
// kChannelBySerial up use the serial-number address, as _Route shows.
constexpr uint8_t kChannelByAddress = 1;
constexpr uint8_t kChannelBySerial = 32;
constexpr uint8_t kChannelAddress = 33;
constexpr uint8_t kChannelHub = 39;
constexpr uint8_t kChannelLock = 48;
constexpr uint8_t kHubModelCode = 0x27;
// Error line of an Advanced converter when no controller answered at an address.
const char* const kNoController = "HC";
// Error line of a converter that will not do what was asked.
const char* const kRefused = "HE";

// Ack and Nack become a one-byte status payload on the Advanced line; any other prefix passes the
// controller's payload through unchanged.
std::vector<uint8_t> AdvancedPayload(const CtrAnswer& a)
{
    switch (a.prefix)
    {
    case ReplyPrefix::Ack: return {0x55};
    case ReplyPrefix::Nack: return {0xAA};
    default: return a.payload;
    }
}

}  // namespace

// Members initialise in declaration order, so this needs m_mutex declared ahead of m_ipFw and
// m_usbFw, which receive the shared mutex.
EmulatedLine::EmulatedLine(FrameFormat format)
    : m_mutex(std::make_shared<std::recursive_mutex>()), m_format(format), m_ipFw(m_mutex), m_usbFw(m_mutex)
{}

EmulatedLine::~EmulatedLine() = default;

// The new controller starts plugged. Because each controller sits behind a unique_ptr, the
// returned reference survives vector growth and is valid until RemoveController.
EmulatedController& EmulatedLine::AddController(const ControllerConfig& config)
{
    Lock l(*m_mutex);
    m_ctrs.push_back(std::make_unique<EmulatedController>(config, m_mutex));
    return *m_ctrs.back();
}

// Plugged controllers are searched before unplugged ones, and only the first match is erased, so a
// duplicate serial needs a second call.
bool EmulatedLine::RemoveController(int serial)
{
    Lock l(*m_mutex);
    for (auto* list : {&m_ctrs, &m_unplugged})
    {
        auto it = std::find_if(list->begin(), list->end(), [&](auto& c) { return c->Serial() == serial; });
        if (it == list->end())
            continue;
        list->erase(it);
        return true;
    }
    return false;
}

// The pointer is owned by the line and dangles once that controller is removed.
EmulatedController* EmulatedLine::BySerial(int serial)
{
    Lock l(*m_mutex);
    for (auto* list : {&m_ctrs, &m_unplugged})
        for (auto& c : *list)
            if (c->Serial() == serial)
                return c.get();
    return nullptr;
}

namespace {
// Ownership of the first match moves to the back of the other list before its empty slot is
// erased.
bool MoveBySerial(std::vector<std::unique_ptr<EmulatedController>>& from,
                  std::vector<std::unique_ptr<EmulatedController>>& to, int serial)
{
    auto it = std::find_if(from.begin(), from.end(), [&](auto& c) { return c->Serial() == serial; });
    if (it == from.end())
        return false;
    to.push_back(std::move(*it));
    from.erase(it);
    return true;
}
}  // namespace

// This also returns true when the controller was already unplugged, because BySerial then finds
// it. It returns false only for an unknown serial. BySerial locks again, which the recursive mutex
// allows.
bool EmulatedLine::Unplug(int serial)
{
    Lock l(*m_mutex);
    return MoveBySerial(m_ctrs, m_unplugged, serial) || BySerial(serial);
}

// Like Unplug in reverse: true when the controller is now plugged, whether moved or already there.
bool EmulatedLine::Plug(int serial)
{
    Lock l(*m_mutex);
    return MoveBySerial(m_unplugged, m_ctrs, serial) || BySerial(serial);
}

std::vector<EmulatedController*> EmulatedLine::Unplugged()
{
    Lock l(*m_mutex);
    std::vector<EmulatedController*> v;
    for (auto& c : m_unplugged)
        v.push_back(c.get());
    return v;
}

// Only plugged controllers are returned, and there may be several when addresses clash.
std::vector<EmulatedController*> EmulatedLine::ByAddress(uint8_t address)
{
    Lock l(*m_mutex);
    std::vector<EmulatedController*> v;
    for (auto& c : m_ctrs)
        if (c->Address() == address)
            v.push_back(c.get());
    return v;
}

std::vector<EmulatedController*> EmulatedLine::Controllers()
{
    Lock l(*m_mutex);
    std::vector<EmulatedController*> v;
    for (auto& c : m_ctrs)
        v.push_back(c.get());
    return v;
}

// All three decoders are reset, so half-received bytes from the old framing cannot be read under
// the new one.
void EmulatedLine::SetFormat(FrameFormat format)
{
    Lock l(*m_mutex);
    m_format = format;
    m_normal.Reset();
    m_pelso.Reset();
    m_adv.Reset();
}

FrameFormat EmulatedLine::Format() const
{
    Lock l(*m_mutex);
    return m_format;
}

// Only partial frames are dropped. Controllers, the request log and the byte counters stay.
void EmulatedLine::Reset()
{
    Lock l(*m_mutex);
    m_normal.Reset();
    m_pelso.Reset();
    m_adv.Reset();
}

// Returns a copy, so the caller may keep it after the lock is released.
std::vector<RequestRecord> EmulatedLine::Requests() const
{
    Lock l(*m_mutex);
    return m_log;
}
void EmulatedLine::ClearRequests()
{
    Lock l(*m_mutex);
    m_log.clear();
}

// Includes decoders not currently selected, so bad frames counted before a SetFormat still show.
size_t EmulatedLine::BadFrames() const
{
    Lock l(*m_mutex);
    return m_normal.BadFrames() + m_pelso.BadFrames() + m_adv.BadFrames();
}

size_t EmulatedLine::HostBytes() const
{
    Lock l(*m_mutex);
    return m_hostBytes;
}
size_t EmulatedLine::ReplyBytes() const
{
    Lock l(*m_mutex);
    return m_replyBytes;
}

// Used only when encoding Normal-framing replies.
void EmulatedLine::SetNormalReplyLead(uint8_t b0, uint8_t b1)
{
    Lock l(*m_mutex);
    m_lead0 = b0;
    m_lead1 = b1;
}

// This base delay is added to every reply before any controller turnaround or fault delay.
void EmulatedLine::SetTurnaround(std::chrono::milliseconds delay)
{
    Lock l(*m_mutex);
    m_turnaround = delay;
}
void EmulatedLine::SetAdvancedCrLf(bool on)
{
    Lock l(*m_mutex);
    m_crlf = on;
}

void EmulatedLine::SetStray(const Stray& stray)
{
    Lock l(*m_mutex);
    m_stray = stray;
}
void EmulatedLine::ClearStray()
{
    Lock l(*m_mutex);
    // A count of 0 disables the stray frame, and a command of -1 would match any command.
    m_stray = Stray{{}, -1, 0};
}

// A negative count repeats without limit, while a positive count is used up one request at a time.
// The stray frame takes the time of the request's first reply, and every reply after it is pushed
// back by the gap. For example, a reply due at 20 ms with a 5 ms gap gives the stray at 20 ms and
// the reply at 25 ms. If there is no reply, the stray uses the line turnaround.
void EmulatedLine::_AddStray(const Request& r, std::vector<LineReply>& out, size_t first)
{
    if (m_stray.count == 0 || m_stray.bytes.empty() || (m_stray.command >= 0 && m_stray.command != r.command))
        return;
    if (m_stray.count > 0)
        --m_stray.count;
    // Queued first with the reply's own time, so it leaves ahead of it.
    std::chrono::milliseconds due = first < out.size() ? out[first].delay : m_turnaround;
    for (size_t i = first; i < out.size(); ++i)
        out[i].delay += m_stray.gap;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(first), LineReply{m_stray.bytes, due});
}

// Both counters include stray frames and clashed frames, because they are counted after serving.
std::vector<LineReply> EmulatedLine::OnHostBytes(const uint8_t* data, size_t size)
{
    Lock l(*m_mutex);
    m_hostBytes += size;
    std::vector<LineReply> out = _OnHostBytes(data, size);
    for (const auto& r : out)
        m_replyBytes += r.bytes.size();
    return out;
}

std::vector<LineReply> EmulatedLine::_OnHostBytes(const uint8_t* data, size_t size)
{
    std::vector<LineReply> out;
    // In USB firmware mode every byte goes to that handler, bypassing the decoders, the log and
    // any stray frame.
    if (m_usbFw.Active())
    {
        auto bytes = m_usbFw.OnBytes(data, size);
        if (!bytes.empty())
            out.push_back({std::move(bytes), m_turnaround});
        return out;
    }
    std::vector<Request> reqs;
    switch (m_format)
    {
    case FrameFormat::Normal: reqs = m_normal.Feed(data, size); break;
    case FrameFormat::Pelso: reqs = m_pelso.Feed(data, size); break;
    case FrameFormat::Advanced: reqs = m_adv.Feed(data, size); break;
    }
    for (const Request& r : reqs)
    {
        m_log.push_back({m_format, r, std::chrono::steady_clock::now()});
        // Only the most recent kRequestsKept records are retained.
        KeepRecent(m_log, kRequestsKept);
        size_t before = out.size();
        if (m_format != FrameFormat::Advanced)
        {
            _Serve(r, out);
            _AddStray(r, out, before);
            continue;
        }
        _ServeAdvanced(r, out);
        // Active() is checked again because _ServeAdvanced may have just entered USB firmware
        // mode, and its prompt must not get the line-feed.
        if (m_crlf && !m_usbFw.Active())
            for (size_t i = before; i < out.size(); ++i)
                out[i].bytes.push_back(0x0A);
        // Raw converter texts never get a stray frame.
        if (r.raw.empty())
            _AddStray(r, out, before);
    }
    return out;
}

// Which controllers answer a request of the Normal or Pelso framing, and what.
std::vector<EmulatedLine::Answer> EmulatedLine::_Route(const Request& r, bool advanced)
{
    std::vector<Answer> v;
    // Silent answers are dropped here, so callers counting answers treat a silent controller as
    // absent.
    auto add = [&](EmulatedController* c, CtrAnswer a) {
        if (!a.silent)
            v.push_back({c, std::move(a)});
    };
    if (r.channel < 32)
    {
        for (auto& c : m_ctrs)
            if (c->Address() == static_cast<uint8_t>(r.address))
                add(c.get(), c->OnCommand(r.command, r.data));
        return v;
    }
    const uint16_t a = r.address;
    // A hub answers only if its model code matches. It is told the serial-number addresses of the
    // plugged controllers whose hubSerial names it.
    if (r.channel == kChannelHub)
    {
        for (auto& hub : m_ctrs)
        {
            if (hub->VardekAddress() != a || hub->Config().modelCode != kHubModelCode)
                continue;
            std::vector<int> subs;
            for (auto& c : m_ctrs)
                if (c->Config().hubSerial == hub->Serial())
                    subs.push_back(c->VardekAddress());
            add(hub.get(), hub->OnHubRequest(r.data, subs));
        }
        return v;
    }
    // On the Advanced line the converter itself knows which controllers are
    // locks; on the other framings a lock listens on its own channel only.
    const bool lockChannel = r.channel == kChannelLock;
    auto kindMatches = [&](EmulatedController* c) { return advanced || c->IsElectronicLock() == lockChannel; };
    // The range comes from four little-endian bytes and is inclusive. For example,
    // {0x10,0x00,0x20,0x00} probes 16 through 32. With fewer than four bytes nobody answers.
    if (r.command == kCmdScan && r.channel != kChannelAddress && !advanced)
    {
        if (r.data.size() < 4)
            return v;
        uint16_t from = static_cast<uint16_t>(r.data[0] | r.data[1] << 8);
        uint16_t to = static_cast<uint16_t>(r.data[2] | r.data[3] << 8);
        for (auto& c : m_ctrs)
        {
            uint16_t s = c->VardekAddress();
            if (kindMatches(c.get()) && s >= from && s <= to)
                add(c.get(), c->OnRangeProbe());
        }
        return v;
    }
    if (r.command == kCmdInfo && r.channel != kChannelAddress)
    {
        for (auto& c : m_ctrs)
        {
            // 0xFF in the high byte asks by network address.
            bool match = c->VardekAddress() == a || (!advanced && (a >> 8) == 0xFF && c->Address() == (a & 0xFF));
            if (kindMatches(c.get()) && match)
                add(c.get(), c->OnInfo(r.data.empty() ? 0 : r.data[0]));
        }
        return v;
    }
    // On the non-Advanced framings an address request is not taken on the by-serial channel. There
    // it falls through to OnCommand below.
    if (r.command == kCmdAddress && (r.channel != kChannelBySerial || advanced))
    {
        for (auto& c : m_ctrs)
            if (kindMatches(c.get()) && c->VardekAddress() == a)
                add(c.get(), c->OnAddressRequest(r.data));
        return v;
    }
    // Any other command on a channel of 32 or more, other than the by-serial channel, gets no
    // answer.
    if (r.channel == kChannelBySerial || advanced)
    {
        for (auto& c : m_ctrs)
            if (c->VardekAddress() == a)
                add(c.get(), c->OnCommand(r.command, r.data));
    }
    return v;
}

// A WrongAddress fault adds one to the echoed address. On channels below 32 the mask then wraps
// 0xFF to 0x00. Pelso replies carry the speed code its decoder last saw.
std::vector<uint8_t> EmulatedLine::_EncodeNormalOrPelso(const Request& r, const CtrAnswer& a, bool wrongAddress)
{
    Reply rep;
    rep.channel = r.channel;
    rep.address = r.address;
    rep.command = r.command;
    rep.prefix = a.prefix;
    rep.payload = a.payload;
    if (wrongAddress)
        rep.address = static_cast<uint16_t>(rep.address + 1);
    if (rep.channel < 32)
        rep.address &= 0xFF;
    if (m_format == FrameFormat::Pelso)
        return EncodePelsoReply(rep, m_pelso.SpeedCode());
    return EncodeNormalReply(rep, m_lead0, m_lead1);
}

// The delay is the line turnaround plus the controller's own. Cut keeps half the bytes, rounded
// down, so 7 become 3. Garble flips bits in the middle byte. An empty result is dropped, so
// cutting a one-byte reply sends nothing.
void EmulatedLine::_Finish(std::vector<uint8_t> bytes, const Fault* fault, EmulatedController* ctr,
                           std::vector<LineReply>& out)
{
    LineReply rep;
    rep.delay = m_turnaround + (ctr ? ctr->Turnaround() : std::chrono::milliseconds(0));
    if (fault)
    {
        if (fault->kind == FaultKind::Cut)
            bytes.resize(bytes.size() / 2);
        if (fault->kind == FaultKind::Garble && !bytes.empty())
            bytes[bytes.size() / 2] ^= 0x5A;
        if (fault->kind == FaultKind::Late)
            rep.delay += fault->delay;
    }
    rep.bytes = std::move(bytes);
    if (!rep.bytes.empty())
        out.push_back(std::move(rep));
}

// Each answering controller consumes its own queued fault for this command. Silent skips it
// entirely, and Refuse swaps its answer for a Nack.
void EmulatedLine::_Serve(const Request& r, std::vector<LineReply>& out)
{
    std::vector<LineReply> replies;
    for (Answer& a : _Route(r, false))
    {
        Fault f;
        bool faulty = a.ctr->TakeFault(r.command, &f);
        if (faulty && f.kind == FaultKind::Silent)
            continue;
        if (faulty && f.kind == FaultKind::Refuse)
            a.answer = CtrAnswer::Nack();
        Request shown = r;
        // A range probe is answered under the controller's own serial-number address.
        if (r.command == kCmdScan && r.channel >= 32 && r.channel != kChannelHub)
            shown.address = a.ctr->VardekAddress();
        auto bytes = _EncodeNormalOrPelso(shown, a.answer, faulty && f.kind == FaultKind::WrongAddress);
        _Finish(std::move(bytes), faulty ? &f : nullptr, a.ctr, replies);
    }
    if (replies.size() <= 1)
    {
        for (auto& rep : replies)
            out.push_back(std::move(rep));
        return;
    }
    // Several controllers talking at once: the host receives the wired-AND of
    // their frames, which no longer checks out.
    LineReply clash = replies[0];
    for (size_t i = 1; i < replies.size(); ++i)
    {
        const auto& b = replies[i].bytes;
        if (b.size() > clash.bytes.size())
            clash.bytes.resize(b.size(), 0xFF);
        for (size_t k = 0; k < b.size(); ++k)
            clash.bytes[k] &= b[k];
        clash.delay = std::max(clash.delay, replies[i].delay);
    }
    out.push_back(std::move(clash));
}

// Raw text does nothing unless the USB firmware handler is armed and the text is exactly kProg.
// Then Enter's prompt is sent.
void EmulatedLine::_ServeAdvanced(const Request& r, std::vector<LineReply>& out)
{
    if (!r.raw.empty())
    {
        static const uint8_t kProg[] = {'P', 'R', 'O', 'G', 0xC0};
        if (m_usbFw.Armed() && r.raw.size() == sizeof kProg && std::memcmp(r.raw.data(), kProg, sizeof kProg) == 0)
        {
            auto ask = m_usbFw.Enter();
            if (!ask.empty())
                out.push_back({std::move(ask), m_turnaround});
        }
        return;  // other texts belong to the converter
    }
    if (r.channel == adv::kChannelConverterFirmware)
    {
        // A refusal is reported as a converter error line and not passed to OnLine. OnLine may
        // also return nothing, which sends no reply.
        if (m_ipFw.Refuses(r.data))
        {
            out.push_back({EncodeAdvancedError(kRefused), m_turnaround});
            return;
        }
        auto p = m_ipFw.OnLine(r.data);
        if (p)
            out.push_back({EncodeAdvancedReply(r.channel, r.version, r.sequence, 0, 0, *p), m_turnaround});
        return;
    }
    auto error = [&](const char* text) { out.push_back({EncodeAdvancedError(text), m_turnaround}); };
    if (r.channel == adv::kChannelList)
    {
        if (r.value == 0)
        {
            // The bitmap has 13 bytes, giving 104 bits for addresses 2 to 105. Address a sets bit
            // (a-2)%8 of byte (a-2)/8, so address 11 sets bit 1 of byte 1. Controllers in the
            // bootloader are left out.
            std::vector<uint8_t> bitmap(13, 0);
            for (auto& c : m_ctrs)
            {
                uint8_t a = c->Address();
                if (a >= 2 && a <= 105 && !c->InBootloader())
                    bitmap[(a - 2) / 8] |= static_cast<uint8_t>(1 << ((a - 2) % 8));
            }
            out.push_back({EncodeAdvancedReply(r.channel, r.version, r.sequence, 0, 0, bitmap), m_turnaround});
            return;
        }
        auto ctrs = ByAddress(static_cast<uint8_t>(r.value));
        ctrs.erase(std::remove_if(ctrs.begin(), ctrs.end(), [](auto* c) { return c->InBootloader(); }), ctrs.end());
        // Nobody there, or two controllers clashing on the address: the
        // converter gets no usable answer and says so.
        if (ctrs.size() != 1)
            return error(kNoController);
        EmulatedController* c = ctrs[0];
        Fault f;
        // The fault is looked up under command 0, because a list query carries no command.
        bool faulty = c->TakeFault(0, &f);
        if (faulty && f.kind == FaultKind::Silent)
            return;
        if (faulty && f.kind == FaultKind::Refuse)
            return error(kNoController);
        // A WrongAddress fault shows as a sequence one lower, wrapping 0 to 255, so the host sees
        // a reply that does not match its request.
        uint8_t seq = faulty && f.kind == FaultKind::WrongAddress ? static_cast<uint8_t>(r.sequence - 1) : r.sequence;
        _Finish(EncodeAdvancedReply(r.channel, r.version, seq, 0, c->AdvancedInfoValue(), c->AdvancedInfo()),
                faulty ? &f : nullptr, c, out);
        return;
    }
    // Channel 31: the value carries a network address in its low byte or a
    // serial-number address in its two upper bytes.
    Request inner = r;
    // For example, value 0x0A routes to network address 10, and value 0x123400 routes to
    // serial-number address 0x1234.
    if ((r.value & 0xFF) != 0)
    {
        inner.channel = kChannelByAddress;
        inner.address = static_cast<uint16_t>(r.value & 0xFF);
    }
    else
    {
        inner.channel = kChannelBySerial;
        inner.address = static_cast<uint16_t>(r.value >> 8);
    }
    auto answers = _Route(inner, true);
    // Zero answers, including a silent controller, or several answers both produce the
    // no-controller error. A refused request still replies, with the one-byte Nack payload.
    if (answers.size() != 1)
        return error(kNoController);
    Answer& a = answers[0];
    Fault f;
    bool faulty = a.ctr->TakeFault(r.command, &f);
    if (faulty && f.kind == FaultKind::Silent)
        return;
    if (faulty && f.kind == FaultKind::Refuse)
        a.answer = CtrAnswer::Nack();
    uint8_t seq = faulty && f.kind == FaultKind::WrongAddress ? static_cast<uint8_t>(r.sequence - 1) : r.sequence;
    _Finish(EncodeAdvancedReply(r.channel, r.version, seq, r.command, r.value, AdvancedPayload(a.answer)),
            faulty ? &f : nullptr, a.ctr, out);
}

}  // namespace emu::line
