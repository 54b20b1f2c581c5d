// The converter window in process, against the real library and the
// in-process emulator: what it shows, what its buttons and menu do to the
// converter, its options file, opening a controller and firmware writing.
#include "ConverterDialog.h"

#include "BvtBinding.h"
#include "ConverterSettings.h"
#include "FileUtils.h"
#include "GuiEmuFixture.h"

#include "../app_shell/TempDir.h"

#include <gtkmm/filechooserdialog.h>
#include <gtkmm/messagedialog.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

using namespace guitest;
using Rows = std::vector<std::vector<std::string>>;

constexpr int kCvtSerial = 4321; // the fixture's converter

class ConverterDialogTest : public GuiEmuFixture
{
protected:
    void SetUp() override
    {
        GuiEmuFixture::SetUp();
        m_settings = ConverterSettingsPath(GetExecutablePath(), kCvtSerial);
        std::filesystem::remove(m_settings);
    }
    void TearDown() override
    {
        GuiEmuFixture::TearDown();
        std::filesystem::remove(m_settings);
    }

    // The emulated converter with its controllers; no controller handle of
    // the fixture's own, and its automatic scan off until the window wants it.
    void StartEmu(ctremu::Format format = ctremu::Format::Normal,
                  std::vector<emu::line::ControllerConfig> controllers = {
                      emu::line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, 1000, 2),
                      emu::line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET_16K, 2000, 5)})
    {
        ctremu::CtrEmuConfig cfg;
        cfg.format = format;
        cfg.controllers = std::move(controllers);
        cfg.openController = false;
        cfg.quietPolls = false;
        ASSERT_NO_FATAL_FAILURE(Start(cfg));
        m_port = "127.0.0.1:" + std::to_string(EmuCvt().TcpServerPort());
        // A short poll scan: it waits its time-out out on every empty address.
        bvt_converter_options o = LibraryOptions();
        o.poll_last_address = 10;
        o.poll_timeout = 50;
        ASSERT_EQ(bvt_converter_set_options(Cvt(), &o), BVT_OK);
    }

    // What the converter list window does when it opens a converter: a
    // handle of its own, connected, handed over; the window shown.
    void Hand(CConverterDialog& w)
    {
        bvt_handle h = nullptr;
        ASSERT_EQ(bvt_get_converter(BVT_PORT_IP_SERVER, m_port.c_str(), &h), BVT_OK);
        bvt::CConverter converter(h);
        ASSERT_EQ(bvt_converter_connect(converter, 0), BVT_OK);
        w.SetConverter(converter);
        EXPECT_FALSE(converter);
        ASSERT_TRUE(ShowAndWait(w));
    }
    CConverterDialog& Open()
    {
        auto& w = MakeWindow<CConverterDialog>();
        Hand(w);
        return w;
    }
    // And when the window is hidden.
    static void Hide(CConverterDialog& w)
    {
        bvt::CConverter none;
        w.SetConverter(none);
        w.set_visible(false);
    }

    static Gtk::ColumnView& View(Gtk::Window& w) { return *Find<Gtk::ColumnView>(w); }
    static std::string Status(Gtk::Window& w)
    {
        auto* frame = Find<Gtk::Frame>(w);
        return frame ? Find<Gtk::Label>(*frame->get_child())->get_text() : "";
    }
    static Gtk::PopoverMenu& Menu(Gtk::Window& w) { return *Find<Gtk::PopoverMenu>(w); }
    template <class T>
    static T State(Gtk::Window& w, const char* action)
    {
        T value{};
        static_cast<CConverterDialog&>(w).GetMenuActions()->get_action_state(action, value);
        return value;
    }
    bvt_converter_options LibraryOptions()
    {
        bvt_converter_options o{};
        EXPECT_EQ(bvt_converter_get_options(Cvt(), &o), BVT_OK);
        return o;
    }

    std::string m_port;
    std::string m_settings;
};

