// End to end: UDP discovery across a veth pair of the test's own network
// namespace, and client-mode converters calling in on listening ports on
// 127.0.0.1, both against the emulator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bvtolva.h"
#include "emu/Converter.h"
#include "emu/VethPair.h"
#include "TestSupport.h"

namespace {
using namespace std::chrono_literals;

// The tests of this file run in a network namespace of their own, made
// before any thread starts: their veth pair, broadcasts and listening ports
// meet no other test running at the same time, and nothing they send can
// leave it. Without the right to make one, every test skips.
bool g_ownNetworkNamespace = false;

class OwnNetworkNamespace : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (::unshare(CLONE_NEWNET) != 0)
            return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
        if (::ioctl(fd, SIOCGIFFLAGS, &lo) == 0)
        {
            lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
            g_ownNetworkNamespace = ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
        }
        ::close(fd);
    }
};

[[maybe_unused]] ::testing::Environment* const g_networkEnvironment =
    ::testing::AddGlobalTestEnvironment(new OwnNetworkNamespace);

// One notice as the callback saw it, with copies of its texts.
struct SNotice
{
    bvt_search_msg code = 0;
    bvt_port_type type = BVT_PORT_NONE;
    std::string name;
    std::string connection;
    int32_t serial = 0;
    uint32_t version = 0;
    uint16_t port = 0;
    bvt_status status = 0;
};

class Notices
{
public:
    static void Callback(bvt_search_msg code, const void* data, void* user)
    {
        auto* self = static_cast<Notices*>(user);
        SNotice n;
        n.code = code;
        if (code == BVT_SEARCH_MSG_CONVERTER_FOUND || code == BVT_SEARCH_MSG_CONVERTER_LOST)
        {
            auto* info = static_cast<const bvt_converter_info*>(data);
            n.type = info->port_type;
            n.name = info->port_name ? info->port_name : "";
            n.connection = info->connection ? info->connection : "";
            n.serial = info->serial_number;
            n.version = info->firmware_version;
        }
        else if (code == BVT_SEARCH_MSG_LISTEN_OPENED || code == BVT_SEARCH_MSG_LISTEN_CLOSED)
            n.port = *static_cast<const uint16_t*>(data);
        else if (code == BVT_SEARCH_MSG_LISTEN_ERROR)
        {
            auto* e = static_cast<const bvt_listen_error*>(data);
            n.port = e->port;
            n.status = e->status;
        }
        std::unique_lock<std::mutex> lock(self->m_mutex);
        self->m_list.push_back(n);
        self->m_cv.notify_all();
        if (code == BVT_SEARCH_MSG_COMMAND_FINISHED && self->m_holdFinished)
            self->m_cv.wait_for(lock, 10s, [self] { return !self->m_holdFinished; });
    }

    // Keeps the discovery thread inside the next command-finished notice
    // until ReleaseFinished(): it has published the command's status and
    // still holds the command.
    void HoldNextFinished()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdFinished = true;
    }
    void ReleaseFinished()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdFinished = false;
        m_cv.notify_all();
    }

    size_t Count(const std::function<bool(const SNotice&)>& pred)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const SNotice& s : m_list)
            n += pred(s) ? 1 : 0;
        return n;
    }

    // Waits, bounded, until at least `count` notices match.
    bool WaitFor(const std::function<bool(const SNotice&)>& pred, size_t count = 1,
                 std::chrono::milliseconds limit = kHangLimit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] {
            size_t n = 0;
            for (const SNotice& s : m_list)
                n += pred(s) ? 1 : 0;
            return n >= count;
        });
    }

    std::vector<SNotice> All()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_list;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<SNotice> m_list;
    bool m_holdFinished = false;
};

auto Is(bvt_search_msg code, bvt_port_type type, const std::string& name)
{
    return [=](const SNotice& n) { return n.code == code && n.type == type && n.name == name; };
}

auto IsListen(bvt_search_msg code, uint16_t port, bvt_status status = 0)
{
    return [=](const SNotice& n) { return n.code == code && n.port == port && n.status == status; };
}

