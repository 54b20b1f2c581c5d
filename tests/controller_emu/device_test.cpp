// The controller handle and the device object behind it, end to end against
// emulated controllers behind an emulated converter.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>

#include "CtrEmuFixture.h"
#include "controller/CBVTController.h"
#include "controller/CController.h"
#include "core/CBVTApp.h"
#include "link/CConverterThread.h"

using namespace ctremu;
namespace line = emu::line;

namespace {

bool IsClockRead(const line::RequestRecord& r)
{
    return r.request.command == 2 && r.request.data.size() >= 2 && r.request.data[1] == 0xD0;
}

bvt_status CommandStatus(bvt_handle cmd)
{
    bvt_status s = -1;
    EXPECT_EQ(bvt_command_get_status(cmd, &s), BVT_OK);
    return s;
}

// Every pending message of a handle, in the order get-message gives them.
std::vector<int> TakeAll(bvt_handle h)
{
    std::vector<int> codes;
    for (;;)
    {
        bvt_controller_msg code = -1;
        const void* data = nullptr;
        bvt_bool found = 0;
        EXPECT_EQ(bvt_controller_get_message(h, &code, &data, &found), BVT_OK);
        if (!found)
            return codes;
        codes.push_back(code);
    }
}

// The device object's clock cache, read as the interface would.
bvt_rtc_params RtcCache(bvt_handle h)
{
    CBVTController* c = CBVTApp::GetControllerByHandle(h);
    std::lock_guard<std::mutex> lock(c->GetWorker()->GetMutex());
    return c->m_pController->m_rtc;
}

class DeviceTest : public CtrEmuFixture
{
protected:
    size_t ClockReads()
    {
        auto reqs = Line().Requests();
        return static_cast<size_t>(std::count_if(reqs.begin(), reqs.end(), IsClockRead));
    }
    size_t ExtAsks()
    {
        auto reqs = Line().Requests();
        return static_cast<size_t>(std::count_if(
            reqs.begin(), reqs.end(), [](const auto& r) { return r.request.command == 1 && r.request.channel < 32; }));
    }

    MessageLog m_log;
};

// ------------------------------------------------------------ connecting

class ConnectTest : public DeviceTest, public ::testing::WithParamInterface<Format>
{};

TEST_P(ConnectTest, ConnectsAndDescribesTheController)
{
    CtrEmuConfig cfg;
    cfg.format = GetParam();
    cfg.connectController = false;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), &MessageLog::Callback, &m_log), BVT_OK);

    ASSERT_EQ(bvt_controller_connect(Ctr(), 0), BVT_OK);
    EXPECT_EQ(Status(Ctr()), BVT_CONNECTED);
    // Connecting (2), then connected (1).
    EXPECT_EQ(m_log.Count(BVT_CTR_MSG_CONNECTION_CHANGED), 2u);

    const line::ControllerConfig emuCfg = EmuCtr().Config();
    bvt_controller_info info = Info(Ctr());
    EXPECT_EQ(info.model, BVT_CTR_MODEL_Q4T_NET);
    EXPECT_EQ(info.model_code, 0x25);
    EXPECT_EQ(info.serial_number, 1000);
    EXPECT_EQ(info.address, 2);
    EXPECT_EQ(info.firmware_version, 0x03010000u);
    EXPECT_EQ(info.bank_size, emuCfg.bankSize);
    EXPECT_EQ(info.pass_point, emuCfg.passPoint);
    EXPECT_EQ(info.flags & info.flags_mask, emuCfg.caps & info.flags_mask);
    EXPECT_TRUE(info.flags & BVT_CTR_FLAG_EXTRA_AREA);
    EXPECT_TRUE(info.flags_mask & BVT_CTR_FLAG_EXTRA_AREA);
    EXPECT_TRUE(info.flags & BVT_CTR_FLAG_FIRE_SECURITY);

    bvt_converter_info cvt{};
    ASSERT_EQ(bvt_controller_get_converter_info(Ctr(), &cvt), BVT_OK);
    EXPECT_EQ(cvt.status, BVT_OK);
    EXPECT_EQ(cvt.mode, GetParam() == Format::Advanced ? BVT_CVT_MODE_ADVANCED : BVT_CVT_MODE_NORMAL);

    // Connecting again changes nothing; disconnecting reports once.
    m_log.Clear();
    ASSERT_EQ(bvt_controller_connect(Ctr(), 0), BVT_OK);
    EXPECT_EQ(m_log.Count(BVT_CTR_MSG_CONNECTION_CHANGED), 0u);
    ASSERT_EQ(bvt_controller_disconnect(Ctr()), BVT_OK);
    EXPECT_EQ(Status(Ctr()), BVT_DISCONNECTED);
    EXPECT_EQ(m_log.Count(BVT_CTR_MSG_CONNECTION_CHANGED), 1u);
}

