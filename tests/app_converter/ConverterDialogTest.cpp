// The converter window in process, against the real library and the
// in-process emulator: what it shows, what its buttons and menu do to the
// converter, its options file and opening a controller.
#include "ConverterDialogFixture.h"

#include "../app_keys_events_gui/ProgressControls.h"
#include "AppLog.h"
#include "AppSettings.h"
#include "MonitorDialog.h"
#include "NameTables.h"

#include <gtkmm/messagedialog.h>

#include <functional>

namespace {

using namespace cvtgui;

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
    ASSERT_TRUE(RunUntil([&] { return ColumnViewRows(View(w)).size() == 2; }, kHangLimit));
    EXPECT_EQ(ColumnViewRows(View(w)),
              (Rows{{"2", "Q-4T (Net)", "1000", "3.1", "Dallas"}, {"5", "Q-4T (Net 16000)", "2000", "3.1", "Dallas"}}));
    EXPECT_TRUE(State<bool>(w, "autoscan"));
    bvt_bool autoScan = 0;
    ASSERT_EQ(bvt_converter_get_auto_scan(Cvt(), &autoScan), BVT_OK);
    EXPECT_EQ(autoScan, 1);
    Gtk::Button* open = FindButton(w, "Открыть...");
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->get_sensitive()) << "nothing is selected by itself";
    ASSERT_TRUE(SelectRow(View(w), 1));
    EXPECT_TRUE(open->get_sensitive());
    ASSERT_TRUE(WaitForFrame(w));
    // The columns fit the list: no scrolling sideways.
    auto* scrolled = Find<Gtk::ScrolledWindow>(w);
    ASSERT_TRUE(scrolled);
    EXPECT_LE(scrolled->get_hadjustment()->get_upper(), scrolled->get_hadjustment()->get_page_size());
    Screenshot(w, "connected");

    // Each button only when it can act.
    Gtk::Button* connect = FindButton(w, "Подключиться");
    Gtk::Button* disconnect = FindButton(w, "Отключиться");
    Gtk::Button* firmware = FindButton(w, "Установить прошивку...");
    ASSERT_TRUE(connect && disconnect && firmware);
    EXPECT_FALSE(connect->get_sensitive());
    EXPECT_TRUE(disconnect->get_sensitive());
    EXPECT_TRUE(firmware->get_sensitive());
    EXPECT_TRUE(w.GetMenuActions()->get_action_enabled("refresh"));

    // Disconnected: the controllers of the link that is gone are not shown
    // as live ones (nor can one be opened, connecting again unasked), and
    // what needs the link waits for "Подключиться".
    // The connection buttons stay put whatever the status says.
    double x = 0, y = 0;
    ASSERT_TRUE(disconnect->translate_coordinates(w, 0, 0, x, y));
    ASSERT_TRUE(Click(*disconnect));
    EXPECT_TRUE(RunUntil([&] { return Status(w) == "Отключён"; }, kHangLimit)) << Status(w);
    EXPECT_TRUE(RunUntil([&] { return ColumnViewRows(View(w)).empty(); }, kHangLimit));
    EXPECT_TRUE(connect->get_sensitive());
    EXPECT_FALSE(disconnect->get_sensitive());
    EXPECT_FALSE(firmware->get_sensitive());
    EXPECT_FALSE(open->get_sensitive());
    EXPECT_FALSE(w.GetMenuActions()->get_action_enabled("refresh"));
    ASSERT_TRUE(WaitForFrame(w));
    double after = 0;
    ASSERT_TRUE(disconnect->translate_coordinates(w, 0, 0, after, y));
    EXPECT_EQ(after, x);
    Screenshot(w, "disconnected");
    ASSERT_TRUE(Click(*connect));
    EXPECT_TRUE(RunUntil([&] { return Status(w) == "Подключён"; }, kHangLimit)) << Status(w);
    EXPECT_TRUE(RunUntil([&] { return ColumnViewRows(View(w)).size() == 2; }, kHangLimit));
    EXPECT_FALSE(connect->get_sensitive());
    EXPECT_TRUE(disconnect->get_sensitive());

    // "Обновить" scans under the progress window and refills the list,
    // losing the selection.
    ASSERT_TRUE(SelectRow(View(w), 1));
    ASSERT_TRUE(ChooseMenuItem(Menu(w), "Обновить"));
    EXPECT_TRUE(w.ProgressDialog() && w.ProgressDialog()->is_visible());
    EXPECT_TRUE(RunUntil([&] { return !w.ProgressDialog(); }, kHangLimit));
    EXPECT_EQ(ColumnViewRows(View(w)).size(), 2u);
    EXPECT_FALSE(open->get_sensitive());
    EXPECT_FALSE(WaitForWindowOf<Gtk::MessageDialog>(0ms));

    // Closing stops listening and closes the window's handle; the window is
    // empty and serves the next converter.
    Hide(w);
    RunPending();
    EXPECT_EQ(ColumnViewRows(View(w)).size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(m_settings)) << "nothing was changed, nothing is written";
}

