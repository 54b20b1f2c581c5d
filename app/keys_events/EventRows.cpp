/*
 * Turns raw ring events into row values through the library's decoders, chosen by the decoded
 * format, and into the texts of the columns. A time without a year is placed by trying the present
 * year and the ones before it, until the date exists and is not too far ahead. The ring helpers
 * map reported indexes into the ring and measure spans across its end.
 */
#include "EventRows.h"

#include "AppUtils.h"
#include "BvtBinding.h"
#include "NameTables.h"

#include <algorithm>
#include <charconv>

namespace {

// An event dated this far (30 days less a second) or more after the present
// time was recorded in an earlier year: the controller keeps no year, and its
// clock may run ahead of the computer's by less than that.
constexpr std::time_t kAheadLimit = 2591999;
// 29 February comes back within eight years (1896 to 1904 skips 1900).
constexpr int kLeapSearchYears = 8;

// The month is 1 to 12 here, since EventTime checks it before calling; only February depends on
// the year.
unsigned DaysInMonth(unsigned month, unsigned year)
{
    static const unsigned char kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Twenty-four characters hold the digits of any 64-bit value. to_chars writes no terminator, so
// the end pointer bounds the string.
std::string Decimal(std::uint64_t value)
{
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// "0x" and lower-case digits; zero alone is "0".
std::string FlagsText(std::uint8_t flags)
{
    if (flags == 0)
        return "0";
    // At most two hex digits: flags 10 give "0xa".
    char text[8];
    const auto end = std::to_chars(text, text + sizeof text, flags, 16).ptr;
    return "0x" + std::string(text, end);
}

// Each piece ends in "; " so the state words run straight into the flags part.
std::string OnOff(bool on, const char* onText, const char* offText)
{
    return std::string(on ? onText : offText) + "; ";
}

}  // namespace

SDecodedEvent DecodeEvent(bvt_handle controller, std::uint64_t index, std::uint64_t raw, std::time_t now,
                          std::uint64_t keyCapacity)
{
    // numberKnown starts false; each path that needs no key read sets it true.
    SDecodedEvent e;
    SEventFields& f = e.fields;
    f.m_Index = index;
    // The controller's ring starts out erased, one way or the other: such a
    // slot would decode as a door opened from inside.
    if (raw == 0 || raw == ~std::uint64_t{0})
    {
        f.m_Empty = true;
        e.numberKnown = true;
        return e;
    }
    bvt::BVTCheck(bvt_controller_decode_event_type(controller, &raw, &f.m_Format, &f.m_Type));
    bvt_controller_time time{};
    switch (f.m_Format)
    {
    case BVT_EVENT_FORMAT_PASSAGE:
    {
        std::uint8_t bank = 0;
        // Stays -1 when the passage names no key cell: the row then counts as known, with no
        // number and no details.
        std::int64_t position = -1;
        bvt::BVTCheck(bvt_controller_decode_passage_event(controller, &raw, &time, &f.m_Direction, &bank, &position));
        if (position < 0)
        {
            e.numberKnown = true;
        }
        else
        {
            f.m_KeyBank = bank;
            f.m_KeyPos = position;
            // A cell past the bank cannot be read: the row shows no key.
            e.numberKnown = static_cast<std::uint64_t>(position) >= keyCapacity;
        }
        break;
    }
    case BVT_EVENT_FORMAT_TIME: bvt::BVTCheck(bvt_controller_decode_time_event(controller, &raw, &time)); break;
    case BVT_EVENT_FORMAT_MODE:
        bvt::BVTCheck(
            bvt_controller_decode_controller_mode_event(controller, &raw, &time, &f.m_Mode, &f.m_Flags, &f.m_Trigger));
        break;
    case BVT_EVENT_FORMAT_STATE:
        bvt::BVTCheck(bvt_controller_decode_state_event(controller, &raw, &time, &f.m_Flags, &f.m_Trigger));
        break;
    case BVT_EVENT_FORMAT_KEY_NUMBER:
    {
        bvt_key_number number{};
        bvt::BVTCheck(bvt_controller_decode_key_number(controller, &raw, &number));
        e.number = MyKeyNumber(number, 0);
        e.numberKnown = true;
        break;
    }
    // Formats without a decoder here keep a zeroed time, whose month 0 makes EventTime return 0.
    default: break;
    }
    f.m_Time = EventTime(time, now);
    return e;
}

std::string EventTypeText(const SEventFields& event)
{
    return event.m_Empty ? "Пусто" : EventTypeName(event.m_Type);
}

bool NeedsKeyRead(const SDecodedEvent& event)
{
    return event.fields.m_Format == BVT_EVENT_FORMAT_PASSAGE && !event.numberKnown;
}

std::time_t EventTime(const bvt_controller_time& time, std::time_t now)
{
    if (time.month == 0)
        return 0;
    if (time.month > 12 || time.day == 0 || time.day > 31 || time.hour > 23 || time.minute > 59 || time.second > 59)
        return 0;
    std::tm present{};
    if (!localtime_r(&now, &present))
        return 0;
    const int presentYear = present.tm_year + 1900;
    // Each year back is a date of its own, made anew: taking a year's worth of
    // seconds off would land a day off around 29 February.
    for (int year = presentYear; year >= presentYear - kLeapSearchYears; --year)
    {
        if (time.day > DaysInMonth(time.month, static_cast<unsigned>(year)))
            continue;
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = time.month - 1;
        local.tm_mday = time.day;
        local.tm_hour = time.hour;
        local.tm_min = time.minute;
        local.tm_sec = time.second;
        // -1 lets mktime decide whether summer time applies.
        local.tm_isdst = -1;
        const std::time_t t = std::mktime(&local);
        // 0 is the row's mark for no time, so a date landing on it is refused too.
        if (t == -1 || t == 0)
            return 0;
        // A past date gives a negative difference and is always taken.
        if (t - now < kAheadLimit)
            return t;
    }
    return 0;
}

std::string EventTimeText(std::time_t time)
{
    if (time == 0)
        return {};
    std::tm local{};
    if (!localtime_r(&time, &local))
        return {};
    char text[64];
    // strftime returns 0 when the text does not fit, which leaves the string empty.
    const std::size_t n = std::strftime(text, sizeof text, "%d-%m-%Y %H:%M:%S", &local);
    return std::string(text, n);
}

std::string EventKeyText(const MyKeyNumber& number, bool known, bool emMarine)
{
    return known ? KeyNumberText(number, emMarine) : std::string();
}

std::string EventDetailsText(const SEventFields& event)
{
    // Built for every event but used only by mode and state events.
    const std::string flagsAndTrigger = "Флаги: " + FlagsText(event.m_Flags) + ", триггер: " + Decimal(event.m_Trigger);
    switch (event.m_Format)
    {
    case BVT_EVENT_FORMAT_MODE: return std::string(ControllerModeName(event.m_Mode)) + "; " + flagsAndTrigger;
    case BVT_EVENT_FORMAT_STATE:
    {
        std::string text;
        // Bit 0 picks the on or off words of each state type; security also reads bit 1.
        const bool bit0 = event.m_Flags & 1;
        switch (event.m_Type)
        {
        case BVT_EVENT_FIRE: text = OnOff(bit0, "Пожарный режим включен", "Пожарный режим выключен"); break;
        case BVT_EVENT_SECURITY:
            text = OnOff(bit0, "Охранный режим включен", "Охранный режим выключен") +
                   OnOff(event.m_Flags & 2, "Тревога включена", "Тревога выключена");
            break;
        case BVT_EVENT_POWER_CONTROL: text = OnOff(bit0, "Питание включено", "Питание выключено"); break;
        default: break;
        }
        return text + flagsAndTrigger;
    }
    case BVT_EVENT_FORMAT_PASSAGE:
        if (event.m_KeyPos == -1)
            return {};
        return "Позиция ключа " + std::to_string(event.m_KeyPos) + " (банк " + Decimal(event.m_KeyBank) + ")";
    default: return {};
    }
}

// The write pointer is tested first, so when both pointers name the same row it is marked
// "write_idx".
const char* PointerClass(std::uint64_t index, std::int64_t writeIdx, std::int64_t readIdx)
{
    if (writeIdx >= 0 && index == static_cast<std::uint64_t>(writeIdx))
        return "write_idx";
    if (readIdx >= 0 && index == static_cast<std::uint64_t>(readIdx))
        return "read_idx";
    return nullptr;
}

MyKeyNumber NumberOfKeyRecord(const bvt_key& key)
{
    MyKeyNumber number(key);
    // The erased flag alone decides whether the number counts as none.
    number.m_NoNumber = key.erased ? 1 : 0;
    return number;
}

std::int64_t RingIndexOrNone(std::int64_t index, std::uint64_t capacity)
{
    // With capacity 100, 99 stays 99, while 100 and -1 become -1; a zero capacity turns every
    // index into -1.
    return index >= 0 && static_cast<std::uint64_t>(index) < capacity ? index : -1;
}

std::uint64_t NextRingIndex(std::uint64_t index, std::uint64_t capacity)
{
    // 99 of 100 wraps to 0; with a zero capacity the result is always 0.
    return index + 1 >= capacity ? 0 : index + 1;
}

std::optional<SEventSpan> NewEventsSpan(std::int64_t readIdx, std::int64_t writeIdx, std::uint64_t capacity)
{
    const std::int64_t r = RingIndexOrNone(readIdx, capacity);
    const std::int64_t w = RingIndexOrNone(writeIdx, capacity);
    if (r < 0 || w < 0)
        return std::nullopt;
    const auto first = static_cast<std::uint64_t>(r);
    auto end = static_cast<std::uint64_t>(w);
    // A write pointer behind the read pointer means the span wraps: read 95, write 5 and capacity
    // 100 give 10 events from 95. Equal pointers give 0.
    if (end < first)
        end += capacity;
    return SEventSpan{first, end - first};
}

SEventSpan MonitorSpan(std::int64_t& next, std::int64_t write, std::uint64_t capacity)
{
    const std::int64_t w = RingIndexOrNone(write, capacity);
    if (w < 0)
        return {};
    // Without a valid place to follow from, the monitor takes the write pointer as its start, and
    // later calls read from there.
    if (RingIndexOrNone(next, capacity) < 0)
    {
        next = w;
        return {};
    }
    const auto first = static_cast<std::uint64_t>(next);
    auto end = static_cast<std::uint64_t>(w);
    // The same wrap as in NewEventsSpan.
    if (end < first)
        end += capacity;
    return {first, end - first};
}

std::uint64_t KeyWindowCount(std::uint64_t position, std::uint64_t keyCapacity, bool fourByteCells)
{
    if (position >= keyCapacity)
        return 0;
    // Capacity 100 and position 97, without four-byte cells: min(6, 3) gives 3.
    return std::min<std::uint64_t>(fourByteCells ? 12 : 6, keyCapacity - position);
}
