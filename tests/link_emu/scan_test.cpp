// Controller scanning end to end: converter handles on an emulated converter
// (127.0.0.1) with emulated controllers on its line, through the range search,
// the address poll and the Advanced bitmap.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bvtolva.h"
#include "emu/Converter.h"
#include "emu/line/EmulatedLine.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using emu::line::ControllerConfig;
using emu::line::EmulatedLine;

namespace {

// A scan under the sanitizers on a busy machine takes seconds: twice the
// shared default.
constexpr auto kScanWait = 20s;

struct Ctr
{
    int model;
    int serial;
    uint8_t address;
    int hub = -1;  // serial number of the TolvaNet controller it sits behind
};

enum Method : uint32_t
{
    kAuto = 0,
    kRange = 1,
    kPoll = 2
};

// What one handle's queue held: found and lost serial numbers, list changes.
struct Notices
{
    std::vector<int> found, lost;
    int listChanged = 0;
    std::vector<const void*> foundData;
};

class ScanTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(bvt_init(BVT_VERSION), BVT_OK);
        bvt_options o{0, 300, 2};
        ASSERT_EQ(bvt_set_options(&o), BVT_OK);
    }

    void TearDown() override
    {
        for (bvt_handle h : m_handles)
            bvt_close_handle(h);
        m_handles.clear();
        EXPECT_EQ(bvt_cleanup(), BVT_OK);
        m_cvt.reset();
    }

    void StartConverter(emu::CvtMode mode, const std::vector<Ctr>& ctrs)
    {
        emu::ConverterConfig cfg;
        cfg.model = emu::kModelIp;
        cfg.mode = mode;
        m_cvt = std::make_unique<emu::Converter>(cfg);
        m_line = std::make_shared<EmulatedLine>();
        for (const Ctr& c : ctrs)
            Add(c);
        m_cvt->SetControllerLine(m_line);
        m_name = "127.0.0.1:" + std::to_string(m_cvt->StartTcpServer());
    }

    void Add(const Ctr& c)
    {
        ControllerConfig cfg = ControllerConfig::ForModel(c.model, c.serial, c.address);
        cfg.hubSerial = c.hub;
        m_line->AddController(cfg);
    }

    // A handle with its queue on, the automatic scan off and the scan options given.
    bvt_handle Open(uint32_t method, uint32_t types = 3, uint32_t lastAddr = 8, bool reassign = false)
    {
        bvt_handle h = nullptr;
        EXPECT_EQ(bvt_get_converter(BVT_PORT_IP_SERVER, m_name.c_str(), &h), BVT_OK);
        if (!h)
            return nullptr;
        m_handles.push_back(h);
        EXPECT_EQ(bvt_converter_set_auto_scan(h, 0, 1), BVT_OK);
        bvt_converter_options o{};
        EXPECT_EQ(bvt_converter_get_options(h, &o), BVT_OK);
        o.scan_method = method;
        o.scan_types = types;
        o.poll_last_address = lastAddr;
        // Long enough for a reply on a loaded machine or under a sanitizer:
        // a controller that answers late is missed by a poll, which is not
        // what these tests are about.
        o.poll_timeout = 200;
        o.reassign = reassign ? 1 : 0;
        EXPECT_EQ(bvt_converter_set_options(h, &o), BVT_OK);
        EXPECT_EQ(bvt_converter_enable_message_queue(h, 1), BVT_OK);
        return h;
    }

    static std::vector<bvt_controller_info> List(bvt_handle h)
    {
        size_t n = 0;
        EXPECT_EQ(bvt_converter_get_controller_count(h, &n), BVT_OK);
        std::vector<bvt_controller_info> v(n);
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(bvt_converter_get_controller_info(h, i, &v[i]), BVT_OK);
        bvt_controller_info extra;
        EXPECT_EQ(bvt_converter_get_controller_info(h, n, &extra), BVT_E_BOUNDS);
        return v;
    }

    // serial number -> network address of every listed controller
    static std::map<int, int> Addresses(bvt_handle h)
    {
        std::map<int, int> m;
        for (const auto& c : List(h))
            m[c.serial_number] = c.address;
        return m;
    }

    static Notices Drain(bvt_handle h)
    {
        Notices n;
        for (;;)
        {
            bvt_converter_msg code = -1;
            const void* data = nullptr;
            bvt_bool found = 0;
            EXPECT_EQ(bvt_converter_get_message(h, &code, &data, &found), BVT_OK);
            if (!found)
                return n;
            auto* info = static_cast<const bvt_controller_info*>(data);
            if (code == BVT_CVT_MSG_CONTROLLER_FOUND)
            {
                n.found.push_back(info->serial_number);
                n.foundData.push_back(data);
            }
            else if (code == BVT_CVT_MSG_CONTROLLER_LOST)
                n.lost.push_back(info->serial_number);
            else if (code == BVT_CVT_MSG_LIST_CHANGED)
                ++n.listChanged;
        }
    }

    static std::vector<int> Sorted(std::vector<int> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }

    // Highest network address the host asked by address (channel below 32).
    int HighestPolledAddress() const
    {
        int top = -1;
        for (const auto& r : m_line->Requests())
            if (r.request.channel < 32)
                top = std::max(top, static_cast<int>(r.request.address));
        return top;
    }

    std::unique_ptr<emu::Converter> m_cvt;
    std::shared_ptr<EmulatedLine> m_line;
    std::string m_name;
    std::vector<bvt_handle> m_handles;
};

