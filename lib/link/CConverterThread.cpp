// The converter worker: its life, the handles registering with it from any
// thread, its loop, and the library object's registry of workers. The rest
// of the class is split by topic into CConverterThread<Topic>.cpp.
#include "link/CConverterThread.h"

#include "link/CBCtrHandle.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "core/CBVTApp.h"
#include "core/CBVTException.h"
#include "core/Utils.h"
#include "core/WakeEvent.h"
#include "discovery/MaskPortName.h"
#include "link/CBVTConverter.h"
#include "ports/CCvtPortException.h"
#include "link/CBController.h"
#include "discovery/CBVTSearch.h"
#include "ports/CCvtPort.h"

namespace {

// The book of a port: the one its workers before left, or a new one.
std::shared_ptr<CReplyBook> BookOf(CBVTApp* app, const PortID& port)
{
    return std::static_pointer_cast<CReplyBook>(
        app->PortMemory(port, [] { return std::static_pointer_cast<void>(std::make_shared<CReplyBook>()); }));
}

}  // namespace

CConverterThread::CConverterThread(CBVTApp* app, const PortID& port)
    : m_pApp(app), m_portId(port), m_pBook(BookOf(app, port)), m_replies(*m_pBook)
{
    char buf[513];
    // The context is logged with every entry of this port: a converter
    // server's access code in the port name must not reach the log.
    int n = snprintf(buf, sizeof(buf), "Cvt %s", MaskPortName(port.m_type, port.m_name).c_str());
    m_sLogContext.assign(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
    m_pollSet[0] = {-1, POLLIN, 0};
    m_pollSet[1] = {-1, kPortEvents, 0};
    m_tLastSend = m_tLastScan = m_tDrained = m_tInputSince = Now();
}

CConverterThread::~CConverterThread()
{
    Stop();
    m_pSearch.Release();
    m_pPort.reset();
    m_pProto.reset();
    if (m_pWakeLink)
        m_pWakeLink->Cut();
    if (m_pollSet[0].fd != -1)
    {
        close(m_pollSet[0].fd);
        m_pollSet[0].fd = -1;
    }
    // Reached with handles still registered only when the library is torn
    // down while the caller keeps handles open: those handles die with their
    // worker and must not be used any more.
    std::vector<CBVTConverter*> cvts;
    std::vector<CBCtrHandle*> ctrs;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        cvts.swap(m_cvtHandles);
        ctrs.swap(m_ctrHandles);
    }
    for (CBCtrHandle* h : ctrs)
    {
        h->m_pWorker = nullptr;
        h->m_pController = nullptr;
        delete h;
    }
    m_controllers.clear();
    for (CBVTConverter* h : cvts)
    {
        h->m_pWorker = nullptr;
        delete h;
    }
}

void CConverterThread::Start()
{
    if (m_fRunning.load())
        return;
    if (m_pollSet[0].fd == -1)
    {
        int fd = createEvent(false);
        if (fd == -1)
            ThrowBVTException(BVT_E_NO_RESOURCES);
        m_pollSet[0].fd = fd;
        m_pWakeLink = std::make_shared<CWakeLink>(fd);
    }
    m_pollSet[1].fd = -1;
    m_nPollCount = 1;
    m_fRunning = true;
    try
    {
        m_thread = std::thread(&CConverterThread::Execute, this);
    }
    catch (...)
    {
        m_fRunning = false;
        throw;
    }
    m_threadId = m_thread.get_id();
}

void CConverterThread::Stop()
{
    if (!m_thread.joinable())
        return;
    m_fRunning = false;
    setEvent(m_pollSet[0].fd);
    m_thread.join();
}

void CConverterThread::UpdateThread()
{
    setEvent(m_pollSet[0].fd);
}

template <class Handle>
void CConverterThread::_AddHandle(std::vector<Handle*>& registry, Handle* handle)
{
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        registry.push_back(handle);
        ++m_nHandlesWanted;
    }
    UpdateThread();
    _WaitHandlesApplied(nullptr);
}

template <class Handle>
void CConverterThread::_RemoveHandle(std::vector<Handle*>& registry, Handle* handle)
{
    std::vector<CRefPtr<CConverterAsyncCommand>> taken;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        auto it = std::find(registry.begin(), registry.end(), handle);
        if (it == registry.end())
            return;
        registry.erase(it);
        taken = _TakeQueuedCmdsLocked(handle);
        ++m_nHandlesWanted;
    }
    _EndTakenCmds(taken);
    UpdateThread();
    _WaitHandlesApplied(handle);
}

