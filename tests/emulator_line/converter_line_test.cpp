// The line behind a running emulated converter: a raw TCP client (not the
// library) talks Telnet-framed controller frames to it and gets the
// controllers' replies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "HostSide.h"
#include "emu/Converter.h"
#include "emu/line/EmulatedLine.h"

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// A blocking loopback TCP client that speaks just enough Telnet to reach the converter from
// outside the library. On send it doubles each 0xFF, and on receive it strips IAC sequences, so
// tests compare the converter's own frame bytes. A failed socket or connect leaves Ok() false, and
// every test asserts Ok() before sending.
class RawTelnetClient
{
public:
    explicit RawTelnetClient(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // m_ok is false if socket() failed or connect() was refused. A descriptor opened before a
        // failed connect stays in m_fd and is closed by the destructor.
        m_ok = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawTelnetClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool Ok() const { return m_ok; }

    // Telnet doubles 0xFF in data.
    bool Send(const Bytes& data)
    {
        // Example: data {0x01, 0xFF} goes out as 01 FF FF, so the wire can be longer than the
        // data. A partial send() counts as failure because the whole wire must go in one call.
        Bytes wire;
        for (uint8_t b : data)
        {
            wire.push_back(b);
            if (b == 0xFF)
                wire.push_back(0xFF);
        }
        // MSG_NOSIGNAL makes a peer that has already closed return an error here instead of
        // raising SIGPIPE in the test process.
        return ::send(m_fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
    }

    // Receives until `done` holds on the data (Telnet framing removed), at most 5 s.
    template <class Pred>
    Bytes ReceiveUntil(Pred done)
    {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done(m_data) && std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{m_fd, POLLIN, 0};
            // The 50 ms poll timeout keeps the deadline check running while no data arrives. A
            // poll error is treated like a timeout and retried until the deadline.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buf[512];
            ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            // Zero means the peer closed, and a negative value means an error. Either way the loop
            // stops and returns what was gathered, so the caller's decode then fails its
            // assertion.
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i)
                _Take(buf[i]);
        }
        Bytes out;
        // The swap hands over everything received, including any bytes past the first complete
        // frame, and leaves m_data empty for the next call.
        out.swap(m_data);
        return out;
    }

private:
    // Telnet: IAC IAC is a data 0xFF; option commands and sub-negotiations are dropped.
    void _Take(uint8_t b)
    {
        // m_state persists across recv() calls, so a sequence split between reads still decodes.
        // Its values are: 0 plain data, 1 after IAC, 2 skip one option byte, 3 inside a
        // sub-negotiation, 4 IAC seen inside it. Trace of FF FB 01 41: state 1, then 2, then 0,
        // and only 0x41 reaches m_data.
        switch (m_state)
        {
        case 0:
            if (b == 0xFF)
                m_state = 1;
            else
                m_data.push_back(b);
            break;
        // Any other command byte after IAC (below 250 and not 0xFF) is a two-byte command and is
        // dropped without producing data.
        case 1:
            if (b == 0xFF)
            {
                m_data.push_back(0xFF);
                m_state = 0;
            }
            else if (b >= 251)
                m_state = 2;  // WILL, WONT, DO, DONT: one option byte follows
            else if (b == 250)
                m_state = 3;  // SB ... IAC SE
            else
                m_state = 0;
            break;
        case 2: m_state = 0; break;
        case 3:
            if (b == 0xFF)
                m_state = 4;
            break;
        // Inside a sub-negotiation only IAC SE (240) ends it. Any other byte after IAC, including
        // a second 0xFF, keeps the parser inside and discards the byte.
        case 4: m_state = b == 240 ? 0 : 3; break;
        }
    }
    int m_fd = -1;
    bool m_ok = false;
    int m_state = 0;
    Bytes m_data;
};

}  // namespace

// The cells contain 0xFF, which the Telnet layer doubles, and the bytes the frame formats use as
// markers and escapes. The memory read therefore has to survive both framings on its way back to
// the raw client.
TEST(ConverterWithLine, NormalModeMemoryReadOverTcp)
{
    auto line = std::make_shared<emu::line::EmulatedLine>();
    auto& ctr = line->AddController(emu::line::ControllerConfig::ForModel(3, 1000, 5));
    Bytes cells{0xFF, 0xFA, 0xF5, 0xFF, 0x0D, 0x55, 0xC0, 0xDB};
    ctr.WriteMemory(emu::line::kAreaMain, 0, 192, cells);

    emu::ConverterConfig cfg;
    cfg.mode = emu::CvtMode::Normal;
    emu::Converter conv(cfg);
    conv.SetControllerLine(line);
    // StartTcpServer returns the listening port, and the client reaches it over loopback.
    uint16_t port = conv.StartTcpServer();
    RawTelnetClient client(port);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(client.Send(emu::line::EncodeNormalRequest(1, 5, 2, {0, 0xA0, 8, 0, 192})));
    // The predicate reruns the host decoder on everything received so far. Waiting stops only once
    // a whole reply frame is present, not on the first bytes.
    Bytes got = client.ReceiveUntil([](const Bytes& b) { return hostside::DecodeNormal(b).has_value(); });
    auto r = hostside::DecodeNormal(got);
    ASSERT_TRUE(r);
    // The reply must carry address 5, the same address given in the request and to the controller.
    EXPECT_EQ(r->address, 5);
    EXPECT_EQ(r->data, cells);
}

// Two controllers are on the line, and a channel-32 advanced request with no data goes through the
// converter. Only the reply length of 13 and its first and last bytes are checked.
TEST(ConverterWithLine, AdvancedModeControllerList)
{
    auto line = std::make_shared<emu::line::EmulatedLine>();
    line->AddController(emu::line::ControllerConfig::ForModel(3, 1000, 2));
    line->AddController(emu::line::ControllerConfig::ForModel(3, 1001, 105));
    emu::ConverterConfig cfg;
    cfg.mode = emu::CvtMode::Advanced;
    emu::Converter conv(cfg);
    conv.SetControllerLine(line);
    RawTelnetClient client(conv.StartTcpServer());
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(client.Send(emu::line::EncodeAdvancedRequest(32, 5, 1, 0, 0, {})));
    Bytes got = client.ReceiveUntil([](const Bytes& b) { return hostside::DecodeAdvanced(b).has_value(); });
    auto r = hostside::DecodeAdvanced(got);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data.size(), 13u);
    EXPECT_EQ(r->data[0], 0x01);
    EXPECT_EQ(r->data[12], 0x80);
}
