// The clock and time zones dialog against an emulated controller: the zones
// it reads, a zone written through the editor (exactly its changed bytes in
// the controller's memory), the clock set off shown in red and synchronised,
// and the frames a controller's capabilities leave out.
#include "ScheduleDialog.h"

#include "ClockView.h"
#include "ParamsGuiFixture.h"
#include "TimeZoneDialog.h"

#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace guitest;
using namespace paramsgui;

class ScheduleDialogTest : public ParamsGuiTest
{
protected:
    static std::vector<std::string> Rows(CScheduleDialog& w, const char* list)
    {
        std::vector<std::string> rows;
        for (auto* row : FindAll<CScheduleDialog::CMyListRow>(*FindByName(w, list)))
            rows.push_back(row->m_Label.get_text());
        return rows;
    }

    // Activates row `index` of a list as a double click does and waits for the editor.
    static CTimeZoneDialog* OpenRow(CScheduleDialog& w, const char* list, int index)
    {
        auto* box = dynamic_cast<Gtk::ListBox*>(FindByName(w, list));
        EXPECT_NE(box, nullptr);
        if (!box || !box->get_row_at_index(index))
            return nullptr;
        box->get_row_at_index(index)->activate();
        return WaitForWindowOf<CTimeZoneDialog>();
    }
};

TEST_F(ScheduleDialogTest, ShowsTheZonesAndWritesAnEditedOne)
{
    // An exit bank and controller modes.
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kExitBankModel, el::cap::kCtrMode)));
    auto& emu = EmuCtr();
    emu.WriteMemory(kMain, 0, 120, ZoneCell(0x1F, 8, 0, 17, 0));
    emu.WriteMemory(kMain, 0, 120 + 6 * 8, ZoneCell(0x60, 10, 15, 14, 45));
    emu.WriteMemory(kMain, 1, 120 + 2 * 8, ZoneCell(0x7F, 0, 0, 23, 59));
    Bytes mode0 = ZoneCell(0x41, 6, 30, 18, 0);
    mode0[5] = 1;  // blocking
    emu.WriteMemory(kMain, 0, 104, mode0);
    emu.ClearHostWrites();

    auto& w = MakeWindow<CScheduleDialog>();
    InitDialog(w);
    ASSERT_TRUE(ShowAndWait(w));
    const auto in = Rows(w, "in_zones");
    ASSERT_EQ(in.size(), 7u);
    EXPECT_EQ(in[0], "1  П В С Ч П - -   08:00-17:00");
    EXPECT_EQ(in[1], "2  - - - - - - -   00:00-00:00");
    EXPECT_EQ(in[6], "7  - - - - - С В   10:15-14:45");
    const auto out = Rows(w, "out_zones");
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[2], "3  П В С Ч П С В   00:00-23:59");
    const auto modes = Rows(w, "mode_zones");
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0], "1  П - - - - - В   06:30-18:00  Блокировка");
    EXPECT_EQ(modes[1], "2  - - - - - - -   00:00-00:00  Неактивный");
    EXPECT_TRUE(Frame(w, "Выход")->get_visible());
    EXPECT_TRUE(Frame(w, "Переключение режима контроллера")->get_visible());
    // The read-only clock takes no focus, so no text cursor blinks in it;
    // the two zone lists share the width.
    for (const char* clock : {"controller_time", "pc_time"})
    {
        Gtk::Widget* entry = FindByName(w, clock);
        ASSERT_TRUE(entry);
        EXPECT_FALSE(entry->get_can_focus()) << clock;
        EXPECT_FALSE(w.get_focus() && w.get_focus()->is_ancestor(*entry)) << clock;
    }
    EXPECT_EQ(Frame(w, "Вход")->get_width(), Frame(w, "Выход")->get_width());
    EXPECT_GT(Frame(w, "Вход")->get_width() + Frame(w, "Выход")->get_width(), w.get_width() * 3 / 4);
    Screenshot(w, "read");

    // Exit zone 3: Sunday off, end 22:59.
    const Bytes before0 = emu.Dump(kMain, 0), before1 = emu.Dump(kMain, 1);
    CTimeZoneDialog* editor = OpenRow(w, "out_zones", 2);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->get_title(), "Временная зона 3");
    Screenshot(*editor, "editor");
    Check(*editor, "Воскресенье")->set_active(false);
    Named<Gtk::SpinButton>(*editor, "end_hour")->set_value(22);
    ASSERT_TRUE(Click(*editor, "OK"));
    ASSERT_TRUE(RunUntil([&] { return !emu.HostWrites().empty(); }, kHangLimit));
    EXPECT_EQ(Rows(w, "out_zones")[2], "3  П В С Ч П С -   00:00-22:59");
    ExpectOnlyChanged(before1, emu.Dump(kMain, 1), {{120 + 16, 0x3F}, {120 + 16 + 3, Bcd(22)}});
    EXPECT_EQ(emu.Dump(kMain, 0), before0);
    Screenshot(w, "written");

    // Mode zone 2 switched to "Свободный": the mode byte alone.
    emu.ClearHostWrites();
    editor = OpenRow(w, "mode_zones", 1);
    ASSERT_NE(editor, nullptr);
    Find<Gtk::DropDown>(*editor)->set_selected(2);
    ASSERT_TRUE(Click(*editor, "OK"));
    ASSERT_TRUE(RunUntil([&] { return !emu.HostWrites().empty(); }, kHangLimit));
    ExpectOnlyChanged(before0, emu.Dump(kMain, 0), {{104 + 8 + 5, 2}});
    EXPECT_EQ(Rows(w, "mode_zones")[1], "2  - - - - - - -   00:00-00:00  Свободный");

    // Cancelled: nothing written.
    emu.ClearHostWrites();
    editor = OpenRow(w, "in_zones", 0);
    ASSERT_NE(editor, nullptr);
    Check(*editor, "Понедельник")->set_active(false);
    ASSERT_TRUE(Click(*editor, "Отмена"));
    RunPending();
    EXPECT_TRUE(emu.HostWrites().empty());
    EXPECT_EQ(Rows(w, "in_zones")[0], "1  П В С Ч П - -   08:00-17:00");
}

