/*
 * Main window that lists the converters found by the library's search and opens one, either from a
 * picked row or from a typed port name with a chosen model, into a single converter window it
 * owns. Construction builds the layout, the columns and the popup menu, and then _StartLibrary
 * loads the settings, starts the library, takes the search handle, listens to its notices and
 * turns on automatic scanning. One progress window, m_Progress, serves both a rescan and an
 * opening; m_Opening being set tells them apart, and _EndRescan is their single end. Search
 * notices arrive through m_Notices: a list change refreshes the list, and a finished search
 * command ends a rescan. Each wake-up also shows pending settings-file or log problems. Menu
 * changes are saved at once and applied to the search or the log.
 */
#include "MainWindow.h"

#include "AccessibleLabel.h"
#include "AppLog.h"
#include "AppSettings.h"
#include "ColumnLayout.h"
#include "DeferredRelease.h"
#include "FirmwareWritings.h"
#include "HandlerGuard.h"
#include "NameTables.h"
#include "PopupPlacement.h"
#include "ProgressDialog.h"
#include "SteadyWidth.h"
#include "TextColumn.h"
#include "WindowMessageBox.h"

#include <giomm/menumodel.h>
#include <glibmm/main.h>
#include <gtkmm/builder.h>
#include <gtkmm/label.h>
#include <gtkmm/stringlist.h>

#include <exception>
#include <iostream>

namespace {

// Popup menu. Its actions are named under the "popup1" group inserted in _BuildMenu, and the
// integer targets of the log-level items reach on_menu_loglevel as its value.
constexpr const char* kPopupMenu = R"(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <menu id="menu-popup1">
    <section>
      <submenu>
        <attribute name="label" translatable="yes">Типы конвертеров</attribute>
        <item>
          <attribute name="label" translatable="yes">USB конвертеры Brenvik</attribute>
          <attribute name="action">popup1.bvusb</attribute>
        </item>
        <item>
          <attribute name="label" translatable="yes">USB конвертеры сторонних производителей</attribute>
          <attribute name="action">popup1.tpusb</attribute>
        </item>
        <item>
          <attribute name="label" translatable="yes">IP конвертеры в режиме "Сервер"</attribute>
          <attribute name="action">popup1.server</attribute>
        </item>
        <item>
          <attribute name="label" translatable="yes">IP конвертеры в режиме "Клиент"</attribute>
          <attribute name="action">popup1.client</attribute>
        </item>
      </submenu>
      <item>
        <attribute name="label" translatable="yes">Показывать неопознанные устройства</attribute>
        <attribute name="action">popup1.showunidentified</attribute>
      </item>
    </section>
    <section>
      <submenu>
        <attribute name="label" translatable="yes">Уровень лога</attribute>
        <item>
          <attribute name="label" translatable="yes">Ошибки</attribute>
          <attribute name="action">popup1.loglevel</attribute>
          <attribute name="target" type="i">1</attribute>
        </item>
        <item>
          <attribute name="label" translatable="yes">Предупреждение</attribute>
          <attribute name="action">popup1.loglevel</attribute>
          <attribute name="target" type="i">2</attribute>
        </item>
        <item>
          <attribute name="label" translatable="yes">Информация</attribute>
          <attribute name="action">popup1.loglevel</attribute>
          <attribute name="target" type="i">3</attribute>
        </item>
        <item>
          <attribute name="label" translatable="yes">Отладка</attribute>
          <attribute name="action">popup1.loglevel</attribute>
          <attribute name="target" type="i">4</attribute>
        </item>
      </submenu>
      <item>
        <attribute name="label" translatable="yes">Писать лог файл</attribute>
        <attribute name="action">popup1.writelog</attribute>
      </item>
      <item>
        <attribute name="label" translatable="yes">Очищать лог при запуске</attribute>
        <attribute name="action">popup1.clearLogatstartup</attribute>
      </item>
      <item>
        <attribute name="label" translatable="yes">Очистить лог файл</attribute>
        <attribute name="action">popup1.clearlog</attribute>
      </item>
    </section>
  </menu>
</interface>
)";

