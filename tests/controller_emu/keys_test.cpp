// Key and event commands end to end: library -> worker -> emulated converter
// -> emulated controller memory, which the tests read back independently.
// Every write is checked against a reference controller of the same kind
// that had the expected cells set by the emulator's own cell encoder: the
// memory after the write must equal it (exactly those cells changed).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CtrEmuFixture.h"
#include "bvtolva.h"
#include "controller/CBVTController.h"
#include "controller/CController.h"
#include "core/CBVTApp.h"
#include "link/CConverterThread.h"

using namespace std::chrono_literals;
namespace line = emu::line;

namespace {

bvt_status WaitEnded(bvt_handle cmd, std::chrono::milliseconds limit = kHangLimit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    bvt_status st = BVT_E_PENDING;
    while (bvt_command_get_status(cmd, &st) == BVT_OK && st == BVT_E_PENDING &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    return st;
}

bool WaitProgress(bvt_handle cmd, size_t atLeast, std::chrono::milliseconds limit = kHangLimit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    size_t done = 0, total = 0;
    while (std::chrono::steady_clock::now() < until)
    {
        if (bvt_command_get_progress(cmd, &done, &total) == BVT_OK && done >= atLeast)
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

bvt_key MakeKey(std::array<uint8_t, 6> number, uint8_t flags, bvt_key_type type, uint8_t access)
{
    bvt_key k{};
    k.flags = flags;
    k.type = type;
    k.access = access;
    std::memcpy(k.number.bytes, number.data(), 6);
    return k;
}

bvt_key ErasedKey()
{
    bvt_key k{};
    k.erased = 1;
    return k;
}

// What a controller of this kind keeps of a key record, as the record reads
// back: 8-byte cells keep six number bytes (three when reversed numbers are
// written without flag bit 2), flags with the type in bits 3 and 4; 4-byte
// cells keep three number bytes and the access byte only.
bvt_key Stored(const bvt_key& in, uint32_t caps)
{
    if (in.erased)
        return ErasedKey();
    bvt_key k{};
    k.access = in.access;
    if (caps & line::cap::kShortCells)
    {
        std::memcpy(k.number.bytes, in.number.bytes, 3);
        k.flags = 0x20;
        return k;
    }
    const bool shortNumber = (caps & line::cap::kReversedKeys) && !(in.flags & 0x04);
    std::memcpy(k.number.bytes, in.number.bytes, shortNumber ? 3 : 6);
    k.flags = static_cast<uint8_t>((in.flags & 0xE7) | (in.type == BVT_KEY_BLOCKING ? 0x08 : 0) |
                                   (in.type == BVT_KEY_MASTER ? 0x10 : 0));
    k.type = (k.flags & 0x08) ? BVT_KEY_BLOCKING : (k.flags & 0x10) ? BVT_KEY_MASTER : BVT_KEY_SIMPLE;
    return k;
}

// Sets the stored form of `key` into a reference controller with the
// emulator's own encoder.
void SetReference(line::EmulatedController& ref, uint8_t bank, uint32_t index, const bvt_key& key)
{
    const bvt_key s = Stored(key, ref.Config().caps);
    if (s.erased)
    {
        ref.EraseKey(bank, index);
        return;
    }
    std::array<uint8_t, 6> n{};
    std::memcpy(n.data(), s.number.bytes, 6);
    ref.SetKey(bank, index, n, s.flags, s.access);
}

void ExpectSameKey(const bvt_key& got, const bvt_key& want, size_t i)
{
    EXPECT_EQ(0, std::memcmp(&got, &want, sizeof got))
        << "key " << i << ": erased " << int(got.erased) << "/" << int(want.erased) << " flags " << int(got.flags)
        << "/" << int(want.flags) << " access " << int(got.access) << "/" << int(want.access) << " type " << got.type
        << "/" << want.type;
}

class KeysTest : public ctremu::CtrEmuFixture
{
protected:
    void StartWith(const line::ControllerConfig& controller)
    {
        ctremu::CtrEmuConfig cfg;
        cfg.controllers = {controller};
        Start(cfg);
    }

    // Makes the device object believe the controller reported this bank
    // size (the emulator cannot report more than 64 KiB, nor none).
    void SetReportedBankSize(uint32_t size)
    {
        CBVTController* h = CBVTApp::GetControllerByHandle(Ctr());
        ASSERT_NE(h, nullptr);
        std::lock_guard<std::mutex> lock(h->GetWorker()->GetMutex());
        ASSERT_NE(h->m_pController, nullptr);
        h->m_pController->m_nBankSize = size;
    }

    // The main area banks 0-2 of the controller and of the reference must be equal.
    void ExpectMemoryAs(line::EmulatedController& ref)
    {
        for (uint8_t bank = 0; bank < 3; ++bank)
            EXPECT_TRUE(EmuCtr().Dump(line::kAreaMain, bank) == ref.Dump(line::kAreaMain, bank))
                << "bank " << int(bank) << " differs from the cells expected";
    }

    // A controller of the same kind, memory as the emulated one's now.
    std::unique_ptr<line::EmulatedController> Reference()
    {
        auto ref = std::make_unique<line::EmulatedController>(EmuCtr().Config(), nullptr);
        for (uint8_t bank = 0; bank < 3; ++bank)
            ref->WriteMemory(line::kAreaMain, bank, 0, EmuCtr().Dump(line::kAreaMain, bank));
        return ref;
    }
};

// ------------------------------------------------------------ keys

struct CellCase
{
    const char* name;
    uint32_t caps;
    bool asyncWrite;
    size_t writes;  // write requests for the 14 records
};

class KeyCells : public KeysTest, public ::testing::WithParamInterface<CellCase>
{};

TEST_P(KeyCells, WrittenCellsReadBack)
{
    const CellCase& c = GetParam();
    line::ControllerConfig cfg = line::ControllerConfig::ForModel(3, 1000, 2);
    cfg.caps = (cfg.caps & ~(line::cap::kShortCells | line::cap::kReversedKeys)) | c.caps;
    cfg.bankSize = 0x4000;
    ASSERT_NO_FATAL_FAILURE(StartWith(cfg));

    // Fourteen records from cell 5 of bank 1: three pieces of 8-byte cells,
    // two of 4-byte cells; one erased record in the middle.
    std::vector<bvt_key> keys;
    for (uint8_t i = 0; i < 14; ++i)
    {
        const uint8_t flags = (i % 3 == 0) ? 0x04 : (i % 3 == 1 ? 0x18 : 0x41);
        const auto type = static_cast<bvt_key_type>(i % 3);
        keys.push_back(MakeKey({uint8_t(0x10 + i), 0x55, uint8_t(0xA0 | i), 0x7E, 0x00, uint8_t(i)}, flags, type,
                               uint8_t(1u << (i % 7))));
    }
    keys[4] = ErasedKey();
    auto ref = Reference();
    for (size_t i = 0; i < keys.size(); ++i)
        SetReference(*ref, 1, static_cast<uint32_t>(5 + i), keys[i]);
    EmuCtr().ClearHostWrites();

    size_t done = 99;
    if (c.asyncWrite)
    {
        bvt_handle cmd = nullptr;
        ASSERT_EQ(bvt_controller_begin_write_keys(Ctr(), 1, 5, keys.data(), keys.size(), 0, &cmd), BVT_OK);
        keys.assign(keys.size(), ErasedKey());  // the command has its own copy
        ASSERT_EQ(WaitEnded(cmd), BVT_OK);
        ASSERT_EQ(bvt_controller_end_write_keys(cmd, &done), BVT_OK);
        bvt_close_handle(cmd);
    }
    else
        ASSERT_EQ(bvt_controller_write_keys(Ctr(), 1, 5, keys.data(), keys.size(), &done, 0), BVT_OK);
    EXPECT_EQ(done, 14u);
    EXPECT_EQ(EmuCtr().HostWrites().size(), c.writes);
    ExpectMemoryAs(*ref);

    // Read back cells 4..19 (one empty cell on either side), the other form.
    const uint32_t cell = EmuCtr().CellSize();
    std::vector<bvt_key> want;
    for (uint32_t i = 4; i < 20; ++i)
    {
        std::vector<uint8_t> bytes = ref->KeyCell(1, i);
        bvt_key k{};
        if (bytes == std::vector<uint8_t>(cell, 0x55))
            k.erased = 1;
        want.push_back(k);
    }
    std::vector<bvt_key> got(16);
    if (c.asyncWrite)
    {
        size_t count = 0;
        ASSERT_EQ(bvt_controller_read_keys(Ctr(), 1, 4, got.data(), got.size(), &count), BVT_OK);
        EXPECT_EQ(count, 16u);
    }
    else
    {
        bvt_handle cmd = nullptr;
        ASSERT_EQ(bvt_controller_begin_read_keys(Ctr(), 1, 4, 16, &cmd), BVT_OK);
        ASSERT_EQ(WaitEnded(cmd), BVT_OK);
        const bvt_key* p = nullptr;
        size_t count = 0;
        ASSERT_EQ(bvt_controller_end_read_keys(cmd, &p, &count), BVT_OK);
        ASSERT_EQ(count, 16u);
        got.assign(p, p + 16);
        bvt_close_handle(cmd);
    }
    ExpectSameKey(got[0], want[0], 4);
    ExpectSameKey(got[15], want[15], 19);
    for (size_t i = 0; i < 14; ++i)
    {
        // Rebuild the record as written: the same pattern as above.
        const uint8_t n = static_cast<uint8_t>(i);
        bvt_key in = MakeKey({uint8_t(0x10 + n), 0x55, uint8_t(0xA0 | n), 0x7E, 0x00, n},
                             (i % 3 == 0) ? 0x04 : (i % 3 == 1 ? 0x18 : 0x41), static_cast<bvt_key_type>(i % 3),
                             uint8_t(1u << (i % 7)));
        if (i == 4)
            in = ErasedKey();
        ExpectSameKey(got[i + 1], Stored(in, cfg.caps), 5 + i);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, KeyCells,
    ::testing::Values(CellCase{"cells8", 0, false, 3}, CellCase{"cells4", line::cap::kShortCells, true, 2},
                      CellCase{"reversed8", line::cap::kReversedKeys, true, 3},
                      CellCase{"reversed4", line::cap::kShortCells | line::cap::kReversedKeys, false, 2}),
    [](const ::testing::TestParamInfo<CellCase>& i) { return std::string(i.param.name); });

TEST_F(KeysTest, SelectedWriteTouchesOnlySelectedCells)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(line::ControllerConfig::ForModel(3, 1000, 2)));
    std::vector<bvt_key> keys(10);
    for (uint8_t i = 0; i < 10; ++i)
        keys[i] = MakeKey({i, 1, 2, 3, 4, 5}, 0, BVT_KEY_SIMPLE, 0xFF);
    for (int i : {2, 3, 7})
        keys[i].selected = 1;
    auto ref = Reference();
    for (int i : {2, 3, 7})
        SetReference(*ref, 0, static_cast<uint32_t>(i), keys[i]);
    EmuCtr().ClearHostWrites();
    size_t done = 0;
    ASSERT_EQ(bvt_controller_write_keys(Ctr(), 0, 0, keys.data(), keys.size(), &done, 1), BVT_OK);
    EXPECT_EQ(done, 10u);
    const auto writes = EmuCtr().HostWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].address, 192 + 2 * 8);
    EXPECT_EQ(writes[0].bytes.size(), 16u);
    EXPECT_EQ(writes[1].address, 192 + 7 * 8);
    ExpectMemoryAs(*ref);
}

TEST_F(KeysTest, EraseRangeAndListedCells)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(line::ControllerConfig::ForModel(3, 1000, 2)));
    for (uint32_t i = 0; i < 24; ++i)
        EmuCtr().SetKey(1, i, {uint8_t(i), 2, 3, 4, 5, 6}, 0, 0xFF);
    auto ref = Reference();
    EmuCtr().ClearHostWrites();

    // A range of 8 cells: one request of 6 and one of 2.
    for (uint32_t i = 3; i < 11; ++i)
        ref->EraseKey(1, i);
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_erase_keys(Ctr(), 1, 3, 8, &cmd), BVT_OK);
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    size_t done = 0;
    ASSERT_EQ(bvt_controller_end_erase_keys(cmd, &done), BVT_OK);
    bvt_close_handle(cmd);
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(EmuCtr().HostWrites().size(), 2u);
    ExpectMemoryAs(*ref);

    // A list: consecutive runs go together, a repeat or a step back starts a new run.
    EmuCtr().ClearHostWrites();
    const size_t list[] = {14, 15, 16, 20, 14};
    for (size_t i : list)
        ref->EraseKey(1, static_cast<uint32_t>(i));
    done = 0;
    ASSERT_EQ(bvt_controller_erase_keys2(Ctr(), 1, list, 5, &done), BVT_OK);
    EXPECT_EQ(done, 5u);
    const auto writes = EmuCtr().HostWrites();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].address, 192 + 14 * 8);
    EXPECT_EQ(writes[0].bytes, std::vector<uint8_t>(24, 0x55));
    EXPECT_EQ(writes[1].address, 192 + 20 * 8);
    EXPECT_EQ(writes[2].address, 192 + 14 * 8);
    ExpectMemoryAs(*ref);

    // The asynchronous form works on its own copy of the list.
    size_t list2[] = {22, 23};
    ref->EraseKey(1, 22);
    ref->EraseKey(1, 23);
    ASSERT_EQ(bvt_controller_begin_erase_keys2(Ctr(), 1, list2, 2, &cmd), BVT_OK);
    list2[0] = list2[1] = 0;
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    ASSERT_EQ(bvt_controller_end_erase_keys2(cmd, &done), BVT_OK);
    bvt_close_handle(cmd);
    EXPECT_EQ(done, 2u);
    ExpectMemoryAs(*ref);
}

