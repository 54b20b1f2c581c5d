/*
 * Tests the conversions between 8-byte key numbers and their text forms, along with version and
 * time formatting. Key builds a bvt_key_number from up to eight bytes with the rest zero, and
 * BytesOf returns all eight for comparison. The parsing tests prefill the number with 0xEE, so the
 * expected bytes show exactly which ones each parser writes; a flags value of 0xEE likewise shows
 * flags left unwritten. The round-trip test ties the writers to the readers: each notation must
 * read back the bytes it shows, with the matching flag.
 */
#include "BvtTexts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

bvt_key_number Key(Bytes bytes)
{
    bvt_key_number n{};
    std::memcpy(n.bytes, bytes.data(), bytes.size());
    return n;
}

Bytes BytesOf(const bvt_key_number& n)
{
    return Bytes(n.bytes, n.bytes + 8);
}

constexpr unsigned kDual = BVT_KEY_FLAG_DUAL;
constexpr unsigned kShort = BVT_KEY_FLAG_SHORT;

TEST(KeyNumberText, NotationsOfOneKey)
{
    // Bytes 0-2 are the short part: byte 2 is 0x7B = 123 and bytes 0-1 are 0x3039 = 12345, giving
    // 123,12345. The full hex form lists all six bytes highest first, and the full emMarine form
    // puts bytes 5-3 in brackets.
    const bvt_key_number key = Key({0x39, 0x30, 0x7B, 0x01, 0x02, 0x03});
    struct Case
    {
        unsigned flags;
        bool emMarine;
        const char* text;
    };
    // The dual form ignores both the short flag and emMarine. It gives the emMarine text of bytes
    // 0-2, then bytes 3-5 as a keypad code, so 03 02 01 becomes _3_2_1.
    const Case cases[] = {
        {0, false, "03 02 01 7B 30 39"},        {kShort, false, "7B 30 39"},
        {0, true, "[030201] 123,12345"},        {kShort, true, "123,12345"},
        {kDual, false, "(123,12345)+<_3_2_1>"}, {kDual | kShort, true, "(123,12345)+<_3_2_1>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bvt::KeyNumberToStr(key, c.flags, c.emMarine), c.text) << c.flags << " " << c.emMarine;
    // Each part is zero-padded, to 3 and 5 digits: byte 2 = 2 and bytes 0-1 = 1.
    EXPECT_EQ(bvt::KeyNumberToStr(Key({1, 0, 2}), kShort, true), "002,00001");
}

TEST(KeyNumberText, KeypadCodeDigits)
{
    struct Case
    {
        Bytes bytes;
        int part;
        const char* text;
    };
    // The output has two digits per byte, high nibble first and highest byte first. Nibble 0xA
    // shows as 0, nibbles 1-9 as themselves, and 0 or 11-15 as the fill character. Part 0 is bytes
    // 0-2, part 1 is bytes 3-5, and parts 2 and -1 are all six bytes.
    const Case cases[] = {
        {{0x56, 0x34, 0x12}, 0, "123456"},
        {{0xA1, 0x00, 0x00}, 0, "____01"},
        {{0x0A}, 0, "_____0"},
        {{0xFB, 0xC0}, 0, "______"},  // nibbles 11-15 are no digit
        {{0, 0, 0, 0x56, 0x34, 0x12}, 1, "123456"},
        {{0x56, 0x34, 0x12}, 1, "______"},
        {{0x21, 0x43, 0x65, 0x87, 0xB0, 0x1A}, 2, "10__87654321"},
        {{0x21, 0x43, 0x65, 0x87, 0xB0, 0x1A}, -1, "10__87654321"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bvt::KeybCodeToStr(Key(c.bytes), c.part, '_'), c.text) << c.text;
    EXPECT_EQ(bvt::KeybCodeToStr(Key({0x01}), 0, ' '), "     1");
}

TEST(KeyNumberText, ParseKeypadCode)
{
    struct Case
    {
        const char* text;
        bool ok;
        Bytes bytes;
    };
    // All 8 bytes are cleared, then digits are read from the right into the low nibbles first,
    // with 0 stored as 0xA. Only the last 12 characters are looked at, and a non-digit among them
    // stops the parse with false, keeping the digits to its right. So 123456789012 gives byte 0 =
    // 12 and byte 1 = 9A.
    const Case cases[] = {
        {"123456", true, {0x56, 0x34, 0x12, 0, 0, 0, 0, 0}},
        {"10", true, {0x1A, 0, 0, 0, 0, 0, 0, 0}},
        {"", true, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"123456789012", true, {0x12, 0x9A, 0x78, 0x56, 0x34, 0x12, 0, 0}},
        {"99123456789012", true, {0x12, 0x9A, 0x78, 0x56, 0x34, 0x12, 0, 0}},  // last 12 digits
        {"x123456789012", true, {0x12, 0x9A, 0x78, 0x56, 0x34, 0x12, 0, 0}},   // not looked at
        {"x23456789012", false, {0x12, 0x9A, 0x78, 0x56, 0x34, 0x02, 0, 0}},   // one of the 12
        {"12a4", false, {0x04, 0, 0, 0, 0, 0, 0, 0}},                          // stops at the letter
        {"1_2", false, {0x02, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        bvt_key_number n;
        std::memset(n.bytes, 0xEE, sizeof n.bytes);
        EXPECT_EQ(bvt::TryParseKeybCodeStr(c.text, &n), c.ok) << c.text;
        EXPECT_EQ(BytesOf(n), c.bytes) << c.text;
    }
}

TEST(KeyNumberText, ReadBackEveryForm)
{
    constexpr std::uint8_t kNotWritten = 0xEE;
    struct Case
    {
        const char* text;
        bool ok;
        Bytes bytes;  // after parsing into a number full of 0xEE
        std::uint8_t flags;
    };
    // Flags are written only by the dual and short forms. A dual text with a bad keypad part still
    // writes bytes 0-2 and the flag. Of 14 keypad digits the first 12 are taken, and only their
    // last six, 789012, fit in bytes 3-5. 1234,70000 keeps 1234 & 0xFF = 0xD2 and 70000 & 0xFFFF =
    // 0x1170.
    const Case cases[] = {
        {"(123,12345)+<654321>", true, {0x39, 0x30, 0x7B, 0x21, 0x43, 0x65, 0xEE, 0xEE}, kDual},
        {"(123,12345)+<_3_2_1>", false, {0x39, 0x30, 0x7B, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, kDual},
        {"(1,2)+<12345678901234>", true, {0x02, 0x00, 0x01, 0x12, 0x9A, 0x78, 0xEE, 0xEE}, kDual},  // first 12
        {"[030201] 123,12345", true, {0x39, 0x30, 0x7B, 0x01, 0x02, 0x03, 0xEE, 0xEE}, kNotWritten},
        {"[030201] 123,", false, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, kNotWritten},
        {"123,12345", true, {0x39, 0x30, 0x7B, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, kShort},
        {"1234,70000", true, {0x70, 0x11, 0xD2, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, kShort},  // low bits kept
        {"x,1", false, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, kNotWritten},
        {"03 02 01 7B 30 39", true, {0x39, 0x30, 0x7B, 0x01, 0x02, 0x03, 0xEE, 0xEE}, kNotWritten},
        {"7B 30 39", true, {0x39, 0x30, 0x7B, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, kShort},
        {"ab", true, {0xAB, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, kShort},
        {"1 2 3 4", true, {0x04, 0x03, 0x02, 0x01, 0xEE, 0xEE, 0xEE, 0xEE}, kNotWritten},
        {"zz", false, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, kNotWritten},
        {"", false, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, kNotWritten},
    };
    for (const Case& c : cases)
    {
        bvt_key_number n;
        std::memset(n.bytes, 0xEE, sizeof n.bytes);
        std::uint8_t flags = kNotWritten;
        EXPECT_EQ(bvt::TryStrToKeyNum(c.text, &n, &flags), c.ok) << c.text;
        EXPECT_EQ(BytesOf(n), c.bytes) << c.text;
        EXPECT_EQ(flags, c.flags) << c.text;
    }
    bvt_key_number n{};
    EXPECT_TRUE(bvt::TryStrToKeyNum("1,2", &n, nullptr));  // flags may be left out
    // A null text fails.
    EXPECT_FALSE(bvt::TryStrToKeyNum(nullptr, &n, nullptr));
}

TEST(KeyNumberText, EveryNotationReadsBackTheBytesItShows)
{
    const Bytes keys[] = {
        {0x39, 0x30, 0x7B, 0x01, 0x02, 0x03},
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x01, 0x80, 0x7F, 0x10, 0x00, 0xA5},
    };
    // Bytes each notation shows, and the flag it reads back with.
    struct Notation
    {
        unsigned flags;
        bool emMarine;
        int shownBytes;
        std::uint8_t readFlags;
    };
    // Short notations show only bytes 0-2, so only those bytes are compared after reading back.
    const Notation notations[] = {
        {0, false, 6, 0},
        {kShort, false, 3, kShort},
        {0, true, 6, 0},
        {kShort, true, 3, kShort},
    };
    for (const Bytes& key : keys)
    {
        for (const Notation& nt : notations)
        {
            const std::string text = bvt::KeyNumberToStr(Key(key), nt.flags, nt.emMarine);
            bvt_key_number back{};
            std::uint8_t flags = 0;
            ASSERT_TRUE(bvt::TryStrToKeyNum(text.c_str(), &back, &flags)) << text;
            EXPECT_EQ(Bytes(back.bytes, back.bytes + nt.shownBytes), Bytes(key.begin(), key.begin() + nt.shownBytes))
                << text;
            EXPECT_EQ(flags, nt.readFlags) << text;
        }
    }
    // Dual numbers read back whole when their keypad code has all six digits.
    const bvt_key_number dual = Key({0x39, 0x30, 0x7B, 0x21, 0x43, 0xA5});
    const std::string text = bvt::KeyNumberToStr(dual, kDual, false);
    // Byte 5 is 0xA5, which shows as 05 because nibble A is the digit 0. So all six keypad digits
    // are present and the whole key comes back.
    EXPECT_EQ(text, "(123,12345)+<054321>");
    bvt_key_number back{};
    std::uint8_t flags = 0;
    ASSERT_TRUE(bvt::TryStrToKeyNum(text.c_str(), &back, &flags));
    EXPECT_EQ(BytesOf(back), BytesOf(dual));
    EXPECT_EQ(flags, kDual);
}

TEST(VersionText, DeviceAndInterfaceVersions)
{
    // The four bytes, highest first, become dotted parts. Trailing zero parts are dropped down to
    // two, inner zeros are kept, and 0 gives an empty string.
    EXPECT_EQ(bvt::VersionToStr(0x01020304), "1.2.3.4");
    EXPECT_EQ(bvt::VersionToStr(0x01020000), "1.2");
    EXPECT_EQ(bvt::VersionToStr(0x01020300), "1.2.3");
    EXPECT_EQ(bvt::VersionToStr(0x01020004), "1.2.0.4");
    EXPECT_EQ(bvt::VersionToStr(0xFF000000), "255.0");
    EXPECT_EQ(bvt::VersionToStr(0), "");

    // The top three bytes are major.minor.patch. In the low byte, the top two bits pick the stage
    // (00 alpha, 01 beta, 10 rc, 11 release) and the low six bits give its number, which is
    // omitted when 0 and for releases. So 0x41 is beta.1 and 0xC5 is plain 1.2.3.
    EXPECT_EQ(bvt::SdkVersionToStr(0x010101C0), "1.1.1");
    EXPECT_EQ(bvt::SdkVersionToStr(0x01020341), "1.2.3-beta.1");
    EXPECT_EQ(bvt::SdkVersionToStr(0x01020381), "1.2.3-rc.1");
    EXPECT_EQ(bvt::SdkVersionToStr(0x01020300), "1.2.3-alpha");
    EXPECT_EQ(bvt::SdkVersionToStr(0x010203C5), "1.2.3");
    EXPECT_EQ(bvt::SdkVersionToStr(0x0102033F), "1.2.3-alpha.63");
    EXPECT_EQ(bvt::SdkVersionToStr(0), "");
}

TEST(TimeText, LocalTimeInTheLocaleForm)
{
    // The C library's locale is "C" here; the zone is pinned.
    const char* oldTz = std::getenv("TZ");
    const std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // The output uses the C library's fixed layout, with the day of the month padded to two
    // places.
    EXPECT_EQ(bvt::TimeToStr(0), "Thu Jan  1 00:00:00 1970");
    EXPECT_EQ(bvt::TimeToStr(1709647629), "Tue Mar  5 14:07:09 2024");
    // In POSIX TZ syntax, UTC-3 is three hours east of UTC, so the epoch shows as 03:00.
    setenv("TZ", "UTC-3", 1);
    tzset();
    EXPECT_EQ(bvt::TimeToStr(0), "Thu Jan  1 03:00:00 1970");
    // The caller's TZ, or its absence, is restored and re-read so that later tests see the old
    // zone.
    if (oldTz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