// Reads a boolean action's current state, which _Toggle then flips.
bool BoolState(const Glib::RefPtr<Gio::SimpleAction>& action)
{
    bool state = false;
    action->get_state(state);
    return state;
}

}  // namespace

Glib::RefPtr<CMainWindow::ModelColumns> CMainWindow::ModelColumns::create(SConverterRow row)
{
    // Wraps one converter row in a reference-counted item that the list store can hold.
    return Glib::make_refptr_for_instance<ModelColumns>(new ModelColumns(std::move(row)));
}

CMainWindow::CMainWindow()
{
    set_title("Demo SDK Tolva");
    set_default_size(700, 250);
    // The layout, columns and menu must exist before _StartLibrary, which sets the menu actions,
    // connects m_Notices and fills m_ListStore through UpdateListView.
    _BuildLayout();
    _BuildColumns();
    _BuildMenu();
    // On destruction the library's log callback is removed and modified settings are saved.
    signal_destroy().connect(sigc::ptr_fun(&CMainWindow::on_form_destroy));
    _StartLibrary();
}

CMainWindow::~CMainWindow()
{
    // The log may go off on a library thread until the library is cleaned up
    // below: from now on it wakes no one.
    ProgramLog().SetProblemNotice({});
    // The popover is a child of the scrolled window by set_parent only; it
    // must be let go before the widgets are.
    m_Popup.unparent();
    // If no converter window was ever created, there is nothing more to undo.
    if (!m_ConverterDialog)
        return;
    // Undone before either window is torn down: a window destroyed along
    // that link leaves the toolkit's accessibility layer holding (and at
    // exit leaking) what it registered for the window's widgets.
    m_ConverterDialog->unset_transient_for();
    // The converter window goes first, and by this window's hand (the
    // toolkit no longer destroys it along with this one, which left a dead
    // window here): it lets its converter go as a hidden one does (changed
    // options saved, handles closed), and no signal of it reaches this window
    // any more. With no window left to tell, a failed save goes to standard
    // error.
    m_ConverterHide.disconnect();
    try
    {
        // An empty converter makes the window let its current one go. This runs in the destructor,
        // so a failure is caught and printed instead of thrown.
        bvt::CConverter none;
        m_ConverterDialog->SetConverter(none);
    }
    catch (const std::exception& e)
    {
        std::cerr << "tolva-demo: " << e.what() << '\n';
    }
    m_ConverterDialog.reset();
}

CConverterDialog& CMainWindow::_ConverterDialog()
{
    // Created on the first opening, modal over this window, and hidden rather than destroyed on
    // close so it can be reused. Its hide connection is kept so the destructor can cut it.
    if (!m_ConverterDialog)
    {
        CConverterDialog& dialog = m_ConverterDialog.emplace();
        dialog.set_transient_for(*this);
        dialog.set_modal(true);
        dialog.set_hide_on_close(true);
        m_ConverterHide = dialog.signal_hide().connect(sigc::mem_fun(*this, &CMainWindow::on_converter_dialog_hide));
    }
    return *m_ConverterDialog;
}

