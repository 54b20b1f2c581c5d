// Keys and events of the device object (kinds 21-27): the key banks (area
// 0xA0, banks 0 and 1, cells from address 192 on), the key top address and
// the event ring (bank 2), read and written in pieces of at most 48 bytes.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "controller/CBVTController.h"
#include "controller/CController.h"
#include "core/CBVTApp.h"
#include "link/CConverterAsyncCommand.h"
#include "link/CConverterThread.h"

namespace {

using CtrMemType = CCvtProto::CtrMemType;

// Each request carries at most 48 bytes, so a piece holds 6 eight-byte key cells, 12 four-byte key
// cells or 6 events.
constexpr uint64_t kPieceBytes = 48;      // the most memory one request carries
// Key cell k of a bank starts at byte 192 + k × cell size. For example, cell 3 with eight-byte
// cells starts at 216.
constexpr uint64_t kKeyCellsStart = 192;  // first key cell of a bank
constexpr uint8_t kEventBank = 2;
constexpr uint64_t kEventSize = 8;
constexpr uint64_t kEventsPerPiece = kPieceBytes / kEventSize;
// The event read pointer is written here as a two-byte byte address, high byte first.
constexpr uint64_t kClockReadPtrAddr = 10;  // event read pointer in the clock block
// Sizes the per-piece key buffers for the smallest cell (4 bytes), which allows 12 entries.
// Eight-byte cells use only 6 of them.
constexpr uint64_t kMaxCellsPerPiece = kPieceBytes / 4;

// Takes one piece's results. A blocking caller waits until the command is
// stopped, so its outputs are written at once. An asynchronous command gets
// them only while it is still pending (StoreWhilePending): after a cancel
// its end_ function may already be handing them out.
template <class Store>
void StorePiece(CConverterAsyncCommand& cmd, uint64_t done, size_t* doneOut, Store&& store)
{
    // A blocking caller's memory stays valid until the command stops, so it is written directly
    // without taking the result lock.
    if (cmd.IsBlocking())
    {
        store();
        if (doneOut)
            *doneOut = done;
    }
    else
    {
        // For an asynchronous command, the finished count goes into m_params[3] together with the
        // data, under the same lock, so an end_ function never sees a count ahead of its data.
        const bool stored = cmd.StoreWhilePending([&] {
            store();
            cmd.m_params[3] = done;
        });
        // The command is no longer pending, so its results may already be handed out. The progress
        // stays where it was and the next _RunPieces check ends the loop.
        if (!stored)
            return;
    }
    // Progress moves only after the piece's results were stored, or after they went to a blocking
    // caller.
    cmd.SetProgress(done);
}

void StoreCount(CConverterAsyncCommand& cmd, uint64_t done, size_t* doneOut)
{
    StorePiece(cmd, done, doneOut, [] {});
}

// The count of a write or erase: a piece that reached the controller counts
// even when the command was cancelled while it was on its way. A plain
// count, stored under the result lock whatever the status, so an end_
// function reads it whole.
void StoreWritten(CConverterAsyncCommand& cmd, uint64_t done, size_t* doneOut)
{
    if (cmd.IsBlocking())
    {
        if (doneOut)
            *doneOut = done;
    }
    else
    {
        // The lock is taken even after a cancel, so a piece already written is still counted.
        std::lock_guard<std::mutex> lock(CConverterAsyncCommand::ResultMutex());
        cmd.m_params[3] = done;
    }
    cmd.SetProgress(done);
}

}  // namespace

template <class Piece>
void CController::_RunPieces(uint64_t count, Piece&& piece)
{
    CConverterAsyncCommand& cmd = Cmd();
    // `pos` grows by each piece's return value. Every piece in this file returns at least one, so
    // the loop always ends.
    for (uint64_t pos = 0; pos < count;)
    {
        // Checked before each piece, so a cancel stops the command between requests. The handler
        // then returns without finishing the command, because its status has already left pending.
        if (cmd.Status() != BVT_E_PENDING)
            return;
        pos += piece(pos);
    }
    // The command is finished only when every item was handled.
    EndCmd(BVT_OK);
}

