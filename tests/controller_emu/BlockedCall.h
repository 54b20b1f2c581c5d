#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "bvtolva.h"

// True while thread `tid` of this process waits without a time limit in poll
// (or ppoll): where a blocking library call waits for its command's end, on
// its thread's wake event, once the command is queued.
inline bool InInfinitePoll(pid_t tid)
{
    if (tid == 0)
        return false;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string fds, count, timeout;
    if (!(in >> number >> fds >> count >> timeout))
        return false;
    // poll(fds, n, -1) (an int argument) or ppoll(fds, n, NULL, ...).
    return (number == SYS_poll && (timeout == "0xffffffff" || timeout == "0xffffffffffffffff")) ||
           (number == SYS_ppoll && timeout == "0x0");
}

// A blocking library call made on a thread of its own. The call is known to
// be queued once the thread waits for the command's end: a blocking call
// waits in poll on its thread's wake event without a time limit, which the
// thread's current system call shows (/proc). Only then may another thread
// close the handle the call uses.
class BlockedCall
{
public:
    explicit BlockedCall(std::function<bvt_status()> call)
    {
        m_thread = std::thread([this, call = std::move(call)] {
            m_tid = static_cast<pid_t>(::syscall(SYS_gettid));
            m_status = call();
            m_returned = true;
        });
    }
    ~BlockedCall()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    BlockedCall(const BlockedCall&) = delete;
    BlockedCall& operator=(const BlockedCall&) = delete;

    // True once the call waits for its command (false past the hang limit,
    // or when it has returned already).
    bool WaitBlocked()
    {
        return WaitUntil([this] { return !m_returned && InInfinitePoll(m_tid.load()); }, kHangLimit);
    }
    bool Returned() const { return m_returned; }
    bool WaitReturned(std::chrono::milliseconds limit = kHangLimit)
    {
        return WaitUntil([this] { return m_returned.load(); }, limit);
    }
    // The call's status (once it has returned).
    bvt_status Status()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_status;
    }

private:
    std::thread m_thread;
    std::atomic<pid_t> m_tid{0};
    std::atomic<bool> m_returned{false};
    bvt_status m_status = BVT_E_PENDING;
};