static_assert(sizeof(bvt_controller_info) == 32, "bvt_controller_info is 32 bytes");

// ------------------------------------------------------- finding controllers

struct FindCase
{
    const char* name;
    emu::CvtMode mode;
    uint32_t method;
    uint32_t types;
    std::vector<Ctr> ctrs;
    std::vector<int> expected;  // serial numbers listed after the scan
};

class ScanFindTest : public ScanTest, public ::testing::WithParamInterface<FindCase>
{};

TEST_P(ScanFindTest, ListsEveryControllerOnce)
{
    const FindCase& c = GetParam();
    StartConverter(c.mode, c.ctrs);
    bvt_handle h = Open(c.method, c.types);
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    // Blocking and forced: when it returns the scan has run to its end,
    // whatever the method (a poll included) and with the automatic scan off.
    ASSERT_EQ(bvt_converter_scan(h, 0, 1), BVT_OK);
    // On a loaded machine a reply can come after its probe's window and leave
    // a controller out of one scan; the next scan lists it (found then, as
    // the others were in the first). Who is listed, and once, is what is
    // tested here, so a scan that missed someone is made again (twice at the
    // most): one that finds more than are there is never repeated.
    for (int again = 0; again < 2 && List(h).size() < c.expected.size(); ++again)
        ASSERT_EQ(bvt_converter_scan(h, 0, 1), BVT_OK);

    auto list = List(h);
    std::vector<int> serials;
    for (const auto& info : list)
    {
        serials.push_back(info.serial_number);
        const Ctr* ctr = nullptr;
        for (const Ctr& k : c.ctrs)
            if (k.serial == info.serial_number)
                ctr = &k;
        ASSERT_NE(ctr, nullptr) << info.serial_number;
        EXPECT_EQ(info.address, ctr->address) << info.serial_number;
        EXPECT_EQ(info.model, ctr->model) << info.serial_number;
        EXPECT_EQ(info.model_code, ControllerConfig::ForModel(ctr->model, 1, 2).modelCode);
        EXPECT_EQ(info.firmware_version >> 16, 0x0301u) << "firmware 3.1";
        EXPECT_NE(info.bank_size, 0u);
        if (c.mode == emu::CvtMode::Normal)
        {
            EXPECT_EQ(info.flags_mask, 0x2E6Eu | 0x191u);
        }
    }
    EXPECT_EQ(Sorted(serials), Sorted(c.expected));

    Notices n = Drain(h);
    EXPECT_EQ(Sorted(n.found), Sorted(c.expected));
    EXPECT_TRUE(n.lost.empty());
    EXPECT_GE(n.listChanged, c.expected.empty() ? 0 : 1);
}

