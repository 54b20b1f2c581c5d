// Key and event commands of the controller handle (kinds 21-27): argument
// checks, filling the command's input, and the end_ functions that read an
// asynchronous command's results.
#include <cstring>
#include <limits>

#include "controller/CBVTController.h"
#include "controller/CallerArgs.h"
#include "core/CBVTApp.h"
#include "link/CConverterAsyncCommand.h"

namespace {

using Kind = CConverterAsyncCommand::CmdKind;

// The most cells any bank can hold: 64 KiB of 4-byte cells after the
// 192-byte header. The device object bounds ranges by the real bank; this
// refuses what no controller can hold before anything is sized or queued.
constexpr size_t kMaxKeysPerBank = (0x10000 - 192) / 4;

// first is tested before the subtraction, so it cannot wrap. With the limit of 16336 cells, first
// 16000 with count 400 fails because only 336 cells remain, while count 336 passes. A range ending
// exactly at the limit is accepted, and so is count 0.
bool BadKeyRange(size_t first, size_t count)
{
    return first > kMaxKeysPerBank || count > kMaxKeysPerBank - first;
}

// A count whose records would not fit in the address space.
bool TooMany(size_t count, size_t recordSize)
{
    // Dividing instead of multiplying keeps the test itself from overflowing. A count that passes
    // gives a product count * recordSize that fits in size_t.
    return count > std::numeric_limits<size_t>::max() / recordSize;
}

}  // namespace

// ------------------------------------------------------------ kind 21

bvt_status CBVTController::ReadKeys(uint8_t bank, size_t first, bvt_key* keys, size_t count, size_t* done)
{
    // The bank is checked before keys, so a bad bank with a null buffer reports BVT_E_INVALIDARG,
    // not BVT_E_POINTER.
    if (bank > 1 || BadKeyRange(first, count))
        return BVT_E_INVALIDARG;
    if (!keys)
        return BVT_E_POINTER;
    // The blocking form queues the caller's own pointers and copies nothing. The worker writes the
    // keys and the done count through them while this call waits.
    return ExecBlockCmd2(Kind::kReadKeys, [=](CConverterAsyncCommand& cmd) {
        cmd.m_input.range = {bank, first, count};
        cmd.m_callerArgs[0] = Ptr(keys);
        cmd.m_callerArgs[1] = CountOut(done);
    });
}

bvt_status CBVTController::Begin_ReadKeys(uint8_t bank, size_t first, size_t count, void** command)
{
    if (bank > 1 || BadKeyRange(first, count))
        return BVT_E_INVALIDARG;
    return StartSyncCmd2(
        Kind::kReadKeys,
        [=](CConverterAsyncCommand& cmd) {
            cmd.m_input.range = {bank, first, count};
            // Results go into the command's own buffer, zero-filled at the full requested size.
            // BadKeyRange above keeps count * sizeof(bvt_key) small enough not to overflow.
            cmd.m_data.assign(count * sizeof(bvt_key), 0);
        },
        command);
}

bvt_status CBVTController::End_ReadKeys(void* command, const bvt_key** keys, size_t* count)
{
    if (!keys || !count)
        return BVT_E_POINTER;
    CConverterAsyncCommand* cmd;
    // Any non-OK status from GetEnded is returned as is, and keys and count are left untouched.
    if (bvt_status status = CConverterAsyncCommand::GetEnded(command, Kind::kReadKeys, cmd))
        return status;
    std::lock_guard<std::mutex> lock(CConverterAsyncCommand::ResultMutex());
    *keys = reinterpret_cast<const bvt_key*>(cmd->m_data.data());
    *count = static_cast<size_t>(cmd->m_result.done);
    return BVT_OK;
}

// ------------------------------------------------------------ kind 22

bvt_status CBVTController::WriteKeys(uint8_t bank, size_t first, const bvt_key* keys, size_t count, size_t* done,
                                     bvt_bool selected)
{
    // Here a null keys pointer is reported as BVT_E_INVALIDARG, not BVT_E_POINTER.
    if (bank > 1 || !keys || BadKeyRange(first, count))
        return BVT_E_INVALIDARG;
    return ExecBlockCmd2(Kind::kWriteKeys, [=](CConverterAsyncCommand& cmd) {
        cmd.m_input.range = {bank, first, count};
        // selected is reduced to a bool, so any non-zero bvt_bool counts as true.
        cmd.m_input.selectedOnly = selected != 0;
        cmd.m_callerArgs[0] = Ptr(keys);
        cmd.m_callerArgs[1] = CountOut(done);
    });
}

