#include "KeyEditText.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using Bytes = std::array<std::uint8_t, 6>;

bvt_key_number Number(const Bytes& b)
{
    bvt_key_number n{};
    std::memcpy(n.bytes, b.data(), 6);
    return n;
}

Bytes BytesOf(const bvt_key_number& n)
{
    Bytes b{};
    std::memcpy(b.data(), n.bytes, 6);
    return b;
}

constexpr auto kDallas = EDIT_KEY_FORMAT_DALLAS;
constexpr auto kEm = EDIT_KEY_FORMAT_EM_MARINE;
constexpr auto kKeyb = EDIT_KEY_FORMAT_KEYB_CODE;

TEST(KeyEditText, TextPerNotationAndPart)
{
    const bvt_key_number n = Number({0x39, 0x30, 0x7B, 0x03, 0x02, 0x01});
    const bvt_key_number code = Number({0x34, 0x12, 0x00, 0x9A, 0x78, 0x56});
    struct Case
    {
        bvt_key_number number;
        int part;
        edit_key_format format;
        const char* text;
    };
    const Case cases[] = {
        {n, kKeyPartWhole, kDallas, "01 02 03 7B 30 39"},
        {n, kKeyPartWhole, kEm, "[01 02 03] 123,12345"},
        {n, kKeyPartFirst, kDallas, "7B 30 39"},
        {n, kKeyPartSecond, kDallas, "01 02 03"},
        {n, kKeyPartFirst, kEm, "123,12345"},
        {n, kKeyPartSecond, kEm, "001,00515"},  // series b5, number b4b3
        {code, kKeyPartFirst, kKeyb, "__1234"},
        {code, kKeyPartSecond, kKeyb, "567890"},  // nibble 10 is the digit 0
        {code, kKeyPartWhole, kKeyb, "567890__1234"},
        {Number({}), kKeyPartWhole, kKeyb, "____________"},
        // Outside the notations and parts: nothing.
        {n, 2, kDallas, ""},
        {n, kKeyPartWhole, static_cast<edit_key_format>(3), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeyEditText(c.number, c.part, c.format), c.text) << c.text;
}

TEST(KeyEditText, Reading)
{
    const Bytes old = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    struct Case
    {
        const char* text;
        int part;
        edit_key_format format;
        bool ok;
        Bytes result;  // the number after the reading (the old one when it failed)
    };
    const Case cases[] = {
        // Dallas: six groups, most significant first, in the order written.
        {"01 02 03 04 05 06", kKeyPartWhole, kDallas, true, {6, 5, 4, 3, 2, 1}},
        {"  1 2   3 4 5 6  ", kKeyPartWhole, kDallas, true, {6, 5, 4, 3, 2, 1}},
        // More than the notation holds is refused, never cut to its first groups.
        {"C0 FF EE 12 34 56 78 9A AB", kKeyPartWhole, kDallas, false, old},
        {"01 02 03 04 05 06 07", kKeyPartWhole, kDallas, false, old},
        {"01 02 03 04 05 06 trailing", kKeyPartWhole, kDallas, false, old},
        {"01 02 03 04 05 06,", kKeyPartWhole, kDallas, false, old},
        {"0x1F 0XaB 00ff 0 0 0", kKeyPartWhole, kDallas, true, {0, 0, 0, 0xFF, 0xAB, 0x1F}},
        {"01 02 03", kKeyPartWhole, kDallas, false, old},            // three groups are no whole number
        {"1FF 02 03 04 05 06", kKeyPartWhole, kDallas, false, old},  // above a byte: refused, not cut
        {"01 02 03 04 05 GG", kKeyPartWhole, kDallas, false, old},
        {"-1 02 03 04 05 06", kKeyPartWhole, kDallas, false, old},
        {"", kKeyPartWhole, kDallas, false, old},
        {"0B 0C 0D", kKeyPartFirst, kDallas, true, {0x0D, 0x0C, 0x0B, 0xA4, 0xA5, 0xA6}},
        {"0B 0C 0D", kKeyPartSecond, kDallas, true, {0xA1, 0xA2, 0xA3, 0x0D, 0x0C, 0x0B}},
        {"0B 0C", kKeyPartFirst, kDallas, false, old},
        {"0B 0C 0D 0E", kKeyPartSecond, kDallas, false, old},
        // Em-Marine: with or without a blank after the bracket.
        {"[01 02 03] 123,12345", kKeyPartWhole, kEm, true, {0x39, 0x30, 0x7B, 3, 2, 1}},
        {"[01 02 03]123,12345", kKeyPartWhole, kEm, true, {0x39, 0x30, 0x7B, 3, 2, 1}},
        {"[1 2 3] 0,0", kKeyPartWhole, kEm, true, {0, 0, 0, 3, 2, 1}},
        {"[01 02 03] 123,65535", kKeyPartWhole, kEm, true, {0xFF, 0xFF, 0x7B, 3, 2, 1}},
        {"[01 02 03] 123,65536", kKeyPartWhole, kEm, false, old},  // number above 16 bits
        {"[01 02 03] 256,1", kKeyPartWhole, kEm, false, old},      // series above a byte
        {"[01 02 100] 1,1", kKeyPartWhole, kEm, false, old},
        {"01 02 03 123,12345", kKeyPartWhole, kEm, false, old},
        {"[01 02 03] 123;12345", kKeyPartWhole, kEm, false, old},
        {" [ 01 02 03 ] 123, 12345 ", kKeyPartWhole, kEm, true, {0x39, 0x30, 0x7B, 3, 2, 1}},
        {"[01 02 03] 123,12345 6", kKeyPartWhole, kEm, false, old},
        {"[01 02 03] 123,12345,1", kKeyPartWhole, kEm, false, old},
        {"123,12345", kKeyPartFirst, kEm, true, {0x39, 0x30, 0x7B, 0xA4, 0xA5, 0xA6}},
        {"123,12345 99", kKeyPartFirst, kEm, false, old},
        {"1,515", kKeyPartSecond, kEm, true, {0xA1, 0xA2, 0xA3, 0x03, 0x02, 0x01}},
        {"1,70000", kKeyPartFirst, kEm, false, old},  // was kept as 4464
        {"123", kKeyPartFirst, kEm, false, old},
        // Keypad digits: '1'-'9' nibbles 1-9, '0' nibble 10; '_' in front is padding.
        {"123456", kKeyPartWhole, kKeyb, true, {0x56, 0x34, 0x12, 0, 0, 0}},
        {"______123456", kKeyPartWhole, kKeyb, true, {0x56, 0x34, 0x12, 0, 0, 0}},
        {"100", kKeyPartWhole, kKeyb, true, {0xAA, 0x01, 0, 0, 0, 0}},
        {"", kKeyPartWhole, kKeyb, true, {0, 0, 0, 0, 0, 0}},
        {"____________", kKeyPartWhole, kKeyb, true, {0, 0, 0, 0, 0, 0}},
        {"123456789012", kKeyPartWhole, kKeyb, true, {0x12, 0x9A, 0x78, 0x56, 0x34, 0x12}},
        {"1234567890123", kKeyPartWhole, kKeyb, false, old},  // more digits than nibbles
        {"12a456", kKeyPartWhole, kKeyb, false, old},         // the number held stays whole
        {"1_2", kKeyPartWhole, kKeyb, false, old},
        {"__1234", kKeyPartFirst, kKeyb, true, {0x34, 0x12, 0, 0xA4, 0xA5, 0xA6}},
        {"987", kKeyPartSecond, kKeyb, true, {0xA1, 0xA2, 0xA3, 0x87, 0x09, 0}},
        {"1234567", kKeyPartSecond, kKeyb, false, old},  // a half has six nibbles
        // A part or notation outside the known ones reads nothing.
        {"01 02 03", 2, kDallas, false, old},
        {"01 02 03", kKeyPartFirst, static_cast<edit_key_format>(7), false, old},
    };
    for (const Case& c : cases)
    {
        bvt_key_number n = Number(old);
        n.bytes[6] = 0x77;  // bytes past the number are never touched
        EXPECT_EQ(TryEditTextToKeyNum(c.text, n, c.part, c.format), c.ok) << c.text;
        EXPECT_EQ(BytesOf(n), c.result) << c.text;
        EXPECT_EQ(n.bytes[6], 0x77) << c.text;
    }
}

// The refusal of a text says what the entry holds in its notation.
TEST(KeyEditText, WhatAnEntryHolds)
{
    EXPECT_EQ(KeyNumberForm(kKeyPartWhole, kDallas),
              "Формат Dallas: 6 байт, шестнадцатеричные числа от 00 до FF через пробел.");
    EXPECT_EQ(KeyNumberForm(kKeyPartFirst, kDallas),
              "Формат Dallas: 3 байта, шестнадцатеричные числа от 00 до FF через пробел.");
    EXPECT_EQ(KeyNumberForm(kKeyPartWhole, kEm),
              "Формат Em-Marine: 3 байта в скобках (шестнадцатеричные числа от 00 до FF через пробел), серия от 0 до "
              "255 и номер от 0 до 65535 через запятую, например [00 00 00] 123,45678.");
    EXPECT_EQ(KeyNumberForm(kKeyPartSecond, kEm),
              "Формат Em-Marine: серия от 0 до 255 и номер от 0 до 65535 через запятую, например 123,45678.");
    EXPECT_EQ(KeyNumberForm(kKeyPartWhole, kKeyb), "Код клавиатуры: не больше 12 цифр.");
    EXPECT_EQ(KeyNumberForm(kKeyPartSecond, kKeyb), "Код клавиатуры: не больше 6 цифр.");
    EXPECT_EQ(KeyNumberForm(2, kDallas), "");
}

// Every number reads back from the text written for it in every notation its
// digits can carry: what the editor shows for an unchanged key saves as it was.
TEST(KeyEditText, TextsReadBack)
{
    const Bytes numbers[] = {
        {0x39, 0x30, 0x7B, 0x03, 0x02, 0x01},
        {0, 0, 0, 0, 0, 0},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x12, 0xAA, 0x89, 0x67, 0x45, 0x23},  // keypad digits only
        {0x34, 0x12, 0, 0, 0, 0},
    };
    for (const Bytes& b : numbers)
    {
        const bool keypad = b == numbers[1] || b == numbers[3] || b == numbers[4];
        for (edit_key_format f : {kDallas, kEm, kKeyb})
        {
            if (f == kKeyb && !keypad)
                continue;
            for (int part : {kKeyPartWhole, kKeyPartFirst, kKeyPartSecond})
            {
                bvt_key_number n = Number(b);
                const std::string text = KeyEditText(n, part, f);
                bvt_key_number back = Number({0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A});
                if (part != kKeyPartWhole)
                    back = n;
                ASSERT_TRUE(TryEditTextToKeyNum(text, back, part, f)) << text;
                EXPECT_EQ(BytesOf(back), b) << text;
            }
        }
    }
}

