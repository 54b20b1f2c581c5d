// The open-port, close-port and scan commands of the discovery thread.

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "core/CBVTException.h"
#include "core/Utils.h"
#include "discovery/CBVTSearch.h"
#include "discovery/CSearchThread.h"
#include "discovery/MaskPortName.h"
#include "link/codecs/ProxyReply.h"
#include "ports/CCvtComPort.h"
#include "ports/CCvtTcpPort.h"

namespace {
// Returned by an open step that waits for its port: the command stays queued.
constexpr bvt_status kWaiting = 0xFFFFFFFF;

// Carries out the open-port, close-port and scan commands on the discovery thread. DoOpenPort
// dispatches by port type. An open step that must wait for a connect or a reply returns kWaiting;
// the command stays current and the same step runs again on a later pass, resuming from state kept
// in the command. _EndOpenPort fills the caller's converter record, hands over the descriptor and
// counts the port as in use, which _ClosePort later undoes or, for a client, reverses by returning
// the socket to its listener slot. DoScan rebuilds the discovery state and runs the epoll loop
// until polling, UDP scanning and client identification are all finished.
const char* Context()
{
    static const std::string s_context = readable_typename<CSearchThread>();
    return s_context.c_str();
}

// Connecting server sockets are watched only for writability and hang-ups, which mark the end of a
// non-blocking connect. Proxy sockets are also watched for input, since the proxy answers the
// greeting on the same socket.
constexpr uint32_t kConnectEvents = EPOLLOUT | EPOLLHUP | EPOLLRDHUP | EPOLLET;
constexpr uint32_t kProxyEvents = EPOLLIN | EPOLLOUT | EPOLLHUP | EPOLLRDHUP | EPOLLET;

}  // namespace

// Any status other than kWaiting completes the command through _EndOpenPort. An unknown port type
// finishes it with BVT_E_NOTIMPL without filling a record.
void CSearchThread::DoOpenPort()
{
    CSearchAsyncCommand* cmd = m_pCurCmd;
    bvt_status status;
    switch (cmd->m_arg)
    {
    case BVT_PORT_SERIAL: status = _OpenSerial(cmd); break;
    case BVT_PORT_IP_SERVER: status = _OpenServer(cmd); break;
    case BVT_PORT_IP_CLIENT: status = _OpenClient(cmd); break;
    case BVT_PORT_PROXY: status = _OpenProxy(cmd); break;
    default: _FinishCmd(BVT_E_NOTIMPL); return;
    }
    if (status == kWaiting)
        return;
    _EndOpenPort(cmd, status);
}

// Reuses a descriptor already opened for polling this port. When a poll port of the same type and
// name holds an open port of the same class, that descriptor is removed from epoll and swapped
// into the new port. Any match stops its poll with BVT_E_ABORT, open or not. Only the first match
// is looked at.
void CSearchThread::_TakeOverPollPort(bvt_port_type type, const std::string& name, CCvtPort& port)
{
    bool taken = false;
    for (size_t i = 0; i < m_pollPorts.size(); ++i)
    {
        PollPort& poll = m_pollPorts[i];
        if (poll.m_type != type || poll.m_name != name)
            continue;
        if (poll.m_port && poll.m_port->IsOpened())
        {
            if (auto* com = dynamic_cast<CCvtComPort*>(poll.m_port.get()); com && dynamic_cast<CCvtComPort*>(&port))
            {
                RemoveFromEpoll(com->m_fd);
                static_cast<CCvtComPort&>(port).Swap(*com);
                taken = true;
            }
            else if (auto* tcp = dynamic_cast<CCvtTcpPort*>(poll.m_port.get());
                     tcp && dynamic_cast<CCvtTcpPort*>(&port))
            {
                RemoveFromEpoll(tcp->m_fd);
                static_cast<CCvtTcpPort&>(port).Swap(*tcp);
                taken = true;
            }
        }
        StopPollPort(i, BVT_E_ABORT);
        break;
    }
    // A swapped port keeps what Swap gave it; otherwise the new port gets the requested name here.
    if (!taken)
        port.m_name = name;
}

