#include "controller/CController.h"

#include <cstdint>

#include "link/CConverterAsyncCommand.h"
#include "link/CConverterThread.h"

// Kind 49. The image is the caller's memory (caller argument 0, size in slot 0) while a
// blocking caller waits, else the command's own copy.
void CController::DoCtrSetFirmware()
{
    CConverterAsyncCommand& cmd = Cmd();
    const uint8_t* image;
    size_t length;
    if (IsBlocking())
    {
        image = cmd.CallerArg<const uint8_t>(0);
        length = static_cast<size_t>(cmd.m_params[0]);
    }
    else
    {
        image = cmd.m_data.data();
        length = cmd.m_data.size();
    }
    // The bootloader's information line text stays empty.
    const bool ok = m_pWorker->_SetFirmware(m_nCtrId, image, length, "");
    EndCmd(ok ? static_cast<bvt_status>(BVT_OK) : m_pWorker->GetLastError());
}
