// Lock times, anti-passback, time zones, clock, switches, parameters, mode,
// configuration image, information lines and network address, end to end
// against emulated controllers. Every write is checked in the emulated
// controller's memory: exactly the bytes written changed.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CtrEmuFixture.h"
#include "controller/CController.h"
#include "core/Utils.h"

using namespace ctremu;
namespace el = emu::line;

namespace {

// Short names for the emulator's memory areas: the main memory with its two banks, the clock
// block, and the extra area that holds the two 16-bit tables.
constexpr uint8_t kMain = el::kAreaMain;
constexpr uint8_t kClockArea = el::kAreaClock;
constexpr uint8_t kExtra = el::kAreaExtra;
constexpr size_t kSettings = 192;  // settings area of a bank, before the key cells
// Passing this size together with the address of a pointer makes read_lines and read_configuration
// allocate the result and store its address in that pointer; the tests free it with
// bvt_free_memory. The same size with a null buffer gives BVT_E_POINTER.
constexpr size_t kAllocate = 0xFFFFFFFFu;

using Bytes = std::vector<uint8_t>;

// A controller whose settings areas hold a pattern, so that any stray write
// shows up.
void FillSettings(el::EmulatedController& c)
{
    // Each bank gets its own pattern because the bank number is added: byte 0 is 11 in bank 0 and
    // 12 in bank 1, and byte 1 is 48 and 49. A write that lands in the wrong bank therefore
    // changes bytes that the checks compare.
    for (uint8_t bank = 0; bank < 2; ++bank)
    {
        Bytes pattern(kSettings);
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<uint8_t>(i * 37 + 11 + bank);
        pattern[32] = c.Address();  // the network address cell stays as it is
        c.WriteMemory(kMain, bank, 0, pattern);
    }
    // Starts the host-write log empty, so that later checks of HostWrites see only what the
    // library sends.
    c.ClearHostWrites();
}

// `after` equals `before` except for `bytes` at `addr`.
void ExpectOnlyWritten(const Bytes& before, const Bytes& after, size_t addr, const Bytes& bytes)
{
    // An ASSERT here returns only from this helper, so the calling test goes on with its later
    // checks.
    ASSERT_EQ(before.size(), after.size());
    ASSERT_LE(addr + bytes.size(), after.size());
    // Builds the expected image by laying `bytes` over `before` at `addr`. Comparing byte by byte
    // names the offset of any stray change.
    Bytes expect = before;
    std::copy(bytes.begin(), bytes.end(), expect.begin() + static_cast<long>(addr));
    for (size_t i = 0; i < expect.size(); ++i)
        EXPECT_EQ(after[i], expect[i]) << "byte " << i;
}

// Copies n bytes starting at `from`; the callers keep from + n within b.
Bytes Slice(const Bytes& b, size_t from, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// Packs a value from 0 to 99 into two decimal nibbles, the form the zone cells store: 59 becomes
// 0x59 and 7 becomes 0x07.
uint8_t Bcd(int n)
{
    return static_cast<uint8_t>((n / 10) << 4 | n % 10);
}

// Bits are added first and then dropped, so a bit named in both masks ends up cleared.
el::ControllerConfig Model(int model, uint32_t addCaps = 0, uint32_t dropCaps = 0)
{
    el::ControllerConfig c = el::ControllerConfig::ForModel(model, 1000, 2);
    c.caps = (c.caps | addCaps) & ~dropCaps;
    return c;
}

// One controller on the line, using the given frame format (Normal unless the caller asks for
// another).
CtrEmuConfig OneController(const el::ControllerConfig& c, Format format = Format::Normal)
{
    CtrEmuConfig cfg;
    cfg.format = format;
    cfg.controllers = {c};
    return cfg;
}

// Polls the command's status until it stops being BVT_E_PENDING. If kHangLimit passes first, the
// EXPECT fails and the last status read is returned, which is still BVT_E_PENDING.
bvt_status WaitEnded(bvt_handle cmd)
{
    bvt_status st = BVT_E_PENDING;
    EXPECT_TRUE(WaitUntil(
        [&] {
            bvt_command_get_status(cmd, &st);
            return st != BVT_E_PENDING;
        },
        kHangLimit));
    return st;
}

// Power control comes with model code 0x24 and firmware 3.x.
constexpr int kPowerModel = BVT_CTR_MODEL_CORVIX_II_NET;
constexpr int kPlainModel = BVT_CTR_MODEL_Q4T_NET;

}  // namespace

class ParamsTest : public CtrEmuFixture
{};

// ------------------------------------------------------------- time zones

struct ZoneCase
{
    const char* name;
    uint32_t addCaps;
    // The bank passed to the library calls.
    uint8_t bank;
    uint8_t memBank;  // where the zones live
    // Byte offset of zone 1's cell within memBank. Seven 8-byte cells take 56 bytes, so 120 to 175
    // for the banks themselves and 48 to 103 when bank 1's zones live in bank 0.
    size_t base;
    bool powerZone;  // zone 7 carries the two extra bytes
};

class TimeZonesTest : public CtrEmuFixture, public ::testing::WithParamInterface<ZoneCase>
{};

// Bank0 runs on the power model, so its zone 7 keeps the extras. Bank1 stores at the same offset
// in its own bank. With kBank1ZonesInBank0, bank 1's zones are stored at offset 48 of bank 0.
INSTANTIATE_TEST_SUITE_P(Banks, TimeZonesTest,
                         ::testing::Values(ZoneCase{"Bank0", 0, 0, 0, 120, true},
                                           ZoneCase{"Bank1", 0, 1, 1, 120, false},
                                           ZoneCase{"Bank1InBank0", el::cap::kBank1ZonesInBank0, 1, 0, 48, false}),
                         [](const ::testing::TestParamInfo<ZoneCase>& p) { return std::string(p.param.name); });

TEST_P(TimeZonesTest, WriteChangesExactlyTheCellsAndReadsBack)
{
    const ZoneCase& c = GetParam();
    {
        // The power model, so that bank 0's zone 7 carries the two extra bytes and their check
        // byte.
        ASSERT_NO_FATAL_FAILURE(Start(OneController(Model(kPowerModel, c.addCaps))));
        el::EmulatedController& emuCtr = EmuCtr();
        FillSettings(emuCtr);
        const Bytes before0 = emuCtr.Dump(kMain, 0), before1 = emuCtr.Dump(kMain, 1);

        // Zone i has weekday bit 1 << i and runs from i:10+i to 20+i:50+i. For example, zone 7 (i
        // = 6) has days 0x40 and runs from 6:16 to 26:56. Every zone is given extras 0x5A 0xC3,
        // but only the power zone may keep them.
        bvt_time_zone zones[7];
        for (int i = 0; i < 7; ++i)
            zones[i] = {static_cast<uint8_t>(1 << i), static_cast<uint8_t>(i),      static_cast<uint8_t>(10 + i),
                        static_cast<uint8_t>(20 + i), static_cast<uint8_t>(50 + i), {0x5A, 0xC3}};
        // Seeded with 99 so that the check below shows the call overwrote it.
        size_t done = 99;
        ASSERT_EQ(bvt_controller_write_time_zones(Ctr(), c.bank, 0, zones, 7, &done), BVT_OK);
        EXPECT_EQ(done, 7u);
        // Six zones per request.
        const auto writes = emuCtr.HostWrites();
        // Six zones go in one request: 6 × 8 = 48 bytes, and the seventh zone follows alone as 8
        // bytes.
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].bytes.size(), 48u);
        EXPECT_EQ(writes[1].bytes.size(), 8u);

