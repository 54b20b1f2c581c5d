// Listening ports for converters in client mode: the discovery thread listens
// on the configured TCP ports, accepts the converters that call in,
// identifies each one and parks its connection, keyed by serial number, until
// a converter worker opens it (port type 3, "sn@port").

#include "discovery/CSearchThread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/CBVTException.h"
#include "core/Utils.h"
#include "link/codecs/CvtInfo.h"
#include "ports/CCvtTcpPort.h"

namespace {
// Runs the listening side of converter discovery. Each configured TCP port gets a Listener whose
// socket is opened, watched by epoll, and reopened after the retry period when it closes or fails.
// Each accepted connection waits as a pending client; after a short delay ProcessConnect sends the
// identification request and parses the reply. _ParkClient then moves the socket into the
// listener's slot for that serial number, where it is watched only for hang-up, and lists the
// converter. Opening the client port takes the socket out of its slot, and closing the port gives
// it back; listener map changes and statuses take m_mutex.
const char* Context()
{
    static const std::string s_context = readable_typename<CSearchThread>();
    return s_context.c_str();
}

// Pending connections are watched edge-triggered in both directions and for hang-ups, so each
// event must be drained in full. Parked connections carry only hang-up flags, since no traffic is
// expected while they wait for a worker.
constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLOUT | EPOLLHUP | EPOLLRDHUP | EPOLLET;
constexpr uint32_t kParkedEvents = EPOLLHUP | EPOLLRDHUP;

// The converter takes the speed command before the identification request;
// it needs this long to apply it.
constexpr uint32_t kIdentRequestDelayMs = 75;

// Packs a serial number into the epoll user pointer of a parked socket, so that socket's events
// carry the serial itself rather than an object that would have to live somewhere.
void* SerialAsObject(int sn)
{
    return reinterpret_cast<void*>(static_cast<intptr_t>(sn));
}
}  // namespace

// Every open, failed open and close of a listener sets its status through here.
void CSearchThread::_SetListenerStatus(Listener& listener, bvt_status status)
{
    // Callers read the status through bvt_search_get_listen_status.
    std::lock_guard<std::mutex> lock(m_mutex);
    listener.m_status = status;
}

// Brings m_listeners in line with the configured port list. Every listener is first marked for
// removal; each configured port then clears its mark or adds a fresh Listener, and whatever stays
// marked is torn down. New ports are not opened here: m_bOpenListenersNow makes the next
// ProcessListeners open them at once instead of after the retry period. A port listed twice just
// clears its mark again.
void CSearchThread::UpdateListeners()
{
    m_bUpdateListeners = false;
    std::vector<uint16_t> ports;
    m_pApp->GetListenPortsForOpen(ports);
    for (auto& [port, listener] : m_listeners)
        listener.m_remove = true;
    for (uint16_t port : ports)
    {
        auto it = m_listeners.find(port);
        if (it != m_listeners.end())
        {
            it->second.m_remove = false;
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Map changes take m_mutex, as the status writes do. A new Listener has no socket, so
            // ProcessListeners counts it as closed.
            m_listeners.emplace(port, Listener{});
        }
        m_bOpenListenersNow = true;
    }
    for (auto it = m_listeners.begin(); it != m_listeners.end();)
    {
        if (!it->second.m_remove)
        {
            ++it;
            continue;
        }
        const uint16_t port = it->first;
        Listener& listener = it->second;
        // Closing with BVT_E_PENDING leaves the status reading as not listening. Pending
        // identifications are dropped from the back, so the remaining indices stay valid while
        // entries are erased.
        if (listener.m_socket.IsOpened())
            CloseListenerPort(listener, port, BVT_E_PENDING);
        for (size_t i = listener.m_connections.size(); i-- > 0;)
            DeleteConnection(listener, port, i);
        // The converters parked here cannot be opened any more: their
        // entries go, with lost notices, as on a hang-up. So do those a
        // converter worker holds: their connection is closed when given back.
        std::vector<int> serials;
        // Serials are collected before the erase, because the slots vanish together with the
        // listener entry.
        for (auto& [sn, client] : listener.m_idleClients)
        {
            serials.push_back(sn);
            if (client.IsOpened())
                RemoveFromEpoll(client);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // erase returns the next element, which keeps the loop valid without an increment.
            it = m_listeners.erase(it);
        }
        for (int sn : serials)
            _RemoveSConverter(BVT_PORT_IP_CLIENT, FormatClientPortName(sn, port));
    }
}

