// The command chains of the keys and events windows, without a display:
// CKeyBankRun, CKeyEditorReads and CEventRingRead against the real library
// and an emulated controller, each finished command handed on as the window
// does.
#include <gtest/gtest.h>

#include "CtrEmuFixture.h"
#include "EventRingRead.h"
#include "EventRows.h"
#include "KeyBankRun.h"
#include "KeyEditorReads.h"

#include <array>
#include <ctime>
#include <map>
#include <vector>

namespace {

namespace line = emu::line;
using ctremu::CtrEmuConfig;

// Waits for the command to end (a silent controller's takes its time-outs);
// false when only a hang would take this long.
bool Finished(const bvt::CAsyncCommand& command)
{
    return WaitUntil(
        [&] {
            bvt_status status = BVT_E_PENDING;
            return bvt_command_get_status(command, &status) == BVT_OK && status != BVT_E_PENDING;
        },
        kHangLimit);
}

class ChainsTest : public ctremu::CtrEmuFixture
{
protected:
    void StartModel(int model)
    {
        auto cfg = line::ControllerConfig::ForModel(model, 1000, 2);
        cfg.bankSize = 8192;
        CtrEmuConfig ecfg;
        ecfg.controllers = {cfg};
        ASSERT_NO_FATAL_FAILURE(Start(ecfg));
    }
};

// ------------------------------------------------------------ bank chain

struct SShown
{
    unsigned bank;
    std::vector<std::uint8_t> firstBytes;  // byte 0 of each record, erased ones as 0
};

class KeyBankRunTest : public ChainsTest
{
protected:
    // Runs a chain to its end as the window does; the banks shown in order.
    std::vector<SShown> Run(int bank, CKeyBankRun::EOp op, unsigned long* total = nullptr)
    {
        std::vector<SShown> shown;
        CKeyBankRun run(Ctr(), 1000, 2, [&](unsigned b, const bvt_key* keys, std::size_t count) {
            SShown s{b, {}};
            for (std::size_t i = 0; keys && i < count; ++i)
                s.firstBytes.push_back(keys[i].erased ? 0 : keys[i].number.bytes[0]);
            shown.push_back(s);
        });
        bvt::CAsyncCommand command = run.Start(bank, op);
        // Two key top indexes and two banks at most.
        for (int steps = 0; command && steps < 4; ++steps)
        {
            EXPECT_TRUE(Finished(command));
            if (total)
            {
                unsigned long current = 0;
                run.Progress(command, current, *total);
            }
            command = run.Step(command);
        }
        EXPECT_FALSE(command);
        EXPECT_EQ(run.Operation(), CKeyBankRun::EOp::None);
        return shown;
    }
};

TEST_F(KeyBankRunTest, ReadsEveryBankInTurn)
{
    ASSERT_NO_FATAL_FAILURE(StartModel(5));  // two banks
    EmuCtr().SetKey(0, 0, {0x11, 0, 0, 0, 0, 1}, 0, 0xFF);
    EmuCtr().SetKey(0, 2, {0x22, 0, 0, 0, 0, 1}, 0, 0xFF);
    EmuCtr().SetKey(1, 0, {0x33, 0, 0, 0, 0, 1}, 0, 0xFF);
    unsigned long total = 0;
    const std::vector<SShown> shown = Run(-1, CKeyBankRun::EOp::Read, &total);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].bank, 0u);
    EXPECT_EQ(shown[0].firstBytes, (std::vector<std::uint8_t>{0x11, 0, 0x22}));
    EXPECT_EQ(shown[1].bank, 1u);
    EXPECT_EQ(shown[1].firstBytes, (std::vector<std::uint8_t>{0x33}));
    // The bar of a two-bank chain counts the cells of both.
    EXPECT_EQ(total, 4u);
}