// "Обновить" under its progress window, modal over the window: "Отмена",
// or closing the progress window, lets it go and its end says nothing; a
// scan that fails (the converter's link lost) says so, naming the converter
// and the reason.
TEST_F(ConverterDialogTest, RefreshScansUnderTheProgressWindow)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu());
    CConverterDialog& w = Open();
    ASSERT_TRUE(RunUntil([&] { return ColumnViewRows(View(w)).size() == 2; }, kHangLimit));

    bvt_handle probe = nullptr;
    ASSERT_EQ(bvt_converter_get_controller(Cvt(), BVT_CTR_MODEL_Q4T_NET, 1000, &probe), BVT_OK);
    bvt::CController controller(probe);
    for (const bool closed : {false, true})
    {
        SCOPED_TRACE(closed ? "closed" : "Отмена");
        ASSERT_TRUE(ChooseMenuItem(Menu(w), "Обновить"));
        ASSERT_TRUE(w.ProgressDialog());
        EXPECT_TRUE(w.ProgressDialog()->get_modal());
        EXPECT_EQ(w.ProgressDialog()->get_transient_for(), &w);
        if (closed)
        {
            w.ProgressDialog()->close();
            EXPECT_TRUE(RunUntil([&] { return !w.ProgressDialog(); }, kHangLimit));
        }
        else
        {
            ASSERT_TRUE(WaitForFrame(*w.ProgressDialog()));
            Screenshot(*w.ProgressDialog(), "scanning");
            ASSERT_NO_FATAL_FAILURE(progresstest::Cancel(w));
        }
        // Commands run in order: once this one is through, the scan has
        // ended, and it said nothing.
        ASSERT_EQ(bvt_controller_connect(controller, 1), BVT_OK);
        RunPending();
        EXPECT_FALSE(WaitForWindowOf<Gtk::MessageDialog>(0ms));
    }

    ASSERT_TRUE(ChooseMenuItem(Menu(w), "Обновить"));
    EmuCvt().SetRefuseConnections(true);
    EmuCvt().DropTcpLinks();
    auto* box = WaitForWindowOf<Gtk::MessageDialog>();
    ASSERT_TRUE(box);
    const std::string text = box->property_text().get_value();
    EXPECT_EQ(
        text.rfind("Не удалось найти контроллеры.\nКонвертер K-620 IP с/н 4321 на порту " + m_port + ".\nПричина: ", 0),
        0u)
        << text;
    EXPECT_FALSE(w.ProgressDialog());
    ASSERT_TRUE(WaitForFrame(*box));
    Screenshot(*box, "failed");
    box->response(Gtk::ResponseType::OK);
    RunPending();
    EmuCvt().SetRefuseConnections(false);
    Hide(w);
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
    ASSERT_EQ(ReadFileContents(m_settings, text, kConverterOptionsFileKind), FileReadResult::Ok);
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
    ASSERT_TRUE(ReplaceFileContents(m_settings, "9600\tfalse\t-1\t100\tzz", kConverterOptionsFileKind));
    ASSERT_EQ(bvt_converter_set_options(Cvt(), &before), BVT_OK);
    ASSERT_NO_FATAL_FAILURE(Hand(w));
    EXPECT_EQ(ConverterOptionsToText(LibraryOptions()), ConverterOptionsToText(before));
    Hide(w);

    // A scan period of 0 would scan without a pause and flood the line: the
    // converter keeps its own, the rest of the file is taken, and the log
    // names the field.
    const CAppSetings settings = g_AppSet;
    g_AppSet.m_DebugLog = true;
    g_AppSet.m_LogLevel = BVT_LOG_WARNING;
    std::filesystem::remove(ProgramLog().Path());
    ProgramLog().Reset();
    ASSERT_TRUE(
        ReplaceFileContents(m_settings, "57600\tfalse\t-1\t0\t0x1\t2\t10\t50\ttrue", kConverterOptionsFileKind));
    ASSERT_NO_FATAL_FAILURE(Hand(w));
    EXPECT_EQ(LibraryOptions().scan_period, before.scan_period);
    EXPECT_EQ(LibraryOptions().scan_method, 2u);
    EXPECT_EQ(LibraryOptions().reassign, 1);
    Hide(w);
    g_AppSet = settings;
    std::string log;
    ASSERT_EQ(ReadFileContents(ProgramLog().Path(), log, kLogFileKind), FileReadResult::Ok);
    EXPECT_NE(log.find("[W CConverterDialog] значения вне допустимых пределов оставлены как были: «период поиска "
                       "контроллеров» (0) (" +
                       m_settings + ")\n"),
              std::string::npos)
        << log;
    std::filesystem::remove(ProgramLog().Path());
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
    try
    {
        w.SetConverter(none);
        ADD_FAILURE() << "the failed save was not reported";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()),
                  "Не удалось сохранить файл настроек конвертера " + m_settings + ": это не обычный файл");
    }
    EXPECT_TRUE(std::filesystem::is_directory(m_settings));
    std::filesystem::remove(m_settings);
    // The converter went: the window is empty and opens the next one.
    EXPECT_EQ(ColumnViewRows(View(w)).size(), 0u);
    w.set_visible(false);
    ASSERT_NO_FATAL_FAILURE(Hand(w));
    EXPECT_TRUE(RunUntil([&] { return ColumnViewRows(View(w)).size() == 2; }, kHangLimit));
    Hide(w);
    EXPECT_FALSE(std::filesystem::exists(m_settings));
}

