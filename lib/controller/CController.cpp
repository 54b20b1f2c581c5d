#include "controller/CController.h"

#include <climits>
#include <cstdlib>
#include <ctime>

#include "controller/CBVTController.h"
#include "core/CBVTApp.h"
#include "core/CBVTException.h"
#include "core/Utils.h"
#include "link/CConverterAsyncCommand.h"
#include "link/CConverterThread.h"
#include "link/codecs/CtrId.h"
#include "ports/CCvtPortException.h"

CController::CController(CConverterThread* worker, uint32_t ctrId) : CBController(worker, ctrId) {}

CController::~CController() = default;

CConverterAsyncCommand& CController::Cmd() const
{
    return *m_pWorker->GetCurrCmd();
}

bool CController::IsBlocking() const
{
    return Cmd().IsBlocking();
}

uint16_t CController::VardekAddr() const
{
    return CCvtProto::VardekAddressFromCtrId(m_nCtrId);
}

bool CController::IsELock() const
{
    return CCvtProto::ELockFromModelCode(static_cast<uint8_t>(ModelCodeFromCtrId(m_nCtrId)));
}

void CController::_Notify(void (CBVTController::*notice)())
{
    // Every handle linked to this device is a CBVTController: the handle
    // made it. A copy of the list, since a callback may close a handle.
    for (CBCtrHandle* h : std::vector<CBCtrHandle*>(m_handles))
        (static_cast<CBVTController*>(h)->*notice)();
}

void CController::StopCmd()
{
    m_pWorker->StopCmd();
}

void CController::EndCmd(bvt_status status)
{
    Cmd().Finish(status);
    StopCmd();
}

