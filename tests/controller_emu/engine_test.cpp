// The request engine's order, end to end against the emulated line:
// - a command goes before any periodic work of its controller, and a
//   command queued later never passes it (also one that waits for owed
//   replies);
// - a periodic job that has sent something runs to its end, and one put off
//   before its first send reports nothing.
// (Which reply is whose, after exchanges given up, junk, broken replies and
// error lines: exchange_test.)
// Order is shown by the emulated line's log and the notices, not by time,
// wherever it can be.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "CtrEmuFixture.h"
#include "LateReplies.h"
#include "bvtolva.h"

using namespace std::chrono_literals;
namespace line = emu::line;

namespace {

using ctremu::Format;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using late::Times;

constexpr uint8_t kClockArea = 0xD0;
constexpr uint8_t kKeyArea = 0xA0;
using late::kLostFirst;
using late::kOtherFirst;

// A memory read of this area.
bool ReadsArea(const line::RequestRecord& rec, uint8_t area)
{
    return rec.request.command == late::kMemRead && rec.request.data.size() >= 2 && rec.request.data[1] == area;
}

// The connection notices of a controller handle, with the status each one
// found and when.
class ConnectionLog
{
public:
    struct SEntry
    {
        bvt_connection_status status;
        Clock::time_point at;
    };
    void Attach(bvt_handle h)
    {
        m_h = h;
        ASSERT_EQ(bvt_controller_set_message_callback(h, &ConnectionLog::Callback, this), BVT_OK);
    }
    std::vector<SEntry> Entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    // The statuses noticed from entry `from` on.
    std::vector<bvt_connection_status> Statuses(size_t from = 0)
    {
        std::vector<bvt_connection_status> v;
        for (const SEntry& e : Entries())
            v.push_back(e.status);
        return std::vector<bvt_connection_status>(v.begin() + static_cast<std::ptrdiff_t>(std::min(from, v.size())),
                                                  v.end());
    }

private:
    static void Callback(bvt_controller_msg msg, const void*, void* user)
    {
        auto* self = static_cast<ConnectionLog*>(user);
        if (msg != BVT_CTR_MSG_CONNECTION_CHANGED)
            return;
        bvt_connection_status s = -1;
        bvt_controller_get_connection_status(self->m_h, &s);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_entries.push_back({s, Clock::now()});
    }

    bvt_handle m_h = nullptr;
    std::mutex m_mutex;
    std::vector<SEntry> m_entries;
};

class EngineTest : public ctremu::CtrEmuFixture
{
protected:
    // The key reads of `c` on the line so far.
    size_t KeyReads(line::EmulatedController& c)
    {
        size_t n = 0;
        for (const auto& rec : late::RequestsFor(Line().Requests(), c, late::kMemRead))
            n += ReadsArea(rec, kKeyArea) ? 1 : 0;
        return n;
    }

    // An asynchronous read of kPiece keys of `h` from `first`, once it is on
    // the line. Nothing else being queued, the worker sees a cancel of it
    // when the next command comes.
    bvt_handle ReadOnTheLine(bvt_handle h, line::EmulatedController& c, size_t first)
    {
        const size_t before = KeyReads(c);
        bvt_handle cmd = nullptr;
        EXPECT_EQ(bvt_controller_begin_read_keys(h, 0, first, late::kPiece, &cmd), BVT_OK);
        EXPECT_TRUE(WaitUntil([&] { return KeyReads(c) > before; }, kHangLimit));
        m_cmds.push_back(cmd);
        return cmd;
    }

    void TearDown() override
    {
        for (bvt_handle cmd : m_cmds)
            bvt_close_handle(cmd);
        ctremu::CtrEmuFixture::TearDown();
    }