uint64_t CController::_KeysInBank() const
{
    const uint64_t bankSize = _UsableBankSize();
    // A bank smaller than the 192-byte header holds no keys. A full 64 KiB bank holds (65536 −
    // 192) / 8 = 8168 eight-byte keys, or 16336 four-byte keys.
    return bankSize < kKeyCellsStart ? 0 : (bankSize - kKeyCellsStart) / _KeyCellSize();
}

bool CController::_CheckKeyRange(uint8_t bank, uint64_t first, uint64_t count)
{
    const uint64_t keys = _KeysInBank();
    // Comparing against keys − first avoids overflowing first + count. With 8168 keys and first
    // 8160, a count of 8 passes and a count of 9 fails.
    if (bank > 1 || first > keys || count > keys - first)
    {
        EndCmd(BVT_E_INVALIDARG);
        return false;
    }
    return true;
}

void CController::_DecodeKeyCell(const uint8_t* cell, bvt_key& key) const
{
    std::memset(&key, 0, sizeof key);
    const uint32_t size = _KeyCellSize();
    // A cell matching the empty record reads as erased, and every other field stays zero.
    if (std::memcmp(cell, CCvtProto::kEmptyCtrRec, size) == 0)
    {
        key.erased = 1;
        return;
    }
    // With the BVT_CTR_FLAG_EM_MARINE flag, the number bytes are stored in reverse order in the
    // cell.
    const bool reversed = (m_nFlags & BVT_CTR_FLAG_EM_MARINE) != 0;
    const uint32_t numberSize = size == 8 ? 6 : 3;
    uint8_t number[6] = {};
    // An eight-byte reversed cell {0,0,0,a,b,c}, as the encoder writes a three-byte number, comes
    // back as number bytes c,b,a,0,0,0.
    for (uint32_t i = 0; i < numberSize; ++i)
        number[i] = reversed ? cell[numberSize - 1 - i] : cell[i];
    SetKeyNumber(key.number, number, numberSize);
    if (size == 8)
    {
        key.flags = cell[6];
        // Bit 0x08 (blocking) wins over bit 0x10 (master). The raw byte is also kept in key.flags.
        key.type = (cell[6] & 0x08) != 0 ? BVT_KEY_BLOCKING : (cell[6] & 0x10) != 0 ? BVT_KEY_MASTER : BVT_KEY_SIMPLE;
        key.access = cell[7];
    }
    else
    {
        // A four-byte cell has no flag byte, so every short key reads as simple and is marked
        // short.
        key.flags = BVT_KEY_FLAG_SHORT;
        key.type = BVT_KEY_SIMPLE;
        key.access = cell[3];
    }
}

void CController::_EncodeKeyCell(const bvt_key& key, uint8_t* cell) const
{
    const uint32_t size = _KeyCellSize();
    // An erased key is written as the empty record, whatever its number or access.
    if (key.erased)
    {
        std::memcpy(cell, CCvtProto::kEmptyCtrRec, size);
        return;
    }
    const uint8_t* n = key.number.bytes;
    const bool reversed = (m_nFlags & BVT_CTR_FLAG_EM_MARINE) != 0;
    if (size == 4)
    {
        for (int i = 0; i < 3; ++i)
            cell[i] = reversed ? n[2 - i] : n[i];
        cell[3] = key.access;
        return;
    }
    // For eight-byte cells, the 0x04 flag chooses a full six-byte reversal when reversed numbers
    // are in use.
    if (!reversed)
        std::memcpy(cell, n, 6);
    else if (key.flags & 0x04)
        for (int i = 0; i < 6; ++i)
            cell[i] = n[5 - i];
    else
    {
        // A three-byte number of a reversed-number reader: high bytes zero.
        cell[0] = cell[1] = cell[2] = 0;
        cell[3] = n[2];
        cell[4] = n[1];
        cell[5] = n[0];
    }
    // The mask keeps every flag bit except 0x08 and 0x10, which are then set from key.type alone.
    // Decoding uses the same two bits.
    uint8_t flags = key.flags & 0xE7;
    if (key.type == BVT_KEY_BLOCKING)
        flags |= 0x08;
    else if (key.type == BVT_KEY_MASTER)
        flags |= 0x10;
    cell[6] = flags;
    cell[7] = key.access;
}