        Bytes cells;
        for (int i = 0; i < 7; ++i)
        {
            // Days byte, four BCD time bytes, then three zero bytes. For i = 6 this is {0x40,
            // 0x06, 0x16, 0x26, 0x56, 0, 0, 0}.
            Bytes cell = {zones[i].days, Bcd(i), Bcd(10 + i), Bcd(20 + i), Bcd(50 + i), 0, 0, 0};
            if (i == 6 && c.powerZone)
            {
                cell[5] = 0x5A;
                cell[6] = 0xC3;
                // The check byte is GetDallasCS over the cell, computed after the extras are in
                // place.
                cell[7] = GetDallasCS(cell.data());
            }
            cells.insert(cells.end(), cell.begin(), cell.end());
        }
        const Bytes after0 = emuCtr.Dump(kMain, 0), after1 = emuCtr.Dump(kMain, 1);
        // The bank that should hold the zones may differ only in those 56 bytes; the other bank
        // must be unchanged.
        if (c.memBank == 0)
        {
            ExpectOnlyWritten(before0, after0, c.base, cells);
            EXPECT_EQ(after1, before1);
        }
        else
        {
            ExpectOnlyWritten(before1, after1, c.base, cells);
            EXPECT_EQ(after0, before0);
        }

        bvt_time_zone back[7];
        // Filled with 0xEE so that any field the read leaves untouched fails the comparison.
        std::memset(back, 0xEE, sizeof back);
        ASSERT_EQ(bvt_controller_read_time_zones(Ctr(), c.bank, 0, back, 7, &done), BVT_OK);
        EXPECT_EQ(done, 7u);
        for (int i = 0; i < 7; ++i)
        {
            bvt_time_zone expect = zones[i];
            // Extras read back as zero everywhere except the power zone, even though all seven
            // zones were written with extras.
            if (!(i == 6 && c.powerZone))
                expect.extra[0] = expect.extra[1] = 0;
            EXPECT_EQ(std::memcmp(&back[i], &expect, sizeof expect), 0) << "zone " << i;
        }
        if (c.powerZone)
        {
            // A damaged check byte hides the extra bytes.
            emuCtr.WriteMemory(kMain, 0, 175, {static_cast<uint8_t>(cells[55] ^ 1)});
            // Reads only zone index 6.
            ASSERT_EQ(bvt_controller_read_time_zones(Ctr(), 0, 6, back, 1, nullptr), BVT_OK);
            EXPECT_EQ(back[0].extra[0], 0);
            EXPECT_EQ(back[0].extra[1], 0);
            // 56 is 50 + 6, so the rest of the cell is still decoded; only the extras are dropped.
            EXPECT_EQ(back[0].end_minute, 56);
        }
    }
}

TEST_F(ParamsTest, TimeZonesAsynchronousAndPartial)
{
    ASSERT_NO_FATAL_FAILURE(Start(OneController(Model(kPlainModel))));
    el::EmulatedController& emuCtr = EmuCtr();
    FillSettings(emuCtr);
    // Bank 1 only; no case in this test writes bank 0.
    const Bytes before = emuCtr.Dump(kMain, 1);

    // The extras {1, 2} of the first zone are not stored, because bank 1 has no power zone.
    const bvt_time_zone zones[2] = {{0x03, 7, 0, 9, 30, {1, 2}}, {0x7F, 0, 0, 23, 59, {0, 0}}};
    bvt_handle cmd = nullptr;
    // First zone index 5 with count 2 writes zones 6 and 7. In bank 1 they start at 120 + 5 × 8 =
    // 160.
    ASSERT_EQ(bvt_controller_begin_write_time_zones(Ctr(), 1, 5, zones, 2, &cmd), BVT_OK);
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    size_t done = 0;
    EXPECT_EQ(bvt_controller_end_write_time_zones(cmd, &done), BVT_OK);
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
    // Minutes 30 are stored as 0x30 and hours 23 as 0x23. The extras bytes and check bytes stay
    // zero.
    ExpectOnlyWritten(before, emuCtr.Dump(kMain, 1), 160,
                      {0x03, 0x07, 0, 0x09, 0x30, 0, 0, 0, 0x7F, 0, 0, 0x23, 0x59, 0, 0, 0});

    ASSERT_EQ(bvt_controller_begin_read_time_zones(Ctr(), 1, 5, 2, &cmd), BVT_OK);
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    const bvt_time_zone* got = nullptr;
    size_t count = 0;
    ASSERT_EQ(bvt_controller_end_read_time_zones(cmd, &got, &count), BVT_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(got[0].end_minute, 30);
    EXPECT_EQ(got[0].extra[0], 0);  // only zone 7 of bank 0 has them
    EXPECT_EQ(got[1].end_hour, 23);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);

    // A blocking write of no zones is queued and writes nothing.
    emuCtr.ClearHostWrites();
    // Seeded with 5 to show it is reset to 0.
    done = 5;
    // First index 7 with count 0 is accepted here, while first index 8 is refused in
    // ArgumentChecks.
    EXPECT_EQ(bvt_controller_write_time_zones(Ctr(), 0, 7, zones, 0, &done), BVT_OK);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(emuCtr.HostWrites().empty());

    // A time BCD cannot hold is refused before anything is written.
    bvt_time_zone bad[2] = {zones[0], zones[1]};
    // Zone 1 is valid; the bad minute in zone 2 still stops the whole call, and the host-write log
    // stays empty.
    bad[1].end_minute = 100;
    EXPECT_EQ(bvt_controller_write_time_zones(Ctr(), 0, 0, bad, 2, nullptr), BVT_E_INVALIDARG);
    EXPECT_TRUE(emuCtr.HostWrites().empty());
}

