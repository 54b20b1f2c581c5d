#include "link/codecs/CAdvancedProto.h"

#include <algorithm>
#include <cstring>

#include "core/CBVTApp.h"
#include "core/CBVTException.h"

namespace {

constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;
constexpr uint8_t kMask = 0xCA;
constexpr size_t kHeaderSize = 8;
constexpr size_t kGroupChars = 5;

// The version 5 header carries bytes 4..7 (command and value) in reverse.
void ReverseHeaderTail(uint8_t* header)
{
    std::reverse(header + 4, header + 8);
}

}  // namespace

CAdvancedProto::CAdvancedProto() : CCvtProto("adv")
{
    m_format = kFormatAdvanced;
    m_logText.reserve(64);
}

void CAdvancedProto::_EncodeCvt4to5(const uint8_t* in, uint8_t* out)
{
    out[0] = static_cast<uint8_t>(kMask ^ ((in[0] >> 7) << 3 | (in[1] >> 7) << 2 | (in[2] >> 7) << 1 | (in[3] >> 7)));
    for (int i = 0; i < 4; ++i)
    {
        uint8_t c = in[i] & 0x7F;
        // Keeps every character at 0x30 or above, so none is a CR or an LF.
        if (c < 0x30)
            c ^= kMask;
        out[i + 1] = c;
    }
}

void CAdvancedProto::_DecodeCvt5to4(const uint8_t* in, uint8_t* out)
{
    for (int i = 0; i < 4; ++i)
        out[i] = (in[i] & 0x80) ? static_cast<uint8_t>(in[i] ^ kMask) : in[i];
    const uint8_t high = in[4] ^ kMask;
    for (int i = 0; i < 4; ++i)
    {
        if (high & (1u << i))
            out[i] |= 0x80;
    }
}

size_t CAdvancedProto::_RequestHeaderSize(Channel channel, uint8_t cmd)
{
    if (channel == Channel::Firmware)
        return 4;
    // The state query and the memory commands keep only the network address of the value.
    if (channel == Channel::CtrCmd && cmd <= 6)
        return 6;
    return kHeaderSize;
}

void CAdvancedProto::_BuildCmd(Channel channel, uint8_t cmd, uint32_t value, const uint8_t* data, size_t length)
{
    if (_RequestHeaderSize(channel, cmd) + length > 0xFF)
        ThrowBVTException(BVT_E_INVALIDARG);
    ++m_sentSeq;
    // A line of channel 29 carries no command.
    _AwaitReply(m_sentSeq, -1, channel == Channel::Firmware ? -1 : cmd);
    _EncodePack(m_version, m_sentSeq, channel, cmd, value, data, length);
    m_lastChannel = channel;
    m_lastCmd = cmd;
    m_lastValue = value;
    m_lastData.assign(data, data + length);
}

bool CAdvancedProto::Renumber()
{
    ++m_sentSeq;
    _AwaitReply(m_sentSeq, -1, m_lastChannel == Channel::Firmware ? -1 : m_lastCmd);
    _EncodePack(m_version, m_sentSeq, m_lastChannel, m_lastCmd, m_lastValue, m_lastData.data(), m_lastData.size());
    return true;
}

void CAdvancedProto::_EncodePack(uint8_t version, uint8_t seq, Channel channel, uint8_t cmd, uint32_t value,
                                 const uint8_t* data, size_t length)
{
    const size_t headerSize = _RequestHeaderSize(channel, cmd);
    // The length byte has 8 bits: a longer line would announce a wrong length.
    if (headerSize + length > 0xFF)
        ThrowBVTException(BVT_E_INVALIDARG);

    uint8_t header[kHeaderSize] = {0,
                                   static_cast<uint8_t>(std::max(kHeaderSize, headerSize + length)),
                                   version,
                                   seq,
                                   cmd,
                                   static_cast<uint8_t>(value),
                                   static_cast<uint8_t>(value >> 8),
                                   static_cast<uint8_t>(value >> 16)};
    const size_t inHeader = std::min(length, kHeaderSize - headerSize);
    if (inHeader != 0)
        std::memcpy(header + headerSize, data, inHeader);
    const uint8_t* rest = data + inHeader;
    const size_t restSize = length - inHeader;

    uint8_t sum = 0;
    for (size_t i = 1; i < kHeaderSize; ++i)
        sum = static_cast<uint8_t>(sum + header[i]);
    for (size_t i = 0; i < restSize; ++i)
        sum = static_cast<uint8_t>(sum + rest[i]);
    header[0] = static_cast<uint8_t>(-sum);

    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
    {
        m_logText = CBVTApp::EncodeLogData(header, kHeaderSize, true);
        CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_logContext, "< (%u) %.2X %s %s",
                           static_cast<unsigned>(headerSize + restSize + 1), static_cast<unsigned>(channel),
                           m_logText.c_str(), CBVTApp::EncodeLogData(rest, restSize, true));
    }

    if (version == 5)
        ReverseHeaderTail(header);

    const size_t dataGroups = (restSize + 3) / 4;
    m_sendBuf.resize(1 + (2 + dataGroups) * kGroupChars + 1);
    uint8_t* out = m_sendBuf.data();
    *out++ = static_cast<uint8_t>(channel);
    _EncodeCvt4to5(header, out);
    _EncodeCvt4to5(header + 4, out + kGroupChars);
    out += 2 * kGroupChars;
    for (size_t g = 0; g < dataGroups; ++g)
    {
        uint8_t group[4] = {};
        const size_t n = std::min<size_t>(4, restSize - g * 4);
        std::memcpy(group, rest + g * 4, n);
        _EncodeCvt4to5(group, out);
        out += kGroupChars;
    }
    *out++ = kCR;
}