void CMainWindow::_BuildLayout()
{
    m_VBox.set_margin(5);
    set_child(m_VBox);
    m_ScrolledWindow.set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::AUTOMATIC);
    m_ScrolledWindow.set_expand(true);
    m_ScrolledWindow.set_child(m_ColumnView);
    m_VBox.append(m_ScrolledWindow);
    m_HBox.set_margin(5);
    m_HBox.set_expand(false);
    m_VBox.append(m_HBox);

    m_ButtonRescan.signal_clicked().connect(sigc::mem_fun(*this, &CMainWindow::on_button_rescan));
    m_HBox.append(m_ButtonRescan);

    m_EntryPort.set_hexpand(true);
    m_EntryPort.set_halign(Gtk::Align::END);
    m_EntryPort.set_placeholder_text("Имя порта");
    // No label stands beside it: the placeholder says what it holds.
    NameInput(m_EntryPort, "Имя порта");
    m_EntryPort.signal_changed().connect(sigc::mem_fun(*this, &CMainWindow::on_entry_changed));
    m_HBox.append(m_EntryPort);

    // Position = converter model: "Авто" (no model given), then models 1-15.
    std::vector<Glib::ustring> models{"Авто"};
    // The drop-down position equals the model number, so UpdateProperties and DoOpen convert
    // directly between the two, and position 0 means no model.
    for (int model = 1; model < 16; ++model)
        models.emplace_back(bvt::ConverterModelName(model));
    m_DropDownModel.set_model(Gtk::StringList::create(models));
    m_DropDownModel.set_halign(Gtk::Align::END);
    // The entry and the drop-down share the row's room: a drop-down that
    // grew with the model chosen would move both.
    KeepWidestItemWidth(m_DropDownModel);
    NameInput(m_DropDownModel, "Модель конвертера");
    m_HBox.append(m_DropDownModel);

    m_ButtonOpen.set_hexpand(true);
    m_ButtonOpen.set_halign(Gtk::Align::END);
    // Stays disabled until _UpdateOpenButton finds something to open.
    m_ButtonOpen.set_sensitive(false);
    m_ButtonOpen.signal_clicked().connect(sigc::mem_fun(*this, &CMainWindow::on_button_open));
    m_HBox.append(m_ButtonOpen);

    // At each wake-up _ShowFileProblems runs first and then _OnMessage for each queued search
    // notice. This is why a plain Wake from the log or from _StartLibrary shows pending problems.
    m_Notices.Connect(*m_MessageBox, sigc::mem_fun(*this, &CMainWindow::_OnMessage),
                      sigc::mem_fun(*this, &CMainWindow::_ShowFileProblems));
    // Both a rescan and an opening end in _EndRescan.
    m_Progress.SetEnded(sigc::mem_fun(*this, &CMainWindow::_EndRescan));
}

void CMainWindow::_BuildColumns()
{
    // Created empty with autoselect off: nothing is selected (and so nothing
    // put into the entry) unless the user picks a row.
    m_ListStore = Gio::ListStore<ModelColumns>::create();
    m_Selection = Gtk::SingleSelection::create();
    m_Selection->set_autoselect(false);
    m_Selection->set_can_unselect(true);
    m_Selection->set_model(m_ListStore);
    m_ColumnView.set_model(m_Selection);
    m_ColumnView.add_css_class("data-table");
    m_ColumnView.set_reorderable(true);
    m_Selection->signal_selection_changed().connect(sigc::mem_fun(*this, &CMainWindow::on_selection_changed));

    struct SColumn
    {
        const char* title;
        Gtk::Align align;
        EConverterColumn column;
    };
    static constexpr SColumn kColumns[] = {
        {"Порт", Gtk::Align::END, EConverterColumn::Port},
        {"Модель", Gtk::Align::START, EConverterColumn::Model},
        {"С/н", Gtk::Align::END, EConverterColumn::SerialNumber},
        {"Версия прошивки", Gtk::Align::END, EConverterColumn::FwVersion},
        {"Сборка прошивки", Gtk::Align::END, EConverterColumn::FwBuild},
        {"Режим", Gtk::Align::END, EConverterColumn::Mode},
    };
    for (const SColumn& c : kColumns)
        AppendTextColumn<ModelColumns>(
            m_ColumnView, *m_MessageBox, c.title, c.align,
            [column = c.column](const ModelColumns& row) { return ConverterCellText(row.m_Row, column); });
    // The column at index 1 (Модель) is the one passed to FillWithColumn.
    FillWithColumn(m_ColumnView, 1);

    m_RClick = Gtk::GestureClick::create();
    // Only the secondary (right) mouse button opens the popup menu.
    m_RClick->set_button(3);
    m_RClick->signal_pressed().connect(sigc::mem_fun(*this, &CMainWindow::on_columnview_rclick));
    m_ColumnView.add_controller(m_RClick);
    m_ColumnView.signal_activate().connect(sigc::mem_fun(*this, &CMainWindow::on_columnview_activate));
}