TEST_F(KeysTest, KeyTopIndex)
{
    line::ControllerConfig cfg = line::ControllerConfig::ForModel(3, 1000, 2);
    cfg.bankSize = 0x4000;
    ASSERT_NO_FATAL_FAILURE(StartWith(cfg));
    const int64_t keysPerBank = (0x4000 - 192) / 8;
    struct
    {
        uint16_t address;
        int64_t index;
    } cases[] = {
        {192 + 8 * 37, 37},
        {0, keysPerBank},                             // full bank
        {195, -1},                                    // inside a cell
        {100, -1},                                    // in the header
        {uint16_t(192 + 8 * (keysPerBank + 1)), -1},  // past the last cell
    };
    for (const auto& c : cases)
    {
        EmuCtr().WriteMemory(line::kAreaMain, 0, line::kKeyTopAddress, {uint8_t(c.address >> 8), uint8_t(c.address)});
        int64_t index = 12345;
        ASSERT_EQ(bvt_controller_read_key_top_idx(Ctr(), 0, &index), BVT_OK);
        EXPECT_EQ(index, c.index) << "address " << c.address;
    }
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_key_top_idx(Ctr(), 0, &cmd), BVT_OK);
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    int64_t index = 0;
    ASSERT_EQ(bvt_controller_end_read_key_top_idx(cmd, &index), BVT_OK);
    EXPECT_EQ(index, -1);
    bvt_close_handle(cmd);
}

