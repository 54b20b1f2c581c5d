/*
 * Turns the two zone record types into one-line text and into editor controls, and back. Both
 * records are first reduced to SZoneFields, their five shared bytes, so the text and the controls
 * mapping are written once. The way back uses a template over the record type. Only a mode zone
 * carries a mode, which maps to a list item through kTzModes and back. Nothing here touches
 * widgets or the controller.
 */
#include "TimeZoneView.h"

#include "NameTables.h"

#include <algorithm>
#include <cstdio>

namespace {

// The zone's days and times, the same five bytes in both records.
struct SZoneFields
{
    // In days, bit 0 is Monday through bit 6, Sunday.
    std::uint8_t days, beginHour, beginMinute, endHour, endMinute;
};

SZoneFields Fields(const bvt_time_zone& z)
{
    return {z.days, z.begin_hour, z.begin_minute, z.end_hour, z.end_minute};
}

SZoneFields Fields(const bvt_mode_time_zone& z)
{
    return {z.days, z.begin_hour, z.begin_minute, z.end_hour, z.end_minute};
}

std::string ZoneText(const SZoneFields& f)
{
    // Monday to Sunday.
    static const char* const kLetters[kWeekDays] = {"П", "В", "С", "Ч", "П", "С", "В"};
    std::string text;
    for (std::size_t day = 0; day < kWeekDays; ++day)
    {
        // Example: days 0x1F gives "П В С Ч П - - ".
        text += (f.days >> day) & 1 ? kLetters[day] : "-";
        text += ' ';
    }
    // A number above 99 prints in full; the buffer holds the largest.
    char times[32];
    // %.2u pads to at least two digits, so 8 prints "08" and 123 prints "123". Four three-digit
    // values with their separators take 17 characters.
    std::snprintf(times, sizeof times, "  %.2u:%.2u-%.2u:%.2u", unsigned{f.beginHour}, unsigned{f.beginMinute},
                  unsigned{f.endHour}, unsigned{f.endMinute});
    return text + times;
}

STzControls FieldsToControls(const SZoneFields& f)
{
    STzControls c;
    for (std::size_t day = 0; day < kWeekDays; ++day)
        c.days[day] = (f.days >> day) & 1;
    // Clamped to the spin's range: a stored 75 minutes shows as 59.
    c.beginHour = std::min<int>(f.beginHour, kMaxHour);
    c.beginMinute = std::min<int>(f.beginMinute, kMaxMinute);
    c.endHour = std::min<int>(f.endHour, kMaxHour);
    c.endMinute = std::min<int>(f.endMinute, kMaxMinute);
    return c;
}

template <class Zone>
void ControlsToFields(const STzControls& c, Zone& zone)
{
    // Example: days 0x85 with only Tuesday checked becomes 0x80 | 0x02 = 0x82.
    std::uint8_t days = zone.days & 0x80;
    for (std::size_t day = 0; day < kWeekDays; ++day)
        if (c.days[day])
            days |= static_cast<std::uint8_t>(1u << day);
    zone.days = days;
    zone.begin_hour = static_cast<std::uint8_t>(c.beginHour);
    zone.begin_minute = static_cast<std::uint8_t>(c.beginMinute);
    zone.end_hour = static_cast<std::uint8_t>(c.endHour);
    zone.end_minute = static_cast<std::uint8_t>(c.endMinute);
}

// The modes of the editor's list, item by item.
constexpr bvt_controller_mode kTzModes[kTzModeItems] = {BVT_CTR_MODE_INACTIVE, BVT_CTR_MODE_BLOCKING, BVT_CTR_MODE_FREE,
                                                        BVT_CTR_MODE_WAITING};

}  // namespace

std::string TimeZoneText(const bvt_time_zone& zone)
{
    return ZoneText(Fields(zone));
}

std::string TimeZoneText(const bvt_mode_time_zone& zone)
{
    return ZoneText(Fields(zone));
}

std::string TimeZoneRowText(std::size_t index, const bvt_time_zone& zone)
{
    // Index 0 gives "1  " followed by the zone text.
    return std::to_string(index + 1) + "  " + TimeZoneText(zone);
}

std::string ModeTimeZoneRowText(std::size_t index, const bvt_mode_time_zone& zone)
{
    return std::to_string(index + 1) + "  " + TimeZoneText(zone) + "  " + ControllerModeName(zone.mode);
}

std::string EmptyTimeZoneRowText(std::size_t index)
{
    return std::to_string(index + 1) + " _ _ _ _ _ _  __:__-__:__";
}

std::string ScheduleLinkMarkup(const bvt_time_zone& zone)
{
    // The text holds only letters, digits, blanks and ":-": nothing to escape.
    return "<a href=\"#1\">" + TimeZoneText(zone) + "</a>";
}

// Monday first, matching bit 0 of the days byte and the day checks.
const char* const kWeekDayNames[kWeekDays] = {"Понедельник", "Вторник", "Среда",      "Четверг",
                                              "Пятница",     "Суббота", "Воскресенье"};

const char* TzModeItemName(std::size_t item)
{
    // An item past the table gives an empty name instead of reading beyond kTzModes.
    return item < kTzModeItems ? ControllerModeName(kTzModes[item]) : "";
}

STzControls TzToControls(const bvt_time_zone& zone)
{
    return FieldsToControls(Fields(zone));
}

STzControls TzToControls(const bvt_mode_time_zone& zone)
{
    STzControls c = FieldsToControls(Fields(zone));
    // Modes 0 and 1 both show as item 0. Modes above 1 up to WAITING drop by one: mode 3 becomes
    // item 2, which kTzModes maps back to mode 3 on save.
    if (zone.mode <= BVT_CTR_MODE_NORMAL)
        c.modeItem = 0;
    else if (zone.mode <= BVT_CTR_MODE_WAITING)
        c.modeItem = static_cast<std::uint32_t>(zone.mode - 1);
    else
        c.modeItem = kNoTzModeItem;
    return c;
}

void ControlsToTz(const STzControls& controls, bvt_time_zone& zone)
{
    ControlsToFields(controls, zone);
}

void ControlsToTz(const STzControls& controls, bvt_mode_time_zone& zone)
{
    ControlsToFields(controls, zone);
    // kNoTzModeItem, or any item of 4 or more, leaves zone.mode as it was.
    if (controls.modeItem < kTzModeItems)
        zone.mode = kTzModes[controls.modeItem];
}

std::string TimeZoneEditorTitle(std::uint32_t index)
{
    // Unsigned arithmetic, as the index is kept.
    return "Временная зона " + std::to_string(static_cast<std::uint32_t>(index + 1u));
}
