#include "ConverterDialog.h"

#include "AppLog.h"
#include "ChooserFolder.h"
#include "ColumnLayout.h"
#include "ConverterSettings.h"
#include "DeferredRelease.h"
#include "FileUtils.h"
#include "FirmwareWritings.h"
#include "HandlerGuard.h"
#include "NameTables.h"
#include "PopupPlacement.h"
#include "SteadyWidth.h"
#include "TextColumn.h"
#include "WindowFamily.h"
#include "WindowMessageBox.h"

#include <cstdio>
#include <stdexcept>

namespace {

constexpr const char kLogContext[] = "CConverterDialog";

constexpr const char kMenuXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <menu id="menu-ctrs">
    <section>
      <item>
        <attribute name="label" translatable="yes">Авто поиск контроллеров</attribute>
        <attribute name="action">ctrs.autoscan</attribute>
      </item>
      <item>
        <attribute name="label" translatable="yes">Переназначать адреса 0 и 1</attribute>
        <attribute name="action">ctrs.reassign01</attribute>
      </item>
    </section>
    <section>
      <submenu>
        <attribute name="label" translatable="yes">Типы устройств</attribute>
        <item>
          <attribute name="label" translatable="yes">Сетевые контроллеры</attribute>
          <attribute name="action">ctrs.netctrs</attribute>
        </item>
        <item>
          <attribute name="label" translatable="yes">Электронные замки</attribute>
          <attribute name="action">ctrs.elock</attribute>
        </item>
      </submenu>
      <submenu>
        <attribute name="label" translatable="yes">Способ сканирования</attribute>
        <item>
          <attribute name="label" translatable="yes">Авто</attribute>
          <attribute name="action">ctrs.scanmeth</attribute>
          <attribute name="target" type="i">0</attribute>
        </item>
        <item>
          <attribute name="label" translatable="yes">Сканирование диапазонов</attribute>
          <attribute name="action">ctrs.scanmeth</attribute>
          <attribute name="target" type="i">1</attribute>
        </item>
        <item>
          <attribute name="label" translatable="yes">Опрос адресов</attribute>
          <attribute name="action">ctrs.scanmeth</attribute>
          <attribute name="target" type="i">2</attribute>
        </item>
      </submenu>
    </section>
    <section>
      <item>
        <attribute name="label" translatable="yes">Обновить</attribute>
        <attribute name="action">ctrs.refresh</attribute>
      </item>
    </section>
  </menu>
</interface>
)";

constexpr std::uint32_t kScanKindControllers = 0x1;
constexpr std::uint32_t kScanKindLocks = 0x2;

constexpr const char kConverterFirmwareWrittenText[] = "Прошивка конвертера установлена.";
constexpr const char kScanWhat[] = "найти контроллеры";
constexpr const char kOpenWhat[] = "открыть контроллер";

bvt_converter_options GetOptions(const bvt::CConverter& converter)
{
    bvt_converter_options options{};
    bvt::BVTCheck(bvt_converter_get_options(converter, &options));
    return options;
}

}  // namespace

Glib::RefPtr<CConverterDialog::CtrModelColumns>
CConverterDialog::CtrModelColumns::create(const bvt_controller_info& info)
{
    return Glib::make_refptr_for_instance(new CtrModelColumns(info));
}

