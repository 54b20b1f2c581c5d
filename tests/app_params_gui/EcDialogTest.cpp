// The power-control dialog against an emulated controller: zone 7 of the
// entry bank read into the switches, the delay and the schedule link; the
// sensitivity rule; the schedule edited in the time zone editor and written
// only with "Записать", changing exactly the bytes it should, with the flag
// bits no switch shows carried over.
#include "EcDialog.h"

#include "ParamsGuiFixture.h"
#include "TimeZoneDialog.h"

#include <gtest/gtest.h>

namespace {

using namespace guitest;
using namespace paramsgui;

constexpr std::size_t kZone7 = 120 + 6 * 8;  // zone 7 of bank 0

class EcDialogTest : public ParamsGuiTest
{
protected:
    CEcDialog& Open()
    {
        auto& w = MakeWindow<CEcDialog>();
        InitDialog(w);
        EXPECT_TRUE(ShowAndWait(w));
        return w;
    }
    void WriteZone7(const bvt_time_zone& zone)
    {
        ASSERT_EQ(bvt_controller_write_time_zones(Ctr(), 0, 6, &zone, 1, nullptr), BVT_OK);
        EmuCtr().ClearHostWrites();
    }
    static Gtk::Label& Link(CEcDialog& w) { return *Named<Gtk::Label>(w, "schedule"); }
    // What clicking the link does: the label's "activate-link" with its address.
    static void ActivateLink(Gtk::Label& label)
    {
        gboolean handled = FALSE;
        g_signal_emit_by_name(label.gobj(), "activate-link", "#1", &handled);
        EXPECT_TRUE(handled);
    }
    static Gtk::SpinButton& Delay(CEcDialog& w) { return *Named<Gtk::SpinButton>(w, "delay"); }
};

TEST_F(EcDialogTest, EmptyZoneLeavesOnlyTheMasterSwitch)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPowerModel)));
    CEcDialog& w = Open();
    EXPECT_EQ(w.get_title(), "Режим ЭлектроКонтроль");
    auto checks = FindAll<Gtk::CheckButton>(w);
    ASSERT_EQ(checks.size(), 6u);
    for (Gtk::CheckButton* c : checks)
    {
        EXPECT_FALSE(c->get_active()) << c->get_label();
        EXPECT_EQ(c->is_sensitive(), c->get_label() == "Активировать управление питанием") << c->get_label();
    }
    EXPECT_EQ(Delay(w).get_value_as_int(), 0);
    EXPECT_FALSE(Delay(w).is_sensitive());
    EXPECT_FALSE(Link(w).is_sensitive());
    EXPECT_EQ(Link(w).get_text(), "- - - - - - -   00:00-00:00");
    Screenshot(w, "empty");

    // Master on: the options; schedule on: the link too.
    Check(w, "Активировать управление питанием")->set_active(true);
    EXPECT_TRUE(Check(w, "Внешний контрольный считыватель")->is_sensitive());
    EXPECT_TRUE(Delay(w).is_sensitive());
    EXPECT_FALSE(Link(w).is_sensitive());
    Check(w, "Использовать расписание временной зоны #7")->set_active(true);
    EXPECT_TRUE(Link(w).is_sensitive());
    Screenshot(w, "enabled");
}

TEST_F(EcDialogTest, ScheduleAndFlagsWrittenWithExactlyTheirBytes)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPowerModel)));
    auto& emu = EmuCtr();
    // Master, external reader and schedule on; bits 6 and 7, which no switch
    // shows, set too; 30 s delay; Monday to Friday 08:00-18:30.
    ASSERT_NO_FATAL_FAILURE(WriteZone7({0x1F, 8, 0, 18, 30, {0xC7, 30}}));
    const Bytes before = emu.Dump(kMain, 0);

    CEcDialog& w = Open();
    EXPECT_TRUE(Check(w, "Активировать управление питанием")->get_active());
    EXPECT_TRUE(Check(w, "Внешний контрольный считыватель")->get_active());
    EXPECT_TRUE(Check(w, "Использовать расписание временной зоны #7")->get_active());
    EXPECT_FALSE(Check(w, "Включение питания нулевым уровнем")->get_active());
    EXPECT_EQ(Delay(w).get_value_as_int(), 30);
    EXPECT_EQ(Link(w).get_text(), "П В С Ч П - -   08:00-18:30");
    EXPECT_TRUE(Link(w).is_sensitive());
    Screenshot(w, "read");

    // Writing unchanged writes what was read, bits 6 and 7 included.
    ASSERT_TRUE(Click(w, "Записать"));
    EXPECT_EQ(emu.Dump(kMain, 0), before);
    emu.ClearHostWrites();

    // The link opens the editor on zone 7; its OK changes the link only.
    ActivateLink(Link(w));
    auto* editor = WaitForWindowOf<CTimeZoneDialog>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->get_title(), "Временная зона 7");
    EXPECT_FALSE(Frame(*editor, "Режим контроллера")->get_visible());
    Check(*editor, "Суббота")->set_active(true);
    ASSERT_TRUE(Click(*editor, "OK"));
    RunPending();
    EXPECT_EQ(Link(w).get_text(), "П В С Ч П С -   08:00-18:30");
    EXPECT_TRUE(emu.HostWrites().empty());

    // Then the delay and one more switch, and "Записать".
    Delay(w).set_value(255);
    Check(w, "Включение питания нулевым уровнем")->set_active(true);
    ASSERT_TRUE(Click(w, "Записать"));
    Bytes cell = ZoneCell(0x3F, 8, 0, 18, 30);
    cell[5] = 0xCF;
    cell[6] = 255;
    const Bytes after = emu.Dump(kMain, 0);
    ExpectOnlyChanged(
        before, after,
        {{kZone7, cell[0]}, {kZone7 + 5, cell[5]}, {kZone7 + 6, cell[6]}, {kZone7 + 7, after[kZone7 + 7]}});
    EXPECT_NE(after[kZone7 + 7], before[kZone7 + 7]);  // the check byte follows

    // The master switch off keeps the options' bits.
    Check(w, "Активировать управление питанием")->set_active(false);
    EXPECT_FALSE(Check(w, "Включение питания нулевым уровнем")->is_sensitive());
    EXPECT_TRUE(Check(w, "Включение питания нулевым уровнем")->get_active());
    EXPECT_FALSE(Link(w).is_sensitive());
    ASSERT_TRUE(Click(w, "Записать"));
    bvt_time_zone zone{};
    ASSERT_EQ(bvt_controller_read_time_zones(Ctr(), 0, 6, &zone, 1, nullptr), BVT_OK);
    EXPECT_EQ(zone.extra[0], 0xCE);
    EXPECT_EQ(zone.extra[1], 255);
    EXPECT_EQ(zone.days, 0x3F);
}

TEST_F(EcDialogTest, CancelledEditorAndClosingWriteNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPowerModel)));
    auto& emu = EmuCtr();
    ASSERT_NO_FATAL_FAILURE(WriteZone7({0x01, 7, 0, 8, 0, {0x03, 5}}));
    CEcDialog& w = Open();
    ActivateLink(Link(w));
    auto* editor = WaitForWindowOf<CTimeZoneDialog>();
    ASSERT_NE(editor, nullptr);
    Check(*editor, "Среда")->set_active(true);
    ASSERT_TRUE(Click(*editor, "Отмена"));
    RunPending();
    EXPECT_EQ(Link(w).get_text(), "П - - - - - -   07:00-08:00");
    Check(w, "Внешний контрольный считыватель")->set_active(true);
    w.close();
    RunPending();
    EXPECT_TRUE(emu.HostWrites().empty());
}

}  // namespace
