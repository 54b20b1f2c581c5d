// Texts the windows show for the library's numeric values: key numbers in
// their notations (and reading them back), firmware and interface versions,
// and time stamps. Pure functions, no widgets.
#pragma once

#include "bvtolva.h"

#include <cstdint>
#include <ctime>
#include <string>

namespace bvt {

// Display text of a key number, with b0..b5 its bytes, by its key flags
// (BVT_KEY_FLAG_DUAL, BVT_KEY_FLAG_SHORT) and the controller's notation:
//   dual:                   "(SSS,NNNNN)+<code>"  series b2, number b1b0, keypad code of b3-b5 ('_' fill)
//   Em-Marine, short:       "SSS,NNNNN"
//   Em-Marine, full:        "[B5B4B3] SSS,NNNNN"  (hex bytes, decimal series and number)
//   Dallas, short:          "B2 B1 B0"            (hex)
//   Dallas, full:           "B5 B4 B3 B2 B1 B0"   (hex)
std::string KeyNumberToStr(const bvt_key_number& number, unsigned flags, bool emMarine);

// Keypad-code digits of one part of a key number, written from the right, one
// digit per nibble: part 0 bytes 0-2 (6 characters), part 1 bytes 3-5 (6), any
// other part bytes 0-5 (12). Nibble 1-9 is that digit, 10 is '0', 0 and 11-15
// give `fill` (no digit in that place).
std::string KeybCodeToStr(const bvt_key_number& number, int part, char fill);

// Reads keypad-code digits into a zeroed number, the last digit into the low
// nibble of byte 0. Only the last 12 characters are looked at. An empty text
// succeeds with zero; a non-digit among them gives false, keeping the nibbles
// stored before it.
bool TryParseKeybCodeStr(const char* text, bvt_key_number* number);

// Reads a key number written in any notation of KeyNumberToStr. Bytes the text
// does not name keep their contents. `flags` (may be null) receives
// BVT_KEY_FLAG_DUAL for the dual form and BVT_KEY_FLAG_SHORT for a short
// number; it is not written for a full-length number. Forms, tried in this order:
//   1. "(%u,%u)+<code>"  dual; the result is that of reading the code, and a
//                        code that does not read leaves bytes 3-5 alone
//   2. "[%x] %u,%u"      when the text has a ',' and begins with '['
//   3. "%u,%u"           when the text has a ',' (short)
//   4. up to six hex bytes, most significant first (short with three or fewer)
bool TryStrToKeyNum(const char* text, bvt_key_number* number, std::uint8_t* flags);

// Device firmware version (one byte each for major, minor, patch and build,
// most significant first): "1.2", "1.2.3", "1.2.0.4", "1.2.3.4"; "" for 0.
std::string VersionToStr(std::uint32_t version);

// The library's interface version: "1.1.1", "1.2.3-beta.1", "1.2.3-rc",
// "1.2.3-alpha.5"; "" for 0.
std::string SdkVersionToStr(std::uint32_t version);

// Local time in the locale's full date and time form (strftime "%c"); "" when
// it cannot be converted or does not fit 127 characters.
std::string TimeToStr(std::time_t time);

}  // namespace bvt
