// The lock dialog against an emulated controller: what it reads, that "OK"
// writes exactly what changed (checked in the controller's memory), lock
// times stepped in tenths, the big-time switches and copies, the controls a
// controller's capabilities leave out, and a failed write.
#include "LockDialog.h"

#include "ParamsGuiFixture.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using namespace guitest;
using namespace paramsgui;

class LockDialogTest : public ParamsGuiTest
{
protected:
    void WriteTimes(std::uint8_t bank, std::uint16_t a, std::uint16_t b, std::uint16_t c, bool big)
    {
        // Fatal on a library error, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
        // test; `big` is passed as 1 or 0.
        ASSERT_EQ(bvt_controller_write_lock_times(Ctr(), bank, a, b, c, big ? 1 : 0), BVT_OK);
    }
    // Packs the three times and the big-time flag (as a fourth element) into one array, so a test
    // compares a bank with a single EXPECT_EQ.
    std::array<std::uint16_t, 4> ReadTimes(std::uint8_t bank)
    {
        std::array<std::uint16_t, 3> t{};
        bvt_bool big = 0;
        EXPECT_EQ(bvt_controller_read_lock_times(Ctr(), bank, &t[0], &t[1], &t[2], &big), BVT_OK);
        return {t[0], t[1], t[2], static_cast<std::uint16_t>(big)};
    }
    // Reads the three spin buttons named from the direction and an index, e.g. "in" gives "in0",
    // "in1" and "in2".
    static std::array<double, 3> Shown(CLockDialog& w, const char* direction)
    {
        std::array<double, 3> v{};
        for (int i = 0; i < 3; ++i)
            v[i] = Spin(w, direction + std::to_string(i)).get_value();
        return v;
    }
    // A missing widget is reported with its name before the reference is returned.
    static Gtk::SpinButton& Spin(CLockDialog& w, const std::string& name)
    {
        auto* spin = Named<Gtk::SpinButton>(w, name);
        EXPECT_NE(spin, nullptr) << name;
        return *spin;
    }
    // Init runs before the dialog is shown, so it is already filled from the controller when it
    // appears.
    void Open(CLockDialog& w)
    {
        InitDialog(w);
        ASSERT_TRUE(ShowAndWait(w));
    }
};

// Times are stored in tenths of a second in both ranges: 3 is shown as 0.3 and 1000 as 100.0.
TEST_F(LockDialogTest, TwoDirectionsWriteOnlyWhatChanged)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kExitBankModel)));
    auto& emu = EmuCtr();
    ASSERT_NO_FATAL_FAILURE(WriteTimes(0, 3, 10, 5, false));
    ASSERT_NO_FATAL_FAILURE(WriteTimes(1, 100, 200, 1000, true));
    // Anti-passback is set on for bank 1 with 30 minutes; the dialog must show both.
    ASSERT_EQ(bvt_controller_write_apb_time(Ctr(), 1, 30), BVT_OK);
    // Both banks are captured before the dialog opens, so any byte "OK" writes shows up in the
    // comparison.
    const Bytes before0 = emu.Dump(kMain, 0), before1 = emu.Dump(kMain, 1);

    auto& w = MakeWindow<CLockDialog>();
    ASSERT_NO_FATAL_FAILURE(Open(w));
    EXPECT_NE(FindLabel(w, "Вход"), nullptr);
    EXPECT_TRUE(FindLabel(w, "Выход")->get_visible());
    EXPECT_EQ(Shown(w, "in"), (std::array<double, 3>{0.3, 1.0, 0.5}));
    EXPECT_EQ(Shown(w, "out"), (std::array<double, 3>{10.0, 20.0, 100.0}));
    EXPECT_FALSE(Named<Gtk::CheckButton>(w, "in_big")->get_active());
    EXPECT_TRUE(Named<Gtk::CheckButton>(w, "out_big")->get_active());
    EXPECT_TRUE(Check(w, "Включено")->get_active());
    EXPECT_EQ(Spin(w, "apb_minutes").get_value_as_int(), 30);
    EXPECT_FALSE(Check(w, "Аварийное открывание (старая команда)")->get_visible());
    Screenshot(w, "read");

    // The opening time stepped up from 0.3 s to 0.8 s, as a user clicks it.
    for (int i = 0; i < 5; ++i)
        Spin(w, "in0").spin(Gtk::SpinType::STEP_FORWARD, 0.1);
    Screenshot(w, "stepped");
    ASSERT_TRUE(Click(w, "OK"));
    EXPECT_FALSE(w.get_visible());
    // Five steps of 0.1 from 0.3 give 0.8 s, stored as 8 in byte 0 of bank 0; nothing else in the
    // bank may change.
    ExpectOnlyChanged(before0, emu.Dump(kMain, 0), {{0, 8}});
    // The exit bank was not edited, so "OK" must leave it untouched.
    EXPECT_EQ(emu.Dump(kMain, 1), before1);
}