// Runs once per event-loop pass. Every pending connection is advanced, back to front, because
// ProcessConnect may delete its own entry. Closed listeners are reopened at once when asked, or
// otherwise once the retry period since the last attempt has passed.
void CSearchThread::ProcessListeners()
{
    bool anyClosed = false;
    for (auto& [port, listener] : m_listeners)
    {
        anyClosed = anyClosed || !listener.m_socket.IsOpened();
        for (size_t i = listener.m_connections.size(); i-- > 0;)
            ProcessConnect(listener, port, i);
    }
    if (!anyClosed)
        return;
    if (!m_bOpenListenersNow)
    {
        // A false result means the retry period is still running, so the reopen is left to a later
        // pass.
        if (!LowerTimeoutUntil(m_lastListenTry, m_pApp->GetListenRetry()))
            return;
        m_bOpenListenersNow = true;
    }
    DoOpenListeners();
}

// The attempt time is recorded first, so both the retry check in ProcessListeners and the wake-up
// set below count from this attempt.
void CSearchThread::DoOpenListeners()
{
    m_lastListenTry = std::chrono::steady_clock::now();
    m_bOpenListenersNow = false;
    bool failed = false;
    for (auto& [port, listener] : m_listeners)
        if (!listener.m_socket.IsOpened() && !TryOpenListenerPort(listener, port))
            failed = true;
    // A port that failed is tried again after the reopen period.
    if (failed)
        LowerTimeoutUntil(m_lastListenTry, m_pApp->GetListenRetry());
}

// Opens one non-blocking listening socket on all IPv4 addresses, so ProcessAccept can drain it
// until EAGAIN. On success the socket joins epoll with the port as its data, and an open notice is
// sent. On failure, the status and an error notice tell why, and the listener stays closed until
// the next retry. Returns true when the port is listening.
bool CSearchThread::TryOpenListenerPort(Listener& listener, uint16_t port)
{
    if (listener.m_socket.IsOpened())
        return true;
    CFileHandle s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!s.IsOpened())
    {
        _SetListenerStatus(listener, BVT_E_NO_RESOURCES);
        return false;
    }
    const int flags = ::fcntl(s, F_GETFL);
    ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
    const int one = 1;
    // A failed SO_REUSEADDR is only logged; the bind is still tried and reports its own failure.
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1 && CBVTApp::IsLoggable(BVT_LOG_ERROR))
        CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(Context(), "CBVTSearch").c_str(), "%s",
                           "setsockopt(SO_REUSEADDR)");

    bvt_status status = BVT_OK;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == -1)
    {
        const int err = errno;
        // Only EADDRINUSE, for example another process already bound to the port, counts as busy.
        // Any other errno, such as EACCES for a privileged port, becomes BVT_E_PORT_OPEN.
        status = err == EADDRINUSE ? BVT_E_PORT_BUSY : BVT_E_PORT_OPEN;
        if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
            CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(Context(), "CBVTSearch").c_str(), "bind: %s",
                               std::strerror(err));
    }
    else if (::listen(s, 4096) == -1)
    {
        const int err = errno;
        status = err == EADDRINUSE ? BVT_E_PORT_BUSY : BVT_E_PORT_OPEN;
        if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
            CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(Context(), "CBVTSearch").c_str(), "listen: %s",
                               std::strerror(err));
    }
    else
    {
        AddToEpoll(s, EPOLLIN, kEventListenPort, port, nullptr);
        listener.m_socket = std::move(s);
        // DoScan measures its wait for calling-in converters from this moment.
        m_lastListenOpen = std::chrono::steady_clock::now();
    }
    _SetListenerStatus(listener, status);
    if (status == BVT_OK)
    {
        if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
            CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, Context(), "Opened TCP port for listening (%u)", port);
        SendListenPortOpenMsg(port);
        return true;
    }
    SendListenErrorMsg(port, status);
    return false;
}

