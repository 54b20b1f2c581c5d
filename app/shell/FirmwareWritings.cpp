#include "FirmwareWritings.h"

#include "CommandProgress.h"
#include "HandlerGuard.h"
#include "WindowMessageBox.h"

#include <glibmm/main.h>
#include <sigc++/adaptors/track_obj.h>

#include <iostream>
#include <vector>

namespace {

constexpr unsigned kPollMs = 333;

}  // namespace

struct CFirmwareWritings::SWriting
{
    SPortId port;
    std::string what;
    bvt::CBVTHandle owner;
    // The writing's command and its progress window, which the writing
    // outlives: closing it leaves the command running.
    CCommandProgress progress{nullptr};
    // Tells the end in the starting window's box; empty once that is gone.
    sigc::slot<void(bvt_status)> finished;
    // Handles of the port that windows let go of meanwhile.
    std::vector<bvt::CBVTHandle> released;
    // The command has ended (with endStatus); the port is free once the
    // barrier, queued behind it, has ended too.
    bool ending = false;
    bvt_status endStatus = BVT_OK;
    // "Отмена" was pressed: the writing ends cancelled, whatever status the
    // library stores for it afterwards.
    bool cancelled = false;
    bvt::CAsyncCommand barrier;
};

namespace {

// A command that does nothing of its own, queued on the port's worker behind
// a writing that has ended: a cancelled writing may still be sending its
// last piece, and the worker is done with it only once this one has run.
// Until then closing a handle of the port would still wait. Empty when none
// could be queued: the handles are then closed at once.
bvt::CAsyncCommand Barrier(bvt_handle owner)
{
    bvt_handle command = nullptr;
    if (bvt_controller_begin_read_rtc_params(owner, &command) == BVT_OK)
        return bvt::CAsyncCommand(command);
    bvt_bool on = 0;
    if (bvt_converter_get_auto_scan(owner, &on) == BVT_OK &&
        bvt_converter_begin_set_auto_scan(owner, on, &command) == BVT_OK)
        return bvt::CAsyncCommand(command);
    return {};
}

// The command's status; a failing query counts as its end.
bvt_status StatusOf(bvt_handle command)
{
    bvt_status status = BVT_E_PENDING;
    const bvt_status read = bvt_command_get_status(command, &status);
    return read == BVT_OK ? status : read;
}

}  // namespace

SPortId PortOfConverter(bvt_handle converter)
{
    bvt_converter_info info{};
    bvt::BVTCheck(bvt_converter_get_info(converter, &info));
    return {info.port_type, info.port_name ? info.port_name : ""};
}

SPortId PortOfController(bvt_handle controller)
{
    bvt_converter_info info{};
    bvt::BVTCheck(bvt_controller_get_converter_info(controller, &info));
    return {info.port_type, info.port_name ? info.port_name : ""};
}

CFirmwareWritings& CFirmwareWritings::Get()
{
    static CFirmwareWritings writings;
    return writings;
}

CFirmwareWritings::~CFirmwareWritings()
{
    // The program ends with a writing still running: its handles go (which
    // stops it), and with them the library reference they needed.
    m_Timer.disconnect();
    m_Writings.clear();
    if (m_LibraryHeld)
        bvt_cleanup();
}

CFirmwareWritings::SWriting* CFirmwareWritings::_Find(const SPortId& port) const
{
    for (const SWriting& w : m_Writings)
        if (w.port == port)
            return const_cast<SWriting*>(&w);
    return nullptr;
}

bool CFirmwareWritings::IsBusy(const SPortId& port) const
{
    return _Find(port) != nullptr;
}

