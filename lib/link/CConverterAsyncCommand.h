#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CAsyncCommand.h"

class CBVTApp;
class CBVTConverter;
class CBCtrHandle;
class CConverterThread;

// One operation of a converter or controller handle, queued on the port's
// converter worker. Blocking callers carry their thread id so the worker can
// wake them; asynchronous commands carry an empty id and are handed to the
// caller as a command handle.
class CConverterAsyncCommand : public CAsyncCommand
{
public:
    // What a command does: the one list the handles fill commands by and the
    // worker and the controller's device object dispatch on. Converter
    // commands use kinds 0 to 9, controller commands 10 to 49.
    enum CmdKind : uint32_t
    {
        kUpdateHandles = 0,
        kConnect = 1,
        kDisconnect = 2,
        kUpdateAutoScan = 3,
        kScan = 4,
        kSetFirmware = 9,

        kCtrConnect = 10,
        kCtrDisconnect = 11,
        kReadLines = 12,
        kReadLockTimes = 13,
        kWriteLockTimes = 14,
        kReadApbTime = 15,
        kWriteApbTime = 16,
        kReadTimeZones = 17,
        kWriteTimeZones = 18,
        kReadModeTimeZones = 19,
        kWriteModeTimeZones = 20,
        kReadKeys = 21,
        kWriteKeys = 22,
        kEraseKeys = 23,
        kEraseKeys2 = 24,
        kReadKeyTopIdx = 25,
        kReadEvents = 26,
        kWriteEventReadIdx = 27,
        kReadRtcParams = 28,
        kReadExtAskParams = 29,
        kSyncClock = 30,
        kSetEmergency = 31,
        kReadAntiCovid = 32,
        kWriteAntiCovid = 33,
        kOpenDoor = 34,
        kSetFireMode = 35,
        kSetSecurityMode = 36,
        kSetAlarmMode = 37,
        kSetEcPower = 38,
        kReadFireParams = 39,
        kWriteFireParams = 40,
        kReadSecurityParams = 41,
        kWriteSecurityParams = 42,
        kReadEcParams = 43,
        kWriteCtrMode = 44,
        kReadCtrMode = 45,
        kWriteCtrConfig = 46,
        kReadCtrConfig = 47,
        kSetCtrAddress = 48,
        kCtrSetFirmware = 49,

        kFirstCtrCmd = kCtrConnect,
        kLastCtrCmd = kCtrSetFirmware
    };

    static constexpr size_t kParamCount = 5;
    static constexpr size_t kCallerArgCount = 4;

    CConverterAsyncCommand(CBVTApp* app, CBVTConverter* cvtOwner, CBCtrHandle* ctrOwner, uint32_t kind,
                           std::thread::id callerThread);
    virtual ~CConverterAsyncCommand();

    // The two command paths of converter and controller handles: make a
    // command of `kind` for one owner (the other null), let `fill` write its
    // slots, queue it on `worker`; then wait for it (14 on the worker's own
    // thread) or hand it out through `command` (5 when null).
    using FillFn = std::function<void(CConverterAsyncCommand&)>;
    static bvt_status ExecOnWorker(CBVTApp* app, CConverterThread* worker, CBVTConverter* cvtOwner,
                                   CBCtrHandle* ctrOwner, uint32_t kind, const FillFn& fill);
    static bvt_status StartOnWorker(CBVTApp* app, CConverterThread* worker, CBVTConverter* cvtOwner,
                                    CBCtrHandle* ctrOwner, uint32_t kind, const FillFn& fill, void** command);

    // The command behind an end_ call: 7 for another kind of handle, 9 for a
    // command of another operation, 2 while it has not ended (the worker may
    // still be storing its results).
    static bvt_status GetEnded(void* handle, uint32_t kind, CConverterAsyncCommand*& cmd);

    // Guards the results asynchronous commands keep for their end_ functions.
    // The worker stores a result only while the command is still pending
    // (StoreWhilePending), and an end_ function reads only after the command
    // has ended, both under this lock: once a caller has seen a command end
    // (cancelled included), nothing it hands out changes any more. A lock of
    // its own, not the worker's, because a command outlives the handle that
    // made it; taken with no other lock held.
    static std::mutex& ResultMutex();
    // Runs store() under ResultMutex() if the command is still pending;
    // false when it has ended (nothing stored).
    template <class Store>
    bool StoreWhilePending(Store&& store)
    {
        std::lock_guard<std::mutex> lock(ResultMutex());
        if (Status() != BVT_E_PENDING)
            return false;
        store();
        return true;
    }

    CBVTConverter* const m_pCvtOwner;
    CBCtrHandle* const m_pCtrOwner;
    const uint32_t m_kind;
    // The values a command is filled with, and the counts and values an
    // asynchronous command keeps for its end_ function.
    uint64_t m_params[kParamCount] = {};
    // A blocking command's addresses in its caller's memory, in the order of
    // the flat function's arguments: the variables and buffers the worker
    // writes its results into before the command ends, and the inputs it
    // reads while the caller waits. They stay pointers from the caller's
    // thread to the worker; an asynchronous command has none.
    void* m_callerArgs[kCallerArgCount] = {};

    // The caller's argument `i` as a T (null when the caller passed none).
    template <class T>
    T* CallerArg(size_t i) const
    {
        return static_cast<T*>(m_callerArgs[i]);
    }
    std::vector<uint8_t> m_data;
    std::string m_text;
};
