// Handlers of the controller commands for information lines, lock times,
// anti-passback, time zones, clock, switches, parameters, mode,
// configuration image and network address (kinds 12-20 and 28-48).
#include <algorithm>
#include <initializer_list>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "controller/CController.h"
#include "core/CBVTApp.h"
#include "core/CBVTException.h"
#include "core/CallerBuffer.h"
#include "core/Utils.h"
#include "link/CConverterAsyncCommand.h"
#include "link/CConverterThread.h"
#include "link/codecs/CtrId.h"
#include "ports/CCvtPortException.h"

namespace {

using Area = CCvtProto::CtrMemType;

// The banks' time zones (main memory; the lock times sit at the start of bank 0's settings area).
constexpr uint16_t kBank1ZonesInBank0Addr = 48;
// Mode time zones are 8-byte cells in bank 0 starting here, so mode zone index i sits at 104 + 8 *
// i (index 1 is at 112).
constexpr uint16_t kModeZonesAddr = 104;
// Time zone index i of a bank sits at 120 + 8 * i, unless _TimeZoneArea moves bank 1 into bank 0;
// index 6 lands on 168, the power cell below.
constexpr uint16_t kTimeZonesAddr = 120;
// 168 = 120 + 8 * 6; readers and writers compare each cell's address with it, and do so only in
// memory bank 0.
constexpr uint16_t kPowerZoneAddr = 168;  // zone 7 of bank 0 carries the power-control bytes
// The anti-passback cell lies one cell past the power cell (168 + 8) and is always read and
// written in bank 0.
constexpr uint16_t kApbAddr = 176;
// Every stored entry (anti-passback, time zone, mode zone) takes one cell; where a checksum is
// kept, it sits in byte 7.
constexpr size_t kCellSize = 8;
// Time zone transfers are split into pieces of at most this many cells, so 13 zones go as 6, 6 and
// 1.
constexpr size_t kZonesPerRead = 6;  // 48 bytes per request
// The size of one caller record, which differs from the 8-byte cell: offsets into caller buffers
// and m_data use this, memory addresses use kCellSize.
constexpr size_t kTimeZoneRecSize = sizeof(bvt_time_zone);
// The same for mode zone records, used for both the caller's array and m_data.
constexpr size_t kModeZoneRecSize = sizeof(bvt_mode_time_zone);
// Read as one 32-byte block from offset 0 of the extra area and split into two 16-byte tables; a
// write sends only the first table.
constexpr size_t kAntiCovidSize = 32;  // both tables of the extra area
constexpr size_t kAntiCovidTableSize = 16;

// After a configuration image is sent, the controller restarts: how long to
// leave it alone, and how often to ask for its capabilities afterwards.
constexpr uint32_t kConfigSettleTime = 3000;  // ms
// After the settle time come at most 7 capability reads, with a 500 ms wait after each failure: at
// worst 3000 + 7 * 500 = 6500 ms of waiting, plus the reads themselves.
constexpr int kConfigInfoAttempts = 7;
constexpr uint32_t kConfigInfoRetry = 500;  // ms

// Writes to an optional output; a null pointer is skipped.
template <class T>
void PutIf(T* out, T value)
{
    if (out)
        *out = value;
}

// Little-endian, so 0x1234 becomes the bytes 34 12.
void PutLE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Little-endian with the low byte first, so 1 becomes 01 00 00 00.
void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Two BCD digits hold 0..99; only that limit is checked, not whether the value is a valid hour or
// minute.
bool BcdFits(uint8_t v)
{
    return v <= 99;
}

}  // namespace

// ------------------------------------------------------------ cell codecs

void CController::EncodeApbCell(bool on, uint16_t minutes, uint8_t* cell)
{
    // Bytes 2-6 stay zero, and an off cell stays all zero.
    std::memset(cell, 0, kCellSize);
    if (!on)
        return;
    // Minutes go into bytes 0-1 little-endian, and the checksum in byte 7 is what marks the cell
    // as on; 90 minutes gives 5A 00, then zeros, then the checksum.
    PutLE16(cell, minutes);
    cell[7] = GetDallasCS(cell);
}

void CController::DecodeApbCell(const uint8_t* cell, bool& on, uint16_t& minutes)
{
    // Eight zero bytes are how "off" is stored, but their CRC-8 is 0 too:
    // they must not be taken for "on".
    const bool empty = std::all_of(cell, cell + kCellSize, [](uint8_t b) { return b == 0; });
    // Any cell whose byte 7 does not match its checksum reads as off, whatever else it holds.
    on = !empty && cell[7] == GetDallasCS(cell);
    // Minutes are decoded even when the cell reads as off, so the caller sees whatever bytes 0-1
    // hold.
    minutes = static_cast<uint16_t>(cell[0] | cell[1] << 8);
}