void CSearchThread::CloseListenerPort(Listener& listener, uint16_t port, bvt_status status)
{
    // Does nothing on a closed listener, so teardown paths can call it unconditionally.
    if (!listener.m_socket.IsOpened())
        return;
    RemoveFromEpoll(listener.m_socket);
    listener.m_socket.Close();
    // A closed port is not listening, whatever its last open gave.
    _SetListenerStatus(listener, status);
    // Identifications in progress are dropped with the port. Parked connections in m_idleClients
    // stay, since they no longer depend on the listening socket.
    for (size_t i = listener.m_connections.size(); i-- > 0;)
        DeleteConnection(listener, port, i);
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, Context(), "Closed TCP port for listening (%u)", port);
    SendListenPortClosedMsg(port);
}

// Handles events on the listening socket itself. Events for a port that UpdateListeners already
// removed are ignored. A hang-up closes the port with BVT_E_CONNECTION_LOST, and ProcessListeners
// reopens it later.
void CSearchThread::_ProcessListenPortEvents(uint32_t events, uint16_t port)
{
    auto it = m_listeners.find(port);
    if (it == m_listeners.end())
        return;
    if (events & (EPOLLHUP | EPOLLRDHUP))
        CloseListenerPort(it->second, port, BVT_E_CONNECTION_LOST);
    else if (events & EPOLLIN)
        ProcessAccept(it->second, port);
}

// Accepts every waiting connection in one call, stopping at EAGAIN on the non-blocking socket.
// Each accepted socket becomes a pending client named by the peer address and registered with
// epoll, with its port object as data.
void CSearchThread::ProcessAccept(Listener& listener, uint16_t port)
{
    for (;;)
    {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        CFileHandle s(
            ::accept4(listener.m_socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!s.IsOpened())
        {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return;
            // The peer gave up before we took it, or a signal came: the
            // listening socket itself is fine.
            if (err == EINTR || err == ECONNABORTED || err == EPROTO)
                continue;
            if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
                CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(Context(), "CBVTSearch").c_str(), "accept: %s",
                                   std::strerror(err));
            // Running out of descriptors or memory is reported as BVT_E_NO_RESOURCES, and any
            // other error as BVT_E_PORT_OPEN. Either way the port is closed, which also drops its
            // pending connections, and ProcessListeners reopens it after the retry period.
            const bool resources = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
            CloseListenerPort(listener, port, resources ? BVT_E_NO_RESOURCES : BVT_E_PORT_OPEN);
            return;
        }

        PendingClient conn;
        auto tcp = std::make_unique<CCvtTcpPort>();
        tcp->m_name = GetSocketAddressStr(peer);
        tcp->Attach(s.Detach());
        // Open with speed 0 until now: this sends the speed command at once.
        tcp->SetConfig(230400, false);
        conn.m_port = std::move(tcp);
        conn.m_time = std::chrono::steady_clock::now();
        conn.m_requestSent = false;
        // The raw pointer is taken before the move; the object keeps its address inside the
        // unique_ptr, so _ProcessConnectPortEvents can find the entry by comparing pointers.
        CCvtPort* object = conn.m_port.get();
        const int fd = object->m_fd;
        listener.m_connections.push_back(std::move(conn));
        // Counted before AddToEpoll, so the rollback below and DeleteConnection each undo exactly
        // one increment. DoScan keeps waiting while this count is above zero.
        ++m_identifyingClients;
        try
        {
            AddToEpoll(fd, kConnectionEvents, kEventConnectPort, port, object);
        }
        catch (...)
        {
            listener.m_connections.pop_back();
            --m_identifyingClients;
            throw;
        }
        // The identification request goes out once the converter has had
        // time to apply the speed; ProcessConnect sends it.
        LowerTimeout(kIdentRequestDelayMs);
    }
}

