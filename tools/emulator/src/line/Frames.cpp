/*
 * Converts between byte streams and Request values for three line formats, and builds the matching
 * reply and request frames. Each reader's Feed adds incoming bytes to a buffer, m_raw, that is
 * kept between calls, so a frame may arrive in any number of pieces. A finished frame is unescaped
 * and its length and checksum are checked before its fields are copied into a Request. A rejected
 * frame only increments m_bad. Reset drops a partial frame but leaves m_bad alone. The encoders
 * work the other way: they lay out the plain body, add the format's checksum, and only then escape
 * or group the bytes and append the terminator.
 */
#include "emu/line/Frames.h"

#include <algorithm>

namespace emu::line {

namespace {

constexpr uint8_t kNormStart = 0xFA;
constexpr uint8_t kNormEnd = 0xF5;
constexpr uint8_t kNormEsc = 0xFF;
constexpr uint8_t kPelsoEnd = 0xC0;
constexpr uint8_t kPelsoEsc = 0xDB;
constexpr uint8_t kPrefixU = 0x55;
constexpr uint8_t kNackByte = 0xAA;
constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;

// Each of the three reserved bytes becomes the escape byte followed by 1, 2 or 3, so neither
// marker can appear inside a frame body; _Complete reverses this mapping and rejects any other
// code.
void NormalStuff(std::vector<uint8_t>& out, uint8_t b)
{
    switch (b)
    {
    case kNormStart:
        out.push_back(kNormEsc);
        out.push_back(0x01);
        break;
    case kNormEnd:
        out.push_back(kNormEsc);
        out.push_back(0x02);
        break;
    case kNormEsc:
        out.push_back(kNormEsc);
        out.push_back(0x03);
        break;
    default: out.push_back(b);
    }
}

// Same scheme for the Pelso format: the end byte becomes DB DC and the escape byte DB DD, which
// PelsoReader::Feed undoes.
void PelsoEscape(std::vector<uint8_t>& out, uint8_t b)
{
    if (b == kPelsoEnd)
    {
        out.push_back(kPelsoEsc);
        out.push_back(0xDC);
    }
    else if (b == kPelsoEsc)
    {
        out.push_back(kPelsoEsc);
        out.push_back(0xDD);
    }
    else
    {
        out.push_back(b);
    }
}

// The header bytes between the address and the payload: prefix and command.
void AppendPrefixAndCommand(std::vector<uint8_t>& body, const Reply& r)
{
    // Ack gives 55 55 and Nack gives 55 AA; any other prefix adds no bytes, so the command follows
    // the address directly.
    if (r.prefix == ReplyPrefix::Ack)
    {
        body.push_back(kPrefixU);
        body.push_back(kPrefixU);
    }
    else if (r.prefix == ReplyPrefix::Nack)
    {
        body.push_back(kPrefixU);
        body.push_back(kNackByte);
    }
    body.push_back(r.command);
}

}  // namespace

// ---------------------------------------------------------------- Normal

std::vector<Request> NormalReader::Feed(const uint8_t* data, size_t size)
{
    std::vector<Request> out;
    for (size_t i = 0; i < size; ++i)
    {
        uint8_t b = data[i];
        if (b == kNormStart)
        {
            // A new start marker abandons whatever was collected.
            if (m_inFrame && !m_raw.empty())
                ++m_bad;
            m_raw.clear();
            m_inFrame = true;
        }
        else if (b == kNormEnd)
        {
            // An end marker outside a frame is ignored; either way the buffer is emptied, so stray
            // bytes never leak into the next frame.
            if (m_inFrame)
                _Complete(out);
            m_inFrame = false;
            m_raw.clear();
        }
        else if (m_inFrame)
        {
            // Only bytes after a start marker are kept; anything seen between frames is discarded
            // without being counted.
            m_raw.push_back(b);
            if (m_raw.size() > 4096)
            {  // runaway frame: drop it
                // With m_inFrame false, the rest of the oversized frame is ignored until the next
                // start marker.
                ++m_bad;
                m_raw.clear();
                m_inFrame = false;
            }
        }
    }
    return out;
}

void NormalReader::Reset()
{
    m_raw.clear();
    m_inFrame = false;
}

// Undoes the escapes, checks the length, reads the channel and address, verifies the XOR, then
// splits the command from the data; any failure increments m_bad and returns without adding to
// out.
void NormalReader::_Complete(std::vector<Request>& out)
{
    std::vector<uint8_t> body;
    body.reserve(m_raw.size());
    for (size_t i = 0; i < m_raw.size(); ++i)
    {
        if (m_raw[i] != kNormEsc)
        {
            body.push_back(m_raw[i]);
            continue;
        }
        // An escape byte in last place has no code to pair with, so the frame is rejected.
        if (i + 1 >= m_raw.size())
        {
            ++m_bad;
            return;
        }
        uint8_t code = m_raw[++i];
        if (code == 0x01)
            body.push_back(kNormStart);
        else if (code == 0x02)
            body.push_back(kNormEnd);
        else if (code == 0x03)
            body.push_back(kNormEsc);
        else
        {
            ++m_bad;
            return;
        }
    }
    // channel, address low, [address high], command, checksum at least
    if (body.size() < 4)
    {
        ++m_bad;
        return;
    }
    Request r;
    r.channel = body[0];
    size_t pos = 1;
    // Channels above 31 carry a two-byte little-endian address, so the body needs one more byte.
    if (r.channel > 31)
    {
        if (body.size() < 5)
        {
            ++m_bad;
            return;
        }
        r.address = static_cast<uint16_t>(body[1] | body[2] << 8);
        pos = 3;
    }
    else
    {
        r.address = body[1];
        pos = 2;
    }
    // The checksum covers everything after the channel and the address low byte.
    uint8_t x = 0;
    // The XOR of these bytes, including the trailing checksum, must be zero; for channel 3,
    // address 0x10, command 0x20 and data 01 the sender appends 0x21, and 0x20 ^ 0x01 ^ 0x21 = 0.
    // For channels above 31 the address high byte is included.
    for (size_t i = 2; i < body.size(); ++i)
        x ^= body[i];
    if (x != 0)
    {
        ++m_bad;
        return;
    }
    r.command = body[pos];
    // Data is everything after the command except the last byte, the checksum; with a four-byte
    // body it is empty.
    r.data.assign(body.begin() + static_cast<long>(pos) + 1, body.end() - 1);
    out.push_back(std::move(r));
}

// The body starts with the two caller-given lead bytes, and the XOR starts at index 2, so it
// covers the channel and the whole address, unlike a request's checksum. Every byte, lead bytes
// and checksum included, is stuffed between the start and end markers.
std::vector<uint8_t> EncodeNormalReply(const Reply& reply, uint8_t lead0, uint8_t lead1)
{
    std::vector<uint8_t> body{lead0, lead1, reply.channel, static_cast<uint8_t>(reply.address)};
    if (reply.channel > 31)
        body.push_back(static_cast<uint8_t>(reply.address >> 8));
    AppendPrefixAndCommand(body, reply);
    body.insert(body.end(), reply.payload.begin(), reply.payload.end());
    uint8_t cs = 0;
    for (size_t i = 2; i < body.size(); ++i)
        cs ^= body[i];
    body.push_back(cs);
    std::vector<uint8_t> out{kNormStart};
    for (uint8_t b : body)
        NormalStuff(out, b);
    out.push_back(kNormEnd);
    return out;
}

// Matches what NormalReader accepts: the XOR covers the header from index 2 (the command, plus the
// address high byte for channels above 31) and all data, so the reader's check comes out zero.
std::vector<uint8_t> EncodeNormalRequest(uint8_t channel, uint16_t address, uint8_t command,
                                         const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> header{channel, static_cast<uint8_t>(address)};
    if (channel > 31)
        header.push_back(static_cast<uint8_t>(address >> 8));
    header.push_back(command);
    uint8_t cs = 0;
    for (size_t i = 2; i < header.size(); ++i)
        cs ^= header[i];
    for (uint8_t b : data)
        cs ^= b;
    std::vector<uint8_t> out{kNormStart};
    for (uint8_t b : header)
        NormalStuff(out, b);
    for (uint8_t b : data)
        NormalStuff(out, b);
    NormalStuff(out, cs);
    out.push_back(kNormEnd);
    return out;
}

// ---------------------------------------------------------------- Pelso

uint8_t PelsoTypeByte(uint8_t speedCode, uint8_t channel)
{
    // Every channel below 32 travels as type 1.
    uint8_t low = channel < 32 ? 1 : static_cast<uint8_t>(channel - 16);
    // The top three bits carry the speed code and the low five the channel part: speed 2 with
    // channel 40 gives 2 * 32 + 24 = 88.
    return static_cast<uint8_t>(speedCode * 32 + low);
}

// Reverses PelsoTypeByte for the low five bits: 88 & 0x1F = 24, which is above 15, so it gives
// channel 40; values up to 15 are the channel itself, so a channel part of 1 decodes as channel 1.
uint8_t PelsoChannelFromType(uint8_t type)
{
    uint8_t t = type & 0x1F;
    return t <= 15 ? t : static_cast<uint8_t>(t + 16);
}

std::vector<Request> PelsoReader::Feed(const uint8_t* data, size_t size)
{
    std::vector<Request> out;
    for (size_t i = 0; i < size; ++i)
    {
        // Every byte up to an end byte is buffered; there is no start marker, so the end byte
        // alone closes a frame.
        if (data[i] != kPelsoEnd)
        {
            m_raw.push_back(data[i]);
            if (m_raw.size() > 4096)
            {
                ++m_bad;
                m_raw.clear();
            }
            continue;
        }
        std::vector<uint8_t> f;
        bool ok = true;
        for (size_t k = 0; k < m_raw.size(); ++k)
        {
            if (m_raw[k] != kPelsoEsc)
            {
                f.push_back(m_raw[k]);
                continue;
            }
            if (k + 1 >= m_raw.size())
            {
                ok = false;
                break;
            }
            uint8_t c = m_raw[++k];
            if (c == 0xDC)
                f.push_back(kPelsoEnd);
            else if (c == 0xDD)
                f.push_back(kPelsoEsc);
            else
            {
                ok = false;
                break;
            }
        }
        // The buffer is emptied at every end byte, for good frames and bad ones; two end bytes in
        // a row make an empty frame, which counts as bad.
        m_raw.clear();
        // checksum, type, address, command at least
        if (!ok || f.size() < 4)
        {
            ++m_bad;
            continue;
        }
        // A request's bytes, checksum included, plus 0x55 must sum to zero modulo 256;
        // EncodePelsoRequest sets the first byte so that they do.
        uint8_t sum = 0x55;
        for (uint8_t b : f)
            sum = static_cast<uint8_t>(sum + b);
        if (sum != 0)
        {
            ++m_bad;
            continue;
        }
        Request r;
        // The first byte is the checksum and the second the type byte.
        r.channel = PelsoChannelFromType(f[1]);
        size_t pos;
        if (r.channel > 31)
        {
            if (f.size() < 5)
            {
                ++m_bad;
                continue;
            }
            r.address = static_cast<uint16_t>(f[2] | f[3] << 8);
            pos = 4;
        }
        else
        {
            r.address = f[2];
            pos = 3;
        }
        r.command = f[pos];
        // Pelso frames have no trailing checksum byte, so data runs to the end.
        r.data.assign(f.begin() + static_cast<long>(pos) + 1, f.end());
        // The speed code of the most recently accepted request is kept in m_speedCode.
        m_speedCode = f[1] >> 5;
        out.push_back(std::move(r));
    }
    return out;
}

void PelsoReader::Reset()
{
    m_raw.clear();
}

std::vector<uint8_t> EncodePelsoReply(const Reply& reply, uint8_t speedCode)
{
    std::vector<uint8_t> f{0, PelsoTypeByte(speedCode, reply.channel), static_cast<uint8_t>(reply.address)};
    if (reply.channel > 31)
        f.push_back(static_cast<uint8_t>(reply.address >> 8));
    AppendPrefixAndCommand(f, reply);
    f.insert(f.end(), reply.payload.begin(), reply.payload.end());
    // Replies sum to zero with 0xAA added (requests use 0x55).
    uint8_t sum = 0xAA;
    for (size_t i = 1; i < f.size(); ++i)
        sum = static_cast<uint8_t>(sum + f[i]);
    // f[0] is a placeholder until the rest is summed; negating that sum makes the total wrap to
    // zero, and the checksum byte is then escaped like any other.
    f[0] = static_cast<uint8_t>(-sum);
    std::vector<uint8_t> out;
    for (uint8_t b : f)
        PelsoEscape(out, b);
    out.push_back(kPelsoEnd);
    return out;
}

std::vector<uint8_t> EncodePelsoRequest(uint8_t speedCode, uint8_t channel, uint16_t address, uint8_t command,
                                        const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> f{0, PelsoTypeByte(speedCode, channel), static_cast<uint8_t>(address)};
    if (channel > 31)
        f.push_back(static_cast<uint8_t>(address >> 8));
    f.push_back(command);
    f.insert(f.end(), data.begin(), data.end());
    // Same layout as a reply but without prefix bytes; starting at 0x55 matches the check in
    // PelsoReader::Feed.
    uint8_t sum = 0x55;
    for (size_t i = 1; i < f.size(); ++i)
        sum = static_cast<uint8_t>(sum + f[i]);
    f[0] = static_cast<uint8_t>(-sum);
    std::vector<uint8_t> out;
    for (uint8_t b : f)
        PelsoEscape(out, b);
    out.push_back(kPelsoEnd);
    return out;
}

// ---------------------------------------------------------------- Advanced

namespace adv {

// Packs four bytes into five characters. The first character holds the four top bits (bit 3 for
// byte 0 down to bit 0 for byte 3) XORed with 0xCA. Each byte's low seven bits follow, and those
// below 0x30 are XORed with 0xCA, which sets bit 7 so the decoder can spot them. Example: 85 10 40
// 00 gives C2 CF DA 40 CA.
void EncodeRequestGroup(const uint8_t in[4], uint8_t out[5])
{
    uint8_t m = 0;
    for (int i = 0; i < 4; ++i)
    {
        if (in[i] & 0x80)
            m |= static_cast<uint8_t>(1 << (3 - i));
        uint8_t c = in[i] & 0x7F;
        out[i + 1] = c < 0x30 ? static_cast<uint8_t>(c ^ 0xCA) : c;
    }
    out[0] = static_cast<uint8_t>(0xCA ^ m);
}

// Reverses EncodeRequestGroup: characters with bit 7 set are XORed back with 0xCA, and each top
// bit comes from the mask character, so C2 CF DA 40 CA yields 85 10 40 00 again.
void DecodeRequestGroup(const uint8_t in[5], uint8_t out[4])
{
    uint8_t m = in[0] ^ 0xCA;
    for (int i = 0; i < 4; ++i)
    {
        uint8_t c = in[i + 1];
        uint8_t b = (c & 0x80) ? static_cast<uint8_t>(c ^ 0xCA) : c;
        b &= 0x7F;
        if (m & (1 << (3 - i)))
            b |= 0x80;
        out[i] = b;
    }
}

// The reply variant puts the mask character last and uses bit i for byte i instead of bit 3 - i.
void EncodeReplyGroup(const uint8_t in[4], uint8_t out[5])
{
    uint8_t m = 0;
    for (int i = 0; i < 4; ++i)
    {
        if (in[i] & 0x80)
            m |= static_cast<uint8_t>(1 << i);
        uint8_t c = in[i] & 0x7F;
        out[i] = c < 0x30 ? static_cast<uint8_t>(c ^ 0xCA) : c;
    }
    out[4] = static_cast<uint8_t>(0xCA ^ m);
}

void DecodeReplyGroup(const uint8_t in[5], uint8_t out[4])
{
    uint8_t m = in[4] ^ 0xCA;
    for (int i = 0; i < 4; ++i)
    {
        uint8_t c = in[i];
        uint8_t b = (c & 0x80) ? static_cast<uint8_t>(c ^ 0xCA) : c;
        if (m & (1 << i))
            b |= 0x80;
        out[i] = b;
    }
}

// Header bytes before the data: four on the converter-firmware channel (no command or value), six
// for controller commands up to 6 (command plus one value byte), and eight otherwise (command plus
// a three-byte value).
size_t RequestHeaderLength(uint8_t channel, uint8_t command)
{
    if (channel == kChannelConverterFirmware)
        return 4;
    if (channel == kChannelController && command <= 6)
        return 6;
    return 8;
}

}  // namespace adv

std::vector<Request> AdvancedReader::Feed(const uint8_t* data, size_t size)
{
    std::vector<Request> out;
    for (size_t i = 0; i < size; ++i)
    {
        uint8_t b = data[i];
        if (b != kCR)
        {
            // An LF right after a CR-ended line is skipped, so CR LF endings work; an LF later in
            // a line is kept.
            if (b == kLF && m_raw.empty())
                continue;
            m_raw.push_back(b);
            if (m_raw.size() > 4096)
            {
                ++m_bad;
                m_raw.clear();
            }
            continue;
        }
        std::vector<uint8_t> line;
        line.swap(m_raw);
        // Blank lines are dropped without counting as bad.
        if (line.empty())
            continue;
        Request r;
        uint8_t ch = line[0];
        // Lines with any other first byte are passed on undecoded, with only raw filled in.
        if (ch == adv::kChannelConverterFirmware || ch == adv::kChannelController || ch == adv::kChannelList)
        {
            if (_Decode(line, r))
                out.push_back(std::move(r));
            else
                ++m_bad;
        }
        else
        {
            r.raw = std::move(line);
            out.push_back(std::move(r));
        }
    }
    return out;
}

void AdvancedReader::Reset()
{
    m_raw.clear();
}

bool AdvancedReader::_Decode(const std::vector<uint8_t>& line, Request& r)
{
    // The first character is the channel, sent raw, and the rest form five-character groups; an
    // 11-character line gives two groups, eight bytes, the fewest that can hold a header.
    size_t groups = (line.size() - 1) / 5;
    if (groups < 2)
        return false;  // a trailing part of a group is ignored
    std::vector<uint8_t> bytes(groups * 4);
    for (size_t g = 0; g < groups; ++g)
        adv::DecodeRequestGroup(&line[1 + g * 5], &bytes[g * 4]);
    r.channel = line[0];
    // Byte 1 is the length counted from byte 0; bytes past it are group padding. Bytes 0 to length
    // - 1 must sum to zero modulo 256.
    size_t length = bytes[1];
    if (length < 8 || length > bytes.size())
        return false;
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    if (sum != 0)
        return false;
    r.version = bytes[2];
    r.sequence = bytes[3];
    // Version 5 sends header bytes 4 to 7 in reverse; the checksum can be checked first because
    // reordering doesn't change a sum.
    if (r.version == 5)
        std::reverse(bytes.begin() + 4, bytes.begin() + 8);
    // The command byte decides where the data starts, so it is read at its
    // place before the header length is known; a channel-29 line has none.
    r.command = r.channel == adv::kChannelConverterFirmware ? 0 : bytes[4];
    size_t hl = adv::RequestHeaderLength(r.channel, r.command);
    // A three-byte little-endian value; since length is at least 8 and hl at most 8, the data
    // range below never runs backwards.
    if (hl == 8)
        r.value = static_cast<uint32_t>(bytes[5] | bytes[6] << 8 | bytes[7] << 16);
    else if (hl == 6)
        r.value = bytes[5];
    r.data.assign(bytes.begin() + static_cast<long>(hl), bytes.begin() + static_cast<long>(length));
    return true;
}

namespace {

// The first byte raw, the bytes (header bytes 4..7 reversed for version 5) in
// groups of five characters, CR.
std::vector<uint8_t> AdvancedLine(uint8_t first, uint8_t version, std::vector<uint8_t>& bytes,
                                  void (*encode)(const uint8_t*, uint8_t*))
{
    // bytes is reversed in place, and its size must be a multiple of four or the trailing bytes
    // are not sent; both callers round it up. A 12-byte buffer becomes 1 + 15 + 1 = 17 characters.
    if (version == 5)
        std::reverse(bytes.begin() + 4, bytes.begin() + 8);
    std::vector<uint8_t> out{first};
    for (size_t g = 0; g < bytes.size() / 4; ++g)
    {
        uint8_t chars[5];
        encode(&bytes[g * 4], chars);
        out.insert(out.end(), chars, chars + 5);
    }
    out.push_back(kCR);
    return out;
}

}  // namespace

std::vector<uint8_t> EncodeAdvancedReply(uint8_t type, uint8_t version, uint8_t sequence, uint8_t command,
                                         uint32_t value, const std::vector<uint8_t>& payload)
{
    // Replies on the firmware channel have a six-byte header, all others eight; the buffer is at
    // least eight bytes, zero-padded to a multiple of four. With three payload bytes and an
    // eight-byte header, length is 11 and the buffer 12.
    size_t hl = type == adv::kChannelConverterFirmware ? 6 : 8;
    size_t length = hl + payload.size();
    std::vector<uint8_t> bytes(std::max<size_t>(8, (length + 3) / 4 * 4), 0);
    bytes[1] = static_cast<uint8_t>(length);
    bytes[2] = version;
    bytes[3] = sequence;
    bytes[4] = command;
    bytes[5] = static_cast<uint8_t>(value);
    // With a six-byte header, bytes 6 and 7 are where the payload starts.
    if (hl == 8)
    {
        bytes[6] = static_cast<uint8_t>(value >> 8);
        bytes[7] = static_cast<uint8_t>(value >> 16);
    }
    std::copy(payload.begin(), payload.end(), bytes.begin() + static_cast<long>(hl));
    // Byte 0 makes bytes 0 to length - 1 total 0xFF, not zero as for requests; padding past length
    // is left out.
    uint8_t sum = 0;
    for (size_t i = 1; i < length; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    bytes[0] = static_cast<uint8_t>(0xFF - sum);
    return AdvancedLine(type, version, bytes, adv::EncodeReplyGroup);
}

// Error lines carry the text raw after the type byte, with no groups, length or checksum.
std::vector<uint8_t> EncodeAdvancedError(const std::string& text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() + 2);
    out.push_back(adv::kTypeError);
    for (char c : text)
        out.push_back(static_cast<uint8_t>(c));
    out.push_back(kCR);
    return out;
}

std::vector<uint8_t> EncodeAdvancedRequest(uint8_t channel, uint8_t version, uint8_t sequence, uint8_t command,
                                           uint32_t value, const std::vector<uint8_t>& data)
{
    size_t hl = adv::RequestHeaderLength(channel, command);
    // A request is at least eight bytes even when the header and data are shorter, as on the
    // firmware channel with four header bytes and no data; AdvancedReader rejects a length below
    // eight.
    size_t length = std::max<size_t>(8, hl + data.size());
    std::vector<uint8_t> bytes((length + 3) / 4 * 4, 0);
    bytes[1] = static_cast<uint8_t>(length);
    bytes[2] = version;
    bytes[3] = sequence;
    // Fields the channel's header has no room for are not written, so data copied at hl can take
    // their place.
    if (hl > 4)
        bytes[4] = command;
    if (hl > 5)
        bytes[5] = static_cast<uint8_t>(value);
    if (hl > 6)
        bytes[6] = static_cast<uint8_t>(value >> 8);
    if (hl > 7)
        bytes[7] = static_cast<uint8_t>(value >> 16);
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<long>(hl));
    uint8_t sum = 0;
    // Unlike a reply, the checksum spans the whole padded buffer; the padding is zero, so the
    // reader's sum over length still comes to zero.
    for (size_t i = 1; i < bytes.size(); ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    bytes[0] = static_cast<uint8_t>(-sum);
    return AdvancedLine(channel, version, bytes, adv::EncodeRequestGroup);
}

}  // namespace emu::line
