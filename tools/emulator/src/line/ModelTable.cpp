/*
 * Maps model numbers to a fixed table of entries, each holding a hardware code, a display name and
 * a size, and answers yes-or-no questions about hardware codes. The table is indexed by model
 * number, and entry 0 is left blank to stand for an unknown model.
 */
#include "emu/line/ModelTable.h"

namespace emu::line {

namespace {

constexpr ModelEntry kModels[kModelCount] = {
    {0, 0x00, "", 0},
    {1, 0x21, "Vosk 2000", 0x4000},
    {2, 0x24, "Corvix-II Net", 0x8000},
    {3, 0x25, "Q-4T Net", 0x8000},
    {4, 0x25, "Q-4T Net 8k", 0x10000},
    {5, 0x2F, "Q-4T Net 16k", 0x10000},
    {6, 0x26, "Corvix-III Net", 0x8000},
    {7, 0x27, "Tolva Net", 0x8000},
    {8, 0x28, "Q-4T Web", 0x10000},
    {9, 0x29, "Corvix II Wi-Fi", 0x8000},
    {10, 0x30, "Ferramox EHT net", 0x4000},
    {11, 0x31, "K-4 EHT Net", 0x4000},
    {12, 0x2A, "Corvix-VI NFC Net 8k", 0x10000},
    {13, 0x2B, "Corvix-VI EHK Net 2k", 0x4000},
    {14, 0x2C, "Corvix VI Wi-Fi", 0x8000},
    {15, 0x2D, "Q-4T Web BT", 0x10000},
    {16, 0x2E, "Q-4T Wi-Fi", 0x10000},
    {17, 0x19, "Corvix-II EH Web", 0x8000},
    {18, 0x1C, "Corvix-VI EH Web", 0x8000},
    {19, 0x1E, "Q-4T Web mini", 0x8000},
    {20, 0x11, "Corvix VI NFC WiFi", 0x8000},
    {21, 0x22, "RD K-3 EH K Relay", 0x4000},
    {22, 0x23, "RD K-3 EH K", 0x4000},
};

}  // namespace

// Valid numbers run from 1 to kModelCount - 1, so entry 0 is never returned.
const ModelEntry* FindModel(int model)
{
    if (model < 1 || model >= kModelCount)
        return nullptr;
    return &kModels[model];
}

int ModelFromCode(uint8_t code, uint32_t bankSize)
{
    // Code 0x25 is shared by models 3 and 4, which are told apart by a bank size of 0x10000; other
    // codes give the first model listed with them, or 0 if none matches.
    if (code == 0x25)
        return bankSize == 0x10000 ? 4 : 3;
    for (int m = 1; m < kModelCount; ++m)
    {
        if (kModels[m].code == code)
            return m;
    }
    return 0;
}

// A code not in the list, 0 included, gives false.
bool HasLongSerial(uint8_t code)
{
    switch (code)
    {
    case 0x11:
    case 0x19:
    case 0x1C:
    case 0x1E:
    case 0x28:
    case 0x29:
    case 0x2C:
    case 0x2D:
    case 0x2E: return true;
    default: return false;
    }
}

bool HasConfigImage(uint8_t code)
{
    switch (code)
    {
    case 0x25:
    case 0x28:
    case 0x29:
    case 0x2B:
    case 0x2C:
    case 0x2D:
    case 0x2E:
    case 0x2F: return true;
    default: return false;
    }
}

}  // namespace emu::line
