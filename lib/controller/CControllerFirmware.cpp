#include "controller/CController.h"

#include <cstdint>

#include "link/CConverterAsyncCommand.h"
#include "link/CConverterThread.h"

// Kind 49. The image is the caller's memory (slot 5, size in slot 0) while a
// blocking caller waits, else the command's own copy.
void CController::DoCtrSetFirmware()
{
    CConverterAsyncCommand& cmd = Cmd();
    const uint8_t* image;
    size_t length;
    if (IsBlocking())
    {
        image = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(cmd.m_params[5]));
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