// Opening shows the converter's identity and status at once, the controllers
// come by themselves (the window switches automatic scanning on), and the
// buttons connect and disconnect it.
TEST_F(ConverterDialogTest, ShowsTheConverterItsControllersAndItsConnection)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu());
    CConverterDialog& w = Open();
    EXPECT_EQ(std::string(w.get_title()), "Конвертер (" + m_port + "): K-620 IP с/н: 4321 прошивка:2.3 [Normal]");
    EXPECT_EQ(Status(w), "Подключён");
    EXPECT_EQ(ColumnTitles(View(w)),
              (std::vector<std::string>{"Адрес", "Модель", "С/н", "Версия прошивки", "Режим считывателя"}));
    ASSERT_TRUE(RunUntil([&] { return ColumnViewRows(View(w)).size() == 2; }, 15s));
    EXPECT_EQ(ColumnViewRows(View(w)), (Rows{{"2", "Q-4T (Net)", "1000", "3.1", "Dallas"},
                                             {"5", "Q-4T (Net 16000)", "2000", "3.1", "Dallas"}}));
    EXPECT_TRUE(State<bool>(w, "autoscan"));
    bvt_bool autoScan = 0;
    ASSERT_EQ(bvt_converter_get_auto_scan(Cvt(), &autoScan), BVT_OK);
    EXPECT_EQ(autoScan, 1);
    Gtk::Button* open = FindButton(w, "Открыть...");
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->get_sensitive()) << "nothing is selected by itself";
    ASSERT_TRUE(SelectRow(View(w), 1));
    EXPECT_TRUE(open->get_sensitive());
    Screenshot(w, "connected");

    ASSERT_TRUE(Click(w, "Отключиться"));
    EXPECT_TRUE(RunUntil([&] { return Status(w) == "Отключён"; })) << Status(w);
    Screenshot(w, "disconnected");
    ASSERT_TRUE(Click(w, "Подключиться"));
    EXPECT_TRUE(RunUntil([&] { return Status(w) == "Подключён"; })) << Status(w);

    // "Обновить" scans at once and refills the list, losing the selection.
    ASSERT_TRUE(ChooseMenuItem(Menu(w), "Обновить"));
    EXPECT_EQ(ColumnViewRows(View(w)).size(), 2u);
    EXPECT_FALSE(open->get_sensitive());

    // Closing stops listening and closes the window's handle; the window is
    // empty and serves the next converter.
    Hide(w);
    RunPending();
    EXPECT_EQ(ColumnViewRows(View(w)).size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(m_settings)) << "nothing was changed, nothing is written";
}

// A menu change marks the options; closing writes them all, reopening puts
// them back into the converter and the menu. Closing without a change
// writes nothing; the automatic scan item is never stored.
TEST_F(ConverterDialogTest, MenuChangesAreKeptInTheOptionsFile)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu());
    CConverterDialog& w = Open();
    EXPECT_EQ(w.GetSettingFilePath(), m_settings);
    const bvt_converter_options before = LibraryOptions();
    ASSERT_EQ(before.scan_types, 3u);
    EXPECT_TRUE(State<bool>(w, "netctrs"));
    EXPECT_TRUE(State<bool>(w, "elock"));

    ASSERT_TRUE(ChooseMenuItem(Menu(w), "Авто поиск контроллеров"));
    ASSERT_TRUE(ChooseMenuItem(Menu(w), "Авто поиск контроллеров"));
    EXPECT_TRUE(State<bool>(w, "autoscan"));
    Hide(w);
    EXPECT_FALSE(std::filesystem::exists(m_settings)) << "the automatic scan is not stored";

    ASSERT_NO_FATAL_FAILURE(Hand(w));
    ASSERT_TRUE(ChooseMenuItem(Menu(w), "Электронные замки"));
    EXPECT_FALSE(State<bool>(w, "elock"));
    EXPECT_EQ(LibraryOptions().scan_types, 1u) << "only bit 1 changes";
    ASSERT_TRUE(ChooseMenuItem(Menu(w), "Опрос адресов"));
    EXPECT_EQ(State<int>(w, "scanmeth"), 2);
    EXPECT_EQ(LibraryOptions().scan_method, 2u);
    ASSERT_TRUE(ChooseMenuItem(Menu(w), "Переназначать адреса 0 и 1"));
    EXPECT_EQ(LibraryOptions().reassign, 1);
    // A scan method outside 0..2 changes only the radio state.
    ASSERT_TRUE(ActivateAction(w, "ctrs.scanmeth", Glib::Variant<int>::create(7)));
    EXPECT_EQ(State<int>(w, "scanmeth"), 7);
    EXPECT_EQ(LibraryOptions().scan_method, 2u);
    Hide(w);

    bvt_converter_options saved = LibraryOptions();
    std::string text;
    ASSERT_EQ(ReadFileContents(m_settings, text), FileReadResult::Ok);
    EXPECT_EQ(text, ConverterOptionsToText(saved));
    EXPECT_EQ(text, "57600\tfalse\t" + std::to_string(static_cast<int32_t>(saved.reconnect_period)) +
                        "\t3000\t0x1\t2\t10\t50\ttrue");
    // Only the file is there: the temporary one went by rename.
    EXPECT_FALSE(std::filesystem::exists(m_settings + "." + std::to_string(getpid()) + ".tmp"));

    // Someone else changes the converter's options; reopening restores the file's.
    ASSERT_EQ(bvt_converter_set_options(Cvt(), &before), BVT_OK);
    ASSERT_NO_FATAL_FAILURE(Hand(w));
    EXPECT_EQ(ConverterOptionsToText(LibraryOptions()), text);
    EXPECT_FALSE(State<bool>(w, "elock"));
    EXPECT_TRUE(State<bool>(w, "netctrs"));
    EXPECT_TRUE(State<bool>(w, "reassign01"));
    EXPECT_EQ(State<int>(w, "scanmeth"), 2);
    Screenshot(w, "restored");
    Hide(w);

    // A damaged file changes nothing, not even the fields before the damage.
    ASSERT_TRUE(ReplaceFileContents(m_settings, "9600\tfalse\t-1\t100\tzz"));
    ASSERT_EQ(bvt_converter_set_options(Cvt(), &before), BVT_OK);
    ASSERT_NO_FATAL_FAILURE(Hand(w));
    EXPECT_EQ(ConverterOptionsToText(LibraryOptions()), ConverterOptionsToText(before));
    Hide(w);
}

