// Converter identification: the request every USB and IP converter answers
// with a text describing itself, and the reader of that text. Used by the
// discovery thread when it polls ports and by the converter worker when it
// connects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bvtolva.h"

// The identification request D0 98 0D 69 0D. The terminating NUL is not sent.
inline constexpr char kCvtInfoRequest[] = "\xD0\x98\x0D\x69\x0D";
inline constexpr size_t kCvtInfoRequestSize = sizeof(kCvtInfoRequest) - 1;

// Leaves Advanced mode. The terminating NUL is not sent.
inline constexpr char kCvtSetNormalRequest[] = "r\r";
inline constexpr size_t kCvtSetNormalRequestSize = sizeof(kCvtSetNormalRequest) - 1;

// Converters are identified at this serial speed.
inline constexpr uint32_t kCvtBaud = 230400;

// True when `input` holds a complete identification reply: "Current mode"
// followed, at or after the end of those twelve characters, by a CR.
bool Cvt_CheckGetInfoResp(const std::vector<uint8_t>& input);
// Where the first complete identification reply in `input` ends: just past
// the CR that completes it. 0 when none is complete.
size_t Cvt_InfoRespEnd(const std::vector<uint8_t>& input);

// Drops from `input` what cannot belong to an identification reply, so that
// a converter sending junk neither hides the reply from Cvt_ParseInfo (a NUL
// before it ends the text) nor keeps the input full: every byte up to the
// last one a reply never holds (anything but printable characters, CR, LF,
// TAB and the 02 lead-in) before "Current mode", or anywhere while that has
// not come, and before the last 02 lead-in after that; and, while "Current
// mode" has not come, all but the last kMaxCvtInfoSize bytes.
void Cvt_DropJunkBeforeInfo(std::vector<uint8_t>& input);
inline constexpr size_t kMaxCvtInfoSize = 4096;

// Reads an identification reply. False only when no "S/N:" is found (in the
// comma form: no second one). Outputs the text does not give are left at
// model 0, serial number -1, version 0, build time 0, mode 0 and long
// information -1.
bool Cvt_ParseInfo(const char* text, bvt_converter_model& model, int& serialNumber, uint32_t& version, long& buildTime,
                   bvt_converter_mode& mode, long& longInfo);
