#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/CAsyncCommand.h"

class CBVTApp;
class CBVTConverter;
class CBVTController;

// One operation of a converter or controller handle, queued on the port's
// converter worker. Blocking callers carry their thread id so the worker can
// wake them; asynchronous commands carry an empty id and are handed to the
// caller as a command handle.
class CConverterAsyncCommand : public CAsyncCommand
{
public:
    enum CmdKind : uint32_t
    {
        kUpdateHandles = 0,
        kConnect = 1,
        kDisconnect = 2,
        kUpdateAutoScan = 3,
        kScan = 4,
        kSetFirmware = 9,
        // Controller commands use kinds 10 to 49.
        kFirstCtrCmd = 10,
        kLastCtrCmd = 49
    };

    static constexpr size_t kParamCount = 9;

    CConverterAsyncCommand(CBVTApp* app, CBVTConverter* cvtOwner, CBVTController* ctrOwner,
                           uint32_t kind, std::thread::id callerThread);
    virtual ~CConverterAsyncCommand();

    CBVTConverter* const m_pCvtOwner;
    CBVTController* const m_pCtrOwner;
    const uint32_t m_kind;
    uint64_t m_params[kParamCount] = {};
    std::vector<uint8_t> m_data;
    std::string m_text;
};
