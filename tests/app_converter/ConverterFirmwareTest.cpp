// Converter firmware writing from the converter window, in process: the
// file chooser, the progress window, what reaches the emulated converter,
// cancelling, and the files and converters that are refused.
#include "ConverterDialogFixture.h"

#include "../app_shell/TempDir.h"
#include "ChooserFolder.h"
#include "FirmwareWritings.h"
#include "NameTables.h"

#include <gtkmm/filechooserdialog.h>
#include <gtkmm/messagedialog.h>

#include <sys/stat.h>

namespace {

using namespace cvtgui;

class ConverterFirmwareTest : public ConverterDialogTest
{
protected:
    void TearDown() override
    {
        ConverterDialogTest::TearDown();
        // A chooser that goes must go quietly.
        EXPECT_EQ(m_criticals.Messages(), std::vector<std::string>{});
    }

    // Presses "Установить прошивку..." and answers the chooser with a file.
    void Choose(CConverterDialog& w, const std::string& path, int response = Gtk::ResponseType::ACCEPT)
    {
        ASSERT_TRUE(Click(w, "Установить прошивку..."));
        Gtk::FileChooserDialog* chooser = WaitForWindowOf<Gtk::FileChooserDialog>();
        ASSERT_TRUE(chooser);
        EXPECT_EQ(chooser->get_title(), "Выбор файла прошивки конвертера");
        ASSERT_TRUE(chooser->get_filter());
        EXPECT_EQ(chooser->get_filter()->get_name(), "Прошивки");
        // Where the last file was chosen, at first the home folder; never
        // the working folder.
        const std::string folder = NextChooserFolder();
        EXPECT_TRUE(RunUntil(
            [&] {
                const auto opened = chooser->get_current_folder();
                return opened && opened->get_path() == folder;
            },
            kHangLimit))
            << folder;
        std::string held;
        if (!path.empty())
        {
            ASSERT_TRUE(ChooseFile(GTK_FILE_CHOOSER(chooser->gobj()), path, &held))
                << path << " not taken; the chooser holds " << held;
        }
        bool finalized = false;
        g_object_weak_ref(
            G_OBJECT(chooser->gobj()), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
        chooser->response(response);
        // Hidden at once, destroyed at idle, after its response signal. A
        // chooser that kept its answer (none of its files chosen) would
        // never go.
        ASSERT_FALSE(chooser->is_visible()) << "the chooser kept its answer";
        EXPECT_FALSE(finalized);
        EXPECT_TRUE(RunUntil([&] { return finalized; }, kHangLimit));
    }
    static Gtk::Window* Progress() { return WaitForWindow("Прогресс"); }
    // A writing started in `w` that hangs at block 3 (the converter stops
    // answering there) until it is cancelled; its progress window.
    Gtk::Window* StartHangingWriting(CConverterDialog& w)
    {
        emu::line::IpConverterFirmware::Config cfg;
        cfg.silentAtBlock = 3;
        Line().IpFirmware().SetConfig(cfg);
        // It hangs at that block until it is cancelled: with the fixture's
        // time-out it would fail on its own while a busy machine is still
        // stepping through the test.
        SetRequestOptions(static_cast<uint32_t>(kHangLimit.count()), 1);
        const std::string rom = m_dir.File("big.rom");
        TempDir::Write(rom, std::string(4096, 'x'));
        Choose(w, rom);
        Gtk::Window* progress = Progress();
        EXPECT_TRUE(progress && RunUntil([&] { return Line().IpFirmware().BlocksReceived() >= 2; }, kHangLimit));
        return progress;
    }

    TempDir m_dir;
    CToolkitCriticals m_criticals;
};

TEST_F(ConverterFirmwareTest, ImageArrivesWholeUnderTheProgressWindow)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu(ctremu::Format::Advanced));
    CConverterDialog& w = Open();
    std::string image(1000, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 31 + 7);
    const std::string rom = m_dir.File("fw.rom");
    TempDir::Write(rom, image);

    ASSERT_NO_FATAL_FAILURE(Choose(w, rom));
    Gtk::Window* progress = Progress();
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress->get_modal());
    EXPECT_EQ(progress->get_transient_for(), &w);
    ASSERT_TRUE(WaitForFrame(*progress));
    Screenshot(*progress, "progress");
    // The converter takes the image, restarts and is connected again; the
    // progress window goes when the command ends, and the end is told.
    EXPECT_TRUE(RunUntil([&] { return Line().IpFirmware().Finished(); }, kHangLimit));
    EXPECT_TRUE(RunUntil([&] { return !WaitForWindow("Прогресс", 0ms); }, kHangLimit));
    const auto got = Line().IpFirmware().Image();
    ASSERT_GE(got.size(), image.size());
    EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(image.size())), image);
    auto* done = WaitForWindowOf<Gtk::MessageDialog>();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->property_text().get_value(), "Прошивка конвертера установлена.");
    done->response(Gtk::ResponseType::OK);
    RunPending();
    EXPECT_TRUE(RunUntil([&] { return Status(w) == "Подключён"; }, kHangLimit)) << Status(w);
    Hide(w);
}