void CMainWindow::_BuildMenu()
{
    m_Actions = Gio::SimpleActionGroup::create();
    // Each boolean action starts off; _StartLibrary then sets the real states from the settings.
    auto boolean = [this](const char* name, void (CMainWindow::*handler)()) {
        return m_Actions->add_action_bool(name, sigc::mem_fun(*this, handler), false);
    };
    m_ActionBvusb = boolean("bvusb", &CMainWindow::on_menu_bvusb);
    m_ActionTpusb = boolean("tpusb", &CMainWindow::on_menu_tpusb);
    m_ActionServer = boolean("server", &CMainWindow::on_menu_server);
    m_ActionClient = boolean("client", &CMainWindow::on_menu_client);
    m_ActionShowUnidentified = boolean("showunidentified", &CMainWindow::on_menu_showunidentified);
    m_ActionLogLevel =
        m_Actions->add_action_radio_integer("loglevel", sigc::mem_fun(*this, &CMainWindow::on_menu_loglevel), 1);
    m_ActionWriteLog = boolean("writelog", &CMainWindow::on_menu_writelog);
    m_ActionClearLogAtStartup = boolean("clearLogatstartup", &CMainWindow::on_menu_clearlogatstartup);
    m_ActionClearLog = m_Actions->add_action("clearlog", sigc::mem_fun(*this, &CMainWindow::on_menu_clearlog));
    // The group name matches the "popup1." prefix of every action in kPopupMenu.
    insert_action_group("popup1", m_Actions);

    auto builder = Gtk::Builder::create_from_string(kPopupMenu);
    auto menu = builder->get_object<Gio::MenuModel>("menu-popup1");
    // If the menu cannot be found, only a warning is given, and the popover is left without a
    // model.
    if (menu)
    {
        m_Menu = menu;
        m_Popup.set_menu_model(menu);
    }
    else
        g_warning("GMenu not found");
    // The popover is attached to the scrolled window by set_parent, which the destructor undoes
    // with unparent.
    m_Popup.set_parent(m_ScrolledWindow);
    m_Popup.set_has_arrow(false);
}

