// The converter handle and its worker, end to end against emulated converters
// on pseudo-terminals and on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ConverterThreadProbe.h"
#include "bvtolva.h"
#include "core/CBVTApp.h"
#include "link/CBVTConverter.h"
#include "emu/Converter.h"
#include "emu/ConverterServer.h"
#include "emu/line/EmulatedLine.h"
#include "link/codecs/CVoskProto.h"
#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {

// Records the notices of a converter handle's callback, which runs on the
// port's worker thread.
struct Recorder
{
    std::mutex m;
    std::vector<int> codes;
    std::vector<bvt_status> blockingResults;
    bvt_handle handle = nullptr;
    bool tryBlocking = false;

    static void Callback(bvt_converter_msg msg, const void*, void* user)
    {
        auto* self = static_cast<Recorder*>(user);
        bvt_status r = 0;
        if (self->tryBlocking)
            r = bvt_converter_connect(self->handle, 0);
        std::lock_guard<std::mutex> lock(self->m);
        self->codes.push_back(msg);
        if (self->tryBlocking)
            self->blockingResults.push_back(r);
    }
    size_t Count(int code)
    {
        std::lock_guard<std::mutex> lock(m);
        return std::count(codes.begin(), codes.end(), code);
    }
};

class ConverterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(bvt_init(BVT_VERSION), BVT_OK);
        SetRequestOptions(1000, 2);
    }

    void TearDown() override
    {
        for (bvt_handle h : m_handles)
            bvt_close_handle(h);
        m_handles.clear();
        EXPECT_EQ(bvt_cleanup(), BVT_OK);
    }

    static void SetRequestOptions(uint32_t timeout, uint32_t attempts)
    {
        bvt_options o{0, timeout, attempts};
        ASSERT_EQ(bvt_set_options(&o), BVT_OK);
    }

    bvt_handle Open(bvt_port_type type, const std::string& name, int model = 0, bool switchToNormal = false)
    {
        bvt_handle h = nullptr;
        EXPECT_EQ(bvt_get_converter(type, name.c_str(), &h), BVT_OK);
        if (!h)
            return nullptr;
        bvt_converter_options o{};
        EXPECT_EQ(bvt_converter_get_options(h, &o), BVT_OK);
        o.model = model;
        o.switch_to_normal = switchToNormal ? 1 : 0;
        EXPECT_EQ(bvt_converter_set_options(h, &o), BVT_OK);
        m_handles.push_back(h);
        return h;
    }

    void Close(bvt_handle h)
    {
        std::erase(m_handles, h);
        EXPECT_EQ(bvt_close_handle(h), BVT_OK);
    }

    static bvt_converter_info Info(bvt_handle h)
    {
        bvt_converter_info info;
        memset(&info, 0xAB, sizeof(info));
        EXPECT_EQ(bvt_converter_get_info(h, &info), BVT_OK);
        return info;
    }

    static bvt_connection_status Status(bvt_handle h)
    {
        bvt_connection_status s = -1;
        EXPECT_EQ(bvt_converter_get_connection_status(h, &s), BVT_OK);
        return s;
    }

    static std::string TcpName(const emu::Converter& cvt) { return "127.0.0.1:" + std::to_string(cvt.TcpServerPort()); }

    // An emulated IP converter (model 5) serving TCP on 127.0.0.1, in the
    // given mode and with the given fault, and a handle on it. Its line has
    // no controllers, so that connecting in Advanced mode gets the (empty)
    // controller list at once. The emulator lives until the fixture goes,
    // after TearDown has closed the handles.
    bvt_handle StartIpConverter(emu::CvtMode mode = emu::CvtMode::Advanced, std::optional<emu::Fault> fault = {})
    {
        emu::ConverterConfig cfg;
        cfg.model = emu::kModelIp;
        cfg.mode = mode;
        m_cvt = std::make_unique<emu::Converter>(cfg);
        m_cvt->SetControllerLine(std::make_shared<emu::line::EmulatedLine>());
        if (fault)
            m_cvt->SetFault(*fault);
        m_cvt->StartTcpServer();
        return Open(BVT_PORT_IP_SERVER, TcpName(*m_cvt));
    }
    emu::Converter& Cvt() { return *m_cvt; }
    size_t Idents() { return m_cvt->Log().Count(emu::RequestKind::Identification); }

    static emu::Fault IdentFault(emu::FaultKind kind, size_t offset = static_cast<size_t>(-1))
    {
        emu::Fault f;
        f.kind = kind;
        f.target = emu::FaultTarget::Identification;
        f.offset = offset;
        return f;
    }

    std::unique_ptr<emu::Converter> m_cvt;
    // Outlives the handles, which are closed in TearDown: a callback may run
    // until its handle is closed.
    Recorder m_rec;
    std::vector<bvt_handle> m_handles;
};

static_assert(sizeof(bvt_converter_info) == 72, "bvt_converter_info is 72 bytes");
static_assert(offsetof(bvt_converter_info, build_time) == 40);
static_assert(offsetof(bvt_converter_info, info_value) == 56);
static_assert(offsetof(bvt_converter_info, status) == 68);
static_assert(sizeof(bvt_converter_options) == 40, "bvt_converter_options is 40 bytes");