struct CapsCase
{
    const char* name;
    el::ControllerConfig controller;
    bool exit, modes;
    std::size_t exitZonesAddress;  // where bank 1's zones live in bank 0, 0 for none
};

class ScheduleCapsTest : public ScheduleDialogTest, public ::testing::WithParamInterface<CapsCase>
{};

INSTANTIATE_TEST_SUITE_P(Controllers, ScheduleCapsTest,
                         ::testing::Values(CapsCase{"Plain", Model(kPlainModel, 0, el::cap::kCtrMode), false, false, 0},
                                           // Bank 1's zones kept in bank 0 are shown as the exit bank.
                                           CapsCase{"ExitZonesInBank0", Model(kPlainModel, el::cap::kBank1ZonesInBank0),
                                                    true, true, 48}),
                         [](const ::testing::TestParamInfo<CapsCase>& p) { return std::string(p.param.name); });

TEST_P(ScheduleCapsTest, ShowsTheFramesTheControllerHas)
{
    const CapsCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartWith(c.controller));
    if (c.exitZonesAddress)
        EmuCtr().WriteMemory(kMain, 0, c.exitZonesAddress, ZoneCell(0x02, 1, 2, 3, 4));
    auto& w = MakeWindow<CScheduleDialog>();
    InitDialog(w);
    ASSERT_TRUE(ShowAndWait(w));
    EXPECT_EQ(Frame(w, "Выход")->get_visible(), c.exit);
    EXPECT_EQ(Frame(w, "Переключение режима контроллера")->get_visible(), c.modes);
    EXPECT_NE(Frame(w, c.exit ? "Вход" : "Вход и выход"), nullptr);
    if (c.exit)
    {
        EXPECT_EQ(Rows(w, "out_zones")[0], "1  - В - - - - -   01:02-03:04");
    }
    Screenshot(w, "frames");
}

TEST_F(ScheduleDialogTest, ClockOffShownInRedAndSynchronised)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPlainModel)));
    auto& emu = EmuCtr();
    emu.SetClockOffset(std::chrono::hours(1));
    auto& w = MakeWindow<CScheduleDialog>();
    InitDialog(w);
    ASSERT_TRUE(ShowAndWait(w));
    auto* ctr = Named<Gtk::Entry>(w, "controller_time");
    auto* pc = Named<Gtk::Entry>(w, "pc_time");
    ASSERT_TRUE(ctr && pc);
    ASSERT_TRUE(RunUntil([&] { return !pc->get_text().empty(); }, kHangLimit));
    EXPECT_TRUE(ctr->has_css_class("filled"));
    EXPECT_FALSE(pc->has_css_class("filled"));
    // An hour ahead, give or take the second the read took.
    const std::time_t now = std::time(nullptr);
    const std::string shown = ctr->get_text();
    EXPECT_TRUE(shown == ClockText(now + 3600) || shown == ClockText(now + 3599) || shown == ClockText(now + 3601))
        << shown;
    Screenshot(w, "off");

    ASSERT_TRUE(Click(w, "Синхронизировать"));
    EXPECT_LE(std::abs(emu.ClockOffset().count()), 2);
    EXPECT_FALSE(ctr->has_css_class("filled"));
    EXPECT_EQ(ctr->get_text(), pc->get_text());
    Screenshot(w, "synced");

    // The dialog reads the clock again by itself (every 15 ticks). A clock
    // without a valid date shows "???" and leaves the highlight as it was.
    emu.SetClockRaw({0x00, 0x00, 0x12, 3, 0x15, 0x00, 0x24});
    ASSERT_TRUE(RunUntil([&] { return ctr->get_text() == "???"; }, kHangLimit));
    EXPECT_FALSE(ctr->has_css_class("filled"));
    EXPECT_NE(pc->get_text(), "???");
    Screenshot(w, "no_date");
}

