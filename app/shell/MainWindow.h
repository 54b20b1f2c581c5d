// The program's top-level window: the converters the library finds, a port
// entry with a model choice to open one by name, the rescan button and the
// popup menu with the search and log settings. Its construction starts the
// library and its destruction stops it (see the member order below).
#pragma once

#include "BvtBinding.h"
#include "CommandProgress.h"
#include "ConverterDialog.h"
#include "ConverterList.h"
#include "HandleNotices.h"

#include <giomm/liststore.h>
#include <giomm/simpleaction.h>
#include <giomm/simpleactiongroup.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/columnview.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/entry.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/listitem.h>
#include <gtkmm/popovermenu.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/singleselection.h>
#include <gtkmm/window.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class CWindowMessageBox;

class CMainWindow : public Gtk::Window
{
public:
    // One listed converter.
    class ModelColumns : public Glib::Object
    {
    public:
        SConverterRow m_Row;

        static Glib::RefPtr<ModelColumns> create(SConverterRow row);

    protected:
        explicit ModelColumns(SConverterRow row) : m_Row(std::move(row)) {}
    };

    // Builds the window and starts the library; a failing start throws
    // bvt::CBVTException with nothing left registered in the library.
    CMainWindow();
    ~CMainWindow() override;

    // The message box while it is shown (for tests), else nullptr.
    Gtk::Window* GetMessageBox() const;
    // The progress window while a rescan runs, else nullptr.
    Gtk::Window* GetProgressDialog() const;
    // The converter window (for tests; made if it was not yet).
    CConverterDialog& GetConverterDialog() { return _ConverterDialog(); }
    // The popup menu's model.
    Glib::RefPtr<Gio::MenuModel> GetPopupMenu() const { return m_Menu; }

    void ShowMessage(const std::string& text, Gtk::MessageType type = Gtk::MessageType::ERROR);
    // Truncates an existing log file; creates none. A log that went off for a
    // problem is tried again.
    void ClearLog();

protected:
    void UpdateListView();
    void UpdateProperties();
    bool DoOpen();

    static void on_bvt_log(bvt_log_level level, const char* context, const char* message, void* user);
    static void on_form_destroy();
    void _OnMessage(bvt_search_msg code, const void* data);

    void on_selection_changed(guint position, guint count);
    void on_entry_changed();
    void on_columnview_activate(guint position);
    void on_columnview_rclick(int n_press, double x, double y);
    void on_button_open();
    void on_button_rescan();
    void on_converter_dialog_hide();

    void on_menu_bvusb();
    void on_menu_tpusb();
    void on_menu_server();
    void on_menu_client();
    void on_menu_showunidentified();
    void on_menu_loglevel(int value);
    void on_menu_writelog();
    void on_menu_clearlogatstartup();
    void on_menu_clearlog();

private:
    CConverterDialog& _ConverterDialog();
    void _BuildLayout();
    void _BuildColumns();
    void _BuildMenu();
    void _StartLibrary();
    std::vector<SConverterRow> _Rows() const;
    void _UpdateOpenButton();
    // Flips a boolean action and returns its new state.
    static bool _Toggle(const Glib::RefPtr<Gio::SimpleAction>& action);
    void _SetConverterType(const Glib::RefPtr<Gio::SimpleAction>& action, bvt_converter_types bit);
    void _ApplyLogCallback();
    // Writes the settings the user just changed; a failure is shown.
    void _SaveChangedSettings();
    // Shows, once, what went wrong with the settings file at start-up and
    // with the log file.
    void _ShowFileProblems();
    // The end of the rescan or the opening, its command closed (with the
    // status `closed`) and its progress window gone. A status other than 0
    // and 2 is shown; so is a failure to close the handle. An opening that
    // ended well shows its converter.
    void _EndRescan(bvt_status status, bvt_status closed);
    // Hands a connected converter to the converter window and shows it.
    bool _ShowConverter(bvt::CConverter& converter);

    // Members in the order they are made. They go in the reverse order: the
    // converter window, the command and the search handle before the library
    // is cleaned up, and the search's notices only after that, so no library
    // callback can reach them once they are gone. (The log file is the program's,
    // ProgramLog, and outlives the window.)
    Gtk::Box m_VBox{Gtk::Orientation::VERTICAL, 0};
    Gtk::ScrolledWindow m_ScrolledWindow;
    Gtk::ColumnView m_ColumnView;
    Gtk::Box m_HBox{Gtk::Orientation::HORIZONTAL, 0};
    Gtk::Button m_ButtonRescan{"Обновить"};
    Gtk::Entry m_EntryPort;
    Gtk::DropDown m_DropDownModel;
    Gtk::Button m_ButtonOpen{"Открыть..."};
    Glib::RefPtr<Gio::MenuModel> m_Menu;
    Gtk::PopoverMenu m_Popup;
    Glib::RefPtr<Gtk::GestureClick> m_RClick;

    Glib::RefPtr<Gio::SimpleActionGroup> m_Actions;
    Glib::RefPtr<Gio::SimpleAction> m_ActionBvusb, m_ActionTpusb, m_ActionServer, m_ActionClient;
    Glib::RefPtr<Gio::SimpleAction> m_ActionShowUnidentified, m_ActionLogLevel, m_ActionWriteLog;
    Glib::RefPtr<Gio::SimpleAction> m_ActionClearLogAtStartup, m_ActionClearLog;

    std::unique_ptr<CWindowMessageBox> m_MessageBox = std::make_unique<CWindowMessageBox>(*this);

    Glib::RefPtr<Gio::ListStore<ModelColumns>> m_ListStore;
    Glib::RefPtr<Gtk::SingleSelection> m_Selection;

    // What the start-up found wrong with the settings file, until shown.
    std::string m_FileProblems;
    // The search's notices (the search handle is made after the library is
    // started; it only has to exist when it is listened to).
    CHandleNotices<bvt::CConverterSearch> m_Notices{m_Search};

    bvt::CBVT m_Bvt{false};
    bvt::CConverterSearch m_Search;
    // The rescan or the opening under its progress window.
    CCommandProgress m_Progress{m_MessageBox.get()};
    // The converter being connected by "Открыть..." (m_Progress connects it),
    // and what a failure of it says.
    bvt::CConverter m_Opening;
    std::string m_OpeningWhat;
    // Made when a converter is first opened: a window kept without ever
    // being shown can crash the toolkit's accessibility layer (GTK 4.8) when
    // a screen reader lists this program's windows. Declared after the
    // command and the search handle, so it goes before them: it closes its
    // converter and controller handles first.
    std::optional<CConverterDialog> m_ConverterDialog;
    sigc::connection m_ConverterHide;
};
