// The event monitor against the real library and an emulated controller:
// events injected through the emulator's control commands while the monitor
// is open show on top within two clock periods, with their keys and the last
// key; the door buttons reach the controller; a failing read is retried on
// the window's own timer and shown once.
#include <gtest/gtest.h>

#include "BvtTexts.h"
#include "GuiEmuFixture.h"
#include "MonitorDialog.h"
#include "emu/ControlCommands.h"

#include <atomic>
#include <memory>

namespace {

using namespace guitest;
namespace line = emu::line;

using Rows = std::vector<std::vector<std::string>>;
using Row = std::vector<std::string>;

// The library's clock check period on the monitored controller.
constexpr std::chrono::milliseconds kClock{1000};

// Refuses the next event read once a clock notice has been raised: the
// fixture's own handle hears the notice on the worker thread before the
// monitor's read can be queued.
struct SRefuseNextRead
{
    line::EmulatedController* controller = nullptr;
    std::atomic<int> armed{0};

    static void Callback(bvt_controller_msg msg, const void*, void* user)
    {
        auto* self = static_cast<SRefuseNextRead*>(user);
        if (msg == BVT_CTR_MSG_RTC_CHANGED && self->armed.exchange(0) > 0)
            self->controller->SetFault({line::FaultKind::Refuse, 1, 2});
    }
};

class MonitorWindowTest : public GuiEmuFixture
{
protected:
    void StartMonitored()
    {
        auto cfg = line::ControllerConfig::ForModel(3, 1000, 2);
        cfg.bankSize = 8192;  // a ring of 1024 events
        cfg.caps = 0;
        ctremu::CtrEmuConfig ecfg;
        ecfg.controllers = {cfg};
        ASSERT_NO_FATAL_FAILURE(Start(ecfg));
        SetCtrOptions(Ctr(), false, static_cast<std::uint32_t>(kClock.count()), 0xFFFFFFFF);
        m_Commands = std::make_unique<emu::ControlCommands>(m_line);
    }

    // One command of the emulator's control channel.
    void Do(const std::string& command)
    {
        const std::string reply = m_Commands->Execute(command);
        ASSERT_EQ(reply.substr(0, 2), "ok") << command << ": " << reply;
    }

    // Made and filled as the controller window does it, on a handle of its
    // own, and shown.
    CMonitorDialog& Open()
    {
        auto& w = MakeWindow<CMonitorDialog>();
        bvt::CController owner(CloneCtr());
        w.Init(owner);
        EXPECT_TRUE(ShowAndWait(w));
        return w;
    }

    // Reads of the event ring, and of the clock block, that the line saw.
    std::size_t Reads(std::uint8_t bank, std::uint8_t area)
    {
        std::size_t n = 0;
        for (const line::RequestRecord& r : Line().Requests())
            n += r.request.command == 2 && r.request.data.size() >= 2 && r.request.data[0] == bank &&
                 r.request.data[1] == area;
        return n;
    }
    std::size_t EventReads() { return Reads(2, line::kAreaMain); }
    std::string EmuPort() { return "127.0.0.1:" + std::to_string(EmuCvt().TcpServerPort()); }
    std::size_t ClockReads() { return Reads(0, line::kAreaClock); }

    static Row Columns(const Row& row, std::initializer_list<std::size_t> which)
    {
        Row out;
        for (std::size_t i : which)
            out.push_back(row.at(i));
        return out;
    }

