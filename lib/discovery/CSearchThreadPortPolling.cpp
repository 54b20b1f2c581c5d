// Port polling and the identification timer of the discovery thread. A port
// whose converter is not known yet is opened, asked for its identification
// text and listed with the result, successful or not. Each poll port is a
// small non-blocking state machine stepped by the loop; any number run at
// once, and none ever raises the loop's wait.

#include <sys/epoll.h>

#include <new>

#include "core/CBVTApp.h"
#include "discovery/CSearchThread.h"
#include "link/codecs/ByteVector.h"
#include "link/codecs/CvtInfo.h"
#include "ports/CCvtComPort.h"
#include "ports/CCvtTcpPort.h"

namespace {

constexpr uint32_t kPollEvents = EPOLLIN | EPOLLOUT | EPOLLHUP | EPOLLRDHUP | EPOLLET;
// Sent to a serial converter between identification attempts: it ends
// whatever line the converter may have taken for the start of a command.
constexpr char kCvtCancelLine[] = "~\r";

bool IsRetriedFailure(bvt_status status)
{
    switch (status)
    {
    case BVT_E_CONNECTION:
    case BVT_E_CONNECTION_LOST:
    case BVT_E_REQUEST_TIMEOUT:
    case BVT_E_BAD_RESPONSE:
    case BVT_E_PORT_BUSY: return true;
    default: return false;
    }
}

}  // namespace

std::vector<CSearchThread::PollPort>::iterator CSearchThread::FindPollPort(bvt_port_type type, const std::string& name)
{
    return std::find_if(m_pollPorts.begin(), m_pollPorts.end(),
                        [&](const PollPort& p) { return p.m_type == type && p.m_name == name; });
}

void CSearchThread::StartPollPort(bvt_port_type type, const std::string& name, bvt_converter_model model)
{
    // Root bypasses the exclusive open of a serial device: polling a port a
    // worker uses would mix our requests into its traffic.
    if (IsPortInUse(type, name) || FindPollPort(type, name) != m_pollPorts.end())
        return;
    PollPort poll;
    poll.m_name = name;
    poll.m_type = type;
    poll.m_model = model;
    m_pollPorts.push_back(std::move(poll));
    m_bPortPolling = true;
}

void CSearchThread::DoPortPolling()
{
    m_bPortPolling = false;
    // From the last to the first: a finished poll port is erased, which
    // leaves the indexes still to come valid.
    for (size_t i = m_pollPorts.size(); i-- > 0;)
        PortPolling(i);
}

void CSearchThread::PortPolling(size_t i)
{
    PollPort& poll = m_pollPorts[i];
    const uint32_t timeout = m_pApp->m_requestTimeout.load();
    const uint32_t retryPeriod = m_pApp->GetIdentRetry();
    const uint32_t openLimit = m_pApp->m_openLimit.load();
    auto wait = [this] { m_bPortPolling = true; };

    if (poll.m_status == BVT_E_PENDING)
    {
        try
        {
            if (!poll.m_port && !MakePollPort(i))
                return;
            if (!OpenPollPort(poll, retryPeriod, openLimit) || !SendIdentRequest(poll, timeout))
                return wait();
            if (poll.m_status == BVT_E_PENDING && poll.m_sent)
                ReadIdentReply(poll);
            if (poll.m_status == BVT_E_PENDING)
            {
                if (!LowerTimeoutUntil(poll.m_time, timeout))
                    return wait();
                poll.m_status = BVT_E_REQUEST_TIMEOUT;
            }
        }
        catch (...)
        {
            poll.m_status = StatusFromCurrentException();
        }
    }
    EndPollAttempt(i, retryPeriod);
}

bool CSearchThread::MakePollPort(size_t i)
{
    PollPort& poll = m_pollPorts[i];
    std::unique_ptr<CCvtPort> port;
    if (poll.m_type == BVT_PORT_SERIAL)
        port = std::make_unique<CCvtComPort>();
    else if (poll.m_type == BVT_PORT_IP_SERVER)
        port = std::make_unique<CCvtTcpPort>();
    else
    {
        StopPollPort(i, BVT_E_NOTIMPL);
        return false;
    }
    port->m_name = poll.m_name;
    port->SetConfig(kCvtBaud, m_pApp->GetTwoStopBits());
    poll.m_port = std::move(port);
    poll.m_attempts = 0;
    return true;
}