bvt_status CSearchThread::_OpenSerial(CSearchAsyncCommand* cmd)
{
    // Root opens a device node even while another descriptor holds it
    // exclusively; two users of one line would corrupt each other's traffic.
    if (IsPortInUse(BVT_PORT_SERIAL, cmd->m_portName))
    {
        if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
            CBVTApp::LogMsgFmt(BVT_LOG_WARNING, Context(), "The port \"%s\" is in use", cmd->m_portName.c_str());
        return BVT_E_PORT_BUSY;
    }
    auto port = std::make_unique<CCvtComPort>();
    port->m_twoStopBits = m_pApp->GetTwoStopBits();
    _TakeOverPollPort(BVT_PORT_SERIAL, cmd->m_portName, *port);
    cmd->m_port = std::move(port);
    // Open is skipped when the takeover already supplied an open descriptor.
    if (!cmd->m_port->IsOpened())
        cmd->m_port->Open();
    return BVT_OK;
}

// Returns BVT_OK once the connect has finished, BVT_E_CONNECTION once m_openLimit has passed since
// m_startTime, and kWaiting otherwise.
bvt_status CSearchThread::_WaitConnect(CSearchAsyncCommand* cmd)
{
    if (!cmd->m_port->m_connecting)
        return BVT_OK;
    if (LowerTimeoutUntil(cmd->m_startTime, m_pApp->m_openLimit.load()))
        return BVT_E_CONNECTION;
    return kWaiting;
}

// A command that already has a port is being resumed, so only the connect wait runs. On a first
// call, a connect that completes at once returns BVT_OK. Otherwise the socket joins epoll with the
// command as its data, and the loop is woken by the open limit at the latest.
bvt_status CSearchThread::_OpenServer(CSearchAsyncCommand* cmd)
{
    if (cmd->m_port)
        return _WaitConnect(cmd);
    auto port = std::make_unique<CCvtTcpPort>();
    _TakeOverPollPort(BVT_PORT_IP_SERVER, cmd->m_portName, *port);
    cmd->m_port = std::move(port);
    if (!cmd->m_port->IsOpened())
        cmd->m_port->Open();
    if (!cmd->m_port->m_connecting)
        return BVT_OK;
    AddToEpoll(cmd->m_port->m_fd, kConnectEvents, kEventOpenPort, 0, cmd);
    cmd->m_startTime = std::chrono::steady_clock::now();
    LowerTimeout(m_pApp->m_openLimit.load());
    return kWaiting;
}

// Hands over a parked client connection. The name gives the serial and the listening port, and the
// slot's socket is removed from epoll and detached into the new port. The slot itself stays, now
// closed, which marks the converter as taken until _ClosePort gives the descriptor back.
bvt_status CSearchThread::_OpenClient(CSearchAsyncCommand* cmd)
{
    int sn = 0;
    uint16_t tcpPort = 0;
    if (!ParseClientPortName(cmd->m_portName.c_str(), sn, tcpPort))
        return BVT_E_INVALIDARG;
    auto listener = m_listeners.find(tcpPort);
    if (listener == m_listeners.end())
        return BVT_E_PORT_NOT_EXISTS;
    auto slot = listener->second.m_idleClients.find(sn);
    if (slot == listener->second.m_idleClients.end())
        return BVT_E_PORT_NOT_EXISTS;
    if (!slot->second.IsOpened())
        return BVT_E_CONNECTION_LOST;  // handed out already
    RemoveFromEpoll(slot->second);
    auto port = std::make_unique<CCvtTcpPort>();
    port->m_name = cmd->m_portName;
    port->Attach(slot->second.Detach());
    cmd->m_port = std::move(port);
    return BVT_OK;
}

