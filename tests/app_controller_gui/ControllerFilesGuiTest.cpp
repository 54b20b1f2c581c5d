// The controller window's configuration files and firmware writing under the
// virtual X server, against the emulated controller, from the path a file
// chooser answers with on (the choosers themselves: ControllerChoosersGuiTest):
// a configuration saved and loaded back reaching the controller unchanged, a
// firmware file arriving byte for byte under the progress window, a cancel
// stopping it, the ends of a writing (a closed progress window included), and
// the messages for files that hold nothing usable.
#include "ControllerFilesFixture.h"

#include "ControllerConfigFile.h"
#include "ControllerFirmwareFile.h"

#include <gtkmm/progressbar.h>

#include <filesystem>

namespace {

using namespace ctrfiles;
namespace fs = std::filesystem;

// An image with runs of zeros of every length, so the file carries every
// zero-run letter.
Bytes ConfigImage()
{
    Bytes image;
    for (std::size_t run = 1; run <= 24; ++run)
    {
        image.push_back(static_cast<std::uint8_t>(0x10 + run));
        image.insert(image.end(), run / 2, 0);
    }
    const Bytes tail = RandomBytes(100, 7);
    image.insert(image.end(), tail.begin(), tail.end());
    return image;
}

TEST_F(ControllerFilesTest, ConfigurationSavedAndLoadedBackReachesTheControllerUnchanged)
{
    const Bytes image = ConfigImage();
    ASSERT_NO_FATAL_FAILURE(StartWith(image));
    auto& w = Open();

    // Saved without an extension: the model's is added.
    w.ReadConfigImage();
    w.SaveConfigFile(m_Dir.File("saved"));
    const std::string saved = m_Dir.File("saved.q4n");
    EXPECT_EQ(TempDir::Read(saved), MakeCtrConfigFile(BVT_CTR_MODEL_Q4T_NET, image));
    EXPECT_TRUE(NoBoxShown());

    // Something else in the controller, then the file loaded back.
    const Bytes other(image.size(), 0x5A);
    ASSERT_EQ(bvt_controller_write_configuration(Ctr(), other.data(), other.size()), BVT_OK);
    ASSERT_EQ(EmuCtr().Config().configImage, other);
    w.LoadConfigFile(saved);
    EXPECT_EQ(EmuCtr().Config().configImage, image);
    EXPECT_TRUE(NoBoxShown());
}

// Files that hold nothing to write, and saves that fail: each is reported,
// and the controller keeps its configuration. (A file that exists and cannot
// be read is not made here: the tests run as root.)
TEST_F(ControllerFilesTest, ConfigurationFileFaultsAreReported)
{
    ASSERT_NO_FATAL_FAILURE(StartWith());
    const Bytes before = EmuCtr().Config().configImage;
    auto& w = Open();

    struct Case
    {
        const char* what;
        const char* contents;
        std::string text;
    };
    const Case cases[] = {
        {"odd digits", "[CONFIG]\nModel=Q-4T (Net)\n[IMAGE]\nBIN=21L5Xaf\n", kCtrConfigOddDigitsText},
        {"no BIN line", "[CONFIG]\nModel=Q-4T (Net)\n[IMAGE]\nbin=0102\n", kCtrConfigNoImageText},
        {"not hex", "[IMAGE]\nBIN=01 02\n", bvt_get_error_text(BVT_E_INVALIDARG)},
        {"empty value", "[IMAGE]\nBIN=\n", bvt_get_error_text(BVT_E_INVALIDARG)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string path = m_Dir.File("bad.q4n");
        TempDir::Write(path, c.contents);
        w.LoadConfigFile(path);
        EXPECT_EQ(BoxText(), c.text);
        Screenshot(*ShownWindowOf<Gtk::MessageDialog>(), c.what);
        ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));
        EXPECT_EQ(EmuCtr().Config().configImage, before);
    }
    // A file gone since it was chosen: nothing to tell.
    w.LoadConfigFile(m_Dir.File("gone.q4n"));
    EXPECT_TRUE(NoBoxShown());

