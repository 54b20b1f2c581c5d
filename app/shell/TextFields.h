// Reading and writing the plain text files the program keeps (settings,
// converter options): whitespace-separated fields, numbers without any locale
// (gtkmm makes the user's the global one, and "57 600" must never reach a
// file), flags as the words "true" and "false".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Whitespace-separated fields of a text, one after another.
class CFieldReader
{
public:
    explicit CFieldReader(std::string_view text) : m_Text(text) {}

    // The next field, or an empty view at the end of the text.
    std::string_view Next();

private:
    std::string_view m_Text;
    std::size_t m_Pos = 0;
};

// A whole field as an unsigned 32-bit number in base 10 or 16 (base 16 takes
// an optional "0x" or "0X"); nothing for an empty, signed, overlong or
// partly numeric field.
std::optional<std::uint32_t> ParseUnsigned(std::string_view field, int base);
// A whole field as a signed 32-bit decimal number.
std::optional<std::int32_t> ParseSigned(std::string_view field);
// "true" or "false".
std::optional<bool> ParseBool(std::string_view field);

const char* BoolText(bool value);
// Lowercase hexadecimal with "0x", but a plain "0" for zero.
std::string HexText(std::uint32_t value);
