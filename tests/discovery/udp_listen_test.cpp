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

namespace
{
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
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_list.push_back(n);
        self->m_cv.notify_all();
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
                 std::chrono::milliseconds limit = 10s)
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
};

auto Is(bvt_search_msg code, bvt_port_type type, const std::string& name)
{
    return [=](const SNotice& n) { return n.code == code && n.type == type && n.name == name; };
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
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
        o.udp_scan_period = 0xFFFFFFFF; // scans only when the test asks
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
    EXPECT_TRUE(m_notices.WaitFor(Is(BVT_SEARCH_MSG_CONVERTER_FOUND, BVT_PORT_IP_SERVER, name), 1, 20s));
    cvt->StopUdpResponder();
    EXPECT_TRUE(m_notices.WaitFor(Is(BVT_SEARCH_MSG_CONVERTER_LOST, BVT_PORT_IP_SERVER, name), 1, 20s));
    EXPECT_EQ(bvt_search_set_auto_scan(m_search, 0, 1), BVT_OK);
}

} // namespace