bool CAdvancedProto::_FindFrame(const std::vector<uint8_t>& input, size_t from, SRawFrame& frame) const
{
    const size_t cr = static_cast<size_t>(
        std::find(input.begin() + static_cast<std::ptrdiff_t>(from), input.end(), kCR) - input.begin());
    if (cr == input.size())
        return false;
    size_t lineStart = from;
    // An LF left over from a CR LF pair belongs to the line's envelope; an
    // empty line (a stray CR) is dropped without a word.
    if (lineStart < cr && input[lineStart] == kLF)
        ++lineStart;
    frame.start = from;
    frame.begin = lineStart;
    frame.end = cr;
    frame.next = cr + 1;
    frame.junk = lineStart == cr;
    return true;
}

bool CAdvancedProto::_TakeFrame(const uint8_t* line, size_t lineSize)
{
    const uint8_t type = line[0];
    switch (type)
    {
    case kErrorLine:
        // A converter's identification text opens with this character too
        // (02 48 4A, then its model and serial number): come late, it is
        // nobody's answer.
        if (_IsIdentificationLine(line + 1, lineSize - 1))
        {
            CVT_FRAME_ERROR("GrabPack", "Identification line (%lu characters) dropped",
                            static_cast<unsigned long>(lineSize));
            return false;
        }
        // The converter's own word on the request it works on: the line
        // names no request.
        m_replyType = type;
        m_replyData.clear();
        m_replySeq = m_sentSeq;
        m_replyKey = kUnkeyed;
        m_replyGarbled = false;
        m_replyCommandSeen = -1;
        m_status = DecodeErrorPack(line + 1, lineSize - 1);
        return true;
    case static_cast<uint8_t>(Channel::Firmware):
    case static_cast<uint8_t>(Channel::CtrCmd):
    case static_cast<uint8_t>(Channel::CtrList):
    {
        bool seqRead = false;
        const bvt_status status = DecodeCvtPack(line, lineSize, &seqRead);
        if (!seqRead)
        {
            CVT_FRAME_ERROR("GrabPack", "Unreadable line of type %.2X (%lu characters) dropped", type,
                            static_cast<unsigned long>(lineSize));
            return false;
        }
        m_replyType = type;
        m_status = status;
        m_replyKey = m_replySeq;
        // A line that fails its check is a garbled reply: it answers a
        // request only when it shows that request's command as well.
        m_replyGarbled = status != BVT_OK;
        m_replyCommandSeen = type == static_cast<uint8_t>(Channel::Firmware) ? -1 : m_replyCmd;
        // A controller line with bit 7 of its value set: nobody at that address.
        if (m_status == BVT_OK && type != static_cast<uint8_t>(Channel::Firmware) && (m_replyValue & 0x80) != 0)
            m_status = BVT_E_NO_CONTROLLER;
        return true;
    }
    default:
        // Not a line the converter answers with (junk ending in a CR): it
        // must not pass for anybody's reply.
        CVT_FRAME_ERROR("GrabPack", "Line of unknown type %.2X (%lu characters) dropped", type,
                        static_cast<unsigned long>(lineSize));
        return false;
    }
}

bool CAdvancedProto::_IsIdentificationLine(const uint8_t* text, size_t length)
{
    static constexpr char kSerial[] = "S/N:";
    const auto* end = text + length;
    return std::search(text, end, kSerial, kSerial + sizeof kSerial - 1) != end;
}

