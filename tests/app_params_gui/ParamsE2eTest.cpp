// The real tolva-demo against a tolva-emu process, driven from outside as a
// user would: from the converter list through the converter window and the
// controller window to the clock and time zones dialog, whose controller
// clock, set off through the emulator's control channel, shows in red until
// it is synchronised.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "DemoE2eTest.h"
#include "E2eHarness.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

const char kTitle[] = "Demo SDK Tolva";

// One command on the emulator's control socket, and its reply line.
std::string Control(const fs::path& socketPath, const std::string& command)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "socket failed";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    {
        const std::string line = command + "\n";
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
        {
            char c = 0;
            while (read(fd, &c, 1) == 1 && c != '\n')
                reply += c;
        }
    }
    close(fd);
    return reply;
}

// Strongly red pixels in a screenshot: the controller time drawn as off.
int RedPixels(const std::string& png)
{
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    int red = 0;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS)
    {
        cairo_surface_flush(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < cairo_image_surface_get_height(s); ++y)
            for (int x = 0; x < cairo_image_surface_get_width(s); ++x)
            {
                std::uint32_t p = 0;
                std::memcpy(&p, data + y * stride + x * 4, 4);
                const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
                if (r >= 180 && g <= 80 && b <= 80)
                    ++red;
            }
    }
    cairo_surface_destroy(s);
    return red;
}

int FromBcd(const std::string& hex, std::size_t byte)
{
    const int v = std::stoi(hex.substr(byte * 2, 2), nullptr, 16);
    return (v >> 4) * 10 + (v & 0x0F);
}

// The emulated controller's clock (control "dump SN clock 0 7": second,
// minute, hour, weekday, day, month, year in BCD) as a time.
std::time_t ControllerClock(const fs::path& socketPath)
{
    const std::string reply = Control(socketPath, "dump 1000 clock 0 7");
    if (reply.rfind("ok ", 0) != 0 || reply.size() < 3 + 14)
        return 0;
    const std::string hex = reply.substr(3);
    std::tm t{};
    t.tm_sec = FromBcd(hex, 0);
    t.tm_min = FromBcd(hex, 1);
    t.tm_hour = FromBcd(hex, 2);
    t.tm_mday = FromBcd(hex, 4);
    t.tm_mon = FromBcd(hex, 5) - 1;
    t.tm_year = 100 + FromBcd(hex, 6);
    t.tm_isdst = -1;
    return std::mktime(&t);
}

class ParamsE2e : public CDemoE2eTest
{
protected:
    // Selects the first row of the window's list, once it has one, and
    // presses the window's "Открыть...".
    bool OpenFirstRow(const std::string& title)
    {
        CNode window = m_desktop.WaitForWindow(title);
        CNode view = window.Find("tree table");
        if (!view || !WaitUntil([&] { return !view.Rows().empty(); }, kHangLimit))
            return false;
        CNode list = view.Find("list");
        CNode open = window.Find("push button", "Открыть...");
        return list && list.SelectChild(0) && WaitUntil([&] { return open.Has(ATSPI_STATE_SENSITIVE); }, kHangLimit) &&
               open.DoAction("click");
    }

    // Starts the emulator (a converter that calls in, with controller 1000
    // at address 2, told what to do through `control`) and the program, and
    // opens, by their first rows, the window of the converter and that of
    // its controller.
    void StartAndOpenTheController(fs::path& control, std::string& converter, std::string& controller)
    {
        control = m_dir / "emu.sock";
        m_emu = std::make_unique<CEmulator>(std::vector<std::string>{
            "--client=25000", "--serial", "4321", "--control=" + control.string(), "--ctr", "model=3,sn=1000,addr=2"});
        m_app = std::make_unique<CProcess>(std::vector<std::string>{m_exe.string()}, GuiProgramEnv());
        ASSERT_TRUE(m_desktop.WaitForWindow(kTitle));
        ASSERT_TRUE(OpenFirstRow(kTitle));
        converter = WaitForTitle("Конвертер (");
        ASSERT_FALSE(converter.empty()) << "no converter window";
        ASSERT_TRUE(OpenFirstRow(converter));
        controller = WaitForTitle("Контроллер (#2)");
        ASSERT_FALSE(controller.empty()) << "no controller window";
    }

