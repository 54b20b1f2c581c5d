/*
 * Stateless parsing and formatting helpers: hex digits, versions packed one byte per part with the
 * major in the top byte, month-day-year-time timestamps, a 7-byte checksum, text names of client
 * and proxy ports, and millisecond timeouts. The port parsers write their outputs only on success.
 */
#include "core/Utils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads decimal digits at p into a wrapping u32; p moves past them.
uint32_t ReadDecimal(const char*& p)
{
    uint32_t n = 0;
    while (IsDigit(*p))
        n = n * 10 + static_cast<uint32_t>(*p++ - '0');
    return n;
}

}  // namespace

int hex_to_int(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

char to_hex(unsigned nibble)
{
    // Only the low nibble counts: 0x1B gives 'B'.
    return kHexDigits[nibble & 0xF];
}

char* strlwr(char* text)
{
    for (char* p = text; *p; ++p)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return text;
}

std::string VersionToStr(uint32_t v)
{
    if (v == 0)
        return {};
    std::string s = std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF);
    if ((v & 0xFFFF) != 0)
    {
        s += "." + std::to_string((v >> 8) & 0xFF);
        if ((v & 0xFF) != 0)
            s += "." + std::to_string(v & 0xFF);
    }
    return s;
}

bool TryStrToVersion(const char* text, uint32_t* version, char** end)
{
    *version = 0;
    const char* p = text;
    // any records whether a digit starts the text. A lone number without a dot is returned as is,
    // not shifted: "7" gives 7. end is written only on the dotted path.
    const bool any = IsDigit(*p);
    const uint32_t first = ReadDecimal(p);
    if (*p != '.')
    {
        *version = first;
        return any;
    }
    ++p;
    uint32_t v = first << 24;
    // At most three parts follow the major, each masked to its byte: "1.2.3" gives 0x01020300, and
    // "1.300" gives 0x012C0000.
    for (int shift = 16; shift >= 0 && IsDigit(*p); shift -= 8)
    {
        v |= (ReadDecimal(p) & 0xFF) << shift;
        if (*p == '.')
            ++p;
    }
    *version = v;
    if (end)
        *end = const_cast<char*>(p);
    return true;
}

bool ParseVCppTimeStamp(const char* text, long* time)
{
    char month[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // Succeeds once the month is read; fields that sscanf cannot read stay 0.
    if (std::sscanf(text, "%3s %d %4d %d:%d:%d", month, &day, &year, &hour, &minute, &second) < 1)
        return false;
    strlwr(month);
    static const char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";
    // The month's offset in the joined abbreviations, divided by 3, gives its number: "mar" sits
    // at 6, so month 3.
    const char* found = std::strstr(kMonths, month);
    const int monthNo = found ? static_cast<int>(found - kMonths) / 3 + 1 : 0;

    std::tm tm{};
    tm.tm_sec = second;
    tm.tm_min = minute;
    tm.tm_hour = hour;
    tm.tm_mday = day;
    tm.tm_mon = monthNo - 1;
    tm.tm_year = year - 1900;
    // -1 lets mktime decide on daylight saving; the fields are taken as local time.
    tm.tm_isdst = -1;
    *time = static_cast<long>(std::mktime(&tm));
    return true;
}

uint8_t GetDallasCS(const uint8_t* data)
{
    uint8_t crc = 0;
    // Bitwise reflected CRC-8 with polynomial 0x8C and initial value 0, over the first 7 bytes,
    // least significant bit first.
    for (int i = 0; i < 7; ++i)
    {
        uint8_t b = data[i];
        for (int bit = 0; bit < 8; ++bit)
        {
            const bool mix = ((crc ^ b) & 1) != 0;
            crc >>= 1;
            if (mix)
                crc ^= 0x8C;
            b >>= 1;
        }
    }
    return crc;
}

void SetKeyNumber(bvt_key_number& number, const void* data, size_t size)
{
    std::memset(&number, 0, sizeof(number));
    // Copies at most 6 bytes; any bytes not copied stay zero.
    std::memcpy(&number, data, size < 6 ? size : 6);
}

std::string GetAsString(const std::vector<uint8_t>& data)
{
    return std::string(data.begin(), data.end());
}

std::string FormatServerPortName(const char* host, uint16_t port)
{
    return std::string(host) + ":" + std::to_string(port);
}

std::string FormatClientPortName(int sn, uint16_t port)
{
    return std::to_string(sn) + "@" + std::to_string(port);
}

bool ParseClientPortName(const char* name, int& sn, uint16_t& port)
{
    int n = 0;
    unsigned p = 0;
    // Both fields are required: "5@8080" gives sn 5 and port 8080, and a port over 65535 fails.
    if (std::sscanf(name, "%d@%u", &n, &p) != 2 || p > 65535)
        return false;
    sn = n;
    port = static_cast<uint16_t>(p);
    return true;
}

bool ParseProxyPortName(const char* name, int& sn, uint32_t& code, std::string& host, uint16_t& port)
{
    const char* at = std::strchr(name, '@');
    if (!at)
        return false;

    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(name, &end, 10);
    // The serial number must be decimal, non-negative and fit an int.
    if (end == name || n < 0 || n > INT_MAX || errno == ERANGE)
        return false;

    uint32_t c = 0;
    if (*end == ':')
    {
        const char* p = end + 1;
        int digits = 0;
        // Reads hex digits after the colon: "12:1F@host" gives code 0x1F.
        for (int d; (d = hex_to_int(*p)) >= 0; ++p, ++digits)
            c = (c << 4) | static_cast<uint32_t>(d);
        // No digits, or more than a 32-bit code holds.
        if (digits == 0 || digits > 8)
            return false;
    }

    const char* rest = at + 1;
    const char* colon = std::strchr(rest, ':');
    uint16_t tcpPort = 25001;
    if (colon)
    {
        const char* p = colon + 1;
        if (!IsDigit(*p))
            return false;
        uint64_t value = 0;
        // Stops once the value passes 65535, so long digit runs cannot overflow: "h:70000" fails
        // and "h:80" gives 80.
        while (IsDigit(*p) && value <= 65535)
            value = value * 10 + static_cast<uint64_t>(*p++ - '0');
        if (value > 65535)
            return false;
        tcpPort = static_cast<uint16_t>(value);
        // The host is the text between '@' and the colon.
        host.assign(rest, colon);
    }
    else
    {
        host = rest;
    }
    sn = static_cast<int>(n);
    code = c;
    port = tcpPort;
    return true;
}

uint32_t MsSince(std::chrono::steady_clock::time_point from)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
    if (ms < 0)
        return 0;
    // Clamped so the result stays one below the top u32 value.
    return ms > 0xFFFFFFFELL ? 0xFFFFFFFEu : static_cast<uint32_t>(ms);
}

int ToPollTimeout(uint32_t ms)
{
    // -1 is poll's wait-forever value; larger values are cut to INT_MAX.
    if (ms == BVT_NO_LIMIT)
        return -1;
    return ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}