// ------------------------------------------------------------ identification

enum class Link
{
    Pty,
    Tcp
};

struct IdentCase
{
    const char* name;
    Link link;
    int emuModel;
    emu::CvtMode emuMode;
    int optModel;         // converter option 0
    bool switchToNormal;  // converter option 2
    int wantModel;
    int32_t wantSerial;
    int wantMode;
    uint32_t wantBaud;      // the last line speed the converter saw (0: it sees none,
                            // since it reads the speed only when bytes arrive)
    unsigned wantIdents;    // identification requests it saw
    bool wantProbe;         // whether Normal-mode bytes reached its line
    unsigned wantSwitches;  // "r\r" it saw
};

class IdentifyTest : public ConverterTest, public ::testing::WithParamInterface<IdentCase>
{};

TEST_P(IdentifyTest, ConnectsAndDetects)
{
    const IdentCase& c = GetParam();
    emu::ConverterConfig cfg;
    cfg.model = c.emuModel;
    cfg.serial = 4321;
    cfg.mode = c.emuMode;
    emu::Converter cvt(cfg);
    cvt.SetControllerLine(std::make_shared<emu::line::EmulatedLine>());
    bvt_handle h;
    if (c.link == Link::Pty)
        h = Open(BVT_PORT_SERIAL, cvt.StartPty(), c.optModel, c.switchToNormal);
    else
    {
        cvt.StartTcpServer();
        h = Open(BVT_PORT_IP_SERVER, TcpName(cvt), c.optModel, c.switchToNormal);
    }
    ASSERT_NE(h, nullptr);

    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    EXPECT_EQ(Status(h), BVT_CONNECTED);
    bvt_converter_info info = Info(h);
    EXPECT_EQ(info.model, c.wantModel);
    EXPECT_EQ(info.serial_number, c.wantSerial);
    EXPECT_EQ(info.mode, c.wantMode);
    EXPECT_EQ(info.status, BVT_OK);
    if (c.wantSerial != -1)
    {
        EXPECT_EQ(info.firmware_version, cfg.version);
    }

    emu::RequestLog log = cvt.Log();
    if (c.wantBaud != 0)
    {
        EXPECT_EQ(log.baud, c.wantBaud);
    }
    EXPECT_EQ(log.Count(emu::RequestKind::Identification), c.wantIdents);
    // A Normal-mode frame starts with FA; the Advanced controller-list request
    // that connecting in Advanced mode sends does not count as the probe.
    const bool sawNormalFrame = std::find(log.lineBytes.begin(), log.lineBytes.end(), 0xFA) != log.lineBytes.end();
    EXPECT_EQ(sawNormalFrame, c.wantProbe);
    EXPECT_EQ(log.Count(emu::RequestKind::SpeedSwitch), c.wantSwitches);
    if (c.wantIdents > 0)
    {
        // Identification always runs at 230400 before the working speed is set.
        ASSERT_FALSE(log.baudHistory.empty());
        EXPECT_NE(std::find(log.baudHistory.begin(), log.baudHistory.end(), 230400u), log.baudHistory.end());
    }
}

using emu::CvtMode;
INSTANTIATE_TEST_SUITE_P(
    Models, IdentifyTest,
    ::testing::Values(
        IdentCase{"UsbNormal", Link::Pty, 4, CvtMode::Normal, 0, false, 4, 4321, 1, 57600, 1, true, 0},
        IdentCase{"UsbAdvanced", Link::Pty, 4, CvtMode::Advanced, 0, false, 4, 4321, 2, 230400, 1, false, 0},
        // A plain USB converter is not asked who it is: it is known by option.
        IdentCase{"UsbPlain", Link::Pty, 1, CvtMode::Normal, 1, false, 1, -1, 1, 57600, 0, true, 0},
        // Pelso converters get their own speeds and no Normal-mode probe.
        IdentCase{"Pelso", Link::Pty, 2, CvtMode::Normal, 2, false, 2, -1, 1, 0, 0, false, 0},
        IdentCase{"Pelso115", Link::Pty, 3, CvtMode::Normal, 3, false, 3, -1, 1, 0, 0, false, 0},
        IdentCase{"IpNormal", Link::Tcp, 5, CvtMode::Normal, 0, false, 5, 4321, 1, 57600, 1, true, 0},
        IdentCase{"IpAdvanced", Link::Tcp, 7, CvtMode::Advanced, 0, false, 7, 4321, 2, 230400, 1, false, 0},
        IdentCase{"IpAdvancedToNormal", Link::Tcp, 7, CvtMode::Advanced, 0, true, 7, 4321, 1, 57600, 1, true, 1}),
    [](const ::testing::TestParamInfo<IdentCase>& i) { return std::string(i.param.name); });

// Log entries as "context | text"; the callback runs on library threads.
std::mutex g_logMutex;
std::vector<std::string> g_logs;
void CollectLog(bvt_log_level, const char* context, const char* text, void*)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logs.push_back(std::string(context) + " | " + text);
}

