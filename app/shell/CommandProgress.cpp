#include "CommandProgress.h"

#include "DeferredRelease.h"
#include "HandlerGuard.h"
#include "ProgressDialog.h"
#include "WindowMessageBox.h"

#include <iostream>

CCommandProgress::CCommandProgress(CWindowMessageBox* box) : m_Box(box) {}

CCommandProgress::~CCommandProgress()
{
    // No handler of the owner may run for the window while it goes.
    for (sigc::connection* c : {&m_Hide, &m_Cancel, &m_Poll})
        c->disconnect();
}

template <class R, class F>
R CCommandProgress::_Guarded(const char* what, R failed, F&& body) noexcept
{
    if (m_Box)
        return Guard(*m_Box, what, failed, std::forward<F>(body));
    // A command of no window: nothing may leave the handler, and there is no
    // box to tell it in.
    try
    {
        return body();
    }
    catch (const std::exception& e)
    {
        std::cerr << "tolva-demo: " << e.what() << '\n';
    }
    catch (...)
    {
        std::cerr << "tolva-demo: unknown exception\n";
    }
    return failed;
}

void CCommandProgress::Start(bvt::CAsyncCommand command, const char* text)
{
    m_Command = std::move(command);
    m_HasText = text != nullptr;
    m_Text = text ? text : "";
    if (m_Box)
        ShowWindow(m_Box->Owner());
}

void CCommandProgress::ShowWindow(Gtk::Window& parent)
{
    if (!m_Window)
    {
        auto window = std::make_shared<CProgressDialog>();
        window->set_modal(true);
        window->set_hide_on_close(true);
        if (m_HasText)
            window->SetStatusText(m_Text.c_str());
        m_Hide = window->signal_hide().connect(sigc::mem_fun(*this, &CCommandProgress::on_hide));
        m_Cancel = window->signal_cancel().connect(sigc::mem_fun(*this, &CCommandProgress::on_cancel));
        m_Poll = window->signal_progress().connect(sigc::mem_fun(*this, &CCommandProgress::on_poll));
        m_Window = std::move(window);
    }
    m_Window->set_transient_for(parent);
    m_Window->set_visible(true);
}

void CCommandProgress::CloseWindow() noexcept
{
    // It may be emitting its own signal (its cancel, its hide, its poll).
    _Guarded(nullptr, 0, [this] {
        ReleaseAtIdle(m_Window, {&m_Hide, &m_Cancel, &m_Poll});
        return 0;
    });
}

void CCommandProgress::Close()
{
    CloseWindow();
    m_Command = bvt::CAsyncCommand();
}

bool CCommandProgress::NextOrClose(bvt::CAsyncCommand command)
{
    if (!command)
    {
        Close();
        return false;
    }
    Next(std::move(command));
    return true;
}

void CCommandProgress::GiveUp(bool cancel)
{
    CloseWindow();
    if (!m_Command)
        return;
    // Given up even when the cancel fails; its end is then ignored.
    const bvt::CAsyncCommand dropped(std::move(m_Command));
    if (cancel)
        bvt::BVTCheck(bvt_command_cancel(dropped));
}

void CCommandProgress::End(bvt_status status)
{
    if (!m_Command)
        return;
    void* command = m_Command.Detach();
    const bvt_status closed = bvt_close_handle(command);
    CloseWindow();
    if (m_Ended)
        m_Ended(status, closed);
}

void CCommandProgress::Finished(const void* command)
{
    if (!m_Ended || !Is(command))
        return;
    bvt_status status = BVT_E_FAIL;
    const bvt_status read = bvt_command_get_status(m_Command, &status);
    End(read == BVT_OK ? status : read);
}

bool CCommandProgress::on_poll(unsigned long& current, unsigned long& total)
{
    if (m_Ended)
    {
        // A watched command: the first poll that finds it ended tells it.
        return _Guarded(nullptr, false, [&] {
            std::size_t done = 0, all = 0;
            bvt_status status = BVT_E_FAIL;
            bvt_status read = bvt_command_get_progress(m_Command, &done, &all);
            if (read == BVT_OK)
                read = bvt_command_get_status(m_Command, &status);
            if (read == BVT_OK && status == BVT_E_PENDING)
            {
                current = done;
                total = all;
                return true;
            }
            End(read == BVT_OK ? status : read);
            return false;
        });
    }
    return _Guarded(nullptr, true, [&] {
        if (m_Progress)
        {
            m_Progress(m_Command, current, total);
            return true;
        }
        std::size_t done = 0, all = 0;
        // Nothing to show when it fails this time: the bar pulses.
        if (m_Command && bvt_command_get_progress(m_Command, &done, &all) == BVT_OK)
        {
            current = done;
            total = all;
        }
        return true;
    });
}

void CCommandProgress::Cancel()
{
    if (m_Ended)
    {
        const bvt_status cancelled = bvt_command_cancel(m_Command);
        // A cancel says nothing; only a refused cancel is worth a word.
        End(cancelled == BVT_OK ? bvt_status{BVT_E_PENDING} : cancelled);
    }
    else
    {
        GiveUp(true);
    }
}

void CCommandProgress::on_cancel()
{
    _Guarded(m_CancelWhat, 0, [this] {
        if (m_OnCancel)
            m_OnCancel();
        else
            Cancel();
        return 0;
    });
}

void CCommandProgress::on_hide()
{
    _Guarded(nullptr, 0, [this] {
        if (m_OnClose)
            m_OnClose();
        else if (m_Ended)
            End(BVT_E_PENDING);
        else
            // The library command runs on to its end, which is then ignored.
            Close();
        return 0;
    });
}