void CMainWindow::_StartLibrary()
{
    // Shown once the window is up (the dispatcher's first run): a damaged
    // settings file is read as far as it goes, and the user is told.
    std::string warning;
    // Load returns false with a warning; the warning is kept for the first wake-up, when the
    // window is up.
    if (!g_AppSet.Load(&warning))
        m_FileProblems = warning;
    // Each converter-type item is on when its bit is set in the saved mask.
    m_ActionBvusb->change_state((g_AppSet.m_ConverterTypes & BVT_CVT_TYPE_USB_OWN) != 0);
    m_ActionTpusb->change_state((g_AppSet.m_ConverterTypes & BVT_CVT_TYPE_USB_OTHER) != 0);
    m_ActionServer->change_state((g_AppSet.m_ConverterTypes & BVT_CVT_TYPE_IP_SERVER) != 0);
    m_ActionClient->change_state((g_AppSet.m_ConverterTypes & BVT_CVT_TYPE_IP_CLIENT) != 0);
    m_ActionShowUnidentified->change_state(g_AppSet.m_ShowUnidentified);
    m_ActionWriteLog->change_state(g_AppSet.m_DebugLog);
    m_ActionClearLogAtStartup->change_state(g_AppSet.m_ClearLogAtStartup);
    m_ActionLogLevel->change_state(static_cast<int>(g_AppSet.m_LogLevel));
    // A log that cannot be used goes off and says so through the dispatcher.
    ProgramLog().Reset();
    // The log may report a problem from any thread, so it only wakes the dispatcher, and the
    // problem is shown by _ShowFileProblems.
    ProgramLog().SetProblemNotice([this] { m_Notices.Wake(); });
    // The log is cleared before it is checked, so the check runs on the emptied file.
    if (g_AppSet.m_ClearLogAtStartup)
        ClearLog();
    if (g_AppSet.m_DebugLog)
        ProgramLog().Check();
    try
    {
        _ApplyLogCallback();
        m_Bvt.Init();
        void* search = nullptr;
        bvt::BVTCheck(bvt_get_search(&search));
        m_Search = bvt::CConverterSearch(search);
        // The queue is enabled before the options and auto scan are set, so the list changes they
        // cause are queued. Anything queued earlier is drained with the next notice.
        m_Notices.Listen();
        bvt_search_options options{};
        bvt::BVTCheck(bvt_search_get_options(m_Search, &options));
        // Only the converter types are replaced; every other search option is written back as it
        // was read.
        options.converter_types = g_AppSet.m_ConverterTypes;
        bvt::BVTCheck(bvt_search_set_options(m_Search, &options));
        UpdateListView();
        UpdateProperties();
        bvt::BVTCheck(bvt_search_set_auto_scan(m_Search, 1, 0));
    }
    catch (...)
    {
        // The window is not made: nothing of it may stay registered.
        bvt_set_log_callback(nullptr, nullptr);
        ProgramLog().SetProblemNotice({});
        throw;
    }
    // Wakes the dispatcher so that the file problems are shown once the main loop runs.
    if (!m_FileProblems.empty())
        m_Notices.Wake();
}

void CMainWindow::_ApplyLogCallback()
{
    // The level and the callback are given only while the debug log is on; otherwise the callback
    // is removed.
    if (g_AppSet.m_DebugLog)
    {
        bvt::BVTCheck(bvt_set_log_level(g_AppSet.m_LogLevel));
        bvt::BVTCheck(bvt_set_log_callback(&CMainWindow::on_bvt_log, this));
    }
    else
    {
        bvt::BVTCheck(bvt_set_log_callback(nullptr, nullptr));
    }
}

Gtk::Window* CMainWindow::GetMessageBox() const
{
    return m_MessageBox->Get();
}

Gtk::Window* CMainWindow::GetProgressDialog() const
{
    // Null while no progress window is open.
    return m_Progress.Window().get();
}

void CMainWindow::ShowMessage(const std::string& text, Gtk::MessageType type)
{
    m_MessageBox->Show(text, type);
}

void CMainWindow::ClearLog()
{
    ProgramLog().Reset();
    ProgramLog().Clear();
}

void CMainWindow::_SaveChangedSettings()
{
    // An empty string means the save succeeded; a failed save is shown but does not throw.
    const std::string error = SaveChangedSettings();
    if (!error.empty())
        ShowMessage(error, Gtk::MessageType::ERROR);
}

void CMainWindow::_ShowFileProblems()
{
    std::string text;
    // The swap empties m_FileProblems, so each problem is shown once. A log problem follows the
    // file problems after a blank line.
    text.swap(m_FileProblems);
    const std::string log = ProgramLog().TakeProblem();
    if (!log.empty())
        text += (text.empty() ? "" : "\n\n") + log;
    if (!text.empty())
        ShowMessage(text, Gtk::MessageType::WARNING);
}

std::vector<SConverterRow> CMainWindow::_Rows() const
{
    // Copies of the listed rows, in list order, for ResolveOpenTarget.
    std::vector<SConverterRow> rows;
    for (guint i = 0; i < m_ListStore->get_n_items(); ++i)
        rows.push_back(m_ListStore->get_item(i)->m_Row);
    return rows;
}

