// What a converter worker takes from the system around it: its clock, its one
// wait, a plain pause, and the port it borrows. The worker asks only this
// object, so that the whole request engine can run, unchanged, against a
// simulated line and clock on one thread (tests/engine_sim): the simulation
// answers the worker's waits with the bytes, wake-ups and time of its own
// line, and plays other threads' calls (a cancel, a close, a new command) at
// the worker's waits and at the points between two of its steps where such a
// call may land (Between).
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>

#include "bvtolva.h"
#include "ports/CCvtPort.h"

class CEngineEnv
{
public:
    using Clock = std::chrono::steady_clock;

    // The points between two steps of the worker where another thread's call
    // matters most; a simulation may play one there.
    enum class EStep
    {
        // A request has passed the gate's last look at a cancel and is about
        // to go on the line.
        BeforeSend,
        // The worker has taken a command off its queue to run it.
        CommandTaken,
        // The worker has put a command off and let go of the queue's lock.
        CommandPutOff,
        // The worker's turn is over: it waits for its next deadline or wake.
        Idle,
    };

    virtual ~CEngineEnv() = default;

    virtual Clock::time_point Now() = 0;
    // poll() over the worker's poll set.
    virtual int Poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
    virtual void Between(EStep /*step*/) {}
    // The port the worker opens: null leaves it to the discovery thread (the
    // system's way); a simulation gives a port of its own line and fills
    // `info` as the discovery thread would.
    virtual std::unique_ptr<CCvtPort> OpenPort(bvt_converter_info& /*info*/) { return nullptr; }

    // The system's clock and poll.
    static CEngineEnv& System();
};
