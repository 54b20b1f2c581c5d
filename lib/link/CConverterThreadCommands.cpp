// The converter worker's command processing: the queue of every handle on
// the port, run one at a time, stopped, ended; and the handle, connect and
// automatic-scan commands.
#include "link/CConverterThread.h"

#include "link/CBController.h"
#include "link/CBCtrHandle.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "core/CBVTApp.h"
#include "core/CBVTException.h"
#include "ports/CCvtPortException.h"
#include "link/CBVTConverter.h"

// ------------------------------------------------------------------ commands

CConverterAsyncCommand* CConverterThread::_NextRunnableLocked(Clock::time_point now, Clock::time_point* heldUntil) const
{
    // A command that has ended (cancelled while it waited) goes at once,
    // wherever it stands: its end is only reported.
    for (const CRefPtr<CConverterAsyncCommand>& c : m_cmdQueue)
        if (c->Status() != BVT_E_PENDING)
            return c.get();
    // Held: the controllers whose first command waits for its hold to end.
    uint32_t held[32];
    size_t heldCount = 0;
    bool anyHeld = false;
    for (const CRefPtr<CConverterAsyncCommand>& c : m_cmdQueue)
    {
        CConverterAsyncCommand* cmd = c.get();
        if (!cmd->m_pCtrOwner)
        {
            // A converter command waits for every command queued before it.
            return anyHeld ? nullptr : cmd;
        }
        const uint32_t id = cmd->m_pCtrOwner->GetCtrId();
        // A controller's commands keep their order: none passes one of its
        // own that waits.
        if (std::find(held, held + heldCount, id) != held + heldCount)
            continue;
        const CBController* ctr = cmd->m_pCtrOwner->m_pController;
        if (!ctr || ctr->m_tHeldUntil <= now)
            return cmd;
        *heldUntil = std::min(*heldUntil, ctr->m_tHeldUntil);
        anyHeld = true;
        if (heldCount < std::size(held))
            held[heldCount++] = id;
        else
            return nullptr;
    }
    return nullptr;
}

void CConverterThread::DoProcessCmds(bool one)
{
    // Commands run one at a time in the order they were queued, except that
    // the commands of a controller left alone (it answered none of a
    // command's attempts, CBController::m_tHeldUntil) wait until its hold
    // ends, and the commands of other controllers behind them go first.
    // Whether a command may run is asked again before every command, so one
    // whose hold has ended goes before anything queued after it. Only this
    // thread takes commands out of the queue to run them; other threads
    // append, cancel, and take out the commands of a handle being closed.
    Clock::time_point heldUntil = Clock::time_point::max();
    for (;;)
    {
        CConverterAsyncCommand* cmd;
        {
            const Clock::time_point now = Now();
            heldUntil = Clock::time_point::max();
            std::lock_guard<std::mutex> lock(m_oMutex);
            cmd = m_pCurrCmd = m_cmdQueue.empty() ? nullptr : _NextRunnableLocked(now, &heldUntil);
            if (!cmd)
                break;
        }
        m_pEnv->Between(CEngineEnv::EStep::CommandTaken);
        const Clock::time_point sentBefore = m_tLastSend;
        try
        {
            _RunCurrentCmd();
            // A handler that saw its command cancelled leaves it: it ends now.
            if (m_pCurrCmd == cmd)
                StopCmd();
        }
        catch (const CCvtPortException&)
        {
            // A failed port ends the command and the link: the turn's handler does both.
            throw;
        }
        catch (const std::bad_alloc&)
        {
            cmd->Finish(BVT_E_OUTOFMEMORY);
            StopCmd();
        }
        catch (const CBVTException& e)
        {
            cmd->Finish(e.m_status);
            StopCmd();
        }
        catch (const std::exception&)
        {
            cmd->Finish(BVT_E_FAIL);
            StopCmd();
        }
        if (!m_fRunning.load())
            return;
        // A command that put nothing on the line (one cancelled before it
        // ran, say) takes no turn: the next one goes now.
        if (one && m_tLastSend != sentBefore)
        {
            // The next turn comes at once.
            LowerPollTimeout(0);
            return;
        }
    }
    WakeBy(heldUntil);
}

