// What the controller window shows, worked out without widgets: its title,
// the connection status text, the texts of the extended-state panel, which
// controls a controller's capabilities show, and the mode drop-down's items.
// The window only moves these values into its widgets.
#pragma once

#include "bvtolva.h"

#include <array>
#include <cstdint>
#include <string>

// "Контроллер (#<address>): <model>[ с/н:<serial>][ прошивка:<version>][ <pass point>]".
std::string ControllerTitle(const bvt_controller_info& info);

// The extended-state panel: ten label texts and the entry texts for one
// state record, in panel order. The three numbers are formatted under the
// program's locale (its decimal separator).
constexpr std::size_t kExtAskRows = 10;
extern const char* const kExtAskLabels[kExtAskRows];
std::array<std::string, kExtAskRows> ExtAskTexts(const bvt_extask_params& params);

// Which of the capability-dependent controls the window shows, and whether
// the network address can be set through the converter.
struct SControllerControls
{
    bool fireSecurity = false;  // fire/security/alarm buttons, "Пожар...", "Охрана...", "Ext Ask"
    bool power = false;         // "Электро контроль...", power on/off
    bool config = false;        // reading and writing the configuration
    bool mode = false;          // the "Режим контроллера" frame
    bool setAddress = false;    // the address "Установить" button is sensitive
};
SControllerControls ControllerControls(std::uint32_t flags, bvt_converter_mode converterMode);

// The mode drop-down lists modes 1 to 4: item i is mode i + 1. A mode without
// an item gives kNoModeItem (no selection).
constexpr std::uint32_t kNoModeItem = 0xFFFFFFFF;
std::uint32_t ModeToItem(bvt_controller_mode mode);
// The mode to write for a selected item; false when nothing (or no known
// item) is selected, and then nothing is written.
bool ItemToMode(std::uint32_t item, bvt_controller_mode& mode);

// The highest network address a controller takes.
constexpr unsigned kMaxNetworkAddress = 254;