TEST_F(ScheduleDialogTest, AutoSyncChangesOnlyItsOption)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPlainModel)));
    SetCtrOptions(Ctr(), false, 4000, 333);
    auto& w = MakeWindow<CScheduleDialog>();
    InitDialog(w);
    ASSERT_TRUE(ShowAndWait(w));
    auto* check = Check(w, "Авто синхронизация (>=5 с)");
    ASSERT_NE(check, nullptr);
    EXPECT_FALSE(check->get_active());
    check->set_active(true);
    bvt_controller_options o = Options(Ctr());
    EXPECT_EQ(o.auto_sync_clock, 1);
    EXPECT_EQ(o.clock_poll_period, 4000u);
    EXPECT_EQ(o.extask_poll_period, 333u);
    check->set_active(false);
    EXPECT_EQ(Options(Ctr()).auto_sync_clock, 0);

    // Another dialog finds the switch as the controller keeps it.
    SetCtrOptions(Ctr(), true, 0xFFFFFFFF, 0xFFFFFFFF);
    auto& w2 = MakeWindow<CScheduleDialog>();
    InitDialog(w2);
    EXPECT_TRUE(Check(w2, "Авто синхронизация (>=5 с)")->get_active());
    EXPECT_EQ(Options(Ctr()).auto_sync_clock, 1);
}

TEST_F(ScheduleDialogTest, FailedZoneWriteIsShownAndKeepsTheRow)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPlainModel), kFailFast));
    auto& emu = EmuCtr();
    emu.WriteMemory(kMain, 0, 120, ZoneCell(0x01, 8, 0, 9, 0));
    auto& w = MakeWindow<CScheduleDialog>();
    InitDialog(w);
    ASSERT_TRUE(ShowAndWait(w));
    CTimeZoneDialog* editor = OpenRow(w, "in_zones", 0);
    ASSERT_NE(editor, nullptr);
    Check(*editor, "Вторник")->set_active(true);
    emu.SetFault({el::FaultKind::Silent});
    ASSERT_TRUE(Click(*editor, "OK"));
    Gtk::MessageDialog* box = WaitForWindowOf<Gtk::MessageDialog>();
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(MessageText(*box).empty());
    EXPECT_EQ(Rows(w, "in_zones")[0], "1  П - - - - - -   08:00-09:00");
    Screenshot(w, "failed");
    emu.ClearFault();
}

// A controller that falls silent: the failed clock read is shown once, and
// the dialog stops reading with blocking calls (each would hold the whole
// program for the time-out, every five seconds): it asks without waiting
// until the controller answers again, and then reads as before.
TEST_F(ScheduleDialogTest, ASilentControllerIsShownOnceAndFreezesNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPlainModel)));
    auto& emu = EmuCtr();
    auto& w = MakeWindow<CScheduleDialog>();
    InitDialog(w);
    ASSERT_TRUE(ShowAndWait(w));
    auto* ctr = Named<Gtk::Entry>(w, "controller_time");
    ASSERT_NE(ctr, nullptr);
    auto clockReads = [&] {
        std::size_t n = 0;
        for (const el::RequestRecord& r : Line().Requests())
            n += r.request.command == 2 && r.request.data.size() >= 2 && r.request.data[1] == kClockArea;
        return n;
    };

    emu.SetFault({el::FaultKind::Silent});
    Gtk::MessageDialog* box = WaitForWindowOf<Gtk::MessageDialog>();
    ASSERT_NE(box, nullptr);
    const std::string text = MessageText(*box);
    EXPECT_EQ(
        text.rfind("Не удалось прочитать часы контроллера.\nКонтроллер Q-4T (Net) с/н 1000 (адрес 2) на порту ", 0), 0u)
        << text;
    Screenshot(*box, "silent");
    box->response(Gtk::ResponseType::OK);
    ASSERT_TRUE(RunUntil([] { return ShownMessageBox() == nullptr; }, kHangLimit));

    // Two more rounds of asking: the main loop never stops for a time-out,
    // and no box comes again.
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    sigc::connection ticker = Glib::signal_timeout().connect(
        [&] {
            const Clock::time_point now = Clock::now();
            longest = std::max(longest, now - last);
            last = now;
            return true;
        },
        50);
    const std::size_t asked = clockReads();
    const bool askedTwice = RunUntil([&] { return clockReads() >= asked + 4; }, kHangLimit);
    ticker.disconnect();
    ASSERT_TRUE(askedTwice);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 1000);
    EXPECT_EQ(ShownMessageBox(), nullptr);

    // It answers again, an hour off now: read and shown as before.
    emu.SetClockOffset(std::chrono::hours(1));
    emu.ClearFault();
    EXPECT_TRUE(RunUntil([&] { return ctr->has_css_class("filled"); }, kHangLimit));
    EXPECT_EQ(ShownMessageBox(), nullptr);
}

}  // namespace
