#include "AppUtils.h"

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return;
    std::string::size_type pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

bool IsLeapYear(unsigned year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

namespace {

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::vector<std::uint8_t> decodeHex(const std::string& digits)
{
    for (char c : digits)
        if (HexDigitValue(c) < 0)
            return {};
    // Digits pair up from the right; an odd count leaves a lone digit in the
    // first byte. Reading pair by pair gives the same bytes as reading groups
    // of 16 digits as 64-bit numbers.
    std::vector<std::uint8_t> bytes;
    bytes.reserve((digits.size() + 1) / 2);
    std::size_t i = 0;
    if (digits.size() % 2 != 0)
        bytes.push_back(static_cast<std::uint8_t>(HexDigitValue(digits[i++])));
    for (; i < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(HexDigitValue(digits[i]) * 16 + HexDigitValue(digits[i + 1])));
    return bytes;
}
