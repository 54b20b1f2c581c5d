/*
 * Wraps a Linux eventfd as a wake signal: a set writes one to its counter, a reset drains the
 * counter without blocking, and a wait polls for readability.
 */
#include "core/WakeEvent.h"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

int createEvent(bool signalled)
{
    return ::eventfd(signalled ? 1u : 0u, EFD_NONBLOCK | EFD_CLOEXEC);
}

bool setEvent(int fd)
{
    const uint64_t one = 1;
    return ::write(fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
}

bool resetEvent(int fd)
{
    uint64_t value = 0;
    // One read returns and zeroes the whole counter, so all pending sets are cleared at once;
    // EAGAIN means the counter was already zero.
    if (::read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value)))
        return true;
    return errno == EAGAIN;
}

bool waitForEvent(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    for (;;)
    {
        int n = ::poll(&p, 1, timeout_ms);
        if (n > 0)
            return (p.revents & POLLIN) != 0;
        // errno is set to 0 so callers can tell a time-out from an error.
        if (n == 0)
        {
            errno = 0;
            return false;
        }
        if (errno != EINTR)
            return false;
    }
}
