// The window "Режим ЭлектроКонтроль" of a controller with power control:
// whether and by what the controller switches the room's power, how long it
// waits before switching off, and the schedule it may follow. The controller
// keeps all of it in time zone 7 of the entry bank: the zone's days and times
// are the schedule (edited in the time zone editor behind the schedule link),
// its two extra bytes the flags and the off delay. Read when the dialog is
// filled and on "Читать", written on "Записать", never on closing.
#pragma once

#include "BvtBinding.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/label.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/window.h>

#include <array>
#include <memory>

class CTimeZoneDialog;

class CWindowMessageBox;

class CEcDialog : public Gtk::Window
{
public:
    CEcDialog();
    ~CEcDialog() override;

    // Clones the controller's handle and reads the zone. Failures are thrown;
    // after a failed read the clone is kept and the controls stay as they were.
    void Init(const bvt::CController& controller);
    // false: the zone to the controls; true: the controls to its flags and delay.
    void UpdateCtrlData(bool save);

private:
    void on_button_read();
    void on_button_write();
    void on_button_enabled();
    void on_button_schedule();
    void UpdateScheduleLabel();
    bool on_schedule_label_link(const Glib::ustring& uri);
    void DoChangeSchedule();
    void on_tz_dialog_hide();

    void _Read();
    // The master switch or the schedule switch changed: its bit follows at once.
    void _SwitchToggled(Gtk::CheckButton& check, std::uint8_t bit);
    void _ApplySensitivity();

    bvt::CController m_Controller;
    bvt_time_zone m_Tz{};

    Gtk::Box m_Box{Gtk::Orientation::VERTICAL};
    // The flag check buttons, in the order of kEcChecks.
    std::array<Gtk::CheckButton, 6> m_Checks;
    Gtk::Label m_DelayLabel{"Задержка на выключение (сек):"};
    Gtk::SpinButton m_DelaySpin;
    Gtk::Label m_ScheduleLabel;
    Gtk::Box m_ButtonBox{Gtk::Orientation::HORIZONTAL, 5};
    Gtk::Button m_ReadButton{"Читать"};
    Gtk::Button m_WriteButton{"Записать"};

    // The dialog's one message box.
    std::unique_ptr<CWindowMessageBox> m_MessageBox;
    std::shared_ptr<CTimeZoneDialog> m_TzDialog;
    sigc::connection m_TzDialogHide;
};