TEST(KeyEditText, EntriesOfPlainAndDualKeys)
{
    const bvt_key_number n = Number({0x39, 0x30, 0x7B, 0x34, 0x12, 0x00});
    const SKeyNumEntries plain = KeyNumEntries(n, false, kDallas, kKeyb);
    EXPECT_EQ(plain.first, "00 12 34 7B 30 39");
    EXPECT_EQ(plain.second, "");
    const SKeyNumEntries dual = KeyNumEntries(n, true, kEm, kKeyb);
    EXPECT_EQ(dual.first, "123,12345");
    EXPECT_EQ(dual.second, "__1234");
}

TEST(KeyEditText, ReadingEntries)
{
    const Bytes start = {0x39, 0x30, 0x7B, 0x03, 0x02, 0x01};
    struct Case
    {
        bool dual;
        edit_key_format f1, f2;
        SKeyNumEntries entries;
        int bad;
        Bytes result;
    };
    const SKeyNumEntries kUnread = {"\x01", "\x01"};  // never what an entry shows
    const Case cases[] = {
        {false, kDallas, kKeyb, {"06 05 04 03 02 01", ""}, -1, {1, 2, 3, 4, 5, 6}},
        {false, kDallas, kKeyb, {"06 05", ""}, 0, start},
        {true, kDallas, kEm, {"0B 0C 0D", "1,515"}, -1, {0x0D, 0x0C, 0x0B, 3, 2, 1}},
        {true, kDallas, kEm, {"0B 0C 0D", "bad"}, 1, {0x0D, 0x0C, 0x0B, 0x03, 0x02, 0x01}},
        // Both bad: the first entry is the one reported.
        {true, kDallas, kEm, {"bad", "bad"}, 0, start},
        {true, kKeyb, kKeyb, {"", ""}, -1, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        bvt_key_number n = Number(start);
        EXPECT_EQ(ReadKeyNumEntries(n, c.dual, c.entries, kUnread, c.f1, c.f2), c.bad) << c.entries.first;
        EXPECT_EQ(BytesOf(n), c.result) << c.entries.first;
    }
}

// An entry left as it was shown keeps the number it was made from, even where
// its notation cannot write every nibble (keypad digits of a Dallas number),
// so an unchanged key saves and switching notations never destroys it.
TEST(KeyEditText, UnchangedEntriesKeepTheirNumber)
{
    const bvt_key_number dallas = Number({0x3C, 0x00, 0x0F, 0x10, 0x20, 0xB0});
    for (bool dual : {false, true})
    {
        const SKeyNumEntries shown = KeyNumEntries(dallas, dual, kKeyb, kKeyb);
        bvt_key_number n = dallas;
        EXPECT_EQ(ReadKeyNumEntries(n, dual, shown, shown, kKeyb, kKeyb), -1) << shown.first;
        EXPECT_EQ(BytesOf(n), BytesOf(dallas));
        // Dallas after keypad: the same number.
        EXPECT_EQ(KeyNumEntries(n, dual, kDallas, kDallas).first, KeyNumEntries(dallas, dual, kDallas, kDallas).first);
    }
    // Changing one half of a dual key reads that half only.
    SKeyNumEntries shown = KeyNumEntries(dallas, true, kKeyb, kKeyb);
    SKeyNumEntries typed = shown;
    typed.second = "123";
    bvt_key_number n = dallas;
    EXPECT_EQ(ReadKeyNumEntries(n, true, typed, shown, kKeyb, kKeyb), -1);
    EXPECT_EQ(BytesOf(n), (Bytes{0x3C, 0x00, 0x0F, 0x23, 0x01, 0x00}));
}

TEST(KeyEditText, ZoneRows)
{
    bvt_time_zone entry{};
    entry.days = 0x1F;
    entry.begin_hour = 8;
    entry.end_hour = 17;
    bvt_time_zone exit{};
    exit.days = 0x60;
    exit.begin_hour = 0;
    exit.begin_minute = 5;
    exit.end_hour = 23;
    exit.end_minute = 59;
    EXPECT_EQ(ZoneRowText(1, entry, nullptr), "1 - ПВСЧП--  08:00-17:00");
    EXPECT_EQ(ZoneRowText(7, entry, &exit), "7 - Вход: ПВСЧП--  08:00-17:00 Выход: -----СВ  00:05-23:59");
    bvt_time_zone all{};
    all.days = 0xFF;  // bit 7 is no day
    all.begin_hour = 123;
    EXPECT_EQ(ZoneRowText(3, all, nullptr), "3 - ПВСЧПСВ  123:00-00:00");
}

}  // namespace
