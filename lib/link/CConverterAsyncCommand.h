#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CAsyncCommand.h"
#include "core/WakeEvent.h"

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

    static constexpr size_t kCallerArgCount = 4;

    // A run of cells or records: keys and time zones of a bank, cells from
    // `first` on; events and mode time zones leave the bank at 0.
    struct Range
    {
        uint8_t bank = 0;
        uint64_t first = 0;
        uint64_t count = 0;
    };
    struct LockTimes
    {
        uint8_t bank = 0;
        uint16_t open = 0;
        uint16_t openControl = 0;
        uint16_t closeControl = 0;
        bool wide = false;
    };
    struct ApbTime
    {
        bool on = false;
        uint16_t minutes = 0;
    };
    struct FireParams
    {
        uint8_t flags = 0;
        uint8_t temperature = 0;
    };
    struct SecurityParams
    {
        uint8_t flags = 0;
        uint8_t sirenTime = 0;
    };

    // The values a handle fills a command with before it is queued; the
    // worker only reads them. Each kind uses the fields that name it and
    // leaves the others at their defaults.
    struct Input
    {
        bool reconnect = false;  // kConnect, kCtrConnect: drop the connection first
        bool resetScan = false;  // kScan: forget the controllers found so far
        bool forceScan = false;  // kScan: scan again even after a finished scan
        // kReadKeys, kWriteKeys, kEraseKeys, kEraseKeys2 (bank, count of
        // listed cells), kReadKeyTopIdx (bank), kReadTimeZones,
        // kWriteTimeZones, kReadModeTimeZones, kWriteModeTimeZones and
        // kReadEvents (first, count).
        Range range;
        bool selectedOnly = false;     // kWriteKeys: only the keys marked selected
        uint64_t eventReadIndex = 0;   // kWriteEventReadIdx
        LockTimes lockTimes;           // kWriteLockTimes; kReadLockTimes (bank)
        ApbTime apb;                   // kWriteApbTime
        bool on = false;               // kSetEmergency, kSetFireMode to kSetEcPower; kOpenDoor: the exit side
        FireParams fire;               // kWriteFireParams
        SecurityParams security;       // kWriteSecurityParams
        bvt_controller_mode mode = 0;  // kWriteCtrMode
        uint8_t address = 0;           // kSetCtrAddress
        // kSetFirmware, kCtrSetFirmware, kWriteCtrConfig: the size of a
        // blocking caller's image (an asynchronous command's copy is m_data).
        uint64_t imageSize = 0;
    };

    // What an asynchronous command keeps for its end_ function; the worker
    // stores it under ResultMutex() (StoreWhilePending).
    struct Result
    {
        uint64_t done = 0;             // keys, events, time zones: items read, written or erased so far
        int64_t keyTopIndex = 0;       // kReadKeyTopIdx
        uint8_t bytes[4] = {};         // fire, security and power parameters: the end_ function's outputs in order
        bvt_controller_mode mode = 0;  // kReadCtrMode
        uint8_t modeFlags = 0;         // kReadCtrMode
    };

    CConverterAsyncCommand(CBVTApp* app, CBVTConverter* cvtOwner, CBCtrHandle* ctrOwner, uint32_t kind,
                           std::thread::id callerThread);
    virtual ~CConverterAsyncCommand();

    // A pending command ends with 6 at once, and its worker is woken so that
    // a command that has put nothing on the line ends now, not at the
    // worker's next wake for something else.
    bvt_status Cancel() override;
    // The worker's wake, for Cancel; set before the command is queued.
    std::shared_ptr<CWakeLink> m_pWake;
    // Set when a piece the command writes to a controller goes on the line,
    // until the worker lets go of the command: a cancelled command finishes
    // that piece, and what it counts as written is final only then (GetEnded
    // says 2 until then). A read's results are final at its cancel.
    std::atomic<bool> m_bWriting{false};

    // The two command paths of converter and controller handles: make a
    // command of `kind` for one owner (the other null), let `fill` write its
    // input and caller arguments, queue it on `worker`; then wait for it (14
    // on the worker's own thread) or hand it out through `command` (5 when
    // null).
    using FillFn = std::function<void(CConverterAsyncCommand&)>;
    static bvt_status ExecOnWorker(CBVTApp* app, CConverterThread* worker, CBVTConverter* cvtOwner,
                                   CBCtrHandle* ctrOwner, uint32_t kind, const FillFn& fill);
    static bvt_status StartOnWorker(CBVTApp* app, CConverterThread* worker, CBVTConverter* cvtOwner,
                                    CBCtrHandle* ctrOwner, uint32_t kind, const FillFn& fill, void** command);

    // The command behind an end_ call: 7 for another kind of handle, 9 for a
    // command of another operation, 2 while it has not ended, or while a
    // cancelled one still finishes the piece it writes (m_bWriting).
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
    // The handle that issued it, whichever kind.
    const void* Owner() const
    {
        return m_pCtrOwner ? static_cast<const void*>(m_pCtrOwner) : static_cast<const void*>(m_pCvtOwner);
    }
    const uint32_t m_kind;
    Input m_input;
    Result m_result;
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
