#include "ProgressDialog.h"

#include "HandlerGuard.h"

static_assert(sizeof(unsigned long) == 8, "the progress counters are 64-bit");

CProgressDialog::CProgressDialog()
{
    set_title("Прогресс");
    set_default_size(450, 130);
    set_destroy_with_parent(true);

    m_box.set_margin(5);
    set_child(m_box);

    m_label.set_hexpand(true);
    m_label.set_vexpand(true);
    m_label.set_halign(Gtk::Align::START);
    m_box.append(m_label);

    m_progressBar.set_hexpand(true);
    m_progressBar.set_vexpand(true);
    m_progressBar.set_margin_end(5);
    m_progressBar.set_show_text(false);
    m_box.append(m_progressBar);

    m_buttonBox.set_margin(5);
    m_buttonBox.set_hexpand(false);
    m_buttonBox.set_vexpand(false);
    m_buttonBox.set_halign(Gtk::Align::CENTER);
    m_buttonCancel.set_halign(Gtk::Align::CENTER);
    m_buttonBox.append(m_buttonCancel);
    m_box.append(m_buttonBox);

    m_buttonCancel.signal_clicked().connect(sigc::mem_fun(*this, &CProgressDialog::on_button_cancel));
    m_timer = Glib::signal_timeout().connect(sigc::mem_fun(*this, &CProgressDialog::on_timeout), kPollMs);
}

CProgressDialog::~CProgressDialog()
{
    m_timer.disconnect();
}

void CProgressDialog::SetStatusText(const char* text)
{
    m_label.set_text(text ? text : "");
}

void CProgressDialog::SetProgress(unsigned long current, unsigned long total)
{
    if (total != 0)
        m_progressBar.set_fraction(static_cast<double>(current) / static_cast<double>(total));
    else
        m_progressBar.pulse();
}

bool CProgressDialog::on_timeout()
{
    return Guard(*m_MessageBox, nullptr, false, [&] {
        if (m_signal_progress.empty())
            return false;
        unsigned long current = 0;
        unsigned long total = 0;
        // The slot may release this window when it returns false: nothing of
        // it is touched after that.
        if (!m_signal_progress.emit(current, total))
            return false;
        SetProgress(current, total);
        return true;
    });
}

void CProgressDialog::on_button_cancel()
{
    // The owner's handler usually releases the window; nothing of it may be
    // touched after the emission.
    Guard(*m_MessageBox, nullptr, [&] { m_signal_cancel.emit(); });
}
