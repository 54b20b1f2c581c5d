// Small descriptor helpers shared by the emulator's threads.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <string>
#include <system_error>

namespace emu::sys {

// Owns one descriptor; closes it when destroyed.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release();
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

[[noreturn]] void ThrowErrno(const char* what);

// A non-blocking eventfd used to wake a poll loop.
UniqueFd MakeWakeFd();
void SignalWake(int fd);
void DrainWake(int fd);

void SetNonBlocking(int fd);

// A non-blocking TCP socket listening on `address` (SO_REUSEADDR, so a port
// can be taken again at once); `bound` receives the address actually bound.
// Throws std::system_error.
UniqueFd Listen(const sockaddr_in& address, sockaddr_in& bound);

// IPv4 address text and port to a socket address; throws std::invalid_argument.
sockaddr_in MakeAddress(const std::string& address, uint16_t port);
std::string AddressText(const sockaddr_in& address);  // dotted address only

// Milliseconds for poll, rounded up, -1 for "no deadline".
int PollTimeout(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline);

// Pseudo-terminal line settings (kept in their own file: the kernel's
// termios2 header cannot live beside <termios.h>).
bool ReadLineSpeed(int fd, uint32_t& baud, bool& twoStopBits);
bool MakeRaw(int fd);

}  // namespace emu::sys