void CMainWindow::UpdateListView()
{
    size_t count = 0;
    bvt::BVTCheck(bvt_search_get_converter_count(m_Search, &count));
    std::vector<Glib::RefPtr<ModelColumns>> rows;
    for (size_t i = 0; i < count; ++i)
    {
        bvt_converter_info info{};
        bvt::BVTCheck(bvt_search_get_converter_info(m_Search, i, &info));
        // Only converters that IsConverterListed accepts under the show-unidentified setting enter
        // the list.
        if (IsConverterListed(info, g_AppSet.m_ShowUnidentified))
            rows.push_back(ModelColumns::create(MakeConverterRow(info)));
    }
    // Replaces every item in one splice.
    m_ListStore->splice(0, m_ListStore->get_n_items(), rows);
}

void CMainWindow::UpdateProperties()
{
    // With no row selected the entry is cleared and the model goes back to "Авто". A row's model 3
    // selects position 3, and any model outside 1 to 15 selects position 0.
    const guint position = m_Selection->get_selected();
    Glib::RefPtr<ModelColumns> row = position == GTK_INVALID_LIST_POSITION ? nullptr : m_ListStore->get_item(position);
    if (row)
    {
        m_EntryPort.set_text(DisplayPortName(row->m_Row.m_PortName));
        const bvt_converter_model model = row->m_Row.m_Model;
        m_DropDownModel.set_selected(model > 0 && model < 16 ? static_cast<guint>(model) : 0);
    }
    else
    {
        m_EntryPort.set_text("");
        m_DropDownModel.set_selected(0);
    }
    _UpdateOpenButton();
}

void CMainWindow::_UpdateOpenButton()
{
    m_ButtonOpen.set_sensitive(
        CanOpenConverter(m_Selection->get_selected() != GTK_INVALID_LIST_POSITION, m_EntryPort.get_text().raw()));
}

bool CMainWindow::DoOpen()
{
    const guint chosen = m_DropDownModel.get_selected();
    const auto target =
        ResolveOpenTarget(m_EntryPort.get_text().raw(), _Rows(),
                          chosen == GTK_INVALID_LIST_POSITION ? 0 : static_cast<bvt_converter_model>(chosen));
    // Nothing happens if no target can be resolved, or if a rescan or another opening already
    // holds the progress window.
    if (!target || m_Progress.Window())
        return false;
    const std::string what = "подключиться к конвертеру на порту " + DisplayPortName(target->m_PortName);
    bool started = false;
    Guard(*m_MessageBox, what.c_str(), [&] {
        // Even opening a handle of a port waits for its worker.
        CFirmwareWritings::Get().CheckFree({target->m_PortType, target->m_PortName}, *this);
        void* handle = nullptr;
        bvt::BVTCheck(bvt_get_converter(target->m_PortType, target->m_PortName.c_str(), &handle));
        // From here the handle is owned by converter, so a throw before the move below closes it.
        bvt::CConverter converter(handle);
        // The model is set only when the target names one; otherwise the library's own option is
        // kept.
        if (target->m_Model != BVT_CVT_MODEL_UNKNOWN)
        {
            bvt_converter_options options{};
            bvt::BVTCheck(bvt_converter_get_options(converter, &options));
            options.model = target->m_Model;
            bvt::BVTCheck(bvt_converter_set_options(converter, &options));
        }
        // Connecting may take seconds (a port that does not answer is tried
        // until the time-out): it runs under the progress window.
        void* command = nullptr;
        bvt::BVTCheck(bvt_converter_begin_connect(converter, 0, &command));
        bvt::CAsyncCommand connecting(command);
        // The converter is moved in only once its connect command has begun; a set m_Opening marks
        // this progress as an opening for _OnMessage and _EndRescan.
        m_Opening = std::move(converter);
        m_OpeningWhat = what;
        m_Progress.Start(std::move(connecting),
                         ("Подключение к порту " + DisplayPortName(target->m_PortName) + "...").c_str());
        started = true;
    });
    // False when Guard caught a failure, including a refusal for a busy port.
    return started;
}

