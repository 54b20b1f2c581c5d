// The one rule for every signal handler, timer and dispatcher slot of the
// program's windows: its body runs under Guard. An exception that left a
// handler would reach the toolkit, which aborts the whole program on it and
// loses every open window; under Guard it becomes the window's message box:
//
//   void CControllerDialog::on_button_read_mode()
//   {
//       Guard(*m_MessageBox, "прочитать режим контроллера", [this] { _ReadMode(); });
//   }
//
// A library status reads "Не удалось <what>.", the device the window works on
// (its box's subject) and "Причина: " with the status's Russian text; the
// library's own English text goes to the log. A refusal the program makes
// itself (CRefused) is shown as it is; any other failure with its own text.
#pragma once

#include <sigc++/slot.h>

#include "BvtBinding.h"
#include "bvtolva.h"

#include <exception>
#include <stdexcept>
#include <string>

class CWindowMessageBox;

// A command the program refuses by itself (a port busy with a firmware
// writing, say), with the text that says why. With an offer the text is a
// question, and its "Да" runs the offer.
class CRefused : public std::runtime_error
{
public:
    explicit CRefused(const std::string& text, sigc::slot<void()> offer = {})
        : std::runtime_error(text), m_Offer(std::move(offer))
    {}
    const sigc::slot<void()>& Offer() const { return m_Offer; }

private:
    sigc::slot<void()> m_Offer;
};

// A library status the program knows more of than the status's text says
// (a mode the device needs for it, say): shown as `reason`, logged with the
// library's own text.
class CStatusReason : public bvt::CBVTException
{
public:
    CStatusReason(bvt_status status, std::string reason) : bvt::CBVTException(status), m_Reason(std::move(reason)) {}
    const std::string& Reason() const noexcept { return m_Reason; }

private:
    std::string m_Reason;
};

// What a window works on: the text a failure names it with, and the type of
// the port it is reached through (BVT_PORT_NONE when the text alone is
// known), which tells how a library status reads for it (DeviceStatusText).
struct SSubject
{
    std::string text;
    bvt_port_type port = BVT_PORT_NONE;
};

// The text a failure is shown with: "Не удалось <what>." ("Ошибка." without
// a what), the subject's text on a line of its own when there is one, then
// "Причина: <reason>." A library status gives its text from the name tables,
// as it reads for the subject's port (a CStatusReason its reason); a CRefused
// is its own text alone.
std::string FailureText(const char* what, const SSubject& subject, const std::exception_ptr& failure);
inline std::string FailureText(const char* what, const std::string& subject, const std::exception_ptr& failure)
{
    return FailureText(what, SSubject{subject}, failure);
}

// What a window works on, as its box's subject names it:
//   "Порт <port>"
//   "Конвертер <model>[ с/н <serial>] на порту <port>"
//   "Контроллер <model>[ с/н <serial>] (адрес <address>) на порту <port>"
// The port name is shown as the program shows it everywhere (an access code
// masked, valid UTF-8). The device forms carry the converter's port type;
// the two handle forms read the library's cached description (no device
// traffic) and throw on a failing status.
std::string PortSubject(bvt_port_type type, const std::string& name);
SSubject ConverterSubject(const bvt_converter_info& converter);
SSubject ControllerSubject(const bvt_controller_info& controller, const bvt_converter_info& converter);
SSubject ConverterSubjectOf(bvt_handle converter);
SSubject ControllerSubjectOf(bvt_handle controller);

// Shows a failure caught in a handler in `box` (with the box's subject, or
// the one given: a writing that ends after its window moved on to another
// device names its own) and logs it with the library's own text. Never
// throws.
void ShowFailure(CWindowMessageBox& box, const char* what, const std::exception_ptr& failure) noexcept;
void ShowFailure(CWindowMessageBox& box, const char* what, const SSubject& subject,
                 const std::exception_ptr& failure) noexcept;

// Runs a handler's body; whatever it throws is shown in `box`. `what` is the
// rest of "Не удалось ..." for what the handler does ("прочитать ключи"), or
// null for a handler that does nothing worth naming.
template <class F>
void Guard(CWindowMessageBox& box, const char* what, F&& body) noexcept
{
    try
    {
        body();
    }
    catch (...)
    {
        ShowFailure(box, what, std::current_exception());
    }
}

// The same for a handler with a result (a timer's or a poll's "go on"):
// `failed` is what it returns when its body threw.
template <class R, class F>
R Guard(CWindowMessageBox& box, const char* what, R failed, F&& body) noexcept
{
    try
    {
        return body();
    }
    catch (...)
    {
        ShowFailure(box, what, std::current_exception());
        return failed;
    }
}
