/*
 * Checks the string and byte helpers from AppUtils: text replacement, the leap-year rule, hex
 * decoding, UTF-8 repair and hiding a converter server's access code. Each is run against a table
 * of inputs and expected outputs.
 */
#include "AppUtils.h"

#include <glib.h>
#include <gtest/gtest.h>

using Bytes = std::vector<std::uint8_t>;

TEST(AppUtils, ReplaceAll)
{
    struct Case
    {
        std::string text, from, to, expected;
    };
    // Matches are taken left to right without overlap, and the search resumes after the inserted
    // text, so aaaa with aa replaced by a becomes aa, not a.
    const Case cases[] = {
        {"0", "0", "00", "00"},   // inserted text is not searched again
        {"abc", "", "x", "abc"},  // empty pattern changes nothing
        {"a,b,,c", ",", ";", "a;b;;c"}, {"aaaa", "aa", "a", "aa"}, {"xyz", "q", "w", "xyz"}, {"", "a", "b", ""},
    };
    for (const Case& c : cases)
    {
        std::string text = c.text;
        replaceAll(text, c.from, c.to);
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.from << " -> " << c.to;
    }
}

TEST(AppUtils, IsLeapYear)
{
    // A year is leap when divisible by 4, except for centuries not divisible by 400.
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_FALSE(IsLeapYear(2023));
}

TEST(AppUtils, DecodeHex)
{
    struct Case
    {
        std::string digits;
        Bytes expected;
    };
    // An odd digit count gets an implied leading 0 nibble, so ABC gives 0A BC. Any non-hex
    // character, including a space or an 0x prefix, makes the result empty.
    const Case cases[] = {
        {"0A1b", {0x0A, 0x1B}},
        {"ABC", {0x0A, 0xBC}},
        {"F", {0x0F}},
        {"", {}},
        {"0A 1B", {}},
        {"0x12", {}},
        {"12345678901234567890", {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x90}},
        {"123456789abcdef01", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeHex(c.digits), c.expected) << '"' << c.digits << '"';
}

TEST(AppUtils, ToValidUtf8ReplacesOnlyTheBadBytes)
{
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case
    {
        std::string in, out;
    };
    // Each byte that cannot start or continue a valid sequence becomes its own U+FFFD, so a
    // three-byte sequence cut to two bytes turns into two replacement characters. A NUL byte is
    // replaced too.
    const Case cases[] = {
        {"", ""},
        {"plain ASCII", "plain ASCII"},
        {"Дверь №5 \xE2\x82\xAC \xF0\x9F\x94\x91", "Дверь №5 \xE2\x82\xAC \xF0\x9F\x94\x91"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xCF\xF0\xE8", r + r + r},               // a word in a one-byte Cyrillic code page
        {"end\xE2\x82", "end" + r + r},            // cut sequence
        {"\xC0\xAF", r + r},                       // overlong '/'
        {"\xE0\x80\xAF", r + r + r},               // overlong
        {"\xED\xA0\x80", r + r + r},               // surrogate half
        {"\xF4\x90\x80\x80", r + r + r + r},       // past U+10FFFF
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF itself
        {"\x80"
         "abc",
         r + "abc"},                              // stray continuation byte
        {std::string("a\0b", 3), "a" + r + "b"},  // NUL would cut a label short
    };
    for (const Case& c : cases)
    {
        const std::string out = ToValidUtf8(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_TRUE(g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) << c.in;
    }
}

TEST(AppUtils, MaskAccessCodeHidesOnlyTheConverterServersCode)
{
    struct Case
    {
        std::string in, out;
    };
    // Only text of the form text:code@rest is masked, and the code becomes four stars whatever its
    // length. A missing code, an empty code, a missing '@' or nothing before ':' leaves the text
    // as it is.
    const Case cases[] = {
        {"1234:5A5A@10.0.0.1:25001", "1234:****@10.0.0.1:25001"},
        {"1234:5a5a@host", "1234:****@host"},
        {"77:0@h:1", "77:****@h:1"},
        {"1234:5A5A junk@host", "1234:****@host"},       // everything up to '@' belongs to the code part
        {"1234@10.0.0.1:25001", "1234@10.0.0.1:25001"},  // no code given
        {"1234:@host", "1234:@host"},                    // an empty code reveals nothing
        {"4321@25000", "4321@25000"},                    // a converter that called in
        {"127.0.0.1:4001", "127.0.0.1:4001"},            // an IP converter in server mode
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"", ""},
        {"12:34", "12:34"},  // no '@'
        {":5A5A@host", ":5A5A@host"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MaskAccessCode(c.in), c.out) << c.in;
}
