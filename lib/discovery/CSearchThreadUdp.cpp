// UDP discovery of IP converters in server mode: a probe broadcast from every
// local IPv4 address, replies collected during a window, a few attempts per
// scan, and the server-mode entries no reply confirmed removed at its end.
// Every step only does what is ready; the loop's time-out brings the next one.

#include "discovery/CSearchThread.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/Utils.h"
#include "link/codecs/UdpCvtInfo.h"

namespace {
// The type name is built once; the returned pointer stays valid for the program's life because the
// string is a function-local static.
const char* Context()
{
    static const std::string s_context = readable_typename<CSearchThread>();
    return s_context.c_str();
}

// Datagrams read from one socket in one step: a flood cannot keep the
// discovery thread in one read loop; the level-triggered event brings it back.
constexpr int kMaxRepliesPerStep = 256;

// The caller passes errno right after the failing call, so the text printed is that call's error
// and not one from the logging code.
void LogUdpError(const char* func, int line, const char* what, int err)
{
    if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
        CBVTApp::LogMsgFmt(BVT_LOG_ERROR, MakeErrorContext(Context(), "CBVTSearch", func, line).c_str(), "%s, %s", what,
                           std::strerror(err));
}
}  // namespace

// Begins a scan: the local IPv4 addresses to broadcast from are collected, and every server-mode
// entry is marked unseen so that only a reply clears the mark; StopUdpScan(false) removes those
// still marked.
void CSearchThread::_InitUdpParams()
{
    m_udpScan = std::make_unique<UdpScanParam>();
    m_udpScanRunning = true;
    m_bUdpScanNow = false;
    m_lastUdpScan = std::chrono::steady_clock::now();

    CFileHandle probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe.IsOpened())
        ThrowSystemError("socket");
    // SIOCGIFCONF gives no count up front: a buffer filled to the last byte may have been cut
    // short, so it doubles and the call is repeated, for example 30 records full gives 60; a
    // shorter answer gives the real count from its length.
    std::vector<ifreq> records(30);
    for (;;)
    {
        ifconf conf{};
        conf.ifc_len = static_cast<int>(records.size() * sizeof(ifreq));
        conf.ifc_req = records.data();
        if (::ioctl(probe, SIOCGIFCONF, &conf) == -1)
            ThrowSystemError("ioctl(SIOCGIFCONF)");
        if (static_cast<size_t>(conf.ifc_len) == records.size() * sizeof(ifreq))
        {
            records.resize(records.size() * 2);
            continue;
        }
        records.resize(static_cast<size_t>(conf.ifc_len) / sizeof(ifreq));
        break;
    }
    for (const ifreq& r : records)
    {
        if (r.ifr_addr.sa_family != AF_INET)
            continue;
        sockaddr_in addr;
        std::memcpy(&addr, &r.ifr_addr, sizeof addr);
        // Only the exact loopback address is skipped; other addresses in that range stay in the
        // list.
        if (addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            continue;
        m_udpScan->m_localAddrs.push_back(addr.sin_addr);
    }

    for (SConverter& e : m_converters)
        if (e.m_type == BVT_PORT_IP_SERVER)
            e.m_udpUnseen = true;
}

// Open sockets leave the epoll set before the handles are dropped from the vector; one closed
// after a read error is already out of it.
void CSearchThread::_ClearUdpPorts()
{
    if (!m_udpScan)
        return;
    for (CFileHandle& s : m_udpScan->m_sockets)
        if (s.IsOpened())
            RemoveFromEpoll(s);
    m_udpScan->m_sockets.clear();
}

// Scheduling the next scan a full period after this moment; an aborted scan removes nothing,
// because it could not prove any entry gone.
void CSearchThread::StopUdpScan(bool abort)
{
    if (!m_udpScan)
        return;
    m_lastUdpScan = std::chrono::steady_clock::now();
    LowerTimeout(m_pApp->GetUdpScanPeriod());
    _ClearUdpPorts();
    m_udpScan.reset();
    m_udpScanRunning = false;
    if (abort)
        return;
    _RemoveFlagged(BVT_PORT_IP_SERVER, &SConverter::m_udpUnseen);
}

