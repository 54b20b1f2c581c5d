// A reply belongs to its request: after an exchange was given up (cancelled,
// timed out, retried) the command that follows at once gets its own reply,
// not the late one of the exchange given up, in every frame format. The
// emulated controller answers the exchange given up late; the next command
// is a read of other cells of the same size, a clock read or a write, and a
// read after it shows that nothing was left over either.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>

#include "CtrEmuFixture.h"
#include "LateReplies.h"
#include "bvtolva.h"

using namespace std::chrono_literals;
namespace line = emu::line;

namespace {

using ctremu::Format;

// How the first exchange is given up.
enum class Loss
{
    Cancel,      // an asynchronous read cancelled while its request is on the line
    TimeOut,     // a read that times out; its reply comes after that
    Retry,       // a read whose first attempt times out and whose retry is answered
    DuringNext,  // a read that times out and whose reply comes after the next request went out
};

// The command that follows at once.
enum class Next
{
    Read,   // other cells, the same request size
    Clock,  // the clock block
    Write,  // a key cell
};

const char* LossName(Loss l)
{
    switch (l)
    {
    case Loss::Cancel: return "Cancel";
    case Loss::TimeOut: return "TimeOut";
    case Loss::Retry: return "Retry";
    case Loss::DuringNext: return "DuringNext";
    }
    return "?";
}

const char* NextName(Next n)
{
    switch (n)
    {
    case Next::Read: return "Read";
    case Next::Clock: return "Clock";
    case Next::Write: return "Write";
    }
    return "?";
}

constexpr uint8_t kMemRead = 2;  // the read command of the fixture's controller
constexpr size_t kPiece = 6;     // key cells one read request carries
constexpr size_t kLostFirst = 0;
constexpr size_t kOtherFirst = 300;
constexpr size_t kWritten = 400;
// Every time below is this many times what the cases need on an idle machine,
// so that a loaded one keeps the order of the replies and the time-outs.
constexpr int kSlower = 3;

using late::KeyOf;
using late::WaitEnded;

using Param = std::tuple<Format, Loss, Next>;

class PairingTest : public ctremu::CtrEmuFixture, public ::testing::WithParamInterface<Param>
{};

TEST_P(PairingTest, NextCommandTakesItsOwnReply)
{
    const auto [format, loss, next] = GetParam();
    ctremu::CtrEmuConfig cfg;
    cfg.format = format;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    line::EmulatedController& ctr = EmuCtr();
    bvt_key keys[kPiece];
    for (size_t i = 0; i < kPiece; ++i)
        keys[i] = KeyOf(1, kLostFirst + i);
    ASSERT_EQ(bvt_controller_write_keys(Ctr(), 0, kLostFirst, keys, kPiece, nullptr, 0), BVT_OK);
    for (size_t i = 0; i < kPiece; ++i)
        keys[i] = KeyOf(2, kOtherFirst + i);
    ASSERT_EQ(bvt_controller_write_keys(Ctr(), 0, kOtherFirst, keys, kPiece, nullptr, 0), BVT_OK);
    ctr.SetEventPointers(0x0140, 0x0088);
    ctr.SetLastKey({9, 8, 7, 6, 5, 4});
    // What the controller answers when no exchange is lost.
    bvt_key refOther[kPiece], refLost[kPiece];
    ASSERT_EQ(bvt_controller_read_keys(Ctr(), 0, kOtherFirst, refOther, kPiece, nullptr), BVT_OK);
    ASSERT_EQ(bvt_controller_read_keys(Ctr(), 0, kLostFirst, refLost, kPiece, nullptr), BVT_OK);
    ASSERT_NE(std::memcmp(refOther, refLost, sizeof refOther), 0);
    bvt_rtc_params refClock{};
    ASSERT_EQ(bvt_controller_read_rtc_params(Ctr(), &refClock), BVT_OK);
    ASSERT_EQ(refClock.event_write_index, 0x0140 / 8);

    // Lose an exchange of a read of other cells. The timings put its late
    // reply on the line while the next command's request waits for its own
    // reply (that request goes out at once, or after the lost reply has been
    // waited for).
    bvt_key lost[kPiece];
    bvt_handle cancelled = nullptr;
    switch (loss)
    {
    case Loss::Cancel:
        // The lost reply comes 400 ms after its request; a cancel ends the
        // command at once when the next command is queued, and from then on
        // every reply takes 600 ms.
        SetRequestOptions(1500 * kSlower, 1);
        ctr.SetFault({line::FaultKind::Late, 1, kMemRead, 400ms * kSlower});
        Line().ClearRequests();
        ASSERT_EQ(bvt_controller_begin_read_keys(Ctr(), 0, kLostFirst, kPiece, &cancelled), BVT_OK);
        ASSERT_TRUE(WaitUntil([&] { return !Line().Requests().empty(); }, kHangLimit));
        ctr.SetTurnaround(600ms * kSlower);
        ASSERT_EQ(bvt_command_cancel(cancelled), BVT_OK);
        break;
    case Loss::TimeOut:
        // Replies take 250 ms, the lost one 725 ms: 125 ms after its time-out.
        SetRequestOptions(600 * kSlower, 1);
        ctr.SetTurnaround(250ms * kSlower);
        ctr.SetFault({line::FaultKind::Late, 1, kMemRead, 475ms * kSlower});
        ASSERT_EQ(bvt_controller_read_keys(Ctr(), 0, kLostFirst, lost, kPiece, nullptr), BVT_E_REQUEST_TIMEOUT);
        break;
    case Loss::Retry:
        // The first attempt's reply is taken by the second attempt; the
        // second attempt's reply, 125 ms later, is the one left over.
        SetRequestOptions(600 * kSlower, 2);
        ctr.SetTurnaround(250ms * kSlower);
        ctr.SetFault({line::FaultKind::Late, 1, kMemRead, 475ms * kSlower});
        ASSERT_EQ(bvt_controller_read_keys(Ctr(), 0, kLostFirst, lost, kPiece, nullptr), BVT_OK);
        EXPECT_EQ(std::memcmp(lost, refLost, sizeof lost), 0);
        break;
    case Loss::DuringNext:
        // Replies take 800 ms, the lost one 2300 ms: later than one time-out
        // after its own, so it comes while the next request waits for its
        // reply. A shorter read, so that its reply is told apart by its
        // length where the format carries nothing else.
        SetRequestOptions(1000 * kSlower, 1);
        ctr.SetTurnaround(800ms * kSlower);
        ctr.SetFault({line::FaultKind::Late, 1, kMemRead, 1500ms * kSlower});
        ASSERT_EQ(bvt_controller_read_keys(Ctr(), 0, kLostFirst, lost, kPiece - 1, nullptr), BVT_E_REQUEST_TIMEOUT);
        break;
    }

    // The next command, at once.
    switch (next)
    {
    case Next::Read:
    {
        bvt_key got[kPiece];
        ASSERT_EQ(bvt_controller_read_keys(Ctr(), 0, kOtherFirst, got, kPiece, nullptr), BVT_OK);
        EXPECT_EQ(std::memcmp(got, refOther, sizeof got), 0);
        break;
    }
    case Next::Clock:
    {
        bvt_rtc_params got{};
        ASSERT_EQ(bvt_controller_read_rtc_params(Ctr(), &got), BVT_OK);
        EXPECT_EQ(got.event_write_index, refClock.event_write_index);
        EXPECT_EQ(got.event_read_index, refClock.event_read_index);
        EXPECT_EQ(std::memcmp(&got.last_key, &refClock.last_key, sizeof got.last_key), 0);
        EXPECT_EQ(got.emergency_open, refClock.emergency_open);
        // The difference moves by the reply's delay (up to a few seconds here).
        EXPECT_LE(std::llabs(got.clock_difference - refClock.clock_difference), 2 + kSlower);
        break;
    }
    case Next::Write:
    {
        const bvt_key want = KeyOf(3, kWritten);
        ASSERT_EQ(bvt_controller_write_keys(Ctr(), 0, kWritten, &want, 1, nullptr, 0), BVT_OK);
        bvt_key back{};
        ASSERT_EQ(bvt_controller_read_keys(Ctr(), 0, kWritten, &back, 1, nullptr), BVT_OK);
        EXPECT_EQ(std::memcmp(back.number.bytes, want.number.bytes, sizeof want.number.bytes), 0);
        break;
    }
    }
    if (cancelled)
    {
        EXPECT_EQ(WaitEnded(cancelled), BVT_E_ABORT);
        bvt_close_handle(cancelled);
    }
    // Nothing was left over for the command after it either.
    bvt_key again[kPiece];
    ASSERT_EQ(bvt_controller_read_keys(Ctr(), 0, kOtherFirst, again, kPiece, nullptr), BVT_OK);
    EXPECT_EQ(std::memcmp(again, refOther, sizeof again), 0);
}

INSTANTIATE_TEST_SUITE_P(AllFormats, PairingTest,
                         ::testing::Combine(::testing::ValuesIn(ctremu::kAllFormats),
                                            ::testing::Values(Loss::Cancel, Loss::TimeOut, Loss::Retry,
                                                              Loss::DuringNext),
                                            ::testing::Values(Next::Read, Next::Clock, Next::Write)),
                         [](const ::testing::TestParamInfo<Param>& p) {
                             return std::string(ctremu::FormatName(std::get<0>(p.param))) +
                                    LossName(std::get<1>(p.param)) + NextName(std::get<2>(p.param));
                         });

}  // namespace
