#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

// Waits, bounded, until fd reports one of events; false on time-out.
inline bool WaitFd(int fd, short events, int timeoutMs = 5000)
{
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & (events | POLLHUP | POLLERR));
}

inline std::vector<uint8_t> Bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> v;
    for (int b : list)
        v.push_back(static_cast<uint8_t>(b));
    return v;
}

// `size` bytes in which every 16 in a row occur once: groups of four, the
// group's number in three digits of base 254 and the mark 0xFE, which no
// digit equals. So the newest bytes of the input tell how much of such data
// has come. No byte is 0xFF (a Telnet IAC).
inline std::vector<uint8_t> UnrepeatedBytes(size_t size)
{
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
    {
        size_t group = i / 4;
        switch (i % 4)
        {
        case 0: data[i] = static_cast<uint8_t>(group / (254 * 254) % 254); break;
        case 1: data[i] = static_cast<uint8_t>(group / 254 % 254); break;
        case 2: data[i] = static_cast<uint8_t>(group % 254); break;
        default: data[i] = 0xFE; break;
        }
    }
    return data;
}

// Writes `data` from the peer's end (non-blocking) while the port receives
// whatever comes, then receives until the last byte has come. False when
// that does not happen within the limit. The end is told by the data's last
// 16 bytes, so they must occur nowhere else in it (UnrepeatedBytes).
template <class Port>
bool StreamThrough(Port& port, int peer, const std::vector<uint8_t>& data, int limitMs = 10000)
{
    const size_t tail = std::min<size_t>(data.size(), 16);
    if (std::search(data.begin(), data.end(), data.end() - static_cast<std::ptrdiff_t>(tail), data.end()) !=
        data.end() - static_cast<std::ptrdiff_t>(tail))
    {
        ADD_FAILURE() << "the data's last " << tail << " bytes occur earlier in it: its end cannot be told";
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    size_t sent = 0;
    auto lastCame = [&] {
        return sent == data.size() && port.m_inBuf.size() >= tail &&
               std::equal(port.m_inBuf.end() - static_cast<std::ptrdiff_t>(tail), port.m_inBuf.end(),
                          data.end() - static_cast<std::ptrdiff_t>(tail));
    };
    while (!lastCame())
    {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        if (sent < data.size())
        {
            const ssize_t n = ::write(peer, data.data() + sent, data.size() - sent);
            if (n > 0)
                sent += static_cast<size_t>(n);
        }
        if (WaitFd(port.m_fd, POLLIN, 10))
            port.Receive();
    }
    return true;
}