    // A save that cannot replace its target (here a folder of that name),
    // and one into a folder that is not there.
    w.ReadConfigImage();
    fs::create_directory(m_Dir.File("folder.q4n"));
    const std::pair<std::string, std::string> saves[] = {
        {m_Dir.File("folder"), m_Dir.File("folder.q4n") + ": это не обычный файл"},
        {m_Dir.File("none/conf.q4n"), m_Dir.File("none/conf.q4n") + ": No such file or directory"},
    };
    for (const auto& [path, reason] : saves)
    {
        SCOPED_TRACE(path);
        w.SaveConfigFile(path);
        const std::string text = BoxText();
        EXPECT_EQ(text, "Не удалось сохранить файл конфигурации " + reason);
        Screenshot(*ShownWindowOf<Gtk::MessageDialog>(), "save failed");
        ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));
    }
    EXPECT_TRUE(fs::is_directory(m_Dir.File("folder.q4n")));
}

// The question shows the file's description; the answer "OK" starts the
// writing under the progress window, which goes when its poll sees the end;
// the controller has received the programming block byte for byte.
TEST_F(ControllerFilesTest, FirmwareArrivesIntact)
{
    ASSERT_NO_FATAL_FAILURE(StartWith());
    const std::uint32_t program = 6000;
    const Bytes file = FirmwareFile(program);
    EmuCtr().SetBootloader(line::BootloaderConfig::ForImage(file));
    Line().SetTurnaround(3ms);
    auto& w = Open();

    w.OfferFirmwareFile(WriteFile("fw.rom", file));
    auto* question = WaitForWindowOf<Gtk::MessageDialog>();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(std::string(question->property_text().get_value()), kQuestion);
    EXPECT_TRUE(question->get_modal());
    EXPECT_EQ(question->get_transient_for(), &w);
    Screenshot(*question, "question");
    EXPECT_EQ(Count(IsProgWord), 0u);
    ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));

    Gtk::Window* progress = WaitForWindow("Прогресс");
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->get_modal());
    EXPECT_EQ(progress->get_transient_for(), &w);
    auto* bar = Find<Gtk::ProgressBar>(*progress);
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(RunUntil([&] { return bar->get_fraction() > 0.1; }, 30s));
    Screenshot(*progress, "progress");

    ASSERT_TRUE(RunUntil([] { return !ProgressShown(); }, 60s));
    EXPECT_TRUE(EmuCtr().FlashComplete());
    EXPECT_EQ(EmuCtr().FlashedImage(), ProgrammingBlock(file, program));
    EXPECT_TRUE(NoBoxShown());
}

// "Отмена" cancels the command: the window goes, nothing is reported, and no
// data block follows once the next command on the line has run.
TEST_F(ControllerFilesTest, FirmwareCancelStopsTheWriting)
{
    ASSERT_NO_FATAL_FAILURE(StartWith());
    const Bytes file = FirmwareFile(64000);
    EmuCtr().SetBootloader(line::BootloaderConfig::ForImage(file));
    Line().SetTurnaround(2ms);
    auto& w = Open();

    w.OfferFirmwareFile(WriteFile("fw.rom", file));
    ASSERT_EQ(BoxText(), kQuestion);
    ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));
    Gtk::Window* progress = WaitForWindow("Прогресс");
    ASSERT_NE(progress, nullptr);
    ASSERT_TRUE(RunUntil([&] { return Count(IsDataBlock) >= 5; }, 30s));
    ASSERT_TRUE(Click(*progress, "Отмена"));
    ASSERT_TRUE(RunUntil([] { return !ProgressShown(); }));

    // Commands on the line run one at a time: once this one has run, the
    // cancelled writing has stopped.
    bvt_rtc_params rtc{};
    bvt_controller_read_rtc_params(Ctr(), &rtc);
    const std::size_t blocks = Count(IsDataBlock);
    bvt_controller_read_rtc_params(Ctr(), &rtc);
    EXPECT_EQ(Count(IsDataBlock), blocks);
    EXPECT_FALSE(EmuCtr().FlashComplete());
    EXPECT_TRUE(NoBoxShown());
}