const FindCase kFindCases[] = {
    {"RangeEdgesAndSharedAddress",
     emu::CvtMode::Normal,
     kRange,
     1,
     // serial numbers at both ends of the space and of the first window, two
     // controllers in one window, two on one address
     {{3, 0, 2}, {3, 32767, 3}, {3, 32768, 4}, {3, 1000, 5}, {3, 1001, 5}, {3, 65535, 6}},
     {0, 1000, 1001, 32767, 32768, 65535}},
    {"RangeLocksOnTheirOwnChannel",
     emu::CvtMode::Normal,
     kRange,
     3,
     {{3, 5000, 2}, {10, 7000, 3}, {11, 65535, 4}},
     {5000, 7000, 65535}},
    {"RangeOrdinaryOnlySkipsLocks", emu::CvtMode::Normal, kRange, 1, {{3, 5000, 2}, {10, 7000, 3}}, {5000}},
    {"RangeTolvaNetSubControllers",
     emu::CvtMode::Normal,
     kRange,
     1,
     {{7, 3000, 2}, {3, 3001, 3, 3000}, {3, 40000, 4, 3000}, {3, 9000, 5}},
     {3000, 3001, 9000, 40000}},
    {"PollAddressesZeroToLast",
     emu::CvtMode::Normal,
     kPoll,
     3,
     {{3, 1, 0}, {3, 65535, 4}, {2, 4242, 8}, {3, 777, 9}},
     {1, 4242, 65535}},
    {"PollLocksOnlyWhenOrdinaryAreNotAsked", emu::CvtMode::Normal, kPoll, 2, {{3, 5000, 2}, {10, 7000, 3}}, {7000}},
    {"AdvancedBitmapEdges",
     emu::CvtMode::Advanced,
     kAuto,
     3,
     {{3, 1100, 2}, {2, 1200, 9}, {3, 1300, 105}, {3, 1400, 106}, {3, 1500, 1}},
     {1100, 1200, 1300}},
    {"EmptyLine", emu::CvtMode::Normal, kRange, 3, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Scans, ScanFindTest, ::testing::ValuesIn(kFindCases),
                         [](const auto& p) { return std::string(p.param.name); });

// --------------------------------------------------- changes between scans

TEST_F(ScanTest, ChangesBetweenScansGiveFoundLostAndListChanged)
{
    StartConverter(emu::CvtMode::Normal, {{3, 1000, 2}, {3, 2000, 3}});
    bvt_handle h = Open(kRange);
    bvt_handle h2 = Open(kRange);
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    ASSERT_EQ(bvt_converter_scan(h, 0, 1), BVT_OK);
    Notices first = Drain(h);
    Notices second = Drain(h2);
    EXPECT_EQ(Sorted(first.found), (std::vector<int>{1000, 2000}));
    EXPECT_EQ(Sorted(second.found), (std::vector<int>{1000, 2000}));
    // One message object per notice serves every handle's queue.
    ASSERT_EQ(first.foundData.size(), 2u);
    EXPECT_EQ(first.foundData, second.foundData);

    // Without force a completed scan is not repeated...
    ASSERT_EQ(bvt_converter_scan(h, 0, 0), BVT_OK);
    EXPECT_TRUE(Drain(h).found.empty());

    // ...a forced one sees the changes: one gone, one new, one moved.
    m_line->RemoveController(2000);
    Add({3, 3000, 4});
    m_line->BySerial(1000)->SetAddress(7);
    ASSERT_EQ(bvt_converter_scan(h, 0, 1), BVT_OK);
    Notices n = Drain(h);
    EXPECT_EQ(n.found, (std::vector<int>{3000}));
    EXPECT_EQ(n.lost, (std::vector<int>{2000}));
    EXPECT_GE(n.listChanged, 1);
    EXPECT_EQ(Addresses(h), (std::map<int, int>{{1000, 7}, {3000, 4}}));

    // A moved controller alone still changes the list, with no found or lost.
    m_line->BySerial(3000)->SetAddress(9);
    ASSERT_EQ(bvt_converter_scan(h, 0, 1), BVT_OK);
    n = Drain(h);
    EXPECT_TRUE(n.found.empty());
    EXPECT_TRUE(n.lost.empty());
    EXPECT_EQ(n.listChanged, 1);
    EXPECT_EQ(Addresses(h)[3000], 9);

    // A reset empties the list without lost notices; all are found again.
    ASSERT_EQ(bvt_converter_scan(h, 1, 0), BVT_OK);
    n = Drain(h);
    EXPECT_TRUE(n.lost.empty());
    EXPECT_EQ(Sorted(n.found), (std::vector<int>{1000, 3000}));
}

TEST_F(ScanTest, AutomaticScanFollowsTheLine)
{
    StartConverter(emu::CvtMode::Normal, {{3, 1000, 2}});
    bvt_handle h = Open(kPoll, 1, 6);
    bvt_converter_options o{};
    ASSERT_EQ(bvt_converter_get_options(h, &o), BVT_OK);
    o.scan_period = 50;
    ASSERT_EQ(bvt_converter_set_options(h, &o), BVT_OK);
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    ASSERT_EQ(bvt_converter_set_auto_scan(h, 1, 1), BVT_OK);

    std::set<int> found, lost;
    auto collect = [&] {
        Notices n = Drain(h);
        found.insert(n.found.begin(), n.found.end());
        lost.insert(n.lost.begin(), n.lost.end());
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            collect();
            return found.count(1000) == 1;
        },
        kScanWait));
    Add({3, 2000, 5});
    ASSERT_TRUE(WaitUntil(
        [&] {
            collect();
            return found.count(2000) == 1;
        },
        kScanWait));
    m_line->RemoveController(1000);
    ASSERT_TRUE(WaitUntil(
        [&] {
            collect();
            return lost.count(1000) == 1;
        },
        kScanWait));
    EXPECT_EQ(Addresses(h), (std::map<int, int>{{2000, 5}}));
}