CConverterDialog::CConverterDialog() : m_MessageBox(std::make_unique<CWindowMessageBox>(*this))
{
    set_title("Конвертер");
    // Wide enough for the five columns beside the button column, with room
    // to spare: at 700 they run a few pixels past the list.
    set_default_size(720, 500);
    // Not destroyed with the main window: its owner releases it first, with
    // its converter.
    m_MainBox.set_margin(5);
    set_child(m_MainBox);

    m_TopBox.set_margin(5);
    m_TopBox.set_vexpand(false);
    m_MainBox.append(m_TopBox);
    m_StatusFrame.set_margin(10);
    m_StatusFrame.set_hexpand(true);
    m_StatusFrame.set_vexpand(true);
    m_TopBox.append(m_StatusFrame);
    m_StatusBox.set_margin(5);
    m_StatusBox.set_hexpand(true);
    m_StatusBox.set_vexpand(true);
    m_StatusFrame.set_child(m_StatusBox);
    m_StatusLabel.set_hexpand(true);
    m_StatusLabel.set_halign(Gtk::Align::START);
    // The buttons beside it stay put whatever the status says.
    KeepConnectionStatusWidth(m_StatusLabel);
    m_StatusBox.append(m_StatusLabel);
    m_ButtonConnect.set_halign(Gtk::Align::END);
    m_StatusBox.append(m_ButtonConnect);
    m_ButtonDisconnect.set_halign(Gtk::Align::END);
    m_StatusBox.append(m_ButtonDisconnect);
    m_ButtonSetFw.set_hexpand(true);
    m_ButtonSetFw.set_halign(Gtk::Align::END);
    m_ButtonSetFw.set_valign(Gtk::Align::START);
    m_TopBox.append(m_ButtonSetFw);
    m_Notebook.set_margin(10);
    m_Notebook.set_expand(true);
    m_MainBox.append(m_Notebook);

    m_ButtonConnect.signal_clicked().connect(sigc::mem_fun(*this, &CConverterDialog::on_button_connect));
    m_ButtonDisconnect.signal_clicked().connect(sigc::mem_fun(*this, &CConverterDialog::on_button_disconnect));
    m_ButtonSetFw.signal_clicked().connect(sigc::mem_fun(*this, &CConverterDialog::on_button_setfw));

    m_CtrPage.set_margin(5);
    m_CtrPage.set_expand(true);
    m_Notebook.append_page(m_CtrPage, "Контроллеры");
    m_CtrScrolled.set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::AUTOMATIC);
    m_CtrScrolled.set_expand(true);
    // The list's white ends at its frame, the button column stands apart.
    m_CtrScrolled.set_has_frame(true);
    m_CtrScrolled.set_child(m_CtrView);
    m_CtrPage.append(m_CtrScrolled);

    m_CtrStore = Gio::ListStore<CtrModelColumns>::create();
    // Created over the empty store with autoselect off, so nothing is ever
    // selected (and no controller opened) that the user did not pick.
    m_CtrSelection = Gtk::SingleSelection::create(m_CtrStore);
    m_CtrSelection->set_autoselect(false);
    m_CtrSelection->set_can_unselect(true);
    m_CtrView.set_model(m_CtrSelection);
    m_CtrView.add_css_class("data-table");
    m_CtrSelection->signal_selection_changed().connect(
        sigc::mem_fun(*this, &CConverterDialog::on_ctr_selection_changed));
    _AddColumn("Адрес", Gtk::Align::END, ECtrColumn::Address);
    _AddColumn("Модель", Gtk::Align::START, ECtrColumn::Model);
    _AddColumn("С/н", Gtk::Align::END, ECtrColumn::SerialNumber);
    _AddColumn("Версия прошивки", Gtk::Align::END, ECtrColumn::FirmwareVersion);
    _AddColumn("Режим считывателя", Gtk::Align::END, ECtrColumn::ReaderMode);
    FillWithColumn(m_CtrView, 1);

    m_RightClick = Gtk::GestureClick::create();
    m_RightClick->set_button(3);
    m_RightClick->signal_pressed().connect(sigc::mem_fun(*this, &CConverterDialog::on_ctr_columnview_rclick));
    m_CtrView.add_controller(m_RightClick);
    m_CtrView.signal_activate().connect(sigc::mem_fun(*this, &CConverterDialog::on_ctr_columnview_activate));

    m_CtrButtons.set_margin_start(5);
    m_CtrButtons.append(m_ButtonCtrOpen);
    m_CtrPage.append(m_CtrButtons);
    m_ButtonCtrOpen.signal_clicked().connect(sigc::mem_fun(*this, &CConverterDialog::on_button_ctr_open));
    UpdateCtrButtonsState();

    m_Notices.Connect(*m_MessageBox, sigc::mem_fun(*this, &CConverterDialog::_OnMessage));
    m_Progress.SetEnded(sigc::mem_fun(*this, &CConverterDialog::_ScanEnded));
    m_Progress.SetCancelWhat("отменить поиск контроллеров");
    // Every other command of the port waits behind a scan: closing its
    // progress window cancels it as "Отмена" does.
    m_Progress.SetOnClose([this] { m_Progress.Cancel(); });
    _BuildMenu();
}

