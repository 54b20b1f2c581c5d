// The window of one open converter: its identity in the title, its
// connection status with the connect and disconnect buttons, the controllers
// the library has found behind it (with a popup menu that tunes the
// controller scan), converter firmware writing, the per-converter options
// file, and the controller window for the controller the user opens.
//
// The converter list window owns one for its whole life, hands it a connected
// converter with SetConverter and shows it; when it is hidden it hands it an
// empty one, which closes the converter. Main loop only: the converter's
// converter's notices wake the window through CHandleNotices.
#pragma once

#include "BvtBinding.h"
#include "CommandProgress.h"
#include "ControllerDialog.h"
#include "HandleNotices.h"
#include "ConverterTexts.h"

#include <giomm/liststore.h>
#include <giomm/simpleaction.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/box.h>
#include <gtkmm/builder.h>
#include <gtkmm/button.h>
#include <gtkmm/columnview.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/frame.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/label.h>
#include <gtkmm/listitem.h>
#include <gtkmm/notebook.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/singleselection.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class CWindowMessageBox;

class CConverterDialog : public Gtk::Window
{
public:
    // One controller of the list, as the library's list describes it.
    class CtrModelColumns : public Glib::Object
    {
    public:
        static Glib::RefPtr<CtrModelColumns> create(const bvt_controller_info& info);
        bvt_controller_info m_Info;
        SCtrRow m_Row;

    protected:
        explicit CtrModelColumns(const bvt_controller_info& info) : m_Info(info), m_Row(CtrRowFromInfo(info)) {}
    };

    // Built hidden and empty (title "Конвертер"); makes no library call.
    CConverterDialog();
    ~CConverterDialog() override;

    // Takes the handle out of `converter` (which is left empty). With a
    // handle: shows its status and identity, loads its options file, sets the
    // menu from its options, switches automatic controller scanning on,
    // listens to its messages and lists its controllers. With an empty one:
    // stops listening, saves changed options and closes the converter held.
    // A failing library call is thrown (bvt::CBVTException); the window is
    // then left empty, holding no handle. A failed save of the options file
    // is thrown (std::runtime_error) after the converter has been closed.
    void SetConverter(bvt::CConverter& converter);

    // The options file of the converter shown (by its serial number as last
    // read, -1 while unknown).
    std::filesystem::path GetSettingFilePath() const;

    // The controller window (made if it was not yet) and the popup menu's
    // actions (tests look at them).
    CControllerDialog& GetControllerDialog() { return _CtrDialog(); }
    Glib::RefPtr<Gio::ActionGroup> GetMenuActions() const { return m_CtrActions; }
    // The progress window of a scan while it is shown (for tests).
    std::shared_ptr<CProgressDialog> ProgressDialog() const { return m_Progress.Window(); }

protected:
    // Whatever hides the window (its close action included) closes the
    // windows it owns first (WindowFamily.h).
    void on_hide() override;

    void _OnMessage(bvt_converter_msg msg, const void* data);

    void UpdateConnectionStatus();
    void UpdateConverterInfo();
    void UpdateControllers();
    void UpdateCtrButtonsState();
    bool DoCtrOpen();
    void LoadSettings();
    void SaveSettings();
    void ShowMessage(const std::string& text, Gtk::MessageType type);

    void on_button_connect();
    void on_button_disconnect();
    void on_button_ctr_open();
    void on_ctr_selection_changed(guint position, guint count);
    void on_ctr_columnview_rclick(int n_press, double x, double y);
    void on_ctr_columnview_activate(guint position);
    void on_controller_dialog_hide();

    void on_menu_ctrs_autoscan();
    void on_menu_ctrs_reassign01();
    void on_menu_ctrs_netctrs();
    void on_menu_ctrs_elock();
    void on_menu_scanmeth(int value);
    void on_menu_ctrs_refresh();

    void on_button_setfw();
    void on_fw_dialog_response(int response, Gtk::FileChooserNative* dialog);

private:
    CControllerDialog& _CtrDialog();
    void _AddColumn(const char* title, Gtk::Align halign, ECtrColumn column);
    void _BuildMenu();
    // Flips a boolean action's state and returns the new one.
    static bool _Toggle(const Glib::RefPtr<Gio::SimpleAction>& action);
    // Flips a boolean action and sets or clears its bit of options field 5
    // (the controller kinds scanned).
    void _SetScanKind(const Glib::RefPtr<Gio::SimpleAction>& action, std::uint32_t bit);
    // Stops listening to the converter held and closes it (saving changed
    // options first).
    void _ReleaseConverter();
    // Closes the converter held (once its port is free of a firmware writing).
    void _CloseConverter();
    // Refuses a command while a firmware writing runs on the converter's port.
    void _CheckPortFree();
    // The end of a scan "Обновить" started (BVT_E_PENDING: given up).
    void _ScanEnded(bvt_status status, bvt_status closed);

    bvt::CConverter m_Converter;
    CHandleNotices<bvt::CConverter> m_Notices{m_Converter};

    Gtk::Box m_MainBox{Gtk::Orientation::VERTICAL};
    Gtk::Box m_TopBox{Gtk::Orientation::HORIZONTAL};
    Gtk::Frame m_StatusFrame{"Состояние подключения"};
    Gtk::Box m_StatusBox{Gtk::Orientation::HORIZONTAL, 5};
    Gtk::Label m_StatusLabel;
    Gtk::Button m_ButtonConnect{"Подключиться"};
    Gtk::Button m_ButtonDisconnect{"Отключиться"};
    Gtk::Button m_ButtonSetFw{"Установить прошивку..."};
    Gtk::Notebook m_Notebook;

    Glib::RefPtr<Gtk::Builder> m_Builder;
    Glib::RefPtr<Gtk::GestureClick> m_RightClick;
    std::unique_ptr<CWindowMessageBox> m_MessageBox;
    // The scan of "Обновить" under its progress window.
    CCommandProgress m_Progress{m_MessageBox.get()};
    Glib::RefPtr<Gtk::FileChooserNative> m_FwChooser;
    sigc::connection m_FwResponse;

    Gtk::Box m_CtrPage{Gtk::Orientation::HORIZONTAL};
    Gtk::ScrolledWindow m_CtrScrolled;
    Gtk::ColumnView m_CtrView;
    Glib::RefPtr<Gio::ListStore<CtrModelColumns>> m_CtrStore;
    Glib::RefPtr<Gtk::SingleSelection> m_CtrSelection;
    Gtk::PopoverMenu m_CtrPopup;
    Gtk::Box m_CtrButtons{Gtk::Orientation::VERTICAL};
    Gtk::Button m_ButtonCtrOpen{"Открыть..."};

    Glib::RefPtr<Gio::SimpleActionGroup> m_CtrActions;
    Glib::RefPtr<Gio::SimpleAction> m_ActAutoscan, m_ActReassign01, m_ActNetctrs, m_ActElock, m_ActScanmeth;
    Glib::RefPtr<Gio::SimpleAction> m_ActRefresh;

    // Made when a controller is first opened, as the main window makes this
    // one: never a window kept unshown.
    std::optional<CControllerDialog> m_CtrDialog;

    std::int32_t m_SerialNumber = -1;
    bool m_OptionsModified = false;
    // The converter's link is up (at the last status shown).
    bool m_Connected = false;
};
