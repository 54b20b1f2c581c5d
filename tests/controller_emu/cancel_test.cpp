// Cancels and handle closes end to end against the emulated line:
// - a cancel is final: a command that has put nothing on the line ends at
//   its cancel (or its handle's close) and sends nothing more; a piece on the
//   line is finished whole and the command still ends 6, with no message 0
//   and its count telling what the controller got;
// - a cancel frees the line at once: the port's next work does not wait for
//   the owed reply a cancelled command was waiting for, and a blocked caller
//   of a closed handle returns while another handle's command is still on
//   the line;
// - a handle call that puts nothing on the line returns while the commands
//   queued before it are still pending.
// "At once" is shown by order: the call returned while a command queued
// before it is still pending, or before an emulated reply due seconds later
// was sent; time limits are hang limits only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BlockedCall.h"
#include "CtrEmuFixture.h"
#include "LateReplies.h"
#include "bvtolva.h"

using namespace std::chrono_literals;
namespace line = emu::line;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint8_t kKeyArea = 0xA0;
constexpr size_t kFirstCell = 192;  // the address of key cell 0 in its bank
constexpr size_t kCellSize = 8;     // the fixture's controllers keep 8-byte cells

bvt_status StatusOf(bvt_handle cmd)
{
    bvt_status st = BVT_E_FAIL;
    EXPECT_EQ(bvt_command_get_status(cmd, &st), BVT_OK);
    return st;
}

std::vector<bvt_key> Keys(uint8_t tag, size_t first, size_t count)
{
    std::vector<bvt_key> keys;
    for (size_t i = 0; i < count; ++i)
        keys.push_back(late::KeyOf(tag, first + i));
    return keys;
}

class CancelTest : public ctremu::CtrEmuFixture
{
protected:
    void TearDown() override
    {
        for (bvt_handle cmd : m_cmds)
            bvt_close_handle(cmd);
        ctremu::CtrEmuFixture::TearDown();
    }

    bvt_handle BeginWrite(bvt_handle h, size_t first, uint8_t tag, size_t count)
    {
        const std::vector<bvt_key> keys = Keys(tag, first, count);
        bvt_handle cmd = nullptr;
        EXPECT_EQ(bvt_controller_begin_write_keys(h, 0, first, keys.data(), keys.size(), 0, &cmd), BVT_OK);
        m_cmds.push_back(cmd);
        return cmd;
    }
    bvt_handle BeginRead(bvt_handle h, size_t first)
    {
        bvt_handle cmd = nullptr;
        EXPECT_EQ(bvt_controller_begin_read_keys(h, 0, first, late::kPiece, &cmd), BVT_OK);
        m_cmds.push_back(cmd);
        return cmd;
    }

    // One attempt of time-out t, and a second controller (1001) beside the
    // fixture's, connected: its handle.
    bvt_handle StartWithOther(milliseconds t)
    {
        ctremu::CtrEmuConfig cfg;
        cfg.requestTimeout = static_cast<uint32_t>(t.count());
        cfg.requestAttempts = 1;
        cfg.controllers.push_back(line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, 1001, 3));
        Start(cfg);
        if (::testing::Test::HasFatalFailure())
            return nullptr;
        const bvt_handle other = OpenController(BVT_CTR_MODEL_Q4T_NET, 1001);
        EXPECT_EQ(bvt_controller_connect(other, 0), BVT_OK);
        return other;
    }

    // The host's writes into key cells first .. first + count - 1 of bank 0.
    size_t WritesToCells(line::EmulatedController& c, size_t first, size_t count)
    {
        const size_t from = kFirstCell + first * kCellSize;
        const size_t to = kFirstCell + (first + count) * kCellSize;
        size_t n = 0;
        for (const line::MemoryWrite& w : c.HostWrites())
            n += w.area == kKeyArea && w.bank == 0 && w.address < to && w.address + w.bytes.size() > from ? 1 : 0;
        return n;
    }

    // The key reads of `c` on the line (memory reads of the key area).
    std::vector<line::RequestRecord> KeyReads(line::EmulatedController& c)
    {
        std::vector<line::RequestRecord> v;
        for (const auto& rec : late::RequestsFor(Line().Requests(), c, late::kMemRead))
            if (rec.request.data.size() >= 2 && rec.request.data[1] == kKeyArea)
                v.push_back(rec);
        return v;
    }

    std::vector<bvt_handle> m_cmds;
    ctremu::MessageLog m_messages;
};

// ------------------------------------------------------- a cancel is final

// One attempt; write 1 gets no reply within its time-out (its reply comes
// 2.5 time-outs after it), and write 2, queued at once, waits at the gate for
// that reply: the cases below cancel or close it there. Write 3 of another
// cell, queued after that, goes once the late reply has come: by its end
// anything write 2 was still to send would have been sent.
constexpr milliseconds kGateT = 1000ms;
constexpr size_t kWrite1 = 500, kWrite2 = 510, kWrite3 = 520;