CControllerDialog& CConverterDialog::_CtrDialog()
{
    if (!m_CtrDialog)
    {
        CControllerDialog& dialog = m_CtrDialog.emplace();
        dialog.set_transient_for(*this);
        dialog.set_modal(true);
        dialog.set_hide_on_close(true);
        dialog.signal_hide().connect(sigc::mem_fun(*this, &CConverterDialog::on_controller_dialog_hide));
    }
    return *m_CtrDialog;
}

CConverterDialog::~CConverterDialog()
{
    m_CtrPopup.unparent();
    // Undone before either window is torn down: a window destroyed along
    // that link leaves the toolkit's accessibility layer holding (and at
    // exit leaking) what it registered for the window's widgets.
    if (m_CtrDialog)
        m_CtrDialog->unset_transient_for();
    m_FwResponse.disconnect();
    // A callback still on its way finds the relay gone and emits nothing.
    // Nothing is saved here: the options are saved when the window is hidden.
    if (m_Converter)
    {
        m_Notices.Stop();
        try
        {
            _CloseConverter();
        }
        catch (const std::exception&)
        {
            // The converter's handle closes with its member.
        }
    }
}

void CConverterDialog::_AddColumn(const char* title, Gtk::Align halign, ECtrColumn column)
{
    AppendTextColumn<CtrModelColumns>(m_CtrView, *m_MessageBox, title, halign,
                                      [column](const CtrModelColumns& row) { return CtrCellText(row.m_Row, column); });
}

void CConverterDialog::_BuildMenu()
{
    m_CtrActions = Gio::SimpleActionGroup::create();
    auto& group = m_CtrActions;
    m_ActAutoscan =
        group->add_action_bool("autoscan", sigc::mem_fun(*this, &CConverterDialog::on_menu_ctrs_autoscan), false);
    m_ActReassign01 =
        group->add_action_bool("reassign01", sigc::mem_fun(*this, &CConverterDialog::on_menu_ctrs_reassign01), false);
    m_ActNetctrs =
        group->add_action_bool("netctrs", sigc::mem_fun(*this, &CConverterDialog::on_menu_ctrs_netctrs), false);
    m_ActElock = group->add_action_bool("elock", sigc::mem_fun(*this, &CConverterDialog::on_menu_ctrs_elock), false);
    m_ActScanmeth =
        group->add_action_radio_integer("scanmeth", sigc::mem_fun(*this, &CConverterDialog::on_menu_scanmeth), 1);
    m_ActRefresh = group->add_action("refresh", sigc::mem_fun(*this, &CConverterDialog::on_menu_ctrs_refresh));
    insert_action_group("ctrs", group);

    m_Builder = Gtk::Builder::create();
    try
    {
        m_Builder->add_from_string(kMenuXml);
    }
    catch (const Glib::Error& e)
    {
        std::fprintf(stderr, "building menus failed: %s", e.what());
    }
    m_CtrPopup.set_parent(m_CtrScrolled);
    m_CtrPopup.set_has_arrow(false);
    auto menu = m_Builder->get_object<Gio::MenuModel>("menu-ctrs");
    if (menu)
        m_CtrPopup.set_menu_model(menu);
    else
        g_warning("GMenu not found");
}

// ------------------------------------------------------------ the converter