// Through a converter server: the greeting, then the converter as if direct.
// The server's access code never reaches the log (the worker's context names
// the port).
TEST_F(ConverterTest, ThroughAConverterServer)
{
    bvt_set_log_level(BVT_LOG_DEBUG);
    bvt_set_log_callback(CollectLog, nullptr);
    emu::ConverterConfig cfg;
    cfg.model = 7;
    cfg.serial = 4321;
    cfg.mode = emu::CvtMode::Advanced;
    emu::Converter cvt(cfg);
    cvt.SetControllerLine(std::make_shared<emu::line::EmulatedLine>());
    emu::ConverterServer server;
    uint16_t port = server.Start();
    server.AddConverter(cvt, 4321, 0xC0DE5EC2);
    const std::string at = "@127.0.0.1:" + std::to_string(port);

    bvt_handle h = Open(BVT_PORT_PROXY, "4321:C0DE5EC2" + at);
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    bvt_converter_info info = Info(h);
    EXPECT_EQ(info.model, 7);
    EXPECT_EQ(info.serial_number, 4321);
    EXPECT_EQ(info.mode, BVT_CVT_MODE_ADVANCED);
    ASSERT_EQ(bvt_converter_disconnect(h), BVT_OK);

    // The server's refusals end the attempt with their own statuses.
    struct
    {
        const char* name;
        std::optional<std::string> reply;
        bvt_status want;
    } refusals[] = {
        {"9999", std::nullopt, BVT_E_PORT_NOT_EXISTS},  // unknown converter: NONE
        {"4321:C0DE5EC2", std::string("BUSY"), BVT_E_PORT_BUSY},
        {"4321:C0DE5EC2", std::string("WHAT"), BVT_E_BAD_RESPONSE},
    };
    for (const auto& r : refusals)
    {
        SCOPED_TRACE(r.name);
        server.SetForcedReply(r.reply);
        bvt_handle other = Open(BVT_PORT_PROXY, r.name + at);
        EXPECT_EQ(bvt_converter_connect(other, 0), r.want);
        EXPECT_EQ(Status(other), BVT_DISCONNECTED);
        Close(other);
    }
    server.SetForcedReply(std::nullopt);
    server.RemoveConverter(4321);

    bvt_set_log_callback(nullptr, nullptr);
    bvt_set_log_level(BVT_LOG_NONE);
    std::lock_guard<std::mutex> lock(g_logMutex);
    EXPECT_TRUE(std::any_of(g_logs.begin(), g_logs.end(),
                            [](const std::string& e) { return e.rfind("Cvt 4321:****@", 0) == 0; }));
    for (const auto& entry : g_logs)
        EXPECT_EQ(entry.find("C0DE5EC2"), std::string::npos) << entry;
    g_logs.clear();
}

// ------------------------------------------------------------ handle basics

TEST_F(ConverterTest, DescriptionBeforeAnyConnection)
{
    bvt_handle h = Open(BVT_PORT_IP_SERVER, "127.0.0.1:1");
    bvt_converter_info info = Info(h);
    EXPECT_EQ(info.port_type, BVT_PORT_IP_SERVER);
    EXPECT_STREQ(info.port_name, "127.0.0.1:1");
    EXPECT_STREQ(info.connection, "");
    EXPECT_EQ(info.model, 0);
    EXPECT_EQ(info.serial_number, -1);
    EXPECT_EQ(info.firmware_version, 0u);
    EXPECT_EQ(info.build_time, 0);
    EXPECT_EQ(info.mode, 0);
    EXPECT_EQ(info.info_value, -1);
    EXPECT_EQ(info.status, BVT_OK);
    EXPECT_EQ(Status(h), BVT_DISCONNECTED);
}

