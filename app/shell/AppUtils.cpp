#include "AppUtils.h"

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return;
    std::string::size_type pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos)
    {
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

}  // namespace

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

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first
// byte does not begin one (overlong forms, surrogates and values past
// U+10FFFF are not valid).
std::size_t ValidSequenceLength(std::string_view s)
{
    const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead >= 0x01 && lead <= 0x7F)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;  // bounds of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        length = 2;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    else
    {
        return 0;
    }
    if (s.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

}  // namespace

std::string ToValidUtf8(std::string_view text)
{
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    while (!text.empty())
    {
        const std::size_t n = ValidSequenceLength(text);
        if (n == 0)
        {
            out += kReplacement;
            text.remove_prefix(1);
        }
        else
        {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

std::string MaskAccessCode(std::string_view portName)
{
    // Only the converter-server form carries a code: a decimal serial number,
    // ':' and the code, then '@'. Serial device nodes, "host:port" and
    // "sn@port" never have digits, ':' and '@' in that order from the start.
    std::size_t digits = 0;
    while (digits < portName.size() && portName[digits] >= '0' && portName[digits] <= '9')
        ++digits;
    const std::size_t at = portName.find('@');
    if (digits == 0 || at == std::string_view::npos || digits >= at || portName[digits] != ':' || digits + 1 == at)
        return std::string(portName);
    std::string masked(portName.substr(0, digits + 1));
    masked += "****";
    masked += portName.substr(at);
    return masked;
}