// A controller that does not answer: the attempt fails with the status of
// the exchange and leaves the controller disconnected, not "connecting".
TEST_P(ConnectTest, ControllerThatDoesNotAnswerEndsDisconnected)
{
    CtrEmuConfig cfg;
    cfg.format = GetParam();
    cfg.requestTimeout = 300;
    cfg.connectController = false;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    EmuCtr().SetFault({line::FaultKind::Silent});

    bvt_status st = bvt_controller_connect(Ctr(), 0);
    EXPECT_TRUE(st == BVT_E_REQUEST_TIMEOUT || st == BVT_E_NO_CONTROLLER) << st;
    EXPECT_EQ(Status(Ctr()), BVT_DISCONNECTED);
    bvt_controller_info info = Info(Ctr());
    EXPECT_EQ(info.address, 0);
    EXPECT_EQ(info.flags, 0u);

    // It answers again: the next connect works.
    EmuCtr().ClearFault();
    EXPECT_EQ(bvt_controller_connect(Ctr(), 0), BVT_OK);
    EXPECT_EQ(Status(Ctr()), BVT_CONNECTED);
}

// Connecting a converter that is connected reports 0, whatever a
// controller's last request on its line got.
TEST_P(ConnectTest, ConnectingAConnectedConverterReportsItConnected)
{
    CtrEmuConfig cfg;
    cfg.format = GetParam();
    cfg.requestTimeout = 300;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    EmuCtr().SetFault({line::FaultKind::Silent});
    bvt_key key{};
    const bvt_status failed = bvt_controller_read_keys(Ctr(), 0, 0, &key, 1, nullptr);
    EXPECT_TRUE(failed == BVT_E_REQUEST_TIMEOUT || failed == BVT_E_NO_CONTROLLER) << failed;
    EXPECT_EQ(bvt_converter_connect(Cvt(), 0), BVT_OK);
}

INSTANTIATE_TEST_SUITE_P(Formats, ConnectTest, ::testing::ValuesIn(kAllFormats),
                         [](const ::testing::TestParamInfo<Format>& i) { return FormatName(i.param); });

TEST_F(DeviceTest, DescriptionBeforeConnecting)
{
    CtrEmuConfig cfg;
    cfg.connectController = false;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    struct
    {
        bvt_controller_model model;
        int serial;
        uint8_t code;
    } cases[] = {{BVT_CTR_MODEL_Q4T_NET, 1000, 0x25},
                 {BVT_CTR_MODEL_VOSK_2000, 65000, 0x21},
                 {BVT_CTR_MODEL_FERRAMOX_EHT_NET, 7, 0x30}};
    for (const auto& c : cases)
    {
        bvt_handle h = OpenController(c.model, c.serial);
        ASSERT_NE(h, nullptr);
        bvt_controller_info info = Info(h);
        EXPECT_EQ(info.model, c.model);
        EXPECT_EQ(info.model_code, c.code);
        EXPECT_EQ(info.serial_number, c.serial);
        EXPECT_EQ(info.address, 0);
        EXPECT_EQ(info.firmware_version, 0u);
        EXPECT_EQ(info.bank_size, 0u);
        EXPECT_EQ(info.pass_point, 0);
        EXPECT_EQ(info.flags, 0u);
        EXPECT_EQ(info.flags_mask, 0u);
        EXPECT_EQ(Status(h), BVT_DISCONNECTED);
    }
    // Nothing was sent to any controller.
    EXPECT_TRUE(Line().Requests().empty());
}