// Opening a controller shows the controller window with that controller;
// hiding it empties it.
TEST_F(ConverterDialogTest, OpensTheSelectedControllerInTheControllerWindow)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu());
    CConverterDialog& w = Open();
    ASSERT_TRUE(RunUntil([&] { return ColumnViewRows(View(w)).size() == 2; }, kHangLimit));
    // Nothing selected: nothing opens.
    g_signal_emit_by_name(View(w).gobj(), "activate", 0u);
    EXPECT_FALSE(w.GetControllerDialog().is_visible());

    ASSERT_TRUE(SelectRow(View(w), 1));
    ASSERT_TRUE(Click(w, "Открыть..."));
    CControllerDialog& ctr = w.GetControllerDialog();
    ASSERT_TRUE(RunUntil([&] { return ctr.is_visible(); }, kHangLimit));
    EXPECT_TRUE(ctr.get_modal());
    EXPECT_EQ(ctr.get_transient_for(), &w);
    EXPECT_TRUE(RunUntil([&] { return ctr.get_title().find("2000") != Glib::ustring::npos; }, kHangLimit))
        << ctr.get_title();
    ASSERT_TRUE(WaitForFrame(ctr));
    Screenshot(ctr, "controller");

    // Closed by the user: hidden, not destroyed, and emptied.
    ctr.close();
    EXPECT_TRUE(RunUntil([&] { return !ctr.is_visible(); }, kHangLimit));
    // Opening again by activating the row works the same.
    ASSERT_TRUE(SelectRow(View(w), 0));
    g_signal_emit_by_name(View(w).gobj(), "activate", 0u);
    EXPECT_TRUE(
        RunUntil([&] { return ctr.is_visible() && ctr.get_title().find("1000") != Glib::ustring::npos; }, kHangLimit))
        << ctr.get_title();
    ctr.close();
    EXPECT_TRUE(RunUntil([&] { return !ctr.is_visible(); }, kHangLimit));
    Hide(w);
}