// A cancelled read keeps what it read, and end_ never looks at a command the
// worker is still busy with (the sanitizer build watches the result store).
TEST_F(ParamsTest, CancelledTimeZoneReadKeepsFirstPiece)
{
    ASSERT_NO_FATAL_FAILURE(Start(OneController(Model(kPlainModel))));
    el::EmulatedController& emuCtr = EmuCtr();
    FillSettings(emuCtr);
    // Memory replies come late (within the request time-out): the test
    // cancels while the second piece is awaited.
    emuCtr.SetFault({el::FaultKind::Late, -1, 2, std::chrono::milliseconds(600)});
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_time_zones(Ctr(), 0, 0, 7, &cmd), BVT_OK);
    const bvt_time_zone* got = nullptr;
    size_t count = 0;
    // Progress reaching 6 means the first request, which carries six zones, has been answered. The
    // read of zone 7 is then on the line.
    ASSERT_TRUE(WaitUntil(
        [&] {
            size_t doneNow = 0, total = 0;
            bvt_command_get_progress(cmd, &doneNow, &total);
            return doneNow == 6;
        },
        kHangLimit));
    // While the command is pending, end_ hands out nothing.
    EXPECT_EQ(bvt_controller_end_read_time_zones(cmd, &got, &count), BVT_E_PENDING);
    EXPECT_EQ(bvt_command_cancel(cmd), BVT_OK);
    // end_ succeeds as soon as the cancel is issued, even though the worker may still be waiting
    // for the zone 7 reply.
    ASSERT_EQ(bvt_controller_end_read_time_zones(cmd, &got, &count), BVT_OK);
    EXPECT_EQ(count, 6u);
    const Bytes mem = emuCtr.Dump(kMain, 0);
    // Zone index 5 of bank 0 sits at 120 + 5 × 8; its days byte is the first byte of that cell,
    // from the FillSettings pattern.
    EXPECT_EQ(got[5].days, mem[120 + 40]);
    EXPECT_EQ(got[6].days, 0);
    emuCtr.ClearFault();
    // After the fault is cleared, the command ends as aborted.
    EXPECT_EQ(WaitEnded(cmd), BVT_E_ABORT);
    // Nothing was added after the cancel was seen.
    ASSERT_EQ(bvt_controller_end_read_time_zones(cmd, &got, &count), BVT_OK);
    // The result is still six zones, so nothing that arrived after the cancel was stored.
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(got[6].days, 0);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
}

TEST_F(ParamsTest, ModeTimeZones)
{
    ASSERT_NO_FATAL_FAILURE(Start(OneController(Model(kPlainModel))));
    el::EmulatedController& emuCtr = EmuCtr();
    FillSettings(emuCtr);
    // Mode time zones start at offset 104 of bank 0, right after bank 1's zones when those live in
    // bank 0 (48 + 56).
    const Bytes before = emuCtr.Dump(kMain, 0);

    bvt_mode_time_zone zones[2] = {};
    // The fields are days, begin hour, begin minute, end hour, end minute, extras, then mode.
    zones[0] = {0x41, 6, 30, 18, 0, {}, BVT_CTR_MODE_NORMAL};
    zones[1] = {0x3E, 22, 15, 23, 45, {}, BVT_CTR_MODE_FREE};
    ASSERT_EQ(bvt_controller_write_mode_time_zones(Ctr(), 0, zones, 2), BVT_OK);
    // Byte 5 of each cell is the mode byte. The NORMAL zone is stored as 0 and the FREE zone as 2;
    // the times are BCD.
    ExpectOnlyWritten(before, emuCtr.Dump(kMain, 0), 104,
                      {0x41, 0x06, 0x30, 0x18, 0x00, 0, 0, 0, 0x3E, 0x22, 0x15, 0x23, 0x45, 2, 0, 0});

    // Mode 1 is stored as mode byte 0, which reads back as no mode; a mode
    // byte of 4 reads as no mode too.
    emuCtr.WriteMemory(kMain, 0, 104 + 13, {4});
    // The sentinel fill shows which fields the read writes.
    bvt_mode_time_zone back[2];
    std::memset(back, 0xEE, sizeof back);
    ASSERT_EQ(bvt_controller_read_mode_time_zones(Ctr(), 0, back, 2), BVT_OK);
    // Zone 1's stored 0 and zone 2's forced 4 both read as mode 0.
    EXPECT_EQ(back[0].mode, 0);
    EXPECT_EQ(back[0].begin_minute, 30);
    EXPECT_EQ(back[1].mode, 0);
    EXPECT_EQ(back[1].end_minute, 45);

    // Offset 104 + 13 is byte 5 of the second cell (112 + 5), so this restores its FREE mode byte.
    emuCtr.WriteMemory(kMain, 0, 104 + 13, {2});
    bvt_handle cmd = nullptr;
    // First 1 with count 1 reads only the second zone. There are two mode zones in all, since
    // first 1 with count 2 is refused in ArgumentChecks.
    ASSERT_EQ(bvt_controller_begin_read_mode_time_zones(Ctr(), 1, 1, &cmd), BVT_OK);
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    const bvt_mode_time_zone* got = nullptr;
    size_t count = 0;
    ASSERT_EQ(bvt_controller_end_read_mode_time_zones(cmd, &got, &count), BVT_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(got[0].mode, BVT_CTR_MODE_FREE);
    EXPECT_EQ(got[0].days, 0x3E);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
}

// ----------------------------------------------------- lock times and APB

struct LockCase
{
    const char* name;
    // Capabilities taken away from the model. The Narrow case removes kWideLockTimes.
    uint32_t dropCaps;
    // Which record form is written and expected back.
    bvt_bool wide;
    // The three lock times. Values above 255, as in the Wide case, need the wide form.
    uint16_t t[3];
    uint8_t bank;
};

class LockTimesTest : public CtrEmuFixture, public ::testing::WithParamInterface<LockCase>
{};

// Narrow and Wide run on controllers without and with wide lock times. The other three cases write
// the narrow or wide form on a controller that keeps the wide capability, with zeros among them.
INSTANTIATE_TEST_SUITE_P(Forms, LockTimesTest,
                         ::testing::Values(LockCase{"Narrow", el::cap::kWideLockTimes, 0, {5, 10, 250}, 0},
                                           LockCase{"Wide", 0, 1, {1000, 2000, 65000}, 1},
                                           // Narrow records on a controller with wide lock times
                                           // whose CRC-8 is their zero byte 7.
                                           LockCase{"NarrowMatchingCrc", 0, 0, {5, 10, 129}, 0},
                                           LockCase{"NarrowZeros", 0, 0, {0, 0, 0}, 1},
                                           LockCase{"WideZeros", 0, 1, {0, 0, 0}, 0}),
                         [](const ::testing::TestParamInfo<LockCase>& p) { return std::string(p.param.name); });

TEST_P(LockTimesTest, WriteChangesOnlyTheLockTimesAndReadsBack)
{
    const LockCase& c = GetParam();
    {
        ASSERT_NO_FATAL_FAILURE(Start(OneController(Model(kPlainModel, 0, c.dropCaps))));
        el::EmulatedController& emuCtr = EmuCtr();
        FillSettings(emuCtr);
        // The bank not written; it must come out unchanged.
        const Bytes other = emuCtr.Dump(kMain, 1 - c.bank);
        const Bytes before = emuCtr.Dump(kMain, c.bank);
        ASSERT_EQ(bvt_controller_write_lock_times(Ctr(), c.bank, c.t[0], c.t[1], c.t[2], c.wide), BVT_OK);
        const auto writes = emuCtr.HostWrites();
        // One write request, at address 0 of the chosen bank, of at most 8 bytes.
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].bank, c.bank);
        EXPECT_EQ(writes[0].address, 0);
        EXPECT_LE(writes[0].bytes.size(), 8u);
        // Compares against the request's own bytes, so the encoding itself is checked only by the
        // read-back below. What this line checks is that nothing beyond those bytes changed.
        ExpectOnlyWritten(before, emuCtr.Dump(kMain, c.bank), 0, writes[0].bytes);
        EXPECT_EQ(emuCtr.Dump(kMain, 1 - c.bank), other);

        uint16_t t[3] = {};
        // -1 is neither 0 nor 1, so the comparison fails if the read leaves it untouched.
        bvt_bool wide = -1;
        ASSERT_EQ(bvt_controller_read_lock_times(Ctr(), c.bank, &t[0], &t[1], &t[2], &wide), BVT_OK);
        EXPECT_EQ(t[0], c.t[0]);
        EXPECT_EQ(t[1], c.t[1]);
        EXPECT_EQ(t[2], c.t[2]);
        EXPECT_EQ(wide, c.wide);

        bvt_handle cmd = nullptr;
        ASSERT_EQ(bvt_controller_begin_read_lock_times(Ctr(), c.bank, &cmd), BVT_OK);
        ASSERT_EQ(WaitEnded(cmd), BVT_OK);
        std::memset(t, 0, sizeof t);
        ASSERT_EQ(bvt_controller_end_read_lock_times(cmd, &t[0], &t[1], &t[2], &wide), BVT_OK);
        EXPECT_EQ(t[2], c.t[2]);
        EXPECT_EQ(wide, c.wide);
        EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
    }
}

