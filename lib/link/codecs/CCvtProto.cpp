/*
 * Shared base of the converter codecs: it builds controller requests, pulls reply frames out of a
 * byte stream, pairs each reply with the request awaited, and decodes reply payloads and
 * controller model tables. Each request builder lays out its payload, often in the scratch buffer
 * m_workBuf, and hands it to CtrCmdRequest or CtrCmdByVardekAddr, which a subclass such as
 * CAdvancedProto overrides. _Grab walks the input with the subclass's _FindFrame, _TakeFrame and
 * _ReadMark. A taken frame leaves its payload in m_replyData and its key and status in members
 * that TakenMark reads. MayAnswer compares that mark with AwaitedMark, and the Decode methods read
 * m_replyData as the last taken reply left it.
 */
#include "link/codecs/CCvtProto.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/CBVTApp.h"
#include "core/CBVTException.h"

namespace {

// Version values keep major and minor in their two high bytes.
unsigned VersionMajor(uint32_t version)
{
    // The top byte is the major number: 0x02050000 gives 2.
    return version >> 24;
}
unsigned VersionMinor(uint32_t version)
{
    // Shift binds tighter than &, so this is the second-highest byte: 0x02050000 gives 5.
    return version >> 16 & 0xFF;
}

}  // namespace

// Indexed by bvt_controller_model, with index 0 for no known model. Code 0x25 stands at both index
// 3 and index 4, and CtrModelFromCode tells those two apart by bank size, not by this table.
const uint8_t CCvtProto::kCtrModelTypeCodes[kCtrModelCount] = {0x00, 0x21, 0x24, 0x25, 0x25, 0x2F, 0x26, 0x27,
                                                               0x28, 0x29, 0x30, 0x31, 0x2A, 0x2B, 0x2C, 0x2D,
                                                               0x2E, 0x19, 0x1C, 0x1E, 0x11, 0x22, 0x23};

// DecodeReadRtcParameters compares the first six of these bytes with the last-key field; a match
// means no key is stored.
const uint8_t CCvtProto::kEmptyCtrRec[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};

CCvtProto::CCvtProto(const char* logContext) : m_logContext(logContext)
{
    // Capacities kept between requests: a request and its reply normally
    // allocate nothing.
    m_workBuf.reserve(64);
    m_sendBuf.reserve(128);
    m_replyData.reserve(64);
}

CCvtProto::~CCvtProto() = default;

void CCvtProto::_LogFrameError(const char* function, int line, const char* format, ...)
{
    if (!CBVTApp::IsLoggable(BVT_LOG_ERROR))
        return;
    // m_frameErrors may decline to log this error. The callback is how it later reports, in one
    // summary line, how many errors it held back.
    if (!m_frameErrors.Add([this](uint32_t count) { _LogFrameErrorSummary(count); }))
        return;
    char context[128];
    // snprintf cuts both texts to their buffers rather than overrunning them.
    std::snprintf(context, sizeof context, "%s  [CvtProto] [%s] [%d]", m_logContext, function, line);
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    CBVTApp::LogMsg(BVT_LOG_ERROR, context, text);
}

void CCvtProto::_LogFrameErrorSummary(uint32_t count)
{
    if (!CBVTApp::IsLoggable(BVT_LOG_ERROR))
        return;
    char context[128];
    std::snprintf(context, sizeof context, "%s  [CvtProto] [GrabPack]", m_logContext);
    CBVTApp::LogMsgFmt(BVT_LOG_ERROR, context, "%u more bad frames dropped", count);
}

void CCvtProto::_EndFrameErrorBurst()
{
    // Closes a run of frame errors; any count that m_frameErrors held back goes out through the
    // summary line.
    m_frameErrors.End([this](uint32_t count) { _LogFrameErrorSummary(count); });
}

// Drops the bytes _Grab has finished with and returns how many bytes past `done` went. With a
// start marker, everything before the last marker at or after `done` goes, or all of it if no such
// marker is there. Without a marker, only the first `done` bytes go. Example: 20 bytes, done 8,
// markers at 12 and 15: bytes 0..14 go and 7 is returned.
size_t CCvtProto::_DropUnusable(std::vector<uint8_t>& input, size_t done, int startMarker)
{
    // The first byte that stays.
    const size_t looked = std::min(done, input.size());
    size_t keep = looked;
    if (startMarker >= 0)
    {
        size_t start = input.size();
        // Searching back from the end finds the last marker, so any earlier marker is dropped
        // along with the bytes around it.
        for (size_t i = input.size(); i > keep; --i)
        {
            if (input[i - 1] == startMarker)
            {
                start = i - 1;
                break;
            }
        }
        keep = start;
    }
    // A tail over kMaxFrameSize is dropped whole, so after this call the buffer holds at most that
    // many bytes.
    if (input.size() - keep > kMaxFrameSize)
        keep = input.size();
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(keep));
    // The first `looked` bytes are left out of the count, because _Grab has already counted the
    // garbage among them.
    return keep - looked;
}