void CFirmwareWritings::Start(const SPortId& port, bvt_handle handle,
                              const std::function<bvt_status(bvt_handle, bvt_handle*)>& begin, const STexts& texts,
                              CWindowMessageBox& box)
{
    Gtk::Window& parent = box.Owner();
    CheckFree(port, parent);
    void* clone = nullptr;
    bvt::BVTCheck(bvt_clone_handle(handle, &clone));
    bvt::CBVTHandle owner(clone);
    bvt_handle started = nullptr;
    bvt::BVTCheck(begin(owner, &started));
    bvt::CAsyncCommand command(started);
    const std::string text = "Запись " + texts.what + "...";
    if (!m_LibraryHeld)
    {
        bvt::BVTCheck(bvt_init(BVT_VERSION));
        m_LibraryHeld = true;
    }
    SWriting& w = m_Writings.emplace_back();
    w.port = port;
    w.what = texts.what;
    w.owner = std::move(owner);
    w.progress.SetOnCancel([this, port] {
        if (SWriting* writing = _Find(port))
        {
            bvt_command_cancel(writing->progress.Command());
            writing->cancelled = true;
            writing->progress.CloseWindow();
        }
    });
    // Closed: the writing goes on, and its end is still told.
    w.progress.SetOnClose([this, port] {
        if (SWriting* shown = _Find(port))
            shown->progress.CloseWindow();
    });
    w.progress.Start(std::move(command), text.c_str());
    // Told alike whether its progress window was still shown or not. The
    // window may show another device by then: a failure names this one.
    w.finished = sigc::track_obj(
        [&box, written = texts.written, failed = texts.failed, reason = texts.reason,
         subject = box.Subject()](bvt_status status) {
            Guard(box, nullptr, [&] {
                if (status == BVT_E_ABORT)
                    return;
                if (status == BVT_OK)
                {
                    box.Show(written, Gtk::MessageType::INFO);
                    return;
                }
                std::exception_ptr failure = std::make_exception_ptr(bvt::CBVTException(status));
                if (std::string why = reason ? reason(status) : std::string(); !why.empty())
                    failure = std::make_exception_ptr(CStatusReason(status, std::move(why)));
                ShowFailure(box, failed, subject, failure);
            });
        },
        parent);
    if (!m_Timer.connected())
        m_Timer = Glib::signal_timeout().connect(sigc::mem_fun(*this, &CFirmwareWritings::_Poll), kPollMs);
    ShowProgress(port, parent);
}

void CFirmwareWritings::CheckFree(const SPortId& port, Gtk::Window& parent)
{
    const SWriting* w = _Find(port);
    if (!w)
        return;
    std::size_t done = 0;
    std::size_t total = 0;
    std::string progress;
    if (bvt_command_get_progress(w->progress.Command(), &done, &total) == BVT_OK && total > 0)
        progress = " (записано " + std::to_string(done * 100 / total) + " %)";
    const std::string text = PortSubject(port.type, port.name) + " занят: идёт запись " + w->what + progress +
                             ".\nКоманды этого порта будут доступны, когда запись закончится; "
                             "о её окончании программа сообщит.\n\nПоказать ход записи?";
    throw CRefused(text, [this, port, &parent] { ShowProgress(port, parent); });
}

void CFirmwareWritings::ShowProgress(const SPortId& port, Gtk::Window& parent)
{
    SWriting* w = _Find(port);
    if (!w || w->ending)
        return;
    w->progress.ShowWindow(parent);
}

void CFirmwareWritings::Release(const SPortId& port, bvt::CBVTHandle handle)
{
    if (SWriting* w = _Find(port))
        w->released.push_back(std::move(handle));
    // Otherwise closed here, as `handle` goes.
}

bool CFirmwareWritings::_Poll()
{
    // A timer of no window: nothing may leave it, and it goes on while
    // writings are held.
    try
    {
        _PollWritings();
    }
    catch (const std::exception& e)
    {
        std::cerr << "tolva-demo: " << e.what() << '\n';
    }
    if (!m_Writings.empty())
        return true;
    if (m_LibraryHeld)
    {
        m_LibraryHeld = false;
        bvt_cleanup();
    }
    return false;
}

void CFirmwareWritings::_PollWritings()
{
    for (auto it = m_Writings.begin(); it != m_Writings.end();)
    {
        const auto next = std::next(it);
        if (!it->ending)
        {
            const bvt_status status = StatusOf(it->progress.Command());
            if (status != BVT_E_PENDING)
            {
                it->ending = true;
                it->endStatus = it->cancelled ? bvt_status{BVT_E_ABORT} : status;
                it->progress.CloseWindow();
                it->barrier = Barrier(it->owner);
            }
        }
        if (it->ending && (!it->barrier || StatusOf(it->barrier) != BVT_E_PENDING))
            _End(it, it->endStatus);
        it = next;
    }
}

void CFirmwareWritings::_End(std::list<SWriting>::iterator it, bvt_status status)
{
    // The port is free: its worker has ended the writing, so closing a
    // handle of it no longer waits. The command first, then the handle it
    // ran on, then those windows let go of.
    it->barrier = bvt::CAsyncCommand();
    it->progress.Close();
    it->owner = bvt::CBVTHandle();
    it->released.clear();
    const sigc::slot<void(bvt_status)> finished = std::move(it->finished);
    m_Writings.erase(it);
    if (finished)
        finished(status);
}
