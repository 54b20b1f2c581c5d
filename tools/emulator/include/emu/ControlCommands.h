// The commands of tolva-emu's control channel, over the controller line of a
// running emulator. One command per line, answered with exactly one line:
// "ok" and its results, or "error <reason>" having changed nothing.
//
// Pure over the line: no sockets, no process. ControlChannel.h carries the
// lines to and from it.
#pragma once

#include <memory>
#include <string>

#include "emu/line/EmulatedLine.h"

namespace emu {

class ControlCommands
{
public:
    explicit ControlCommands(std::shared_ptr<line::EmulatedLine> line);

    // One command (without its line end); the reply line without its end.
    std::string Execute(const std::string& text);
    // "quit" was executed.
    bool QuitAsked() const { return m_quit; }

    // The help text: every command with its reply.
    static std::string Help();

private:
    std::string _Execute(const std::string& command, const std::string& rest);
    std::string _OnController(const std::string& command, line::EmulatedController& ctr, const std::string& rest);
    std::shared_ptr<line::EmulatedLine> m_line;
    bool m_quit = false;
};

}  // namespace emu