TEST_F(DeviceTest, ArgumentAndHandleChecks)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    bvt_handle h = nullptr;
    EXPECT_EQ(bvt_converter_get_controller(Cvt(), 3, 1, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_converter_get_controller(Cvt(), 0, 1, &h), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_converter_get_controller(Cvt(), 23, 1, &h), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_converter_get_controller(Cvt(), 3, -1, &h), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_converter_get_controller(Ctr(), 3, 1, &h), BVT_E_HANDLE);
    EXPECT_EQ(h, nullptr);

    bvt_controller_options o{};
    EXPECT_EQ(bvt_controller_set_options(Ctr(), nullptr), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_controller_get_options(Ctr(), nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_get_info(Ctr(), nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_get_converter_info(Ctr(), nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_get_connection_status(Ctr(), nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_get_converter(Ctr(), nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_begin_connect(Ctr(), 0, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_get_options(nullptr, &o), BVT_E_HANDLE);
    EXPECT_EQ(bvt_controller_get_options(Cvt(), &o), BVT_E_HANDLE);
    EXPECT_EQ(bvt_controller_connect(Cvt(), 0), BVT_E_HANDLE);

    // A converter handle from the controller, and a clone of the controller
    // handle that names the same controller.
    bvt_handle cvt = nullptr, clone = nullptr;
    ASSERT_EQ(bvt_controller_get_converter(Ctr(), &cvt), BVT_OK);
    m_cvtHandles.push_back(cvt);
    bvt_converter_info ci{};
    ASSERT_EQ(bvt_converter_get_info(cvt, &ci), BVT_OK);
    EXPECT_EQ(ci.status, BVT_OK);
    ASSERT_EQ(bvt_clone_handle(Ctr(), &clone), BVT_OK);
    m_ctrHandles.push_back(clone);
    EXPECT_EQ(Status(clone), BVT_CONNECTED);
    EXPECT_EQ(Info(clone).serial_number, 1000);
}

// ------------------------------------------------------------ messages

TEST_F(DeviceTest, MessageOrderMergingAndFlush)
{
    CtrEmuConfig cfg;
    cfg.connectController = false;
    cfg.quietPolls = false;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    EmuCtr().SetClockOffset(std::chrono::seconds(-60));
    line::ControllerState st = EmuCtr().State();
    st.extState = 0x15;
    EmuCtr().SetState(st);
    // Both polls run right after connecting; their next turns are far off.
    SetCtrOptions(Ctr(), false, 600000, 600000);
    ASSERT_EQ(bvt_controller_enable_message_queue(Ctr(), 1), BVT_OK);
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), &MessageLog::Callback, &m_log), BVT_OK);

    ASSERT_EQ(bvt_controller_connect(Ctr(), 0), BVT_OK);
    // Connection changes merged into one; then 3, 5, 4 whatever order they came in.
    EXPECT_EQ(TakeAll(Ctr()), (std::vector<int>{1, 3, 5, 4}));

    // Two asynchronous commands end before the caller looks: one message 0,
    // with the later command.
    bvt_handle c1 = nullptr, c2 = nullptr;
    ASSERT_EQ(bvt_controller_begin_connect(Ctr(), 0, &c1), BVT_OK);
    ASSERT_EQ(bvt_controller_begin_connect(Ctr(), 0, &c2), BVT_OK);
    ASSERT_TRUE(m_log.WaitCount(BVT_CTR_MSG_COMMAND_FINISHED, 2));
    bvt_controller_msg code = -1;
    const void* data = nullptr;
    bvt_bool found = 0;
    ASSERT_EQ(bvt_controller_get_message(Ctr(), &code, &data, &found), BVT_OK);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(code, BVT_CTR_MSG_COMMAND_FINISHED);
    EXPECT_EQ(data, c2);
    ASSERT_EQ(bvt_controller_get_message(Ctr(), &code, &data, &found), BVT_OK);
    EXPECT_EQ(found, 0);

    // The pointer rules, and a flush that drops what is pending (here
    // messages 0 and 1 of a disconnect).
    bvt_close_handle(c1);
    ASSERT_EQ(bvt_controller_begin_disconnect(Ctr(), &c1), BVT_OK);
    ASSERT_TRUE(m_log.WaitCount(BVT_CTR_MSG_COMMAND_FINISHED, 3));
    EXPECT_EQ(bvt_controller_get_message(Ctr(), &code, &data, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_get_message(Ctr(), nullptr, &data, &found), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_get_message(Ctr(), &code, nullptr, &found), BVT_E_POINTER);
    found = 1;
    EXPECT_EQ(bvt_controller_get_message(Ctr(), nullptr, nullptr, &found), BVT_OK);
    EXPECT_EQ(found, 0);
    EXPECT_TRUE(TakeAll(Ctr()).empty());
    bvt_close_handle(c1);
    bvt_close_handle(c2);
}

// The command of message 0 stays referenced by the controller handle after
// get-message has found nothing more, until a newer one replaces it or the
// queue is flushed: a caller that closed its own handle may still use it.
TEST_F(DeviceTest, LastFinishedCommandIsKeptUntilReplacedOrFlushed)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(bvt_controller_enable_message_queue(Ctr(), 1), BVT_OK);
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), &MessageLog::Callback, &m_log), BVT_OK);
    // References held besides the caller's own (the worker lets go of its
    // own just after the notice, hence the waits).
    auto kept = [](bvt_handle cmd) {
        auto* h = static_cast<CBVTHandle*>(cmd);
        const uint64_t n = h->AddRef();
        h->Release();
        return n - 2;
    };
    bvt_handle first = nullptr, second = nullptr;
    ASSERT_EQ(bvt_controller_begin_connect(Ctr(), 0, &first), BVT_OK);
    ASSERT_TRUE(m_log.WaitCount(BVT_CTR_MSG_COMMAND_FINISHED, 1));
    EXPECT_EQ(TakeAll(Ctr()), (std::vector<int>{0}));
    EXPECT_TRUE(TakeAll(Ctr()).empty());
    EXPECT_TRUE(WaitUntil([&] { return kept(first) == 1; }, kHangLimit));

    ASSERT_EQ(bvt_controller_begin_connect(Ctr(), 0, &second), BVT_OK);
    ASSERT_TRUE(m_log.WaitCount(BVT_CTR_MSG_COMMAND_FINISHED, 2));
    EXPECT_EQ(kept(first), 0u);  // replaced
    EXPECT_TRUE(WaitUntil([&] { return kept(second) == 1; }, kHangLimit));
    bvt_bool found = 1;
    ASSERT_EQ(bvt_controller_get_message(Ctr(), nullptr, nullptr, &found), BVT_OK);
    EXPECT_EQ(kept(second), 0u);  // flushed
    bvt_close_handle(first);
    bvt_close_handle(second);
}