TEST_F(ParamsTest, AntiPassbackRoundTrips)
{
    ASSERT_NO_FATAL_FAILURE(Start(OneController(Model(kPlainModel))));
    el::EmulatedController& emuCtr = EmuCtr();
    FillSettings(emuCtr);
    struct Case
    {
        bvt_bool on;
        uint16_t minutes;
        bvt_bool readOn;
        uint16_t readMinutes;
    };
    // Off is stored as eight zero bytes and must read back as off.
    const Case cases[] = {{1, 300, 1, 300}, {0, 45, 0, 0}, {1, 1, 1, 1}, {1, 0, 0, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.minutes);
        const Bytes before = emuCtr.Dump(kMain, 0);
        ASSERT_EQ(bvt_controller_write_apb_time(Ctr(), c.on, c.minutes), BVT_OK);
        // Minutes go little-endian into bytes 0 and 1, then the check byte into byte 7. For
        // example, 300 is 0x012C and is stored as 0x2C 0x01.
        Bytes cell(8, 0);
        if (c.on)
        {
            cell[0] = static_cast<uint8_t>(c.minutes);
            cell[1] = static_cast<uint8_t>(c.minutes >> 8);
            cell[7] = GetDallasCS(cell.data());
        }
        // Offset 176 comes right after bank 0's zones (120 + 56).
        ExpectOnlyWritten(before, emuCtr.Dump(kMain, 0), 176, cell);

        bvt_bool on = -1;
        // Sentinels that the read must overwrite.
        uint16_t minutes = 0xFFFF;
        ASSERT_EQ(bvt_controller_read_apb_time(Ctr(), &on, &minutes), BVT_OK);
        EXPECT_EQ(on, c.readOn);
        EXPECT_EQ(minutes, c.readMinutes);

        bvt_handle cmd = nullptr;
        ASSERT_EQ(bvt_controller_begin_read_apb_time(Ctr(), &cmd), BVT_OK);
        ASSERT_EQ(WaitEnded(cmd), BVT_OK);
        on = -1;
        minutes = 0xFFFF;
        ASSERT_EQ(bvt_controller_end_read_apb_time(cmd, &on, &minutes), BVT_OK);
        EXPECT_EQ(on, c.readOn);
        EXPECT_EQ(minutes, c.readMinutes);
        EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
    }
}

// ------------------------------------------------------------------ clock

TEST_F(ParamsTest, ClockParametersAndSync)
{
    ASSERT_NO_FATAL_FAILURE(Start(OneController(Model(kPlainModel))));
    el::EmulatedController& emuCtr = EmuCtr();
    emuCtr.SetClockOffset(std::chrono::seconds(-500));
    // The pointers are byte positions; the indices read back are those positions divided by 8,
    // here 12 and 3.
    emuCtr.SetEventPointers(8 * 12, 8 * 3);
    emuCtr.SetLastKey({1, 2, 3, 4, 5, 6});

    bvt_rtc_params rtc{};
    ASSERT_EQ(bvt_controller_read_rtc_params(Ctr(), &rtc), BVT_OK);
    // A controller clock 500 s behind gives a difference within 2 s of -500.
    EXPECT_LE(std::llabs(rtc.clock_difference + 500), 2);
    EXPECT_EQ(rtc.event_write_index, 12);
    EXPECT_EQ(rtc.event_read_index, 3);
    EXPECT_EQ(rtc.emergency_open, 0);
    bvt_rtc_params cached{};
    cached.event_write_index = 77;
    // get_ returns the cached copy and overwrites the caller's 77 with 0. The explicit read above
    // did not fill that cache.
    ASSERT_EQ(bvt_controller_get_rtc_params(Ctr(), &cached), BVT_OK);
    EXPECT_EQ(cached.event_write_index, 0);  // the cache is the polls' business

    // The emergency switch sits in the clock block and is read with it.
    const Bytes clockBefore = emuCtr.Dump(kClockArea, 0);
    ASSERT_EQ(bvt_controller_set_emergency_mode(Ctr(), 1), BVT_OK);
    // Byte 21 of the clock block holds the emergency switch; 0x73 is the value expected when it is
    // on.
    EXPECT_EQ(emuCtr.Dump(kClockArea, 0)[21], 0x73);
    ASSERT_EQ(bvt_controller_read_rtc_params(Ctr(), &rtc), BVT_OK);
    EXPECT_EQ(rtc.emergency_open, 1);
    ASSERT_EQ(bvt_controller_set_emergency_mode(Ctr(), 0), BVT_OK);
    const Bytes clockAfter = emuCtr.Dump(kClockArea, 0);
    // After switching off again, the clock block from offset 8 onward matches its earlier state;
    // the first eight bytes are left out of the comparison.
    EXPECT_EQ(Slice(clockAfter, 8, clockAfter.size() - 8), Slice(clockBefore, 8, clockBefore.size() - 8));

    ASSERT_EQ(bvt_controller_sync_clock(Ctr()), BVT_OK);
    // A sync brings the emulated clock within 2 s of the computer's time.
    EXPECT_LE(std::abs(emuCtr.ClockOffset().count()), 2);

    // Without the computer's local time there is nothing to write.
    emuCtr.SetClockOffset(std::chrono::seconds(900));
    const auto pcTime = CController::s_pfnGetPcTime.load();
    // Replaces the hook that supplies the computer's local time with one that fails. The checks
    // between here and the restore are EXPECTs, so the restore below runs whatever they find.
    CController::s_pfnGetPcTime = +[](bvt_controller_time*) { return false; };
    EXPECT_EQ(bvt_controller_sync_clock(Ctr()), BVT_E_FAIL);
    CController::s_pfnGetPcTime = pcTime;
    // The offset is still 900, so the failed sync wrote nothing.
    EXPECT_EQ(emuCtr.ClockOffset().count(), 900);

    // A clock with no valid date (month 0) gives the largest difference.
    emuCtr.SetClockRaw({0x00, 0x00, 0x12, 3, 0x15, 0x00, 0x24});
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_rtc_params(Ctr(), &cmd), BVT_OK);
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    ASSERT_EQ(bvt_controller_end_read_rtc_params(cmd, &rtc), BVT_OK);
    // An invalid date reports the largest int64 value instead of a computed difference.
    EXPECT_EQ(rtc.clock_difference, INT64_MAX);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
}

