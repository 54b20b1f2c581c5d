// Decoding of raw 8-byte event records: type and format by event code,
// BCD times, passages by capability flags, key numbers; and the flat
// functions' handle check.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "bvtolva.h"
#include "link/codecs/EventDecoding.h"
#include "core/CBVTHandle.h"

namespace {

using Rec = std::array<uint8_t, 8>;

Rec Event(uint8_t code, uint8_t b1 = 0, uint8_t b2 = 0)
{
    return {code, b1, b2, 0x07, 0x15, 0x23, 0x59, 0x08};
}

struct STypeCase
{
    uint8_t code, b1, b2;
    bvt_event_type type;
    bvt_event_format format;
};

TEST(EventDecoding, TypeAndFormatByCode)
{
    constexpr bvt_event_format P = BVT_EVENT_FORMAT_PASSAGE, T = BVT_EVENT_FORMAT_TIME, M = BVT_EVENT_FORMAT_MODE,
                               S = BVT_EVENT_FORMAT_STATE, K = BVT_EVENT_FORMAT_KEY_NUMBER,
                               U = BVT_EVENT_FORMAT_UNKNOWN;
    const std::vector<STypeCase> cases = {
        {0, 0, 0, 1, P},
        {1, 0, 0, 1, P},
        {2, 0, 0xC0, 2, P},
        {3, 0, 0, 2, P},
        {4, 0, 0, 3, P},
        {5, 0, 0, 3, P},
        {6, 0, 0, 4, P},
        {7, 0, 0, 4, P},
        {8, 0, 0, 5, P},
        {9, 0, 0, 5, P},
        // A blocked door: with a key address it is the key's event, without one the button's.
        {10, 0, 0, 7, P},
        {10, 0, 1, 6, P},
        {11, 1, 0, 6, P},
        {11, 0, 0, 7, P},
        {12, 0, 0, 8, P},
        {13, 0, 0, 8, P},
        {14, 0, 0, 9, P},
        {15, 0, 0, 9, P},
        {16, 0, 0, 10, P},
        {17, 0, 0, 10, P},
        {20, 0, 0, 11, T},
        // Supply: b1 tells lost from restored; b2 plays no part.
        {21, 0, 0, 16, T},
        {21, 0, 5, 16, T},
        {21, 1, 0, 17, T},
        {21, 0x80, 0, 17, T},
        {22, 0, 0, 12, P},
        {23, 0, 0, 12, P},
        {26, 0, 0, 13, P},
        {27, 0, 0, 13, P},
        {28, 0, 0, 18, P},
        {29, 0, 0, 18, P},
        {30, 0, 0, 19, P},
        {31, 0, 0, 19, P},
        {32, 0, 0, 14, P},
        {33, 0, 0, 14, P},
        {34, 0, 0, 15, P},
        {35, 0, 0, 15, P},
        {36, 0, 0, 20, S},
        {37, 0, 0, 21, M},
        {38, 0, 0, 22, S},
        {39, 0, 0, 23, S},
        {48, 0, 0, 24, P},
        {49, 0, 0, 24, P},
        {50, 0, 0, 25, P},
        {51, 0, 0, 25, P},
        {52, 0, 0, 26, P},
        {53, 0, 0, 26, P},
        {54, 0, 0, 27, P},
        {55, 0, 0, 27, P},
        {64, 0, 0, 28, S},
        {65, 0, 0, 29, S},
        {85, 0, 0, 30, K},
        // Erased ring memory (all 0x55) reads as a key-number event with no number.
        {0x55, 0x55, 0x55, 30, K},
        // Gaps and codes past the last one are unknown, whatever their data.
        {18, 0, 0, 0, U},
        {19, 0, 0, 0, U},
        {24, 0, 0, 0, U},
        {25, 0, 0, 0, U},
        {40, 0, 0, 0, U},
        {47, 0, 0, 0, U},
        {56, 0, 0, 0, U},
        {63, 0, 0, 0, U},
        {66, 0, 0, 0, U},
        {84, 1, 1, 0, U},
        {86, 0, 0, 0, U},
        {0xAA, 0x55, 0x55, 0, U},
        {0xFF, 0xFF, 0xFF, 0, U},
    };
    for (const STypeCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "code " << int(c.code) << " b1 " << int(c.b1) << " b2 " << int(c.b2));
        const Rec e = Event(c.code, c.b1, c.b2);
        bvt_event_format format = -1;
        EXPECT_EQ(DecodeEventType(e.data(), &format), c.type);
        EXPECT_EQ(format, c.format);
        // The format is optional.
        EXPECT_EQ(DecodeEventType(e.data(), nullptr), c.type);
    }
}

TEST(EventDecoding, TimeIsBcdWithoutValidationAndKeepsYearAndWeekday)
{
    struct SCase
    {
        Rec e;
        uint8_t month, day, hour, minute, second;
    };
    const SCase cases[] = {
        {{20, 0, 0, 0x12, 0x31, 0x23, 0x59, 0x59}, 12, 31, 23, 59, 59},
        {{20, 0, 0, 0x01, 0x01, 0x00, 0x00, 0x00}, 1, 1, 0, 0, 0},
        // Not BCD: taken as 10 x high nibble + low nibble.
        {{20, 0, 0, 0x1A, 0xFF, 0x0F, 0xA0, 0x99}, 20, 165, 15, 100, 99},
    };
    for (const SCase& c : cases)
    {
        bvt_controller_time t{};
        t.year = 2031;
        t.day_of_week = 6;
        DecodeEventTime(c.e.data(), t);
        EXPECT_EQ(t.year, 2031);
        EXPECT_EQ(t.day_of_week, 6);
        EXPECT_EQ(t.month, c.month);
        EXPECT_EQ(t.day, c.day);
        EXPECT_EQ(t.hour, c.hour);
        EXPECT_EQ(t.minute, c.minute);
        EXPECT_EQ(t.second, c.second);
    }
}