// Handles I/O on a pending connection: send, then receive, then hang-up, so data that arrives with
// a close is still read. Any exception ends the identification: the entry is found by pointer and
// deleted. A reply is not judged here; ProcessConnect reads m_inBuf on its next pass.
void CSearchThread::_ProcessConnectPortEvents(uint32_t events, uint16_t port, CCvtPort* conn)
{
    bvt_status status = BVT_OK;
    try
    {
        if (events & EPOLLOUT)
            conn->ProcessSendEvent();
        if (events & EPOLLIN)
            conn->ProcessReceiveEvent();
        if (events & (EPOLLHUP | EPOLLRDHUP))
            conn->ProcessConnectionClosedEvent();
    }
    catch (const CCvtPortException& e)
    {
        status = e.m_status;
    }
    catch (const std::exception&)
    {
        status = BVT_E_FAIL;
    }
    if (status == BVT_OK)
        return;
    auto it = m_listeners.find(port);
    if (it == m_listeners.end())
        return;
    auto& conns = it->second.m_connections;
    for (size_t i = 0; i < conns.size(); ++i)
    {
        if (conns[i].m_port.get() == conn)
        {
            DeleteConnection(it->second, port, i);
            return;
        }
    }
}

// Advances one pending connection in two phases. First it waits kIdentRequestDelayMs after the
// accept, sends the request and restarts m_time, so the reply timeout counts from the request.
// Then it drops junk ahead of the reply and, once a whole reply is in, parses it and parks the
// connection. With a 1000 ms request timeout, a silent converter is deleted about 1075 ms after it
// was accepted. Any status other than BVT_OK and BVT_E_PENDING deletes the entry.
void CSearchThread::ProcessConnect(Listener& listener, uint16_t port, size_t index)
{
    bvt_status status = BVT_E_PENDING;
    try
    {
        PendingClient& conn = listener.m_connections[index];
        if (!conn.m_requestSent)
        {
            if (!LowerTimeoutUntil(conn.m_time, kIdentRequestDelayMs))
                return;
            conn.m_port->Send(kCvtInfoRequest, kCvtInfoRequestSize);
            conn.m_time = std::chrono::steady_clock::now();
            conn.m_requestSent = true;
        }
        Cvt_DropJunkBeforeInfo(conn.m_port->m_inBuf);
        if (Cvt_CheckGetInfoResp(conn.m_port->m_inBuf))
        {
            // The buffer is cleared after the copy, so later data starts a fresh reply.
            const std::string text = GetAsString(conn.m_port->m_inBuf);
            conn.m_port->m_inBuf.clear();
            long buildTime = 0, info = -1;
            SIdentRecord ident;
            if (!Cvt_ParseInfo(text.c_str(), ident.m_model, ident.m_sn, ident.m_version, buildTime, ident.m_mode, info))
                status = BVT_E_BAD_RESPONSE;
            else
            {
                ident.m_buildTime = buildTime;
                ident.m_infoValue = info;
                // _ParkClient reads the identity from m_ident, not from a parameter.
                m_ident = ident;
                _ParkClient(listener, port, index);
                status = BVT_OK;
            }
        }
        else if (!LowerTimeoutUntil(conn.m_time, m_pApp->m_requestTimeout.load()))
            return;
        else
            status = BVT_E_REQUEST_TIMEOUT;
    }
    catch (const std::exception& e)
    {
        status = BVT_E_FAIL;
        if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
            CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(Context(), "CBVTSearch").c_str(),
                               "ProcessConnect exception: %s", e.what());
    }
    // The size check covers an exception thrown after the entry was already removed.
    if (status != BVT_OK && status != BVT_E_PENDING && index < listener.m_connections.size())
        DeleteConnection(listener, port, index);
}

