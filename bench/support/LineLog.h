// Reading the emulated line's log of decoded requests in the table
// benchmarks: whom a request was for, and which of them a command put on the
// line (a read's requests are found by the command byte and the bytes they
// carry, so the clock poll's memory reads are told apart from a key read's).
// Only the emulator's public headers, header only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ChildRun.h"
#include "EmuConverter.h"
#include "emu/line/EmulatedLine.h"
#include "emu/line/Frames.h"

namespace bench {

// Whom a request was for: a controller by its network address or by its
// serial-number address; neither for the controller list, a range probe and
// the converter's own lines.
struct Addressee
{
    std::optional<uint8_t> address;
    std::optional<uint16_t> serialAddress;
};

inline Addressee AddresseeOf(Format format, const emu::line::Request& r)
{
    Addressee a;
    if (format == Format::Advanced)
    {
        if (r.channel == emu::line::adv::kChannelController)
        {
            if (r.value & 0xFF)
                a.address = static_cast<uint8_t>(r.value & 0xFF);
            else
                a.serialAddress = static_cast<uint16_t>(r.value >> 8);
        }
        else if (r.channel == emu::line::adv::kChannelList && r.value != 0)
            a.address = static_cast<uint8_t>(r.value);
    }
    else if (r.channel < 32)
        a.address = static_cast<uint8_t>(r.address);
    else if ((r.channel == 32 || r.channel == 48) && r.command != 0xFC)  // by serial number, not a range probe
        a.serialAddress = r.address;
    return a;
}

// A request's command and bytes as a read put them on the line.
struct Signature
{
    bool known = false;
    uint8_t command = 0;
    std::vector<uint8_t> data;
};

// The last request in [from, to] that `mine` accepts: the read's own when
// the read ran alone then.
template <class Mine>
Signature LastRequest(const std::vector<emu::line::RequestRecord>& log, Clock::time_point from, Clock::time_point to,
                      Mine mine)
{
    Signature sig;
    for (auto it = log.rbegin(); it != log.rend(); ++it)
        if (it->at >= from && it->at <= to && mine(*it))
        {
            sig.known = true;
            sig.command = it->request.command;
            sig.data = it->request.data;
            break;
        }
    return sig;
}

// The requests of `sig` that `mine` accepts in [from, to): how many, and
// when the first went out (ms after `from`; -1 none).
struct Attempts
{
    unsigned count = 0;
    double firstMs = -1;
};

template <class Mine>
Attempts FindRequests(const std::vector<emu::line::RequestRecord>& log, const Signature& sig, Clock::time_point from,
                      Clock::time_point to, Mine mine)
{
    Attempts a;
    if (!sig.known)
        return a;
    for (const emu::line::RequestRecord& r : log)
        if (r.at >= from && r.at < to && r.request.command == sig.command && r.request.data == sig.data && mine(r))
        {
            if (a.count++ == 0)
                a.firstMs = MsBetween(from, r.at);
        }
    return a;
}

}  // namespace bench