TEST_F(LockDialogTest, BigTimeSwitchesAndCopies)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kExitBankModel)));
    // The entry bank is in the big range; 1000, 15 and 300 show as 100.0, 1.5 and 30.0.
    ASSERT_NO_FATAL_FAILURE(WriteTimes(0, 1000, 15, 300, true));
    ASSERT_NO_FATAL_FAILURE(WriteTimes(1, 3, 10, 5, false));
    auto& w = MakeWindow<CLockDialog>();
    ASSERT_NO_FATAL_FAILURE(Open(w));
    EXPECT_EQ(Shown(w, "in"), (std::array<double, 3>{100.0, 1.5, 30.0}));

    // Into the normal range of the exit direction: clamped to 25.5 s.
    ASSERT_TRUE(Click(w, ">>"));
    // ">>" copies the entry times into the exit direction, which is not big, so each is clamped to
    // 25.5: 100.0 and 30.0 become 25.5, and 1.5 stays.
    EXPECT_EQ(Shown(w, "out"), (std::array<double, 3>{25.5, 1.5, 25.5}));
    EXPECT_EQ(Shown(w, "in"), (std::array<double, 3>{100.0, 1.5, 30.0}));
    // The entry direction leaves the big range: what is shown is what is written.
    Named<Gtk::CheckButton>(w, "in_big")->set_active(false);
    // Clearing "in_big" clamps the shown values the same way, so what is shown is what "OK"
    // writes.
    EXPECT_EQ(Shown(w, "in"), (std::array<double, 3>{25.5, 1.5, 25.5}));
    // The exit direction enters it and takes a long time.
    Named<Gtk::CheckButton>(w, "out_big")->set_active(true);
    Spin(w, "out0").set_value(6553.5);
    Spin(w, "out2").set_value(99.9);
    Screenshot(w, "switched");
    ASSERT_TRUE(Click(w, "OK"));
    // 25.5 s, 1.5 s and 25.5 s are written as 255, 15 and 255 tenths, with the big flag 0.
    EXPECT_EQ(ReadTimes(0), (std::array<std::uint16_t, 4>{255, 15, 255, 0}));
    // 6553.5 s is 65535 tenths, the top of 16 bits; 99.9 s is 999.
    EXPECT_EQ(ReadTimes(1), (std::array<std::uint16_t, 4>{65535, 15, 999, 1}));
}

TEST_F(LockDialogTest, DefaultsKeepAntipassback)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kExitBankModel)));
    ASSERT_NO_FATAL_FAILURE(WriteTimes(0, 500, 15, 300, true));
    ASSERT_NO_FATAL_FAILURE(WriteTimes(1, 3, 10, 5, false));
    ASSERT_EQ(bvt_controller_write_apb_time(Ctr(), 1, 45), BVT_OK);
    auto& w = MakeWindow<CLockDialog>();
    ASSERT_NO_FATAL_FAILURE(Open(w));
    Check(w, "Включено")->set_active(false);
    // "По умолчанию" must reset only the lock times; the anti-passback box, already cleared by
    // hand, stays as it is.
    ASSERT_TRUE(Click(w, "По умолчанию"));
    EXPECT_EQ(Shown(w, "in"), (std::array<double, 3>{0.3, 0.0, 0.0}));
    EXPECT_EQ(Shown(w, "out"), (std::array<double, 3>{0.3, 0.0, 0.0}));
    EXPECT_FALSE(Named<Gtk::CheckButton>(w, "in_big")->get_active());
    EXPECT_FALSE(Check(w, "Включено")->get_active());
    ASSERT_TRUE(Click(w, "OK"));
    EXPECT_EQ(ReadTimes(0), (std::array<std::uint16_t, 4>{3, 0, 0, 0}));
    EXPECT_EQ(ReadTimes(1), (std::array<std::uint16_t, 4>{3, 0, 0, 0}));
    // Nonzero starting values show that the read really overwrote them.
    bvt_bool on = 1;
    std::uint16_t minutes = 1;
    ASSERT_EQ(bvt_controller_read_apb_time(Ctr(), &on, &minutes), BVT_OK);
    EXPECT_EQ(on, 0);
}

