// Controllers described in one text, for tolva-emu's command line and scripts:
//   model=5,sn=2001,addr=3[,fw=3.1][,caps=0x2A64][,bank=32768][,pass=1][,hub=3000]
//   [,events=N][,SETTING=ARG:ARG...]...
// SETTING is any controller setting (ControllerSettings.h) with its
// arguments separated by ':' (the last one keeps the rest, so "lines=a|b:c"
// is one argument); a setting without arguments may stand alone ("silent").
// Unknown keys, bad numbers and bad settings are rejected with a message.
//
// Unless the text says otherwise a controller looks lived in (Presets.h):
// keys in both banks, some events, time zones and a plausible state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emu/line/EmulatedController.h"
#include "emu/line/EmulatedLine.h"

namespace emu::line {

struct ControllerSpec
{
    ControllerConfig config;
    int events = -1;  // generated events; -1: the lived-in default
    // Settings in the order given, with their arguments.
    std::vector<std::pair<std::string, std::vector<std::string>>> settings;
};

std::optional<ControllerSpec> ParseControllerSpec(const std::string& text, std::string* error);

// Adds the controller of `spec` to `line` with its presets; "" or why not
// (the controller is then removed again).
std::string AddFromSpec(EmulatedLine& line, const ControllerSpec& spec);

// A line carrying one controller per text; nullptr and a message when one is bad.
std::shared_ptr<EmulatedLine> MakeLineFromSpecs(const std::vector<std::string>& specs, std::string* error);

// The command-line help for the text above, the settings and the models.
std::string ControllerSpecHelp();
std::string ModelsHelp();

}  // namespace emu::line
