// The emulated converter on each transport, driven by a raw host: the
// identification reply, Telnet, the seam to the controller line, faults and
// pacing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "RawHost.h"
#include "TestFiles.h"
#include "emu/Converter.h"
#include "emu/ConverterServer.h"
#include "emu/IdentText.h"
#include "emu/Telnet.h"

namespace emu {
namespace {

using namespace std::chrono_literals;
using test::B;
using test::Bytes;
using test::Contains;
using test::RawHost;
using Clock = std::chrono::steady_clock;

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A line that records what it is given and answers every byte 0x55 with
// "U!" and every 0x3F with a reply holding 0xFF.
class RecordingLine : public ControllerLine
{
public:
    void SetFormat(FrameFormat format) override
    {
        std::lock_guard lock(m_mutex);
        m_formats.push_back(format);
    }
    std::vector<LineReply> OnHostBytes(const uint8_t* data, size_t size) override
    {
        std::lock_guard lock(m_mutex);
        m_bytes.insert(m_bytes.end(), data, data + size);
        std::vector<LineReply> replies;
        for (size_t i = 0; i < size; ++i)
        {
            if (data[i] == 0x55)
                replies.push_back({B("U!"), 0ms});
            if (data[i] == 0x3F)
                replies.push_back({{0x01, 0xFF, 0x02}, 0ms});
        }
        return replies;
    }
    void Reset() override
    {
        std::lock_guard lock(m_mutex);
        ++m_resets;
    }
    Bytes Received()
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    std::vector<FrameFormat> Formats()
    {
        std::lock_guard lock(m_mutex);
        return m_formats;
    }

private:
    std::mutex m_mutex;
    Bytes m_bytes;
    std::vector<FrameFormat> m_formats;
    int m_resets = 0;
};

Bytes IdentReply(const Converter& c)
{
    return BuildIdentReply(c.Config(), c.CurrentMode());
}

bool HasReply(RawHost& host, const Bytes& reply)
{
    return host.ReadUntil([&](const Bytes& in) { return Contains(in, reply); });
}

TEST(Pty, IdentificationSurvivesReopenAndSpeedIsSeen)
{
    ConverterConfig config;
    config.model = kModelUsbTolva;
    config.serial = 4321;
    Converter c(config);
    std::string path = c.StartPty();
    ASSERT_FALSE(path.empty());
    for (int round = 0; round < 2; ++round)
    {
        RawHost host = RawHost::OpenPty(path);
        host.SetSpeed(round == 0 ? 230400 : 57600, round == 1);
        host.Send(kIdentRequest);
        ASSERT_TRUE(HasReply(host, IdentReply(c))) << "round " << round;
        EXPECT_EQ(host.In(), IdentReply(c));
    }
    RequestLog log = c.Log();
    EXPECT_EQ(log.Count(RequestKind::Identification), 2u);
    EXPECT_EQ(log.baud, 57600u);
    EXPECT_TRUE(log.twoStopBits);
    EXPECT_EQ(log.baudHistory, (std::vector<uint32_t>{230400, 57600}));
    EXPECT_EQ(log.received, Concat(kIdentRequest, kIdentRequest));
}

TEST(Pty, HangUpAndNewPty)
{
    Converter c;
    std::string path = c.StartPty();
    RawHost host = RawHost::OpenPty(path);
    c.HangUpPty();
    EXPECT_TRUE(host.WaitClosed());
    EXPECT_EQ(c.PtyPath(), "");
    std::string again = c.StartPty();
    RawHost host2 = RawHost::OpenPty(again);
    host2.Send(kIdentRequest);
    EXPECT_TRUE(HasReply(host2, IdentReply(c)));
}

// A link to the pty is the device's own name: it leads to the pty while
// there is one and goes with it, at a hang-up as at the converter's end.
TEST(Pty, ALinkGoesWithThePty)
{
    test::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string link = dir.Path() + "/ttyUSB0";
    auto linked = [&] {
        struct stat st
        {};
        return ::lstat(link.c_str(), &st) == 0;
    };
    {
        Converter c;
        EXPECT_EQ(c.LinkPty(link), link);
        char target[128] = {};
        ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(target, c.PtyPath());
        RawHost host = RawHost::OpenPty(link);
        host.Send(kIdentRequest);
        EXPECT_TRUE(HasReply(host, IdentReply(c)));
        c.HangUpPty();
        EXPECT_FALSE(linked());
        EXPECT_TRUE(host.WaitClosed());

        c.LinkPty(link);
        EXPECT_TRUE(linked());
    }
    EXPECT_FALSE(linked());
}

TEST(Tcp, TelnetSpeedIdentificationAndDoubling)
{
    Converter c;
    auto line = std::make_shared<RecordingLine>();
    c.SetControllerLine(line);
    uint16_t port = c.StartTcpServer();
    ASSERT_NE(port, 0);
    RawHost host = RawHost::Connect(port);
    // The speed command, then the request with a Telnet no-op in its middle.
    Bytes request = EncodeBaudCommand(kSetBaudrate, 230400);
    request.insert(request.end(), {0xD0, 0x98, 0xFF, 0xF1, 0x0D, 0x69, 0x0D});
    host.Send(request);
    Bytes expected = Concat(EncodeBaudCommand(kSetBaudrateAck, 230400), IdentReply(c));
    ASSERT_TRUE(host.ReadAtLeast(expected.size()));
    EXPECT_EQ(host.In(), expected);
    host.In().clear();

    // A reply holding 0xFF goes out doubled; a data 0xFF from the host
    // arrives once.
    host.Send({0xFF, 0xFF, 0x3F});
    ASSERT_TRUE(host.ReadAtLeast(4));
    EXPECT_EQ(host.In(), (Bytes{0x01, 0xFF, 0xFF, 0x02}));
    EXPECT_EQ(line->Received(), (Bytes{0xFF, 0x3F}));
    // Raw bytes go out as they are.
    host.In().clear();
    c.SendRawToHost({0x01, 0xFF, 0xFA, 0x02});
    ASSERT_TRUE(host.ReadAtLeast(4));
    EXPECT_EQ(host.In(), (Bytes{0x01, 0xFF, 0xFA, 0x02}));

    RequestLog log = c.Log();
    EXPECT_EQ(log.Count(RequestKind::TelnetBaud), 1u);
    EXPECT_EQ(log.Count(RequestKind::TelnetOther), 1u);
    EXPECT_EQ(log.baud, 230400u);
    EXPECT_EQ(log.Count(RequestKind::Connection), 1u);
}

TEST(Tcp, NewConnectionReplacesOld)
{
    Converter c;
    uint16_t port = c.StartTcpServer();
    RawHost first = RawHost::Connect(port);
    ASSERT_TRUE(c.WaitFor([](const RequestLog& l) { return l.Count(RequestKind::Connection) == 1; }, kHangLimit));
    RawHost second = RawHost::Connect(port);
    EXPECT_TRUE(first.WaitClosed());
    second.Send(kIdentRequest);
    EXPECT_TRUE(HasReply(second, IdentReply(c)));
}

TEST(Tcp, RefusedConnections)
{
    Converter c;
    uint16_t port = c.StartTcpServer();
    c.SetRefuseConnections(true);
    EXPECT_THROW(RawHost::Connect(port), std::runtime_error);
    c.SetRefuseConnections(false);
    RawHost host = RawHost::Connect(port);
    host.Send(kIdentRequest);
    EXPECT_TRUE(HasReply(host, IdentReply(c)));
}

// A listening socket standing in for the host's port for converters that call in.
struct Listener
{
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd, 4);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { ::close(fd); }
    RawHost Accept() { return RawHost(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)); }
};

