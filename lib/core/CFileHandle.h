/*
 * Move-only owner of one POSIX file descriptor. Moving hands the descriptor over and leaves the
 * source at -1. Attach and move assignment close any held descriptor first. Detach gives up
 * ownership without closing.
 */
#pragma once

#include <unistd.h>

// Owns one file descriptor (-1 = none) and closes it when it goes.
class CFileHandle
{
public:
    CFileHandle() noexcept = default;
    explicit CFileHandle(int fd) noexcept : m_fd(fd) {}
    CFileHandle(CFileHandle&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    CFileHandle& operator=(CFileHandle&& other) noexcept
    {
        // Without this guard, a self-move would close the descriptor and then keep its stale
        // number.
        if (this != &other)
        {
            Close();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;
    virtual ~CFileHandle() { Close(); }

    void Attach(int fd) noexcept
    {
        Close();
        m_fd = fd;
    }
    int Detach() noexcept
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Close() noexcept
    {
        // The result of close is ignored; resetting to -1 makes a second Close do nothing.
        if (m_fd != -1)
        {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    bool IsOpened() const noexcept { return m_fd != -1; }
    operator int() const noexcept { return m_fd; }

private:
    int m_fd = -1;
};
