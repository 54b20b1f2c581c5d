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
    switch (Cmd().m_kind)
    {
    case 10: DoCtrConnect(); break;
    case 11: DoCtrDisconnect(); break;
    case 12: DoCtrReadLines(); break;
    case 13: DoCtrReadLockTimes(); break;
    case 14: DoCtrWriteLockTimes(); break;
    case 15: DoCtrReadApbTime(); break;
    case 16: DpCtrWriteApbTime(); break;
    case 17: DoCtrReadTimezones(); break;
    case 18: DoCtrWriteTimezones(); break;
    case 19: DoCtrReadModeTimezones(); break;
    case 20: DoCtrWriteModeTimezones(); break;
    case 21: DoCtrReadKeys(); break;
    case 22: DoCtrWriteKeys(); break;
    case 23: DoCtrEraseKeys(); break;
    case 24: DoCtrEraseKeys2(); break;
    case 25: DoCtrReadKeyTopIdx(); break;
    case 26: DoCtrReadEvents(); break;
    case 27: DoCtrWriteEventReadIdx(); break;
    case 28: DoCtrReadRtcParams(); break;
    case 29: DoCtrReadExtAskParams(); break;
    case 30: DoCtrSyncClock(); break;
    case 31: DoCtrEnableOldEmergency(); break;
    case 32: DoCtrReadAntiCovid(); break;
    case 33: DoCtrWriteAntiCovid(); break;
    case 34: DoCtrOpenDoor(); break;
    case 35: DoCtrSetFireMode(); break;
    case 36: DoCtrSetSecurityMode(); break;
    case 37: DoCtrSetAlarmMode(); break;
    case 38: DoCtrSetEcPower(); break;
    case 39: DoCtrReadFireParams(); break;
    case 40: DoCtrWriteFireParams(); break;
    case 41: DoCtrReadSecurityParams(); break;
    case 42: DoCtrWriteSecurityParams(); break;
    case 43: DoCtrReadEcParams(); break;
    case 44: DoCtrWriteCtrMode(); break;
    case 45: DoCtrReadCtrMode(); break;
    case 46: DoCtrWriteCtrConfig(); break;
    case 47: DoCtrReadCtrConfig(); break;
    case 48: DoCtrSetCtrAddress(); break;
    case 49: DoCtrSetFirmware(); break;
    default: EndCmd(BVT_E_NOTIMPL); break;
    }
}

// ------------------------------------------------------------ connection
// (connection, polling and notices are filled in with the device object)

void CController::DoCtrConnect() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrDisconnect() { EndCmd(BVT_E_NOTIMPL); }
void CController::OnCtrAddressChanged(uint8_t address) { m_nAddress = address; }
void CController::OnWork() {}
