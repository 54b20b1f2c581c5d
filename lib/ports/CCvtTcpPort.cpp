/*
 * Carries a serial line over a TCP connection to a converter by encoding outgoing bytes as Telnet
 * NVT data and decoding the Telnet stream that comes back into plain bytes. Open resolves the
 * name, starts a non-blocking connect and leaves m_connecting set while it is pending. Output
 * waits in m_outBuf until the connect completes: ProcessSendEvent then checks the result, sends
 * the stored baud rate and flushes. Input goes through Receive and _AddInData, whose decoder state
 * lives across reads and is reset by Open and Clear.
 */
#include "ports/CCvtTcpPort.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/CBVTApp.h"

namespace {
// Frees the getaddrinfo result on every way out of Open, the throws included.
struct AddrInfoList
{
    addrinfo* list = nullptr;
    ~AddrInfoList()
    {
        if (list)
            ::freeaddrinfo(list);
    }
};
}  // namespace

std::string GetSocketAddressStr(const sockaddr_in& addr)
{
    char text[16] = {};
    if (!::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)))
        return std::string();
    return text;
}

CCvtTcpPort::CCvtTcpPort() = default;

CCvtTcpPort::~CCvtTcpPort()
{
    Close();
}

// Appends to out rather than replacing it, so it can add to bytes already waiting; {0x41, 0xFF}
// appends 41 FF FF.
void CCvtTcpPort::EncodeNvtData(const void* data, size_t len, std::vector<uint8_t>& out)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Room for the worst case, where every byte is 0xFF and is doubled.
    out.reserve(out.size() + 2 * len);
    for (size_t i = 0; i < len; ++i)
    {
        out.push_back(p[i]);
        if (p[i] == kIAC)
            out.push_back(kIAC);
    }
}

// An empty command appends nothing; the two forms match IAC <cmd> and IAC SB ... IAC SE.
void CCvtTcpPort::EncodeNvtCommand(const void* data, size_t len, std::vector<uint8_t>& out)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (len == 0)
        return;
    if (len == 1)
    {
        out.push_back(kIAC);
        out.push_back(p[0]);
        return;
    }
    out.reserve(out.size() + 2 * (len + 2));
    out.push_back(kIAC);
    out.push_back(kSB);
    EncodeNvtData(p, len, out);
    out.push_back(kIAC);
    out.push_back(kSE);
}

void CCvtTcpPort::_Attached()
{
    // Not every descriptor a TCP port takes is a TCP socket (a test's
    // socket pair): a failure is no error.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void CCvtTcpPort::Open()
{
    // Opening again first drops the old socket, so one port never holds two descriptors.
    if (m_fd != -1)
        Close();
    std::string host = m_name;
    std::string service = "1000";
    if (auto colon = m_name.rfind(':'); colon != std::string::npos)
    {
        host = m_name.substr(0, colon);
        service = m_name.substr(colon + 1);
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    AddrInfoList res;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res.list);
    if (rc != 0)
    {
        CVTPORT_LOG_ERROR("getaddrinfo(%s, %s) error (code %d)", host.c_str(), service.c_str(), rc);
        throw CCvtPortException(rc == EAI_NONAME ? BVT_E_PORT_NOT_EXISTS : BVT_E_PORT_OPEN);
    }

    // Only the first resolved address is tried.
    m_fd = ::socket(res.list->ai_family, res.list->ai_socktype | SOCK_CLOEXEC, res.list->ai_protocol);
    if (m_fd == -1)
    {
        int err = errno;
        CVTPORT_LOG_ERROR("socket() error (code %d)", err);
        throw CCvtPortException(err == EACCES ? BVT_E_PORT_ACCESS_DENIED : BVT_E_PORT_OPEN);
    }
    // From here on the socket is open, so any failure closes it and leaves m_fd at -1 before the
    // exception goes on.
    try
    {
        int flags = ::fcntl(m_fd, F_GETFL);
        if (flags == -1 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) == -1)
            throw CCvtPortException(BVT_E_CONNECTION);
        _Attached();
        _ResetDecoder();
        // On the non-blocking socket connect usually returns EINPROGRESS; only an immediate
        // success sends the baud rate here, otherwise _CheckConnecting sends it later.
        if (::connect(m_fd, res.list->ai_addr, res.list->ai_addrlen) == 0)
        {
            m_connecting = false;
            if (m_baud != 0)
                _SendBaud(m_baud);
        }
        else if (errno == EINPROGRESS)
        {
            m_connecting = true;
        }
        else
        {
            int err = errno;
            CVTPORT_LOG_ERROR("connect() error (code %d)", err);
            throw CCvtPortException(err == EACCES || err == EPERM ? BVT_E_PORT_ACCESS_DENIED : BVT_E_CONNECTION);
        }
    }
    catch (...)
    {
        Close();
        throw;
    }
}

