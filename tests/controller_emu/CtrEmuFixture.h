// The shared fixture of the controller tests: an emulated converter (TCP on
// 127.0.0.1 for the Normal and Advanced formats, a server or, with
// clientMode, a converter that calls in on a listening port of the library;
// a pseudo-terminal for Pelso) with emulated controllers on its line, a converter handle on it and, unless
// asked otherwise, a connected controller handle for the first controller.
//
// Use:
//   class KeysTest : public CtrEmuFixture {};
//   TEST_F(KeysTest, ReadsAKey)
//   {
//       ASSERT_NO_FATAL_FAILURE(Start());              // Normal format, one controller
//       EmuCtr().SetKey(0, 0, {1, 2, 3, 4, 5, 6}, 0, 0xFF);
//       ... bvt_controller_read_keys(Ctr(), ...) ...
//   }
//
// Start() may only be called once per test. Every handle opened through the
// fixture is closed in TearDown, controller handles first, then bvt_cleanup;
// the emulator outlives them. The clock and extended-state polls are off
// unless the configuration keeps them (quietPolls = false), so that what the
// line sees is what the test asked for; the automatic controller scan is off
// unless autoScan is set. The line's request log starts empty when the
// converter is connected (before the controller handle connects).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bvtolva.h"
#include "emu/Converter.h"
#include "emu/line/EmulatedController.h"
#include "emu/line/EmulatedLine.h"
#include "TestSupport.h"

namespace ctremu {

using namespace std::chrono_literals;

// The frame format the emulated converter speaks towards the library.
enum class Format
{
    Normal,
    Advanced,
    Pelso
};

inline const char* FormatName(Format f)
{
    switch (f)
    {
    case Format::Normal: return "Normal";
    case Format::Advanced: return "Advanced";
    case Format::Pelso: return "Pelso";
    }
    return "?";
}

inline const Format kAllFormats[] = {Format::Normal, Format::Advanced, Format::Pelso};

// Records the notices of a controller handle: install with
//   bvt_controller_set_message_callback(h, &MessageLog::Callback, &log);
// The callback runs on the port's worker thread; the log must outlive the
// handle (declare it before the fixture's handles are closed, e.g. as a
// member of the test class).
class MessageLog
{
public:
    static void Callback(bvt_controller_msg msg, const void* /*data*/, void* user)
    {
        auto* self = static_cast<MessageLog*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_codes.push_back(msg);
    }
    std::vector<int> Codes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_codes;
    }
    size_t Count(int code)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<size_t>(std::count(m_codes.begin(), m_codes.end(), code));
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_codes.clear();
    }
    bool WaitCount(int code, size_t n, std::chrono::milliseconds limit = kHangLimit)
    {
        return WaitUntil([&] { return Count(code) >= n; }, limit);
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_codes;
};

struct CtrEmuConfig
{
    Format format = Format::Normal;
    // The controllers on the line; the first one gets the fixture's
    // controller handle.
    std::vector<emu::line::ControllerConfig> controllers = {
        emu::line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, 1000, 2)};
    uint32_t requestTimeout = 1000;  // library options
    uint32_t requestAttempts = 2;
    bool autoScan = false;          // the converter's automatic controller scan
    bool openController = true;     // open a handle for the first controller
    bool connectController = true;  // ... and connect it
    bool quietPolls = true;         // clock and extended-state polls off
    // Normal and Advanced: the converter calls in (client mode) on a
    // listening port of a search handle the fixture holds.
    bool clientMode = false;
    uint32_t baudRate = 0;  // the converter option (0: the library's default)
    // Runs once the emulator listens, before the converter handle connects
    // (faults of the converter's own identification, say).
    std::function<void(emu::Converter&, emu::line::EmulatedLine&)> beforeConnect;
};