TEST_F(LockDialogTest, WithoutCapabilitiesOneSetOfTimes)
{
    // One direction, no big times, no anti-passback, firmware too old for
    // the emergency switch.
    el::ControllerConfig c = Model(kPlainModel, 0, el::cap::kWideLockTimes | el::cap::kApb | el::cap::kOldEmergency);
    c.fwMajor = 2;
    c.fwMinor = 0;
    ASSERT_NO_FATAL_FAILURE(StartWith(c));
    auto& emu = EmuCtr();
    // Only the writes made by "OK" are counted from here.
    emu.ClearHostWrites();
    auto& w = MakeWindow<CLockDialog>();
    ASSERT_NO_FATAL_FAILURE(Open(w));
    EXPECT_NE(FindLabel(w, "Вход и выход"), nullptr);
    EXPECT_FALSE(FindLabel(w, "Выход")->get_visible());
    EXPECT_FALSE(FindButton(w, ">>")->get_visible());
    EXPECT_FALSE(FindButton(w, "<<")->get_visible());
    EXPECT_FALSE(FindLabel(w, "Большое время:")->get_visible());
    EXPECT_FALSE(IsReachable(*Named<Gtk::CheckButton>(w, "in_big")));
    EXPECT_FALSE(IsReachable(Spin(w, "out0")));
    EXPECT_FALSE(Frame(w, "Время антипассбэк")->get_visible());
    EXPECT_FALSE(Check(w, "Аварийное открывание (старая команда)")->get_visible());
    EXPECT_EQ(Shown(w, "in"), (std::array<double, 3>{0.3, 1.0, 0.5}));
    // The normal range ends at 25.5 s.
    Spin(w, "in1").set_value(40.0);
    EXPECT_DOUBLE_EQ(Spin(w, "in1").get_value(), 25.5);
    Screenshot(w, "plain");
    const Bytes before = emu.Dump(kMain, 0);
    ASSERT_TRUE(Click(w, "OK"));
    const auto writes = emu.HostWrites();
    // One write, at address 0 of bank 0, and only byte 1 (the opening control time) changes, to
    // 255.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].bank, 0);
    EXPECT_EQ(writes[0].address, 0);
    ExpectOnlyChanged(before, emu.Dump(kMain, 0), {{1, 255}});
}

TEST_F(LockDialogTest, EmergencySwitch)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPlainModel)));
    auto& emu = EmuCtr();
    ASSERT_EQ(bvt_controller_set_emergency_mode(Ctr(), 1), BVT_OK);
    auto& w = MakeWindow<CLockDialog>();
    ASSERT_NO_FATAL_FAILURE(Open(w));
    auto* check = Check(w, "Аварийное открывание (старая команда)");
    ASSERT_TRUE(check && check->get_visible());
    EXPECT_TRUE(check->get_active());
    // The clock area is captured before the switch changes, so its bytes can be compared
    // afterwards.
    const Bytes clock = emu.Dump(kClockArea, 0);
    const Bytes main0 = emu.Dump(kMain, 0);
    check->set_active(false);
    Screenshot(w, "emergency");
    ASSERT_TRUE(Click(w, "OK"));
    const Bytes after = emu.Dump(kClockArea, 0);
    // Byte 21 of the clock area holds the emergency switch and must change.
    EXPECT_NE(after[21], clock[21]);
    // The clock itself ticks in bytes 0-7; nothing else moved.
    Bytes expect = From(clock, 8);
    // Byte 21 sits at index 13 of the copy that starts at byte 8.
    expect[21 - 8] = after[21];
    EXPECT_EQ(From(after, 8), expect);
    EXPECT_EQ(emu.Dump(kMain, 0), main0);
    bvt_rtc_params rtc{};
    ASSERT_EQ(bvt_controller_read_rtc_params(Ctr(), &rtc), BVT_OK);
    EXPECT_EQ(rtc.emergency_open, 0);
}

TEST_F(LockDialogTest, FailedWriteKeepsTheDialogOpen)
{
    // kFailFast makes one attempt with a short time-out, so the silent controller fails the write
    // quickly.
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPlainModel), kFailFast));
    auto& emu = EmuCtr();
    auto& w = MakeWindow<CLockDialog>();
    ASSERT_NO_FATAL_FAILURE(Open(w));
    Spin(w, "in0").set_value(1.2);
    emu.SetFault({el::FaultKind::Silent});
    ASSERT_TRUE(Click(w, "OK"));
    Gtk::MessageDialog* box = WaitForWindowOf<Gtk::MessageDialog>();
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(MessageText(*box).empty());
    // A failed write keeps the dialog open with the user's value, so "OK" can be pressed again.
    EXPECT_TRUE(w.get_visible());
    EXPECT_DOUBLE_EQ(Spin(w, "in0").get_value(), 1.2);
    Screenshot(w, "failed");

    emu.ClearFault();
    ASSERT_TRUE(Click(w, "OK"));
    EXPECT_FALSE(w.get_visible());
    // After the fault clears, 1.2 s reaches bank 0 as 12 tenths.
    EXPECT_EQ(ReadTimes(0)[0], 12);
}

}  // namespace