// A bank without keys needs no command: it is shown empty once its key top
// index is known, and a chain of one such bank ends there.
TEST_F(KeyBankRunTest, AnEmptyBankIsShownWithoutACommand)
{
    ASSERT_NO_FATAL_FAILURE(StartModel(5));
    EmuCtr().SetKey(1, 1, {0x44, 0, 0, 0, 0, 1}, 0, 0xFF);
    const std::size_t before = Line().Requests().size();
    std::vector<SShown> shown;
    CKeyBankRun run(Ctr(), 1000, 2, [&](unsigned b, const bvt_key*, std::size_t count) {
        shown.push_back({b, std::vector<std::uint8_t>(count)});
    });
    bvt::CAsyncCommand command = run.Start(0, CKeyBankRun::EOp::Read);
    ASSERT_TRUE(command);
    ASSERT_TRUE(Finished(command));
    EXPECT_FALSE(run.Step(command));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].bank, 0u);
    EXPECT_TRUE(shown[0].firstBytes.empty());
    // Only the key top index was asked for.
    EXPECT_LE(Line().Requests().size() - before, 2u);

    // Every bank: the empty entry bank at once, the exit bank read.
    EXPECT_EQ(Run(-1, CKeyBankRun::EOp::Read).size(), 2u);
}

TEST_F(KeyBankRunTest, ClearsOneBankAndShowsItEmpty)
{
    ASSERT_NO_FATAL_FAILURE(StartModel(5));
    EmuCtr().SetKey(0, 0, {0x11, 0, 0, 0, 0, 1}, 0, 0xFF);
    EmuCtr().SetKey(1, 0, {0x33, 0, 0, 0, 0, 1}, 0, 0xFF);
    const std::vector<SShown> shown = Run(0, CKeyBankRun::EOp::Clear);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].bank, 0u);
    EXPECT_TRUE(shown[0].firstBytes.empty());
    EXPECT_EQ(EmuCtr().KeyCell(0, 0), std::vector<std::uint8_t>(8, 0x55));
    EXPECT_EQ(EmuCtr().KeyCell(1, 0)[0], 0x33);
}

// A failing step ends the chain with the failure; the banks done stay
// shown. The first step, the key top index, is a command like the others:
// begun without waiting, its bar pulsing, and a controller that does not
// answer fails it.
TEST_F(KeyBankRunTest, AFailedStepEndsTheChain)
{
    ASSERT_NO_FATAL_FAILURE(StartModel(5));
    EmuCtr().SetKey(0, 0, {0x11, 0, 0, 0, 0, 1}, 0, 0xFF);
    EmuCtr().SetKey(1, 0, {0x33, 0, 0, 0, 0, 1}, 0, 0xFF);
    std::vector<unsigned> shown;
    CKeyBankRun run(Ctr(), 1000, 2, [&](unsigned b, const bvt_key*, std::size_t) { shown.push_back(b); });
    auto step = [&](bvt::CAsyncCommand& command) {
        ASSERT_TRUE(command);
        ASSERT_TRUE(Finished(command));
        command = run.Step(command);
    };
    // The key top indexes, then the entry bank's read.
    bvt::CAsyncCommand command = run.Start(-1, CKeyBankRun::EOp::Read);
    for (int i = 0; i < 2; ++i)
        ASSERT_NO_FATAL_FAILURE(step(command));
    ASSERT_TRUE(Finished(command));
    // The controller stops answering before the exit bank's read is begun.
    EmuCtr().SetFault({line::FaultKind::Silent});
    command = run.Step(command);
    ASSERT_TRUE(command);
    ASSERT_TRUE(Finished(command));
    EXPECT_THROW(run.Step(command), bvt::CBVTException);
    EXPECT_EQ(run.Operation(), CKeyBankRun::EOp::None);
    EXPECT_EQ(shown, std::vector<unsigned>{0});

    // Silent from the start.
    shown.clear();
    command = run.Start(-1, CKeyBankRun::EOp::Clear);
    ASSERT_TRUE(command);
    unsigned long current = 1, total = 1;
    run.Progress(command, current, total);
    EXPECT_EQ(current, 0u);
    EXPECT_EQ(total, 0u);
    ASSERT_TRUE(Finished(command));
    EXPECT_THROW(run.Step(command), bvt::CBVTException);
    EXPECT_EQ(run.Operation(), CKeyBankRun::EOp::None);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(EmuCtr().KeyCell(0, 0)[0], 0x11);
}