// Each attempt has two steps: the probes go out, then after the reply window the replies are read
// and the attempt counted. With three broadcasts wanted, an attempt that leaves unseen entries
// asks for a zero time-out and sends again, and the third attempt ends the scan either way.
void CSearchThread::DoUdpScan()
{
    try
    {
        if (!m_udpScan)
            _InitUdpParams();
        UdpScanParam& scan = *m_udpScan;
        // Zero or a negative setting still gives one attempt.
        const int attemptsWanted = std::max<int32_t>(1, static_cast<int32_t>(m_pApp->GetUdpBroadcasts()));
        const uint32_t window = m_pApp->GetUdpReplyWait();

        if (!scan.m_probesSent)
        {
            _SendUdpProbes();
            if (!scan.m_sockets.empty())
            {
                scan.m_sendTime = std::chrono::steady_clock::now();
                scan.m_probesSent = true;
                LowerTimeout(window);
            }
            else
            {
                // Having no socket that sent counts as a used attempt, so a host without usable
                // addresses still ends the scan after the wanted number.
                ++scan.m_attempts;
                if (scan.m_attempts < attemptsWanted)
                {
                    _ClearUdpPorts();
                    LowerTimeout(0);
                }
                else
                    StopUdpScan(false);
            }
            return;
        }

        // Every open socket is read on each step, whether or not its event fired.
        for (CFileHandle& s : scan.m_sockets)
            if (s.IsOpened())
                _ReadUdpReplies(s);

        // While the window is still open the step ends here and the loop's time-out brings it back
        // when the window closes.
        if (!LowerTimeoutUntil(scan.m_sendTime, window))
            return;
        scan.m_probesSent = false;
        _ClearUdpPorts();
        m_lastUdpScan = std::chrono::steady_clock::now();
        ++scan.m_attempts;
        bool unseenLeft = false;
        // Stops early once every server-mode entry has answered, since further broadcasts could
        // not remove anything.
        for (const SConverter& e : m_converters)
            unseenLeft = unseenLeft || (e.m_type == BVT_PORT_IP_SERVER && e.m_udpUnseen);
        if (scan.m_attempts < attemptsWanted && unseenLeft)
            LowerTimeout(0);
        else
            StopUdpScan(false);
    }
    catch (const std::exception& e)
    {
        if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
            CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(Context(), "CBVTSearch").c_str(),
                               "DoUdpScan exception: %s", e.what());
        // Abort, so a failing scan never deletes entries it could not check.
        StopUdpScan(true);
    }
}

// One socket per local address, bound to that address, so the broadcast leaves through each
// interface and a reply is read on the socket of the network it came from. A failure on one
// address is logged and only that address is skipped.
void CSearchThread::_SendUdpProbes()
{
    UdpScanParam& scan = *m_udpScan;
    for (const in_addr& local : scan.m_localAddrs)
    {
        CFileHandle s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
        if (!s.IsOpened())
        {
            LogUdpError(__func__, __LINE__, "socket", errno);
            continue;
        }
        const int one = 1;
        if (::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == -1)
        {
            LogUdpError(__func__, __LINE__, "setsockopt(SO_BROADCAST)", errno);
            continue;
        }
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr = local;
        if (::bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) == -1)
        {
            LogUdpError(__func__, __LINE__, "bind", errno);
            continue;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kCvtUdpPort);
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        if (::sendto(s, kCvtUdpRequest, kCvtUdpRequestSize, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == -1)
        {
            LogUdpError(__func__, __LINE__, "sendto", errno);
            continue;
        }
        if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
            CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, Context(), "UDP <<< %s", kCvtUdpRequest);
        // Taken before the move, which leaves the handle empty.
        const int fd = s;
        scan.m_sockets.push_back(std::move(s));
        try
        {
            AddToEpoll(fd, EPOLLIN, kEventUdpSocket, 0, nullptr);
        }
        catch (...)
        {
            // Without this the scan would keep a socket no event watches; the exception then
            // reaches DoUdpScan, which aborts the scan.
            scan.m_sockets.pop_back();
            throw;
        }
    }
}

