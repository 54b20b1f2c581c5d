// Controller firmware image files, read from the end (all numbers
// little-endian, N the file size):
//
//   N-4        4  T, size of the programming block, these 4 bytes included
//   N-T        T  programming block (what the library sends to the controller)
//   N-T-4      4  D, size of the description block, these 4 bytes included
//   N-T-D      D  description block:
//                   0  controller type      1  major   2  minor
//                   3  number of lines      4  (4 bytes not read)
//                   8  four serial-number ranges, 16-bit first and last each
//                  24  lines: 16-bit length n, then n bytes of text; a length
//                      above 130 ends them
//   0 .. N-T-D    anything (not read)
//
// The program checks the layout, shows the description and asks before it
// hands the whole file to the library.
#pragma once

#include "FileUtils.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct SFirmwareSerialRange
{
    std::uint16_t first = 0;
    std::uint16_t last = 0;
};

struct SFirmwareDescription
{
    std::uint8_t controllerType = 0;
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::array<SFirmwareSerialRange, 4> serials{};
    // The description lines as the file holds them (bytes, not checked).
    std::vector<std::string> lines;
};

// A controller firmware file: the bootloader asks for the programming block
// by 24-bit offsets (16 MiB); one more MiB holds the description block and
// whatever comes before it.
inline constexpr SFileKind kCtrFirmwareFileKind{"файл прошивки контроллера", (16u << 20) + (1u << 20)};

// The smallest blocks a firmware file can have: a programming block holds at
// least its own size, a description block its 24 fixed bytes and its size.
constexpr std::uint32_t kMinFirmwareProgramBlock = 4;
constexpr std::uint32_t kMinFirmwareDescriptionBlock = 28;
// Description lines longer than this end the list.
constexpr std::size_t kMaxFirmwareLineLength = 130;

// Checks the layout of a firmware file and reads its description; false when
// the file holds no firmware (too short, a block size that does not fit the
// file or is too small for what the block must hold). Nothing outside the
// description block is read for it; a line that would run past the block
// ends the lines.
bool ReadFirmwareDescription(std::span<const std::uint8_t> file, SFirmwareDescription& description);

// The confirmation question shown before the writing. Line bytes that are not
// valid UTF-8 are shown replaced.
std::string FirmwareQuestionText(const SFirmwareDescription& description);

// Texts the window shows for firmware files.
extern const char kFirmwareNotInFileText[];  // the file fails the layout checks
extern const char kFirmwareWrittenText[];    // a writing ended well (its progress window shown or not)
