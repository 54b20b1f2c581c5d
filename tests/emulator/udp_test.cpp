// The UDP discovery responder: on loopback by unicast, and by broadcast over
// a veth pair made inside the private network namespace the tests run in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "HangLimit.h"
#include "emu/Converter.h"
#include "emu/IdentText.h"
#include "emu/VethPair.h"

namespace emu {
namespace {

using namespace std::chrono_literals;

// The discovery side of the host: one socket, bound where the test says.
class Prober
{
public:
    Prober(const std::string& address, const std::string& device = "")
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        if (!device.empty())
            ::setsockopt(m_fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size()));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
    ~Prober() { ::close(m_fd); }

    void Send(const std::string& to, uint16_t port, const std::vector<uint8_t>& bytes)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, to.c_str(), &sa.sin_addr);
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }

    // One datagram within `timeout`, with its sender's address; empty when none.
    std::string Receive(std::string* from, std::chrono::milliseconds timeout)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return {};
        char buf[1500];
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n <= 0)
            return {};
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        if (from)
            *from = text;
        return std::string(buf, static_cast<size_t>(n));
    }

private:
    int m_fd;
};

std::string Text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(Udp, LoopbackProbeAndFaults)
{
    ConverterConfig config;
    config.model = kModelCorvix2WiFi;
    config.serial = 5150;
    Converter c(config);
    uint16_t tcpPort = c.StartTcpServer();
    UdpOptions options;
    options.bindAddress = "127.0.0.1";
    options.port = 19000;
    c.StartUdpResponder(options);
    Prober host("127.0.0.1");

    host.Send("127.0.0.1", options.port, kUdpProbe);
    std::string from;
    std::string reply = host.Receive(&from, 5000ms);
    EXPECT_EQ(reply, Text(BuildUdpReply(c.Config(), tcpPort, "0.0.0.0", 0, "")));
    EXPECT_EQ(reply.rfind("C_II_WF-SW:2.3 SN5150 L1_Port:", 0), 0u) << reply;
    EXPECT_EQ(from, "127.0.0.1");

    // Anything but the probe gets no answer.
    host.Send("127.0.0.1", options.port, {'S', 'E', 'E', 'K'});
    ASSERT_TRUE(c.WaitFor([](const RequestLog& l) { return l.Count(RequestKind::UdpOther) == 1; }, kHangLimit));

    Fault f;
    f.kind = FaultKind::Silence;
    f.target = FaultTarget::Udp;
    f.count = 1;
    c.SetFault(f);
    host.Send("127.0.0.1", options.port, kUdpProbe);
    ASSERT_TRUE(c.WaitFor([](const RequestLog& l) { return l.repliesDropped == 1; }, kHangLimit));
    host.Send("127.0.0.1", options.port, kUdpProbe);
    EXPECT_EQ(host.Receive(nullptr, 5000ms), reply);
    EXPECT_EQ(c.Log().Count(RequestKind::UdpProbe), 3u);
}

TEST(Udp, BroadcastOverVeth)
{
    std::string why;
    auto veth = VethPair::Create({"emu1v0", "10.213.7.1"}, {"emu1v1", "10.213.7.2"}, &why);
    if (!veth)
        GTEST_SKIP() << why;

    ConverterConfig config;
    config.model = kModelIp;
    config.serial = 77;
    config.udpPort1 = 25000;
    config.udpConn1 = "10.213.7.1";
    config.udpLock = 0;
    Converter c(config);
    UdpOptions options;
    options.interface = veth->B().name;
    c.StartUdpResponder(options);

    // The host broadcasts from its own end only; the converter answers from
    // the other end's address. The first probes may go out before the links
    // are fully up, so probe until an answer comes, within a bound.
    Prober host(veth->A().address, veth->A().name);
    std::string reply, from;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reply.empty() && std::chrono::steady_clock::now() < deadline)
    {
        host.Send("255.255.255.255", kUdpProbePort, kUdpProbe);
        reply = host.Receive(&from, 200ms);
    }
    EXPECT_EQ(reply, std::string("K620IP-ALL-SW:2.3 SN77 L1_Port:25000 L1_Conn:10.213.7.1 Lock:0") + '\0');
    EXPECT_EQ(from, veth->B().address);
}

}  // namespace
}  // namespace emu
