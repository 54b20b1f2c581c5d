#pragma once
// A pseudo-terminal standing in for a USB converter: the code under test
// opens the slave by name, the test plays the converter on the master side
// (non-blocking, so a full line shows as a refused write, not a hang).

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include "HangLimit.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct Pty
{
    int master = -1;
    std::string slave;

    Pty()
    {
        int s = -1;
        char name[128] = {};
        if (::openpty(&master, &s, name, nullptr, nullptr) == 0)
        {
            slave = name;
            ::close(s);
            ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        }
    }
    ~Pty()
    {
        if (master != -1)
            ::close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // What the port sent, until `want` bytes have come or nothing more came
    // within the limit.
    std::vector<uint8_t> ReadMaster(size_t want, std::chrono::milliseconds limit = kHangLimit)
    {
        std::vector<uint8_t> got;
        uint8_t buf[4096];
        pollfd p{master, POLLIN, 0};
        while (got.size() < want && ::poll(&p, 1, static_cast<int>(limit.count())) > 0)
        {
            ssize_t n = ::read(master, buf, sizeof(buf));
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
};