bool CCvtProto::GrabPack(std::vector<uint8_t>& input, bool matchExpected)
{
    // With matchExpected false, any frame that decodes is taken. With it true, only a frame that
    // IsAwaitedReply pairs with the request is taken.
    return GrabPackIf(input, [this, matchExpected] { return !matchExpected || IsAwaitedReply(); });
}

// Scans the input frame by frame from the front. A junk or undecodable frame counts wholly as
// garbage, and if its mark still reads it is passed to `broken` flagged garbled. A decoded frame
// counts only its leading bytes as garbage and is offered to `take`. The first frame `take`
// accepts is erased together with everything before it. Frames `take` refuses are passed over, and
// the scan goes on.
bool CCvtProto::_Grab(std::vector<uint8_t>& input, bool (*take)(void*), void* context,
                      void (*broken)(void*, const SReplyMark&), void* brokenContext)
{
    size_t pos = 0;
    SRawFrame f;
    while (pos < input.size() && _FindFrame(input, pos, f))
    {
        const size_t from = pos;
        pos = f.next;
        if (f.junk || !_TakeFrame(input.data() + f.begin, f.end - f.begin))
        {
            // This spans from the end of the previous frame to f.next: the bytes skipped before
            // this frame and the frame itself.
            m_garbage += pos - from;
            SReplyMark mark;
            // Only a frame that _TakeFrame refused gets here with junk false, and its header may
            // still say whose reply it was.
            if (!f.junk && _ReadMark(input.data() + f.begin, f.end - f.begin, true, mark))
            {
                mark.garbled = true;
                broken(brokenContext, mark);
            }
            continue;
        }
        // Only the bytes before the frame's start count as garbage; the frame itself is data.
        m_garbage += f.start - from;
        // A line of the Advanced format that decodes only as far as its
        // sequence number is a garbled reply: it does not end a burst.
        if (m_status != BVT_E_BAD_RESPONSE)
            _EndFrameErrorBurst();
        if (take(context))
        {
            // Consumed input goes, including refused frames that came before this one.
            input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(pos));
            return true;
        }
    }
    // Junk, broken frames and frames passed over go, so that none of them is
    // decoded (and logged) again when more bytes come.
    m_garbage += _DropUnusable(input, pos, _StartMarker());
    return false;
}

// Reads the mark of an unfinished reply held at the front of the input; with a start marker, the
// input must begin with it. The mark gets length -1, so against a request with a known length it
// matches only when read as a refusal. It is also flagged garbled, so its channel must agree
// wherever both sides know it.
bool CCvtProto::ReadHeldMark(const std::vector<uint8_t>& input, SReplyMark& mark) const
{
    const int start = _StartMarker();
    bool read;
    if (start < 0)
        read = _ReadMark(input.data(), input.size(), false, mark);
    else
        read = !input.empty() && input[0] == start && _ReadMark(input.data() + 1, input.size() - 1, false, mark);
    if (read)
    {
        mark.garbled = true;
        mark.length = -1;
    }
    return read;
}

// The length is offered only when m_lengthPairs is set; otherwise -1 lets any length pass.
CCvtProto::SReplyMark CCvtProto::AwaitedMark() const
{
    SReplyMark mark;
    mark.format = m_format;
    mark.key = m_requestKey;
    mark.channel = m_awaitedChannel;
    mark.length = m_lengthPairs ? m_awaitedLength : -1;
    return mark;
}

// Describes the reply taken last: its key, the channel it came on and the size of its payload.
CCvtProto::SReplyMark CCvtProto::TakenMark() const
{
    SReplyMark mark;
    mark.format = m_format;
    mark.key = m_replyKey;
    mark.channel = m_replyChannelSeen;
    mark.length = static_cast<long>(m_replyData.size());
    // A refusal (and any error reply) carries no payload of the request's.
    mark.refused = m_status != BVT_OK;
    return mark;
}

// Checks run in this order. The formats must match, and a reply without a key then passes on
// format alone. Otherwise the keys must agree, and a garbled frame must not show another channel.
// Finally, unless the awaited length is unknown or the reply is a refusal, the payload size must
// equal the length asked for. Example: awaiting key 7, channel 31, length 8, a whole reply keyed 7
// with 8 bytes passes. The same reply with 5 bytes fails unless it is refused, and a garbled frame
// keyed 7 on channel 32 fails.
bool CCvtProto::MayAnswer(const SReplyMark& awaited, const SReplyMark& seen)
{
    if (awaited.format != seen.format)
        return false;
    if (seen.key == kUnkeyed)
        return true;
    if (seen.key != awaited.key)
        return false;
    // A garbled frame is weak evidence: it must show the channel as well,
    // where both sides know it. Whole replies are paired by the key alone.
    if (seen.garbled && awaited.channel >= 0 && seen.channel >= 0 && seen.channel != awaited.channel)
        return false;
    if (awaited.length < 0 || seen.refused)
        return true;
    // A length not known (a reply's start cut short) is no length asked for.
    return seen.length == awaited.length;
}

bool CCvtProto::IsAwaitedReply() const
{
    return MayAnswer(AwaitedMark(), TakenMark());
}