class CtrEmuFixture : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(bvt_init(BVT_VERSION), BVT_OK); }

    void TearDown() override
    {
        for (bvt_handle h : m_ctrHandles)
            EXPECT_EQ(bvt_close_handle(h), BVT_OK);
        m_ctrHandles.clear();
        for (bvt_handle h : m_cvtHandles)
            EXPECT_EQ(bvt_close_handle(h), BVT_OK);
        m_cvtHandles.clear();
        EXPECT_EQ(bvt_cleanup(), BVT_OK);
    }

    // Starts the emulator as configured and opens the handles. Call through
    // ASSERT_NO_FATAL_FAILURE.
    void Start(const CtrEmuConfig& cfg = {})
    {
        m_cfg = cfg;
        SetRequestOptions(cfg.requestTimeout, cfg.requestAttempts);

        emu::ConverterConfig cc;
        cc.serial = 4321;
        int optModel = 0;
        switch (cfg.format)
        {
        case Format::Normal:
            cc.model = emu::kModelIp;
            cc.mode = emu::CvtMode::Normal;
            break;
        case Format::Advanced:
            cc.model = emu::kModelQ4tWeb;
            cc.mode = emu::CvtMode::Advanced;
            break;
        case Format::Pelso:
            cc.model = emu::kModelPelso;
            optModel = emu::kModelPelso;  // Pelso converters are known by option only
            break;
        }
        m_line = std::make_shared<emu::line::EmulatedLine>();
        for (const auto& c : cfg.controllers)
            m_line->AddController(c);
        m_emuCvt = std::make_unique<emu::Converter>(cc);
        m_emuCvt->SetControllerLine(m_line);

        bvt_port_type type;
        std::string name;
        if (cfg.format == Format::Pelso)
        {
            type = BVT_PORT_SERIAL;
            name = m_emuCvt->StartPty();
        }
        else if (cfg.clientMode)
        {
            type = BVT_PORT_IP_CLIENT;
            ASSERT_NO_FATAL_FAILURE(name = Listen());
        }
        else
        {
            type = BVT_PORT_IP_SERVER;
            name = "127.0.0.1:" + std::to_string(m_emuCvt->StartTcpServer());
        }
        if (cfg.beforeConnect)
            cfg.beforeConnect(*m_emuCvt, *m_line);
        ASSERT_EQ(bvt_get_converter(type, name.c_str(), &m_cvt), BVT_OK);
        m_cvtHandles.push_back(m_cvt);
        bvt_converter_options o{};
        ASSERT_EQ(bvt_converter_get_options(m_cvt, &o), BVT_OK);
        o.model = optModel;
        if (cfg.baudRate != 0)
            o.baud_rate = cfg.baudRate;
        ASSERT_EQ(bvt_converter_set_options(m_cvt, &o), BVT_OK);
        ASSERT_EQ(bvt_converter_set_auto_scan(m_cvt, cfg.autoScan ? 1 : 0, 1), BVT_OK);
        if (cfg.clientMode)
        {
            // Connected once the converter has called in.
            ASSERT_TRUE(WaitUntil([&] { return bvt_converter_connect(m_cvt, 0) == BVT_OK; }, kHangLimit));
        }
        else
        {
            ASSERT_EQ(bvt_converter_connect(m_cvt, 0), BVT_OK);
        }
        // What the converter's connect probe sent is no controller's business.
        m_line->ClearRequests();

        if (!cfg.openController || cfg.controllers.empty())
            return;
        const auto& first = cfg.controllers.front();
        m_ctr = OpenController(first.model, first.serial);
        ASSERT_NE(m_ctr, nullptr);
        if (cfg.connectController)
        {
            ASSERT_EQ(bvt_controller_connect(m_ctr, 0), BVT_OK);
        }
    }

    // A search handle listening on a free port for client-mode converters,
    // and the emulated converter calling in there; the converter's port name.
    std::string Listen()
    {
        bvt_handle search = nullptr;
        EXPECT_EQ(bvt_get_search(&search), BVT_OK);
        if (!search)
            return {};
        m_cvtHandles.push_back(search);
        bvt_search_options so{};
        EXPECT_EQ(bvt_search_get_options(search, &so), BVT_OK);
        so.converter_types = BVT_CVT_TYPE_IP_CLIENT;
        EXPECT_EQ(bvt_search_set_options(search, &so), BVT_OK);
        const uint16_t port = FreeTcpPort();
        EXPECT_EQ(bvt_search_set_listen_ports(search, &port, 1), BVT_OK);
        // It calls again until the listening port, opened on the search's
        // thread, takes the call.
        m_emuCvt->StartTcpClient(port, "127.0.0.1", 50ms);
        return std::to_string(m_emuCvt->Config().serial) + "@" + std::to_string(port);
    }

    // A controller handle on the fixture's converter, closed in TearDown
    // (nullptr and a failure when it cannot be opened). The polls follow
    // quietPolls.
    bvt_handle OpenController(int model, int serial)
    {
        bvt_handle h = nullptr;
        EXPECT_EQ(bvt_converter_get_controller(m_cvt, model, serial, &h), BVT_OK);
        if (!h)
            return nullptr;
        m_ctrHandles.push_back(h);
        if (m_cfg.quietPolls)
            SetCtrOptions(h, false, 0xFFFFFFFF, 0xFFFFFFFF);
        return h;
    }

    // Closes a handle that the fixture opened, before TearDown.
    void Close(bvt_handle h)
    {
        std::erase(m_ctrHandles, h);
        std::erase(m_cvtHandles, h);
        EXPECT_EQ(bvt_close_handle(h), BVT_OK);
    }

    static void SetRequestOptions(uint32_t timeout, uint32_t attempts)
    {
        bvt_options o{0, timeout, attempts};
        ASSERT_EQ(bvt_set_options(&o), BVT_OK);
    }

    static void SetCtrOptions(bvt_handle h, bool autoSync, uint32_t clockPeriod, uint32_t extAskPeriod)
    {
        bvt_controller_options o{autoSync ? 1 : 0, clockPeriod, extAskPeriod};
        ASSERT_EQ(bvt_controller_set_options(h, &o), BVT_OK);
    }

    static bvt_controller_info Info(bvt_handle h)
    {
        bvt_controller_info info;
        memset(&info, 0xAB, sizeof info);
        EXPECT_EQ(bvt_controller_get_info(h, &info), BVT_OK);
        return info;
    }

    static bvt_connection_status Status(bvt_handle h)
    {
        bvt_connection_status s = -1;
        EXPECT_EQ(bvt_controller_get_connection_status(h, &s), BVT_OK);
        return s;
    }

    // The emulated controller with this serial number (default: the first).
    emu::line::EmulatedController& EmuCtr(int serial = -1)
    {
        if (serial < 0)
            serial = m_cfg.controllers.front().serial;
        emu::line::EmulatedController* c = m_line->BySerial(serial);
        if (!c)
            throw std::runtime_error("no emulated controller " + std::to_string(serial));
        return *c;
    }
    emu::Converter& EmuCvt() { return *m_emuCvt; }
    emu::line::EmulatedLine& Line() { return *m_line; }

    bvt_handle Cvt() const { return m_cvt; }
    bvt_handle Ctr() const { return m_ctr; }

    CtrEmuConfig m_cfg;
    // The emulator lives until after TearDown has closed every handle.
    std::shared_ptr<emu::line::EmulatedLine> m_line;
    std::unique_ptr<emu::Converter> m_emuCvt;
    bvt_handle m_cvt = nullptr;
    bvt_handle m_ctr = nullptr;
    std::vector<bvt_handle> m_ctrHandles;
    std::vector<bvt_handle> m_cvtHandles;
};

}  // namespace ctremu
