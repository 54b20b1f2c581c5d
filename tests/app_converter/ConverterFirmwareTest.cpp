// Converter firmware writing from the converter window, in process: the
// file chooser, the progress window, what reaches the emulated converter,
// cancelling, and the files and converters that are refused.
#include "ConverterDialogFixture.h"

#include "../app_shell/TempDir.h"
#include "ChooserFolder.h"

#include <gtkmm/filechooserdialog.h>
#include <gtkmm/messagedialog.h>

#include <sys/stat.h>

namespace {

using namespace cvtgui;

class ConverterFirmwareTest : public ConverterDialogTest
{
protected:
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
        EXPECT_TRUE(RunUntil([&] {
            const auto opened = chooser->get_current_folder();
            return opened && opened->get_path() == folder;
        })) << folder;
        if (!path.empty())
        {
            chooser->set_file(Gio::File::create_for_path(path));
            // The chooser takes the file once it has read its folder.
            EXPECT_TRUE(RunUntil([&] { return chooser->get_file() && chooser->get_file()->get_path() == path; }))
                << path;
        }
        bool finalized = false;
        g_object_weak_ref(
            G_OBJECT(chooser->gobj()), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
        chooser->response(response);
        // Hidden at once, destroyed at idle, after its response signal.
        EXPECT_FALSE(chooser->is_visible());
        EXPECT_FALSE(finalized);
        EXPECT_TRUE(RunUntil([&] { return finalized; }));
    }
    static Gtk::Window* Progress() { return WaitForWindow("Прогресс", 2s); }

    TempDir m_dir;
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
    // progress window goes when the command ends, with no message.
    EXPECT_TRUE(RunUntil([&] { return Line().IpFirmware().Finished(); }, 10s));
    EXPECT_TRUE(RunUntil([&] { return !WaitForWindow("Прогресс", 0ms); }, 30s));
    const auto got = Line().IpFirmware().Image();
    ASSERT_GE(got.size(), image.size());
    EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(image.size())), image);
    RunPending();
    EXPECT_FALSE(WaitForWindowOf<Gtk::MessageDialog>(0ms));
    EXPECT_TRUE(RunUntil([&] { return Status(w) == "Подключён"; }, 10s)) << Status(w);
    Hide(w);
}

TEST_F(ConverterFirmwareTest, CancelStopsTheWriting)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu(ctremu::Format::Advanced));
    // The converter stops answering at block 3: the writing hangs there
    // until it is cancelled.
    emu::line::IpConverterFirmware::Config cfg;
    cfg.silentAtBlock = 3;
    Line().IpFirmware().SetConfig(cfg);
    CConverterDialog& w = Open();
    const std::string rom = m_dir.File("big.rom");
    TempDir::Write(rom, std::string(4096, 'x'));

    ASSERT_NO_FATAL_FAILURE(Choose(w, rom));
    Gtk::Window* progress = Progress();
    ASSERT_TRUE(progress);
    ASSERT_TRUE(RunUntil([&] { return Line().IpFirmware().BlocksReceived() >= 2; }, 10s));
    ASSERT_TRUE(Click(*progress, "Отмена"));
    EXPECT_TRUE(RunUntil([&] { return !WaitForWindow("Прогресс", 0ms); }));
    // The command's end arrives later and changes nothing: no message.
    RunUntil([] { return false; }, 3s);
    EXPECT_FALSE(WaitForWindowOf<Gtk::MessageDialog>(0ms));
    EXPECT_FALSE(Line().IpFirmware().Finished());
    EXPECT_LE(Line().IpFirmware().BlocksReceived(), 3);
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
        {"empty.rom", bvt_get_error_text(BVT_E_INVALIDARG)},  // the library's refusal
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
    auto* box = WaitForWindowOf<Gtk::MessageDialog>(15s);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->property_text().get_value(), bvt_get_error_text(BVT_E_CONVERTER));
    EXPECT_TRUE(RunUntil([] { return !WaitForWindow("Прогресс", 0ms); }));
    Screenshot(*box, "refused");
    box->response(Gtk::ResponseType::OK);
    RunPending();
    Hide(w);
}

}  // namespace