    std::vector<bvt_handle> m_cmds;
};

// ------------------------------------------------------------------ order

// A controller stops answering while its clock is polled, beside another
// silent controller and the automatic scan: each read of it still goes on
// the line before any clock poll of it that starts after the read was asked
// for (one poll already under way may end first), so it ends within its own
// attempts plus the wait for the replies it could take for its own.
TEST_F(EngineTest, AStoppedControllersReadsAreNotStarvedByItsClockPoll)
{
    constexpr milliseconds kT = 300ms;
    ctremu::CtrEmuConfig cfg;
    cfg.requestTimeout = static_cast<uint32_t>(kT.count());
    cfg.requestAttempts = 2;
    cfg.autoScan = true;
    cfg.controllers = {line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, 1000, 2),
                       line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, 1001, 3),
                       line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, 1002, 4)};
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    const bvt_handle stopped = OpenController(BVT_CTR_MODEL_Q4T_NET, 1001);
    const bvt_handle other = OpenController(BVT_CTR_MODEL_Q4T_NET, 1002);
    ASSERT_EQ(bvt_controller_connect(stopped, 0), BVT_OK);
    ASSERT_EQ(bvt_controller_connect(other, 0), BVT_OK);
    for (bvt_handle h : {Ctr(), stopped, other})
        SetCtrOptions(h, false, static_cast<uint32_t>(kT.count()), 0xFFFFFFFF);
    line::EmulatedController& ctr = EmuCtr(1001);
    auto clockPolls = [&](Clock::time_point from, Clock::time_point to) {
        size_t n = 0;
        for (const auto& rec : late::RequestsFor(Line().Requests(), ctr, late::kMemRead))
            n += ReadsArea(rec, kClockArea) && rec.at >= from && rec.at < to ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(Line().Unplug(1001));
    ASSERT_TRUE(Line().Unplug(1002));
    const Clock::time_point unplugged = Clock::now();
    // Its clock polls go unanswered and owe their replies.
    ASSERT_TRUE(WaitUntil([&] { return clockPolls(unplugged, Clock::time_point::max()) >= 4; }, kHangLimit));

    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE("read " + std::to_string(i + 1));
        const size_t reads = KeyReads(ctr);
        const Clock::time_point asked = Clock::now();
        bvt_handle cmd = nullptr;
        ASSERT_EQ(bvt_controller_begin_read_keys(stopped, 0, kOtherFirst, late::kPiece, &cmd), BVT_OK);
        m_cmds.push_back(cmd);
        // Only a hang reaches this limit.
        EXPECT_EQ(late::WaitEnded(cmd, kHangLimit), BVT_E_REQUEST_TIMEOUT);
        const std::vector<line::RequestRecord> log = Line().Requests();
        Clock::time_point firstRead = Clock::time_point::max();
        size_t seen = 0;
        for (const auto& rec : late::RequestsFor(log, ctr, late::kMemRead))
            if (ReadsArea(rec, kKeyArea) && seen++ == reads)
                firstRead = rec.at;
        ASSERT_NE(firstRead, Clock::time_point::max()) << "the read never went on the line";
        EXPECT_LE(clockPolls(asked, firstRead), 2u) << "clock polls of the controller went before its read";
    }
}

// An asynchronous read that must wait for an owed reply of its own key, then
// a disconnect of the converter: the read goes first, the disconnect after
// it, and the converter stays disconnected.
TEST_F(EngineTest, AConverterCommandWaitsForTheCommandsQueuedBeforeIt)
{
    constexpr milliseconds kT = 600ms;
    ctremu::CtrEmuConfig cfg;
    cfg.requestTimeout = static_cast<uint32_t>(kT.count());
    cfg.requestAttempts = 1;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    ASSERT_NO_FATAL_FAILURE(late::WritePiece(Ctr(), kOtherFirst, 2));
    line::EmulatedController& ctr = EmuCtr();
    ctr.SetTurnaround(Times(kT, 1.35));
    const bvt_handle cancelled = ReadOnTheLine(Ctr(), ctr, kLostFirst);
    ASSERT_EQ(bvt_command_cancel(cancelled), BVT_OK);
    ctr.SetTurnaround(0ms);

    bvt_handle read = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_keys(Ctr(), 0, kOtherFirst, late::kPiece, &read), BVT_OK);
    m_cmds.push_back(read);
    ASSERT_EQ(bvt_converter_disconnect(Cvt()), BVT_OK);
    EXPECT_EQ(late::WaitEnded(read), BVT_OK);
    bvt_connection_status s = -1;
    ASSERT_EQ(bvt_converter_get_connection_status(Cvt(), &s), BVT_OK);
    EXPECT_EQ(s, BVT_DISCONNECTED) << "the read ran after the disconnect and connected again";
}

