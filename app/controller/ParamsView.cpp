/*
 * Turns a controller's capability flags into the controls the lock and schedule dialogs show,
 * converts lock times between the spin buttons' seconds and the controller's tenths, and merges
 * the check buttons' bits into a flags byte read from the controller. The functions depend only on
 * their arguments and on the constant check tables defined here.
 */
#include "ParamsView.h"

#include "ControllerCaps.h"

#include <cmath>

SLockControls LockControls(std::uint32_t flags)
{
    SLockControls c;
    // Two directions only when the exit-bank flag is set; otherwise one column serves both entry
    // and exit.
    c.bankCount = ctrcap::Has(flags, BVT_CTR_FLAG_EXIT_BANK) ? 2 : 1;
    c.bigTime = ctrcap::Has(flags, BVT_CTR_FLAG_WIDE_LOCK_TIMES);
    c.antipassback = ctrcap::Has(flags, BVT_CTR_FLAG_ANTIPASSBACK);
    c.emergency = ctrcap::Has(flags, BVT_CTR_FLAG_EMERGENCY);
    return c;
}

const char* LockEntryTitle(unsigned bankCount)
{
    return bankCount == 2 ? "Вход" : "Вход и выход";
}

double LockTimeUpper(bool big)
{
    return TenthsToSeconds(big ? kBigLockTenths : kNormalLockTenths);
}

double TenthsToSeconds(std::uint16_t tenths)
{
    return tenths / 10.0;
}

std::uint16_t SecondsToTenths(double seconds)
{
    // Rounding rather than truncating: 0.7999 s gives 7.999, rounded to 8; 7000 s gives 70000,
    // clamped to 65535; -1 s gives 0.
    const double tenths = std::round(seconds * 10.0);
    if (!(tenths > 0.0))  // NaN too
        return 0;
    if (tenths >= kBigLockTenths)
        return kBigLockTenths;
    return static_cast<std::uint16_t>(tenths);
}

SScheduleControls ScheduleControls(std::uint32_t flags)
{
    SScheduleControls c;
    c.exitZones = ctrcap::Has(flags, BVT_CTR_FLAG_EXIT_BANK | BVT_CTR_FLAG_BANK1_ZONES_IN_0);
    c.modeZones = ctrcap::Has(flags, BVT_CTR_FLAG_MODE);
    return c;
}

const char* ScheduleEntryTitle(bool exitZones)
{
    return exitZones ? "Вход" : "Вход и выход";
}

std::uint8_t MergeFlags(std::uint8_t read, std::uint8_t shownMask, std::uint8_t checked)
{
    // Example: read 0xF5, shownMask 0x03, checked 0x02 gives (0xF5 & 0xFC) | 0x02 = 0xF6, so the
    // hidden bits 0xF4 keep the value they were read with.
    return static_cast<std::uint8_t>((read & ~shownMask) | (checked & shownMask));
}

const SFlagCheck kFireChecks[2] = {{0x01, "Внешний сигнал"}, {0x02, "Температурный датчик"}};

const SFlagCheck kSecurityChecks[3] = {
    {0x01, "Охранный шлейф"}, {0x02, "Снятие крышки контроллера"}, {0x04, "Контроль вскрытия двери"}};

const SFlagCheck kEcChecks[6] = {
    {kEcEnabled, "Активировать управление питанием"},
    {0x04, "Внешний контрольный считыватель"},
    {0x20, "Не блокировать функцию открывания двери ключом"},
    {0x10, "По датчику двери выключать немедленно при выходе из комнаты"},
    {0x08, "Включение питания нулевым уровнем"},
    {kEcSchedule, "Использовать расписание временной зоны #7"},
};

SEcSensitivity EcSensitivity(std::uint8_t flags)
{
    SEcSensitivity s;
    s.options = (flags & kEcEnabled) != 0;
    // The link needs both bits: flags 0x03 makes it sensitive, while 0x02 alone does not, because
    // the master switch is off.
    s.link = (flags & (kEcEnabled | kEcSchedule)) == (kEcEnabled | kEcSchedule);
    return s;
}
