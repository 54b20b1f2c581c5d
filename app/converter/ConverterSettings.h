// The converter window's files: the options file that keeps one converter's
// options (named by its serial number) from one opening of the window to the
// next, and the converter firmware image the user picks. Plain functions; the
// window calls them with its converter's values.
#pragma once

#include "FileUtils.h"
#include "bvtolva.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The options file of the converter with this serial number: the
// executable's path with "converter_<sn>.txt" appended directly (a program
// named tolva-demo keeps tolva-democonverter_1234.txt beside it, or in the
// user's configuration folder: ProgramFilePath; -1 while the serial number
// is not known).
std::string ConverterSettingsPath(const std::string& executablePath, std::int32_t serialNumber);

// The options file: nine short values.
inline constexpr SFileKind kConverterOptionsFileKind{"файл настроек конвертера", 4096};

// Options fields 1 to 9 (the model is not kept), TAB-separated, no line end
// after the last: speed, switch flag, reconnect period (signed, so "never" is
// -1), scan period (signed), scan kinds ("0x" hex, plain "0"), scan method,
// last polled address, poll time-out (signed), reassign flag. Written without
// any locale.
std::string ConverterOptionsToText(const bvt_converter_options& options);

// Reads what ConverterOptionsToText wrote, field by field, into `options`
// (the model is not touched). A text that ends early sets the fields it has
// and keeps the rest. A value outside the range its option can mean (see
// ConverterOptionRanges: a scan period of 0 would keep the line busy with
// scans) keeps the current value, and the reading goes on; `warning` names
// every such field and the result is false. A malformed field makes the
// whole text count for nothing: `options` stays exactly as it was, `warning`
// says which field, and the result is false.
bool ConverterOptionsFromText(std::string_view text, bvt_converter_options& options, std::string* warning = nullptr);

// What the options file may set a numeric option to: from `min` to `max`,
// and also 0xFFFFFFFF (written -1) where `never` says the option can be off.
struct SConverterOptionRange
{
    const char* name;  // as warnings name the field
    std::uint32_t bvt_converter_options::*field;
    std::uint32_t min;
    std::uint32_t max;
    bool never;
};
// One range per numeric option the file holds, in file order.
const std::vector<SConverterOptionRange>& ConverterOptionRanges();

// Largest image any converter takes: a network converter numbers its
// 128-byte blocks in 16 bits; a USB converter's flash is far smaller.
constexpr std::size_t kMaxConverterImageSize = 0xFFFFu * 128u;

// A converter firmware image file, sent whole.
inline constexpr SFileKind kConverterFirmwareFileKind{"файл прошивки конвертера", kMaxConverterImageSize};
