/*
 * Tests the helpers that turn a controller's raw event records into the events window's rows, with
 * no display and no controller. The year is missing from a controller's time stamp, so most of the
 * cases pin the rule EventTime uses to rebuild it around leap years and year ends. Further tests
 * cover the texts a row shows, how unwritten ring slots are recognised, and which rows carry the
 * read and write pointer marks. The rest check the index arithmetic that bounds each read:
 * new-event spans across the ring's end, the monitor's span and the key windows inside a bank.
 */
#include "EventRows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Fixture whose only work is pinning the time zone once, before any test of the suite runs, so
// that Local and the code under test agree on local time.
class EventRows : public ::testing::Test
{
protected:
    // Local time with a fixed zone, whatever the machine's.
    static void SetUpTestSuite()
    {
        // A POSIX zone 3 hours east of UTC with no daylight-saving rule, so no local hour is ever
        // skipped or repeated and every Local() value is unambiguous.
        setenv("TZ", "MSK-3", 1);
        // Makes the C library reread TZ; without it mktime and localtime may keep using the zone
        // they loaded earlier.
        tzset();
    }
};

// Builds the expected time_t from local calendar fields through mktime, at noon unless told
// otherwise. For example, Local(2024, 6, 10) fills tm_year 124 and tm_mon 5, because tm counts
// years from 1900 and months from 0.
std::time_t Local(int year, int month, int day, int hour = 12, int minute = 0, int second = 0)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // Lets mktime decide daylight saving itself; under the fixed zone it never applies.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// A controller stamp carries no year. Each field is narrowed to uint8_t, so the impossible values
// used below (up to 165) pass through unchanged.
bvt_controller_time Stamp(int month, int day, int hour = 12, int minute = 0, int second = 0)
{
    bvt_controller_time t{};
    t.month = static_cast<std::uint8_t>(month);
    t.day = static_cast<std::uint8_t>(day);
    t.hour = static_cast<std::uint8_t>(hour);
    t.minute = static_cast<std::uint8_t>(minute);
    t.second = static_cast<std::uint8_t>(second);
    return t;
}