// The last bvt_cleanup destroys the controller and converter handles left
// open, and with them their hold on the last finished command: only the
// caller's own reference to each command is left, so closing it (which needs
// the library started) frees it.
TEST_F(DeviceTest, CleanupLetsGoOfTheLastFinishedCommands)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    MessageLog cvtLog;
    ASSERT_EQ(bvt_controller_enable_message_queue(Ctr(), 1), BVT_OK);
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), &MessageLog::Callback, &m_log), BVT_OK);
    ASSERT_EQ(bvt_converter_enable_message_queue(Cvt(), 1), BVT_OK);
    ASSERT_EQ(bvt_converter_set_message_callback(Cvt(), &MessageLog::Callback, &cvtLog), BVT_OK);
    // References held besides the caller's own.
    auto kept = [](bvt_handle cmd) {
        auto* h = static_cast<CBVTHandle*>(cmd);
        const uint64_t n = h->AddRef();
        h->Release();
        return n - 2;
    };
    bvt_handle ctrCmd = nullptr, cvtCmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_keys(Ctr(), 0, 0, 6, &ctrCmd), BVT_OK);
    ASSERT_EQ(bvt_converter_begin_connect(Cvt(), 0, &cvtCmd), BVT_OK);
    ASSERT_TRUE(m_log.WaitCount(BVT_CTR_MSG_COMMAND_FINISHED, 1));
    ASSERT_TRUE(cvtLog.WaitCount(BVT_CVT_MSG_COMMAND_FINISHED, 1));
    EXPECT_EQ(CommandStatus(ctrCmd), BVT_OK);
    EXPECT_EQ(CommandStatus(cvtCmd), BVT_OK);
    // Each handle holds its command once the worker has let go of its own.
    ASSERT_TRUE(WaitUntil([&] { return kept(ctrCmd) == 1 && kept(cvtCmd) == 1; }, kHangLimit));

    // Both handles are left for bvt_cleanup to destroy.
    m_ctrHandles.clear();
    m_cvtHandles.clear();
    ASSERT_EQ(bvt_cleanup(), BVT_OK);
    EXPECT_EQ(kept(ctrCmd), 0u);
    EXPECT_EQ(kept(cvtCmd), 0u);
    ASSERT_EQ(bvt_init(BVT_VERSION), BVT_OK);
    EXPECT_EQ(bvt_close_handle(ctrCmd), BVT_OK);
    EXPECT_EQ(bvt_close_handle(cvtCmd), BVT_OK);
}

// A cancelled asynchronous command raises neither message 0 nor a callback;
// with the queue off the callback still fires but nothing is kept.
TEST_F(DeviceTest, CancelledCommandGivesNoMessageAndQueueOffKeepsNothing)
{
    CtrEmuConfig cfg;
    cfg.requestTimeout = 300;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    ASSERT_EQ(bvt_controller_enable_message_queue(Ctr(), 1), BVT_OK);
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), &MessageLog::Callback, &m_log), BVT_OK);

    // A controller that is not on the line keeps the worker busy while the
    // command behind it is cancelled.
    bvt_handle absent = OpenController(BVT_CTR_MODEL_Q4T_NET, 4444);
    bvt_handle slow = nullptr, cancelled = nullptr;
    ASSERT_EQ(bvt_controller_begin_connect(absent, 0, &slow), BVT_OK);
    ASSERT_EQ(bvt_controller_begin_connect(Ctr(), 1, &cancelled), BVT_OK);
    ASSERT_EQ(bvt_command_cancel(cancelled), BVT_OK);
    // A blocking command behind both returns after the worker has ended them.
    ASSERT_EQ(bvt_controller_disconnect(absent), BVT_OK);
    EXPECT_NE(CommandStatus(slow), BVT_OK);
    EXPECT_EQ(CommandStatus(cancelled), BVT_E_ABORT);
    EXPECT_EQ(m_log.Count(BVT_CTR_MSG_COMMAND_FINISHED), 0u);
    EXPECT_TRUE(TakeAll(Ctr()).empty());
    EXPECT_EQ(Status(Ctr()), BVT_CONNECTED);  // the reconnect never ran
    bvt_close_handle(slow);
    bvt_close_handle(cancelled);

    ASSERT_EQ(bvt_controller_enable_message_queue(Ctr(), 0), BVT_OK);
    ASSERT_EQ(bvt_controller_disconnect(Ctr()), BVT_OK);
    EXPECT_EQ(m_log.Count(BVT_CTR_MSG_CONNECTION_CHANGED), 1u);
    EXPECT_TRUE(TakeAll(Ctr()).empty());
}