class GateTest : public CancelTest
{
protected:
    void SetUp() override
    {
        CancelTest::SetUp();
        ctremu::CtrEmuConfig cfg;
        cfg.requestTimeout = static_cast<uint32_t>(kGateT.count());
        cfg.requestAttempts = 1;
        ASSERT_NO_FATAL_FAILURE(Start(cfg));
        EmuCtr().SetFault({line::FaultKind::Late, 1, late::kMemWrite, late::Times(kGateT, 2.5)});
    }

    void WriteThird()
    {
        const bvt_key key = late::KeyOf(3, kWrite3);
        ASSERT_EQ(bvt_controller_write_keys(Ctr(), 0, kWrite3, &key, 1, nullptr, 0), BVT_OK);
        EXPECT_EQ(WritesToCells(EmuCtr(), kWrite3, 1), 1u);
    }
};

// An asynchronous 6-key write cancelled while it waits at the gate: it ends
// with 6 and nothing of it reaches the controller.
TEST_F(GateTest, AWriteCancelledAtTheGateIsNeverMade)
{
    const bvt_handle first = BeginWrite(Ctr(), kWrite1, 1, 1);
    const bvt_handle second = BeginWrite(Ctr(), kWrite2, 2, late::kPiece);
    ASSERT_EQ(late::WaitEnded(first), BVT_E_REQUEST_TIMEOUT);
    // Write 2 is at the gate now, its piece held back by write 1's owed reply.
    ASSERT_EQ(bvt_command_cancel(second), BVT_OK);
    EXPECT_EQ(StatusOf(second), BVT_E_ABORT);

    ASSERT_NO_FATAL_FAILURE(WriteThird());
    EXPECT_EQ(StatusOf(second), BVT_E_ABORT);
    size_t done = 99;
    EXPECT_EQ(bvt_controller_end_write_keys(second, &done), BVT_OK);
    EXPECT_EQ(done, 0u);
    size_t progress = 99, total = 0;
    ASSERT_EQ(bvt_command_get_progress(second, &progress, &total), BVT_OK);
    EXPECT_EQ(progress, 0u);
    EXPECT_EQ(WritesToCells(EmuCtr(), kWrite2, late::kPiece), 0u) << "the cancelled write was made";
}

// A blocking 6-key write of a second handle waits at the gate and the handle
// is closed: the close returns before the reply the gate waits for has
// come, the blocked caller gets 6, and nothing is written.
TEST_F(GateTest, AWriteOfAHandleClosedAtTheGateIsNeverMade)
{
    bvt_handle second = nullptr;
    ASSERT_EQ(bvt_clone_handle(Ctr(), &second), BVT_OK);
    const bvt_handle first = BeginWrite(Ctr(), kWrite1, 1, 1);
    const std::vector<bvt_key> keys = Keys(2, kWrite2, late::kPiece);
    size_t done = 99;
    BlockedCall write(
        [&] { return bvt_controller_write_keys(second, 0, kWrite2, keys.data(), keys.size(), &done, 0); });
    ASSERT_TRUE(write.WaitBlocked()) << "the write never blocked";
    ASSERT_EQ(late::WaitEnded(first), BVT_E_REQUEST_TIMEOUT);
    // The write is at the gate; the late reply it waits for is due 1.5
    // time-outs later. Nothing else is on the line meanwhile.
    const uint64_t sent = EmuCvt().Log().bytesOut;
    EXPECT_EQ(bvt_close_handle(second), BVT_OK);
    EXPECT_EQ(EmuCvt().Log().bytesOut, sent) << "the close waited for the reply the gate waits for";
    ASSERT_TRUE(write.WaitReturned());
    EXPECT_EQ(write.Status(), BVT_E_ABORT);
    EXPECT_EQ(done, 0u);

    ASSERT_NO_FATAL_FAILURE(WriteThird());
    EXPECT_EQ(WritesToCells(EmuCtr(), kWrite2, late::kPiece), 0u) << "the write of the closed handle was made";
}