TEST_F(ParamsTest, ExtendedState)
{
    ASSERT_NO_FATAL_FAILURE(Start(OneController(Model(kPlainModel))));
    // Starts from the emulator's current state and changes only the fields under test.
    el::ControllerState s = EmuCtr().State();
    s.mode = 2;
    s.extB1 = 0x11;
    s.extState = 0x49;
    s.extB3 = 120;
    s.extB4 = 64 + 21;
    s.extB5 = 150;
    EmuCtr().SetState(s);
    bvt_extask_params ext{};
    ASSERT_EQ(bvt_controller_read_extask_params(Ctr(), &ext), BVT_OK);
    // Some fields do not come back raw: mode 2 is expected as 3 and state 0x49 as 0x69. The others
    // (0x11, 120, 85, 150) match what was set.
    EXPECT_EQ(ext.mode, 3);
    EXPECT_EQ(ext.byte1, 0x11);
    EXPECT_EQ(ext.state, 0x69);
    EXPECT_EQ(ext.supply_voltage, 120);
    EXPECT_EQ(ext.temperature, 85);
    EXPECT_EQ(ext.battery_voltage, 150);
}

// ----------------------------------------------- switches and parameters

TEST_F(ParamsTest, SwitchesAndParameters)
{
    // The power model, so that set_ec_power and the ec parameters are available.
    ASSERT_NO_FATAL_FAILURE(Start(OneController(Model(kPowerModel))));
    el::EmulatedController& emuCtr = EmuCtr();
    FillSettings(emuCtr);
    const Bytes mem0 = emuCtr.Dump(kMain, 0);

    ASSERT_EQ(bvt_controller_open_door(Ctr(), 0), BVT_OK);
    ASSERT_EQ(bvt_controller_open_door(Ctr(), 1), BVT_OK);
    ASSERT_EQ(bvt_controller_set_fire_mode(Ctr(), 1), BVT_OK);
    ASSERT_EQ(bvt_controller_set_security_mode(Ctr(), 1), BVT_OK);
    ASSERT_EQ(bvt_controller_set_alarm_mode(Ctr(), 1), BVT_OK);
    ASSERT_EQ(bvt_controller_set_ec_power(Ctr(), 1), BVT_OK);
    el::ControllerState s = emuCtr.State();
    // Both opens count in doorOpens; only the call with argument 1 also counts in exitOpens.
    EXPECT_EQ(s.doorOpens, 2u);
    EXPECT_EQ(s.exitOpens, 1u);
    EXPECT_TRUE(s.fireMode);
    EXPECT_TRUE(s.securityMode);
    EXPECT_TRUE(s.alarm);
    EXPECT_TRUE(s.ecPower);

    // Writes answer with the controller's state bytes.
    s.fireExtra = 0x42;
    s.ecB = 7;
    s.ecC = 9;
    emuCtr.SetState(s);
    uint8_t r1 = 0, r2 = 0, r3 = 0, r4 = 0;
    // The write hands back the state bytes: fire mode, switched on above, and fireExtra.
    ASSERT_EQ(bvt_controller_write_fire_params(Ctr(), 0x05, 60, &r1, &r2), BVT_OK);
    EXPECT_EQ(r1, 1);  // fire mode on
    EXPECT_EQ(r2, 0x42);
    // The read returns the two parameters just written followed by the same two state bytes.
    ASSERT_EQ(bvt_controller_read_fire_params(Ctr(), &r1, &r2, &r3, &r4), BVT_OK);
    EXPECT_EQ(r1, 0x05);
    EXPECT_EQ(r2, 60);
    EXPECT_EQ(r3, 1);
    EXPECT_EQ(r4, 0x42);
    ASSERT_EQ(bvt_controller_write_security_params(Ctr(), 0x03, 90, &r1), BVT_OK);
    // 3 means both security and alarm, which were switched on above.
    EXPECT_EQ(r1, 3);  // security on, alarm on
    ASSERT_EQ(bvt_controller_read_security_params(Ctr(), &r1, &r2, nullptr), BVT_OK);
    EXPECT_EQ(r1, 0x03);
    EXPECT_EQ(r2, 90);
    ASSERT_EQ(bvt_controller_read_ec_params(Ctr(), &r1, &r2, &r3), BVT_OK);
    EXPECT_EQ(r1, 7);
    EXPECT_EQ(r2, 9);
    // ecB and ecC come first and the power output last.
    EXPECT_EQ(r3, 1);  // the power output, first in the reply, comes last

    // The asynchronous forms keep the same values in the command.
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_ec_params(Ctr(), &cmd), BVT_OK);
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    r1 = r2 = r3 = 0;
    ASSERT_EQ(bvt_controller_end_read_ec_params(cmd, &r1, &r2, &r3), BVT_OK);
    // Packs the three results as digits, so 7, 9 and 1 in that order give 791.
    EXPECT_EQ(r1 * 100 + r2 * 10 + r3, 791);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
    ASSERT_EQ(bvt_controller_begin_write_fire_params(Ctr(), 0x01, 70, &cmd), BVT_OK);
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    ASSERT_EQ(bvt_controller_end_write_fire_params(cmd, &r1, &r2), BVT_OK);
    EXPECT_EQ(r2, 0x42);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);

    // Controller mode.
    ASSERT_EQ(bvt_controller_write_mode(Ctr(), BVT_CTR_MODE_FREE), BVT_OK);
    // FREE is kept as state mode 2.
    EXPECT_EQ(emuCtr.State().mode, 2);
    bvt_controller_mode mode = 0;
    ASSERT_EQ(bvt_controller_read_mode(Ctr(), &mode, nullptr), BVT_OK);
    EXPECT_EQ(mode, BVT_CTR_MODE_FREE);
    ASSERT_EQ(bvt_controller_begin_read_mode(Ctr(), &cmd), BVT_OK);
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    mode = 0;
    ASSERT_EQ(bvt_controller_end_read_mode(cmd, &mode, nullptr), BVT_OK);
    EXPECT_EQ(mode, BVT_CTR_MODE_FREE);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);

    // None of it touched memory.
    EXPECT_EQ(emuCtr.Dump(kMain, 0), mem0);
    // The switches, parameters and mode go through commands of their own; the host-write log stays
    // empty.
    EXPECT_TRUE(emuCtr.HostWrites().empty());

    // A refused switch ends with 41.
    emuCtr.SetFault({el::FaultKind::Refuse, 1, 7, {}});
    // The fault refuses command 7 once, so the door open fails with BVT_E_REFUSED.
    EXPECT_EQ(bvt_controller_open_door(Ctr(), 0), BVT_E_REFUSED);
}