// A bank reported larger than 64 KiB is used as 64 KiB: cells whose bytes
// would run past address 0xFFFF (and wrap into the bank header) are refused.
TEST_F(KeysTest, BankAbove64KiBIsCapped)
{
    line::ControllerConfig cfg = line::ControllerConfig::ForModel(4, 1000, 2);
    ASSERT_EQ(cfg.bankSize, 0x10000u);
    ASSERT_NO_FATAL_FAILURE(StartWith(cfg));
    SetReportedBankSize(0x20000);
    auto ref = Reference();
    EmuCtr().ClearHostWrites();
    const size_t last = (0x10000 - 192) / 8 - 1;  // 8167, ends at 0x10000
    std::vector<bvt_key> keys(2, MakeKey({1, 2, 3, 4, 5, 6}, 0, BVT_KEY_SIMPLE, 0xFF));
    EXPECT_EQ(bvt_controller_write_keys(Ctr(), 0, last, keys.data(), 2, nullptr, 0), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_controller_erase_keys(Ctr(), 0, last + 1, 1, nullptr), BVT_E_INVALIDARG);
    const size_t far[] = {last + 1};
    EXPECT_EQ(bvt_controller_erase_keys2(Ctr(), 0, far, 1, nullptr), BVT_E_INVALIDARG);
    EXPECT_TRUE(EmuCtr().HostWrites().empty());
    ExpectMemoryAs(*ref);
    // The last cell itself is fine.
    SetReference(*ref, 0, static_cast<uint32_t>(last), keys[0]);
    ASSERT_EQ(bvt_controller_write_keys(Ctr(), 0, last, keys.data(), 1, nullptr, 0), BVT_OK);
    ExpectMemoryAs(*ref);

    // The event ring is 8192 records: its last record is followed by record 0.
    std::vector<uint8_t> lastRecord(8, 0xE1), firstRecord(8, 0x1E);
    EmuCtr().WriteMemory(line::kAreaMain, 2, 0x10000 - 8, lastRecord);
    EmuCtr().WriteMemory(line::kAreaMain, 2, 0, firstRecord);
    uint64_t events[2] = {};
    size_t done = 0;
    ASSERT_EQ(bvt_controller_read_events(Ctr(), 8191, events, 2, &done), BVT_OK);
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(events[0], 0xE1E1E1E1E1E1E1E1u);
    EXPECT_EQ(events[1], 0x1E1E1E1E1E1E1E1Eu);
    EXPECT_EQ(bvt_controller_read_events(Ctr(), 8192, events, 1, &done), BVT_E_INVALIDARG);
}

