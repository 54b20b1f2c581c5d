// The window "Расписание" of one controller: the controller's clock beside the
// computer's, refreshed three times a second and read from the controller
// every five seconds, with synchronisation and the library's automatic
// synchronisation switch; and the controller's time zones (entry bank, exit
// bank, mode zones), each opened in the time zone editor by activating its
// row and written as soon as the editor is confirmed. A failed clock read is
// shown once, and the dialog stops reading (each read of a silent controller
// would hold the program for a time-out) until the controller answers again
// or the user acts.
#pragma once

#include "BvtBinding.h"
#include "ClockView.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/entry.h>
#include <gtkmm/frame.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/listboxrow.h>
#include <gtkmm/window.h>

#include <array>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

class CTimeZoneDialog;

class CWindowMessageBox;

class CScheduleDialog : public Gtk::Window
{
public:
    CScheduleDialog();
    ~CScheduleDialog() override;

    // Clones the controller's handle and fills the dialog: capabilities, the
    // automatic synchronisation switch, the clock, the zones. A failing clock
    // read is shown and the rest goes on; any other failure is thrown.
    void Init(const bvt::CController& controller);

    // Local time as the clock entries show it.
    static std::string TimeToStr(std::time_t t) { return ClockText(t); }

    // One row of a zone list: a label of the zone's text.
    class CMyListRow : public Gtk::ListBoxRow
    {
    public:
        explicit CMyListRow(const Glib::ustring& text = {});
        Gtk::Label m_Label;
    };

private:
    bool on_timeout();
    void CheckClock();
    void UpdateClock(bool force);
    void on_button_sync();
    void on_button_auto_sync();

    void UpdateInTzRow(std::size_t index);
    void UpdateOutTzRow(std::size_t index);
    void UpdateModeTzRow(std::size_t index);
    void on_in_tz_row_activated(Gtk::ListBoxRow* row);
    void on_out_tz_row_activated(Gtk::ListBoxRow* row);
    void on_mode_tz_row_activated(Gtk::ListBoxRow* row);
    void DoChangeTz(bool exitBank, std::size_t index);
    void DoChangeModeTz(std::size_t index);
    void on_tz_dialog_hide();
    void _WriteTz(const CTimeZoneDialog& editor);

    void ShowMessage(const std::string& text, Gtk::MessageType type);
    void _ClockRead(const bvt_rtc_params& params);
    // After a failed clock read the clock is asked without waiting for the
    // answer (every 15th tick, one request at a time), until one comes.
    void _StartClockProbe();
    void _PollClockProbe();

    bvt::CController m_Controller;
    CClockDisplay m_Clock;
    int m_TickCount = 0;
    // A clock read failed: no blocking reads until the controller answers a
    // probe again or the user acts (synchronises, switches the automatic
    // synchronisation, writes a zone).
    bool m_ClockFailing = false;
    bvt::CAsyncCommand m_ClockProbe;
    std::array<bvt_time_zone, 7> m_InTimeZones{};
    std::array<bvt_time_zone, 7> m_OutTimeZones{};
    std::array<bvt_mode_time_zone, 2> m_ModeTimeZones{};

    Gtk::Box m_Box{Gtk::Orientation::VERTICAL};
    Gtk::Frame m_ClockFrame{"Часы контроллера"};
    Gtk::Grid m_ClockGrid;
    Gtk::Label m_CtrTimeLabel{"Время контроллера"};
    Gtk::Label m_PcTimeLabel{"Время ПК"};
    Gtk::Entry m_CtrTimeEntry;
    Gtk::Entry m_PcTimeEntry;
    Gtk::Button m_SyncButton{"Синхронизировать"};
    Gtk::CheckButton m_AutoSyncCheck{"Авто синхронизация (>=5 с)"};
    sigc::connection m_TimerConnection;
    Glib::RefPtr<Gtk::CssProvider> m_CssProvider;

    Gtk::Frame m_TzFrame{"Временные зоны"};
    Gtk::Grid m_TzGrid;
    Gtk::Frame m_InTzFrame{"Вход"};
    Gtk::ListBox m_InTzList;
    std::array<CMyListRow, 7> m_InTzRows;
    Gtk::Frame m_OutTzFrame{"Выход"};
    Gtk::ListBox m_OutTzList;
    std::array<CMyListRow, 7> m_OutTzRows;
    Gtk::Frame m_ModeTzFrame{"Переключение режима контроллера"};
    Gtk::ListBox m_ModeTzList;
    std::array<CMyListRow, 2> m_ModeTzRows;

    // The dialog's one message box.
    std::unique_ptr<CWindowMessageBox> m_MessageBox;
    std::shared_ptr<CTimeZoneDialog> m_TzDialog;
    sigc::connection m_TzDialogHide;
};
