// The time zone editor on its own: what it shows of a record, and what OK,
// "Отмена" and the close button leave in it.
#include "TimeZoneDialog.h"

#include "GuiHarness.h"
#include "ParamsGuiFixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace guitest;
using paramsgui::Check;
using paramsgui::Frame;
using paramsgui::Named;

// Fixture adding a lookup of the dialog's spin buttons by widget name to GuiTest's window, wait
// and click helpers.
class TimeZoneDialogTest : public GuiTest
{
protected:
    // EXPECT is used rather than ASSERT because gtest's fatal assertions only work in functions
    // returning void. The name is streamed so that a failure says which spin button was not found.
    Gtk::SpinButton& Spin(CTimeZoneDialog& w, const char* name)
    {
        auto* spin = Named<Gtk::SpinButton>(w, name);
        EXPECT_NE(spin, nullptr) << name;
        return *spin;
    }
};

TEST_F(TimeZoneDialogTest, OrdinaryZoneKeepsWhatItDoesNotShow)
{
    auto& w = MakeWindow<CTimeZoneDialog>();
    // Monday to Friday, 08:00-17:30, bit 7 set and power-control bytes behind.
    w.m_Tz = {0x9F, 8, 0, 17, 30, {0xC1, 0x20}};
    // Set before showing, so the check below proves that showing the dialog clears it.
    w.m_IsOk = true;
    // Index 6 is shown one-based, hence the title "Временная зона 7". With the first flag false,
    // the controller-mode frame stays hidden.
    w.SetTzIdx(false, false, 6);
    ASSERT_TRUE(ShowAndWait(w));
    EXPECT_EQ(w.get_title(), "Временная зона 7");
    EXPECT_FALSE(w.m_IsOk);
    EXPECT_FALSE(Frame(w, "Режим контроллера")->get_visible());
    EXPECT_TRUE(Check(w, "Пятница")->get_active());
    EXPECT_FALSE(Check(w, "Суббота")->get_active());
    EXPECT_EQ(Spin(w, "begin_hour").get_value_as_int(), 8);
    EXPECT_EQ(Spin(w, "end_minute").get_value_as_int(), 30);
    Screenshot(w, "zone7");

    Check(w, "Пятница")->set_active(false);
    Check(w, "Воскресенье")->set_active(true);
    Spin(w, "end_hour").set_value(18);
    ASSERT_TRUE(Click(w, "OK"));
    EXPECT_FALSE(w.get_visible());
    EXPECT_TRUE(w.m_IsOk);
    // 0x9F loses Friday's 0x10 and gains Sunday's 0x40, giving 0xCF. Bit 7, the start time, the
    // end minutes and the extra bytes come back as given; of the times, only the end hour changes.
    const bvt_time_zone expect = {0xCF, 8, 0, 18, 30, {0xC1, 0x20}};
    EXPECT_EQ(std::memcmp(&w.m_Tz, &expect, sizeof expect), 0);
}

TEST_F(TimeZoneDialogTest, CancelAndCloseLeaveTheRecord)
{
    auto& w = MakeWindow<CTimeZoneDialog>();
    // Closing then hides the window instead of destroying it, so the same dialog serves both
    // passes of the loop.
    w.set_hide_on_close(true);
    const bvt_time_zone zone = {0x01, 1, 2, 3, 4, {0, 0}};
    for (const char* how : {"cancel", "close"})
    {
        SCOPED_TRACE(how);
        w.m_Tz = zone;
        // The second flag shows up as m_IsOut once the dialog is shown. Index 0 gives the title
        // "Временная зона 1".
        w.SetTzIdx(false, true, 0);
        ASSERT_TRUE(ShowAndWait(w));
        EXPECT_EQ(w.get_title(), "Временная зона 1");
        EXPECT_TRUE(w.m_IsOut);
        Check(w, "Вторник")->set_active(true);
        Spin(w, "begin_hour").set_value(20);
        if (std::string(how) == "cancel")
            ASSERT_TRUE(Click(w, "Отмена"));
        else
            w.close();
        ASSERT_TRUE(RunUntil([&] { return !w.get_visible(); }, kHangLimit));
        EXPECT_FALSE(w.m_IsOk);
        // Both ways out keep every byte of the record, although a day and the start hour were
        // changed in the widgets.
        EXPECT_EQ(std::memcmp(&w.m_Tz, &zone, sizeof zone), 0);
    }
}

TEST_F(TimeZoneDialogTest, ModeZones)
{
    struct Case
    {
        bvt_controller_mode stored;
        const char* shown;  // "" for no selection
        bvt_controller_mode afterOk;
    };
    // Stored 0 and 1 both show "Неактивный" and come back as 0 after OK. Stored 5 selects nothing
    // and is kept as it was.
    const Case cases[] = {
        {0, "Неактивный", 0}, {1, "Неактивный", 0}, {2, "Блокировка", 2},
        {3, "Свободный", 3},  {4, "Ожидание", 4},   {5, "", 5},
    };
    auto& w = MakeWindow<CTimeZoneDialog>();
    auto* drop = Find<Gtk::DropDown>(w);
    ASSERT_NE(drop, nullptr);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.stored);
        w.m_ModeTz = {};
        w.m_ModeTz.days = 0x41;
        w.m_ModeTz.begin_hour = 6;
        w.m_ModeTz.mode = c.stored;
        w.SetTzIdx(true, false, 1);
        ASSERT_TRUE(ShowAndWait(w));
        EXPECT_EQ(w.get_title(), "Временная зона 2");
        EXPECT_TRUE(Frame(w, "Режим контроллера")->get_visible());
        // With no selection the item is null and is compared as an empty string.
        auto* item = std::dynamic_pointer_cast<Gtk::StringObject>(drop->get_selected_item()).get();
        EXPECT_EQ(item ? std::string(item->get_string()) : std::string(), c.shown);
        if (c.stored == 3)
            Screenshot(w, "mode_zone");
        ASSERT_TRUE(Click(w, "OK"));
        EXPECT_TRUE(w.m_IsOk);
        EXPECT_EQ(w.m_ModeTz.mode, c.afterOk);
        // Only the mode is taken from the list; the days and the start hour survive OK.
        EXPECT_EQ(w.m_ModeTz.days, 0x41);
        EXPECT_EQ(w.m_ModeTz.begin_hour, 6);
    }

    // Choosing a mode in the list.
    w.m_ModeTz.mode = 0;
    w.SetTzIdx(true, false, 0);
    ASSERT_TRUE(ShowAndWait(w));
    // Position 3 of the list writes BVT_CTR_MODE_WAITING.
    drop->set_selected(3);
    ASSERT_TRUE(Click(w, "OK"));
    EXPECT_EQ(w.m_ModeTz.mode, BVT_CTR_MODE_WAITING);
}

}  // namespace