TEST_F(ConverterTest, ArgumentChecks)
{
    bvt_handle h = Open(BVT_PORT_SERIAL, "/dev/null-none");
    bvt_converter_options o{};
    EXPECT_EQ(bvt_converter_set_options(h, nullptr), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_converter_get_options(h, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_converter_get_info(h, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_converter_get_connection_status(h, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_converter_get_auto_scan(h, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_converter_begin_connect(h, 0, nullptr), BVT_E_POINTER);
    bvt_bool found = 1;
    bvt_converter_msg code = 0;
    const void* data = nullptr;
    EXPECT_EQ(bvt_converter_get_message(h, &code, &data, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_converter_get_message(h, nullptr, &data, &found), BVT_E_POINTER);
    EXPECT_EQ(bvt_converter_get_message(h, &code, nullptr, &found), BVT_E_POINTER);
    EXPECT_EQ(bvt_converter_get_message(h, &code, &data, &found), BVT_OK);
    EXPECT_EQ(found, 0);

    // Wrong kinds of handle.
    EXPECT_EQ(bvt_converter_get_options(nullptr, &o), BVT_E_HANDLE);
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_converter_begin_set_auto_scan(h, 1, &cmd), BVT_OK);
    EXPECT_EQ(bvt_converter_get_options(cmd, &o), BVT_E_HANDLE);
    bvt_close_handle(cmd);
}

TEST_F(ConverterTest, OptionsArePerPortAndReconnectPeriodIsShared)
{
    bvt_handle a = Open(BVT_PORT_IP_SERVER, "127.0.0.1:1");
    bvt_handle a2 = Open(BVT_PORT_IP_SERVER, "127.0.0.1:1");
    bvt_handle b = Open(BVT_PORT_IP_SERVER, "127.0.0.1:2");
    bvt_converter_options o{};
    ASSERT_EQ(bvt_converter_get_options(a, &o), BVT_OK);
    EXPECT_EQ(o.model, 0);
    EXPECT_EQ(o.baud_rate, 57600u);
    EXPECT_EQ(o.switch_to_normal, 0);
    EXPECT_EQ(o.reconnect_period, 0xFFFFFFFFu);
    EXPECT_EQ(o.scan_period, 3000u);
    EXPECT_EQ(o.scan_types, 3u);
    EXPECT_EQ(o.scan_method, 0u);
    EXPECT_EQ(o.poll_last_address, 69u);
    EXPECT_EQ(o.poll_timeout, 500u);
    EXPECT_EQ(o.reassign, 0);

    o.baud_rate = 19200;
    o.switch_to_normal = 7;
    o.reconnect_period = 1234;
    o.reassign = -1;
    ASSERT_EQ(bvt_converter_set_options(a, &o), BVT_OK);
    bvt_converter_options r{};
    ASSERT_EQ(bvt_converter_get_options(a2, &r), BVT_OK);
    EXPECT_EQ(r.baud_rate, 19200u);
    EXPECT_EQ(r.switch_to_normal, 1);
    EXPECT_EQ(r.reassign, 1);
    ASSERT_EQ(bvt_converter_get_options(b, &r), BVT_OK);
    EXPECT_EQ(r.baud_rate, 57600u);
    EXPECT_EQ(r.reconnect_period, 1234u);

    // A clone is another handle on the same port.
    bvt_handle c = nullptr;
    ASSERT_EQ(bvt_clone_handle(a, &c), BVT_OK);
    m_handles.push_back(c);
    ASSERT_EQ(bvt_converter_get_options(c, &r), BVT_OK);
    EXPECT_EQ(r.baud_rate, 19200u);
    EXPECT_STREQ(Info(c).port_name, "127.0.0.1:1");
}

TEST_F(ConverterTest, AutoScanSwitch)
{
    bvt_handle h = Open(BVT_PORT_IP_SERVER, "127.0.0.1:1");
    bvt_bool on = 0;
    ASSERT_EQ(bvt_converter_get_auto_scan(h, &on), BVT_OK);
    EXPECT_EQ(on, 1);
    // Unchanged: no command, whatever wait says.
    EXPECT_EQ(bvt_converter_set_auto_scan(h, 1, 1), BVT_OK);
    EXPECT_EQ(bvt_converter_set_auto_scan(h, 0, 1), BVT_OK);
    ASSERT_EQ(bvt_converter_get_auto_scan(h, &on), BVT_OK);
    EXPECT_EQ(on, 0);

    // The asynchronous form always queues and its end raises message 0.
    ASSERT_EQ(bvt_converter_enable_message_queue(h, 1), BVT_OK);
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_converter_begin_set_auto_scan(h, 0, &cmd), BVT_OK);
    bvt_status st = BVT_E_PENDING;
    ASSERT_TRUE(WaitUntil(
        [&] {
            bvt_command_get_status(cmd, &st);
            return st != BVT_E_PENDING;
        },
        kHangLimit));
    EXPECT_EQ(st, BVT_OK);
    bvt_converter_msg code = -1;
    const void* data = nullptr;
    bvt_bool found = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            bvt_converter_get_message(h, &code, &data, &found);
            return found != 0;
        },
        kHangLimit));
    EXPECT_EQ(code, BVT_CVT_MSG_COMMAND_FINISHED);
    EXPECT_EQ(data, cmd);
    bvt_close_handle(cmd);
}

// ---------------------------------------------------- connection and messages

TEST_F(ConverterTest, ConnectDisconnectAndNotices)
{
    bvt_handle h = StartIpConverter();
    bvt_handle h2 = Open(BVT_PORT_IP_SERVER, TcpName(Cvt()));
    Recorder& rec = m_rec;
    rec.handle = h;
    rec.tryBlocking = true;
    ASSERT_EQ(bvt_converter_set_message_callback(h, &Recorder::Callback, &rec), BVT_OK);
    ASSERT_EQ(bvt_converter_enable_message_queue(h2, 1), BVT_OK);

    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    EXPECT_EQ(Status(h2), BVT_CONNECTED);
    // Connecting a connected converter reports the link's state and does nothing.
    ASSERT_EQ(bvt_converter_connect(h2, 0), BVT_OK);
    EXPECT_EQ(Idents(), 1u);

    ASSERT_EQ(bvt_converter_disconnect(h2), BVT_OK);
    EXPECT_EQ(Status(h), BVT_DISCONNECTED);
    EXPECT_TRUE(WaitUntil([&] { return !Cvt().HasTcpLink(); }, kHangLimit));

    // Connecting, connected, disconnected: the callback heard each change and
    // every blocking call it made was refused.
    ASSERT_TRUE(WaitUntil([&] { return rec.Count(BVT_CVT_MSG_CONNECTION_CHANGED) >= 3; }, kHangLimit));
    {
        std::lock_guard<std::mutex> lock(rec.m);
        for (bvt_status r : rec.blockingResults)
            EXPECT_EQ(r, BVT_E_BLOCKING_IN_HANDLER);
    }
    // The queue merges the changes into one pending notice.
    bvt_converter_msg code = -1;
    const void* data = &code;
    bvt_bool found = 0;
    ASSERT_EQ(bvt_converter_get_message(h2, &code, &data, &found), BVT_OK);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(code, BVT_CVT_MSG_CONNECTION_CHANGED);
    EXPECT_EQ(data, nullptr);
    ASSERT_EQ(bvt_converter_get_message(h2, &code, &data, &found), BVT_OK);
    EXPECT_EQ(found, 0);
}

