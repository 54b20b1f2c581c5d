// The key editor: one key of a bank with its number in Dallas, Em-Marine or
// keypad notation (plain, or dual as two halves), its flags, type and access
// schedule. It never talks to the controller: its owner calls Init with the
// record, the time zones and the slot that takes the edited record on "OK"
// (after the editor has hidden), and shows it. The notations the user
// chooses go into g_AppSet and the settings file at once.
#pragma once

#include "AppSettings.h"
#include "KeyEditText.h"
#include "OkCancelRow.h"
#include "bvtolva.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/entry.h>
#include <gtkmm/frame.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/listboxrow.h>
#include <gtkmm/stringlist.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/window.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class CWindowMessageBox;

class CKeyDialog : public Gtk::Window
{
public:
    CKeyDialog();
    ~CKeyDialog() override;

    // What "OK" hands back: the edited record of key cell `cell` of its bank.
    struct SResult
    {
        bool exitBank = false;
        unsigned long cell = 0;
        bvt_key key{};
    };
    using SlotOk = sigc::slot<void(const SResult& result)>;

    // Shows `key` of key cell `cell` of its bank (title "Ключ <cell + 1>"),
    // its schedule with `timeZones` (0-6 the entry bank's zones 1-7, 7-13 the
    // exit bank's). `ok` gets the record when "OK" closes the editor.
    void Init(const bvt_key& key, const bvt_time_zone (&timeZones)[14], bool exitBank, unsigned long cell,
              unsigned int ctrFlags, SlotOk ok);

    // Moves the whole record between m_Key and the controls (save: controls
    // into m_Key).
    void UpdateCtrlData(bool save);
    // Moves the key number between m_Key and the number entries; reading sets
    // m_BadNumberPart.
    void UpdateKeyNumData(bool save);
    // The message box of the editor (the two number messages and the schedule
    // refusal).
    void ShowMessage(const std::string& text, Gtk::MessageType type);

    // The record as the controls last gave it (for tests).
    const bvt_key& Key() const { return m_Key; }

    edit_key_format m_EditFormat;
    edit_key_format m_EditFormat2;
    int m_BadNumberPart = -1;
    std::uint32_t m_LastScheduleMask = 127;

    // The box while it is shown (for tests), else nullptr.
    Gtk::MessageDialog* MessageBox() const;

protected:
    // One zone of the access schedule: a check button and its text.
    class CMyListRow : public Gtk::ListBoxRow
    {
    public:
        CMyListRow();
        Gtk::Box m_Box{Gtk::Orientation::HORIZONTAL, 5};
        Gtk::CheckButton m_Check;
        Gtk::Label m_Label;
    };

    void InitScheduleListBox();

    void on_dropdown_format_selected_changed();
    void on_dropdown_format2_selected_changed();
    void on_button_dual_toggled();
    void on_button_type_clicked(int type);
    void on_button_access_clicked(int value);
    void on_button_ok();
    void on_button_cancel();

private:
    void _BuildLayout();
    // Reads the entries in the current notations and shape, rewrites them in
    // the new ones (a notation or the dual switch changed).
    void _ReshowNumber(edit_key_format format, edit_key_format format2, bool dual);
    // Keeps the notations chosen for the next editor and writes them to the
    // settings file at once, so a failure is shown here.
    void _KeepFormats();
    bool _Dual() const;
    // The zone mask the ticks give.
    std::uint8_t _ZoneMask() const;

    bool m_ExitBank = false;
    unsigned long m_Cell = 0;
    std::uint32_t m_CtrFlags = 0;
    bvt_key m_Key{};
    bvt_time_zone m_TimeZones[14]{};  // 0-6 entry bank zones 1-7, 7-13 exit bank zones 1-7
    SlotOk m_Ok;

    Gtk::Grid m_Grid;
    Gtk::Frame m_FrameNumber{"Номер ключа"};
    Gtk::Grid m_GridNumber;
    Gtk::Entry m_EntryNumber;
    Gtk::Entry m_EntryNumber2;
    Glib::RefPtr<Gtk::StringList> m_FormatList;
    Gtk::DropDown m_DropFormat;
    Gtk::DropDown m_DropFormat2;

    Gtk::Box m_BoxFlags{Gtk::Orientation::VERTICAL};
    Gtk::CheckButton m_CheckShort{"Короткий номер"};
    Gtk::CheckButton m_CheckFunctional{"Функциональный"};
    Gtk::CheckButton m_CheckDual{"Двойной"};

    Gtk::Frame m_FrameType{"Тип"};
    Gtk::Box m_BoxType{Gtk::Orientation::VERTICAL};
    std::array<Gtk::CheckButton, 3> m_TypeButtons;

    Gtk::Frame m_FrameAccess{"Доступ"};
    Gtk::Box m_BoxAccess{Gtk::Orientation::VERTICAL};
    Gtk::CheckButton m_RadioAlways{"Всегда"};
    Gtk::CheckButton m_RadioNever{"Никогда"};
    Gtk::CheckButton m_RadioSchedule{"По расписанию"};
    Gtk::ListBox m_ListZones;
    std::array<CMyListRow, 7> m_ZoneRows;

    COkCancelRow m_OkCancel;

    Glib::RefPtr<Gtk::CssProvider> m_CssProvider;
    std::unique_ptr<CWindowMessageBox> m_MessageBox;

    // The texts the entries were last given: an entry still showing its text
    // stands for the number it was made from.
    SKeyNumEntries m_Shown;
    // The signal handlers are quiet while the controls are being set.
    bool m_Updating = false;
};