// ------------------------------------------------------------ kind 21

void CController::DoCtrReadKeys()
{
    CConverterAsyncCommand& cmd = Cmd();
    const auto bank = static_cast<uint8_t>(cmd.m_params[0]);
    const uint64_t first = cmd.m_params[1];
    const uint64_t count = cmd.m_params[2];
    if (!_CheckKeyRange(bank, first, count))
        return;
    if (count == 0)
    {
        EndCmd(BVT_OK);
        return;
    }
    const bool blocking = cmd.IsBlocking();
    // Only a blocking caller has a count pointer. An asynchronous command keeps the count in
    // m_params[3], which StorePiece writes.
    size_t* doneOut = blocking ? cmd.CallerArg<size_t>(1) : nullptr;
    uint8_t* dst;
    if (blocking)
    {
        dst = cmd.CallerArg<uint8_t>(0);
        // The range check keeps count at most 16336, so this size cannot overflow. The zero fill
        // leaves unread entries blank if the command is cancelled.
        std::memset(dst, 0, count * sizeof(bvt_key));
    }
    else
    {
        // Dividing the vector size instead of multiplying count avoids an overflowing product.
        if (cmd.m_data.size() / sizeof(bvt_key) < count)
        {
            EndCmd(BVT_E_INVALIDARG);
            return;
        }
        dst = cmd.m_data.data();
    }
    cmd.SetProgress(0, count);
    StoreCount(cmd, 0, doneOut);

    const uint32_t cellSize = _KeyCellSize();
    // This gives 6 keys per request with eight-byte cells and 12 with four-byte cells.
    const uint64_t perPiece = kPieceBytes / cellSize;
    _RunPieces(count, [&](uint64_t done) {
        const uint64_t n = std::min(count - done, perPiece);
        const uint8_t* data = nullptr;
        // A failed read throws out of the lambda, so `data` is used only after a successful
        // answer.
        m_pWorker->SendCtrRead(m_nAddress, RWCmds(), bank, CtrMemType::Main, kKeyCellsStart + (first + done) * cellSize,
                               n * cellSize, data);
        bvt_key keys[kMaxCellsPerPiece];
        for (uint64_t i = 0; i < n; ++i)
            _DecodeKeyCell(data + i * cellSize, keys[i]);
        StorePiece(cmd, done + n, doneOut,
                   [&] { std::memcpy(dst + done * sizeof(bvt_key), keys, n * sizeof(bvt_key)); });
        return n;
    });
}

// ------------------------------------------------------------ kind 22

void CController::DoCtrWriteKeys()
{
    CConverterAsyncCommand& cmd = Cmd();
    const auto bank = static_cast<uint8_t>(cmd.m_params[0]);
    const uint64_t first = cmd.m_params[1];
    const uint64_t count = cmd.m_params[2];
    // This must be read before StoreWritten reuses m_params[3] for the running count of an
    // asynchronous command.
    const bool selected = static_cast<int32_t>(cmd.m_params[3]) != 0;
    if (!_CheckKeyRange(bank, first, count))
        return;
    const bvt_key* keys;
    size_t* doneOut = nullptr;
    if (cmd.IsBlocking())
    {
        keys = cmd.CallerArg<const bvt_key>(0);
        doneOut = cmd.CallerArg<size_t>(1);
    }
    else
    {
        if (cmd.m_data.size() / sizeof(bvt_key) < count)
        {
            EndCmd(BVT_E_INVALIDARG);
            return;
        }
        // The asynchronous form keeps the key array as bytes in m_data, and its size was checked
        // just above.
        keys = reinterpret_cast<const bvt_key*>(cmd.m_data.data());
    }
    if (selected)
        _WriteSelectedKeys(bank, first, keys, count, doneOut);
    else
        _WriteKeys(bank, first, keys, count, doneOut);
}

