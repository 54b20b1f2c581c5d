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
#include "FileUtils.h"
#include "FirmwareWritings.h"
#include "HandlerGuard.h"
#include "NameTables.h"
#include "WindowMessageBox.h"

#include <utility>

namespace {

bvt_controller_info ControllerInfo(bvt_handle controller)
{
    bvt_controller_info info{};
    bvt::BVTCheck(bvt_controller_get_info(controller, &info));
    return info;
}

}  // namespace

void CControllerDialog::_ShowFileChooser(const char* title, bool save, const char* filterName,
                                         const std::string& pattern, const std::string& suggestedName,
                                         void (CControllerDialog::*onResponse)(int))
{
    ReleaseAtIdle(m_FileChooser, {&m_FileChooserResponse});
    auto chooser = MakeFileChooser(*this, title, save ? Gtk::FileChooser::Action::SAVE : Gtk::FileChooser::Action::OPEN,
                                   filterName, pattern);
    if (save)
        chooser->set_current_name(suggestedName);
    m_FileChooserResponse = chooser->signal_response().connect(sigc::mem_fun(*this, onResponse));
    m_FileChooser = std::move(chooser);
    // The toolkit presents it: it takes the keyboard (the name is typed there).
    m_FileChooser->show();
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
    switch (result)
    {
    case FileReadResult::Ok: return true;
    case FileReadResult::Missing:
        // Gone since it was chosen: there is nothing to tell.
        return false;
    case FileReadResult::Failed: break;
    }
    MessageDialog(error, Gtk::MessageType::ERROR, Gtk::ButtonsType::OK, {});
    return false;
}

// ---- Configuration files ----

void CControllerDialog::on_button_read_cfg()
{
    Guard(*m_MessageBox, "прочитать конфигурацию", [this] {
        _CheckPortFree();
        _ReadConfigImage();
        const bvt_controller_info info = ControllerInfo(m_Controller);
        _ShowFileChooser("Укажите имя файла для сохранения конфигурации контроллера", true, "Конфигурации",
                         "*" + GetCtrConfigExtFromModel(info.model),
                         CtrConfigSuggestedName(info.serial_number, info.model),
                         &CControllerDialog::on_save_cfg_dialog_response);
    });
}

void CControllerDialog::_ReadConfigImage()
{
    m_Controller.ReadConfiguration(m_ConfigData);
}

void CControllerDialog::on_save_cfg_dialog_response(int response)
{
    Guard(*m_MessageBox, "сохранить файл конфигурации", [&] {
        const bool accepted = response == Gtk::ResponseType::ACCEPT;
        const std::string path = _TakeChosenPath(response);
        if (accepted)
            _SaveConfigFile(path);
        else
            m_ConfigData.clear();
    });
}

void CControllerDialog::_SaveConfigFile(const std::string& chosen)
{
    Guard(*m_MessageBox, "сохранить файл конфигурации", [&] {
        std::string error = "Не удалось сохранить файл конфигурации: выбранный файл не на этом компьютере";
        if (!chosen.empty())
        {
            const bvt_controller_info info = ControllerInfo(m_Controller);
            const std::string path = CtrConfigSavePath(chosen, info.model);
            if (ReplaceFileContents(path, MakeCtrConfigFile(info.model, m_ConfigData), kCtrConfigFileKind, &error))
                return;
        }
        MessageDialog(error, Gtk::MessageType::ERROR, Gtk::ButtonsType::OK, {});
    });
}

void CControllerDialog::on_button_write_cfg()
{
    Guard(*m_MessageBox, "выбрать файл конфигурации", [this] {
        _CheckPortFree();
        // An open chooser has no name entry to suggest "<serial>.<ext>" in
        // (the toolkit refuses it with a warning): only the filter shows it.
        const bvt_controller_info info = ControllerInfo(m_Controller);
        _ShowFileChooser("Выберите файл конфигурации", false, "Конфигурации",
                         "*" + GetCtrConfigExtFromModel(info.model), {},
                         &CControllerDialog::on_load_cfg_dialog_response);
    });
}

void CControllerDialog::on_load_cfg_dialog_response(int response)
{
    Guard(*m_MessageBox, "записать конфигурацию", [&] {
        const std::string path = _TakeChosenPath(response);
        if (!path.empty())
            _LoadConfigFile(path);
    });
}