// Before a bank size is known there is no ring: nothing is read or written.
TEST_F(KeysTest, NoEventRingWithoutBankSize)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(line::ControllerConfig::ForModel(3, 1000, 2)));
    SetReportedBankSize(0);
    Line().ClearRequests();
    uint64_t events[1] = {};
    EXPECT_EQ(bvt_controller_read_events(Ctr(), 0, events, 1, nullptr), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_controller_write_event_read_idx(Ctr(), 0), BVT_E_INVALIDARG);
    bvt_key key{};
    EXPECT_EQ(bvt_controller_read_keys(Ctr(), 0, 0, &key, 1, nullptr), BVT_E_INVALIDARG);
    EXPECT_TRUE(Line().Requests().empty());
}

// ------------------------------------------------------------ events

TEST_F(KeysTest, EventReadAcrossTheRingEnd)
{
    line::ControllerConfig cfg = line::ControllerConfig::ForModel(3, 1000, 2);
    cfg.bankSize = 0x2000;  // 1024 records
    ASSERT_NO_FATAL_FAILURE(StartWith(cfg));
    const size_t ring = 0x2000 / 8;
    auto record = [](size_t i) {
        std::vector<uint8_t> r(8);
        for (size_t b = 0; b < 8; ++b)
            r[b] = static_cast<uint8_t>(i * 8 + b + (i >> 5));
        return r;
    };
    for (size_t i :
         {ring - 3, ring - 2, ring - 1, size_t(0), size_t(1), size_t(2), size_t(3), size_t(4), size_t(5), size_t(6)})
        EmuCtr().WriteMemory(line::kAreaMain, 2, static_cast<uint32_t>(i * 8), record(i));
    auto expect = [&](const uint64_t* events) {
        size_t k = 0;
        for (size_t i : {ring - 3, ring - 2, ring - 1, size_t(0), size_t(1), size_t(2), size_t(3), size_t(4), size_t(5),
                         size_t(6)})
        {
            uint64_t want;
            std::memcpy(&want, record(i).data(), 8);
            EXPECT_EQ(events[k], want) << "event " << k;
            ++k;
        }
    };
    Line().ClearRequests();
    std::vector<uint64_t> events(10);
    size_t done = 0;
    ASSERT_EQ(bvt_controller_read_events(Ctr(), ring - 3, events.data(), 10, &done), BVT_OK);
    EXPECT_EQ(done, 10u);
    expect(events.data());
    EXPECT_EQ(Line().Requests().size(), 3u);  // 3 up to the end, then 6 and 1

    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_events(Ctr(), ring - 3, 10, &cmd), BVT_OK);
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    const uint64_t* p = nullptr;
    ASSERT_EQ(bvt_controller_end_read_events(cmd, &p, &done), BVT_OK);
    EXPECT_EQ(done, 10u);
    expect(p);
    bvt_close_handle(cmd);

    // Nothing outside the ring is asked for.
    Line().ClearRequests();
    EXPECT_EQ(bvt_controller_read_events(Ctr(), ring, events.data(), 1, &done), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_controller_write_event_read_idx(Ctr(), ring), BVT_E_INVALIDARG);
    EXPECT_TRUE(Line().Requests().empty());
}

