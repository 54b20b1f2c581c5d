// Controllers described in one text, for tolva-emu's command line and scripts:
//   model=3,sn=1000,addr=2[,fw=3.1][,caps=0x2A64][,bank=32768][,pass=1]
//   [,lines=first line|second line][,hub=3000][,turnaround=20]
// Unknown keys or bad numbers are rejected with a message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/line/EmulatedController.h"
#include "emu/line/EmulatedLine.h"

namespace emu::line {

struct ControllerSpec {
    ControllerConfig config;
    int turnaroundMs = 0;
};

std::optional<ControllerSpec> ParseControllerSpec(const std::string& text, std::string* error);

// A line carrying one controller per text; nullptr and a message when one is bad.
std::shared_ptr<EmulatedLine> MakeLineFromSpecs(const std::vector<std::string>& specs, std::string* error);

// The command-line help for the text above.
const char* ControllerSpecHelp();

}  // namespace emu::line