void CCvtTcpPort::Close()
{
    if (m_fd == -1)
        return;
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
    m_fd = -1;
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        AddLog_Close();
}

void CCvtTcpPort::_CheckConnecting()
{
    // Cleared before the checks, so a throw still leaves the port out of the connecting state.
    m_connecting = false;
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) == -1)
    {
        int e = errno;
        CVTPORT_LOG_ERROR("getsockopt((m_fd, SOL_SOCKET, SO_ERROR) error %d", e);
        throw CCvtPortException(BVT_E_CONNECTION);
    }
    if (err != 0)
    {
        CVTPORT_LOG_ERROR("Connect error %d", err);
        throw CCvtPortException(BVT_E_CONNECTION);
    }
    if (m_baud != 0)
        _SendBaud(m_baud);
}

void CCvtTcpPort::_SendBaud(uint32_t baud)
{
    // The rate goes most significant byte first: 9600 (0x2580) gives 2C 01 00 00 25 80, sent as FF
    // FA 2C 01 00 00 25 80 FF F0.
    const uint8_t cmd[6] = {kComPortOption,
                            kSetBaudrate,
                            static_cast<uint8_t>(baud >> 24),
                            static_cast<uint8_t>(baud >> 16),
                            static_cast<uint8_t>(baud >> 8),
                            static_cast<uint8_t>(baud)};
    EncodeNvtCommand(cmd, sizeof(cmd), m_outBuf);
    _DoSend();
}

void CCvtTcpPort::SetConfig(uint32_t baud, bool twoStopBits)
{
    // The rate is stored even while closed or unchanged, so the next connect sends it; a zero rate
    // is stored but never sent.
    bool sendBaud = m_fd != -1 && baud != 0 && baud != m_baud;
    m_baud = baud;
    m_twoStopBits = twoStopBits;
    if (sendBaud)
        _SendBaud(baud);
}

bool CCvtTcpPort::Send(const void* data, size_t len)
{
    EncodeNvtData(data, len, m_outBuf);
    _DoSend();
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        AddLog_Send(data, len);
    // True only when nothing is left waiting; during a pending connect the data stays queued, so
    // this returns false.
    return m_outBuf.empty();
}

ssize_t CCvtTcpPort::_WriteOnce(const uint8_t* data, size_t len)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE signal.
    return ::send(m_fd, data, len, MSG_NOSIGNAL);
}

void CCvtTcpPort::_DoSend()
{
    // While the connect is pending the socket takes nothing; the completion
    // of the connect writes what waits.
    if (!m_connecting)
        _FlushOutBuf();
}

void CCvtTcpPort::_ResetDecoder()
{
    m_iacSeen = false;
    m_inSubneg = false;
    m_optionNext = false;
    m_subnegBytes = 0;
}

void CCvtTcpPort::Clear()
{
    m_inBuf.clear();
    m_outBuf.clear();
    // The port is cleared after an attempt that got no reply: whatever the
    // decoder was in the middle of (a sub-negotiation that bytes sent without
    // escaping opened) must not swallow the next reply.
    _ResetDecoder();
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        AddLog_Clear();
}

