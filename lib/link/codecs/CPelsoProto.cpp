/*
 * Frames requests and takes apart replies in the Pelso envelope, reusing the Normal-mode request
 * building, reply pairing and mark reading of CVoskProto. _BuildCmd in the base calls _EncodePack,
 * which fills m_sendBuf with the escaped checksum, header and data. It reads m_speedCode, so
 * SetSpeed must come before the requests it should affect. On input, _FindFrame cuts the stream at
 * each C0. _TakeFrame then unescapes the frame into m_workBuf, checks its size and checksum, and
 * publishes the reply fields that the base matches against the awaited key.
 */
#include "link/codecs/CPelsoProto.h"

#include <algorithm>

#include "core/CBVTApp.h"

namespace {

constexpr uint8_t kEnd = 0xC0;
constexpr uint8_t kEscape = 0xDB;
constexpr uint8_t kEscEnd = 0xDC;
constexpr uint8_t kEscEscape = 0xDD;
constexpr uint8_t kAck = 0x55;
// Checksum, type, one address byte and the command.
constexpr size_t kMinHeader = 4;

// Writes one byte, or its two-byte escape for C0 and DB, and returns the position after what it
// wrote.
inline uint8_t* PutEscaped(uint8_t* out, uint8_t byte)
{
    if (byte == kEnd)
    {
        *out++ = kEscape;
        *out++ = kEscEnd;
    }
    else if (byte == kEscape)
    {
        *out++ = kEscape;
        *out++ = kEscEscape;
    }
    else
    {
        *out++ = byte;
    }
    return out;
}

}  // namespace

// The format set here is what _MarkOfBody stamps into each reply mark.
CPelsoProto::CPelsoProto() : CVoskProto("pelso")
{
    m_format = kFormatPelso;
}

void CPelsoProto::_EncodePack(Channel channel, uint16_t address, uint8_t cmd, const void* data, size_t length)
{
    const auto ch = static_cast<uint8_t>(channel);
    const auto* bytes = static_cast<const uint8_t*>(data);

    uint8_t header[4];
    size_t headerSize = 0;
    // The speed code fills the bits above the low five. A wide channel is sent as channel - 16,
    // and every narrow channel as type 1. Example: speed code 6 on channel 33 gives 6*32 + 17 =
    // 0xD1.
    header[headerSize++] = _HasWideAddress(ch) ? static_cast<uint8_t>(m_speedCode * 32 + ch - 16)
                                               : static_cast<uint8_t>(m_speedCode * 32 + 1);
    header[headerSize++] = static_cast<uint8_t>(address);
    if (_HasWideAddress(ch))
        header[headerSize++] = static_cast<uint8_t>(address >> 8);
    header[headerSize++] = cmd;

    // Starting from 0x55 and storing the negated sum makes 0x55 + checksum + header + data equal 0
    // mod 256. Example: header bytes summing to 0x10 with no data give sum 0x65 and checksum 0x9B.
    uint8_t sum = 0x55;
    for (size_t i = 0; i < headerSize; ++i)
        sum = static_cast<uint8_t>(sum + header[i]);
    for (size_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    const auto cs = static_cast<uint8_t>(-sum);

    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
    {
        CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_logContext, "< %.2X #%u %.2X (%lu) %s", ch, static_cast<unsigned>(address),
                           cmd, static_cast<unsigned long>(length), CBVTApp::EncodeLogData(bytes, length, true));
    }

    // This is the worst case: the checksum, up to four header bytes and the data, each doubled by
    // escaping, plus the end byte.
    m_sendBuf.resize((length + 5) * 2 + 1);
    uint8_t* out = m_sendBuf.data();
    out = PutEscaped(out, cs);
    for (size_t i = 0; i < headerSize; ++i)
        out = PutEscaped(out, header[i]);
    for (size_t i = 0; i < length; ++i)
        out = PutEscaped(out, bytes[i]);
    *out++ = kEnd;
    // Trims the buffer to the bytes actually written.
    m_sendBuf.resize(static_cast<size_t>(out - m_sendBuf.data()));
}

bool CPelsoProto::IsFrameEnd(uint8_t byte) const
{
    return byte == kEnd;
}

bool CPelsoProto::_ReadMark(const uint8_t* raw, size_t size, bool whole, SReplyMark& mark) const
{
    // The checksum, then the header, as far as they came.
    return _ReadMarkWith(raw, size, whole, kEscape, kSlipEscapes, 1, mark);
}