void CController::DoProcessCurrCmd()
{
    // Every command that talks to the controller needs what connecting
    // learns (its network address, its capabilities): connect it first.
    // Firmware writing addresses the controller by serial number and must
    // reach one that sits in its bootloader, which a connect cannot.
    const uint32_t kind = Cmd().m_kind;
    // A command's exchanges with the controller stand for its polls' contact:
    // the polls come a period after the command ends, not in the moment
    // before the caller's next one, which a poll of a controller that has
    // stopped answering would hold for an attempt.
    struct SPollsAfter
    {
        CController& ctr;
        ~SPollsAfter() { ctr.m_tLastRtcPoll = ctr.m_tLastExtAskPoll = ctr.m_pWorker->Now(); }
    } pollsAfter{*this};
    if (kind >= CConverterAsyncCommand::kReadLines && kind < CConverterAsyncCommand::kCtrSetFirmware &&
        !ConnectForCmd())
        return;
    switch (kind)
    {
    case CConverterAsyncCommand::kCtrConnect: DoCtrConnect(); break;
    case CConverterAsyncCommand::kCtrDisconnect: DoCtrDisconnect(); break;
    case CConverterAsyncCommand::kReadLines: DoCtrReadLines(); break;
    case CConverterAsyncCommand::kReadLockTimes: DoCtrReadLockTimes(); break;
    case CConverterAsyncCommand::kWriteLockTimes: DoCtrWriteLockTimes(); break;
    case CConverterAsyncCommand::kReadApbTime: DoCtrReadApbTime(); break;
    case CConverterAsyncCommand::kWriteApbTime: DpCtrWriteApbTime(); break;
    case CConverterAsyncCommand::kReadTimeZones: DoCtrReadTimezones(); break;
    case CConverterAsyncCommand::kWriteTimeZones: DoCtrWriteTimezones(); break;
    case CConverterAsyncCommand::kReadModeTimeZones: DoCtrReadModeTimezones(); break;
    case CConverterAsyncCommand::kWriteModeTimeZones: DoCtrWriteModeTimezones(); break;
    case CConverterAsyncCommand::kReadKeys: DoCtrReadKeys(); break;
    case CConverterAsyncCommand::kWriteKeys: DoCtrWriteKeys(); break;
    case CConverterAsyncCommand::kEraseKeys: DoCtrEraseKeys(); break;
    case CConverterAsyncCommand::kEraseKeys2: DoCtrEraseKeys2(); break;
    case CConverterAsyncCommand::kReadKeyTopIdx: DoCtrReadKeyTopIdx(); break;
    case CConverterAsyncCommand::kReadEvents: DoCtrReadEvents(); break;
    case CConverterAsyncCommand::kWriteEventReadIdx: DoCtrWriteEventReadIdx(); break;
    case CConverterAsyncCommand::kReadRtcParams: DoCtrReadRtcParams(); break;
    case CConverterAsyncCommand::kReadExtAskParams: DoCtrReadExtAskParams(); break;
    case CConverterAsyncCommand::kSyncClock: DoCtrSyncClock(); break;
    case CConverterAsyncCommand::kSetEmergency: DoCtrEnableOldEmergency(); break;
    case CConverterAsyncCommand::kReadAntiCovid: DoCtrReadAntiCovid(); break;
    case CConverterAsyncCommand::kWriteAntiCovid: DoCtrWriteAntiCovid(); break;
    case CConverterAsyncCommand::kOpenDoor: DoCtrOpenDoor(); break;
    case CConverterAsyncCommand::kSetFireMode: DoCtrSetFireMode(); break;
    case CConverterAsyncCommand::kSetSecurityMode: DoCtrSetSecurityMode(); break;
    case CConverterAsyncCommand::kSetAlarmMode: DoCtrSetAlarmMode(); break;
    case CConverterAsyncCommand::kSetEcPower: DoCtrSetEcPower(); break;
    case CConverterAsyncCommand::kReadFireParams: DoCtrReadFireParams(); break;
    case CConverterAsyncCommand::kWriteFireParams: DoCtrWriteFireParams(); break;
    case CConverterAsyncCommand::kReadSecurityParams: DoCtrReadSecurityParams(); break;
    case CConverterAsyncCommand::kWriteSecurityParams: DoCtrWriteSecurityParams(); break;
    case CConverterAsyncCommand::kReadEcParams: DoCtrReadEcParams(); break;
    case CConverterAsyncCommand::kWriteCtrMode: DoCtrWriteCtrMode(); break;
    case CConverterAsyncCommand::kReadCtrMode: DoCtrReadCtrMode(); break;
    case CConverterAsyncCommand::kWriteCtrConfig: DoCtrWriteCtrConfig(); break;
    case CConverterAsyncCommand::kReadCtrConfig: DoCtrReadCtrConfig(); break;
    case CConverterAsyncCommand::kSetCtrAddress: DoCtrSetCtrAddress(); break;
    case CConverterAsyncCommand::kCtrSetFirmware: DoCtrSetFirmware(); break;
    default: EndCmd(BVT_E_NOTIMPL); break;
    }
}

// ------------------------------------------------------------ connection

void CController::SetConnectStatus(bvt_connection_status status)
{
    bvt_controller_model model;
    uint32_t version;
    {
        std::lock_guard<std::mutex> lock(m_pWorker->GetMutex());
        if (m_nConnectStatus == status)
            return;
        m_nConnectStatus = status;
        model = m_nModel;
        version = m_nVersion;
    }
    if (status == BVT_DISCONNECTED)
    {
        if (CBVTApp::IsLoggable(BVT_LOG_INFO))
            CBVTApp::LogMsg(BVT_LOG_INFO, m_sLogContext.c_str(), "Controller disconnected");
    }
    else if (status == BVT_CONNECTED)
    {
        if (CBVTApp::IsLoggable(BVT_LOG_INFO))
        {
            const char* name = (model >= 0 && static_cast<size_t>(model) < std::size(CBVTApp::kCtrModelNames))
                                   ? CBVTApp::kCtrModelNames[model]
                                   : "";
            CBVTApp::LogMsgFmt(BVT_LOG_INFO, m_sLogContext.c_str(), "Controller connected (%s s/n %d FW %s)", name,
                               SnFromCtrId(m_nCtrId), VersionToStr(version).c_str());
        }
    }
    _Notify(&CBVTController::CallConnectionChanged);
}

