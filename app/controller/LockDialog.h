// The window "Замок" of one controller: the three lock times of each pass
// direction (with the big time range where the controller has it), the
// anti-passback time and the old emergency-open switch. Read when the dialog
// is filled, written in a fixed order on "OK"; a failed write keeps the
// dialog open with the user's values.
#pragma once

#include "BvtBinding.h"
#include "OkCancelRow.h"

#include <gtkmm/adjustment.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/frame.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/window.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class CWindowMessageBox;

class CLockDialog : public Gtk::Window
{
public:
    CLockDialog();
    ~CLockDialog() override;

    // Clones the controller's handle, shows the controls its capabilities
    // allow and reads their values. Failures are thrown.
    void Init(const bvt::CController& controller);
    // false: members to widgets; true: widgets to members.
    void UpdateCtrlData(bool save);

private:
    void on_button_bigtime0();
    void on_button_bigtime1();
    void on_button_in2out();
    void on_button_out2in();
    void on_button_reset_times();
    void on_button_cancel();
    void on_button_ok();
    void ShowMessage(const std::string& text, Gtk::MessageType type);

    // The big-time switch of direction d was toggled.
    void _BigTimeToggled(unsigned d);
    // The spins of direction d show m_LockTimes[d] in the range of m_BigTime[d].
    void _ShowTimes(unsigned d);
    void _TakeTimes(unsigned d);
    std::array<Gtk::SpinButton, 3>& _Spins(unsigned d) { return d == 0 ? m_InSpins : m_OutSpins; }
    Gtk::CheckButton& _BigTimeCheck(unsigned d) { return d == 0 ? m_InBigTimeCheck : m_OutBigTimeCheck; }

    bvt::CController m_Controller;
    unsigned m_BankCount = 1;
    // Per direction (0 entry, 1 exit): opening, opening control, closing
    // control, in tenths of a second.
    std::array<std::array<std::uint16_t, 3>, 2> m_LockTimes{};
    std::array<bool, 2> m_BigTime{};
    bool m_ApbOn = false;
    std::uint16_t m_ApbMinutes = 0;
    bool m_EmergencyOn = false;

    Gtk::Box m_Box{Gtk::Orientation::VERTICAL};
    Gtk::Frame m_TimesFrame{"Времена замка"};
    Gtk::Grid m_TimesGrid;
    Gtk::Label m_InLabel{"Вход"};
    Gtk::Label m_OutLabel{"Выход"};
    std::array<Gtk::Label, 3> m_TimeLabels;
    std::array<Gtk::SpinButton, 3> m_InSpins;
    std::array<Gtk::SpinButton, 3> m_OutSpins;
    Gtk::Button m_In2OutButton{">>"};
    Gtk::Button m_Out2InButton{"<<"};
    Gtk::Label m_BigTimeLabel{"Большое время:"};
    Gtk::CheckButton m_InBigTimeCheck;
    Gtk::CheckButton m_OutBigTimeCheck;
    Gtk::Button m_DefaultsButton{"По умолчанию"};

    Gtk::Frame m_ApbFrame{"Время антипассбэк"};
    Gtk::Box m_ApbBox{Gtk::Orientation::VERTICAL};
    Gtk::CheckButton m_ApbCheck{"Включено"};
    Gtk::Box m_ApbTimeBox{Gtk::Orientation::HORIZONTAL};
    Gtk::Label m_ApbLabel{"Время (минут):"};
    Gtk::SpinButton m_ApbSpin;

    Gtk::CheckButton m_EmergencyCheck{"Аварийное открывание (старая команда)"};

    COkCancelRow m_OkCancel;

    // The dialog's one message box.
    std::unique_ptr<CWindowMessageBox> m_MessageBox;
};
