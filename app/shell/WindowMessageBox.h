// The one message box of a window: made on first use with the placeholder
// "Демо", no markup, no title of its own, the message type of that first use
// and one OK button, not modal; every message replaces the text before the
// box is shown, and a second message while it is shown only replaces the
// text. Answering it releases it (at idle: it is answering inside its own
// response signal), and the next message makes a new one.
//
// The box also names what its window works on (SetSubject): the controller
// or converter and its port, for the failures the window's handlers show
// through Guard (HandlerGuard.h); the port's type tells how a library status
// reads for it.
#pragma once

#include "HandlerGuard.h"

#include <gtkmm.h>

#include <memory>
#include <string>

class CWindowMessageBox
{
public:
    // modal: the box a plain message makes is modal (the controller window's).
    explicit CWindowMessageBox(Gtk::Window& owner, bool modal = false) : m_Owner(owner), m_Modal(modal) {}
    ~CWindowMessageBox();
    CWindowMessageBox(const CWindowMessageBox&) = delete;
    CWindowMessageBox& operator=(const CWindowMessageBox&) = delete;

    // Shows text in the box (type: the first use's, e.g. ERROR for a failure).
    void Show(const std::string& text, Gtk::MessageType type = Gtk::MessageType::ERROR);

    // A question or a message that wants an answer: a box made here is modal
    // with the given buttons; an existing box is reused as it is. action, when
    // not empty, is called with the response id after the box has been
    // released, under Guard. A later message replaces a pending action (only
    // the text the user answers is acted on).
    void Ask(const std::string& text, Gtk::MessageType type, Gtk::ButtonsType buttons, sigc::slot<void(int)> action);

    // The box while it exists (for tests), else nullptr.
    Gtk::MessageDialog* Get() const { return m_Dialog.get(); }

    Gtk::Window& Owner() const { return m_Owner; }
    // What the window works on, as a failure names it ("Контроллер ... на
    // порту ..."); empty when it works on no device.
    void SetSubject(SSubject subject) { m_Subject = std::move(subject); }
    void SetSubject(std::string text) { m_Subject = {std::move(text)}; }
    const SSubject& Subject() const { return m_Subject; }

private:
    void _Show(const std::string& text, Gtk::MessageType type, Gtk::ButtonsType buttons, bool modal);
    void on_dialog_response(int response);

    Gtk::Window& m_Owner;
    const bool m_Modal;
    SSubject m_Subject;
    std::shared_ptr<Gtk::MessageDialog> m_Dialog;
    sigc::connection m_Response;
    sigc::slot<void(int)> m_Action;
};
