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
#include "FirmwareWritings.h"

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
// and the controller keeps its configuration; a damaged file sends nothing.
// (A file that exists and cannot be read is not made here: the tests run as
// root.)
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
        {"not hex", "[IMAGE]\nBIN=zz0102\n", kCtrConfigBadCharacterText},
        {"blank inside", "[IMAGE]\nBIN=01 02\n", kCtrConfigBadCharacterText},
        {"empty value", "[IMAGE]\nBIN=\n", Failure("записать конфигурацию", BVT_E_INVALIDARG)},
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
        EXPECT_FALSE(EmuCtr().ConfigWritten());
        EXPECT_EQ(Count(IsConfigWrite), 0u);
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

// The question shows the file's description and the program's own answers;
// "Да" starts the writing under the progress window, which goes when its poll
// sees the end; the controller has received the programming block byte for
// byte.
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
    ASSERT_TRUE(WaitForFrame(*question));
    Screenshot(*question, "question");
    EXPECT_EQ(Count(IsProgWord), 0u);
    // Not the toolkit's, whose words follow the system's language.
    EXPECT_EQ(FindButton(*question, "OK"), nullptr);
    EXPECT_EQ(FindButton(*question, "Cancel"), nullptr);
    EXPECT_NE(FindButton(*question, "Нет"), nullptr);
    ASSERT_TRUE(Click(*question, "Да"));
    ASSERT_TRUE(RunUntil([] { return ShownWindowOf<Gtk::MessageDialog>() == nullptr; }, kHangLimit));

    Gtk::Window* progress = WaitForWindow("Прогресс");
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->get_modal());
    EXPECT_EQ(progress->get_transient_for(), &w);
    auto* bar = Find<Gtk::ProgressBar>(*progress);
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(RunUntil([&] { return bar->get_fraction() > 0.1; }, kHangLimit));
    Screenshot(*progress, "progress");

    ASSERT_TRUE(RunUntil([] { return !ProgressShown(); }, kHangLimit));
    EXPECT_TRUE(EmuCtr().FlashComplete());
    EXPECT_EQ(EmuCtr().FlashedImage(), ProgrammingBlock(file, program));
    EXPECT_EQ(BoxText(), kFirmwareWrittenText);
    ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));
}

// "Отмена" cancels the command: the window goes, nothing is reported, and no
// data block follows once the next command on the line has run.
TEST_F(ControllerFilesTest, FirmwareCancelStopsTheWriting)
{
    ASSERT_NO_FATAL_FAILURE(StartWith());
    CTestControllerDialog* w = nullptr;
    Gtk::Window* progress = StartWriting(FirmwareFile(64000), w);
    ASSERT_NE(progress, nullptr);
    ASSERT_TRUE(Click(*progress, "Отмена"));
    ASSERT_TRUE(RunUntil([] { return !ProgressShown(); }, kHangLimit));

    // Commands on the line run one at a time: once this one has run, the
    // cancelled writing has stopped.
    bvt_rtc_params rtc{};
    bvt_controller_read_rtc_params(Ctr(), &rtc);
    const std::size_t blocks = Count(IsDataBlock);
    bvt_controller_read_rtc_params(Ctr(), &rtc);
    EXPECT_EQ(Count(IsDataBlock), blocks);
    EXPECT_FALSE(EmuCtr().FlashComplete());
    // The port is free again once the worker is done with the writing.
    const SPortId port{BVT_PORT_IP_SERVER, "127.0.0.1:" + std::to_string(EmuCvt().TcpServerPort())};
    EXPECT_TRUE(RunUntil([&] { return !CFirmwareWritings::Get().IsBusy(port); }, kHangLimit));
    EXPECT_TRUE(NoBoxShown());
}

// How a writing ends: told the same whether its progress window is still
// shown or was closed ("Прошивка контроллера установлена.", or what failed
// and why); with the progress window closed the writing goes on, and a
// second writing is refused meanwhile, with the offer to show the first.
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
        {"done", false, 0, kFirmwareWrittenText},
        {"done, window closed", true, 0, kFirmwareWrittenText},
        {"refused", false, 5, Failure("записать прошивку контроллера", BVT_E_FW_INTEGRITY)},
        {"refused, window closed", true, 1, Failure("записать прошивку контроллера", BVT_E_FW_WRONG_MODEL)},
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
        ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::YES));
        Gtk::Window* progress = WaitForWindow("Прогресс");
        ASSERT_NE(progress, nullptr);
        if (c.closeWindow)
        {
            progress->close();
            ASSERT_TRUE(RunUntil([] { return !ProgressShown(); }, kHangLimit));
            // Still writing: a second one is refused.
            ASSERT_TRUE(Click(w, "Установить прошивку..."));
            EXPECT_EQ(BoxText().rfind("Порт 127.0.0.1:", 0), 0u);
            ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::NO));
        }
        EXPECT_EQ(BoxText(), c.text);
        EXPECT_FALSE(ProgressShown());
        Screenshot(*ShownWindowOf<Gtk::MessageDialog>(), c.what);
        ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));
        if (c.result == 0)
        {
            EXPECT_TRUE(EmuCtr().FlashComplete());
            EXPECT_EQ(EmuCtr().FlashedImage(), ProgrammingBlock(file, program));
        }
    }
}