class Discovery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Discovery broadcasts and listens on every address: only ever in
        // a private network namespace.
        if (!g_ownNetworkNamespace || !emu::VethPair::InPrivateNetworkNamespace())
            GTEST_SKIP() << "no network namespace of our own";
        ASSERT_EQ(bvt_init(BVT_VERSION), BVT_OK);
        m_inited = true;
        ASSERT_EQ(bvt_get_search(&m_search), BVT_OK);
        ASSERT_EQ(bvt_search_set_message_callback(m_search, &Notices::Callback, &m_notices), BVT_OK);
    }
    void TearDown() override
    {
        if (m_search)
        {
            bvt_search_set_message_callback(m_search, nullptr, nullptr);
            EXPECT_EQ(bvt_close_handle(m_search), BVT_OK);
        }
        if (m_inited)
        {
            EXPECT_EQ(bvt_cleanup(), BVT_OK);
        }
    }

    void SetOptions(uint32_t types, uint32_t listenRetry = 3000)
    {
        bvt_search_options o{};
        ASSERT_EQ(bvt_search_get_options(m_search, &o), BVT_OK);
        o.converter_types = types;
        o.udp_scan_period = 0xFFFFFFFF;  // scans only when the test asks
        o.udp_reply_wait = 300;
        o.udp_broadcasts = 2;
        o.listen_retry = listenRetry;
        o.client_wait = 0;
        ASSERT_EQ(bvt_search_set_options(m_search, &o), BVT_OK);
    }

    struct SEntry
    {
        bvt_port_type type;
        std::string name, connection;
        int32_t model, serial;
        uint32_t version;
        bvt_converter_mode mode;
        bvt_lock_state lock;
        bvt_status status;
    };

    std::vector<SEntry> List()
    {
        std::vector<SEntry> out;
        size_t count = 0;
        EXPECT_EQ(bvt_search_get_converter_count(m_search, &count), BVT_OK);
        for (size_t i = 0; i < count; ++i)
        {
            bvt_converter_info info{};
            EXPECT_EQ(bvt_search_get_converter_info(m_search, i, &info), BVT_OK);
            out.push_back({info.port_type, info.port_name, info.connection, info.model, info.serial_number,
                           info.firmware_version, info.mode, info.lock_state, info.status});
        }
        return out;
    }

    bool Listed(bvt_port_type type, const std::string& name, SEntry* found = nullptr)
    {
        for (const SEntry& e : List())
        {
            if (e.type == type && e.name == name)
            {
                if (found)
                    *found = e;
                return true;
            }
        }
        return false;
    }

    bvt_status ListenStatus(uint16_t port)
    {
        bvt_status st = 0xFFFF;
        EXPECT_EQ(bvt_search_get_listen_status(m_search, port, &st), BVT_OK);
        return st;
    }

    bool m_inited = false;
    bvt_handle m_search = nullptr;
    Notices m_notices;
};

// ------------------------------------------------------------ UDP discovery

class UdpDiscovery : public Discovery
{
protected:
    void SetUp() override
    {
        if (!g_ownNetworkNamespace)
            GTEST_SKIP() << "no network namespace of our own";
        std::string why;
        m_veth = emu::VethPair::Create({"bvtudp0", "10.213.0.1"}, {"bvtudp1", "10.213.0.2"}, &why);
        if (!m_veth)
            GTEST_SKIP() << why;
        Discovery::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        SetOptions(BVT_CVT_TYPE_IP_SERVER);
    }

    // The first probes may leave before the links are up: scan until the
    // entry shows, within a bound.
    bool ScanUntilListed(const std::string& name)
    {
        return WaitUntil(
            [&] {
                EXPECT_EQ(bvt_search_scan(m_search, 0), BVT_OK);
                return Listed(BVT_PORT_IP_SERVER, name);
            },
            20s);
    }

