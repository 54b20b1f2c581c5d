// Where a request's time goes on the host's side of the line, timed at the
// system calls. The benchmark is linked with --wrap=poll,--wrap=read,
// --wrap=write,--wrap=ioctl, so the library's and the emulator's own calls pass through
// SyscallClock.cpp. A thread that waits in poll() is a host thread (the
// library's worker, or the bare echo client); the emulator's thread waits in
// ppoll() and is told apart that way. Per request:
//   toHost: from the emulator's write of the reply's last bytes to the host
//           thread's poll returning with them (the pty and the thread's
//           wake-up);
//   host:   from that return to the host's write of the next request on the
//           same descriptor (reading, decoding, copies, locks, building the
//           next frame); of it, hostRead in read() and hostIoctl in ioctl();
//   toEmu:  from that write to the emulator's read of it (the pty and the
//           emulator's wake-up).
#pragma once

#include <cstdint>

struct SyscallSplit
{
    double toHostNs = 0;
    double hostNs = 0;
    double hostReadNs = 0;
    double hostIoctlNs = 0;
    double toEmuNs = 0;
    uint64_t requests = 0;  // host writes of a request after a read on its descriptor
    uint64_t toHostSamples = 0;
    uint64_t toEmuSamples = 0;
};

// Starts a new tally (no request may be in flight).
void SyscallClockReset();
SyscallSplit SyscallClockRead();