void CConverterThread::AddCvtHandle(CBVTConverter* handle)
{
    _AddHandle(m_cvtHandles, handle);
}

void CConverterThread::AddCtrHandle(CBCtrHandle* handle)
{
    _AddHandle(m_ctrHandles, handle);
}

void CConverterThread::RemoveCvtHandle(CBVTConverter* handle)
{
    _RemoveHandle(m_cvtHandles, handle);
}

void CConverterThread::RemoveCtrHandle(CBCtrHandle* handle)
{
    _RemoveHandle(m_ctrHandles, handle);
}

std::vector<CRefPtr<CConverterAsyncCommand>> CConverterThread::_TakeQueuedCmdsLocked(const void* owner)
{
    std::vector<CRefPtr<CConverterAsyncCommand>> taken;
    for (auto it = m_cmdQueue.begin(); it != m_cmdQueue.end();)
    {
        CConverterAsyncCommand* cmd = it->get();
        if (cmd->Owner() != owner)
        {
            ++it;
            continue;
        }
        cmd->CAsyncCommand::Cancel();
        // The one running ends on the worker (a piece it writes is finished
        // first); the others never run.
        if (cmd == m_pCurrCmd)
        {
            ++it;
            continue;
        }
        taken.push_back(std::move(*it));
        it = m_cmdQueue.erase(it);
    }
    return taken;
}

void CConverterThread::_EndTakenCmds(std::vector<CRefPtr<CConverterAsyncCommand>>& cmds)
{
    // Cancelled: no message 0; a blocked caller returns with 6.
    for (CRefPtr<CConverterAsyncCommand>& cmd : cmds)
    {
        cmd->FinishUnlessCancelled(BVT_E_ABORT);
        if (cmd->IsBlocking())
            cmd->WakeCaller();
    }
    cmds.clear();
}

void CConverterThread::AutoScanChanged(bool wait)
{
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        m_fAutoScanChanged = true;
        ++m_nHandlesWanted;
    }
    UpdateThread();
    if (wait)
        _WaitHandlesApplied(nullptr);
}

void CConverterThread::_WaitHandlesApplied(const void* owner)
{
    // Not on the worker itself (it would wait for itself); the handles refuse
    // that before they get here.
    if (std::this_thread::get_id() == m_threadId.load())
        return;
    std::unique_lock<std::mutex> lock(m_oMutex);
    const uint64_t wanted = m_nHandlesWanted;
    m_handlesCv.wait(lock, [&] { return _HandlesAppliedLocked(wanted, owner); });
}

bool CConverterThread::_HandlesAppliedLocked(uint64_t wanted, const void* owner) const
{
    if (m_fExited)
        return true;
    if (m_nHandlesApplied < wanted || (owner && m_pFinishingOwner == owner))
        return false;
    if (!owner)
        return true;
    return std::none_of(m_cmdQueue.begin(), m_cmdQueue.end(),
                        [owner](const auto& cmd) { return cmd->Owner() == owner; });
}

void CConverterThread::_ApplyHandles()
{
    std::vector<std::unique_ptr<CBController>> unused;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        if (m_nHandlesApplied == m_nHandlesWanted)
            return;
        m_notifyCvtHandles = m_cvtHandles;
        if (std::exchange(m_fAutoScanChanged, false))
            m_fScanDue = m_fAutoScan;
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
        m_nHandlesApplied = m_nHandlesWanted;
    }
    // A device object retired here may be running its command or its poll
    // right now (this is called from the worker's waits): it goes between
    // turns.
    for (auto& ctr : unused)
        m_retired.push_back(std::move(ctr));
    m_handlesCv.notify_all();
}

void CConverterThread::StartCmd(CRefPtr<CConverterAsyncCommand>& cmd)
{
    cmd->m_pWake = m_pWakeLink;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        m_cmdQueue.push_back(cmd);
    }
    UpdateThread();
}

void CConverterThread::StartUpdateSearchH()
{
    m_fUpdateSearchH = true;
    UpdateThread();
}

void CConverterThread::BVTCheck(bvt_status status)
{
    if (status != BVT_OK)
        ThrowBVTException(status);
}

uint32_t CConverterThread::GetTimeoutOption() const
{
    return m_pApp->m_requestTimeout.load();
}

uint32_t CConverterThread::GetAttemptsOption() const
{
    return m_pApp->m_requestAttempts.load();
}

