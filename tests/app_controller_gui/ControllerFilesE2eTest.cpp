// The real tolva-demo against a tolva-emu process, driven from outside as a
// user would: a controller opened from the converter window, its
// configuration saved into a file and another file loaded into it, and a
// firmware file written under the progress window after the question. What
// reached the controller is read from the emulator's dump at its end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "ControllerConfigFile.h"
#include "DemoE2eTest.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const char kMainTitle[] = "Demo SDK Tolva";
constexpr uint32_t kArea = 4096;

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Hex(const Bytes& bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes)
    {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

// A firmware file as the controller window takes it: lead bytes, a
// description block (one line), and a programming block of kArea bytes whose
// last four are its size, as the emulated bootloader asks for.
std::string FirmwareFile()
{
    std::mt19937 rng(25);
    std::string file(10, 'x');
    Bytes d{0x25, 3, 10, 1, 0, 0, 0, 0, 0xE8, 0x03, 0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0};
    for (char c : std::string("Build 7"))
        d.push_back(static_cast<uint8_t>(c));
    const uint32_t size = static_cast<uint32_t>(d.size() + 4);
    for (int i = 0; i < 4; ++i)
        d.push_back(static_cast<uint8_t>(size >> (8 * i)));
    file.append(d.begin(), d.end());
    for (uint32_t i = 0; i + 4 < kArea; ++i)
        file += static_cast<char>(rng());
    for (int i = 0; i < 4; ++i)
        file += static_cast<char>(kArea >> (8 * i));
    return file;
}

class ControllerFilesE2e : public CDemoE2eTest
{
protected:
    // The shown window that holds a label with exactly this text.
    CNode WaitForBox(const std::string& text, std::chrono::milliseconds limit = kHangLimit)
    {
        CNode box;
        WaitUntil(
            [&] {
                for (const CNode& w : m_desktop.Windows())
                    if (w.Find("label", text))
                        return bool(box = w);
                return false;
            },
            limit);
        return box;
    }

    // Answers the file chooser with this title with `typed` typed into its
    // name entry (a save, a name in the folder it opened in) or its location
    // entry (an open, a path or a name in the folder it opened in), then "OK".
    void Choose(const std::string& title, const std::string& typed, bool save)
    {
        CNode chooser = m_desktop.WaitForWindow(title);
        ASSERT_TRUE(chooser) << title;
        if (!save)
        {
            ASSERT_TRUE(m_desktop.Key("ctrl+l"));
        }
        // A save chooser's name entry (named by its label "Name:"); an open
        // chooser's location entry, which ctrl+L shows.
        CNode entry = chooser.WaitFor("text", save ? "Name:" : "GtkFileChooserEntry");
        ASSERT_TRUE(entry);
        ASSERT_TRUE(m_desktop.TypeInto(title, entry, typed));
        ASSERT_TRUE(Press(chooser, "OK"));
        // Gone from the screen before anything else is pressed (the harness
        // reaches windows a modal chooser would keep a user from). Asked of
        // the X server, not the accessibility tree: the toolkit's
        // accessibility bridge (GTK 4.8) may fail on a question about a
        // window it is destroying.
        ASSERT_TRUE(WaitUntil(
            [&] {
                unsigned long xid = 0;
                int x = 0, y = 0, width = 0, height = 0;
                return !m_desktop.WindowGeometry(title, xid, x, y, width, height);
            },
            kHangLimit));
    }

    // Waits until the program answers a question about `window` again. A
    // chooser's answer may run a long blocking command on the program's main
    // loop (writing a configuration waits for the controller to take it); a
    // press sent meanwhile is refused once the accessibility call times out,
    // and may still arrive later, so it is not simply sent again.
    static bool WaitUntilAnswering(const CNode& window)
    {
        return WaitUntil(
            [&] {
                int x = 0, y = 0, width = 0, height = 0;
                return window.Extents(x, y, width, height);
            },
            kHangLimit);
    }

    // Presses the button that shows this label (a dialog's buttons are named
    // after their label twice).
    static bool Press(const CNode& window, const std::string& label)
    {
        CNode button = window.Find([&](const CNode& n) { return n.Role() == "push button" && n.Find("label", label); });
        return button && button.DoAction("click");
    }
};

TEST_F(ControllerFilesE2e, ConfigurationAndFirmwareThroughTheProgram)
{
    Bytes image(48, 0);
    for (size_t i = 0; i < image.size(); i += 7)
        image[i] = static_cast<uint8_t>(0x11 * (i % 15 + 1));
    const fs::path dump = m_dir / "dump";
    CEmulator emu({"--tcp", "--model", "5", "--serial", "4321", "--dump", dump.string(), "--ctr",
                   "model=3,sn=1000,addr=2,config=" + Hex(image) + ",bootloader=" + std::to_string(kArea)});

    StartDemo();
    std::string converter, controller;
    ASSERT_NO_FATAL_FAILURE(
        OpenFirstController(emu.Tcp(), "Контроллер (#2): Q-4T (Net) с/н:1000", converter, controller));
    CNode ctrWindow = m_desktop.WaitForWindow(controller);
    m_desktop.Screenshot(controller, "controller");

    // Read and saved: the name has no extension, the model's is added. The
    // chooser opens in the user's home folder, not in the program's working
    // folder (the test's).
    const fs::path home = std::getenv("HOME");
    ASSERT_TRUE(ctrWindow.Find("push button", "Читать конфигурацию...").DoAction("click"));
    ASSERT_NO_FATAL_FAILURE(Choose("Укажите имя файла для сохранения конфигурации контроллера", "saved", true));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(home / "saved.q4n"); }, kHangLimit));
    EXPECT_EQ(ReadFile(home / "saved.q4n"), MakeCtrConfigFile(BVT_CTR_MODEL_Q4T_NET, image));
    EXPECT_FALSE(fs::exists(m_dir / "saved.q4n"));

    // Another image loaded from a file.
    Bytes other = image;
    other[1] = 0x42;
    other.back() = 0x24;
    WriteFile(m_dir / "other.q4n", MakeCtrConfigFile(BVT_CTR_MODEL_Q4T_NET, other));
    ASSERT_TRUE(ctrWindow.Find("push button", "Записать конфигурацию...").DoAction("click"));
    ASSERT_NO_FATAL_FAILURE(Choose("Выберите файл конфигурации", (m_dir / "other.q4n").string(), false));
    ASSERT_TRUE(WaitUntilAnswering(ctrWindow));

    // Firmware: the question, then the progress window until the end. The
    // chooser opens where the configuration was chosen: the name alone finds
    // the file.
    const std::string firmware = FirmwareFile();
    WriteFile(m_dir / "fw.rom", firmware);
    ASSERT_TRUE(ctrWindow.Find("push button", "Установить прошивку...").DoAction("click"));
    ASSERT_NO_FATAL_FAILURE(Choose("Выбор файла прошивки контроллера", "fw.rom", false));
    CNode question = WaitForBox("Данный файл содержит следующее описание:\n\n"
                                "Тип контроллера 25. Версия прошивки 3.10\n"
                                "Серийные номера контроллеров: 1000\n\n"
                                "Build 7\n\n"
                                "Вы уверены что хотите установить эту прошивку?");
    ASSERT_TRUE(question);
    // Nothing paces the line, so the progress window may be up for a moment
    // only, between two looks at the program's windows on a loaded machine:
    // it is looked for among the windows the X server mapped. Its picture is
    // the in-process test's.
    const size_t mapped = m_desktop.MapCount();
    ASSERT_TRUE(Press(question, "Да"));
    ASSERT_TRUE(m_desktop.WaitForMapped("Прогресс", mapped));
    ASSERT_TRUE(m_desktop.WaitForWindowGone("Прогресс"));
    // A good end is told.
    CNode written = WaitForBox("Прошивка контроллера установлена.");
    ASSERT_TRUE(written) << "shown: " << ShownTexts();
    m_desktop.Screenshot(controller, "written");
    ASSERT_TRUE(Press(written, "OK"));
    // Modal while it is shown: the windows under it take no close meanwhile.
    ASSERT_TRUE(WaitUntil([&] { return !written.Has(ATSPI_STATE_VISIBLE); }, kHangLimit));

    ASSERT_TRUE(m_desktop.CloseWindow(controller));
    ASSERT_TRUE(m_desktop.CloseWindow(converter));
    ASSERT_TRUE(m_desktop.CloseWindow(kMainTitle));
    EXPECT_EQ(m_app->Stop(0), 0);
    emu.StopAndReport();
    const std::string config = ReadFile(dump / "ctr-1000-config.bin");
    EXPECT_EQ(Bytes(config.begin(), config.end()), other);
    EXPECT_EQ(ReadFile(dump / "ctr-1000-firmware.bin"), firmware.substr(firmware.size() - kArea));
}

}  // namespace