bool CMainWindow::_ShowConverter(bvt::CConverter& converter)
{
    CConverterDialog& dialog = _ConverterDialog();
    dialog.SetConverter(converter);
    dialog.present();
    // Always true.
    return true;
}

void CMainWindow::on_converter_dialog_hide()
{
    // The converter window saves its changed options and closes its
    // converter; a failed save is shown here, the converter is closed anyway.
    Guard(*m_MessageBox, nullptr, [this] {
        bvt::CConverter none;
        m_ConverterDialog->SetConverter(none);
        m_ConverterDialog->set_visible(false);
    });
}

void CMainWindow::on_bvt_log(bvt_log_level level, const char* context, const char* message, void*)
{
    // The user pointer is not used, so only the level, context and message reach the program log.
    ProgramLog().Write(level, context, message);
}

void CMainWindow::on_form_destroy()
{
    // The callback is removed first, so no log call reaches the window while it is going.
    bvt_set_log_callback(nullptr, nullptr);
    if (g_AppSet.m_Modified)
    {
        std::string error;
        // With the window going, a failed save can only be printed to standard error.
        if (!g_AppSet.Save(&error))
            std::cerr << "tolva-demo: the settings were not saved: " << error << '\n';
    }
}

void CMainWindow::_OnMessage(bvt_search_msg code, const void* data)
{
    // An opening's end is the poll's: its command is no search command.
    // The end of an earlier command given up is not the rescan's.
    if (code == BVT_SEARCH_MSG_COMMAND_FINISHED && m_Progress.Window() && !m_Opening)
        m_Progress.Finished(data);
    else if (code == BVT_SEARCH_MSG_LIST_CHANGED)
    {
        // Merged by the library into one per drain.
        UpdateListView();
    }
}

void CMainWindow::on_selection_changed(guint, guint)
{
    Guard(*m_MessageBox, nullptr, [this] { UpdateProperties(); });
}

void CMainWindow::on_entry_changed()
{
    Guard(*m_MessageBox, nullptr, [this] { _UpdateOpenButton(); });
}

void CMainWindow::on_columnview_activate(guint)
{
    Guard(*m_MessageBox, nullptr, [this] { DoOpen(); });
}

void CMainWindow::on_button_open()
{
    Guard(*m_MessageBox, nullptr, [this] { DoOpen(); });
}

void CMainWindow::on_columnview_rclick(int, double x, double y)
{
    Guard(*m_MessageBox, nullptr, [&] { PopupAt(m_Popup, m_ColumnView, x, y); });
}

void CMainWindow::on_button_rescan()
{
    Guard(*m_MessageBox, "найти конвертеры", [this] {
        // The list is emptied at once, and the scan runs under the progress window. The
        // UpdateListView after the start shows whatever the library still lists at that moment.
        m_ListStore->remove_all();
        void* command = nullptr;
        bvt::BVTCheck(bvt_search_begin_scan(m_Search, 1, &command));
        m_Progress.Start(bvt::CAsyncCommand(command), nullptr);
        UpdateListView();
    });
}

