// Firmware writings, one per port at most, and the rule they impose on every
// window: while one runs, commands for its port are refused at once.
//
// A writing takes minutes on its port's worker, and the worker runs its
// commands one at a time: a blocking command for the same port (a button of
// the controller window, opening a child window or a controller, connecting,
// scanning, even opening or closing a handle of that port) would wait behind
// it, freezing the whole program. So the program holds its writings here:
//   - a writing runs on a handle of its own, cloned from the window's and
//     held here (closing the handle a writing runs on would stop it); its
//     progress window shows over the window;
//   - CheckFree refuses a command for a busy port with a message saying what
//     is being written there and offering to show its progress window;
//   - Release closes a handle a window lets go of at once, or, while its port
//     is busy, once the writing has ended;
//   - the end is told in the message box of the window that started it,
//     alike whether its progress window is still shown or was closed (and
//     not at all once that window is gone); "Отмена" cancels the writing,
//     which then says nothing.
// Main loop only.
#pragma once

#include "BvtBinding.h"

#include <gtkmm/window.h>
#include <sigc++/connection.h>
#include <sigc++/slot.h>

#include <functional>
#include <list>
#include <memory>
#include <string>

class CProgressDialog;
class CWindowMessageBox;

// A converter port as the library names its worker: two handles reach the
// same worker exactly when type and name are equal.
struct SPortId
{
    bvt_port_type type = BVT_PORT_NONE;
    std::string name;
    friend bool operator==(const SPortId&, const SPortId&) = default;
};

// The port of a converter or a controller handle, from the library's cached
// description (no device traffic); a failing status is thrown.
SPortId PortOfConverter(bvt_handle converter);
SPortId PortOfController(bvt_handle controller);

class CFirmwareWritings
{
public:
    // What a writing is called and how its end is told.
    struct STexts
    {
        std::string what;     // in the refusals: "прошивки контроллера Q-4T (Net) с/н 1000"
        const char* written;  // a good end: "Прошивка контроллера установлена."
        const char* failed;   // a failure: "записать прошивку контроллера" (Guard's what)
        // A failure's reason where the writing knows more than the status's
        // text says; empty, or "" from it, for the status's text.
        std::function<std::string(bvt_status)> reason = {};
    };
    // Starts the writing of `handle`'s device: `begin` on a clone of it
    // (bvt_controller_begin_set_firmware or bvt_converter_begin_set_firmware
    // with the image) gives the command. Refused (CRefused) while `port` is
    // busy; a failing status is thrown. Its progress window shows over the
    // box's window; its end is told in `box`, a failure naming the box's
    // subject as it is now.
    void Start(const SPortId& port, bvt_handle handle,
               const std::function<bvt_status(bvt_handle clone, bvt_handle* command)>& begin, const STexts& texts,
               CWindowMessageBox& box);

    static CFirmwareWritings& Get();
    ~CFirmwareWritings();
    CFirmwareWritings(const CFirmwareWritings&) = delete;
    CFirmwareWritings& operator=(const CFirmwareWritings&) = delete;

    // Throws CRefused when a writing runs on `port`: what it writes, how far
    // it is, and the offer to show its progress window over `parent`.
    void CheckFree(const SPortId& port, Gtk::Window& parent);
    bool IsBusy(const SPortId& port) const;

    // Closes `handle` (of `port`) now, or once the writing on `port` has ended.
    void Release(const SPortId& port, bvt::CBVTHandle handle);

    // Shows the progress window of the writing on `port` over `parent`
    // (nothing when none runs).
    void ShowProgress(const SPortId& port, Gtk::Window& parent);

private:
    struct SWriting;

    CFirmwareWritings() = default;
    SWriting* _Find(const SPortId& port) const;
    bool _Poll();
    void _PollWritings();
    void _End(std::list<SWriting>::iterator it, bvt_status status);

    std::list<SWriting> m_Writings;
    sigc::connection m_Timer;
    // While writings are held the library stays initialised, so that their
    // handles are closed before it is cleaned up, whoever cleans up first.
    bool m_LibraryHeld = false;
};