TEST_F(ConverterFirmwareTest, CancelStopsTheWriting)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu(ctremu::Format::Advanced));
    CConverterDialog& w = Open();
    Gtk::Window* progress = StartHangingWriting(w);
    ASSERT_TRUE(progress);
    ASSERT_TRUE(Click(*progress, "Отмена"));
    EXPECT_TRUE(RunUntil([&] { return !WaitForWindow("Прогресс", 0ms); }, kHangLimit));
    // The command's end arrives later and changes nothing: no message.
    RunUntil([] { return false; }, 3s);
    EXPECT_FALSE(WaitForWindowOf<Gtk::MessageDialog>(0ms));
    EXPECT_FALSE(Line().IpFirmware().Finished());
    EXPECT_LE(Line().IpFirmware().BlocksReceived(), 3);
    EXPECT_TRUE(RunUntil([&] { return !CFirmwareWritings::Get().IsBusy({BVT_PORT_IP_SERVER, m_port}); }, kHangLimit));
    Hide(w);
}

// A writing whose progress window was closed goes on in the port's worker:
// the converter's commands are refused at once (a blocking one would wait for
// the whole writing), saying what is written and offering its progress
// window; the window lets its converter go without waiting; "Отмена" in the
// progress window shown again ends the writing and frees the port.
TEST_F(ConverterFirmwareTest, AWritingInTheBackgroundRefusesThePortsCommandsAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu(ctremu::Format::Advanced));
    CConverterDialog& w = Open();
    ASSERT_TRUE(RunUntil([&] { return ColumnViewRows(View(w)).size() == 2; }, kHangLimit));
    Gtk::Window* progress = StartHangingWriting(w);
    ASSERT_TRUE(progress);
    progress->close();
    ASSERT_TRUE(RunUntil([] { return !WaitForWindow("Прогресс", 0ms); }, kHangLimit));

    const std::string busy = "Порт " + m_port + " занят: идёт запись прошивки конвертера";
    auto refused = [&](const char* what) {
        auto* box = WaitForWindowOf<Gtk::MessageDialog>();
        ASSERT_TRUE(box) << what;
        const std::string text = box->property_text().get_value();
        EXPECT_EQ(text.rfind(busy, 0), 0u) << what << ": " << text;
        box->response(Gtk::ResponseType::NO);
        ASSERT_TRUE(RunUntil([] { return !WaitForWindowOf<Gtk::MessageDialog>(0ms); }, kHangLimit));
    };
    ASSERT_TRUE(Click(w, "Отключиться"));
    ASSERT_NO_FATAL_FAILURE(refused("Отключиться"));
    EXPECT_EQ(Status(w), "Подключён");
    ASSERT_TRUE(SelectRow(View(w), 0));
    ASSERT_TRUE(Click(w, "Открыть..."));
    ASSERT_NO_FATAL_FAILURE(refused("Открыть..."));
    EXPECT_FALSE(w.GetControllerDialog().is_visible());
    ASSERT_TRUE(ChooseMenuItem(Menu(w), "Обновить"));
    ASSERT_NO_FATAL_FAILURE(refused("Обновить"));

    // Hidden by the user: it lets its converter go at once.
    const auto hiding = std::chrono::steady_clock::now();
    Hide(w);
    EXPECT_LT(std::chrono::steady_clock::now() - hiding, 1s);
    const SPortId port{BVT_PORT_IP_SERVER, m_port};
    ASSERT_TRUE(CFirmwareWritings::Get().IsBusy(port));

    // Its progress window again, and "Отмена": the port is free again.
    CFirmwareWritings::Get().ShowProgress(port, w);
    progress = Progress();
    ASSERT_TRUE(progress);
    ASSERT_TRUE(Click(*progress, "Отмена"));
    ASSERT_TRUE(RunUntil([&] { return !CFirmwareWritings::Get().IsBusy(port); }, kHangLimit));
    EXPECT_FALSE(WaitForWindowOf<Gtk::MessageDialog>(0ms));
    EXPECT_FALSE(Line().IpFirmware().Finished());
    Hand(w);
    ASSERT_TRUE(Click(w, "Отключиться"));
    EXPECT_TRUE(RunUntil([&] { return Status(w) == "Отключён"; }, kHangLimit)) << Status(w);
    Hide(w);
}

