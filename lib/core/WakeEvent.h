#pragma once

#include <mutex>

// Wake events: an eventfd used as an on/off signal between threads. Any thread
// may set one; its owner waits on it (alone or in its poll/epoll set) and
// clears it. Signals add up, so several sets before one wait wake it once.

// New non-blocking, close-on-exec event; -1 on failure.
int createEvent(bool signalled);
// Signals the event; true when the write succeeded.
bool setEvent(int fd);
// Clears every pending signal without blocking; true also when none was pending.
bool resetEvent(int fd);
// Waits until the event is signalled (timeout_ms -1 = no limit), retrying after
// signals. True when signalled; false on time-out (errno 0) or error. Does not
// clear the event.
bool waitForEvent(int fd, int timeout_ms);

// A wake event others may set for as long as its owner lives: the owner cuts
// the link before it closes the event, so a late set never reaches a
// descriptor number the process has given to something else since.
class CWakeLink
{
public:
    explicit CWakeLink(int fd) : m_fd(fd) {}
    void Wake()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd != -1)
            setEvent(m_fd);
    }
    void Cut()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fd = -1;
    }

private:
    std::mutex m_mutex;
    int m_fd;
};