int CConverterThread::PollMsUntil(Clock::time_point until) const
{
    if (until == Clock::time_point::max())
        return -1;
    const Clock::time_point now = Now();
    if (until <= now)
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

uint32_t CConverterThread::MsSince(Clock::time_point from) const
{
    const Clock::time_point now = Now();
    if (now <= from)
        return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count();
    return ms >= static_cast<long long>(BVT_NO_LIMIT) ? BVT_NO_LIMIT - 1 : static_cast<uint32_t>(ms);
}

// ------------------------------------------------------------------ the loop

void CConverterThread::Execute()
{
    while (m_fRunning.load())
    {
        try
        {
            m_tWakeBy = Clock::time_point::max();
            // Between turns nothing runs: device objects no handle names any
            // more go, and what came on the line meanwhile goes to the sends
            // that owed it (a controller left alone that answered may go).
            m_retired.clear();
            _ApplyHandles();
            if (m_pPort)
                _SettleInput();
            // What no reply in the input can be for any more is forgotten.
            m_replies.Forget(m_pPort && !m_pPort->m_inBuf.empty() ? m_tInputSince : m_tDrained);
            bool haveCmds;
            {
                std::lock_guard<std::mutex> lock(m_oMutex);
                haveCmds = !m_cmdQueue.empty();
            }
            // One command a turn: periodic work that is due gets its turn
            // between two commands, however many wait.
            if (haveCmds)
                DoProcessCmds(true);
            if (!m_fRunning.load())
                break;

            if (m_nConnectStatus == BVT_CONNECTED)
            {
                const bool takesNewCalls = m_portId.m_type == BVT_PORT_IP_CLIENT && m_fConnectWanted;
                if (!takesNewCalls)
                {
                    // Any other connected link ignores a converter-found
                    // notice. Kept, it would reconnect at once after a later
                    // loss, whatever the reconnect period says.
                    m_fReconnectDue = false;
                }
                else if (m_fReconnectDue.load())
                {
                    // A client-mode converter that called in again has dropped
                    // the old connection: take the new one.
                    Disconnect();
                    if (!TryConnect())
                        continue;
                }
                // Periodic work goes after the command, one job at a time: a
                // command queued meanwhile goes before the next job. While
                // commands wait, one job a turn (the scan's step and the
                // controllers' polls take turns at going first), which gives
                // way to them as its yield says: the scan and the polls keep
                // moving whatever the callers do, at the cost of an attempt
                // (a probe) between two commands.
                m_nPeriodicJobs = 0;
                m_fScanFirst = !m_fScanFirst;
                if (m_fScanFirst)
                    _AutoScanTurn();
                _ControllersWork();
                if (!m_fScanFirst)
                    _AutoScanTurn();
            }
            else if (m_fConnectWanted)
            {
                uint32_t period = m_pApp->GetReconnectPeriod();
                if (period != BVT_NO_LIMIT)
                {
                    uint32_t elapsed = MsSince(m_tLastSend);
                    if (elapsed >= period)
                    {
                        m_fReconnectDue = true;
                        LowerPollTimeout(period);
                    }
                    else
                        LowerPollTimeout(period - elapsed);
                }
                if (m_fReconnectDue.load() && TryConnect())
                    continue;
            }

            if (m_fListChanged)
                ProcessListChanged();

            m_pEnv->Between(CEngineEnv::EStep::Idle);
            int n = _Poll(PollMsUntil(m_tWakeBy));
            if (n > 0)
                ProcessEvents();
        }
        catch (const std::exception& e)
        {
            HandleException(e);
        }
        catch (const SDeferred&)
        {
            // Every periodic job takes its own deferral back; one that got
            // this far is a fault of the worker, but no reason to end it.
            if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
                CBVTApp::LogMsg(BVT_LOG_ERROR, m_sLogContext.c_str(), "A deferred request was not taken back");
            LowerPollTimeout(0);
        }
    }
    OnExitThread();
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        m_fExited = true;
    }
    m_handlesCv.notify_all();
}

bool CConverterThread::CmdQueuedFor(uint32_t ctrId)
{
    std::lock_guard<std::mutex> lock(m_oMutex);
    return std::any_of(m_cmdQueue.begin(), m_cmdQueue.end(), [ctrId](const auto& cmd) {
        return cmd->m_pCtrOwner && cmd->m_pCtrOwner->GetCtrId() == ctrId && cmd->Status() == BVT_E_PENDING;
    });
}

