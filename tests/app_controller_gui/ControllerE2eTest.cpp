// The controller window of the real tolva-demo, opened from its converter
// window, against a tolva-emu process: what it shows, each command reaching
// the controller (seen through the emulator's control channel), a controller
// that falls silent and the link going away.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "DemoE2eTest.h"
#include "EmuProcess.h"
#include "bvtolva.h"

namespace {

using namespace e2e;

const char kMainTitle[] = "Demo SDK Tolva";
const char kTitle[] = "Контроллер (#3): Corvix-II (E K Net) с/н:1000 прошивка:3.1 Дверь";

class ControllerWindowE2e : public CDemoE2eTest
{
protected:
    void TearDown() override
    {
        m_control.reset();
        m_emu.reset();
        CDemoE2eTest::TearDown();
    }

    // The program, a converter with one controller (power control, mode,
    // fire and security, lived-in state) and its control channel, and the
    // controller window opened from the converter window.
    void OpenControllerWindow()
    {
        ASSERT_NO_FATAL_FAILURE(StartEmulator("--tcp"));
        StartDemo();
        std::string title;
        ASSERT_NO_FATAL_FAILURE(OpenFirstController(m_emu->Tcp(), kTitle, m_cvtTitle, title));
        m_window = m_desktop.WaitForWindow(kTitle);
        ASSERT_TRUE(m_window);
    }

    // The converter with its controller, on a free TCP port ("--tcp") or on
    // the one given ("--tcp=PORT"), and its control channel.
    void StartEmulator(const std::string& tcp)
    {
        m_emu = std::make_unique<CEmulator>(std::vector<std::string>{
            tcp, "--serial", "4321", "--control", "--ctr", "model=2,sn=1000,addr=3,lines=Первая строка|Вторая строка"});
        ASSERT_FALSE(m_emu->ControlPath().empty());
        m_control = std::make_unique<emu::test::ControlClient>(m_emu->ControlPath());
        ASSERT_TRUE(m_control->Connected());
    }

    std::string Control(const std::string& command) { return m_control->Command(command); }
    // "state 1000" holds every word of `words`.
    bool StateHas(const std::vector<std::string>& words)
    {
        return WaitUntil(
            [&] {
                const std::string state = " " + Control("state 1000") + " ";
                for (const std::string& w : words)
                    if (state.find(" " + w + " ") == std::string::npos)
                        return false;
                return true;
            },
            kHangLimit);
    }
    bool Press(const std::string& button)
    {
        CNode b = m_window.Find("push button", button);
        return b && b.DoAction("click");
    }
    // The text of an entry of the "Ext Ask" panel.
    std::string ExtAsk(const std::string& label)
    {
        // The entry is named by the label above it.
        CNode entry = m_window.Find("text", label);
        return entry ? entry.Text() : "?";
    }
    // The connection status the window shows.
    std::string Status()
    {
        for (const char* s : {"Подключён", "Отключён", "Подключение..."})
            if (m_window.Find("label", s))
                return s;
        return "";
    }
    // The controls of the window a screen reader offers as usable (the state
    // "sensitive"), by name, in tree order.
    std::vector<std::string> UsableControls()
    {
        std::vector<std::string> usable;
        std::function<void(const CNode&)> walk = [&](const CNode& node) {
            for (const CNode& child : node.Children())
            {
                const std::string role = child.Role();
                const bool control = role == "push button" || role == "toggle button" || role == "combo box" ||
                                     role == "check box" || role == "radio button" || role == "spin button";
                if (control && child.Has(ATSPI_STATE_SENSITIVE))
                    usable.push_back(child.Name());
                walk(child);
            }
        };
        walk(m_window);
        return usable;
    }
    // The message box (a dialog without a title) showing text, waited for.
    CNode WaitForBox(const std::string& text, std::chrono::milliseconds limit = kHangLimit)
    {
        CNode box;
        WaitUntil(
            [&] {
                for (const CNode& w : m_desktop.Windows())
                {
                    const auto texts = w.Texts();
                    if (w.Role() == "dialog" && std::find(texts.begin(), texts.end(), text) != texts.end())
                        return bool(box = w);
                }
                return false;
            },
            limit);
        return box;
    }