TEST(TcpClient, CallsInAndCallsAgainAfterLoss)
{
    Listener listener;
    ConverterConfig config;
    config.model = kModelQ4tWeb;
    config.mode = CvtMode::Advanced;
    Converter c(config);
    c.StartTcpClient(listener.port, "127.0.0.1", 20ms);
    for (int round = 0; round < 2; ++round)
    {
        RawHost host = listener.Accept();
        ASSERT_GE(host.Fd(), 0);
        host.Send(Concat(EncodeBaudCommand(kSetBaudrate, 230400), kIdentRequest));
        ASSERT_TRUE(HasReply(host, IdentReply(c))) << round;
    }  // the host drops the link; the converter calls in again
    EXPECT_TRUE(c.WaitFor([](const RequestLog& l) { return l.Count(RequestKind::Disconnection) >= 1; }, kHangLimit));
    c.StopTcpClient();
}

TEST(Proxy, GreetingAnswersAndHandOver)
{
    ConverterConfig config;
    config.serial = 0x1234;
    Converter c(config);
    ConverterServer server;
    server.AddConverter(c, 0x1234, 0x1F);
    uint16_t port = server.Start();

    struct Case
    {
        const char* greeting;
        const char* reply;
    } cases[] = {
        {"CONN 9999 0000001F", "NONE"},  // unknown converter
        {"CONN 1234 00000000", "NONE"},  // wrong access code
    };
    for (const Case& k : cases)
    {
        RawHost host = RawHost::Connect(port);
        host.Send(B(k.greeting));
        ASSERT_TRUE(host.ReadUntil([&](const Bytes& in) { return in == B(k.reply); })) << k.greeting;
        EXPECT_TRUE(host.WaitClosed());
    }

    RawHost host = RawHost::Connect(port);
    host.Send(B("CONN 1234 0000001F"));
    ASSERT_TRUE(host.ReadUntil([](const Bytes& in) { return in == B("OK"); }));
    host.In().clear();
    ASSERT_TRUE(c.WaitFor([](const RequestLog& l) { return l.Count(RequestKind::Connection) == 1; }, kHangLimit));
    host.Send(Concat(EncodeBaudCommand(kSetBaudrate, 230400), kIdentRequest));
    EXPECT_TRUE(HasReply(host, IdentReply(c)));

    // While the converter has its link, another host hears BUSY.
    RawHost other = RawHost::Connect(port);
    other.Send(B("CONN 1234 0000001F"));
    EXPECT_TRUE(other.ReadUntil([](const Bytes& in) { return in == B("BUSY"); }));

    // Forced answers for the host's failure paths.
    server.SetForcedReply(std::string("OK\r\n"));
    RawHost forced = RawHost::Connect(port);
    forced.Send(B("CONN 1234 0000001F"));
    EXPECT_TRUE(forced.ReadUntil([](const Bytes& in) { return in == B("OK\r\n"); }));
    EXPECT_TRUE(forced.WaitClosed());

    ServerLog log = server.Log();
    EXPECT_EQ(log.greetings.size(), 5u);
    EXPECT_EQ(log.handedOver, 1u);
    EXPECT_EQ(log.replies, (std::vector<std::string>{"NONE", "NONE", "OK", "BUSY", "OK\r\n"}));
}