// ------------------------------------------------------- periodic jobs

// An Advanced converter stops giving its list: a failed automatic scan is
// asked again a scan period later, not on the next turn of the worker.
TEST_F(EngineTest, AFailedAutomaticScanWaitsItsPeriod)
{
    constexpr uint32_t kScanPeriod = 1500;
    ctremu::CtrEmuConfig cfg;
    cfg.format = Format::Advanced;
    cfg.requestTimeout = 200;
    cfg.requestAttempts = 1;
    cfg.autoScan = true;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    bvt_converter_options o{};
    ASSERT_EQ(bvt_converter_get_options(Cvt(), &o), BVT_OK);
    o.scan_period = kScanPeriod;
    ASSERT_EQ(bvt_converter_set_options(Cvt(), &o), BVT_OK);
    emu::Fault silent;
    silent.kind = emu::FaultKind::Silence;
    silent.target = emu::FaultTarget::Line;
    EmuCvt().SetFault(silent);
    const Clock::time_point from = Clock::now();
    auto listRequests = [&] {
        std::vector<Clock::time_point> v;
        for (const auto& rec : Line().Requests())
            if (rec.at > from && rec.request.raw.empty() && rec.request.channel == line::adv::kChannelList &&
                rec.request.value == 0)
                v.push_back(rec.at);
        return v;
    };
    ASSERT_TRUE(WaitUntil([&] { return listRequests().size() >= 3; }, kHangLimit));
    EmuCvt().ClearFault();
    const auto asked = listRequests();
    for (size_t i = 1; i < asked.size(); ++i)
        EXPECT_GE(asked[i] - asked[i - 1], milliseconds(kScanPeriod) - 100ms) << "list request " << i + 1;
}

// A connect command is cancelled while its closing clock read is on the
// line: the command ends with 6 and the controller, which answered, stays
// connected (no disconnect withdraws it).
TEST_F(EngineTest, ACancelledConnectLeavesTheControllerConnected)
{
    ctremu::CtrEmuConfig cfg;
    cfg.requestTimeout = 1000;
    cfg.requestAttempts = 2;
    cfg.connectController = false;
    cfg.quietPolls = false;  // the connect reads the clock at its end
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    ASSERT_NO_FATAL_FAILURE(late::WritePiece(Ctr(), kOtherFirst, 2));
    ConnectionLog notices;
    ASSERT_NO_FATAL_FAILURE(notices.Attach(Ctr()));
    ASSERT_EQ(bvt_controller_disconnect(Ctr()), BVT_OK);
    line::EmulatedController& ctr = EmuCtr();
    // The extra-area probe answered, the clock read's first attempt not.
    ctr.SetFault({line::FaultKind::Silent, 1, late::kMemRead, {}, 1});
    const size_t before = notices.Entries().size();
    auto clockReads = [&] {
        size_t n = 0;
        for (const auto& rec : late::RequestsFor(Line().Requests(), ctr, late::kMemRead))
            n += ReadsArea(rec, kClockArea) ? 1 : 0;
        return n;
    };
    const size_t earlier = clockReads();  // the connect of the write above read the clock too
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_connect(Ctr(), 0, &cmd), BVT_OK);
    m_cmds.push_back(cmd);
    ASSERT_TRUE(WaitUntil([&] { return clockReads() > earlier; }, kHangLimit));
    ASSERT_EQ(bvt_command_cancel(cmd), BVT_OK);
    // The read queued behind it wakes the worker, which gives the clock read
    // up, and runs once the connect has ended.
    bvt_key got[late::kPiece];
    EXPECT_EQ(bvt_controller_read_keys(Ctr(), 0, kOtherFirst, got, late::kPiece, nullptr), BVT_OK);
    EXPECT_EQ(late::WaitEnded(cmd), BVT_E_ABORT);
    EXPECT_EQ(notices.Statuses(before), (std::vector<bvt_connection_status>{BVT_CONNECTING, BVT_CONNECTED}));
}

// A controller refuses a clock poll and is disconnected; its own reconnect
// then loses the reply of the extra-area probe once or twice, so that the
// closing clock read must wait for a reply owed under its key. The reconnect
// runs to its end: connecting, connected, and no disconnect withdrawing it.
class ReconnectTest : public EngineTest, public ::testing::WithParamInterface<int>
{};