TEST_F(KeysTest, WriteEventReadIndex)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(line::ControllerConfig::ForModel(3, 1000, 2)));
    EmuCtr().ClearHostWrites();
    ASSERT_EQ(bvt_controller_write_event_read_idx(Ctr(), 300), BVT_OK);
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_write_event_read_idx(Ctr(), 5, &cmd), BVT_OK);
    ASSERT_EQ(WaitEnded(cmd), BVT_OK);
    bvt_close_handle(cmd);
    const auto writes = EmuCtr().HostWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].area, line::kAreaClock);
    EXPECT_EQ(writes[0].address, 10);
    EXPECT_EQ(writes[0].bytes, (std::vector<uint8_t>{0x09, 0x60}));
    EXPECT_EQ(writes[1].bytes, (std::vector<uint8_t>{0x00, 0x28}));
    EXPECT_EQ(EmuCtr().EventReadPointer(), 40);
}

// ------------------------------------------------------------ checks

TEST_F(KeysTest, ArgumentChecks)
{
    line::ControllerConfig cfg = line::ControllerConfig::ForModel(3, 1000, 2);
    cfg.bankSize = 0x4000;
    ASSERT_NO_FATAL_FAILURE(StartWith(cfg));
    const size_t keysPerBank = (0x4000 - 192) / 8;
    const size_t huge = std::numeric_limits<size_t>::max();
    bvt_handle h = Ctr();
    bvt_key keys[2]{};
    uint64_t events[2]{};
    size_t cells[1] = {keysPerBank};
    int64_t index = 0;
    bvt_handle cmd = nullptr;
    const bvt_key* keysOut = nullptr;
    const uint64_t* eventsOut = nullptr;
    size_t count = 0;
    struct Case
    {
        const char* what;
        std::function<bvt_status()> call;
        bvt_status want;
    } cases[] = {
        {"read bank 2", [&] { return bvt_controller_read_keys(h, 2, 0, nullptr, 1, nullptr); }, BVT_E_INVALIDARG},
        {"read keys NULL", [&] { return bvt_controller_read_keys(h, 0, 0, nullptr, 1, nullptr); }, BVT_E_POINTER},
        {"read wraps", [&] { return bvt_controller_read_keys(h, 0, 5, keys, huge, nullptr); }, BVT_E_INVALIDARG},
        {"read beyond bank", [&] { return bvt_controller_read_keys(h, 0, keysPerBank - 1, keys, 2, nullptr); },
         BVT_E_INVALIDARG},
        {"read up to the end", [&] { return bvt_controller_read_keys(h, 0, keysPerBank - 2, keys, 2, nullptr); },
         BVT_OK},
        {"begin read bank 2", [&] { return bvt_controller_begin_read_keys(h, 2, 0, 1, &cmd); }, BVT_E_INVALIDARG},
        {"begin read huge", [&] { return bvt_controller_begin_read_keys(h, 0, 0, huge / 8, &cmd); }, BVT_E_INVALIDARG},
        {"begin read NULL command", [&] { return bvt_controller_begin_read_keys(h, 0, 0, 1, nullptr); }, BVT_E_POINTER},
        {"write keys NULL", [&] { return bvt_controller_write_keys(h, 0, 0, nullptr, 1, nullptr, 0); },
         BVT_E_INVALIDARG},
        {"write bank 2", [&] { return bvt_controller_write_keys(h, 2, 0, keys, 1, nullptr, 0); }, BVT_E_INVALIDARG},
        {"begin write huge", [&] { return bvt_controller_begin_write_keys(h, 0, 0, keys, huge / 16 + 1, 0, &cmd); },
         BVT_E_INVALIDARG},
        {"erase beyond bank", [&] { return bvt_controller_erase_keys(h, 1, keysPerBank, 1, nullptr); },
         BVT_E_INVALIDARG},
        {"erase2 cells NULL", [&] { return bvt_controller_erase_keys2(h, 0, nullptr, 1, nullptr); }, BVT_E_INVALIDARG},
        {"erase2 cell beyond bank", [&] { return bvt_controller_erase_keys2(h, 0, cells, 1, nullptr); },
         BVT_E_INVALIDARG},
        {"erase2 huge", [&] { return bvt_controller_begin_erase_keys2(h, 0, cells, huge / 4, &cmd); },
         BVT_E_INVALIDARG},
        {"key top bank 2", [&] { return bvt_controller_read_key_top_idx(h, 2, nullptr); }, BVT_E_INVALIDARG},
        {"key top NULL", [&] { return bvt_controller_read_key_top_idx(h, 0, nullptr); }, BVT_E_POINTER},
        {"events NULL", [&] { return bvt_controller_read_events(h, 0, nullptr, 1, nullptr); }, BVT_E_POINTER},
        {"events count overflows", [&] { return bvt_controller_read_events(h, 0, events, huge / 4, nullptr); },
         BVT_E_INVALIDARG},
        {"begin events overflows", [&] { return bvt_controller_begin_read_events(h, 0, huge / 4, &cmd); },
         BVT_E_INVALIDARG},
        {"events first beyond ring", [&] { return bvt_controller_read_events(h, 0x4000 / 8, events, 1, nullptr); },
         BVT_E_INVALIDARG},
        {"events first huge", [&] { return bvt_controller_read_events(h, huge, events, 1, nullptr); },
         BVT_E_INVALIDARG},
        {"event index huge", [&] { return bvt_controller_write_event_read_idx(h, huge / 8 + 1); }, BVT_E_INVALIDARG},
        {"end keys NULL", [&] { return bvt_controller_end_read_keys(nullptr, nullptr, &count); }, BVT_E_POINTER},
        {"end keys controller handle", [&] { return bvt_controller_end_read_keys(h, &keysOut, &count); }, BVT_E_HANDLE},
        {"end events NULL count", [&] { return bvt_controller_end_read_events(h, &eventsOut, nullptr); },
         BVT_E_POINTER},
        {"end key top controller handle", [&] { return bvt_controller_end_read_key_top_idx(h, &index); }, BVT_E_HANDLE},
        {"no controller handle", [&] { return bvt_controller_read_keys(nullptr, 0, 0, keys, 1, nullptr); },
         BVT_E_HANDLE},
    };
    EmuCtr().ClearHostWrites();
    for (const Case& c : cases)
    {
        cmd = nullptr;
        EXPECT_EQ(c.call(), c.want) << c.what;
        EXPECT_EQ(cmd, nullptr) << c.what;
    }
    EXPECT_TRUE(EmuCtr().HostWrites().empty());
}