// Which host bytes are the converter's own and which go to the line.
TEST(Seam, OwnRequestsOnlyAtFrameBoundaries)
{
    auto line = std::make_shared<RecordingLine>();
    ConverterConfig config;
    config.mode = CvtMode::Advanced;
    config.holdTimeout = 10s;  // the request comes byte by byte; a slow machine must not split it
    Converter c(config);
    c.SetControllerLine(line);
    uint16_t port = c.StartTcpServer();
    RawHost host = RawHost::Connect(port);

    // Advanced: a text line, then "~\r" and the request split over writes.
    host.Send(B("\x1F"
                "abcde\r"));
    host.Send(kTilde);
    for (uint8_t b : kIdentRequest)
    {
        host.Send({b});
        std::this_thread::yield();
    }
    ASSERT_TRUE(HasReply(host, IdentReply(c)));
    EXPECT_TRUE(Contains(host.In(), B("Current mode Advanced")));
    // "r\r" leaves Advanced mode; the line hears of the new framing.
    host.Send(kSpeedSwitch);
    ASSERT_TRUE(c.WaitFor([](const RequestLog& l) { return l.Count(RequestKind::SpeedSwitch) == 1; }, kHangLimit));
    EXPECT_EQ(c.CurrentMode(), CvtMode::Normal);
    EXPECT_EQ(c.CurrentFormat(), FrameFormat::Normal);

    // Normal: the request's bytes inside a frame are the line's.
    Bytes frame{0xFA, 0xD0, 0x98, 0x0D, 0x69, 0x0D, 0x55, 0xF5};
    host.In().clear();
    host.Send(frame);
    ASSERT_TRUE(host.ReadUntil([](const Bytes& in) { return in == B("U!"); }));
    // "r\r" is not the converter's own in Normal mode.
    host.Send(B("r\r"));
    ASSERT_TRUE(c.WaitFor([&](const RequestLog& l) { return l.lineBytes.size() == 7 + frame.size() + 2; }, kHangLimit));

    RequestLog log = c.Log();
    EXPECT_EQ(log.Count(RequestKind::Tilde), 1u);
    EXPECT_EQ(log.Count(RequestKind::Identification), 1u);
    EXPECT_EQ(line->Received(), Concat(Concat(B("\x1F"
                                                "abcde\r"),
                                              frame),
                                       B("r\r")));
    std::vector<FrameFormat> formats = line->Formats();
    ASSERT_GE(formats.size(), 2u);
    EXPECT_EQ(formats.front(), FrameFormat::Advanced);
    EXPECT_EQ(formats.back(), FrameFormat::Normal);
    host.Send(kIdentRequest);
    EXPECT_TRUE(HasReply(host, B("Current mode Normal\r\n")));
}

