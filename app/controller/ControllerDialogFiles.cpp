// The controller window's configuration files and firmware writing: the
// buttons "Читать конфигурацию...", "Записать конфигурацию..." and
// "Установить прошивку...", their file choosers, the question before the
// writing and the progress window. The file formats are in
// ControllerConfigFile and ControllerFirmwareFile.
#include "ChooserFolder.h"
#include "ControllerConfigFile.h"
#include "ControllerDialog.h"
#include "ControllerFirmwareFile.h"
#include "DeferredRelease.h"
#include "ProgressDialog.h"

#include <gtkmm/filechooserdialog.h>
#include <gtkmm/filefilter.h>

#include <utility>

namespace {

constexpr unsigned kClosedFirmwarePollMs = 333;

bvt_controller_info ControllerInfo(bvt_handle controller)
{
    bvt_controller_info info{};
    bvt::BVTCheck(bvt_controller_get_info(controller, &info));
    return info;
}

// The status of a running command, with its progress.
bvt_status CommandStatus(bvt_handle command, unsigned long& current, unsigned long& total)
{
    std::size_t done = 0;
    std::size_t all = 0;
    bvt::BVTCheck(bvt_command_get_progress(command, &done, &all));
    current = done;
    total = all;
    bvt_status status = BVT_E_PENDING;
    bvt::BVTCheck(bvt_command_get_status(command, &status));
    return status;
}

// Empties the owner; a failure to close a command handle no one watches any
// more is of no use to the user.
void Drop(bvt::CAsyncCommand& command) noexcept
{
    bvt::CAsyncCommand dropped;
    dropped.Swap(command);
}

} // namespace

void CControllerDialog::_ShowFileChooser(const char* title, bool save, const char* filterName,
                                         const std::string& pattern, const std::string& suggestedName,
                                         void (CControllerDialog::*onResponse)(int))
{
    ReleaseAtIdle(m_FileChooser, {&m_FileChooserResponse});
    auto chooser = std::make_shared<Gtk::FileChooserDialog>(
        *this, title, save ? Gtk::FileChooser::Action::SAVE : Gtk::FileChooser::Action::OPEN, true);
    chooser->set_modal(true);
    chooser->set_hide_on_close(true);
    chooser->add_button("Отмена", Gtk::ResponseType::CANCEL);
    chooser->add_button("OK", Gtk::ResponseType::ACCEPT);
    auto filter = Gtk::FileFilter::create();
    filter->set_name(filterName);
    filter->add_pattern(pattern);
    chooser->add_filter(filter);
    StartInLastFolder(*chooser);
    if (save)
        chooser->set_current_name(suggestedName);
    m_FileChooserResponse = chooser->signal_response().connect(sigc::mem_fun(*this, onResponse));
    m_FileChooser = std::move(chooser);
    // Presented, so that it takes the keyboard (the name is typed there).
    m_FileChooser->present();
}

std::string CControllerDialog::_TakeChosenPath(int response)
{
    std::string path;
    if (response == Gtk::ResponseType::ACCEPT && m_FileChooser)
        if (const Glib::RefPtr<Gio::File> file = m_FileChooser->get_file())
            path = file->get_path();
    if (!path.empty())
        RememberChosenFolder(path);
    // It is answering inside its own response signal.
    ReleaseAtIdle(m_FileChooser, {&m_FileChooserResponse});
    return path;
}

bool CControllerDialog::_FileRead(FileReadResult result, const std::string& error)
{
    switch (result) {
    case FileReadResult::Ok:
        return true;
    case FileReadResult::Missing:
        // Gone since it was chosen: there is nothing to tell.
        return false;
    case FileReadResult::Failed:
        break;
    }
    MessageDialog(error, Gtk::MessageType::ERROR, Gtk::ButtonsType::OK, {});
    return false;
}

// ---- Configuration files ----

void CControllerDialog::on_button_read_cfg()
{
    try {
        _ReadConfigImage();
        const bvt_controller_info info = ControllerInfo(m_Controller);
        _ShowFileChooser("Укажите имя файла для сохранения конфигурации контроллера", true, "Конфигурации",
                         "*" + GetCtrConfigExtFromModel(info.model),
                         CtrConfigSuggestedName(info.serial_number, info.model),
                         &CControllerDialog::on_save_cfg_dialog_response);
    } catch (const std::exception& e) {
        _ShowError(e);
    }
}

void CControllerDialog::_ReadConfigImage()
{
    m_Controller.ReadConfiguration(m_ConfigData);
}

