#include "link/codecs/CVoskProto.h"

#include <algorithm>

#include "core/CBVTApp.h"

namespace {

constexpr uint8_t kStart = 0xFA;
constexpr uint8_t kEnd = 0xF5;
constexpr uint8_t kEscape = 0xFF;
constexpr uint8_t kAck = 0x55;  // 'U': acknowledge or refusal prefix of a reply
constexpr uint8_t kNack = 0xAA;

// Writes one byte stuffed; returns the position after it.
inline uint8_t* PutStuffed(uint8_t* out, uint8_t byte)
{
    switch (byte)
    {
    case kStart:
        *out++ = kEscape;
        *out++ = 0x01;
        break;
    case kEnd:
        *out++ = kEscape;
        *out++ = 0x02;
        break;
    case kEscape:
        *out++ = kEscape;
        *out++ = 0x03;
        break;
    default: *out++ = byte; break;
    }
    return out;
}

}  // namespace

CVoskProto::CVoskProto() : CVoskProto("vosk") {}

CVoskProto::CVoskProto(const char* logContext) : CCvtProto(logContext)
{
    m_lengthPairs = true;
    m_format = kFormatNormal;
}

void CVoskProto::_BuildCmd(Channel channel, uint16_t address, uint8_t cmd, const void* data, size_t length)
{
    _AwaitReply(_KeyOf(address, cmd), static_cast<uint8_t>(channel));
    _EncodePack(channel, address, cmd, data, length);
}

bool CVoskProto::_MarkOfBody(const uint8_t* body, size_t size, bool whole, size_t channelAt, SReplyMark& mark) const
{
    // The channel, the address (two bytes on the wide channels), an
    // acknowledge or refusal prefix, the command; whole: the data, and the
    // checksum where the format puts it last.
    if (size <= channelAt + 1)
        return false;
    const uint8_t channel = _ChannelOf(body[channelAt]);
    size_t pos = channelAt + 1;
    uint32_t address = body[pos++];
    if (_HasWideAddress(channel))
    {
        if (pos >= size)
            return false;
        address |= static_cast<uint32_t>(body[pos++]) << 8;
    }
    bool refused = false;
    if (pos < size && body[pos] == kAck)
    {
        if (pos + 1 >= size)
            return false;
        refused = body[pos + 1] != kAck;
        pos += _PrefixSize(body[pos + 1]);
    }
    const size_t trailer = _TrailerSize();
    if (pos >= size || (whole && pos + trailer >= size))
        return false;
    mark.format = m_format;
    mark.key = _KeyOf(address, body[pos]);
    mark.channel = channel;
    mark.refused = refused;
    mark.length = whole ? static_cast<long>(size - pos - 1 - trailer) : -1;
    return true;
}

size_t CVoskProto::_PrefixSize(uint8_t code) const
{
    return code == kAck || code == kNack ? 2 : 3;
}

bool CVoskProto::_ReadMark(const uint8_t* raw, size_t size, bool whole, SReplyMark& mark) const
{
    // Two leading bytes, then the header, as far as they came.
    return _ReadMarkWith(raw, size, whole, kEscape, kEscapes, 2, mark);
}

void CVoskProto::_EncodePack(Channel channel, uint16_t address, uint8_t cmd, const void* data, size_t length)
{
    const auto ch = static_cast<uint8_t>(channel);
    const auto* bytes = static_cast<const uint8_t*>(data);

    uint8_t header[4];
    size_t headerSize = 0;
    header[headerSize++] = ch;
    header[headerSize++] = static_cast<uint8_t>(address);
    if (_HasWideAddress(ch))
        header[headerSize++] = static_cast<uint8_t>(address >> 8);
    header[headerSize++] = cmd;

    // The channel and the address low byte take no part in the checksum.
    uint8_t cs = 0;
    for (size_t i = 2; i < headerSize; ++i)
        cs ^= header[i];
    for (size_t i = 0; i < length; ++i)
        cs ^= bytes[i];

    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
    {
        CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_logContext, "< %.2X #%u %.2X (%d) %s", ch, static_cast<unsigned>(address),
                           cmd, static_cast<int>(length), CBVTApp::EncodeLogData(bytes, length, true));
    }

    // Room for every byte stuffed.
    m_sendBuf.resize((length + 6) * 2);
    uint8_t* out = m_sendBuf.data();
    *out++ = kStart;
    for (size_t i = 0; i < headerSize; ++i)
        out = PutStuffed(out, header[i]);
    for (size_t i = 0; i < length; ++i)
        out = PutStuffed(out, bytes[i]);
    out = PutStuffed(out, cs);
    *out++ = kEnd;
    m_sendBuf.resize(static_cast<size_t>(out - m_sendBuf.data()));
}

