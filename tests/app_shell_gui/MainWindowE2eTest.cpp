// The real tolva-demo against tolva-emu processes, driven from outside as a
// user would: the converter list, the rescan, the popup menu with the files
// it writes, opening typed port names, shut-down in the middle of a rescan
// and a start-up the library refuses. Each test runs its own copy of the
// program in a directory of its own, where it keeps its settings and log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "BvtTexts.h"
#include "DemoE2eTest.h"
#include "E2eHarness.h"
#include "NameTables.h"
#include "bvtolva.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

const char kTitle[] = "Demo SDK Tolva";
const char kDefaults[] = "4\tfalse\ttrue\n0xd\ttrue\n0\n0x2";
using Rows = std::vector<std::vector<std::string>>;

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// "05-03-2024 14:07:09 [I context] message": the time, the level letter of
// a library entry, its context and its text.
bool IsLogLine(const std::string& line)
{
    const std::string shape = "dd-dd-dddd dd:dd:dd [L ";
    if (line.size() < shape.size() + 2)
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
    {
        const char c = line[i];
        if (shape[i] == 'd'   ? !std::isdigit(static_cast<unsigned char>(c))
            : shape[i] == 'L' ? std::string("EWID").find(c) == std::string::npos
                              : c != shape[i])
            return false;
    }
    return line.find("] ", shape.size()) != std::string::npos;
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

class MainWindowE2e : public CDemoE2eTest
{
protected:
    fs::path Settings() const { return m_dir / "tolva-demo.settings.txt"; }
    fs::path Log() const { return m_dir / "tolva-demo.log"; }

    void Start(std::vector<std::string> env = {})
    {
        for (auto& e : GuiProgramEnv())
            env.push_back(e);
        m_app = std::make_unique<CProcess>(std::vector<std::string>{m_exe.string()}, env);
        m_window = m_desktop.WaitForWindow(kTitle);
        ASSERT_TRUE(m_window) << "the window did not come up";
        m_view = m_window.Find("tree table");
        ASSERT_TRUE(m_view);
    }
    // Closes the window as its title bar's button does; the program ends by
    // itself, cleanly. Its end is watched as a process: asking its
    // accessibility tree meanwhile would leave the toolkit's D-Bus thread
    // with messages in flight at exit, which the leak checker reports.
    void CloseAndWait()
    {
        ASSERT_TRUE(m_desktop.CloseWindow(kTitle));
        EXPECT_EQ(m_app->Stop(0, kHangLimit), 0);
    }

    bool RowsBecome(const Rows& rows, std::chrono::milliseconds limit = kHangLimit)
    {
        return WaitUntil([&] { return m_view.Rows() == rows; }, limit);
    }
    bool Click(const std::string& button)
    {
        CNode b = m_window.Find("push button", button);
        return b && b.DoAction("click");
    }
    // Replaces the entry's text by typing, as a user would.
    bool Retype(CNode& entry, const std::string& text)
    {
        if (!m_desktop.Click(kTitle, entry) || !m_desktop.Key("ctrl+a") || !m_desktop.Key("BackSpace") ||
            !m_desktop.TypeInto(kTitle, entry, text))
            return false;
        return WaitUntil([&] { return entry.Text() == text; }, kHangLimit);
    }
    // Waits for the converter window a converter opened with this port name
    // shows, and closes it as its title bar's button does; the keyboard goes
    // back to the main window, as a window manager would give it.
    bool CloseConverterWindow(const std::string& port)
    {
        const std::string title = WaitForTitle("Конвертер (" + port + "): ");
        return !title.empty() && m_desktop.CloseWindow(title) && m_desktop.WaitForWindowGone(title) &&
               m_desktop.Focus(kTitle);
    }
    // Chooses an item of the popup menu the right button opens on the list.
    bool ChooseFromPopup(const std::string& item, const std::string& screenshot = {})
    {
        if (!m_desktop.Click(kTitle, m_view, 3))
            return false;
        CNode node = m_window.Parent().WaitFor("menu item", item);
        if (!node)
            return false;
        if (!screenshot.empty())
            m_desktop.Screenshot(kTitle, screenshot);
        return node.DoAction("click");
    }

    // A row as the list shows a client-mode converter of tolva-emu.
    static std::vector<std::string> EmuRow(int serial, int model, const char* version, const char* mode)
    {
        std::tm build{};
        build.tm_year = 2023 - 1900;
        build.tm_mon = 2;
        build.tm_mday = 14;
        build.tm_hour = 10;
        build.tm_min = 5;
        build.tm_isdst = -1;
        return {std::to_string(serial) + "@25000",
                bvt::ConverterModelName(model),
                model ? std::to_string(serial) : "",
                version,
                model ? bvt::TimeToStr(std::mktime(&build)) : "",
                mode};
    }

    CNode m_window;
    CNode m_view;
};

TEST_F(MainWindowE2e, ListsAClientModeConverterUntilItHangsUp)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    unsigned long xid = 0;
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_TRUE(m_desktop.WindowGeometry(kTitle, xid, x, y, width, height));
    EXPECT_EQ(width, 700);
    EXPECT_EQ(height, 250);
    EXPECT_EQ(m_view.Rows(), Rows{});

    CEmulator emu({"--client=25000", "--model", "5", "--serial", "4321", "--version", "2.3.1", "--mode", "advanced",
                   "--build", "Mar 14 2023 10:05:00"});
    ASSERT_TRUE(RowsBecome({EmuRow(4321, 5, "2.3.1", "Advanced")})) << ::testing::PrintToString(m_view.Rows());
    // Nothing is selected by itself, so nothing is put up for opening.
    CNode entry = m_window.Find("text", "Имя порта");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry.Text(), "");
    EXPECT_TRUE(m_window.Find("combo box", "Модель конвертера"));
    EXPECT_FALSE(m_window.Find("push button", "Открыть...").Has(ATSPI_STATE_SENSITIVE));
    m_desktop.Screenshot(kTitle, "list-with-converter");

    emu.StopAndReport();
    EXPECT_TRUE(RowsBecome({})) << ::testing::PrintToString(m_view.Rows());
    ASSERT_NO_FATAL_FAILURE(CloseAndWait());
    // Nothing was changed: no settings file, and no log was asked for.
    EXPECT_FALSE(fs::exists(Settings()));
    EXPECT_FALSE(fs::exists(Log()));
}

