/*
 * Splits each request's host-side time by wrapping poll, read, write and ioctl at link time and
 * stamping them with a monotonic clock. A thread counts as a host thread once it has called poll;
 * a thread that never polls is treated as the emulator's. The emulator's reads and writes stamp
 * shared atomics. Each host thread keeps the current request's stamps in its own thread-local
 * record and adds them to the shared totals when it writes back on the descriptor it last read
 * from. SyscallClockReset starts a tally and SyscallClockRead copies the totals out.
 */
#include "SyscallClock.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

extern "C" {
int __real_poll(pollfd* fds, nfds_t count, int timeout);
ssize_t __real_read(int fd, void* buf, size_t size);
ssize_t __real_write(int fd, const void* buf, size_t size);
int __real_ioctl(int fd, unsigned long request, void* arg);
int __wrap_poll(pollfd* fds, nfds_t count, int timeout);
ssize_t __wrap_read(int fd, void* buf, size_t size);
ssize_t __wrap_write(int fd, const void* buf, size_t size);
// ioctl is variadic; every caller here passes one pointer, which the x86-64
// calling convention hands over the same way.
int __wrap_ioctl(int fd, unsigned long request, void* arg);
}

namespace {

int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 500 ns give 2'000'000'500.
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A stamp of 0 means nothing recorded. The emulator's first read after a host write clears
// g_hostWrote, so each request yields at most one toEmu sample.
std::atomic<int64_t> g_emuWrote{0};   // the emulator's latest write
std::atomic<int64_t> g_hostWrote{0};  // the latest request written, until the emulator reads
std::atomic<int64_t> g_toHost{0};
std::atomic<int64_t> g_host{0};
std::atomic<int64_t> g_hostRead{0};
std::atomic<int64_t> g_hostIoctl{0};
std::atomic<int64_t> g_toEmu{0};
std::atomic<uint64_t> g_requests{0};
std::atomic<uint64_t> g_toHostSamples{0};
std::atomic<uint64_t> g_toEmuSamples{0};

// Stamps of the request in flight. Once set, polls stays true; it is what marks the thread as a
// host thread.
struct HostThread
{
    bool polls = false;
    int64_t pollReturned = 0;  // 0: no poll since the last request
    int64_t sinceEmuWrote = -1;
    int64_t inRead = 0;   // since pollReturned
    int64_t inIoctl = 0;  // since pollReturned
    int readFd = -1;      // the descriptor the last bytes came from
};
thread_local HostThread t_thread;

}  // namespace

void SyscallClockReset()
{
    g_emuWrote = 0;
    g_hostWrote = 0;
    // Only the shared totals are cleared and each thread's HostThread is left as it is, which is
    // why no request may be in flight here.
    g_toHost = g_host = g_hostRead = g_hostIoctl = g_toEmu = 0;
    g_requests = g_toHostSamples = g_toEmuSamples = 0;
}

SyscallSplit SyscallClockRead()
{
    SyscallSplit s;
    s.requests = g_requests.load();
    s.toHostSamples = g_toHostSamples.load();
    s.toEmuSamples = g_toEmuSamples.load();
    s.toHostNs = static_cast<double>(g_toHost.load());
    s.hostNs = static_cast<double>(g_host.load());
    s.hostReadNs = static_cast<double>(g_hostRead.load());
    s.hostIoctlNs = static_cast<double>(g_hostIoctl.load());
    s.toEmuNs = static_cast<double>(g_toEmu.load());
    return s;
}

int __wrap_poll(pollfd* fds, nfds_t count, int timeout)
{
    t_thread.polls = true;
    const int n = __real_poll(fds, count, timeout);
    t_thread.pollReturned = NowNs();
    // Read and ioctl time is measured from this return, so both tallies restart with each poll.
    t_thread.inRead = t_thread.inIoctl = 0;
    const int64_t emu = g_emuWrote.load(std::memory_order_relaxed);
    // For example, an emulator write at 1000 ns and this return at 1400 ns give 400; the value is
    // -1 while the emulator has written nothing since the reset.
    t_thread.sinceEmuWrote = emu != 0 ? t_thread.pollReturned - emu : -1;
    return n;
}

ssize_t __wrap_read(int fd, void* buf, size_t size)
{
    // Only host threads read the clock around the call.
    const int64_t start = t_thread.polls ? NowNs() : 0;
    const ssize_t n = __real_read(fd, buf, size);
    if (t_thread.polls)
    {
        t_thread.inRead += NowNs() - start;
        if (n > 0)
            t_thread.readFd = fd;
    }
    else if (n > 0)
    {
        // exchange(0) lets only the emulator's first read of bytes after a host write close the
        // toEmu interval.
        if (const int64_t wrote = g_hostWrote.exchange(0); wrote != 0)
        {
            g_toEmu += NowNs() - wrote;
            ++g_toEmuSamples;
        }
    }
    return n;
}

int __wrap_ioctl(int fd, unsigned long request, void* arg)
{
    // The emulator's ioctls pass through untimed.
    if (!t_thread.polls)
        return __real_ioctl(fd, request, arg);
    const int64_t start = NowNs();
    const int rc = __real_ioctl(fd, request, arg);
    t_thread.inIoctl += NowNs() - start;
    return rc;
}

ssize_t __wrap_write(int fd, const void* buf, size_t size)
{
    const int64_t now = NowNs();
    // A request counts only when the host writes on the descriptor its reply came from, and only
    // once per poll return. Clearing pollReturned below keeps any further writes before the next
    // poll from adding to the totals.
    if (t_thread.polls && fd == t_thread.readFd && t_thread.pollReturned != 0)
    {
        g_host += now - t_thread.pollReturned;
        g_hostRead += t_thread.inRead;
        g_hostIoctl += t_thread.inIoctl;
        ++g_requests;
        if (t_thread.sinceEmuWrote >= 0)
        {
            g_toHost += t_thread.sinceEmuWrote;
            ++g_toHostSamples;
        }
        t_thread.pollReturned = 0;
        g_hostWrote = now;
    }
    const ssize_t n = __real_write(fd, buf, size);
    // The stamp is taken after the write returns, so toHost starts once the reply's bytes have
    // reached the pty.
    if (!t_thread.polls && n > 0)
        g_emuWrote = NowNs();
    return n;
}