    // Closes those windows in turn and the main one: the program ends cleanly.
    void CloseAndEnd(const std::string& converter, const std::string& controller)
    {
        ASSERT_TRUE(m_desktop.CloseWindow(controller));
        ASSERT_TRUE(m_desktop.WaitForWindowGone(controller));
        ASSERT_TRUE(m_desktop.CloseWindow(converter));
        ASSERT_TRUE(m_desktop.WaitForWindowGone(converter));
        ASSERT_TRUE(m_desktop.CloseWindow(kTitle));
        EXPECT_EQ(m_app->Stop(0), 0);
    }

    void TearDown() override
    {
        m_app.reset();
        m_emu.reset();
        CDemoE2eTest::TearDown();
    }

    std::unique_ptr<CEmulator> m_emu;
};

TEST_F(ParamsE2e, ClockSetOffShowsRedInTheClockDialogUntilSynchronised)
{
    fs::path control;
    std::string converter, controller;
    ASSERT_NO_FATAL_FAILURE(StartAndOpenTheController(control, converter, controller));
    CNode ctrWindow = m_desktop.WaitForWindow(controller);
    m_desktop.Screenshot(controller, "controller");

    // The controller's clock an hour ahead, then the dialog opened.
    ASSERT_EQ(Control(control, "clock 1000 3600"), "ok");
    ASSERT_TRUE(ctrWindow.Find("push button", "Расписание...").DoAction("click"));
    CNode dialog = m_desktop.WaitForWindow("Расписание");
    ASSERT_TRUE(dialog);
    CNode ctrTime = dialog.Find("text", "Время контроллера"), pcTime = dialog.Find("text", "Время ПК");
    ASSERT_TRUE(ctrTime && pcTime);
    ASSERT_TRUE(WaitUntil([&] { return !ctrTime.Text().empty() && !pcTime.Text().empty(); }, kHangLimit));
    EXPECT_NE(ctrTime.Text(), pcTime.Text());
    // The window is drawn a frame after its texts change: its picture is
    // taken until it shows the colour (or the wait ends).
    EXPECT_TRUE(WaitUntil([&] { return RedPixels(m_desktop.Screenshot("Расписание", "off")) > 30; }, kHangLimit));
    // The zones the emulated controller lives with.
    EXPECT_TRUE(dialog.Find("label", "1  П В С Ч П - -   08:00-18:00"));

    ASSERT_TRUE(dialog.Find("push button", "Синхронизировать").DoAction("click"));
    ASSERT_TRUE(WaitUntil([&] { return ctrTime.Text() == pcTime.Text(); }, kHangLimit));
    EXPECT_LE(std::llabs(static_cast<long long>(ControllerClock(control) - std::time(nullptr))), 3);
    EXPECT_TRUE(WaitUntil([&] { return RedPixels(m_desktop.Screenshot("Расписание", "synced")) == 0; }, kHangLimit));

    ASSERT_TRUE(m_desktop.CloseWindow("Расписание"));
    ASSERT_TRUE(m_desktop.WaitForWindowGone("Расписание"));

    // Every input of the lock dialog is named by the labels beside it (the
    // row's and the column's), as a screen reader says it.
    ASSERT_TRUE(ctrWindow.Find("push button", "Замок...").DoAction("click"));
    CNode lock = m_desktop.WaitForWindow("Замок");
    ASSERT_TRUE(lock);
    std::vector<std::string> names;
    for (const CNode& spin : lock.FindAll("spin button"))
        names.push_back(spin.Name());
    // One bank: its column is "Вход и выход"; the other's is hidden.
    EXPECT_EQ(names, (std::vector<std::string>{"Время открытия (0.1 с): Вход и выход",
                                               "Время контроля открытия (0.1 с): Вход и выход",
                                               "Время контроля закрытия (0.1 с): Вход и выход", "Время (минут):"}));
    // Its tick boxes too: the one without a text of its own by its row and
    // column.
    EXPECT_TRUE(lock.Find("check box", "Большое время: Вход и выход"));
    for (const CNode& tick : lock.FindAll("check box"))
        EXPECT_NE(tick.Name(), "");
    m_desktop.Screenshot("Замок", "lock");
    ASSERT_TRUE(m_desktop.CloseWindow("Замок"));
    ASSERT_TRUE(m_desktop.WaitForWindowGone("Замок"));

    // Closed from the inside out; the program ends by itself.
    ASSERT_NO_FATAL_FAILURE(CloseAndEnd(converter, controller));
}