bvt_status CBVTController::Begin_WriteKeys(uint8_t bank, size_t first, const bvt_key* keys, size_t count,
                                           bvt_bool selected, void** command)
{
    if (bank > 1 || !keys || BadKeyRange(first, count))
        return BVT_E_INVALIDARG;
    return StartSyncCmd2(
        Kind::kWriteKeys,
        [=](CConverterAsyncCommand& cmd) {
            cmd.m_input.range = {bank, first, count};
            cmd.m_input.selectedOnly = selected != 0;
            const auto* p = reinterpret_cast<const uint8_t*>(keys);
            // The caller's keys are copied byte for byte, so the caller may reuse its array as
            // soon as Begin_WriteKeys returns.
            cmd.m_data.assign(p, p + count * sizeof(bvt_key));
        },
        command);
}

bvt_status CBVTController::End_WriteKeys(void* command, size_t* done)
{
    if (!done)
        return BVT_E_POINTER;
    CConverterAsyncCommand* cmd;
    if (bvt_status status = CConverterAsyncCommand::GetEnded(command, Kind::kWriteKeys, cmd))
        return status;
    std::lock_guard<std::mutex> lock(CConverterAsyncCommand::ResultMutex());
    *done = static_cast<size_t>(cmd->m_result.done);
    return BVT_OK;
}

// ------------------------------------------------------------ kind 23

bvt_status CBVTController::EraseKeys(uint8_t bank, size_t first, size_t count, size_t* done)
{
    if (bank > 1 || BadKeyRange(first, count))
        return BVT_E_INVALIDARG;
    return ExecBlockCmd2(Kind::kEraseKeys, [=](CConverterAsyncCommand& cmd) {
        cmd.m_input.range = {bank, first, count};
        cmd.m_callerArgs[0] = CountOut(done);
    });
}

bvt_status CBVTController::Begin_EraseKeys(uint8_t bank, size_t first, size_t count, void** command)
{
    if (bank > 1 || BadKeyRange(first, count))
        return BVT_E_INVALIDARG;
    return StartSyncCmd2(
        Kind::kEraseKeys,
        [=](CConverterAsyncCommand& cmd) {
            cmd.m_input.range = {bank, first, count};
        },
        command);
}

bvt_status CBVTController::End_EraseKeys(void* command, size_t* done)
{
    if (!done)
        return BVT_E_POINTER;
    CConverterAsyncCommand* cmd;
    if (bvt_status status = CConverterAsyncCommand::GetEnded(command, Kind::kEraseKeys, cmd))
        return status;
    std::lock_guard<std::mutex> lock(CConverterAsyncCommand::ResultMutex());
    *done = static_cast<size_t>(cmd->m_result.done);
    return BVT_OK;
}

// ------------------------------------------------------------ kind 24

bvt_status CBVTController::EraseKeys2(uint8_t bank, const size_t* cells, size_t count, size_t* done)
{
    // Cells are given as a list rather than a range, so only the count is bounded here. Each
    // listed cell becomes an 8-byte record, which is why the overflow test uses sizeof(uint64_t).
    if (bank > 1 || !cells || TooMany(count, sizeof(uint64_t)))
        return BVT_E_INVALIDARG;
    return ExecBlockCmd2(Kind::kEraseKeys2, [=](CConverterAsyncCommand& cmd) {
        cmd.m_input.range.bank = bank;
        cmd.m_input.range.count = count;
        cmd.m_callerArgs[0] = Ptr(cells);
        cmd.m_callerArgs[1] = CountOut(done);
    });
}

bvt_status CBVTController::Begin_EraseKeys2(uint8_t bank, const size_t* cells, size_t count, void** command)
{
    if (bank > 1 || !cells || TooMany(count, sizeof(uint64_t)))
        return BVT_E_INVALIDARG;
    return StartSyncCmd2(
        Kind::kEraseKeys2,
        [=](CConverterAsyncCommand& cmd) {
            cmd.m_input.range.bank = bank;
            cmd.m_input.range.count = count;
            // Each size_t is widened to uint64_t and copied in host byte order, so the buffer
            // holds 8 bytes per cell even where size_t is 4 bytes. For example, count 3 gives a
            // 24-byte buffer.
            cmd.m_data.resize(count * sizeof(uint64_t));
            for (size_t i = 0; i < count; ++i)
            {
                const uint64_t cell = cells[i];
                std::memcpy(cmd.m_data.data() + i * sizeof cell, &cell, sizeof cell);
            }
        },
        command);
}