// ------------------------------------------------------------ editor reads

class KeyEditorReadsTest : public ChainsTest
{
protected:
    // Zones of both banks told apart by their first byte: bank * 16 + zone.
    void WriteZones()
    {
        for (std::uint8_t bank : {0, 1})
        {
            bvt_time_zone zones[7]{};
            for (std::uint8_t i = 0; i < 7; ++i)
                zones[i].days = static_cast<std::uint8_t>(bank * 16 + i + 1);
            ASSERT_EQ(bvt_controller_write_time_zones(Ctr(), bank, 0, zones, 7, nullptr), BVT_OK);
        }
    }
    // Runs the reads to their end as the window does; how many commands
    // they took.
    static int Run(CKeyEditorReads& reads, bool newKey, std::uint32_t flags)
    {
        int commands = 0;
        bvt::CAsyncCommand command = reads.Start(newKey, flags);
        for (; command && commands < 3; ++commands)
        {
            EXPECT_TRUE(reads.Running());
            EXPECT_TRUE(Finished(command));
            unsigned long current = 9, total = 0;
            reads.Progress(current, total);
            EXPECT_EQ(current, static_cast<unsigned long>(commands));
            command = reads.Step(command);
        }
        EXPECT_FALSE(command);
        EXPECT_FALSE(reads.Running());
        return commands;
    }
    static std::vector<int> FirstBytes(const CKeyEditorReads& reads)
    {
        std::vector<int> bytes;
        for (const bvt_time_zone& zone : reads.TimeZones())
            bytes.push_back(zone.days);
        return bytes;
    }
};

// What is read for each kind of key and controller: the clock state only for
// a new key, the exit bank's zones only where the controller has them, and
// the zones only until they have been read once.
TEST_F(KeyEditorReadsTest, ReadsWhatTheEditorNeedsOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartModel(5));
    ASSERT_NO_FATAL_FAILURE(WriteZones());
    EmuCtr().SetLastKey({0x56, 0x34, 0x12, 0, 0, 0});
    const std::vector<int> both{1, 2, 3, 4, 5, 6, 7, 17, 18, 19, 20, 21, 22, 23};
    const std::vector<int> entryOnly{1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0};
    struct Case
    {
        const char* name;
        bool newKey;
        std::uint32_t flags;
        int commands;
        std::vector<int> zones;
    };
    const Case cases[] = {
        {"new key, exit bank", true, BVT_CTR_FLAG_EXIT_BANK, 3, both},
        {"new key, exit zones in bank 0", true, BVT_CTR_FLAG_BANK1_ZONES_IN_0, 3, both},
        {"new key, one bank", true, 0, 2, entryOnly},
        {"stored key, exit bank", false, BVT_CTR_FLAG_EXIT_BANK, 2, both},
        {"stored key, one bank", false, 0, 1, entryOnly},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CKeyEditorReads reads(Ctr());
        EXPECT_EQ(Run(reads, c.newKey, c.flags), c.commands);
        EXPECT_TRUE(reads.TimeZonesRead());
        EXPECT_EQ(FirstBytes(reads), c.zones);
        if (c.newKey)
        {
            EXPECT_EQ(reads.LastKey().bytes[0], 0x56);
            EXPECT_EQ(reads.LastKey().bytes[2], 0x12);
        }
        // Read once: the zones are not asked for again.
        EXPECT_EQ(Run(reads, true, c.flags), 1);
        EXPECT_FALSE(reads.Start(false, c.flags));
        EXPECT_FALSE(reads.Running());
    }
}

