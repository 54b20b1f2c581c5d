/*
 * Tests how typed text becomes a field's value. ParseTypedNumber returns the value in the field's
 * stored units, so tenths are scaled by ten. It returns a value only when the whole trimmed text
 * is exact and lies within the field's limits. TypedNumberRefusal builds the message that
 * TakeTypedNumber throws as CRefused when the text is refused.
 */
#include "TypedNumber.h"

#include "HandlerGuard.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Each field gives a name, lower and upper limits in stored units, and its decimal places: kTenths
// keeps 0 to 255 tenths, which the refusal shows as 0.0 to 25.5.
const SNumberField kAddress{"Сетевой адрес", 0, 254, 0};
const SNumberField kTenths{"Время открытия", 0, 255, 1};
const SNumberField kSigned{"Смещение", -5, 5, 0};

TEST(TypedNumber, TakesExactlyWhatWasTypedOrNothing)
{
    using N = std::optional<std::int64_t>;
    struct Case
    {
        const char* text;
        const SNumberField& field;
        N value;
    };
    // In kTenths, "25.50" drops its trailing zero to give 255 tenths, while "0.35" needs
    // hundredths and is refused rather than rounded. "99999999999999999999999" must not wrap
    // around into 0..254.
    const Case cases[] = {
        // Whole numbers: the limits and what lies around them.
        {"0", kAddress, 0},
        {"254", kAddress, 254},
        {" 7\t", kAddress, 7},
        {"+12", kAddress, 12},
        {"007", kAddress, 7},
        {"255", kAddress, {}},
        {"300", kAddress, {}},
        {"-1", kAddress, {}},
        {"-0", kAddress, 0},
        {"99999999999999999999999", kAddress, {}},  // no overflow into the range
        // Not numbers.
        {"", kAddress, {}},
        {"  ", kAddress, {}},
        {"abc", kAddress, {}},
        {"12abc", kAddress, {}},
        {"1 2", kAddress, {}},
        {"1e2", kAddress, {}},
        {"0x10", kAddress, {}},
        {"-", kAddress, {}},
        {".", kAddress, {}},
        {"--1", kAddress, {}},
        // A fraction where whole numbers are asked; zeros after the point change nothing.
        {"5.5", kAddress, {}},
        {"5,5", kAddress, {}},
        {"5.0", kAddress, 5},
        {"5.", kAddress, 5},
        // Tenths: exact, with either decimal separator, never rounded.
        {"0.3", kTenths, 3},
        {"0,3", kTenths, 3},
        {"2.3", kTenths, 23},
        {"25.5", kTenths, 255},
        {"25.50", kTenths, 255},
        {".5", kTenths, 5},
        {"3", kTenths, 30},
        {"0", kTenths, 0},
        {"25.6", kTenths, {}},
        {"0.35", kTenths, {}},
        {"0.05", kTenths, {}},
        {"-0.1", kTenths, {}},
        {"99999", kTenths, {}},
        {"abc", kTenths, {}},
        // A range below zero.
        {"-5", kSigned, -5},
        {"-6", kSigned, {}},
        {"5", kSigned, 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseTypedNumber(c.text, c.field), c.value) << '"' << c.text << "\" in " << c.field.name;
}

TEST(TypedNumber, RefusalNamesTheFieldAndItsRange)
{
    EXPECT_EQ(TypedNumberRefusal(kAddress), "Сетевой адрес: введите число от 0 до 254.");
    EXPECT_EQ(TypedNumberRefusal(kTenths), "Время открытия: введите число от 0.0 до 25.5 с шагом 0.1.");
    EXPECT_EQ(TypedNumberRefusal(kSigned), "Смещение: введите число от -5 до 5.");

    EXPECT_EQ(TakeTypedNumber("254", kAddress), 254);
    try
    {
        // 300 is above kAddress's upper limit of 254, so TakeTypedNumber must throw rather than
        // return.
        TakeTypedNumber("300", kAddress);
        ADD_FAILURE() << "300 taken";
    }
    catch (const CRefused& e)
    {
        EXPECT_STREQ(e.what(), "Сетевой адрес: введите число от 0 до 254.");
        EXPECT_FALSE(e.Offer());
    }
}

}  // namespace
