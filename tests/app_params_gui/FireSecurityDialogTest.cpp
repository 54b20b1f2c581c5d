// The fire and security dialogs against an emulated controller: what they
// read, that a write changes the shown bits and the value and carries every
// other bit over, that closing writes nothing, and a failed read.
#include "FireDialog.h"
#include "SecurityDialog.h"

#include "ParamsGuiFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace guitest;
using namespace paramsgui;

// Fixture for both dialogs; each test first builds the emulated controller with StartWith and can
// then seed its fire and security bytes through State and SetState.
class FireSecurityDialogTest : public ParamsGuiTest
{
protected:
    // Builds the dialog, runs InitDialog (which reads the controller into it) and shows it;
    // EXPECT_TRUE rather than ASSERT lets the reference still be returned when showing fails.
    template <class W>
    W& Open()
    {
        auto& w = MakeWindow<W>();
        InitDialog(w);
        EXPECT_TRUE(ShowAndWait(w));
        return w;
    }
    // The one spin button named "value" in either dialog: the fire threshold or the siren time.
    static Gtk::SpinButton& Value(Gtk::Window& w) { return *Named<Gtk::SpinButton>(w, "value"); }
};

TEST_F(FireSecurityDialogTest, FireWritesTheShownBitsAndKeepsTheOthers)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPlainModel)));
    auto& emu = EmuCtr();
    el::ControllerState s = emu.State();
    // "Внешний сигнал" is bit 0 and "Температурный датчик" bit 1, as the 0x81 read below shows, so
    // both switches start off.
    s.fireA = 0xFC;  // flags: bits 0 and 1 clear, the rest set
    s.fireB = 60;    // threshold
    emu.SetState(s);

    auto& w = Open<CFireDialog>();
    EXPECT_EQ(w.get_title(), "Режим Пожар");
    EXPECT_FALSE(Check(w, "Внешний сигнал")->get_active());
    EXPECT_FALSE(Check(w, "Температурный датчик")->get_active());
    EXPECT_EQ(Value(w).get_value_as_int(), 60);
    EXPECT_NE(FindLabel(w, "Пороговая температура:"), nullptr);
    Screenshot(w, "read");

    Check(w, "Внешний сигнал")->set_active(true);
    Check(w, "Температурный датчик")->set_active(true);
    // The spin button clamps to its upper bound, so 300 is held as 255.
    Value(w).set_value(300);  // beyond the range: 255
    EXPECT_EQ(Value(w).get_value_as_int(), 255);
    ASSERT_TRUE(Click(w, "Записать"));
    // Only bits 0 and 1 were added: 0xFC | 0x03 = 0xFF, with bits 2 to 7 carried over.
    EXPECT_EQ(emu.State().fireA, 0xFF);
    EXPECT_EQ(emu.State().fireB, 255);
    EXPECT_EQ(w.Temperature(), 255);

    // Read again after the controller changed; closing then writes nothing.
    s = emu.State();
    s.fireA = 0x81;
    s.fireB = 0;
    emu.SetState(s);
    ASSERT_TRUE(Click(w, "Читать"));
    EXPECT_TRUE(Check(w, "Внешний сигнал")->get_active());
    EXPECT_FALSE(Check(w, "Температурный датчик")->get_active());
    EXPECT_EQ(Value(w).get_value_as_int(), 0);
    Check(w, "Температурный датчик")->set_active(true);
    Value(w).set_value(99);
    // The changes made after "Читать" are dropped on close, so the controller keeps 0x81 and 0.
    w.close();
    RunPending();
    EXPECT_EQ(emu.State().fireA, 0x81);
    EXPECT_EQ(emu.State().fireB, 0);
}

TEST_F(FireSecurityDialogTest, SecurityWritesTheShownBitsAndKeepsTheOthers)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPlainModel)));
    auto& emu = EmuCtr();
    el::ControllerState s = emu.State();
    // 0xA3 sets bits 0, 1, 5 and 7; the loop and cover switches are bits 0 and 1, the door switch
    // bit 2.
    s.securityA = 0xA3;  // loop and cover on, bits 5 and 7 besides
    s.securityB = 30;    // siren time
    emu.SetState(s);

    auto& w = Open<CSecurityDialog>();
    EXPECT_EQ(w.get_title(), "Режим Охрана");
    EXPECT_TRUE(Check(w, "Охранный шлейф")->get_active());
    EXPECT_TRUE(Check(w, "Снятие крышки контроллера")->get_active());
    EXPECT_FALSE(Check(w, "Контроль вскрытия двери")->get_active());
    EXPECT_EQ(Value(w).get_value_as_int(), 30);
    Screenshot(w, "read");

    Check(w, "Охранный шлейф")->set_active(false);
    Check(w, "Снятие крышки контроллера")->set_active(false);
    Check(w, "Контроль вскрытия двери")->set_active(true);
    Value(w).set_value(255);
    ASSERT_TRUE(Click(w, "Записать"));
    // Clearing bits 0 and 1 and setting bit 2 turns 0xA3 into 0xA4, keeping bits 5 and 7.
    EXPECT_EQ(emu.State().securityA, 0xA4);
    EXPECT_EQ(emu.State().securityB, 255);
    EXPECT_EQ(w.SirenTime(), 255);
}

TEST_F(FireSecurityDialogTest, FailedReadIsShownAndChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPlainModel), kFailFast));
    auto& emu = EmuCtr();
    el::ControllerState s = emu.State();
    s.fireA = 0x02;
    s.fireB = 45;
    emu.SetState(s);
    auto& w = Open<CFireDialog>();
    // The controller now holds other bits, but the silent fault makes the next read fail, so the
    // dialog must keep what its first read showed.
    s.fireA = 0x01;
    emu.SetState(s);
    emu.SetFault({el::FaultKind::Silent});
    ASSERT_TRUE(Click(w, "Читать"));
    Gtk::MessageDialog* box = WaitForWindowOf<Gtk::MessageDialog>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->get_modal());
    EXPECT_FALSE(MessageText(*box).empty());
    // Still bit 1 of 0x02 from the first read, not bit 0 of the later 0x01.
    EXPECT_TRUE(Check(w, "Температурный датчик")->get_active());
    EXPECT_FALSE(Check(w, "Внешний сигнал")->get_active());
    EXPECT_EQ(Value(w).get_value_as_int(), 45);
    emu.ClearFault();
}

TEST_F(FireSecurityDialogTest, ControllerWithoutFireAndSecurityRefuses)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPlainModel, 0, el::cap::kFireSecurity)));
    // Built without Open because InitDialog is expected to throw before any window is shown.
    CFireDialog w;
    try
    {
        InitDialog(w);
        ADD_FAILURE() << "Init read a controller without fire and security modes";
    }
    catch (const bvt::CBVTException& e)
    {
        // The refusal comes as BVT_E_NOT_SUPPORTED; any other status fails the test.
        EXPECT_EQ(e.GetStatus(), BVT_E_NOT_SUPPORTED);
    }
}

}  // namespace