// The end_ functions read only their own kind, and only once it has ended.
TEST_F(KeysTest, EndFunctionsCheckKindAndEnd)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(line::ControllerConfig::ForModel(3, 1000, 2)));
    bvt_handle erase = nullptr;
    ASSERT_EQ(bvt_controller_begin_erase_keys(Ctr(), 0, 0, 1, &erase), BVT_OK);
    ASSERT_EQ(WaitEnded(erase), BVT_OK);
    const bvt_key* keys = nullptr;
    const uint64_t* events = nullptr;
    size_t count = 0;
    int64_t index = 0;
    EXPECT_EQ(bvt_controller_end_read_keys(erase, &keys, &count), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_controller_end_read_events(erase, &events, &count), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_controller_end_read_key_top_idx(erase, &index), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_controller_end_write_keys(erase, &count), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_controller_end_erase_keys2(erase, &count), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_controller_end_erase_keys(erase, &count), BVT_OK);
    EXPECT_EQ(count, 1u);
    bvt_close_handle(erase);

    // A silent controller keeps a read pending; a command queued behind it is
    // pending too, and its selected flag is never taken for a count.
    // (A cancel is seen when the worker's wait for the reply ends.)
    SetRequestOptions(3000, 1);
    EmuCtr().SetFault({line::FaultKind::Silent});
    bvt_handle read = nullptr, write = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_keys(Ctr(), 0, 0, 30, &read), BVT_OK);
    bvt_key key = MakeKey({1, 2, 3, 4, 5, 6}, 0, BVT_KEY_SIMPLE, 1);
    key.selected = 1;
    ASSERT_EQ(bvt_controller_begin_write_keys(Ctr(), 0, 0, &key, 1, 1, &write), BVT_OK);
    count = 77;
    EXPECT_EQ(bvt_controller_end_read_keys(read, &keys, &count), BVT_E_PENDING);
    EXPECT_EQ(bvt_controller_end_write_keys(write, &count), BVT_E_PENDING);
    EXPECT_EQ(count, 77u);
    bvt_command_cancel(write);
    bvt_command_cancel(read);
    EXPECT_EQ(WaitEnded(read), BVT_E_ABORT);
    EXPECT_EQ(WaitEnded(write), BVT_E_ABORT);
    EXPECT_EQ(bvt_controller_end_write_keys(write, &count), BVT_OK);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(bvt_controller_end_read_keys(read, &keys, &count), BVT_OK);
    EXPECT_EQ(count, 0u);
    bvt_close_handle(read);
    bvt_close_handle(write);
    EmuCtr().ClearFault();
}