TEST_F(ParamsTest, ExtraAreaTables)
{
    ASSERT_NO_FATAL_FAILURE(Start(OneController(Model(kPlainModel))));
    el::EmulatedController& emuCtr = EmuCtr();
    Bytes preset(32);
    // Byte i of the extra area is 0xC0 + i, so each 16-bit value shows the two byte offsets it
    // came from.
    for (size_t i = 0; i < preset.size(); ++i)
        preset[i] = static_cast<uint8_t>(0xC0 + i);
    emuCtr.WriteMemory(kExtra, 0, 0, preset);
    uint16_t first[8] = {}, second[8] = {};
    ASSERT_EQ(bvt_controller_read_anticovid(Ctr(), first, second), BVT_OK);
    // Values are little-endian pairs: bytes 0 and 1 give 0xC1C0, and bytes 30 and 31 give 0xDFDE.
    // The first table is bytes 0 to 15 and the second is bytes 16 to 31.
    EXPECT_EQ(first[0], 0xC1C0);
    EXPECT_EQ(second[7], 0xDFDE);

    const uint16_t table[8] = {1, 2, 3, 4, 500, 600, 700, 0xFFFF};
    ASSERT_EQ(bvt_controller_write_anticovid(Ctr(), table), BVT_OK);
    Bytes tableBytes(16);
    std::memcpy(tableBytes.data(), table, 16);
    // The write replaces only the first table's 16 bytes; the second table keeps the preset.
    ExpectOnlyWritten(preset, emuCtr.Dump(kExtra, 0), 0, tableBytes);

    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_anticovid(Ctr(), &cmd), BVT_OK);
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    // end_ may be called more than once, and either output may be null. Here second[0] is bytes 16
    // and 17, 0xD1D0.
    ASSERT_EQ(bvt_controller_end_read_anticovid(cmd, nullptr, second), BVT_OK);
    EXPECT_EQ(second[0], 0xD1D0);
    ASSERT_EQ(bvt_controller_end_read_anticovid(cmd, first, nullptr), BVT_OK);
    EXPECT_EQ(std::memcmp(first, table, 16), 0);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
}

// ------------------------------------------------------ missing capability

TEST_F(ParamsTest, MissingCapabilityGives30WithoutRequest)
{
    // Model code 0x26: no configuration image; no fire/security, mode or power control.
    ASSERT_NO_FATAL_FAILURE(
        Start(OneController(Model(BVT_CTR_MODEL_CORVIX_III_NET, 0, el::cap::kFireSecurity | el::cap::kCtrMode))));
    // Emptied so the check below proves that none of the refused calls put a request on the line.
    Line().ClearRequests();
    uint8_t a = 0, b = 0, c = 0;
    bvt_controller_mode mode = 0;
    size_t size = 0;
    EXPECT_EQ(bvt_controller_read_fire_params(Ctr(), &a, &b, nullptr, nullptr), BVT_E_NOT_SUPPORTED);
    EXPECT_EQ(bvt_controller_write_security_params(Ctr(), 1, 2, nullptr), BVT_E_NOT_SUPPORTED);
    EXPECT_EQ(bvt_controller_read_ec_params(Ctr(), &a, &b, &c), BVT_E_NOT_SUPPORTED);
    EXPECT_EQ(bvt_controller_read_mode(Ctr(), &mode, nullptr), BVT_E_NOT_SUPPORTED);
    EXPECT_EQ(bvt_controller_write_mode(Ctr(), BVT_CTR_MODE_NORMAL), BVT_E_NOT_SUPPORTED);
    EXPECT_EQ(bvt_controller_read_configuration(Ctr(), nullptr, &size), BVT_E_NOT_SUPPORTED);
    EXPECT_TRUE(Line().Requests().empty());
    bvt_handle cmd = nullptr;
    // begin_ itself succeeds; the missing capability shows up as the command's final status.
    ASSERT_EQ(bvt_controller_begin_read_fire_params(Ctr(), &cmd), BVT_OK);
    EXPECT_EQ(WaitEnded(cmd), BVT_E_NOT_SUPPORTED);
    a = b = c = 9;
    uint8_t d = 9;
    // end_ of the failed command still returns OK and writes zeros over the 9s.
    EXPECT_EQ(bvt_controller_end_read_fire_params(cmd, &a, &b, &c, &d), BVT_OK);
    EXPECT_EQ(a + b + c + d, 0);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
}

// -------------------------------------- caller-buffer rule: lines and image

TEST_F(ParamsTest, InformationLinesByCallerBufferRule)
{
    el::ControllerConfig c = Model(kPlainModel);
    c.infoLines = {"Q-4T Net", "S/N 1000"};
    // The Advanced frame format.
    ASSERT_NO_FATAL_FAILURE(Start(OneController(c, Format::Advanced)));
    const std::string text = "Q-4T Net\nS/N 1000\n";

    char* allocated = nullptr;
    size_t size = kAllocate;
    // With kAllocate, the buffer argument is the address of a pointer that receives the allocated
    // text.
    ASSERT_EQ(bvt_controller_read_lines(Ctr(), reinterpret_cast<char*>(&allocated), &size), BVT_OK);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::string(allocated), text);
    // The two lines are 8 + 1 + 8 + 1 = 18 characters; the size includes the NUL, so it is 19.
    EXPECT_EQ(size, text.size() + 1);
    EXPECT_EQ(bvt_free_memory(allocated), BVT_OK);

    size = kAllocate;
    EXPECT_EQ(bvt_controller_read_lines(Ctr(), nullptr, &size), BVT_E_POINTER);

    char small[4];
    std::memset(small, '#', sizeof small);
    size = sizeof small;
    // Only the first four characters are copied, with no NUL, and size reports the 19 needed.
    EXPECT_EQ(bvt_controller_read_lines(Ctr(), small, &size), BVT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::string(small, 4), "Q-4T");  // no NUL
    EXPECT_EQ(size, text.size() + 1);

    size = 0;
    // A null buffer with size 0 is a size query and succeeds.
    EXPECT_EQ(bvt_controller_read_lines(Ctr(), nullptr, &size), BVT_OK);
    EXPECT_EQ(size, text.size() + 1);

    std::vector<char> exact(size, '#');
    // A buffer of exactly the reported size succeeds.
    EXPECT_EQ(bvt_controller_read_lines(Ctr(), exact.data(), &size), BVT_OK);
    EXPECT_EQ(std::string(exact.data()), text);

    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_lines(Ctr(), &cmd), BVT_OK);
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    const char* got = nullptr;
    // The text is read before the handle is closed.
    ASSERT_EQ(bvt_controller_end_read_lines(cmd, &got), BVT_OK);
    EXPECT_EQ(std::string(got), text);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
}

