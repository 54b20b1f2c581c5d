#include "link/CConverterThread.h"

#include "link/CBController.h"
#include "link/CBCtrHandle.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <new>

#include "core/CBVTApp.h"
#include "core/CBVTException.h"
#include "core/Utils.h"
#include "core/WakeEvent.h"
#include "discovery/CBVTSearch.h"
#include "discovery/CSearchAsyncCommand.h"
#include "discovery/CSearchThread.h"
#include "discovery/MaskPortName.h"
#include "link/codecs/CAdvancedProto.h"
#include "link/CBVTConverter.h"
#include "link/codecs/CPelsoProto.h"
#include "link/codecs/CVoskProto.h"
#include "link/codecs/CvtInfo.h"
#include "ports/CCvtComPort.h"
#include "ports/CCvtPort.h"
#include "ports/CCvtPortException.h"
#include "ports/CCvtTcpPort.h"

namespace {

// Normal-mode range scan over serial numbers 0 to 32767 on channel 32: any
// converter in Normal mode with a controller behind it makes the line answer.
const uint8_t kNormalProbe[12] = {0xFA, 0x20, 0x00, 0x00, 0xFC, 0x00,
                                  0x00, 0xFF, 0x03, 0x7F, 0x7C, 0xF5};
constexpr int kProbeCount = 6;
constexpr uint32_t kProbeWait = 60;
constexpr uint32_t kSwitchToNormalDelay = 333;

constexpr short kPortEvents = POLLIN | POLLRDHUP;

}  // namespace

CConverterThread::CConverterThread(CBVTApp* app, const PortID& port)
    : m_pApp(app), m_portId(port)
{
    char buf[513];
    // The context is logged with every entry of this port: a converter
    // server's access code in the port name must not reach the log.
    int n = snprintf(buf, sizeof(buf), "Cvt %s", MaskPortName(port.m_type, port.m_name).c_str());
    m_sLogContext.assign(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
    m_pollSet[0] = {-1, POLLIN, 0};
    m_pollSet[1] = {-1, kPortEvents, 0};
    m_tLastSend = m_tLastScan = Clock::now();
}

CConverterThread::~CConverterThread()
{
    Stop();
    m_pSearch.Release();
    m_pPort.reset();
    m_pProto.reset();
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

void CConverterThread::AddCvtHandle(CBVTConverter* handle)
{
    std::lock_guard<std::mutex> lock(m_oMutex);
    m_cvtHandles.push_back(handle);
}

void CConverterThread::AddCtrHandle(CBCtrHandle* handle)
{
    std::lock_guard<std::mutex> lock(m_oMutex);
    m_ctrHandles.push_back(handle);
}

// Takes a handle off its list and cancels its queued commands, which then end
// with 6 on the worker's next turn instead of running for a closed handle.
template <class Handle, class OwnerOf>
static bool RemoveHandleLocked(std::vector<Handle*>& handles, Handle* handle,
                               std::deque<CRefPtr<CConverterAsyncCommand>>& queue, OwnerOf ownerOf)
{
    auto it = std::find(handles.begin(), handles.end(), handle);
    if (it == handles.end())
        return false;
    bool cancelled = false;
    for (auto& cmd : queue)
        if (ownerOf(*cmd) == handle)
        {
            cmd->Cancel();
            cancelled = true;
        }
    handles.erase(it);
    return cancelled;
}

void CConverterThread::RemoveCvtHandle(CBVTConverter* handle)
{
    bool cancelled;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        cancelled = RemoveHandleLocked(m_cvtHandles, handle, m_cmdQueue,
                                       [](const CConverterAsyncCommand& c) { return c.m_pCvtOwner; });
    }
    if (cancelled)
        UpdateThread();
}

void CConverterThread::RemoveCtrHandle(CBCtrHandle* handle)
{
    bool cancelled;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        cancelled = RemoveHandleLocked(m_ctrHandles, handle, m_cmdQueue,
                                       [](const CConverterAsyncCommand& c) { return c.m_pCtrOwner; });
    }
    if (cancelled)
        UpdateThread();
}