void CControllerDialog::on_save_cfg_dialog_response(int response)
{
    try {
        const bool accepted = response == Gtk::ResponseType::ACCEPT;
        const std::string path = _TakeChosenPath(response);
        if (accepted)
            _SaveConfigFile(path);
        else
            m_ConfigData.clear();
    } catch (const std::exception& e) {
        _ShowError(e);
    }
}

void CControllerDialog::_SaveConfigFile(const std::string& chosen)
{
    try {
        std::string error = "Не удалось сохранить файл конфигурации: выбранный файл не на этом компьютере";
        if (!chosen.empty()) {
            const bvt_controller_info info = ControllerInfo(m_Controller);
            const std::string path = CtrConfigSavePath(chosen, info.model);
            if (ReplaceFileContents(path, MakeCtrConfigFile(info.model, m_ConfigData), kCtrConfigFileKind, &error))
                return;
        }
        MessageDialog(error, Gtk::MessageType::ERROR, Gtk::ButtonsType::OK, {});
    } catch (const std::exception& e) {
        _ShowError(e);
    }
}

void CControllerDialog::on_button_write_cfg()
{
    try {
        // An open chooser has no name entry to suggest "<serial>.<ext>" in
        // (the toolkit refuses it with a warning): only the filter shows it.
        const bvt_controller_info info = ControllerInfo(m_Controller);
        _ShowFileChooser("Выберите файл конфигурации", false, "Конфигурации",
                         "*" + GetCtrConfigExtFromModel(info.model), {},
                         &CControllerDialog::on_load_cfg_dialog_response);
    } catch (const std::exception& e) {
        _ShowError(e);
    }
}

void CControllerDialog::on_load_cfg_dialog_response(int response)
{
    try {
        const std::string path = _TakeChosenPath(response);
        if (!path.empty())
            _LoadConfigFile(path);
    } catch (const std::exception& e) {
        _ShowError(e);
    }
}

void CControllerDialog::_LoadConfigFile(const std::string& path)
{
    try {
        std::string contents;
        std::string error;
        if (!_FileRead(ReadFileContents(path, contents, kCtrConfigFileKind, &error), error))
            return;
        const SCtrConfigParse parse = ParseCtrConfigFile(contents);
        switch (parse.result) {
        case CtrConfigParse::NoBinLine:
            MessageDialog(kCtrConfigNoImageText, Gtk::MessageType::INFO, Gtk::ButtonsType::OK, {});
            return;
        case CtrConfigParse::OddDigits:
            MessageDialog(kCtrConfigOddDigitsText, Gtk::MessageType::ERROR, Gtk::ButtonsType::OK, {});
            return;
        case CtrConfigParse::Image:
            break;
        }
        // An image that did not decode is empty; the library refuses it with
        // its own status, shown like any failure.
        bvt::BVTCheck(bvt_controller_write_configuration(m_Controller, parse.image.data(), parse.image.size()));
    } catch (const std::exception& e) {
        _ShowError(e);
    }
}

// ---- Firmware writing ----

void CControllerDialog::on_button_setfw()
{
    try {
        // The controller is still taking the image of a writing whose
        // progress window was closed: a second one would only queue behind it
        // and hide how the first one ends.
        if (m_ClosedFirmware) {
            MessageDialog(kFirmwareBusyText, Gtk::MessageType::INFO, Gtk::ButtonsType::OK, {});
            return;
        }
        _ShowFileChooser("Выбор файла прошивки контроллера", false, "Прошивки", "*.rom", {},
                         &CControllerDialog::on_fw_dialog_response);
    } catch (const std::exception& e) {
        _ShowError(e);
    }
}

void CControllerDialog::on_fw_dialog_response(int response)
{
    try {
        const std::string path = _TakeChosenPath(response);
        if (!path.empty())
            _OfferFirmwareFile(path);
    } catch (const std::exception& e) {
        _ShowError(e);
    }
}

void CControllerDialog::_OfferFirmwareFile(const std::string& path)
{
    try {
        // Read once, into what is handed to the library.
        std::vector<std::uint8_t> contents;
        std::string error;
        if (!_FileRead(ReadFileContents(path, contents, kCtrFirmwareFileKind, &error), error))
            return;
        SFirmwareDescription description;
        if (!ReadFirmwareDescription(contents, description)) {
            MessageDialog(kFirmwareNotInFileText, Gtk::MessageType::INFO, Gtk::ButtonsType::OK, {});
            return;
        }
        m_FirmwareData = std::move(contents);
        MessageDialog(FirmwareQuestionText(description), Gtk::MessageType::QUESTION, Gtk::ButtonsType::OK_CANCEL,
                      sigc::mem_fun(*this, &CControllerDialog::on_setfw_dialog_response));
    } catch (const std::exception& e) {
        _ShowError(e);
    }
}

