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

// The text a failure is shown with: "Не удалось <what>." ("Ошибка." without
// a what), `subject` on a line of its own when there is one, then
// "Причина: <reason>." A library status gives its text from the name tables;
// a CRefused is its own text alone.
std::string FailureText(const char* what, const std::string& subject, const std::exception_ptr& failure);

// What a window works on, as its box's subject names it:
//   "Порт <port>"
//   "Конвертер <model>[ с/н <serial>] на порту <port>"
//   "Контроллер <model>[ с/н <serial>] (адрес <address>) на порту <port>"
// The port name is shown as the program shows it everywhere (an access code
// masked, valid UTF-8). The two handle forms read the library's cached
// description (no device traffic) and throw on a failing status.
std::string PortSubject(bvt_port_type type, const std::string& name);
std::string ConverterSubject(const bvt_converter_info& converter);
std::string ControllerSubject(const bvt_controller_info& controller, const bvt_converter_info& converter);
std::string ConverterSubjectOf(bvt_handle converter);
std::string ControllerSubjectOf(bvt_handle controller);

// Shows a failure caught in a handler in `box` (with the box's subject, or
// the one given: a writing that ends after its window moved on to another
// device names its own) and logs it with the library's own text. Never
// throws.
void ShowFailure(CWindowMessageBox& box, const char* what, const std::exception_ptr& failure) noexcept;
void ShowFailure(CWindowMessageBox& box, const char* what, const std::string& subject,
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
