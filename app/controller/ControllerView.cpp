/*
 * Turns controller data from the library into what the controller window shows: the title, the
 * entries of the extended-state panel, which capability-dependent controls appear, and the mapping
 * between the mode drop-down's items and controller modes. No widget is touched here; the window
 * copies the results into its own.
 */
#include "ControllerView.h"

#include "BvtTexts.h"
#include "ControllerCaps.h"
#include "NameTables.h"

#include <cstdio>

namespace {

const char* Flag(std::uint8_t state, int bit, const char* set, const char* clear)
{
    // One bit of the state byte picks the text: for state 0x05 and bit 2, (0x05 >> 2) & 1 is 1, so
    // the set text is returned.
    return (state >> bit) & 1 ? set : clear;
}

const char* Active(std::uint8_t state, int bit)
{
    return Flag(state, bit, "Активно", "Неактивно");
}

// The program's locale decides the decimal separator, as everywhere on screen.
template <class... Args>
std::string Format(const char* format, Args... args)
{
    // snprintf cuts the text to 63 bytes and always ends it, and the formats used below stay well
    // within that.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

}  // namespace

std::string ControllerTitle(const bvt_controller_info& info)
{
    std::string title = "Контроллер (#" + std::to_string(info.address) + "): ";
    title += bvt::ControllerModelName(info.model);
    // A serial of -1, a firmware version of 0 and a pass point of 0 each leave their part out of
    // the title.
    if (info.serial_number != -1)
        title += " с/н:" + std::to_string(info.serial_number);
    if (info.firmware_version != 0)
        title += " прошивка:" + bvt::VersionToStr(info.firmware_version);
    if (info.pass_point != 0)
    {
        title += ' ';
        title += PassPointTypeName(info.pass_point);
    }
    return title;
}

const char* const kExtAskLabels[kExtAskRows] = {
    "Дверь:",
    "Кнопка:",
    "Блокировка двери:",
    "Охрана:",
    "Режим контроллера:",
    "Пожар:",
    "Аварийное открывание:",
    "Питание 12 В",
    "Питание CR2032:",
    "Температура:",
};

std::array<std::string, kExtAskRows> ExtAskTexts(const bvt_extask_params& params)
{
    const std::uint8_t s = params.state;
    // The entries use bits 0, 1, 2, 3, 6 and 7 of the state byte, and the mode row comes from
    // params.mode. Supply voltage is in tenths (123 gives "12.3 В"), battery voltage in fiftieths
    // (150 gives "3.00 В"), and temperature is offset by 64 (89 gives "25° C"). A zero battery or
    // temperature reading shows "-----".
    return {
        Flag(s, 0, "Open", "Closed"),
        Flag(s, 1, "Нажата", "Не нажата"),
        Active(s, 2),
        Active(s, 3),
        ControllerModeName(params.mode),
        Active(s, 6),
        Active(s, 7),
        Format("%.1f В", params.supply_voltage / 10.0),
        params.battery_voltage == 0 ? "-----" : Format("%.2f В", params.battery_voltage / 50.0),
        params.temperature == 0 ? "-----" : Format("%d° C", static_cast<int>(params.temperature) - 64),
    };
}

SControllerControls ControllerControls(std::uint32_t flags, bvt_converter_mode converterMode)
{
    SControllerControls c;
    c.fireSecurity = ctrcap::Has(flags, BVT_CTR_FLAG_FIRE_SECURITY);
    c.power = ctrcap::Has(flags, BVT_CTR_FLAG_POWER_CONTROL);
    c.config = ctrcap::Has(flags, BVT_CTR_FLAG_CONFIG);
    c.mode = ctrcap::Has(flags, BVT_CTR_FLAG_MODE);
    // The address can be set only while the converter is in normal mode.
    c.setAddress = converterMode == BVT_CVT_MODE_NORMAL;
    return c;
}

std::uint32_t ModeToItem(bvt_controller_mode mode)
{
    // Modes 1 to 4 map to items 0 to 3, so mode 3 gives item 2, and every other mode gives
    // kNoModeItem.
    return mode >= 1 && mode <= 4 ? static_cast<std::uint32_t>(mode - 1) : kNoModeItem;
}

bool ItemToMode(std::uint32_t item, bvt_controller_mode& mode)
{
    // Any item above 3, kNoModeItem (0xFFFFFFFF) among them, is refused.
    if (item > 3)
        return false;
    mode = static_cast<bvt_controller_mode>(item + 1);
    return true;
}