TEST_F(ConverterTest, AsyncConnectRaisesCommandFinished)
{
    bvt_handle h = StartIpConverter();
    ASSERT_EQ(bvt_converter_enable_message_queue(h, 1), BVT_OK);
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_converter_begin_connect(h, 0, &cmd), BVT_OK);
    bvt_status st = BVT_E_PENDING;
    ASSERT_TRUE(WaitUntil(
        [&] {
            bvt_command_get_status(cmd, &st);
            return st != BVT_E_PENDING;
        },
        kHangLimit));
    EXPECT_EQ(st, BVT_OK);
    // Both notices arrive, merged into one each; message 0 carries the command.
    std::vector<int> codes;
    const void* finishedData = nullptr;
    ASSERT_TRUE(WaitUntil(
        [&] {
            bvt_converter_msg code = -1;
            const void* data = nullptr;
            bvt_bool found = 0;
            while (bvt_converter_get_message(h, &code, &data, &found) == BVT_OK && found)
            {
                codes.push_back(code);
                if (code == BVT_CVT_MSG_COMMAND_FINISHED)
                    finishedData = data;
            }
            return std::count(codes.begin(), codes.end(), BVT_CVT_MSG_COMMAND_FINISHED) == 1;
        },
        kHangLimit));
    EXPECT_EQ(finishedData, cmd);
    EXPECT_GE(std::count(codes.begin(), codes.end(), BVT_CVT_MSG_CONNECTION_CHANGED), 1);
    bvt_close_handle(cmd);

    ASSERT_EQ(bvt_converter_begin_disconnect(h, &cmd), BVT_OK);
    ASSERT_TRUE(WaitUntil(
        [&] {
            bvt_command_get_status(cmd, &st);
            return st != BVT_E_PENDING;
        },
        kHangLimit));
    EXPECT_EQ(st, BVT_OK);
    EXPECT_EQ(Status(h), BVT_DISCONNECTED);
    bvt_close_handle(cmd);
}

// ---------------------------------------------------------------- failures

// A converter that fails its identification: the attempt ends with the
// failure's own status, recorded in the handle's information; a network port
// is handed back, and the next attempt succeeds as soon as the converter
// answers (a pseudo-terminal that hung up is gone for good).
struct IdentFailure
{
    const char* name;
    Link link;
    uint32_t timeout;  // request options for the failing attempt
    uint32_t attempts;
    std::optional<emu::FaultKind> fault;  // on the identification reply
    size_t offset;                        // where the fault cuts in
    bool unrecognised;                    // a complete reply (mode line and CR) without a serial number instead
    bvt_status want;
    unsigned wantIdents;  // identification requests seen; 0: not counted
};

class IdentFailureTest : public ConverterTest, public ::testing::WithParamInterface<IdentFailure>
{};

TEST_P(IdentFailureTest, FailsWithItsStatusAndRecovers)
{
    const IdentFailure& c = GetParam();
    SetRequestOptions(c.timeout, c.attempts);
    emu::ConverterConfig cfg;
    cfg.model = c.link == Link::Pty ? 4 : emu::kModelIp;
    emu::Converter cvt(cfg);
    if (c.fault)
        cvt.SetFault(IdentFault(*c.fault, c.offset));
    if (c.unrecognised)
    {
        cvt.SetRawHandler([](const uint8_t* data, size_t size) {
            std::vector<emu::LineReply> replies;
            std::string in(reinterpret_cast<const char*>(data), size);
            if (in.find("\xD0\x98\x0D\x69\x0D") != std::string::npos)
            {
                std::string text = "K620-IP converter\r\nCurrent mode: Normal\r\n";
                replies.push_back({std::vector<uint8_t>(text.begin(), text.end()), 0ms});
            }
            return replies;
        });
    }
    bvt_handle h;
    if (c.link == Link::Pty)
        h = Open(BVT_PORT_SERIAL, cvt.StartPty());
    else
    {
        cvt.StartTcpServer();
        h = Open(BVT_PORT_IP_SERVER, TcpName(cvt));
    }
    EXPECT_EQ(bvt_converter_connect(h, 0), c.want);
    EXPECT_EQ(Status(h), BVT_DISCONNECTED);
    EXPECT_EQ(Info(h).status, c.want);
    if (c.wantIdents != 0)
    {
        EXPECT_EQ(cvt.Log().Count(emu::RequestKind::Identification), c.wantIdents);
    }
    if (c.link != Link::Tcp)
        return;
    EXPECT_TRUE(WaitUntil([&] { return !cvt.HasTcpLink(); }, kHangLimit));

    cvt.ClearFault();
    cvt.SetRawHandler(nullptr);
    SetRequestOptions(1000, 2);
    EXPECT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    EXPECT_EQ(Info(h).serial_number, cfg.serial);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IdentFailureTest,
    ::testing::Values(
        // Silent: every attempt runs out, one request each.
        IdentFailure{"Silent", Link::Tcp, 150, 3, emu::FaultKind::Silence, static_cast<size_t>(-1), false,
                     BVT_E_REQUEST_TIMEOUT, 3},
        IdentFailure{"Unrecognised", Link::Tcp, 300, 2, std::nullopt, 0, true, BVT_E_BAD_RESPONSE, 0},
        // The line goes in the middle of the reply.
        IdentFailure{"LinkLost", Link::Pty, 1000, 2, emu::FaultKind::HangUp, 10, false, BVT_E_CONNECTION_LOST, 0}),
    [](const ::testing::TestParamInfo<IdentFailure>& i) { return std::string(i.param.name); });