// Undoes byte stuffing into m_workBuf, which it clears first. Each escape byte and the code after
// it become the value that `codes` maps that code to. An escape as the last byte, or a code not in
// `codes`, logs a frame error and returns false, leaving m_workBuf partly filled.
bool CCvtProto::_Unescape(const uint8_t* raw, size_t size, uint8_t escape, const SEscape* codes, size_t count)
{
    m_workBuf.clear();
    for (size_t i = 0; i < size; ++i)
    {
        uint8_t byte = raw[i];
        if (byte == escape)
        {
            if (i + 1 >= size)
            {
                CVT_FRAME_ERROR("GrabPack", "Wrong package size");
                return false;
            }
            const uint8_t code = raw[++i];
            const SEscape* known = std::find_if(codes, codes + count, [&](const SEscape& e) { return e.code == code; });
            if (known == codes + count)
            {
                CVT_FRAME_ERROR("GrabPack", "Bytestaffing error (%.2X)", code);
                return false;
            }
            byte = known->value;
        }
        m_workBuf.push_back(byte);
    }
    return true;
}

// Decodes at most `max` bytes from a frame's start into `out`, without logging. An escape as the
// last byte ends the output there and is not treated as an error; an unknown code returns -1.
// Example: raw {x, escape} with max 4 returns 1.
int CCvtProto::_UnescapeStart(const uint8_t* raw, size_t size, uint8_t escape, const SEscape* codes, size_t count,
                              uint8_t* out, size_t max)
{
    size_t n = 0;
    for (size_t i = 0; i < size && n < max; ++i)
    {
        uint8_t byte = raw[i];
        if (byte == escape)
        {
            if (i + 1 == size)
                break;
            const uint8_t code = raw[++i];
            const SEscape* known = std::find_if(codes, codes + count, [&](const SEscape& e) { return e.code == code; });
            if (known == codes + count)
                return -1;
            byte = known->value;
        }
        out[n++] = byte;
    }
    return static_cast<int>(n);
}

bool CCvtProto::DecodeCtrLine(std::string* text)
{
    // The first payload byte is the line's number; the text is the rest,
    // without the NULs some controllers pad it with.
    text->clear();
    // A payload of zero or one byte gives an empty text, which still counts as success.
    if (m_replyData.size() <= 1)
        return true;
    text->assign(reinterpret_cast<const char*>(m_replyData.data()) + 1, m_replyData.size() - 1);
    // Only trailing NULs are removed; a NUL inside the text stays.
    while (!text->empty() && text->back() == '\0')
        text->pop_back();
    return true;
}

// ------------------------------------------------ requests by network address

void CCvtProto::ExtAsk(uint8_t address)
{
    CtrCmdRequest(address, CtrCmd::ExtAsk, nullptr, 0);
}

void CCvtProto::OpenDoor(uint8_t address, bool exit)
{
    // The single payload byte is 1 for the exit side and 0 otherwise.
    const uint8_t data[1] = {static_cast<uint8_t>(exit ? 1 : 0)};
    CtrCmdRequest(address, CtrCmd::OpenDoor, data, sizeof data);
}

void CCvtProto::GetCtrVersion(uint8_t address)
{
    CtrCmdRequest(address, CtrCmd::Version, nullptr, 0);
}

void CCvtProto::GetCtrConfig(uint8_t address)
{
    CtrCmdRequest(address, CtrCmd::Config, nullptr, 0);
}

void CCvtProto::SetCtrConfig(uint8_t address, const uint8_t* data, size_t length)
{
    // Reading and writing the configuration share one command; only the payload tells them apart.
    CtrCmdRequest(address, CtrCmd::Config, data, length);
}

void CCvtProto::SetEcPower(uint8_t address, bool on)
{
    const uint8_t data[1] = {static_cast<uint8_t>(on ? 1 : 0)};
    CtrCmdRequest(address, CtrCmd::EcPower, data, sizeof data);
}

void CCvtProto::GetEcState(uint8_t address)
{
    CtrCmdRequest(address, CtrCmd::EcState, nullptr, 0);
}

void CCvtProto::SetFireMode(uint8_t address, bool on)
{
    const uint8_t data[1] = {static_cast<uint8_t>(on ? 1 : 0)};
    CtrCmdRequest(address, CtrCmd::FireMode, data, sizeof data);
}

void CCvtProto::GetFireParams(uint8_t address)
{
    CtrCmdRequest(address, CtrCmd::FireParams, nullptr, 0);
}

void CCvtProto::SetFireParams(uint8_t address, uint8_t a, uint8_t b)
{
    const uint8_t data[2] = {a, b};
    CtrCmdRequest(address, CtrCmd::FireParams, data, sizeof data);
}

void CCvtProto::SetSecurityMode(uint8_t address, bool on)
{
    const uint8_t data[1] = {static_cast<uint8_t>(on ? 1 : 0)};
    CtrCmdRequest(address, CtrCmd::SecurityMode, data, sizeof data);
}

void CCvtProto::SetAlarmMode(uint8_t address, bool on)
{
    // Alarm mode goes out on the security-mode command, sending 3 or 2 where SetSecurityMode sends
    // 1 or 0.
    const uint8_t data[1] = {static_cast<uint8_t>(on ? 3 : 2)};
    CtrCmdRequest(address, CtrCmd::SecurityMode, data, sizeof data);
}

