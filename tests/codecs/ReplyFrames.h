// Reply frames as a converter sends them, written from the device's side of
// the three frame formats, so the codecs' decoders can be fed real wire bytes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/CBVTApp.h"

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Normal mode: two leading bytes, then `body` (channel, address, command
// bytes, data), an XOR checksum over body, stuffed between FA and F5.
inline Bytes VoskFrame(const Bytes& body, uint8_t lead0 = 0x00, uint8_t lead1 = 0x00)
{
    uint8_t cs = 0;
    for (uint8_t b : body)
        cs ^= b;
    Bytes plain{lead0, lead1};
    plain.insert(plain.end(), body.begin(), body.end());
    plain.push_back(cs);
    Bytes out{0xFA};
    for (uint8_t b : plain)
    {
        if (b == 0xFA)
            out.insert(out.end(), {0xFF, 0x01});
        else if (b == 0xF5)
            out.insert(out.end(), {0xFF, 0x02});
        else if (b == 0xFF)
            out.insert(out.end(), {0xFF, 0x03});
        else
            out.push_back(b);
    }
    out.push_back(0xF5);
    return out;
}

inline Bytes VoskReply(uint8_t channel, uint16_t address, uint8_t cmd, const Bytes& data)
{
    Bytes body{channel, static_cast<uint8_t>(address)};
    if (channel > 31)
        body.push_back(static_cast<uint8_t>(address >> 8));
    body.push_back(cmd);
    return VoskFrame(Cat(body, data));
}

// Pelso: checksum, type, `body` (address, command bytes, data), with
// 0xAA + the sum of all bytes = 0, escaped, ended by C0.
inline Bytes PelsoFrame(uint8_t type, const Bytes& body)
{
    uint8_t sum = static_cast<uint8_t>(0xAA + type);
    for (uint8_t b : body)
        sum = static_cast<uint8_t>(sum + b);
    Bytes plain{static_cast<uint8_t>(-sum), type};
    plain.insert(plain.end(), body.begin(), body.end());
    Bytes out;
    for (uint8_t b : plain)
    {
        if (b == 0xC0)
            out.insert(out.end(), {0xDB, 0xDC});
        else if (b == 0xDB)
            out.insert(out.end(), {0xDB, 0xDD});
        else
            out.push_back(b);
    }
    out.push_back(0xC0);
    return out;
}

// Channel 1 or 32..47; the speed code sits in the three high bits of the type.
inline Bytes PelsoReply(uint8_t channel, uint16_t address, uint8_t cmd, const Bytes& data, uint8_t speedCode = 3)
{
    const uint8_t t = channel < 32 ? channel : static_cast<uint8_t>(channel - 16);
    Bytes body{static_cast<uint8_t>(address)};
    if (channel > 31)
        body.push_back(static_cast<uint8_t>(address >> 8));
    body.push_back(cmd);
    return PelsoFrame(static_cast<uint8_t>(speedCode << 5 | t), Cat(body, data));
}

// Advanced mode, converter to host: each reply character decodes by XOR 0xCA
// when its bit 7 is set; the fifth character carries the four high bits,
// byte 0 in bit 0.
inline void AdvGroup(const uint8_t* in, Bytes& out)
{
    uint8_t high = 0;
    for (int i = 0; i < 4; ++i)
    {
        uint8_t c = in[i] & 0x7F;
        out.push_back(c < 0x30 ? static_cast<uint8_t>(c ^ 0xCA) : c);
        if (in[i] & 0x80)
            high |= static_cast<uint8_t>(1u << i);
    }
    out.push_back(static_cast<uint8_t>(0xCA ^ high));
}

// A data line: type, header (checksum, length, version, sequence, command,
// 24-bit value; bytes 4..7 reversed for version 5), payload, CR. The bytes
// 0..L-1 sum to 0xFF. `lengthOverride` >= 0 replaces the length byte.
inline Bytes AdvReply(uint8_t type, uint8_t seq, uint8_t cmd, uint32_t value, const Bytes& payload, uint8_t version = 5,
                      int lengthOverride = -1)
{
    Bytes all{0,
              0,
              version,
              seq,
              cmd,
              static_cast<uint8_t>(value),
              static_cast<uint8_t>(value >> 8),
              static_cast<uint8_t>(value >> 16)};
    all.resize(type == 29 ? 6 : 8);  // a firmware line's payload starts at byte 6
    all.insert(all.end(), payload.begin(), payload.end());
    if (all.size() < 8)
        all.resize(8, 0);
    const size_t length = all.size();
    all[1] = static_cast<uint8_t>(lengthOverride >= 0 ? lengthOverride : static_cast<int>(length));
    uint8_t sum = 0;
    for (size_t i = 1; i < length; ++i)
        sum = static_cast<uint8_t>(sum + all[i]);
    all[0] = static_cast<uint8_t>(0xFF - sum);
    if (version == 5)
    {
        std::swap(all[4], all[7]);
        std::swap(all[5], all[6]);
    }
    while (all.size() % 4)
        all.push_back(0);
    Bytes out{type};
    for (size_t i = 0; i < all.size(); i += 4)
        AdvGroup(&all[i], out);
    out.push_back(0x0D);
    return out;
}

inline Bytes AdvErrorLine(const std::string& text)
{
    Bytes out{0x02};
    for (char c : text)
        out.push_back(static_cast<uint8_t>(c));
    out.push_back(0x0D);
    return out;
}

// Collects the codec's log entries while it lives.
struct LogCapture
{
    struct Entry
    {
        bvt_log_level level;
        std::string context;
        std::string text;
    };
    std::vector<Entry> entries;

    explicit LogCapture(bvt_log_level level = BVT_LOG_DEBUG)
    {
        CBVTApp::SetLogLevel(level);
        CBVTApp::SetLogCallback(&LogCapture::Callback, this);
    }
    ~LogCapture()
    {
        CBVTApp::SetLogCallback(nullptr, nullptr);
        CBVTApp::SetLogLevel(BVT_LOG_NONE);
    }
    size_t Count(bvt_log_level level) const
    {
        size_t n = 0;
        for (const auto& e : entries)
            n += e.level == level;
        return n;
    }
    static void Callback(bvt_log_level level, const char* context, const char* text, void* user)
    {
        static_cast<LogCapture*>(user)->entries.push_back({level, context, text});
    }
};