    // An IP converter answering probes on the far end of the pair; its
    // line 1 names `tcpPort` and the connection text of a linked client.
    std::unique_ptr<emu::Converter> StartConverter(int serial, uint16_t tcpPort, int lock = -1)
    {
        emu::ConverterConfig config;
        config.model = emu::kModelIp;
        config.serial = serial;
        config.udpPort1 = tcpPort;
        config.udpConn1 = "10.213.0.1";
        config.udpLock = lock;
        auto cvt = std::make_unique<emu::Converter>(config);
        emu::UdpOptions udp;
        udp.interface = m_veth->B().name;
        cvt->StartUdpResponder(udp);
        return cvt;
    }

    std::unique_ptr<emu::VethPair> m_veth;
};

TEST_F(UdpDiscovery, FoundWithConnectionTextAndDroppedWhenSilent)
{
    auto cvt = StartConverter(77, 25000, 1);

    const std::string name = "10.213.0.2:25000";
    ASSERT_TRUE(ScanUntilListed(name));
    SEntry e{};
    ASSERT_TRUE(Listed(BVT_PORT_IP_SERVER, name, &e));
    EXPECT_EQ(e.connection, "10.213.0.1");
    EXPECT_EQ(e.model, 5);
    EXPECT_EQ(e.serial, 77);
    EXPECT_EQ(e.version, 0x02030000u);
    EXPECT_EQ(e.mode, BVT_CVT_MODE_ADVANCED);
    EXPECT_EQ(e.lock, BVT_LOCK_LOCKED);
    EXPECT_EQ(e.status, BVT_OK);
    EXPECT_EQ(m_notices.Count(Is(BVT_SEARCH_MSG_CONVERTER_FOUND, BVT_PORT_IP_SERVER, name)), 1u);

    // A second scan that hears it again changes nothing.
    ASSERT_EQ(bvt_search_scan(m_search, 0), BVT_OK);
    EXPECT_TRUE(Listed(BVT_PORT_IP_SERVER, name));
    EXPECT_EQ(m_notices.Count(Is(BVT_SEARCH_MSG_CONVERTER_FOUND, BVT_PORT_IP_SERVER, name)), 1u);

    // It stops answering: the whole scan (both attempts) goes unanswered.
    cvt->StopUdpResponder();
    ASSERT_EQ(bvt_search_scan(m_search, 0), BVT_OK);
    EXPECT_FALSE(Listed(BVT_PORT_IP_SERVER, name));
    EXPECT_EQ(m_notices.Count(Is(BVT_SEARCH_MSG_CONVERTER_LOST, BVT_PORT_IP_SERVER, name)), 1u);
}

TEST_F(UdpDiscovery, AutomaticScanFindsAndDrops)
{
    auto cvt = StartConverter(78, 25001);

    bvt_search_options o{};
    ASSERT_EQ(bvt_search_get_options(m_search, &o), BVT_OK);
    o.udp_scan_period = 100;
    ASSERT_EQ(bvt_search_set_options(m_search, &o), BVT_OK);
    ASSERT_EQ(bvt_search_set_auto_scan(m_search, 1, 1), BVT_OK);
    const std::string name = "10.213.0.2:25001";
    EXPECT_TRUE(m_notices.WaitFor(Is(BVT_SEARCH_MSG_CONVERTER_FOUND, BVT_PORT_IP_SERVER, name)));
    cvt->StopUdpResponder();
    EXPECT_TRUE(m_notices.WaitFor(Is(BVT_SEARCH_MSG_CONVERTER_LOST, BVT_PORT_IP_SERVER, name)));
    EXPECT_EQ(bvt_search_set_auto_scan(m_search, 0, 1), BVT_OK);
}

// A reply without the line's connection text: the port is polled over TCP
// and listed from the converter's identification.
TEST_F(UdpDiscovery, FoundByPollingWithoutConnectionText)
{
    emu::ConverterConfig config;
    config.model = emu::kModelIp;
    config.serial = 80;
    emu::Converter cvt(config);
    const uint16_t tcpPort = cvt.StartTcpServer(0, m_veth->B().address);
    emu::UdpOptions udp;
    udp.interface = m_veth->B().name;
    cvt.StartUdpResponder(udp);

    const std::string name = m_veth->B().address + ":" + std::to_string(tcpPort);
    ASSERT_TRUE(ScanUntilListed(name));
    SEntry e{};
    ASSERT_TRUE(Listed(BVT_PORT_IP_SERVER, name, &e));
    EXPECT_EQ(e.serial, 80);
    EXPECT_EQ(e.status, BVT_OK);
    EXPECT_EQ(e.connection, "");
    EXPECT_GE(cvt.Log().Count(emu::RequestKind::Identification), 1u);
}

