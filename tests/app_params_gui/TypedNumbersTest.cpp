// Every number typed in the parameter dialogs is written as typed or refused:
// a text that is not a number (an empty one included), lies outside the
// field's range or has more decimals than the field holds gets a message
// naming the field and its range, keeps its text and the keyboard focus, and
// nothing reaches the controller. The text is typed and the field left (the
// spin button's update, which used to clamp or zero it) before the command's
// button is pressed.
#include "EcDialog.h"
#include "FireDialog.h"
#include "LockDialog.h"
#include "SecurityDialog.h"
#include "TimeZoneDialog.h"

#include "ParamsGuiFixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace guitest;
using namespace paramsgui;

// A field of a dialog, what it refuses and what it writes as typed.
struct SField
{
    const char* spin;     // the spin button's name
    const char* refusal;  // the message of every refused text
    std::vector<const char*> refused;
    std::vector<std::pair<const char*, int>> written;  // text, what the controller then holds
    std::function<int()> held;
};

class TypedNumbersTest : public ParamsGuiTest
{
protected:
    template <class W>
    W& Open()
    {
        auto& w = MakeWindow<W>();
        InitDialog(w);
        EXPECT_TRUE(ShowAndWait(w));
        return w;
    }

    // Everything the dialogs write: the entry bank's memory, the fire and
    // security parameters, and the memory writes since the last look.
    auto Seen()
    {
        const el::ControllerState s = EmuCtr().State();
        return std::make_tuple(EmuCtr().Dump(kMain, 0), s.fireA, s.fireB, s.securityA, s.securityB,
                               EmuCtr().HostWrites().size());
    }

    // Typed over what the field shows, then the field left.
    static void Type(Gtk::SpinButton& spin, const char* text)
    {
        spin.set_text(text);
        spin.update();
    }

    // Each refused text, then each written one, with `button` of `w`.
    void TryField(Gtk::Window& w, const char* button, const SField& f)
    {
        w.set_visible(true);
        auto* spin = Named<Gtk::SpinButton>(w, f.spin);
        ASSERT_NE(spin, nullptr) << f.spin;
        for (const char* text : f.refused)
        {
            SCOPED_TRACE(std::string(f.spin) + " \"" + text + "\"");
            EmuCtr().ClearHostWrites();
            const auto before = Seen();
            Type(*spin, text);
            EXPECT_EQ(spin->get_text(), text);
            ASSERT_TRUE(Click(w, button));
            ASSERT_TRUE(RunUntil([] { return ShownMessageBox() != nullptr; }, kHangLimit));
            EXPECT_EQ(MessageText(*ShownMessageBox()), f.refusal);
            EXPECT_EQ(spin->get_text(), text);
            EXPECT_TRUE(w.get_visible());
            RunPending();
            EXPECT_EQ(Seen(), before);
            if (text == f.refused.front())
            {
                ASSERT_TRUE(WaitForFrame(*ShownMessageBox()));
                const std::string state = std::string("refused-") + w.get_title().raw() + "-" + f.spin;
                Screenshot(*ShownMessageBox(), state);
                Screenshot(w, state + "-field");
            }
            ShownMessageBox()->response(Gtk::ResponseType::OK);
            ASSERT_TRUE(RunUntil([] { return ShownMessageBox() == nullptr; }, kHangLimit));
            EXPECT_EQ(spin->get_text(), text);
            // The refused field has the dialog's keyboard focus.
            Gtk::Widget* focus = w.get_focus();
            EXPECT_TRUE(focus && (focus == spin || focus->is_ancestor(*spin)));
        }
        for (const auto& [text, value] : f.written)
        {
            SCOPED_TRACE(std::string(f.spin) + " \"" + text + "\"");
            w.set_visible(true);
            Type(*spin, text);
            ASSERT_TRUE(Click(w, button));
            RunPending();
            EXPECT_EQ(ShownMessageBox(), nullptr);
            EXPECT_EQ(f.held(), value);
        }
    }

    std::uint8_t Ec(std::size_t extra)
    {
        bvt_time_zone zone{};
        EXPECT_EQ(bvt_controller_read_time_zones(Ctr(), 0, 6, &zone, 1, nullptr), BVT_OK);
        return zone.extra[extra];
    }
};