void CController::_WriteKeys(uint8_t bank, uint64_t first, const bvt_key* keys, uint64_t count, size_t* done)
{
    CConverterAsyncCommand& cmd = Cmd();
    cmd.SetProgress(0, count);
    StoreWritten(cmd, 0, done);
    const uint32_t cellSize = _KeyCellSize();
    const uint64_t perPiece = kPieceBytes / cellSize;
    uint8_t cells[kPieceBytes];
    // This object lives until the piece loop ends, so it covers every write of the command.
    const CConverterThread::CWholeExchanges whole(*m_pWorker);
    _RunPieces(count, [&](uint64_t pos) {
        const uint64_t n = std::min(count - pos, perPiece);
        for (uint64_t i = 0; i < n; ++i)
            _EncodeKeyCell(keys[pos + i], cells + i * cellSize);
        m_pWorker->SendCtrWrite(m_nAddress, RWCmds(), bank, CtrMemType::Main, kKeyCellsStart + (first + pos) * cellSize,
                                cells, n * cellSize);
        StoreWritten(cmd, pos + n, done);
        return n;
    });
}

void CController::_WriteSelectedKeys(uint8_t bank, uint64_t first, const bvt_key* keys, uint64_t count, size_t* done)
{
    CConverterAsyncCommand& cmd = Cmd();
    cmd.SetProgress(0, count);
    StoreWritten(cmd, 0, done);
    const uint32_t cellSize = _KeyCellSize();
    const uint64_t perPiece = kPieceBytes / cellSize;
    uint8_t cells[kPieceBytes];
    const CConverterThread::CWholeExchanges whole(*m_pWorker);
    _RunPieces(count, [&](uint64_t pos) -> uint64_t {
        // Example with pattern selected, selected, unselected, selected: the pieces are cells 0–1
        // in one write, cell 2 skipped, then cell 3 in another write.
        if (!keys[pos].selected)
        {
            // A cell left alone still counts as a step done.
            StoreWritten(cmd, pos + 1, done);
            return 1;
        }
        uint64_t n = 0;
        // A run stops at the piece limit, at the end of the list or at the first unselected key.
        // Only consecutive selected cells share one request.
        while (n < perPiece && pos + n < count && keys[pos + n].selected)
        {
            _EncodeKeyCell(keys[pos + n], cells + n * cellSize);
            ++n;
        }
        m_pWorker->SendCtrWrite(m_nAddress, RWCmds(), bank, CtrMemType::Main, kKeyCellsStart + (first + pos) * cellSize,
                                cells, n * cellSize);
        StoreWritten(cmd, pos + n, done);
        return n;
    });
}

// ------------------------------------------------------------ kinds 23, 24

void CController::DoCtrEraseKeys()
{
    CConverterAsyncCommand& cmd = Cmd();
    const auto bank = static_cast<uint8_t>(cmd.m_params[0]);
    const uint64_t first = cmd.m_params[1];
    const uint64_t count = cmd.m_params[2];
    if (!_CheckKeyRange(bank, first, count))
        return;
    // This form has no key array, so the count pointer is caller argument 0.
    size_t* doneOut = cmd.IsBlocking() ? cmd.CallerArg<size_t>(0) : nullptr;
    cmd.SetProgress(0, count);
    StoreWritten(cmd, 0, doneOut);
    const uint32_t cellSize = _KeyCellSize();
    const uint64_t perPiece = kPieceBytes / cellSize;
    uint8_t cells[kPieceBytes];
    // The whole buffer is filled with the empty record's first byte, and each piece writes n cells
    // of it.
    std::memset(cells, CCvtProto::kEmptyCtrRec[0], sizeof cells);
    const CConverterThread::CWholeExchanges whole(*m_pWorker);
    _RunPieces(count, [&](uint64_t pos) {
        const uint64_t n = std::min(count - pos, perPiece);
        m_pWorker->SendCtrWrite(m_nAddress, RWCmds(), bank, CtrMemType::Main, kKeyCellsStart + (first + pos) * cellSize,
                                cells, n * cellSize);
        StoreWritten(cmd, pos + n, doneOut);
        return n;
    });
}