// The same converter calling in on a listening port: it is reached there from
// now on, its server-mode entry goes and its UDP replies are ignored.
TEST_F(UdpDiscovery, CallingInReplacesTheUdpEntry)
{
    SetOptions(BVT_CVT_TYPE_IP_SERVER | BVT_CVT_TYPE_IP_CLIENT);
    const uint16_t port = FreeTcpPort();
    ASSERT_EQ(bvt_search_set_listen_ports(m_search, &port, 1), BVT_OK);

    auto cvt = StartConverter(79, 25002);
    const std::string server = "10.213.0.2:25002";
    ASSERT_TRUE(ScanUntilListed(server));

    cvt->StartTcpClient(port, "127.0.0.1", -1ms);
    const std::string client = "79@" + std::to_string(port);
    ASSERT_TRUE(m_notices.WaitFor(Is(BVT_SEARCH_MSG_CONVERTER_FOUND, BVT_PORT_IP_CLIENT, client)));
    EXPECT_TRUE(m_notices.WaitFor(Is(BVT_SEARCH_MSG_CONVERTER_LOST, BVT_PORT_IP_SERVER, server)));
    EXPECT_FALSE(Listed(BVT_PORT_IP_SERVER, server));

    const unsigned probes = cvt->Log().Count(emu::RequestKind::UdpProbe);
    ASSERT_EQ(bvt_search_scan(m_search, 0), BVT_OK);
    EXPECT_GT(cvt->Log().Count(emu::RequestKind::UdpProbe), probes);  // it was asked and answered
    EXPECT_FALSE(Listed(BVT_PORT_IP_SERVER, server));
    EXPECT_TRUE(Listed(BVT_PORT_IP_CLIENT, client));
    EXPECT_EQ(m_notices.Count(Is(BVT_SEARCH_MSG_CONVERTER_FOUND, BVT_PORT_IP_SERVER, server)), 1u);
}

// ---------------------------------------------------------- listening ports

class Listening : public Discovery
{
protected:
    void SetUp() override
    {
        Discovery::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        SetOptions(BVT_CVT_TYPE_IP_CLIENT);
        m_port = FreeTcpPort();
        ASSERT_EQ(bvt_search_set_listen_ports(m_search, &m_port, 1), BVT_OK);
        ASSERT_TRUE(m_notices.WaitFor(IsListen(BVT_SEARCH_MSG_LISTEN_OPENED, m_port)));
        EXPECT_EQ(ListenStatus(m_port), BVT_OK);
    }

    std::string ClientName(int sn) const { return std::to_string(sn) + "@" + std::to_string(m_port); }

    static emu::ConverterConfig Config(int serial)
    {
        emu::ConverterConfig config;
        config.model = emu::kModelIp;
        config.serial = serial;
        return config;
    }

    // A converter in client mode calling in on the test's port, once.
    std::unique_ptr<emu::Converter> CallIn(const emu::ConverterConfig& config, const emu::Fault& fault = {})
    {
        auto cvt = std::make_unique<emu::Converter>(config);
        if (fault.kind != emu::FaultKind::None)
            cvt->SetFault(fault);
        cvt->StartTcpClient(m_port, "127.0.0.1", -1ms);
        return cvt;
    }

    uint16_t m_port = 0;
};