// On any time value over 99 it returns false before writing anything, leaving the cell untouched;
// otherwise days are stored raw and the times as BCD, so 08:30 becomes 08 30.
bool CController::EncodeTimeZoneCell(const bvt_time_zone& zone, bool powerCell, uint8_t* cell)
{
    if (!BcdFits(zone.begin_hour) || !BcdFits(zone.begin_minute) || !BcdFits(zone.end_hour) ||
        !BcdFits(zone.end_minute))
        return false;
    cell[0] = zone.days;
    cell[1] = CCvtProto::Bin2Bcd(zone.begin_hour);
    cell[2] = CCvtProto::Bin2Bcd(zone.begin_minute);
    cell[3] = CCvtProto::Bin2Bcd(zone.end_hour);
    cell[4] = CCvtProto::Bin2Bcd(zone.end_minute);
    // Only the power cell keeps the two extra bytes, sealed by the checksum in byte 7; any other
    // cell is zero-padded and its extra bytes are dropped.
    if (powerCell)
    {
        cell[5] = zone.extra[0];
        cell[6] = zone.extra[1];
        cell[7] = GetDallasCS(cell);
    }
    else
    {
        cell[5] = cell[6] = cell[7] = 0;
    }
    return true;
}

void CController::DecodeTimeZoneCell(const uint8_t* cell, bool powerCell, bvt_time_zone& zone)
{
    zone.days = cell[0];
    zone.begin_hour = CCvtProto::Bcd2Bin(cell[1]);
    zone.begin_minute = CCvtProto::Bcd2Bin(cell[2]);
    zone.end_hour = CCvtProto::Bcd2Bin(cell[3]);
    zone.end_minute = CCvtProto::Bcd2Bin(cell[4]);
    // The extra bytes are used only in the power cell with a matching checksum; otherwise they
    // read as 0, so an ordinary cell never shows whatever bytes 5-6 hold.
    const bool extra = powerCell && cell[7] == GetDallasCS(cell);
    zone.extra[0] = extra ? cell[5] : 0;
    zone.extra[1] = extra ? cell[6] : 0;
}

// Returns false before writing anything when a time is over 99 or the mode is outside
// 0..BVT_CTR_MODE_WAITING.
bool CController::EncodeModeZoneCell(const bvt_mode_time_zone& zone, uint8_t* cell)
{
    if (!BcdFits(zone.begin_hour) || !BcdFits(zone.begin_minute) || !BcdFits(zone.end_hour) ||
        !BcdFits(zone.end_minute) || zone.mode < 0 || zone.mode > BVT_CTR_MODE_WAITING)
        return false;
    cell[0] = zone.days;
    cell[1] = CCvtProto::Bin2Bcd(zone.begin_hour);
    cell[2] = CCvtProto::Bin2Bcd(zone.begin_minute);
    cell[3] = CCvtProto::Bin2Bcd(zone.end_hour);
    cell[4] = CCvtProto::Bin2Bcd(zone.end_minute);
    // The mode is stored one lower, so mode 3 goes in as 2; modes 0 and 1 both store 0.
    cell[5] = static_cast<uint8_t>(zone.mode > 0 ? zone.mode - 1 : 0);
    cell[6] = cell[7] = 0;
    return true;
}

void CController::DecodeModeZoneCell(const uint8_t* cell, bvt_mode_time_zone& zone)
{
    // The zone is reset first, so any field the cell does not carry comes back zeroed.
    zone = bvt_mode_time_zone{};
    zone.days = cell[0];
    zone.begin_hour = CCvtProto::Bcd2Bin(cell[1]);
    zone.begin_minute = CCvtProto::Bcd2Bin(cell[2]);
    zone.end_hour = CCvtProto::Bcd2Bin(cell[3]);
    zone.end_minute = CCvtProto::Bcd2Bin(cell[4]);
    // This reverses the shift in EncodeModeZoneCell, so byte 2 gives mode 3; a byte of 0 or above
    // 3 gives 0, and a zone written with mode 1 therefore reads back as 0.
    zone.mode = cell[5] >= 1 && cell[5] <= 3 ? cell[5] + 1 : 0;
}

// ---------------------------------------------------------------- helpers

template <class Fn>
void CController::_PutResult(Fn&& fn)
{
    // Non-blocking results are not written to the command directly; they go through its
    // StoreWhilePending, which is handed fn with the command.
    CConverterAsyncCommand& cmd = Cmd();
    cmd.StoreWhilePending([&] { fn(cmd); });
}

// Blocking calls get the values in caller arguments 0, 1, ... in list order, each skipped when its
// pointer is null. Non-blocking calls get them in m_result.bytes from the front, and any values
// beyond its size are dropped.
void CController::_PutByteResults(std::initializer_list<uint8_t> values)
{
    CConverterAsyncCommand& cmd = Cmd();
    if (IsBlocking())
    {
        size_t arg = 0;
        for (uint8_t v : values)
            PutIf(cmd.CallerArg<uint8_t>(arg++), v);
        return;
    }
    _PutResult([&](CConverterAsyncCommand& c) {
        size_t i = 0;
        for (uint8_t v : values)
            if (i < sizeof c.m_result.bytes)
                c.m_result.bytes[i++] = v;
    });
}