bool CSearchThread::OpenPollPort(PollPort& poll, uint32_t retryPeriod, uint32_t openLimit)
{
    CCvtPort& port = *poll.m_port;
    if (!port.IsOpened())
    {
        if (poll.m_attempts > 0 && retryPeriod != BVT_NO_LIMIT && !LowerTimeoutUntil(poll.m_time, retryPeriod))
            return false;
        port.Open();
        AddToEpoll(port.m_fd, kPollEvents, kEventPollPort, 0, &port);
        poll.m_time = std::chrono::steady_clock::now();
        if (port.m_connecting)
        {
            LowerTimeout(openLimit);
            return false;
        }
    }
    else if (port.m_connecting)
    {
        // Past the limit the request goes out anyway and its own time-out
        // decides.
        if (openLimit == BVT_NO_LIMIT || !LowerTimeoutUntil(poll.m_time, openLimit))
            return false;
    }
    return true;
}

bool CSearchThread::SendIdentRequest(PollPort& poll, uint32_t timeout)
{
    if (poll.m_sent)
        return true;
    CCvtPort& port = *poll.m_port;
    if (!poll.m_sending)
    {
        port.Clear();
        if (port.Send(kCvtInfoRequest, kCvtInfoRequestSize))
            poll.m_sent = true;
        else
            poll.m_sending = true;
        poll.m_time = std::chrono::steady_clock::now();
    }
    if (poll.m_sending)
    {
        if (port.m_outBuf.empty())
        {
            poll.m_sending = false;
            poll.m_sent = true;
        }
        else if (!LowerTimeoutUntil(poll.m_time, timeout))
        {
            return false;
        }
        else
        {
            poll.m_status = BVT_E_REQUEST_TIMEOUT;
        }
    }
    return true;
}

void CSearchThread::ReadIdentReply(PollPort& poll)
{
    CCvtPort& port = *poll.m_port;
    port.Receive();
    Cvt_DropJunkBeforeInfo(port.m_inBuf);
    if (!Cvt_CheckGetInfoResp(port.m_inBuf))
        return;
    std::string text;
    GetAsString(port.m_inBuf, &text);
    port.m_inBuf.clear();
    SIdentRecord& r = m_ident;
    long buildTime = 0;
    long info = -1;
    const bool parsed = Cvt_ParseInfo(text.c_str(), r.m_model, r.m_sn, r.m_version, buildTime, r.m_mode, info);
    r.m_buildTime = buildTime;
    r.m_infoValue = info;
    poll.m_status = parsed ? BVT_OK : BVT_E_BAD_RESPONSE;
}

void CSearchThread::EndPollAttempt(size_t i, uint32_t retryPeriod)
{
    PollPort& poll = m_pollPorts[i];
    const bvt_status status = poll.m_status;
    if (status == BVT_OK || !IsRetriedFailure(status) || (status == BVT_E_PORT_BUSY && retryPeriod == BVT_NO_LIMIT))
    {
        StopPollPort(i, status);
        return;
    }
    ++poll.m_attempts;
    if (static_cast<int64_t>(poll.m_attempts) >= static_cast<int64_t>(m_pApp->m_requestAttempts.load()))
    {
        StopPollPort(i, status);
        return;
    }
    // Another attempt: an open serial port stays open and is told to drop
    // what it has; any other port is closed and opened again.
    if (poll.m_port && poll.m_port->IsOpened())
    {
        bool keep = false;
        if (poll.m_type == BVT_PORT_SERIAL)
        {
            try
            {
                poll.m_port->Send(kCvtCancelLine, sizeof(kCvtCancelLine) - 1);
                keep = true;
            }
            catch (...)
            {}
        }
        if (!keep)
        {
            RemoveFromEpoll(poll.m_port->m_fd);
            poll.m_port->Close();
        }
    }
    poll.m_sending = false;
    poll.m_sent = false;
    poll.m_status = BVT_E_PENDING;
    poll.m_time = std::chrono::steady_clock::now();
    LowerTimeout(retryPeriod);
    m_bPortPolling = true;
}