TEST_F(Listening, CallsInListedOpenedParkedAndLostOnHangUp)
{
    auto cvt = CallIn(Config(1234));
    const std::string name = ClientName(1234);
    ASSERT_TRUE(m_notices.WaitFor(Is(BVT_SEARCH_MSG_CONVERTER_FOUND, BVT_PORT_IP_CLIENT, name)));
    SEntry e{};
    ASSERT_TRUE(Listed(BVT_PORT_IP_CLIENT, name, &e));
    EXPECT_EQ(e.serial, 1234);
    EXPECT_EQ(e.model, 5);
    EXPECT_EQ(e.status, BVT_OK);
    // The speed command went before the identification request.
    const emu::RequestLog log = cvt->Log();
    EXPECT_EQ(log.Count(emu::RequestKind::Identification), 1u);
    EXPECT_EQ(log.baud, 230400u);

    // Handed out once; a second open fails until it is given back.
    int fd = -1;
    bvt_converter_info info{};
    ASSERT_EQ(bvt_search_open_port(m_search, BVT_PORT_IP_CLIENT, name.c_str(), &info, &fd), BVT_OK);
    ASSERT_NE(fd, -1);
    int fd2 = -1;
    EXPECT_EQ(bvt_search_open_port(m_search, BVT_PORT_IP_CLIENT, name.c_str(), nullptr, &fd2), BVT_E_CONNECTION_LOST);
    EXPECT_EQ(bvt_search_open_port(m_search, BVT_PORT_IP_CLIENT, ClientName(999).c_str(), nullptr, &fd2),
              BVT_E_PORT_NOT_EXISTS);
    // The descriptor is the converter's link: it answers the request on it
    // (the identification request, Telnet framing has nothing to double).
    const uint8_t request[] = {0xD0, 0x98, 0x0D, 0x69, 0x0D};
    ASSERT_EQ(::write(fd, request, sizeof request), static_cast<ssize_t>(sizeof request));
    EXPECT_TRUE(cvt->WaitFor([](const emu::RequestLog& l) { return l.Count(emu::RequestKind::Identification) == 2; },
                             kHangLimit));

    // Given back: parked again and opened again.
    ASSERT_EQ(bvt_search_close_port(m_search, BVT_PORT_IP_CLIENT, name.c_str(), fd), BVT_OK);
    ASSERT_EQ(bvt_search_open_port(m_search, BVT_PORT_IP_CLIENT, name.c_str(), nullptr, &fd), BVT_OK);
    ASSERT_EQ(bvt_search_close_port(m_search, BVT_PORT_IP_CLIENT, name.c_str(), fd), BVT_OK);
    // An asynchronous open closed without taking its descriptor parks the
    // connection again too.
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_search_begin_open_port(m_search, BVT_PORT_IP_CLIENT, name.c_str(), &cmd), BVT_OK);
    bvt_status st = BVT_E_PENDING;
    ASSERT_TRUE(
        WaitUntil([&] { return bvt_command_get_status(cmd, &st) == BVT_OK && st != BVT_E_PENDING; }, kHangLimit));
    ASSERT_EQ(st, BVT_OK);
    ASSERT_EQ(bvt_close_handle(cmd), BVT_OK);
    ASSERT_EQ(bvt_search_open_port(m_search, BVT_PORT_IP_CLIENT, name.c_str(), nullptr, &fd), BVT_OK);
    ASSERT_EQ(bvt_search_close_port(m_search, BVT_PORT_IP_CLIENT, name.c_str(), fd), BVT_OK);

    // The converter hangs up while parked: its entry goes with a lost notice.
    cvt->StopTcpClient();
    ASSERT_TRUE(m_notices.WaitFor(Is(BVT_SEARCH_MSG_CONVERTER_LOST, BVT_PORT_IP_CLIENT, name)));
    EXPECT_FALSE(Listed(BVT_PORT_IP_CLIENT, name));
    EXPECT_EQ(bvt_search_open_port(m_search, BVT_PORT_IP_CLIENT, name.c_str(), nullptr, &fd2), BVT_E_PORT_NOT_EXISTS);
}