void CConverterDialog::SetConverter(bvt::CConverter& converter)
{
    _ReleaseConverter();
    if (!converter)
        return;

    m_Converter = std::move(converter);
    try
    {
        UpdateConnectionStatus();
        UpdateConverterInfo();
        LoadSettings();
        const bvt_converter_options options = GetOptions(m_Converter);
        m_ActReassign01->set_state(Glib::Variant<bool>::create(options.reassign != 0));
        m_ActNetctrs->set_state(Glib::Variant<bool>::create((options.scan_types & kScanKindControllers) != 0));
        m_ActElock->set_state(Glib::Variant<bool>::create((options.scan_types & kScanKindLocks) != 0));
        m_ActScanmeth->set_state(Glib::Variant<int>::create(static_cast<int>(options.scan_method)));
        m_ActAutoscan->set_state(Glib::Variant<bool>::create(true));
        bvt::BVTCheck(bvt_converter_set_auto_scan(m_Converter, 1, 0));
        m_Notices.Listen();
        UpdateControllers();
    }
    catch (...)
    {
        // Half set up is no state to show: the window goes back to empty and
        // the caller, which shows the failure, keeps it hidden.
        m_Notices.Stop();
        m_OptionsModified = false;
        bvt::CConverter none;
        m_Converter.Swap(none);
        m_CtrStore->remove_all();
        throw;
    }
}

void CConverterDialog::_ReleaseConverter()
{
    if (!m_Converter)
        return;
    m_Notices.Stop();
    // A scan still running is given up: its end has no window left to show.
    m_Progress.GiveUp(false);
    std::exception_ptr saveFailure;
    if (m_OptionsModified)
    {
        try
        {
            SaveSettings();
        }
        catch (...)
        {
            saveFailure = std::current_exception();
        }
    }
    // Closed whatever the save did: a hidden window must not keep its
    // converter open.
    _CloseConverter();
    m_CtrStore->remove_all();
    if (saveFailure)
        std::rethrow_exception(saveFailure);
}

void CConverterDialog::_CloseConverter()
{
    // Closing waits for the port's worker: while a firmware writing runs on
    // the port the handle is closed once it has ended.
    const SPortId port = PortOfConverter(m_Converter);
    bvt::CConverter closing;
    closing.Swap(m_Converter);
    CFirmwareWritings::Get().Release(port, std::move(closing));
}

void CConverterDialog::_OnMessage(bvt_converter_msg msg, const void* data)
{
    switch (msg)
    {
    case BVT_CVT_MSG_CONNECTION_CHANGED:
    {
        UpdateConnectionStatus();
        bvt_connection_status status = BVT_DISCONNECTED;
        bvt::BVTCheck(bvt_converter_get_connection_status(m_Converter, &status));
        // The library does not tell the converter's controllers of its link.
        if (m_CtrDialog)
            m_CtrDialog->SetConverterLink(status == BVT_CONNECTED);
        if (status == BVT_CONNECTED)
            UpdateConverterInfo();
        // The list shows the controllers of a live link only.
        UpdateControllers();
        break;
    }
    case BVT_CVT_MSG_LIST_CHANGED: UpdateControllers(); break;
    case BVT_CVT_MSG_COMMAND_FINISHED: m_Progress.Finished(data); break;
    default: break;
    }
}

void CConverterDialog::UpdateConnectionStatus()
{
    bvt_connection_status status = BVT_DISCONNECTED;
    bvt::BVTCheck(bvt_converter_get_connection_status(m_Converter, &status));
    if (const char* text = ConnectionStatusText(status))
        m_StatusLabel.set_text(text);
    // Each button only when it can act; what needs the link (scanning,
    // firmware, opening a controller) only while it is up.
    m_Connected = status == BVT_CONNECTED;
    m_ButtonConnect.set_sensitive(status != BVT_CONNECTED);
    m_ButtonDisconnect.set_sensitive(status != BVT_DISCONNECTED);
    m_ButtonSetFw.set_sensitive(m_Connected);
    m_ActRefresh->set_enabled(m_Connected);
}