void CConverterThread::_RunCurrentCmd()
{
    CConverterAsyncCommand* cmd = m_pCurrCmd;
    if (cmd->Status() != BVT_E_PENDING)
    {
        StopCmd();
        return;
    }
    if (cmd->m_kind > CConverterAsyncCommand::kUpdateAutoScan && m_nConnectStatus != BVT_CONNECTED)
    {
        if (!TryConnect())
        {
            cmd->Finish(m_nLastError.load());
            StopCmd();
            // The commands behind it try again on the next turn, at once:
            // nothing else may come to wake the worker.
            LowerPollTimeout(0);
            return;
        }
    }
    if (cmd->m_pCtrOwner)
    {
        CBController* ctr = cmd->m_pCtrOwner->m_pController;
        if (!ctr || cmd->m_kind == CConverterAsyncCommand::kUpdateHandles)
        {
            cmd->Finish(ctr ? BVT_OK : BVT_E_HANDLE);
            StopCmd();
            return;
        }
        CUnitScope unit(*this, false, EYield::Never, cmd->m_pCtrOwner->GetCtrId());
        ctr->DoProcessCurrCmd();
        return;
    }
    CUnitScope unit(*this, false, EYield::Never);
    switch (cmd->m_kind)
    {
    case CConverterAsyncCommand::kUpdateHandles:
    case CConverterAsyncCommand::kUpdateAutoScan:
        // Handles and the automatic scan are taken up at the worker's next
        // wake, not through the queue (AddCvtHandle, AutoScanChanged).
        cmd->Finish(BVT_OK);
        StopCmd();
        break;
    case CConverterAsyncCommand::kConnect: DoConnectCmd(); break;
    case CConverterAsyncCommand::kDisconnect: DoDisconnectCmd(); break;
    case CConverterAsyncCommand::kScan: DoScan(); break;
    case CConverterAsyncCommand::kSetFirmware: DoSetFirmware(); break;
    default:
        cmd->Finish(BVT_E_NOTIMPL);
        StopCmd();
        break;
    }
}

void CConverterThread::StopCmd()
{
    if (!m_pCurrCmd)
        return;
    CRefPtr<CConverterAsyncCommand> cmd;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        auto it = std::find_if(m_cmdQueue.begin(), m_cmdQueue.end(),
                               [this](const CRefPtr<CConverterAsyncCommand>& c) { return c.get() == m_pCurrCmd; });
        if (it != m_cmdQueue.end())
        {
            cmd = std::move(*it);
            m_cmdQueue.erase(it);
        }
        m_pCurrCmd = nullptr;
        if (cmd)
        {
            // Its owner is reported to below, with no lock held: a handle
            // being closed waits until that is over.
            m_pFinishingOwner = cmd->Owner();
        }
    }
    if (!cmd)
        return;
    cmd->m_bWriting.store(false);
    // A controller that answered none of a command's attempts is left alone
    // for the bound of its last request: the commands of the others go
    // meanwhile, and its own next command does not spend their line time on
    // it at once again. (A converter that did not answer is no controller's
    // silence: the link is down then.)
    if (cmd->m_pCtrOwner && cmd->Status() == BVT_E_REQUEST_TIMEOUT && m_nConnectStatus == BVT_CONNECTED)
    {
        if (CBController* ctr = cmd->m_pCtrOwner->m_pController)
            ctr->m_tHeldUntil =
                m_tLastSend + std::chrono::milliseconds(uint64_t{GetTimeoutOption()} * CReplyBook::kBoundTimeouts);
    }
    if (cmd->m_pCtrOwner)
        cmd->m_pCtrOwner->CallCmdFinish(cmd.get());
    else if (cmd->m_pCvtOwner)
        cmd->m_pCvtOwner->CallCmdFinish(cmd.get());
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        m_pFinishingOwner = nullptr;
    }
    m_handlesCv.notify_all();
}

void CConverterThread::DoConnectCmd()
{
    bool reconnect = m_pCurrCmd->m_input.reconnect;
    if (!m_fConnectWanted)
    {
        m_fConnectWanted = true;
        UpdateSearchH();
    }
    if (reconnect)
        Disconnect();
    // A link that is up is this command's answer: the last error may be
    // another request's (a controller's time-out, a failed firmware writing).
    const bool connected = TryConnect();
    m_pCurrCmd->Finish(connected ? bvt_status(BVT_OK) : m_nLastError.load());
    StopCmd();
}

void CConverterThread::DoDisconnectCmd()
{
    m_fConnectWanted = false;
    Disconnect();
    UpdateSearchH();
    m_pCurrCmd->Finish(BVT_OK);
    StopCmd();
}
