// A controller time zone as the windows show it, worked out without widgets:
// its one-line text (the rows of the clock and time zones dialog, the
// power-control dialog's schedule link) and the time zone editor's mapping
// between a zone record and its controls.
#pragma once

#include "bvtolva.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// Day letters Monday to Sunday (a "-" for a clear day), each followed by a
// blank, then two blanks and "HH:MM-HH:MM" (at least two digits each):
// "П В С Ч П - -   08:00-18:30".
std::string TimeZoneText(const bvt_time_zone& zone);
std::string TimeZoneText(const bvt_mode_time_zone& zone);

// A row of the zone lists: the 1-based number, two blanks and the zone's
// text; a mode zone adds two blanks and its mode's name.
std::string TimeZoneRowText(std::size_t index, const bvt_time_zone& zone);
std::string ModeTimeZoneRowText(std::size_t index, const bvt_mode_time_zone& zone);
// What a row shows before anything was read: "1 _ _ _ _ _ _  __:__-__:__".
std::string EmptyTimeZoneRowText(std::size_t index);

// The power-control dialog's schedule link: the zone's text as the markup of
// a link.
std::string ScheduleLinkMarkup(const bvt_time_zone& zone);

// The time zone editor's controls.
constexpr std::size_t kWeekDays = 7;
extern const char* const kWeekDayNames[kWeekDays];
constexpr int kMaxHour = 23;
constexpr int kMaxMinute = 59;

// The editor's mode list: the names of modes 0, 2, 3 and 4 (a mode zone never
// switches to mode 1).
constexpr std::size_t kTzModeItems = 4;
const char* TzModeItemName(std::size_t item);
constexpr std::uint32_t kNoTzModeItem = 0xFFFFFFFF;  // no item selected

struct STzControls
{
    std::array<bool, kWeekDays> days{};  // Monday first
    int beginHour = 0;
    int beginMinute = 0;
    int endHour = 0;
    int endMinute = 0;
    std::uint32_t modeItem = 0;  // 0 for an ordinary zone
};

// Record to controls. Times beyond their spin's range show as its bound; a
// mode of 1 or below shows as item 0, a mode beyond the list selects nothing.
STzControls TzToControls(const bvt_time_zone& zone);
STzControls TzToControls(const bvt_mode_time_zone& zone);

// Controls to record: the day bits and the four times (each cut to a byte)
// replace the zone's; bit 7 of the days byte, which no control shows, keeps
// what the zone held, and so do the two extra bytes of an ordinary zone. A
// mode zone takes its mode from the selected item; with none selected it
// keeps its mode.
void ControlsToTz(const STzControls& controls, bvt_time_zone& zone);
void ControlsToTz(const STzControls& controls, bvt_mode_time_zone& zone);

// The editor's title for zone `index` (0-based): "Временная зона <index + 1>".
std::string TimeZoneEditorTitle(std::uint32_t index);