bvt_status CBVTController::End_EraseKeys2(void* command, size_t* done)
{
    if (!done)
        return BVT_E_POINTER;
    CConverterAsyncCommand* cmd;
    if (bvt_status status = CConverterAsyncCommand::GetEnded(command, Kind::kEraseKeys2, cmd))
        return status;
    std::lock_guard<std::mutex> lock(CConverterAsyncCommand::ResultMutex());
    *done = static_cast<size_t>(cmd->m_result.done);
    return BVT_OK;
}

// ------------------------------------------------------------ kind 25

bvt_status CBVTController::ReadKeyTopIdx(uint8_t bank, int64_t* index)
{
    if (bank > 1)
        return BVT_E_INVALIDARG;
    if (!index)
        return BVT_E_POINTER;
    // The bank is the only input; the index comes back through the caller's pointer.
    return ExecBlockCmd2(Kind::kReadKeyTopIdx, [=](CConverterAsyncCommand& cmd) {
        cmd.m_input.range.bank = bank;
        cmd.m_callerArgs[0] = Ptr(index);
    });
}

bvt_status CBVTController::Begin_ReadKeyTopIdx(uint8_t bank, void** command)
{
    if (bank > 1)
        return BVT_E_INVALIDARG;
    return StartSyncCmd2(
        Kind::kReadKeyTopIdx, [=](CConverterAsyncCommand& cmd) { cmd.m_input.range.bank = bank; }, command);
}

bvt_status CBVTController::End_ReadKeyTopIdx(void* command, int64_t* index)
{
    if (!index)
        return BVT_E_POINTER;
    CConverterAsyncCommand* cmd;
    if (bvt_status status = CConverterAsyncCommand::GetEnded(command, Kind::kReadKeyTopIdx, cmd))
        return status;
    std::lock_guard<std::mutex> lock(CConverterAsyncCommand::ResultMutex());
    *index = cmd->m_result.keyTopIndex;
    return BVT_OK;
}

// ------------------------------------------------------------ kind 26

bvt_status CBVTController::ReadEvents(size_t first, uint64_t* events, size_t count, size_t* done)
{
    // Events get no range check here, only the overflow test on count records of 8 bytes each.
    if (TooMany(count, sizeof(uint64_t)))
        return BVT_E_INVALIDARG;
    if (!events)
        return BVT_E_POINTER;
    return ExecBlockCmd2(Kind::kReadEvents, [=](CConverterAsyncCommand& cmd) {
        cmd.m_input.range.first = first;
        cmd.m_input.range.count = count;
        cmd.m_callerArgs[0] = Ptr(events);
        cmd.m_callerArgs[1] = CountOut(done);
    });
}

bvt_status CBVTController::Begin_ReadEvents(size_t first, size_t count, void** command)
{
    if (TooMany(count, sizeof(uint64_t)))
        return BVT_E_INVALIDARG;
    return StartSyncCmd2(
        Kind::kReadEvents,
        [=](CConverterAsyncCommand& cmd) {
            cmd.m_input.range.first = first;
            cmd.m_input.range.count = count;
            // Sized to count records of 8 bytes and zero-filled, so the worker has room for the
            // whole request.
            cmd.m_data.assign(count * sizeof(uint64_t), 0);
        },
        command);
}

bvt_status CBVTController::End_ReadEvents(void* command, const uint64_t** events, size_t* count)
{
    if (!events || !count)
        return BVT_E_POINTER;
    CConverterAsyncCommand* cmd;
    if (bvt_status status = CConverterAsyncCommand::GetEnded(command, Kind::kReadEvents, cmd))
        return status;
    std::lock_guard<std::mutex> lock(CConverterAsyncCommand::ResultMutex());
    *events = reinterpret_cast<const uint64_t*>(cmd->m_data.data());
    *count = static_cast<size_t>(cmd->m_result.done);
    return BVT_OK;
}

// ------------------------------------------------------------ kind 27

bvt_status CBVTController::WriteEventReadIdx(size_t index)
{
    // The only input is the new read index. No check is made on it here, and no data comes back.
    return ExecBlockCmd2(Kind::kWriteEventReadIdx,
                         [=](CConverterAsyncCommand& cmd) { cmd.m_input.eventReadIndex = index; });
}

bvt_status CBVTController::Begin_WriteEventReadIdx(size_t index, void** command)
{
    return StartSyncCmd2(
        Kind::kWriteEventReadIdx, [=](CConverterAsyncCommand& cmd) { cmd.m_input.eventReadIndex = index; }, command);
}
