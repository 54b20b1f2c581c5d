/*
 * Splits a text into whitespace-separated fields with a cursor over a borrowed view, and converts
 * fields with std::from_chars, which ignores the global locale. A parser takes only a whole field.
 * HexText and BoolText write the forms that ParseUnsigned and ParseBool read back.
 */
#include "TextFields.h"

#include <charconv>

std::string_view CFieldReader::Next()
{
    const auto isBlank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (m_Pos < m_Text.size() && isBlank(m_Text[m_Pos]))
        ++m_Pos;
    const std::size_t start = m_Pos;
    while (m_Pos < m_Text.size() && !isBlank(m_Text[m_Pos]))
        ++m_Pos;
    // At the end of the text, start equals the size and the view is empty; the view points into
    // the constructor's text, which must outlive the reader.
    return m_Text.substr(start, m_Pos - start);
}

namespace {

template <class T>
std::optional<T> ParseWhole(std::string_view field, int base)
{
    T value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value, base);
    // "12abc" stops at 'a' and is refused; "4294967296" overflows 32 bits and is refused through
    // ec.
    if (field.empty() || ec != std::errc() || end != field.data() + field.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint32_t> ParseUnsigned(std::string_view field, int base)
{
    // "0x1F" becomes "1F", which gives 31; a bare "0x" keeps its prefix and fails at 'x'.
    if (base == 16 && field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X'))
        field.remove_prefix(2);
    return ParseWhole<std::uint32_t>(field, base);
}

std::optional<std::int32_t> ParseSigned(std::string_view field)
{
    return ParseWhole<std::int32_t>(field, 10);
}

std::optional<bool> ParseBool(std::string_view field)
{
    if (field == "true")
        return true;
    if (field == "false")
        return false;
    return std::nullopt;
}

const char* BoolText(bool value)
{
    return value ? "true" : "false";
}

std::string HexText(std::uint32_t value)
{
    if (value == 0)
        return "0";
    // Eight digits fit the largest 32-bit value, 0xffffffff.
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return "0x" + std::string(digits, end);
}