// A long automatic range search runs queued commands between its windows:
// a command made while it runs ends before the search does.
TEST_F(ScanTest, AutomaticRangeScanServesCommandsBetweenWindows)
{
    std::vector<Ctr> ctrs;
    for (int i = 0; i < 6; ++i)
        ctrs.push_back({3, 1000 + i * 9000, static_cast<uint8_t>(2 + i)});
    StartConverter(emu::CvtMode::Normal, ctrs);
    bvt_handle h = Open(kRange);
    bvt_converter_options o{};
    ASSERT_EQ(bvt_converter_get_options(h, &o), BVT_OK);
    o.scan_period = 0xFFFFFFFF;  // only the switch below makes it scan
    ASSERT_EQ(bvt_converter_set_options(h, &o), BVT_OK);
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    m_line->ClearRequests();
    ASSERT_EQ(bvt_converter_set_auto_scan(h, 1, 1), BVT_OK);
    ASSERT_TRUE(WaitUntil([&] { return !m_line->Requests().empty(); }, kScanWait));

    // A command of the converter is served between the search's windows: a
    // connect of the connected converter ends 0.
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    size_t atCommandEnd = m_line->Requests().size();
    size_t n = 0;
    auto allFound = [&] {
        return WaitUntil([&] { return bvt_converter_get_controller_count(h, &n) == BVT_OK && n == ctrs.size(); },
                         kScanWait);
    };
    // On a loaded machine a range probe's reply can come after its window and
    // leave a controller out of one scan; serving commands between windows is
    // what is tested here, so a scan that missed someone is started again
    // (twice at the most).
    for (int again = 0; again < 2 && !allFound(); ++again)
    {
        ASSERT_EQ(bvt_converter_set_auto_scan(h, 0, 1), BVT_OK);
        ASSERT_EQ(bvt_converter_set_auto_scan(h, 1, 1), BVT_OK);
    }
    ASSERT_EQ(n, ctrs.size());
    ASSERT_TRUE(WaitUntil([&] { return Drain(h).listChanged > 0; }, kScanWait));
    EXPECT_LT(atCommandEnd, m_line->Requests().size());
}