// Texts are the controller's own bytes and the shortest replies are whole
// replies, whatever frames the converter uses.
class ShortRepliesTest : public CtrEmuFixture, public ::testing::WithParamInterface<Format>
{};

// Each case runs the same checks under one frame format.
INSTANTIATE_TEST_SUITE_P(Formats, ShortRepliesTest, ::testing::Values(Format::Normal, Format::Advanced, Format::Pelso),
                         [](const ::testing::TestParamInfo<Format>& p) { return std::string(FormatName(p.param)); });

TEST_P(ShortRepliesTest, LinesModeAndOneByteImage)
{
    // kCtrMode is added so that the mode write and read below are allowed.
    el::ControllerConfig c = Model(kPlainModel, el::cap::kCtrMode);
    // The trailing NULs of the second line are dropped from the text, as the expectation below
    // shows.
    c.infoLines = {"Q-4T Net", std::string("S/N 1000\0\0", 10)};  // padded with NULs
    c.configImage = {0x5A};
    ASSERT_NO_FATAL_FAILURE(Start(OneController(c, GetParam())));

    char text[64];
    size_t size = sizeof text;
    ASSERT_EQ(bvt_controller_read_lines(Ctr(), text, &size), BVT_OK);
    EXPECT_EQ(std::string(text), "Q-4T Net\nS/N 1000\n");

    // The mode reply is one byte.
    ASSERT_EQ(bvt_controller_write_mode(Ctr(), BVT_CTR_MODE_FREE), BVT_OK);
    bvt_controller_mode mode = 0;
    ASSERT_EQ(bvt_controller_read_mode(Ctr(), &mode, nullptr), BVT_OK);
    EXPECT_EQ(mode, BVT_CTR_MODE_FREE);

    uint8_t image[8] = {};
    size = sizeof image;
    // size comes back as 1, the length of the image.
    ASSERT_EQ(bvt_controller_read_configuration(Ctr(), image, &size), BVT_OK);
    EXPECT_EQ(Bytes(image, image + size), c.configImage);
}

TEST_F(ParamsTest, NoInformationLinesGiveEmptyText)
{
    el::ControllerConfig c = Model(kPlainModel);
    c.infoLines.clear();
    ASSERT_NO_FATAL_FAILURE(Start(OneController(c)));
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    size_t size = sizeof buf;
    ASSERT_EQ(bvt_controller_read_lines(Ctr(), buf, &size), BVT_OK);
    // Even with no lines, the result is a NUL-terminated string, so the size is 1.
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(buf[0], '\0');
}

TEST_F(ParamsTest, ConfigurationImage)
{
    el::ControllerConfig c = Model(kPlainModel);
    c.configImage.resize(40);
    for (size_t i = 0; i < c.configImage.size(); ++i)
        c.configImage[i] = static_cast<uint8_t>(0x80 + i);
    ASSERT_NO_FATAL_FAILURE(Start(OneController(c)));

    uint8_t small[5];
    size_t size = sizeof small;
    // Too small: the first five bytes are still copied, and size reports the full 40.
    EXPECT_EQ(bvt_controller_read_configuration(Ctr(), small, &size), BVT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(Bytes(small, small + 5), Slice(c.configImage, 0, 5));

    size = 0;
    // A null buffer with size 0 is a size query.
    EXPECT_EQ(bvt_controller_read_configuration(Ctr(), nullptr, &size), BVT_OK);
    EXPECT_EQ(size, 40u);

    uint8_t* allocated = nullptr;
    size = kAllocate;
    ASSERT_EQ(bvt_controller_read_configuration(Ctr(), reinterpret_cast<uint8_t*>(&allocated), &size), BVT_OK);
    ASSERT_EQ(size, 40u);
    EXPECT_EQ(Bytes(allocated, allocated + size), c.configImage);
    EXPECT_EQ(bvt_free_memory(allocated), BVT_OK);
    size = kAllocate;
    // kAllocate needs a place to store the pointer; a null buffer gives BVT_E_POINTER.
    EXPECT_EQ(bvt_controller_read_configuration(Ctr(), nullptr, &size), BVT_E_POINTER);

    // A write sends the image and then reads the capabilities again; the
    // caller's buffer is free as soon as begin_ returns.
    Bytes image(24);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 3);
    // The new configuration changes what the controller can do: the write
    // picks that up.
    EXPECT_FALSE(Info(Ctr()).flags & BVT_CTR_FLAG_BANK1_ZONES_IN_0);
    // Changes only what the emulated controller reports. The library's flag changes only when the
    // write reads the capabilities again.
    EmuCtr().SetCaps(EmuCtr().Config().caps | el::cap::kBank1ZonesInBank0);
    bvt_handle cmd = nullptr;
    {
        // The copy is destroyed before the command runs, so begin_ must have taken the bytes
        // already.
        Bytes copy = image;
        ASSERT_EQ(bvt_controller_begin_write_configuration(Ctr(), copy.data(), copy.size(), &cmd), BVT_OK);
    }
    EXPECT_EQ(WaitEnded(cmd), BVT_OK);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
    EXPECT_EQ(EmuCtr().Config().configImage, image);
    EXPECT_TRUE(Info(Ctr()).flags & BVT_CTR_FLAG_CONFIG);
    // The capability set above now shows up in the controller's flags.
    EXPECT_TRUE(Info(Ctr()).flags & BVT_CTR_FLAG_BANK1_ZONES_IN_0);

    ASSERT_EQ(bvt_controller_begin_read_configuration(Ctr(), &cmd), BVT_OK);
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    const uint8_t* data = nullptr;
    ASSERT_EQ(bvt_controller_end_read_configuration(cmd, &data, &size), BVT_OK);
    // The read returns the 24 bytes just written.
    EXPECT_EQ(Bytes(data, data + size), image);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
}

// --------------------------------------------------------- network address

TEST_F(ParamsTest, SetNetworkAddress)
{
    ASSERT_NO_FATAL_FAILURE(Start(OneController(Model(kPlainModel))));
    ASSERT_EQ(bvt_controller_set_network_address(Ctr(), 254), BVT_OK);
    EXPECT_EQ(EmuCtr().Address(), 254);
    // Both the emulated controller and the library's controller info now carry 254.
    EXPECT_EQ(Info(Ctr()).address, 254);
    // The controller answers on its new address.
    bvt_bool on = 0;
    uint16_t minutes = 0;
    // Succeeds only if the library now addresses the controller at 254.
    EXPECT_EQ(bvt_controller_read_apb_time(Ctr(), &on, &minutes), BVT_OK);

    Line().ClearRequests();
    // Setting the address it already has sends no request.
    EXPECT_EQ(bvt_controller_set_network_address(Ctr(), 254), BVT_OK);
    EXPECT_TRUE(Line().Requests().empty());
}