TEST_F(ConverterTest, SocketClosedWhileConnectedThenReconnect)
{
    bvt_handle h = StartIpConverter();
    Recorder& rec = m_rec;
    ASSERT_EQ(bvt_converter_set_message_callback(h, &Recorder::Callback, &rec), BVT_OK);
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    size_t changes = rec.Count(BVT_CVT_MSG_CONNECTION_CHANGED);

    Cvt().DropTcpLinks();
    ASSERT_TRUE(WaitUntil([&] { return Status(h) == BVT_DISCONNECTED; }, kHangLimit));
    EXPECT_GT(rec.Count(BVT_CVT_MSG_CONNECTION_CHANGED), changes);

    // With no reconnect period the worker waits to be asked.
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    EXPECT_EQ(Status(h), BVT_CONNECTED);
    EXPECT_EQ(Idents(), 2u);
}

TEST_F(ConverterTest, ReconnectPeriodBringsTheLinkBack)
{
    bvt_handle h = StartIpConverter();
    bvt_converter_options o{};
    ASSERT_EQ(bvt_converter_get_options(h, &o), BVT_OK);
    o.reconnect_period = 50;
    ASSERT_EQ(bvt_converter_set_options(h, &o), BVT_OK);
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);

    Cvt().DropTcpLinks();
    ASSERT_TRUE(WaitUntil([&] { return Idents() >= 2; }, kHangLimit));
    EXPECT_TRUE(WaitUntil([&] { return Status(h) == BVT_CONNECTED; }, kHangLimit));
    o.reconnect_period = 0xFFFFFFFF;
    ASSERT_EQ(bvt_converter_set_options(h, &o), BVT_OK);
}

// With no reconnect period a lost converter is tried again only when asked,
// or at once when discovery finds a converter on its port.
TEST_F(ConverterTest, ConverterFoundOnItsPortReconnectsAtOnce)
{
    bvt_handle h = StartIpConverter();
    const std::string name = TcpName(Cvt());
    Cvt().SetRefuseConnections(true);
    EXPECT_NE(bvt_converter_connect(h, 0), BVT_OK);
    EXPECT_EQ(Status(h), BVT_DISCONNECTED);
    Cvt().SetRefuseConnections(false);

    CConverterThread* worker = CBVTApp::GetConverterByHandle(h)->GetWorker();
    // A converter on another port changes nothing; one on this port brings
    // the wanted connection up.
    CConverterThreadProbe::ConverterFound(worker, BVT_PORT_IP_SERVER, "127.0.0.1:1");
    CConverterThreadProbe::ConverterFound(worker, BVT_PORT_SERIAL, name.c_str());
    CConverterThreadProbe::ConverterFound(worker, BVT_PORT_IP_SERVER, name.c_str());
    EXPECT_TRUE(WaitUntil([&] { return Status(h) == BVT_CONNECTED; }, kHangLimit));
    EXPECT_EQ(Idents(), 1u);
}

// Runs two commands that need no link, one after the other: the worker turn
// that ran the first, and whatever that turn does after its commands, is
// over before the second ends.
void RunTwoTurns(bvt_handle h)
{
    for (int i = 0; i < 2; ++i)
    {
        bvt_handle cmd = nullptr;
        ASSERT_EQ(bvt_converter_begin_set_auto_scan(h, 1, &cmd), BVT_OK);
        bvt_status st = BVT_E_PENDING;
        EXPECT_TRUE(WaitUntil(
            [&] {
                bvt_command_get_status(cmd, &st);
                return st != BVT_E_PENDING;
            },
            kHangLimit));
        bvt_close_handle(cmd);
    }
}

