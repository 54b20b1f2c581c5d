// The end-to-end harness against the sample program run as a process of its
// own: find its window, click, choose from a popup menu and from a context
// menu, type, select a row, read labels and rows, screenshot, close; and
// tolva-emu started beside it and stopped with its report.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "E2eHarness.h"

namespace {

using namespace e2e;

const char kTitle[] = "Образец";

class E2eHarnessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_app = std::make_unique<CProcess>(std::vector<std::string>{ProgramPath("BVT_GUI_SAMPLE")}, GuiProgramEnv());
        m_window = m_desktop.WaitForWindow(kTitle);
        ASSERT_TRUE(m_window) << "the sample window did not come up";
        m_status = m_window.WaitFor("label", "Готово");
        ASSERT_TRUE(m_status);
    }

    // The status label is the first label of the window.
    std::string Status() { return m_window.Find("label").Name(); }
    bool StatusBecomes(const std::string& text)
    {
        return WaitUntil([&] { return Status() == text; }, kHangLimit);
    }

    CDesktop m_desktop;
    std::unique_ptr<CProcess> m_app;
    CNode m_window;
    CNode m_status;
};

TEST_F(E2eHarnessTest, ClicksMenusAndCloses)
{
    CNode button = m_window.Find("push button", "Нажми");
    ASSERT_TRUE(button);
    ASSERT_TRUE(m_desktop.Click(kTitle, button));
    EXPECT_TRUE(StatusBecomes("Нажата 1")) << Status();
    ASSERT_TRUE(button.DoAction("click"));
    EXPECT_TRUE(StatusBecomes("Нажата 2")) << Status();

    // The menu button's popover: opened with a real click, its item chosen
    // through its action (items are placed relative to the popover).
    ASSERT_TRUE(m_desktop.Click(kTitle, m_window.Find("push button", "Меню")));
    CNode item = m_window.Parent().WaitFor("menu item", "Второй пункт");
    ASSERT_TRUE(item);
    EXPECT_FALSE(m_desktop.Screenshot(kTitle, "menu").empty());
    ASSERT_TRUE(item.DoAction("click"));
    EXPECT_TRUE(StatusBecomes("Выбран Второй пункт")) << Status();

    ASSERT_TRUE(m_desktop.CloseWindow(kTitle));
    EXPECT_TRUE(m_desktop.WaitForWindowGone(kTitle));
    EXPECT_EQ(m_app->Stop(0), 0);
}

TEST_F(E2eHarnessTest, TypesSelectsRowsAndUsesTheContextMenu)
{
    CNode entry = m_window.Find("text");
    ASSERT_TRUE(entry);
    ASSERT_TRUE(m_desktop.TypeInto(kTitle, entry, "Привет, 57,6"));
    EXPECT_TRUE(WaitUntil([&] { return entry.Text() == "Привет, 57,6"; }, kHangLimit)) << entry.Text();
    ASSERT_TRUE(m_desktop.Key("Return"));
    EXPECT_TRUE(StatusBecomes("Введено: Привет, 57,6")) << Status();

    CNode view = m_window.Find("tree table");
    ASSERT_TRUE(view);
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(view.Rows(), (Rows{{"Первая", "1"}, {"Вторая", "22"}, {"Третья", "333"}}));

    CNode list = view.Find("list");
    ASSERT_TRUE(list.SelectChild(2));
    EXPECT_TRUE(StatusBecomes("Выбрано: Третья")) << Status();
    EXPECT_TRUE(list.Children()[2].Has(ATSPI_STATE_SELECTED));

    // A row picked with the pointer, then its context menu.
    CNode row = list.Children()[1];
    ASSERT_TRUE(m_desktop.Click(kTitle, row));
    EXPECT_TRUE(StatusBecomes("Выбрано: Вторая")) << Status();
    ASSERT_TRUE(m_desktop.Click(kTitle, row, 3));
    CNode remove = m_window.WaitFor("menu item", "Удалить строку");
    ASSERT_TRUE(remove);
    std::string shot = m_desktop.Screenshot(kTitle, "context-menu");
    ASSERT_FALSE(shot.empty());
    EXPECT_GT(std::filesystem::file_size(shot), 1000u);
    ASSERT_TRUE(remove.DoAction("click"));
    EXPECT_TRUE(StatusBecomes("Удалена: Вторая")) << Status();
    EXPECT_TRUE(WaitUntil([&] { return view.Rows() == Rows{{"Первая", "1"}, {"Третья", "333"}}; }, kHangLimit));
    m_desktop.Screenshot(kTitle, "removed");
}

TEST(E2eEmulator, StartsAndReportsWhatItReceived)
{
    CEmulator emu({"--model", "5", "--serial", "1234", "--tcp"});
    ASSERT_FALSE(emu.Tcp().empty());
    EXPECT_EQ(emu.Tcp().rfind("127.0.0.1:", 0), 0u) << emu.Tcp();
    auto report = emu.StopAndReport();
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.front().rfind("received 0 bytes", 0), 0u) << report.front();
}

// Every toolkit critical warning a program prints fails the test that ran
// it, the one a file chooser printed when it went included.
TEST(E2eProcess, FailsTheTestOnAToolkitCriticalWarning)
{
    const std::string critical = "(demo:7): Gtk-CRITICAL **: 10:00:00.000: gtk_window_set_transient_for: assertion "
                                 "'GTK_IS_WINDOW (window)' failed";
    const std::string chooser = "(demo:7): Gtk-CRITICAL **: 10:00:00.000: gtk_widget_dispose_template: assertion "
                                "'template != NULL' failed";
    EXPECT_EQ(ToolkitCriticals({"plain line", critical, chooser, "(demo:7): Gtk-WARNING **: other"}),
              (std::vector<std::string>{critical, chooser}));
    for (const std::string& line : {critical, chooser})
        EXPECT_NONFATAL_FAILURE(
            {
                CProcess sh({"/bin/sh", "-c", "echo \"$0\" >&2", line});
                sh.Stop(0);
            },
            "printed a toolkit critical warning");
    CProcess quiet({"/bin/sh", "-c", "echo '(demo:7): Gtk-WARNING **: not a critical one' >&2"});
    EXPECT_EQ(quiet.Stop(0), 0);
}

}  // namespace