bool CVoskProto::IsFrameEnd(uint8_t byte) const
{
    return byte == kEnd;
}

int CVoskProto::_StartMarker() const
{
    return kStart;
}

bool CVoskProto::_FindFrame(const std::vector<uint8_t>& input, size_t from, SRawFrame& frame) const
{
    const size_t end = static_cast<size_t>(
        std::find(input.begin() + static_cast<std::ptrdiff_t>(from), input.end(), kEnd) - input.begin());
    if (end == input.size())
        return false;
    // The frame starts at the last FA before its end marker: stuffing keeps FA
    // out of a frame, so an earlier FA belongs to a broken frame (a reply cut
    // short) and must not swallow the good one after it.
    size_t start = end;
    while (start > from && input[start - 1] != kStart)
        --start;
    frame.next = end + 1;
    frame.junk = start == from || start == end;
    frame.start = frame.junk ? from : start - 1;
    // input[start - 1] is the FA; the raw frame lies strictly between the markers.
    frame.begin = start;
    frame.end = end;
    return true;
}

bool CVoskProto::_TakeFrame(const uint8_t* raw, size_t size)
{
    if (!_Unescape(raw, size, kEscape, kEscapes))
        return false;
    const auto& body = m_workBuf;

    if (body.size() < 5)
    {
        CVT_FRAME_ERROR("GrabPack", "Package size is too small (%lu < 5)", static_cast<unsigned long>(body.size()));
        return false;
    }
    // The two leading bytes are not covered by the checksum.
    uint8_t cs = 0;
    for (size_t i = 2; i < body.size(); ++i)
        cs ^= body[i];
    if (cs != 0)
    {
        CVT_FRAME_ERROR("GrabPack", "Bad CS (%.2X)", body.back());
        return false;
    }

    const uint8_t channel = body[2];
    size_t pos = 3;
    uint32_t address = body[pos++];
    if (_HasWideAddress(channel))
        address |= static_cast<uint32_t>(body[pos++]) << 8;  // size >= 5 holds body[4]

    // Where the command byte sits: after an acknowledge or refusal prefix the
    // prefix's second byte decides; an unknown refusal code is followed by one
    // byte more.
    size_t cmdPos = pos;
    bvt_status status = BVT_OK;
    uint8_t nackCode = 0;
    if (cmdPos < body.size() && body[cmdPos] == kAck)
    {
        if (cmdPos + 1 < body.size())
        {
            nackCode = body[cmdPos + 1];
            if (nackCode == kAck)
            {
                cmdPos += 2;
            }
            else
            {
                status = BVT_E_REFUSED;
                cmdPos += nackCode == kNack ? 2 : 3;
            }
        }
        else
        {
            cmdPos += 1;  // the decider is missing: too short
        }
    }
    // The command byte must come before the checksum, which ends the body.
    if (cmdPos + 1 >= body.size())
    {
        CVT_FRAME_ERROR("GrabPack", "Package size is too small (%lu/%ld)", static_cast<unsigned long>(body.size()),
                        static_cast<long>(cmdPos + 2));
        return false;
    }

    if (status == BVT_E_REFUSED)
    {
        CVT_FRAME_ERROR("GrabPack", "Ctr #%u Nack", address);
        if (nackCode != kNack && CBVTApp::IsLoggable(BVT_LOG_WARNING))
        {
            CBVTApp::LogMsgFmt(BVT_LOG_WARNING, m_logContext, "Incorrect Nack code (0x%.2X, not 0xAA)", nackCode);
        }
    }

    m_status = status;
    m_replyChannel = channel;
    m_replyChannelSeen = channel;
    m_replyCmd = body[cmdPos];
    // The payload is the controller's data alone: the checksum is the frame's,
    // and a decoder or a caller must never take it for a data byte.
    m_replyData.assign(body.begin() + static_cast<std::ptrdiff_t>(cmdPos + 1), body.end() - 1);
    m_replyKey = _KeyOf(address, m_replyCmd);
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
    {
        CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_logContext, "> %.2X #%u %.2X (%lu) %s", channel, address, m_replyCmd,
                           static_cast<unsigned long>(m_replyData.size()),
                           CBVTApp::EncodeLogData(m_replyData.data(), m_replyData.size(), true));
    }
    return true;
}

// -------------------------------------------------------------------- requests

void CVoskProto::GetCtrInfo(uint8_t address, bool eLock)
{
    const uint8_t data[1] = {0};
    _BuildCmd(_VardekChannel(eLock), static_cast<uint16_t>(0xFF00 | address), static_cast<uint8_t>(CtrCmd::Info), data,
              sizeof data);
}

