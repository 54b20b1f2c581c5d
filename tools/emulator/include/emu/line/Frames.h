// Device side of the three frame formats a converter speaks towards the host.
//
// Readers turn the host's byte stream (in any pieces) into requests; writers
// turn the line's answers into reply bytes. Pure code over buffers: no
// threads, no clock, no controllers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu::line {

// One request as the controllers on the line see it, whatever the envelope.
struct Request
{
    uint8_t channel = 0;   // Normal/Pelso channel; Advanced: the line's channel byte (29, 31, 32)
    uint16_t address = 0;  // 8-bit for channels below 32, else 16-bit
    uint8_t command = 0;
    std::vector<uint8_t> data;
    // Advanced lines only.
    uint8_t version = 0;
    uint8_t sequence = 0;
    uint32_t value = 0;        // 24-bit value field
    std::vector<uint8_t> raw;  // Advanced: the undecoded line without its CR (special lines)
};

// How a controller's reply is framed in Normal and Pelso modes: plain, or
// behind the acknowledge ('U' 'U') or refusal ('U' 0xAA) prefix.
enum class ReplyPrefix
{
    Plain,
    Ack,
    Nack
};

struct Reply
{
    uint8_t channel = 0;
    uint16_t address = 0;
    uint8_t command = 0;
    ReplyPrefix prefix = ReplyPrefix::Plain;
    std::vector<uint8_t> payload;
};

// ---- Normal mode: FA ... F5, FF stuffing, XOR checksum ----
class NormalReader
{
public:
    std::vector<Request> Feed(const uint8_t* data, size_t size);
    void Reset();
    size_t BadFrames() const { return m_bad; }

private:
    void _Complete(std::vector<Request>& out);
    std::vector<uint8_t> m_raw;
    bool m_inFrame = false;
    size_t m_bad = 0;
};

// A reply frame: FA, the two leading body bytes, channel, address (2 bytes
// above channel 31), prefix, command, payload, XOR checksum over everything
// from the channel on, F5; stuffed.
std::vector<uint8_t> EncodeNormalReply(const Reply& reply, uint8_t lead0 = 0, uint8_t lead1 = 0);
// Host-side request encoder, used by tests and by tolva-emu's self-check.
std::vector<uint8_t> EncodeNormalRequest(uint8_t channel, uint16_t address, uint8_t command,
                                         const std::vector<uint8_t>& data);

// ---- Pelso: escaped like RFC 1055, C0 ends a frame, additive checksum first ----
class PelsoReader
{
public:
    std::vector<Request> Feed(const uint8_t* data, size_t size);
    void Reset();
    size_t BadFrames() const { return m_bad; }
    // The speed code of the last good request (high three bits of its type byte).
    uint8_t SpeedCode() const { return m_speedCode; }

private:
    std::vector<uint8_t> m_raw;
    size_t m_bad = 0;
    uint8_t m_speedCode = 3;
};

uint8_t PelsoTypeByte(uint8_t speedCode, uint8_t channel);
uint8_t PelsoChannelFromType(uint8_t type);
std::vector<uint8_t> EncodePelsoReply(const Reply& reply, uint8_t speedCode);
std::vector<uint8_t> EncodePelsoRequest(uint8_t speedCode, uint8_t channel, uint16_t address, uint8_t command,
                                        const std::vector<uint8_t>& data);

// ---- Advanced mode: CR-ended text lines, 4 bytes in 5 characters ----
namespace adv {
constexpr uint8_t kChannelConverterFirmware = 29;
constexpr uint8_t kChannelController = 31;
constexpr uint8_t kChannelList = 32;
constexpr uint8_t kTypeError = 2;

// Request direction (host to device).
void EncodeRequestGroup(const uint8_t in[4], uint8_t out[5]);
void DecodeRequestGroup(const uint8_t in[5], uint8_t out[4]);
// Reply direction (device to host).
void EncodeReplyGroup(const uint8_t in[4], uint8_t out[5]);
void DecodeReplyGroup(const uint8_t in[5], uint8_t out[4]);
// Header length of a request: 4 on channel 29, 6 on channel 31 for commands up to 6, else 8.
size_t RequestHeaderLength(uint8_t channel, uint8_t command);
}  // namespace adv

class AdvancedReader
{
public:
    // Complete lines become requests; lines that do not decode are counted as
    // bad. Lines whose first byte is not a data channel are returned with only
    // `raw` filled (channel 0), so the caller can recognise special texts.
    std::vector<Request> Feed(const uint8_t* data, size_t size);
    void Reset();
    size_t BadFrames() const { return m_bad; }

private:
    bool _Decode(const std::vector<uint8_t>& line, Request& out);
    std::vector<uint8_t> m_raw;
    size_t m_bad = 0;
};

// A data reply line: type, header (checksum making the byte sum 0xFF, length,
// version, sequence, command, 24-bit value; bytes 4..7 reversed for version 5),
// payload from the header length on (6 for type 29, else 8), CR.
std::vector<uint8_t> EncodeAdvancedReply(uint8_t type, uint8_t version, uint8_t sequence, uint8_t command,
                                         uint32_t value, const std::vector<uint8_t>& payload);
// An error line: 0x02, the text, CR ("HC": no controller at that address).
std::vector<uint8_t> EncodeAdvancedError(const std::string& text);
std::vector<uint8_t> EncodeAdvancedRequest(uint8_t channel, uint8_t version, uint8_t sequence, uint8_t command,
                                           uint32_t value, const std::vector<uint8_t>& data);

}  // namespace emu::line
