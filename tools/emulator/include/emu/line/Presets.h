// What makes an emulated controller look lived in, so that tolva-emu with
// just "--ctr model=5,sn=2001,addr=3" gives the program's windows something
// to show: keys in both banks, events, time zones, parameters and a
// plausible extended state. Everything here goes through the controller's
// named settings (ControllerSettings.h), so it is what a script could set.
#pragma once

#include <string>

#include "emu/line/EmulatedController.h"

namespace emu::line {

constexpr int kLivedInEvents = 16;

// The extended state, fire, security and power-control settings and time
// zones; with `withKeys` also a few keys in each bank.
void ApplyLivedIn(EmulatedController& ctr, bool withKeys);

// `count` events a couple of minutes apart, the last one a little before
// the controller's clock now: restarts, passages of keys the banks hold
// (entry with bank 0, exit with bank 1), a button, an unknown key with its
// number, the door opened and closed. The last key presented is the last
// passage's.
void AddLivedInEvents(EmulatedController& ctr, int count);

// The help text: the defaults as settings.
std::string LivedInHelp();

}  // namespace emu::line
