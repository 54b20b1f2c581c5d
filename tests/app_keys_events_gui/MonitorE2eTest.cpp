// The real tolva-demo against a tolva-emu process, as a user gets there: the
// converter from the list, its controller, the controller window's
// "Монитор...", and an event injected through the emulator's control socket
// appearing in the monitor with the last key.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "DemoE2eTest.h"
#include "E2eHarness.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

using Rows = std::vector<std::vector<std::string>>;

const char kMainTitle[] = "Demo SDK Tolva";
const char kMonitorTitle[] = "Монитор событий";

// The first shown window whose title begins with prefix.
CNode WindowStartingWith(CDesktop& desktop, const std::string& prefix)
{
    CNode found;
    WaitUntil(
        [&] {
            for (const CNode& w : desktop.Windows())
                if (w.Name().rfind(prefix, 0) == 0)
                    return bool(found = w);
            return false;
        },
        kHangLimit);
    return found;
}

class MonitorE2e : public CDemoE2eTest
{
protected:
};

TEST_F(MonitorE2e, AnEventInjectedThroughTheControlChannelAppears)
{
    m_app = std::make_unique<CProcess>(std::vector<std::string>{m_exe.string()}, GuiProgramEnv());
    CNode main = m_desktop.WaitForWindow(kMainTitle);
    ASSERT_TRUE(main) << "the program's window did not come up";
    CEmulator emu({"--client=25000", "--serial", "4321", "--ctr", "model=3,sn=1000,addr=2,bank=8192", "--control"});

    // The converter, as the list shows it once it has called in.
    CNode converters = main.Find("tree table");
    ASSERT_TRUE(WaitUntil([&] { return converters.Rows().size() == 1; }, kHangLimit));
    ASSERT_TRUE(converters.Find("list").SelectChild(0));
    CNode open = main.Find("push button", "Открыть...");
    ASSERT_TRUE(WaitUntil([&] { return open.Has(ATSPI_STATE_SENSITIVE); }, kHangLimit));
    ASSERT_TRUE(open.DoAction("click"));

    // Its controller, once the scan has found it.
    CNode converter = WindowStartingWith(m_desktop, "Конвертер (");
    ASSERT_TRUE(converter) << "no converter window";
    CNode controllers = converter.Find("tree table");
    ASSERT_TRUE(WaitUntil([&] { return controllers.Rows().size() == 1; }, kHangLimit))
        << ::testing::PrintToString(controllers.Rows());
    ASSERT_TRUE(controllers.Find("list").SelectChild(0));
    CNode openCtr = converter.Find("push button", "Открыть...");
    ASSERT_TRUE(WaitUntil([&] { return openCtr.Has(ATSPI_STATE_SENSITIVE); }, kHangLimit));
    ASSERT_TRUE(openCtr.DoAction("click"));

    CNode controllerWindow = WindowStartingWith(m_desktop, "Контроллер (#2)");
    ASSERT_TRUE(controllerWindow) << "no controller window";
    CNode monitorButton = controllerWindow.WaitFor("push button", "Монитор...");
    ASSERT_TRUE(monitorButton);
    ASSERT_TRUE(monitorButton.DoAction("click"));
    CNode monitor = m_desktop.WaitForWindow(kMonitorTitle);
    ASSERT_TRUE(monitor);
    CNode events = monitor.Find("tree table");
    ASSERT_TRUE(events);
    EXPECT_EQ(events.Rows(), Rows{});
    // The monitor follows once its start's read has ended: the controller's
    // last key shows then.
    const std::regex keyNumber("([0-9A-F]{2} ){5}[0-9A-F]{2}");
    ASSERT_TRUE(WaitUntil(
        [&] {
            return bool(monitor.Find(
                [&](const CNode& n) { return n.Role() == "label" && std::regex_match(n.Name(), keyNumber); }));
        },
        kHangLimit));

    // The controller's write pointer (clock block bytes 8 and 9, a byte
    // address): the place of the next event.
    const std::string pointer = emu.Control("dump 1000 clock 8 2");
    ASSERT_EQ(pointer.size(), 7u) << pointer;
    const std::string index = std::to_string(std::stoul(pointer.substr(3), nullptr, 16) / 8);
    ASSERT_EQ(emu.Control("key 1000 0 3 39307B030201 0 255 0"), "ok");
    ASSERT_EQ(emu.Control("last-key 1000 39307B030201"), "ok");
    ASSERT_EQ(emu.Control("passage 1000 0 3 in"), "ok");
    // The library checks the clock every 3 s by default; the row comes at
    // the next check, its key once the monitor has read it.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const Rows rows = events.Rows();
            return rows.size() == 1 && rows[0].size() == 6 && rows[0][4] == "01 02 03 7B 30 39";
        },
        kHangLimit))
        << ::testing::PrintToString(events.Rows());
    const std::vector<std::string> row = events.Rows().front();
    ASSERT_EQ(row.size(), 6u) << ::testing::PrintToString(row);
    EXPECT_EQ(row[0], index);
    EXPECT_EQ(row[2], "Ключ найден, дверь открыта");
    EXPECT_EQ(row[3], "Вход");
    EXPECT_EQ(row[4], "01 02 03 7B 30 39");
    EXPECT_EQ(row[5], "Позиция ключа 3 (банк 0)");
    EXPECT_TRUE(WaitUntil([&] { return bool(monitor.Find("label", "01 02 03 7B 30 39")); }, kHangLimit));
    m_desktop.Screenshot(kMonitorTitle, "live-event");

    // The door buttons reach the device too.
    ASSERT_TRUE(monitor.Find("push button", "Открыть для выхода").DoAction("click"));
    EXPECT_TRUE(WaitUntil([&] { return emu.Control("state 1000").find(" opens=1 exit-opens=1 ") != std::string::npos; },
                          kHangLimit))
        << emu.Control("state 1000");

    ASSERT_TRUE(m_desktop.CloseWindow(kMonitorTitle));
    ASSERT_TRUE(m_desktop.WaitForWindowGone(kMonitorTitle));
    // Closed as a user would, children first.
    const std::string controllerTitle = controllerWindow.Name();
    const std::string converterTitle = converter.Name();
    for (const std::string& title : {controllerTitle, converterTitle})
    {
        ASSERT_TRUE(m_desktop.CloseWindow(title)) << title;
        ASSERT_TRUE(m_desktop.WaitForWindowGone(title)) << title;
    }
    ASSERT_TRUE(m_desktop.CloseWindow(kMainTitle));
    EXPECT_EQ(m_app->Stop(0), 0);
}

}  // namespace
