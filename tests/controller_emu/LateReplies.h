// Helpers of the tests that give exchanges up and answer them late
// (late_reply_test, stray_test, neighbour_test): key cells that tell reads
// apart, the end of an asynchronous command, and which controller a request
// on the emulated line went to.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "CtrEmuFixture.h"
#include "bvtolva.h"

namespace late {

using namespace std::chrono_literals;

constexpr uint8_t kMemRead = 2;  // the read and write commands of the fixture's controllers
constexpr uint8_t kMemWrite = 3;
constexpr uint8_t kInfo = 0xFD;  // an information line
constexpr uint8_t kConfig = 13;  // the configuration image
constexpr uint8_t kOpenDoor = 7;
constexpr size_t kPiece = 6;  // key cells one read request carries
// The cells of a read given up, and other cells read after it.
constexpr size_t kLostFirst = 0;
constexpr size_t kOtherFirst = 300;

// A time-out times k, as the delays of these tests are given.
constexpr std::chrono::milliseconds Times(std::chrono::milliseconds t, double k)
{
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(t.count()) * k));
}

// A key whose number tells its tag and cell apart from every other.
inline bvt_key KeyOf(uint8_t tag, size_t cell)
{
    bvt_key k{};
    k.type = BVT_KEY_SIMPLE;
    k.access = 0xFF;
    const uint8_t number[6] = {tag, static_cast<uint8_t>(cell), 0x11, 0x22, 0x33, static_cast<uint8_t>(cell >> 8)};
    std::memcpy(k.number.bytes, number, sizeof number);
    return k;
}

// Writes kPiece keys tagged `tag` from `first` on through the library.
inline void WritePiece(bvt_handle ctr, size_t first, uint8_t tag)
{
    bvt_key keys[kPiece];
    for (size_t i = 0; i < kPiece; ++i)
        keys[i] = KeyOf(tag, first + i);
    ASSERT_EQ(bvt_controller_write_keys(ctr, 0, first, keys, kPiece, nullptr, 0), BVT_OK);
}

// True when the kPiece keys read are the ones WritePiece wrote there.
inline bool IsPiece(const bvt_key* got, size_t first, uint8_t tag)
{
    for (size_t i = 0; i < kPiece; ++i)
    {
        const bvt_key want = KeyOf(tag, first + i);
        if (std::memcmp(got[i].number.bytes, want.number.bytes, sizeof want.number.bytes) != 0)
            return false;
    }
    return true;
}

inline bvt_status WaitEnded(bvt_handle cmd, std::chrono::milliseconds limit = kHangLimit)
{
    bvt_status st = BVT_E_PENDING;
    WaitUntil([&] { return bvt_command_get_status(cmd, &st) != BVT_OK || st != BVT_E_PENDING; }, limit);
    return st;
}

// Whether a request on the line is addressed to this controller (by network
// address or by serial-number address, in any framing).
inline bool IsFor(const emu::line::RequestRecord& rec, emu::line::EmulatedController& c)
{
    const emu::line::Request& r = rec.request;
    if (!r.raw.empty())
        return false;
    if (rec.format == emu::FrameFormat::Advanced)
    {
        if (r.channel != emu::line::adv::kChannelController)
            return false;
        return (r.value & 0xFF) != 0 ? (r.value & 0xFF) == c.Address() : (r.value >> 8) == c.VardekAddress();
    }
    return r.channel < 32 ? r.address == c.Address() : r.address == c.VardekAddress();
}

// The requests of the log to this controller (with this command byte; -1: any).
inline std::vector<emu::line::RequestRecord> RequestsFor(const std::vector<emu::line::RequestRecord>& log,
                                                         emu::line::EmulatedController& c, int command = -1)
{
    std::vector<emu::line::RequestRecord> v;
    for (const auto& rec : log)
        if (IsFor(rec, c) && (command < 0 || rec.request.command == command))
            v.push_back(rec);
    return v;
}

}  // namespace late
