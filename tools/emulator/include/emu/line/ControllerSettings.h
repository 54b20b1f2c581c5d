// Named settings of one emulated controller: its keys, events, clock, mode,
// extended state, parameters, time zones, lock times, images, bootloader and
// faults. tolva-emu takes them as presets in --ctr ("fire=1:60") and as
// commands on its control channel ("fire 2001 1 60"); this is the one table
// and the one parser of both.
//
// Every setting checks all of its arguments before it changes anything, so
// a bad one leaves the controller as it was.
#pragma once

#include <string>
#include <vector>

#include "emu/line/EmulatedController.h"

namespace emu::line {

struct SettingInfo
{
    const char* name;
    const char* args;  // usage of the arguments, "" for none
    const char* help;
    int minArgs;
    int maxArgs;  // the last argument takes the rest of the text
};

// The settings, in the order of the help text; nullptr when unknown.
const std::vector<SettingInfo>& Settings();
const SettingInfo* FindSetting(const std::string& name);

// Settings that add events (their order matters against generated ones).
bool IsEventSetting(const std::string& name);

// Applies setting `name`; "" on success, else why not (nothing changed).
std::string ApplySetting(EmulatedController& ctr, const std::string& name, const std::vector<std::string>& args);

// Splits `text` into at most `maxArgs` arguments at `sep` (blanks: any run
// of blanks or tabs); the last argument keeps the rest of the text.
std::vector<std::string> SplitArgs(const std::string& text, char sep, int maxArgs);

// A key file: one key per line as the arguments of the "key" setting
// (bank, cell, number, flags, access, type, separated by blanks); "#" starts
// a comment, blank lines are skipped. Replaces every key of both banks;
// "" on success, else the first bad line (nothing changed).
std::string LoadKeyFile(EmulatedController& ctr, const std::string& path);

// The help text: one entry per setting, then the key file format.
std::string SettingsHelp();

// One help entry: `head` (indented by two), then `text` from `column` on,
// wrapped at word boundaries before `width`; "\n" in `text` forces a break.
std::string HelpEntry(const std::string& head, const std::string& text, size_t column = 38, size_t width = 100);

// Parsers shared with the command line: a number in decimal or with 0x in
// hex, within [min, max]; bytes from exactly `count` x 2 hex digits.
bool ParseNumber(const std::string& text, long long min, long long max, long long* out);
bool ParseHexBytes(const std::string& text, size_t count, std::vector<uint8_t>* out);

}  // namespace emu::line
