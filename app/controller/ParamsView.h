// The parameter dialogs' rules without widgets: which controls a controller's
// capabilities show, lock times between the spin buttons' seconds and the
// controller's tenths, and the flag bytes behind the check buttons.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- lock dialog

struct SLockControls
{
    unsigned bankCount = 1;  // directions: 2 with an exit bank (entry and exit)
    bool bigTime = false;    // the big-time switches
    bool antipassback = false;
    bool emergency = false;  // the old emergency-open switch
};
SLockControls LockControls(std::uint32_t flags);

// Heading of the entry column: "Вход", or "Вход и выход" for a controller
// with one direction.
const char* LockEntryTitle(unsigned bankCount);

// Lock times are stored in tenths of a second: 0..255 in the normal range,
// 0..65535 in the big one. The spin buttons show seconds with one decimal.
constexpr std::uint16_t kNormalLockTenths = 255;
constexpr std::uint16_t kBigLockTenths = 65535;
double LockTimeUpper(bool big);
double TenthsToSeconds(std::uint16_t tenths);
// The nearest tenth: a spin stepped by 0.1 holds 0.7999... for the 0.8 it
// shows, and that must be stored as 8. Kept within 0..65535.
std::uint16_t SecondsToTenths(double seconds);
// "По умолчанию": 0.3 s opening, no control times, big time off.
constexpr std::uint16_t kDefaultLockTimes[3] = {3, 0, 0};

// ---- clock and time zones dialog

struct SScheduleControls
{
    bool exitZones = false;  // the exit bank's zones (an exit bank, or its zones kept in bank 0)
    bool modeZones = false;  // the two mode time zones
};
SScheduleControls ScheduleControls(std::uint32_t flags);
// Heading of the entry bank's zones: "Вход", or "Вход и выход" without exit zones.
const char* ScheduleEntryTitle(bool exitZones);

// ---- flag bytes behind check buttons

// One check button and the bit it shows.
struct SFlagCheck
{
    std::uint8_t bit;
    const char* text;
};

// The flags byte to write: the shown bits as the check buttons have them
// (`checked` holds one bit per shown check), every other bit as it was read.
std::uint8_t MergeFlags(std::uint8_t read, std::uint8_t shownMask, std::uint8_t checked);
// The mask of the bits a list of checks shows.
template <std::size_t N>
constexpr std::uint8_t FlagMask(const SFlagCheck (&checks)[N])
{
    std::uint8_t mask = 0;
    for (const SFlagCheck& c : checks)
        mask = static_cast<std::uint8_t>(mask | c.bit);
    return mask;
}

extern const SFlagCheck kFireChecks[2];
extern const SFlagCheck kSecurityChecks[3];
// The power-control flags in the dialog's order, top to bottom.
extern const SFlagCheck kEcChecks[6];
constexpr std::uint8_t kEcEnabled = 0x01;   // the master switch
constexpr std::uint8_t kEcSchedule = 0x02;  // the schedule of time zone 7

// The power-control dialog: the options under the master switch are
// sensitive while it is on, the schedule link while the schedule is used too.
struct SEcSensitivity
{
    bool options = false;
    bool link = false;
};
SEcSensitivity EcSensitivity(std::uint8_t flags);

// Power control lives in zone 7 of the entry bank.
constexpr std::uint8_t kEcZoneBank = 0;
constexpr std::uint32_t kEcZoneIndex = 6;
