// The controller models the emulator can play, by model number of the
// controller information record, with their model code byte.
#pragma once

#include <cstdint>

namespace emu::line {

struct ModelEntry
{
    int model;     // model number (1..22)
    uint8_t code;  // model code byte the controller reports
    const char* name;
    uint32_t bankSize;  // default key bank size in bytes
};

constexpr int kModelCount = 23;  // model 0 is "none"

// Entry for a model number; nullptr outside 1..22.
const ModelEntry* FindModel(int model);
// First model with this code (code 0x25 with a 64 KiB bank is model 4).
int ModelFromCode(uint8_t code, uint32_t bankSize);

// Electronic locks answer information, address and range requests on channel 48.
inline bool IsElectronicLockCode(uint8_t code)
{
    return code == 0x30 || code == 0x31;
}
// Model code 0x21 reads and writes memory with commands 4 and 5.
inline bool UsesOldMemoryCommands(uint8_t code)
{
    return code == 0x21;
}
// Models whose serial numbers are model code x 1000000 + n.
bool HasLongSerial(uint8_t code);
// Models that take a configuration image (command 13).
bool HasConfigImage(uint8_t code);

}  // namespace emu::line