void CCvtProto::GetSecurityParams(uint8_t address)
{
    CtrCmdRequest(address, CtrCmd::SecurityParams, nullptr, 0);
}

void CCvtProto::SetSecurityParams(uint8_t address, uint8_t a, uint8_t b)
{
    const uint8_t data[2] = {a, b};
    CtrCmdRequest(address, CtrCmd::SecurityParams, data, sizeof data);
}

void CCvtProto::GetCtrMode(uint8_t address)
{
    CtrCmdRequest(address, CtrCmd::Mode, nullptr, 0);
}

void CCvtProto::SetCtrMode(uint8_t address, bvt_controller_mode mode)
{
    // Mode 0 (inactive) is only ever read; the controller takes 0..3.
    if (mode < 1 || mode > 4)
        ThrowBVTException(BVT_E_INVALIDARG);
    // Example: mode 4 goes out as 3, and DecodeGetCtrMode adds the 1 back.
    const uint8_t data[1] = {static_cast<uint8_t>(mode - 1)};
    CtrCmdRequest(address, CtrCmd::Mode, data, sizeof data);
}

// ------------------------------------------------------------ memory requests

void CCvtProto::_PutMemHeader(uint8_t bank, CtrMemType area, uint64_t memAddr, uint64_t length)
{
    // The request has 16 bits for the address and 8 for the length: a wider
    // value would reach other memory than the caller asked for.
    if (memAddr > 0xFFFF || length > 0xFF)
        ThrowBVTException(BVT_E_INVALIDARG);
    // Five bytes: bank, area, length, then the address high byte first. Example: ReadKeyTopAddr
    // gives bank, the Main area code, 2, 0x00, 0xBE.
    m_workBuf.clear();
    m_workBuf.push_back(bank);
    m_workBuf.push_back(static_cast<uint8_t>(area));
    m_workBuf.push_back(static_cast<uint8_t>(length));
    m_workBuf.push_back(static_cast<uint8_t>(memAddr >> 8));
    m_workBuf.push_back(static_cast<uint8_t>(memAddr));
}

void CCvtProto::CtrRead(uint8_t address, SCtrRWCmd cmds, uint8_t bank, CtrMemType area, uint64_t memAddr,
                        uint64_t length)
{
    _PutMemHeader(bank, area, memAddr, length);
    CtrCmdRequest(address, cmds.read, m_workBuf.data(), m_workBuf.size());
    // After the build, which starts the awaited reply afresh.
    m_awaitedLength = static_cast<long>(length);
}

void CCvtProto::CtrWrite(uint8_t address, SCtrRWCmd cmds, uint8_t bank, CtrMemType area, uint64_t memAddr,
                         const uint8_t* data, size_t length)
{
    _PutMemHeader(bank, area, memAddr, length);
    // The data follows the five-byte header. With length 0, `data` is never read.
    if (length != 0)
        m_workBuf.insert(m_workBuf.end(), data, data + length);
    CtrCmdRequest(address, cmds.write, m_workBuf.data(), m_workBuf.size());
}

void CCvtProto::ReadRtcParameters(uint8_t address, SCtrRWCmd cmds, bool longForm)
{
    // The long form reads 22 bytes, reaching byte 21, where DecodeReadRtcParameters looks for the
    // emergency-open mark. 18 bytes is the least that decoder accepts.
    CtrRead(address, cmds, 0, CtrMemType::Clock, 0, longForm ? 22 : 18);
}

void CCvtProto::WriteClock(uint8_t address, SCtrRWCmd cmds, const bvt_controller_time& time, bool stop)
{
    // Ranges are checked before any byte is built: month 1..12, day 1..31, weekday 0..6, and the
    // hour, minute and second limits. The year is left to EncodeCtrYear.
    if (time.month < 1 || time.month > 12 || time.day < 1 || time.day > 31 || time.day_of_week > 6 || time.hour > 23 ||
        time.minute > 59 || time.second > 59)
        ThrowBVTException(BVT_E_INVALIDARG);
    uint8_t clock[7];
    // Bit 7 of the seconds byte is the stop flag, which DecodeReadRtcParameters reads back from
    // the same bit.
    clock[0] = static_cast<uint8_t>(Bin2Bcd(time.second) | (stop ? 0x80 : 0));
    clock[1] = Bin2Bcd(time.minute);
    clock[2] = Bin2Bcd(time.hour);
    // The host counts weekdays from Sunday = 0, the controller from Monday = 1
    // to Sunday = 7.
    clock[3] = Bin2Bcd(static_cast<uint8_t>((time.day_of_week + 6) % 7 + 1));
    clock[4] = Bin2Bcd(time.day);
    clock[5] = Bin2Bcd(time.month);
    clock[6] = Bin2Bcd(EncodeCtrYear(time.year));
    CtrWrite(address, cmds, 0, CtrMemType::Clock, 0, clock, sizeof clock);
}

