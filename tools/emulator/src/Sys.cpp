/*
 * Implements the descriptor, wake-up, socket, address and poll-timeout helpers declared beside it.
 * A failing system call becomes a std::system_error through ThrowErrno, which reads errno, so it
 * has to be called before anything else can change errno. The eventfd helpers work as a pair: any
 * thread may call SignalWake, and the poll-loop thread calls DrainWake once it sees the descriptor
 * readable.
 */
#include "Sys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace emu::sys {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    // Release empties the source first, so only this object is left to close the descriptor, and
    // Reset closes whatever this object held before.
    if (this != &other)
        Reset(other.Release());
    return *this;
}

int UniqueFd::Release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::Reset(int fd)
{
    // Negative means empty, so Reset() with its default of -1 just closes.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

UniqueFd MakeWakeFd()
{
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        ThrowErrno("eventfd");
    return UniqueFd(fd);
}

void SignalWake(int fd)
{
    uint64_t one = 1;
    // Adds one to the eventfd counter; the result is ignored because one pending wake is enough.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void DrainWake(int fd)
{
    uint64_t value;
    // A single read returns the whole counter and resets it to zero, so several signals collapse
    // into one wake-up; on a zero counter the non-blocking read just fails.
    [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
}

void SetNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        ThrowErrno("fcntl");
}

UniqueFd Listen(const sockaddr_in& address, sockaddr_in& bound)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        ThrowErrno("socket");
    int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ThrowErrno("bind");
    if (::listen(fd.Get(), 16) != 0)
        ThrowErrno("listen");
    // With port 0 in `address` the kernel picks a free port, and getsockname reports it here.
    socklen_t len = sizeof bound;
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        ThrowErrno("getsockname");
    return fd;
}

sockaddr_in MakeAddress(const std::string& address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + address);
    return sa;
}

std::string AddressText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
        return {};
    return text;
}

int PollTimeout(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline)
{
    if (deadline == std::chrono::steady_clock::time_point::max())
        return -1;
    // A deadline that has already passed makes poll return at once.
    if (deadline <= now)
        return 0;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    // Rounded up so poll never wakes before the deadline: 1500 µs gives (1500 + 999) / 1000 = 2
    // ms.
    return static_cast<int>((us + 999) / 1000);
}

}  // namespace emu::sys