    std::unique_ptr<emu::ControlCommands> m_Commands;
    SRefuseNextRead m_Refuse;
};

// Events recorded while the monitor is open appear on top, newest first,
// across the ring's end, each within two clock periods; passages with their
// keys; the last key beside the list. Events from before the opening never
// show. "Очистить" empties the list and the next event goes on numbering.
TEST_F(MonitorWindowTest, InjectedEventsAppearOnTopWithTheLastKey)
{
    ASSERT_NO_FATAL_FAILURE(StartMonitored());
    EmuCtr().SetEventPointers(1021 * 8, 1021 * 8);
    ASSERT_NO_FATAL_FAILURE(Do("event 1000 20"));  // at 1021, before the opening
    ASSERT_NO_FATAL_FAILURE(Do("key 1000 0 3 39307B030201 0 255 0"));

    CMonitorDialog& w = Open();
    EXPECT_EQ(w.get_title(), "Монитор событий");
    EXPECT_EQ(w.NextIdx(), 1022);
    EXPECT_EQ(w.List()->get_n_items(), 0u);
    // The controller reports no last key: the all-zero number.
    EXPECT_EQ(w.LastKeyLabel().get_text(), "00 00 00 00 00 00");
    EXPECT_NE(FindLabel(w, "Последний ключ:"), nullptr);
    for (const char* b : {"Очистить", "Открыть для входа", "Открыть для выхода"})
        EXPECT_TRUE(IsReachable(*FindButton(w, b))) << b;

    ASSERT_NO_FATAL_FAILURE(Do("passage 1000 0 3 in"));  // 1022
    ASSERT_NO_FATAL_FAILURE(Do("last-key 1000 39307B030201"));
    ASSERT_TRUE(RunUntil([&] { return w.List()->get_n_items() == 1; }, 2 * kClock));
    ASSERT_NO_FATAL_FAILURE(Do("event 1000 20"));                // 1023
    ASSERT_NO_FATAL_FAILURE(Do("key-event 1000 010203040506"));  // 0
    ASSERT_NO_FATAL_FAILURE(Do("passage 1000 0 -1 out"));        // 1
    ASSERT_TRUE(RunUntil([&] { return w.List()->get_n_items() == 4; }, 2 * kClock));
    ASSERT_TRUE(WaitForFrame(w));

    EXPECT_EQ(w.LastKeyLabel().get_text(), "01 02 03 7B 30 39");
    const Rows rows = ColumnViewRows(w.View());
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(Columns(rows[0], {0, 2, 3, 4, 5}), (Row{"1", "Ключ найден, дверь открыта", "Выход", "", ""}));
    EXPECT_EQ(rows[1], (Row{"0", "", "Номер ключа", "", "06 05 04 03 02 01", ""}));
    EXPECT_EQ(Columns(rows[2], {0, 2, 3, 4, 5}), (Row{"1023", "Перезагрузка контроллера", "", "", ""}));
    EXPECT_EQ(Columns(rows[3], {0, 2, 3, 4, 5}),
              (Row{"1022", "Ключ найден, дверь открыта", "Вход", "01 02 03 7B 30 39", "Позиция ключа 3 (банк 0)"}));
    for (std::size_t i : {0u, 2u, 3u})
        EXPECT_EQ(rows[i][1].size(), std::string("01-01-2024 00:00:00").size()) << rows[i][1];
    EXPECT_EQ(w.NextIdx(), 2);
    Screenshot(w, "live-events");

    ASSERT_TRUE(Click(w, "Очистить"));
    EXPECT_EQ(w.List()->get_n_items(), 0u);
    ASSERT_NO_FATAL_FAILURE(Do("passage 1000 0 3 out"));  // 2
    ASSERT_TRUE(RunUntil([&] { return w.List()->get_n_items() == 1; }, 2 * kClock));
    EXPECT_EQ(w.List()->get_item(0)->m_Index, 2u);
}

TEST_F(MonitorWindowTest, DoorButtonsReachTheController)
{
    ASSERT_NO_FATAL_FAILURE(StartMonitored());
    CMonitorDialog& w = Open();
    ASSERT_TRUE(Click(w, "Открыть для входа"));
    EXPECT_EQ(EmuCtr().State().doorOpens, 1u);
    EXPECT_EQ(EmuCtr().State().exitOpens, 0u);
    ASSERT_TRUE(Click(w, "Открыть для выхода"));
    EXPECT_EQ(EmuCtr().State().doorOpens, 2u);
    EXPECT_EQ(EmuCtr().State().exitOpens, 1u);
    EXPECT_EQ(w.MessageBox(), nullptr);
}

// A read the controller refuses is shown once, naming what failed, the
// controller and why. It is tried again on the window's own timer, so its
// events come although no clock notice follows (a quiet controller sends
// none); a retry that fails again shows nothing more.
TEST_F(MonitorWindowTest, FailingReadIsRetriedOnTheWindowsTimerAndShownOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartMonitored());
    m_Refuse.controller = &EmuCtr();
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), &SRefuseNextRead::Callback, &m_Refuse), BVT_OK);
    CMonitorDialog& w = Open();

    m_Refuse.armed = 1;
    const std::size_t reads = EventReads();
    ASSERT_NO_FATAL_FAILURE(Do("event 1000 20"));
    ASSERT_TRUE(RunUntil([&] { return w.MessageBox() != nullptr; }, 2 * kClock));
    EXPECT_EQ(w.MessageBox()->property_text().get_value().raw(),
              "Не удалось прочитать новые события.\nКонтроллер Q-4T (Net) с/н 1000 (адрес 2) на порту " + EmuPort() +
                  ".\nПричина: контроллер отказался выполнить команду.");
    Screenshot(*w.MessageBox(), "refused");
    EXPECT_EQ(EventReads(), reads + 1);
    EXPECT_EQ(w.List()->get_n_items(), 0u);
    w.MessageBox()->response(Gtk::ResponseType::OK);
    ASSERT_TRUE(RunUntil([&] { return w.MessageBox() == nullptr; }, kHangLimit));

    // No clock notice from now on; the first retry is refused too.
    SetCtrOptions(Ctr(), false, 0xFFFFFFFF, 0xFFFFFFFF);
    EmuCtr().SetFault({line::FaultKind::Refuse, 1, 2});
    const auto retry = std::chrono::milliseconds(CMonitorDialog::kRetryMs);
    ASSERT_TRUE(RunUntil([&] { return EventReads() == reads + 2; }, 2 * retry));
    RunPending();
    EXPECT_EQ(w.MessageBox(), nullptr);
    EXPECT_EQ(w.List()->get_n_items(), 0u);

    // The next retry is answered: the event comes.
    ASSERT_TRUE(RunUntil([&] { return w.List()->get_n_items() == 1; }, 2 * retry));
    EXPECT_EQ(EventReads(), reads + 3);
    EXPECT_EQ(w.MessageBox(), nullptr);
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), nullptr, nullptr), BVT_OK);
}

// An Init again while a read of the earlier handle is in flight drops that
// read: the monitor follows anew instead of waiting for an end that never
// comes.
TEST_F(MonitorWindowTest, InitAgainFollowsAfreshWithoutTheStaleRead)
{
    ASSERT_NO_FATAL_FAILURE(StartMonitored());
    CMonitorDialog& w = Open();
    EmuCtr().SetTurnaround(300ms);
    const std::size_t reads = EventReads();
    ASSERT_NO_FATAL_FAILURE(Do("event 1000 20"));
    ASSERT_TRUE(RunUntil([&] { return EventReads() > reads; }, 2 * kClock));

    bvt::CController owner(CloneCtr());
    w.Init(owner);
    EmuCtr().SetTurnaround(0ms);
    EXPECT_EQ(w.List()->get_n_items(), 0u);
    const std::int64_t next = w.NextIdx();
    ASSERT_NO_FATAL_FAILURE(Do("passage 1000 0 -1 in"));
    ASSERT_TRUE(RunUntil([&] { return w.List()->get_n_items() == 1; }, 3 * kClock));
    EXPECT_EQ(static_cast<std::int64_t>(w.List()->get_item(0)->m_Index), next);
}

}  // namespace