// A one-key write cancelled while its piece is on the line (the controller
// answers 1.5 s after the request): the piece is finished whole, the status
// stays 6, no message 0 is sent, and the count tells that the controller got
// the key. A caller sees the count final once a command queued after the
// cancel has run.
TEST_F(CancelTest, AWriteCancelledOnTheLineEndsCancelledWithWhatTheControllerGot)
{
    constexpr size_t kCell = 530;
    ctremu::CtrEmuConfig cfg;
    cfg.requestTimeout = 3000;
    cfg.requestAttempts = 1;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    ASSERT_EQ(bvt_controller_set_message_callback(Ctr(), &ctremu::MessageLog::Callback, &m_messages), BVT_OK);
    line::EmulatedController& ctr = EmuCtr();
    ctr.SetTurnaround(1500ms);
    const size_t writes = late::RequestsFor(Line().Requests(), ctr, late::kMemWrite).size();
    const bvt_handle cmd = BeginWrite(Ctr(), kCell, 4, 1);
    ASSERT_TRUE(WaitUntil([&] { return late::RequestsFor(Line().Requests(), ctr, late::kMemWrite).size() > writes; },
                          kHangLimit));
    ASSERT_EQ(bvt_command_cancel(cmd), BVT_OK);

    // Watches the status until the read below has run.
    std::atomic<bool> stop{false};
    std::atomic<int> seen{-1};
    std::thread watcher([&] {
        while (!stop.load())
        {
            bvt_status st = BVT_E_ABORT;
            if (bvt_command_get_status(cmd, &st) == BVT_OK && st != BVT_E_ABORT)
                seen = static_cast<int>(st);
            std::this_thread::sleep_for(1ms);
        }
    });
    bvt_key got{};
    EXPECT_EQ(bvt_controller_read_keys(Ctr(), 0, kCell, &got, 1, nullptr), BVT_OK);
    stop = true;
    watcher.join();

    EXPECT_EQ(seen.load(), -1) << "the cancelled write's status left 6";
    EXPECT_EQ(StatusOf(cmd), BVT_E_ABORT);
    EXPECT_EQ(m_messages.Count(BVT_CTR_MSG_COMMAND_FINISHED), 0u) << "a cancelled command sent message 0";
    // The piece reached the controller (the read shows it): done counts it.
    const bvt_key want = late::KeyOf(4, kCell);
    EXPECT_EQ(std::memcmp(got.number.bytes, want.number.bytes, sizeof want.number.bytes), 0);
    size_t done = 99;
    EXPECT_EQ(bvt_controller_end_write_keys(cmd, &done), BVT_OK);
    EXPECT_EQ(done, 1u);
}

// ------------------------------------------------ a cancel frees the line

// Read 1 of one controller gets no reply; read 2, queued at once, waits at
// the gate for read 1's owed reply and is cancelled there. The other
// controller's clock poll (every 100 ms while the line is free) comes before
// read 1's owed reply's bound.
TEST_F(CancelTest, ACancelAtTheGateLetsTheOtherControllersPollGo)
{
    constexpr milliseconds kT = 1500ms;
    bvt_handle other = nullptr;
    ASSERT_NO_FATAL_FAILURE(other = StartWithOther(kT));
    line::EmulatedController& ctr = EmuCtr();
    ctr.SetFault({line::FaultKind::Silent, 1, late::kMemRead});
    SetCtrOptions(other, false, 100, BVT_NO_LIMIT);

    const bvt_handle first = BeginRead(Ctr(), late::kLostFirst);
    const bvt_handle second = BeginRead(Ctr(), late::kOtherFirst);
    ASSERT_EQ(late::WaitEnded(first), BVT_E_REQUEST_TIMEOUT);
    const Clock::time_point cancelled = Clock::now();
    ASSERT_EQ(bvt_command_cancel(second), BVT_OK);

    auto pollAfterCancel = [&] {
        for (const auto& rec : late::RequestsFor(Line().Requests(), EmuCtr(1001)))
            if (rec.at > cancelled)
                return rec.at;
        return Clock::time_point::max();
    };
    ASSERT_TRUE(WaitUntil([&] { return pollAfterCancel() != Clock::time_point::max(); }, kHangLimit));
    const std::vector<line::RequestRecord> reads = KeyReads(ctr);
    ASSERT_FALSE(reads.empty());
    // From the cancel: the other controller's next request, and the bound.
    const auto polled = std::chrono::duration_cast<milliseconds>(pollAfterCancel() - cancelled).count();
    const auto bound =
        std::chrono::duration_cast<milliseconds>(reads.front().at + late::Times(kT, 3) - cancelled).count();
    EXPECT_LT(polled, bound) << "the cancelled read held the line until the owed reply's bound";
    EXPECT_EQ(late::WaitEnded(second), BVT_E_ABORT);
}

