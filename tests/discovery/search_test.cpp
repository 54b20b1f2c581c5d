/*
 * Drives the public search interface in bvtolva.h from outside: each fixture test calls bvt_init
 * and bvt_get_search, works through options, port opening and closing, commands and messages, and
 * ends with bvt_cleanup. Real peers play the converters: a Pty for a USB line, and FakeServer, a
 * loopback TCP listener whose per-connection function acts as an IP converter or converter server.
 * Asynchronous commands are followed through CommandStatus with WaitUntil, and some tests hold the
 * discovery thread inside a message callback (Gate) to order a cancel against a running or queued
 * command. Collected logs are searched to check that access codes never appear.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bvtolva.h"
#include "core/CRefCounted.h"
#include "discovery/CBVTSearch.h"
#include "discovery/SearchMessages.h"
#include "Pty.h"
#include "TestSupport.h"

namespace {
using namespace std::chrono_literals;

// A TCP listener on 127.0.0.1 that plays an IP converter or a converter
// server: each accepted connection is handed to `serve` on a thread.
class FakeServer
{
public:
    using Serve = std::function<void(int fd)>;

    // sin_port is left 0, so the kernel picks a free port, read back through getsockname; the
    // thread starts last, once m_fd and m_port hold their values.
    explicit FakeServer(Serve serve) : m_serve(std::move(serve))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(m_fd, 8);
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    // Run checks m_stop between polls of at most 20 ms, so join returns soon after unless serve is
    // still busy with a connection; the socket is closed only after the thread has ended.
    ~FakeServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    uint16_t Port() const { return m_port; }
    std::string Name() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    // Connections are served one at a time on this thread: the next accept waits until serve
    // returns, and the accepted descriptor is closed after it.
    void Run()
    {
        while (!m_stop)
        {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c == -1)
                continue;
            m_serve(c);
            ::close(c);
        }
    }

    Serve m_serve;
    int m_fd = -1;
    uint16_t m_port = 0;
    // Atomic because the destructor writes it while Run reads it on the other thread.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Reads what arrives within a bounded wait until `want` bytes came.
std::string ReadSome(int fd, size_t want, int timeoutMs = 5000)
{
    std::string got;
    char buf[256];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Ends at the deadline, at end of stream or on a read error, so the result can be shorter than
    // want; one read takes up to 256 bytes, so it can also be longer.
    while (got.size() < want && std::chrono::steady_clock::now() < end)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Waits until the peer closes its end (or the bounded wait ends).
void WaitPeerClosed(int fd)
{
    char buf[64];
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Data the peer still sends is read and dropped; end of stream or a read error ends the wait,
    // as does the 10-second limit.
    while (std::chrono::steady_clock::now() < end)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        if (::read(fd, buf, sizeof(buf)) <= 0)
            return;
    }
}

// The log callback and the checks that read g_logs share it through this mutex.
std::mutex g_logMutex;
std::vector<std::string> g_logs;
void CollectLog(bvt_log_level, const char* context, const char* text, void*)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logs.push_back(std::string(context) + " | " + text);
}

bvt_status CommandStatus(bvt_handle cmd)
{
    // 99 is a value no check expects, so a failed bvt_command_get_status shows as a mismatch
    // rather than a plausible status.
    bvt_status st = 99;
    bvt_command_get_status(cmd, &st);
    return st;
}

class Search : public ::testing::Test
{
protected:
    bvt_handle m_search = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(bvt_init(BVT_VERSION), BVT_OK);
        ASSERT_EQ(bvt_get_search(&m_search), BVT_OK);
        ASSERT_NE(m_search, nullptr);
    }
    void TearDown() override
    {
        // Null when the test closed the handle itself.
        if (m_search)
        {
            EXPECT_EQ(bvt_close_handle(m_search), BVT_OK);
        }
        EXPECT_EQ(bvt_cleanup(), BVT_OK);
        // The global log callback and level are reset so that no later test keeps a callback
        // writing into this one's state.
        bvt_set_log_callback(nullptr, nullptr);
        bvt_set_log_level(BVT_LOG_NONE);
    }
    // Discovery of network converters sends notices of its own: converters
    // found by UDP (another test's veth pair and responder may share the
    // namespace) and the listening ports' events (other test processes may
    // hold the default port, so its retries keep failing). The message tests
    // look for USB converters only, applied by a blocking scan before they
    // start reading.
    void QuietDiscovery()
    {
        bvt_search_options o{};
        ASSERT_EQ(bvt_search_get_options(m_search, &o), BVT_OK);
        o.converter_types = BVT_CVT_TYPE_USB_OWN;
        ASSERT_EQ(bvt_search_set_options(m_search, &o), BVT_OK);
        ASSERT_EQ(bvt_search_scan(m_search, 0), BVT_OK);
    }
    // Short request time-out so that silent peers end the test quickly.
    void SetRequestTimeout(uint32_t ms)
    {
        // The options are read first so only the request time-out changes.
        bvt_options o{};
        ASSERT_EQ(bvt_get_options(&o), BVT_OK);
        o.request_timeout = ms;
        ASSERT_EQ(bvt_set_options(&o), BVT_OK);
    }
};
}  // namespace

TEST_F(Search, OptionsListenPortsAndAutoScan)
{
    bvt_search_options o{};
    ASSERT_EQ(bvt_search_get_options(m_search, &o), BVT_OK);
    // Compared byte for byte, in the field order of bvt_search_options.
    const bvt_search_options defaults{13, 1000, 60000, 5000, 1500, 2, 3000, 1800};
    EXPECT_EQ(std::memcmp(&o, &defaults, sizeof(o)), 0);
    // A null record gives BVT_E_POINTER on get but BVT_E_INVALIDARG on set.
    EXPECT_EQ(bvt_search_get_options(m_search, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_search_set_options(m_search, nullptr), BVT_E_INVALIDARG);

    bvt_search_options bad = defaults;
    // Each out-of-range field makes the whole set fail: an all-ones reply wait, and a broadcast
    // count of 0 or with its top bit set.
    bad.udp_reply_wait = 0xFFFFFFFF;
    EXPECT_EQ(bvt_search_set_options(m_search, &bad), BVT_E_INVALIDARG);
    bad = defaults;
    bad.udp_broadcasts = 0;
    EXPECT_EQ(bvt_search_set_options(m_search, &bad), BVT_E_INVALIDARG);
    bad.udp_broadcasts = 0x80000000u;
    EXPECT_EQ(bvt_search_set_options(m_search, &bad), BVT_E_INVALIDARG);
    ASSERT_EQ(bvt_search_get_options(m_search, &o), BVT_OK);
    EXPECT_EQ(std::memcmp(&o, &defaults, sizeof(o)), 0);  // nothing changed

    bvt_search_options mine{1, 10, 20, 30, 40, 3, 60, 70};
    EXPECT_EQ(bvt_search_set_options(m_search, &mine), BVT_OK);
    ASSERT_EQ(bvt_search_get_options(m_search, &o), BVT_OK);
    EXPECT_EQ(std::memcmp(&o, &mine, sizeof(o)), 0);

    // Listening ports: caller-buffer rule.
    size_t count = 0;
    // A null buffer asks only for the count: one port by default.
    EXPECT_EQ(bvt_search_get_listen_ports(m_search, nullptr, &count), BVT_OK);
    EXPECT_EQ(count, 1u);
    uint16_t one = 0;
    count = 1;
    EXPECT_EQ(bvt_search_get_listen_ports(m_search, &one, &count), BVT_OK);
    EXPECT_EQ(one, 25000);
    const uint16_t ports[] = {4000, 4001, 4002};
    EXPECT_EQ(bvt_search_set_listen_ports(m_search, nullptr, 2), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_search_set_listen_ports(m_search, ports, 3), BVT_OK);
    uint16_t two[2] = {};
    count = 2;
    // A buffer too small still gets the first two ports, and count is raised to the three needed.
    EXPECT_EQ(bvt_search_get_listen_ports(m_search, two, &count), BVT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(two[1], 4001);
    uint16_t* all = nullptr;
    count = 0xFFFFFFFF;
    // A count of all ones asks the library to allocate: the buffer argument is then where the
    // array's address is written, and the array is freed with bvt_free_memory.
    EXPECT_EQ(bvt_search_get_listen_ports(m_search, reinterpret_cast<uint16_t*>(&all), &count), BVT_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(all[2], 4002);
    bvt_free_memory(all);
    EXPECT_EQ(bvt_search_get_listen_ports(m_search, nullptr, nullptr), BVT_E_POINTER);
    // A null list with count 0 empties the list.
    EXPECT_EQ(bvt_search_set_listen_ports(m_search, nullptr, 0), BVT_OK);

    bvt_status st = 0;
    EXPECT_EQ(bvt_search_get_listen_status(m_search, 4000, &st), BVT_OK);
    // Port 4000 reads as BVT_E_PENDING, even after the list was emptied.
    EXPECT_EQ(st, BVT_E_PENDING);
    EXPECT_EQ(bvt_search_get_listen_status(m_search, 4000, nullptr), BVT_E_POINTER);

    // Starts at 5 so reading back 0 shows the write.
    bvt_bool on = 5;
    EXPECT_EQ(bvt_search_get_auto_scan(m_search, &on), BVT_OK);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(bvt_search_set_auto_scan(m_search, 1, 1), BVT_OK);
    EXPECT_EQ(bvt_search_set_auto_scan(m_search, 1, 1), BVT_OK);  // unchanged: no command
    EXPECT_EQ(bvt_search_get_auto_scan(m_search, &on), BVT_OK);
    EXPECT_EQ(on, 1);
    bvt_handle cmd = nullptr;
    EXPECT_EQ(bvt_search_begin_set_auto_scan(m_search, 1, nullptr), BVT_E_POINTER);
    ASSERT_EQ(bvt_search_begin_set_auto_scan(m_search, 1, &cmd), BVT_OK);  // unchanged: still a command
    EXPECT_TRUE(WaitUntil([&] { return CommandStatus(cmd) == BVT_OK; }, kHangLimit));
    bvt_close_handle(cmd);
    EXPECT_EQ(bvt_search_set_auto_scan(m_search, 0, 0), BVT_OK);
}

// Each call checks the kind of handle: a null handle, a command where a search is needed, and a
// search where a command is needed all give BVT_E_HANDLE.
TEST_F(Search, HandleChecks)
{
    bvt_bool b;
    EXPECT_EQ(bvt_search_get_auto_scan(nullptr, &b), BVT_E_HANDLE);
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_search_begin_scan(m_search, 0, &cmd), BVT_OK);
    EXPECT_EQ(bvt_search_get_auto_scan(cmd, &b), BVT_E_HANDLE);  // a command is not a search
    int fd = 0;
    EXPECT_EQ(bvt_search_end_open_port(m_search, &fd, nullptr), BVT_E_HANDLE);
    // A command handle with no descriptor pointer gives BVT_E_INVALIDARG.
    EXPECT_EQ(bvt_search_end_open_port(cmd, nullptr, nullptr), BVT_E_INVALIDARG);
    bvt_status st = 0;
    EXPECT_EQ(bvt_command_get_status(m_search, &st), BVT_E_HANDLE);
    EXPECT_TRUE(WaitUntil([&] { return CommandStatus(cmd) != BVT_E_PENDING; }, kHangLimit));
    EXPECT_EQ(CommandStatus(cmd), BVT_OK);
    // end_open_port on a scan: no descriptor, the default record.
    bvt_converter_info info;
    // Filled with 0x5A so each field the call writes shows; a scan command yields descriptor -1,
    // serial -1, empty texts and status 0.
    std::memset(&info, 0x5A, sizeof(info));
    fd = 7;
    EXPECT_EQ(bvt_search_end_open_port(cmd, &fd, &info), BVT_OK);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(info.serial_number, -1);
    EXPECT_STREQ(info.port_name, "");
    EXPECT_STREQ(info.connection, "");
    EXPECT_EQ(info.status, 0u);
    bvt_close_handle(cmd);
}

TEST_F(Search, ScanAndSnapshot)
{
    bvt_converter_info info;
    // Indexes refer to the snapshot that a count takes, so before any count index 0 is out of
    // bounds.
    EXPECT_EQ(bvt_search_get_converter_info(m_search, 0, &info), BVT_E_BOUNDS);  // before a count
    bvt_search_options o{1, 1000, 60000, 5000, 1500, 2, 3000, 1800};
    ASSERT_EQ(bvt_search_set_options(m_search, &o), BVT_OK);
    EXPECT_EQ(bvt_search_scan(m_search, 1), BVT_OK);
    // Starts at 9 so the 0 written shows; the scan found nothing, so index 0 stays out of bounds
    // for converters and readers alike.
    size_t count = 9;
    EXPECT_EQ(bvt_search_get_converter_count(m_search, nullptr), BVT_E_POINTER);
    ASSERT_EQ(bvt_search_get_converter_count(m_search, &count), BVT_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(bvt_search_get_converter_info(m_search, 0, &info), BVT_E_BOUNDS);
    EXPECT_EQ(bvt_search_get_converter_info(m_search, 0, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_search_get_reader_info(m_search, 0, &info), BVT_E_BOUNDS);
}

TEST_F(Search, SerialPortOpenCloseAndInUse)
{
    Pty pty;
    int fd = -1;
    bvt_converter_info info{};
    ASSERT_EQ(bvt_search_open_port(m_search, BVT_PORT_SERIAL, pty.slave.c_str(), &info, &fd), BVT_OK);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(info.port_type, BVT_PORT_SERIAL);
    EXPECT_STREQ(info.port_name, pty.slave.c_str());
    EXPECT_STREQ(info.connection, "");
    EXPECT_EQ(info.serial_number, -1);
    // Before any identification the record has no connection text, serial -1, status BVT_E_PENDING
    // and model 0.
    EXPECT_EQ(info.status, BVT_E_PENDING);
    EXPECT_EQ(info.model, 0);
    // The descriptor is the line: bytes reach the converter side.
    ASSERT_EQ(::write(fd, "ping", 4), 4);
    EXPECT_EQ(ReadSome(pty.master, 4), "ping");

    // A port handed out is not opened a second time (root would get it
    // despite the exclusive flag and mix two users' traffic).
    int fd2 = -1;
    EXPECT_EQ(bvt_search_open_port(m_search, BVT_PORT_SERIAL, pty.slave.c_str(), nullptr, &fd2), BVT_E_PORT_BUSY);
    EXPECT_EQ(fd2, -1);
    EXPECT_EQ(bvt_search_close_port(m_search, BVT_PORT_SERIAL, pty.slave.c_str(), fd), BVT_OK);
    // bvt_search_close_port closes the descriptor itself, so fcntl on it then fails.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed by discovery
    // Given back: it opens again; without a record pointer nothing is written.
    EXPECT_EQ(bvt_search_open_port(m_search, BVT_PORT_SERIAL, pty.slave.c_str(), nullptr, &fd2), BVT_OK);
    EXPECT_NE(fd2, -1);
    EXPECT_EQ(bvt_search_close_port(m_search, BVT_PORT_SERIAL, pty.slave.c_str(), fd2), BVT_OK);

    struct Case
    {
        bvt_port_type type;
        const char* name;
        bool fdPtr;
        bvt_status status;
    } cases[] = {
        {BVT_PORT_NONE, "/dev/null", true, BVT_E_INVALIDARG},
        {BVT_PORT_SERIAL, nullptr, true, BVT_E_INVALIDARG},
        {BVT_PORT_SERIAL, "/dev/null", false, BVT_E_INVALIDARG},
        {BVT_PORT_SERIAL, "/nonexistent/ttyUSB7", true, BVT_E_PORT_OPEN},
        {BVT_PORT_SERIAL, "/dev/null", true, BVT_E_PORT_OPEN},  // not a terminal
        {5, "/dev/null", true, BVT_E_NOTIMPL},
        {BVT_PORT_IP_CLIENT, "no client name", true, BVT_E_INVALIDARG},
        {BVT_PORT_IP_CLIENT, "77@25000", true, BVT_E_PORT_NOT_EXISTS},  // never called in
        {BVT_PORT_PROXY, "@host", true, BVT_E_INVALIDARG},
    };
    for (const auto& c : cases)
    {
        int out = -1;
        // With fdPtr false the descriptor pointer is null; every row is refused and out keeps -1.
        EXPECT_EQ(bvt_search_open_port(m_search, c.type, c.name, nullptr, c.fdPtr ? &out : nullptr), c.status)
            << (c.name ? c.name : "(null)");
        EXPECT_EQ(out, -1);
    }
}

TEST_F(Search, TcpServerModeOpen)
{
    std::atomic<int> served{0};
    // Counts connections and greets with five bytes, then holds the connection until the library
    // closes it.
    FakeServer server([&](int c) {
        ++served;
        ::write(c, "hello", 5);
        WaitPeerClosed(c);
    });
    int fd = -1;
    bvt_converter_info info{};
    ASSERT_EQ(bvt_search_open_port(m_search, BVT_PORT_IP_SERVER, server.Name().c_str(), &info, &fd), BVT_OK);
    EXPECT_EQ(info.port_type, BVT_PORT_IP_SERVER);
    EXPECT_STREQ(info.port_name, server.Name().c_str());
    // Connected and usable: the server's greeting bytes are there to read.
    EXPECT_EQ(ReadSome(fd, 5), "hello");
    EXPECT_EQ(bvt_search_close_port(m_search, BVT_PORT_IP_SERVER, server.Name().c_str(), fd), BVT_OK);
    // One open and close makes exactly one connection.
    EXPECT_EQ(served.load(), 1);

    // Nobody listens: connection error.
    int closedPort;
    {
        // Binding to port 0 and then closing the socket gives a port that this code no longer
        // listens on when the open tries it.
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        closedPort = ntohs(a.sin_port);
        ::close(s);
    }
    const std::string refused = "127.0.0.1:" + std::to_string(closedPort);
    fd = -1;
    EXPECT_EQ(bvt_search_open_port(m_search, BVT_PORT_IP_SERVER, refused.c_str(), nullptr, &fd), BVT_E_CONNECTION);
    EXPECT_EQ(fd, -1);
}

namespace {
// A converter server: reads the greeting, then answers with the chunks given
// (each written separately, after a bounded pause for the previous one to be
// read), or stays silent.
struct ProxyScript
{
    // chunks is written by the test and greeting by the server thread; the mutex guards both
    // between cases.
    std::vector<std::string> chunks;
    std::mutex mutex;
    std::string greeting;
};
}  // namespace

TEST_F(Search, ConverterServerRepliesMapToStatuses)
{
    SetRequestTimeout(300);
    bvt_set_log_level(BVT_LOG_DEBUG);
    bvt_set_log_callback(CollectLog, nullptr);

    ProxyScript script;
    FakeServer server([&](int c) {
        // 18 bytes is the length of "CONN 0123 00ABCDEF".
        std::string greeting = ReadSome(c, 18);
        std::vector<std::string> chunks;
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            script.greeting = greeting;
            chunks = script.chunks;
        }
        for (size_t i = 0; i < chunks.size(); ++i)
        {
            ::write(c, chunks[i].data(), chunks[i].size());
            // The pause comes only between chunks, so a split reply reaches the library in two
            // reads.
            if (i + 1 < chunks.size())
                std::this_thread::sleep_for(50ms);  // let the first part arrive alone
        }
        WaitPeerClosed(c);
    });
    struct Case
    {
        std::vector<std::string> reply;
        bvt_status status;
    } cases[] = {
        {{"OK"}, BVT_OK},
        {{"O", "K"}, BVT_OK},  // split across two reads: collected
        {{"NONE"}, BVT_E_PORT_NOT_EXISTS},
        {{"BU", "SY"}, BVT_E_PORT_BUSY},
        {{"OK and more"}, BVT_E_BAD_RESPONSE},
        {{"HELLO"}, BVT_E_BAD_RESPONSE},
        {{"NO"}, BVT_E_BAD_RESPONSE},  // a beginning that never completes
        {{}, BVT_E_REQUEST_TIMEOUT},
    };
    // Serial 291 is 0x123, so the greeting carries it as 0123 in four hex digits; the code goes as
    // eight hex digits.
    const std::string name = "291:00ABCDEF@127.0.0.1:" + std::to_string(server.Port());
    for (const auto& c : cases)
    {
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            script.chunks = c.reply;
            script.greeting.clear();
        }
        int fd = -1;
        bvt_converter_info info{};
        const std::string what = c.reply.empty() ? "(silence)" : c.reply[0];
        EXPECT_EQ(bvt_search_open_port(m_search, BVT_PORT_PROXY, name.c_str(), &info, &fd), c.status) << what;
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            // Every case, failures included, sends the greeting before any reply arrives.
            EXPECT_EQ(script.greeting, "CONN 0123 00ABCDEF") << what;
        }
        // The caller gets the real name: it needs it to open the port again.
        EXPECT_STREQ(info.port_name, name.c_str()) << what;
        if (c.status == BVT_OK)
        {
            EXPECT_NE(fd, -1);
            EXPECT_EQ(bvt_search_close_port(m_search, BVT_PORT_PROXY, name.c_str(), fd), BVT_OK);
        }
        else
        {
            EXPECT_EQ(fd, -1) << what;
        }
    }
    bvt_set_log_callback(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(g_logMutex);
    bool sawGreeting = false;
    for (const auto& entry : g_logs)
    {
        EXPECT_EQ(entry.find("ABCDEF"), std::string::npos) << entry;  // the access code never shows
        // The logged greeting shows its code as eight stars.
        sawGreeting = sawGreeting || entry.find("CONN 0123 ********") != std::string::npos;
    }
    EXPECT_TRUE(sawGreeting);
    g_logs.clear();
}

TEST_F(Search, AsyncOpenCancelAndMessages)
{
    // Only USB converters are searched, so the queue holds only the messages of the commands
    // started here.
    QuietDiscovery();
    ASSERT_EQ(bvt_search_enable_message_queue(m_search, 1), BVT_OK);
    Pty pty;
    bvt_handle cmd = nullptr;
    // A null name gives BVT_E_INVALIDARG and a null command pointer BVT_E_POINTER.
    EXPECT_EQ(bvt_search_begin_open_port(m_search, BVT_PORT_SERIAL, nullptr, &cmd), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_search_begin_open_port(m_search, BVT_PORT_SERIAL, pty.slave.c_str(), nullptr), BVT_E_POINTER);
    ASSERT_EQ(bvt_search_begin_open_port(m_search, BVT_PORT_SERIAL, pty.slave.c_str(), &cmd), BVT_OK);
    ASSERT_TRUE(WaitUntil([&] { return CommandStatus(cmd) != BVT_E_PENDING; }, kHangLimit));
    EXPECT_EQ(CommandStatus(cmd), BVT_OK);

    bvt_search_msg code = 99;
    const void* data = nullptr;
    bvt_bool found = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            bvt_search_get_message(m_search, &code, &data, &found);
            return found != 0;
        },
        kHangLimit));
    // The first message is the command's end, with the command handle as its data.
    EXPECT_EQ(code, BVT_SEARCH_MSG_COMMAND_FINISHED);
    EXPECT_EQ(data, cmd);

    int fd = -1;
    bvt_converter_info info{};
    EXPECT_EQ(bvt_search_end_open_port(cmd, &fd, &info), BVT_OK);
    EXPECT_NE(fd, -1);
    EXPECT_STREQ(info.port_name, pty.slave.c_str());
    int again = 5;
    // The descriptor is handed over once; a second call gives -1.
    EXPECT_EQ(bvt_search_end_open_port(cmd, &again, nullptr), BVT_OK);
    EXPECT_EQ(again, -1);
    bvt_close_handle(cmd);
    // The record's texts belong to the command; the descriptor to us.
    bvt_handle close = nullptr;
    // BVT_PORT_NONE is refused as a port type.
    EXPECT_EQ(bvt_search_begin_close_port(m_search, BVT_PORT_NONE, "x", fd, &close), BVT_E_INVALIDARG);
    ASSERT_EQ(bvt_search_begin_close_port(m_search, BVT_PORT_SERIAL, pty.slave.c_str(), fd, &close), BVT_OK);
    ASSERT_TRUE(WaitUntil([&] { return CommandStatus(close) == BVT_OK; }, kHangLimit));
    ASSERT_TRUE(WaitUntil(
        [&] {
            bvt_search_get_message(m_search, &code, &data, &found);
            return found != 0;
        },
        kHangLimit));
    EXPECT_EQ(data, close);
    bvt_close_handle(close);

    // Cancel during a command: a converter server that never answers.
    SetRequestTimeout(60000);
    FakeServer silent([](int c) { WaitPeerClosed(c); });
    const std::string name = "5@127.0.0.1:" + std::to_string(silent.Port());
    ASSERT_EQ(bvt_search_begin_open_port(m_search, BVT_PORT_PROXY, name.c_str(), &cmd), BVT_OK);
    EXPECT_EQ(CommandStatus(cmd), BVT_E_PENDING);
    EXPECT_EQ(bvt_command_cancel(cmd), BVT_OK);
    // The status turns to BVT_E_ABORT at once, even while the discovery thread may still hold the
    // connection.
    EXPECT_EQ(CommandStatus(cmd), BVT_E_ABORT);
    // The discovery thread finishes it (closing the connection) and gives no message.
    EXPECT_EQ(bvt_search_scan(m_search, 0), BVT_OK);  // a blocking command behind it
    fd = 5;
    EXPECT_EQ(bvt_search_end_open_port(cmd, &fd, nullptr), BVT_OK);
    EXPECT_EQ(fd, -1);
    bvt_close_handle(cmd);
    EXPECT_EQ(bvt_search_get_message(m_search, &code, &data, &found), BVT_OK);
    // A cancelled command gives no finished message, so the queue is empty.
    EXPECT_EQ(found, 0);
}

// An open whose command is closed without bvt_search_end_open_port: nobody
// took the descriptor, so the port goes back and opens again.
TEST_F(Search, AsyncOpenNeverEndedGivesThePortBack)
{
    QuietDiscovery();
    Pty pty;
    // The second round's open succeeds only if closing the first command gave the port back
    // instead of leaving it busy.
    for (int round = 0; round < 2; ++round)
    {
        bvt_handle cmd = nullptr;
        ASSERT_EQ(bvt_search_begin_open_port(m_search, BVT_PORT_SERIAL, pty.slave.c_str(), &cmd), BVT_OK);
        ASSERT_TRUE(WaitUntil([&] { return CommandStatus(cmd) != BVT_E_PENDING; }, kHangLimit));
        ASSERT_EQ(CommandStatus(cmd), BVT_OK);
        EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
    }
    int fd = -1;
    ASSERT_EQ(bvt_search_open_port(m_search, BVT_PORT_SERIAL, pty.slave.c_str(), nullptr, &fd), BVT_OK);
    EXPECT_EQ(bvt_search_close_port(m_search, BVT_PORT_SERIAL, pty.slave.c_str(), fd), BVT_OK);
}

namespace {
// Fields are atomic because the callback writes them on the discovery thread while the test reads
// them.
struct CallbackProbe
{
    bvt_handle search = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bvt_status> blocking{0};
    std::atomic<bvt_status> async{99};
    std::atomic<bool> done{false};
};

void ProbeCallback(bvt_search_msg code, const void* data, void* user)
{
    auto* p = static_cast<CallbackProbe*>(user);
    // done makes the probe act once; the scan it starts also finishes and calls back again.
    if (code != BVT_SEARCH_MSG_COMMAND_FINISHED || p->done)
        return;
    ++p->calls;
    // On the discovery thread: a blocking call is refused, the async form works.
    p->blocking = bvt_search_scan(p->search, 0);
    int fd = -1;
    bvt_status openStatus = bvt_search_open_port(p->search, BVT_PORT_SERIAL, "/dev/null", nullptr, &fd);
    // blocking ends as BVT_E_BLOCKING_IN_HANDLER only if both blocking calls were refused, since
    // the open's status replaces it otherwise.
    if (openStatus != BVT_E_BLOCKING_IN_HANDLER)
        p->blocking = openStatus;
    bvt_handle cmd = nullptr;
    p->async = bvt_search_begin_scan(p->search, 0, &cmd);
    if (cmd)
        bvt_close_handle(cmd);
    (void)data;
    p->done = true;
}
}  // namespace

TEST_F(Search, BlockingCallFromCallbackGives14)
{
    CallbackProbe probe;
    probe.search = m_search;
    ASSERT_EQ(bvt_search_set_message_callback(m_search, ProbeCallback, &probe), BVT_OK);
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_search_begin_scan(m_search, 0, &cmd), BVT_OK);
    ASSERT_TRUE(WaitUntil([&] { return probe.done.load(); }, kHangLimit));
    EXPECT_EQ(probe.blocking.load(), BVT_E_BLOCKING_IN_HANDLER);
    EXPECT_EQ(probe.async.load(), BVT_OK);
    // The callback is removed before probe goes out of scope.
    EXPECT_EQ(bvt_search_set_message_callback(m_search, nullptr, nullptr), BVT_OK);
    bvt_close_handle(cmd);
}

TEST_F(Search, ClonedHandleLivesOnItsOwn)
{
    bvt_handle clone = nullptr;
    ASSERT_EQ(bvt_clone_handle(m_search, &clone), BVT_OK);
    // The clone is a separate handle with its own queue, still usable after the original is
    // closed.
    ASSERT_NE(clone, m_search);
    ASSERT_EQ(bvt_search_enable_message_queue(clone, 1), BVT_OK);
    EXPECT_EQ(bvt_close_handle(m_search), BVT_OK);
    // m_search takes the clone back at the end so TearDown closes it.
    m_search = nullptr;
    bvt_bool on = 9;
    EXPECT_EQ(bvt_search_get_auto_scan(clone, &on), BVT_OK);
    Pty pty;
    int fd = -1;
    ASSERT_EQ(bvt_search_open_port(clone, BVT_PORT_SERIAL, pty.slave.c_str(), nullptr, &fd), BVT_OK);
    EXPECT_EQ(bvt_search_close_port(clone, BVT_PORT_SERIAL, pty.slave.c_str(), fd), BVT_OK);
    EXPECT_EQ(bvt_search_scan(clone, 0), BVT_OK);
    m_search = clone;
}

TEST_F(Search, MessageOrderAndMerging)
{
    QuietDiscovery();
    bvt_handle other = nullptr;
    // A second search handle with its own queue receives the same notices.
    ASSERT_EQ(bvt_get_search(&other), BVT_OK);
    ASSERT_EQ(bvt_search_enable_message_queue(m_search, 1), BVT_OK);
    ASSERT_EQ(bvt_search_enable_message_queue(other, 1), BVT_OK);

    // Two commands finish and the list changes twice before the caller reads.
    bvt_handle c1 = nullptr, c2 = nullptr;
    ASSERT_EQ(bvt_search_begin_scan(m_search, 0, &c1), BVT_OK);
    ASSERT_TRUE(WaitUntil([&] { return CommandStatus(c1) != BVT_E_PENDING; }, kHangLimit));
    ASSERT_EQ(bvt_search_begin_scan(m_search, 0, &c2), BVT_OK);
    // Two scans end before any read; the queue keeps only the last finished command.
    ASSERT_TRUE(WaitUntil([&] { return CommandStatus(c2) != BVT_E_PENDING; }, kHangLimit));
    // Scans leave the queue; wait for the second's notice to be recorded.
    EXPECT_EQ(bvt_search_scan(m_search, 0), BVT_OK);

    // The notices that carry records come from the discovery thread; here
    // they are raised directly on the two handles, as the thread does: one
    // shared message object per event.
    auto* s1 = static_cast<CBVTSearch*>(m_search);
    auto* s2 = static_cast<CBVTSearch*>(other);
    // The two list-changed notices merge into one queued message.
    s1->CallListChanged();
    s1->CallListChanged();
    bvt_converter_info found{};
    std::string name = "/dev/ttyUSB3";
    found.port_type = BVT_PORT_SERIAL;
    found.port_name = name.c_str();
    found.connection = "";
    found.serial_number = 1234;
    CRefPtr<CBVTMessage> shared;
    // shared starts empty; the first call creates the message and the second reuses it, so both
    // queues hold the same object.
    s1->CallConverterFound(found, shared);
    s2->CallConverterFound(found, shared);
    CRefPtr<CBVTMessage> shared2;
    s1->CallListenPortOpen(25000, shared2);
    s2->CallListenPortOpen(25000, shared2);
    name = "changed";  // the queued message owns its copies

    std::vector<std::pair<bvt_search_msg, const void*>> got;
    for (;;)
    {
        bvt_search_msg code = 0;
        const void* data = nullptr;
        bvt_bool f = 0;
        ASSERT_EQ(bvt_search_get_message(m_search, &code, &data, &f), BVT_OK);
        if (!f)
            break;
        got.emplace_back(code, data);
        if (code == BVT_SEARCH_MSG_CONVERTER_FOUND)
        {
            auto* info = static_cast<const bvt_converter_info*>(data);
            EXPECT_STREQ(info->port_name, "/dev/ttyUSB3");
            EXPECT_EQ(info->serial_number, 1234);
        }
        if (code == BVT_SEARCH_MSG_LISTEN_OPENED)
        {
            EXPECT_EQ(*static_cast<const uint16_t*>(data), 25000);
        }
    }
    // Four messages in this order: c2's end, one list change, the found converter, the opened
    // port.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].first, BVT_SEARCH_MSG_COMMAND_FINISHED);
    EXPECT_EQ(got[0].second, c2);  // only the last finished command is kept
    EXPECT_EQ(got[1].first, BVT_SEARCH_MSG_LIST_CHANGED);
    EXPECT_EQ(got[2].first, BVT_SEARCH_MSG_CONVERTER_FOUND);
    EXPECT_EQ(got[3].first, BVT_SEARCH_MSG_LISTEN_OPENED);

    // The other handle got the same message object, unaffected by reading
    // through the first.
    bvt_search_msg code = 0;
    const void* data = nullptr;
    bvt_bool f = 0;
    ASSERT_EQ(bvt_search_get_message(other, &code, &data, &f), BVT_OK);
    EXPECT_EQ(code, BVT_SEARCH_MSG_CONVERTER_FOUND);
    EXPECT_EQ(data, got[2].second);
    // Flush drops the rest; one null pointer only is refused.
    EXPECT_EQ(bvt_search_get_message(other, &code, nullptr, &f), BVT_E_POINTER);
    EXPECT_EQ(bvt_search_get_message(other, &code, &data, nullptr), BVT_E_POINTER);
    // With both code and data null the call empties the queue and reports nothing found.
    EXPECT_EQ(bvt_search_get_message(other, nullptr, nullptr, &f), BVT_OK);
    EXPECT_EQ(f, 0);
    ASSERT_EQ(bvt_search_get_message(other, &code, &data, &f), BVT_OK);
    EXPECT_EQ(f, 0);

    bvt_close_handle(c1);
    bvt_close_handle(c2);
    bvt_close_handle(other);
}

namespace {
// Opens the device through a search handle in a child without root rights
// (root passes both the permission check and the exclusive flag). Gives the
// open's status, or -1 when rights cannot be dropped here.
int OpenThroughSearchAsNobody(const std::string& path)
{
    // The rights are dropped in a forked child, so the test process keeps its own.
    pid_t pid = ::fork();
    if (pid == 0)
    {
        // The group is dropped before the user, since after giving up root the process could no
        // longer change its group; exit code 255 tells the parent that dropping failed.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(255);
        bvt_handle search = nullptr;
        if (bvt_init(BVT_VERSION) != BVT_OK || bvt_get_search(&search) != BVT_OK)
            ::_exit(254);
        int fd = -1;
        const bvt_status st = bvt_search_open_port(search, BVT_PORT_SERIAL, path.c_str(), nullptr, &fd);
        bvt_close_handle(search);
        // The status goes back as the exit code, which keeps only 8 bits; _exit skips the handlers
        // and destructors the child copied from the test process.
        bvt_cleanup();
        ::_exit(static_cast<int>(st));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An abnormal end or code 255 gives -1, which the test treats as unable to drop rights.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}
}  // namespace

// Not a fixture: the child must start from a process without the library.
TEST(SearchWithoutRoot, BusyAndAccessDenied)
{
    Pty pty;
    int holder = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(holder, -1);
    // TIOCEXCL makes further opens of the terminal fail for processes without root, so the child
    // sees a busy port.
    ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
    // World read-write so permission cannot refuse the child and only the exclusive flag can.
    ASSERT_EQ(::chmod(pty.slave.c_str(), 0666), 0);
    const int busy = OpenThroughSearchAsNobody(pty.slave);
    if (busy == -1)
        GTEST_SKIP() << "cannot drop root rights here";
    EXPECT_EQ(busy, static_cast<int>(BVT_E_PORT_BUSY));
    ::ioctl(holder, TIOCNXCL);
    ::close(holder);
    // Without the exclusive flag and with mode 0600, the child, a different user, lacks
    // permission, which maps to BVT_E_PORT_ACCESS_DENIED.
    ASSERT_EQ(::chmod(pty.slave.c_str(), 0600), 0);
    EXPECT_EQ(OpenThroughSearchAsNobody(pty.slave), static_cast<int>(BVT_E_PORT_ACCESS_DENIED));
}

namespace {
// Holds the discovery thread inside the message callback of the first
// finished command until the test opens the gate.
struct Gate
{
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
};

// Each finished-command notice waits here until open is set; before that the discovery thread is
// held and runs no other command.
void GateCallback(bvt_search_msg code, const void*, void* user)
{
    auto* g = static_cast<Gate*>(user);
    if (code != BVT_SEARCH_MSG_COMMAND_FINISHED)
        return;
    std::unique_lock<std::mutex> lock(g->mutex);
    g->entered = true;
    g->cv.notify_all();
    // The predicate covers spurious wake-ups and an open set before the wait began.
    g->cv.wait(lock, [&] { return g->open; });
}
}  // namespace

TEST_F(Search, CancelBeforeTheCommandRuns)
{
    QuietDiscovery();
    Gate gate;
    ASSERT_EQ(bvt_search_enable_message_queue(m_search, 1), BVT_OK);
    ASSERT_EQ(bvt_search_set_message_callback(m_search, GateCallback, &gate), BVT_OK);
    bvt_handle first = nullptr, second = nullptr;
    ASSERT_EQ(bvt_search_begin_scan(m_search, 0, &first), BVT_OK);
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.cv.wait_for(lock, 10s, [&] { return gate.entered; }));
    }
    // The discovery thread is held: this command is queued, not started.
    ASSERT_EQ(bvt_search_begin_scan(m_search, 0, &second), BVT_OK);
    // The command never started, so the cancel turns it to BVT_E_ABORT at once.
    EXPECT_EQ(bvt_command_cancel(second), BVT_OK);
    EXPECT_EQ(CommandStatus(second), BVT_E_ABORT);
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.cv.notify_all();
    // Returns only after the discovery thread has passed the cancelled command.
    EXPECT_EQ(bvt_search_scan(m_search, 0), BVT_OK);  // queued behind the cancelled one
    // Still BVT_E_ABORT: the thread passed it without running it.
    EXPECT_EQ(CommandStatus(second), BVT_E_ABORT);
    // Only the first command's end was announced.
    bvt_search_msg code = 99;
    const void* data = nullptr;
    bvt_bool found = 0;
    ASSERT_EQ(bvt_search_get_message(m_search, &code, &data, &found), BVT_OK);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(code, BVT_SEARCH_MSG_COMMAND_FINISHED);
    EXPECT_EQ(data, first);
    ASSERT_EQ(bvt_search_get_message(m_search, &code, &data, &found), BVT_OK);
    EXPECT_EQ(found, 0);
    // Removed before gate goes out of scope.
    EXPECT_EQ(bvt_search_set_message_callback(m_search, nullptr, nullptr), BVT_OK);
    bvt_close_handle(first);
    bvt_close_handle(second);
}
