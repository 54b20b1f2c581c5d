// The "Отмена" / "OK" row at the foot of an editing dialog: right-aligned and
// pushed to the bottom of the space the dialog gives it, each button calling
// the dialog's handler. Header-only: it is only a box with two buttons.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <utility>

class COkCancelRow : public Gtk::Box
{
public:
    COkCancelRow() : Gtk::Box(Gtk::Orientation::HORIZONTAL, 5)
    {
        set_margin(5);
        set_halign(Gtk::Align::END);
        set_valign(Gtk::Align::END);
        set_vexpand(true);
        append(m_CancelButton);
        append(m_OkButton);
    }

    // ok and cancel run on the clicks of "OK" and "Отмена".
    void Connect(sigc::slot<void()> ok, sigc::slot<void()> cancel)
    {
        m_OkButton.signal_clicked().connect(std::move(ok));
        m_CancelButton.signal_clicked().connect(std::move(cancel));
    }

private:
    Gtk::Button m_CancelButton{"Отмена"};
    Gtk::Button m_OkButton{"OK"};
};
