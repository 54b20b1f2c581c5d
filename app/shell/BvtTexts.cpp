/*
 * Turns key numbers, versions and time stamps into display text, and reads key-number text back. A
 * key number's six bytes hold a 16-bit number in bytes 0-1 (low byte first), a series in byte 2
 * and three upper bytes. Keypad codes keep one decimal digit per nibble: 10 stands for '0', and 0
 * marks an empty place. KeybCodeToStr and TryParseKeybCodeStr use the same nibble order, rightmost
 * digit in the low nibble of the lowest byte. TryStrToKeyNum tries the notations KeyNumberToStr
 * writes, dual first, and hands the dual form's code to the keypad parser.
 */
#include "BvtTexts.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace bvt {

namespace {

// Bytes 0x6E and 0xB2 in b0 and b1 give 0xB26E, that is 45678.
unsigned Number16(const bvt_key_number& n)
{
    return n.bytes[0] | (n.bytes[1] << 8);
}

// Only bytes 0-2 are written; series is cut to one byte and number to 16 bits. Series 123 and
// number 45678 give b2 = 123, b0 = 0x6E and b1 = 0xB2, and bytes 3-5 keep their contents.
void SetSeriesAndNumber(bvt_key_number* n, unsigned series, unsigned number)
{
    n->bytes[2] = static_cast<std::uint8_t>(series);
    n->bytes[0] = static_cast<std::uint8_t>(number);
    n->bytes[1] = static_cast<std::uint8_t>(number >> 8);
}

// The digit a keypad-code nibble stands for.
char KeybDigit(unsigned nibble, char fill)
{
    if (nibble >= 1 && nibble <= 9)
        return static_cast<char>('0' + nibble);
    // Because a stored 0 means an empty place, the digit '0' is kept as 10; nibbles 0 and 11-15
    // both give the fill.
    return nibble == 10 ? '0' : fill;
}

}  // namespace

std::string KeyNumberToStr(const bvt_key_number& number, unsigned flags, bool emMarine)
{
    const std::uint8_t* b = number.bytes;
    // Each form fits in 32 characters. The longest, the dual one with its six-character code,
    // takes 20 plus the terminator.
    std::array<char, 32> text{};
    // The dual flag takes precedence over both the controller's notation and BVT_KEY_FLAG_SHORT.
    if (flags & BVT_KEY_FLAG_DUAL)
    {
        // Only part 1 (bytes 3-5) is printed as the keypad code, since bytes 0-2 already show as
        // series and number.
        std::snprintf(text.data(), text.size(), "(%.3u,%.5u)+<%s>", unsigned{b[2]}, Number16(number),
                      KeybCodeToStr(number, 1, '_').c_str());
    }
    else if (emMarine)
    {
        if (flags & BVT_KEY_FLAG_SHORT)
            std::snprintf(text.data(), text.size(), "%.3u,%.5u", unsigned{b[2]}, Number16(number));
        else
            std::snprintf(text.data(), text.size(), "[%.2X%.2X%.2X] %.3u,%.5u", unsigned{b[5]}, unsigned{b[4]},
                          unsigned{b[3]}, unsigned{b[2]}, Number16(number));
    }
    else if (flags & BVT_KEY_FLAG_SHORT)
    {
        std::snprintf(text.data(), text.size(), "%.2X %.2X %.2X", unsigned{b[2]}, unsigned{b[1]}, unsigned{b[0]});
    }
    else
    {
        std::snprintf(text.data(), text.size(), "%.2X %.2X %.2X %.2X %.2X %.2X", unsigned{b[5]}, unsigned{b[4]},
                      unsigned{b[3]}, unsigned{b[2]}, unsigned{b[1]}, unsigned{b[0]});
    }
    return text.data();
}

std::string KeybCodeToStr(const bvt_key_number& number, int part, char fill)
{
    // Part 1 starts at byte 3 and part 0 at byte 0, three bytes each; any other part covers all
    // six bytes from byte 0.
    const int first = part == 1 ? 3 : 0;
    const int count = part == 0 || part == 1 ? 3 : 6;
    std::string digits(static_cast<std::size_t>(count) * 2, fill);
    // The rightmost character is the low nibble of the part's lowest byte.
    for (int i = 0; i < count; ++i)
    {
        const unsigned byte = number.bytes[first + i];
        // Byte i fills characters right and right-1. For part 0 with b0 = 0x23 and b1 = 0x01, the
        // result with fill '_' is "___123".
        const std::size_t right = digits.size() - 1 - static_cast<std::size_t>(i) * 2;
        digits[right] = KeybDigit(byte & 0x0F, fill);
        digits[right - 1] = KeybDigit(byte >> 4, fill);
    }
    return digits;
}