void CConverterDialog::UpdateConverterInfo()
{
    bvt_converter_info info{};
    bvt::BVTCheck(bvt_converter_get_info(m_Converter, &info));
    m_SerialNumber = info.serial_number;
    set_title(ConverterTitle(info));
    m_MessageBox->SetSubject(ConverterSubject(info));
}

void CConverterDialog::UpdateControllers()
{
    size_t count = 0;
    // The library keeps the controllers of a link that is gone: shown, they
    // would pass for live ones, and opening one would connect again unasked.
    if (m_Connected)
        bvt::BVTCheck(bvt_converter_get_controller_count(m_Converter, &count));
    std::vector<Glib::RefPtr<CtrModelColumns>> rows;
    rows.reserve(count);
    for (size_t i = 0; i < count; ++i)
    {
        bvt_controller_info info{};
        bvt::BVTCheck(bvt_converter_get_controller_info(m_Converter, i, &info));
        rows.push_back(CtrModelColumns::create(info));
    }
    m_CtrStore->splice(0, m_CtrStore->get_n_items(), rows);
    UpdateCtrButtonsState();
}

void CConverterDialog::UpdateCtrButtonsState()
{
    m_ButtonCtrOpen.set_sensitive(m_CtrSelection->get_selected_item() != nullptr);
}

void CConverterDialog::ShowMessage(const std::string& text, Gtk::MessageType type)
{
    m_MessageBox->Show(text, type);
}

void CConverterDialog::_CheckPortFree()
{
    CFirmwareWritings::Get().CheckFree(PortOfConverter(m_Converter), *this);
}

// ------------------------------------------------------------ handlers

void CConverterDialog::on_button_connect()
{
    Guard(*m_MessageBox, "подключиться к конвертеру", [this] {
        _CheckPortFree();
        bvt::BVTCheck(bvt_converter_connect(m_Converter, 0));
    });
}

void CConverterDialog::on_button_disconnect()
{
    Guard(*m_MessageBox, "отключиться от конвертера", [this] {
        _CheckPortFree();
        bvt::BVTCheck(bvt_converter_disconnect(m_Converter));
    });
}

void CConverterDialog::on_ctr_selection_changed(guint, guint)
{
    Guard(*m_MessageBox, nullptr, [this] { UpdateCtrButtonsState(); });
}

void CConverterDialog::on_ctr_columnview_rclick(int, double x, double y)
{
    Guard(*m_MessageBox, nullptr, [&] { PopupAt(m_CtrPopup, m_CtrView, x, y); });
}

void CConverterDialog::on_ctr_columnview_activate(guint)
{
    Guard(*m_MessageBox, kOpenWhat, [this] { DoCtrOpen(); });
}

void CConverterDialog::on_button_ctr_open()
{
    Guard(*m_MessageBox, kOpenWhat, [this] { DoCtrOpen(); });
}

bool CConverterDialog::DoCtrOpen()
{
    auto row = std::dynamic_pointer_cast<CtrModelColumns>(m_CtrSelection->get_selected_item());
    if (!row)
        return false;
    _CheckPortFree();
    bvt_handle handle = nullptr;
    bvt::BVTCheck(bvt_converter_get_controller(m_Converter, row->m_Row.model, row->m_Row.serialNumber, &handle));
    bvt::CController controller(handle);
    if (const bvt_status status = bvt_controller_connect(controller, 0); status != BVT_OK)
    {
        // It is the controller that failed, and the box names it as every
        // box about a controller does: as the list shows it (a controller
        // never connected has no address of its own yet).
        bvt_converter_info converter{};
        bvt::BVTCheck(bvt_converter_get_info(m_Converter, &converter));
        ShowFailure(*m_MessageBox, kOpenWhat, ControllerSubject(row->m_Info, converter),
                    std::make_exception_ptr(bvt::CBVTException(status)));
        return false;
    }
    CControllerDialog& dialog = _CtrDialog();
    try
    {
        dialog.SetController(controller);
    }
    catch (...)
    {
        // The controller window keeps no half-opened controller.
        bvt::CController none;
        try
        {
            dialog.SetController(none);
        }
        catch (...)
        {}
        throw;
    }
    dialog.present();
    return true;
}