// Runs in two stages tracked by m_greetingStep: stage 0 connects and sends the greeting, and stage
// 1 waits for the reply. The name is parsed again on every call, since the command keeps only the
// port and the stage. A connect that completes at once falls through to the greeting in the same
// call.
bvt_status CSearchThread::_OpenProxy(CSearchAsyncCommand* cmd)
{
    int sn = 0;
    uint32_t code = 0;
    std::string host;
    uint16_t tcpPort = 0;
    if (!ParseProxyPortName(cmd->m_portName.c_str(), sn, code, host, tcpPort))
        return BVT_E_INVALIDARG;

    if (cmd->m_greetingStep == 0)
    {
        if (!cmd->m_port)
        {
            auto port = std::make_unique<CCvtTcpPort>();
            port->m_name = FormatServerPortName(host.c_str(), tcpPort);
            cmd->m_port = std::move(port);
            cmd->m_port->Open();
            AddToEpoll(cmd->m_port->m_fd, kProxyEvents, kEventOpenPort, 0, cmd);
            cmd->m_startTime = std::chrono::steady_clock::now();
            if (cmd->m_port->m_connecting)
            {
                LowerTimeout(m_pApp->m_openLimit.load());
                return kWaiting;
            }
        }
        else if (bvt_status st = _WaitConnect(cmd); st != BVT_OK)
        {
            return st;
        }
        // Connected: greet the server with the converter's serial number and
        // the access code. The code is a secret: the traffic entry shows it
        // masked, so the greeting bypasses the port's own traffic log.
        cmd->m_greetingStep = 1;
        char greeting[64];
        // %.4X prints at least four hex digits, so serial 18 gives 0012; the code always takes at
        // least eight.
        const int len = std::snprintf(greeting, sizeof(greeting), "CONN %.4X %.8X", static_cast<unsigned>(sn), code);
        auto* tcp = static_cast<CCvtTcpPort*>(cmd->m_port.get());
        CCvtTcpPort::EncodeNvtData(greeting, static_cast<size_t>(len), tcp->m_outBuf);
        tcp->ProcessSendEvent();
        if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        {
            char shown[64];
            const int shownLen = std::snprintf(shown, sizeof(shown), "CONN %.4X ********", static_cast<unsigned>(sn));
            tcp->AddLog_Send(shown, static_cast<size_t>(shownLen));
        }
        // Restarted so the reply timeout counts from the greeting, not from the connect.
        cmd->m_startTime = std::chrono::steady_clock::now();
    }

    const uint32_t timeout = m_pApp->m_requestTimeout.load();
    const std::vector<uint8_t>& in = cmd->m_port->m_inBuf;
    // With no reply yet, the result is BVT_E_REQUEST_TIMEOUT once the timeout has passed, and
    // kWaiting before that.
    if (in.empty())
        return LowerTimeoutUntil(cmd->m_startTime, timeout) ? static_cast<bvt_status>(BVT_E_REQUEST_TIMEOUT) : kWaiting;
    // A reply split across reads is collected until it is whole; anything
    // else is refused at once, so the wait never gathers more than a few bytes.
    bvt_status status = BVT_E_BAD_RESPONSE;
    // A true result means the bytes have decided the outcome and status holds it; false means the
    // reply is still incomplete.
    if (ProxyReplyStatus(in, status))
        return status;
    // A reply still incomplete when the timeout passes counts as BVT_E_BAD_RESPONSE rather than as
    // a timeout.
    return LowerTimeoutUntil(cmd->m_startTime, timeout) ? static_cast<bvt_status>(BVT_E_BAD_RESPONSE) : kWaiting;
}

// BVT_E_PENDING from an open step is reported as BVT_E_NOTIMPL. The record comes from the listed
// entry if there is one; otherwise it is a placeholder with serial -1 and status BVT_E_PENDING.
// Its string pointers point into storage that outlives this call: the CBVTSearch object for a
// blocking command, or the command itself otherwise.
void CSearchThread::_EndOpenPort(CSearchAsyncCommand* cmd, bvt_status status)
{
    if (status == BVT_E_PENDING)
        status = BVT_E_NOTIMPL;
    const auto type = static_cast<bvt_port_type>(cmd->m_arg);

    bvt_converter_info rec{};
    std::string portName;
    std::string connection;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ConverterIt pos;
        if (SearchConverter(type, cmd->m_portName, pos))
        {
            pos->GetConverterInfo(rec);
            portName = pos->m_name;
            connection = pos->m_connection;
        }
        else
        {
            rec.port_type = type;
            rec.serial_number = -1;
            rec.status = BVT_E_PENDING;
            portName = cmd->m_portName;
        }
        // Both branches run under m_mutex with the entry's strings already copied, so later list
        // changes leave the caller's record intact.
        if (cmd->IsBlocking())
        {
            if (cmd->m_pCallerInfo)
            {
                CBVTSearch* search = cmd->m_pSearch;
                search->m_openPortName = std::move(portName);
                search->m_openConnection = std::move(connection);
                rec.port_name = search->m_openPortName.c_str();
                rec.connection = search->m_openConnection.c_str();
                *cmd->m_pCallerInfo = rec;
            }
        }
        else
        {
            cmd->m_infoPortName = std::move(portName);
            cmd->m_connection = std::move(connection);
            rec.port_name = cmd->m_infoPortName.c_str();
            rec.connection = cmd->m_connection.c_str();
            cmd->m_info = rec;
            cmd->m_hasInfo = true;
        }
    }

    // Only a successful open with a port hands anything over; a blocking caller receives the
    // detached descriptor.
    if (status == BVT_OK && cmd->m_port)
    {
        _UnregisterPort(cmd->m_port.get());
        if (cmd->IsBlocking())
            *cmd->m_pCallerFd = cmd->m_port->Detach();
        // Client ports are not counted, because their descriptor goes back to the listener slot in
        // _ClosePort instead.
        if (type != BVT_PORT_IP_CLIENT)
            ++m_portsInUse[PortID(type, cmd->m_portName.c_str())];
    }
    _FinishCmd(status);
}