// ------------------------------------------------------------ options

TEST_F(DeviceTest, OptionsBelongToTheController)
{
    CtrEmuConfig cfg;
    cfg.openController = false;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    bvt_handle a = nullptr, b = nullptr, other = nullptr;
    ASSERT_EQ(bvt_converter_get_controller(Cvt(), BVT_CTR_MODEL_Q4T_NET, 1000, &a), BVT_OK);
    m_ctrHandles.push_back(a);
    bvt_controller_options o{};
    ASSERT_EQ(bvt_controller_get_options(a, &o), BVT_OK);
    EXPECT_EQ(o.auto_sync_clock, 0);
    EXPECT_EQ(o.clock_poll_period, 3000u);
    EXPECT_EQ(o.extask_poll_period, BVT_NO_LIMIT);

    ASSERT_EQ(bvt_converter_get_controller(Cvt(), BVT_CTR_MODEL_Q4T_NET, 1000, &b), BVT_OK);
    m_ctrHandles.push_back(b);
    ASSERT_EQ(bvt_converter_get_controller(Cvt(), BVT_CTR_MODEL_Q4T_NET, 1001, &other), BVT_OK);
    m_ctrHandles.push_back(other);
    SetCtrOptions(a, true, 1234, 333);
    ASSERT_EQ(bvt_controller_get_options(b, &o), BVT_OK);
    EXPECT_EQ(o.auto_sync_clock, 1);
    EXPECT_EQ(o.clock_poll_period, 1234u);
    EXPECT_EQ(o.extask_poll_period, 333u);
    ASSERT_EQ(bvt_controller_get_options(other, &o), BVT_OK);
    EXPECT_EQ(o.clock_poll_period, 3000u);

    // They outlive the handle that set them while another one is open...
    Close(a);
    ASSERT_EQ(bvt_controller_get_options(b, &o), BVT_OK);
    EXPECT_EQ(o.clock_poll_period, 1234u);
    // ... and go with the last one.
    Close(b);
    ASSERT_EQ(bvt_converter_get_controller(Cvt(), BVT_CTR_MODEL_Q4T_NET, 1000, &a), BVT_OK);
    m_ctrHandles.push_back(a);
    ASSERT_EQ(bvt_controller_get_options(a, &o), BVT_OK);
    EXPECT_EQ(o.clock_poll_period, 3000u);
}

// ------------------------------------------------------------ clock poll

struct DriftCase
{
    int offset;        // controller clock minus computer clock, s
    size_t outOfSync;  // messages 3 expected
};

class ClockDriftTest : public DeviceTest, public ::testing::WithParamInterface<DriftCase>
{};

// The tolerance is 5 s. A poll may see the controller's second tick over
// before the computer's, so the cases stay clear of that: +5 reads 5 or 4,
// -6 reads -6 or -7.
TEST_P(ClockDriftTest, OutOfSyncIsReportedOnce)
{
    CtrEmuConfig cfg;
    cfg.connectController = false;
    cfg.quietPolls = false;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    EmuCtr().SetClockOffset(std::chrono::seconds(GetParam().offset));
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), &MessageLog::Callback, &m_log), BVT_OK);
    SetCtrOptions(Ctr(), false, 50, BVT_NO_LIMIT);
    ASSERT_EQ(bvt_controller_connect(Ctr(), 0), BVT_OK);
    ASSERT_TRUE(WaitUntil([&] { return ClockReads() >= 5; }, kHangLimit));
    EXPECT_EQ(m_log.Count(BVT_CTR_MSG_CLOCK_OUT_OF_SYNC), GetParam().outOfSync);
    // The first reading differs from the empty cache (but for a clock in
    // step with event pointers at 0); a clock that moves on with the
    // computer's (at most a second apart) and still event pointers are no news.
    EXPECT_EQ(m_log.Count(BVT_CTR_MSG_RTC_CHANGED), GetParam().offset != 0 ? 1u : 0u);
    int64_t diff = RtcCache(Ctr()).clock_difference;
    EXPECT_LE(std::llabs(diff - GetParam().offset), 1) << diff;
    EXPECT_TRUE(EmuCtr().HostWrites().empty());
}

