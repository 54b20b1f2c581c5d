#include <cstdint>

#include "controller/CBVTController.h"

namespace {

using Kind = CConverterAsyncCommand::CmdKind;

}  // namespace

// A blocking caller's image stays where it is: the caller waits until the
// worker is done with it.
bvt_status CBVTController::SetFirmware(const void* image, size_t size)
{
    if (!image || size == 0)
        return BVT_E_INVALIDARG;
    return ExecBlockCmd2(Kind::kCtrSetFirmware, [image, size](CConverterAsyncCommand& cmd) {
        cmd.m_params[0] = size;
        cmd.m_callerArgs[0] = const_cast<void*>(image);
    });
}

bvt_status CBVTController::Begin_SetFirmware(const void* image, size_t size, void** command)
{
    if (!image || size == 0)
        return BVT_E_INVALIDARG;
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd2(
        Kind::kCtrSetFirmware,
        [image, size](CConverterAsyncCommand& cmd) {
            const auto* bytes = static_cast<const uint8_t*>(image);
            cmd.m_data.assign(bytes, bytes + size);
            cmd.m_params[0] = size;
        },
        command);
}