// A failing read ends the reads with its failure; the zones count as read
// only once both banks' reads have succeeded, so the next start reads them
// again.
TEST_F(KeyEditorReadsTest, AFailedReadEndsTheReadsAndIsReadAgainNextTime)
{
    ASSERT_NO_FATAL_FAILURE(StartModel(5));
    ASSERT_NO_FATAL_FAILURE(WriteZones());
    CKeyEditorReads reads(Ctr());
    bvt::CAsyncCommand command = reads.Start(false, BVT_CTR_FLAG_EXIT_BANK);
    ASSERT_TRUE(command);
    ASSERT_TRUE(Finished(command));
    // The controller stops answering before the exit bank's zones are read.
    EmuCtr().SetFault({line::FaultKind::Silent});
    command = reads.Step(command);
    ASSERT_TRUE(command);
    ASSERT_TRUE(Finished(command));
    EXPECT_THROW(reads.Step(command), bvt::CBVTException);
    EXPECT_FALSE(reads.Running());
    EXPECT_FALSE(reads.TimeZonesRead());

    EmuCtr().ClearFault();
    EXPECT_EQ(Run(reads, false, BVT_CTR_FLAG_EXIT_BANK), 2);
    EXPECT_TRUE(reads.TimeZonesRead());
}

// ------------------------------------------------------------ event reads

// The window's rows as plain decoded events.
class EventRingReadTest : public ChainsTest
{
protected:
    CEventRingRead Make(std::uint64_t eventCapacity)
    {
        CEventRingRead::SRows rows;
        rows.fill = [this](std::uint64_t first, const std::uint64_t* events, std::size_t count) {
            m_Rows.clear();
            bool needKeys = false;
            std::uint64_t index = first;
            for (std::size_t i = 0; events && i < count; ++i)
            {
                m_Rows.push_back(DecodeEvent(Ctr(), index, events[i], std::time(nullptr), 1000));
                needKeys |= NeedsKeyRead(m_Rows.back());
                index = NextRingIndex(index, 1024);
            }
            return needKeys;
        };
        rows.setKeys = [this](std::uint8_t bank, std::uint64_t start, std::uint64_t count, const bvt_key* keys,
                              std::size_t delivered) {
            ++m_KeyReads;
            for (SDecodedEvent& e : m_Rows)
            {
                const auto position = static_cast<std::uint64_t>(e.fields.m_KeyPos);
                if (!NeedsKeyRead(e) || e.fields.m_KeyBank != bank || position < start || position >= start + count)
                    continue;
                const std::uint64_t at = position - start;
                bvt_key none{};
                none.erased = 1;
                e.number = NumberOfKeyRecord(at < delivered ? keys[at] : none);
                e.numberKnown = true;
            }
        };
        rows.nextKeyCell = [this]() -> std::optional<CEventRingRead::SKeyCell> {
            for (const SDecodedEvent& e : m_Rows)
                if (NeedsKeyRead(e))
                    return CEventRingRead::SKeyCell{e.fields.m_KeyBank, static_cast<std::uint64_t>(e.fields.m_KeyPos)};
            return std::nullopt;
        };
        return CEventRingRead(Ctr(), eventCapacity, 1000, false, rows);
    }