INSTANTIATE_TEST_SUITE_P(Offsets, ClockDriftTest,
                         ::testing::Values(DriftCase{5, 0}, DriftCase{-6, 1}, DriftCase{7, 1}, DriftCase{0, 0}),
                         [](const ::testing::TestParamInfo<DriftCase>& i) {
                             int o = i.param.offset;
                             return (o < 0 ? "Minus" : "Plus") + std::to_string(std::abs(o));
                         });

TEST_F(DeviceTest, ClockWithoutValidDateIsOutOfSync)
{
    CtrEmuConfig cfg;
    cfg.connectController = false;
    cfg.quietPolls = false;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    // Seconds, minutes, hours, weekday, day, month 0, year (BCD).
    EmuCtr().SetClockRaw({0x00, 0x00, 0x12, 0x01, 0x15, 0x00, 0x24});
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), &MessageLog::Callback, &m_log), BVT_OK);
    SetCtrOptions(Ctr(), false, 600000, BVT_NO_LIMIT);
    ASSERT_EQ(bvt_controller_connect(Ctr(), 0), BVT_OK);
    EXPECT_EQ(m_log.Count(BVT_CTR_MSG_CLOCK_OUT_OF_SYNC), 1u);
    EXPECT_EQ(RtcCache(Ctr()).clock_difference, INT64_MAX);
}

TEST_F(DeviceTest, AutomaticSyncWritesTheClock)
{
    CtrEmuConfig cfg;
    cfg.connectController = false;
    cfg.quietPolls = false;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    EmuCtr().SetClockOffset(std::chrono::seconds(3600));
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), &MessageLog::Callback, &m_log), BVT_OK);
    SetCtrOptions(Ctr(), true, 50, BVT_NO_LIMIT);
    ASSERT_EQ(bvt_controller_connect(Ctr(), 0), BVT_OK);
    ASSERT_TRUE(WaitUntil([&] { return ClockReads() >= 3; }, kHangLimit));

    auto writes = EmuCtr().HostWrites();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front().area, 0xD0);
    EXPECT_LE(std::llabs(EmuCtr().ClockOffset().count()), 1);
    EXPECT_EQ(m_log.Count(BVT_CTR_MSG_CLOCK_OUT_OF_SYNC), 0u);
    EXPECT_LE(std::llabs(RtcCache(Ctr()).clock_difference), 1);
}

// Without a readable local time there is nothing right to write: the clock
// is left alone and reported out of sync.
TEST_F(DeviceTest, AutomaticSyncSkipsTheWriteWithoutLocalTime)
{
    CtrEmuConfig cfg;
    cfg.connectController = false;
    cfg.quietPolls = false;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    EmuCtr().SetClockOffset(std::chrono::seconds(3600));
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), &MessageLog::Callback, &m_log), BVT_OK);
    SetCtrOptions(Ctr(), true, 600000, BVT_NO_LIMIT);
    struct Restore
    {
        ~Restore() { CController::s_pfnGetPcTime = &CController::GetPcTime; }
    } restore;
    CController::s_pfnGetPcTime = +[](bvt_controller_time*) { return false; };
    ASSERT_EQ(bvt_controller_connect(Ctr(), 0), BVT_OK);
    EXPECT_EQ(ClockReads(), 1u);
    EXPECT_TRUE(EmuCtr().HostWrites().empty());
    EXPECT_EQ(m_log.Count(BVT_CTR_MSG_CLOCK_OUT_OF_SYNC), 1u);
}

// A poll that fails otherwise than by silence drops the connection; a
// controller that was connected on request is connected again by the
// periodic work.
TEST_F(DeviceTest, RefusedPollDisconnectsAndPeriodicWorkReconnects)
{
    CtrEmuConfig cfg;
    cfg.connectController = false;
    cfg.quietPolls = false;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    SetCtrOptions(Ctr(), false, 50, BVT_NO_LIMIT);
    ASSERT_EQ(bvt_controller_connect(Ctr(), 0), BVT_OK);
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), &MessageLog::Callback, &m_log), BVT_OK);

    EmuCtr().SetFault({line::FaultKind::Refuse, 1, 2});
    ASSERT_TRUE(WaitUntil([&] { return Status(Ctr()) == BVT_DISCONNECTED; }, kHangLimit));
    ASSERT_TRUE(WaitUntil([&] { return Status(Ctr()) == BVT_CONNECTED; }, kHangLimit));
    // Disconnected, connecting, connected. The worker reports a change just
    // after making it, so the last report may still be on its way.
    EXPECT_TRUE(m_log.WaitCount(BVT_CTR_MSG_CONNECTION_CHANGED, 3));
    EXPECT_EQ(m_log.Count(BVT_CTR_MSG_CONNECTION_CHANGED), 3u);
}