// When the capability flag is missing it ends the command with BVT_E_NOT_SUPPORTED; the caller
// must then return without sending anything, as each handler here does.
bool CController::_CheckCap(uint32_t flag)
{
    if (m_nFlags & flag)
        return true;
    EndCmd(BVT_E_NOT_SUPPORTED);
    return false;
}

// With BVT_CTR_FLAG_BANK1_ZONES_IN_0, bank 1's zones sit in bank 0 from 48, so bank 1 zone index 2
// is at bank 0 address 64; any other bank uses its own memory from 120.
void CController::_TimeZoneArea(uint8_t bank, uint8_t& memBank, uint16_t& base) const
{
    if (bank == 1 && (m_nFlags & BVT_CTR_FLAG_BANK1_ZONES_IN_0))
    {
        memBank = 0;
        base = kBank1ZonesInBank0Addr;
    }
    else
    {
        memBank = bank;
        base = kTimeZonesAddr;
    }
}

// ------------------------------------------------------- information lines

void CController::DoCtrReadLines()
{
    // When the connection cannot be made, nothing is read and the worker's last error ends the
    // command.
    if (!CheckConnect())
    {
        EndCmd(m_pWorker->GetLastError());
        return;
    }
    std::string text;
    // A line count of 255 skips all reads and yields an empty text, which a blocking caller still
    // receives as a single NUL byte.
    if (m_nLineCount != 255)
    {
        for (unsigned line = 1; line <= m_nLineCount; ++line)
        {
            std::string one;
            m_pWorker->SendGetCtrInfoLine(VardekAddr(), IsELock(), static_cast<uint8_t>(line), one);
            text += one;
            text += '\n';
        }
    }
    CConverterAsyncCommand& cmd = Cmd();
    if (IsBlocking())
    {
        // The + 1 copies the terminating NUL, and CopyToCallerBuffer's status becomes the
        // command's result.
        EndCmd(CopyToCallerBuffer(text.c_str(), text.size() + 1, cmd.CallerArg<void>(0), cmd.CallerArg<size_t>(1)));
        return;
    }
    _PutResult([&](CConverterAsyncCommand& c) { c.m_text = std::move(text); });
    EndCmd(BVT_OK);
}

// ------------------------------------------------------------- lock times

void CController::DoCtrReadLockTimes()
{
    CConverterAsyncCommand& cmd = Cmd();
    const uint8_t bank = cmd.m_input.lockTimes.bank;
    uint16_t open = 0, openControl = 0, closeControl = 0;
    bool wide = false;
    m_pWorker->SendReadLockTimes(m_nAddress, RWCmds(), bank, m_nFlags, open, openControl, closeControl, wide);
    // A blocking caller's four pointers are written without a null check, so all of them must be
    // given.
    if (IsBlocking())
    {
        *cmd.CallerArg<uint16_t>(0) = open;
        *cmd.CallerArg<uint16_t>(1) = openControl;
        *cmd.CallerArg<uint16_t>(2) = closeControl;
        *cmd.CallerArg<bvt_bool>(3) = wide ? 1 : 0;
    }
    else
    {
        _PutResult([&](CConverterAsyncCommand& c) {
            // The 10-byte result holds open, openControl and closeControl as little-endian 16-bit
            // values at offsets 0, 2 and 4, then wide as a 32-bit 0 or 1 at offset 6.
            c.m_data.assign(10, 0);
            PutLE16(&c.m_data[0], open);
            PutLE16(&c.m_data[2], openControl);
            PutLE16(&c.m_data[4], closeControl);
            PutLE32(&c.m_data[6], wide ? 1 : 0);
        });
    }
    EndCmd(BVT_OK);
}

void CController::DoCtrWriteLockTimes()
{
    const CConverterAsyncCommand::LockTimes& t = Cmd().m_input.lockTimes;
    m_pWorker->SendWriteLockTimes(m_nAddress, RWCmds(), t.bank, t.open, t.openControl, t.closeControl, t.wide);
    EndCmd(BVT_OK);
}

// ----------------------------------------------------------- anti-passback

void CController::DoCtrReadApbTime()
{
    const uint8_t* data = nullptr;
    // Anti-passback always lives in bank 0 main memory, where one 8-byte cell is read.
    m_pWorker->SendCtrRead(m_nAddress, RWCmds(), 0, Area::Main, kApbAddr, kCellSize, data);
    bool on = false;
    uint16_t minutes = 0;
    DecodeApbCell(data, on, minutes);
    CConverterAsyncCommand& cmd = Cmd();
    if (IsBlocking())
    {
        *cmd.CallerArg<bvt_bool>(0) = on ? 1 : 0;
        *cmd.CallerArg<uint16_t>(1) = minutes;
    }
    else
    {
        _PutResult([&](CConverterAsyncCommand& c) {
            // The 6-byte result holds on as a little-endian 32-bit 0 or 1, then minutes as 16 bits
            // at offset 4.
            c.m_data.assign(6, 0);
            PutLE32(&c.m_data[0], on ? 1 : 0);
            PutLE16(&c.m_data[4], minutes);
        });
    }
    EndCmd(BVT_OK);
}

