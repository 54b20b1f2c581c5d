/*
 * Turns key numbers into the texts of the editor's number entries in the Dallas, Em-Marine and
 * keypad notations, reads edited texts back, and builds the zone list rows. Writing picks the
 * bytes of the part (whole, first half 0-2, second half 3-5) and formats them with snprintf.
 * Reading walks the text with CFieldReader, which refuses any field above its limit, into a copy
 * of the number that is copied back only once the whole text has read. ReadKeyNumEntries reads
 * only those entries whose text differs from what KeyNumEntries last gave them.
 */
#include "KeyEditText.h"

#include "BvtTexts.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

unsigned Number16(const std::uint8_t* low)
{
    // Little-endian 16-bit value of two bytes: {0x2E, 0x16} gives 0x162E = 5678.
    return low[0] | (low[1] << 8);
}

// A small reader of the entry forms: blanks in a form match any run of
// blanks (none too); 'x' a hexadecimal field, 'u' a decimal field, each after
// optional blanks; anything else that character itself. Fields above their
// limit fail, where sscanf would keep their low bits.
class CFieldReader
{
public:
    // The reader keeps a pointer into text's buffer, so that string must outlive the reader and
    // stay unchanged while it is used.
    explicit CFieldReader(const std::string& text) : m_Pos(text.c_str()) {}

    void Blanks()
    {
        // The cast keeps bytes above 127 (the UTF-8 bytes of Cyrillic text) out of the negative
        // range isspace does not accept.
        while (std::isspace(static_cast<unsigned char>(*m_Pos)))
            ++m_Pos;
    }
    // Only blanks are left.
    bool AtEnd()
    {
        Blanks();
        // Trailing blanks are allowed; any other character left over makes a caller refuse the
        // text.
        return *m_Pos == '\0';
    }
    bool Char(char c)
    {
        // Char skips no blanks, so callers that allow blanks before a mark call Blanks first; a
        // comma must follow the series digits directly, while blanks after it are skipped by Dec.
        if (*m_Pos != c)
            return false;
        ++m_Pos;
        return true;
    }
    bool Hex(unsigned limit, unsigned& value)
    {
        Blanks();
        // "0x" is skipped only when a hex digit follows; for "0x" alone the field reads as 0 and
        // the reader stops on the 'x'.
        if (m_Pos[0] == '0' && (m_Pos[1] == 'x' || m_Pos[1] == 'X') &&
            std::isxdigit(static_cast<unsigned char>(m_Pos[2])))
            m_Pos += 2;
        return Digits(16, limit, value);
    }
    bool Dec(unsigned limit, unsigned& value)
    {
        Blanks();
        return Digits(10, limit, value);
    }

private:
    bool Digits(unsigned base, unsigned limit, unsigned& value)
    {
        // Kept to tell a field without digits apart from the value 0.
        const char* start = m_Pos;
        unsigned long v = 0;
        for (;; ++m_Pos)
        {
            const int c = static_cast<unsigned char>(*m_Pos);
            unsigned d;
            if (c >= '0' && c <= '9')
                d = static_cast<unsigned>(c - '0');
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = static_cast<unsigned>(c - 'a' + 10);
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = static_cast<unsigned>(c - 'A' + 10);
            else
                break;
            // Accumulation stops once the value is above the limit, so an unsigned long cannot
            // overflow however many digits follow; the remaining digits are still consumed. With
            // limit 0xFF, "1FF" goes 0x1, 0x1F, 0x1FF and fails.
            if (v <= limit)
                v = v * base + d;
        }
        // On failure the position stays after the digits, but every caller gives up on false.
        if (m_Pos == start || v > limit)
            return false;
        value = static_cast<unsigned>(v);
        return true;
    }

    const char* m_Pos;
};

// Limits of a hex byte group and of the Em-Marine number field.
constexpr unsigned kByte = 0xFF;
constexpr unsigned kNumber = 0xFFFF;

// Bytes b[0]..b[2] as "%.2X %.2X %.2X", highest first.
std::string HexHalf(const std::uint8_t* b)
{
    char text[16];
    // Bytes {0x01, 0x02, 0x03} give "03 02 01".
    std::snprintf(text, sizeof text, "%.2X %.2X %.2X", unsigned{b[2]}, unsigned{b[1]}, unsigned{b[0]});
    return text;
}

// "SSS,NNNNN" of series b[2] and number b[1]b[0].
std::string SeriesNumber(const std::uint8_t* b)
{
    char text[16];
    // Series padded to three digits, number to five: bytes {0x2E, 0x16, 0x7B} give "123,05678".
    std::snprintf(text, sizeof text, "%.3u,%.5u", unsigned{b[2]}, Number16(b));
    return text;
}

