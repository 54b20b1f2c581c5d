/*
 * Parses a typed number as a scaled integer: the digits before and after the point accumulate into
 * one int64 in units of the field's last decimal place, and the result is then checked against the
 * range. The refusal message formats the bounds with the same scale. SpinField derives the field
 * from a spin button's adjustment and digits. KeepTypedText hooks the spin button's input and
 * output signals, so that a refused text is neither converted nor overwritten.
 */
#include "TypedNumber.h"

#include "HandlerGuard.h"

#include <gtkmm/adjustment.h>
#include <gtkmm/spinbutton.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <memory>

namespace {

// Digits before the point beyond this make a number outside every range.
constexpr std::int64_t kTooBig = 1'000'000'000'000'000;
// Decimals a field may have; a spin button shows no more than 20.
constexpr int kMaxDecimals = 6;

bool Blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool Digit(char c)
{
    return c >= '0' && c <= '9';
}

std::int64_t Scale(int decimals)
{
    std::int64_t scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    return scale;
}

int Decimals(const SNumberField& field)
{
    // Clamps the decimals to 0..6; for example, 9 becomes 6.
    return field.decimals < 0 ? 0 : field.decimals > kMaxDecimals ? kMaxDecimals : field.decimals;
}

// The number as the field shows it: its decimals after the separator of the
// program's locale (what the toolkit's own number texts use).
std::string FixedText(std::int64_t value, int decimals)
{
    const std::int64_t scale = Scale(decimals);
    // The magnitude is negated as an unsigned value, which also covers the most negative int64.
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string text = value < 0 ? "-" : "";
    // With value -25 and 1 decimal, the magnitude is 25, the whole part 2 and the fraction 5,
    // giving "-2,5" in a comma locale.
    text += std::to_string(magnitude / static_cast<std::uint64_t>(scale));
    if (decimals > 0)
    {
        const std::lconv* conv = std::localeconv();
        text += conv && conv->decimal_point && *conv->decimal_point ? conv->decimal_point : ".";
        const std::string fraction = std::to_string(magnitude % static_cast<std::uint64_t>(scale));
        // Leading zeros pad the fraction: value 3 with 2 decimals gives "0" and "03".
        text += std::string(static_cast<std::size_t>(decimals) - fraction.size(), '0') + fraction;
    }
    return text;
}

}  // namespace

std::optional<std::int64_t> ParseTypedNumber(std::string_view text, const SNumberField& field)
{
    while (!text.empty() && Blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && Blank(text.back()))
        text.remove_suffix(1);
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    const int decimals = Decimals(field);
    std::int64_t value = 0;
    bool digits = false;
    for (; i < text.size() && Digit(text[i]); ++i)
    {
        digits = true;
        if (value >= kTooBig)
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    int fraction = 0;
    if (i < text.size() && (text[i] == '.' || text[i] == ','))
    {
        for (++i; i < text.size() && Digit(text[i]); ++i)
        {
            digits = true;
            // In a field of tenths, "0.35" takes 3 and is then refused at the 5, while "0.30"
            // takes 3 and accepts the zero.
            if (fraction < decimals)
            {
                value = value * 10 + (text[i] - '0');
                ++fraction;
            }
            // A digit the field cannot hold would be rounded away.
            else if (text[i] != '0')
                return std::nullopt;
        }
    }
    // A lone sign, a lone point or "" has no digits; "1e2" stops at 'e', so i falls short of the
    // size.
    if (!digits || i != text.size())
        return std::nullopt;
    // A short fraction is scaled up: "2.5" with 2 decimals gives 25, then 250.
    for (; fraction < decimals; ++fraction)
        value *= 10;
    if (negative)
        value = -value;
    // The bounds are compared in the same scaled units as the value.
    if (value < field.lower || value > field.upper)
        return std::nullopt;
    return value;
}

std::string TypedNumberRefusal(const SNumberField& field)
{
    const int decimals = Decimals(field);
    std::string text = field.name + ": введите число от " + FixedText(field.lower, decimals) + " до " +
                       FixedText(field.upper, decimals);
    // FixedText(1, decimals) gives the smallest step, for example "0,01" for two decimals in a
    // comma locale.
    if (decimals > 0)
        text += " с шагом " + FixedText(1, decimals);
    return text + ".";
}

std::int64_t TakeTypedNumber(std::string_view text, const SNumberField& field)
{
    const std::optional<std::int64_t> value = ParseTypedNumber(text, field);
    if (!value)
        throw CRefused(TypedNumberRefusal(field));
    return *value;
}

SNumberField SpinField(const Gtk::SpinButton& spin, std::string name)
{
    SNumberField field;
    field.name = std::move(name);
    // The digits are capped at 6, as Decimals does.
    field.decimals = std::min(static_cast<int>(spin.get_digits()), kMaxDecimals);
    const double scale = static_cast<double>(Scale(field.decimals));
    const auto adjustment = spin.get_adjustment();
    // llround turns the bounds into units: a lower bound of 0.3 with 1 digit gives 3.
    field.lower = std::llround(adjustment->get_lower() * scale);
    field.upper = std::llround(adjustment->get_upper() * scale);
    return field;
}

void KeepTypedText(Gtk::SpinButton& spin)
{
    // Set by the input handler when the text is refused; the toolkit then
    // asks for the text of the value it keeps (the output signal), which
    // leaves the typed text where it is.
    auto refused = std::make_shared<bool>(false);
    // With this policy the toolkit changes the value only from a text that converts without error.
    spin.set_update_policy(Gtk::SpinButton::UpdatePolicy::IF_VALID);
    spin.signal_input().connect(
        [&spin, refused](double& value) -> int {
            try
            {
                // The name stays empty because no message is made here.
                const SNumberField field = SpinField(spin, {});
                if (const std::optional<std::int64_t> n = ParseTypedNumber(spin.get_text().raw(), field))
                {
                    // The units go back to the value's scale: 3 with 1 decimal gives 0.3.
                    value = static_cast<double>(*n) / static_cast<double>(Scale(field.decimals));
                    return true;
                }
            }
            catch (...)
            {
                // Nothing taken: the text is kept as a refused one.
            }
            *refused = true;
            // GTK_INPUT_ERROR tells the toolkit the text was not converted, so the value stays
            // unchanged.
            return GTK_INPUT_ERROR;
        },
        false);
    spin.signal_output().connect(
        [refused]() {
            const bool keep = *refused;
            *refused = false;
            // Answering true tells the toolkit the text is already done, so it leaves the refused
            // text; resetting the flag limits this to the one output that follows the refusal.
            return keep;
        },
        false);
}

std::int64_t TakeSpinNumber(Gtk::SpinButton& spin, const std::string& name)
{
    const SNumberField field = SpinField(spin, name);
    const std::optional<std::int64_t> value = ParseTypedNumber(spin.get_text().raw(), field);
    if (!value)
    {
        // The focus goes to the field before the refusal, so the user can correct the text there.
        spin.grab_focus();
        throw CRefused(TypedNumberRefusal(field));
    }
    // Setting the value makes it agree with the text that was accepted.
    spin.set_value(static_cast<double>(*value) / static_cast<double>(Scale(field.decimals)));
    return *value;
}