void CController::DpCtrWriteApbTime()
{
    const CConverterAsyncCommand::ApbTime& apb = Cmd().m_input.apb;
    uint8_t cell[kCellSize];
    // The whole cell is rewritten, so turning the feature off writes eight zeros and the stored
    // minutes are lost.
    EncodeApbCell(apb.on, apb.minutes, cell);
    m_pWorker->SendCtrWrite(m_nAddress, RWCmds(), 0, Area::Main, kApbAddr, cell, kCellSize);
    EndCmd(BVT_OK);
}

// -------------------------------------------------------------- time zones

void CController::DoCtrReadTimezones()
{
    // Zones are read in pieces of up to six cells, with a cancel check before each piece and a
    // progress report after it; blocking results go straight into the caller's array, non-blocking
    // ones into the command.
    CConverterAsyncCommand& cmd = Cmd();
    const uint8_t bank = cmd.m_input.range.bank;
    const size_t first = cmd.m_input.range.first;
    const size_t count = cmd.m_input.range.count;
    const bool blocking = IsBlocking();
    auto* zones = blocking ? cmd.CallerArg<bvt_time_zone>(0) : nullptr;
    auto* doneOut = blocking ? cmd.CallerArg<size_t>(1) : nullptr;
    uint8_t memBank = 0;
    uint16_t base = 0;
    _TimeZoneArea(bank, memBank, base);

    cmd.SetProgress(0, count);
    // The caller's count is zeroed before the first read, so a cancel or error still tells how
    // many zones arrived.
    PutIf<size_t>(doneOut, 0);
    size_t done = 0;
    while (done < count)
    {
        if (cmd.Status() != BVT_E_PENDING)
        {
            StopCmd();  // cancelled: what was read so far stays in the command
            return;
        }
        // With first 2 and count 8, a piece of 6 is read at 120 + 8 * 2 = 136, then a piece of 2
        // at 184.
        const size_t piece = std::min(kZonesPerRead, count - done);
        const uint64_t addr = base + kCellSize * (first + done);
        const uint8_t* data = nullptr;
        m_pWorker->SendCtrRead(m_nAddress, RWCmds(), memBank, Area::Main, addr, piece * kCellSize, data);
        bvt_time_zone got[kZonesPerRead];
        for (size_t i = 0; i < piece; ++i)
        {
            // The test is made per cell because a piece can span address 168: with first 4 the
            // piece starts at 152, and its cell i = 2 is the power cell.
            const bool powerCell =
                memBank == 0 && addr + kCellSize * i == kPowerZoneAddr && (m_nFlags & BVT_CTR_FLAG_POWER_CONTROL);
            DecodeTimeZoneCell(data + kCellSize * i, powerCell, got[i]);
        }
        if (blocking)
        {
            std::memcpy(zones + done, got, piece * kTimeZoneRecSize);
        }
        else
        {
            _PutResult([&](CConverterAsyncCommand& c) {
                // m_data must already have room for all the zones; if it is smaller, the copy is
                // skipped while the done count still advances.
                if (c.m_data.size() >= (done + piece) * kTimeZoneRecSize)
                    std::memcpy(&c.m_data[done * kTimeZoneRecSize], got, piece * kTimeZoneRecSize);
                c.m_result.done = done + piece;
            });
        }
        done += piece;
        cmd.SetProgress(done);
        PutIf(doneOut, done);
    }
    EndCmd(BVT_OK);
}