// ------------------------------------------------------------ reassignment

struct ReassignCase
{
    const char* name;
    uint32_t method;
    std::vector<Ctr> ctrs;
    std::map<int, int> expected;  // serial number -> address afterwards
    std::vector<int> tied;        // serial numbers that may take their new addresses in either order
};

// The addresses of the tied controllers given out again in the order of their
// serial numbers, so that either order compares equal to the expected one.
static std::map<int, int> InTieOrder(std::map<int, int> m, const std::vector<int>& tied)
{
    std::vector<int> addresses;
    for (int serial : tied)
        if (m.count(serial))
            addresses.push_back(m[serial]);
    std::sort(addresses.begin(), addresses.end());
    size_t i = 0;
    for (int serial : tied)
        if (m.count(serial))
            m[serial] = addresses[i++];
    return m;
}

class ScanReassignTest : public ScanTest, public ::testing::WithParamInterface<ReassignCase>
{};

TEST_P(ScanReassignTest, MovesControllersOffZeroOneAndSharedAddresses)
{
    const ReassignCase& c = GetParam();
    StartConverter(emu::CvtMode::Normal, c.ctrs);
    bvt_handle h = Open(c.method, 1, 8, true);
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    ASSERT_EQ(bvt_converter_scan(h, 0, 1), BVT_OK);
    // On a loaded machine a range probe's reply can come after its window and
    // leave a controller out of one search; the moves are what is tested here,
    // so a search that missed someone is made again (twice at the most).
    for (int again = 0; again < 2 && Addresses(h).size() < c.expected.size(); ++again)
        ASSERT_EQ(bvt_converter_scan(h, 0, 1), BVT_OK);
    EXPECT_EQ(InTieOrder(Addresses(h), c.tied), c.expected);
    std::map<int, int> onTheLine;
    for (const auto& [serial, address] : c.expected)
        onTheLine[serial] = m_line->BySerial(serial)->Address();
    EXPECT_EQ(InTieOrder(onTheLine, c.tied), c.expected);
}

const ReassignCase kReassignCases[] = {
    {"TwoOnZero",
     kRange,
     {{3, 100, 0}, {3, 200, 0}, {3, 300, 5}},
     // the two at 0 take 2 and 3, in either order
     {{100, 2}, {200, 3}, {300, 5}},
     {100, 200}},
    {"SharedSeven",
     kRange,
     {{3, 100, 2}, {3, 200, 3}, {3, 300, 7}, {3, 400, 7}},
     {{100, 2}, {200, 3}, {300, 7}, {400, 4}}},
    {"PollOffOne", kPoll, {{3, 100, 1}, {3, 200, 2}}, {{100, 3}, {200, 2}}},
};

