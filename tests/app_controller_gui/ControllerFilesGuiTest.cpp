// The controller window's configuration files and firmware writing under the
// virtual X server, against the emulated controller: what the file choosers
// offer, a configuration saved and loaded back reaching the controller
// unchanged, a firmware file arriving byte for byte under the progress
// window, a cancel stopping it, the ends of a writing (a closed progress
// window included), and the messages for files that hold nothing usable.
#include "ControllerConfigFile.h"
#include "ControllerDialog.h"
#include "ControllerFirmwareFile.h"
#include "GuiEmuFixture.h"

#include <gtkmm/filechooserdialog.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/progressbar.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace guitest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace line = emu::line;
using Bytes = std::vector<uint8_t>;

constexpr int kSerial = 1000;
constexpr uint8_t kProg = 254;

Bytes RandomBytes(size_t n, unsigned seed)
{
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

void PutLe(Bytes& b, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A firmware file: lead bytes, the description block (type 0x25, version
// 3.10, serials 100-200 and 300, one line "Build 7"), and a programming block
// of `program` bytes whose last four are its size.
Bytes FirmwareFile(uint32_t program)
{
    Bytes file = RandomBytes(16, 1);
    Bytes d{0x25, 3, 10, 1, 0, 0, 0, 0};
    for (uint32_t v : {100u, 200u, 300u, 300u, 0u, 0u, 0xFFFFu, 0xFFFFu})
        PutLe(d, v, 2);
    PutLe(d, 7, 2);
    for (char c : std::string("Build 7"))
        d.push_back(static_cast<uint8_t>(c));
    PutLe(d, static_cast<uint32_t>(d.size() + 4), 4);
    file.insert(file.end(), d.begin(), d.end());
    const Bytes body = RandomBytes(program - 4, program);
    file.insert(file.end(), body.begin(), body.end());
    PutLe(file, program, 4);
    return file;
}

const char kQuestion[] = "Данный файл содержит следующее описание:\n\n"
                         "Тип контроллера 25. Версия прошивки 3.10\n"
                         "Серийные номера контроллеров: (100-200),300\n\n"
                         "Build 7\n\n"
                         "Вы уверены что хотите установить эту прошивку?";

bool IsDataBlock(const line::Request& r)
{
    return r.command == kProg && r.data.size() >= 5 && r.data[0] == 1;
}

bool IsProgWord(const line::Request& r)
{
    return r.command == kProg && r.data == Bytes{'P', 'R', 'O', 'G'};
}

template <class T>
T* ShownWindowOf()
{
    for (Gtk::Window* w : ShownWindows())
        if (auto* t = dynamic_cast<T*>(w))
            return t;
    return nullptr;
}

Gtk::Window* ShownWindowTitled(const std::string& title)
{
    for (Gtk::Window* w : ShownWindows())
        if (w->get_title().raw() == title)
            return w;
    return nullptr;
}

class ControllerFilesTest : public GuiEmuFixture
{
protected:
    void SetUp() override
    {
        GuiEmuFixture::SetUp();
        std::string pattern = (fs::temp_directory_path() / "ctrfiles-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_Dir = pattern;
    }
    void TearDown() override
    {
        GuiEmuFixture::TearDown();
        std::error_code ec;
        fs::remove_all(m_Dir, ec);
    }

    void StartWith(const Bytes& configImage = {})
    {
        ctremu::CtrEmuConfig cfg;
        auto c = line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, kSerial, 2);
        if (!configImage.empty())
            c.configImage = configImage;
        cfg.controllers = {c};
        cfg.requestTimeout = 300;
        ASSERT_NO_FATAL_FAILURE(Start(cfg));
    }

    CControllerDialog& Open()
    {
        auto& w = MakeWindow<CControllerDialog>();
        bvt::CController controller(CloneCtr());
        w.SetController(controller);
        EXPECT_TRUE(ShowAndWait(w));
        return w;
    }

    // Presses the button and waits for the chooser it opens.
    static Gtk::FileChooserDialog* OpenChooser(Gtk::Window& w, const std::string& button)
    {
        if (!Click(w, button))
            return nullptr;
        return WaitForWindowOf<Gtk::FileChooserDialog>();
    }

    // Answers a chooser with a file (its folder and name for a save) and
    // waits until it is gone.
    static bool Choose(Gtk::FileChooserDialog* chooser, const fs::path& path)
    {
        if (!chooser)
            return false;
        if (chooser->get_action() == Gtk::FileChooser::Action::SAVE) {
            chooser->set_current_folder(Gio::File::create_for_path(path.parent_path().string()));
            chooser->set_current_name(path.string());
        } else {
            chooser->set_file(Gio::File::create_for_path(path.string()));
        }
        // The chooser loads the folder before it selects the file, and only
        // answers with a file it has selected.
        if (!RunUntil([&] {
                const auto file = chooser->get_file();
                const auto folder = chooser->get_current_folder();
                return file && file->get_path() == path.string() && folder &&
                       folder->get_path() == path.parent_path().string();
            }))
            return false;
        chooser->response(Gtk::ResponseType::ACCEPT);
        return RunUntil([] { return ShownWindowOf<Gtk::FileChooserDialog>() == nullptr; }, 10s);
    }

    // The message box's text once one is shown ("" when none came).
    static std::string BoxText(std::chrono::milliseconds limit = 10s)
    {
        auto* box = WaitForWindowOf<Gtk::MessageDialog>(limit);
        return box ? std::string(box->property_text().get_value()) : std::string();
    }

    // Answers the shown message box and waits until it is gone.
    static void Answer(Gtk::ResponseType response)
    {
        auto* box = ShownWindowOf<Gtk::MessageDialog>();
        ASSERT_NE(box, nullptr);
        box->response(response);
        ASSERT_TRUE(RunUntil([] { return ShownWindowOf<Gtk::MessageDialog>() == nullptr; }));
    }

    void WriteFile(const fs::path& path, const std::string& contents)
    {
        std::ofstream(path, std::ios::binary) << contents;
    }
    static std::string ReadFile(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    size_t Count(bool (*pred)(const line::Request&))
    {
        size_t n = 0;
        for (const auto& r : Line().Requests())
            n += pred(r.request) ? 1 : 0;
        return n;
    }

    // Starts a firmware writing of `file` through the chooser and the
    // question, and waits for the progress window.
    Gtk::Window* StartFirmware(Gtk::Window& w, const Bytes& file)
    {
        const fs::path path = m_Dir / "fw.rom";
        WriteFile(path, std::string(file.begin(), file.end()));
        EXPECT_TRUE(Choose(OpenChooser(w, "Установить прошивку..."), path));
        EXPECT_EQ(BoxText(), kQuestion);
        Answer(Gtk::ResponseType::OK);
        return WaitForWindow("Прогресс");
    }

    fs::path m_Dir;
};

// An image with runs of zeros of every length, so the file carries every
// zero-run letter.
Bytes ConfigImage()
{
    Bytes image;
    for (size_t run = 1; run <= 24; ++run) {
        image.push_back(static_cast<uint8_t>(0x10 + run));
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

    auto* save = OpenChooser(w, "Читать конфигурацию...");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->get_title(), "Укажите имя файла для сохранения");
    EXPECT_EQ(save->get_action(), Gtk::FileChooser::Action::SAVE);
    EXPECT_EQ(save->get_current_name(), "1000.q4n");
    ASSERT_TRUE(save->get_filter());
    EXPECT_EQ(save->get_filter()->get_name(), "Конфигурации");
    EXPECT_TRUE(save->get_modal());
    Screenshot(*save, "save_chooser");
    // Saved without an extension: the model's is added.
    ASSERT_TRUE(Choose(save, m_Dir / "saved"));
    const fs::path saved = m_Dir / "saved.q4n";
    ASSERT_TRUE(RunUntil([&] { return fs::exists(saved); }));
    EXPECT_EQ(ReadFile(saved), MakeCtrConfigFile(BVT_CTR_MODEL_Q4T_NET, image));

    // Something else in the controller, then the file loaded back.
    const Bytes other(image.size(), 0x5A);
    ASSERT_EQ(bvt_controller_write_configuration(Ctr(), other.data(), other.size()), BVT_OK);
    ASSERT_EQ(EmuCtr().Config().configImage, other);

    auto* load = OpenChooser(w, "Записать конфигурацию...");
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(load->get_title(), "Выберите файл конфигурации");
    EXPECT_EQ(load->get_action(), Gtk::FileChooser::Action::OPEN);
    ASSERT_TRUE(load->get_filter());
    EXPECT_EQ(load->get_filter()->get_name(), "Конфигурации");
    ASSERT_TRUE(Choose(load, saved));
    EXPECT_TRUE(RunUntil([&] { return EmuCtr().Config().configImage == image; }, 20s));
    RunPending();
    EXPECT_EQ(ShownWindowOf<Gtk::MessageDialog>(), nullptr);

    // A cancelled save writes nothing and says nothing.
    auto* cancelled = OpenChooser(w, "Читать конфигурацию...");
    ASSERT_NE(cancelled, nullptr);
    cancelled->response(Gtk::ResponseType::CANCEL);
    ASSERT_TRUE(RunUntil([] { return ShownWindowOf<Gtk::FileChooserDialog>() == nullptr; }));
    RunPending();
    EXPECT_EQ(ShownWindowOf<Gtk::MessageDialog>(), nullptr);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_Dir), fs::directory_iterator()), 1);
}

// Files that hold nothing to write, and a save that fails: each is reported,
// and the controller keeps its configuration. (A file that cannot be read
// cannot be made here: the tests run as root, and the chooser opens a folder
// instead of answering with it.)
TEST_F(ControllerFilesTest, ConfigurationFileFaultsAreReported)
{
    ASSERT_NO_FATAL_FAILURE(StartWith());
    const Bytes before = EmuCtr().Config().configImage;
    auto& w = Open();

    struct Case {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = m_Dir / "bad.q4n";
        WriteFile(path, c.contents);
        ASSERT_TRUE(Choose(OpenChooser(w, "Записать конфигурацию..."), path));
        const std::string text = BoxText();
        EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
        Screenshot(*ShownWindowOf<Gtk::MessageDialog>(), c.what);
        ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));
        EXPECT_EQ(EmuCtr().Config().configImage, before);
    }

    // A save that cannot replace its target (here a folder of that name).
    fs::create_directory(m_Dir / "folder.q4n");
    ASSERT_TRUE(Choose(OpenChooser(w, "Читать конфигурацию..."), m_Dir / "folder"));
    const std::string text = BoxText();
    EXPECT_EQ(text.rfind("Не удалось сохранить файл конфигурации: ", 0), 0u) << text;
    Screenshot(*ShownWindowOf<Gtk::MessageDialog>(), "save failed");
    ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));
    EXPECT_TRUE(fs::is_directory(m_Dir / "folder.q4n"));
}

