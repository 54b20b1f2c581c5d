/*
 * Builds the text a failure is shown and logged with, and routes each failure caught in a handler
 * to the window's message box. The subject builders join a kind, model, serial and port from the
 * library's info structs into the line naming the device, and carry the port type so a status can
 * be read for it. FailureText and LogFailure each rethrow the stored exception to pick a reason by
 * its type: the screen gets Russian status texts, the log gets the library's own words and the
 * status number. ShowFailure shows a CRefused as it is, as a question when it has an offer, and
 * otherwise logs first and then shows the error.
 */
#include "HandlerGuard.h"

#include "AppLog.h"
#include "BvtBinding.h"
#include "ConverterList.h"
#include "NameTables.h"
#include "WindowMessageBox.h"

#include <new>

namespace {

// Context every failure entry is written to the program log under.
constexpr const char kLogContext[] = "tolva-demo";

// Kind, then the model after a space when it is non-null and non-empty, then the serial unless it
// is -1. For example ("Конвертер", "X", 1000) gives "Конвертер X с/н 1000", and with serial -1 it
// gives "Конвертер X".
std::string WithSerial(const char* kind, const char* model, std::int32_t serial)
{
    std::string text = kind;
    if (model && *model)
    {
        text += ' ';
        text += model;
    }
    if (serial != -1)
        text += " с/н " + std::to_string(serial);
    return text;
}

std::string OnPort(const bvt_converter_info& converter)
{
    // A null port name is passed on as an empty string, so DisplayPortName is never given null.
    return " на порту " + DisplayPortName(converter.port_name ? converter.port_name : "");
}

}  // namespace

std::string PortSubject(bvt_port_type, const std::string& name)
{
    // Only the name shows; the port type is not used in the text.
    return "Порт " + DisplayPortName(name);
}

SSubject ConverterSubject(const bvt_converter_info& converter)
{
    // The converter's port type goes with the text so that DeviceStatusText can read a status as
    // it applies to that port.
    return {WithSerial("Конвертер", bvt::ConverterModelName(converter.model), converter.serial_number) +
                OnPort(converter),
            converter.port_type};
}

SSubject ControllerSubject(const bvt_controller_info& controller, const bvt_converter_info& converter)
{
    // The address comes in parentheses between the serial and the port. The port type is the
    // converter's, because the controller is reached through it.
    return {WithSerial("Контроллер", bvt::ControllerModelName(controller.model), controller.serial_number) +
                " (адрес " + std::to_string(controller.address) + ")" + OnPort(converter),
            converter.port_type};
}

SSubject ConverterSubjectOf(bvt_handle converter)
{
    bvt_converter_info info{};
    // A failing status throws here, before any text is built.
    bvt::BVTCheck(bvt_converter_get_info(converter, &info));
    return ConverterSubject(info);
}

SSubject ControllerSubjectOf(bvt_handle controller)
{
    bvt_controller_info info{};
    bvt::BVTCheck(bvt_controller_get_info(controller, &info));
    bvt_converter_info converter{};
    // A second cached read gives the converter the controller hangs on, for the port part of the
    // text.
    bvt::BVTCheck(bvt_controller_get_converter_info(controller, &converter));
    return ControllerSubject(info, converter);
}

std::string FailureText(const char* what, const SSubject& subject, const std::exception_ptr& failure)
{
    std::string reason;
    try
    {
        // A null failure falls through to the generic BVT_E_FAIL text. The catch order matters:
        // CStatusReason derives from CBVTException, so it must come first, or its own reason would
        // be lost.
        if (failure)
            std::rethrow_exception(failure);
        reason = StatusText(BVT_E_FAIL);
    }
    catch (const CRefused& e)
    {
        // A refusal is its own complete text, with no "Не удалось" line or subject.
        return e.what();
    }
    catch (const CStatusReason& e)
    {
        reason = e.Reason();
    }
    catch (const bvt::CBVTException& e)
    {
        reason = DeviceStatusText(e.GetStatus(), subject.port);
    }
    catch (const std::bad_alloc&)
    {
        reason = StatusText(BVT_E_OUTOFMEMORY);
    }
    catch (const std::exception& e)
    {
        reason = e.what();
    }
    catch (...)
    {
        reason = "внутренняя ошибка программы";
    }
    // For example, what "прочитать ключи" and subject "Порт X" give "Не удалось прочитать ключи.",
    // then "Порт X." on the next line, then "Причина: " with the reason.
    std::string text = what && *what ? std::string("Не удалось ") + what + "." : std::string("Ошибка.");
    if (!subject.text.empty())
        text += "\n" + subject.text + ".";
    text += "\nПричина: " + reason;
    // A reason that already ends in a period does not get a second one.
    if (text.back() != '.')
        text += '.';
    return text;
}

namespace {

// The log keeps the library's own words for the status, beside what failed.
void LogFailure(const char* what, const std::string& subject, const std::exception_ptr& failure) noexcept
{
    try
    {
        // A null or empty what is logged as "handler". The entry reads "what (subject): text", and
        // a library status also adds "(status N)".
        std::string message = what && *what ? what : "handler";
        if (!subject.empty())
            message += " (" + subject + ")";
        message += ": ";
        try
        {
            // The inner try picks the text; the outer one swallows any throw while composing the
            // message, because this function is noexcept.
            std::rethrow_exception(failure);
        }
        catch (const bvt::CBVTException& e)
        {
            message += e.what();
            message += " (status " + std::to_string(e.GetStatus()) + ")";
        }
        catch (const std::exception& e)
        {
            message += e.what();
        }
        catch (...)
        {
            message += "unknown exception";
        }
        LogProgramEntry(BVT_LOG_ERROR, kLogContext, message);
    }
    catch (...)
    {
        // Nothing left to tell it with.
    }
}

}  // namespace

void ShowFailure(CWindowMessageBox& box, const char* what, const std::exception_ptr& failure) noexcept
{
    // Takes the box's subject as it is at the moment of the failure.
    ShowFailure(box, what, box.Subject(), failure);
}

void ShowFailure(CWindowMessageBox& box, const char* what, const SSubject& subject,
                 const std::exception_ptr& failure) noexcept
{
    // With no failure, nothing is shown or logged.
    if (!failure)
        return;
    try
    {
        try
        {
            std::rethrow_exception(failure);
        }
        catch (const CRefused& e)
        {
            // With an offer the refusal becomes a yes/no question. The offer is copied into the
            // response handler so it outlives the exception, and only "Да" runs it. Refusals are
            // never logged.
            if (e.Offer())
            {
                sigc::slot<void()> offer = e.Offer();
                box.Ask(e.what(), Gtk::MessageType::QUESTION, Gtk::ButtonsType::YES_NO, [offer](int response) mutable {
                    if (response == Gtk::ResponseType::YES)
                        offer();
                });
            }
            else
            {
                box.Show(e.what(), Gtk::MessageType::INFO);
            }
            return;
        }
        catch (...)
        {}
        // The log entry is written before the box, so it exists even if showing the box fails.
        LogFailure(what, subject.text, failure);
        box.Show(FailureText(what, subject, failure), Gtk::MessageType::ERROR);
    }
    catch (...)
    {
        // The box could not be shown (out of memory): the handler still
        // returns to the toolkit normally.
    }
}
