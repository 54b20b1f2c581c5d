// The progress window of every long operation. It knows nothing of the
// library: every 333 ms it asks its owner for the done count and the total
// (signal_progress) and draws them, and it passes the "Отмена" button on
// (signal_cancel). The owner holds it in a shared pointer and decides when it
// goes; the window never closes itself.
#pragma once

#include "WindowMessageBox.h"

#include <gtkmm.h>

#include <memory>

class CProgressDialog : public Gtk::Window
{
public:
    // The owner's poll: fills both counters; true to go on polling, false to
    // end the polling (the owner may release the window inside it).
    using type_signal_progress = sigc::signal<bool(unsigned long& current, unsigned long& total)>;
    using type_signal_cancel = sigc::signal<void()>;

    // Built hidden, with the poll timer already running.
    CProgressDialog();
    ~CProgressDialog() override;

    type_signal_progress signal_progress() { return m_SignalProgress; }
    type_signal_cancel signal_cancel() { return m_SignalCancel; }

    void SetStatusText(const char* text);
    // The fraction when total is not 0, a pulse when it is.
    void SetProgress(unsigned long current, unsigned long total);

protected:
    bool on_timeout();
    void on_button_cancel();

private:
    static constexpr unsigned kPollMs = 333;

    Gtk::Box m_Box{Gtk::Orientation::VERTICAL, 0};
    Gtk::Label m_Label{"Выполнение..."};
    Gtk::ProgressBar m_ProgressBar;
    Gtk::Box m_ButtonBox{Gtk::Orientation::HORIZONTAL, 0};
    Gtk::Button m_ButtonCancel{"Отмена"};
    sigc::connection m_Timer;
    type_signal_progress m_SignalProgress;
    type_signal_cancel m_SignalCancel;
    std::unique_ptr<CWindowMessageBox> m_MessageBox = std::make_unique<CWindowMessageBox>(*this);
};