// A connected worker on a server port ignores a converter-found notice for
// its port, and does not keep it either: a link lost later waits for the
// caller, as the reconnect period (never) says.
TEST_F(ConverterTest, ConverterFoundWhileConnectedIsIgnored)
{
    bvt_handle h = StartIpConverter();
    const std::string name = TcpName(Cvt());
    Recorder& rec = m_rec;
    ASSERT_EQ(bvt_converter_set_message_callback(h, &Recorder::Callback, &rec), BVT_OK);
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);

    CConverterThread* worker = CBVTApp::GetConverterByHandle(h)->GetWorker();
    CConverterThreadProbe::ConverterFound(worker, BVT_PORT_IP_SERVER, name.c_str());
    RunTwoTurns(h);
    EXPECT_EQ(Status(h), BVT_CONNECTED);
    EXPECT_EQ(Idents(), 1u);

    const size_t changes = rec.Count(BVT_CVT_MSG_CONNECTION_CHANGED);
    Cvt().DropTcpLinks();
    ASSERT_TRUE(WaitUntil([&] { return rec.Count(BVT_CVT_MSG_CONNECTION_CHANGED) > changes; }, kHangLimit));
    RunTwoTurns(h);
    EXPECT_EQ(Status(h), BVT_DISCONNECTED);
    EXPECT_EQ(Idents(), 1u);
}

TEST_F(ConverterTest, ClosingTheHandleEndsItsWaitingCommand)
{
    // Running the attempts out would end the command with 20, not 6.
    SetRequestOptions(20000, 2);
    bvt_handle h = StartIpConverter(emu::CvtMode::Normal, IdentFault(emu::FaultKind::Silence));
    bvt_handle other = Open(BVT_PORT_IP_SERVER, TcpName(Cvt()));
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_converter_begin_connect(h, 0, &cmd), BVT_OK);
    ASSERT_TRUE(Cvt().WaitFor([](const emu::RequestLog& l) { return l.Count(emu::RequestKind::Identification) >= 1; },
                              kHangLimit));

    Close(h);
    bvt_status st = BVT_E_PENDING;
    ASSERT_EQ(bvt_command_get_status(cmd, &st), BVT_OK);
    EXPECT_EQ(st, BVT_E_ABORT);
    bvt_close_handle(cmd);
    // The worker goes on serving the port's other handle.
    EXPECT_EQ(Status(other), BVT_DISCONNECTED);
}

// The library ends while a command waits for a reply: the worker stops at
// once and the command ends with 6; the handle left open goes with the worker.
TEST_F(ConverterTest, CleanupWhileACommandWaits)
{
    SetRequestOptions(20000, 2);
    bvt_handle h = StartIpConverter(emu::CvtMode::Normal, IdentFault(emu::FaultKind::Silence));
    // The handle goes with the worker: not the fixture's to close.
    std::erase(m_handles, h);
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_converter_begin_connect(h, 0, &cmd), BVT_OK);
    ASSERT_TRUE(Cvt().WaitFor([](const emu::RequestLog& l) { return l.Count(emu::RequestKind::Identification) >= 1; },
                              kHangLimit));

    ASSERT_EQ(bvt_cleanup(), BVT_OK);
    bvt_status st = BVT_E_PENDING;
    EXPECT_EQ(bvt_command_get_status(cmd, &st), BVT_OK);
    EXPECT_EQ(st, BVT_E_ABORT);
    // The command handle outlives the library object; a new one releases it.
    ASSERT_EQ(bvt_init(BVT_VERSION), BVT_OK);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
}

TEST_F(ConverterTest, PortThatCannotBeOpened)
{
    bvt_handle h = Open(BVT_PORT_SERIAL, "/dev/does-not-exist-tty");
    bvt_status st = bvt_converter_connect(h, 0);
    EXPECT_NE(st, BVT_OK);
    EXPECT_EQ(Info(h).status, st);
    EXPECT_EQ(Status(h), BVT_DISCONNECTED);
}

// ------------------------------------------------ client-mode converters

// Whether discovery lists a client-mode converter under this name.
bool ListedAsClient(bvt_handle search, const std::string& name)
{
    size_t count = 0;
    if (bvt_search_get_converter_count(search, &count) != BVT_OK)
        return false;
    for (size_t i = 0; i < count; ++i)
    {
        bvt_converter_info info{};
        if (bvt_search_get_converter_info(search, i, &info) == BVT_OK && info.port_type == BVT_PORT_IP_CLIENT &&
            info.port_name && name == info.port_name)
            return true;
    }
    return false;
}

