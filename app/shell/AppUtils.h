// Small text and calendar helpers shared by the windows' file formats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Replaces every occurrence of `from` in `text` by `to`, left to right. The
// inserted text is never searched again, so `to` may contain `from`. An empty
// `from` leaves the text as it is.
void replaceAll(std::string& text, const std::string& from, const std::string& to);

// Gregorian leap year.
bool IsLeapYear(unsigned year);

// Bytes written by a text of hexadecimal digits, in text order; an odd count
// puts the extra single digit in the first byte as its low half ("ABC" gives
// 0A BC). Any character that is not a hex digit, or an empty text, gives an
// empty vector.
std::vector<std::uint8_t> decodeHex(const std::string& digits);

// Text from a device or a file made safe to show: valid UTF-8 stays as it is,
// every byte that is not part of a valid UTF-8 sequence (and every NUL, which
// would cut the text short) becomes U+FFFD. GTK drops a label's whole text
// when it is not valid UTF-8; this keeps everything readable in it.
std::string ToValidUtf8(std::string_view text);

// A port name as it may be shown or logged: the access code of a converter
// reached through a converter server ("1234:5A5A@host:25001") is a secret and
// becomes "****" ("1234:****@host:25001"). Every other name stays as it is.
std::string MaskAccessCode(std::string_view portName);