TEST_F(TypedNumbersTest, LockTimesAndAntipassback)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kExitBankModel)));
    ASSERT_EQ(bvt_controller_write_lock_times(Ctr(), 0, 5, 10, 5, 0), BVT_OK);
    ASSERT_EQ(bvt_controller_write_lock_times(Ctr(), 1, 5, 10, 5, 0), BVT_OK);
    ASSERT_EQ(bvt_controller_write_apb_time(Ctr(), 1, 30), BVT_OK);
    auto time = [this](std::uint8_t bank, int i) {
        std::array<std::uint16_t, 3> t{};
        bvt_bool big = 0;
        EXPECT_EQ(bvt_controller_read_lock_times(Ctr(), bank, &t[0], &t[1], &t[2], &big), BVT_OK);
        return int{t[static_cast<std::size_t>(i)]};
    };
    auto& w = Open<CLockDialog>();
    // Tenths: 0.3 s is 3, never 2 through a float.
    ASSERT_NO_FATAL_FAILURE(TryField(w, "OK",
                                     {"in0",
                                      "Время открытия, вход: введите число от 0.0 до 25.5 с шагом 0.1.",
                                      {"abc", "", " ", "-5", "99999", "25.6", "0.35", "1e1"},
                                      {{"0.3", 3}, {"0", 0}, {"25.5", 255}, {"2.3", 23}, {"0,7", 7}},
                                      [&] { return time(0, 0); }}));
    ASSERT_NO_FATAL_FAILURE(TryField(w, "OK",
                                     {"out2",
                                      "Время контроля закрытия, выход: введите число от 0.0 до 25.5 с шагом 0.1.",
                                      {"x", "", "25.51"},
                                      {{"2.5", 25}},
                                      [&] { return time(1, 2); }}));
    ASSERT_NO_FATAL_FAILURE(TryField(w, "OK",
                                     {"apb_minutes",
                                      "Время антипассбэк: введите число от 0 до 65535.",
                                      {"abc", "", "-1", "65536", "1.5"},
                                      {{"0", 0}, {"65535", 65535}},
                                      [&] {
                                          bvt_bool on = 0;
                                          std::uint16_t minutes = 0;
                                          EXPECT_EQ(bvt_controller_read_apb_time(Ctr(), &on, &minutes), BVT_OK);
                                          return int{minutes};
                                      }}));
}

// The big-time switch reads the times typed in the range they were typed
// for: a text it cannot read leaves the switch as it was; in the big range a
// long time is written as typed.
TEST_F(TypedNumbersTest, BigTimeSwitchRefusesATypedTimeItCannotRead)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kExitBankModel)));
    ASSERT_EQ(bvt_controller_write_lock_times(Ctr(), 0, 5, 10, 5, 0), BVT_OK);
    auto& w = Open<CLockDialog>();
    auto& big = *Named<Gtk::CheckButton>(w, "in_big");
    auto& spin = *Named<Gtk::SpinButton>(w, "in1");
    Type(spin, "abc");
    big.set_active(true);
    ASSERT_TRUE(RunUntil([] { return ShownMessageBox() != nullptr; }, kHangLimit));
    EXPECT_EQ(MessageText(*ShownMessageBox()),
              "Время контроля открытия, вход: введите число от 0.0 до 25.5 с шагом 0.1.");
    EXPECT_FALSE(big.get_active());
    EXPECT_EQ(spin.get_text(), "abc");
    ShownMessageBox()->response(Gtk::ResponseType::OK);
    ASSERT_TRUE(RunUntil([] { return ShownMessageBox() == nullptr; }, kHangLimit));
    Type(spin, "1.5");
    big.set_active(true);
    EXPECT_EQ(ShownMessageBox(), nullptr);
    EXPECT_TRUE(big.get_active());
    Type(spin, "100.5");
    ASSERT_TRUE(Click(w, "OK"));
    std::array<std::uint16_t, 3> t{};
    bvt_bool on = 0;
    ASSERT_EQ(bvt_controller_read_lock_times(Ctr(), 0, &t[0], &t[1], &t[2], &on), BVT_OK);
    EXPECT_EQ(t[1], 1005);
    EXPECT_EQ(on, 1);
}