bool CAdvancedProto::_ReadMark(const uint8_t* line, size_t size, bool whole, SReplyMark& mark) const
{
    // A line that decodes as far as its sequence number is taken as a
    // garbled reply (status 21) already; one that does not tells nothing.
    // Of a line's start, the header's two groups name the reply.
    if (whole)
        return false;
    // An LF left over from a CR LF pair belongs to the line before.
    if (size != 0 && line[0] == kLF)
    {
        ++line;
        --size;
    }
    if (size < 1 + 2 * kGroupChars)
        return false;
    const uint8_t type = line[0];
    if (type != static_cast<uint8_t>(Channel::Firmware) && type != static_cast<uint8_t>(Channel::CtrCmd) &&
        type != static_cast<uint8_t>(Channel::CtrList))
        return false;
    // The header's two groups: the sequence number, and the command (a
    // version 5 header keeps it in its last byte). A line of channel 29
    // carries no command.
    uint8_t header[kHeaderSize];
    _DecodeCvt5to4(line + 1, header);
    _DecodeCvt5to4(line + 1 + kGroupChars, header + 4);
    mark.format = m_format;
    mark.key = header[3];
    if (type != static_cast<uint8_t>(Channel::Firmware))
        mark.command = header[2] == 5 ? header[7] : header[4];
    return true;
}

bool CAdvancedProto::HoldsFrameStart(const std::vector<uint8_t>& input) const
{
    return !input.empty() && !(input.size() == 1 && input[0] == kLF);
}

bvt_status CAdvancedProto::DecodeCvtPack(const uint8_t* line, size_t length, bool* seqRead)
{
    if (seqRead)
        *seqRead = false;
    m_replyData.clear();
    if (length < 1 + 2 * kGroupChars)
        return BVT_E_BAD_RESPONSE;
    const size_t groups = (length - 1) / kGroupChars;
    auto& bytes = m_workBuf;
    bytes.resize(groups * 4);
    for (size_t g = 0; g < groups; ++g)
        _DecodeCvt5to4(line + 1 + g * kGroupChars, &bytes[g * 4]);

    const size_t replyLength = bytes[1];
    const size_t headerSize = line[0] == static_cast<uint8_t>(Channel::Firmware) ? 6 : kHeaderSize;
    if (replyLength > bytes.size() || replyLength < headerSize)
        return BVT_E_BAD_RESPONSE;
    // A line holds the groups its length needs and no more: one longer ran
    // into the next line (a garbled CR), and its checksum, over the stated
    // length only, proves nothing.
    const bool overlong = bytes.size() > std::max<size_t>(2 * 4, (replyLength + 3) / 4 * 4);

    m_replyVersion = bytes[2];
    m_replySeq = bytes[3];
    if (seqRead)
        *seqRead = true;
    if (m_replyVersion == 5)
        ReverseHeaderTail(bytes.data());
    m_replyCmd = bytes[4];
    m_replyValue =
        static_cast<uint32_t>(bytes[5]) | static_cast<uint32_t>(bytes[6]) << 8 | static_cast<uint32_t>(bytes[7]) << 16;

    uint8_t sum = 0;
    for (size_t i = 0; i < replyLength; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    if (sum != 0xFF)
    {
        CVT_FRAME_ERROR("DecodeCvtPack", "Bad CS (%.2X <> 0xff)", sum);
        return BVT_E_BAD_RESPONSE;
    }
    if (overlong)
    {
        CVT_FRAME_ERROR("DecodeCvtPack", "Line of %lu bytes states a length of %lu",
                        static_cast<unsigned long>(bytes.size()), static_cast<unsigned long>(replyLength));
        return BVT_E_BAD_RESPONSE;
    }

    m_replyData.assign(bytes.begin() + static_cast<std::ptrdiff_t>(headerSize),
                       bytes.begin() + static_cast<std::ptrdiff_t>(replyLength));
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
    {
        CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_logContext, "> (%lu) %.2X %s", static_cast<unsigned long>(bytes.size() + 1),
                           line[0], CBVTApp::EncodeLogData(bytes.data(), bytes.size(), true));
    }
    return BVT_OK;
}

bvt_status CAdvancedProto::DecodeErrorPack(const uint8_t* text, size_t length)
{
    if (length >= 2 && text[0] == 0x48 && text[1] == 0x43)
        return BVT_E_NO_CONTROLLER;
    return BVT_E_CONVERTER;
}

// -------------------------------------------------------------------- requests

void CAdvancedProto::GetCtrInfo(uint8_t address, bool /*eLock*/)
{
    _BuildCmd(Channel::CtrList, 0, address, nullptr, 0);
}

void CAdvancedProto::GetCtrInfoByVardekAddr(uint16_t vardekAddr, bool /*eLock*/)
{
    const uint8_t data[1] = {0};
    _BuildCmd(Channel::CtrCmd, static_cast<uint8_t>(CtrCmd::Info), static_cast<uint32_t>(vardekAddr) << 8, data,
              sizeof data);
}