// A converter in client mode calls in on the test's own listening port. The
// worker borrows the parked connection, gives it back when disconnected, and
// takes the new one whenever the converter calls in again: after dropping its
// link, and while the worker still holds the old one.
TEST_F(ConverterTest, ClientModeConverterThroughTheListeningPort)
{
    bvt_handle search = nullptr;
    ASSERT_EQ(bvt_get_search(&search), BVT_OK);
    m_handles.push_back(search);
    bvt_search_options so{};
    ASSERT_EQ(bvt_search_get_options(search, &so), BVT_OK);
    so.converter_types = BVT_CVT_TYPE_IP_CLIENT;
    ASSERT_EQ(bvt_search_set_options(search, &so), BVT_OK);
    const uint16_t port = FreeTcpPort();
    ASSERT_EQ(bvt_search_set_listen_ports(search, &port, 1), BVT_OK);

    emu::ConverterConfig cfg;
    cfg.model = 5;
    cfg.serial = 4321;
    cfg.mode = emu::CvtMode::Advanced;
    emu::Converter cvt(cfg);
    cvt.SetControllerLine(std::make_shared<emu::line::EmulatedLine>());
    cvt.StartTcpClient(port, "127.0.0.1", 50ms);
    const std::string name = "4321@" + std::to_string(port);
    ASSERT_TRUE(WaitUntil([&] { return ListedAsClient(search, name); }, kHangLimit));
    auto idents = [](const emu::Converter& c) { return c.Log().Count(emu::RequestKind::Identification); };
    EXPECT_EQ(idents(cvt), 1u);  // discovery's

    bvt_handle h = Open(BVT_PORT_IP_CLIENT, name);
    Recorder& rec = m_rec;
    ASSERT_EQ(bvt_converter_set_message_callback(h, &Recorder::Callback, &rec), BVT_OK);
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    bvt_converter_info info = Info(h);
    EXPECT_EQ(info.port_type, BVT_PORT_IP_CLIENT);
    EXPECT_EQ(info.model, 5);
    EXPECT_EQ(info.serial_number, 4321);
    EXPECT_EQ(info.mode, BVT_CVT_MODE_ADVANCED);
    EXPECT_EQ(idents(cvt), 2u);

    // Disconnecting parks the connection again: the converter keeps its link
    // and the next connection takes the same one.
    ASSERT_EQ(bvt_converter_disconnect(h), BVT_OK);
    EXPECT_EQ(Status(h), BVT_DISCONNECTED);
    EXPECT_TRUE(ListedAsClient(search, name));
    ASSERT_EQ(bvt_converter_connect(h, 0), BVT_OK);
    EXPECT_EQ(cvt.Log().peers.size(), 1u);
    EXPECT_EQ(idents(cvt), 3u);

    // The converter drops its link and calls in again 50 ms later: the worker
    // loses the link and, still wanting it, connects again when discovery has
    // the new call (no reconnect period is set).
    const size_t changes = rec.Count(BVT_CVT_MSG_CONNECTION_CHANGED);
    cvt.DropTcpLinks();
    ASSERT_TRUE(WaitUntil([&] { return idents(cvt) >= 5u && Status(h) == BVT_CONNECTED; }, kHangLimit));
    EXPECT_GE(rec.Count(BVT_CVT_MSG_CONNECTION_CHANGED), changes + 2);  // lost, back
    EXPECT_EQ(cvt.Log().peers.size(), 2u);

    // Another call of the same converter while the worker holds the old link
    // (as after a restart the host did not see): the worker drops the old one
    // and takes the new.
    emu::Converter again(cfg);
    again.SetControllerLine(std::make_shared<emu::line::EmulatedLine>());
    again.StartTcpClient(port, "127.0.0.1", -1ms);
    ASSERT_TRUE(WaitUntil([&] { return idents(again) >= 2u; }, kHangLimit));
    EXPECT_TRUE(WaitUntil([&] { return Status(h) == BVT_CONNECTED; }, kHangLimit));
    EXPECT_EQ(Info(h).serial_number, 4321);
    cvt.StopTcpClient();

    ASSERT_EQ(bvt_converter_disconnect(h), BVT_OK);
    const uint16_t none = 0;
    EXPECT_EQ(bvt_search_set_listen_ports(search, &none, 0), BVT_OK);
}

// ------------------------------------------------------------ Pelso converters

// The two Pelso models run their line at their own speed and get only their
// own frames: no identification and no Normal-mode probe, on connecting or
// reconnecting.
TEST_F(ConverterTest, PelsoConvertersRunAtTheirSpeedWithoutTheProbe)
{
    const std::pair<int, uint32_t> models[] = {{2, 256000u}, {3, 115200u}};
    for (auto [model, baud] : models)
    {
        SCOPED_TRACE(model);
        emu::ConverterConfig cfg;
        cfg.model = model;
        emu::Converter cvt(cfg);
        auto line = std::make_shared<emu::line::EmulatedLine>();
        line->AddController(emu::line::ControllerConfig::ForModel(3, 1001, 2));
        cvt.SetControllerLine(line);
        const std::string path = cvt.StartPty();
        CConverterThreadProbe probe(theApp.load(), BVT_PORT_SERIAL, path.c_str());
        probe.SetModel(model);
        for (int round = 0; round < 2; ++round)
        {
            cvt.ClearLog();
            ASSERT_TRUE(probe.Connect());
            auto* proto = dynamic_cast<CVoskProto*>(probe.Proto());
            ASSERT_NE(proto, nullptr);
            // The line only shows its speed once bytes cross it.
            proto->GetCtrInfoByVardekAddr(1001, false);
            const std::vector<uint8_t> request = proto->GetSendBuf();
            ASSERT_TRUE(probe.Request(1000, 2, true));
            EXPECT_EQ(probe.LastError(), BVT_OK);
            const emu::RequestLog log = cvt.Log();
            EXPECT_EQ(log.baud, baud);
            EXPECT_EQ(log.lineBytes, request);
            EXPECT_EQ(log.Count(emu::RequestKind::Identification), 0u);
            probe.worker.Disconnect();
        }
    }
}

}  // namespace