TEST_P(ReconnectTest, AReconnectThatHasSentRunsToItsEnd)
{
    constexpr milliseconds kT = 400ms;
    ctremu::CtrEmuConfig cfg;
    cfg.requestTimeout = static_cast<uint32_t>(kT.count());
    cfg.requestAttempts = 2;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    ConnectionLog notices;
    ASSERT_NO_FATAL_FAILURE(notices.Attach(Ctr()));
    line::EmulatedController& ctr = EmuCtr();
    ctr.SetFault({line::FaultKind::Refuse, 1, late::kMemRead});
    SetCtrOptions(Ctr(), false, 300, 0xFFFFFFFF);
    ASSERT_TRUE(WaitUntil([&] { return !notices.Statuses().empty(); }, kHangLimit));
    ASSERT_EQ(notices.Statuses(), (std::vector<bvt_connection_status>{BVT_DISCONNECTED}));
    ctr.SetFault({line::FaultKind::Silent, GetParam(), late::kMemRead});

    // The clock read that follows the reconnect's first connected notice.
    auto clockReadAfterConnected = [&] {
        Clock::time_point connected = Clock::time_point::max();
        for (const auto& e : notices.Entries())
            if (e.status == BVT_CONNECTED)
            {
                connected = e.at;
                break;
            }
        for (const auto& rec : late::RequestsFor(Line().Requests(), ctr, late::kMemRead))
            if (ReadsArea(rec, kClockArea) && rec.at > connected)
                return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil(clockReadAfterConnected, kHangLimit));
    const std::vector<bvt_connection_status> seen = notices.Statuses(1);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(std::vector<bvt_connection_status>(seen.begin(), seen.begin() + 2),
              (std::vector<bvt_connection_status>{BVT_CONNECTING, BVT_CONNECTED}));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), BVT_DISCONNECTED), 0) << "the reconnect was withdrawn";
    EXPECT_EQ(Status(Ctr()), BVT_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(LostProbeReplies, ReconnectTest, ::testing::Values(1, 2));

// A connect of a controller that does not answer, and at once another: the
// second one, which must wait for the first one's owed replies, reports
// connecting only with a request of its own on the line before it is over.
TEST_F(EngineTest, AConnectReportsConnectingOnlyWhileItIsUnderWay)
{
    constexpr milliseconds kT = 300ms;
    constexpr int kMissing = 1500;
    ctremu::CtrEmuConfig cfg;
    cfg.requestTimeout = static_cast<uint32_t>(kT.count());
    cfg.requestAttempts = 2;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    const bvt_handle h = OpenController(BVT_CTR_MODEL_Q4T_NET, kMissing);
    ConnectionLog notices;
    ASSERT_NO_FATAL_FAILURE(notices.Attach(h));
    EXPECT_EQ(bvt_controller_connect(h, 0), BVT_E_REQUEST_TIMEOUT);
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_connect(h, 0, &cmd), BVT_OK);
    m_cmds.push_back(cmd);
    EXPECT_EQ(late::WaitEnded(cmd), BVT_E_REQUEST_TIMEOUT);

    std::vector<Clock::time_point> asked;
    for (const auto& rec : Line().Requests())
        if (rec.request.raw.empty() && rec.request.channel >= 32 &&
            rec.request.address == static_cast<uint16_t>(kMissing) && rec.request.command == late::kInfo)
            asked.push_back(rec.at);
    const auto entries = notices.Entries();
    ASSERT_EQ(notices.Statuses(),
              (std::vector<bvt_connection_status>{BVT_CONNECTING, BVT_DISCONNECTED, BVT_CONNECTING, BVT_DISCONNECTED}));
    for (size_t i = 0; i + 1 < entries.size(); i += 2)
    {
        SCOPED_TRACE("attempt " + std::to_string(i / 2 + 1));
        const auto between = std::count_if(asked.begin(), asked.end(), [&](Clock::time_point at) {
            return at > entries[i].at && at < entries[i + 1].at;
        });
        EXPECT_GE(between, 1) << "connecting and disconnected with nothing asked between";
    }
}

}  // namespace