// A controller that no longer answers: the connect failure is shown, naming
// the controller as the list shows it, and the controller window stays
// hidden.
TEST_F(ConverterDialogTest, AControllerThatDoesNotAnswerIsNotOpened)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu());
    CConverterDialog& w = Open();
    ASSERT_TRUE(RunUntil([&] { return ColumnViewRows(View(w)).size() == 2; }, kHangLimit));
    ASSERT_TRUE(ChooseMenuItem(Menu(w), "Авто поиск контроллеров"));  // off: the row stays
    EXPECT_FALSE(State<bool>(w, "autoscan"));
    ASSERT_TRUE(SelectRow(View(w), 0));
    Line().RemoveController(1000);
    ASSERT_TRUE(Click(w, "Открыть..."));
    auto* box = WaitForWindowOf<Gtk::MessageDialog>();
    ASSERT_TRUE(box);
    // What failed, which controller on which port, and why, in Russian.
    const std::string text = box->property_text().get_value();
    EXPECT_EQ(text, "Не удалось открыть контроллер.\nКонтроллер Q-4T (Net) с/н 1000 (адрес 2) на порту " + m_port +
                        ".\nПричина: " + StatusText(BVT_E_REQUEST_TIMEOUT) + ".");
    EXPECT_EQ(text.find("Converter"), std::string::npos) << text;
    EXPECT_FALSE(w.GetControllerDialog().is_visible());
    Screenshot(*box, "refused");
    box->response(Gtk::ResponseType::OK);
    RunPending();
    Hide(w);
}

// The converter window with its controller window and the monitor that
// one opened.
class ConverterChildrenTest : public ConverterDialogTest
{
protected:
    struct SOpened
    {
        CControllerDialog* controller = nullptr;
        CMonitorDialog* monitor = nullptr;
    };

    static SOpened OpenControllerAndMonitor(CConverterDialog& w)
    {
        SOpened opened;
        EXPECT_TRUE(RunUntil([&] { return ColumnViewRows(View(w)).size() == 2; }, kHangLimit));
        EXPECT_TRUE(SelectRow(View(w), 0));
        EXPECT_TRUE(Click(w, "Открыть..."));
        CControllerDialog& ctr = w.GetControllerDialog();
        if (!RunUntil([&] { return ctr.is_visible(); }, kHangLimit))
            return opened;
        opened.controller = &ctr;
        EXPECT_TRUE(Click(ctr, "Монитор..."));
        opened.monitor = WaitForWindowOf<CMonitorDialog>();
        return opened;
    }

    static std::string StatusOf(CControllerDialog& ctr)
    {
        auto* label = dynamic_cast<Gtk::Label*>(FindByName(ctr, "status"));
        return label ? std::string(label->get_text()) : "";
    }
};