void CController::_SetCtrInfo(bvt_controller_model model, uint8_t address, uint32_t version, uint32_t bankSize,
                              bvt_pass_point_type passPoint, uint8_t lineCount, uint32_t mask, uint32_t flags)
{
    if (model == m_nModel && address == m_nAddress && version == m_nVersion && bankSize == m_nBankSize &&
        passPoint == m_nPassPoint && lineCount == m_nLineCount && mask == m_nFlagsMask && flags == m_nFlags)
        return;
    std::lock_guard<std::mutex> lock(m_pWorker->GetMutex());
    m_nModel = model;
    m_nAddress = address;
    m_nVersion = version;
    m_nBankSize = bankSize;
    m_nPassPoint = passPoint;
    m_nLineCount = lineCount;
    m_nFlagsMask = mask;
    m_nFlags = flags;
}

bool CController::TryConnect()
{
    bool connected = false;
    m_tLastConnect = m_pWorker->Now();
    CConverterThread* w = m_pWorker;
    // Connecting is reported once the attempt's first request goes: an
    // attempt put off before it asked anything reports nothing.
    const CConverterThread::CWhenSending reportConnecting(*w, [this] { SetConnectStatus(BVT_CONNECTING); });
    try
    {
        uint8_t code = 0, address = 0, lineCount = 0;
        uint32_t version = 0;
        bool bootloader = false;
        if (!w->TrySendGetCtrInfoByVardekAddr(VardekAddr(), IsELock(), code, address, version, lineCount, bootloader,
                                              w->GetAttemptsOption()))
        {
            // Nobody answered: the attempt is over, not still under way.
            SetConnectStatus(BVT_DISCONNECTED);
            return false;
        }
        CCvtProto::SCtrRWCmd rw = CCvtProto::RWCmdFromModelCode(code);
        m_nReadCmd = rw.read;
        m_nWriteCmd = rw.write;

        bvt_controller_model model = 0;
        uint32_t bankSize = 0, mask = 0, flags = 0;
        bvt_pass_point_type passPoint = 0;
        bool autoScan;
        {
            std::lock_guard<std::mutex> lock(w->GetMutex());
            autoScan = w->IsAutoScan();
        }
        bvt_controller_info known{};
        if (autoScan && w->FindCtrInfo(m_nCtrId, known))
        {
            model = known.model;
            bankSize = known.bank_size;
            passPoint = known.pass_point;
            flags = known.flags;
            mask = known.flags_mask;
        }
        else
        {
            bool answered;
            if (w->GetCvtMode() == BVT_CVT_MODE_ADVANCED)
            {
                uint8_t advCode = 0;
                int serial = 0;
                answered = w->TrySendAdvGetCtrInfo(address, advCode, serial, version, bankSize, passPoint, mask, flags);
            }
            else
            {
                mask = CCvtProto::kVersionReplyFlagsMask;
                answered = w->TrySendGetCtrVersion(address, w->GetTimeoutOption(), w->GetAttemptsOption(), bankSize,
                                                   flags, passPoint);
                if (answered)
                    CCvtProto::CorrectCtrFlags(code, version, mask, flags);
            }
            if (!answered)
            {
                SetConnectStatus(BVT_DISCONNECTED);
                return false;
            }
            model = CCvtProto::CtrModelFromCode(code, bankSize);
        }

        const uint8_t* extra = nullptr;
        if (w->TrySendCtrRead(address, rw, 0, CCvtProto::CtrMemType::Extra, 16, 16, extra))
            flags |= BVT_CTR_FLAG_EXTRA_AREA;
        mask |= BVT_CTR_FLAG_EXTRA_AREA;

        w->SetLastError(BVT_OK);
        _SetCtrInfo(model, address, version, bankSize, passPoint, lineCount, mask, flags);
        SetConnectStatus(BVT_CONNECTED);
        connected = true;
    }
    catch (const CCvtPortException&)
    {
        // The converter link is gone: the worker drops it.
        SetConnectStatus(BVT_DISCONNECTED);
        throw;
    }
    catch (const CBVTException& e)
    {
        w->SetLastError(e.m_status);
    }
    catch (const std::bad_alloc&)
    {
        w->SetLastError(BVT_E_OUTOFMEMORY);
    }
    catch (const std::exception&)
    {
        w->SetLastError(BVT_E_FAIL);
    }
    if (!connected)
    {
        SetConnectStatus(BVT_DISCONNECTED);
        return false;
    }
    // The first polls of the connection are polls: a failure of theirs may
    // end it as any poll's does, and a cancel of the command goes on to its
    // caller while the controller stays connected.
    uint32_t rtcPeriod, extAskPeriod;
    {
        std::lock_guard<std::mutex> lock(w->GetMutex());
        rtcPeriod = m_nRtcPollPeriod;
        extAskPeriod = m_nExtAskPollPeriod;
    }
    if (rtcPeriod != BVT_NO_LIMIT)
        CheckRtcParams();
    if (m_nConnectStatus == BVT_CONNECTED && extAskPeriod != BVT_NO_LIMIT && (m_nFlags & BVT_CTR_FLAG_FIRE_SECURITY))
        CheckExtAskParams();
    return m_nConnectStatus == BVT_CONNECTED;
}