// ------------------------------------------------------------ extended state

TEST_F(DeviceTest, ExtendedStatePollReportsChanges)
{
    CtrEmuConfig cfg;
    cfg.connectController = false;
    cfg.quietPolls = false;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), &MessageLog::Callback, &m_log), BVT_OK);
    SetCtrOptions(Ctr(), false, BVT_NO_LIMIT, 50);
    ASSERT_EQ(bvt_controller_connect(Ctr(), 0), BVT_OK);
    // The first reading differs from the empty cache.
    EXPECT_EQ(m_log.Count(BVT_CTR_MSG_EXTASK_CHANGED), 1u);
    size_t asks = ExtAsks();
    ASSERT_TRUE(WaitUntil([&] { return ExtAsks() >= asks + 3; }, kHangLimit));
    EXPECT_EQ(m_log.Count(BVT_CTR_MSG_EXTASK_CHANGED), 1u);
    EXPECT_EQ(ClockReads(), 0u);

    line::ControllerState st = EmuCtr().State();
    st.extState ^= 0x01;  // the door opens
    EmuCtr().SetState(st);
    EXPECT_TRUE(m_log.WaitCount(BVT_CTR_MSG_EXTASK_CHANGED, 2));
}

// ------------------------------------------------------------ threads

struct BlockingProbe
{
    bvt_handle ctr = nullptr;
    bvt_handle cvt = nullptr;
    std::atomic<int> connect{-1};
    std::atomic<int> open{-1};
    static void Callback(bvt_controller_msg msg, const void*, void* user)
    {
        auto* self = static_cast<BlockingProbe*>(user);
        if (msg != BVT_CTR_MSG_CONNECTION_CHANGED || self->connect.load() != -1)
            return;
        bvt_handle h = nullptr;
        self->open = bvt_converter_get_controller(self->cvt, BVT_CTR_MODEL_Q4T_NET, 55, &h);
        self->connect = bvt_controller_connect(self->ctr, 0);
    }
};

TEST_F(DeviceTest, BlockingCallFromACallbackGives14)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    BlockingProbe probe;
    probe.ctr = Ctr();
    probe.cvt = Cvt();
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), &BlockingProbe::Callback, &probe), BVT_OK);
    ASSERT_EQ(bvt_controller_disconnect(Ctr()), BVT_OK);
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), nullptr, nullptr), BVT_OK);
    EXPECT_EQ(probe.connect.load(), BVT_E_BLOCKING_IN_HANDLER);
    EXPECT_EQ(probe.open.load(), BVT_E_BLOCKING_IN_HANDLER);
}

// Closing a search, converter or controller handle inside a message callback
// of the thread that serves it is refused with 14, whether it is the last
// handle there (the thread would wait for itself) or not (it would be freed
// while the thread still uses it); it closes normally afterwards.
enum class HandleKind
{
    Search,
    Converter,
    Controller
};

struct CloseCase
{
    const char* name;
    HandleKind kind;
    bool last;
};

struct CloseProbe
{
    bvt_handle handle = nullptr;
    std::atomic<int> status{-1};
    template <class Msg>
    static void Callback(Msg, const void*, void* user)
    {
        auto* self = static_cast<CloseProbe*>(user);
        int none = -1;
        self->status.compare_exchange_strong(none, bvt_close_handle(self->handle));
    }
};

class CloseInCallbackTest : public DeviceTest, public ::testing::WithParamInterface<CloseCase>
{};

INSTANTIATE_TEST_SUITE_P(Handles, CloseInCallbackTest,
                         ::testing::Values(CloseCase{"SearchLast", HandleKind::Search, true},
                                           CloseCase{"SearchNotLast", HandleKind::Search, false},
                                           CloseCase{"ConverterLast", HandleKind::Converter, true},
                                           CloseCase{"ConverterNotLast", HandleKind::Converter, false},
                                           CloseCase{"ControllerLast", HandleKind::Controller, true},
                                           CloseCase{"ControllerNotLast", HandleKind::Controller, false}),
                         [](const ::testing::TestParamInfo<CloseCase>& p) { return std::string(p.param.name); });