void CCvtProto::WriteEventAddrs(uint8_t address, SCtrRWCmd cmds, uint16_t writePtr, uint16_t readPtr)
{
    // Write pointer, then read pointer, each high byte first, at clock offset 8: the bytes
    // DecodeReadRtcParameters reads as p[8..11].
    const uint8_t data[4] = {static_cast<uint8_t>(writePtr >> 8), static_cast<uint8_t>(writePtr),
                             static_cast<uint8_t>(readPtr >> 8), static_cast<uint8_t>(readPtr)};
    CtrWrite(address, cmds, 0, CtrMemType::Clock, 8, data, sizeof data);
}

void CCvtProto::SetOldEmergOpen(uint8_t address, SCtrRWCmd cmds, bool on)
{
    // 0x73 at clock offset 21 turns the feature on; DecodeReadRtcParameters reports it on only for
    // that exact value.
    const uint8_t data[1] = {static_cast<uint8_t>(on ? 0x73 : 0)};
    CtrWrite(address, cmds, 0, CtrMemType::Clock, 21, data, sizeof data);
}

void CCvtProto::ReadKeyTopAddr(uint8_t address, SCtrRWCmd cmds, uint8_t bank)
{
    // Two bytes at main offset 190, which DecodeReadKeyTopAddr reads high byte first.
    CtrRead(address, cmds, bank, CtrMemType::Main, 190, 2);
}

void CCvtProto::ReadLockTimes(uint8_t address, SCtrRWCmd cmds, uint8_t bank)
{
    // All eight bytes of the record, since DecodeReadLockTimes needs the full record to tell the
    // wide form.
    CtrRead(address, cmds, bank, CtrMemType::Main, 0, 8);
}

void CCvtProto::WriteLockTimes(uint8_t address, SCtrRWCmd cmds, uint8_t bank, uint16_t open, uint16_t openControl,
                               uint16_t closeControl, bool wide)
{
    uint8_t data[8] = {};
    if (wide)
    {
        // Wide form: each value goes low byte first into bytes 0..5, with the mark at byte 6 and,
        // at byte 7, the checksum that DecodeReadLockTimes recomputes. Example: open 300 gives
        // bytes 0x2C, 0x01.
        const uint16_t values[3] = {open, openControl, closeControl};
        for (int i = 0; i < 3; ++i)
        {
            data[2 * i] = static_cast<uint8_t>(values[i]);
            data[2 * i + 1] = static_cast<uint8_t>(values[i] >> 8);
        }
        data[6] = kWideLockTimesMark;
        data[7] = GetDallasCS(data);
    }
    else
    {
        // The narrow form holds one byte per value and leaves bytes 3..7 zero.
        if (open > 0xFF || openControl > 0xFF || closeControl > 0xFF)
            ThrowBVTException(BVT_E_INVALIDARG);
        data[0] = static_cast<uint8_t>(open);
        data[1] = static_cast<uint8_t>(openControl);
        data[2] = static_cast<uint8_t>(closeControl);
    }
    CtrWrite(address, cmds, bank, CtrMemType::Main, 0, data, sizeof data);
}

// ------------------------------------------------------- programming requests

void CCvtProto::StartCtrProg(uint16_t vardekAddr)
{
    // The four ASCII letters are sent without a terminating NUL.
    CtrCmdByVardekAddr(vardekAddr, CtrCmd::Prog, reinterpret_cast<const uint8_t*>("PROG"), 4);
}

void CCvtProto::NextCtrProg(uint16_t vardekAddr)
{
    CtrCmdByVardekAddr(vardekAddr, CtrCmd::Prog, reinterpret_cast<const uint8_t*>("NEXT"), 4);
}

void CCvtProto::ProgData(uint16_t vardekAddr, uint32_t offset, const uint8_t* data, size_t length)
{
    // The offset must fit 24 bits and the length one byte, the widths the payload gives them.
    if (offset > 0xFFFFFF || length > 0xFF)
        ThrowBVTException(BVT_E_INVALIDARG);
    m_workBuf.clear();
    // Layout: 0x01, the offset low byte first, the length, then the data. Example: offset 0x012345
    // goes out as 45 23 01.
    m_workBuf.push_back(0x01);
    m_workBuf.push_back(static_cast<uint8_t>(offset));
    m_workBuf.push_back(static_cast<uint8_t>(offset >> 8));
    m_workBuf.push_back(static_cast<uint8_t>(offset >> 16));
    m_workBuf.push_back(static_cast<uint8_t>(length));
    if (length != 0)
        m_workBuf.insert(m_workBuf.end(), data, data + length);
    CtrCmdByVardekAddr(vardekAddr, CtrCmd::Prog, m_workBuf.data(), m_workBuf.size());
}

void CCvtProto::ProgInfoLine(uint16_t vardekAddr, uint8_t line, const char* text)
{
    m_workBuf.clear();
    // 0x02, the line number, then the text without its NUL; a null text sends only the two leading
    // bytes.
    m_workBuf.push_back(0x02);
    m_workBuf.push_back(line);
    if (text != nullptr)
        m_workBuf.insert(m_workBuf.end(), text, text + std::strlen(text));
    CtrCmdByVardekAddr(vardekAddr, CtrCmd::Prog, m_workBuf.data(), m_workBuf.size());
}

