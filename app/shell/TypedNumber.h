// A number the user types into a field is taken as typed, or refused: never
// clamped, rounded or zeroed on the way to the controller. A text that is not
// a number the field holds (not a number, outside the range, more decimals
// than the field has) is refused with a message naming the field and its
// range, and the field keeps the text so that the user can correct it.
//
// A spin button clamps its text to its range, or puts its last value back,
// whenever it is left, Enter is pressed in it or update() is called, and its
// value is what that left. So a window reads the number from the text:
//
//   KeepTypedText(m_SpinAddress);                       // once, when made
//   ...
//   const auto address = TakeSpinNumber(m_SpinAddress, "Сетевой адрес");  // CRefused
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Gtk {
class SpinButton;
}  // namespace Gtk

// A field's range in units of its last decimal place: a field of seconds with
// one decimal holds 0.3 s as 3.
struct SNumberField
{
    std::string name;  // as the message names it: "Сетевой адрес"
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    int decimals = 0;  // 0: whole numbers
};

// The text's number in units of the field's last decimal place, when the
// field holds it: decimal digits with an optional sign, a decimal point ("."
// or ",") and at most `decimals` digits after it (further zeros change
// nothing and are allowed), blanks around. Nothing for any other text ("",
// "abc", "1e2", "0x10", "12abc"), for a fraction the field cannot hold
// ("5.5" in a whole field, "0.35" in a field of tenths) and for a number
// outside the range.
std::optional<std::int64_t> ParseTypedNumber(std::string_view text, const SNumberField& field);

// "<name>: введите число от <lower> до <upper>.", with " с шагом 0.1" before
// the period for a field with decimals; the bounds with the field's decimals
// and the decimal separator of the program's locale, as the field shows
// its numbers.
std::string TypedNumberRefusal(const SNumberField& field);

// The text's number, or CRefused with the refusal.
std::int64_t TakeTypedNumber(std::string_view text, const SNumberField& field);

// The field a spin button is: the range of its adjustment in units of its
// digits.
SNumberField SpinField(const Gtk::SpinButton& spin, std::string name);

// From now on the spin button keeps a typed text that is not a number of its
// range where the toolkit would replace it (when the field is left, Enter is
// pressed or update() is called); a text it holds updates its value as
// before, and its arrows and set_value() work as before.
void KeepTypedText(Gtk::SpinButton& spin);

// The number typed in the spin button (its text, not its value) in units of
// its digits; its value follows it. A text it does not hold is refused:
// CRefused naming the field, and the spin button takes the focus.
std::int64_t TakeSpinNumber(Gtk::SpinButton& spin, const std::string& name);
