/*
 * Decodes a Telnet byte stream into plain data, baud rates taken from com-port sub-negotiations
 * and a count of every other command, and encodes data and baud commands for sending.
 * TelnetDecoder keeps its state between Decode calls, so a command split across two reads still
 * decodes. Reset returns it to plain data and forgets any partial sub-negotiation.
 */
#include "emu/Telnet.h"

namespace emu {

namespace {
constexpr uint8_t kWill = 0xFB;
constexpr uint8_t kDont = 0xFE;
constexpr size_t kMaxSub = 64;  // longer sub-negotiations are kept cut; only their kind counts
}  // namespace

void TelnetDecoder::Reset()
{
    m_state = State::Data;
    m_sub.clear();
}

void TelnetDecoder::_EndSub(Result& out)
{
    // Only a six-byte body counts: option, subcommand, then a big-endian 32-bit speed, so 00 00 25
    // 80 gives 9600. A body cut at kMaxSub, or any other sub-negotiation, only increments
    // otherCommands.
    if (m_sub.size() == 6 && m_sub[0] == kComPortOption && m_sub[1] == kSetBaudrate)
    {
        out.bauds.push_back(uint32_t(m_sub[2]) << 24 | uint32_t(m_sub[3]) << 16 | uint32_t(m_sub[4]) << 8 | m_sub[5]);
    }
    else
    {
        ++out.otherCommands;
    }
    m_sub.clear();
}

void TelnetDecoder::Decode(const uint8_t* bytes, size_t size, Result& out)
{
    for (size_t i = 0; i < size; ++i)
    {
        const uint8_t b = bytes[i];
        switch (m_state)
        {
        case State::Data:
            if (b == kIac)
                m_state = State::Iac;
            else
                out.data.push_back(b);
            break;
        case State::Iac:
            // IAC IAC is an escaped data byte 0xFF.
            if (b == kIac)
            {
                out.data.push_back(b);
                m_state = State::Data;
            }
            else if (b == kSb)
            {
                // A new sub-negotiation starts empty even if an earlier one never ended.
                m_sub.clear();
                m_state = State::Sub;
            }
            else if (b >= kWill && b <= kDont)
            {
                m_state = State::Option;  // WILL, WONT, DO, DONT carry one option byte
            }
            else
            {
                ++out.otherCommands;
                m_state = State::Data;
            }
            break;
        case State::Option:
            // The option byte is swallowed, so the whole WILL, WONT, DO or DONT counts once.
            ++out.otherCommands;
            m_state = State::Data;
            break;
        case State::Sub:
            if (b == kIac)
                m_state = State::SubIac;
            else if (m_sub.size() < kMaxSub)
                m_sub.push_back(b);
            break;
        case State::SubIac:
            if (b == kSe)
            {
                _EndSub(out);
                m_state = State::Data;
            }
            else
            {
                // IAC IAC is a data 0xFF of the sub-negotiation; any other
                // command inside it is dropped.
                if (b == kIac && m_sub.size() < kMaxSub)
                    m_sub.push_back(b);
                m_state = State::Sub;
            }
            break;
        }
    }
}

void EncodeTelnetData(const uint8_t* data, size_t size, std::vector<uint8_t>& out)
{
    // Reserves for the worst case, in which every byte is IAC and gets doubled.
    out.reserve(out.size() + size * 2);
    for (size_t i = 0; i < size; ++i)
    {
        out.push_back(data[i]);
        if (data[i] == kIac)
            out.push_back(kIac);
    }
}

std::vector<uint8_t> EncodeBaudCommand(uint8_t sub, uint32_t baud)
{
    // The body is escaped below because any speed byte may be 0xFF; 115200 becomes 00 01 C2 00.
    const uint8_t body[] = {kComPortOption,     sub,          uint8_t(baud >> 24), uint8_t(baud >> 16),
                            uint8_t(baud >> 8), uint8_t(baud)};
    std::vector<uint8_t> out{kIac, kSb};
    EncodeTelnetData(body, sizeof body, out);
    out.push_back(kIac);
    out.push_back(kSe);
    return out;
}

}  // namespace emu