    std::unique_ptr<CEmulator> m_emu;
    std::unique_ptr<emu::test::ControlClient> m_control;
    std::string m_cvtTitle;
    CNode m_window;
};

TEST_F(ControllerWindowE2e, ShowsTheControllerAndItsCommandsReachIt)
{
    ASSERT_NO_FATAL_FAILURE(OpenControllerWindow());

    // Title, status, lines and the lived-in extended state.
    EXPECT_EQ(Status(), "Подключён");
    EXPECT_TRUE(WaitUntil([&] { return m_window.Find("text", "Строки").Text() == "Первая строка\nВторая строка\n"; },
                          kHangLimit));
    EXPECT_TRUE(WaitUntil([&] { return ExtAsk("Питание 12 В") == "12.3 В"; }, kHangLimit));
    EXPECT_EQ(ExtAsk("Температура:"), "22° C");
    EXPECT_EQ(ExtAsk("Питание CR2032:"), "2.98 В");
    EXPECT_EQ(ExtAsk("Блокировка двери:"), "Активно");
    EXPECT_EQ(ExtAsk("Дверь:"), "Closed");
    m_desktop.Screenshot(kTitle, "opened");

    // A state changed on the controller shows within a second.
    ASSERT_EQ(Control("state-flags 1000 0x01"), "ok");
    EXPECT_TRUE(WaitUntil([&] { return ExtAsk("Дверь:") == "Open"; }, 1s));

    // Each command reaches the controller.
    struct Case
    {
        const char* button;
        std::vector<std::string> state;
    };
    const Case cases[] = {
        {"Открыть дверь", {"opens=1", "exit-opens=0"}},
        {"Открыть дверь (выход)", {"opens=2", "exit-opens=1"}},
        {"Вкл. режим Пожар", {"fire=on"}},
        {"Выкл. режим Пожар", {"fire=off"}},
        {"Вкл. режим Охрана", {"security=on"}},
        {"Выкл. режим Охрана", {"security=off"}},
        {"Вкл. Тревогу", {"alarm=on"}},
        {"Выкл. Тревогу", {"alarm=off"}},
        {"Вкл. Питание", {"power=on"}},
        {"Выкл. Питание", {"power=off"}},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(Press(c.button)) << c.button;
        EXPECT_TRUE(StateHas(c.state)) << c.button << ": " << Control("state 1000");
    }

    // The mode, read into the drop-down and written from it: chosen in the
    // drop-down's list with the keyboard, as the list takes it.
    ASSERT_EQ(Control("mode 1000 block"), "ok");
    ASSERT_TRUE(Press("Читать"));
    CNode mode = m_window.Find("combo box", "Режим контроллера");
    ASSERT_TRUE(mode);
    EXPECT_TRUE(WaitUntil([&] { return bool(mode.Find("label", "Блокировка")); }, kHangLimit))
        << "the drop-down does not show the mode read";
    ASSERT_TRUE(m_desktop.Focus(kTitle) && m_desktop.Click(kTitle, mode));
    ASSERT_TRUE(m_desktop.Key("End"));
    m_desktop.Screenshot(kTitle, "mode-list");
    ASSERT_TRUE(m_desktop.Key("Return"));
    ASSERT_TRUE(WaitUntil([&] { return bool(mode.Find("label", "Ожидание")); }, kHangLimit));
    ASSERT_TRUE(Press("Записать"));
    EXPECT_TRUE(StateHas({"mode=3"})) << Control("state 1000");

    // The network address; the title follows it.
    CNode spin = m_window.Find("spin button", "Сетевой адрес");
    ASSERT_TRUE(spin);
    // Typed over what the field holds, without Enter (the spin button's
    // text is not in the accessibility tree, so the keys go to it by focus).
    ASSERT_TRUE(m_desktop.Focus(kTitle) && m_desktop.Click(kTitle, spin) && m_desktop.Key("ctrl+a") &&
                m_desktop.Key("7"));
    ASSERT_TRUE(Press("Установить"));
    EXPECT_TRUE(WaitUntil([&] { return Control("info 1000").find(" addr=7 ") != std::string::npos; }, kHangLimit));
    const std::string moved = "Контроллер (#7): Corvix-II (E K Net) с/н:1000 прошивка:3.1 Дверь";
    m_window = m_desktop.WaitForWindow(moved);
    ASSERT_TRUE(m_window) << "the title did not follow the address";

    // The controller falls silent: a command fails, saying what failed, on
    // which controller and port, and why; a connection attempt leaves it
    // disconnected until it answers again.
    ASSERT_EQ(Control("silent 1000"), "ok");
    ASSERT_TRUE(Press("Открыть дверь"));
    const std::string where = "\nКонтроллер Corvix-II (E K Net) с/н 1000 (адрес 7) на порту " + m_emu->Tcp() +
                              ".\nПричина: нет ответа за отведённое время.";
    // The command may wait behind a state poll of the silent controller,
    // which first waits out its late reply and then its own attempts (on a
    // real line up to 15 s): longer than a sanitizer build on a loaded
    // machine shows within the usual wait.
    CNode box = WaitForBox("Не удалось открыть дверь." + where);
    ASSERT_TRUE(box) << "no message box with the failure; shown: " << ShownTexts();
    m_desktop.Screenshot(box.Name(), "failure");
    // Its one button (the toolkit's own "OK").
    ASSERT_TRUE(box.Find("push button").DoAction("click"));
    ASSERT_TRUE(WaitUntil([&] { return !box.Has(ATSPI_STATE_VISIBLE); }, kHangLimit));
    // The commands wait behind the extended-state polls, each of which now
    // waits out the request time-out.
    ASSERT_TRUE(Press("Отключиться"));
    EXPECT_TRUE(WaitUntil([&] { return Status() == "Отключён"; }, kHangLimit));
    ASSERT_TRUE(Press("Подключиться"));
    box = WaitForBox("Не удалось подключиться к контроллеру." + where);
    ASSERT_TRUE(box);
    EXPECT_EQ(Status(), "Отключён");
    m_desktop.Screenshot(moved, "silent");
    ASSERT_TRUE(box.Find("push button").DoAction("click"));
    ASSERT_TRUE(WaitUntil([&] { return !box.Has(ATSPI_STATE_VISIBLE); }, kHangLimit));
    ASSERT_EQ(Control("answer 1000"), "ok");

    // The converter goes: the controller is disconnected.
    m_control.reset();
    m_emu->StopAndReport();
    EXPECT_TRUE(WaitUntil([&] { return Status() == "Отключён"; }, kHangLimit));

    // Closed in turn, the program ends cleanly.
    ASSERT_TRUE(m_desktop.CloseWindow(moved));
    ASSERT_TRUE(m_desktop.WaitForWindowGone(moved));
    ASSERT_TRUE(m_desktop.CloseWindow(m_cvtTitle));
    ASSERT_TRUE(m_desktop.WaitForWindowGone(m_cvtTitle));
    ASSERT_TRUE(m_desktop.CloseWindow(kMainTitle));
    EXPECT_EQ(m_app->Stop(0), 0);
}

// An address typed outside the range is refused, not clamped: "Установить"
// pressed with the mouse (the spin button is left first, which used to make
// 300 into 254 and move the controller there) shows the field and its range,
// and the controller keeps its address and the window its title.
TEST_F(ControllerWindowE2e, TypedAddressOutsideTheRangeIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(OpenControllerWindow());
    CNode spin = m_window.Find("spin button", "Сетевой адрес");
    ASSERT_TRUE(spin);
    ASSERT_TRUE(m_desktop.Focus(kTitle) && m_desktop.Click(kTitle, spin) && m_desktop.Key("ctrl+a") &&
                m_desktop.Key("3") && m_desktop.Key("0") && m_desktop.Key("0"));
    CNode set = m_window.Find("push button", "Установить");
    ASSERT_TRUE(set);
    ASSERT_TRUE(m_desktop.Click(kTitle, set));
    CNode box = WaitForBox("Сетевой адрес: введите число от 0 до 254.");
    ASSERT_TRUE(box) << "no refusal; the controller: " << Control("info 1000");
    m_desktop.Screenshot(box.Name(), "refused");
    ASSERT_TRUE(box.Find("push button").DoAction("click"));
    ASSERT_TRUE(WaitUntil([&] { return !box.Has(ATSPI_STATE_VISIBLE); }, kHangLimit));
    EXPECT_NE(Control("info 1000").find(" addr=3 "), std::string::npos) << Control("info 1000");
    EXPECT_TRUE(m_desktop.WaitForWindow(kTitle, 1s)) << "the title changed";
    m_desktop.Screenshot(kTitle, "text-kept");
}

// While the converter's link is lost the window greys its commands, and a
// screen reader hears them greyed too: no control in a greyed frame is
// offered as usable, only "Подключиться" and the address field (which takes
// no command by itself). Once the converter is back and "Подключиться" has
// reached the controller, every control is usable again but "Подключиться".
TEST_F(ControllerWindowE2e, ALostLinkGreysTheCommandsForAScreenReaderToo)
{
    ASSERT_NO_FATAL_FAILURE(OpenControllerWindow());
    ASSERT_EQ(Status(), "Подключён");
    const std::vector<std::string> connected = UsableControls();
    EXPECT_NE(std::find(connected.begin(), connected.end(), "Открыть дверь"), connected.end())
        << ::testing::PrintToString(connected);
    EXPECT_EQ(std::find(connected.begin(), connected.end(), "Подключиться"), connected.end());

    // The converter goes.
    const std::string port = m_emu->Tcp().substr(m_emu->Tcp().rfind(':') + 1);
    m_control.reset();
    m_emu->StopAndReport();
    ASSERT_TRUE(WaitUntil([&] { return Status() == "Отключён"; }, kHangLimit));
    const std::vector<std::string> lost{"Подключиться", "Сетевой адрес"};
    EXPECT_TRUE(WaitUntil([&] { return UsableControls() == lost; }, kHangLimit))
        << ::testing::PrintToString(UsableControls());
    EXPECT_FALSE(m_window.Find("push button", "Открыть дверь").Has(ATSPI_STATE_SENSITIVE));
    m_desktop.Screenshot(kTitle, "link-lost");

    // It comes back on the same port; the user connects again.
    ASSERT_NO_FATAL_FAILURE(StartEmulator("--tcp=" + port));
    ASSERT_TRUE(Press("Подключиться"));
    ASSERT_TRUE(WaitUntil([&] { return Status() == "Подключён"; }, kHangLimit)) << Status();
    EXPECT_TRUE(WaitUntil([&] { return UsableControls() == connected; }, kHangLimit))
        << ::testing::PrintToString(UsableControls());
    EXPECT_TRUE(m_window.Find("push button", "Открыть дверь").Has(ATSPI_STATE_SENSITIVE));
    m_desktop.Screenshot(kTitle, "link-back");
    // And a command reaches the controller.
    ASSERT_TRUE(Press("Открыть дверь"));
    EXPECT_TRUE(StateHas({"opens=1"})) << Control("state 1000");
}

}  // namespace
