// The converter window through the real program on a line paced as a
// serial line (Normal format, the library's own request options, as the
// program leaves them), where a scan of the controllers takes half a minute
// and a switched-off controller a request's attempts: "Обновить" scans under
// the progress window while the program answers throughout, and a
// controller that cannot be opened is named in the box.
#include "ConverterE2eFixture.h"

namespace {

using namespace cvte2e;

const char kPort[] = "4321@25000";
const char kTitle[] = "Конвертер (4321@25000): K-620 IP с/н: 4321 прошивка:2.3 [Normal]";
const char* const kProgress = kProgressTitle;
constexpr int kSwitchedOff = 1103;
const Rows kControllers{{"2", "Q-4T (Net)", "1000", "3.1", "Dallas"},
                        {"4", "Q-4T (Net 16000)", "1103", "3.1", "Dallas"}};

class ConverterLineE2e : public ConverterE2e
{
protected:
    // tolva-emu, paced, calling in with two controllers, and the program with
    // the converter's window showing both.
    void StartAndOpen()
    {
        ASSERT_NO_FATAL_FAILURE(
            Start({"--client=25000", "--pacing", "--control", "--model", "5", "--serial", "4321", "--ctr",
                   "model=3,sn=1000,addr=2", "--ctr", "model=5,sn=" + std::to_string(kSwitchedOff) + ",addr=4"}));
        m_window = OpenListed(kPort, kTitle);
        ASSERT_TRUE(m_window) << "no window \"" << kTitle << "\"";
        ASSERT_TRUE(RowsBecome(m_window.Find("tree table"), kControllers, kHangLimit))
            << ::testing::PrintToString(m_window.Find("tree table").Rows());
    }
    // Right-clicks the controller list; the item of its menu.
    CNode PopupItem(const std::string& item)
    {
        if (!m_desktop.Click(kTitle, m_window.Find("tree table"), 3))
            return {};
        CNode found;
        SlowlyUntil([&] {
            return bool(found =
                            FindOutsideLists(m_window, "menu item", [&](const std::string& n) { return n == item; }));
        });
        return found;
    }

    CNode m_window;
};

// "Обновить": the popup goes and the progress window comes at once, the
// program answers throughout the scan (a scan waited for in the main loop
// would hold it for half a minute), and the list shows the controllers once
// the scan has ended.
TEST_F(ConverterLineE2e, RefreshScansUnderTheProgressWindow)
{
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    CNode refresh = PopupItem("Обновить");
    ASSERT_TRUE(refresh);
    const size_t maps = m_desktop.MapCount();
    // A main loop held by the scan would not answer the action in time.
    EXPECT_TRUE(refresh.DoAction("click"));
    ASSERT_TRUE(WaitAnswering(m_window, "the progress window",
                              [&] { return m_desktop.MapTime(kProgressTitle, maps).has_value(); }));
    CNode progress = m_desktop.WaitForWindow(kProgress);
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress.Find("push button", "Отмена"));
    EXPECT_FALSE(refresh.Has(ATSPI_STATE_SHOWING)) << "the popup is still shown";
    m_desktop.Screenshot(kTitle, "scanning");
    m_desktop.Screenshot(kProgress, "scanning-progress");

    EXPECT_TRUE(WaitAnswering(m_window, "the end of the scan", [&] { return !m_desktop.OnScreen(kProgress); }));
    EXPECT_TRUE(RowsBecome(m_window.Find("tree table"), kControllers, kHangLimit))
        << ::testing::PrintToString(m_window.Find("tree table").Rows());
    std::string text;
    EXPECT_FALSE(Box("", text)) << text;
    m_desktop.Screenshot(kTitle, "scanned");
    ASSERT_TRUE(Close(kTitle));
    ASSERT_NO_FATAL_FAILURE(CloseAndWait());
}

// A switched-off controller double-clicked in the list: the box names the
// controller that did not answer, as every other box of a controller does.
TEST_F(ConverterLineE2e, AControllerThatCannotBeOpenedIsNamed)
{
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    // The automatic scan off: the row stays while the controller is off.
    CNode autoscan = PopupItem("Авто поиск контроллеров");
    ASSERT_TRUE(autoscan && autoscan.DoAction("click"));
    ASSERT_EQ(m_emu->Control("unplug " + std::to_string(kSwitchedOff)), "ok");
    CNode row = m_window.Find("tree table").Find("list").Children().at(1);
    // The first click after a popup has gone may only end what the popup
    // held (there is no window manager): the row is clicked, slower than a
    // double click, until it is selected.
    ASSERT_TRUE(WaitUntil(
        [&] { return m_desktop.Click(kTitle, row) && WaitUntil([&] { return row.Has(ATSPI_STATE_SELECTED); }, 500ms); },
        kHangLimit));
    ASSERT_TRUE(m_desktop.Click(kTitle, row, 1, 2));

    std::string text;
    CNode box;
    ASSERT_TRUE(WaitUntil([&] { return bool(box = Box("Не удалось открыть контроллер.", text)); }, kHangLimit))
        << ShownTexts();
    EXPECT_EQ(text, "Не удалось открыть контроллер.\nКонтроллер Q-4T (Net 16000) с/н 1103 (адрес 4) на порту "
                    "4321@25000.\nПричина: нет ответа за отведённое время.");
    m_desktop.Screenshot(kTitle, "not-opened");
    ASSERT_TRUE(BoxButton(box, "OK").DoAction("click"));
    ASSERT_TRUE(WaitUntil([&] { return !Box("Не удалось открыть контроллер.", text); }, kHangLimit));
    EXPECT_EQ(WaitForTitle("Контроллер (", 0ms), "");
    ASSERT_TRUE(Close(kTitle));
    ASSERT_NO_FATAL_FAILURE(CloseAndWait());
}

}  // namespace
