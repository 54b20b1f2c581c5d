// A minimal host for the tests: builds requests in the line's current framing,
// feeds them to the line and decodes what comes back.
#pragma once

#include <optional>

#include "HostSide.h"
#include "emu/line/EmulatedLine.h"

// Holds the line by reference, so the line must outlive the host. seq numbers the Advanced
// requests, and speedCode goes into each Pelso request.
struct LineHost
{
    emu::line::EmulatedLine& line;
    uint8_t seq = 0;
    uint8_t speedCode = 3;
    std::vector<emu::LineReply> last;

    hostside::Bytes Exchange(const hostside::Bytes& request)
    {
        // Every reply from this call is joined into one buffer and also kept in last. Decode reads
        // only the first frame or line, so later replies can be seen only through last.
        last = line.OnHostBytes(request.data(), request.size());
        hostside::Bytes all;
        for (auto& r : last)
            all.insert(all.end(), r.bytes.begin(), r.bytes.end());
        return all;
    }

    std::optional<hostside::Reply> Decode(const hostside::Bytes& b)
    {
        // The framing is read from the line at decode time. Any format other than Normal and Pelso
        // is decoded as Advanced.
        switch (line.Format())
        {
        case emu::FrameFormat::Normal: return hostside::DecodeNormal(b);
        case emu::FrameFormat::Pelso: return hostside::DecodePelso(b);
        default: return hostside::DecodeAdvanced(b);
        }
    }

    hostside::Bytes Frame(uint8_t channel, uint16_t address, uint8_t command, const hostside::Bytes& data)
    {
        using namespace emu::line;
        switch (line.Format())
        {
        case emu::FrameFormat::Normal: return EncodeNormalRequest(channel, address, command, data);
        case emu::FrameFormat::Pelso: return EncodePelsoRequest(speedCode, channel, address, command, data);
        default: break;
        }
        // Advanced: commands by network address or serial-number address on channel 31.
        uint32_t value = channel < 32 ? address : static_cast<uint32_t>(address) << 8;
        // seq is incremented before use, so the first request carries 1, and after 255 it wraps to
        // 0.
        return EncodeAdvancedRequest(31, 5, ++seq, command, value, data);
    }

    // A controller command by network address.
    std::optional<hostside::Reply> Cmd(uint8_t address, uint8_t command, const hostside::Bytes& data = {})
    {
        // Controller commands go on channel 1.
        return Decode(Exchange(Frame(1, address, command, data)));
    }
    // A request by serial-number address (channel 32, 33, 39 or 48 in Normal and Pelso).
    std::optional<hostside::Reply> BySerial(uint8_t channel, uint16_t vardek, uint8_t command,
                                            const hostside::Bytes& data = {})
    {
        return Decode(Exchange(Frame(channel, vardek, command, data)));
    }
    std::optional<hostside::Reply> Read(uint8_t address, uint8_t bank, uint8_t area, uint16_t at, uint8_t n,
                                        uint8_t command = 2)
    {
        // Read data is bank, area, byte count, then the address high byte first. Reading 48 bytes
        // at 272 sends count 0x30, then 0x01 0x10.
        return Cmd(address, command, {bank, area, n, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)});
    }
    std::optional<hostside::Reply> Write(uint8_t address, uint8_t bank, uint8_t area, uint16_t at,
                                         const hostside::Bytes& bytes, uint8_t command = 3)
    {
        hostside::Bytes d(5 + bytes.size());
        d[0] = bank;
        d[1] = area;
        // Only the low byte of the size is sent as the count.
        d[2] = static_cast<uint8_t>(bytes.size());
        d[3] = static_cast<uint8_t>(at >> 8);
        d[4] = static_cast<uint8_t>(at);
        std::copy(bytes.begin(), bytes.end(), d.begin() + 5);
        return Cmd(address, command, d);
    }
};