void CController::DoCtrEraseKeys2()
{
    CConverterAsyncCommand& cmd = Cmd();
    const auto bank = static_cast<uint8_t>(cmd.m_params[0]);
    const uint64_t count = cmd.m_params[1];
    const bool blocking = cmd.IsBlocking();
    const size_t* listed = blocking ? cmd.CallerArg<const size_t>(0) : nullptr;
    size_t* doneOut = blocking ? cmd.CallerArg<size_t>(1) : nullptr;
    // The list is checked before it is read: the vector must hold count 64-bit entries.
    if (!blocking && cmd.m_data.size() / sizeof(uint64_t) < count)
    {
        EndCmd(BVT_E_INVALIDARG);
        return;
    }
    // The asynchronous form keeps its copy of the list as 64-bit values.
    auto cellAt = [&](uint64_t i) -> uint64_t {
        // A blocking caller's list is size_t values. The asynchronous copy is read out with
        // memcpy, so no alignment of the byte vector is assumed.
        if (blocking)
            return listed[i];
        uint64_t v;
        std::memcpy(&v, cmd.m_data.data() + i * sizeof v, sizeof v);
        return v;
    };
    const uint64_t keys = _KeysInBank();
    if (bank > 1)
    {
        EndCmd(BVT_E_INVALIDARG);
        return;
    }
    // Every listed cell is checked before the first write, so one bad index leaves the bank
    // untouched.
    for (uint64_t i = 0; i < count; ++i)
    {
        if (cellAt(i) >= keys)
        {
            EndCmd(BVT_E_INVALIDARG);
            return;
        }
    }
    cmd.SetProgress(0, count);
    StoreWritten(cmd, 0, doneOut);
    const uint32_t cellSize = _KeyCellSize();
    const uint64_t perPiece = kPieceBytes / cellSize;
    uint8_t cells[kPieceBytes];
    std::memset(cells, CCvtProto::kEmptyCtrRec[0], sizeof cells);
    const CConverterThread::CWholeExchanges whole(*m_pWorker);
    _RunPieces(count, [&](uint64_t pos) {
        const uint64_t start = cellAt(pos);
        uint64_t n = 1;
        // Consecutive indices share a request. With the list 5,6,7,10 and eight-byte cells, cells
        // 5–7 go in one write and cell 10 in the next.
        while (n < perPiece && pos + n < count && cellAt(pos + n) == start + n)
            ++n;
        m_pWorker->SendCtrWrite(m_nAddress, RWCmds(), bank, CtrMemType::Main, kKeyCellsStart + start * cellSize, cells,
                                n * cellSize);
        StoreWritten(cmd, pos + n, doneOut);
        return n;
    });
}

// ------------------------------------------------------------ kind 25