// ------------------------------------------------------------ interruptions

// A cancel while a piece of a write or erase is on its way: the piece
// finishes and is counted, the next one is not started, and the count the
// caller gets is what reached the controller.
TEST_F(KeysTest, CancelledWriteAndEraseCountWhatReachedTheController)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(line::ControllerConfig::ForModel(3, 1000, 2)));
    std::vector<bvt_key> keys(60);
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i] = MakeKey({uint8_t(i + 1), 0, 0, 0, 0, 0}, 0, BVT_KEY_SIMPLE, 1);
    using Begin = std::function<bvt_status(bvt_handle*)>;
    using End = std::function<bvt_status(bvt_handle, size_t*)>;
    const struct
    {
        const char* name;
        Begin begin;
        End end;
    } cases[] = {
        {"write", [&](bvt_handle* c) { return bvt_controller_begin_write_keys(Ctr(), 0, 0, keys.data(), 60, 0, c); },
         bvt_controller_end_write_keys},
        {"erase", [&](bvt_handle* c) { return bvt_controller_begin_erase_keys(Ctr(), 0, 0, 60, c); },
         bvt_controller_end_erase_keys},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Replies come late, so a piece is on its way nearly all the time.
        EmuCtr().SetTurnaround(100ms);
        EmuCtr().ClearHostWrites();
        bvt_handle cmd = nullptr;
        ASSERT_EQ(c.begin(&cmd), BVT_OK);
        // The second piece has reached the controller; its reply is 100 ms off.
        ASSERT_TRUE(WaitUntil([&] { return EmuCtr().HostWrites().size() == 2; }, kHangLimit));
        ASSERT_EQ(bvt_command_cancel(cmd), BVT_OK);
        // A blocking command behind it returns once the worker is done with it.
        EmuCtr().SetTurnaround(0ms);
        int64_t top = 0;
        ASSERT_EQ(bvt_controller_read_key_top_idx(Ctr(), 0, &top), BVT_OK);
        size_t cells = 0;
        for (const auto& w : EmuCtr().HostWrites())
            cells += w.bytes.size() / 8;
        EXPECT_EQ(cells, 12u);  // two pieces of six cells
        size_t done = 0;
        ASSERT_EQ(c.end(cmd, &done), BVT_OK);
        EXPECT_EQ(done, cells);
        bvt_status status = 0;
        ASSERT_EQ(bvt_command_get_status(cmd, &status), BVT_OK);
        EXPECT_EQ(status, BVT_E_ABORT);
        bvt_close_handle(cmd);
    }
}