TEST_P(CloseInCallbackTest, IsRefusedWith14)
{
    const CloseCase& c = GetParam();
    CloseProbe probe;
    bvt_handle cmd = nullptr;
    bvt_handle other = nullptr;
    switch (c.kind)
    {
    case HandleKind::Search:
        ASSERT_EQ(bvt_get_search(&probe.handle), BVT_OK);
        if (!c.last)
        {
            ASSERT_EQ(bvt_get_search(&other), BVT_OK);
        }
        ASSERT_EQ(bvt_search_set_message_callback(probe.handle, &CloseProbe::Callback<bvt_search_msg>, &probe), BVT_OK);
        // Any command's end is a notice on the discovery thread.
        ASSERT_EQ(bvt_search_begin_open_port(probe.handle, BVT_PORT_SERIAL, "/nonexistent/tty", &cmd), BVT_OK);
        break;
    case HandleKind::Converter:
    {
        CtrEmuConfig cfg;
        cfg.openController = !c.last;
        ASSERT_NO_FATAL_FAILURE(Start(cfg));
        probe.handle = Cvt();
        ASSERT_EQ(bvt_converter_set_message_callback(probe.handle, &CloseProbe::Callback<bvt_converter_msg>, &probe),
                  BVT_OK);
        ASSERT_EQ(bvt_converter_begin_connect(probe.handle, 0, &cmd), BVT_OK);
        break;
    }
    case HandleKind::Controller:
        ASSERT_NO_FATAL_FAILURE(Start());
        probe.handle = Ctr();
        if (c.last)
            Close(Cvt());
        ASSERT_EQ(bvt_controller_set_message_callback(probe.handle, &CloseProbe::Callback<bvt_controller_msg>, &probe),
                  BVT_OK);
        ASSERT_EQ(bvt_controller_begin_connect(probe.handle, 0, &cmd), BVT_OK);
        break;
    }
    ASSERT_TRUE(WaitUntil([&] { return probe.status.load() != -1; }, kHangLimit));
    EXPECT_EQ(probe.status.load(), BVT_E_BLOCKING_IN_HANDLER);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
    if (c.kind == HandleKind::Search)
    {
        EXPECT_EQ(bvt_close_handle(probe.handle), BVT_OK);
        if (other)
        {
            EXPECT_EQ(bvt_close_handle(other), BVT_OK);
        }
    }
    // Fixture handles close in TearDown, from this thread.
}

TEST_F(DeviceTest, ClosingAHandleEndsItsWaitingCommands)
{
    CtrEmuConfig cfg;
    cfg.requestTimeout = 2000;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    EmuCtr().SetFault({line::FaultKind::Silent});
    bvt_handle other = nullptr;
    ASSERT_EQ(bvt_clone_handle(Ctr(), &other), BVT_OK);
    bvt_handle waiting = nullptr, queued = nullptr;
    ASSERT_EQ(bvt_controller_begin_connect(other, 1, &waiting), BVT_OK);
    ASSERT_EQ(bvt_controller_begin_connect(other, 0, &queued), BVT_OK);
    // The reconnect is under way, asking a controller that keeps silent.
    ASSERT_TRUE(WaitUntil([&] { return !Line().Requests().empty(); }, kHangLimit));
    ASSERT_EQ(bvt_close_handle(other), BVT_OK);
    EXPECT_EQ(CommandStatus(waiting), BVT_E_ABORT);
    EXPECT_EQ(CommandStatus(queued), BVT_E_ABORT);
    bvt_close_handle(waiting);
    bvt_close_handle(queued);
    // The fixture's handle of the same controller still works.
    EmuCtr().ClearFault();
    EXPECT_EQ(bvt_controller_connect(Ctr(), 0), BVT_OK);
}

// ------------------------------------------------------------ commands connect first

// A command that talks to the controller on a handle never connected must
// not go out to network address 0 with no capabilities known: the
// controller is connected first, or the command fails with that attempt's
// status.
TEST_F(DeviceTest, CommandBeforeAnyConnectConnectsFirst)
{
    CtrEmuConfig cfg;
    cfg.requestTimeout = 300;
    cfg.connectController = false;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    CBVTController* ctr = CBVTApp::GetControllerByHandle(Ctr());
    constexpr uint32_t kReadClockParams = 28;

    EmuCtr().SetFault({line::FaultKind::Silent});
    bvt_status st = ctr->ExecBlockCmd(kReadClockParams);
    EXPECT_TRUE(st == BVT_E_REQUEST_TIMEOUT || st == BVT_E_NO_CONTROLLER) << st;
    EXPECT_EQ(Status(Ctr()), BVT_DISCONNECTED);

    EmuCtr().ClearFault();
    Line().ClearRequests();
    ctr->ExecBlockCmd(kReadClockParams);
    EXPECT_EQ(Status(Ctr()), BVT_CONNECTED);
    EXPECT_EQ(Info(Ctr()).address, 2);
    for (const auto& r : Line().Requests())
        EXPECT_FALSE(r.request.channel < 32 && r.request.address == 0)
            << "request " << int(r.request.command) << " to address 0";
}

}  // namespace