bool CController::CheckConnect()
{
    if (!m_pWorker->CheckConnect())
        return false;
    if (m_nConnectStatus == BVT_CONNECTED)
        return true;
    return TryConnect();
}

void CController::Disconnect(bool notify)
{
    if (notify)
    {
        SetConnectStatus(BVT_DISCONNECTED);
        return;
    }
    std::lock_guard<std::mutex> lock(m_pWorker->GetMutex());
    m_nConnectStatus = BVT_DISCONNECTED;
}

bool CController::ConnectForCmd()
{
    if (CheckConnect())
        return true;
    bvt_status status = m_pWorker->GetLastError();
    if (Cmd().Status() == BVT_E_PENDING)
        Cmd().Finish(status != BVT_OK ? status : bvt_status(BVT_E_FAIL));
    StopCmd();
    return false;
}

void CController::DoCtrConnect()
{
    if (Cmd().m_input.reconnect)
        Disconnect();
    m_pWorker->SetLastError(BVT_OK);
    if (m_pWorker->CheckConnect())
        m_fKeepConnected = m_nConnectStatus == BVT_CONNECTED || TryConnect();
    EndCmd(m_pWorker->GetLastError());
}

void CController::DoCtrDisconnect()
{
    m_fKeepConnected = false;
    Disconnect();
    EndCmd(BVT_OK);
}

void CController::OnCtrAddressChanged(uint8_t address)
{
    {
        std::lock_guard<std::mutex> lock(m_pWorker->GetMutex());
        m_nAddress = address;
    }
    _Notify(&CBVTController::CallAddressChanged);
}

// ------------------------------------------------------------ periodic work

template <class Job>
void CController::_PeriodicJob(uint32_t period, Clock::time_point& last, CConverterThread::EYield yield, Job job)
{
    const uint32_t elapsed = m_pWorker->MsSince(last);
    if (elapsed < period)
    {
        m_pWorker->LowerPollTimeout(period - elapsed);
        return;
    }
    m_pWorker->LowerPollTimeout(period);
    const Clock::time_point previous = last;
    // Put off (or given way to a command): the job is due again as soon as
    // it may go.
    if (!m_pWorker->RunPeriodic(yield, job, m_nCtrId))
    {
        last = previous;
        return;
    }
    // A controller that left a poll unanswered is not polled again until
    // that request's bound: a switched-off controller would otherwise keep
    // the line for its polls' time-outs (its commands still go at once).
    if (m_pWorker->GetLastError() == BVT_E_REQUEST_TIMEOUT)
        m_tPollsHeldUntil = m_pWorker->LastSend() + std::chrono::milliseconds(uint64_t{m_pWorker->GetTimeoutOption()} *
                                                                              CReplyBook::kBoundTimeouts);
}