TEST_F(MainWindowE2e, RescanShowsTheProgressWindowUntilTheScanEnds)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    CEmulator emu({"--client=25000", "--model", "7", "--serial", "77"});
    const Rows one{EmuRow(77, 7, "2.3", "Normal")};
    ASSERT_TRUE(RowsBecome(one)) << ::testing::PrintToString(m_view.Rows());

    // Nothing here makes the scan wait (no interface to broadcast on, the
    // converter calls in again by itself), so the progress window may be up
    // for a moment only: it is looked for among the windows the X server
    // mapped. Its picture is the in-process test's.
    const size_t mapped = m_desktop.MapCount();
    ASSERT_TRUE(Click("Обновить"));
    ASSERT_TRUE(m_desktop.WaitForMapped("Прогресс", mapped));
    EXPECT_TRUE(m_desktop.WaitForWindowGone("Прогресс"));
    // The converter still calling in is listed again.
    EXPECT_TRUE(RowsBecome(one)) << ::testing::PrintToString(m_view.Rows());
    m_desktop.Screenshot(kTitle, "listed-again");
    ASSERT_NO_FATAL_FAILURE(CloseAndWait());
}

TEST_F(MainWindowE2e, ConverterTypesFromTheMenuReachTheSearchAndTheSettingsFile)
{
    WriteFile(Settings(), "4\tfalse\ttrue\n0xd\tfalse\n0\n0x2");
    ASSERT_NO_FATAL_FAILURE(Start());
    CEmulator emu({"--client=25000", "--model", "5", "--serial", "11"});
    const Rows one{EmuRow(11, 5, "2.3", "Normal")};
    ASSERT_TRUE(RowsBecome(one)) << ::testing::PrintToString(m_view.Rows());

    // No more client-mode converters: the listening port closes and the
    // converter that called in goes from the list. The choice is written at
    // once, not only at exit.
    ASSERT_TRUE(ChooseFromPopup("IP конвертеры в режиме \"Клиент\"", "popup-menu"));
    EXPECT_TRUE(RowsBecome({})) << ::testing::PrintToString(m_view.Rows());
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(Settings()) == "4\tfalse\ttrue\n0x5\tfalse\n0\n0x2"; }, kHangLimit));

    ASSERT_NO_FATAL_FAILURE(CloseAndWait());
    EXPECT_EQ(ReadFile(Settings()), "4\tfalse\ttrue\n0x5\tfalse\n0\n0x2");
}