void CAdvancedProto::GetCtrLine(uint16_t vardekAddr, bool /*eLock*/, uint8_t line)
{
    const uint8_t data[1] = {line};
    _BuildCmd(Channel::CtrCmd, static_cast<uint8_t>(CtrCmd::Info), static_cast<uint32_t>(vardekAddr) << 8, data,
              sizeof data);
}

void CAdvancedProto::SetCtrAddressByVardekAddr(uint16_t vardekAddr, bool /*eLock*/, uint8_t newAddress)
{
    const uint8_t data[2] = {1, newAddress};
    _BuildCmd(Channel::CtrCmd, static_cast<uint8_t>(CtrCmd::SetAddress), static_cast<uint32_t>(vardekAddr) << 8, data,
              sizeof data);
}

void CAdvancedProto::CheckCtrAddressByVardekAddr(uint16_t vardekAddr, bool /*eLock*/)
{
    const uint8_t data[1] = {1};
    _BuildCmd(Channel::CtrCmd, static_cast<uint8_t>(CtrCmd::SetAddress), static_cast<uint32_t>(vardekAddr) << 8, data,
              sizeof data);
}

void CAdvancedProto::CtrCmdRequest(uint8_t address, CtrCmd cmd, const uint8_t* data, size_t length)
{
    _BuildCmd(Channel::CtrCmd, static_cast<uint8_t>(cmd), address, data, length);
}

void CAdvancedProto::CtrCmdByVardekAddr(uint16_t vardekAddr, CtrCmd cmd, const uint8_t* data, size_t length)
{
    _BuildCmd(Channel::CtrCmd, static_cast<uint8_t>(cmd), static_cast<uint32_t>(vardekAddr) << 8, data, length);
}

void CAdvancedProto::ReplyToCtr(const uint8_t* data, size_t length)
{
    _EncodePack(m_version, m_replySeq, Channel::CtrCmd, m_replyCmd, m_replyValue, data, length);
}

bool CAdvancedProto::CheckNack() const
{
    return m_replyData.empty() || m_replyData[0] != 0x55;
}

size_t CAdvancedProto::MaxProgData() const
{
    // ProgData puts the block type, a 24-bit offset and the length before the bytes.
    constexpr size_t kProgHeader = 5;
    return 0xFF - _RequestHeaderSize(Channel::CtrCmd, static_cast<uint8_t>(CtrCmd::Prog)) - kProgHeader;
}

void CAdvancedProto::GetCtrs()
{
    _BuildCmd(Channel::CtrList, 0, 0, nullptr, 0);
}

// -------------------------------------------------------------------- decoders

bool CAdvancedProto::DecodeGetCtrs(uint8_t (&bitmap)[13]) const
{
    if (m_replyData.size() < sizeof bitmap)
        return false;
    std::memcpy(bitmap, m_replyData.data(), sizeof bitmap);
    return true;
}

bool CAdvancedProto::DecodeCtrInfo(uint8_t& modelCode, int& serialNumber, uint32_t& version, uint32_t& bankSize,
                                   bvt_pass_point_type& passPoint, uint32_t& mask, uint32_t& flags) const
{
    const auto& p = m_replyData;
    if (p.size() < 8)
        return false;
    const uint8_t code = p[0];
    const uint32_t fw = static_cast<uint32_t>(p[2] << 8 | p[3]) << 16;
    int sn = static_cast<int>(m_replyValue >> 8);
    uint32_t f = 0;
    if (p[1] & 0x08)
        f |= 0x2;
    if ((p[1] & 0x40) || code == 0x2F)
        f |= 0x1;
    if (SupportCtrOldEmergOpen(code, fw))
        f |= 0x80;
    if (SupportCtrConfig(code))
        f |= 0x100;
    if (SupportCtrEC(code, fw))
        f |= 0x10;
    uint32_t m = 0x193;
    bvt_pass_point_type ppt = 1;
    if (p.size() > 11)
    {
        f |= CapabilityFlagsFromByte(p[10]);
        m |= 0x2E6C;
    }
    if (p.size() > 13)
    {
        TryGetCtrPassPointFromCode(p[12], ppt);
        // Long serial numbers: model code * 1000000 + a 24-bit number.
        if ((p[11] & 0x08) && SupportLongSn(code) && p.size() >= 15)
            sn += code * 1000000 + p[13] * 65536;
    }
    modelCode = code;
    serialNumber = sn;
    version = fw;
    bankSize = 8192u << ((p[1] & 3) + 1);
    passPoint = ppt;
    mask = m;
    flags = f;
    return true;
}