    // The ring's pointers, as the window reads them first.
    void Pointers(CEventRingRead& read, bool newOnly)
    {
        bvt::CAsyncCommand command = read.BeginPointers(newOnly);
        EXPECT_EQ(read.Kind(), CEventRingRead::EKind::Pointers);
        ASSERT_TRUE(Finished(command));
        read.PointersRead(command);
    }
    // The events, the read pointer's move, then the keys of their passages,
    // as the window reads them.
    void ReadAndFollow(CEventRingRead& read, std::uint64_t first, std::uint64_t count)
    {
        bvt::CAsyncCommand command = read.BeginEvents(first, count);
        ASSERT_TRUE(Finished(command));
        bool needKeys = false;
        command = read.EventsRead(command, needKeys);
        if (command)
        {
            EXPECT_EQ(read.Kind(), CEventRingRead::EKind::MovePointer);
            ASSERT_TRUE(Finished(command));
            read.PointerMoved(command);
        }
        command = needKeys ? read.BeginKeys() : bvt::CAsyncCommand();
        for (int steps = 0; command && steps < 10; ++steps)
        {
            EXPECT_EQ(read.Kind(), CEventRingRead::EKind::Keys);
            ASSERT_TRUE(Finished(command));
            command = read.KeysRead(command);
        }
        EXPECT_FALSE(command);
        EXPECT_EQ(read.Kind(), CEventRingRead::EKind::Nothing);
    }

    std::vector<SDecodedEvent> m_Rows;
    int m_KeyReads = 0;
};

// The new events are shown, the read pointer moved past them, and the keys
// of their passages read: the cells close together in one read, a far one
// in another.
TEST_F(EventRingReadTest, NewEventsMoveTheReadPointerAndGetTheirKeys)
{
    ASSERT_NO_FATAL_FAILURE(StartModel(3));
    EmuCtr().SetKey(0, 4, {0x04, 0, 0, 0, 0, 1}, 0, 0xFF);
    EmuCtr().SetKey(0, 6, {0x06, 0, 0, 0, 0, 1}, 0, 0xFF);
    EmuCtr().SetKey(0, 600, {0x60, 0, 0, 0, 0, 1}, 0, 0xFF);
    EmuCtr().SetEventPointers(10 * 8, 10 * 8);
    EmuCtr().AddPassageEvent(4, false, 0, 4);
    EmuCtr().AddPassageEvent(4, false, 0, 600);
    EmuCtr().AddPassageEvent(4, false, 0, 6);
    EXPECT_EQ(EmuCtr().EventWritePointer(), 13 * 8);

    CEventRingRead read = Make(1024);
    ASSERT_NO_FATAL_FAILURE(Pointers(read, true));
    EXPECT_EQ(read.ReadIdx(), 10);
    EXPECT_EQ(read.WriteIdx(), 13);
    const std::optional<SEventSpan> span = NewEventsSpan(read.ReadIdx(), read.WriteIdx(), 1024);
    ASSERT_TRUE(span);
    ASSERT_NO_FATAL_FAILURE(ReadAndFollow(read, span->first, span->count));

    ASSERT_EQ(m_Rows.size(), 3u);
    EXPECT_EQ(read.ReadIdx(), 13);
    EXPECT_EQ(EmuCtr().EventReadPointer(), 13 * 8);
    EXPECT_EQ(m_KeyReads, 2);
    for (const SDecodedEvent& e : m_Rows)
        EXPECT_TRUE(e.numberKnown);
    EXPECT_EQ(m_Rows[0].number.m_Number.bytes[0], 0x04);
    EXPECT_EQ(m_Rows[1].number.m_Number.bytes[0], 0x60);
    EXPECT_EQ(m_Rows[2].number.m_Number.bytes[0], 0x06);
}

// Reading the whole ring moves no pointer.
TEST_F(EventRingReadTest, TheWholeRingLeavesThePointers)
{
    ASSERT_NO_FATAL_FAILURE(StartModel(3));
    EmuCtr().SetEventPointers(2 * 8, 1 * 8);
    CEventRingRead read = Make(1024);
    ASSERT_NO_FATAL_FAILURE(Pointers(read, false));
    ASSERT_NO_FATAL_FAILURE(ReadAndFollow(read, 0, 1024));
    EXPECT_EQ(m_Rows.size(), 1024u);
    EXPECT_EQ(read.ReadIdx(), 1);
    EXPECT_EQ(EmuCtr().EventReadPointer(), 1 * 8);
}

}  // namespace
