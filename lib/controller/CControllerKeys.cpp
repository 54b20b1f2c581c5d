#include "controller/CController.h"

// Placeholders until these commands are built: they end with status 4.
void CController::DoCtrReadKeys() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrWriteKeys() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrEraseKeys() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrEraseKeys2() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrReadKeyTopIdx() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrReadEvents() { EndCmd(BVT_E_NOTIMPL); }
void CController::DoCtrWriteEventReadIdx() { EndCmd(BVT_E_NOTIMPL); }
