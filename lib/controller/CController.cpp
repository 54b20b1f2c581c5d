#include "controller/CController.h"

#include "core/CBVTException.h"
#include "link/CConverterAsyncCommand.h"
#include "link/CConverterThread.h"
#include "link/CtrId.h"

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
    using Handler = void (CController::*)();
    static const Handler kHandlers[] = {
        &CController::DoCtrConnect,            // 10
        &CController::DoCtrDisconnect,
        &CController::DoCtrReadLines,
        &CController::DoCtrReadLockTimes,
        &CController::DoCtrWriteLockTimes,
        &CController::DoCtrReadApbTime,        // 15
        &CController::DpCtrWriteApbTime,
        &CController::DoCtrReadTimezones,
        &CController::DoCtrWriteTimezones,
        &CController::DoCtrReadModeTimezones,
        &CController::DoCtrWriteModeTimezones, // 20
        &CController::DoCtrReadKeys,
        &CController::DoCtrWriteKeys,
        &CController::DoCtrEraseKeys,
        &CController::DoCtrEraseKeys2,
        &CController::DoCtrReadKeyTopIdx,      // 25
        &CController::DoCtrReadEvents,
        &CController::DoCtrWriteEventReadIdx,
        &CController::DoCtrReadRtcParams,
        &CController::DoCtrReadExtAskParams,
        &CController::DoCtrSyncClock,          // 30
        &CController::DoCtrEnableOldEmergency,
        &CController::DoCtrReadAntiCovid,
        &CController::DoCtrWriteAntiCovid,
        &CController::DoCtrOpenDoor,
        &CController::DoCtrSetFireMode,        // 35
        &CController::DoCtrSetSecurityMode,
        &CController::DoCtrSetAlarmMode,
        &CController::DoCtrSetEcPower,
        &CController::DoCtrReadFireParams,
        &CController::DoCtrWriteFireParams,    // 40
        &CController::DoCtrReadSecurityParams,
        &CController::DoCtrWriteSecurityParams,
        &CController::DoCtrReadEcParams,
        &CController::DoCtrWriteCtrMode,
        &CController::DoCtrReadCtrMode,        // 45
        &CController::DoCtrWriteCtrConfig,
        &CController::DoCtrReadCtrConfig,
        &CController::DoCtrSetCtrAddress,
        &CController::DoCtrSetFirmware,        // 49
    };
    static_assert(std::size(kHandlers) == CConverterAsyncCommand::kLastCtrCmd -
                                              CConverterAsyncCommand::kFirstCtrCmd + 1);
    uint32_t kind = Cmd().m_kind;
    if (kind < CConverterAsyncCommand::kFirstCtrCmd || kind > CConverterAsyncCommand::kLastCtrCmd)
    {
        EndCmd(BVT_E_NOTIMPL);
        return;
    }
    (this->*kHandlers[kind - CConverterAsyncCommand::kFirstCtrCmd])();
}

// ------------------------------------------------------------ connection
// (connection, polling and notices are filled in with the device object)

void CController::DoCtrConnect() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrDisconnect() { EndCmd(BVT_E_NOTIMPL); }
void CController::OnCtrAddressChanged(uint8_t address) { m_nAddress = address; }
void CController::OnWork() {}
