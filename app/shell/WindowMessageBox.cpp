#include "WindowMessageBox.h"

#include "AppUtils.h"
#include "DeferredRelease.h"
#include "HandlerGuard.h"

CWindowMessageBox::~CWindowMessageBox()
{
    m_Response.disconnect();
}

void CWindowMessageBox::Show(const std::string& text, Gtk::MessageType type)
{
    m_Action = {};
    _Show(text, type, Gtk::ButtonsType::OK, m_Modal);
}

void CWindowMessageBox::Ask(const std::string& text, Gtk::MessageType type, Gtk::ButtonsType buttons,
                            sigc::slot<void(int)> action)
{
    m_Action = std::move(action);
    _Show(text, type, buttons, true);
}

void CWindowMessageBox::_Show(const std::string& text, Gtk::MessageType type, Gtk::ButtonsType buttons, bool modal)
{
    if (!m_Dialog)
    {
        // A question's answers are the program's own words: the toolkit's
        // "Yes"/"No" follow the system's language, which may not be Russian.
        const bool yesNo = buttons == Gtk::ButtonsType::YES_NO;
        m_Dialog =
            std::make_shared<Gtk::MessageDialog>("Демо", false, type, yesNo ? Gtk::ButtonsType::NONE : buttons, modal);
        if (yesNo)
        {
            m_Dialog->add_button("Нет", Gtk::ResponseType::NO);
            m_Dialog->add_button("Да", Gtk::ResponseType::YES);
        }
        // Connected once per box: every message reuses the box, and one answer
        // must release it once.
        m_Response = m_Dialog->signal_response().connect(sigc::mem_fun(*this, &CWindowMessageBox::on_dialog_response));
    }
    m_Dialog->set_transient_for(m_Owner);
    // A text with bytes from a device or a file would be dropped whole by the
    // toolkit if it were not valid UTF-8.
    m_Dialog->set_message(ToValidUtf8(text), false);
    m_Dialog->set_visible(true);
}

void CWindowMessageBox::on_dialog_response(int response)
{
    Guard(*this, nullptr, [&] {
        auto action = std::move(m_Action);
        m_Action = {};
        ReleaseAtIdle(m_Dialog, {&m_Response});
        if (action)
            action(response);
    });
}
