/*
 * Fills an emulated controller with plausible settings, keys and an event history by feeding text
 * settings through ApplySetting and calling the controller's event methods. ApplyLivedIn applies
 * each kLivedIn line whose capability the controller has and can add a fixed set of keys.
 * AddLivedInEvents then reads back which key cells are filled so that passage events name real
 * keys; run before any keys exist, its passages carry no cell. LivedInHelp describes the same
 * presets for the user.
 */
#include "emu/line/Presets.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include "emu/line/ControllerSettings.h"

namespace emu::line {

namespace {

struct Preset
{
    const char* setting;
    uint32_t needs;  // capability the setting needs, 0 for none
};

const Preset kLivedIn[] = {
    {"ext 123 22 149 0x04", 0},  // 12.3 V, 22 degrees, 2.98 V, door locked
    {"fire 0x01 57", 0},
    {"security 0x05 30", 0},
    {"zone 0 0 0x1F 0800 1800", 0},  // working days
    {"zone 0 1 0x60 1000 1600", 0},  // the weekend
    {"zone 1 0 0x1F 0800 1800", 0},
    {"zone 1 1 0x60 1000 1600", 0},
    {"power 0x03 30", cap::kPowerControl},
    {"zone 0 6 0x7F 0700 2200", cap::kPowerControl},
};

// Keys per bank, and their flags, access masks and types in turn.
constexpr int kKeysPerBank[2] = {5, 3};
// Indexed by cell number, so bank 1's three keys use the first three entries.
constexpr uint8_t kKeyFlags[] = {0x00, 0x00, 0x20, 0x00, 0x00};
constexpr uint8_t kKeyAccess[] = {0xFF, 0x01, 0x03, 0x7F, 0x0F};
constexpr uint8_t kKeyTypes[] = {0, 1, 2, 0, 0};

// The text is split on spaces, with 16 passed as the limit; the first word names the setting and
// the rest are its arguments.
void ApplyPresetLine(EmulatedController& ctr, const std::string& text)
{
    std::vector<std::string> words = SplitArgs(text, ' ', 16);
    ApplySetting(ctr, words[0], {words.begin() + 1, words.end()});
}

// Key numbers differ by bank, cell and controller; the first three bytes
// alone are unique, for 4-byte cells.
std::string KeyNumberText(int serial, int bank, int cell)
{
    // For serial 0x1234, bank 1, cell 2 the first byte is 0x01 + 2 + 0x10 = 0x13, giving
    // 1334122A0000, with the serial's low byte before its high one.
    char text[32];
    std::snprintf(text, sizeof text, "%02X%02X%02X2A0000", 0x01 + cell + 0x10 * bank, serial & 0xFF,
                  (serial >> 8) & 0xFF);
    return text;
}

// The cells in use in a bank, up to `max` of them.
std::vector<int> KeysInUse(EmulatedController& ctr, uint8_t bank, size_t max)
{
    std::vector<int> cells;
    const uint32_t n = ctr.KeysPerBank();
    for (uint32_t i = 0; i < n && cells.size() < max; ++i)
    {
        auto cell = ctr.KeyCell(bank, i);
        // A cell filled entirely with 0x55 counts as empty.
        if (!std::all_of(cell.begin(), cell.end(), [](uint8_t b) { return b == 0x55; }))
            cells.push_back(static_cast<int>(i));
    }
    return cells;
}

std::array<uint8_t, 6> NumberInCell(EmulatedController& ctr, uint8_t bank, int cell)
{
    std::array<uint8_t, 6> number{};
    auto bytes = ctr.KeyCell(bank, static_cast<uint32_t>(cell));
    const bool reversed = ctr.Config().caps & cap::kReversedKeys;
    // Eight-byte cells hold a six-byte number and others a three-byte one; with kReversedKeys the
    // bytes are read backwards from the end of that span.
    const size_t n = ctr.CellSize() == 8 ? 6 : 3;
    for (size_t i = 0; i < n; ++i)
        number[i] = bytes[reversed ? n - 1 - i : i];
    return number;
}

}  // namespace

void ApplyLivedIn(EmulatedController& ctr, bool withKeys)
{
    const uint32_t caps = ctr.Config().caps;
    for (const Preset& p : kLivedIn)
        if ((caps & p.needs) == p.needs)
            ApplyPresetLine(ctr, p.setting);
    if (!withKeys)
        return;
    for (int bank = 0; bank < 2; ++bank)
    {
        for (int cell = 0; cell < kKeysPerBank[bank]; ++cell)
        {
            std::ostringstream key;
            key << "key " << bank << " " << cell << " " << KeyNumberText(ctr.Serial(), bank, cell) << " "
                << int(kKeyFlags[cell]) << " " << int(kKeyAccess[cell]) << " " << int(kKeyTypes[cell]);
            ApplyPresetLine(ctr, key.str());
        }
    }
}

void AddLivedInEvents(EmulatedController& ctr, int count)
{
    constexpr uint8_t kRestart = 20, kPower = 21, kKeyFound = 4, kPassed = 16, kButton = 0, kUnknownKey = 2,
                      kDoorOpened = 32, kDoorClosed = 34;
    // Up to eight filled cells per bank, read now so that keys set earlier are included.
    const std::vector<int> keys[2] = {KeysInUse(ctr, 0, 8), KeysInUse(ctr, 1, 8)};
    size_t turn[2] = {0, 0};
    int lastBank = -1, lastCell = -1;
    auto passage = [&](uint8_t code, int bank, bool again, std::chrono::seconds ago) {
        const auto& cells = keys[bank];
        // Key found takes the bank's next cell in turn and passed (again) repeats it, so each
        // found and passed pair names one key; with no cells the event has cell -1 and leaves the
        // last key unchanged.
        int cell = cells.empty() ? -1 : cells[(again ? turn[bank] - 1 : turn[bank]++) % cells.size()];
        ctr.AddPassageEvent(code, bank == 1, static_cast<uint8_t>(bank), cell, ago);
        if (cell >= 0)
        {
            lastBank = bank;
            lastCell = cell;
        }
    };
    for (int i = 0; i < count; ++i)
    {
        // Events are 137 s apart, and the last one is 137 s before now: with count 3 they lie 411,
        // 274 and 137 s back.
        const std::chrono::seconds ago((count - i) * 137);
        // A fixed cycle of ten events, so each passed event directly follows the key found it
        // repeats.
        switch (i % 10)
        {
        case 0: ctr.AddEvent(kRestart, 0, 0, ago); break;
        case 1: ctr.AddEvent(kPower, 1, 0, ago); break;
        case 2: passage(kKeyFound, 0, false, ago); break;
        case 3: passage(kPassed, 0, true, ago); break;
        case 4: passage(kKeyFound, 1, false, ago); break;
        case 5: passage(kPassed, 1, true, ago); break;
        case 6: ctr.AddPassageEvent(kButton, true, 1, -1, ago); break;
        case 7:
            ctr.AddPassageEvent(kUnknownKey, false, 0, -1, ago);
            ctr.AddKeyNumberEvent({0xDE, 0xAD, 0x42, 0x2A, 0, 0});
            break;
        case 8: ctr.AddPassageEvent(kDoorOpened, false, 0, -1, ago); break;
        case 9: ctr.AddPassageEvent(kDoorClosed, false, 0, -1, ago); break;
        }
    }
    // With fewer than three events, or no filled cells, the last key is not set.
    if (lastCell >= 0)
        ctr.SetLastKey(NumberInCell(ctr, static_cast<uint8_t>(lastBank), lastCell));
}

// Only the settings list is generated from kLivedIn; the key and event text is written by hand and
// must be kept in step with the key tables and AddLivedInEvents.
std::string LivedInHelp()
{
    std::ostringstream out;
    out << "  Unless the SPEC says otherwise a controller starts lived in:\n";
    for (const Preset& p : kLivedIn)
        out << "    " << p.setting << (p.needs ? "    (with power control)" : "") << "\n";
    out << "    keys: cells 0-4 of bank 0 and 0-2 of bank 1, numbers NN SS ss 2A 00 00 (NN = 01 + cell +\n"
           "      10 x bank, SSss the serial number's low bytes), types 0, 1, 2, 0, 0, access FF 01 03 7F 0F\n"
           "      (a keys= setting replaces them)\n"
        << "    " << kLivedInEvents
        << " events (events=N to change, 0 for none) a couple of minutes apart up to\n"
           "      now: restart, power on, key found and passed on entry and on exit, exit button,\n"
           "      unknown key with its number, door opened and closed; the last key is the last\n"
           "      passage's. Events named in SPEC come after these.\n";
    return out.str();
}

}  // namespace emu::line
