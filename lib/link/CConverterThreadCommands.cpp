// The converter worker's command processing: the queue of every handle on
// the port, run one at a time, stopped, ended; and the handle, connect and
// automatic-scan commands.
#include "link/CConverterThread.h"

#include "link/CBController.h"
#include "link/CBCtrHandle.h"

#include <algorithm>
#include <new>

#include "core/CBVTException.h"
#include "ports/CCvtPortException.h"
#include "link/CBVTConverter.h"

// ------------------------------------------------------------------ commands

void CConverterThread::DoProcessCmds()
{
    // Commands run one at a time in the order they were queued; none is put
    // off (a request that must wait for an owed reply waits in place). Only
    // this thread takes commands out of the queue; other threads only append
    // and cancel.
    for (;;)
    {
        CConverterAsyncCommand* cmd;
        {
            std::lock_guard<std::mutex> lock(m_oMutex);
            if (m_cmdQueue.empty())
                return;
            cmd = m_pCurrCmd = m_cmdQueue.front().get();
        }
        try
        {
            if (cmd->Status() != BVT_E_PENDING)
            {
                StopCmd();
                continue;
            }
            if (cmd->m_kind > CConverterAsyncCommand::kUpdateAutoScan && m_nConnectStatus != BVT_CONNECTED)
            {
                if (!TryConnect())
                {
                    cmd->Finish(m_nLastError.load());
                    StopCmd();
                    // The commands behind it try again on the next turn, at
                    // once: nothing else may come to wake the worker.
                    LowerPollTimeout(0);
                    return;
                }
            }
            if (cmd->m_pCtrOwner)
            {
                if (cmd->m_kind == CConverterAsyncCommand::kUpdateHandles)
                    DoUpdateCtrHandles();
                else if (CBController* ctr = cmd->m_pCtrOwner->m_pController)
                    ctr->DoProcessCurrCmd();
                else
                {
                    cmd->Finish(BVT_E_HANDLE);
                    StopCmd();
                }
                continue;
            }
            switch (cmd->m_kind)
            {
            case CConverterAsyncCommand::kUpdateHandles: DoUpdateHandles(); break;
            case CConverterAsyncCommand::kConnect: DoConnectCmd(); break;
            case CConverterAsyncCommand::kDisconnect: DoDisconnectCmd(); break;
            case CConverterAsyncCommand::kUpdateAutoScan: DoUpdateAutoScan(); break;
            case CConverterAsyncCommand::kScan: DoScan(); break;
            case CConverterAsyncCommand::kSetFirmware: DoSetFirmware(); break;
            default:
                cmd->Finish(BVT_E_NOTIMPL);
                StopCmd();
                break;
            }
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
}

void CConverterThread::StopCmd()
{
    if (!m_pCurrCmd)
        return;
    CRefPtr<CConverterAsyncCommand> cmd = TakeCurrentCmd(m_oMutex, m_cmdQueue, m_pCurrCmd);
    if (!cmd)
        return;
    if (cmd->m_pCtrOwner)
        cmd->m_pCtrOwner->CallCmdFinish(cmd.get());
    else if (cmd->m_pCvtOwner)
        cmd->m_pCvtOwner->CallCmdFinish(cmd.get());
}

void CConverterThread::StopCompletedCmds()
{
    CConverterAsyncCommand* remembered = m_pCurrCmd;
    size_t pos = 0;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(m_oMutex);
            while (pos < m_cmdQueue.size() &&
                   (m_cmdQueue[pos].get() == remembered || m_cmdQueue[pos]->Status() == BVT_E_PENDING))
                ++pos;
            if (pos >= m_cmdQueue.size())
            {
                m_pCurrCmd = remembered;
                return;
            }
            m_pCurrCmd = m_cmdQueue[pos].get();
        }
        StopCmd();
    }
}

void CConverterThread::DoUpdateHandles()
{
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        m_notifyCvtHandles = m_cvtHandles;
    }
    StopCompletedCmds();
    m_pCurrCmd->Finish(BVT_OK);
    StopCmd();
}

void CConverterThread::DoUpdateCtrHandles()
{
    std::vector<std::unique_ptr<CBController>> unused;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        for (auto& entry : m_controllers)
        {
            for (CBCtrHandle* h : entry.second->m_handles)
                h->m_pController = nullptr;
            entry.second->m_handles.clear();
        }
        for (CBCtrHandle* h : m_ctrHandles)
        {
            auto it = m_controllers.find(h->GetCtrId());
            if (it == m_controllers.end())
                it = m_controllers.emplace(h->GetCtrId(), h->MakeDevice(this)).first;
            it->second->m_handles.push_back(h);
            h->m_pController = it->second.get();
        }
        for (auto it = m_controllers.begin(); it != m_controllers.end();)
        {
            if (it->second->m_handles.empty())
            {
                unused.push_back(std::move(it->second));
                it = m_controllers.erase(it);
            }
            else
                ++it;
        }
    }
    unused.clear();
    StopCompletedCmds();
    m_pCurrCmd->Finish(BVT_OK);
    StopCmd();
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
    TryConnect();
    m_pCurrCmd->Finish(m_nLastError.load());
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

void CConverterThread::DoUpdateAutoScan()
{
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        m_fScanDue = m_fAutoScan;
    }
    m_pCurrCmd->Finish(BVT_OK);
    StopCmd();
}
