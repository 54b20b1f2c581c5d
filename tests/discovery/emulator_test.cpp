// Search handle and converter ports against the emulated converters: a USB
// converter on a pseudo terminal, an IP converter in server mode and a
// converter behind a converter server, all on 127.0.0.1.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "HangLimit.h"
#include "bvtolva.h"
#include "emu/Converter.h"
#include "emu/ConverterServer.h"
#include "ports/CCvtTcpPort.h"

namespace {
using namespace std::chrono_literals;

std::mutex g_logMutex;
std::vector<std::string> g_logs;
void CollectLog(bvt_log_level, const char* context, const char* text, void*)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logs.push_back(std::string(context) + " | " + text);
}

class Emulated : public ::testing::Test
{
protected:
    bvt_handle m_search = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(bvt_init(BVT_VERSION), BVT_OK);
        ASSERT_EQ(bvt_get_search(&m_search), BVT_OK);
    }
    void TearDown() override
    {
        EXPECT_EQ(bvt_close_handle(m_search), BVT_OK);
        EXPECT_EQ(bvt_cleanup(), BVT_OK);
        bvt_set_log_callback(nullptr, nullptr);
        bvt_set_log_level(BVT_LOG_NONE);
    }
    void SetOptions(bool twoStopBits, uint32_t requestTimeout)
    {
        bvt_options o{twoStopBits ? 1 : 0, requestTimeout, 2};
        ASSERT_EQ(bvt_set_options(&o), BVT_OK);
    }
};

