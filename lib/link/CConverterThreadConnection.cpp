// The converter worker's link: opening the port it borrows, telling the
// converter's model and mode (switching it to Normal mode when asked), and
// the connection status its handles hear of.
#include "link/CConverterThread.h"

#include <functional>

#include "core/CBVTApp.h"
#include "core/CBVTException.h"
#include "core/Utils.h"
#include "discovery/CSearchAsyncCommand.h"
#include "discovery/MaskPortName.h"
#include "link/codecs/CAdvancedProto.h"
#include "link/CBVTConverter.h"
#include "link/codecs/CPelsoProto.h"
#include "link/codecs/CVoskProto.h"
#include "ports/CCvtComPort.h"
#include "ports/CCvtTcpPort.h"
#include "discovery/CBVTSearch.h"
#include "link/codecs/CvtInfo.h"

namespace {

// Normal-mode range scan over serial numbers 0 to 32767 on channel 32: any
// converter in Normal mode with a controller behind it makes the line answer.
const uint8_t kNormalProbe[12] = {0xFA, 0x20, 0x00, 0x00, 0xFC, 0x00, 0x00, 0xFF, 0x03, 0x7F, 0x7C, 0xF5};
// The Normal-mode probe goes out at most kProbeCount times, and each try waits kProbeWait ms for
// any byte. kProbeWait is also the bound of the probe's unawaited exchange. kSwitchToNormalDelay
// is the pause in ms before the switch-to-Normal request on IP ports.
constexpr int kProbeCount = 6;
constexpr uint32_t kProbeWait = 60;
constexpr uint32_t kSwitchToNormalDelay = 333;

}  // namespace

// ---------------------------------------------------------------- connection

bool CConverterThread::CheckConnect()
{
    // A port whose own check fails or throws is closed first. The link then reads as disconnected,
    // and TryConnect below opens it again within the same call.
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
    // Disconnecting twice is harmless: a worker that is already disconnected neither closes the
    // port nor notifies its handles again.
    if (m_nConnectStatus == BVT_DISCONNECTED)
        return;
    ClosePort();
    SetConnectStatus(BVT_DISCONNECTED);
    // A disconnect leaves no error behind: m_nLastError reads BVT_OK until the next failed request
    // or connection attempt.
    m_nLastError = BVT_OK;
}

void CConverterThread::SetConnectStatus(bvt_connection_status status)
{
    SCvtDesc desc;
    {
        std::lock_guard<std::mutex> lock(m_oMutex);
        // The new status and the copy of the descriptor are taken under one lock, so the log line
        // sees the descriptor of that moment. A repeated status returns here, so handles hear only
        // of real changes.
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
            // Only model values 0 to 15 index kCvtModelNames; any other value logs an empty name.
            const char* name = (desc.model >= 0 && desc.model < 16) ? CBVTApp::kCvtModelNames[desc.model] : "";
            CBVTApp::LogMsgFmt(BVT_LOG_INFO, m_sLogContext.c_str(), "Converter connected (%s s/n %d FW %s)", name,
                               desc.serial, VersionToStr(desc.version).c_str());
        }
    }
    // Handles are told after the lock is released, never while m_oMutex is held.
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
    // Every call clears the due reconnect, including one that finds the link already up.
    m_fReconnectDue = false;
    if (m_nConnectStatus == BVT_CONNECTED)
        return true;

    bvt_status error = BVT_OK;
    // DoProcessCmds compares m_tLastSend before and after a command. Setting it here makes a
    // command that tried to connect take its turn, even if the attempt fails.
    m_tLastSend = Now();
    // A connection attempt is never put off: it holds the port it borrowed.
    CUnitScope connecting(*this, false, EYield::Never);
    SetConnectStatus(BVT_CONNECTING);
    try
    {
        // The options are read together under m_oMutex, so one attempt uses one consistent set.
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
        // The book stays: replies of the old link may still be on the wire
        // (a serial line, or a client-mode connection the discovery thread
        // kept), and each is owed until its own bound.
        m_pProto.reset();

        SCvtDesc desc;
        // desc starts as the configured model in Normal mode. Models 1 to 3 keep that mode; other
        // models get mode and details from identification.
        desc.model = static_cast<bvt_converter_model>(model);
        desc.mode = BVT_CVT_MODE_NORMAL;
        // Trace: model 2 goes to _SetUpFixedModel (Pelso at 256000) and skips the probe. Model 1
        // gets Vosk at the configured baud, keeps Normal mode and is probed.
        if (model >= 1 && model <= 3)
            _SetUpFixedModel(model, baud, twoStopBits);
        else
            _IdentifyConverter(desc, opened, baud, switchToNormal, twoStopBits);

        // Pelso converters (models 2 and 3) do not speak the Normal envelope,
        // so they get no Normal-mode probe.
        if (desc.mode == BVT_CVT_MODE_NORMAL && model != 2 && model != 3)
            _ProbeNormalLine();

        _SetConverterInfo(desc);
        SetConnectStatus(BVT_CONNECTED);
    }
    catch (const std::exception& e)
    {
        // Every std::exception, port errors included, becomes a status here. _ConnectFailed then
        // closes the port and reports the link disconnected.
        error = StatusOfException(e);
    }

    if (error != BVT_OK)
        _ConnectFailed(error);
    // m_nLastError ends as this attempt's result. It is BVT_OK on success, whatever the
    // identification or the probe left there.
    m_nLastError = error;
    return m_nConnectStatus == BVT_CONNECTED;
}