void CController::OnWork()
{
    uint32_t rtcPeriod, extAskPeriod;
    {
        std::lock_guard<std::mutex> lock(m_pWorker->GetMutex());
        rtcPeriod = m_nRtcPollPeriod;
        extAskPeriod = m_nExtAskPollPeriod;
    }
    // Once a job has sent, it runs to its end, except that a poll asks no
    // more once a command waits (its silence is no news).
    using Yield = CConverterThread::EYield;
    // A controller left alone after it stopped answering is not polled either.
    const Clock::time_point now = m_pWorker->Now();
    const Clock::time_point held = std::max(m_tHeldUntil, m_tPollsHeldUntil);
    if (held > now)
    {
        m_pWorker->LowerPollTimeout(
            static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(held - now).count()));
        return;
    }
    // Its commands stand for its polls (they come a period after a command):
    // while one waits, the controller is asked for that, not polled first.
    if (m_pWorker->CmdQueuedFor(m_nCtrId))
        return;
    if (m_nConnectStatus != BVT_CONNECTED)
    {
        if (m_fKeepConnected)
            _PeriodicJob(kConnectPeriod, m_tLastConnect, Yield::Never, [this] { TryConnect(); });
        return;
    }
    if (rtcPeriod != BVT_NO_LIMIT)
        _PeriodicJob(rtcPeriod, m_tLastRtcPoll, Yield::AfterAttempt, [this] { CheckRtcParams(); });
    if (m_nConnectStatus == BVT_CONNECTED && extAskPeriod != BVT_NO_LIMIT && (m_nFlags & BVT_CTR_FLAG_FIRE_SECURITY))
        _PeriodicJob(extAskPeriod, m_tLastExtAskPoll, Yield::AfterAttempt, [this] { CheckExtAskParams(); });
}

time_t CController::PcNow()
{
    return time(nullptr);
}

bool CController::GetPcTime(bvt_controller_time* out)
{
    time_t now = s_pfnPcNow.load()();
    struct tm tm;
    if (now == static_cast<time_t>(-1) || !localtime_r(&now, &tm))
        return false;
    out->year = static_cast<uint16_t>(tm.tm_year + 1900);
    out->month = static_cast<uint8_t>(tm.tm_mon + 1);
    out->day_of_week = static_cast<uint8_t>(tm.tm_wday);
    out->day = static_cast<uint8_t>(tm.tm_mday);
    out->hour = static_cast<uint8_t>(tm.tm_hour);
    out->minute = static_cast<uint8_t>(tm.tm_min);
    out->second = static_cast<uint8_t>(tm.tm_sec);
    return true;
}

int64_t CController::ClockDifference(const bvt_controller_time& t)
{
    if (t.year <= 1969 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
        t.second > 59)
        return INT64_MAX;
    struct tm tm = {};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;  // the computer's rules decide daylight saving
    time_t ctr = mktime(&tm);
    if (ctr == static_cast<time_t>(-1))
        return INT64_MAX;
    return static_cast<int64_t>(ctr) - static_cast<int64_t>(s_pfnPcNow.load()());
}

template <class Fn>
void CController::_Poll(Fn poll)
{
    try
    {
        poll();
    }
    catch (const CCvtPortException&)
    {
        // The converter link is gone as well: the worker drops it.
        Disconnect();
        throw;
    }
    catch (const CBVTException& e)
    {
        // A cancelled command or a stopping worker is no failure of the
        // controller's: it goes on to the caller.
        if (e.m_status == BVT_E_ABORT)
            throw;
        // Silence is no news; any other failure ends the connection.
        if (!IsNoAnswer(e.m_status))
            Disconnect();
    }
    catch (const std::exception&)
    {
        Disconnect();
    }
}