// The cases bound "not too far ahead". With now at 10 June 12:00, a stamp 29 d 23:59:58 later
// keeps the present year, while one a second later falls a year back. A 29 February always lands
// on the latest leap year not too far ahead, so 2101 gives 2096 because 2100 has no 29 February.
TEST_F(EventRows, EventTimeTakesTheLatestYearThatIsNotTooFarAhead)
{
    struct Case
    {
        const char* what;
        std::time_t now;
        bvt_controller_time stamp;
        std::time_t expected;
    };
    const Case cases[] = {
        {"yesterday keeps the present year", Local(2024, 6, 10), Stamp(6, 9, 8, 30), Local(2024, 6, 9, 8, 30)},
        {"29 days ahead keeps it", Local(2024, 6, 10), Stamp(7, 9), Local(2024, 7, 9)},
        {"31 days ahead is a year back", Local(2024, 6, 10), Stamp(7, 11), Local(2023, 7, 11)},
        {"30 days less 2 s ahead keeps it", Local(2024, 6, 10), Stamp(7, 10, 11, 59, 58),
         Local(2024, 7, 10, 11, 59, 58)},
        {"30 days less 1 s ahead is a year back", Local(2024, 6, 10), Stamp(7, 10, 11, 59, 59),
         Local(2023, 7, 10, 11, 59, 59)},
        // Around leap years a year back is a date of its own, never 365 or
        // 366 days of seconds: those land a day off.
        {"December seen in January of a leap year", Local(2024, 1, 10), Stamp(12, 20, 10), Local(2023, 12, 20, 10)},
        {"February seen in early January of a leap year", Local(2024, 1, 5), Stamp(2, 10), Local(2023, 2, 10)},
        {"March seen in January after a leap year", Local(2025, 1, 5), Stamp(3, 1), Local(2024, 3, 1)},
        {"February seen in January after a leap year", Local(2025, 1, 5), Stamp(2, 28, 23, 59, 59),
         Local(2024, 2, 28, 23, 59, 59)},
        {"New Year's Eve seen just after midnight", Local(2025, 1, 1, 0, 10), Stamp(12, 31, 23, 50),
         Local(2024, 12, 31, 23, 50)},
        {"1 January seen on 31 December", Local(2024, 12, 31, 23), Stamp(1, 1, 0, 30), Local(2024, 1, 1, 0, 30)},
        {"29 February in a leap year", Local(2024, 3, 1), Stamp(2, 29, 6), Local(2024, 2, 29, 6)},
        {"29 February ahead in a leap year", Local(2024, 1, 20), Stamp(2, 29), Local(2020, 2, 29)},
        {"29 February seen the year after", Local(2025, 1, 5), Stamp(2, 29), Local(2024, 2, 29)},
        {"29 February seen two years after", Local(2026, 8, 1), Stamp(2, 29), Local(2024, 2, 29)},
        {"29 February seen three years after", Local(2023, 3, 1), Stamp(2, 29), Local(2020, 2, 29)},
        {"29 February across a century that skips it", Local(2101, 6, 1), Stamp(2, 29), Local(2096, 2, 29)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EventTime(c.stamp, c.now), c.expected) << c.what;
}

// Every impossible or absent date must give 0, the value EventTimeText shows as empty, whatever
// the present time.
TEST_F(EventRows, EventTimeOfNoDateOrAnImpossibleOneIsNone)
{
    const std::time_t now = Local(2024, 6, 10);
    // What the decoders make of BCD bytes: 0x13 is 13, 0x32 is 32, 0x1A is
    // 20, 0xFF is 165.
    const bvt_controller_time cases[] = {
        Stamp(0, 10),  // month 0: the event carries no time
        Stamp(13, 1),  // month 13
        Stamp(165, 165, 165, 165, 165),
        Stamp(1, 0),   // day 0
        Stamp(1, 32),  // day 32
        Stamp(4, 31),  // 31 April
        Stamp(2, 30),  // 30 February
        Stamp(2, 31),
        Stamp(6, 1, 24),         // hour 24
        Stamp(6, 1, 12, 60),     // minute 60
        Stamp(6, 1, 12, 0, 60),  // second 60
        Stamp(6, 1, 35),         // hour byte 0x2F
    };
    // The fields are printed as int because a uint8_t would stream as a character.
    for (const bvt_controller_time& t : cases)
        EXPECT_EQ(EventTime(t, now), 0) << int(t.month) << "-" << int(t.day) << " " << int(t.hour) << ":"
                                        << int(t.minute) << ":" << int(t.second);
}

// A time of 0 means none and gives an empty text; other times print as day-month-year with
// two-digit fields, in the fixture's zone.
TEST_F(EventRows, TimeText)
{
    EXPECT_EQ(EventTimeText(0), "");
    EXPECT_EQ(EventTimeText(Local(2024, 3, 5, 14, 7, 9)), "05-03-2024 14:07:09");
    EXPECT_EQ(EventTimeText(Local(1999, 12, 31, 0, 0, 0)), "31-12-1999 00:00:00");
}

// Sets only the four fields every event has; the rest keep SEventFields' defaults.
SEventFields Fields(bvt_event_format format, bvt_event_type type, std::uint8_t flags = 0, std::uint8_t trigger = 0)
{
    SEventFields f;
    f.m_Format = format;
    f.m_Type = type;
    f.m_Flags = flags;
    f.m_Trigger = trigger;
    return f;
}

// A key-open passage event. The position is signed so that negative key addresses can be
// expressed.
SEventFields Passage(std::int64_t position, std::uint8_t bank)
{
    SEventFields f = Fields(BVT_EVENT_FORMAT_PASSAGE, BVT_EVENT_KEY_OPEN);
    f.m_KeyPos = position;
    f.m_KeyBank = bank;
    return f;
}

SEventFields Mode(bvt_controller_mode mode, std::uint8_t flags, std::uint8_t trigger)
{
    SEventFields f = Fields(BVT_EVENT_FORMAT_MODE, BVT_EVENT_MODE, flags, trigger);
    f.m_Mode = mode;
    return f;
}

// The cases show the detail rules. A mode event names its mode, then prints its flags in hex (a
// bare 0 when zero) and its trigger in decimal. Security reads flag bit 0 as the guard and bit 1
// as the alarm. Fire and power read bit 0 alone, so 0xFE is off and 0x81 is on. A passage names
// its key cell. Time, key-number and unknown formats give nothing.
TEST_F(EventRows, DetailsText)
{
    struct Case
    {
        SEventFields event;
        const char* text;
    };
    const Case cases[] = {
        {Mode(2, 0x01, 0), "Блокировка; Флаги: 0x1, триггер: 0"},
        {Mode(4, 0xA2, 17), "Ожидание; Флаги: 0xa2, триггер: 17"},
        {Mode(9, 0, 0), "; Флаги: 0, триггер: 0"},  // a mode outside the table has no name
        {Fields(BVT_EVENT_FORMAT_STATE, BVT_EVENT_SECURITY, 0x03, 2),
         "Охранный режим включен; Тревога включена; Флаги: 0x3, триггер: 2"},
        {Fields(BVT_EVENT_FORMAT_STATE, BVT_EVENT_SECURITY, 0x02, 0),
         "Охранный режим выключен; Тревога включена; Флаги: 0x2, триггер: 0"},
        {Fields(BVT_EVENT_FORMAT_STATE, BVT_EVENT_SECURITY, 0x01, 0),
         "Охранный режим включен; Тревога выключена; Флаги: 0x1, триггер: 0"},
        {Fields(BVT_EVENT_FORMAT_STATE, BVT_EVENT_FIRE, 0x01, 1), "Пожарный режим включен; Флаги: 0x1, триггер: 1"},
        {Fields(BVT_EVENT_FORMAT_STATE, BVT_EVENT_FIRE, 0xFE, 255),
         "Пожарный режим выключен; Флаги: 0xfe, триггер: 255"},
        {Fields(BVT_EVENT_FORMAT_STATE, BVT_EVENT_POWER_CONTROL, 0x81, 3), "Питание включено; Флаги: 0x81, триггер: 3"},
        {Fields(BVT_EVENT_FORMAT_STATE, BVT_EVENT_POWER_CONTROL, 0, 0), "Питание выключено; Флаги: 0, триггер: 0"},
        {Fields(BVT_EVENT_FORMAT_STATE, BVT_EVENT_HOTEL_MODE, 0x1F, 7), "Флаги: 0x1f, триггер: 7"},
        {Passage(5, 1), "Позиция ключа 5 (банк 1)"},
        {Passage(0, 0), "Позиция ключа 0 (банк 0)"},
        {Passage(16335, 0), "Позиция ключа 16335 (банк 0)"},
        {Passage(-1, 0), ""},  // a key address below the key cells
        {Fields(BVT_EVENT_FORMAT_TIME, BVT_EVENT_RESTART, 0x10, 1), ""},
        {Fields(BVT_EVENT_FORMAT_KEY_NUMBER, BVT_EVENT_KEY_NUMBER), ""},
        {Fields(BVT_EVENT_FORMAT_UNKNOWN, BVT_EVENT_UNKNOWN), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EventDetailsText(c.event), c.text);
}

// A ring slot the controller never wrote (all 0x00 or all 0xFF) is an empty
// row: "Пусто" and nothing else, and no key is looked up for it. Any other
// record is decoded as an event (here with no controller to decode it, which
// fails).
TEST_F(EventRows, AnUnwrittenSlotIsAnEmptyRow)
{
    // The only two raw values treated as a slot the controller never wrote.
    for (const std::uint64_t raw : {std::uint64_t{0}, ~std::uint64_t{0}})
    {
        SCOPED_TRACE(raw);
        // A null controller suffices here: an empty slot is recognised before any decoding would
        // need one.
        const SDecodedEvent e = DecodeEvent(nullptr, 7, raw, Local(2024, 3, 5), 1000);
        EXPECT_TRUE(e.fields.m_Empty);
        EXPECT_EQ(e.fields.m_Index, 7u);
        EXPECT_EQ(EventTypeText(e.fields), "Пусто");
        EXPECT_EQ(e.fields.m_Direction, 0);
        EXPECT_EQ(e.fields.m_Time, 0);
        EXPECT_FALSE(NeedsKeyRead(e));
        EXPECT_EQ(EventKeyText(e.number, e.numberKnown, false), "");
        EXPECT_EQ(EventDetailsText(e.fields), "");
    }
    // Values one bit away from the empty marks are decoded as events and so throw without a
    // controller.
    for (const std::uint64_t raw : {std::uint64_t{1}, std::uint64_t{0xFF}, ~std::uint64_t{0} - 1})
        EXPECT_THROW(DecodeEvent(nullptr, 7, raw, Local(2024, 3, 5), 1000), std::exception) << raw;
    // The type name comes from m_Type alone, so a default record with only the type set is enough.
    SEventFields restart;
    restart.m_Type = BVT_EVENT_RESTART;
    EXPECT_EQ(EventTypeText(restart), "Перезагрузка контроллера");
}

TEST_F(EventRows, KeyTextOnlyWhenKnownAndPresent)
{
    // The number is stored low byte first. The hex text prints six bytes from high to low. The
    // other form prints byte 2 in brackets as hex and then bytes 1 and 0 as decimals, 0x7B = 123
    // and 0x3039 = 12345.
    const bvt_key_number n{{0x39, 0x30, 0x7B, 0x03, 0x02, 0x01, 0, 0}};
    EXPECT_EQ(EventKeyText(MyKeyNumber(n, 0), true, false), "01 02 03 7B 30 39");
    EXPECT_EQ(EventKeyText(MyKeyNumber(n, 0), true, true), "[010203] 123,12345");
    EXPECT_EQ(EventKeyText(MyKeyNumber(n, 0), false, false), "");
    // A default MyKeyNumber has no number, so nothing shows even when marked known.
    EXPECT_EQ(EventKeyText(MyKeyNumber(), true, false), "");

    // A key record read for a passage: an erased cell gives no number.
    bvt_key key{};
    // With this flags value the record's number shows as only its three low bytes.
    key.flags = 0x20;
    key.number = n;
    EXPECT_EQ(EventKeyText(NumberOfKeyRecord(key), true, false), "7B 30 39");
    // An erased cell gives a number marked absent, so the text is empty even though it was read.
    key.erased = 1;
    EXPECT_TRUE(NumberOfKeyRecord(key).m_NoNumber);
    EXPECT_EQ(EventKeyText(NumberOfKeyRecord(key), true, false), "");
}

// A row at the write index is marked "write_idx", a row at the read index "read_idx", and any
// other row has no mark. When both pointers meet, the write mark wins, and a negative pointer
// matches no row.
TEST_F(EventRows, PointerClass)
{
    struct Case
    {
        std::uint64_t index;
        std::int64_t write, read;
        const char* cls;
    };
    const Case cases[] = {
        {7, 7, 3, "write_idx"}, {3, 7, 3, "read_idx"},
        {4, 7, 3, nullptr},     {5, 5, 5, "write_idx"},  // equal pointers: only the write mark
        {0, -1, -1, nullptr},   {0, -1, 0, "read_idx"},
    };
    for (const Case& c : cases)
    {
        // A null result means no mark; it is compared as "-" because a std::string cannot be built
        // from a null pointer.
        const char* cls = PointerClass(c.index, c.write, c.read);
        EXPECT_EQ(std::string(cls ? cls : "-"), std::string(c.cls ? c.cls : "-")) << c.index;
    }
}

// The count is the distance from read to write around the ring. For read 10 and write 3 in a ring
// of 1000, that is 1000 − 10 + 3 = 993, starting at 10. The span is rejected when either pointer
// is negative or not below the capacity, or when the capacity is 0.
TEST_F(EventRows, NewEventsSpanAcrossTheRingsEndAndBadPointers)
{
    struct Case
    {
        std::int64_t read, write;
        std::uint64_t capacity;
        bool valid;
        std::uint64_t first, count;
    };
    const Case cases[] = {
        {10, 3, 1000, true, 10, 993},                                // across the end: 10..999, 0..2
        {3, 10, 1000, true, 3, 7},    {5, 5, 1000, true, 5, 0},      // nothing new
        {999, 0, 1000, true, 999, 1}, {-1, 3, 1000, false, 0, 0},    // an address off the record grid
        {3, -1, 1000, false, 0, 0},   {1000, 3, 1000, false, 0, 0},  // pointers the library does not bound by the ring
        {3, 8191, 1000, false, 0, 0}, {0, 0, 0, false, 0, 0},        // no ring at all
    };
    for (const Case& c : cases)
    {
        const std::optional<SEventSpan> span = NewEventsSpan(c.read, c.write, c.capacity);
        ASSERT_EQ(span.has_value(), c.valid) << c.read << " " << c.write << " " << c.capacity;
        if (span)
        {
            EXPECT_EQ(span->first, c.first);
            EXPECT_EQ(span->count, c.count);
        }
    }
}

// The span runs from next up to the write index, wrapping at the ring's end, and next itself is
// left for the caller to advance. An unset next (−1) jumps to a valid write index with nothing to
// read, and an invalid write index changes nothing.
TEST_F(EventRows, MonitorSpanFollowsTheWriteIndex)
{
    struct Case
    {
        std::int64_t next, write;
        std::uint64_t capacity;
        std::uint64_t first, count;
        std::int64_t nextAfter;
    };
    const Case cases[] = {
        {1022, 2, 1024, 1022, 4, 1022},  // across the end: 1022, 1023, 0, 1
        {5, 9, 1024, 5, 4, 5},
        {5, 5, 1024, 0, 0, 5},   // only the clock changed
        {-1, 7, 1024, 0, 0, 7},  // the first valid index: follow from there
        {-1, -1, 1024, 0, 0, -1},
        {5, -1, 1024, 0, 0, 5},    // an invalid write address is ignored
        {5, 1024, 1024, 0, 0, 5},  // as is one beyond the ring
        {-1, 1500, 1024, 0, 0, -1},
        {-1, 0, 0, 0, 0, -1},  // a ring of 0 events is never read
        {0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        // A copy, because MonitorSpan takes next by reference and may move it.
        std::int64_t next = c.next;
        const SEventSpan span = MonitorSpan(next, c.write, c.capacity);
        EXPECT_EQ(span.count, c.count) << c.next << " " << c.write << " " << c.capacity;
        // The start is checked only for a non-empty span; an empty one's start carries no meaning
        // here.
        if (span.count)
        {
            EXPECT_EQ(span.first, c.first);
        }
        EXPECT_EQ(next, c.nextAfter);
    }
    // Indexes wrap to 0 at the capacity.
    EXPECT_EQ(NextRingIndex(1022, 1024), 1023u);
    EXPECT_EQ(NextRingIndex(1023, 1024), 0u);
}

// A key read covers at most 6 cells, or 12 when the third argument is true, and never passes the
// bank's end. So 997 of 1000 gives 3, and a position at or beyond the bank's size gives 0.
TEST_F(EventRows, KeyWindowsStayInsideTheBank)
{
    EXPECT_EQ(KeyWindowCount(0, 1000, false), 6u);
    EXPECT_EQ(KeyWindowCount(0, 2000, true), 12u);
    EXPECT_EQ(KeyWindowCount(997, 1000, false), 3u);
    EXPECT_EQ(KeyWindowCount(1995, 2000, true), 5u);
    EXPECT_EQ(KeyWindowCount(999, 1000, false), 1u);
    EXPECT_EQ(KeyWindowCount(1000, 1000, false), 0u);
    EXPECT_EQ(KeyWindowCount(5, 0, false), 0u);
}

}  // namespace
