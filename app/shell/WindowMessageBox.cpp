#include "WindowMessageBox.h"

#include "AppUtils.h"
#include "DeferredRelease.h"
#include "HandlerGuard.h"

CWindowMessageBox::~CWindowMessageBox()
{
    m_response.disconnect();
}

void CWindowMessageBox::Show(const std::string& text, Gtk::MessageType type)
{
    m_action = {};
    _Show(text, type, Gtk::ButtonsType::OK, m_modal);
}

void CWindowMessageBox::Ask(const std::string& text, Gtk::MessageType type, Gtk::ButtonsType buttons,
                            sigc::slot<void(int)> action)
{
    m_action = std::move(action);
    _Show(text, type, buttons, true);
}

void CWindowMessageBox::_Show(const std::string& text, Gtk::MessageType type, Gtk::ButtonsType buttons, bool modal)
{
    if (!m_dialog)
    {
        // A question's answers are the program's own words: the toolkit's
        // "Yes"/"No" follow the system's language, which may not be Russian.
        const bool yesNo = buttons == Gtk::ButtonsType::YES_NO;
        m_dialog =
            std::make_shared<Gtk::MessageDialog>("Демо", false, type, yesNo ? Gtk::ButtonsType::NONE : buttons, modal);
        if (yesNo)
        {
            m_dialog->add_button("Нет", Gtk::ResponseType::NO);
            m_dialog->add_button("Да", Gtk::ResponseType::YES);
        }
        // Connected once per box: every message reuses the box, and one answer
        // must release it once.
        m_response = m_dialog->signal_response().connect(sigc::mem_fun(*this, &CWindowMessageBox::on_dialog_response));
    }
    m_dialog->set_transient_for(m_owner);
    // A text with bytes from a device or a file would be dropped whole by the
    // toolkit if it were not valid UTF-8.
    m_dialog->set_message(ToValidUtf8(text), false);
    m_dialog->set_visible(true);
}

void CWindowMessageBox::on_dialog_response(int response)
{
    Guard(*this, nullptr, [&] {
        auto action = std::move(m_action);
        m_action = {};
        ReleaseAtIdle(m_dialog, {&m_response});
        if (action)
            action(response);
    });
}
