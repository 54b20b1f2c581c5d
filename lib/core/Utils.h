#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bvtolva.h"

// Value of a hex digit ('0'-'9', 'A'-'F', 'a'-'f'); -1 for anything else.
int hex_to_int(char c);
// Upper-case hex digit of a value 0-15.
char to_hex(unsigned nibble);
// Lower-cases a NUL-terminated text in place and returns it.
char* strlwr(char* text);

// "1.2", "1.2.3", "1.2.0.4", "1.2.3.4"; empty for 0.
std::string VersionToStr(uint32_t version);
// Reads a dotted version from the start of text. A lone number is taken as it
// is (not shifted); otherwise up to four numbers fill the bytes from the most
// significant one. end (when given) receives the position after the last
// number read and its dot. The result is of no use to callers.
bool TryStrToVersion(const char* text, uint32_t* version, char** end);
// Reads a build time "Mar 14 2023 10:05:00" as local time. False only when not
// even the month name is there (*time untouched); an unknown month counts as 0.
bool ParseVCppTimeStamp(const char* text, long* time);
// Dallas 1-Wire CRC-8 over exactly 7 bytes.
uint8_t GetDallasCS(const uint8_t* data);
// Clears the 8 bytes of the number, then copies min(size, 6) bytes of data.
void SetKeyNumber(bvt_key_number& number, const void* data, size_t size);
// Every byte of the vector, NULs included.
std::string GetAsString(const std::vector<uint8_t>& data);

// Port names of the network port types.
std::string FormatServerPortName(const char* host, uint16_t port);  // "host:port"
std::string FormatClientPortName(int sn, uint16_t port);            // "sn@port"
bool ParseClientPortName(const char* name, int& sn, uint16_t& port);
// "sn[:hexcode]@host[:port]"; port 25001 when none is given.
bool ParseProxyPortName(const char* name, int& sn, uint32_t& code, std::string& host, uint16_t& port);

// The current steady-clock time point (not a tick count).
inline std::chrono::steady_clock::time_point GetTickCount()
{
    return std::chrono::steady_clock::now();
}

// Milliseconds since a steady-clock time point: 0 for one in the future, at
// most 0xFFFFFFFE (0xFFFFFFFF means "no limit" in the library's timeouts).
uint32_t MsSince(std::chrono::steady_clock::time_point from);
// A timeout in ms for poll(): 0xFFFFFFFF (no limit) -1, capped at INT_MAX.
int ToPollTimeout(uint32_t ms);

// Time elapsed since a time point, in the duration asked for (milliseconds by default).
template <class Duration = std::chrono::milliseconds, class Clock = std::chrono::steady_clock>
Duration since(const typename Clock::time_point& start)
{
    return std::chrono::duration_cast<Duration>(Clock::now() - start);
}