bool ReadHexBytes(CFieldReader& r, std::uint8_t* highFirst[], int count)
{
    // All groups are read before any byte is written, so a failure partway writes nothing; count
    // must not exceed 6.
    std::array<unsigned, 6> v{};
    for (int i = 0; i < count; ++i)
        if (!r.Hex(kByte, v[static_cast<std::size_t>(i)]))
            return false;
    for (int i = 0; i < count; ++i)
        *highFirst[i] = static_cast<std::uint8_t>(v[static_cast<std::size_t>(i)]);
    return true;
}

bool ReadSeriesNumber(CFieldReader& r, std::uint8_t* low)
{
    unsigned series = 0;
    unsigned number = 0;
    if (!r.Dec(kByte, series) || !r.Char(',') || !r.Dec(kNumber, number))
        return false;
    // "123,45678" gives low[2] = 123, low[0] = 0x6E, low[1] = 0xB2, since 45678 = 0xB26E.
    low[2] = static_cast<std::uint8_t>(series);
    low[0] = static_cast<std::uint8_t>(number);
    low[1] = static_cast<std::uint8_t>(number >> 8);
    return true;
}

bool ReadKeypad(const std::string& text, bvt_key_number& number, int part)
{
    // '_' stands where a nibble has no digit; in front of the digits it is
    // only the field's padding.
    const std::size_t first = text.find_first_not_of('_');
    // A text of only '_' or an empty text leaves no digits.
    const std::string digits = first == std::string::npos ? std::string() : text.substr(first);
    const std::size_t nibbles = part == kKeyPartWhole ? 12 : 6;
    // Too many digits are refused before parsing: seven digits for a half fail here.
    if (digits.size() > nibbles)
        return false;
    // Parsed into a zeroed copy, of which only the part's bytes reach number, so the other half of
    // a dual key is kept.
    bvt_key_number read{};
    if (!bvt::TryParseKeybCodeStr(digits.c_str(), &read))
        return false;
    if (part == kKeyPartWhole)
        std::memcpy(number.bytes, read.bytes, 6);
    else
        std::memcpy(number.bytes + (part == kKeyPartSecond ? 3 : 0), read.bytes, 3);
    return true;
}

bool ValidPart(int part)
{
    return part == kKeyPartWhole || part == kKeyPartFirst || part == kKeyPartSecond;
}

}  // namespace

std::string KeyEditText(const bvt_key_number& number, int part, edit_key_format format)
{
    // An unknown part gives an empty text, as does an unknown notation at the end.
    if (!ValidPart(part))
        return {};
    const std::uint8_t* b = number.bytes;
    // Bytes 3-5 for the second half, else 0-2; unused when the part is whole.
    const std::uint8_t* half = b + (part == kKeyPartSecond ? 3 : 0);
    switch (format)
    {
    // Whole Dallas shows bytes 5-3 and then 2-0, each group highest first, giving "B5 B4 B3 B2 B1
    // B0".
    case EDIT_KEY_FORMAT_DALLAS: return part == kKeyPartWhole ? HexHalf(b + 3) + " " + HexHalf(b) : HexHalf(half);
    case EDIT_KEY_FORMAT_EM_MARINE:
        // Whole Em-Marine puts bytes 5-3 in brackets as hex and bytes 0-2 as series and number.
        return part == kKeyPartWhole ? "[" + HexHalf(b + 3) + "] " + SeriesNumber(b) : SeriesNumber(half);
    // Part and '_' filler go to the library as they are.
    case EDIT_KEY_FORMAT_KEYB_CODE: return bvt::KeybCodeToStr(number, part, '_');
    }
    return {};
}

bool TryEditTextToKeyNum(const std::string& text, bvt_key_number& number, int part, edit_key_format format)
{
    if (!ValidPart(part))
        return false;
    std::uint8_t* b = number.bytes;
    std::uint8_t* half = b + (part == kKeyPartSecond ? 3 : 0);
    // One reader for the whole text; each notation's branch walks it field by field.
    CFieldReader r(text);
    switch (format)
    {
    case EDIT_KEY_FORMAT_DALLAS:
    {
        // Read into a copy: a text with more than its groups changes nothing.
        bvt_key_number read = number;
        std::uint8_t* target = read.bytes + (part == kKeyPartSecond ? 3 : 0);
        if (part == kKeyPartWhole)
        {
            // Pointers listed highest first, so the first group typed lands in byte 5: "01 02 03
            // 04 05 06" sets bytes[5] = 0x01 ... bytes[0] = 0x06.
            std::uint8_t* order[] = {&target[5], &target[4], &target[3], &target[2], &target[1], &target[0]};
            if (!ReadHexBytes(r, order, 6))
                return false;
        }
        else
        {
            std::uint8_t* order[] = {&target[2], &target[1], &target[0]};
            if (!ReadHexBytes(r, order, 3))
                return false;
        }
        // Text left after the groups discards the copy and leaves number unchanged.
        if (!r.AtEnd())
            return false;
        std::memcpy(b, read.bytes, 6);
        return true;
    }
    case EDIT_KEY_FORMAT_EM_MARINE:
    {
        bvt_key_number read = number;
        if (part != kKeyPartWhole)
        {
            // half - b is the half's offset, applied to the copy instead of number.
            if (!ReadSeriesNumber(r, read.bytes + (half - b)) || !r.AtEnd())
                return false;
            std::memcpy(b, read.bytes, 6);
            return true;
        }
        // Whole Em-Marine: three bracketed hex groups into bytes 5-3, then series and number into
        // bytes 0-2.
        std::uint8_t* order[] = {&read.bytes[5], &read.bytes[4], &read.bytes[3]};
        r.Blanks();
        if (!r.Char('[') || !ReadHexBytes(r, order, 3))
            return false;
        r.Blanks();
        if (!r.Char(']') || !ReadSeriesNumber(r, read.bytes) || !r.AtEnd())
            return false;
        std::memcpy(b, read.bytes, 6);
        return true;
    }
    // ReadKeypad writes into number itself, but only after the digits have parsed.
    case EDIT_KEY_FORMAT_KEYB_CODE: return ReadKeypad(text, number, part);
    }
    return false;
}

