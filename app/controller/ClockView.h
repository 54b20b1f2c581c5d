// The clock half of the clock and time zones dialog without widgets: what its
// two entries show and when the controller's time is highlighted, from the
// clock offsets the dialog reads and the computer's time on each tick.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// Local time as "%d.%m.%Y %H:%M:%S"; "???" when it cannot be shown.
std::string ClockText(std::time_t t);

// The offset the library reports for a controller clock without a valid date.
constexpr std::int64_t kNoValidClock = INT64_MAX;

// A controller clock is shown highlighted when it is more than this many
// seconds away from the computer's.
constexpr std::int64_t kClockTolerance = 5;
bool ClockOffsetOver(std::int64_t offset);

// The state behind the two entries. Each entry is rewritten only when its
// second changed or a redraw is forced, the highlight only when it changes.
class CClockDisplay
{
public:
    struct SChanges
    {
        std::optional<std::string> controllerText;  // new text of the controller-time entry
        std::optional<std::string> pcText;          // new text of the computer-time entry
        std::optional<bool> highlight;              // the highlight switched on or off
    };

    // A successful clock read (kNoValidClock: the clock holds no valid date,
    // and the last valid offset is kept).
    void SetRead(std::int64_t offset);
    // A successful synchronisation: valid, offset 0.
    void SetSynced();

    SChanges Update(std::time_t now, bool force);

    bool Valid() const { return m_ClockValid; }
    std::int64_t Offset() const { return m_ClockOffset; }

private:
    bool m_ClockValid = false;
    std::int64_t m_ClockOffset = 0;
    std::time_t m_ShownCtrTime = 0;  // 0: "???" (or nothing yet)
    std::time_t m_ShownPcTime = 0;
    bool m_ClockFilled = false;
};

// Ticks of the dialog's 333 ms timer between two clock reads: the controller
// is read on every 15th tick, the ticks between only redraw.
constexpr int kTicksPerClockRead = 15;