void CConverterThread::StartCmd(CRefPtr<CConverterAsyncCommand>& cmd)
{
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

// ------------------------------------------------------------------ the loop

void CConverterThread::Execute()
{
    while (m_fRunning.load())
    {
        try
        {
            m_nPollTimeout = 0xFFFFFFFF;
            bool haveCmds;
            {
                std::lock_guard<std::mutex> lock(m_oMutex);
                haveCmds = !m_cmdQueue.empty();
            }
            if (haveCmds)
                DoProcessCmds();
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
                _AutoScanTurn();
                // Each device object reconnects and polls its controller and
                // lowers the poll time-out to its own next deadline.
                for (auto& entry : m_controllers)
                {
                    if (m_nConnectStatus != BVT_CONNECTED)
                        break;
                    entry.second->OnWork();
                }
            }
            else if (m_fConnectWanted)
            {
                uint32_t period = m_pApp->GetReconnectPeriod();
                if (period != 0xFFFFFFFF)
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

            int n = poll(m_pollSet, m_nPollCount, ToPollTimeout(m_nPollTimeout));
            if (n > 0)
                ProcessEvents();
        }
        catch (const std::exception& e)
        {
            HandleException(e);
        }
    }
    OnExitThread();
}

void CConverterThread::ProcessEvents()
{
    if (m_pollSet[0].revents & POLLIN)
    {
        resetEvent(m_pollSet[0].fd);
        m_nPollTimeout = 0;
        if (m_fUpdateSearchH.load())
            UpdateSearchH();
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
            m_pPort->ProcessReceiveEvent();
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
        CBVTApp::LogMsgFmt(BVT_LOG_WARNING, m_sLogContext.c_str(), "%s (status %u)",
                           CBVTApp::GetErrorText(status), status);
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
    {
    }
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

// ------------------------------------------------------------------ commands

void CConverterThread::DoProcessCmds()
{
    for (;;)
    {
        CConverterAsyncCommand* cmd;
        {
            std::lock_guard<std::mutex> lock(m_oMutex);
            if (m_cmdQueue.empty())
                return;
            cmd = m_cmdQueue.front().get();
            m_pCurrCmd = cmd;
        }
        try
        {
            if (cmd->Status() != BVT_E_PENDING)
            {
                StopCmd();
                continue;
            }
            if (cmd->m_kind > CConverterAsyncCommand::kUpdateAutoScan &&
                m_nConnectStatus != BVT_CONNECTED)
            {
                if (!TryConnect())
                {
                    cmd->Finish(m_nLastError.load());
                    StopCmd();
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
    CRefPtr<CConverterAsyncCommand> cmd;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        if (!m_pCurrCmd)
            return;
        auto it = std::find_if(m_cmdQueue.begin(), m_cmdQueue.end(),
                               [this](const CRefPtr<CConverterAsyncCommand>& c) {
                                   return c.get() == m_pCurrCmd;
                               });
        if (it != m_cmdQueue.end())
        {
            cmd = std::move(*it);
            m_cmdQueue.erase(it);
        }
        m_pCurrCmd = nullptr;
    }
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
                   (m_cmdQueue[pos].get() == remembered ||
                    m_cmdQueue[pos]->Status() == BVT_E_PENDING))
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
    bool reconnect = m_pCurrCmd->m_params[0] != 0;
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

// ---------------------------------------------------------------- connection

bool CConverterThread::CheckConnect()
{
    if (m_pPort)
    {
        bool ok;
        try
        {
            ok = m_pPort->CheckConnect();
        }
        catch (const std::exception&)
        {
            ok = false;
        }
        if (!ok)
            Disconnect();
    }
    if (m_nConnectStatus == BVT_CONNECTED)
        return true;
    return TryConnect();
}

void CConverterThread::Disconnect()
{
    if (m_nConnectStatus == BVT_DISCONNECTED)
        return;
    ClosePort();
    SetConnectStatus(BVT_DISCONNECTED);
    m_nLastError = BVT_OK;
}

void CConverterThread::SetConnectStatus(bvt_connection_status status)
{
    SCvtDesc desc;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        if (m_nConnectStatus == status)
            return;
        m_nConnectStatus = status;
        desc = m_desc;
    }
    if (status == BVT_DISCONNECTED)
    {
        if (CBVTApp::IsLoggable(BVT_LOG_INFO))
            CBVTApp::LogMsg(BVT_LOG_INFO, m_sLogContext.c_str(), "Converter disconnected");
    }
    else if (status == BVT_CONNECTED)
    {
        if (CBVTApp::IsLoggable(BVT_LOG_INFO))
        {
            const char* name = (desc.model >= 0 && desc.model < 16)
                                   ? CBVTApp::kCvtModelNames[desc.model]
                                   : "";
            CBVTApp::LogMsgFmt(BVT_LOG_INFO, m_sLogContext.c_str(),
                               "Converter connected (%s s/n %d FW %s)", name, desc.serial,
                               VersionToStr(desc.version).c_str());
        }
    }
    for (CBVTConverter* h : m_notifyCvtHandles)
        h->CallConnectionChanged();
}

void CConverterThread::ProcessListChanged()
{
    m_fListChanged = false;
    for (CBVTConverter* h : m_notifyCvtHandles)
        h->CallCtrListChanged();
}

void CConverterThread::_SetConverterInfo(const SCvtDesc& desc)
{
    std::lock_guard<std::mutex> lock(m_oMutex);
    m_desc = desc;
}

bool CConverterThread::TryConnect()
{
    m_fReconnectDue = false;
    if (m_nConnectStatus == BVT_CONNECTED)
        return true;

    bvt_status error = BVT_OK;
    m_tLastSend = Clock::now();
    SetConnectStatus(BVT_CONNECTING);
    try
    {
        bool twoStopBits = m_pApp->GetTwoStopBits();
        uint32_t model, baud;
        bool switchToNormal;
        {
            std::lock_guard<std::mutex> lock(m_oMutex);
            model = m_nModelOpt;
            baud = m_nBaudRate;
            switchToNormal = m_fSwitchToNormal;
        }

        SCvtDesc opened;
        OpenPort(opened);
        m_pProto.reset();

        SCvtDesc desc;
        desc.model = static_cast<bvt_converter_model>(model);
        desc.mode = BVT_CVT_MODE_NORMAL;

        if (model == 1)
        {
            m_pProto = std::make_unique<CVoskProto>();
            m_pPort->SetConfig(baud, twoStopBits);
            m_pPort->m_logHex = true;
        }
        else if (model == 2 || model == 3)
        {
            auto proto = std::make_unique<CPelsoProto>();
            m_pPort->SetConfig(model == 2 ? 256000 : 115200, twoStopBits);
            proto->SetSpeed(m_pPort->m_baud);
            m_pProto = std::move(proto);
            m_pPort->m_logHex = true;
        }
        else
        {
            m_pPort->SetConfig(kCvtBaud, twoStopBits);
            if (model != 0 && opened.serial != -1)
            {
                desc = opened;
                desc.model = static_cast<bvt_converter_model>(model);
            }
            else
            {
                m_pPort->m_logHex = false;
                if (!TrySendGetInfo(desc))
                    ThrowBVTException(m_nLastError.load());
            }
            m_pPort->m_logHex = true;

            if (switchToNormal && desc.mode == BVT_CVT_MODE_ADVANCED &&
                (m_portId.m_type == BVT_PORT_IP_SERVER || m_portId.m_type == BVT_PORT_IP_CLIENT))
            {
                _Wait(static_cast<int>(kSwitchToNormalDelay));
                SendPort(kCvtSetNormalRequest, kCvtSetNormalRequestSize, GetTimeoutOption());
                desc.mode = BVT_CVT_MODE_NORMAL;
            }
            if (desc.mode == BVT_CVT_MODE_ADVANCED)
            {
                m_pProto = std::make_unique<CAdvancedProto>();
                // The converter keeps its own list of controllers: read it
                // as part of connecting.
                _AdvScanOnConnect();
            }
            else
            {
                m_pProto = std::make_unique<CVoskProto>();
                m_pPort->SetConfig(baud, twoStopBits);
            }
        }

        // Pelso converters (models 2 and 3) do not speak the Normal envelope,
        // so they get no Normal-mode probe.
        if (desc.mode == BVT_CVT_MODE_NORMAL && model != 2 && model != 3)
        {
            for (int i = 0; i < kProbeCount; ++i)
            {
                SendPort(kNormalProbe, sizeof(kNormalProbe), GetTimeoutOption());
                if (ReceivePort([](std::vector<uint8_t>&) { return true; }, kProbeWait))
                {
                    m_pPort->Clear();
                    break;
                }
            }
            m_nLastError = BVT_OK;
        }

        _SetConverterInfo(desc);
        SetConnectStatus(BVT_CONNECTED);
    }
    catch (const std::exception& e)
    {
        error = StatusOfException(e);
    }

    if (error != BVT_OK)
    {
        try
        {
            ClosePort();
        }
        catch (const std::exception&)
        {
        }
        if (m_nConnectStatus == BVT_CONNECTING)
            SetConnectStatus(BVT_DISCONNECTED);
        if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
            CBVTApp::LogMsgFmt(BVT_LOG_WARNING, m_sLogContext.c_str(),
                               "Connection attempt failed: %s", CBVTApp::GetErrorText(error));
    }
    m_nLastError = error;
    return m_nConnectStatus == BVT_CONNECTED;
}

void CConverterThread::OpenPort(SCvtDesc& desc)
{
    OpenSearchHandle();
    if (!m_pPort)
    {
        if (m_portId.m_type == BVT_PORT_SERIAL)
            m_pPort = std::make_unique<CCvtComPort>();
        else
            m_pPort = std::make_unique<CCvtTcpPort>();
        // The port's name is its traffic log's context only.
        m_pPort->m_name = MaskPortName(m_portId.m_type, m_portId.m_name);
    }

    void* cmdHandle = nullptr;
    BVTCheck(m_pSearch->Begin_OpenPort(m_portId.m_type, m_portId.m_name.c_str(), &cmdHandle));
    // The command handle is ours until closed, whatever happens below.
    CRefPtr<CSearchAsyncCommand> openCmd;
    openCmd.Attach(static_cast<CSearchAsyncCommand*>(static_cast<CBVTHandle*>(cmdHandle)));

    try
    {
        while (m_fRunning.load() && openCmd->Status() == BVT_E_PENDING)
            _Wait(-1);
        if (!m_fRunning.load())
            ThrowBVTException(BVT_E_ABORT);
    }
    catch (...)
    {
        openCmd->Cancel();
        throw;
    }

    int fd = -1;
    bvt_converter_info info{};
    BVTCheck(CSearchAsyncCommand::End_OpenPort(openCmd.get(), &fd, &info));
    BVTCheck(openCmd->Status());
    openCmd.Release();

    m_pPort->Attach(fd);
    m_pollSet[1].fd = m_pPort->m_fd;
    m_pollSet[1].events = kPortEvents;
    m_pollSet[1].revents = 0;
    m_nPollCount = 2;

    desc.model = info.model;
    desc.serial = info.serial_number;
    desc.version = info.firmware_version;
    desc.buildTime = info.build_time;
    desc.mode = info.mode;
    desc.extra = info.info_value;
    try
    {
        uint32_t model;
        {
            std::lock_guard<std::mutex> lock(m_oMutex);
            model = m_nModelOpt;
        }
        if (model != 0)
            desc.model = static_cast<bvt_converter_model>(model);
        _SetConverterInfo(desc);
    }
    catch (...)
    {
        m_nPollCount = 1;
        m_pollSet[1].fd = -1;
        m_pPort.reset();
        throw;
    }
}

void CConverterThread::ClosePort()
{
    if (!m_pPort)
        return;
    m_nPollCount = 1;
    m_pollSet[1].fd = -1;
    if (m_pSearch && m_pPort->m_fd != -1)
    {
        int fd = m_pPort->m_fd;
        // The discovery thread takes the descriptor over (it keeps a
        // client-mode connection for the next open) whatever the result.
        m_pSearch->ClosePort(m_portId.m_type, m_portId.m_name.c_str(), fd);
        m_pPort->Detach();
    }
    m_pPort.reset();
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        CBVTApp::LogMsg(BVT_LOG_DEBUG, m_sLogContext.c_str(), "Port is closed");
}

// ------------------------------------------------------------------- waiting

void CConverterThread::_CheckAbort()
{
    if (!m_fRunning.load())
        ThrowBVTException(BVT_E_ABORT);
    // A command cancelled while it waits (its handle is being closed, or the
    // caller cancelled it) stops here instead of running to its time-out,
    // unless its exchanges must end whole.
    if (!m_bWholeExchanges && m_pCurrCmd && m_pCurrCmd->Status() == BVT_E_ABORT)
        ThrowBVTException(BVT_E_ABORT);
}

void CConverterThread::_Wait(int timeoutMs)
{
    _CheckAbort();
    if (timeoutMs == -1)
    {
        if (poll(m_pollSet, m_nPollCount, -1) > 0)
            ProcessEvents();
        _CheckAbort();
        return;
    }
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        Clock::time_point now = Clock::now();
        if (now >= until)
            return;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (poll(m_pollSet, m_nPollCount, static_cast<int>(left)) > 0)
            ProcessEvents();
        _CheckAbort();
    }
}

void CConverterThread::SendPort(const void* data, size_t size, uint32_t timeout)
{
    m_pPort->Send(data, size);
    m_tLastSend = Clock::now();
    _SetPollOut();
    while (m_fRunning.load())
    {
        if (m_pPort->m_outBuf.empty())
            return;
        uint32_t elapsed = MsSince(m_tLastSend);
        if (timeout != 0xFFFFFFFF && elapsed >= timeout)
            ThrowBVTException(BVT_E_REQUEST_TIMEOUT);
        int n = poll(m_pollSet, m_nPollCount,
                     timeout == 0xFFFFFFFF ? -1 : ToPollTimeout(timeout - elapsed));
        if (n > 0)
            ProcessEvents();
        _CheckAbort();
    }
    ThrowBVTException(BVT_E_ABORT);
}

template <class Pred>
bool CConverterThread::ReceivePort(Pred pred, uint32_t timeout, const Clock::time_point* from)
{
    while (m_fRunning.load())
    {
        if (!m_pPort->m_inBuf.empty() && pred(m_pPort->m_inBuf))
            return true;
        uint32_t elapsed = MsSince(from ? *from : m_tLastSend);
        if (timeout != 0xFFFFFFFF && elapsed >= timeout)
        {
            m_nLastError = BVT_E_REQUEST_TIMEOUT;
            return false;
        }
        int n = poll(m_pollSet, m_nPollCount,
                     timeout == 0xFFFFFFFF ? -1 : ToPollTimeout(timeout - elapsed));
        if (n > 0)
            ProcessEvents();
        _CheckAbort();
    }
    ThrowBVTException(BVT_E_ABORT);
}

// The worker's other source files (the controller requests, firmware writing)
// wait with predicates of this one type, since the template is defined here.
template bool CConverterThread::ReceivePort(std::function<bool(std::vector<uint8_t>&)>, uint32_t,
                                            const Clock::time_point*);

void CConverterThread::_DropLateInput()
{
    // A reply that came after its request timed out must not pass for the
    // reply to the next request: take in what has arrived and drop it.
    m_pPort->Receive();
    if (m_pPort->m_inBuf.empty())
        return;
    if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
        CBVTApp::LogMsgFmt(BVT_LOG_WARNING, m_sLogContext.c_str(), "Dropped %u late bytes: %s",
                           static_cast<unsigned>(m_pPort->m_inBuf.size()),
                           CBVTApp::EncodeLogData(m_pPort->m_inBuf.data(),
                                                  m_pPort->m_inBuf.size(), m_pPort->m_logHex));
    m_pPort->m_inBuf.clear();
}

bool CConverterThread::SendRequest()
{
    return SendRequest(GetTimeoutOption(), GetAttemptsOption(), true);
}

bool CConverterThread::SendRequest(uint32_t timeout, uint32_t attempts, bool matchExpected)
{
    CCvtProto* proto = m_pProto.get();
    if (!proto || !m_pPort)
        ThrowBVTException(BVT_E_CONNECTION_LOST);
    const std::vector<uint8_t>& frame = proto->GetSendBuf();
    for (uint32_t i = 0; i < attempts; ++i)
    {
        _DropLateInput();
        SendPort(frame.data(), frame.size(), timeout);
        if (ReceivePort([proto, matchExpected](std::vector<uint8_t>& in) {
                return proto->GrabPack(in, matchExpected);
            },
                        timeout))
        {
            m_nLastError = proto->GetStatus();
            return m_nLastError.load() == BVT_OK;
        }
        m_nLastError = BVT_E_REQUEST_TIMEOUT;
        m_pPort->Clear();
    }
    return false;
}

bool CConverterThread::ReceiveFrame(const std::function<bool(std::vector<uint8_t>&)>& accept,
                                    uint32_t timeout)
{
    if (!m_pProto || !m_pPort)
        ThrowBVTException(BVT_E_CONNECTION_LOST);
    const Clock::time_point from = Clock::now();
    return ReceivePort(accept, timeout, &from);
}

bool CConverterThread::TrySendGetInfo(SCvtDesc& desc)
{
    uint32_t timeout = GetTimeoutOption();
    uint32_t attempts = GetAttemptsOption();
    bool replied = false;
    for (uint32_t i = 0; i < attempts; ++i)
    {
        _DropLateInput();
        SendPort(kCvtInfoRequest, kCvtInfoRequestSize, timeout);
        if (ReceivePort([](std::vector<uint8_t>& in) { return Cvt_CheckGetInfoResp(in); },
                        timeout))
        {
            replied = true;
            std::string text = GetAsString(m_pPort->m_inBuf);
            m_pPort->m_inBuf.clear();
            bvt_converter_model model = 0;
            int serial = -1;
            uint32_t version = 0;
            long buildTime = 0;
            bvt_converter_mode mode = 0;
            long extra = -1;
            if (Cvt_ParseInfo(text.c_str(), model, serial, version, buildTime, mode, extra))
            {
                desc.model = model;
                desc.serial = serial;
                desc.version = version;
                desc.buildTime = buildTime;
                desc.mode = mode;
                desc.extra = extra;
                m_nLastError = BVT_OK;
                return true;
            }
            if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
                CBVTApp::LogMsg(BVT_LOG_WARNING, m_sLogContext.c_str(),
                                "Converter identification not recognized");
        }
        m_pPort->Clear();
    }
    // Complete replies that never parse are a converter we do not understand,
    // not a silent one.
    m_nLastError = replied ? BVT_E_BAD_RESPONSE : BVT_E_REQUEST_TIMEOUT;
    return false;
}

// ------------------------------------------------------ internal search handle

void CConverterThread::OpenSearchHandle()
{
    if (m_pSearch)
        return;
    void* handle = nullptr;
    BVTCheck(CBVTSearch::Open(m_pApp, false, &handle));
    CRefPtr<CBVTSearch> search;
    search.Attach(static_cast<CBVTSearch*>(static_cast<CBVTHandle*>(handle)));
    BVTCheck(search->SetMessageCallback(&CConverterThread::search_callback, this));
    m_pSearch = std::move(search);
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        CBVTApp::LogMsg(BVT_LOG_DEBUG, m_sLogContext.c_str(), "The search descriptor is open");
}

void CConverterThread::CloseSearchHandle()
{
    if (!m_pSearch)
        return;
    m_pSearch.Release();
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        CBVTApp::LogMsg(BVT_LOG_DEBUG, m_sLogContext.c_str(), "The search descriptor is closed");
}

void CConverterThread::UpdateSearchH()
{
    m_fUpdateSearchH = false;
    bool wanted = m_portId.m_type == BVT_PORT_IP_CLIENT ||
                  (m_fConnectWanted && CSearchThread::UserHandles(m_pApp) > 0);
    if (wanted && !m_pSearch)
        OpenSearchHandle();
    else if (!wanted && m_pSearch)
        CloseSearchHandle();
}

void CConverterThread::search_callback(bvt_search_msg msg, const void* data, void* user)
{
    auto* self = static_cast<CConverterThread*>(user);
    if (msg == 0)
        self->UpdateThread();
    else if (msg == 1 && data)
    {
        auto* info = static_cast<const bvt_converter_info*>(data);
        if (info->port_type == self->m_portId.m_type && info->port_name &&
            self->m_portId.m_name == info->port_name)
        {
            self->m_fReconnectDue = true;
            self->UpdateThread();
        }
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
