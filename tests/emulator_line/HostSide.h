// Host-side decoding of the emulator's replies, written for the tests from the
// host's rules: what a host codec would take out of the bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostside {

using Bytes = std::vector<uint8_t>;

// Filled by the decoders below. Normal and Pelso set channel, address, command, refused and data.
// Advanced sets type, version, sequence, command, value, data and refused. Only a type 2 line sets
// errorText.
struct Reply
{
    uint8_t channel = 0;
    uint16_t address = 0;
    uint8_t command = 0;
    bool refused = false;
    Bytes data;  // payload without a trailing checksum byte
    // Advanced only
    uint8_t type = 0, version = 0, sequence = 0;
    uint32_t value = 0;
    std::string errorText;
};

// Normal mode: one FA..F5 frame.
inline std::optional<Reply> DecodeNormal(const Bytes& in)
{
    // The frame runs from the first 0xFA to the first 0xF5 after it. Bytes outside it are ignored,
    // and a missing marker rejects the input.
    auto s = std::find(in.begin(), in.end(), 0xFA);
    auto e = std::find(s, in.end(), 0xF5);
    if (s == in.end() || e == in.end())
        return std::nullopt;
    Bytes body;
    for (auto it = s + 1; it != e; ++it)
    {
        if (*it != 0xFF)
        {
            body.push_back(*it);
            continue;
        }
        // 0xFF escapes the next byte: 1, 2 and 3 stand for 0xFA, 0xF5 and 0xFF. Any other value,
        // or an escape as the last byte, rejects the frame.
        if (++it == e)
            return std::nullopt;
        if (*it == 1)
            body.push_back(0xFA);
        else if (*it == 2)
            body.push_back(0xF5);
        else if (*it == 3)
            body.push_back(0xFF);
        else
            return std::nullopt;
    }
    if (body.size() < 5)
        return std::nullopt;
    // The XOR from byte 2 (the channel) through the last byte must be zero, so the last byte is
    // the XOR of the rest. For channel 1, address 7 and command 2 with no data it is 1^7^2 = 4.
    uint8_t x = 0;
    for (size_t i = 2; i < body.size(); ++i)
        x ^= body[i];
    if (x != 0)
        return std::nullopt;
    Reply r;
    r.channel = body[2];
    size_t p = 3;
    // Channels below 32 carry a one-byte network address. Higher channels carry a two-byte
    // little-endian one, as 0x09 0xFF for 0xFF09.
    if (r.channel < 32)
        r.address = body[p++];
    else
    {
        r.address = static_cast<uint16_t>(body[3] | body[4] << 8);
        p = 5;
    }
    if (p >= body.size())
        return std::nullopt;
    uint8_t c = body[p++];
    // A 0x55 command byte means a status byte and the real command follow. Status 0x55 means
    // accepted; any other value means refused.
    if (c == 0x55)
    {
        if (p + 1 >= body.size())
            return std::nullopt;
        r.refused = body[p] != 0x55;
        c = body[p + 1];
        p += 2;
    }
    r.command = c;
    r.data.assign(body.begin() + static_cast<long>(p), body.end() - 1);
    return r;
}

