/*
 * Tests for the helpers that fill the key and event rows and plan where keys go in a bank. They
 * check the text of an access mask, the number text that the flags and notation select, the fields
 * and equality of MyKeyNumber, the key capacity of a bank, and the cell lookups over a sorted list
 * of occupied cells. The cells passed to FirstFreeCell and RowPlaceOfCell are always ascending,
 * like the rows of a table.
 */
#include "KeyRows.h"
#include "MyKeyNumber.h"

#include "BvtTexts.h"
#include "ControllerCaps.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Bytes are set in the listed order from byte 0; any byte not listed stays zero.
bvt_key_number Number(std::initializer_list<std::uint8_t> bytes)
{
    bvt_key_number n{};
    std::size_t i = 0;
    for (std::uint8_t b : bytes)
        n.bytes[i++] = b;
    return n;
}

TEST(KeyRows, AccessText)
{
    struct Case
    {
        unsigned access;
        const char* text;
    };
    // 0 and 255 have their own words; otherwise bit i shows digit i+1 and '-' when clear, and bit
    // 7 is ignored: 0x05 sets bits 0 and 2, giving "1-3----".
    const Case cases[] = {
        {0, "Никогда"},    {255, "Всегда"},   {1, "1------"},    {0x05, "1-3----"}, {0x41, "1-----7"},
        {0x7F, "1234567"}, {0x80, "-------"}, {0xFE, "-234567"}, {0x40, "------7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AccessText(c.access), c.text) << c.access;
}

TEST(KeyRows, KeyNumberTextFollowsFlagsNotationAndNoNumberMark)
{
    const bvt_key_number n = Number({0x39, 0x30, 0x7B, 0x03, 0x02, 0x01});
    struct Case
    {
        MyKeyNumber number;
        bool emMarine;
        const char* text;
    };
    // For n the Em-Marine text puts bytes 5..3 in brackets without blanks, then byte 2 (0x7B =
    // 123) as the series and bytes 1..0 (0x3039 = 12345) as the number.
    const Case cases[] = {
        {MyKeyNumber(n, 0), false, "01 02 03 7B 30 39"},
        {MyKeyNumber(n, 0), true, "[010203] 123,12345"},
        {MyKeyNumber(n, BVT_KEY_FLAG_SHORT), false, "7B 30 39"},
        {MyKeyNumber(n, BVT_KEY_FLAG_SHORT), true, "123,12345"},
        // A dual key shows its number and its keypad code whatever the notation.
        {MyKeyNumber(Number({0x39, 0x30, 0x7B, 0x34, 0x12, 0x00}), BVT_KEY_FLAG_DUAL), false, "(123,12345)+<__1234>"},
        // Other flag bits (functional key) change nothing.
        {MyKeyNumber(n, 0x02), false, "01 02 03 7B 30 39"},
        // An event without a key: no text, whatever the bytes.
        {MyKeyNumber(), false, ""},
        {MyKeyNumber(), true, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeyNumberText(c.number, c.emMarine), c.text);
}

TEST(KeyRows, MyKeyNumberDefaultsAndRecord)
{
    const MyKeyNumber none;
    EXPECT_EQ(none.m_NoNumber, 1);
    EXPECT_EQ(none.m_Flags, 0);
    EXPECT_EQ(none.m_Number.bytes[0], 0);

    bvt_key key{};
    // 0x24 is an arbitrary flag value; the record keeps it unchanged in m_Flags.
    key.flags = 0x24;
    key.number = Number({1, 2, 3, 4, 5, 6});
    const MyKeyNumber fromKey(key);
    EXPECT_EQ(fromKey.m_NoNumber, 0);
    EXPECT_EQ(fromKey.m_Flags, 0x24);
    // Equality compares both the six bytes and the flags, as the two checks below show.
    EXPECT_EQ(fromKey, MyKeyNumber(Number({1, 2, 3, 4, 5, 6}), 0x24));
    EXPECT_FALSE(fromKey == MyKeyNumber(Number({1, 2, 3, 4, 5, 7}), 0x24));
    EXPECT_FALSE(fromKey == MyKeyNumber(Number({1, 2, 3, 4, 5, 6}), 0x20));
}

TEST(KeyRows, KeyCapacity)
{
    struct Case
    {
        std::uint32_t bankSize;
        std::uint32_t flags;
        std::uint64_t capacity;
    };
    // The cases fit (bankSize − 192) / 8 whole cells, doubled for short keys: (8192 − 192) / 8 =
    // 1000, and 199 gives 0, which doubled is still 0.
    const Case cases[] = {
        {8192, 0, 1000},
        {8192, BVT_CTR_FLAG_SHORT_KEYS, 2000},
        {65536, 0, 8168},
        {65536, BVT_CTR_FLAG_SHORT_KEYS, 16336},
        // Other capability bits do not matter.
        {8192, BVT_CTR_FLAG_EXIT_BANK | BVT_CTR_FLAG_EM_MARINE, 1000},
        {192, 0, 0},
        {199, BVT_CTR_FLAG_SHORT_KEYS, 0},
        {200, 0, 1},
        // A bank smaller than its header holds no keys (not billions).
        {191, 0, 0},
        {0, BVT_CTR_FLAG_SHORT_KEYS, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeyCapacity(c.bankSize, c.flags), c.capacity) << c.bankSize << " " << c.flags;
}

TEST(KeyRows, KeyTopCells)
{
    struct Case
    {
        std::int64_t top;
        std::uint64_t capacity;
        std::uint64_t cells;
    };
    // A top within the bank is its own count; a negative or too large top gives the capacity.
    const Case cases[] = {
        {0, 1000, 0},       {7, 1000, 7},
        {1000, 1000, 1000}, {-1, 1000, 1000},    // off the cell grid: the whole bank
        {1001, 1000, 1000}, {8191, 1000, 1000},  // past the bank's end: cut to it
        {5, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeyTopCells(c.top, c.capacity), c.cells) << c.top << " " << c.capacity;
}

TEST(KeyRows, FirstFreeCell)
{
    struct Case
    {
        std::vector<std::uint64_t> cells;
        std::uint64_t capacity;
        std::optional<std::uint64_t> cell;
    };
    // The answer is the lowest cell below the capacity that is absent from the list, or nullopt
    // when none is left.
    const Case cases[] = {
        {{}, 1000, 0},
        {{0, 1, 3}, 1000, 2},
        {{1, 2}, 1000, 0},
        {{0, 2, 5}, 1000, 1},
        {{0, 1, 2}, 1000, 3},
        {{0, 1, 2}, 4, 3},
        // Gapless and as many rows as cells: full.
        {{0, 1, 2}, 3, std::nullopt},
        {{}, 0, std::nullopt},
        // The last cell free behind a full run.
        {{0, 1, 2, 4}, 5, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FirstFreeCell(c.cells, c.capacity), c.cell) << c.cells.size() << " " << c.capacity;
}

TEST(KeyRows, RowPlaceOfCell)
{
    struct Case
    {
        std::vector<std::uint64_t> cells;
        std::uint64_t cell;
        std::size_t position;
        bool existing;
    };
    // The position is the index of the first row whose cell is not below the asked cell, and
    // existing is set only when that row's cell is equal to it.
    const Case cases[] = {
        {{}, 0, 0, false},       {{0, 1, 3}, 2, 2, false},  // between the rows of cells 1 and 3
        {{0, 1, 3}, 3, 2, true}, {{0, 2, 5}, 5, 2, true},  {{0, 1, 3}, 9, 3, false},  // appended
        {{4, 8}, 0, 0, false},                                                        // before the first
        {{4, 8}, 4, 0, true},
    };
    for (const Case& c : cases)
    {
        const SRowPlace place = RowPlaceOfCell(c.cells, c.cell);
        EXPECT_EQ(place.position, c.position) << c.cell;
        EXPECT_EQ(place.existing, c.existing) << c.cell;
    }
}

}  // namespace