void CConverterDialog::on_hide()
{
    // The controller window and what it shows go first: their hide handlers
    // let go of the controller while this window still holds its converter.
    CloseOwnedWindows(*this);
    Gtk::Window::on_hide();
}

void CConverterDialog::on_controller_dialog_hide()
{
    Guard(*m_MessageBox, nullptr, [this] {
        bvt::CController none;
        m_CtrDialog->SetController(none);
        m_CtrDialog->set_visible(false);
    });
}

// ------------------------------------------------------------ the list

// ------------------------------------------------------------ the menu

bool CConverterDialog::_Toggle(const Glib::RefPtr<Gio::SimpleAction>& action)
{
    bool on = false;
    action->get_state(on);
    on = !on;
    action->set_state(Glib::Variant<bool>::create(on));
    return on;
}

void CConverterDialog::on_menu_ctrs_autoscan()
{
    Guard(*m_MessageBox, "переключить автопоиск контроллеров", [this] {
        const bool on = _Toggle(m_ActAutoscan);
        bvt::BVTCheck(bvt_converter_set_auto_scan(m_Converter, on ? 1 : 0, 0));
    });
}

void CConverterDialog::on_menu_ctrs_reassign01()
{
    Guard(*m_MessageBox, "изменить настройки конвертера", [this] {
        const bool on = _Toggle(m_ActReassign01);
        bvt_converter_options options = GetOptions(m_Converter);
        options.reassign = on ? 1 : 0;
        bvt::BVTCheck(bvt_converter_set_options(m_Converter, &options));
        m_OptionsModified = true;
    });
}

void CConverterDialog::_SetScanKind(const Glib::RefPtr<Gio::SimpleAction>& action, std::uint32_t bit)
{
    Guard(*m_MessageBox, "изменить настройки конвертера", [&] {
        const bool on = _Toggle(action);
        bvt_converter_options options = GetOptions(m_Converter);
        if (on)
            options.scan_types |= bit;
        else
            options.scan_types &= ~bit;
        bvt::BVTCheck(bvt_converter_set_options(m_Converter, &options));
        m_OptionsModified = true;
    });
}

void CConverterDialog::on_menu_ctrs_netctrs()
{
    _SetScanKind(m_ActNetctrs, kScanKindControllers);
}

void CConverterDialog::on_menu_ctrs_elock()
{
    _SetScanKind(m_ActElock, kScanKindLocks);
}

void CConverterDialog::on_menu_scanmeth(int value)
{
    Guard(*m_MessageBox, "изменить настройки конвертера", [&] {
        m_ActScanmeth->set_state(Glib::Variant<int>::create(value));
        if (value < 0 || value > 2)
            return;
        bvt_converter_options options = GetOptions(m_Converter);
        options.scan_method = static_cast<std::uint32_t>(value);
        bvt::BVTCheck(bvt_converter_set_options(m_Converter, &options));
        m_OptionsModified = true;
    });
}

void CConverterDialog::on_menu_ctrs_refresh()
{
    Guard(*m_MessageBox, kScanWhat, [this] {
        _CheckPortFree();
        // A scan asks every address range of the line: on a slow line it
        // takes half a minute, under the progress window. Its notices refill
        // the list as it goes.
        void* command = nullptr;
        bvt::BVTCheck(bvt_converter_begin_scan(m_Converter, 1, 0, &command));
        m_Progress.Start(bvt::CAsyncCommand(command), "Поиск контроллеров...");
    });
}

void CConverterDialog::_ScanEnded(bvt_status status, bvt_status closed)
{
    Guard(*m_MessageBox, kScanWhat, [&] {
        UpdateControllers();
        // Given up ("Отмена" or the window closed): nothing to say.
        if (status != BVT_E_PENDING && status != BVT_E_ABORT)
            bvt::BVTCheck(status);
        bvt::BVTCheck(closed);
    });
}