// Errors close the port and finish the command at once; success is decided by the open step on its
// next run.
void CSearchThread::_ProcessOpenPortEvents(uint32_t events, CSearchAsyncCommand* cmd)
{
    CCvtPort* port = cmd->m_port.get();
    if (!port)
        return;
    bvt_status status = BVT_OK;
    try
    {
        // A pending connect is settled first, so a refused connect reports
        // the connection error rather than a lost connection. Input comes
        // before a hang-up: a converter server that answers and closes at
        // once still has its answer judged.
        if (port->m_connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
            port->ProcessSendEvent();
        if (events & EPOLLIN)
            port->ProcessReceiveEvent();
        if (events & (EPOLLHUP | EPOLLRDHUP))
        {
            // While the proxy reply is awaited, a hang-up with bytes already in m_inBuf only
            // unregisters the port, so _OpenProxy can still judge the reply; without input it is
            // treated as a lost connection.
            if (cmd->m_greetingStep == 1 && !port->m_inBuf.empty())
                _UnregisterPort(port);
            else
                port->ProcessConnectionClosedEvent();
        }
        else if ((events & EPOLLOUT) && !port->m_outBuf.empty())
        {
            port->ProcessSendEvent();
        }
    }
    catch (const CCvtPortException& e)
    {
        status = e.m_status;
    }
    catch (const std::exception&)
    {
        status = BVT_E_FAIL;
    }
    if (status != BVT_OK)
    {
        _UnregisterPort(port);
        port->Close();
        cmd->Finish(status);
    }
}

// The command's m_fd is cleared before _ClosePort takes the descriptor, so the command no longer
// refers to it. Closing always reports BVT_OK.
void CSearchThread::DoClosePort()
{
    CSearchAsyncCommand* cmd = m_pCurCmd;
    const int fd = cmd->m_fd;
    cmd->m_fd = -1;
    _ClosePort(static_cast<bvt_port_type>(cmd->m_arg), cmd->m_portName, fd);
    _FinishCmd(BVT_OK);
}

// Serial, server and proxy ports are closed and their in-use count drops, and the PortID entry
// goes when the count reaches zero. A client descriptor returns to its listener slot when the slot
// exists and is empty, and is watched for hang-ups again. Otherwise, for example when the
// converter has called in anew and filled the slot, it is closed. A descriptor of -1 is ignored.
void CSearchThread::_ClosePort(bvt_port_type type, const std::string& name, int fd)
{
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, Context(), "Closing the port \"%s\" (handle = %d)...",
                           MaskPortName(type, name).c_str(), fd);
    switch (type)
    {
    case BVT_PORT_SERIAL:
    case BVT_PORT_IP_SERVER:
    case BVT_PORT_PROXY:
        if (fd != -1)
        {
            // The exclusive flag belongs to the tty and outlives this close
            // while anybody else keeps the device open.
            if (type == BVT_PORT_SERIAL)
                (void)::ioctl(fd, TIOCNXCL);
            ::close(fd);
            auto it = m_portsInUse.find(PortID(type, name.c_str()));
            if (it != m_portsInUse.end() && --it->second <= 0)
                m_portsInUse.erase(it);
        }
        break;
    case BVT_PORT_IP_CLIENT:
    {
        if (fd == -1)
            break;
        int sn = 0;
        uint16_t tcpPort = 0;
        if (ParseClientPortName(name.c_str(), sn, tcpPort))
        {
            auto listener = m_listeners.find(tcpPort);
            if (listener != m_listeners.end())
            {
                auto slot = listener->second.m_idleClients.find(sn);
                if (slot != listener->second.m_idleClients.end() && !slot->second.IsOpened())
                {
                    slot->second.Attach(fd);
                    AddToEpoll(fd, EPOLLHUP | EPOLLRDHUP, kEventClientPort, tcpPort,
                               reinterpret_cast<void*>(static_cast<intptr_t>(sn)));
                    break;
                }
            }
        }
        ::close(fd);
        break;
    }
    default: break;
    }
}

