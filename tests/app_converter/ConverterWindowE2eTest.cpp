// The converter window through the real program: opened from the list, its
// title and status, connecting and disconnecting, the controllers its
// automatic scan finds, the options file a menu change writes and the next
// opening restores, and a controller opened with a double click.
#include "ConverterE2eFixture.h"

namespace {

using namespace cvte2e;

const char kPort[] = "5501@25000";
const char kTitle[] = "Конвертер (5501@25000): K-620 IP с/н: 5501 прошивка:2.3 [Normal]";
const Rows kControllers{{"2", "Q-4T (Net)", "1000", "3.1", "Dallas"},
                        {"5", "Q-4T (Net 16000)", "2000", "3.1", "Dallas"}};

class ConverterWindowE2e : public ConverterE2e
{
protected:
    void StartWithConverter()
    {
        Start({"--client=25000", "--model", "5", "--serial", "5501", "--ctr", "model=3,sn=1000,addr=2", "--ctr",
               "model=5,sn=2000,addr=5"});
    }
    bool ControllersListed(const CNode& window)
    {
        return RowsBecome(window.Find("tree table"), kControllers, kHangLimit);
    }
    // Right-clicks the controller list and chooses an item of its menu.
    CNode PopupItem(const CNode& window, const std::string& item)
    {
        if (!m_desktop.Click(kTitle, window.Find("tree table"), 3))
            return {};
        CNode found;
        SlowlyUntil([&] {
            return bool(found = FindOutsideLists(window, "menu item", [&](const std::string& n) { return n == item; }));
        });
        return found;
    }
};

TEST_F(ConverterWindowE2e, ShowsTheConverterItsConnectionAndItsControllers)
{
    ASSERT_NO_FATAL_FAILURE(StartWithConverter());
    CNode window = OpenListed(kPort, kTitle);
    ASSERT_TRUE(window) << "no window \"" << kTitle << "\"";
    CNode status = StatusLabel(window);
    ASSERT_TRUE(status);
    EXPECT_EQ(status.Name(), "Подключён");
    EXPECT_TRUE(ControllersListed(window)) << ::testing::PrintToString(window.Find("tree table").Rows());
    m_desktop.Screenshot(kTitle, "controllers");

    ASSERT_TRUE(Button(window, "Отключиться").DoAction("click"));
    EXPECT_TRUE(WaitUntil([&] { return status.Name() == "Отключён"; }, kHangLimit)) << status.Name();
    m_desktop.Screenshot(kTitle, "disconnected");
    ASSERT_TRUE(Button(window, "Подключиться").DoAction("click"));
    EXPECT_TRUE(WaitUntil([&] { return status.Name() == "Подключён"; }, kHangLimit)) << status.Name();

    ASSERT_TRUE(Close(kTitle));
    EXPECT_FALSE(fs::exists(Options(5501))) << "nothing changed, nothing written";
    ASSERT_NO_FATAL_FAILURE(CloseAndWait());
}

TEST_F(ConverterWindowE2e, AMenuChangeIsWrittenAndTheNextOpeningRestoresIt)
{
    ASSERT_NO_FATAL_FAILURE(StartWithConverter());
    CNode window = OpenListed(kPort, kTitle);
    ASSERT_TRUE(window);
    CNode reassign = PopupItem(window, "Переназначать адреса 0 и 1");
    ASSERT_TRUE(reassign);
    EXPECT_FALSE(reassign.Has(ATSPI_STATE_CHECKED));
    m_desktop.Screenshot(kTitle, "menu");
    ASSERT_TRUE(reassign.DoAction("click"));
    ASSERT_TRUE(Close(kTitle));
    // All nine options as the converter has them, the changed one included.
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(Options(5501)); }, kHangLimit));
    const std::string written = ReadFile(Options(5501));
    EXPECT_EQ(written, "57600\tfalse\t-1\t3000\t0x3\t0\t69\t500\ttrue");

    // Opened again (a new converter handle, the library's defaults): the file
    // is put back, and the menu shows it.
    window = OpenTyped(kPort, kTitle);
    ASSERT_TRUE(window);
    reassign = PopupItem(window, "Переназначать адреса 0 и 1");
    ASSERT_TRUE(reassign);
    EXPECT_TRUE(reassign.Has(ATSPI_STATE_CHECKED));
    ASSERT_TRUE(m_desktop.Key("Escape"));
    // Closed without a change: the file is not written again.
    struct stat before
    {};
    ASSERT_EQ(stat(Options(5501).c_str(), &before), 0);
    ASSERT_TRUE(Close(kTitle));
    struct stat after
    {};
    ASSERT_EQ(stat(Options(5501).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadFile(Options(5501)), written);
    ASSERT_NO_FATAL_FAILURE(CloseAndWait());
}

TEST_F(ConverterWindowE2e, ADoubleClickOpensTheControllerWindow)
{
    ASSERT_NO_FATAL_FAILURE(StartWithConverter());
    CNode window = OpenListed(kPort, kTitle);
    ASSERT_TRUE(window);
    ASSERT_TRUE(ControllersListed(window));
    CNode row = window.Find("tree table").Find("list").Children().at(1);
    ASSERT_TRUE(m_desktop.Click(kTitle, row, 1, 2));
    const std::string title = WaitForTitle("Контроллер (#5): ");
    ASSERT_FALSE(title.empty()) << "no controller window";
    EXPECT_NE(title.find("2000"), std::string::npos) << title;
    CNode controller = m_desktop.WaitForWindow(title);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return bool(FindOutsideLists(controller, "label", [](const std::string& n) { return n == "Подключён"; }));
        },
        kHangLimit));
    m_desktop.Screenshot(title, "controller");
    ASSERT_TRUE(Close(title));
    // Back in the converter window, which still shows its converter.
    EXPECT_EQ(StatusLabel(window).Name(), "Подключён");
    ASSERT_TRUE(Close(kTitle));
    ASSERT_NO_FATAL_FAILURE(CloseAndWait());
}

}  // namespace
