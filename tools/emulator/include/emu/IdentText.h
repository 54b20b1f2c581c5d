// Texts a converter sends about itself: the identification reply on its byte
// link and the reply to the UDP discovery probe. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/Types.h"

namespace emu {

// The converter's own requests, as bytes on the link.
extern const std::vector<uint8_t> kIdentRequest;  // D0 98 0D 69 0D
extern const std::vector<uint8_t> kSpeedSwitch;   // "r\r"
extern const std::vector<uint8_t> kTilde;         // "~\r"
extern const std::vector<uint8_t> kUdpProbe;      // "SEEK K620IP" and a NUL
constexpr uint16_t kUdpProbePort = 9000;

// The model name a converter prints before its serial number; empty for the
// models that do not answer the identification request (0-3).
std::string ModelLineText(int model);

// The model token of the UDP reply; empty for the USB models (0-4).
std::string UdpModelToken(int model);

// "2.3", "2.3.1", "2.3.0.4": the dotted firmware version.
std::string VersionText(uint32_t version);

// "Normal", "Advanced", "Test", "Accept".
const char* ModeWord(CvtMode mode);

// The identification reply of `config` in `mode`; empty when the model does
// not answer.
std::vector<uint8_t> BuildIdentReply(const ConverterConfig& config, CvtMode mode);

// The UDP reply text (with its terminating NUL) for the given line ports and
// connection texts; port 0 leaves the line out.
std::vector<uint8_t> BuildUdpReply(const ConverterConfig& config, uint16_t port1, const std::string& conn1,
                                   uint16_t port2, const std::string& conn2);

}  // namespace emu
