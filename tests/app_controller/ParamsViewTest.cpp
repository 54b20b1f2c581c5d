// The parameter dialogs' logic without widgets: zone texts, the time zone
// editor's mapping, lock times in tenths, capability rules, flag merges and
// the clock display.
#include "ClockView.h"
#include "ParamsView.h"
#include "TimeZoneView.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

namespace {

// Fields in declaration order: the days bits, begin hour and minute, end hour and minute, then the
// two extra bytes.
bvt_time_zone Zone(int days, int bh, int bm, int eh, int em, int x0 = 0, int x1 = 0)
{
    return {static_cast<std::uint8_t>(days), static_cast<std::uint8_t>(bh),
            static_cast<std::uint8_t>(bm),   static_cast<std::uint8_t>(eh),
            static_cast<std::uint8_t>(em),   {static_cast<std::uint8_t>(x0), static_cast<std::uint8_t>(x1)}};
}

bvt_mode_time_zone ModeZone(int days, int bh, int bm, int eh, int em, bvt_controller_mode mode)
{
    // Value-initialised first, so fields not set here are zero.
    bvt_mode_time_zone z{};
    z.days = static_cast<std::uint8_t>(days);
    z.begin_hour = static_cast<std::uint8_t>(bh);
    z.begin_minute = static_cast<std::uint8_t>(bm);
    z.end_hour = static_cast<std::uint8_t>(eh);
    z.end_minute = static_cast<std::uint8_t>(em);
    z.mode = mode;
    return z;
}

TEST(TimeZoneView, RowTexts)
{
    struct Case
    {
        std::size_t index;
        bvt_time_zone zone;
        const char* text;
    };
    // A row is the one-based index, two spaces, the seven day letters from bit 0 to bit 6 with -
    // for a clear bit, three spaces, and the two times zero-padded to two digits.
    const Case cases[] = {
        {0, Zone(0x1F, 8, 0, 17, 0), "1  П В С Ч П - -   08:00-17:00"},
        {6, Zone(0x00, 0, 0, 0, 0), "7  - - - - - - -   00:00-00:00"},
        {2, Zone(0x7F, 0, 5, 23, 59), "3  П В С Ч П С В   00:05-23:59"},
        // Bit 7 is no day; the extra bytes are not shown.
        {1, Zone(0xC1, 9, 30, 18, 45, 0x3F, 200), "2  П - - - - - В   09:30-18:45"},
        // A number above 99 prints in full.
        {3, Zone(0x20, 100, 255, 7, 9), "4  - - - - - С -   100:255-07:09"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimeZoneRowText(c.index, c.zone), c.text);

    struct ModeCase
    {
        std::size_t index;
        bvt_mode_time_zone zone;
        const char* text;
    };
    // Mode rows add two spaces and the mode's name.
    const ModeCase modeCases[] = {
        {0, ModeZone(0x03, 6, 30, 18, 0, BVT_CTR_MODE_BLOCKING), "1  П В - - - - -   06:30-18:00  Блокировка"},
        {1, ModeZone(0x00, 0, 0, 0, 0, BVT_CTR_MODE_INACTIVE), "2  - - - - - - -   00:00-00:00  Неактивный"},
        {1, ModeZone(0x40, 1, 2, 3, 4, BVT_CTR_MODE_WAITING), "2  - - - - - - В   01:02-03:04  Ожидание"},
        // A mode outside the names shows as an empty name.
        {0, ModeZone(0x00, 0, 0, 0, 0, 9), "1  - - - - - - -   00:00-00:00  "},
        {0, ModeZone(0x00, 0, 0, 0, 0, -1), "1  - - - - - - -   00:00-00:00  "},
    };
    for (const ModeCase& c : modeCases)
        EXPECT_EQ(ModeTimeZoneRowText(c.index, c.zone), c.text);

    // A row with no record uses underscores in place of the days and times.
    EXPECT_EQ(EmptyTimeZoneRowText(0), "1 _ _ _ _ _ _  __:__-__:__");
    EXPECT_EQ(EmptyTimeZoneRowText(6), "7 _ _ _ _ _ _  __:__-__:__");
}

TEST(TimeZoneView, ScheduleLinkAndEditorTitle)
{
    // The link shows the row text without its number; the extra bytes and bit 7 of the days are
    // left out.
    EXPECT_EQ(ScheduleLinkMarkup(Zone(0x1F, 8, 0, 18, 30, 0xC1, 5)), "<a href=\"#1\">П В С Ч П - -   08:00-18:30</a>");
    EXPECT_EQ(TimeZoneEditorTitle(0), "Временная зона 1");
    EXPECT_EQ(TimeZoneEditorTitle(6), "Временная зона 7");
    // The index is kept unsigned: the "no zone" value wraps.
    EXPECT_EQ(TimeZoneEditorTitle(0xFFFFFFFF), "Временная зона 0");
    // Item names cover items 0 to 3; item 4 is past them and gives an empty name.
    EXPECT_STREQ(TzModeItemName(0), "Неактивный");
    EXPECT_STREQ(TzModeItemName(1), "Блокировка");
    EXPECT_STREQ(TzModeItemName(2), "Свободный");
    EXPECT_STREQ(TzModeItemName(3), "Ожидание");
    EXPECT_STREQ(TzModeItemName(4), "");
}

TEST(TimeZoneView, EditorShowsARecord)
{
    struct Case
    {
        bvt_time_zone zone;
        std::array<bool, 7> days;
        int times[4];
    };
    // Each day box follows one of bits 0 to 6 and bit 7 has none, so 0xC0 ticks only the last box.
    // An ordinary zone always gives mode item 0.
    const Case cases[] = {
        {Zone(0x1F, 8, 0, 17, 30), {1, 1, 1, 1, 1, 0, 0}, {8, 0, 17, 30}},
        {Zone(0xC0, 23, 59, 0, 1), {0, 0, 0, 0, 0, 0, 1}, {23, 59, 0, 1}},
        // Beyond a spin's range shows its bound.
        {Zone(0x00, 24, 60, 255, 99), {0, 0, 0, 0, 0, 0, 0}, {23, 59, 23, 59}},
    };
    for (const Case& c : cases)
    {
        const STzControls got = TzToControls(c.zone);
        EXPECT_EQ(got.days, c.days);
        EXPECT_EQ(got.beginHour, c.times[0]);
        EXPECT_EQ(got.beginMinute, c.times[1]);
        EXPECT_EQ(got.endHour, c.times[2]);
        EXPECT_EQ(got.endMinute, c.times[3]);
        EXPECT_EQ(got.modeItem, 0u);
    }

    struct ModeCase
    {
        bvt_controller_mode mode;
        std::uint32_t item;
    };
    // Modes 0 and 1 and the negative mode tried share item 0, modes 2 to 4 take items 1 to 3, and
    // 5 and above have no item.
    const ModeCase modeCases[] = {
        {0, 0}, {1, 0}, {-7, 0}, {2, 1}, {3, 2}, {4, 3}, {5, kNoTzModeItem}, {INT32_MAX, kNoTzModeItem},
    };
    for (const ModeCase& c : modeCases)
        EXPECT_EQ(TzToControls(ModeZone(0x01, 1, 2, 3, 4, c.mode)).modeItem, c.item) << c.mode;
}

TEST(TimeZoneView, EditorTakesTheControls)
{
    STzControls c;
    c.days = {1, 0, 1, 0, 1, 0, 0};
    c.beginHour = 7;
    c.beginMinute = 45;
    c.endHour = 19;
    c.endMinute = 256 + 15;  // a spin's value is cut to its low byte

    // An ordinary zone: the extra bytes (power control in zone 7) and the
    // days byte's bit 7 are not the editor's to change.
    struct Case
    {
        bvt_time_zone before;
        bvt_time_zone after;
    };
    // Days 1, 0, 1, 0, 1 give bits 0, 2 and 4, that is 0x15, and a record with bit 7 set keeps it,
    // giving 0x95. The end minute 271 keeps its low byte, 15.
    const Case cases[] = {
        {Zone(0x7F, 0, 0, 0, 0, 0xC1, 200), Zone(0x15, 7, 45, 19, 15, 0xC1, 200)},
        {Zone(0x80, 1, 1, 1, 1), Zone(0x95, 7, 45, 19, 15)},
    };
    for (const Case& k : cases)
    {
        bvt_time_zone zone = k.before;
        ControlsToTz(c, zone);
        EXPECT_EQ(std::memcmp(&zone, &k.after, sizeof zone), 0) << int{k.before.days};
    }

    struct ModeCase
    {
        std::uint32_t item;
        bvt_controller_mode before;
        bvt_controller_mode after;
    };
    // Items 0 to 3 write modes 0, 2, 3 and 4; an item past 3 leaves the mode alone, just as no
    // item does.
    const ModeCase modeCases[] = {
        {0, 3, 0},
        {1, 0, 2},
        {2, 0, 3},
        {3, 0, 4},
        // Nothing selected: the stored mode stays.
        {kNoTzModeItem, 7, 7},
        {4, 3, 3},
    };
    for (const ModeCase& m : modeCases)
    {
        bvt_mode_time_zone zone = ModeZone(0, 0, 0, 0, 0, m.before);
        c.modeItem = m.item;
        ControlsToTz(c, zone);
        EXPECT_EQ(zone.mode, m.after) << m.item;
        EXPECT_EQ(zone.days, 0x15);
        EXPECT_EQ(zone.end_minute, 15);
    }

    // Every valid record comes back unchanged when nothing was touched.
    for (int days : {0x00, 0x55, 0x7F, 0xFF})
        for (int hour : {0, 12, 23})
        {
            // Every time stays in range: the begin minute is 59 - hour, the end hour 23 - hour and
            // the end minute hour. The 0xFF days value checks that bit 7 survives the round trip.
            const bvt_time_zone zone = Zone(days, hour, 59 - hour, 23 - hour, hour, 0x12, 0x34);
            bvt_time_zone back = zone;
            ControlsToTz(TzToControls(zone), back);
            EXPECT_EQ(std::memcmp(&zone, &back, sizeof zone), 0);
        }
    // Mode 1 is left out because it shows as item 0, which writes mode 0 back.
    for (bvt_controller_mode mode : {0, 2, 3, 4})
    {
        const bvt_mode_time_zone zone = ModeZone(0x41, 6, 30, 18, 0, mode);
        bvt_mode_time_zone back = zone;
        ControlsToTz(TzToControls(zone), back);
        EXPECT_EQ(std::memcmp(&zone, &back, sizeof zone), 0) << mode;
    }
}

TEST(ParamsView, LockTimeTenths)
{
    struct Case
    {
        double seconds;
        std::uint16_t tenths;
    };
    // Seconds are rounded to the nearest tenth and clamped to 0..65535, with NaN giving 0. So
    // 0.7999999999999999 is 8 tenths, 0.04 rounds down to 0 and 0.06 rounds up to 1.
    const Case cases[] = {
        {0.0, 0},
        {0.1, 1},
        // What a spin holds after steps of 0.1: the nearest tenth, never one below.
        {0.7999999999999999, 8},
        {0.30000000000000004, 3},
        {0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1, 8},
        {25.499999999999996, 255},
        {25.5, 255},
        {6553.499999999, 65535},
        {6553.5, 65535},
        // Out of range stays within the 16 bits.
        {7000.0, 65535},
        {-0.04, 0},
        {-3.0, 0},
        {std::nan(""), 0},
        {0.04, 0},
        {0.06, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SecondsToTenths(c.seconds), c.tenths) << c.seconds;

    // Stepping a spin up from 0 by 0.1, as the user does.
    double value = 0.0;
    // 256 additions of 0.1 build up floating-point error, yet each step must still give its own
    // count.
    for (unsigned tenths = 0; tenths <= 255; ++tenths, value += 0.1)
        ASSERT_EQ(SecondsToTenths(value), tenths) << value;
    // Every stored time comes back as itself through a spin.
    for (unsigned tenths = 0; tenths <= 65535; ++tenths)
        ASSERT_EQ(SecondsToTenths(TenthsToSeconds(static_cast<std::uint16_t>(tenths))), tenths);

    // Without the big-time capability the upper bound is 255 tenths; with it, 65535 tenths.
    EXPECT_DOUBLE_EQ(LockTimeUpper(false), 25.5);
    EXPECT_DOUBLE_EQ(LockTimeUpper(true), 6553.5);
    EXPECT_EQ(kDefaultLockTimes[0], 3);
    EXPECT_EQ(kDefaultLockTimes[1], 0);
    EXPECT_EQ(kDefaultLockTimes[2], 0);
}

TEST(ParamsView, ControlsByCapability)
{
    struct LockCase
    {
        std::uint32_t flags;
        unsigned banks;
        bool big, apb, emergency;
        const char* entry;
    };
    // Bit 0 gives two lock banks and titles the first one Вход instead of Вход и выход. Bit 11
    // allows long times, bit 10 antipassback and bit 7 the emergency option.
    const LockCase lockCases[] = {
        {0, 1, false, false, false, "Вход и выход"},
        {1u << 0, 2, false, false, false, "Вход"},
        {1u << 11, 1, true, false, false, "Вход и выход"},
        {1u << 10, 1, false, true, false, "Вход и выход"},
        {1u << 7, 1, false, false, true, "Вход и выход"},
        {0xFFFFFFFF, 2, true, true, true, "Вход"},
        // Bits of other dialogs change nothing here.
        {(1u << 4) | (1u << 6) | (1u << 9), 1, false, false, false, "Вход и выход"},
    };
    for (const LockCase& c : lockCases)
    {
        const SLockControls got = LockControls(c.flags);
        EXPECT_EQ(got.bankCount, c.banks) << c.flags;
        EXPECT_EQ(got.bigTime, c.big) << c.flags;
        EXPECT_EQ(got.antipassback, c.apb) << c.flags;
        EXPECT_EQ(got.emergency, c.emergency) << c.flags;
        EXPECT_STREQ(LockEntryTitle(got.bankCount), c.entry);
    }

    struct ScheduleCase
    {
        std::uint32_t flags;
        bool exit, mode;
        const char* entry;
    };
    // Bits 0 and 6 each enable the exit zones, which also retitle the entry zones, and bit 5
    // enables the mode zones. 0x61 is all three bits, and ~0x61 is every other bit.
    const ScheduleCase scheduleCases[] = {
        {0, false, false, "Вход и выход"},      {1u << 0, true, false, "Вход"}, {1u << 6, true, false, "Вход"},
        {1u << 5, false, true, "Вход и выход"}, {0x61, true, true, "Вход"},     {~0x61u, false, false, "Вход и выход"},
    };
    for (const ScheduleCase& c : scheduleCases)
    {
        const SScheduleControls got = ScheduleControls(c.flags);
        EXPECT_EQ(got.exitZones, c.exit) << c.flags;
        EXPECT_EQ(got.modeZones, c.mode) << c.flags;
        EXPECT_STREQ(ScheduleEntryTitle(got.exitZones), c.entry);
    }
}

// The bit a check's text stands for, so that a table names checks by text.
std::uint8_t Bits(const SFlagCheck* checks, std::size_t n, std::initializer_list<const char*> texts)
{
    // Each text is looked up among the n checks and the matching bits are ORed in. A text with no
    // match adds nothing, so a misspelt text makes the expectation 0 and the check fails.
    std::uint8_t bits = 0;
    for (const char* text : texts)
        for (std::size_t i = 0; i < n; ++i)
            if (std::string(checks[i].text) == text)
                bits = static_cast<std::uint8_t>(bits | checks[i].bit);
    return bits;
}

TEST(ParamsView, FlagMerges)
{
    // Each mask is the OR of its table's bits, so it shows which bits each dialog owns.
    EXPECT_EQ(FlagMask(kFireChecks), 0x03);
    EXPECT_EQ(FlagMask(kSecurityChecks), 0x07);
    EXPECT_EQ(FlagMask(kEcChecks), 0x3F);
    EXPECT_EQ(Bits(kFireChecks, 2, {"Температурный датчик"}), 0x02);
    EXPECT_EQ(Bits(kSecurityChecks, 3, {"Контроль вскрытия двери"}), 0x04);
    EXPECT_EQ(Bits(kEcChecks, 6, {"Включение питания нулевым уровнем"}), 0x08);
    EXPECT_EQ(Bits(kEcChecks, 6, {"По датчику двери выключать немедленно при выходе из комнаты"}), 0x10);
    EXPECT_EQ(Bits(kEcChecks, 6, {"Не блокировать функцию открывания двери ключом"}), 0x20);

    struct Case
    {
        const char* what;
        std::uint8_t read, mask, checked, written;
    };
    // The written byte is the read bits outside the mask plus the checked bits inside it. For
    // example, 0xA5 with mask 0x07 keeps 0xA0 and takes 0x02 from the checks, giving 0xA2.
    const Case cases[] = {
        {"fire, both checked over bits 2-7", 0xFC, 0x03, 0x03, 0xFF},
        {"fire, none checked keeps bits 2-7", 0xFF, 0x03, 0x00, 0xFC},
        {"fire before any read", 0x00, 0x03, 0x01, 0x01},
        {"security", 0xA5, 0x07, 0x02, 0xA2},
        // Power control: bits 6 and 7 carry over, nothing changed writes what was read.
        {"power control, unchanged", 0xC1, 0x3F, 0x01, 0xC1},
        {"power control, master off keeps options", 0x25, 0x3F, 0x24, 0x24},
        {"power control, all shown on", 0x80, 0x3F, 0x3F, 0xBF},
        // A checked bit outside the mask is not taken.
        {"stray checked bit", 0x00, 0x03, 0xF0, 0x00},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MergeFlags(c.read, c.mask, c.checked), c.written) << c.what;

    struct SensCase
    {
        std::uint8_t flags;
        bool options, link;
    };
    // Options follow bit 0, and the link needs bits 0 and 1 together; the other bits change
    // neither.
    const SensCase sensCases[] = {{0x00, false, false}, {0x01, true, false},  {0x02, false, false},
                                  {0x03, true, true},   {0xFC, false, false}, {0xC3, true, true}};
    for (const SensCase& c : sensCases)
    {
        const SEcSensitivity got = EcSensitivity(c.flags);
        EXPECT_EQ(got.options, c.options) << int{c.flags};
        EXPECT_EQ(got.link, c.link) << int{c.flags};
    }
}

// The clock's texts are local times: pinned to a zone without daylight saving.
class ClockViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The previous TZ, or its absence, is saved so TearDown can restore it; tzset makes the C
        // library pick up each change.
        const char* tz = std::getenv("TZ");
        m_HadTz = tz != nullptr;
        if (tz)
            m_Tz = tz;
        // In the POSIX form, MSK-3 is three hours ahead of UTC, so time 0 shows as 03:00:00.
        setenv("TZ", "MSK-3", 1);
        tzset();
    }
    void TearDown() override
    {
        if (m_HadTz)
            setenv("TZ", m_Tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    bool m_HadTz = false;
    std::string m_Tz;
};

TEST_F(ClockViewTest, Texts)
{
    EXPECT_EQ(ClockText(0), "01.01.1970 03:00:00");
    EXPECT_EQ(ClockText(1700000000), "15.11.2023 01:13:20");
    EXPECT_EQ(ClockText(4102444799), "01.01.2100 02:59:59");
    // A time the calendar cannot hold shows as unknown.
    EXPECT_EQ(ClockText(std::numeric_limits<std::time_t>::max()), "???");

    struct Case
    {
        std::int64_t offset;
        bool over;
    };
    // An offset is over when its size exceeds 5 seconds either way, and both int64 extremes must
    // report over without overflowing.
    const Case cases[] = {{0, false}, {5, false},   {-5, false},       {6, true},
                          {-6, true}, {3600, true}, {INT64_MIN, true}, {INT64_MAX, true}};
    for (const Case& c : cases)
        EXPECT_EQ(ClockOffsetOver(c.offset), c.over) << c.offset;
}

TEST_F(ClockViewTest, DisplaySequence)
{
    using O = std::optional<std::string>;
    using H = std::optional<bool>;
    enum class Act
    {
        None,
        Read,
        Sync
    };
    struct Step
    {
        const char* what;
        Act act;
        std::int64_t offset;
        std::time_t now;
        bool force;
        O ctr, pc;
        H highlight;
    };
    const std::time_t t0 = 1700000000;
    const Step steps[] = {
        {"first tick: the computer's time only", Act::None, 0, t0, false, {}, ClockText(t0), {}},
        {"forced before any read", Act::None, 0, t0, true, "???", ClockText(t0), {}},
        {"a read 6 s ahead", Act::Read, 6, t0, true, ClockText(t0 + 6), ClockText(t0), true},
        {"same second: nothing", Act::None, 0, t0, false, {}, {}, {}},
        {"next second", Act::None, 0, t0 + 1, false, ClockText(t0 + 7), ClockText(t0 + 1), {}},
        {"no valid date: ??? once, highlight kept", Act::Read, kNoValidClock, t0 + 1, false, "???", {}, {}},
        {"still invalid", Act::None, 0, t0 + 2, false, {}, ClockText(t0 + 2), {}},
        {"still invalid, forced", Act::None, 0, t0 + 2, true, "???", ClockText(t0 + 2), {}},
        {"synchronised", Act::Sync, 0, t0 + 2, false, ClockText(t0 + 2), {}, false},
        {"a read 5 s behind: no highlight", Act::Read, -5, t0 + 3, true, ClockText(t0 - 2), ClockText(t0 + 3), {}},
        {"a read 6 s behind", Act::Read, -6, t0 + 3, true, ClockText(t0 - 3), ClockText(t0 + 3), true},
        {"controller time 0 shows ???", Act::Read, -(t0 + 3), t0 + 3, false, "???", {}, {}},
        {"an offset that would overflow", Act::Read, INT64_MAX - 1, t0 + 3, true, "???", ClockText(t0 + 3), {}},
    };
    CClockDisplay display;
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.what);
        if (s.act == Act::Read)
            display.SetRead(s.offset);
        else if (s.act == Act::Sync)
            display.SetSynced();
        const CClockDisplay::SChanges got = display.Update(s.now, s.force);
        EXPECT_EQ(got.controllerText, s.ctr);
        EXPECT_EQ(got.pcText, s.pc);
        EXPECT_EQ(got.highlight, s.highlight);
    }
    EXPECT_TRUE(display.Valid());
}

}  // namespace