// An asynchronous open closed unclaimed while the discovery thread still holds
// the command (it is calling the command-finished notice): the connection it
// hands back is parked again before an open queued right after it runs.
TEST_F(Listening, OpenRightAfterAnUnclaimedOpenWasClosedFindsTheConnectionParked)
{
    auto cvt = CallIn(Config(1234));
    const std::string name = ClientName(1234);
    ASSERT_TRUE(m_notices.WaitFor(Is(BVT_SEARCH_MSG_CONVERTER_FOUND, BVT_PORT_IP_CLIENT, name)));

    m_notices.HoldNextFinished();
    bvt_handle first = nullptr;
    ASSERT_EQ(bvt_search_begin_open_port(m_search, BVT_PORT_IP_CLIENT, name.c_str(), &first), BVT_OK);
    bvt_status st = BVT_E_PENDING;
    const bool ended =
        WaitUntil([&] { return bvt_command_get_status(first, &st) == BVT_OK && st != BVT_E_PENDING; }, kHangLimit);
    EXPECT_EQ(st, BVT_OK);
    EXPECT_EQ(bvt_close_handle(first), BVT_OK);
    bvt_handle second = nullptr;
    const bvt_status begun = bvt_search_begin_open_port(m_search, BVT_PORT_IP_CLIENT, name.c_str(), &second);
    m_notices.ReleaseFinished();
    ASSERT_TRUE(ended);
    ASSERT_EQ(begun, BVT_OK);

    st = BVT_E_PENDING;
    ASSERT_TRUE(
        WaitUntil([&] { return bvt_command_get_status(second, &st) == BVT_OK && st != BVT_E_PENDING; }, kHangLimit));
    EXPECT_EQ(st, BVT_OK);
    int fd = -1;
    EXPECT_EQ(bvt_search_end_open_port(second, &fd, nullptr), BVT_OK);
    EXPECT_EQ(bvt_close_handle(second), BVT_OK);
    if (fd != -1)
    {
        EXPECT_EQ(bvt_search_close_port(m_search, BVT_PORT_IP_CLIENT, name.c_str(), fd), BVT_OK);
    }
}

TEST_F(Listening, CallingInAgainReplacesTheParkedConnection)
{
    emu::ConverterConfig config = Config(4321);
    auto cvt = CallIn(config);
    const std::string name = ClientName(4321);
    ASSERT_TRUE(m_notices.WaitFor(Is(BVT_SEARCH_MSG_CONVERTER_FOUND, BVT_PORT_IP_CLIENT, name)));

    // Same converter, newer firmware, a second connection: one entry, the
    // new version, a second found notice; the old link is closed by us.
    config.version = 0x02040000;
    auto again = CallIn(config);
    ASSERT_TRUE(m_notices.WaitFor(Is(BVT_SEARCH_MSG_CONVERTER_FOUND, BVT_PORT_IP_CLIENT, name), 2));
    SEntry e{};
    ASSERT_TRUE(Listed(BVT_PORT_IP_CLIENT, name, &e));
    EXPECT_EQ(e.version, 0x02040000u);
    EXPECT_TRUE(cvt->WaitFor([](const emu::RequestLog& l) { return l.Count(emu::RequestKind::Disconnection) >= 1; },
                             kHangLimit));
    size_t entries = 0;
    for (const SEntry& x : List())
        entries += x.type == BVT_PORT_IP_CLIENT ? 1 : 0;
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(m_notices.Count(Is(BVT_SEARCH_MSG_CONVERTER_LOST, BVT_PORT_IP_CLIENT, name)), 0u);
}

TEST_F(Listening, SilentOrUnreadableConverterIsDropped)
{
    bvt_options lib{};
    ASSERT_EQ(bvt_get_options(&lib), BVT_OK);
    lib.request_timeout = 300;
    ASSERT_EQ(bvt_set_options(&lib), BVT_OK);

    emu::Fault mute;
    mute.kind = emu::FaultKind::Silence;
    mute.target = emu::FaultTarget::Identification;
    auto silent = CallIn(Config(55), mute);
    EXPECT_TRUE(silent->WaitFor([](const emu::RequestLog& l) { return l.Count(emu::RequestKind::Disconnection) >= 1; },
                                kHangLimit));

    emu::Fault garble;
    garble.kind = emu::FaultKind::Garble;
    garble.target = emu::FaultTarget::Identification;
    auto garbled = CallIn(Config(55), garble);
    EXPECT_TRUE(garbled->WaitFor([](const emu::RequestLog& l) { return l.Count(emu::RequestKind::Disconnection) >= 1; },
                                 kHangLimit));

    EXPECT_FALSE(Listed(BVT_PORT_IP_CLIENT, ClientName(55)));
    EXPECT_EQ(m_notices.Count([](const SNotice& n) { return n.code == BVT_SEARCH_MSG_CONVERTER_FOUND; }), 0u);
}

