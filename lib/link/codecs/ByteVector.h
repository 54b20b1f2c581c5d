// Searching and trimming the byte vectors that hold a port's received input.
// The frame codecs and the converter identification read replies out of these
// buffers; none of the functions assumes the bytes are text or NUL-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Index of the first occurrence of `text` at or after `start`; npos (all bits
// set) when there is none or `text` is empty.
size_t Pos(const std::vector<uint8_t>& buf, const char* text, size_t start = 0);

// Index of the first `byte` at or after `start`; npos when none or when
// `start` is at or beyond the end.
size_t Pos(const std::vector<uint8_t>& buf, uint8_t byte, size_t start = 0);

// Drops the first `count` bytes (all of them when `count` exceeds the size).
void RemoveLeft(std::vector<uint8_t>& buf, size_t count);

// At most `count` bytes from `start` on; empty when `start` is past the end.
std::string GetAsString(const std::vector<uint8_t>& buf, size_t start, size_t count);

// The whole vector as text, NULs included.
void GetAsString(const std::vector<uint8_t>& buf, std::string* text);