// The identified converter's connection moves from the pending connection to
// the slot of its serial number, watched only for hang-up, and is listed.
void CSearchThread::_ParkClient(Listener& listener, uint16_t port, size_t index)
{
    // The socket is taken out of epoll and detached before the pending entry is deleted, so
    // deleting the entry leaves the connection open.
    const SIdentRecord& r = m_ident;
    const std::string name = FormatClientPortName(r.m_sn, port);
    CCvtPort& tcp = *listener.m_connections[index].m_port;
    RemoveFromEpoll(tcp.m_fd);
    CFileHandle socket(tcp.Detach());
    DeleteConnection(listener, port, index);

    auto slot = listener.m_idleClients.find(r.m_sn);
    // A slot for this serial already exists when the same converter calls in again, whether its
    // old socket is still parked or is held by a converter worker. The new socket replaces it
    // either way. A held socket given back later finds the slot filled, and _ClosePort closes it.
    if (slot != listener.m_idleClients.end())
    {
        if (slot->second.IsOpened())
            RemoveFromEpoll(slot->second);
        slot->second = std::move(socket);
        AddToEpoll(slot->second, kParkedEvents, kEventClientPort, port, SerialAsObject(r.m_sn));
        ConverterIt pos;
        // A slot whose converter is not listed gets a new entry, and no found notice is sent for
        // it here.
        if (!SearchConverter(BVT_PORT_IP_CLIENT, name, pos))
        {
            _AddSConverter(BVT_PORT_IP_CLIENT, name, BVT_OK, pos);
            return;
        }
        // A changed identity is written under m_mutex and flags the list as changed; the found
        // notice goes out in either case.
        if (pos->m_model != r.m_model || pos->m_sn != r.m_sn || pos->m_version != r.m_version ||
            pos->m_buildTime != r.m_buildTime || pos->m_mode != r.m_mode || pos->m_infoValue != r.m_infoValue)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                pos->m_model = r.m_model;
                pos->m_sn = r.m_sn;
                pos->m_version = r.m_version;
                pos->m_buildTime = r.m_buildTime;
                pos->m_mode = r.m_mode;
                pos->m_infoValue = r.m_infoValue;
            }
            SetListChangedFlag();
        }
        // A converter worker on the old connection reconnects on this notice
        // and so takes the new one.
        SendConverterFoundMsg(*pos);
        return;
    }

    // The descriptor is read before the move into the map, which leaves socket without it.
    const int fd = socket;
    listener.m_idleClients.emplace(r.m_sn, std::move(socket));
    AddToEpoll(fd, kParkedEvents, kEventClientPort, port, SerialAsObject(r.m_sn));
    ConverterIt pos;
    _AddSConverter(BVT_PORT_IP_CLIENT, name, BVT_OK, pos);
    // The converter is now reached through the listening port, not as a
    // server found by UDP.
    for (const SConverter& e : m_converters)
    {
        // Matched by model and serial number. The name is copied because removing the entry
        // destroys its string, and the loop ends right after because m_converters has changed.
        if (e.m_type == BVT_PORT_IP_SERVER && e.m_model == r.m_model && e.m_sn == r.m_sn)
        {
            const std::string serverName = e.m_name;
            _RemoveSConverter(BVT_PORT_IP_SERVER, serverName);
            break;
        }
    }
}

// Erasing shifts every later entry down by one, which is why callers walk the list from the back.
// Each call undoes one increment of m_identifyingClients, and the port argument is unused.
void CSearchThread::DeleteConnection(Listener& listener, uint16_t /*port*/, size_t index)
{
    PendingClient& conn = listener.m_connections[index];
    if (conn.m_port && conn.m_port->IsOpened())
        RemoveFromEpoll(conn.m_port->m_fd);
    listener.m_connections.erase(listener.m_connections.begin() + static_cast<ptrdiff_t>(index));
    --m_identifyingClients;
}

// Parked sockets are registered for hang-ups only, so other events are ignored; a serial with no
// slot left is skipped.
void CSearchThread::_ProcessClientPortEvents(uint32_t events, uint16_t port, int sn)
{
    if (!(events & (EPOLLHUP | EPOLLRDHUP)))
        return;
    auto it = m_listeners.find(port);
    if (it == m_listeners.end())
        return;
    if (it->second.m_idleClients.count(sn))
        DeleteClient(it->second, port, sn);
}

// Removes a parked converter. A socket still in the slot is unwatched and shut down before the
// slot is erased, and the listed entry is removed. A slot whose socket a worker holds is erased
// too, so when that socket comes back _ClosePort finds no slot and closes it.
void CSearchThread::DeleteClient(Listener& listener, uint16_t port, int sn)
{
    auto slot = listener.m_idleClients.find(sn);
    if (slot == listener.m_idleClients.end())
        return;
    if (slot->second.IsOpened())
    {
        RemoveFromEpoll(slot->second);
        ::shutdown(slot->second, SHUT_RDWR);
    }
    listener.m_idleClients.erase(slot);
    _RemoveSConverter(BVT_PORT_IP_CLIENT, FormatClientPortName(sn, port));
}