void CControllerDialog::on_setfw_dialog_response(int response)
{
    try {
        if (response != Gtk::ResponseType::OK) {
            m_FirmwareData = {};
            return;
        }
        bvt_handle command = nullptr;
        bvt::BVTCheck(
            bvt_controller_begin_set_firmware(m_Controller, m_FirmwareData.data(), m_FirmwareData.size(), &command));
        m_Command = bvt::CAsyncCommand(command);
        // The library has its own copy.
        m_FirmwareData = {};

        _DetachProgressDialog();
        auto progress = std::make_shared<CProgressDialog>();
        progress->set_transient_for(*this);
        progress->set_modal(true);
        progress->set_hide_on_close(true);
        m_ProgressHide = progress->signal_hide().connect(sigc::mem_fun(*this, &CControllerDialog::on_progress_dialog_hide));
        m_ProgressCancel =
            progress->signal_cancel().connect(sigc::mem_fun(*this, &CControllerDialog::on_progress_dialog_cancel));
        m_ProgressPoll =
            progress->signal_progress().connect(sigc::mem_fun(*this, &CControllerDialog::on_progress_dialog_progress));
        m_ProgressDialog = std::move(progress);
        m_ProgressDialog->set_visible(true);
    } catch (const std::exception& e) {
        _ShowError(e);
    }
}

bool CControllerDialog::on_progress_dialog_progress(unsigned long& current, unsigned long& total)
{
    bvt_status status = BVT_E_PENDING;
    try {
        status = CommandStatus(m_Command, current, total);
        if (status == BVT_E_PENDING)
            return true;
    } catch (const std::exception& e) {
        _DetachProgressDialog();
        Drop(m_Command);
        _ShowError(e);
        return false;
    }
    // The writing has ended (the library's notice of it is not waited for).
    _DetachProgressDialog();
    Drop(m_Command);
    if (status != BVT_OK)
        MessageDialog(bvt_get_error_text(status), Gtk::MessageType::ERROR, Gtk::ButtonsType::OK, {});
    return false;
}

void CControllerDialog::on_progress_dialog_cancel()
{
    const bvt_status status = bvt_command_cancel(m_Command);
    _DetachProgressDialog();
    Drop(m_Command);
    if (status != BVT_OK)
        MessageDialog(bvt_get_error_text(status), Gtk::MessageType::ERROR, Gtk::ButtonsType::OK, {});
}

void CControllerDialog::on_progress_dialog_hide()
{
    // Closed by the user: the writing goes on in the library. It is still
    // polled without the window, so that its end is reported.
    _DetachProgressDialog();
    m_ClosedFirmwarePoll.disconnect();
    Drop(m_ClosedFirmware);
    m_ClosedFirmware.Swap(m_Command);
    if (m_ClosedFirmware)
        m_ClosedFirmwarePoll = Glib::signal_timeout().connect(
            sigc::mem_fun(*this, &CControllerDialog::_PollClosedFirmware), kClosedFirmwarePollMs);
}

bool CControllerDialog::_PollClosedFirmware()
{
    unsigned long current = 0;
    unsigned long total = 0;
    bvt_status status = BVT_E_PENDING;
    try {
        status = CommandStatus(m_ClosedFirmware, current, total);
        if (status == BVT_E_PENDING)
            return true;
    } catch (const std::exception& e) {
        Drop(m_ClosedFirmware);
        _ShowError(e);
        return false;
    }
    Drop(m_ClosedFirmware);
    if (status == BVT_OK)
        MessageDialog(kFirmwareWrittenText, Gtk::MessageType::INFO, Gtk::ButtonsType::OK, {});
    else
        MessageDialog(bvt_get_error_text(status), Gtk::MessageType::ERROR, Gtk::ButtonsType::OK, {});
    return false;
}

void CControllerDialog::_DetachProgressDialog()
{
    ReleaseAtIdle(m_ProgressDialog, {&m_ProgressHide, &m_ProgressCancel, &m_ProgressPoll});
}

void CControllerDialog::_StopFirmwareWatch()
{
    _DetachProgressDialog();
    m_ClosedFirmwarePoll.disconnect();
    Drop(m_ClosedFirmware);
}