void CController::DoCtrWriteTimezones()
{
    CConverterAsyncCommand& cmd = Cmd();
    const uint8_t bank = cmd.m_input.range.bank;
    const size_t first = cmd.m_input.range.first;
    const size_t count = cmd.m_input.range.count;
    const bool blocking = IsBlocking();
    auto* doneOut = blocking ? cmd.CallerArg<size_t>(1) : nullptr;
    const uint8_t* input = blocking ? cmd.CallerArg<const uint8_t>(0) : cmd.m_data.data();
    // Only the non-blocking input's size can be checked here; a blocking caller's buffer must hold
    // count records.
    if (!blocking && cmd.m_data.size() < count * kTimeZoneRecSize)
    {
        EndCmd(BVT_E_INVALIDARG);
        return;
    }
    uint8_t memBank = 0;
    uint16_t base = 0;
    _TimeZoneArea(bank, memBank, base);

    // Every cell is encoded before the first write, so a zone the controller
    // cannot hold leaves all of them as they were.
    std::vector<uint8_t> cells(count * kCellSize);
    for (size_t i = 0; i < count; ++i)
    {
        bvt_time_zone zone;
        std::memcpy(&zone, input + i * kTimeZoneRecSize, kTimeZoneRecSize);
        const uint64_t addr = base + kCellSize * (first + i);
        // This is the reader's power-cell test, so bytes 5-6 and the checksum are written only at
        // bank 0 address 168 with BVT_CTR_FLAG_POWER_CONTROL.
        const bool powerCell = memBank == 0 && addr == kPowerZoneAddr && (m_nFlags & BVT_CTR_FLAG_POWER_CONTROL);
        if (!EncodeTimeZoneCell(zone, powerCell, &cells[i * kCellSize]))
        {
            EndCmd(BVT_E_INVALIDARG);
            return;
        }
    }

    cmd.SetProgress(0, count);
    PutIf<size_t>(doneOut, 0);
    size_t done = 0;
    while (done < count)
    {
        if (cmd.Status() != BVT_E_PENDING)
        {
            StopCmd();
            return;
        }
        // The pieces match the reader's; a cancel between pieces leaves the earlier pieces written
        // and the rest unchanged.
        const size_t piece = std::min(kZonesPerRead, count - done);
        m_pWorker->SendCtrWrite(m_nAddress, RWCmds(), memBank, Area::Main, base + kCellSize * (first + done),
                                &cells[done * kCellSize], piece * kCellSize);
        done += piece;
        // The non-blocking done count is updated after each piece, while the blocking one comes
        // through doneOut.
        if (!blocking)
            _PutResult([&](CConverterAsyncCommand& c) { c.m_result.done = done; });
        cmd.SetProgress(done);
        PutIf(doneOut, done);
    }
    EndCmd(BVT_OK);
}

// Unlike the time zones, the whole range is read in one request from bank 0 at 104 + 8 * first,
// with no pieces, cancel checks or progress.
void CController::DoCtrReadModeTimezones()
{
    CConverterAsyncCommand& cmd = Cmd();
    const size_t first = cmd.m_input.range.first;
    const size_t count = cmd.m_input.range.count;
    const uint8_t* data = nullptr;
    m_pWorker->SendCtrRead(m_nAddress, RWCmds(), 0, Area::Main, kModeZonesAddr + kCellSize * first, count * kCellSize,
                           data);
    std::vector<bvt_mode_time_zone> zones(count);
    for (size_t i = 0; i < count; ++i)
        DecodeModeZoneCell(data + kCellSize * i, zones[i]);
    if (IsBlocking())
    {
        // The caller's array is written without a null check and must hold count records.
        std::memcpy(cmd.CallerArg<bvt_mode_time_zone>(0), zones.data(), count * kModeZoneRecSize);
    }
    else
    {
        _PutResult([&](CConverterAsyncCommand& c) {
            // The copy happens only if m_data already has room for count records; otherwise
            // nothing is stored and the command still ends OK.
            if (c.m_data.size() >= count * kModeZoneRecSize)
                std::memcpy(c.m_data.data(), zones.data(), count * kModeZoneRecSize);
        });
    }
    EndCmd(BVT_OK);
}

void CController::DoCtrWriteModeTimezones()
{
    const CConverterAsyncCommand& cmd = Cmd();
    const size_t first = cmd.m_input.range.first;
    const size_t count = cmd.m_input.range.count;
    const bool blocking = IsBlocking();
    const uint8_t* input = blocking ? cmd.CallerArg<const uint8_t>(0) : cmd.m_data.data();
    if (!blocking && cmd.m_data.size() < count * kModeZoneRecSize)
    {
        EndCmd(BVT_E_INVALIDARG);
        return;
    }
    // All cells are encoded before the single write, so one bad zone leaves the whole range
    // unchanged.
    std::vector<uint8_t> cells(count * kCellSize);
    for (size_t i = 0; i < count; ++i)
    {
        bvt_mode_time_zone zone;
        std::memcpy(&zone, input + i * kModeZoneRecSize, kModeZoneRecSize);
        if (!EncodeModeZoneCell(zone, &cells[i * kCellSize]))
        {
            EndCmd(BVT_E_INVALIDARG);
            return;
        }
    }
    m_pWorker->SendCtrWrite(m_nAddress, RWCmds(), 0, Area::Main, kModeZonesAddr + kCellSize * first, cells.data(),
                            cells.size());
    EndCmd(BVT_OK);
}

// -------------------------------------------------- clock and extended state

