/*
 * Builds the progress window as a vertical box holding a status label, a progress bar and a
 * centred cancel button, and starts the poll timer in the constructor. On each tick, on_timeout
 * asks the owner for both counters through the progress signal and draws them with SetProgress.
 * The cancel button only forwards to the cancel signal. Both handlers run under Guard with the
 * window's message box, and neither touches the window after emitting, because the owner may
 * release it there.
 */
#include "ProgressDialog.h"

#include "HandlerGuard.h"

// The counters are unsigned long here and in the progress signal, so the build fails wherever that
// type is narrower than 64 bits.
static_assert(sizeof(unsigned long) == 8, "the progress counters are 64-bit");

CProgressDialog::CProgressDialog()
{
    set_title("Прогресс");
    set_default_size(450, 130);
    set_destroy_with_parent(true);

    m_Box.set_margin(5);
    set_child(m_Box);

    m_Label.set_hexpand(true);
    m_Label.set_vexpand(true);
    m_Label.set_halign(Gtk::Align::START);
    m_Box.append(m_Label);

    m_ProgressBar.set_hexpand(true);
    m_ProgressBar.set_vexpand(true);
    m_ProgressBar.set_margin_end(5);
    m_ProgressBar.set_show_text(false);
    m_Box.append(m_ProgressBar);

    m_ButtonBox.set_margin(5);
    m_ButtonBox.set_hexpand(false);
    m_ButtonBox.set_vexpand(false);
    m_ButtonBox.set_halign(Gtk::Align::CENTER);
    m_ButtonCancel.set_halign(Gtk::Align::CENTER);
    m_ButtonBox.append(m_ButtonCancel);
    m_Box.append(m_ButtonBox);

    m_ButtonCancel.signal_clicked().connect(sigc::mem_fun(*this, &CProgressDialog::on_button_cancel));
    // The timer is started here, so polling runs before the window is shown and goes on while
    // on_timeout answers true.
    m_Timer = Glib::signal_timeout().connect(sigc::mem_fun(*this, &CProgressDialog::on_timeout), kPollMs);
}

CProgressDialog::~CProgressDialog()
{
    // Disconnecting here keeps a pending tick from calling on_timeout on a destroyed object.
    m_Timer.disconnect();
}

void CProgressDialog::SetStatusText(const char* text)
{
    m_Label.set_text(text ? text : "");
}

void CProgressDialog::SetProgress(unsigned long current, unsigned long total)
{
    // With current 30 and total 120 the bar shows 0.25; a total of 0 makes the bar pulse instead
    // of dividing by zero.
    if (total != 0)
        m_ProgressBar.set_fraction(static_cast<double>(current) / static_cast<double>(total));
    else
        m_ProgressBar.pulse();
}

bool CProgressDialog::on_timeout()
{
    return Guard(*m_MessageBox, nullptr, false, [&] {
        // With no slot connected, false ends the timeout, since a false return disconnects a
        // timeout handler.
        if (m_SignalProgress.empty())
            return false;
        unsigned long current = 0;
        unsigned long total = 0;
        // The slot may release this window when it returns false: nothing of
        // it is touched after that.
        if (!m_SignalProgress.emit(current, total))
            return false;
        SetProgress(current, total);
        return true;
    });
}

void CProgressDialog::on_button_cancel()
{
    // The owner's handler usually releases the window; nothing of it may be
    // touched after the emission.
    Guard(*m_MessageBox, nullptr, [&] { m_SignalCancel.emit(); });
}
