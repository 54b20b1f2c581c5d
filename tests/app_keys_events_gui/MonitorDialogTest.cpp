// The event monitor against the real library and an emulated controller:
// events injected through the emulator's control commands while the monitor
// is open show on top, with their keys and the last key; the door buttons
// reach the controller; a failing read is retried on the window's own timer
// and shown once. A burst of passages on a line paced as a serial one never
// holds the main loop, the newest row stays in view on top or a list
// scrolled down keeps its place, and a silent controller, at the start or
// while keys are read, holds nothing either.
#include <gtest/gtest.h>

#include "BvtTexts.h"
#include "GuiEmuFixture.h"
#include "MonitorDialog.h"
#include "MyKeyNumber.h"
#include "emu/ControlCommands.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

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

// The largest gap between two beats of a main-loop timer, from Start to
// the last Gap: how long the main loop did not answer.
class CHeartbeat
{
public:
    void Start()
    {
        m_Largest = {};
        m_Last = Clock::now();
        m_Beat = Glib::signal_timeout().connect(
            [this] {
                Beat();
                return true;
            },
            10);
    }
    // Stops, counting the stretch since the last beat too (a main loop held
    // up to the end of the wait would show only there).
    std::chrono::duration<double> Gap()
    {
        Beat();
        m_Beat.disconnect();
        return m_Largest;
    }

private:
    using Clock = std::chrono::steady_clock;
    void Beat()
    {
        const Clock::time_point now = Clock::now();
        m_Largest = std::max<Clock::duration>(m_Largest, now - m_Last);
        m_Last = now;
    }
    Clock::duration m_Largest{};
    Clock::time_point m_Last;
    sigc::connection m_Beat;
};

// The "№" of the row at the top edge of the list's viewport, "" when none.
std::string TopRow(Gtk::ColumnView& view)
{
    for (Gtk::Widget* list : Children(view))
    {
        if (!GTK_IS_LIST_VIEW(list->gobj()))
            continue;
        for (Gtk::Widget* row : Children(*list))
        {
            graphene_point_t in = GRAPHENE_POINT_INIT(0, 0), at;
            if (!row->get_child_visible() || !row->is_visible() ||
                !gtk_widget_compute_point(row->gobj(), list->gobj(), &in, &at))
                continue;
            if (at.y <= 0.5f && at.y + static_cast<float>(row->get_height()) > 0.5f)
                if (Gtk::Label* number = Find<Gtk::Label>(*row))
                    return number->get_text();
        }
    }
    return {};
}