TEST_F(MainWindowE2e, SettingsUnchangedAreNotWrittenAndTheLogFollowsTheMenu)
{
    // The log file is emptied at start-up by default, and nothing is logged.
    WriteFile(Log(), "an old line\n");
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_TRUE(WaitUntil([&] { return fs::file_size(Log()) == 0; }, kHangLimit));
    // The level already set changes nothing.
    ASSERT_TRUE(ChooseFromPopup("Отладка"));
    ASSERT_NO_FATAL_FAILURE(CloseAndWait());
    EXPECT_FALSE(fs::exists(Settings()));
    EXPECT_EQ(ReadFile(Log()), "");

    // Log written, and kept at start-up.
    const std::string settings = "4\ttrue\tfalse\n0xd\ttrue\n0\n0x2";
    WriteFile(Settings(), settings);
    WriteFile(Log(), "an old line\n");
    struct stat before
    {};
    ASSERT_EQ(stat(Settings().c_str(), &before), 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    CEmulator emu({"--client=25000", "--serial", "33"});
    ASSERT_TRUE(RowsBecome({EmuRow(33, 5, "2.3", "Normal")})) << ::testing::PrintToString(m_view.Rows());
    ASSERT_TRUE(WaitUntil([&] { return fs::file_size(Log()) > 12; }, kHangLimit));
    std::istringstream lines(ReadFile(Log()));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "an old line");
    int entries = 0;
    for (; std::getline(lines, line); ++entries)
        EXPECT_TRUE(IsLogLine(line)) << line;
    EXPECT_GT(entries, 0);

    ASSERT_TRUE(ChooseFromPopup("Очистить лог файл"));
    // Entries may come in after the truncation; the old ones are gone.
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(Log()).find("an old line") == std::string::npos; }, kHangLimit));
    ASSERT_NO_FATAL_FAILURE(CloseAndWait());
    // Not written again: the same file, byte for byte.
    struct stat after
    {};
    ASSERT_EQ(stat(Settings().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadFile(Settings()), settings);
}

// A FIFO or a symbolic link in the log's place, as a mistake leaves them: the
// window comes up (nothing waits for a FIFO's writer), the file the link
// leads to is neither emptied nor written, and the window says once that it
// runs without a log.
TEST_F(MainWindowE2e, ALogFileThatCannotBeUsedNeitherHoldsTheStartNorIsWrittenThrough)
{
    WriteFile(Settings(), "4\ttrue\ttrue\n0xd\ttrue\n0\n0x2");
    WriteFile(m_dir / "elsewhere", "not a log\n");
    struct Case
    {
        const char* name;
        std::function<void()> make;
        const char* reason;
    };
    const Case cases[] = {
        {"fifo", [&] { ASSERT_EQ(mkfifo(Log().c_str(), 0600), 0); }, "это не обычный файл"},
        {"link", [&] { fs::create_symlink(m_dir / "elsewhere", Log()); }, "это символическая ссылка"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(Log());
        c.make();
        ASSERT_NO_FATAL_FAILURE(Start());
        const std::string said =
            "Не удалось открыть лог файл " + Log().string() + ": " + c.reason + "\nПрограмма работает без лог файла.";
        CNode box;
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (const CNode& w : m_desktop.Windows())
                    if (w.Find("label", said))
                        return bool(box = w);
                return false;
            },
            kHangLimit))
            << "the window did not tell";
        m_desktop.Screenshot(kTitle, std::string("no-log-") + c.name);
        // Entries come, and go nowhere.
        CEmulator emu({"--client=25000", "--serial", "35"});
        ASSERT_TRUE(RowsBecome({EmuRow(35, 5, "2.3", "Normal")})) << ::testing::PrintToString(m_view.Rows());
        ASSERT_NO_FATAL_FAILURE(CloseAndWait());
        EXPECT_EQ(ReadFile(m_dir / "elsewhere"), "not a log\n");
    }
    EXPECT_TRUE(fs::is_symlink(Log()));
}

