// The editor of one controller time zone: its days, begin and end time and,
// for a mode time zone, the mode it switches to. It never talks to the
// controller: its owner stores the record in m_Tz or m_ModeTz, calls SetTzIdx
// and shows it, and after it is hidden reads m_IsOk and the record back.
// Every owner makes a new editor for every opening (Open below).
#pragma once

#include "OkCancelRow.h"
#include "WindowMessageBox.h"
#include "bvtolva.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/frame.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/window.h>

#include <array>
#include <cstdint>
#include <memory>

class CTimeZoneDialog : public Gtk::Window
{
public:
    CTimeZoneDialog();

    // The owners' calling order: makes the editor when `editor` is empty,
    // transient for `owner`, modal and hidden on close, with its hide signal
    // going to onHide (the connection is returned: the owner cuts it when it
    // lets the editor go). The owner then fills the record, calls SetTzIdx and
    // shows the editor.
    static sigc::connection Prepare(std::shared_ptr<CTimeZoneDialog>& editor, Gtk::Window& owner,
                                    sigc::slot<void()>&& onHide);

    // Which zone the record is, for the title, the mode list and the owner;
    // clears m_IsOk and shows the stored record in the controls.
    void SetTzIdx(bool modeZone, bool exitBank, std::uint32_t index);
    void UpdateCtrlData(bool save);

    bvt_time_zone m_Tz{};
    bvt_mode_time_zone m_ModeTz{};
    bool m_IsModeTz = false;
    bool m_IsOut = false;  // kept for the owner only
    std::uint32_t m_TzIdx = 0xFFFFFFFF;
    bool m_IsOk = false;

private:
    void on_button_ok();
    void on_button_cancel();

    Gtk::Grid m_Grid;
    Gtk::Frame m_DaysFrame{"Дни недели"};
    Gtk::Box m_DaysBox{Gtk::Orientation::VERTICAL};
    std::array<Gtk::CheckButton, 7> m_DayChecks;
    Gtk::Frame m_TimeFrame{"Время"};
    Gtk::Box m_TimeBox{Gtk::Orientation::HORIZONTAL, 5};
    Gtk::Label m_FromLabel{"с"};
    Gtk::Label m_Colon1Label{":"};
    Gtk::Label m_ToLabel{"по"};
    Gtk::Label m_Colon2Label{":"};
    // Begin hour, begin minute, end hour, end minute.
    std::array<Gtk::SpinButton, 4> m_TimeSpins;
    Gtk::Frame m_ModeFrame{"Режим контроллера"};
    Gtk::DropDown m_ModeDrop;
    COkCancelRow m_OkCancel;
    std::unique_ptr<CWindowMessageBox> m_MessageBox = std::make_unique<CWindowMessageBox>(*this);
};