std::string KeyNumberForm(int part, edit_key_format format)
{
    // An unknown part or notation gives an empty text.
    if (!ValidPart(part))
        return {};
    const bool whole = part == kKeyPartWhole;
    switch (format)
    {
    case EDIT_KEY_FORMAT_DALLAS:
        return whole ? "Формат Dallas: 6 байт, шестнадцатеричные числа от 00 до FF через пробел."
                     : "Формат Dallas: 3 байта, шестнадцатеричные числа от 00 до FF через пробел.";
    case EDIT_KEY_FORMAT_EM_MARINE:
        return whole ? "Формат Em-Marine: 3 байта в скобках (шестнадцатеричные числа от 00 до FF через пробел), "
                       "серия от 0 до 255 и номер от 0 до 65535 через запятую, например [00 00 00] 123,45678."
                     : "Формат Em-Marine: серия от 0 до 255 и номер от 0 до 65535 через запятую, например 123,45678.";
    case EDIT_KEY_FORMAT_KEYB_CODE:
        return whole ? "Код клавиатуры: не больше 12 цифр." : "Код клавиатуры: не больше 6 цифр.";
    }
    return {};
}

SKeyNumEntries KeyNumEntries(const bvt_key_number& number, bool dual, edit_key_format format, edit_key_format format2)
{
    // A plain key has no second entry, so its text is empty.
    if (!dual)
        return {KeyEditText(number, kKeyPartWhole, format), {}};
    // The first half uses format and the second half format2.
    return {KeyEditText(number, kKeyPartFirst, format), KeyEditText(number, kKeyPartSecond, format2)};
}

int ReadKeyNumEntries(bvt_key_number& number, bool dual, const SKeyNumEntries& entries, const SKeyNumEntries& shown,
                      edit_key_format format, edit_key_format format2)
{
    int bad = -1;
    // The second entry is read first, so a failing first entry overwrites bad with 0. An entry
    // equal to its shown text is skipped and its bytes stay. A second half that reads is written
    // even when the first then fails.
    if (dual && entries.second != shown.second && !TryEditTextToKeyNum(entries.second, number, kKeyPartSecond, format2))
        bad = 1;
    if (entries.first != shown.first &&
        !TryEditTextToKeyNum(entries.first, number, dual ? kKeyPartFirst : kKeyPartWhole, format))
        bad = 0;
    return bad;
}

namespace {

std::string ZoneText(const bvt_time_zone& zone)
{
    // Bit day of days selects kDays[day]; a cleared bit shows '-'.
    static const char* const kDays[7] = {"П", "В", "С", "Ч", "П", "С", "В"};
    std::string text;
    for (int day = 0; day < 7; ++day)
        text += (zone.days & (1u << day)) ? kDays[day] : "-";
    char time[32];
    // Hours and minutes padded to two digits: 8:05 to 17:30 gives "  08:05-17:30".
    std::snprintf(time, sizeof time, "  %.2u:%.2u-%.2u:%.2u", unsigned{zone.begin_hour}, unsigned{zone.begin_minute},
                  unsigned{zone.end_hour}, unsigned{zone.end_minute});
    return text + time;
}

}  // namespace

std::string ZoneRowText(int row, const bvt_time_zone& entry, const bvt_time_zone* exit)
{
    const std::string number = std::to_string(row);
    // Without an exit zone the row shows one zone; with one, both labelled.
    if (!exit)
        return number + " - " + ZoneText(entry);
    return number + " - Вход: " + ZoneText(entry) + " Выход: " + ZoneText(*exit);
}