// A port that leaves the list takes its parked converters with it.
TEST_F(Listening, PortLeavingTheListRemovesItsConverters)
{
    auto cvt = CallIn(Config(3003));
    const std::string name = ClientName(3003);
    ASSERT_TRUE(m_notices.WaitFor(Is(BVT_SEARCH_MSG_CONVERTER_FOUND, BVT_PORT_IP_CLIENT, name)));

    ASSERT_EQ(bvt_search_set_listen_ports(m_search, nullptr, 0), BVT_OK);
    ASSERT_TRUE(m_notices.WaitFor(Is(BVT_SEARCH_MSG_CONVERTER_LOST, BVT_PORT_IP_CLIENT, name)));
    EXPECT_TRUE(m_notices.WaitFor(IsListen(BVT_SEARCH_MSG_LISTEN_CLOSED, m_port)));
    EXPECT_FALSE(Listed(BVT_PORT_IP_CLIENT, name));
    EXPECT_EQ(ListenStatus(m_port), BVT_E_PENDING);  // no longer a listening port
}

// Finds our own listening socket on `port` among the process's descriptors.
int FindListeningSocket(uint16_t port)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int found = -1;
    while (dirent* d = ::readdir(dir))
    {
        const int fd = std::atoi(d->d_name);
        if (fd <= 2)
            continue;
        int listening = 0;
        socklen_t len = sizeof listening;
        sockaddr_in a{};
        socklen_t alen = sizeof a;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port)
        {
            found = fd;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// A listening socket that hangs up is closed and is not reported as listening.
TEST_F(Listening, HungUpListenerIsNotListening)
{
    SetOptions(BVT_CVT_TYPE_IP_CLIENT, 0xFFFFFFFF);  // never reopened within the test
    const int fd = FindListeningSocket(m_port);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    ASSERT_TRUE(m_notices.WaitFor(IsListen(BVT_SEARCH_MSG_LISTEN_CLOSED, m_port)));
    EXPECT_NE(ListenStatus(m_port), BVT_OK);
}

TEST_F(Discovery, TakenPortGivesItsStatusAndNoticeAgainAndAgain)
{
    SetOptions(BVT_CVT_TYPE_IP_CLIENT, 100);
    const uint16_t port = FreeTcpPort();
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);

    ASSERT_EQ(bvt_search_set_listen_ports(m_search, &port, 1), BVT_OK);
    EXPECT_TRUE(m_notices.WaitFor(IsListen(BVT_SEARCH_MSG_LISTEN_ERROR, port, BVT_E_PORT_BUSY), 2));
    EXPECT_EQ(ListenStatus(port), BVT_E_PORT_BUSY);

    // Freed: the next attempt opens it.
    ::close(taken);
    EXPECT_TRUE(m_notices.WaitFor(IsListen(BVT_SEARCH_MSG_LISTEN_OPENED, port)));
    EXPECT_TRUE(WaitUntil([&] { return ListenStatus(port) == BVT_OK; }, kHangLimit));

    // Client-mode converters leave the type mask: a scan applies it and the
    // port closes.
    SetOptions(BVT_CVT_TYPE_IP_SERVER, 100);
    ASSERT_EQ(bvt_search_scan(m_search, 0), BVT_OK);
    EXPECT_TRUE(m_notices.WaitFor(IsListen(BVT_SEARCH_MSG_LISTEN_CLOSED, port)));
    EXPECT_EQ(ListenStatus(port), BVT_E_PENDING);
}

}  // namespace