// How a writing ends: a success under the progress window says nothing, a
// failure shows the library's status text; with the progress window closed
// the writing goes on and its end is still reported, and a second writing is
// not started meanwhile.
TEST_F(ControllerFilesTest, FirmwareEnds)
{
    ASSERT_NO_FATAL_FAILURE(StartWith());
    // Long enough to be still going when the window is closed.
    const std::uint32_t program = 40000;
    const Bytes file = FirmwareFile(program);
    const std::string path = WriteFile("fw.rom", file);
    auto& w = Open();
    struct Case
    {
        const char* what;
        bool closeWindow;
        std::uint8_t result;  // the bootloader's result code
        std::string text;
    };
    const Case cases[] = {
        {"done", false, 0, ""},
        {"done, window closed", true, 0, kFirmwareWrittenText},
        {"refused", false, 5, bvt_get_error_text(BVT_E_FW_INTEGRITY)},
        {"refused, window closed", true, 1, bvt_get_error_text(BVT_E_FW_WRONG_MODEL)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto boot = line::BootloaderConfig::ForImage(file);
        boot.result = c.result;
        EmuCtr().SetBootloader(boot);
        Line().SetTurnaround(3ms);
        w.OfferFirmwareFile(path);
        ASSERT_EQ(BoxText(), kQuestion);
        ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));
        Gtk::Window* progress = WaitForWindow("Прогресс");
        ASSERT_NE(progress, nullptr);
        if (c.closeWindow)
        {
            progress->close();
            ASSERT_TRUE(RunUntil([] { return !ProgressShown(); }));
            // Still writing: a second one is not started.
            ASSERT_TRUE(Click(w, "Установить прошивку..."));
            EXPECT_EQ(BoxText(), kFirmwareBusyText);
            ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));
        }
        if (c.text.empty())
        {
            ASSERT_TRUE(RunUntil([] { return !ProgressShown(); }, 60s));
            EXPECT_TRUE(NoBoxShown());
        }
        else
        {
            EXPECT_EQ(BoxText(60s), c.text);
            EXPECT_FALSE(ProgressShown());
            Screenshot(*ShownWindowOf<Gtk::MessageDialog>(), c.what);
            ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));
        }
        if (c.result == 0)
        {
            EXPECT_TRUE(EmuCtr().FlashComplete());
            EXPECT_EQ(EmuCtr().FlashedImage(), ProgrammingBlock(file, program));
        }
    }
}

// Files without firmware are refused before any question; a declined
// question writes nothing.
TEST_F(ControllerFilesTest, FirmwareFileRefusedOrDeclined)
{
    ASSERT_NO_FATAL_FAILURE(StartWith());
    auto& w = Open();
    Bytes shortDescription = FirmwareFile(100);
    // The description block's size, just before the programming block: 27.
    shortDescription[shortDescription.size() - 100 - 4] = 27;
    Bytes noProgram = FirmwareFile(100);
    noProgram[noProgram.size() - 4] = 0;  // T = 0
    const std::pair<const char*, Bytes> refused[] = {
        {"3 bytes", {4, 0, 0}},
        {"description under 28 bytes", shortDescription},
        {"programming block under 4 bytes", noProgram},
    };
    for (const auto& [what, bytes] : refused)
    {
        SCOPED_TRACE(what);
        w.OfferFirmwareFile(WriteFile("bad.rom", bytes));
        EXPECT_EQ(BoxText(), kFirmwareNotInFileText);
        ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));
    }

    w.OfferFirmwareFile(WriteFile("fw.rom", FirmwareFile(500)));
    EXPECT_EQ(BoxText(), kQuestion);
    ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::CANCEL));
    EXPECT_TRUE(NoBoxShown());
    EXPECT_FALSE(ProgressShown());
    EXPECT_EQ(Count(IsProgWord), 0u);
    EXPECT_EQ(Count(IsDataBlock), 0u);
}

}  // namespace