// Runs one scan. With reset, every watched descriptor is removed from epoll before the lists that
// own it are cleared under m_mutex. It then finds COM ports, starts a UDP scan, syncs the
// listeners, and starts polling each listed converter whose status is not BVT_OK and that is not
// already polled. The loop then serves events until polling, UDP scanning and the wait for
// calling-in clients are all over.
void CSearchThread::DoScan(bool reset)
{
    bvt_status result = BVT_OK;
    try
    {
        const uint32_t types = m_pApp->GetConverterTypes();
        if (reset)
        {
            for (PollPort& poll : m_pollPorts)
                if (poll.m_port && poll.m_port->IsOpened())
                    RemoveFromEpoll(poll.m_port->m_fd);
            for (auto& [tcpPort, listener] : m_listeners)
                for (auto& [sn, client] : listener.m_idleClients)
                    if (client.IsOpened())
                        RemoveFromEpoll(client);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (reset)
            {
                m_converters.clear();
                m_pollPorts.clear();
                for (auto& [tcpPort, listener] : m_listeners)
                    listener.m_idleClients.clear();
            }
            m_bUpdateComList = false;
            m_bUdpScanNow = false;
        }
        if (types & (BVT_CVT_TYPE_USB_OWN | BVT_CVT_TYPE_USB_OTHER))
            GetComPorts(types & BVT_CVT_TYPE_USB_OWN, types & BVT_CVT_TYPE_USB_OTHER);
        if (types & BVT_CVT_TYPE_IP_SERVER)
            DoUdpScan();
        UpdateListeners();

        for (size_t i = 0; i < m_converters.size(); ++i)
        {
            const SConverter& e = m_converters[i];
            if (e.m_status == BVT_OK)
                continue;
            bool polled = false;
            for (const PollPort& poll : m_pollPorts)
                polled = polled || (poll.m_type == e.m_type && poll.m_name == e.m_name);
            if (!polled)
                StartPollPort(e.m_type, e.m_name, e.m_model);
        }

        // With listeners present, the scan also waits for converters calling in. That wait can end
        // once GetClientWait has passed since a listener last opened, or at once when it is
        // BVT_NO_LIMIT, and then only when no identification is in progress.
        bool waitClients = !m_listeners.empty();
        epoll_event events[32];
        for (;;)
        {
            // Each step below lowers m_timeout to its next deadline, so every pass starts from no
            // limit.
            m_timeout = BVT_NO_LIMIT;
            if (m_udpScanRunning)
                DoUdpScan();
            if (!m_pollPorts.empty())
                DoPortPolling();
            if (!m_listeners.empty())
            {
                ProcessListeners();
                if (waitClients)
                {
                    const uint32_t wait = m_pApp->GetClientWait();
                    if (wait == BVT_NO_LIMIT || LowerTimeoutUntil(m_lastListenOpen, wait))
                    {
                        if (m_identifyingClients == 0)
                            waitClients = false;
                    }
                }
            }
            if (m_pollPorts.empty() && !m_udpScanRunning && !waitClients)
                break;
            // BVT_NO_LIMIT becomes -1, meaning an unbounded epoll_wait; other values are clamped
            // to INT32_MAX to fit the int argument.
            const int timeout =
                m_timeout == BVT_NO_LIMIT ? -1 : static_cast<int>(std::min<uint32_t>(m_timeout, INT32_MAX));
            const int n = ::epoll_wait(m_epollFd, events, 32, timeout);
            if (n == -1)
            {
                const int err = errno;
                if (err != EINTR && CBVTApp::IsLoggable(BVT_LOG_ERROR))
                    CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(Context(), "CBVTSearch").c_str(),
                                       "epoll_wait error %d: %s", err, std::strerror(err));
                // EINTR and other errors only restart the pass, with every deadline recomputed.
                continue;
            }
            ProcessEvents(events, n);
        }
    }
    catch (...)
    {
        // The library's own failures keep their status, as in every command.
        result = StatusFromCurrentException();
    }
    // Reset on every exit, including after an exception, before the command finishes.
    m_timeout = 0;
    _FinishCmd(result);
}