// ------------------------------------------------------------------ decoders

bool CCvtProto::DecodeCtrInfoByVardekAddr(uint8_t& modelCode, uint8_t& address, uint32_t& version, uint8_t& lineCount,
                                          bool& bootloader) const
{
    const auto& p = m_replyData;
    if (p.size() < 6)
        return false;
    // p[0] is not read. The version's two bytes land in the top half, the form that VersionMajor
    // and VersionMinor read: p[2] = 2, p[3] = 5 gives 0x02050000.
    modelCode = p[1];
    version = static_cast<uint32_t>(p[2] << 8 | p[3]) << 16;
    // The low six bits count the lines, and bit 7 marks the bootloader.
    lineCount = p[4] & 0x3F;
    bootloader = (p[4] & 0x80) != 0;
    address = p[5];
    return true;
}

bool CCvtProto::DecodeSetCtrAddressByVardekAddr() const
{
    // Any reply of two or more bytes counts as done; its content is not checked.
    return m_replyData.size() >= 2;
}

uint32_t CCvtProto::CapabilityFlagsFromByte(uint8_t bits)
{
    // Bit i of the byte sets flag bit kFlagBit[i]. Example: 0x05 (bits 0 and 2) gives flag bits 2
    // and 5, which is 0x24. Bit 7 gives bit 11, the bit DecodeReadLockTimes tests with 0x800.
    static const uint8_t kFlagBit[8] = {2, 3, 5, 6, 13, 9, 10, 11};
    uint32_t flags = 0;
    for (int i = 0; i < 8; ++i)
    {
        if (bits & (1u << i))
            flags |= 1u << kFlagBit[i];
    }
    return flags;
}

bool CCvtProto::DecodeGetCtrVersion(uint32_t& bankSize, uint32_t& flags, bvt_pass_point_type& passPoint) const
{
    const auto& p = m_replyData;
    if (p.size() < 4)
        return false;
    // The high nibble times 8192: p[0] = 0x80 gives 65536, the size CtrModelFromCode uses to tell
    // the two 0x25 models apart.
    bankSize = static_cast<uint32_t>(p[0] >> 4) * 8192;
    // Where the controller says which nibble of p[1] describes its reader
    // depends on p[2] bit 3; a value of 1 there means reversed key numbers.
    const bool reversed = (p[2] & 0x08) ? (p[1] & 0x0F) == 1 : (p[1] >> 4) == 1;
    flags = (reversed ? static_cast<uint32_t>(BVT_CTR_FLAG_EM_MARINE) : 0u) | CapabilityFlagsFromByte(p[2]);
    // The pass point is 1 unless a fifth byte holds a known code. TryGetCtrPassPointFromCode
    // leaves it untouched otherwise.
    passPoint = 1;
    if (p.size() > 4)
        TryGetCtrPassPointFromCode(p[4], passPoint);
    return true;
}

bool CCvtProto::DecodeGetCtrMode(bvt_controller_mode& mode, uint8_t& flags) const
{
    if (m_replyData.empty())
        return false;
    // The low two bits plus one give the mode (1..4); the other six bits go to flags.
    mode = (m_replyData[0] & 3) + 1;
    flags = m_replyData[0] >> 2;
    return true;
}

bool CCvtProto::DecodeSetCtrMode() const
{
    return !m_replyData.empty();
}

bool CCvtProto::DecodeGetFireParams(uint8_t& a, uint8_t& b, uint8_t& c, uint8_t& d) const
{
    const auto& p = m_replyData;
    if (p.size() < 4)
        return false;
    // The reply holds the two pairs in the opposite order, so p[2] and p[3] come out first.
    a = p[2];
    b = p[3];
    c = p[0];
    d = p[1];
    return true;
}

bool CCvtProto::DecodeGetSecurityParams(uint8_t& a, uint8_t& b, uint8_t& c) const
{
    const auto& p = m_replyData;
    if (p.size() < 3)
        return false;
    // p[0] comes out last, after p[1] and p[2].
    a = p[1];
    b = p[2];
    c = p[0];
    return true;
}

bool CCvtProto::DecodeGetEcState(uint8_t& a, uint8_t& b, uint8_t& c) const
{
    const auto& p = m_replyData;
    if (p.size() < 3)
        return false;
    a = p[0];
    b = p[1];
    c = p[2];
    return true;
}

bool CCvtProto::DecodeExtAsk(bvt_controller_mode& mode, uint8_t& b1, uint8_t& b3, uint8_t& b4, uint8_t& b5,
                             uint8_t& state) const
{
    // p[0] counts the bytes that follow it: p[L] is the last one read, so the
    // payload must hold L + 1 bytes.
    const auto& p = m_replyData;
    if (p.empty() || p.size() <= p[0])
        return false;
    const size_t length = p[0];
    // Fields that the stated length does not reach stay zero. Example: p[0] = 3 needs four bytes
    // and fills b1, mode, state and b3, while b4 and b5 stay 0.
    mode = 0;
    b1 = b3 = b4 = b5 = state = 0;
    if (length >= 2)
    {
        b1 = p[1];
        // The mode comes from bits 4 and 5 of p[2], plus one; state keeps the whole byte.
        mode = ((p[2] >> 4) & 3) + 1;
        state = p[2];
    }
    if (length >= 3)
        b3 = p[3];
    if (length >= 4)
        b4 = p[4];
    if (length >= 5)
        b5 = p[5];
    return true;
}