// The question shows the file's description; the answer "OK" starts the
// writing under the progress window, which goes when the poll sees the end;
// the controller has received the programming block byte for byte.
TEST_F(ControllerFilesTest, FirmwareArrivesIntact)
{
    ASSERT_NO_FATAL_FAILURE(StartWith());
    const uint32_t program = 6000;
    const Bytes file = FirmwareFile(program);
    EmuCtr().SetBootloader(line::BootloaderConfig::ForImage(file));
    Line().SetTurnaround(3ms);
    auto& w = Open();

    const fs::path path = m_Dir / "fw.rom";
    WriteFile(path, std::string(file.begin(), file.end()));
    auto* chooser = OpenChooser(w, "Установить прошивку...");
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->get_title(), "Выбор файла прошивки контроллера");
    EXPECT_EQ(chooser->get_action(), Gtk::FileChooser::Action::OPEN);
    ASSERT_TRUE(chooser->get_filter());
    EXPECT_EQ(chooser->get_filter()->get_name(), "Прошивки");
    ASSERT_TRUE(Choose(chooser, path));

    auto* question = WaitForWindowOf<Gtk::MessageDialog>();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(std::string(question->property_text().get_value()), kQuestion);
    EXPECT_TRUE(question->get_modal());
    Screenshot(*question, "question");
    EXPECT_EQ(Count(IsProgWord), 0u);
    ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));

    Gtk::Window* progress = WaitForWindow("Прогресс");
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->get_modal());
    auto* bar = Find<Gtk::ProgressBar>(*progress);
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(RunUntil([&] { return bar->get_fraction() > 0.1; }, 30s));
    Screenshot(*progress, "progress");

    ASSERT_TRUE(RunUntil([] { return ShownWindowTitled("Прогресс") == nullptr; }, 60s));
    EXPECT_TRUE(EmuCtr().FlashComplete());
    EXPECT_EQ(EmuCtr().FlashedImage(), Bytes(file.end() - program, file.end()));
    RunPending();
    EXPECT_EQ(ShownWindowOf<Gtk::MessageDialog>(), nullptr);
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

    Gtk::Window* progress = StartFirmware(w, file);
    ASSERT_NE(progress, nullptr);
    ASSERT_TRUE(RunUntil([&] { return Count(IsDataBlock) >= 5; }, 30s));
    ASSERT_TRUE(Click(*progress, "Отмена"));
    ASSERT_TRUE(RunUntil([] { return ShownWindowTitled("Прогресс") == nullptr; }));

    // Commands on the line run one at a time: once this one has run, the
    // cancelled writing has stopped.
    bvt_rtc_params rtc{};
    bvt_controller_read_rtc_params(Ctr(), &rtc);
    const size_t blocks = Count(IsDataBlock);
    bvt_controller_read_rtc_params(Ctr(), &rtc);
    EXPECT_EQ(Count(IsDataBlock), blocks);
    EXPECT_FALSE(EmuCtr().FlashComplete());
    RunPending(500ms);
    EXPECT_EQ(ShownWindowOf<Gtk::MessageDialog>(), nullptr);
}