TEST(Seam, HeldPrefixReachesTheLineAfterTheHoldTime)
{
    auto line = std::make_shared<RecordingLine>();
    ConverterConfig config;
    config.holdTimeout = 20ms;
    Converter c(config);
    c.SetControllerLine(line);
    RawHost host = RawHost::OpenPty(c.StartPty());
    host.Send({0xD0, 0x98});
    ASSERT_TRUE(c.WaitFor([](const RequestLog& l) { return l.lineBytes.size() == 2; }, kHangLimit));
    EXPECT_EQ(line->Received(), (Bytes{0xD0, 0x98}));
}

TEST(Seam, PelsoModelsAndModelsWithoutIdentification)
{
    auto line = std::make_shared<RecordingLine>();
    ConverterConfig config;
    config.model = kModelPelso;
    Converter c(config);
    c.SetControllerLine(line);
    RawHost host = RawHost::OpenPty(c.StartPty());
    host.Send(kIdentRequest);  // models 1-3 do not answer: all for the line
    ASSERT_TRUE(c.WaitFor([](const RequestLog& l) { return l.lineBytes.size() == 5; }, kHangLimit));
    EXPECT_EQ(c.Log().Count(RequestKind::Identification), 0u);
    EXPECT_EQ(line->Formats().back(), FrameFormat::Pelso);
    c.SetModel(kModelUsbTolva);
    EXPECT_EQ(line->Formats().back(), FrameFormat::Normal);
}