void WriteAll(int fd, const std::string& text)
{
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A directory of one test's own, removed with what is in it.
class ScratchDir
{
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "discovery_XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string File(const char* name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};
}  // namespace

TEST_F(Emulated, UsbConverterOnPty)
{
    SetOptions(true, 3000);
    emu::ConverterConfig config;
    config.model = emu::kModelUsbTolva;
    emu::Converter conv(config);
    // The device by a link that goes with it, as a USB adapter's link under
    // /dev/serial/by-id goes when it is unplugged: the pty's own path names a
    // number that the next pseudo-terminal made on the machine (another
    // test's) may take the moment this one is gone.
    ScratchDir dir;
    const std::string path = conv.LinkPty(dir.File("ttyUSB-tolva"));

    int fd = -1;
    bvt_converter_info info{};
    ASSERT_EQ(bvt_search_open_port(m_search, BVT_PORT_SERIAL, path.c_str(), &info, &fd), BVT_OK);
    EXPECT_STREQ(info.port_name, path.c_str());
    WriteAll(fd, "~\r");
    EXPECT_TRUE(
        conv.WaitFor([](const emu::RequestLog& log) { return log.Count(emu::RequestKind::Tilde) == 1; }, kHangLimit));
    // The line settings reached the device: the serial default speed and the
    // library's two-stop-bits option.
    const emu::RequestLog log = conv.Log();
    EXPECT_EQ(log.baud, 57600u);
    EXPECT_TRUE(log.twoStopBits);
    EXPECT_EQ(bvt_search_close_port(m_search, BVT_PORT_SERIAL, path.c_str(), fd), BVT_OK);

    // Given back, the device opens again.
    ASSERT_EQ(bvt_search_open_port(m_search, BVT_PORT_SERIAL, path.c_str(), nullptr, &fd), BVT_OK);
    EXPECT_EQ(bvt_search_close_port(m_search, BVT_PORT_SERIAL, path.c_str(), fd), BVT_OK);

    // Unplugged: the device and its link are gone.
    conv.HangUpPty();
    ASSERT_EQ(conv.PtyPath(), "");
    EXPECT_EQ(bvt_search_open_port(m_search, BVT_PORT_SERIAL, path.c_str(), nullptr, &fd), BVT_E_PORT_OPEN);
}

TEST_F(Emulated, IpConverterInServerMode)
{
    emu::Converter conv;
    const uint16_t port = conv.StartTcpServer();
    const std::string name = "127.0.0.1:" + std::to_string(port);

    int fd = -1;
    bvt_converter_info info{};
    ASSERT_EQ(bvt_search_open_port(m_search, BVT_PORT_IP_SERVER, name.c_str(), &info, &fd), BVT_OK);
    EXPECT_EQ(info.port_type, BVT_PORT_IP_SERVER);
    EXPECT_TRUE(conv.WaitFor([](const emu::RequestLog& log) { return log.Count(emu::RequestKind::Connection) == 1; },
                             kHangLimit));
    EXPECT_EQ(bvt_search_close_port(m_search, BVT_PORT_IP_SERVER, name.c_str(), fd), BVT_OK);
    EXPECT_TRUE(conv.WaitFor([](const emu::RequestLog& log) { return log.Count(emu::RequestKind::Disconnection) == 1; },
                             kHangLimit));

    // A converter that refuses connections.
    conv.SetRefuseConnections(true);
    EXPECT_EQ(bvt_search_open_port(m_search, BVT_PORT_IP_SERVER, name.c_str(), nullptr, &fd), BVT_E_CONNECTION);
}

TEST(EmulatedTcpPort, SpeedCommandAndItsAnswerOnTheWire)
{
    emu::Converter conv;
    const uint16_t port = conv.StartTcpServer();
    CCvtTcpPort tcp;
    tcp.m_name = "127.0.0.1:" + std::to_string(port);
    tcp.m_baud = 230400;
    tcp.Open();
    if (tcp.m_connecting)
    {
        pollfd p{tcp.m_fd, POLLOUT, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        tcp.ProcessSendEvent();
    }
    EXPECT_TRUE(conv.WaitFor([](const emu::RequestLog& log) { return log.baud == 230400; }, kHangLimit));
    tcp.SetConfig(57600, false);
    EXPECT_TRUE(conv.WaitFor(
        [](const emu::RequestLog& log) { return log.baudHistory.size() >= 2 && log.baudHistory.back() == 57600; },
        kHangLimit));
    // Data behind the commands arrives as data; the converter's answers to the
    // speed commands never reach the input.
    const uint8_t tilde[] = {'~', '\r'};
    tcp.Send(tilde, sizeof(tilde));
    EXPECT_TRUE(
        conv.WaitFor([](const emu::RequestLog& log) { return log.Count(emu::RequestKind::Tilde) == 1; }, kHangLimit));
    conv.SendToHost({0x41, 0xFF, 0x42});
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (tcp.m_inBuf.size() < 3 && std::chrono::steady_clock::now() < end)
    {
        pollfd p{tcp.m_fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1)
            tcp.Receive();
    }
    EXPECT_EQ(tcp.m_inBuf, (std::vector<uint8_t>{0x41, 0xFF, 0x42}));
}

TEST_F(Emulated, ConverterServer)
{
    SetOptions(false, 300);
    bvt_set_log_level(BVT_LOG_DEBUG);
    bvt_set_log_callback(CollectLog, nullptr);
    emu::Converter conv;
    emu::ConverterServer server;
    const uint16_t port = server.Start();
    server.AddConverter(conv, 0x1234, 0xC0DE5EC2);
    const std::string at = "@127.0.0.1:" + std::to_string(port);
    const std::string name = "4660:C0DE5EC2" + at;

    int fd = -1;
    bvt_converter_info info{};
    ASSERT_EQ(bvt_search_open_port(m_search, BVT_PORT_PROXY, name.c_str(), &info, &fd), BVT_OK);
    EXPECT_STREQ(info.port_name, name.c_str());  // the caller keeps the real name
    EXPECT_TRUE(server.WaitFor([](const emu::ServerLog& log) { return log.handedOver == 1; }, kHangLimit));
    EXPECT_EQ(server.Log().greetings.at(0), "CONN 1234 C0DE5EC2");
    WriteAll(fd, "~\r");  // the connection is the converter's link now
    EXPECT_TRUE(
        conv.WaitFor([](const emu::RequestLog& log) { return log.Count(emu::RequestKind::Tilde) == 1; }, kHangLimit));

    struct Case
    {
        std::string name;
        const char* forced;  // nullptr: the server's own answer
        bvt_status status;
    } cases[] = {
        {name, nullptr, BVT_E_PORT_BUSY},                        // the converter has a link already
        {"4661:C0DE5EC2" + at, nullptr, BVT_E_PORT_NOT_EXISTS},  // unknown serial number
        {"4660:1" + at, nullptr, BVT_E_PORT_NOT_EXISTS},         // wrong access code
        {name, "WHAT", BVT_E_BAD_RESPONSE},
        {name, "", BVT_E_REQUEST_TIMEOUT},  // silence
    };
    for (const auto& c : cases)
    {
        if (c.forced)
            server.SetForcedReply(std::string(c.forced));
        else
            server.SetForcedReply(std::nullopt);
        int other = -1;
        EXPECT_EQ(bvt_search_open_port(m_search, BVT_PORT_PROXY, c.name.c_str(), nullptr, &other), c.status)
            << c.name << " " << (c.forced ? c.forced : "");
        EXPECT_EQ(other, -1);
    }
    server.SetForcedReply(std::nullopt);
    EXPECT_EQ(bvt_search_close_port(m_search, BVT_PORT_PROXY, name.c_str(), fd), BVT_OK);

    bvt_set_log_callback(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(g_logMutex);
    for (const auto& entry : g_logs)
        EXPECT_EQ(entry.find("C0DE5EC2"), std::string::npos) << entry;
    g_logs.clear();
}

namespace {
// Holds the discovery thread inside its list-changed notice until opened.
struct ListGate
{
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
};

void ListGateCallback(bvt_search_msg code, const void*, void* user)
{
    if (code != BVT_SEARCH_MSG_LIST_CHANGED)
        return;
    auto* g = static_cast<ListGate*>(user);
    std::unique_lock<std::mutex> lock(g->mutex);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(lock, [&] { return g->open; });
}
}  // namespace

// A scan cancelled while it runs ends cancelled, whatever its own end would
// have been: it keeps 6 and gives no command-finished notice (which a window
// would take for the end of the command it watches next). The discovery
// thread is held inside the scan by the list-changed notice of a converter
// calling in while the scan waits for such converters; the cancel comes then.
TEST_F(Emulated, ScanCancelledWhileItRunsEndsCancelled)
{
    bvt_search_options o{};
    ASSERT_EQ(bvt_search_get_options(m_search, &o), BVT_OK);
    o.converter_types = BVT_CVT_TYPE_IP_CLIENT;
    o.client_wait = 4000;
    ASSERT_EQ(bvt_search_set_options(m_search, &o), BVT_OK);
    const uint16_t listenPort = 25417;
    ASSERT_EQ(bvt_search_set_listen_ports(m_search, &listenPort, 1), BVT_OK);
    ListGate gate;
    ASSERT_EQ(bvt_search_enable_message_queue(m_search, 1), BVT_OK);
    ASSERT_EQ(bvt_search_set_message_callback(m_search, ListGateCallback, &gate), BVT_OK);

    bvt_handle scan = nullptr;
    ASSERT_EQ(bvt_search_begin_scan(m_search, 1, &scan), BVT_OK);
    emu::ConverterConfig config;
    config.serial = 77;
    config.model = 5;
    emu::Converter conv(config);
    conv.StartTcpClient(listenPort, "127.0.0.1", std::chrono::milliseconds(200));
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.cv.wait_for(lock, 10s, [&] { return gate.entered; }));
    }
    bvt_status status = BVT_E_PENDING;
    ASSERT_EQ(bvt_command_get_status(scan, &status), BVT_OK);
    ASSERT_EQ(status, BVT_E_PENDING);  // still waiting for converters to call in
    EXPECT_EQ(bvt_command_cancel(scan), BVT_OK);
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.cv.notify_all();
    ASSERT_EQ(bvt_search_set_message_callback(m_search, nullptr, nullptr), BVT_OK);
    EXPECT_EQ(bvt_search_scan(m_search, 0), BVT_OK);  // queued behind the cancelled one
    ASSERT_EQ(bvt_command_get_status(scan, &status), BVT_OK);
    EXPECT_EQ(status, BVT_E_ABORT);
    for (;;)
    {
        bvt_search_msg code = 99;
        const void* data = nullptr;
        bvt_bool found = 0;
        ASSERT_EQ(bvt_search_get_message(m_search, &code, &data, &found), BVT_OK);
        if (!found)
            break;
        EXPECT_FALSE(code == BVT_SEARCH_MSG_COMMAND_FINISHED && data == scan);
    }
    EXPECT_EQ(bvt_close_handle(scan), BVT_OK);
}
