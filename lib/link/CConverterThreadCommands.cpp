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

CConverterAsyncCommand* CConverterThread::_NextRunnableLocked(const std::vector<const CConverterAsyncCommand*>& held,
                                                              const std::vector<uint32_t>& heldCtrs) const
{
    for (const CRefPtr<CConverterAsyncCommand>& c : m_cmdQueue)
    {
        CConverterAsyncCommand* cmd = c.get();
        if (std::find(held.begin(), held.end(), cmd) != held.end())
            continue;
        if (cmd->m_pCtrOwner)
        {
            // A controller's commands keep their order: none passes one of
            // its own that was put off (a cancelled one ends all the same).
            const bool behindHeld =
                std::find(heldCtrs.begin(), heldCtrs.end(), cmd->m_pCtrOwner->GetCtrId()) != heldCtrs.end();
            if (behindHeld && cmd->Status() == BVT_E_PENDING)
                continue;
            return cmd;
        }
        // A converter command waits for every command queued before it.
        return held.empty() || cmd->Status() != BVT_E_PENDING ? cmd : nullptr;
    }
    return nullptr;
}

void CConverterThread::DoProcessCmds()
{
    // Commands run one at a time in the order they were queued. A controller
    // command whose first request would wait for a reply still owed is put
    // off while nothing of it has gone out, and the commands of other
    // controllers behind it go first; it runs once that reply has come or is
    // owed no longer. Only this thread takes commands out of the queue to
    // run them; other threads append, cancel, and take out the commands of a
    // handle being closed.
    std::vector<const CConverterAsyncCommand*> held;
    std::vector<uint32_t> heldCtrs;
    Clock::time_point heldUntil = Clock::time_point::max();
    for (;;)
    {
        CConverterAsyncCommand* cmd;
        {
            std::lock_guard<std::mutex> lock(m_oMutex);
            cmd = m_pCurrCmd = _NextRunnableLocked(held, heldCtrs);
            if (!cmd)
                break;
        }
        try
        {
            _RunCurrentCmd();
        }
        catch (const SDeferred& d)
        {
            // Nothing of it went out: it stays queued as it was.
            {
                std::lock_guard<std::mutex> lock(m_oMutex);
                m_pCurrCmd = nullptr;
            }
            held.push_back(cmd);
            heldCtrs.push_back(cmd->m_pCtrOwner->GetCtrId());
            heldUntil = std::min(heldUntil, d.until);
            if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
                CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_sLogContext.c_str(),
                                   "Command put off while a reply of key %llX is owed",
                                   static_cast<unsigned long long>(d.key));
            continue;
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
    }
    if (!held.empty())
    {
        const Clock::time_point now = Clock::now();
        LowerPollTimeout(heldUntil <= now ? 0
                                          : static_cast<uint32_t>(
                                                std::chrono::ceil<std::chrono::milliseconds>(heldUntil - now).count()));
    }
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
        // A controller command may be put off while it has sent nothing.
        CUnitScope unit(*this, true, EYield::Never);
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
    cmd->m_bWriting.store(false, std::memory_order_release);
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