size_t CCvtTcpPort::GetInCount()
{
    return m_inBuf.size();
}

bool CCvtTcpPort::Receive()
{
    bool came = false;
    size_t readNow = 0;
    // Reads until the socket has no more (EAGAIN), the peer has closed (0) or kMaxInBuf bytes have
    // come in this call, so one busy socket cannot hold the caller forever.
    while (readNow < kMaxInBuf)
    {
        ssize_t n = ::recv(m_fd, m_readBuf, sizeof(m_readBuf), 0);
        if (n > 0)
        {
            if (_AddInData(m_readBuf, static_cast<size_t>(n)))
                came = true;
            readNow += static_cast<size_t>(n);
            continue;
        }
        // An orderly close by the peer ends the loop without throwing; what came before it is
        // still returned.
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            break;
        throw CCvtPortException(BVT_E_CONNECTION_LOST);
    }
    _TrimInBuf();
    return came;
}

bool CCvtTcpPort::_AddInData(const uint8_t* data, size_t n)
{
    size_t before = m_inBuf.size();
    for (size_t i = 0; i < n; ++i)
    {
        uint8_t b = data[i];
        // The option byte after IAC WILL/WONT/DO/DONT is dropped whatever its value, even 0xFF.
        if (m_optionNext)
        {
            m_optionNext = false;
            continue;
        }
        // Every byte inside a sub-negotiation is counted; at 256 the sub-negotiation ends and,
        // unless an IAC is pending, this byte falls through to be decoded as data.
        if (m_inSubneg)
        {
            // Too long for a real one: it ends here (a doubled 0xFF is not
            // split), its bytes stay dropped and this one is decoded as data.
            if (m_subnegBytes >= kMaxSubnegBytes && !m_iacSeen)
                m_inSubneg = false;
            else
                ++m_subnegBytes;
        }
        // Inside a sub-negotiation only IAC SE matters and every other command is dropped; outside
        // it IAC IAC gives one 0xFF data byte and other commands are dropped.
        if (m_iacSeen)
        {
            m_iacSeen = false;
            if (m_inSubneg)
            {
                if (b == kSE)
                    m_inSubneg = false;
            }
            else if (b == kIAC)
                m_inBuf.push_back(kIAC);
            else if (b == kSB)
            {
                m_inSubneg = true;
                m_subnegBytes = 0;
            }
            else if (b >= kWILL && b <= kDONT)
                m_optionNext = true;
            continue;
        }
        if (b == kIAC)
            m_iacSeen = true;
        else if (!m_inSubneg)
            m_inBuf.push_back(b);
    }
    size_t added = m_inBuf.size() - before;
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        AddLog_Receive(m_inBuf.data() + before, added);
    // True only when decoded data came; a read of nothing but Telnet commands gives false.
    return added != 0;
}

void CCvtTcpPort::ProcessSendEvent()
{
    // Writability after a non-blocking connect means the connect has finished, well or badly.
    if (m_connecting)
        _CheckConnecting();
    if (!m_outBuf.empty())
        _DoSend();
}

void CCvtTcpPort::ProcessReceiveEvent()
{
    Receive();
}

void CCvtTcpPort::ProcessConnectionClosedEvent()
{
    m_connecting = false;
    throw CCvtPortException(BVT_E_CONNECTION_LOST);
}

bool CCvtTcpPort::CheckConnect()
{
    int err = 0;
    socklen_t len = sizeof(err);
    // True when the query works and the socket has no pending error.
    return ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

void CCvtTcpPort::Swap(CCvtTcpPort& other)
{
    CCvtPort::Swap(other);
    // m_readBuf is not swapped: each recv fills it afresh before it is read.
    std::swap(m_iacSeen, other.m_iacSeen);
    std::swap(m_inSubneg, other.m_inSubneg);
    std::swap(m_optionNext, other.m_optionNext);
    std::swap(m_subnegBytes, other.m_subnegBytes);
}