bool CConverterThread::CmdsWaiting(Clock::time_point* heldUntil)
{
    const Clock::time_point now = Now();
    Clock::time_point held = Clock::time_point::max();
    std::lock_guard<std::mutex> lock(m_oMutex);
    const bool waiting = !m_cmdQueue.empty() && _NextRunnableLocked(now, &held) != nullptr;
    if (heldUntil)
        *heldUntil = std::min(*heldUntil, held);
    return waiting;
}

void CConverterThread::_ControllersWork()
{
    // Each device object reconnects and polls its controller and lowers the
    // poll time-out to its own next deadline. The turn starts after the
    // controller the last one ended before, so that commands coming one
    // after the other hold no controller's polls back for good. The ids are
    // taken first: a handle opened or closed during a poll changes the map.
    std::vector<uint32_t> ids;
    ids.reserve(m_controllers.size());
    for (const auto& entry : m_controllers)
        ids.push_back(entry.first);
    const size_t count = ids.size();
    for (size_t done = 0; done < count; ++done)
    {
        if (m_nConnectStatus != BVT_CONNECTED)
            return;
        if (!_PeriodicJobMayStart())
        {
            // The rest comes in the next turns.
            m_nNextWork += done;
            return;
        }
        auto it = m_controllers.find(ids[(m_nNextWork + done) % count]);
        if (it != m_controllers.end())
            it->second->OnWork();
    }
}

void CConverterThread::ProcessEvents()
{
    if (m_pollSet[0].revents & POLLIN)
    {
        resetEvent(m_pollSet[0].fd);
        LowerPollTimeout(0);
        if (m_fUpdateSearchH.load())
            UpdateSearchH();
        // Handles come and go while the worker waits on the line: linking
        // them needs no line.
        _ApplyHandles();
    }
    if (m_nPollCount == 2 && m_pPort && m_pollSet[1].revents)
    {
        short ev = m_pollSet[1].revents;
        m_pollSet[1].revents = 0;
        if (ev & POLLOUT)
        {
            m_pPort->ProcessSendEvent();
            _SetPollOut();
        }
        if (ev & POLLIN)
            _Receive(true);
        if (ev & (POLLHUP | POLLRDHUP))
            m_pPort->ProcessConnectionClosedEvent();
    }
}

void CConverterThread::_SetPollOut()
{
    if (m_nPollCount == 2 && m_pPort)
        m_pollSet[1].events = kPortEvents | (m_pPort->m_outBuf.empty() ? 0 : POLLOUT);
}

void CConverterThread::HandleException(const std::exception& e)
{
    bvt_status status = StatusOfException(e);
    m_nLastError = status;
    if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
        CBVTApp::LogMsgFmt(BVT_LOG_WARNING, m_sLogContext.c_str(), "%s (status %u)", CBVTApp::GetErrorText(status),
                           status);
    if (m_pCurrCmd)
    {
        m_pCurrCmd->Finish(status);
        StopCmd();
    }
    if (dynamic_cast<const CCvtPortException*>(&e))
    {
        try
        {
            Disconnect();
        }
        catch (const std::exception&)
        {
            // The port is gone either way; the loop must go on.
        }
    }
}

void CConverterThread::OnExitThread()
{
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        m_notifyCvtHandles.clear();
    }
    try
    {
        Disconnect();
    }
    catch (const std::exception&)
    {}
    // Nobody may stay blocked on a command this worker will never run.
    CancelQueuedCmds();
    CloseSearchHandle();
}

void CConverterThread::CancelQueuedCmds()
{
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(m_oMutex);
            if (m_cmdQueue.empty())
                return;
            m_pCurrCmd = m_cmdQueue.front().get();
        }
        m_pCurrCmd->Finish(BVT_E_ABORT);
        StopCmd();
    }
}

// ------------------------------------------------- the library's worker registry

namespace {

std::unique_ptr<CLibThread> MakeCvtThread(CBVTApp* app, const PortID& port)
{
    auto worker = std::make_unique<CConverterThread>(app, port);
    worker->Start();
    return worker;
}

}  // namespace

CConverterThread* CConverterThread::Attach(CBVTApp* app, const PortID& port)
{
    return static_cast<CConverterThread*>(app->AttachCvtThread(port, &MakeCvtThread));
}

CConverterThread* CConverterThread::Clone(CBVTApp* app, CConverterThread* worker)
{
    app->CloneCvtThread(worker);
    return worker;
}

void CConverterThread::Release(CBVTApp* app, CConverterThread* worker)
{
    app->DetachCvtThread(worker);
}