TEST_F(ParamsTest, SetNetworkAddressNeedsNormalMode)
{
    ASSERT_NO_FATAL_FAILURE(Start(OneController(Model(kPlainModel), Format::Advanced)));
    // Refused under the Advanced format, and the address stays 2.
    EXPECT_EQ(bvt_controller_set_network_address(Ctr(), 9), BVT_E_NOT_SUPPORTED);
    EXPECT_EQ(EmuCtr().Address(), 2);
}

// ----------------------------------------------------- argument checks

TEST_F(ParamsTest, ArgumentChecks)
{
    ASSERT_NO_FATAL_FAILURE(Start(OneController(Model(kPlainModel))));
    bvt_handle h = Ctr();
    // Emptied so the check after the table shows that no case sent a request.
    Line().ClearRequests();
    uint16_t u16 = 0;
    bvt_bool b = 0;
    uint8_t u8 = 0;
    size_t size = 0;
    bvt_time_zone tz[8] = {};
    bvt_mode_time_zone mz[2] = {};
    bvt_handle cmd = nullptr;
    bvt_rtc_params rtc{};
    struct Case
    {
        const char* what;
        bvt_status got;
        bvt_status want;
    };
    // All calls run while the array is built, before any check. 9 is BVT_E_INVALIDARG. Pairs of
    // cases show the order of the checks: a bank of 2 with a NULL output gives 9, so the range is
    // checked first. end_ with a NULL handle and a NULL result gives 5, so the pointer is checked
    // before the handle.
    const Case cases[] = {
        {"lock times bank 2 before NULL", bvt_controller_read_lock_times(h, 2, nullptr, &u16, &u16, &b), 9},
        {"lock times NULL", bvt_controller_read_lock_times(h, 0, &u16, nullptr, &u16, &b), 5},
        {"begin lock times bank 2", bvt_controller_begin_read_lock_times(h, 2, &cmd), 9},
        {"write lock times bank 2", bvt_controller_write_lock_times(h, 2, 1, 2, 3, 0), 9},
        {"apb NULL", bvt_controller_read_apb_time(h, &b, nullptr), 5},
        {"zones first 5 count 3", bvt_controller_read_time_zones(h, 0, 5, tz, 3, nullptr), 9},
        {"zones count 0", bvt_controller_read_time_zones(h, 0, 0, tz, 0, nullptr), 9},
        {"zones first beyond", bvt_controller_read_time_zones(h, 0, SIZE_MAX, tz, 2, nullptr), 9},
        {"zones bank 2", bvt_controller_read_time_zones(h, 2, 0, tz, 1, nullptr), 9},
        {"zones NULL", bvt_controller_read_time_zones(h, 0, 0, nullptr, 1, nullptr), 5},
        {"write zones NULL", bvt_controller_write_time_zones(h, 0, 0, nullptr, 1, nullptr), 9},
        {"write zones first 8", bvt_controller_write_time_zones(h, 0, 8, tz, 0, nullptr), 9},
        {"begin write zones count 0", bvt_controller_begin_write_time_zones(h, 0, 0, tz, 0, &cmd), 9},
        {"begin read zones NULL command", bvt_controller_begin_read_time_zones(h, 0, 0, 1, nullptr), 5},
        {"mode zones first 1 count 2", bvt_controller_read_mode_time_zones(h, 1, mz, 2), 9},
        {"mode zones NULL", bvt_controller_read_mode_time_zones(h, 0, nullptr, 1), 5},
        {"write mode zones count 0", bvt_controller_write_mode_time_zones(h, 0, mz, 0), 9},
        {"rtc NULL", bvt_controller_read_rtc_params(h, nullptr), 5},
        {"get rtc NULL", bvt_controller_get_rtc_params(h, nullptr), 5},
        {"extask NULL", bvt_controller_read_extask_params(h, nullptr), 5},
        {"anticovid write NULL", bvt_controller_write_anticovid(h, nullptr), 9},
        {"fire params NULL", bvt_controller_read_fire_params(h, &u8, nullptr, nullptr, nullptr), 5},
        {"security params NULL", bvt_controller_read_security_params(h, nullptr, &u8, nullptr), 5},
        {"ec params NULL", bvt_controller_read_ec_params(h, &u8, nullptr, nullptr), 5},
        {"write mode 0", bvt_controller_write_mode(h, 0), 9},
        {"begin write mode 0", bvt_controller_begin_write_mode(h, 0, &cmd), 9},
        {"read mode NULL", bvt_controller_read_mode(h, nullptr, &u8), 5},
        {"write config NULL", bvt_controller_write_configuration(h, nullptr, 4), 9},
        {"write config size 0", bvt_controller_write_configuration(h, &u8, 0), 9},
        {"read config size NULL", bvt_controller_read_configuration(h, &u8, nullptr), 5},
        {"read lines size NULL", bvt_controller_read_lines(h, nullptr, nullptr), 5},
        {"address 255", bvt_controller_set_network_address(h, 255), 9},
        {"begin address 255", bvt_controller_begin_set_network_address(h, 255, &cmd), 9},
        {"NULL handle", bvt_controller_read_apb_time(nullptr, &b, &u16), 7},
        {"converter handle", bvt_controller_sync_clock(Cvt()), 7},
        {"end with controller handle", bvt_controller_end_read_rtc_params(h, &rtc), 7},
        {"end NULL result before handle", bvt_controller_end_read_rtc_params(nullptr, nullptr), 5},
        {"end NULL count", bvt_controller_end_read_time_zones(nullptr, nullptr, &size), 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_TRUE(Line().Requests().empty());

    // end_ of another operation's command: 9.
    ASSERT_EQ(bvt_controller_begin_read_apb_time(h, &cmd), BVT_OK);
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    // A finished command from another operation is refused by end_ of a different operation.
    EXPECT_EQ(bvt_controller_end_read_rtc_params(cmd, &rtc), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_controller_end_read_lock_times(cmd, &u16, &u16, &u16, &b), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
}

// A failed asynchronous read gives zeros, whatever the command kept.
TEST_F(ParamsTest, FailedAsynchronousReadsGiveZeros)
{
    ASSERT_NO_FATAL_FAILURE(Start(OneController(Model(kPlainModel))));
    // With this fault the controller answers nothing, so the command runs into the request
    // time-out.
    EmuCtr().SetFault({el::FaultKind::Silent, -1, -1, {}});
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_lock_times(Ctr(), 1, &cmd), BVT_OK);
    EXPECT_EQ(WaitEnded(cmd), BVT_E_REQUEST_TIMEOUT);
    uint16_t t[3] = {1, 1, 1};
    bvt_bool wide = 1;
    ASSERT_EQ(bvt_controller_end_read_lock_times(cmd, &t[0], &t[1], &t[2], &wide), BVT_OK);
    // All four outputs, wide included, are set to zero even though they were seeded with 1.
    EXPECT_EQ(t[0] + t[1] + t[2] + wide, 0);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
}