void CControllerDialog::_LoadConfigFile(const std::string& path)
{
    Guard(*m_MessageBox, "записать конфигурацию", [&] {
        std::string contents;
        std::string error;
        if (!_FileRead(ReadFileContents(path, contents, kCtrConfigFileKind, &error), error))
            return;
        const SCtrConfigParse parse = ParseCtrConfigFile(contents);
        switch (parse.result)
        {
        case CtrConfigParse::NoBinLine:
            MessageDialog(kCtrConfigNoImageText, Gtk::MessageType::INFO, Gtk::ButtonsType::OK, {});
            return;
        case CtrConfigParse::OddDigits:
            MessageDialog(kCtrConfigOddDigitsText, Gtk::MessageType::ERROR, Gtk::ButtonsType::OK, {});
            return;
        case CtrConfigParse::BadCharacter:
            MessageDialog(kCtrConfigBadCharacterText, Gtk::MessageType::ERROR, Gtk::ButtonsType::OK, {});
            return;
        case CtrConfigParse::Image: break;
        }
        _CheckPortFree();
        // An empty image (the line "BIN=") is refused by the library with its
        // own status, shown like any failure.
        bvt::BVTCheck(bvt_controller_write_configuration(m_Controller, parse.image.data(), parse.image.size()));
    });
}

// ---- Firmware writing ----

void CControllerDialog::on_button_setfw()
{
    Guard(*m_MessageBox, "выбрать файл прошивки", [this] {
        // A writing on this port (this controller's still going after its
        // progress window was closed, say) is refused with the offer to show
        // it: a second one would only queue behind it.
        _CheckPortFree();
        _ShowFileChooser("Выбор файла прошивки контроллера", false, "Прошивки", "*.rom", {},
                         &CControllerDialog::on_fw_dialog_response);
    });
}

void CControllerDialog::on_fw_dialog_response(int response)
{
    Guard(*m_MessageBox, "выбрать файл прошивки", [&] {
        const std::string path = _TakeChosenPath(response);
        if (!path.empty())
            _OfferFirmwareFile(path);
    });
}

void CControllerDialog::_OfferFirmwareFile(const std::string& path)
{
    Guard(*m_MessageBox, "прочитать файл прошивки", [&] {
        // Read once, into what is handed to the library.
        std::vector<std::uint8_t> contents;
        std::string error;
        if (!_FileRead(ReadFileContents(path, contents, kCtrFirmwareFileKind, &error), error))
            return;
        SFirmwareDescription description;
        if (!ReadFirmwareDescription(contents, description))
        {
            MessageDialog(kFirmwareNotInFileText, Gtk::MessageType::INFO, Gtk::ButtonsType::OK, {});
            return;
        }
        m_FirmwareData = std::move(contents);
        // Answered "Да" or "Нет", like the program's other questions (the
        // toolkit's own buttons would follow the system's language).
        MessageDialog(FirmwareQuestionText(description), Gtk::MessageType::QUESTION, Gtk::ButtonsType::YES_NO,
                      sigc::mem_fun(*this, &CControllerDialog::on_setfw_dialog_response));
    });
}

void CControllerDialog::on_setfw_dialog_response(int response)
{
    Guard(*m_MessageBox, "записать прошивку контроллера", [&] {
        if (response != Gtk::ResponseType::YES)
        {
            m_FirmwareData = {};
            return;
        }
        const bvt_controller_info info = ControllerInfo(m_Controller);
        std::string what = std::string("прошивки контроллера ") + bvt::ControllerModelName(info.model);
        if (info.serial_number != -1)
            what += " с/н " + std::to_string(info.serial_number);
        CFirmwareWritings::Get().Start(
            PortOfController(m_Controller), m_Controller,
            [&](bvt_handle clone, bvt_handle* command) {
                return bvt_controller_begin_set_firmware(clone, m_FirmwareData.data(), m_FirmwareData.size(), command);
            },
            {what, kFirmwareWrittenText, "записать прошивку контроллера"}, *m_MessageBox);
        // The library has its own copy.
        m_FirmwareData = {};
    });
}