void CController::DoCtrReadRtcParams()
{
    bvt_controller_time now{};
    // The PC's year is passed to the worker with the request, or 0 when the PC time cannot be had.
    const uint16_t year = s_pfnGetPcTime.load()(&now) ? now.year : 0;
    bvt_controller_time clock{};
    bool stop = false, emergency = false;
    uint16_t writePtr = 0, readPtr = 0;
    bvt_key_number lastKey{};
    // The Try form reports failure by returning false, and the worker's last error then ends the
    // command.
    if (!m_pWorker->TrySendReadRtcParameters(m_nAddress, RWCmds(), m_nFlags, year, clock, stop, writePtr, readPtr,
                                             lastKey, &emergency))
    {
        EndCmd(m_pWorker->GetLastError());
        return;
    }
    bvt_rtc_params rtc{};
    rtc.clock_difference = ClockDifference(clock);
    // A pointer that does not map to an event index gives -1.
    rtc.event_write_index = CCvtProto::EvAddrToIdxDef(writePtr, -1);
    rtc.event_read_index = CCvtProto::EvAddrToIdxDef(readPtr, -1);
    rtc.last_key = lastKey;
    rtc.emergency_open = emergency ? 1 : 0;
    CConverterAsyncCommand& cmd = Cmd();
    if (IsBlocking())
        PutIf(cmd.CallerArg<bvt_rtc_params>(0), rtc);
    else
        _PutResult([&](CConverterAsyncCommand& c) {
            // The struct's raw bytes form the non-blocking result.
            c.m_data.resize(sizeof rtc);
            std::memcpy(c.m_data.data(), &rtc, sizeof rtc);
        });
    EndCmd(BVT_OK);
}

void CController::DoCtrReadExtAskParams()
{
    bvt_extask_params ext{};
    if (!m_pWorker->TrySendExtAsk(m_nAddress, ext.mode, ext.byte1, ext.supply_voltage, ext.temperature,
                                  ext.battery_voltage, ext.state))
    {
        EndCmd(m_pWorker->GetLastError());
        return;
    }
    CConverterAsyncCommand& cmd = Cmd();
    if (IsBlocking())
        PutIf(cmd.CallerArg<bvt_extask_params>(0), ext);
    else
        _PutResult([&](CConverterAsyncCommand& c) {
            c.m_data.resize(sizeof ext);
            std::memcpy(c.m_data.data(), &ext, sizeof ext);
        });
    EndCmd(BVT_OK);
}

void CController::DoCtrSyncClock()
{
    bvt_controller_time now{};
    // Without the PC time nothing is sent, and the command fails with BVT_E_FAIL.
    if (!s_pfnGetPcTime.load()(&now))
    {
        EndCmd(BVT_E_FAIL);
        return;
    }
    m_pWorker->SendWriteClock(m_nAddress, RWCmds(), now, false);
    EndCmd(BVT_OK);
}

// ------------------------------------------------- switches and commands

void CController::DoCtrEnableOldEmergency()
{
    m_pWorker->SendSetOldEmergOpen(m_nAddress, RWCmds(), Cmd().m_input.on);
    EndCmd(BVT_OK);
}

void CController::DoCtrOpenDoor()
{
    const bool exitSide = Cmd().m_input.on;
    m_pWorker->SendOpenDoor(m_nAddress, exitSide);
    EndCmd(BVT_OK);
}

void CController::DoCtrSetFireMode()
{
    m_pWorker->SendSetFireMode(m_nAddress, Cmd().m_input.on);
    EndCmd(BVT_OK);
}

void CController::DoCtrSetSecurityMode()
{
    m_pWorker->SendSetSecurityMode(m_nAddress, Cmd().m_input.on);
    EndCmd(BVT_OK);
}

void CController::DoCtrSetAlarmMode()
{
    m_pWorker->SendSetAlarmMode(m_nAddress, Cmd().m_input.on);
    EndCmd(BVT_OK);
}

void CController::DoCtrSetEcPower()
{
    m_pWorker->SendSetEcPower(m_nAddress, Cmd().m_input.on);
    EndCmd(BVT_OK);
}

// --------------------------------------------------------- extra area 0xD1

void CController::DoCtrReadAntiCovid()
{
    if (!_CheckCap(BVT_CTR_FLAG_EXTRA_AREA))
        return;
    const uint8_t* data = nullptr;
    // Both tables are fetched in one read from offset 0 of the extra area.
    m_pWorker->SendCtrRead(m_nAddress, RWCmds(), 0, Area::Extra, 0, kAntiCovidSize, data);
    CConverterAsyncCommand& cmd = Cmd();
    if (IsBlocking())
    {
        // Each caller table is optional and receives 16 bytes, that is, eight 16-bit entries.
        if (auto* first = cmd.CallerArg<uint16_t>(0))
            std::memcpy(first, data, kAntiCovidTableSize);
        if (auto* second = cmd.CallerArg<uint16_t>(1))
            std::memcpy(second, data + kAntiCovidTableSize, kAntiCovidTableSize);
    }
    else
    {
        _PutResult([&](CConverterAsyncCommand& c) { c.m_data.assign(data, data + kAntiCovidSize); });
    }
    EndCmd(BVT_OK);
}