bool TryParseKeybCodeStr(const char* text, bvt_key_number* number)
{
    if (!text || !number)
        return false;
    std::memset(number->bytes, 0, sizeof number->bytes);
    const std::size_t length = std::strlen(text);
    // Digits are taken from the end, so a longer text loses its leading characters.
    const std::size_t used = length < 12 ? length : 12;
    for (std::size_t k = 0; k < used; ++k)
    {
        const char c = text[length - 1 - k];
        if (c < '0' || c > '9')
            return false;
        // '0' is stored as nibble 10 so that a stored 0 still reads as an empty place.
        const unsigned nibble = c == '0' ? 10 : static_cast<unsigned>(c - '0');
        // An even k writes a low nibble: "123" gives b0 = 0x23 and b1 = 0x01.
        number->bytes[k / 2] |= static_cast<std::uint8_t>(k % 2 == 0 ? nibble : nibble << 4);
    }
    return true;
}

bool TryStrToKeyNum(const char* text, bvt_key_number* number, std::uint8_t* flags)
{
    if (!text || !number)
        return false;
    // The flags pointer may be null, and every write to it goes through this check.
    auto setFlags = [flags](std::uint8_t value) {
        if (flags)
            *flags = value;
    };

    unsigned series = 0;
    unsigned num = 0;
    // Twelve characters plus the terminator, matching the %12 width in the scan.
    char code[13] = {};
    // This matches only when series, number and at least one code character are read; the code
    // stops at '>' or after 12 characters.
    if (std::sscanf(text, "(%u,%u)+<%12[^>]", &series, &num, code) == 3)
    {
        // Series and number are stored, and the dual flag is set, even when the code does not
        // read.
        SetSeriesAndNumber(number, series, num);
        bvt_key_number keyb{};
        const bool ok = TryParseKeybCodeStr(code, &keyb);
        if (ok)
            std::memcpy(number->bytes + 3, keyb.bytes, 3);
        setFlags(static_cast<std::uint8_t>(BVT_KEY_FLAG_DUAL));
        return ok;
    }

    // Any comma selects a decimal form, so the hex form is reached only by text without one.
    if (std::strchr(text, ','))
    {
        if (text[0] == '[')
        {
            unsigned high = 0;
            // The upper bytes are read as one hex value: "[0A0B0C] 123,45678" gives b5 = 0x0A, b4
            // = 0x0B and b3 = 0x0C. Flags are not written for this full form.
            if (std::sscanf(text, "[%x] %u,%u", &high, &series, &num) != 3)
                return false;
            number->bytes[3] = static_cast<std::uint8_t>(high);
            number->bytes[4] = static_cast<std::uint8_t>(high >> 8);
            number->bytes[5] = static_cast<std::uint8_t>(high >> 16);
            SetSeriesAndNumber(number, series, num);
            return true;
        }
        if (std::sscanf(text, "%u,%u", &series, &num) != 2)
            return false;
        SetSeriesAndNumber(number, series, num);
        setFlags(static_cast<std::uint8_t>(BVT_KEY_FLAG_SHORT));
        return true;
    }

    unsigned v[6] = {};
    // sscanf stops at the first value that does not read and returns the count so far, or EOF for
    // empty text, which fails here.
    const int n = std::sscanf(text, "%x %x %x %x %x %x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    if (n <= 0)
        return false;
    // Most significant first: the last value read is byte 0.
    for (int i = 0; i < n; ++i)
        number->bytes[n - 1 - i] = static_cast<std::uint8_t>(v[i]);
    if (n <= 3)
        setFlags(static_cast<std::uint8_t>(BVT_KEY_FLAG_SHORT));
    return true;
}

std::string VersionToStr(std::uint32_t version)
{
    if (version == 0)
        return {};
    std::string text = std::to_string(version >> 24) + "." + std::to_string((version >> 16) & 0xFF);
    if ((version & 0xFFFF) != 0)
        text += "." + std::to_string((version >> 8) & 0xFF);
    if ((version & 0xFF) != 0)
        text += "." + std::to_string(version & 0xFF);
    return text;
}

std::string SdkVersionToStr(std::uint32_t version)
{
    if (version == 0)
        return {};
    std::string text = std::to_string(version >> 24) + "." + std::to_string((version >> 16) & 0xFF) + "." +
                       std::to_string((version >> 8) & 0xFF);
    static const char* const kStages[] = {"alpha", "beta", "rc"};
    // Bits 6-7 pick the stage and bits 0-5 give its number, while stage 3 adds nothing. For
    // example, 0x01020341 has stage 1 and number 1, giving "1.2.3-beta.1".
    const unsigned stage = (version >> 6) & 3;
    if (stage < 3)
    {
        text += "-";
        text += kStages[stage];
        if ((version & 0x3F) != 0)
            text += "." + std::to_string(version & 0x3F);
    }
    return text;
}

std::string TimeToStr(std::time_t time)
{
    std::tm local{};
    // localtime_r fills the caller's tm rather than a shared one.
    if (!localtime_r(&time, &local))
        return {};
    char text[128];
    // strftime returns 0 when the text does not fit in the 128 bytes.
    if (std::strftime(text, sizeof text, "%c", &local) == 0)
        return {};
    return text;
}

}  // namespace bvt