void CConverterThread::_SetUpFixedModel(uint32_t model, uint32_t baud, bool twoStopBits)
{
    if (model == 1)
    {
        m_pProto = std::make_unique<CVoskProto>();
        m_pPort->SetConfig(baud, twoStopBits);
    }
    else
    {
        auto proto = std::make_unique<CPelsoProto>();
        // Pelso speed is fixed by model: 256000 for model 2, 115200 for model 3. The codec is then
        // told the speed the port actually took.
        m_pPort->SetConfig(model == 2 ? 256000 : 115200, twoStopBits);
        proto->SetSpeed(m_pPort->m_baud);
        m_pProto = std::move(proto);
    }
    m_pPort->m_logHex = true;
}

void CConverterThread::_IdentifyConverter(SCvtDesc& desc, const SCvtDesc& opened, uint32_t baud, bool switchToNormal,
                                          bool twoStopBits)
{
    const bvt_converter_model model = desc.model;
    // Identification always runs at kCvtBaud. The configured baud is applied only if the converter
    // ends in Normal mode (see below).
    m_pPort->SetConfig(kCvtBaud, twoStopBits);
    // When a model is configured and the opener knew the serial number, the opener's info is taken
    // and no info request is sent. The configured model still overrides the reported one.
    if (model != 0 && opened.serial != -1)
    {
        desc = opened;
        desc.model = model;
    }
    else
    {
        // Hex logging is off while the info request is exchanged, and back on right after.
        m_pPort->m_logHex = false;
        if (!TrySendGetInfo(desc))
            ThrowBVTException(m_nLastError.load());
    }
    m_pPort->m_logHex = true;

    // The switch happens only on IP ports. The request is sent unawaited, and desc is marked
    // Normal without any confirmation from the converter.
    if (switchToNormal && desc.mode == BVT_CVT_MODE_ADVANCED &&
        (m_portId.m_type == BVT_PORT_IP_SERVER || m_portId.m_type == BVT_PORT_IP_CLIENT))
    {
        _Wait(static_cast<int>(kSwitchToNormalDelay));
        _SendUnawaited(kCvtSetNormalRequest, kCvtSetNormalRequestSize, GetTimeoutOption());
        desc.mode = BVT_CVT_MODE_NORMAL;
    }
    if (desc.mode == BVT_CVT_MODE_ADVANCED)
    {
        m_pProto = std::make_unique<CAdvancedProto>();
        // The converter keeps its own list of controllers: read it as part
        // of connecting.
        _ScanKeepingLink(true);
    }
    else
    {
        m_pProto = std::make_unique<CVoskProto>();
        m_pPort->SetConfig(baud, twoStopBits);
    }
}

void CConverterThread::_ProbeNormalLine()
{
    // Any byte counts as an answer: it only shows the line is awake.
    std::function<bool(std::vector<uint8_t>&)> anyByte = [](std::vector<uint8_t>&) { return true; };
    // Its answer is no one's business: it only wakes the line.
    CExchange ex(CExchange::Kind::Unawaited, {}, kProbeWait);
    CExchangeScope scope(*this, ex);
    _Gate(ex, false);
    // With kProbeCount 6 and kProbeWait 60, silence costs at most six sends and about 360 ms of
    // waiting. The first answer clears the port buffer and ends the loop.
    for (int i = 0; i < kProbeCount; ++i)
    {
        _PutOnLine(ex, kNormalProbe, sizeof(kNormalProbe), GetTimeoutOption());
        if (ReceivePort(anyByte, kProbeWait))
        {
            m_pPort->Clear();
            break;
        }
    }
    // A probe nobody answered is no failure: the error it left is cleared.
    m_nLastError = BVT_OK;
}

void CConverterThread::_ConnectFailed(bvt_status error)
{
    try
    {
        // Errors while closing are swallowed, so the attempt's own error is the one logged and
        // returned.
        ClosePort();
    }
    catch (const std::exception&)
    {}
    // The status changes only while it still reads BVT_CONNECTING.
    if (m_nConnectStatus == BVT_CONNECTING)
        SetConnectStatus(BVT_DISCONNECTED);
    if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
        CBVTApp::LogMsgFmt(BVT_LOG_WARNING, m_sLogContext.c_str(), "Connection attempt failed: %s",
                           CBVTApp::GetErrorText(error));
}

void CConverterThread::OpenPort(SCvtDesc& desc)
{
    bvt_converter_info info{};
    // A port supplied by the environment comes first, and then the discovery thread is not asked.
    if (std::unique_ptr<CCvtPort> own = m_pEnv->OpenPort(info))
    {
        m_pPort = std::move(own);
        _PortOpened(desc, info);
        return;
    }
    OpenSearchHandle();
    // A port object is created only if none exists; an existing one is reused and attached to the
    // new descriptor.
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
    // The discovery thread opens the port. The worker waits in _Wait(-1) until the command leaves
    // pending or the worker is told to stop.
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
        // On a stop or any exception, the open command is cancelled before the error goes on.
        openCmd->Cancel();
        throw;
    }

    int fd = -1;
    BVTCheck(CSearchAsyncCommand::End_OpenPort(openCmd.get(), &fd, &info));
    BVTCheck(openCmd->Status());
    openCmd.Release();

    m_pPort->Attach(fd);
    _PortOpened(desc, info);
}

void CConverterThread::_PortOpened(SCvtDesc& desc, const bvt_converter_info& info)
{
    // Poll slot 1 watches the port, and a count of 2 includes it. Both the failure path below and
    // ClosePort set them back to 1 and -1.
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
        // A configured, nonzero model overrides the model the opener reported.
        if (model != 0)
            desc.model = static_cast<bvt_converter_model>(model);
        _SetConverterInfo(desc);
    }
    catch (...)
    {
        // If storing the info throws, the poll set and the port are undone, so no half-open port
        // stays.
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
    // A descriptor the discovery thread opened goes back to it, and is detached from the port
    // object before that object is destroyed.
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