void CSearchThread::_ReadUdpReplies(CFileHandle& s)
{
    // One byte is kept free for the terminator written after each datagram, so a reply of 1023 or
    // more bytes is cut to 1023 characters.
    char buf[1024];
    for (int i = 0; i < kMaxRepliesPerStep; ++i)
    {
        sockaddr_in sender{};
        socklen_t len = sizeof sender;
        const ssize_t n = ::recvfrom(s, buf, sizeof buf - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &len);
        if (n < 0)
        {
            // An interrupted read is retried but still counts against the per-step limit.
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Any other error closes only this socket; the scan goes on with the others.
            RemoveFromEpoll(s);
            s.Close();
            return;
        }
        buf[n] = '\0';
        if (sender.sin_family == AF_INET)
            _ProcessUdpReply(buf, sender.sin_addr);
    }
}

// A reply describes up to two lines, each with a TCP port and the address connected to it; port 0
// marks an unused line, so a reply with ports 4001 and 0 handles only the first.
void CSearchThread::_ProcessUdpReply(const char* text, const in_addr& sender)
{
    bvt_converter_model model = 0;
    bvt_lock_state lockState = BVT_LOCK_UNKNOWN;
    int serial = 0;
    uint32_t version = 0;
    uint16_t ports[2] = {};
    std::string conns[2];
    if (!ParseUdpCvtInfo(text, model, serial, version, ports[0], ports[1], conns[0], conns[1], lockState))
        return;
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, Context(), "UDP >>> %s", text);
    // A converter that called in on one of our listening ports is reached
    // there; its server-mode entries are left to go at the end of the scan.
    for (const SConverter& e : m_converters)
        if (e.m_type == BVT_PORT_IP_CLIENT && e.m_sn == serial)
            return;

    char host[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &sender, host, sizeof host))
        return;
    for (int line = 0; line < 2; ++line)
    {
        if (ports[line] == 0)
            continue;
        std::string& conn = conns[line];
        // An all-zero address means nothing is connected and is treated as an empty connection.
        if (conn == "0.0.0.0")
            conn.clear();
        const std::string name = FormatServerPortName(host, ports[line]);
        ConverterIt pos;
        if (SearchConverter(BVT_PORT_IP_SERVER, name, pos))
        {
            pos->m_udpUnseen = false;
            if (pos->m_connection != conn)
            {
                {
                    // Under the mutex because other threads read the list; the flag is raised only
                    // when the text really changed.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    pos->m_connection = conn;
                }
                SetListChangedFlag();
            }
        }
        else if (!conn.empty())
        {
            // A connected line is listed from the reply alone, with status OK and advanced mode;
            // an unconnected one is identified by polling instead.
            SConverter entry;
            entry.Init(BVT_PORT_IP_SERVER, name, conn, model, serial, version, 0, -1, BVT_CVT_MODE_ADVANCED, lockState,
                       BVT_OK);
            entry.m_identTime = std::chrono::steady_clock::now();
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                // The position left by the failed search is used as the insertion point.
                pos = m_converters.insert(pos, std::move(entry));
            }
            // The notice's record points into the entry: nothing else changes
            // the list while the notice runs on this thread.
            SendConverterFoundMsg(*pos);
            SetListChangedFlag();
        }
        else
        {
            // Polling identifies it; a port already polled is left alone.
            StartPollPort(BVT_PORT_IP_SERVER, name, 0);
        }
    }
}