// A blocking read of a second controller's handle is queued behind a read
// whose reply comes 3 s after it, and that handle is closed: the close and
// the blocked caller (with 6, and a count of 0: its work never began) return
// while the long read is still pending.
TEST_F(CancelTest, AClosedHandlesBlockedCallerReturnsWhileAnotherCommandIsOnTheLine)
{
    bvt_handle other = nullptr;
    ASSERT_NO_FATAL_FAILURE(other = StartWithOther(4000ms));
    line::EmulatedController& ctr = EmuCtr();
    ctr.SetTurnaround(3000ms);

    const bvt_handle longRead = BeginRead(Ctr(), late::kLostFirst);
    ASSERT_TRUE(WaitUntil([&] { return !KeyReads(ctr).empty(); }, kHangLimit));
    bvt_key got[late::kPiece];
    size_t done = 99;
    BlockedCall read([&] { return bvt_controller_read_keys(other, 0, late::kOtherFirst, got, late::kPiece, &done); });
    ASSERT_TRUE(read.WaitBlocked()) << "the read never blocked";
    Close(other);
    EXPECT_EQ(StatusOf(longRead), BVT_E_PENDING) << "the close waited for the other handle's command";
    ASSERT_TRUE(read.WaitReturned());
    EXPECT_EQ(StatusOf(longRead), BVT_E_PENDING) << "the blocked caller waited for the other handle's command";
    EXPECT_EQ(read.Status(), BVT_E_ABORT);
    EXPECT_EQ(done, 0u) << "a call ended before its work began left its count unset";
    EXPECT_EQ(late::WaitEnded(longRead), BVT_OK);
}

// ------------------------------------- handle calls do not wait for the line

// Reads of a switched-off controller and of a working one are queued. Each
// call that puts nothing on the line returns while they are still pending:
// a clone, a new controller handle, the converter of a controller, closing
// another controller's handle and a converter handle; and closing a handle
// whose commands are queued ends them (its blocked caller too) with 6.
TEST_F(CancelTest, HandleCallsReturnWhileCommandsAreQueued)
{
    constexpr int kOff = 1001, kOther = 1002, kNew = 1003;
    ctremu::CtrEmuConfig cfg;
    cfg.requestTimeout = 300;
    cfg.requestAttempts = 2;
    cfg.controllers.push_back(line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, kOff, 3));
    cfg.controllers.push_back(line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, kOther, 4));
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    const bvt_handle off = OpenController(BVT_CTR_MODEL_Q4T_NET, kOff);
    ASSERT_EQ(bvt_controller_connect(off, 0), BVT_OK);
    const bvt_handle other = OpenController(BVT_CTR_MODEL_Q4T_NET, kOther);
    ASSERT_EQ(bvt_controller_connect(other, 0), BVT_OK);
    bvt_handle closing = nullptr;
    ASSERT_EQ(bvt_clone_handle(off, &closing), BVT_OK);
    ASSERT_TRUE(Line().Unplug(kOff));

    std::vector<bvt_handle> queued;
    for (int i = 0; i < 5; ++i)
    {
        queued.push_back(BeginRead(off, late::kOtherFirst));
        queued.push_back(BeginRead(Ctr(), late::kOtherFirst));
    }
    const bvt_handle last = queued.back();
    std::vector<bvt_handle> ofClosed{BeginRead(closing, late::kLostFirst), BeginRead(closing, late::kOtherFirst)};
    bvt_key got[late::kPiece];
    BlockedCall blocked(
        [&] { return bvt_controller_read_keys(closing, 0, late::kLostFirst, got, late::kPiece, nullptr); });
    ASSERT_TRUE(blocked.WaitBlocked()) << "the read never blocked";

    auto stillQueued = [&](const char* what) {
        EXPECT_EQ(StatusOf(last), BVT_E_PENDING) << what << " waited for the queued commands";
    };
    bvt_handle clone = nullptr;
    EXPECT_EQ(bvt_clone_handle(Ctr(), &clone), BVT_OK);
    stillQueued("bvt_clone_handle");
    bvt_handle fresh = nullptr;
    EXPECT_EQ(bvt_converter_get_controller(Cvt(), BVT_CTR_MODEL_Q4T_NET, kNew, &fresh), BVT_OK);
    stillQueued("bvt_converter_get_controller");
    bvt_handle converter = nullptr;
    EXPECT_EQ(bvt_controller_get_converter(Ctr(), &converter), BVT_OK);
    stillQueued("bvt_controller_get_converter");
    Close(other);
    stillQueued("closing another controller's handle");
    EXPECT_EQ(bvt_close_handle(converter), BVT_OK);
    stillQueued("closing a converter handle");

    EXPECT_EQ(bvt_close_handle(closing), BVT_OK);
    stillQueued("closing a handle with queued commands");
    for (bvt_handle cmd : ofClosed)
        EXPECT_EQ(StatusOf(cmd), BVT_E_ABORT);
    ASSERT_TRUE(blocked.WaitReturned());
    stillQueued("the blocked caller of the closed handle");
    EXPECT_EQ(blocked.Status(), BVT_E_ABORT);

    EXPECT_EQ(bvt_close_handle(fresh), BVT_OK);
    EXPECT_EQ(bvt_close_handle(clone), BVT_OK);
    for (bvt_handle cmd : queued)
        late::WaitEnded(cmd, kHangLimit);
}

}  // namespace
