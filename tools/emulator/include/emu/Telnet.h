// The converter's side of the Telnet framing on its TCP links: it reads the
// host's NVT data with commands and RFC 2217 speed commands mixed in, and
// doubles 0xFF in what it sends back. Pure, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

constexpr uint8_t kIac = 0xFF;
constexpr uint8_t kSb = 0xFA;
constexpr uint8_t kSe = 0xF0;
constexpr uint8_t kComPortOption = 0x2C;
constexpr uint8_t kSetBaudrate = 0x01;
constexpr uint8_t kSetBaudrateAck = 0x65;  // server's answer: sub-command + 100

// Decodes one direction of a Telnet stream; a command split across reads is
// decoded as if it had come in one piece.
class TelnetDecoder
{
public:
    struct Result
    {
        std::vector<uint8_t> data;    // the NVT data bytes
        std::vector<uint32_t> bauds;  // each SET-BAUDRATE received, in order
        unsigned otherCommands = 0;   // every other command or sub-negotiation
    };

    // Appends what `bytes` decode to into `out`.
    void Decode(const uint8_t* bytes, size_t size, Result& out);
    void Reset();

private:
    enum class State
    {
        Data,
        Iac,
        Option,
        Sub,
        SubIac
    };
    void _EndSub(Result& out);

    State m_state = State::Data;
    std::vector<uint8_t> m_sub;  // sub-negotiation bytes, IAC doubling undone
};

// Data with every 0xFF doubled.
void EncodeTelnetData(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

// IAC SB 2C <sub> <speed, 4 bytes big-endian, 0xFF doubled> IAC SE.
std::vector<uint8_t> EncodeBaudCommand(uint8_t sub, uint32_t baud);

}  // namespace emu
