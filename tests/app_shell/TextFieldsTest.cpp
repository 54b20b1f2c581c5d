/*
 * Tests the text-field helpers: a reader that yields whitespace-separated fields until it returns
 * an empty view, unsigned parsers in base 10 or 16 and a signed one that give no value outside
 * their exact form and range, and the boolean and hex text forms.
 */
#include "TextFields.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(TextFields, FieldsAreSplitAtAnyWhitespace)
{
    CFieldReader reader(" a\tbb\n\r ccc\v\fd  ");
    std::vector<std::string_view> fields;
    // An empty field ends the loop, and the reader keeps returning empty once the fields run out.
    for (std::string_view f = reader.Next(); !f.empty(); f = reader.Next())
        fields.push_back(f);
    EXPECT_EQ(fields, (std::vector<std::string_view>{"a", "bb", "ccc", "d"}));
    EXPECT_EQ(reader.Next(), "");
}

TEST(TextFields, NumbersAndFlags)
{
    using U = std::optional<std::uint32_t>;
    using S = std::optional<std::int32_t>;
    struct Case
    {
        std::string_view field;
        U dec, hex;
        S sig;
    };
    // An empty optional marks a refusal: "4294967296" is one past the 32-bit maximum in base 10,
    // and "5a" is refused in base 10 but read as 0x5A in base 16.
    const Case cases[] = {
        {"0", 0u, 0u, 0},
        {"57600", 57600u, 0x57600u, 57600},
        {"-1", {}, {}, -1},
        {"4294967295", 0xFFFFFFFFu, {}, {}},
        {"4294967296", {}, {}, {}},
        {"-2147483648", {}, {}, INT32_MIN},
        {"2147483648", 2147483648u, {}, {}},
        {"0x1f", {}, 0x1Fu, {}},
        {"0X1F", {}, 0x1Fu, {}},
        {"0x", {}, {}, {}},
        {"ffffffff", {}, 0xFFFFFFFFu, {}},
        {"+5", {}, {}, {}},
        {"5a", {}, 0x5Au, {}},
        {"57 600", {}, {}, {}},
        {"", {}, {}, {}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ParseUnsigned(c.field, 10), c.dec) << c.field;
        EXPECT_EQ(ParseUnsigned(c.field, 16), c.hex) << c.field;
        EXPECT_EQ(ParseSigned(c.field), c.sig) << c.field;
    }
    EXPECT_EQ(ParseBool("true"), true);
    EXPECT_EQ(ParseBool("false"), false);
    EXPECT_EQ(ParseBool("True"), std::nullopt);
    EXPECT_EQ(ParseBool("1"), std::nullopt);
    EXPECT_STREQ(BoolText(true), "true");
    EXPECT_EQ(HexText(0), "0");
    EXPECT_EQ(HexText(3), "0x3");
    EXPECT_EQ(HexText(0xDEADBEEF), "0xdeadbeef");
}

}  // namespace