INSTANTIATE_TEST_SUITE_P(Scans, ScanReassignTest, ::testing::ValuesIn(kReassignCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------------------ faults

// On a line paced as a real one (57600 baud), a range-probe reply is still
// arriving when its first byte has been seen; its tail must not pass for an
// answer in the next window. Each controller is heard and asked once, and
// nobody else is asked.
TEST_F(ScanTest, RangeScanOnAPacedLineAsksOnlyTheControllersThere)
{
    const std::vector<int> serials{1000, 7000, 40000};
    std::vector<Ctr> ctrs;
    for (size_t i = 0; i < serials.size(); ++i)
        ctrs.push_back({3, serials[i], static_cast<uint8_t>(2 + i)});
    StartConverter(emu::CvtMode::Normal, ctrs);
    m_cvt->SetPacing(true);
    bvt_handle h = Open(kRange, 1);
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    ASSERT_TRUE(m_cvt->WaitFor([](const emu::RequestLog& log) { return log.baud == 57600; }, kHangLimit));
    m_line->ClearRequests();
    ASSERT_EQ(bvt_converter_scan(h, 0, 1), BVT_OK);

    std::multiset<int> asked;
    for (const auto& r : m_line->Requests())
        if (r.request.command == 0xFD && r.request.channel == 32)
            asked.insert(r.request.address);
    EXPECT_EQ(asked, (std::multiset<int>(serials.begin(), serials.end())));
    std::vector<int> listed;
    for (const auto& info : List(h))
        listed.push_back(info.serial_number);
    EXPECT_EQ(Sorted(listed), serials);
}

// A last-address option above 254 must not make the 8-bit next address wrap
// and poll for ever: the poll ends after address 254.
TEST_F(ScanTest, PollPastTheLastAddressEndsAt254)
{
    StartConverter(emu::CvtMode::Normal, {{3, 1000, 254}, {3, 2000, 0}});
    bvt_handle h = Open(kPoll, 1, 300);
    bvt_converter_options o{};
    ASSERT_EQ(bvt_converter_get_options(h, &o), BVT_OK);
    // Short enough to walk 255 addresses quickly, long enough for the two
    // controllers to answer on a loaded machine or under a sanitizer.
    o.poll_timeout = 40;
    ASSERT_EQ(bvt_converter_set_options(h, &o), BVT_OK);
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    void* cmd = nullptr;
    ASSERT_EQ(bvt_converter_begin_scan(h, 0, 1, &cmd), BVT_OK);
    bvt_status status = BVT_E_PENDING;
    EXPECT_TRUE(WaitUntil(
        [&] {
            EXPECT_EQ(bvt_command_get_status(cmd, &status), BVT_OK);
            return status != BVT_E_PENDING;
        },
        60s));
    EXPECT_EQ(status, BVT_OK);
    bvt_close_handle(cmd);
    EXPECT_EQ(HighestPolledAddress(), 254);
    EXPECT_EQ(Addresses(h), (std::map<int, int>{{1000, 254}, {2000, 0}}));
}

// A blocking scan by polling returns after the poll, with the automatic scan
// off; before, it returned 0 at once having asked nobody.
TEST_F(ScanTest, BlockingPollScanRunsToItsEndWithAutoScanOff)
{
    StartConverter(emu::CvtMode::Normal, {{3, 1000, 3}});
    bvt_handle h = Open(kPoll, 1, 5);
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    bvt_bool autoScan = 1;
    ASSERT_EQ(bvt_converter_get_auto_scan(h, &autoScan), BVT_OK);
    ASSERT_EQ(autoScan, 0);
    m_line->ClearRequests();
    ASSERT_EQ(bvt_converter_scan(h, 0, 0), BVT_OK);
    EXPECT_EQ(HighestPolledAddress(), 5);
    EXPECT_EQ(Addresses(h), (std::map<int, int>{{1000, 3}}));
    // Completed: a plain scan now returns at once, asking nobody.
    m_line->ClearRequests();
    ASSERT_EQ(bvt_converter_scan(h, 0, 0), BVT_OK);
    EXPECT_EQ(HighestPolledAddress(), -1);
}

TEST_F(ScanTest, ArgumentChecks)
{
    StartConverter(emu::CvtMode::Normal, {});
    bvt_handle h = Open(kRange);
    size_t n = 99;
    bvt_controller_info info;
    EXPECT_EQ(bvt_converter_get_controller_count(h, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_converter_get_controller_info(h, 0, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_converter_get_controller_count(h, &n), BVT_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(bvt_converter_get_controller_info(h, 0, &info), BVT_E_BOUNDS);
    EXPECT_EQ(bvt_converter_scan(nullptr, 0, 0), BVT_E_HANDLE);
    EXPECT_EQ(bvt_converter_get_controller_count(nullptr, &n), BVT_E_HANDLE);
    EXPECT_EQ(bvt_converter_begin_scan(h, 0, 0, nullptr), BVT_E_POINTER);
}

}  // namespace