TEST_F(TypedNumbersTest, FireSecurityAndPowerControlValues)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPowerModel)));
    auto& fire = Open<CFireDialog>();
    ASSERT_NO_FATAL_FAILURE(TryField(fire, "Записать",
                                     {"value",
                                      "Пороговая температура: введите число от 0 до 255.",
                                      {"abc", "", "-1", "256", "300", "7.5"},
                                      {{"0", 0}, {"255", 255}, {"60", 60}},
                                      [&] { return int{EmuCtr().State().fireB}; }}));
    fire.set_visible(false);

    auto& security = Open<CSecurityDialog>();
    ASSERT_NO_FATAL_FAILURE(TryField(security, "Записать",
                                     {"value",
                                      "Время звучания сирены: введите число от 0 до 255.",
                                      {"x1", "-1", "256", "0.5"},
                                      {{"255", 255}, {"0", 0}},
                                      [&] { return int{EmuCtr().State().securityB}; }}));
    security.set_visible(false);

    auto& ec = Open<CEcDialog>();
    Check(ec, "Активировать управление питанием")->set_active(true);
    ASSERT_NO_FATAL_FAILURE(TryField(ec, "Записать",
                                     {"delay",
                                      "Задержка на выключение: введите число от 0 до 255.",
                                      {"abc", "-5", "256", "2.5"},
                                      {{"0", 0}, {"255", 255}},
                                      [&] { return int{Ec(1)}; }}));
}

// The time zone editor takes nothing on a refused time: it stays open, and
// the zone its owner would write is the one it was given.
TEST_F(TypedNumbersTest, TimeZoneEditorTimes)
{
    auto& w = MakeWindow<CTimeZoneDialog>();
    w.m_Tz = {0x1F, 8, 0, 17, 30, {}};
    w.SetTzIdx(false, false, 0);
    ASSERT_TRUE(ShowAndWait(w));
    struct Case
    {
        const char* spin;
        const char* refusal;
        std::vector<const char*> refused;
        std::pair<const char*, const char*> limits;
        std::uint8_t bvt_time_zone::*member;
    };
    const Case cases[] = {
        {"begin_hour",
         "Время с, часы: введите число от 0 до 23.",
         {"24", "-1", "x", "1.5", ""},
         {"0", "23"},
         &bvt_time_zone::begin_hour},
        {"begin_minute",
         "Время с, минуты: введите число от 0 до 59.",
         {"60", "-1", "3,5"},
         {"0", "59"},
         &bvt_time_zone::begin_minute},
        {"end_hour", "Время по, часы: введите число от 0 до 23.", {"99", "abc"}, {"0", "23"}, &bvt_time_zone::end_hour},
        {"end_minute",
         "Время по, минуты: введите число от 0 до 59.",
         {"100", "5 5"},
         {"0", "59"},
         &bvt_time_zone::end_minute},
    };
    for (const Case& c : cases)
    {
        auto& spin = *Named<Gtk::SpinButton>(w, c.spin);
        for (const char* text : c.refused)
        {
            SCOPED_TRACE(std::string(c.spin) + " \"" + text + "\"");
            const bvt_time_zone given = w.m_Tz;
            w.m_IsOk = false;
            w.set_visible(true);
            Type(spin, text);
            ASSERT_TRUE(Click(w, "OK"));
            ASSERT_TRUE(RunUntil([] { return ShownMessageBox() != nullptr; }, kHangLimit));
            EXPECT_EQ(MessageText(*ShownMessageBox()), c.refusal);
            if (text == c.refused.front() && c.member == &bvt_time_zone::begin_hour)
            {
                ASSERT_TRUE(WaitForFrame(*ShownMessageBox()));
                Screenshot(*ShownMessageBox(), "refused-begin_hour");
            }
            ShownMessageBox()->response(Gtk::ResponseType::OK);
            ASSERT_TRUE(RunUntil([] { return ShownMessageBox() == nullptr; }, kHangLimit));
            EXPECT_FALSE(w.m_IsOk);
            EXPECT_TRUE(w.get_visible());
            EXPECT_EQ(spin.get_text(), text);
            EXPECT_EQ(std::memcmp(&w.m_Tz, &given, sizeof given), 0);
        }
        for (const char* text : {c.limits.first, c.limits.second})
        {
            w.set_visible(true);
            Type(spin, text);
            ASSERT_TRUE(Click(w, "OK"));
            EXPECT_TRUE(w.m_IsOk);
            EXPECT_EQ(std::to_string(w.m_Tz.*c.member), text);
        }
    }
}

}  // namespace
