// The UDP discovery wire format: the probe IP converters answer and the
// reader of their text replies. Pure code over plain buffers; the discovery
// thread does the sending and receiving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bvtolva.h"

// The probe: "SEEK K620IP" and its terminating NUL, 12 bytes on the wire.
inline constexpr char kCvtUdpRequest[] = "SEEK K620IP";
inline constexpr size_t kCvtUdpRequestSize = sizeof(kCvtUdpRequest);
static_assert(kCvtUdpRequestSize == 12, "the probe is 12 bytes with its NUL");

// UDP port the probe is broadcast to (destination 255.255.255.255).
inline constexpr uint16_t kCvtUdpPort = 9000;

// Reads one reply, a NUL-terminated text such as
//   "K620IP-ALL-SW:2.3 SN77 L1_Port:25000 L1_Conn:10.0.0.5 Lock:0".
// False when the text is not a converter reply (no "-SW:", or no "SN" after
// the version). An unknown model token still gives a reply, with model 0.
// Ports are 0 and connection texts empty for lines the reply does not name;
// lock is 0 unknown, 1 locked, 2 not locked.
bool ParseUdpCvtInfo(const char* text, bvt_converter_model& model, int& serial, uint32_t& version, uint16_t& port1,
                     uint16_t& port2, std::string& conn1, std::string& conn2, bvt_lock_state& lock);

// Model of a reply's model token (exact, case-sensitive); 0 when unknown.
bvt_converter_model UdpModelFromToken(const std::string& token);