class MonitorWindowTest : public GuiEmuFixture
{
protected:
    // `paced`: the converter paces its line as a serial one, and the library
    // keeps its default request options (3000 ms, 2 attempts).
    void StartMonitored(bool paced = false)
    {
        auto cfg = line::ControllerConfig::ForModel(3, 1000, 2);
        cfg.bankSize = 8192;  // a ring of 1024 events
        cfg.caps = 0;
        ctremu::CtrEmuConfig ecfg;
        ecfg.controllers = {cfg};
        if (paced)
        {
            ecfg.requestTimeout = 3000;
            ecfg.requestAttempts = 2;
            ecfg.beforeConnect = [](emu::Converter& converter, line::EmulatedLine&) { converter.SetPacing(true); };
        }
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
    // own, and shown once it follows.
    CMonitorDialog& Open()
    {
        auto& w = MakeWindow<CMonitorDialog>();
        bvt::CController owner(CloneCtr());
        w.Init(owner);
        EXPECT_TRUE(ShowAndWait(w));
        EXPECT_TRUE(RunUntil([&] { return w.Following(); }, kHangLimit));
        return w;
    }

    // The list holds `count` rows, each with its key when it names one.
    static bool Complete(CMonitorDialog& w, guint count)
    {
        if (w.List()->get_n_items() != count)
            return false;
        for (guint i = 0; i < count; ++i)
            if (!w.List()->get_item(i)->NumberKnown())
                return false;
        return true;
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
// across the ring's end; passages with their keys; the last key beside the
// list. Events from before the opening never show. "Очистить" empties the
// list and the next event goes on numbering.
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
    ASSERT_TRUE(RunUntil([&] { return Complete(w, 1); }, kHangLimit));
    ASSERT_NO_FATAL_FAILURE(Do("event 1000 20"));                // 1023
    ASSERT_NO_FATAL_FAILURE(Do("key-event 1000 010203040506"));  // 0
    ASSERT_NO_FATAL_FAILURE(Do("passage 1000 0 -1 out"));        // 1
    ASSERT_TRUE(RunUntil([&] { return Complete(w, 4); }, kHangLimit));
    ASSERT_TRUE(WaitForFrame(w));

    ASSERT_TRUE(RunUntil([&] { return w.LastKeyLabel().get_text() == "01 02 03 7B 30 39"; }, kHangLimit));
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
    ASSERT_TRUE(RunUntil([&] { return Complete(w, 1); }, kHangLimit));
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
    ASSERT_TRUE(RunUntil([&] { return w.MessageBox() != nullptr; }, kHangLimit));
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
    ASSERT_TRUE(RunUntil([&] { return EventReads() == reads + 2; }, kHangLimit));
    RunPending();
    EXPECT_EQ(w.MessageBox(), nullptr);
    EXPECT_EQ(w.List()->get_n_items(), 0u);

    // The next retry is answered: the event comes.
    ASSERT_TRUE(RunUntil([&] { return w.List()->get_n_items() == 1; }, kHangLimit));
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
    ASSERT_TRUE(RunUntil([&] { return EventReads() > reads; }, kHangLimit));

    bvt::CController owner(CloneCtr());
    w.Init(owner);
    EmuCtr().SetTurnaround(0ms);
    EXPECT_EQ(w.List()->get_n_items(), 0u);
    ASSERT_TRUE(RunUntil([&] { return w.Following(); }, kHangLimit));
    const std::int64_t next = w.NextIdx();
    ASSERT_NO_FATAL_FAILURE(Do("passage 1000 0 -1 in"));
    ASSERT_TRUE(RunUntil([&] { return w.List()->get_n_items() == 1; }, kHangLimit));
    EXPECT_EQ(static_cast<std::int64_t>(w.List()->get_item(0)->m_Index), next);
}

// The key cell of burst passage `i` (entries read bank 0, exits bank 1): 8
// keys 23 cells apart in each bank (the people of one door); every tenth
// passage names no key, and the one before it an erased cell.
constexpr int kBurstKeys = 8;
int BurstCell(int i)
{
    if (i % 10 == 9)
        return -1;
    if (i % 10 == 8)
        return (i % kBurstKeys) * 23 + 1;
    return (i * 7 % kBurstKeys) * 23;
}
std::array<std::uint8_t, 6> BurstKey(int bank, int cell)
{
    return {static_cast<std::uint8_t>(cell / 23), static_cast<std::uint8_t>(0x10 + bank), 0x20, 0x30, 0x40, 0x50};
}

class MonitorBurstTest : public MonitorWindowTest
{
protected:
    // The controller holds the burst's keys and takes its time over every
    // answer (kTurnaround): a main loop that waited for the key reads of the
    // passages of even one read of events would not answer for longer than
    // kFreezeLimit; the program of old, which read the keys of all 300 on
    // the main loop, waited 270 times kTurnaround.
    void SetUp() override
    {
        MonitorWindowTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartMonitored(true));
        for (int bank : {0, 1})
            for (int k = 0; k < kBurstKeys; ++k)
                EmuCtr().SetKey(static_cast<std::uint8_t>(bank), static_cast<std::uint32_t>(k * 23),
                                BurstKey(bank, k * 23), 0, 255);
        EmuCtr().SetTurnaround(kTurnaround);
    }

    // `count` passages recorded at once (the line is held meanwhile, so no
    // clock check sees part of them), numbered on from `from`.
    void Burst(int from, int count)
    {
        const std::lock_guard<std::recursive_mutex> held(Line().Mutex());
        for (int i = from; i < from + count; ++i)
            EmuCtr().AddPassageEvent(4, i % 2 == 1, static_cast<std::uint8_t>(i % 2), BurstCell(i));
    }

    // Every row holds its own passage's key (ring index `first` is passage
    // 0), in the model and on screen.
    void ExpectKeys(CMonitorDialog& w, std::int64_t first)
    {
        auto expected = [&](std::uint64_t index) {
            const int i = static_cast<int>((index + 1024 - static_cast<std::uint64_t>(first)) % 1024);
            const int cell = BurstCell(i);
            bvt_key key{};
            key.erased = cell < 0 || cell % 23 != 0;
            if (!key.erased)
                std::copy_n(BurstKey(i % 2, cell).begin(), 6, key.number.bytes);
            return std::make_pair(cell, cell < 0 ? MyKeyNumber() : MyKeyNumber(NumberOfKeyRecord(key)));
        };
        for (guint i = 0; i < w.List()->get_n_items(); ++i)
        {
            const auto row = w.List()->get_item(i);
            const auto [cell, number] = expected(row->m_Index);
            EXPECT_EQ(row->m_KeyPos, cell) << row->m_Index;
            EXPECT_TRUE(row->m_Number.get_value() == number) << row->m_Index;
        }
        for (const Row& row : ColumnViewRows(w.View()))
            EXPECT_EQ(row.at(4), KeyNumberText(expected(std::stoull(row.at(0))).second, false)) << row.at(0);
    }

    void ExpectAnswered(CHeartbeat& heartbeat, const char* burst)
    {
        const std::chrono::duration<double> gap = heartbeat.Gap();
        RecordProperty(std::string("largest_gap_ms_") + burst, static_cast<int>(gap.count() * 1000));
        EXPECT_LT(gap, kFreezeLimit);
    }

    static constexpr auto kTurnaround = 150ms;
    // Generous for the program's own work between two beats (a few dozen
    // rows made, a frame drawn), under the sanitizer on a loaded machine.
    static constexpr auto kFreezeLimit = 5s;
    // Nine passages in ten name a key.
    static_assert(CMonitorDialog::kEventsPerRead * 9 / 10 * kTurnaround > 2 * kFreezeLimit);
};

// 300 passages at once: the main loop answers throughout, the rows come
// newest on top and in view there, and each gets its own key. Scrolled down
// over the list, the technician keeps his place while 60 more come above.
TEST_F(MonitorBurstTest, MainLoopAnswersAndTheViewFollowsTheTopOrKeepsItsPlace)
{
    CMonitorDialog& w = Open();
    const std::int64_t first = w.NextIdx();
    CHeartbeat heartbeat;
    heartbeat.Start();
    Burst(0, 300);
    ASSERT_TRUE(RunUntil([&] { return Complete(w, 300); }, kHangLimit));
    ExpectAnswered(heartbeat, "300");
    const std::string newest = std::to_string((first + 299) % 1024);
    EXPECT_EQ(std::to_string(w.List()->get_item(0)->m_Index), newest);
    ASSERT_TRUE(RunUntil([&] { return WaitForFrame(w, kHangLimit) && TopRow(w.View()) == newest; }, kHangLimit))
        << TopRow(w.View());
    ExpectKeys(w, first);
    Screenshot(w, "burst-newest-on-top");

    const Glib::RefPtr<Gtk::Adjustment> scroll = w.View().get_vadjustment();
    scroll->set_value((scroll->get_upper() - scroll->get_page_size()) / 2);
    ASSERT_TRUE(WaitForFrame(w, kHangLimit));
    const std::string place = TopRow(w.View());
    ASSERT_NE(place, "");
    ASSERT_NE(place, newest);
    heartbeat.Start();
    Burst(300, 60);
    ASSERT_TRUE(RunUntil([&] { return Complete(w, 360); }, kHangLimit));
    ExpectAnswered(heartbeat, "60");
    ASSERT_TRUE(WaitForFrame(w, kHangLimit));
    EXPECT_EQ(TopRow(w.View()), place);
    ExpectKeys(w, first);
    Screenshot(w, "burst-place-kept");
}

// A silent controller at the start: Init returns at once (a start that
// waited for the line would fail inside it), the failure is shown once, and
// the monitor follows once the controller answers again.
TEST_F(MonitorWindowTest, SilentControllerAtTheStartHoldsNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartMonitored());
    ASSERT_TRUE(Line().Unplug(1000));
    auto& w = MakeWindow<CMonitorDialog>();
    bvt::CController owner(CloneCtr());
    w.Init(owner);
    EXPECT_FALSE(w.Following());
    ASSERT_TRUE(ShowAndWait(w));
    ASSERT_TRUE(RunUntil([&] { return w.MessageBox() != nullptr; }, kHangLimit));
    EXPECT_EQ(w.MessageBox()->property_text().get_value().raw(),
              "Не удалось прочитать часы контроллера.\nКонтроллер Q-4T (Net) с/н 1000 (адрес 2) на порту " + EmuPort() +
                  ".\nПричина: нет ответа за отведённое время.");
    EXPECT_EQ(w.LastKeyLabel().get_text(), "");
    Screenshot(w, "start-failed");
    Screenshot(*w.MessageBox(), "start-failed-box");
    w.MessageBox()->response(Gtk::ResponseType::OK);