inline std::optional<Reply> DecodePelso(const Bytes& in)
{
    // A Pelso frame starts at the beginning of the input and ends at the first 0xC0. 0xDB 0xDC
    // stands for 0xC0, and 0xDB before any other byte stands for 0xDB.
    auto e = std::find(in.begin(), in.end(), 0xC0);
    if (e == in.end())
        return std::nullopt;
    Bytes f;
    for (auto it = in.begin(); it != e; ++it)
    {
        if (*it != 0xDB)
        {
            f.push_back(*it);
            continue;
        }
        if (++it == e)
            return std::nullopt;
        f.push_back(*it == 0xDC ? 0xC0 : 0xDB);
    }
    if (f.size() < 4)
        return std::nullopt;
    // Starting from 0xAA, the byte sum of the whole unescaped frame must wrap to zero.
    uint8_t sum = 0xAA;
    for (uint8_t b : f)
        sum = static_cast<uint8_t>(sum + b);
    if (sum != 0)
        return std::nullopt;
    Reply r;
    uint8_t t = f[1] & 0x1F;
    // The low five bits of byte 1 give the channel: 0..15 as they stand, and 16..31 mapped to
    // 32..47, so 16 becomes 32.
    r.channel = t <= 15 ? t : static_cast<uint8_t>(t + 16);
    size_t p = 2;
    if (r.channel < 32)
        r.address = f[p++];
    else
    {
        r.address = static_cast<uint16_t>(f[2] | f[3] << 8);
        p = 4;
    }
    uint8_t c = f[p++];
    if (c == 0x55)
    {
        r.refused = f[p] != 0x55;
        c = f[p + 1];
        p += 2;
    }
    r.command = c;
    r.data.assign(f.begin() + static_cast<long>(p), f.end());
    return r;
}

// Advanced mode: one line (type byte, groups, CR).
inline std::optional<Reply> DecodeAdvanced(const Bytes& in)
{
    auto e = std::find(in.begin(), in.end(), 0x0D);
    // The line ends at the first CR. A CR as the very first byte rejects the line.
    if (e == in.end() || e == in.begin())
        return std::nullopt;
    Reply r;
    r.type = in[0];
    // Type 2 is an error line: the rest of it is text, with no groups and no checksum.
    if (r.type == 2)
    {
        r.errorText.assign(in.begin() + 1, e);
        return r;
    }
    size_t n = static_cast<size_t>(e - in.begin());
    // The type byte plus two five-character groups are needed, so that bytes 0..7 exist.
    if (n < 11)
        return std::nullopt;
    Bytes b;
    // Each five-character group holds four data characters and then a mask character. A trailing
    // partial group is dropped.
    for (size_t g = 1; g + 5 <= n; g += 5)
    {
        // A character with bit 7 set is XORed with 0xCA. Mask bit i, after the mask's own XOR with
        // 0xCA, then sets bit 7 of data character i. A mask of 0xCB gives m = 1, so 0x41 in the
        // first slot decodes as 0xC1.
        uint8_t m = in[g + 4] ^ 0xCA;
        for (int i = 0; i < 4; ++i)
        {
            uint8_t c = in[g + i];
            uint8_t v = (c & 0x80) ? static_cast<uint8_t>(c ^ 0xCA) : c;
            if (m & (1 << i))
                v |= 0x80;
            b.push_back(v);
        }
    }
    // Byte 1 is the packet length. It must fit in the decoded bytes and cover the header: 6 bytes
    // for type 29, 8 otherwise.
    size_t L = b[1];
    size_t hl = r.type == 29 ? 6 : 8;
    if (L > b.size() || L < hl)
        return std::nullopt;
    r.version = b[2];
    r.sequence = b[3];
    // Version 5 carries the command and 24-bit value in reverse order, so bytes 4..7 are flipped
    // before they are read.
    if (r.version == 5)
        std::reverse(b.begin() + 4, b.begin() + 8);
    r.command = b[4];
    r.value = static_cast<uint32_t>(b[5] | b[6] << 8 | b[7] << 16);
    uint8_t sum = 0;
    for (size_t i = 0; i < L; ++i)
        sum = static_cast<uint8_t>(sum + b[i]);
    // The first L bytes must sum to 0xFF modulo 256.
    if (sum != 0xFF)
        return std::nullopt;
    r.data.assign(b.begin() + static_cast<long>(hl), b.begin() + static_cast<long>(L));
    // The status byte stays in data. An empty payload, or a first byte other than 0x55, counts as
    // refused.
    r.refused = r.data.empty() || r.data[0] != 0x55;
    return r;
}

}  // namespace hostside