// A save that fails is reported to the caller after the converter has been
// closed, and leaves the old file as it was.
TEST_F(ConverterDialogTest, FailedSaveIsReportedAndTheConverterClosedAllTheSame)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu());
    CConverterDialog& w = Open();
    ASSERT_TRUE(ChooseMenuItem(Menu(w), "Переназначать адреса 0 и 1"));
    // A directory in the file's place cannot be replaced.
    std::filesystem::create_directory(m_settings);
    bvt::CConverter none;
    try {
        w.SetConverter(none);
        ADD_FAILURE() << "the failed save was not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Не удалось сохранить настройки конвертера: ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_directory(m_settings));
    std::filesystem::remove(m_settings);
    // The converter went: the window is empty and opens the next one.
    EXPECT_EQ(ColumnViewRows(View(w)).size(), 0u);
    w.set_visible(false);
    ASSERT_NO_FATAL_FAILURE(Hand(w));
    EXPECT_TRUE(RunUntil([&] { return ColumnViewRows(View(w)).size() == 2; }, 15s));
    Hide(w);
    EXPECT_FALSE(std::filesystem::exists(m_settings));
}

// Opening a controller shows the controller window with that controller;
// hiding it empties it.
TEST_F(ConverterDialogTest, OpensTheSelectedControllerInTheControllerWindow)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu());
    CConverterDialog& w = Open();
    ASSERT_TRUE(RunUntil([&] { return ColumnViewRows(View(w)).size() == 2; }, 15s));
    // Nothing selected: nothing opens.
    g_signal_emit_by_name(View(w).gobj(), "activate", 0u);
    EXPECT_FALSE(w.GetControllerDialog().is_visible());

    ASSERT_TRUE(SelectRow(View(w), 1));
    ASSERT_TRUE(Click(w, "Открыть..."));
    CControllerDialog& ctr = w.GetControllerDialog();
    ASSERT_TRUE(RunUntil([&] { return ctr.is_visible(); }));
    EXPECT_TRUE(ctr.get_modal());
    EXPECT_EQ(ctr.get_transient_for(), &w);
    EXPECT_TRUE(RunUntil([&] { return ctr.get_title().find("2000") != Glib::ustring::npos; }))
        << ctr.get_title();
    ASSERT_TRUE(WaitForFrame(ctr));
    Screenshot(ctr, "controller");

    // Closed by the user: hidden, not destroyed, and emptied.
    ctr.close();
    EXPECT_TRUE(RunUntil([&] { return !ctr.is_visible(); }));
    // Opening again by activating the row works the same.
    ASSERT_TRUE(SelectRow(View(w), 0));
    g_signal_emit_by_name(View(w).gobj(), "activate", 0u);
    EXPECT_TRUE(RunUntil([&] { return ctr.is_visible() && ctr.get_title().find("1000") != Glib::ustring::npos; }))
        << ctr.get_title();
    ctr.close();
    EXPECT_TRUE(RunUntil([&] { return !ctr.is_visible(); }));
    Hide(w);
}

