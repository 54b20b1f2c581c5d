#include "controller/CController.h"

// Placeholders until these commands are built: they end with status 4.
void CController::DoCtrReadLines() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrReadLockTimes() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrWriteLockTimes() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrReadApbTime() { EndCmd(BVT_E_NOTIMPL); }
void CController::DpCtrWriteApbTime() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrReadTimezones() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrWriteTimezones() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrReadModeTimezones() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrWriteModeTimezones() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrReadRtcParams() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrReadExtAskParams() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrSyncClock() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrEnableOldEmergency() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrReadAntiCovid() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrWriteAntiCovid() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrOpenDoor() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrSetFireMode() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrSetSecurityMode() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrSetAlarmMode() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrSetEcPower() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrReadFireParams() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrWriteFireParams() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrReadSecurityParams() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrWriteSecurityParams() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrReadEcParams() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrWriteCtrMode() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrReadCtrMode() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrWriteCtrConfig() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrReadCtrConfig() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrSetCtrAddress() { EndCmd(BVT_E_NOTIMPL); }