TEST(EventDecoding, PassageDirectionBankAndCell)
{
    constexpr uint32_t kBank = BVT_CTR_FLAG_BANK_IN_EVENTS, kShort = BVT_CTR_FLAG_SHORT_KEYS;
    constexpr bvt_direction In = BVT_DIRECTION_ENTRY, Out = BVT_DIRECTION_EXIT;
    struct SCase
    {
        uint8_t code;
        uint16_t address;
        uint32_t flags;
        bvt_direction direction;
        uint8_t bank;
        int64_t cell;
    };
    const SCase cases[] = {
        // 8-byte cells; the bank follows the direction.
        {4, 0x00C0, 0, In, 0, 0},
        {4, 0x00C8, 0, In, 0, 1},
        {5, 0x00D0, 0, Out, 1, 2},
        {16, 0x00C7, 0, In, 0, 0},      // inside cell 0
        {17, 0xFFF8, 0, Out, 1, 8167},  // the highest address the record can carry
        // 4-byte cells.
        {4, 0x00C4, kShort, In, 0, 1},
        {5, 0x0100, kShort, Out, 1, 16},
        // The bank in bit 0 of the address, whatever the direction.
        {4, 0x00C9, kBank, In, 1, 1},
        {5, 0x00C8, kBank, Out, 0, 1},
        {4, 0x00C5, kBank | kShort, In, 1, 1},
        // No key cell: bank 0 and no cell, whatever the direction or flags.
        {0, 0x0010, 0, In, 0, -1},
        {1, 0x0010, 0, Out, 0, -1},
        {1, 0x00BF, kBank | kShort, Out, 0, -1},
        {3, 0x0000, 0, Out, 0, -1},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "code " << int(c.code) << " address " << c.address << " flags " << c.flags);
        const Rec e = Event(c.code, uint8_t(c.address >> 8), uint8_t(c.address));
        const SPassageEvent p = DecodePassage(e.data(), c.flags);
        EXPECT_EQ(p.direction, c.direction);
        EXPECT_EQ(p.bank, c.bank);
        EXPECT_EQ(p.cell, c.cell);
    }
}

TEST(EventDecoding, ControllerModeFromLowBitsOfB1)
{
    const std::pair<uint8_t, bvt_controller_mode> cases[] = {
        {0x00, BVT_CTR_MODE_NORMAL},  {0x01, BVT_CTR_MODE_BLOCKING}, {0x02, BVT_CTR_MODE_FREE},
        {0x03, BVT_CTR_MODE_WAITING}, {0xFC, BVT_CTR_MODE_NORMAL},   {0x86, BVT_CTR_MODE_FREE},
    };
    for (auto [b1, mode] : cases)
        EXPECT_EQ(DecodeEventCtrMode(Event(37, b1, 0x44).data()), mode) << int(b1);
}

TEST(EventDecoding, KeyNumberByByteOrder)
{
    struct SCase
    {
        Rec e;
        uint32_t flags;
        bvt_key_number number;
    };
    const SCase cases[] = {
        {{85, 0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0, {{1, 2, 3, 4, 5, 6, 0, 0}}},
        {{85, 0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, BVT_CTR_FLAG_EM_MARINE, {{6, 5, 4, 3, 2, 1, 0, 0}}},
        // Erased ring memory carries no number, in either order.
        {{0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}, 0, {}},
        {{0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}, BVT_CTR_FLAG_EM_MARINE, {}},
        // Only a record erased whole is; a written one with 0x55 data keeps it.
        {{85, 0x00, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}, 0, {{0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0, 0}}},
    };
    for (const SCase& c : cases)
    {
        bvt_key_number n;
        std::memset(&n, 0xEE, sizeof(n));
        DecodeEventKeyNumber(c.e.data(), c.flags, n);
        EXPECT_EQ(std::memcmp(&n, &c.number, sizeof(n)), 0)
            << "flags " << c.flags << " byte0 " << int(n.bytes[0]) << " byte6 " << int(n.bytes[6]);
    }
}

// The flat functions look their handle up before anything else.
TEST(EventDecoding, WrongHandleGives7)
{
    CBVTHandle notController(BVT_HT_CONVERTER, nullptr);
    uint64_t e = 0;
    bvt_controller_time t{};
    bvt_event_format f;
    bvt_event_type type;
    bvt_direction d;
    bvt_controller_mode m;
    uint8_t u1, u2;
    int64_t cell;
    bvt_key_number n;
    for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(&notController)})
    {
        EXPECT_EQ(bvt_controller_decode_event_type(h, &e, &f, &type), BVT_E_HANDLE);
        EXPECT_EQ(bvt_controller_decode_event_type(h, &e, nullptr, nullptr), BVT_E_HANDLE);
        EXPECT_EQ(bvt_controller_decode_passage_event(h, &e, &t, &d, &u1, &cell), BVT_E_HANDLE);
        EXPECT_EQ(bvt_controller_decode_time_event(h, &e, &t), BVT_E_HANDLE);
        EXPECT_EQ(bvt_controller_decode_controller_mode_event(h, &e, &t, &m, &u1, &u2), BVT_E_HANDLE);
        EXPECT_EQ(bvt_controller_decode_state_event(h, &e, &t, &u1, &u2), BVT_E_HANDLE);
        EXPECT_EQ(bvt_controller_decode_key_number(h, &e, &n), BVT_E_HANDLE);
    }
}

}  // namespace
