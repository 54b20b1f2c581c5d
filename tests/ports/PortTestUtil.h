#pragma once

#include <poll.h>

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
