/*
 * Checks CSearchThread's converter list on a thread object that is never started, calling its list
 * helpers directly and reading m_converters and m_bListChanged after each step. The tests pin the
 * list's order, when a repeated addition changes an entry, and which entries each removal sweep
 * drops. The same file checks that search options and listen ports are kept on CBVTApp without a
 * discovery thread, and that MaskPortName hides a proxy name's access code.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/CBVTApp.h"
#include "discovery/CSearchThread.h"
#include "discovery/MaskPortName.h"

// The converter list without a running thread: no handle is registered, so
// notices go nowhere and only the list itself is observed.
class ConverterList : public ::testing::Test
{
protected:
    CBVTApp m_app;
    CSearchThread m_thread{&m_app};

    // The position of the added or found entry is not needed here.
    void Add(bvt_port_type type, const char* name, bvt_status status)
    {
        CSearchThread::ConverterIt pos;
        m_thread._AddSConverter(type, name, status, pos);
    }
    // Each entry renders as its port type number and name, so the vector shows the list's order
    // directly.
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        for (const auto& e : m_thread.m_converters)
            names.push_back(std::to_string(e.m_type) + " " + e.m_name);
        return names;
    }
};

TEST_F(ConverterList, SortedByTypeThenNameAsBytes)
{
    Add(BVT_PORT_IP_SERVER, "10.0.0.2:1000", BVT_E_REQUEST_TIMEOUT);
    Add(BVT_PORT_SERIAL, "/dev/ttyUSB2", BVT_OK);
    // "/dev/ttyUSB10" sorts before "/dev/ttyUSB2" because '1' is below '2' as a byte, and serial
    // entries (type 1) precede the IP server entry (type 2) although added later; the repeated
    // name still leaves three entries.
    Add(BVT_PORT_SERIAL, "/dev/ttyUSB10", BVT_OK);
    Add(BVT_PORT_SERIAL, "/dev/ttyUSB2", BVT_OK);  // no duplicate
    EXPECT_EQ(Names(), (std::vector<std::string>{"1 /dev/ttyUSB10", "1 /dev/ttyUSB2", "2 10.0.0.2:1000"}));
    EXPECT_TRUE(m_thread.m_bListChanged);
}

TEST_F(ConverterList, IdentificationUpdatesOnlyOnSuccess)
{
    // The added entry takes its serial number and version from m_ident, so the test sets them
    // before each addition.
    m_thread.m_ident.m_sn = 77;
    m_thread.m_ident.m_version = 0x01020000;
    Add(BVT_PORT_SERIAL, "/dev/ttyUSB0", BVT_OK);
    // Cleared so each later step shows only whether it changed the list itself.
    m_thread.m_bListChanged = false;

    // Same values again: nothing changes, no notice.
    Add(BVT_PORT_SERIAL, "/dev/ttyUSB0", BVT_OK);
    EXPECT_FALSE(m_thread.m_bListChanged);
    // A failure leaves the entry as it was.
    m_thread.m_ident = CSearchThread::SIdentRecord{};
    Add(BVT_PORT_SERIAL, "/dev/ttyUSB0", BVT_E_REQUEST_TIMEOUT);
    EXPECT_EQ(m_thread.m_converters[0].m_sn, 77);
    EXPECT_EQ(m_thread.m_converters[0].m_status, BVT_OK);
    EXPECT_FALSE(m_thread.m_bListChanged);
    // A new version changes it.
    m_thread.m_ident.m_sn = 77;
    m_thread.m_ident.m_version = 0x01030000;
    Add(BVT_PORT_SERIAL, "/dev/ttyUSB0", BVT_OK);
    EXPECT_EQ(m_thread.m_converters[0].m_version, 0x01030000u);
    EXPECT_TRUE(m_thread.m_bListChanged);
}

TEST_F(ConverterList, EachSweepRemovesOnlyItsOwnMarkAndType)
{
    Add(BVT_PORT_SERIAL, "/dev/ttyUSB0", BVT_OK);
    Add(BVT_PORT_SERIAL, "/dev/ttyUSB1", BVT_OK);
    Add(BVT_PORT_IP_SERVER, "10.0.0.5:1000", BVT_OK);
    Add(BVT_PORT_IP_SERVER, "10.0.0.6:1000", BVT_OK);
    auto& list = m_thread.m_converters;
    list[0].m_mark = true;       // serial sweep: not seen again
    list[2].m_mark = true;       // a stray serial mark on a UDP entry
    list[1].m_udpUnseen = true;  // a stray UDP mark on a serial entry
    list[3].m_udpUnseen = true;  // UDP sweep: not seen again

    // Only entries of the given type whose given flag is set go: ttyUSB0 goes, while the IP entry
    // marked by m_mark stays.
    m_thread._RemoveFlagged(BVT_PORT_SERIAL, &SConverter::m_mark);
    EXPECT_EQ(Names(), (std::vector<std::string>{"1 /dev/ttyUSB1", "2 10.0.0.5:1000", "2 10.0.0.6:1000"}));
    m_thread._RemoveFlagged(BVT_PORT_IP_SERVER, &SConverter::m_udpUnseen);
    EXPECT_EQ(Names(), (std::vector<std::string>{"1 /dev/ttyUSB1", "2 10.0.0.5:1000"}));
}

TEST(SearchOptions, StoredWithoutDiscoveryThread)
{
    CBVTApp app;
    bvt_search_options o{5, 1, 2, 3, 4, 5, 6, 7};
    // The static setters write straight into the app, and reading back gives the same bytes.
    CSearchThread::SetOptions(&app, o);
    bvt_search_options back{};
    CSearchThread::GetOptions(&app, back);
    EXPECT_EQ(std::memcmp(&o, &back, sizeof(o)), 0);
    const uint16_t ports[] = {4000, 4001};
    CSearchThread::SetListenTcpPorts(&app, ports, 2);
    EXPECT_EQ(app.m_listenPorts, (std::vector<uint16_t>{4000, 4001}));
}

// In a proxy name the part between ':' and '@' (or the end) becomes four stars whatever its
// length; names without a code and names of other port types are shown unchanged.
TEST(MaskPortName, AccessCodeNeverShown)
{
    struct Case
    {
        bvt_port_type type;
        const char* name;
        const char* shown;
    } cases[] = {
        {BVT_PORT_PROXY, "12:DEADBEEF@10.0.0.1:25001", "12:****@10.0.0.1:25001"},
        {BVT_PORT_PROXY, "12:1f@server", "12:****@server"},
        {BVT_PORT_PROXY, "12@server:4000", "12@server:4000"},
        {BVT_PORT_PROXY, "12:ab", "12:****"},
        {BVT_PORT_IP_SERVER, "10.0.0.1:1000", "10.0.0.1:1000"},
        {BVT_PORT_SERIAL, "/dev/ttyUSB0", "/dev/ttyUSB0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskPortName(c.type, c.name), c.shown) << c.name;
}
