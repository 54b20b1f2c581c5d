#include "core/CAsyncCommand.h"

#include "core/CBVTApp.h"
#include "core/WakeEvent.h"

bvt_status CAsyncCommand::Cancel()
{
    // Only a pending command is turned into a cancelled one: a result already
    // delivered (and perhaps already read through end_) stays as it is.
    bvt_status expected = BVT_E_PENDING;
    m_status.compare_exchange_strong(expected, BVT_E_ABORT, std::memory_order_acq_rel);
    return BVT_OK;
}

bvt_status CAsyncCommand::GetStatus(bvt_status* status)
{
    if (!status)
        return BVT_E_POINTER;
    *status = Status();
    return BVT_OK;
}

bvt_status CAsyncCommand::GetProgress(size_t* done, size_t* total)
{
    if (!done || !total)
        return BVT_E_POINTER;
    *done = m_progress.load(std::memory_order_acquire);
    *total = m_total.load(std::memory_order_relaxed);
    return BVT_OK;
}

void CAsyncCommand::WakeCaller() noexcept
{
    if (!IsBlocking())
        return;
    int fd = m_nCallerFd;
    if (fd < 0)
    {
        try
        {
            fd = m_pOwner->GetBlockEventFd(m_callerThread);
        }
        catch (...)
        {
            // The waiter made its event before queuing, so this cannot fail
            // for a command queued through RunBlocking.
            return;
        }
    }
    m_bWoken.store(true, std::memory_order_release);
    setEvent(fd);
}

int CAsyncCommand::_PrepareWait(CBVTApp& app)
{
    const int fd = app.GetBlockEventFd(std::this_thread::get_id());
    resetEvent(fd);
    return fd;
}

bvt_status CAsyncCommand::_WaitFinished(int fd) noexcept
{
    // The event may also carry a stale signal; only our command's own wake
    // (m_bWoken) ends the wait.
    while (!m_bWoken.load(std::memory_order_acquire))
    {
        waitForEvent(fd, -1);
        resetEvent(fd);
    }
    return Status();
}