bool CCvtProto::DecodeReadRtcParameters(bool reversed, uint16_t currentYear, bvt_controller_time& time, bool& stop,
                                        uint16_t& writePtr, uint16_t& readPtr, bvt_key_number& lastKey,
                                        bool* emergencyOpen) const
{
    const auto& p = m_replyData;
    if (p.size() < 18)
        return false;
    // Bit 7 of the seconds byte is the stop flag and is masked off before the BCD decode.
    stop = (p[0] & 0x80) != 0;
    time = bvt_controller_time{};
    time.second = Bcd2Bin(p[0] & 0x7F);
    time.minute = Bcd2Bin(p[1]);
    time.hour = Bcd2Bin(p[2]);
    time.day_of_week = p[3];
    time.day = Bcd2Bin(p[4]);
    time.month = Bcd2Bin(p[5]);
    time.year = DecodeCtrYear(Bcd2Bin(p[6]), currentYear);
    writePtr = static_cast<uint16_t>(p[8] << 8 | p[9]);
    readPtr = static_cast<uint16_t>(p[10] << 8 | p[11]);
    // Six 0x55 bytes in the last-key field mean no key. Otherwise the field is copied, with its
    // byte order reversed when `reversed` is set.
    if (std::memcmp(&p[12], kEmptyCtrRec, 6) == 0)
    {
        ClearKeyNumber(lastKey);
    }
    else if (reversed)
    {
        uint8_t number[6];
        for (int i = 0; i < 6; ++i)
            number[i] = p[17 - i];
        SetKeyNumber(lastKey, number, sizeof number);
    }
    else
    {
        SetKeyNumber(lastKey, &p[12], 6);
    }
    if (emergencyOpen != nullptr)
        *emergencyOpen = p.size() > 21 && p[21] == 0x73;
    return true;
}

bool CCvtProto::DecodeReadKeyTopAddr(uint64_t& address) const
{
    if (m_replyData.size() < 2)
        return false;
    address = static_cast<uint64_t>(m_replyData[0]) << 8 | m_replyData[1];
    return true;
}

bool CCvtProto::DecodeReadLockTimes(uint32_t flags, uint16_t& open, uint16_t& openControl, uint16_t& closeControl,
                                    bool& wide) const
{
    const auto& p = m_replyData;
    if (p.size() < 8)
        return false;
    // Wide only as the wide writer leaves it: 0x55 at byte 6 and the CRC-8
    // of bytes 0..6 at byte 7. The CRC alone would take one narrow record in
    // 256 (three bytes and five zeros whose CRC happens to be 0, such as
    // 5/10/129 or 0/0/0) for wide; the narrow writer leaves byte 6 zero.
    wide = (flags & 0x800) != 0 && p[6] == kWideLockTimesMark && p[7] == GetDallasCS(p.data());
    if (wide)
    {
        // Wide values are read low byte first, as WriteLockTimes writes them.
        open = static_cast<uint16_t>(p[0] | p[1] << 8);
        openControl = static_cast<uint16_t>(p[2] | p[3] << 8);
        closeControl = static_cast<uint16_t>(p[4] | p[5] << 8);
    }
    else
    {
        open = p[0];
        openControl = p[1];
        closeControl = p[2];
    }
    return true;
}

// -------------------------------------------------------------- small helpers

uint16_t CCvtProto::DecodeCtrYear(uint8_t year, uint16_t currentYear)
{
    // A two-digit year more than 50 past the current one belongs to the previous century. Example:
    // with the current year ending in 24, 80 maps back a century and 74 stays in this one.
    const int century = currentYear - currentYear % 100;
    if (year > (currentYear - century) + 50)
        return static_cast<uint16_t>(century - 100 + year);
    return static_cast<uint16_t>(century + year);
}

int CCvtProto::EvAddrToIdxDef(uint16_t memAddr, int def)
{
    // Events lie eight bytes apart: address 24 is index 3, and address 25 gives def.
    return memAddr % 8 != 0 ? def : memAddr / 8;
}

bool CCvtProto::TryKeyAddrToIdx(uint64_t memAddr, uint64_t def, uint64_t cellSize, uint64_t& index)
{
    // Address 0 yields def. Any other address must sit a whole number of cellSize steps past 192.
    // Example: cellSize 8 and address 208 give index 2, while address 200 with cellSize 16 fails.
    if (memAddr == 0)
    {
        index = def;
        return true;
    }
    if (cellSize == 0 || memAddr < 192 || (memAddr - 192) % cellSize != 0)
        return false;
    index = (memAddr - 192) / cellSize;
    return true;
}

void CCvtProto::ClearKeyNumber(bvt_key_number& number)
{
    std::memset(&number, 0, sizeof number);
}