void CController::CheckRtcParams()
{
    m_tLastRtcPoll = m_pWorker->Now();
    CConverterThread* w = m_pWorker;
    _Poll([&] {
        bvt_controller_time pc{};
        uint16_t currentYear = s_pfnGetPcTime.load()(&pc) ? pc.year : 0;
        bvt_controller_time ctr{};
        bool stop = false, emergency = false;
        uint16_t writePtr = 0, readPtr = 0;
        bvt_key_number lastKey{};
        if (!w->TrySendReadRtcParameters(m_nAddress, RWCmds(), m_nFlags, currentYear, ctr, stop, writePtr, readPtr,
                                         lastKey, (m_nFlags & BVT_CTR_FLAG_EMERGENCY) ? &emergency : nullptr))
            return;

        int64_t difference = ClockDifference(ctr);
        bool outOfSync = difference == INT64_MAX ||
                         static_cast<uint64_t>(std::llabs(difference)) > w->GetApp()->m_clockTolerance.load();
        bool autoSync;
        {
            std::lock_guard<std::mutex> lock(w->GetMutex());
            autoSync = m_fAutoSyncClock;
        }
        // Without a readable local time there is nothing right to write.
        if (outOfSync && autoSync && s_pfnGetPcTime.load()(&pc))
        {
            w->SendWriteClock(m_nAddress, RWCmds(), pc, false);
            outOfSync = false;
            difference = 0;
        }
        if (outOfSync != m_fRtcOutOfSync)
        {
            m_fRtcOutOfSync = outOfSync;
            if (outOfSync)
                _Notify(&CBVTController::CallClockOutOfSync);
        }

        bvt_rtc_params rtc{};
        rtc.clock_difference = difference;
        rtc.event_write_index = CCvtProto::EvAddrToIdxDef(writePtr, -1);
        rtc.event_read_index = CCvtProto::EvAddrToIdxDef(readPtr, -1);
        rtc.last_key = lastKey;
        rtc.emergency_open = emergency ? 1 : 0;
        // A clock that moves on by a second between polls is no news; the
        // last key number alone is not either.
        bool drift = m_rtc.clock_difference == INT64_MAX || difference == INT64_MAX
                         ? m_rtc.clock_difference != difference
                         : std::llabs(difference - m_rtc.clock_difference) >= 2;
        if (!drift && rtc.event_write_index == m_rtc.event_write_index &&
            rtc.event_read_index == m_rtc.event_read_index && rtc.emergency_open == m_rtc.emergency_open)
            return;
        {
            std::lock_guard<std::mutex> lock(w->GetMutex());
            m_rtc = rtc;
        }
        _Notify(&CBVTController::CallRtcChanged);
    });
}

void CController::CheckExtAskParams()
{
    m_tLastExtAskPoll = m_pWorker->Now();
    _Poll([&] {
        bvt_extask_params ext{};
        if (!m_pWorker->TrySendExtAsk(m_nAddress, ext.mode, ext.byte1, ext.supply_voltage, ext.temperature,
                                      ext.battery_voltage, ext.state))
            return;
        if (ext.mode == m_extAsk.mode && ext.byte1 == m_extAsk.byte1 && ext.supply_voltage == m_extAsk.supply_voltage &&
            ext.temperature == m_extAsk.temperature && ext.battery_voltage == m_extAsk.battery_voltage &&
            ext.state == m_extAsk.state)
            return;
        {
            std::lock_guard<std::mutex> lock(m_pWorker->GetMutex());
            m_extAsk = ext;
        }
        _Notify(&CBVTController::CallExtAskChanged);
    });
}