    ASSERT_TRUE(Line().Plug(1000));
    ASSERT_TRUE(RunUntil([&] { return w.Following(); }, kHangLimit));
    EXPECT_EQ(w.LastKeyLabel().get_text(), "00 00 00 00 00 00");
    ASSERT_NO_FATAL_FAILURE(Do("passage 1000 0 -1 in"));
    ASSERT_TRUE(RunUntil([&] { return Complete(w, 1); }, kHangLimit));
    EXPECT_EQ(w.MessageBox(), nullptr);
}

// A controller that falls silent once the rows are shown (before their keys
// are read): the rows stay with their keys to come, the failure is shown
// once, and the keys come once the controller answers again.
TEST_F(MonitorWindowTest, KeysOfASilentControllerComeOnceItAnswers)
{
    ASSERT_NO_FATAL_FAILURE(StartMonitored());
    CMonitorDialog& w = Open();
    ASSERT_NO_FATAL_FAILURE(Do("key 1000 0 3 39307B030201 0 255 0"));
    sigc::connection silence = w.List()->signal_items_changed().connect(
        [&](guint, guint, guint added) { EXPECT_TRUE(added == 0 || Line().Unplug(1000)); });
    {
        // Both at once: one read of events brings them.
        const std::lock_guard<std::recursive_mutex> held(Line().Mutex());
        ASSERT_NO_FATAL_FAILURE(Do("passage 1000 0 3 in"));
        ASSERT_NO_FATAL_FAILURE(Do("passage 1000 0 4 out"));
    }
    ASSERT_TRUE(RunUntil([&] { return w.MessageBox() != nullptr; }, kHangLimit));
    silence.disconnect();
    EXPECT_EQ(w.MessageBox()->property_text().get_value().raw(),
              "Не удалось прочитать ключи событий.\nКонтроллер Q-4T (Net) с/н 1000 (адрес 2) на порту " + EmuPort() +
                  ".\nПричина: нет ответа за отведённое время.");
    ASSERT_EQ(w.List()->get_n_items(), 2u);
    EXPECT_FALSE(w.List()->get_item(0)->NumberKnown());
    EXPECT_FALSE(w.List()->get_item(1)->NumberKnown());
    ASSERT_TRUE(WaitForFrame(w, kHangLimit));
    Screenshot(w, "keys-to-come");
    w.MessageBox()->response(Gtk::ResponseType::OK);

    ASSERT_TRUE(Line().Plug(1000));
    ASSERT_TRUE(RunUntil([&] { return Complete(w, 2); }, kHangLimit));
    ASSERT_TRUE(WaitForFrame(w, kHangLimit));
    const Rows rows = ColumnViewRows(w.View());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][4], "");
    EXPECT_EQ(rows[1][4], "01 02 03 7B 30 39");
    EXPECT_EQ(w.MessageBox(), nullptr);
    Screenshot(w, "keys-came");
}

}  // namespace
