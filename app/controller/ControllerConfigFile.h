// Controller configuration files: the controller's configuration image (an
// opaque byte string) saved as four text lines
//
//     [CONFIG]
//     Model=<model name>
//     [IMAGE]
//     BIN=<image text>
//
// The image text is the image in lowercase hexadecimal with every run of 2 to
// 21 zero digits written as one letter, "G" (2 zeros) to "Z" (21 zeros).
// Files saved by one installation are loaded by another, possibly into a
// controller of another model: the loader never looks at the model line.
#pragma once

#include "FileUtils.h"
#include "bvtolva.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A configuration file: the image travels to the controller in one request,
// a few kilobytes at most; a megabyte leaves room for any other lines.
inline constexpr SFileKind kCtrConfigFileKind{"файл конфигурации", 1u << 20};

// The default file extension of a model's configuration files (".q4n",
// ".q4n16", ".q4w", ".c2w", ".ini" for every other model).
std::string GetCtrConfigExtFromModel(bvt_controller_model model);

// The name the save and load choosers suggest: the serial number in decimal
// and the model's extension ("1234.q4n"; an unknown serial number -1 gives
// "-1.q4n").
std::string CtrConfigSuggestedName(int serial, bvt_controller_model model);

// The path a save goes to: when the file name has no extension (no "." after
// its first character) the model's extension is added.
std::string CtrConfigSavePath(const std::string& path, bvt_controller_model model);

// The image text of the BIN line, and back. ExpandCtrConfigImageText only
// turns the zero-run letters back into zeros; it checks nothing.
std::string CtrConfigImageText(const std::vector<std::uint8_t>& image);
std::string ExpandCtrConfigImageText(std::string_view text);

// The whole file as it is saved (four lines, each ended by a line feed).
std::string MakeCtrConfigFile(bvt_controller_model model, const std::vector<std::uint8_t>& image);

enum class CtrConfigParse
{
    Image,         // `image` holds what the first BIN line decodes to
    NoBinLine,     // no line with the key "BIN"
    OddDigits,     // the BIN value has an odd number of hex digits
    BadCharacter,  // the BIN value holds something that is neither a hex
                   // digit nor a zero-run letter (a blank, a sign, "z")
};

struct SCtrConfigParse
{
    CtrConfigParse result = CtrConfigParse::NoBinLine;
    // The decoded image; empty when the value is empty (the controller
    // refuses an empty image with its own status).
    std::vector<std::uint8_t> image;
};

// Reads a configuration file's contents: lines end at a line feed (the last
// one needs none); empty lines and lines beginning with "[" are skipped; one
// carriage return at a line's end is dropped; the key is the text before the
// first "=", compared exactly. Only the first "BIN" line is read.
SCtrConfigParse ParseCtrConfigFile(std::string_view contents);

// Texts of the configuration file failures the window shows.
extern const char kCtrConfigNoImageText[];
extern const char kCtrConfigOddDigitsText[];
extern const char kCtrConfigBadCharacterText[];