// How a writing ends: a success under the progress window says nothing, a
// failure shows the library's status text; with the progress window closed
// the writing goes on and its end is still reported, and a second writing
// is not started meanwhile.
TEST_F(ControllerFilesTest, FirmwareEnds)
{
    ASSERT_NO_FATAL_FAILURE(StartWith());
    // Long enough to be still going when the window is closed.
    const Bytes file = FirmwareFile(40000);
    auto& w = Open();
    struct Case {
        const char* what;
        bool closeWindow;
        uint8_t result; // the bootloader's result code
        std::string text;
    };
    const Case cases[] = {
        {"done", false, 0, ""},
        {"done, window closed", true, 0, kFirmwareWrittenText},
        {"refused", false, 5, bvt_get_error_text(BVT_E_FW_INTEGRITY)},
        {"refused, window closed", true, 1, bvt_get_error_text(BVT_E_FW_WRONG_MODEL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto boot = line::BootloaderConfig::ForImage(file);
        boot.result = c.result;
        EmuCtr().SetBootloader(boot);
        Line().SetTurnaround(3ms);
        Gtk::Window* progress = StartFirmware(w, file);
        ASSERT_NE(progress, nullptr);
        if (c.closeWindow) {
            progress->close();
            ASSERT_TRUE(RunUntil([] { return ShownWindowTitled("Прогресс") == nullptr; }));
            // Still writing: a second one is not started.
            ASSERT_TRUE(Click(w, "Установить прошивку..."));
            EXPECT_EQ(BoxText(), kFirmwareBusyText);
            EXPECT_EQ(ShownWindowOf<Gtk::FileChooserDialog>(), nullptr);
            ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));
        }
        if (c.text.empty()) {
            ASSERT_TRUE(RunUntil([] { return ShownWindowTitled("Прогресс") == nullptr; }, 60s));
            RunPending(500ms);
            EXPECT_EQ(ShownWindowOf<Gtk::MessageDialog>(), nullptr);
        } else {
            EXPECT_EQ(BoxText(60s), c.text);
            EXPECT_EQ(ShownWindowTitled("Прогресс"), nullptr);
            Screenshot(*ShownWindowOf<Gtk::MessageDialog>(), c.what);
            ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));
        }
        if (c.result == 0) {
            EXPECT_TRUE(EmuCtr().FlashComplete());
            EXPECT_EQ(EmuCtr().FlashedImage(), Bytes(file.end() - 40000, file.end()));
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
    // The description block's size (just before the programming block): 27.
    shortDescription[shortDescription.size() - 100 - 4] = 27;
    const std::pair<const char*, Bytes> refused[] = {
        {"3 bytes", {4, 0, 0}},
        {"description under 28 bytes", shortDescription},
        {"programming block under 4 bytes", [] {
             Bytes f = FirmwareFile(100);
             f.back() = 0;
             f[f.size() - 4] = 0;
             return f;
         }()},
    };
    for (const auto& [what, bytes] : refused) {
        SCOPED_TRACE(what);
        const fs::path path = m_Dir / "bad.rom";
        WriteFile(path, std::string(bytes.begin(), bytes.end()));
        ASSERT_TRUE(Choose(OpenChooser(w, "Установить прошивку..."), path));
        EXPECT_EQ(BoxText(), "Файл не содержит прошивки!");
        ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::OK));
    }

    const Bytes file = FirmwareFile(500);
    const fs::path path = m_Dir / "fw.rom";
    WriteFile(path, std::string(file.begin(), file.end()));
    ASSERT_TRUE(Choose(OpenChooser(w, "Установить прошивку..."), path));
    EXPECT_EQ(BoxText(), kQuestion);
    ASSERT_NO_FATAL_FAILURE(Answer(Gtk::ResponseType::CANCEL));
    RunPending(500ms);
    EXPECT_EQ(WaitForWindow("Прогресс", 0ms), nullptr);
    EXPECT_EQ(Count(IsProgWord), 0u);
    EXPECT_EQ(Count(IsDataBlock), 0u);
}

} // namespace