// A lock time emptied with the keyboard and left for the next field is
// refused on "OK" like every other number field, with its range: nothing is
// written, the dialog stays, and the field keeps its empty text and the
// keyboard, so what is typed next goes into it and is written.
TEST_F(ParamsE2e, AnEmptiedLockTimeIsRefusedAndKeepsTheKeyboard)
{
    fs::path control;
    std::string converter, controller;
    ASSERT_NO_FATAL_FAILURE(StartAndOpenTheController(control, converter, controller));
    CNode ctrWindow = m_desktop.WaitForWindow(controller);
    // The entry bank's lock times: opening, opening control, closing
    // control, 16 bits each.
    auto times = [&] { return Control(control, "dump 1000 main0 0 6"); };
    const std::string before = times();
    ASSERT_EQ(before, "ok 03000A000500");

    ASSERT_TRUE(ctrWindow.Find("push button", "Замок...").DoAction("click"));
    CNode lock = m_desktop.WaitForWindow("Замок");
    ASSERT_TRUE(lock);
    CNode spin = lock.Find("spin button", "Время открытия (0.1 с): Вход и выход");
    ASSERT_TRUE(spin);
    ASSERT_TRUE(m_desktop.Focus("Замок") && m_desktop.Click("Замок", spin) && m_desktop.Key("ctrl+a") &&
                m_desktop.Key("BackSpace") && m_desktop.Key("Tab"));
    m_desktop.Screenshot("Замок", "emptied");
    ASSERT_TRUE(m_desktop.Click("Замок", lock.Find("push button", "OK")));
    // This controller's lock times are in the big range.
    const std::string refusal = "Время открытия: введите число от 0.0 до 6553.5 с шагом 0.1.";
    CNode box;
    WaitUntil(
        [&] {
            for (const CNode& w : m_desktop.Windows())
            {
                const auto texts = w.Texts();
                if (w.Role() == "dialog" && std::find(texts.begin(), texts.end(), refusal) != texts.end())
                    return bool(box = w);
            }
            return false;
        },
        kHangLimit);
    ASSERT_TRUE(box) << "no refusal; the lock times: " << times();
    m_desktop.Screenshot(box.Name(), "refused");
    ASSERT_TRUE(box.Find("push button").DoAction("click"));
    ASSERT_TRUE(WaitUntil([&] { return !box.Has(ATSPI_STATE_VISIBLE); }, kHangLimit));
    EXPECT_TRUE(lock.Has(ATSPI_STATE_VISIBLE));
    EXPECT_EQ(times(), before);
    m_desktop.Screenshot("Замок", "kept");

    // Typed without a click: the keys go to the refused field.
    ASSERT_TRUE(m_desktop.Focus("Замок") && m_desktop.Key("1") && m_desktop.Key("2"));
    ASSERT_TRUE(m_desktop.Click("Замок", lock.Find("push button", "OK")));
    ASSERT_TRUE(m_desktop.WaitForWindowGone("Замок"));
    EXPECT_EQ(times(), "ok 78000A000500");

    ASSERT_NO_FATAL_FAILURE(CloseAndEnd(converter, controller));
}

}  // namespace
