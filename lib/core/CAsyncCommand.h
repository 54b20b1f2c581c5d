#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "bvtolva.h"
#include "core/CBVTException.h"
#include "core/CBVTHandle.h"
#include "core/CRefCounted.h"

// A queued device operation: status (2 while pending), progress and total,
// cancel. Run by a worker thread; blocking or asynchronous for its caller.
//
// Worker side, in this order when a command ends: store the results, then
// Finish(status) (release order, so a caller that sees the final status sees
// the results), then the owner's finishing step: WakeCaller() for a blocking
// command, the command-finished notice for an asynchronous one that was not
// cancelled.
class CAsyncCommand : public CBVTHandle
{
public:
    // callerThread: the thread blocked waiting for this command; the default
    // id marks an asynchronous command.
    CAsyncCommand(bvt_handle_type type, CBVTApp* owner, std::thread::id callerThread = {}) noexcept
        : CBVTHandle(type, owner), m_callerThread(callerThread)
    {}
    ~CAsyncCommand() override = default;

    // Asks the command to stop: a pending command ends with 6. A command that
    // has already ended keeps its status and results.
    virtual bvt_status Cancel();
    virtual bvt_status GetStatus(bvt_status* status);
    virtual bvt_status GetProgress(size_t* done, size_t* total);

    bvt_status Status() const noexcept { return m_status.load(std::memory_order_acquire); }
    bool IsCancelled() const noexcept { return Status() == BVT_E_ABORT; }
    bool IsBlocking() const noexcept { return m_callerThread != std::thread::id(); }

    // The total is stored first and the progress published after it, so a
    // reader that sees a step also sees the total it belongs to.
    void SetProgress(size_t done, size_t total) noexcept
    {
        m_total.store(total, std::memory_order_relaxed);
        m_progress.store(done, std::memory_order_release);
    }
    void SetProgress(size_t done) noexcept { m_progress.store(done, std::memory_order_release); }
    // Stores the final status; results must be in place before. A command
    // cancelled meanwhile stays cancelled: 6 is final.
    void Finish(bvt_status status) noexcept { FinishUnlessCancelled(status); }
    // The same, except that a command cancelled meanwhile stays cancelled
    // (false then): its end is the cancel's, with no notice.
    bool FinishUnlessCancelled(bvt_status status) noexcept
    {
        bvt_status current = Status();
        while (current != BVT_E_ABORT)
        {
            if (m_status.compare_exchange_weak(current, status, std::memory_order_acq_rel))
                return true;
        }
        return false;
    }
    // Wakes the caller blocked on this command (blocking commands only).
    void WakeCaller() noexcept;

    // Blocking form of a command. Returns 14 at once when called on the
    // serving thread (nothing is made or queued). Otherwise clears this
    // thread's wake event, makes the command with make(this thread's id)
    // (make also fills it, possibly with addresses of the caller's result
    // variables), hands it to queue(cmd) (append under the worker's mutex and
    // wake the worker) and waits, with no time limit, until the worker has
    // finished it; returns its final status. Exceptions become statuses.
    template <class Make, class Queue>
    static bvt_status RunBlocking(CBVTApp& app, std::thread::id serving, Make&& make, Queue&& queue) noexcept
    {
        if (std::this_thread::get_id() == serving)
            return BVT_E_BLOCKING_IN_HANDLER;
        try
        {
            const int fd = _PrepareWait(app);
            CRefPtr<CAsyncCommand> cmd(make(std::this_thread::get_id()));
            cmd->m_nCallerFd = fd;
            queue(cmd);
            return cmd->_WaitFinished(fd);
        }
        catch (...)
        {
            return StatusFromCurrentException();
        }
    }

    // Asynchronous form: 5 for a null result; otherwise makes the command with
    // make() (default thread id), queues it and detaches one reference into
    // *result. Allowed on every thread.
    template <class Make, class Queue>
    static bvt_status RunAsync(void** result, Make&& make, Queue&& queue) noexcept
    {
        if (!result)
            return BVT_E_POINTER;
        try
        {
            CRefPtr<CAsyncCommand> cmd(make());
            queue(cmd);
            *result = static_cast<CBVTHandle*>(cmd.Detach());
            return BVT_OK;
        }
        catch (...)
        {
            return StatusFromCurrentException();
        }
    }

    const std::thread::id m_callerThread;

protected:
    std::atomic<bvt_status> m_status{BVT_E_PENDING};
    std::atomic<size_t> m_progress{0};
    std::atomic<size_t> m_total{0};

private:
    static int _PrepareWait(CBVTApp& app);
    bvt_status _WaitFinished(int fd) noexcept;

    int m_nCallerFd = -1;
    std::atomic<bool> m_bWoken{false};
};

// A worker's step of stopping its current command: under `mutex`, `current`
// leaves the worker's queue and is cleared. Returns the queue's reference to
// it (empty when it had already left), to be finished with no lock held.
template <class Cmd>
CRefPtr<Cmd> TakeCurrentCmd(std::mutex& mutex, std::deque<CRefPtr<Cmd>>& queue, Cmd*& current)
{
    CRefPtr<Cmd> cmd;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find_if(queue.begin(), queue.end(), [&](const CRefPtr<Cmd>& c) { return c.get() == current; });
    if (it != queue.end())
    {
        cmd = std::move(*it);
        queue.erase(it);
    }
    current = nullptr;
    return cmd;
}
