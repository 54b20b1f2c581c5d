// Drives a converter worker's connection and request engine from the calling
// thread, which plays the worker thread (no thread of the worker's own runs).
// For tests and benchmarks that need single exchanges, as a controller device
// object makes them.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>

#include <stdexcept>

#include "core/CBVTApp.h"
#include "core/WakeEvent.h"
#include "link/CConverterThread.h"
#include "link/codecs/CCvtProto.h"
#include "ports/CCvtPort.h"

struct CConverterThreadProbe
{
    explicit CConverterThreadProbe(CBVTApp* app, bvt_port_type type, const char* name) : worker(app, PortID(type, name))
    {
        int fd = createEvent(false);
        if (fd == -1)
            throw std::runtime_error("no wake event");
        worker.m_pollSet[0].fd = fd;
        worker.m_nPollCount = 1;
        worker.m_fRunning = true;
    }

    ~CConverterThreadProbe()
    {
        worker.Disconnect();
        worker.CloseSearchHandle();
        worker.m_fRunning = false;
    }

    void SetModel(uint32_t model) { worker.m_nModelOpt = model; }
    bool Connect() { return worker.TryConnect(); }
    bvt_status LastError() const { return worker.GetLastError(); }
    bvt_converter_mode Mode() const { return worker.m_desc.mode; }
    CCvtProto* Proto() const { return worker.GetProto(); }

    // One identification exchange on the connected link.
    bool Identify()
    {
        CConverterThread::SCvtDesc desc;
        return worker.TrySendGetInfo(desc);
    }
    // Whether an identification reply is still owed to an exchange given up.
    bool OwesIdentification() { return worker.m_replies.OwesIdentification(CReplyBook::Clock::now()); }
    // Sends the frame the codec built last and waits for its reply.
    bool Request(uint32_t timeout, uint32_t attempts, bool matchExpected)
    {
        return worker.SendRequest(timeout, attempts, matchExpected);
    }

    // Waits, at most timeoutMs, until bytes the worker has not read yet wait on
    // its port.
    bool WaitPortReadable(int timeoutMs)
    {
        if (!worker.m_pPort || worker.m_pPort->m_fd == -1)
            return false;
        pollfd p{worker.m_pPort->m_fd, POLLIN, 0};
        return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
    }

    // Bytes the port's socket holds unread.
    size_t PortBytesWaiting()
    {
        int n = 0;
        if (!worker.m_pPort || worker.m_pPort->m_fd == -1 || ioctl(worker.m_pPort->m_fd, FIONREAD, &n) != 0)
            return 0;
        return static_cast<size_t>(n);
    }

    // What the discovery thread tells a running worker when it finds a
    // converter on the given port.
    static void ConverterFound(CConverterThread* running, bvt_port_type type, const char* name)
    {
        bvt_converter_info info{};
        info.port_type = type;
        info.port_name = name;
        info.connection = "";
        info.serial_number = -1;
        CConverterThread::search_callback(BVT_SEARCH_MSG_CONVERTER_FOUND, &info, running);
    }

    CConverterThread worker;
};
