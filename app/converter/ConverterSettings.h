// The converter window's files: the options file that keeps one converter's
// options (named by its serial number) from one opening of the window to the
// next, and reading a converter firmware image the user picked. Plain
// functions; the window calls them with its converter's values.
#pragma once

#include "bvtolva.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The options file of the converter with this serial number: the
// executable's path with "converter_<sn>.txt" appended directly (a program
// named tolva-demo keeps tolva-democonverter_1234.txt beside it; -1 while the
// serial number is not known).
std::string ConverterSettingsPath(const std::string& executablePath, std::int32_t serialNumber);

// Options fields 1 to 9 (the model is not kept), TAB-separated, no line end
// after the last: speed, switch flag, reconnect period (signed, so "never" is
// -1), scan period (signed), scan kinds ("0x" hex, plain "0"), scan method,
// last polled address, poll time-out (signed), reassign flag. Written without
// any locale.
std::string ConverterOptionsToText(const bvt_converter_options& options);

// Reads what ConverterOptionsToText wrote, field by field, into `options`
// (the model is not touched). A text that ends early sets the fields it has
// and keeps the rest; a scan method other than 0, 1 or 2 keeps the current
// method and the reading goes on. A malformed field makes the whole text
// count for nothing: `options` stays exactly as it was, `warning` says which
// field, and the result is false.
bool ConverterOptionsFromText(std::string_view text, bvt_converter_options& options, std::string* warning = nullptr);

// Largest image any converter takes: a network converter numbers its
// 128-byte blocks in 16 bits; a USB converter's flash is far smaller.
constexpr std::size_t kMaxConverterImageSize = 0xFFFFu * 128u;

// Reads a firmware image file whole into `image`. The file must be a regular
// file of at most `limit` bytes; that is checked on the opened file before
// any of it is read (a FIFO or a device never blocks the window, and a huge
// file is never loaded). Returns "" on success, else the text to show the
// user, and `image` is left as it was.
std::string ReadFirmwareImage(const std::string& path, std::vector<std::uint8_t>& image,
                              std::size_t limit = kMaxConverterImageSize);
