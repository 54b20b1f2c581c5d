// tolva-emu as a process, the way the program's tests drive it: its standard
// output read line by line, its standard input a pipe or /dev/null, and
// connections to its control socket. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include "HangLimit.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace emu::test {

class EmuProcess
{
public:
    // Starts TOLVA_EMU_PATH with `args`; standard input is a pipe when
    // `stdinPipe`, else /dev/null.
    explicit EmuProcess(std::vector<std::string> args, bool stdinPipe = false);
    ~EmuProcess();  // kills the process if it still runs
    EmuProcess(const EmuProcess&) = delete;
    EmuProcess& operator=(const EmuProcess&) = delete;

    // Reads output until `done` holds on all of it, or the output ends; true when it held.
    bool ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout = kHangLimit);
    // ... until a whole line equals `line`.
    bool ReadUntilLine(const std::string& line, std::chrono::milliseconds timeout = kHangLimit);
    // First words of the output lines mapped to the rest.
    std::map<std::string, std::string> Lines() const;
    const std::string& Text() const { return m_text; }

    void WriteStdin(const std::string& text);
    void CloseStdin();

    // Sends SIGTERM (unless `signal` is false) and waits for the end, at
    // most `timeout` (then SIGKILL); the exit code, -1 when it did not exit.
    int Stop(bool signal = true, std::chrono::milliseconds timeout = kHangLimit);

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    std::string m_text;
};

// One connection to tolva-emu's control socket.
class ControlClient
{
public:
    explicit ControlClient(const std::string& path);
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    bool Connected() const { return m_fd >= 0; }
    void Send(const std::string& text);
    // The next reply line without its end; "" when none came in time.
    std::string ReadLine(std::chrono::milliseconds timeout = kHangLimit);
    std::string Command(const std::string& line)
    {
        Send(line + "\n");
        return ReadLine();
    }
    // True when the emulator closed the connection within `timeout`.
    bool WaitClosed(std::chrono::milliseconds timeout = kHangLimit);

private:
    int m_fd = -1;
    std::string m_in;
};

}  // namespace emu::test
