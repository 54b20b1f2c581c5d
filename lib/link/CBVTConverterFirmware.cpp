// The converter handle's firmware functions: command kind 9 on the port's worker.
#include <cstdint>

#include "core/CBVTApp.h"
#include "link/CBVTConverter.h"

bvt_status CBVTConverter::SetFirmware(const void* image, size_t size)
{
    if (!image || size == 0)
        return BVT_E_INVALIDARG;
    // The caller waits, so its buffer stays valid while the worker reads it.
    return ExecBlockCmd2(CConverterAsyncCommand::kSetFirmware, [image, size](CConverterAsyncCommand& c) {
        c.m_callerArgs[0] = const_cast<void*>(image);
        c.m_params[0] = static_cast<uint64_t>(size);
    });
}

bvt_status CBVTConverter::Begin_SetFirmware(const void* image, size_t size, void** command)
{
    if (!image || size == 0)
        return BVT_E_INVALIDARG;
    // The command keeps its own copy: the caller's buffer is free on return.
    return StartSyncCmd2(
        CConverterAsyncCommand::kSetFirmware,
        [image, size](CConverterAsyncCommand& c) {
            const auto* p = static_cast<const uint8_t*>(image);
            c.m_data.assign(p, p + size);
        },
        command);
}