void CSearchThread::StopPollPort(size_t index, bvt_status status)
{
    // Out of the vector first: listing calls the handles' callbacks.
    PollPort poll = std::move(m_pollPorts[index]);
    m_pollPorts.erase(m_pollPorts.begin() + static_cast<ptrdiff_t>(index));
    if (poll.m_port && poll.m_port->IsOpened())
    {
        RemoveFromEpoll(poll.m_port->m_fd);
        poll.m_port->Close();
    }
    if (status != BVT_OK)
        m_ident = SIdentRecord{};
    if (m_ident.m_model == BVT_CVT_MODEL_UNKNOWN)
        m_ident.m_model = poll.m_model;
    try
    {
        ConverterIt pos;
        _AddSConverter(poll.m_type, poll.m_name, status, pos);
        if (!SearchConverter(poll.m_type, poll.m_name, pos))
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            pos->m_identTime = std::chrono::steady_clock::now();
        }
        const uint32_t period = m_pApp->GetIdentPeriod();
        if (pos->TimerIdentNeeded() && period != BVT_NO_LIMIT && m_pApp->GetAutoScanCvts())
        {
            LowerTimeout(period);
            m_bIdentTimer = true;
        }
    }
    catch (const std::exception& e)
    {
        HandleException(e);
    }
}

void CSearchThread::DeletePoolPort(size_t index)
{
    PollPort& poll = m_pollPorts[index];
    if (poll.m_port && poll.m_port->IsOpened())
    {
        RemoveFromEpoll(poll.m_port->m_fd);
        poll.m_port->Close();
    }
    m_pollPorts.erase(m_pollPorts.begin() + static_cast<ptrdiff_t>(index));
}

void CSearchThread::_ProcessPollPortEvents(uint32_t events, CCvtPort* port)
{
    m_bPortPolling = true;
    bvt_status status = BVT_OK;
    try
    {
        if (events & EPOLLOUT)
            port->ProcessSendEvent();
        if (events & EPOLLIN)
            port->ProcessReceiveEvent();
        if (events & (EPOLLHUP | EPOLLRDHUP))
            port->ProcessConnectionClosedEvent();
    }
    catch (const CCvtPortException& e)
    {
        status = e.GetStatus();
    }
    catch (...)
    {
        status = BVT_E_FAIL;
    }
    if (status == BVT_OK)
        return;
    for (PollPort& poll : m_pollPorts)
    {
        if (poll.m_port.get() != port)
            continue;
        // The next poll step ends this attempt; counted here too, so that a
        // failure the port reports counts as two attempts.
        poll.m_status = status;
        ++poll.m_attempts;
        break;
    }
    RemoveFromEpoll(port->m_fd);
    port->Close();
}

void CSearchThread::ProcessIdentTimer()
{
    const uint32_t period = m_pApp->GetIdentPeriod();
    if (period == BVT_NO_LIMIT)
    {
        m_bIdentTimer = false;
        return;
    }
    bool waiting = false;
    const auto now = std::chrono::steady_clock::now();
    // StartPollPort only appends to the poll ports; the list is not changed here.
    for (const SConverter& entry : m_converters)
    {
        if (!entry.TimerIdentNeeded())
            continue;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.m_identTime);
        if (elapsed.count() < static_cast<int64_t>(period))
        {
            LowerTimeout(static_cast<uint32_t>(period - elapsed.count()));
            waiting = true;
        }
        else if (FindPollPort(entry.m_type, entry.m_name) == m_pollPorts.end())
        {
            StartPollPort(entry.m_type, entry.m_name, entry.m_model);
        }
    }
    m_bIdentTimer = waiting;
}
