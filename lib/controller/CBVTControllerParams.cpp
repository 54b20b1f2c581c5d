// Controller handle: lock times, time zones, clock, switches, parameters,
// mode, configuration image and network address (command kinds 12-20, 28-48).
//
// The methods check their arguments, then fill the command's input through a
// small function object (blocking forms pass the caller's result pointers as
// the command's caller arguments, asynchronous reads get their result vector sized here, and
// asynchronous writes copy the caller's data so it is free again at once).
// The static End_ methods read what an ended asynchronous command holds.
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "controller/CBVTController.h"
#include "controller/CController.h"
#include "controller/CallerArgs.h"
#include "core/CBVTApp.h"
#include "core/CallerBuffer.h"
#include "link/CConverterThread.h"

namespace {

using Kind = CConverterAsyncCommand::CmdKind;

// The number of time zones per bank; RangeFits bounds first + count by it.
constexpr size_t kTimeZones = 7;
// The number of mode time zones; these have no bank.
constexpr size_t kModeTimeZones = 2;
// A byte count: Begin_WriteAntiCovid copies this many bytes, and End_ReadAntiCovid copies this
// many bytes into each of its two outputs.
constexpr size_t kAntiCovidTableSize = 16;

// first + count within `limit` items, without wrapping around.
bool RangeFits(size_t first, size_t count, size_t limit)
{
    // first is tested before the subtraction, so limit - first never wraps. With limit 7, first 5
    // and count 2 pass (2 <= 2), first 5 and count 3 fail, and first 8 fails on the first test.
    // count 0 passes here, so callers that refuse it test it separately.
    return first <= limit && count <= limit - first;
}

uint16_t GetLE16(const uint8_t* p)
{
    // Low byte first: the bytes {0x34, 0x12} give 0x1234.
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t GetLE32(const uint8_t* p)
{
    // Each byte is widened to uint32_t before shifting, so the shift by 24 works on an unsigned
    // value and not on a promoted int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

template <class T>
void PutIf(T* out, T value)
{
    // Null outputs are skipped, which lets end_ functions take optional outputs.
    if (out)
        *out = value;
}

// end_ calls take the command with the result lock held, so that a command
// seen as ended gets no more results.

// Copies a fixed-size record an ended command keeps; zeros when it failed.
template <class T>
void ReadRecord(const CConverterAsyncCommand& cmd, T& out)
{
    // The output is cleared first, so a failed command or a short buffer leaves all zeros rather
    // than stale or partial data.
    out = T{};
    if (cmd.Status() == BVT_OK && cmd.m_data.size() >= sizeof(T))
        std::memcpy(&out, cmd.m_data.data(), sizeof(T));
}

using ResultLock = std::lock_guard<std::mutex>;

// end_ of the operations with byte results: the kept bytes in order into
// the caller's variables (any may be null); zeros when the command failed.
bvt_status EndBytes(void* command, uint32_t kind, std::initializer_list<uint8_t*> outs)
{
    // The lock is taken before GetEnded, so the command cannot change between the check and the
    // reads below.
    ResultLock lock(CConverterAsyncCommand::ResultMutex());
    CConverterAsyncCommand* cmd;
    if (bvt_status st = CConverterAsyncCommand::GetEnded(command, kind, cmd))
        return st;
    // A failed command still returns BVT_OK from here; its outputs get zeros instead of bytes.
    const bool ok = cmd->Status() == BVT_OK;
    size_t i = 0;
    // i advances for every listed output, null ones included, so each position keeps its own byte.
    // For {state1, state2}, state1 gets bytes[0] and state2 gets bytes[1], even when state1 is
    // null.
    for (uint8_t* out : outs)
        PutIf(out, ok ? cmd->m_result.bytes[i++] : uint8_t{0});
    return BVT_OK;
}

}  // namespace

// ------------------------------------------------------- information lines

bvt_status CBVTController::ReadLines(char* buffer, size_t* size)
{
    if (!size)
        return BVT_E_POINTER;
    // When *size is BVT_ALLOCATE_SIZE, a buffer pointer must be given.
    if (*size == BVT_ALLOCATE_SIZE && !buffer)
        return BVT_E_POINTER;
    // Both caller pointers are queued as they are; the worker writes the text and the size through
    // them while this call waits.
    return ExecBlockCmd2(Kind::kReadLines, [=](CConverterAsyncCommand& c) {
        c.m_callerArgs[0] = Ptr(buffer);
        c.m_callerArgs[1] = Ptr(size);
    });
}

bvt_status CBVTController::Begin_ReadLines(void** command)
{
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd(Kind::kReadLines, command);
}

bvt_status CBVTController::End_ReadLines(void* command, const char** text)
{
    if (!text)
        return BVT_E_POINTER;
    ResultLock lock(CConverterAsyncCommand::ResultMutex());
    CConverterAsyncCommand* cmd;
    if (bvt_status st = CConverterAsyncCommand::GetEnded(command, Kind::kReadLines, cmd))
        return st;
    *text = cmd->Status() == BVT_OK ? cmd->m_text.c_str() : "";
    return BVT_OK;
}

// ------------------------------------------------------------- lock times

bvt_status CBVTController::ReadLockTimes(uint8_t bank, uint16_t* open, uint16_t* openControl, uint16_t* closeControl,
                                         bvt_bool* wide)
{
    if (bank > 1)
        return BVT_E_INVALIDARG;
    if (!open || !openControl || !closeControl || !wide)
        return BVT_E_POINTER;
    return ExecBlockCmd2(Kind::kReadLockTimes, [=](CConverterAsyncCommand& c) {
        c.m_input.lockTimes.bank = bank;
        c.m_callerArgs[0] = Ptr(open);
        c.m_callerArgs[1] = Ptr(openControl);
        c.m_callerArgs[2] = Ptr(closeControl);
        c.m_callerArgs[3] = Ptr(wide);
    });
}

bvt_status CBVTController::Begin_ReadLockTimes(uint8_t bank, void** command)
{
    if (bank > 1)
        return BVT_E_INVALIDARG;
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd2(
        Kind::kReadLockTimes, [=](CConverterAsyncCommand& c) { c.m_input.lockTimes.bank = bank; }, command);
}

bvt_status CBVTController::End_ReadLockTimes(void* command, uint16_t* open, uint16_t* openControl,
                                             uint16_t* closeControl, bvt_bool* wide)
{
    if (!open || !openControl || !closeControl || !wide)
        return BVT_E_POINTER;
    ResultLock lock(CConverterAsyncCommand::ResultMutex());
    CConverterAsyncCommand* cmd;
    if (bvt_status st = CConverterAsyncCommand::GetEnded(command, Kind::kReadLockTimes, cmd))
        return st;
    // The record is 10 bytes: open, openControl and closeControl as little-endian 16-bit values at
    // offsets 0, 2 and 4, and a 32-bit wide flag at 6. It stays all zeros when the command failed
    // or kept fewer bytes.
    uint8_t rec[10] = {};
    if (cmd->Status() == BVT_OK && cmd->m_data.size() >= sizeof rec)
        std::memcpy(rec, cmd->m_data.data(), sizeof rec);
    *open = GetLE16(rec);
    *openControl = GetLE16(rec + 2);
    *closeControl = GetLE16(rec + 4);
    *wide = GetLE32(rec + 6) ? 1 : 0;
    return BVT_OK;
}

namespace {

CBVTController::FillFn LockTimesFill(uint8_t bank, uint16_t open, uint16_t openControl, uint16_t closeControl,
                                     bvt_bool wide)
{
    // Shared by the blocking and asynchronous writes so that both fill the input the same way;
    // wide is reduced to a bool.
    return [=](CConverterAsyncCommand& c) { c.m_input.lockTimes = {bank, open, openControl, closeControl, wide != 0}; };
}

CBVTController::FillFn ApbFill(bvt_bool on, uint16_t minutes)
{
    // Shared by WriteApbTime and Begin_WriteApbTime; on is reduced to a bool.
    return [=](CConverterAsyncCommand& c) { c.m_input.apb = {on != 0, minutes}; };
}

}  // namespace

bvt_status CBVTController::WriteLockTimes(uint8_t bank, uint16_t open, uint16_t openControl, uint16_t closeControl,
                                          bvt_bool wide)
{
    if (bank > 1)
        return BVT_E_INVALIDARG;
    // The bank is the only value checked; the three times are passed through unchecked.
    return ExecBlockCmd2(Kind::kWriteLockTimes, LockTimesFill(bank, open, openControl, closeControl, wide));
}

bvt_status CBVTController::Begin_WriteLockTimes(uint8_t bank, uint16_t open, uint16_t openControl,
                                                uint16_t closeControl, bvt_bool wide, void** command)
{
    if (bank > 1)
        return BVT_E_INVALIDARG;
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd2(Kind::kWriteLockTimes, LockTimesFill(bank, open, openControl, closeControl, wide), command);
}

// ----------------------------------------------------------- anti-passback

bvt_status CBVTController::ReadApbTime(bvt_bool* on, uint16_t* minutes)
{
    if (!on || !minutes)
        return BVT_E_POINTER;
    return ExecBlockCmd2(Kind::kReadApbTime, [=](CConverterAsyncCommand& c) {
        c.m_callerArgs[0] = Ptr(on);
        c.m_callerArgs[1] = Ptr(minutes);
    });
}

bvt_status CBVTController::Begin_ReadApbTime(void** command)
{
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd(Kind::kReadApbTime, command);
}

bvt_status CBVTController::End_ReadApbTime(void* command, bvt_bool* on, uint16_t* minutes)
{
    if (!on || !minutes)
        return BVT_E_POINTER;
    ResultLock lock(CConverterAsyncCommand::ResultMutex());
    CConverterAsyncCommand* cmd;
    if (bvt_status st = CConverterAsyncCommand::GetEnded(command, Kind::kReadApbTime, cmd))
        return st;
    // The record is 6 bytes: a 32-bit on flag at offset 0, then 16-bit minutes at offset 4, both
    // little-endian. It is zeros on failure or when the buffer is short.
    uint8_t rec[6] = {};
    if (cmd->Status() == BVT_OK && cmd->m_data.size() >= sizeof rec)
        std::memcpy(rec, cmd->m_data.data(), sizeof rec);
    *on = GetLE32(rec) ? 1 : 0;
    *minutes = GetLE16(rec + 4);
    return BVT_OK;
}

bvt_status CBVTController::WriteApbTime(bvt_bool on, uint16_t minutes)
{
    // No checks: every bvt_bool and every minute value is queued as given.
    return ExecBlockCmd2(Kind::kWriteApbTime, ApbFill(on, minutes));
}

bvt_status CBVTController::Begin_WriteApbTime(bvt_bool on, uint16_t minutes, void** command)
{
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd2(Kind::kWriteApbTime, ApbFill(on, minutes), command);
}

// -------------------------------------------------------------- time zones

bvt_status CBVTController::ReadTimeZones(uint8_t bank, size_t first, bvt_time_zone* zones, size_t count, size_t* done)
{
    // Reads need at least one zone. With 7 zones, first 5 and count 3 is refused, while first 4
    // and count 3 reaches the last zone.
    if (bank > 1 || count == 0 || !RangeFits(first, count, kTimeZones))
        return BVT_E_INVALIDARG;
    if (!zones)
        return BVT_E_POINTER;
    return ExecBlockCmd2(Kind::kReadTimeZones, [=](CConverterAsyncCommand& c) {
        c.m_input.range = {bank, first, count};
        c.m_callerArgs[0] = Ptr(zones);
        c.m_callerArgs[1] = CountOut(done);
    });
}

bvt_status CBVTController::Begin_ReadTimeZones(uint8_t bank, size_t first, size_t count, void** command)
{
    if (bank > 1 || count == 0 || !RangeFits(first, count, kTimeZones))
        return BVT_E_INVALIDARG;
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd2(
        Kind::kReadTimeZones,
        [=](CConverterAsyncCommand& c) {
            c.m_input.range = {bank, first, count};
            // The command's buffer is zero-filled to hold count zones; the range check keeps it at
            // 7 zones at most.
            c.m_data.assign(count * sizeof(bvt_time_zone), 0);
        },
        command);
}

bvt_status CBVTController::End_ReadTimeZones(void* command, const bvt_time_zone** zones, size_t* count)
{
    if (!zones || !count)
        return BVT_E_POINTER;
    ResultLock lock(CConverterAsyncCommand::ResultMutex());
    CConverterAsyncCommand* cmd;
    if (bvt_status st = CConverterAsyncCommand::GetEnded(command, Kind::kReadTimeZones, cmd))
        return st;
    *zones = reinterpret_cast<const bvt_time_zone*>(cmd->m_data.data());
    *count = cmd->m_result.done;
    return BVT_OK;
}

bvt_status CBVTController::WriteTimeZones(uint8_t bank, size_t first, const bvt_time_zone* zones, size_t count,
                                          size_t* done)
{
    if (bank > 1 || !zones || !RangeFits(first, count, kTimeZones))
        return BVT_E_INVALIDARG;
    return ExecBlockCmd2(Kind::kWriteTimeZones, [=](CConverterAsyncCommand& c) {
        c.m_input.range = {bank, first, count};
        c.m_callerArgs[0] = Ptr(zones);
        c.m_callerArgs[1] = CountOut(done);
    });
}

bvt_status CBVTController::Begin_WriteTimeZones(uint8_t bank, size_t first, const bvt_time_zone* zones, size_t count,
                                                void** command)
{
    // Unlike the blocking form, the asynchronous write refuses count 0.
    if (bank > 1 || !zones || count == 0 || !RangeFits(first, count, kTimeZones))
        return BVT_E_INVALIDARG;
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd2(
        Kind::kWriteTimeZones,
        [=](CConverterAsyncCommand& c) {
            c.m_input.range = {bank, first, count};
            const auto* p = reinterpret_cast<const uint8_t*>(zones);
            // The zones are copied into the command, so the caller's array is free again on
            // return.
            c.m_data.assign(p, p + count * sizeof(bvt_time_zone));
        },
        command);
}

bvt_status CBVTController::End_WriteTimeZones(void* command, size_t* done)
{
    if (!done)
        return BVT_E_POINTER;
    ResultLock lock(CConverterAsyncCommand::ResultMutex());
    CConverterAsyncCommand* cmd;
    if (bvt_status st = CConverterAsyncCommand::GetEnded(command, Kind::kWriteTimeZones, cmd))
        return st;
    *done = cmd->m_result.done;
    return BVT_OK;
}

bvt_status CBVTController::ReadModeTimeZones(size_t first, bvt_mode_time_zone* zones, size_t count)
{
    // Mode time zones have no bank; with two of them, only (0,1), (0,2) and (1,1) pass as (first,
    // count).
    if (count == 0 || !RangeFits(first, count, kModeTimeZones))
        return BVT_E_INVALIDARG;
    if (!zones)
        return BVT_E_POINTER;
    return ExecBlockCmd2(Kind::kReadModeTimeZones, [=](CConverterAsyncCommand& c) {
        c.m_input.range.first = first;
        c.m_input.range.count = count;
        c.m_callerArgs[0] = Ptr(zones);
    });
}

bvt_status CBVTController::Begin_ReadModeTimeZones(size_t first, size_t count, void** command)
{
    if (count == 0 || !RangeFits(first, count, kModeTimeZones))
        return BVT_E_INVALIDARG;
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd2(
        Kind::kReadModeTimeZones,
        [=](CConverterAsyncCommand& c) {
            c.m_input.range.first = first;
            c.m_input.range.count = count;
            // The buffer is zero-filled and sized to count zones, at most two.
            c.m_data.assign(count * sizeof(bvt_mode_time_zone), 0);
        },
        command);
}

bvt_status CBVTController::End_ReadModeTimeZones(void* command, const bvt_mode_time_zone** zones, size_t* count)
{
    if (!zones || !count)
        return BVT_E_POINTER;
    ResultLock lock(CConverterAsyncCommand::ResultMutex());
    CConverterAsyncCommand* cmd;
    if (bvt_status st = CConverterAsyncCommand::GetEnded(command, Kind::kReadModeTimeZones, cmd))
        return st;
    *zones = reinterpret_cast<const bvt_mode_time_zone*>(cmd->m_data.data());
    *count = cmd->m_input.range.count;
    return BVT_OK;
}

bvt_status CBVTController::WriteModeTimeZones(size_t first, const bvt_mode_time_zone* zones, size_t count)
{
    if (!zones || count == 0 || !RangeFits(first, count, kModeTimeZones))
        return BVT_E_INVALIDARG;
    return ExecBlockCmd2(Kind::kWriteModeTimeZones, [=](CConverterAsyncCommand& c) {
        c.m_input.range.first = first;
        c.m_input.range.count = count;
        c.m_callerArgs[0] = Ptr(zones);
    });
}

bvt_status CBVTController::Begin_WriteModeTimeZones(size_t first, const bvt_mode_time_zone* zones, size_t count,
                                                    void** command)
{
    if (!zones || count == 0 || !RangeFits(first, count, kModeTimeZones))
        return BVT_E_INVALIDARG;
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd2(
        Kind::kWriteModeTimeZones,
        [=](CConverterAsyncCommand& c) {
            c.m_input.range.first = first;
            c.m_input.range.count = count;
            const auto* p = reinterpret_cast<const uint8_t*>(zones);
            // The caller's zones are copied so the caller's array is free on return.
            c.m_data.assign(p, p + count * sizeof(bvt_mode_time_zone));
        },
        command);
}

// -------------------------------------------------- clock and extended state

bvt_status CBVTController::ReadRtcParams(bvt_rtc_params* params)
{
    if (!params)
        return BVT_E_POINTER;
    // The worker fills the caller's record directly while this call waits.
    return ExecBlockCmd2(Kind::kReadRtcParams, [=](CConverterAsyncCommand& c) { c.m_callerArgs[0] = Ptr(params); });
}

bvt_status CBVTController::Begin_ReadRtcParams(void** command)
{
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd(Kind::kReadRtcParams, command);
}

bvt_status CBVTController::End_ReadRtcParams(void* command, bvt_rtc_params* params)
{
    if (!params)
        return BVT_E_POINTER;
    ResultLock lock(CConverterAsyncCommand::ResultMutex());
    CConverterAsyncCommand* cmd;
    if (bvt_status st = CConverterAsyncCommand::GetEnded(command, Kind::kReadRtcParams, cmd))
        return st;
    // The record is copied as a whole; it is zeros when the command failed or kept fewer bytes
    // than the record's size.
    ReadRecord(*cmd, *params);
    return BVT_OK;
}

bvt_status CBVTController::ReadExtAskParams(bvt_extask_params* params)
{
    if (!params)
        return BVT_E_POINTER;
    return ExecBlockCmd2(Kind::kReadExtAskParams, [=](CConverterAsyncCommand& c) { c.m_callerArgs[0] = Ptr(params); });
}

bvt_status CBVTController::Begin_ReadExtAskParams(void** command)
{
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd(Kind::kReadExtAskParams, command);
}

bvt_status CBVTController::End_ReadExtAskParams(void* command, bvt_extask_params* params)
{
    if (!params)
        return BVT_E_POINTER;
    ResultLock lock(CConverterAsyncCommand::ResultMutex());
    CConverterAsyncCommand* cmd;
    if (bvt_status st = CConverterAsyncCommand::GetEnded(command, Kind::kReadExtAskParams, cmd))
        return st;
    // The same whole-record copy as End_ReadRtcParams, with zeros on failure.
    ReadRecord(*cmd, *params);
    return BVT_OK;
}

bvt_status CBVTController::GetRtcParams(bvt_rtc_params* params)
{
    if (!params)
        return BVT_E_POINTER;
    // No command is queued: the record is read from the device object under the worker's mutex. It
    // is zeros when there is no device object.
    std::lock_guard<std::mutex> lock(m_pWorker->GetMutex());
    *params = m_pController ? m_pController->m_rtc : bvt_rtc_params{};
    return BVT_OK;
}

bvt_status CBVTController::GetExtAskParams(bvt_extask_params* params)
{
    if (!params)
        return BVT_E_POINTER;
    // As GetRtcParams: read under the worker's mutex, and zeros without a device object.
    std::lock_guard<std::mutex> lock(m_pWorker->GetMutex());
    *params = m_pController ? m_pController->m_extAsk : bvt_extask_params{};
    return BVT_OK;
}

bvt_status CBVTController::SyncClock()
{
    // No input is filled; the command kind alone is queued.
    return ExecBlockCmd(Kind::kSyncClock);
}

bvt_status CBVTController::Begin_SyncClock(void** command)
{
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd(Kind::kSyncClock, command);
}

// ------------------------------------------------------------ switches

bvt_status CBVTController::SetEmergencyMode(bvt_bool on)
{
    return SetSwitch(Kind::kSetEmergency, on);
}

bvt_status CBVTController::Begin_SetEmergencyMode(bvt_bool on, void** command)
{
    return Begin_SetSwitch(Kind::kSetEmergency, on, command);
}

bvt_status CBVTController::SetSwitch(uint32_t kind, bvt_bool on)
{
    // A kind is accepted if it is kSetEmergency or lies between kOpenDoor and kSetEcPower
    // inclusive, so this range test depends on the order of those enumerators.
    if (kind != Kind::kSetEmergency && (kind < Kind::kOpenDoor || kind > Kind::kSetEcPower))
        return BVT_E_INVALIDARG;
    // on is reduced to a bool, so any non-zero value switches on.
    return ExecBlockCmd2(kind, [=](CConverterAsyncCommand& c) { c.m_input.on = on != 0; });
}

bvt_status CBVTController::Begin_SetSwitch(uint32_t kind, bvt_bool on, void** command)
{
    if (kind != Kind::kSetEmergency && (kind < Kind::kOpenDoor || kind > Kind::kSetEcPower))
        return BVT_E_INVALIDARG;
    if (!command)
        return BVT_E_POINTER;
    // The same kind check as SetSwitch, made before the command pointer is checked.
    return StartSyncCmd2(
        kind, [=](CConverterAsyncCommand& c) { c.m_input.on = on != 0; }, command);
}

// --------------------------------------------------------- extra area 0xD1

bvt_status CBVTController::ReadAntiCovid(uint16_t* first, uint16_t* second)
{
    // Neither output is checked here; both are queued as they are.
    return ExecBlockCmd2(Kind::kReadAntiCovid, [=](CConverterAsyncCommand& c) {
        c.m_callerArgs[0] = Ptr(first);
        c.m_callerArgs[1] = Ptr(second);
    });
}

bvt_status CBVTController::Begin_ReadAntiCovid(void** command)
{
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd(Kind::kReadAntiCovid, command);
}

bvt_status CBVTController::End_ReadAntiCovid(void* command, uint16_t* first, uint16_t* second)
{
    // Both outputs are optional, so there is no pointer check before taking the lock.
    ResultLock lock(CConverterAsyncCommand::ResultMutex());
    CConverterAsyncCommand* cmd;
    if (bvt_status st = CConverterAsyncCommand::GetEnded(command, Kind::kReadAntiCovid, cmd))
        return st;
    // The buffer stays zeroed when the command failed or kept too few bytes, so the outputs then
    // get zeros.
    uint8_t rec[2 * kAntiCovidTableSize] = {};
    if (cmd->Status() == BVT_OK && cmd->m_data.size() >= sizeof rec)
        std::memcpy(rec, cmd->m_data.data(), sizeof rec);
    // Each output is written only when its pointer is non-null.
    if (first)
        std::memcpy(first, rec, kAntiCovidTableSize);
    if (second)
        std::memcpy(second, rec + kAntiCovidTableSize, kAntiCovidTableSize);
    return BVT_OK;
}

bvt_status CBVTController::WriteAntiCovid(const uint16_t* table)
{
    // A null table is reported as BVT_E_INVALIDARG here, not BVT_E_POINTER.
    if (!table)
        return BVT_E_INVALIDARG;
    return ExecBlockCmd2(Kind::kWriteAntiCovid, [=](CConverterAsyncCommand& c) { c.m_callerArgs[0] = Ptr(table); });
}

bvt_status CBVTController::Begin_WriteAntiCovid(const uint16_t* table, void** command)
{
    if (!table)
        return BVT_E_INVALIDARG;
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd2(
        Kind::kWriteAntiCovid,
        [=](CConverterAsyncCommand& c) {
            const auto* p = reinterpret_cast<const uint8_t*>(table);
            // Bytes are copied from the caller's table, so the caller may reuse the table at once.
            c.m_data.assign(p, p + kAntiCovidTableSize);
        },
        command);
}

// ---------------------------------------- fire, security and power control

bvt_status CBVTController::ReadFireParams(uint8_t* flags, uint8_t* temperature, uint8_t* state1, uint8_t* state2)
{
    // flags and temperature are required, while state1 and state2 may be null and are queued as
    // they are.
    if (!flags || !temperature)
        return BVT_E_POINTER;
    return ExecBlockCmd2(Kind::kReadFireParams, [=](CConverterAsyncCommand& c) {
        c.m_callerArgs[0] = Ptr(flags);
        c.m_callerArgs[1] = Ptr(temperature);
        c.m_callerArgs[2] = Ptr(state1);
        c.m_callerArgs[3] = Ptr(state2);
    });
}

bvt_status CBVTController::Begin_ReadFireParams(void** command)
{
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd(Kind::kReadFireParams, command);
}

bvt_status CBVTController::End_ReadFireParams(void* command, uint8_t* flags, uint8_t* temperature, uint8_t* state1,
                                              uint8_t* state2)
{
    // The worker's result bytes map in this order: bytes[0] to flags, then temperature, state1 and
    // state2.
    return EndBytes(command, Kind::kReadFireParams, {flags, temperature, state1, state2});
}

bvt_status CBVTController::WriteFireParams(uint8_t flags, uint8_t temperature, uint8_t* state1, uint8_t* state2)
{
    // No input is checked: flags and temperature go into the command as given. The two state bytes
    // come back through the optional pointers.
    return ExecBlockCmd2(Kind::kWriteFireParams, [=](CConverterAsyncCommand& c) {
        c.m_input.fire = {flags, temperature};
        c.m_callerArgs[0] = Ptr(state1);
        c.m_callerArgs[1] = Ptr(state2);
    });
}

bvt_status CBVTController::Begin_WriteFireParams(uint8_t flags, uint8_t temperature, void** command)
{
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd2(
        Kind::kWriteFireParams,
        [=](CConverterAsyncCommand& c) {
            // The asynchronous form takes no state outputs; End_WriteFireParams reads them once
            // the command has ended.
            c.m_input.fire = {flags, temperature};
        },
        command);
}

bvt_status CBVTController::End_WriteFireParams(void* command, uint8_t* state1, uint8_t* state2)
{
    // The two state bytes come back as result bytes 0 and 1.
    return EndBytes(command, Kind::kWriteFireParams, {state1, state2});
}

bvt_status CBVTController::ReadSecurityParams(uint8_t* flags, uint8_t* sirenTime, uint8_t* state)
{
    // The state output is optional; flags and sirenTime are required.
    if (!flags || !sirenTime)
        return BVT_E_POINTER;
    return ExecBlockCmd2(Kind::kReadSecurityParams, [=](CConverterAsyncCommand& c) {
        c.m_callerArgs[0] = Ptr(flags);
        c.m_callerArgs[1] = Ptr(sirenTime);
        c.m_callerArgs[2] = Ptr(state);
    });
}

bvt_status CBVTController::Begin_ReadSecurityParams(void** command)
{
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd(Kind::kReadSecurityParams, command);
}

bvt_status CBVTController::End_ReadSecurityParams(void* command, uint8_t* flags, uint8_t* sirenTime, uint8_t* state)
{
    // The result bytes map in order: bytes[0] to flags, bytes[1] to sirenTime, bytes[2] to state.
    return EndBytes(command, Kind::kReadSecurityParams, {flags, sirenTime, state});
}

bvt_status CBVTController::WriteSecurityParams(uint8_t flags, uint8_t sirenTime, uint8_t* state)
{
    return ExecBlockCmd2(Kind::kWriteSecurityParams, [=](CConverterAsyncCommand& c) {
        // No value is checked; state comes back through the optional pointer.
        c.m_input.security = {flags, sirenTime};
        c.m_callerArgs[0] = Ptr(state);
    });
}

bvt_status CBVTController::Begin_WriteSecurityParams(uint8_t flags, uint8_t sirenTime, void** command)
{
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd2(
        Kind::kWriteSecurityParams,
        [=](CConverterAsyncCommand& c) {
            c.m_input.security = {flags, sirenTime};
        },
        command);
}

bvt_status CBVTController::End_WriteSecurityParams(void* command, uint8_t* state)
{
    // state gets result byte 0, or 0 when the command failed.
    return EndBytes(command, Kind::kWriteSecurityParams, {state});
}

bvt_status CBVTController::ReadEcParams(uint8_t* param1, uint8_t* param2, uint8_t* param3)
{
    // param3 is optional; the first two outputs are required.
    if (!param1 || !param2)
        return BVT_E_POINTER;
    return ExecBlockCmd2(Kind::kReadEcParams, [=](CConverterAsyncCommand& c) {
        c.m_callerArgs[0] = Ptr(param1);
        c.m_callerArgs[1] = Ptr(param2);
        c.m_callerArgs[2] = Ptr(param3);
    });
}

bvt_status CBVTController::Begin_ReadEcParams(void** command)
{
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd(Kind::kReadEcParams, command);
}

bvt_status CBVTController::End_ReadEcParams(void* command, uint8_t* param1, uint8_t* param2, uint8_t* param3)
{
    // The bytes map in order to param1, param2 and param3; nulls are skipped but still use their
    // position.
    return EndBytes(command, Kind::kReadEcParams, {param1, param2, param3});
}

// -------------------------------------------------------- controller mode

bvt_status CBVTController::WriteMode(bvt_controller_mode mode)
{
    // BVT_CTR_MODE_INACTIVE cannot be written; every other value is queued unchecked.
    if (mode == BVT_CTR_MODE_INACTIVE)
        return BVT_E_INVALIDARG;
    return ExecBlockCmd2(Kind::kWriteCtrMode, [=](CConverterAsyncCommand& c) { c.m_input.mode = mode; });
}

bvt_status CBVTController::Begin_WriteMode(bvt_controller_mode mode, void** command)
{
    if (mode == BVT_CTR_MODE_INACTIVE)
        return BVT_E_INVALIDARG;
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd2(
        Kind::kWriteCtrMode, [=](CConverterAsyncCommand& c) { c.m_input.mode = mode; }, command);
}

bvt_status CBVTController::ReadMode(bvt_controller_mode* mode, uint8_t* flags)
{
    // flags is optional; only mode must be given.
    if (!mode)
        return BVT_E_POINTER;
    return ExecBlockCmd2(Kind::kReadCtrMode, [=](CConverterAsyncCommand& c) {
        c.m_callerArgs[0] = Ptr(mode);
        c.m_callerArgs[1] = Ptr(flags);
    });
}

bvt_status CBVTController::Begin_ReadMode(void** command)
{
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd(Kind::kReadCtrMode, command);
}

bvt_status CBVTController::End_ReadMode(void* command, bvt_controller_mode* mode, uint8_t* flags)
{
    // Both outputs are optional, so the lock is taken with no pointer check.
    ResultLock lock(CConverterAsyncCommand::ResultMutex());
    CConverterAsyncCommand* cmd;
    if (bvt_status st = CConverterAsyncCommand::GetEnded(command, Kind::kReadCtrMode, cmd))
        return st;
    const bool ok = cmd->Status() == BVT_OK;
    // On failure, mode is written as the zero value of bvt_controller_mode and flags as 0.
    PutIf(mode, ok ? cmd->m_result.mode : bvt_controller_mode{0});
    PutIf(flags, ok ? cmd->m_result.modeFlags : uint8_t{0});
    return BVT_OK;
}

// ---------------------------------------------------- configuration image

bvt_status CBVTController::WriteConfiguration(const void* data, size_t size)
{
    if (!data || size == 0)
        return BVT_E_INVALIDARG;
    // The blocking form queues the caller's pointer without copying; the caller's data must stay
    // in place while this call waits.
    return ExecBlockCmd2(Kind::kWriteCtrConfig, [=](CConverterAsyncCommand& c) {
        c.m_input.imageSize = size;
        c.m_callerArgs[0] = Ptr(data);
    });
}

bvt_status CBVTController::Begin_WriteConfiguration(const void* data, size_t size, void** command)
{
    if (!data || size == 0)
        return BVT_E_INVALIDARG;
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd2(
        Kind::kWriteCtrConfig,
        [=](CConverterAsyncCommand& c) {
            c.m_input.imageSize = size;
            const auto* p = static_cast<const uint8_t*>(data);
            // The asynchronous form copies the whole image, so the caller may free its data as
            // soon as this returns.
            c.m_data.assign(p, p + size);
        },
        command);
}

bvt_status CBVTController::ReadConfiguration(uint8_t* buffer, size_t* size)
{
    if (!size)
        return BVT_E_POINTER;
    // With BVT_ALLOCATE_SIZE, a buffer pointer is required, as in ReadLines.
    if (*size == BVT_ALLOCATE_SIZE && !buffer)
        return BVT_E_POINTER;
    return ExecBlockCmd2(Kind::kReadCtrConfig, [=](CConverterAsyncCommand& c) {
        c.m_callerArgs[0] = Ptr(buffer);
        c.m_callerArgs[1] = Ptr(size);
    });
}

bvt_status CBVTController::Begin_ReadConfiguration(void** command)
{
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd(Kind::kReadCtrConfig, command);
}

bvt_status CBVTController::End_ReadConfiguration(void* command, const uint8_t** data, size_t* size)
{
    if (!data || !size)
        return BVT_E_POINTER;
    ResultLock lock(CConverterAsyncCommand::ResultMutex());
    CConverterAsyncCommand* cmd;
    if (bvt_status st = CConverterAsyncCommand::GetEnded(command, Kind::kReadCtrConfig, cmd))
        return st;
    // On success, data points into the command's vector and size is that vector's length. On
    // failure they are null and 0, and the call still returns BVT_OK.
    const bool ok = cmd->Status() == BVT_OK;
    *data = ok ? cmd->m_data.data() : nullptr;
    *size = ok ? cmd->m_data.size() : 0;
    return BVT_OK;
}

// --------------------------------------------------------- network address

bvt_status CBVTController::SetNetworkAddress(uint8_t address)
{
    // 255 is refused; every other address value is accepted.
    if (address == 255)
        return BVT_E_INVALIDARG;
    return ExecBlockCmd2(Kind::kSetCtrAddress, [=](CConverterAsyncCommand& c) { c.m_input.address = address; });
}

bvt_status CBVTController::Begin_SetNetworkAddress(uint8_t address, void** command)
{
    // The same check as SetNetworkAddress, made before the command pointer is checked.
    if (address == 255)
        return BVT_E_INVALIDARG;
    if (!command)
        return BVT_E_POINTER;
    return StartSyncCmd2(
        Kind::kSetCtrAddress, [=](CConverterAsyncCommand& c) { c.m_input.address = address; }, command);
}
