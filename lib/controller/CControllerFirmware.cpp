#include "controller/CController.h"

// Placeholders until these commands are built: they end with status 4.
void CController::DoCtrSetFirmware() { EndCmd(BVT_E_NOTIMPL); }
