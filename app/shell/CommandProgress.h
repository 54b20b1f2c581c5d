// One asynchronous library command under the progress window: the rule every
// window follows for a command that may take long (a rescan, a connection,
// reading a bank of keys or the event ring, writing firmware).
//
// It owns the command and the progress window. The window is transient for
// and modal over its parent, closes by hiding, and is released at idle (it
// may be emitting its own signal). While it is shown its poll draws the
// command's progress; "Отмена" and closing the window act on the command as
// the owner chose:
//   - watching (SetEnded): the poll also watches the command's status, and
//     its end is told to the owner exactly once: the status it ended with,
//     BVT_E_PENDING when "Отмена" or closing the window gave it up (or the
//     failing status of a cancel the library refused);
//   - otherwise the owner hears of the end from its own message queue (Is,
//     Take), may go on with the next command of a chain under the same
//     window (Next) and ends with Close; "Отмена" cancels the command and
//     closing the window gives it up, its end ignored.
// A failure inside the window's handlers is shown in the owner's box.
// Main loop only.
#pragma once

#include "BvtBinding.h"

#include <sigc++/connection.h>
#include <sigc++/slot.h>

#include <memory>
#include <string>

namespace Gtk {
class Window;
}
class CProgressDialog;
class CWindowMessageBox;

class CCommandProgress
{
public:
    // Fills the bar's counters for the running command (null between two
    // commands of a chain); both 0 make the bar pulse.
    using SlotProgress = sigc::slot<void(bvt_handle command, unsigned long& current, unsigned long& total)>;
    // The end of a watched command: its status, and that of closing its handle.
    using SlotEnded = sigc::slot<void(bvt_status status, bvt_status closed)>;

    // `box`: its window is the one the progress window shows over, and the
    // handlers' failures are shown in it. Null for a command of no window
    // (its failures go to the log); such a command's window is shown over a
    // parent given each time (ShowWindow).
    explicit CCommandProgress(CWindowMessageBox* box);
    ~CCommandProgress();
    CCommandProgress(const CCommandProgress&) = delete;
    CCommandProgress& operator=(const CCommandProgress&) = delete;

    // The owner's choices, made before Start. Without a progress slot the bar
    // shows the command's own counters.
    void SetProgress(SlotProgress progress) { m_Progress = std::move(progress); }
    void SetEnded(SlotEnded ended) { m_Ended = std::move(ended); }
    // What a failing "Отмена" says ("Не удалось <what>.").
    void SetCancelWhat(const char* what) { m_CancelWhat = what; }
    // Replaces what "Отмена" and closing the window do (the owner then
    // decides what becomes of the command).
    void SetOnCancel(sigc::slot<void()> onCancel) { m_OnCancel = std::move(onCancel); }
    void SetOnClose(sigc::slot<void()> onClose) { m_OnClose = std::move(onClose); }

    // Takes the started `command` and shows the window with `text` (null:
    // the window's own "Выполнение...") over the box's window.
    void Start(bvt::CAsyncCommand command, const char* text);
    // The next command of a chain, under the window already shown.
    void Next(bvt::CAsyncCommand command) { m_Command = std::move(command); }
    // The same, and with no next command the chain has ended: the window
    // goes. Whether the chain goes on.
    bool NextOrClose(bvt::CAsyncCommand command);

    bool Running() const { return static_cast<bool>(m_Command); }
    bvt_handle Command() const { return m_Command; }
    // Whether a finished-command notice is about the command held.
    bool Is(const void* command) const { return m_Command && command == m_Command.Get(); }
    // Takes the finished command out (closed when the caller drops it); the
    // window stays for the chain's next command or Close.
    bvt::CAsyncCommand Take() { return std::move(m_Command); }

    // The window goes; a command still held is given up (its end ignored).
    void Close();
    // Gives the command up and lets the window go; with `cancel` the command
    // is cancelled too, and a refused cancel is thrown after that.
    void GiveUp(bool cancel);
    // A watched command ended with `status` (BVT_E_PENDING: given up): its
    // handle is closed, the window goes and the owner is told. Nothing
    // happens when no command is held, so the end is told once.
    void End(bvt_status status);
    // What "Отмена" does unless the owner chose otherwise: a watched command
    // is cancelled and its end told as given up (a refused cancel's status
    // told instead); any other is cancelled and given up (a refused cancel
    // thrown).
    void Cancel();
    // A finished-command notice (message 0, its data the command): a watched
    // command held ends with its status now rather than at the next poll;
    // the notice of any other command is ignored.
    void Finished(const void* command);

    // The window, made when needed with the text given at Start, over
    // `parent` (the window is left as it is when no command is held).
    void ShowWindow(Gtk::Window& parent);
    // Lets the window go; the command stays.
    void CloseWindow() noexcept;
    const std::shared_ptr<CProgressDialog>& Window() const { return m_Window; }

private:
    bool on_poll(unsigned long& current, unsigned long& total);
    void on_cancel();
    void on_hide();
    template <class R, class F>
    R _Guarded(const char* what, R failed, F&& body) noexcept;

    CWindowMessageBox* m_Box;
    bvt::CAsyncCommand m_Command;
    std::string m_Text;
    bool m_HasText = false;
    SlotProgress m_Progress;
    SlotEnded m_Ended;
    const char* m_CancelWhat = nullptr;
    sigc::slot<void()> m_OnCancel, m_OnClose;
    std::shared_ptr<CProgressDialog> m_Window;
    sigc::connection m_Hide, m_Cancel, m_Poll;
};