void CController::DoCtrWriteAntiCovid()
{
    if (!_CheckCap(BVT_CTR_FLAG_EXTRA_AREA))
        return;
    const CConverterAsyncCommand& cmd = Cmd();
    // Only 16 bytes at offset 0 are written, so only the first table changes and the second is
    // left as it is.
    const uint8_t* table = IsBlocking() ? cmd.CallerArg<const uint8_t>(0) : cmd.m_data.data();
    if (!IsBlocking() && cmd.m_data.size() < kAntiCovidTableSize)
    {
        EndCmd(BVT_E_INVALIDARG);
        return;
    }
    m_pWorker->SendCtrWrite(m_nAddress, RWCmds(), 0, Area::Extra, 0, table, kAntiCovidTableSize);
    EndCmd(BVT_OK);
}

// ---------------------------------------- fire, security and power control

void CController::DoCtrReadFireParams()
{
    if (!_CheckCap(BVT_CTR_FLAG_FIRE_SECURITY))
        return;
    uint8_t flags = 0, temperature = 0, state1 = 0, state2 = 0;
    m_pWorker->SendGetFireParams(m_nAddress, flags, temperature, state1, state2);
    // The byte results come in the order flags, temperature, state1, state2, as caller arguments
    // 0-3 or m_result.bytes 0-3.
    _PutByteResults({flags, temperature, state1, state2});
    EndCmd(BVT_OK);
}

void CController::DoCtrWriteFireParams()
{
    if (!_CheckCap(BVT_CTR_FLAG_FIRE_SECURITY))
        return;
    const CConverterAsyncCommand::FireParams& fire = Cmd().m_input.fire;
    uint8_t state1 = 0, state2 = 0;
    m_pWorker->SendSetFireParams(m_nAddress, fire.flags, fire.temperature, state1, state2);
    // The write returns two state bytes, which are reported as the results.
    _PutByteResults({state1, state2});
    EndCmd(BVT_OK);
}

void CController::DoCtrReadSecurityParams()
{
    if (!_CheckCap(BVT_CTR_FLAG_FIRE_SECURITY))
        return;
    uint8_t flags = 0, sirenTime = 0, state = 0;
    m_pWorker->SendGetSecurityParams(m_nAddress, flags, sirenTime, state);
    _PutByteResults({flags, sirenTime, state});
    EndCmd(BVT_OK);
}

void CController::DoCtrWriteSecurityParams()
{
    if (!_CheckCap(BVT_CTR_FLAG_FIRE_SECURITY))
        return;
    const CConverterAsyncCommand::SecurityParams& security = Cmd().m_input.security;
    uint8_t state = 0;
    m_pWorker->SendSetSecurityParams(m_nAddress, security.flags, security.sirenTime, state);
    _PutByteResults({state});
    EndCmd(BVT_OK);
}

void CController::DoCtrReadEcParams()
{
    if (!_CheckCap(BVT_CTR_FLAG_POWER_CONTROL))
        return;
    uint8_t p0 = 0, p1 = 0, p2 = 0;
    m_pWorker->SendGetEcState(m_nAddress, p0, p1, p2);
    // The state reply leads with the byte that is reported last.
    _PutByteResults({p1, p2, p0});
    EndCmd(BVT_OK);
}

// -------------------------------------------------------- controller mode

void CController::DoCtrWriteCtrMode()
{
    if (!_CheckCap(BVT_CTR_FLAG_MODE))
        return;
    m_pWorker->SendSetCtrMode(m_nAddress, Cmd().m_input.mode);
    EndCmd(BVT_OK);
}

void CController::DoCtrReadCtrMode()
{
    if (!_CheckCap(BVT_CTR_FLAG_MODE))
        return;
    bvt_controller_mode mode = 0;
    uint8_t flags = 0;
    m_pWorker->SendGetCtrMode(m_nAddress, mode, flags);
    CConverterAsyncCommand& cmd = Cmd();
    if (IsBlocking())
    {
        *cmd.CallerArg<bvt_controller_mode>(0) = mode;
        // The mode pointer is written unconditionally; only the flags output is optional.
        PutIf(cmd.CallerArg<uint8_t>(1), flags);
    }
    else
    {
        _PutResult([&](CConverterAsyncCommand& c) {
            c.m_result.mode = mode;
            c.m_result.modeFlags = flags;
        });
    }
    EndCmd(BVT_OK);
}

// ---------------------------------------------------- configuration image