TEST_F(MainWindowE2e, TypedConverterServerNamesOpenAndTheirCodeIsNotLogged)
{
    WriteFile(Settings(), "4\ttrue\ttrue\n0xd\ttrue\n0\n0x2");
    ASSERT_NO_FATAL_FAILURE(Start());
    CEmulator plain({"--proxy=5000", "--serial", "4321"});
    CEmulator coded({"--proxy=5001", "--serial", "4322", "--access-code", "C0DE5EC2"});
    CNode entry = m_window.Find("text", "Имя порта");
    CNode open = m_window.Find("push button", "Открыть...");
    ASSERT_TRUE(entry && open);
    EXPECT_FALSE(open.Has(ATSPI_STATE_SENSITIVE));

    // A numeric host without an access code: a converter server, not a
    // client-mode port. Opening connects it and shows the converter window.
    ASSERT_TRUE(Retype(entry, "4321@127.0.0.1:5000")) << entry.Text();
    EXPECT_TRUE(open.Has(ATSPI_STATE_SENSITIVE)) << "typing did not enable opening";
    ASSERT_TRUE(open.DoAction("click"));
    ASSERT_TRUE(CloseConverterWindow("4321@127.0.0.1:5000"));
    auto logged = [&](const std::string& text) {
        return WaitUntil([&] { return ReadFile(Log()).find(text) != std::string::npos; }, kHangLimit);
    };
    ASSERT_TRUE(logged("[D Cvt 4321@127.0.0.1:5000] "));
    auto report = [](CEmulator& emu) {
        std::string all;
        for (auto& l : emu.StopAndReport())
            all += l + "\n";
        return all;
    };

    ASSERT_TRUE(Retype(entry, "4322:C0DE5EC2@127.0.0.1:5001")) << entry.Text();
    ASSERT_TRUE(open.DoAction("click"));
    // The converter window's title does not show the code either.
    ASSERT_TRUE(CloseConverterWindow("4322:****@127.0.0.1:5001"));
    ASSERT_TRUE(logged("[D Cvt 4322:****@127.0.0.1:5001] "));

    // A name the library cannot place: its refusal in the message box, in
    // Russian with the port; the library's own words go to the log.
    ASSERT_TRUE(Retype(entry, "converter.local:1000")) << entry.Text();
    ASSERT_TRUE(open.DoAction("click"));
    CNode box;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const CNode& w : m_desktop.Windows())
                if (w.Find("label", "Не удалось подключиться к конвертеру на порту converter.local:1000.\n"
                                    "Причина: недопустимые параметры."))
                    return bool(box = w);
            return false;
        },
        kHangLimit));
    ASSERT_TRUE(logged(std::string("подключиться к конвертеру на порту converter.local:1000: ") +
                       bvt_get_error_text(BVT_E_INVALIDARG)));

    const std::string plainReport = report(plain);
    const std::string codedReport = report(coded);
    // Both converters were reached through their servers and identified.
    EXPECT_NE(plainReport.find("identification requests 1,"), std::string::npos) << plainReport;
    EXPECT_NE(codedReport.find("identification requests 1,"), std::string::npos) << codedReport;
    ASSERT_NO_FATAL_FAILURE(CloseAndWait());
    EXPECT_EQ(ReadFile(Log()).find("C0DE5EC2"), std::string::npos);
}

TEST_F(MainWindowE2e, AStartTheLibraryRefusesIsReportedAndEndsTheProgram)
{
    // The library's start refused (a stand-in bvt_init loaded first).
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS"))
        asan = std::string(old) + ":" + asan;
    CProcess app({m_exe.string()}, {"LD_PRELOAD=" BVT_REFUSE_INIT, "ASAN_OPTIONS=" + asan});
    EXPECT_EQ(app.Stop(0, kHangLimit), 1);
    const std::string want = std::string("tolva-demo: ") + bvt_get_error_text(BVT_E_VERSION);
    const auto lines = app.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << ::testing::PrintToString(lines);
    EXPECT_FALSE(fs::exists(Settings()));
}

// The program has an application id of its own: another program on the
// desktop that uses the toolkit's example id ("org.gtkmm.example") does not
// take over its start (a program with the same id only activates the one
// already running).
TEST_F(MainWindowE2e, AnotherProgramWithTheToolkitsExampleIdDoesNotTakeItsPlace)
{
    std::vector<std::string> env = GuiProgramEnv();
    env.push_back("BVT_SAMPLE_APP_ID=org.gtkmm.example");
    CProcess other({ProgramPath("BVT_GUI_SAMPLE")}, env);
    ASSERT_TRUE(m_desktop.WaitForWindow("Образец"));
    ASSERT_NO_FATAL_FAILURE(Start());
    m_desktop.Screenshot(kTitle, "started");
    ASSERT_NO_FATAL_FAILURE(CloseAndWait());
    EXPECT_TRUE(other.Running());
}

}  // namespace