// ------------------------------------------------------------ options file

std::filesystem::path CConverterDialog::GetSettingFilePath() const
{
    return ConverterSettingsPath(GetExecutablePath(), m_SerialNumber);
}

void CConverterDialog::LoadSettings()
{
    m_OptionsModified = false;
    const std::string path = GetSettingFilePath().string();
    std::string text;
    std::string error;
    switch (ReadFileContents(path, text, kConverterOptionsFileKind, &error))
    {
    case FileReadResult::Missing: return;
    case FileReadResult::Failed:
        LogProgramEntry(BVT_LOG_WARNING, kLogContext, error + "; настройки конвертера оставлены как были");
        return;
    case FileReadResult::Ok: break;
    }
    bvt_converter_options options = GetOptions(m_Converter);
    std::string warning;
    if (!ConverterOptionsFromText(text, options, &warning))
        LogProgramEntry(BVT_LOG_WARNING, kLogContext, warning + " (" + path + ")");
    bvt::BVTCheck(bvt_converter_set_options(m_Converter, &options));
}

void CConverterDialog::SaveSettings()
{
    m_OptionsModified = false;
    // The options first: when they cannot be read the old file stays as it is.
    const bvt_converter_options options = GetOptions(m_Converter);
    std::string error;
    if (!ReplaceFileContents(GetSettingFilePath().string(), ConverterOptionsToText(options), kConverterOptionsFileKind,
                             &error))
    {
        LogProgramEntry(BVT_LOG_ERROR, kLogContext, error);
        throw std::runtime_error(error);
    }
}

// ------------------------------------------------------------ firmware

void CConverterDialog::on_button_setfw()
{
    Guard(*m_MessageBox, "выбрать файл прошивки", [this] {
        _CheckPortFree();
        ReleaseAtIdle(m_FwChooser, {&m_FwResponse});
        auto dialog = MakeFileChooser(*this, "Выбор файла прошивки конвертера", Gtk::FileChooser::Action::OPEN,
                                      "Прошивки", "*.rom");
        m_FwResponse = dialog->signal_response().connect(
            sigc::bind(sigc::mem_fun(*this, &CConverterDialog::on_fw_dialog_response), dialog.get()));
        m_FwChooser = dialog;
        dialog->show();
    });
}

void CConverterDialog::on_fw_dialog_response(int response, Gtk::FileChooserNative* dialog)
{
    Guard(*m_MessageBox, "записать прошивку конвертера", [&] {
        std::string path;
        if (response == Gtk::ResponseType::ACCEPT)
        {
            if (auto file = dialog->get_file())
                path = file->get_path();
        }
        // The chooser is answering inside its own signal: it goes at idle.
        ReleaseAtIdle(m_FwChooser, {&m_FwResponse});
        if (path.empty())
            return;
        RememberChosenFolder(path);
        std::vector<std::uint8_t> image;
        std::string error;
        if (ReadFileContents(path, image, kConverterFirmwareFileKind, &error) != FileReadResult::Ok)
        {
            ShowMessage(error, Gtk::MessageType::ERROR);
            return;
        }
        // The converter's mode decides whether it takes firmware at all; it
        // only words a refusal, so info that cannot be had leaves it unknown
        // (the reason then names no mode) and the writing goes ahead.
        bvt_converter_info info{};
        if (bvt_converter_get_info(m_Converter, &info) != BVT_OK)
            info.mode = BVT_CVT_MODE_UNKNOWN;
        CFirmwareWritings::Get().Start(
            PortOfConverter(m_Converter), m_Converter,
            [&](bvt_handle clone, bvt_handle* command) {
                return bvt_converter_begin_set_firmware(clone, image.data(), image.size(), command);
            },
            {"прошивки конвертера", kConverterFirmwareWrittenText, "записать прошивку конвертера",
             [mode = info.mode](bvt_status status) { return ConverterFirmwareFailureReason(status, mode); }},
            *m_MessageBox);
    });
}
