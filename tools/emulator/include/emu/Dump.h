// What tolva-emu hands to a test as bytes: controller memory by area, the
// images it received, and the dump directory written at exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/line/EmulatedLine.h"

namespace emu {

// A controller's memory areas by the names of the dump: main0 and main1
// (key banks with their settings), main2 (the event ring), clock (the
// clock block), extra (the extra area, with capability bit 12 only).
struct MemoryArea
{
    const char* name;
    uint8_t area;
    uint8_t bank;
};
const std::vector<MemoryArea>& MemoryAreas();
const MemoryArea* FindMemoryArea(const std::string& name);

// An image as received: its bytes and "none" (nothing came), "partial"
// (the transfer did not end) or "complete".
struct ReceivedImage
{
    std::vector<uint8_t> bytes;
    std::string state = "none";
};
// The controller's firmware area as its bootloader stored it.
ReceivedImage ControllerFirmware(line::EmulatedController& ctr);
// The converter's firmware: the network converter's image, or the USB
// bootloader's blocks followed by the final block.
ReceivedImage ConverterFirmware(line::EmulatedLine& line);

// Writes `bytes` to `path` (created or truncated; a symbolic link is not
// followed); "" or why not.
std::string WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Makes `dir` when missing and checks that files can be written in it; ""
// or why not.
std::string MakeDumpDir(const std::string& dir);

// Writes every controller's areas and images into `dir` (made if missing),
// with index.txt listing each file's name, size and SHA-256; "" or why not.
std::string DumpAll(const std::string& dir, line::EmulatedLine& line);

// The help text of the dump directory's files.
const char* DumpHelp();

}  // namespace emu