// Keys 0..59 of bank 0; the controller answers the first two pieces (12
// keys) and then falls silent.
class KeysCutOff : public KeysTest
{
protected:
    void SetUp() override
    {
        KeysTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartWith(line::ControllerConfig::ForModel(3, 1000, 2)));
        for (uint32_t i = 0; i < 60; ++i)
            EmuCtr().SetKey(0, i, {uint8_t(i + 1), 0, 0, 0, 0, 0}, 0, 0x7F);
    }

    void SilentAfterTwoPieces(std::chrono::milliseconds timeout)
    {
        SetRequestOptions(static_cast<uint32_t>(timeout.count()), 1);
        emu::Fault f;
        f.kind = emu::FaultKind::Silence;
        f.target = emu::FaultTarget::Line;
        f.skip = 2;
        EmuCvt().SetFault(f);
    }

    static void ExpectFirstTwelve(const bvt_key* keys, size_t size)
    {
        ASSERT_EQ(size, 60u);
        for (size_t i = 0; i < size; ++i)
        {
            bvt_key want{};
            if (i < 12)
            {
                want.access = 0x7F;
                want.number.bytes[0] = static_cast<uint8_t>(i + 1);
            }
            ExpectSameKey(keys[i], want, i);
        }
    }
};

TEST_F(KeysCutOff, CancelKeepsTheKeysReadSoFar)
{
    SilentAfterTwoPieces(3000ms);
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_keys(Ctr(), 0, 0, 60, &cmd), BVT_OK);
    ASSERT_TRUE(WaitProgress(cmd, 12));
    ASSERT_EQ(bvt_command_cancel(cmd), BVT_OK);
    EXPECT_EQ(WaitEnded(cmd), BVT_E_ABORT);
    const bvt_key* keys = nullptr;
    size_t count = 0;
    ASSERT_EQ(bvt_controller_end_read_keys(cmd, &keys, &count), BVT_OK);
    EXPECT_EQ(count, 12u);
    ExpectFirstTwelve(keys, 60);
    bvt_close_handle(cmd);
}

// Each form on a fresh line: a piece given up owes its reply, and a read of
// the same cells right after it would first wait for that reply's bound and
// then lose the reply it gets to the exchange given up, as a reply past its
// bound must be taken (a line that answers a counted number of replies
// would count that one).
TEST_F(KeysCutOff, SilenceMidReadGivesItsStatus)
{
    SilentAfterTwoPieces(300ms);
    std::vector<bvt_key> keys(60);
    size_t done = 0;
    EXPECT_EQ(bvt_controller_read_keys(Ctr(), 0, 0, keys.data(), 60, &done), BVT_E_REQUEST_TIMEOUT);
    EXPECT_EQ(done, 12u);
    ExpectFirstTwelve(keys.data(), keys.size());
}

TEST_F(KeysCutOff, SilenceMidAsynchronousReadGivesItsStatus)
{
    SilentAfterTwoPieces(300ms);
    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_keys(Ctr(), 0, 0, 60, &cmd), BVT_OK);
    EXPECT_EQ(WaitEnded(cmd), BVT_E_REQUEST_TIMEOUT);
    const bvt_key* p = nullptr;
    size_t done = 0;
    ASSERT_EQ(bvt_controller_end_read_keys(cmd, &p, &done), BVT_OK);
    EXPECT_EQ(done, 12u);
    ExpectFirstTwelve(p, 60);
    bvt_close_handle(cmd);
}

}  // namespace
