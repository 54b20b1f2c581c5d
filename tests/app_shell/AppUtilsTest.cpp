#include "AppUtils.h"

#include <gtest/gtest.h>

using Bytes = std::vector<std::uint8_t>;

TEST(AppUtils, ReplaceAll)
{
    struct Case {
        std::string text, from, to, expected;
    };
    const Case cases[] = {
        {"0", "0", "00", "00"},            // inserted text is not searched again
        {"abc", "", "x", "abc"},           // empty pattern changes nothing
        {"a,b,,c", ",", ";", "a;b;;c"},
        {"aaaa", "aa", "a", "aa"},
        {"xyz", "q", "w", "xyz"},
        {"", "a", "b", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        replaceAll(text, c.from, c.to);
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.from << " -> " << c.to;
    }
}

TEST(AppUtils, IsLeapYear)
{
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_FALSE(IsLeapYear(2023));
}

TEST(AppUtils, DecodeHex)
{
    struct Case {
        std::string digits;
        Bytes expected;
    };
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
