/*
 * Checks the core helpers one by one against tables of inputs and expected outputs: version
 * numbers to and from text, build time stamps, the Dallas 1-Wire CRC, key numbers, hex digits,
 * port names, PortID ordering and the tick clock. Each table row adds its input to a failure's
 * message, so a broken edge case shows by name. The CFileHandle and event checks work on real
 * descriptors from pipe and createEvent, and use IsOpenFd after each ownership step to see whether
 * a descriptor was closed or kept.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "core/CFileHandle.h"
#include "core/PortID.h"
#include "core/Utils.h"
#include "core/WakeEvent.h"

namespace {

// A descriptor counts as open unless fcntl fails with EBADF; any other fcntl failure still reads
// as open.
bool IsOpenFd(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

}  // namespace

TEST(Utils, VersionToStr)
{
    // Packed versions hold one part per byte, major in the top byte; the text always has major and
    // minor and adds the third and fourth parts only as needed (0x01020004 keeps the zero third
    // part to reach the 4), while 0 gives an empty string.
    const struct
    {
        uint32_t v;
        const char* text;
    } cases[] = {
        {0, ""},
        {0x01020000, "1.2"},
        {0x01020300, "1.2.3"},
        {0x01020004, "1.2.0.4"},
        {0x01020304, "1.2.3.4"},
        {0x010101C0, "1.1.1.192"},
        {0xFF000000, "255.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VersionToStr(c.v), c.text) << std::hex << c.v;
}

// A lone number such as "7" becomes the whole value and leaves end null; with dots, parsing stops
// after four parts or at the first other character, and end points there: "1.2.3.4.5" stops at the
// fourth dot (offset 8) and "4.5 rest" at the space (offset 3). For "3.300.1", 300 is 0x12C, so
// the second byte becomes 0x2C.
TEST(Utils, TryStrToVersion)
{
    const struct
    {
        const char* text;
        uint32_t v;
        int endOffset;  // -1: end not written
    } cases[] = {
        {"7", 7, -1},
        {"2.15.7", 0x020F0700, 6},
        {"1.2", 0x01020000, 3},
        {"1.2.3.4.5", 0x01020304, 8},
        {"1.", 0x01000000, 2},
        {"3.300.1", 0x032C0100, 7},  // each further number keeps its low byte
        {"4.5 rest", 0x04050000, 3},
        {"", 0, -1},
    };
    for (const auto& c : cases)
    {
        // v starts at a value no row expects, so every row proves the call wrote it; end starts
        // null, so a -1 row proves it stayed unwritten.
        uint32_t v = 0xDEADBEEF;
        char* end = nullptr;
        TryStrToVersion(c.text, &v, &end);
        EXPECT_EQ(v, c.v) << c.text;
        if (c.endOffset < 0)
            EXPECT_EQ(end, nullptr) << c.text;
        else
            EXPECT_EQ(end, c.text + c.endOffset) << c.text;
    }
    uint32_t v = 1;
    TryStrToVersion("9.8", &v, nullptr);  // null end is allowed
    EXPECT_EQ(v, 0x09080000u);
}

// The stamp is read back with localtime_r, so it is taken as local time; tm_year counts from 1900
// (123 is 2023) and tm_mon from 0 (2 is March).
TEST(Utils, ParseVCppTimeStamp)
{
    long t = -5;
    ASSERT_TRUE(ParseVCppTimeStamp("Mar 14 2023 10:05:00", &t));
    std::tm tm{};
    time_t tt = t;
    localtime_r(&tt, &tm);
    EXPECT_EQ(tm.tm_year, 123);
    EXPECT_EQ(tm.tm_mon, 2);
    EXPECT_EQ(tm.tm_mday, 14);
    EXPECT_EQ(tm.tm_hour, 10);
    EXPECT_EQ(tm.tm_min, 5);
    EXPECT_EQ(tm.tm_sec, 0);

    ASSERT_TRUE(ParseVCppTimeStamp("DEC 1 2020 0:0:0", &t));  // month names in any case
    tt = t;
    localtime_r(&tt, &tm);
    EXPECT_EQ(tm.tm_mon, 11);

    // An unknown month counts as month 0: December of the year before.
    ASSERT_TRUE(ParseVCppTimeStamp("Foo 1 2020 0:0:0", &t));
    tt = t;
    localtime_r(&tt, &tm);
    // 119 is 2019 and 11 is December: month 0 of 2020 falls back one month into the previous year.
    EXPECT_EQ(tm.tm_year, 119);
    EXPECT_EQ(tm.tm_mon, 11);
    EXPECT_EQ(tm.tm_mday, 1);

    // A failed parse returns false and leaves t at what it held.
    t = 77;
    EXPECT_FALSE(ParseVCppTimeStamp("", &t));
    EXPECT_EQ(t, 77);
}

TEST(Utils, DallasChecksum)
{
    // A worked value: these seven bytes give 0xA2, and seven zero bytes give 0.
    const uint8_t example[7] = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(GetDallasCS(example), 0xA2);
    const uint8_t zeros[7] = {};
    EXPECT_EQ(GetDallasCS(zeros), 0x00);
    // A whole 1-Wire ROM (7 bytes + its CRC) has a CRC of 0 over 8 bytes: check
    // the 7-byte CRC against a bitwise reference for a few patterns.
    for (int seed = 1; seed < 50; ++seed)
    {
        uint8_t d[7];
        for (int i = 0; i < 7; ++i)
            d[i] = static_cast<uint8_t>(seed * 37 + i * 91);
        // Reference CRC, one bit at a time from the lowest: when the data bit differs from the
        // CRC's low bit, the shifted CRC is XORed with 0x8C, the bit-reversed form of the 1-Wire
        // polynomial x^8 + x^5 + x^4 + 1.
        uint8_t crc = 0;
        for (uint8_t b : d)
            for (int bit = 0; bit < 8; ++bit)
            {
                const uint8_t mix = (crc ^ (b >> bit)) & 1;
                crc = static_cast<uint8_t>((crc >> 1) ^ (mix ? 0x8C : 0));
            }
        EXPECT_EQ(GetDallasCS(d), crc);
    }
}

// SetKeyNumber copies at most six bytes into the 8-byte key number and zeroes the rest: size 8
// still leaves two zero bytes at the end, and size 0 clears all eight.
TEST(Utils, SetKeyNumber)
{
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const struct
    {
        size_t size;
        uint8_t expected[8];
    } cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {3, {1, 2, 3, 0, 0, 0, 0, 0}},
        {6, {1, 2, 3, 4, 5, 6, 0, 0}},
        {8, {1, 2, 3, 4, 5, 6, 0, 0}},
    };
    for (const auto& c : cases)
    {
        bvt_key_number n;
        // Every byte starts at 0xEE, so a byte the call neither copies nor clears shows as a
        // mismatch.
        std::memset(&n, 0xEE, sizeof(n));
        SetKeyNumber(n, data, c.size);
        EXPECT_EQ(std::memcmp(&n, c.expected, 8), 0) << c.size;
    }
    // The memcmp over 8 bytes is only a full check while the record is exactly 8 bytes.
    static_assert(sizeof(bvt_key_number) == 8);
}

TEST(Utils, HexDigitsAndText)
{
    const char* digits = "0123456789ABCDEF";
    // to_hex gives uppercase digits; hex_to_int accepts both cases.
    for (unsigned i = 0; i < 16; ++i)
    {
        EXPECT_EQ(to_hex(i), digits[i]);
        EXPECT_EQ(hex_to_int(digits[i]), static_cast<int>(i));
    }
    EXPECT_EQ(hex_to_int('a'), 10);
    EXPECT_EQ(hex_to_int('f'), 15);
    // Each rejected character lies just outside a digit or letter range in ASCII, such as '/'
    // before '0', ':' after '9', '@' before 'A' and '`' before 'a'.
    for (char c : {'g', 'G', ' ', '\0', '/', ':', '@', '`'})
        EXPECT_EQ(hex_to_int(c), -1) << int(c);

    char text[] = "AbC-9z";
    // strlwr changes the buffer in place and returns it; characters other than letters stay as
    // they are.
    EXPECT_STREQ(strlwr(text), "abc-9z");

    std::vector<uint8_t> bytes{'a', 0, 'b'};
    // The expected string is built with length 3 so the embedded zero byte is part of it.
    EXPECT_EQ(GetAsString(bytes), std::string("a\0b", 3));
}

TEST(Utils, PortNames)
{
    EXPECT_EQ(FormatServerPortName("10.0.0.1", 5000), "10.0.0.1:5000");
    EXPECT_EQ(FormatClientPortName(12, 25000), "12@25000");
    // The smallest int is written out in full, so the name is not cut at a fixed width.
    EXPECT_EQ(FormatClientPortName(-2147483647 - 1, 65535), "-2147483648@65535");  // never cut

    int sn = 0;
    uint16_t port = 0;
    // A formatted client name parses back to the same serial number and port.
    EXPECT_TRUE(ParseClientPortName(FormatClientPortName(12, 25000).c_str(), sn, port));
    EXPECT_EQ(sn, 12);
    EXPECT_EQ(port, 25000);
    // Rejected: a port above 65535, an empty part on either side of @, no @ at all, and an empty
    // name.
    for (const char* bad : {"5@70000", "5@", "@5", "abc", "", "5"})
        EXPECT_FALSE(ParseClientPortName(bad, sn, port)) << bad;

    // Proxy names take the form serial[:hex code]@host[:port]; with no port 25001 is used and with
    // no code the code is 0. Failing rows: no serial, empty code, negative serial, no @, a port
    // outside 0..65535 or empty, a code of more than eight hex digits, and a serial beyond int.
    const struct
    {
        const char* name;
        bool ok;
        int sn;
        uint32_t code;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"12@host", true, 12, 0, "host", 25001},
        {"12:1F@host:4000", true, 12, 0x1F, "host", 4000},
        {"12:ab@10.1.2.3", true, 12, 0xAB, "10.1.2.3", 25001},
        {"12xyz@h:0", true, 12, 0, "h", 0},  // text before the @ is ignored
        {"12@h:65535", true, 12, 0, "h", 65535},
        {"@host", false, 0, 0, "", 0},
        {"12:@host", false, 0, 0, "", 0},
        {"-3@host", false, 0, 0, "", 0},
        {"12host", false, 0, 0, "", 0},
        {"12@h:65536", false, 0, 0, "", 0},
        {"12@h:-1", false, 0, 0, "", 0},
        {"12@h:", false, 0, 0, "", 0},
        {"12:123456789@h", false, 0, 0, "", 0},  // code wider than 32 bits
        {"99999999999@h", false, 0, 0, "", 0},
    };
    for (const auto& c : cases)
    {
        // Each output starts at a value no success row expects, so the checks below prove the call
        // wrote all four.
        int s = -1;
        uint32_t code = 0xFFFF;
        std::string host = "x";
        uint16_t p = 1;
        ASSERT_EQ(ParseProxyPortName(c.name, s, code, host, p), c.ok) << c.name;
        if (!c.ok)
            continue;
        EXPECT_EQ(s, c.sn) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(host, c.host) << c.name;
        EXPECT_EQ(p, c.port) << c.name;
    }
}

// PortIDs order by port type first (signed, so -1 comes before 0) and then by name; names compare
// as unsigned bytes, so 'a' (0x61) sorts before 0x80, the reverse of a signed char comparison.
TEST(Utils, PortIdOrder)
{
    EXPECT_TRUE(PortID(1, "b") < PortID(2, "a"));
    EXPECT_FALSE(PortID(2, "a") < PortID(1, "b"));
    EXPECT_TRUE(PortID(1, "a") < PortID(1, "b"));
    EXPECT_TRUE(PortID(-1, "z") < PortID(0, "a"));    // signed port types
    EXPECT_TRUE(PortID(1, "a") < PortID(1, "\x80"));  // names compare as bytes
    EXPECT_FALSE(PortID(1, "a") < PortID(1, "a"));
    PortID copy(PortID(3, "x"));
    EXPECT_TRUE(copy == PortID(3, "x"));
}

// since gives the time elapsed from a tick; moving the start two seconds back makes it at least 2
// 000 000 microseconds.
TEST(Utils, SteadyClock)
{
    const auto start = GetTickCount();
    EXPECT_GE(since(start).count(), 0);
    EXPECT_GE(since<std::chrono::microseconds>(start - std::chrono::seconds(2)).count(), 2000000);
}

TEST(FileHandle, OwnsItsDescriptor)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        CFileHandle a(fds[0]);
        EXPECT_TRUE(a.IsOpened());
        // Moving leaves the source at -1 and not open, so only b closes the descriptor when the
        // scope ends.
        CFileHandle b(std::move(a));
        EXPECT_FALSE(a.IsOpened());
        EXPECT_EQ(int(a), -1);
        EXPECT_EQ(int(b), fds[0]);
    }
    EXPECT_FALSE(IsOpenFd(fds[0]));  // closed by b

    int more[2];
    ASSERT_EQ(::pipe(more), 0);
    {
        CFileHandle a(fds[1]);
        CFileHandle b(more[0]);
        a = std::move(b);  // a closes its own first
        EXPECT_FALSE(IsOpenFd(fds[1]));
        EXPECT_EQ(int(a), more[0]);
        // Attach closes the descriptor held before (more[0]) and then takes the new one.
        a.Attach(more[1]);
        EXPECT_FALSE(IsOpenFd(more[0]));
        // Detach hands the descriptor back without closing it and leaves the handle empty.
        EXPECT_EQ(a.Detach(), more[1]);
        EXPECT_FALSE(a.IsOpened());
    }
    EXPECT_TRUE(IsOpenFd(more[1]));  // detached: not closed
    CFileHandle c(more[1]);
    c.Close();
    EXPECT_FALSE(IsOpenFd(more[1]));
    c.Close();  // twice is harmless
}

TEST(WakeEvent, SetWaitReset)
{
    CFileHandle ev(createEvent(false));
    ASSERT_TRUE(ev.IsOpened());
    // createEvent gives a descriptor with close-on-exec and non-blocking set.
    EXPECT_TRUE(::fcntl(ev, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(ev, F_GETFL) & O_NONBLOCK);

    // errno is set beforehand to show that a wait which times out with nothing pending sets errno
    // to 0, telling a time-out apart from a failure.
    errno = 5;
    EXPECT_FALSE(waitForEvent(ev, 0));
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(resetEvent(ev));  // nothing pending is fine

    // Two sets before a wait count as one signal: a wait leaves it set and a single reset clears
    // it.
    EXPECT_TRUE(setEvent(ev));
    EXPECT_TRUE(setEvent(ev));
    EXPECT_TRUE(waitForEvent(ev, -1));
    EXPECT_TRUE(waitForEvent(ev, 0));  // waiting does not clear
    EXPECT_TRUE(resetEvent(ev));       // one reset clears both signals
    EXPECT_FALSE(waitForEvent(ev, 0));

    // createEvent(true) makes the event start set.
    CFileHandle on(createEvent(true));
    EXPECT_TRUE(waitForEvent(on, 0));

    // An invalid descriptor makes each call return false.
    EXPECT_FALSE(setEvent(-1));
    EXPECT_FALSE(resetEvent(-1));
    EXPECT_FALSE(waitForEvent(-1, 0));
}