// Files that are no image are refused before anything is read or sent; the
// chooser's "Отмена" does nothing; a converter that refuses the writing shows
// the reason.
TEST_F(ConverterFirmwareTest, RefusedFilesAndRefusingConverters)
{
    // In Advanced mode, where a network converter takes an image: a file let
    // through would start a transfer.
    ASSERT_NO_FATAL_FAILURE(StartEmu(ctremu::Format::Advanced));
    CConverterDialog& w = Open();
    ASSERT_EQ(::mkfifo(m_dir.File("fifo.rom").c_str(), 0600), 0);
    TempDir::Write(m_dir.File("ok.rom"), "abc");
    const unsigned long long huge = kMaxConverterImageSize + 1ull;
    std::filesystem::resize_file((TempDir::Write(m_dir.File("huge.rom"), ""), m_dir.File("huge.rom")), huge);
    TempDir::Write(m_dir.File("empty.rom"), "");

    struct Case
    {
        std::string file;
        std::string message;  // start of the box's text
    };
    const Case cases[] = {
        {"fifo.rom",
         "Не удалось прочитать файл прошивки конвертера " + m_dir.File("fifo.rom") + ": это не обычный файл"},
        {"huge.rom", "Не удалось прочитать файл прошивки конвертера " + m_dir.File("huge.rom") +
                         ": файл больше допустимого (" + std::to_string(huge) + " байт"},
        {"empty.rom", "Не удалось записать прошивку конвертера.\nКонвертер Q-4T Web с/н 4321 на порту "},
    };
    for (const Case& c : cases)
    {
        ASSERT_NO_FATAL_FAILURE(Choose(w, m_dir.File(c.file)));
        auto* box = WaitForWindowOf<Gtk::MessageDialog>();
        ASSERT_TRUE(box) << c.file;
        const std::string text = box->property_text().get_value();
        EXPECT_EQ(text.rfind(c.message, 0), 0u) << c.file << ": " << text;
        EXPECT_FALSE(WaitForWindow("Прогресс", 0ms)) << c.file;
        // Counted by the converter's firmware handler, not by the bytes it
        // received: the window's automatic controller scan goes on meanwhile.
        EXPECT_FALSE(Line().IpFirmware().Started()) << "a transfer started for " << c.file;
        if (c.file == "huge.rom")
            Screenshot(*box, "too-large");
        box->response(Gtk::ResponseType::OK);
        RunPending();
    }

    // "Отмена" in the chooser: nothing but the chooser going.
    ASSERT_NO_FATAL_FAILURE(Choose(w, m_dir.File("ok.rom"), Gtk::ResponseType::CANCEL));
    RunPending();
    EXPECT_FALSE(WaitForWindowOf<Gtk::MessageDialog>(0ms));
    EXPECT_FALSE(WaitForWindow("Прогресс", 0ms));
    EXPECT_FALSE(Line().IpFirmware().Started());

    // The converter refuses the writing's start: the writing ends with the
    // library's text for it, and its progress window goes.
    emu::line::IpConverterFirmware::Config refuse;
    refuse.refuseStart = true;
    Line().IpFirmware().SetConfig(refuse);
    ASSERT_NO_FATAL_FAILURE(Choose(w, m_dir.File("ok.rom")));
    auto* box = WaitForWindowOf<Gtk::MessageDialog>();
    ASSERT_TRUE(box);
    const std::string text = box->property_text().get_value();
    EXPECT_EQ(text.rfind("Не удалось записать прошивку конвертера.\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nПричина: " + std::string(StatusText(BVT_E_CONVERTER)) + "."), std::string::npos) << text;
    EXPECT_TRUE(RunUntil([] { return !WaitForWindow("Прогресс", 0ms); }, kHangLimit));
    Screenshot(*box, "refused");
    box->response(Gtk::ResponseType::OK);
    RunPending();
    Hide(w);
}

// A converter in Normal mode takes no firmware: the library refuses the
// writing at once, and the box says so of the converter, with the mode it
// is in and the one it needs.
TEST_F(ConverterFirmwareTest, AConverterInNormalModeIsToldToNeedAdvancedMode)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu(ctremu::Format::Normal));
    CConverterDialog& w = Open();
    TempDir::Write(m_dir.File("ok.rom"), "abc");
    ASSERT_NO_FATAL_FAILURE(Choose(w, m_dir.File("ok.rom")));
    auto* box = WaitForWindowOf<Gtk::MessageDialog>();
    ASSERT_TRUE(box);
    const std::string text = box->property_text().get_value();
    EXPECT_EQ(text,
              "Не удалось записать прошивку конвертера.\nКонвертер K-620 IP с/н 4321 на порту " + m_port +
                  ".\nПричина: команда не поддерживается конвертером в режиме Normal (прошивка записывается только "
                  "в режиме Advanced).");
    EXPECT_FALSE(Line().IpFirmware().Started());
    EXPECT_TRUE(RunUntil([] { return !WaitForWindow("Прогресс", 0ms); }, kHangLimit));
    ASSERT_TRUE(WaitForFrame(*box));
    Screenshot(*box, "normal-mode");
    box->response(Gtk::ResponseType::OK);
    RunPending();
    Hide(w);
}

}  // namespace