void CCvtProto::InitScanRangeAddrs(uint16_t& from, uint16_t& to)
{
    // The first scan range is the lower half of the 16-bit addresses.
    from = 0;
    to = 32767;
}

// A positive step moves to the range just after `to`, keeping the old range's width, times 8 for
// step 8 or times 2 for step 2. A step of 1 or less then halves the range toward `from`. Sums are
// 16-bit, and wherever the new end falls below its start the end becomes 65535. Example: from 0,
// to 99 with step 2 gives 100..298.
void CCvtProto::GetNextScanRangeAddr(int step, uint16_t& from, uint16_t& to)
{
    if (step > 0)
    {
        const uint16_t next = static_cast<uint16_t>(to + 1);
        // A one-address range is widened by one below, so its width counts as 1, not 0: from = to
        // = 50 with step 2 gives 51..53.
        if (to == from)
            from = static_cast<uint16_t>(from - 1);
        uint16_t width = static_cast<uint16_t>(to - from);
        from = next;
        if (step == 8)
            width = static_cast<uint16_t>(width * 8);
        else if (step == 2)
            width = static_cast<uint16_t>(width * 2);
        to = static_cast<uint16_t>(width + next);
        if (from >= to)
            to = 65535;
    }
    if (step <= 1)
        to = static_cast<uint16_t>((static_cast<uint32_t>(from) + to) / 2);
    if (to < from)
        to = 65535;
}

// -------------------------------------------------------------- model tables

bvt_controller_model CCvtProto::CtrModelFromCode(uint8_t code, uint32_t bankSize)
{
    // Code 0x25 picks model 4 for a 65536-byte bank and model 3 otherwise. The search starts at
    // index 1, so a result of 0 means no model matched.
    if (code == 0x25)
        return bankSize == 0x10000 ? 4 : 3;
    for (size_t model = 1; model < kCtrModelCount; ++model)
    {
        if (kCtrModelTypeCodes[model] == code)
            return static_cast<bvt_controller_model>(model);
    }
    return 0;
}

bool CCvtProto::SupportCtrOldEmergOpen(uint8_t code, uint32_t version)
{
    if (code != 0x24 && code != 0x25)
        return false;
    // Supported from version 2.5 on: 0x02050000 passes, 0x02040000 does not.
    return VersionMajor(version) > 2 || (VersionMajor(version) == 2 && VersionMinor(version) >= 5);
}

bool CCvtProto::SupportCtrConfig(uint8_t code)
{
    switch (code)
    {
    case 0x25:
    case 0x28:
    case 0x29:
    case 0x2B:
    case 0x2C:
    case 0x2D:
    case 0x2E:
    case 0x2F: return true;
    default: return false;
    }
}

bool CCvtProto::SupportCtrEC(uint8_t code, uint32_t version)
{
    return code == 0x24 && VersionMajor(version) == 3;
}

void CCvtProto::CorrectCtrFlags(uint8_t code, uint32_t version, uint32_t& mask, uint32_t& flags)
{
    // Flags are only ever added here, never cleared, and mask gains kModelTableFlagsMask whatever
    // the code.
    if (SupportCtrOldEmergOpen(code, version))
        flags |= BVT_CTR_FLAG_EMERGENCY;
    if (SupportCtrConfig(code))
        flags |= BVT_CTR_FLAG_CONFIG;
    if (SupportCtrEC(code, version))
        flags |= BVT_CTR_FLAG_POWER_CONTROL;
    if (code == 0x2F)
        flags |= BVT_CTR_FLAG_EXIT_BANK;
    mask |= kModelTableFlagsMask;
}

bool CCvtProto::SupportLongSn(uint8_t code)
{
    switch (code)
    {
    case 0x11:
    case 0x19:
    case 0x1C:
    case 0x1E:
    case 0x28:
    case 0x29:
    case 0x2C:
    case 0x2D:
    case 0x2E: return true;
    default: return false;
    }
}

CCvtProto::CtrCmd CCvtProto::ReadCmdFromModelCode(uint8_t code)
{
    // Code 0x21 has its own pair of read and write commands.
    return code == 0x21 ? CtrCmd::MemRead21 : CtrCmd::MemRead;
}

CCvtProto::CtrCmd CCvtProto::WriteCmdFromModelCode(uint8_t code)
{
    return code == 0x21 ? CtrCmd::MemWrite21 : CtrCmd::MemWrite;
}

CCvtProto::SCtrRWCmd CCvtProto::RWCmdFromModelCode(uint8_t code)
{
    return {ReadCmdFromModelCode(code), WriteCmdFromModelCode(code)};
}

bool CCvtProto::TryGetCtrPassPointFromCode(uint8_t code, bvt_pass_point_type& passPoint)
{
    // Codes 1..4 pass unchanged and 17..23 become 5..11. Any other code leaves passPoint as it was
    // and returns false.
    if (code >= 1 && code <= 4)
    {
        passPoint = code;
        return true;
    }
    if (code >= 17 && code <= 23)
    {
        passPoint = code - 12;
        return true;
    }
    return false;
}