// A controller that no longer answers: the connect failure is shown and the
// controller window stays hidden.
TEST_F(ConverterDialogTest, AControllerThatDoesNotAnswerIsNotOpened)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu());
    CConverterDialog& w = Open();
    ASSERT_TRUE(RunUntil([&] { return ColumnViewRows(View(w)).size() == 2; }, 15s));
    ASSERT_TRUE(ChooseMenuItem(Menu(w), "Авто поиск контроллеров")); // off: the row stays
    EXPECT_FALSE(State<bool>(w, "autoscan"));
    ASSERT_TRUE(SelectRow(View(w), 0));
    Line().RemoveController(1000);
    ASSERT_TRUE(Click(w, "Открыть..."));
    auto* box = WaitForWindowOf<Gtk::MessageDialog>(10s);
    ASSERT_TRUE(box);
    EXPECT_FALSE(box->property_text().get_value().empty());
    EXPECT_FALSE(w.GetControllerDialog().is_visible());
    Screenshot(*box, "refused");
    box->response(Gtk::ResponseType::OK);
    RunPending();
    Hide(w);
}

// ------------------------------------------------------------ firmware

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
        if (!path.empty()) {
            chooser->set_file(Gio::File::create_for_path(path));
            // The chooser takes the file once it has read its folder.
            EXPECT_TRUE(RunUntil([&] { return chooser->get_file() && chooser->get_file()->get_path() == path; }))
                << path;
        }
        chooser->response(response);
        // Released at idle, after its response signal.
        EXPECT_TRUE(RunUntil([] {
            for (Gtk::Window* win : ShownWindows())
                if (dynamic_cast<Gtk::FileChooserDialog*>(win))
                    return false;
            return true;
        }));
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
// chooser's "Отмена" does nothing; a converter that refuses shows the reason.
TEST_F(ConverterFirmwareTest, RefusedFilesAndRefusingConverters)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu(ctremu::Format::Normal));
    CConverterDialog& w = Open();
    ASSERT_EQ(::mkfifo(m_dir.File("fifo.rom").c_str(), 0600), 0);
    TempDir::Write(m_dir.File("ok.rom"), "abc");
    const unsigned long long huge = kMaxConverterImageSize + 1ull;
    std::filesystem::resize_file((TempDir::Write(m_dir.File("huge.rom"), ""), m_dir.File("huge.rom")), huge);
    TempDir::Write(m_dir.File("empty.rom"), "");

    struct Case {
        std::string file;
        std::string message; // start of the box's text
    };
    const Case cases[] = {
        {"fifo.rom", "Файл прошивки не является обычным файлом: "},
        {"huge.rom", "Файл прошивки слишком велик: "},
        {"empty.rom", bvt_get_error_text(BVT_E_INVALIDARG)},   // the library's refusal
        {"ok.rom", bvt_get_error_text(BVT_E_NOT_SUPPORTED)},   // not in Advanced mode
    };
    for (const Case& c : cases) {
        const size_t received = EmuCvt().Log().received.size();
        ASSERT_NO_FATAL_FAILURE(Choose(w, m_dir.File(c.file)));
        auto* box = WaitForWindowOf<Gtk::MessageDialog>();
        ASSERT_TRUE(box) << c.file;
        const std::string text = box->property_text().get_value();
        EXPECT_EQ(text.rfind(c.message, 0), 0u) << c.file << ": " << text;
        EXPECT_FALSE(WaitForWindow("Прогресс", 0ms)) << c.file;
        if (c.file != "ok.rom") {
            EXPECT_EQ(EmuCvt().Log().received.size(), received) << "nothing sent for " << c.file;
        }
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
    Hide(w);
}

} // namespace