// A writing whose progress window was closed goes on in the port's worker:
// meanwhile every command for its port is refused at once (a blocking one
// would wait for the whole writing), saying what is written and offering to
// show its progress; letting the controller go neither waits nor stops the
// writing, and its end is told.
TEST_F(ControllerFilesTest, AWritingInTheBackgroundRefusesItsPortsCommandsAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartWith());
    const std::uint32_t program = 64000;
    const Bytes file = FirmwareFile(program);
    CTestControllerDialog* window = nullptr;
    Gtk::Window* progress = StartWriting(file, window);
    ASSERT_NE(progress, nullptr);
    CTestControllerDialog& w = *window;
    progress->close();
    ASSERT_TRUE(RunUntil([] { return !ProgressShown(); }, kHangLimit));

    const std::string busy = "Порт 127.0.0.1:" + std::to_string(EmuCvt().TcpServerPort()) +
                             " занят: идёт запись прошивки контроллера Q-4T (Net) с/н 1000 (записано ";
    const auto opens = EmuCtr().State().doorOpens;
    for (const char* button : {"Открыть дверь", "Ключи...", "Отключиться"})
    {
        SCOPED_TRACE(button);
        ASSERT_TRUE(Click(w, button));
        const std::string text = BoxText();
        EXPECT_EQ(text.rfind(busy, 0), 0u) << text;
        EXPECT_NE(text.find("Показать ход записи?"), std::string::npos) << text;
        // Refused, not waited for: the writing is still going.
        EXPECT_FALSE(EmuCtr().FlashComplete());
        if (std::string(button) == "Открыть дверь")
            Screenshot(*ShownWindowOf<Gtk::MessageDialog>(), "refused");
        ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::NO));
    }
    EXPECT_EQ(EmuCtr().State().doorOpens, opens);
    EXPECT_EQ(static_cast<Gtk::Label*>(FindByName(w, "status"))->get_text(), "Подключён");
    for (Gtk::Window* shown : ShownWindows())
        EXPECT_NE(shown->get_title().raw(), "Ключи");

    // "Да" shows the writing's progress window again.
    ASSERT_TRUE(Click(w, "Открыть дверь"));
    ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::YES));
    ASSERT_TRUE(RunUntil([] { return ProgressShown(); }, kHangLimit));
    Gtk::Window* again = WaitForWindow("Прогресс");
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(WaitForFrame(*again));
    Screenshot(*again, "progress-again");
    again->close();
    ASSERT_TRUE(RunUntil([] { return !ProgressShown(); }, kHangLimit));

    // The window lets its controller go (hidden by the user): at once, and
    // the writing goes on to its end, which is told.
    bvt::CController none;
    w.SetController(none);
    w.set_visible(false);
    EXPECT_FALSE(EmuCtr().FlashComplete());
    EXPECT_EQ(BoxText(), kFirmwareWrittenText);
    EXPECT_TRUE(EmuCtr().FlashComplete());
    EXPECT_EQ(EmuCtr().FlashedImage(), ProgrammingBlock(file, program));
    ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));

    // The port is free again.
    bvt::CController controller(CloneCtr());
    w.SetController(controller);
    ASSERT_TRUE(ShowAndWait(w));
    ASSERT_TRUE(RunUntil([&] { return FindButton(w, "Открыть дверь")->is_sensitive(); }, kHangLimit));
    ASSERT_TRUE(Click(w, "Открыть дверь"));
    EXPECT_EQ(EmuCtr().State().doorOpens, opens + 1);
    EXPECT_TRUE(NoBoxShown());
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
        // The window's own box, as every message of the program has it.
        auto* box = ShownWindowOf<Gtk::MessageDialog>();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->get_transient_for(), &w);
        EXPECT_TRUE(box->get_modal());
        EXPECT_NE(FindButton(*box, "OK"), nullptr);
        if (std::string(what) == "3 bytes")
        {
            ASSERT_TRUE(WaitForFrame(*box));
            Screenshot(*box, "not firmware");
        }
        ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));
    }

    w.OfferFirmwareFile(WriteFile("fw.rom", FirmwareFile(500)));
    EXPECT_EQ(BoxText(), kQuestion);
    auto* question = ShownWindowOf<Gtk::MessageDialog>();
    ASSERT_NE(question, nullptr);
    ASSERT_TRUE(Click(*question, "Нет"));
    ASSERT_TRUE(RunUntil([] { return ShownWindowOf<Gtk::MessageDialog>() == nullptr; }, kHangLimit));
    EXPECT_TRUE(NoBoxShown());
    EXPECT_FALSE(ProgressShown());
    EXPECT_EQ(Count(IsProgWord), 0u);
    EXPECT_EQ(Count(IsDataBlock), 0u);
}

}  // namespace