bool CController::_ReReadCapabilities()
{
    // In the advanced converter mode one request returns the full info. Otherwise a version query
    // gives bank size, flags and pass point, and CorrectCtrFlags adjusts them by model code. A
    // false return means the caller should try again.
    uint32_t version = m_nVersion, bankSize = 0, mask = 0, flags = 0;
    bvt_pass_point_type passPoint = 0;
    try
    {
        if (m_pWorker->GetCvtMode() == BVT_CVT_MODE_ADVANCED)
        {
            uint8_t code = 0;
            int serial = 0;
            if (!m_pWorker->TrySendAdvGetCtrInfo(m_nAddress, code, serial, version, bankSize, passPoint, mask, flags))
                return false;
        }
        else
        {
            if (!m_pWorker->TrySendGetCtrVersion(m_nAddress, m_pWorker->GetTimeoutOption(),
                                                 m_pWorker->GetAttemptsOption(), bankSize, flags, passPoint))
                return false;
            mask = CCvtProto::kVersionReplyFlagsMask;
            CCvtProto::CorrectCtrFlags(static_cast<uint8_t>(ModelCodeFromCtrId(m_nCtrId)), version, mask, flags);
        }
    }
    catch (const CCvtPortException&)
    {
        // Port errors are not retried; they leave this method and DoCtrWriteCtrConfig alike.
        throw;
    }
    catch (const CBVTException&)
    {
        // A controller that is still restarting may stay silent: try again.
        return false;
    }
    // Only the bits in mask are replaced: old flags 1010, mask 0011 and reply 0001 give 1001. The
    // mask of known bits only grows.
    const uint32_t newFlags = (m_nFlags & ~mask) | flags;
    const uint32_t newMask = m_nFlagsMask | mask;
    // Model, address and line count are kept; only version, bank size, pass point and flags
    // change.
    _SetCtrInfo(m_nModel, m_nAddress, version, bankSize, passPoint, m_nLineCount, newMask, newFlags);
    return true;
}

void CController::DoCtrWriteCtrConfig()
{
    if (!_CheckCap(BVT_CTR_FLAG_CONFIG))
        return;
    CConverterAsyncCommand& cmd = Cmd();
    const size_t size = cmd.m_input.imageSize;
    const uint8_t* image = IsBlocking() ? cmd.CallerArg<const uint8_t>(0) : cmd.m_data.data();
    if (!IsBlocking() && cmd.m_data.size() < size)
    {
        EndCmd(BVT_E_INVALIDARG);
        return;
    }
    m_pWorker->SendSetCtrConfig(m_nAddress, image, size);

    // The controller takes the new configuration and restarts: leave it alone
    // for a while, then read what it can do now. A cancel ends the waits;
    // handles come and go meanwhile as ever.
    m_pWorker->WaitServing(kConfigSettleTime);
    // The loop stops at the first successful read, on cancel, or after 7 tries; if every try
    // fails, the command still ends with BVT_OK and the old capabilities stay.
    for (int i = 0; i < kConfigInfoAttempts && cmd.Status() == BVT_E_PENDING; ++i)
    {
        if (_ReReadCapabilities())
            break;
        m_pWorker->WaitServing(kConfigInfoRetry);
    }
    // A cancel during the waits or reads ends the command through StopCmd instead of BVT_OK.
    if (cmd.Status() != BVT_E_PENDING)
    {
        StopCmd();
        return;
    }
    EndCmd(BVT_OK);
}

void CController::DoCtrReadCtrConfig()
{
    if (!_CheckCap(BVT_CTR_FLAG_CONFIG))
        return;
    std::vector<uint8_t> image;
    m_pWorker->SendGetCtrConfig(m_nAddress, image);
    CConverterAsyncCommand& cmd = Cmd();
    if (IsBlocking())
    {
        // The image goes to the caller's buffer with no terminator added, and CopyToCallerBuffer's
        // status ends the command.
        EndCmd(CopyToCallerBuffer(image.data(), image.size(), cmd.CallerArg<void>(0), cmd.CallerArg<size_t>(1)));
        return;
    }
    _PutResult([&](CConverterAsyncCommand& c) { c.m_data = std::move(image); });
    EndCmd(BVT_OK);
}

// --------------------------------------------------------- network address

void CController::DoCtrSetCtrAddress()
{
    // The address can be set only in BVT_CVT_MODE_NORMAL or on a BVT_CVT_MODEL_K620_TOLVA
    // converter; anything else ends with BVT_E_NOT_SUPPORTED.
    if (m_pWorker->GetCvtMode() != BVT_CVT_MODE_NORMAL && m_pWorker->GetCvtModel() != BVT_CVT_MODEL_K620_TOLVA)
    {
        EndCmd(BVT_E_NOT_SUPPORTED);
        return;
    }
    const uint8_t address = Cmd().m_input.address;
    // Asking for the current address sends nothing and ends OK.
    if (address != m_nAddress)
    {
        // The request reaches the controller through VardekAddr rather than its bus address, and
        // it is sent before any local state changes, so if the send throws, m_nAddress stays as it
        // was.
        m_pWorker->SendSetCtrAddrByVardekAddr(VardekAddr(), IsELock(), address);
        {
            // m_nAddress changes under the worker's mutex; after that, the worker's address record
            // for m_nCtrId is updated to match.
            std::lock_guard<std::mutex> lock(m_pWorker->GetMutex());
            m_nAddress = address;
        }
        m_pWorker->SetCtrAddressInfo(m_nCtrId, address);
    }
    EndCmd(BVT_OK);
}
