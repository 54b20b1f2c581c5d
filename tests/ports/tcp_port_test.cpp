#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PortTestUtil.h"
#include "bvtolva.h"
#include "ports/CCvtTcpPort.h"

namespace {
// A plain TCP listener on 127.0.0.1 plays the IP converter.
struct Listener
{
    int fd = -1;
    uint16_t port = 0;

    explicit Listener(uint16_t want = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(want);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0)
        {
            ::close(fd);
            fd = -1;
            return;
        }
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener()
    {
        if (fd != -1)
            ::close(fd);
    }
    std::string Name() const { return "127.0.0.1:" + std::to_string(port); }
    int Accept()
    {
        if (!WaitFd(fd, POLLIN))
            return -1;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        return c;
    }
};

// Completes the port's connect the way its owner does: wait for writability,
// then ProcessSendEvent.
void Connect(CCvtTcpPort& port)
{
    port.Open();
    if (port.m_connecting)
    {
        ASSERT_TRUE(WaitFd(port.m_fd, POLLOUT));
        port.ProcessSendEvent();
    }
    ASSERT_FALSE(port.m_connecting);
}

std::vector<uint8_t> ReadPeer(int fd, size_t want)
{
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    while (got.size() < want && WaitFd(fd, POLLIN))
    {
        ssize_t n = ::read(fd, buf, std::min(sizeof(buf), want - got.size()));
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// Nothing more arrives from the peer (it is checked after a marker that is
// sent behind the data that must not be there).
void WritePeer(int fd, const std::vector<uint8_t>& bytes)
{
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::vector<uint8_t> Filled(size_t count, uint8_t byte)
{
    return std::vector<uint8_t>(count, byte);
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// In a case's reads: the port is cleared there.
const std::vector<uint8_t> kClear;

// Lets the port read until it holds `count` bytes, or the peer stays silent.
void ReceiveUntil(CCvtTcpPort& port, size_t count)
{
    while (port.m_inBuf.size() < count && WaitFd(port.m_fd, POLLIN))
        if (!port.Receive() && port.m_inBuf.size() < count)
        {
            // A read that only carried Telnet commands: wait for the next one.
        }
}
}  // namespace

TEST(TcpPort, SpeedCommandOnConnectAndOnChange)
{
    Listener l;
    ASSERT_NE(l.fd, -1);
    CCvtTcpPort port;
    EXPECT_EQ(port.m_baud, 0u);
    port.m_name = l.Name();
    port.m_baud = 230400;
    Connect(port);
    int peer = l.Accept();
    ASSERT_NE(peer, -1);
    EXPECT_EQ(ReadPeer(peer, 10), Bytes({0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x03, 0x84, 0x00, 0xFF, 0xF0}));

    port.SetConfig(230400, true);  // same speed: nothing
    port.SetConfig(0, false);      // no speed: nothing
    EXPECT_EQ(port.m_baud, 0u);
    port.SetConfig(57600, false);
    port.SetConfig(255, false);  // a speed byte 0xFF is doubled
    EXPECT_EQ(ReadPeer(peer, 21), Bytes({0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0xE1, 0x00, 0xFF, 0xF0,  //
                                         0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xF0}));

    // Data: 0xFF doubled on the wire.
    auto data = Bytes({0x41, 0xFF, 0x42});
    EXPECT_TRUE(port.Send(data.data(), data.size()));
    EXPECT_EQ(ReadPeer(peer, 4), Bytes({0x41, 0xFF, 0xFF, 0x42}));

    port.Close();
    port.SetConfig(9600, false);  // closed: stored only
    EXPECT_EQ(port.m_baud, 9600u);
    EXPECT_TRUE(ReadPeer(peer, 1).empty());  // end of stream, nothing more sent
    ::close(peer);
}

TEST(TcpPort, TelnetDecoding)
{
    struct Case
    {
        const char* what;
        std::vector<std::vector<uint8_t>> reads;
        std::vector<uint8_t> data;
    } cases[] = {
        {"doubled IAC is one data byte", {Bytes({0x41, 0xFF, 0xFF, 0x42})}, Bytes({0x41, 0xFF, 0x42})},
        {"sub-negotiation vanishes",
         {Bytes({0x41, 0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x03, 0xFF, 0xFF, 0x84, 0xFF, 0xF0, 0x42})},
         Bytes({0x41, 0x42})},
        {"two-byte command vanishes", {Bytes({0x41, 0xFF, 0xF1, 0x42})}, Bytes({0x41, 0x42})},
        {"negotiation commands vanish with their option byte",
         {Bytes({0x41, 0xFF, 0xFB, 0x01, 0xFF, 0xFC, 0x03, 0xFF, 0xFD, 0x2C, 0xFF, 0xFE, 0x18, 0x42})},
         Bytes({0x41, 0x42})},
        {"negotiation option 0xFF is not data", {Bytes({0xFF, 0xFD, 0xFF, 0x43})}, Bytes({0x43})},
        {"IAC at the end of a read", {Bytes({0x41, 0xFF}), Bytes({0xFF, 0x42})}, Bytes({0x41, 0xFF, 0x42})},
        {"negotiation split after the verb", {Bytes({0x41, 0xFF, 0xFB}), Bytes({0x01, 0x42})}, Bytes({0x41, 0x42})},
        {"negotiation split after IAC", {Bytes({0xFF}), Bytes({0xFD, 0x01, 0x42})}, Bytes({0x42})},
        {"sub-negotiation split",
         {Bytes({0x41, 0xFF, 0xFA, 0x2C}), Bytes({0x41, 0xFF}), Bytes({0xF0, 0x42})},
         Bytes({0x41, 0x42})},
        // Bytes that open a sub-negotiation by chance (a converter that does
        // not escape its data) hold it open at most kMaxSubnegBytes bytes.
        {"sub-negotiation of the longest length ends with IAC SE",
         {Cat({Bytes({0x41, 0xFF, 0xFA}), Filled(CCvtTcpPort::kMaxSubnegBytes - 2, 0x33), Bytes({0xFF, 0xF0, 0x42})})},
         Bytes({0x41, 0x42})},
        {"unended sub-negotiation ends at the bound",
         {Cat({Bytes({0x41, 0xFF, 0xFA}), Filled(CCvtTcpPort::kMaxSubnegBytes, 0x33), Bytes({0x42, 0x43})})},
         Bytes({0x41, 0x42, 0x43})},
        {"unended sub-negotiation ends at the bound across reads",
         {Bytes({0xFF, 0xFA}), Filled(CCvtTcpPort::kMaxSubnegBytes - 1, 0x33), Bytes({0x33, 0xFF, 0xFF, 0x42})},
         Bytes({0xFF, 0x42})},
        {"a doubled IAC at the bound is not split",
         {Cat({Bytes({0xFF, 0xFA}), Filled(CCvtTcpPort::kMaxSubnegBytes - 1, 0x33), Bytes({0xFF, 0xFF, 0x42})})},
         Bytes({0x42})},
        // A Clear comes after an attempt that got no reply: the decoder
        // starts afresh, so the next reply is data whatever came before.
        {"Clear ends an open sub-negotiation", {Bytes({0x41, 0xFF, 0xFA, 0x2C}), kClear, Bytes({0x42})}, Bytes({0x42})},
        {"Clear drops a pending IAC", {Bytes({0x41, 0xFF}), kClear, Bytes({0xFA, 0x42})}, Bytes({0xFA, 0x42})},
        {"Clear drops a pending option byte", {Bytes({0x41, 0xFF, 0xFB}), kClear, Bytes({0x42})}, Bytes({0x42})},
    };
    Listener l;
    for (const auto& c : cases)
    {
        CCvtTcpPort port;
        port.m_name = l.Name();
        Connect(port);
        int peer = l.Accept();
        ASSERT_NE(peer, -1);
        int one = 1;
        ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        for (const auto& r : c.reads)
        {
            if (r.empty())
            {
                port.Clear();
                continue;
            }
            WritePeer(peer, r);
            // One read per chunk: the next chunk is written after this one was read.
            ASSERT_TRUE(WaitFd(port.m_fd, POLLIN)) << c.what;
            port.Receive();
        }
        // A marker behind everything proves nothing else is pending.
        WritePeer(peer, Bytes({0x5A}));
        ReceiveUntil(port, c.data.size() + 1);
        auto expect = c.data;
        expect.push_back(0x5A);
        EXPECT_EQ(port.m_inBuf, expect) << c.what;
        ::close(peer);
    }
}

TEST(TcpPort, EncodersAndAddressText)
{
    std::vector<uint8_t> out;
    CCvtTcpPort::EncodeNvtCommand(nullptr, 0, out);
    EXPECT_TRUE(out.empty());
    uint8_t one = 0xF1;
    CCvtTcpPort::EncodeNvtCommand(&one, 1, out);
    EXPECT_EQ(out, Bytes({0xFF, 0xF1}));
    out.clear();
    uint8_t two[] = {0x2C, 0xFF};
    CCvtTcpPort::EncodeNvtCommand(two, 2, out);
    EXPECT_EQ(out, Bytes({0xFF, 0xFA, 0x2C, 0xFF, 0xFF, 0xFF, 0xF0}));

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0xC0A80A05);
    EXPECT_EQ(GetSocketAddressStr(a), "192.168.10.5");
}

TEST(TcpPort, OpenFailuresGiveTheirStatus)
{
    Listener closed;
    uint16_t unused = closed.port;
    ::close(closed.fd);  // nobody listens there any more
    closed.fd = -1;

    struct Case
    {
        std::string name;
        bvt_status status;
    } cases[] = {
        {":5000", BVT_E_PORT_NOT_EXISTS},              // host not known
        {"127.0.0.1:nosuchservice", BVT_E_PORT_OPEN},  // other resolution error
        {"127.0.0.1:" + std::to_string(unused), BVT_E_CONNECTION},
    };
    for (const auto& c : cases)
    {
        CCvtTcpPort port;
        port.m_name = c.name;
        port.m_baud = 9600;
        try
        {
            Connect(port);
            ADD_FAILURE() << c.name << " connected";
        }
        catch (const CCvtPortException& e)
        {
            EXPECT_EQ(e.m_status, c.status) << c.name;
            // A refused connect shows at the first writable event; the owner closes.
            port.Close();
        }
        EXPECT_FALSE(port.IsOpened()) << c.name;
        EXPECT_TRUE(port.m_outBuf.empty() || port.m_outBuf.size() == 10) << c.name;
    }
}

TEST(TcpPort, NameForms)
{
    // Without a colon the service is 1000.
    Listener l1000(1000);
    if (l1000.fd != -1)
    {
        CCvtTcpPort port;
        port.m_name = "127.0.0.1";
        Connect(port);
        int peer = l1000.Accept();
        EXPECT_NE(peer, -1);
        ::close(peer);
    }
    // Several colons: the last one separates the service.
    int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    if (fd6 != -1 && ::bind(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof(a6)) == 0 && ::listen(fd6, 1) == 0)
    {
        socklen_t len = sizeof(a6);
        ::getsockname(fd6, reinterpret_cast<sockaddr*>(&a6), &len);
        CCvtTcpPort port;
        port.m_name = "::1:" + std::to_string(ntohs(a6.sin6_port));
        Connect(port);
        ASSERT_TRUE(WaitFd(fd6, POLLIN));
        int peer = ::accept(fd6, nullptr, nullptr);
        EXPECT_NE(peer, -1);
        ::close(peer);
    }
    if (fd6 != -1)
        ::close(fd6);
}

// A peer that sends several times what the input keeps: every byte is read,
// so the socket does not stay readable (its owner's poll would spin on it),
// and the newest bytes stay.
TEST(TcpPort, ReceiveReadsEverythingAndKeepsTheNewestBytes)
{
    Listener l;
    CCvtTcpPort port;
    port.m_name = l.Name();
    Connect(port);
    int peer = l.Accept();
    ASSERT_NE(peer, -1);
    ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
    const std::vector<uint8_t> data = UnrepeatedBytes(4 * CCvtTcpPort::kMaxInBuf + 1000);
    ASSERT_TRUE(StreamThrough(port, peer, data));
    EXPECT_FALSE(WaitFd(port.m_fd, POLLIN, 0));
    ASSERT_EQ(port.m_inBuf.size(), CCvtTcpPort::kMaxInBuf);
    EXPECT_TRUE(std::equal(port.m_inBuf.begin(), port.m_inBuf.end(), data.end() - CCvtTcpPort::kMaxInBuf));
    ::close(peer);
}

TEST(TcpPort, PeerGoneAndStreamingPeer)
{
    Listener l;
    CCvtTcpPort port;
    port.m_name = l.Name();
    Connect(port);
    int peer = l.Accept();
    ASSERT_NE(peer, -1);
    EXPECT_TRUE(port.CheckConnect());

    // A peer that streams without end: one Receive call returns, bounded.
    std::vector<uint8_t> chunk(16384, 0x55);
    ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
    for (int i = 0; i < 50; ++i)
    {
        (void)::write(peer, chunk.data(), chunk.size());
        if (WaitFd(port.m_fd, POLLIN, 100))
            port.Receive();
    }
    EXPECT_GE(port.m_inBuf.size(), 1u);
    EXPECT_LE(port.m_inBuf.size(), CCvtTcpPort::kMaxInBuf + 1023);
    port.Clear();

    ::close(peer);
    ASSERT_TRUE(WaitFd(port.m_fd, POLLIN | POLLRDHUP));
    while (port.Receive())
    {}
    EXPECT_THROW(port.ProcessConnectionClosedEvent(), CCvtPortException);
    auto data = Bytes({1, 2, 3});
    // Writing into a connection the peer closed fails at the latest on the second try.
    try
    {
        port.Send(data.data(), data.size());
        WaitFd(port.m_fd, POLLIN, 200);
        port.Send(data.data(), data.size());
        FAIL() << "no exception";
    }
    catch (const CCvtPortException& e)
    {
        EXPECT_EQ(e.m_status, BVT_E_CONNECTION_LOST);
    }
}
