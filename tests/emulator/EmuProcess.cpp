/*
 * Runs the emulator binary as a child process for tests and talks to it through pipes and a Unix
 * control socket. EmuProcess spawns the child with its standard output on a pipe and its standard
 * input on a pipe or /dev/null. It appends everything read to m_text, lets callers wait on
 * predicates over that text, parses the text into key/value lines and stops the child.
 * ControlClient holds one stream connection to a socket path, buffers received bytes and hands
 * them out one newline-terminated line at a time. The read loops poll against a steady_clock
 * deadline computed once at entry.
 */
#include "EmuProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace emu::test {

using Clock = std::chrono::steady_clock;

namespace {

int MillisLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Adds one millisecond so poll does not wake just before the deadline: 2.7 ms left truncates
    // to 2 and becomes 3. A deadline already passed gives 0, which makes poll return at once.
    return left < 0 ? 0 : static_cast<int>(left) + 1;
}

}  // namespace

EmuProcess::EmuProcess(std::vector<std::string> args, bool stdinPipe)
{
    // The binary path becomes argv[0]; argv points into these strings, so they must stay alive
    // until the spawn.
    args.insert(args.begin(), TOLVA_EMU_PATH);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], in[2] = {-1, -1};
    // Both pipes are close-on-exec, so the child keeps only the ends dup2'd onto descriptors 0 and
    // 1. If this pipe fails, the object has no process and no output descriptor.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // If the stdin pipe cannot be made, the child gets /dev/null and m_in stays -1.
    if (stdinPipe && ::pipe2(in, O_CLOEXEC) == 0)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    m_out = out[0];
    if (in[0] >= 0)
    {
        ::close(in[0]);
        m_in = in[1];
    }
}

EmuProcess::~EmuProcess()
{
    if (m_pid > 0)
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    CloseStdin();
    ::close(m_out);
}

bool EmuProcess::ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (!done(m_text))
    {
        if (Clock::now() >= deadline)
            return false;
        pollfd p{m_out, POLLIN, 0};
        // Timeouts and poll errors loop back to the deadline check.
        if (::poll(&p, 1, MillisLeft(deadline)) <= 0)
            continue;
        char buf[4096];
        ssize_t n = ::read(m_out, buf, sizeof buf);
        // End of output or a read error: reports whether the text already satisfies done.
        if (n <= 0)
            return done(m_text);
        m_text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool EmuProcess::ReadUntilLine(const std::string& line, std::chrono::milliseconds timeout)
{
    return ReadUntil(
        [&](const std::string& text) {
            // Matches a complete line at the start or after a newline, so ready matches a\nready\n
            // but not ready2\n or a final ready with no newline.
            return text.rfind(line + "\n", 0) == 0 || text.find("\n" + line + "\n") != std::string::npos;
        },
        timeout);
}

std::map<std::string, std::string> EmuProcess::Lines() const
{
    std::map<std::string, std::string> lines;
    std::istringstream in(m_text);
    std::string line;
    while (std::getline(in, line))
    {
        size_t blank = line.find(' ');
        // The key is the text before the first space. A line without a space maps to an empty
        // value, and a repeated key keeps the last line's value.
        lines[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    return lines;
}

void EmuProcess::WriteStdin(const std::string& text)
{
    if (m_in < 0)
        return;
    [[maybe_unused]] ssize_t n = ::write(m_in, text.data(), text.size());
}

void EmuProcess::CloseStdin()
{
    if (m_in >= 0)
        ::close(m_in);
    // Reset so the destructor's second call does nothing; closing the pipe gives the child end of
    // input.
    m_in = -1;
}

int EmuProcess::Stop(bool signal, std::chrono::milliseconds timeout)
{
    if (m_pid <= 0)
        return -1;
    if (signal)
        ::kill(m_pid, SIGTERM);
    auto deadline = Clock::now() + timeout;
    int status = 0;
    pid_t got = 0;
    // Drains output in 5 ms slices while waiting, so a child blocked on a full stdout pipe can
    // still exit.
    while ((got = ::waitpid(m_pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
    {
        ReadUntil([](const std::string&) { return false; }, std::chrono::milliseconds(5));
    }
    // Still running at the deadline: kill it and reap it.
    if (got == 0)
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
    }
    // Cleared so the destructor does not signal a pid that was already reaped.
    m_pid = -1;
    // Collects output written just before exit.
    ReadUntil([](const std::string&) { return false; }, std::chrono::milliseconds(200));
    // Death by a signal, including the SIGKILL above, returns -1.
    return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ControlClient::ControlClient(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for the terminating NUL copied below; a path that is too long leaves the
    // client unconnected.
    if (path.size() >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
}

ControlClient::~ControlClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void ControlClient::Send(const std::string& text)
{
    size_t done = 0;
    while (m_fd >= 0 && done < text.size())
    {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Partial sends
        // loop, and any failure stops without a report.
        ssize_t n = ::send(m_fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string ControlClient::ReadLine(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    size_t nl;
    // m_in keeps bytes past the first newline for later calls: receiving ok\nerr x\n returns ok
    // and leaves err x\n.
    while ((nl = m_in.find('\n')) == std::string::npos)
    {
        if (m_fd < 0 || Clock::now() >= deadline)
            return "";
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, MillisLeft(deadline)) <= 0)
            continue;
        char buf[65536];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        // Peer closed or failed: returns an empty string, the same as a timeout.
        if (n <= 0)
            return "";
        m_in.append(buf, static_cast<size_t>(n));
    }
    std::string line = m_in.substr(0, nl);
    m_in.erase(0, nl + 1);
    return line;
}

bool ControlClient::WaitClosed(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (m_fd >= 0 && Clock::now() < deadline)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, MillisLeft(deadline)) <= 0)
            continue;
        char buf[4096];
        // Incoming data is discarded; only end of stream or an error counts as closed.
        if (::recv(m_fd, buf, sizeof buf, 0) <= 0)
            return true;
    }
    return false;
}

}  // namespace emu::test
