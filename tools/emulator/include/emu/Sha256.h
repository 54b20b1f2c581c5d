// SHA-256 of a byte string, as lower-case hex: how tolva-emu names the images
// it received, so a test compares them with what it sent without the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

std::string Sha256Hex(const std::vector<uint8_t>& bytes);

}  // namespace emu