TEST(Seam, RawHandlerTakesTheStream)
{
    Converter c;
    auto line = std::make_shared<RecordingLine>();
    c.SetControllerLine(line);
    RawHost host = RawHost::OpenPty(c.StartPty());
    std::mutex m;
    Bytes raw;
    c.SetRawHandler([&](const uint8_t* data, size_t size) {
        std::lock_guard lock(m);
        raw.insert(raw.end(), data, data + size);
        std::vector<LineReply> out;
        if (Contains(raw, B("PROG\xC0\r")))
        {
            out.push_back({B("ASK80 001"), 0ms});
            c.SetRawHandler(nullptr);  // from inside the handler
        }
        return out;
    });
    host.Send(Concat(kIdentRequest, B("PROG\xC0\r")));
    ASSERT_TRUE(host.ReadUntil([](const Bytes& in) { return in == B("ASK80 001"); }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(raw, Concat(kIdentRequest, B("PROG\xC0\r")));
    }
    EXPECT_EQ(c.Log().Count(RequestKind::Identification), 0u);
    // Given back: the request is the converter's own again.
    host.In().clear();
    host.Send(kIdentRequest);
    EXPECT_TRUE(HasReply(host, IdentReply(c)));
    EXPECT_TRUE(line->Received().empty());
}

// Replies given a due time leave in their order, each reports when it went
// out, and with SetLineOutlivesLinks one still due when the host's link
// closes goes out on the next link.
TEST(Seam, DueTimesKeepTheirOrderAndOutliveTheLink)
{
    class DueLine : public ControllerLine
    {
    public:
        void SetFormat(FrameFormat) override {}
        void Reset() override {}
        std::vector<LineReply> OnHostBytes(const uint8_t*, size_t) override
        {
            // "1", "2" and "3" due at the same time, later than "0".
            const auto due = Clock::now() + 1500ms;
            std::vector<LineReply> out{{B("1")}, {B("2")}, {B("0"), 0ms}, {B("3")}};
            out[0].at = out[1].at = out[3].at = due;
            for (auto& r : out)
                r.sent = [this, due, at = r.at](Clock::time_point t) {
                    std::lock_guard lock(m_mutex);
                    ++m_sent;
                    m_early = m_early || (at != Clock::time_point{} && t < due);
                };
            return out;
        }
        std::mutex m_mutex;
        int m_sent = 0;
        bool m_early = false;
    };
    Converter c;
    auto line = std::make_shared<DueLine>();
    c.SetControllerLine(line);
    c.SetLineOutlivesLinks(true);
    uint16_t port = c.StartTcpServer();
    {
        RawHost first = RawHost::Connect(port);
        first.Send({0x41});
        ASSERT_TRUE(first.ReadUntil([](const Bytes& in) { return in == B("0"); }));
    }
    RawHost second = RawHost::Connect(port);
    ASSERT_TRUE(second.ReadUntil([](const Bytes& in) { return in.size() >= 3; }, 10s));
    EXPECT_EQ(second.In(), B("123"));
    std::lock_guard lock(line->m_mutex);
    EXPECT_EQ(line->m_sent, 4);
    EXPECT_FALSE(line->m_early);
}

// Each fault, on the identification reply over the pty.
TEST(Faults, OnePerReply)
{
    ConverterConfig config;
    Converter c(config);
    RawHost host = RawHost::OpenPty(c.StartPty());
    const Bytes reply = IdentReply(c);
    const size_t half = reply.size() / 2;

    auto exchange = [&](const Fault& f) {
        c.SetFault(f);
        host.In().clear();
        host.Send(kIdentRequest);
    };

    // Silence: nothing within a short wait, then the next reply is whole
    // (count 1 affects one reply only).
    Fault f;
    f.kind = FaultKind::Silence;
    f.count = 1;
    exchange(f);
    ASSERT_TRUE(c.WaitFor([](const RequestLog& l) { return l.repliesDropped == 1; }, kHangLimit));
    host.Send(kIdentRequest);
    ASSERT_TRUE(host.ReadAtLeast(reply.size()));
    EXPECT_EQ(host.In(), reply);

    // Cut.
    f = Fault{};
    f.kind = FaultKind::Cut;
    exchange(f);
    ASSERT_TRUE(c.WaitFor([](const RequestLog& l) { return l.repliesSent == 2; }, kHangLimit));
    f.kind = FaultKind::None;
    c.SetFault(f);
    host.Send(kIdentRequest);  // the whole reply follows the cut one
    ASSERT_TRUE(host.ReadAtLeast(half + reply.size()));
    EXPECT_EQ(host.In(), Concat(Bytes(reply.begin(), reply.begin() + static_cast<long>(half)), reply));

    // Garbled: same length, odd bytes changed, the last byte kept.
    f = Fault{};
    f.kind = FaultKind::Garble;
    exchange(f);
    ASSERT_TRUE(host.ReadAtLeast(reply.size()));
    ASSERT_EQ(host.In().size(), reply.size());
    EXPECT_NE(host.In(), reply);
    EXPECT_EQ(host.In().back(), reply.back());
    EXPECT_EQ(host.In()[0], reply[0]);
    EXPECT_EQ(host.In()[1], reply[1] ^ 0x20);

    // Split: the host needs several reads, and gets the reply unchanged.
    for (FaultKind kind : {FaultKind::SplitBytes, FaultKind::SplitWrites})
    {
        f = Fault{};
        f.kind = kind;
        f.gap = kind == FaultKind::SplitBytes ? 2ms : 30ms;
        unsigned before = c.Log().writes;
        exchange(f);
        ASSERT_TRUE(host.ReadAtLeast(reply.size()));
        EXPECT_EQ(host.In(), reply);
        // Counted at the converter: a busy machine may let the host read late
        // and find several pieces at once.
        const unsigned writes = kind == FaultKind::SplitBytes ? static_cast<unsigned>(reply.size()) : 3u;
        EXPECT_TRUE(c.WaitFor([&](const RequestLog& l) { return l.writes - before >= writes; }, kHangLimit));
        EXPECT_EQ(c.Log().writes - before, writes);
    }

    // Late: not there before the delay has passed.
    f = Fault{};
    f.kind = FaultKind::Late;
    f.late = 300ms;
    auto start = Clock::now();
    exchange(f);
    ASSERT_TRUE(host.ReadAtLeast(reply.size()));
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(host.In(), reply);

    // Skip: the first reply passes, the second is dropped.
    f = Fault{};
    f.kind = FaultKind::Silence;
    f.skip = 1;
    f.count = 1;
    c.ClearLog();
    exchange(f);
    host.Send(kIdentRequest);
    ASSERT_TRUE(c.WaitFor([](const RequestLog& l) { return l.repliesDropped == 1 && l.repliesSent == 1; }, kHangLimit));

    // Hang-up mid-reply: half of it, then the pty is gone.
    f = Fault{};
    f.kind = FaultKind::HangUp;
    exchange(f);
    EXPECT_TRUE(host.WaitClosed());
    EXPECT_TRUE(Contains(host.In(), Bytes(reply.begin(), reply.begin() + static_cast<long>(half))));
    EXPECT_TRUE(c.WaitFor([](const RequestLog& l) { return l.Count(RequestKind::Disconnection) == 1; }, kHangLimit));
    EXPECT_EQ(c.PtyPath(), "");
}

TEST(Faults, TargetsAndTcpHangUp)
{
    auto line = std::make_shared<RecordingLine>();
    Converter c;
    c.SetControllerLine(line);
    RawHost host = RawHost::Connect(c.StartTcpServer());
    Fault f;
    f.kind = FaultKind::Silence;
    f.target = FaultTarget::Line;
    c.SetFault(f);
    host.Send(Concat(B("\x55"), kIdentRequest));  // the line's reply is dropped, the converter's is not
    ASSERT_TRUE(HasReply(host, IdentReply(c)));
    EXPECT_FALSE(Contains(host.In(), B("U!")));

    f.kind = FaultKind::HangUp;
    f.offset = 1;
    c.SetFault(f);
    host.In().clear();
    host.Send(B("\x55"));
    EXPECT_TRUE(host.WaitClosed());
    EXPECT_EQ(host.In(), B("U"));
    EXPECT_TRUE(c.WaitFor([](const RequestLog& l) { return l.Count(RequestKind::Disconnection) == 1; }, kHangLimit));
}

TEST(Pacing, NoFasterThanTheLine)
{
    ConverterConfig config;
    config.pacing = true;
    config.turnaround = 50ms;
    Converter c(config);
    RawHost host = RawHost::OpenPty(c.StartPty());
    host.SetSpeed(9600, true);  // 11 bit times per byte
    const Bytes reply = IdentReply(c);
    auto start = Clock::now();
    host.Send(kIdentRequest);
    ASSERT_TRUE(host.ReadAtLeast(reply.size()));
    EXPECT_EQ(host.In(), reply);
    // The physical limit: turnaround plus the bytes at 9600 bit/s.
    auto limit = 50ms + std::chrono::microseconds(reply.size() * 11 * 1'000'000 / 9600);
    EXPECT_GE(Clock::now() - start, limit - 2ms);
}

// Both directions take the line's time: the request reaches the line only
// once its last byte would have arrived, and each byte of the reply reaches
// the host only once its own last bit would have. Paced or not, the converter
// counts the bytes and wire time of each side, and where the time beyond the
// wire went.
TEST(Pacing, RequestsArriveAtTheLineSpeedAndBothDirectionsAreCounted)
{
    for (bool paced : {true, false})
    {
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        ConverterConfig config;
        config.pacing = paced;
        Converter c(config);
        auto line = std::make_shared<RecordingLine>();
        c.SetControllerLine(line);
        RawHost host = RawHost::OpenPty(c.StartPty());
        host.SetSpeed(9600);  // 10 bit times per byte
        Bytes request(48, 0x00);
        request.push_back(0x55);  // answered with "U!"
        auto start = Clock::now();
        host.Send(request);
        ASSERT_TRUE(host.ReadAtLeast(2));
        EXPECT_EQ(host.In(), B("U!"));
        const auto byteTime = std::chrono::nanoseconds(1'000'000'000LL * 10 / 9600);
        if (paced)
        {
            // A lower bound: being late never breaks it, so no allowance.
            EXPECT_GE(Clock::now() - start, byteTime * static_cast<long>(request.size() + 2));
        }
        ASSERT_TRUE(c.WaitFor([](const RequestLog& l) { return l.bytesOut == 2; }, kHangLimit));
        RequestLog log = c.Log();
        EXPECT_EQ(log.bytesIn, request.size());
        EXPECT_EQ(log.wireIn, byteTime * static_cast<long>(request.size()));
        EXPECT_EQ(log.wireOut, byteTime * 2);
        EXPECT_EQ(line->Received(), request);
        EXPECT_EQ(log.timing.piecesIn, paced ? 1u : 0u);
        EXPECT_EQ(log.timing.repliesOut, paced ? 1u : 0u);
        EXPECT_EQ(log.timing.hostGaps, 0u);  // nothing came after the reply yet

        host.In().clear();
        host.Send(B("\x55"));
        ASSERT_TRUE(host.ReadAtLeast(2));
        ASSERT_TRUE(c.WaitFor([](const RequestLog& l) { return l.bytesOut == 4; }, kHangLimit));
        log = c.Log();
        EXPECT_EQ(log.timing.hostGaps, 1u);
        EXPECT_GT(log.timing.hostGap.count(), 0);
    }
}

}  // namespace
}  // namespace emu
