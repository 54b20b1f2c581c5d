// The in-process harness against the sample window: every way a window test
// acts on widgets and reads them back, and the screenshots.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "GuiHarness.h"
#include "SampleWindow.h"

namespace {

using namespace guitest;

// Gives each test its own sample window, made and shown through Window().
class GuiHarnessTest : public GuiTest
{
protected:
    // The failed wait is an EXPECT, not an ASSERT, because an ASSERT cannot return from a function
    // that returns a reference; the test still gets the window and goes on.
    guisample::CSampleWindow& Window()
    {
        auto& w = MakeWindow<guisample::CSampleWindow>();
        EXPECT_TRUE(ShowAndWait(w));
        return w;
    }
};

TEST_F(GuiHarnessTest, FindsClicksAndReadsBack)
{
    auto& w = Window();
    // Looked up by title, the window must be the very object Window() made.
    EXPECT_EQ(WaitForWindow("Образец"), &w);
    ASSERT_NE(FindLabel(w, "Готово"), nullptr);
    EXPECT_EQ(FindByName(w, "status"), &w.Status());
    // Two clicks set the counter to 2; the refused clicks below must leave that text alone.
    ASSERT_TRUE(Click(w, "Нажми"));
    ASSERT_TRUE(Click(w, "Нажми"));
    EXPECT_EQ(w.Status().get_text(), "Нажата 2");

    // A hidden or insensitive button is out of a user's reach.
    Gtk::Button* b = FindButton(w, "Нажми");
    // The button is first made insensitive, then made sensitive again but hidden, so each Click is
    // refused for one reason only.
    b->set_sensitive(false);
    EXPECT_FALSE(Click(*b));
    b->set_sensitive(true);
    b->set_visible(false);
    EXPECT_FALSE(Click(*b));
    EXPECT_EQ(w.Status().get_text(), "Нажата 2");
    EXPECT_EQ(FindButton(w, "Нет такой"), nullptr);
}

TEST_F(GuiHarnessTest, MenusAndActions)
{
    auto& w = Window();
    auto* menu = Find<Gtk::MenuButton>(w);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(MenuLabels(menu->get_menu_model()), (std::vector<std::string>{"Первый пункт", "Второй пункт"}));
    ASSERT_TRUE(ChooseMenuItem(*menu, "Второй пункт"));
    EXPECT_EQ(w.Status().get_text(), "Выбран Второй пункт");
    // A label the menu model does not hold makes ChooseMenuItem return false.
    EXPECT_FALSE(ChooseMenuItem(*menu, "Третий пункт"));
    // The action is named with its group prefix, as a menu item names it.
    ASSERT_TRUE(ActivateAction(w, "win.first"));
    EXPECT_EQ(w.Status().get_text(), "Выбран Первый пункт");
    EXPECT_FALSE(ActivateAction(w, "win.none"));
}

TEST_F(GuiHarnessTest, ColumnViewRowsSelectionAndContextMenu)
{
    auto& w = Window();
    EXPECT_EQ(ColumnTitles(w.View()), (std::vector<std::string>{"Имя", "Значение"}));
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(ColumnViewRows(w.View()), (Rows{{"Первая", "1"}, {"Вторая", "22"}, {"Третья", "333"}}));
    Screenshot(w, "rows");

    // Rows count from 0, so 1 is the second row; with three rows, 3 is past the end and is
    // refused.
    ASSERT_TRUE(SelectRow(w.View(), 1));
    EXPECT_EQ(w.Status().get_text(), "Выбрано: Вторая");
    EXPECT_FALSE(SelectRow(w.View(), 3));
    // The row menu acts on the selected row, so this removes the second row and leaves two.
    ASSERT_TRUE(ChooseMenuItem(w.RowMenu(), "Удалить строку"));
    EXPECT_EQ(w.Status().get_text(), "Удалена: Вторая");
    EXPECT_EQ(ColumnViewRows(w.View()), (Rows{{"Первая", "1"}, {"Третья", "333"}}));
}

TEST_F(GuiHarnessTest, EntryAndScreenshot)
{
    auto& w = Window();
    ASSERT_TRUE(Enter(w.Entry(), "Привет, 57,6"));
    EXPECT_EQ(w.Status().get_text(), "Введено: Привет, 57,6");

    std::string path = Screenshot(w, "typed");
    ASSERT_FALSE(path.empty());
    // The file is named after the fixture and test (Suite.Test), with the state as the file name.
    EXPECT_TRUE(path.ends_with("/GuiHarnessTest.EntryAndScreenshot/typed.png")) << path;
    // More than 1000 bytes shows that a real image was written rather than an empty file.
    EXPECT_GT(std::filesystem::file_size(path), 1000u);
}

TEST_F(GuiHarnessTest, RunUntilKeepsItsDeadline)
{
    int ticks = 0;
    // Fires every 10 ms; the third call returns false and removes the timer, so ticks stops at
    // exactly 3.
    auto c = Glib::signal_timeout().connect([&] { return ++ticks < 3; }, 10);
    EXPECT_TRUE(RunUntil([&] { return ticks == 3; }, kHangLimit));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RunUntil([] { return false; }, 50ms));
    // The 50 ms deadline must hold; 2 s leaves room for a slow machine and still catches a wait
    // that ignores its deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    c.disconnect();
}

// A condition slower to check than RunUntil's wake-up tick (one walking a long
// list's widgets, under the sanitizer on a loaded machine) keeps neither the
// layout a widget asked for nor an idle callback from running.
TEST_F(GuiHarnessTest, RunUntilLetsTheToolkitWorkWhileASlowConditionIsChecked)
{
    auto& w = Window();
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(w.gobj()));
    ASSERT_TRUE(clock);
    bool laidOut = false;
    bool idle = false;
    const gulong id =
        g_signal_connect_swapped(clock, "layout", G_CALLBACK(+[](bool* flag) { *flag = true; }), &laidOut);
    // A resize request makes the frame clock schedule a layout pass.
    w.Status().queue_resize();
    Glib::signal_idle().connect_once([&] { idle = true; });
    const auto slowCheck = [&] {
        const auto until = std::chrono::steady_clock::now() + 20ms;
        // Spins rather than sleeps, so nothing from the main loop can run inside the check itself.
        while (std::chrono::steady_clock::now() < until)
        {}
        return laidOut && idle;
    };
    EXPECT_TRUE(RunUntil(slowCheck, kHangLimit));
    // Disconnected here because the handler writes to laidOut, which does not outlive this test.
    g_signal_handler_disconnect(clock, id);
}

}  // namespace