void CVoskProto::GetCtrInfoByVardekAddr(uint16_t vardekAddr, bool eLock)
{
    const uint8_t data[1] = {0};
    _BuildCmd(_VardekChannel(eLock), vardekAddr, static_cast<uint8_t>(CtrCmd::Info), data, sizeof data);
}

void CVoskProto::GetCtrLine(uint16_t vardekAddr, bool eLock, uint8_t line)
{
    const uint8_t data[1] = {line};
    _BuildCmd(_VardekChannel(eLock), vardekAddr, static_cast<uint8_t>(CtrCmd::Info), data, sizeof data);
}

void CVoskProto::SetCtrAddressByVardekAddr(uint16_t vardekAddr, bool eLock, uint8_t newAddress)
{
    const uint8_t data[2] = {1, newAddress};
    _BuildCmd(eLock ? Channel::ELock : Channel::VardekAddr, vardekAddr, static_cast<uint8_t>(CtrCmd::SetAddress), data,
              sizeof data);
}

void CVoskProto::CheckCtrAddressByVardekAddr(uint16_t vardekAddr, bool eLock)
{
    const uint8_t data[1] = {1};
    _BuildCmd(eLock ? Channel::ELock : Channel::VardekAddr, vardekAddr, static_cast<uint8_t>(CtrCmd::SetAddress), data,
              sizeof data);
}

void CVoskProto::CtrCmdRequest(uint8_t address, CtrCmd cmd, const uint8_t* data, size_t length)
{
    _BuildCmd(Channel::CtrCmd, address, static_cast<uint8_t>(cmd), data, length);
}

void CVoskProto::CtrCmdByVardekAddr(uint16_t vardekAddr, CtrCmd cmd, const uint8_t* data, size_t length)
{
    _BuildCmd(Channel::Vardek, vardekAddr, static_cast<uint8_t>(cmd), data, length);
}

void CVoskProto::ReplyToCtr(const uint8_t* data, size_t length)
{
    _BuildCmd(static_cast<Channel>(m_replyChannel), static_cast<uint16_t>(m_replyKey >> 16), m_replyCmd, data, length);
}

void CVoskProto::ScanRange(uint16_t from, uint16_t to, bool eLock)
{
    const uint8_t data[4] = {static_cast<uint8_t>(from), static_cast<uint8_t>(from >> 8), static_cast<uint8_t>(to),
                             static_cast<uint8_t>(to >> 8)};
    _BuildCmd(_VardekChannel(eLock), 0, static_cast<uint8_t>(CtrCmd::Scan), data, sizeof data);
}

void CVoskProto::ScanTolvaNetCtrs(uint16_t vardekAddr)
{
    const uint8_t data[4] = {0, 0, 0, 1};
    _BuildCmd(Channel::TolvaNet, vardekAddr, static_cast<uint8_t>(CtrCmd::Scan), data, sizeof data);
}

void CVoskProto::GetTolvaNetCtrSn(uint16_t vardekAddr, uint8_t index)
{
    const uint8_t data[4] = {index, 1, 0, 0};
    _BuildCmd(Channel::TolvaNet, vardekAddr, static_cast<uint8_t>(CtrCmd::Scan), data, sizeof data);
}

// -------------------------------------------------------------------- decoders

bool CVoskProto::DecodeCtrInfo(uint8_t& modelCode, int& serialNumber, uint32_t& version, uint8_t& lineCount,
                               bool& bootloader) const
{
    const auto& p = m_replyData;
    if (p.size() < 9)
        return false;
    modelCode = p[1];
    version = static_cast<uint32_t>(p[2] << 8 | p[3]) << 16;
    lineCount = p[4] & 0x3F;
    bootloader = (p[4] & 0x80) != 0;
    serialNumber = p[7] | p[8] << 8;
    return true;
}

bool CVoskProto::DecodeScanTolvaNetCtrs(bool& ok, uint8_t& count) const
{
    const auto& p = m_replyData;
    if (p.size() < 2)
        return false;
    // A first byte of 0 means the controller has no sub-network to offer; the
    // scan asks the sub-controllers only when it is not 0.
    ok = p[0] != 0;
    count = p[1];
    return true;
}

bool CVoskProto::DecodeGetTolvaNetCtrSn(uint16_t& serialNumber) const
{
    const auto& p = m_replyData;
    if (p.size() < 2)
        return false;
    serialNumber = static_cast<uint16_t>(p[0] | p[1] << 8);
    return true;
}