void CController::DoCtrReadKeyTopIdx()
{
    CConverterAsyncCommand& cmd = Cmd();
    const auto bank = static_cast<uint8_t>(cmd.m_params[0]);
    if (bank > 1)
    {
        EndCmd(BVT_E_INVALIDARG);
        return;
    }
    const uint64_t keys = _KeysInBank();
    const uint64_t cellSize = _KeyCellSize();
    uint64_t address = 0;
    // The controller reports the top as a byte address. It is turned into a cell index using this
    // bank's key count and cell size.
    m_pWorker->SendReadKeyTopAddr(m_nAddress, RWCmds(), bank, address);
    uint64_t index = 0;
    int64_t result;
    // An address past the last cell is as wrong as one inside a cell.
    if (CCvtProto::TryKeyAddrToIdx(address, keys, cellSize, index) && index <= keys)
        result = static_cast<int64_t>(index);
    else
    {
        // An unusable address still finishes with BVT_OK. The caller sees −1 in place of an index.
        result = -1;
        if (CBVTApp::IsLoggable(BVT_LOG_WARNING))
            CBVTApp::LogMsgFmt(BVT_LOG_WARNING, m_sLogContext.c_str(),
                               "Wrong key top address = %lu (Bank: %u, BankMaxKeys: %lu, KeySize: %lu)",
                               static_cast<unsigned long>(address), static_cast<unsigned>(bank),
                               static_cast<unsigned long>(keys), static_cast<unsigned long>(cellSize));
    }
    // Same split as the other handlers: a blocking caller gets the value through its pointer, and
    // an asynchronous one in m_params[1] while still pending.
    if (cmd.IsBlocking())
        *cmd.CallerArg<int64_t>(0) = result;
    else
        cmd.StoreWhilePending([&] { cmd.m_params[1] = static_cast<uint64_t>(result); });
    EndCmd(BVT_OK);
}

// ------------------------------------------------------------ kinds 26, 27

void CController::DoCtrReadEvents()
{
    CConverterAsyncCommand& cmd = Cmd();
    uint64_t index = cmd.m_params[0];
    const uint64_t count = cmd.m_params[1];
    // A full 64 KiB bank gives a ring of 8192 events.
    const uint64_t ring = _EventRingSize();
    // No ring known yet (never connected) or a start outside it: nothing in
    // the ring can be meant, and the wrap below needs a ring to divide by.
    if (ring == 0 || index >= ring)
    {
        EndCmd(BVT_E_INVALIDARG);
        return;
    }
    const bool blocking = cmd.IsBlocking();
    size_t* doneOut = blocking ? cmd.CallerArg<size_t>(1) : nullptr;
    uint8_t* dst;
    if (blocking)
        dst = cmd.CallerArg<uint8_t>(0);
    else
    {
        if (cmd.m_data.size() / kEventSize < count)
        {
            EndCmd(BVT_E_INVALIDARG);
            return;
        }
        dst = cmd.m_data.data();
    }
    cmd.SetProgress(0, count);
    StoreCount(cmd, 0, doneOut);
    _RunPieces(count, [&](uint64_t done) {
        // A piece stops at the ring's end. With ring 8192, index 8190 and count 6, the first piece
        // reads 2 events and the second reads 4 from index 0.
        const uint64_t n = std::min({count - done, kEventsPerPiece, ring - index});
        const uint8_t* data = nullptr;
        m_pWorker->SendCtrRead(m_nAddress, RWCmds(), kEventBank, CtrMemType::Main, index * kEventSize, n * kEventSize,
                               data);
        StorePiece(cmd, done + n, doneOut, [&] { std::memcpy(dst + done * kEventSize, data, n * kEventSize); });
        // The index wraps after each piece, so reading continues from the start of the ring.
        index = (index + n) % ring;
        return n;
    });
}

void CController::DoCtrWriteEventReadIdx()
{
    const uint64_t index = Cmd().m_params[0];
    if (index >= _EventRingSize())
    {
        EndCmd(BVT_E_INVALIDARG);
        return;
    }
    // The index is below the ring size, so the address stays under 65536. For example, index 5
    // gives address 40, sent as bytes 0x00, 0x28.
    const uint64_t address = index * kEventSize;
    const uint8_t data[2] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    // The pointer lives in the clock memory, not in the event bank, so bank 0 with the clock type
    // is used.
    m_pWorker->SendCtrWrite(m_nAddress, RWCmds(), 0, CtrMemType::Clock, kClockReadPtrAddr, data, sizeof data);
    EndCmd(BVT_OK);
}