// The converter's link lost and back (its TCP link dropped and refused, then
// taken again on the reconnect period): while it is down the controller
// window and its monitor say so and offer no command; once the converter is
// back and the controller has answered both are live again, the monitor with
// the event recorded meanwhile.
TEST_F(ConverterChildrenTest, ControllerWindowAndMonitorFollowTheConverterLink)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu());
    CConverterDialog& w = Open();
    // The clock poll brings new events to the monitor.
    SetCtrOptions(OpenController(BVT_CTR_MODEL_Q4T_NET, 1000), false, 300, 0xFFFFFFFF);
    const SOpened opened = OpenControllerAndMonitor(w);
    ASSERT_TRUE(opened.controller && opened.monitor);
    CControllerDialog& ctr = *opened.controller;
    CMonitorDialog& monitor = *opened.monitor;
    Gtk::Button* monitorButton = FindButton(ctr, "Монитор...");
    Gtk::Button* doorIn = FindButton(monitor, "Открыть для входа");
    ASSERT_TRUE(monitorButton && doorIn);
    // The monitor's line about the link.
    auto linkShown = [&] {
        Gtk::Widget* line = FindByName(monitor, "link");
        return line && line->get_visible();
    };
    EXPECT_EQ(StatusOf(ctr), "Подключён");
    EXPECT_FALSE(linkShown());
    // The monitor shows what is recorded once it follows (its first read of
    // the write index has ended), not what came before.
    ASSERT_TRUE(RunUntil([&] { return monitor.Following(); }, kHangLimit));
    EmuCtr(1000).AddEvent(20, 0, 0);
    ASSERT_TRUE(RunUntil([&] { return monitor.List()->get_n_items() == 1; }, kHangLimit));

    // The library takes the link again on its reconnect period.
    bvt_converter_options o = LibraryOptions();
    const uint32_t period = o.reconnect_period;
    o.reconnect_period = 200;
    ASSERT_EQ(bvt_converter_set_options(Cvt(), &o), BVT_OK);
    EmuCvt().SetRefuseConnections(true);
    EmuCvt().DropTcpLinks();
    ASSERT_TRUE(RunUntil([&] { return Status(w) != "Подключён"; }, kHangLimit));
    // Refused, the converter goes between "Подключение..." and "Отключён".
    EXPECT_TRUE(RunUntil([&] { return StatusOf(ctr) == "Отключён"; }, kHangLimit));
    EXPECT_FALSE(monitorButton->is_sensitive());
    EXPECT_TRUE(FindButton(ctr, "Подключиться")->get_sensitive());
    EXPECT_TRUE(linkShown());
    EXPECT_FALSE(doorIn->get_sensitive());
    EmuCtr(1000).AddEvent(20, 0, 0);  // while the link is down
    ASSERT_TRUE(WaitForFrame(ctr));
    Screenshot(ctr, "link-lost");
    ASSERT_TRUE(WaitForFrame(monitor));
    Screenshot(monitor, "monitor-link-lost");

    EmuCvt().SetRefuseConnections(false);
    ASSERT_TRUE(RunUntil([&] { return Status(w) == "Подключён"; }, kHangLimit));
    EXPECT_TRUE(RunUntil([&] { return StatusOf(ctr) == "Подключён"; }, kHangLimit)) << StatusOf(ctr);
    EXPECT_TRUE(monitorButton->is_sensitive());
    EXPECT_TRUE(RunUntil([&] { return !linkShown() && monitor.List()->get_n_items() == 2; }, kHangLimit));
    EXPECT_TRUE(doorIn->get_sensitive());
    ASSERT_TRUE(WaitForFrame(ctr));
    Screenshot(ctr, "link-back");
    ASSERT_TRUE(WaitForFrame(monitor));
    Screenshot(monitor, "monitor-link-back");
    o.reconnect_period = period;
    ASSERT_EQ(bvt_converter_set_options(Cvt(), &o), BVT_OK);
    monitor.close();
    ctr.close();
    EXPECT_TRUE(RunUntil([&] { return !ctr.is_visible(); }, kHangLimit));
    Hide(w);
}

// However the converter window is closed while the controller window and a
// child of it are open - its close action (what a screen reader invokes, the
// title bar's own being out of reach under the modal child), the
// "window.close" action, a plain hide - no window stays behind, and the
// converter opens again with its controllers.
TEST_F(ConverterChildrenTest, ClosingByAnyPathTakesTheControllerWindowAndItsChildrenAlong)
{
    ASSERT_NO_FATAL_FAILURE(StartEmu());
    auto& w = MakeWindow<CConverterDialog>();
    // As the converter list window holds it.
    w.set_hide_on_close(true);
    w.signal_hide().connect([&] {
        bvt::CConverter none;
        w.SetConverter(none);
    });
    const std::pair<const char*, std::function<void()>> paths[] = {
        {"close", [&] { w.close(); }},
        {"window.close", [&] { w.activate_action("window.close"); }},
        {"hide", [&] { w.set_visible(false); }},
    };
    for (const auto& [name, close] : paths)
    {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(Hand(w));
        const SOpened opened = OpenControllerAndMonitor(w);
        ASSERT_TRUE(opened.controller && opened.monitor);
        close();
        EXPECT_TRUE(RunUntil([&] { return ShownWindows().empty(); }, kHangLimit));
        for (Gtk::Window* left : ShownWindows())
            ADD_FAILURE() << "left on the screen: " << left->get_title();
        EXPECT_FALSE(w.GetControllerDialog().is_visible());
    }
    ASSERT_NO_FATAL_FAILURE(Hand(w));
    const SOpened again = OpenControllerAndMonitor(w);
    ASSERT_TRUE(again.controller && again.monitor);
    // The controller window closed the same way takes its child along and
    // leaves the converter window as it was.
    again.controller->close();
    EXPECT_TRUE(RunUntil([&] { return ShownWindows() == std::vector<Gtk::Window*>{&w}; }, kHangLimit));
    w.close();
    EXPECT_TRUE(RunUntil([&] { return ShownWindows().empty(); }, kHangLimit));
}

}  // namespace