uint8_t CPelsoProto::_ChannelOf(uint8_t type) const
{
    // Types 16..31 stand for the channels 32..47; the speed code above the
    // low five bits is the converter's.
    type &= 0x1F;
    // Example: type 0xD1 has low bits 17, which names channel 33.
    return type <= 15 ? type : static_cast<uint8_t>(type + 16);
}

bool CPelsoProto::_FindFrame(const std::vector<uint8_t>& input, size_t from, SRawFrame& frame) const
{
    // No start marker: a frame is everything up to its end marker.
    const size_t end = static_cast<size_t>(
        std::find(input.begin() + static_cast<std::ptrdiff_t>(from), input.end(), kEnd) - input.begin());
    // When no C0 has arrived yet there is no frame, and the input is left for more bytes.
    if (end == input.size())
        return false;
    frame.start = from;
    frame.begin = from;
    frame.end = end;
    // Two C0 in a row give an empty span (begin == end).
    frame.next = end + 1;
    frame.junk = false;
    return true;
}

bool CPelsoProto::_TakeFrame(const uint8_t* raw, size_t size)
{
    if (!_Unescape(raw, size, kEscape, kSlipEscapes))
        return false;
    const auto& frame = m_workBuf;

    // Checksum, type, address and command at least: an empty reply (a mode
    // switch, say) is a frame of its header alone.
    if (frame.size() < kMinHeader)
    {
        CVT_FRAME_ERROR("GrabPack", "Package size is too small (%d < %d)", static_cast<int>(frame.size()),
                        static_cast<int>(kMinHeader));
        return false;
    }
    // The checksum byte comes first and is summed with the rest, so a good reply totals 0 once
    // 0xAA is added.
    uint8_t sum = 0xAA;
    for (uint8_t byte : frame)
        sum = static_cast<uint8_t>(sum + byte);
    if (sum != 0)
    {
        CVT_FRAME_ERROR("GrabPack", "Bad CS (%.2x <> 0)", sum);
        return false;
    }

    // Types 16..31 stand for the channels 32..47.
    const uint8_t type = frame[1] & 0x1F;
    const uint8_t channel = type <= 15 ? type : static_cast<uint8_t>(type + 16);
    // A wide channel adds the address high byte, so the header needs five bytes.
    const size_t headerSize = _HasWideAddress(channel) ? kMinHeader + 1 : kMinHeader;
    if (frame.size() < headerSize)
    {
        CVT_FRAME_ERROR("GrabPack", "Package size is too small (%d < %d)", static_cast<int>(frame.size()),
                        static_cast<int>(headerSize));
        return false;
    }
    size_t pos = 2;
    uint32_t address = frame[pos++];
    if (_HasWideAddress(channel))
        address |= static_cast<uint32_t>(frame[pos++]) << 8;

    size_t cmdPos = pos;
    bvt_status status = BVT_OK;
    // Here an acknowledge or refusal prefix is always two bytes, matching _PrefixSize. A lone 'U'
    // at the end keeps BVT_OK but pushes cmdPos past the frame, so the size check below rejects
    // it.
    if (frame[cmdPos] == kAck)
    {
        // 'U' 'U' acknowledges; 'U' and anything else refuses. The command follows.
        if (cmdPos + 1 < frame.size() && frame[cmdPos + 1] != kAck)
            status = BVT_E_REFUSED;
        cmdPos += 2;
    }
    if (cmdPos >= frame.size())
    {
        CVT_FRAME_ERROR("GrabPack", "Package size is too small (%lu/%lu)", static_cast<unsigned long>(frame.size()),
                        static_cast<unsigned long>(cmdPos + 1));
        return false;
    }

    // The reply fields are written only after every check has passed, so a rejected frame leaves
    // the previous reply in place.
    m_status = status;
    m_replyChannel = channel;
    m_replyChannelSeen = channel;
    m_replyCmd = frame[cmdPos];
    // The payload runs to the end of the frame, because the checksum sits at the front.
    m_replyData.assign(frame.begin() + static_cast<std::ptrdiff_t>(cmdPos + 1), frame.end());
    // This is the same address << 16 | command key that _BuildCmd awaited.
    m_replyKey = _KeyOf(address, m_replyCmd);
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
    {
        CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_logContext, "> %.2X #%u %.2X (%d) %s", channel, address, m_replyCmd,
                           static_cast<int>(m_replyData.size()),
                           CBVTApp::EncodeLogData(m_replyData.data(), m_replyData.size(), true));
    }
    return true;
}