void CMainWindow::_EndRescan(bvt_status status, bvt_status closed)
{
    if (m_Opening)
    {
        // Given up (cancelled, or its window closed) or failed: dropping the
        // converter closes its handle.
        bvt::CConverter opened(m_Opening.Detach());
        const std::string what = std::move(m_OpeningWhat);
        Guard(*m_MessageBox, what.c_str(), [&] {
            // BVT_E_PENDING means the opening was given up, which shows nothing; a failure is
            // shown under the opening's what.
            if (status == BVT_E_PENDING)
                return;
            bvt::BVTCheck(status);
            _ShowConverter(opened);
        });
        return;
    }
    // The list was read when the scan was started, possibly before the scan
    // forgot it: a reset scan empties it without a list-changed message, so
    // converters gone meanwhile would stay listed.
    Guard(*m_MessageBox, "найти конвертеры", [&] {
        UpdateListView();
        // A rescan that was given up or aborted is not reported, but the status from closing the
        // command is always checked.
        if (status != BVT_E_PENDING && status != BVT_E_ABORT)
            bvt::BVTCheck(status);
        bvt::BVTCheck(closed);
    });
}

bool CMainWindow::_Toggle(const Glib::RefPtr<Gio::SimpleAction>& action)
{
    // Flips the stored state and returns the new one.
    const bool state = !BoolState(action);
    action->change_state(state);
    return state;
}

void CMainWindow::_SetConverterType(const Glib::RefPtr<Gio::SimpleAction>& action, bvt_converter_types bit)
{
    Guard(*m_MessageBox, "изменить типы конвертеров", [&] {
        const bool on = _Toggle(action);
        // The new mask is saved and then applied to the search; a failed save is shown, and the
        // search still gets the new types.
        g_AppSet.SetConverterType(bit, on);
        _SaveChangedSettings();
        bvt_search_options options{};
        bvt::BVTCheck(bvt_search_get_options(m_Search, &options));
        options.converter_types = g_AppSet.m_ConverterTypes;
        bvt::BVTCheck(bvt_search_set_options(m_Search, &options));
    });
}

void CMainWindow::on_menu_bvusb()
{
    _SetConverterType(m_ActionBvusb, BVT_CVT_TYPE_USB_OWN);
}

void CMainWindow::on_menu_tpusb()
{
    _SetConverterType(m_ActionTpusb, BVT_CVT_TYPE_USB_OTHER);
}

void CMainWindow::on_menu_server()
{
    _SetConverterType(m_ActionServer, BVT_CVT_TYPE_IP_SERVER);
}

void CMainWindow::on_menu_client()
{
    _SetConverterType(m_ActionClient, BVT_CVT_TYPE_IP_CLIENT);
}

void CMainWindow::on_menu_showunidentified()
{
    Guard(*m_MessageBox, "обновить список конвертеров", [this] {
        g_AppSet.SetShowUnidentified(_Toggle(m_ActionShowUnidentified));
        _SaveChangedSettings();
        UpdateListView();
    });
}

void CMainWindow::on_menu_writelog()
{
    Guard(*m_MessageBox, "переключить запись лога", [this] {
        g_AppSet.SetDebugLog(_Toggle(m_ActionWriteLog));
        _SaveChangedSettings();
        if (g_AppSet.m_DebugLog)
        {
            // Switched on again: a log that went off is tried again.
            ProgramLog().Reset();
            ProgramLog().Check();
        }
        _ApplyLogCallback();
    });
}

void CMainWindow::on_menu_clearlogatstartup()
{
    Guard(*m_MessageBox, nullptr, [this] {
        g_AppSet.SetClearLogAtStartup(_Toggle(m_ActionClearLogAtStartup));
        _SaveChangedSettings();
    });
}

void CMainWindow::on_menu_loglevel(int value)
{
    Guard(*m_MessageBox, "изменить уровень лога", [&] {
        // The radio moves to the chosen value before the range check. A value outside the
        // library's log levels changes neither the settings nor the library.
        m_ActionLogLevel->change_state(value);
        if (value < BVT_LOG_ERROR || value > BVT_LOG_DEBUG)
            return;
        g_AppSet.SetLogLevel(value);
        _SaveChangedSettings();
        bvt::BVTCheck(bvt_set_log_level(value));
    });
}

void CMainWindow::on_menu_clearlog()
{
    Guard(*m_MessageBox, "очистить лог", [this] { ClearLog(); });
}
