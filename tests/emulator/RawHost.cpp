/*
 * Test host that talks raw bytes to the emulator over a pseudo-terminal or a TCP socket. A RawHost
 * owns one non-blocking descriptor. Send pushes a whole buffer and retries when the descriptor is
 * full. ReadUntil and WaitClosed append everything received to m_in and poll against a deadline. B
 * and Contains build and search the byte buffers the tests compare.
 */
#include "RawHost.h"

#include <arpa/inet.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace emu::test {

using Clock = std::chrono::steady_clock;

Bytes B(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

bool Contains(const Bytes& hay, const Bytes& needle)
{
    // An empty needle matches at the start, so it is found in any non-empty hay but not in an
    // empty one.
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

RawHost::~RawHost()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

RawHost RawHost::OpenPty(const std::string& path)
{
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("open " + path);
    // Returned by move; the move constructor sets the source to -1, so only one object closes the
    // descriptor.
    RawHost host(fd);
    host.SetSpeed(230400);
    return host;
}

void RawHost::SetSpeed(uint32_t baud, bool twoStopBits)
{
    struct termios2 tio
    {};
    ::ioctl(m_fd, TCGETS2, &tio);
    // termios2 with BOTHER takes the speed as a plain number in c_ispeed and c_ospeed instead of a
    // Bxxx constant.
    tio.c_cflag &= ~(CSIZE | PARENB | CBAUD | CSTOPB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (twoStopBits ? CSTOPB : 0);
    // Raw mode: no echo, line editing or CR/LF translation, so bytes pass through unchanged.
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    // With both set to zero, read returns at once with whatever is buffered, possibly nothing.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tio.c_ispeed = tio.c_ospeed = baud;
    if (::ioctl(m_fd, TCSETS2, &tio) != 0)
        throw std::runtime_error("TCSETS2");
}

RawHost RawHost::Connect(uint16_t port, const std::string& host)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return RawHost(fd);
}

void RawHost::Send(const Bytes& bytes)
{
    size_t off = 0;
    while (off < bytes.size())
    {
        ssize_t n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        // A pty is not a socket, so send fails with ENOTSOCK and write is used instead.
        if (n < 0 && errno == ENOTSOCK)
            n = ::write(m_fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EAGAIN)
        {
            // Output is full: waits up to 100 ms for room, then retries the same offset.
            pollfd p{m_fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (n < 0)
            throw std::runtime_error("send");
        off += static_cast<size_t>(n);
    }
}

bool RawHost::ReadUntil(const std::function<bool(const Bytes&)>& done, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (!done(m_in))
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left) + 1) <= 0)
            continue;
        uint8_t buf[4096];
        ssize_t n = ::read(m_fd, buf, sizeof buf);
        // A read of zero bytes ends the wait in every branch, and only EAGAIN or EINTR loop again.
        // On return the caller learns whether the bytes so far satisfy done.
        if (n > 0)
        {
            m_in.insert(m_in.end(), buf, buf + n);
        }
        else if (n == 0 && !(p.revents & POLLIN))
        {
            return done(m_in);
        }
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
        {
            return done(m_in);
        }
        else if (n == 0)
        {
            return done(m_in);  // TCP peer closed
        }
    }
    return true;
}

bool RawHost::WaitClosed(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        // POLLRDHUP also reports a TCP peer that shut down its sending side.
        pollfd p{m_fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, static_cast<int>(left) + 1) <= 0)
            continue;
        if (p.revents & (POLLHUP | POLLERR))
            return true;
        uint8_t buf[4096];
        ssize_t n = ::read(m_fd, buf, sizeof buf);
        // Bytes that arrive before the close are kept in m_in, not dropped.
        if (n > 0)
        {
            m_in.insert(m_in.end(), buf, buf + n);
            continue;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

}  // namespace emu::test
