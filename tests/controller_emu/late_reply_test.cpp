// Replies later than their request's time-out: every exchange given up (an
// attempt that got no reply, a cancelled exchange) keeps its reply awaited
// until three time-outs after its own send (the converter's identification
// too: exchange_test), so that within that bound the late reply is never taken by the next
// request, in every frame format. The replies here come between one and a
// half and two and a half time-outs late, never near the bound; every reply
// of the controller is late in the retry cases, the next request's own too,
// so a reply left over from an exchange given up always comes while the next
// request of the same kind waits for its own.
#include <gtest/gtest.h>

#include <chrono>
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
using std::chrono::milliseconds;

// The time-out of the retry cases; every delay below is a multiple of it, so
// that a loaded machine keeps the order of replies and time-outs.
constexpr milliseconds kT = 800ms;
// The cancel cases: one attempt, one reply 1.35 time-outs late.
constexpr milliseconds kCancelT = 1000ms;

using late::Times;

using late::kLostFirst;
using late::kOtherFirst;
constexpr size_t kWritten = 400;

// How the first exchange is given up.
enum class Given
{
    // Two attempts; the first one's reply comes 1.5 time-outs late and is
    // taken by the second, whose own reply comes 1.8 time-outs late.
    Retry2,
    // Three attempts; the first one's reply comes 2.5 time-outs late and is
    // taken by the third; the second's and third's come 2.2 late.
    Retry3,
    // One attempt, cancelled at once (the next command is queued behind it),
    // its reply 1.35 time-outs late.
    CancelBefore,
    // The same, cancelled just before the time-out with nothing else queued:
    // the cancel is seen at the latest when the attempt times out.
    CancelAtTimeOut,
};

// The command given up, and the one that follows at once.
enum class Then
{
    Read,          // a read of key cells, then a read of other cells: those cells, byte for byte
    Lines,         // the information lines, one request each: each line as it is
    RefusedWrite,  // a key write acknowledged late, then one the controller refuses: 41
};

struct Case
{
    const char* name;
    Given given;
    Then then;
};

const Case kCases[] = {
    {"Retry2Read", Given::Retry2, Then::Read},
    {"Retry2Lines", Given::Retry2, Then::Lines},
    {"Retry2RefusedWrite", Given::Retry2, Then::RefusedWrite},
    {"Retry3Read", Given::Retry3, Then::Read},
    {"Retry3Lines", Given::Retry3, Then::Lines},
    {"Retry3RefusedWrite", Given::Retry3, Then::RefusedWrite},
    {"CancelBeforeTimeOutRead", Given::CancelBefore, Then::Read},
    {"CancelAtTimeOutRead", Given::CancelAtTimeOut, Then::Read},
};

uint8_t CommandOf(Then t)
{
    switch (t)
    {
    case Then::Read: return late::kMemRead;
    case Then::Lines: return late::kInfo;
    case Then::RefusedWrite: return late::kMemWrite;
    }
    return 0;
}

using Param = std::tuple<Format, Case>;

class LateReplyTest : public ctremu::CtrEmuFixture, public ::testing::WithParamInterface<Param>
{
protected:
    void StartWith(Format format)
    {
        ctremu::CtrEmuConfig cfg;
        cfg.format = format;
        auto c = line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, 1000, 2);
        c.infoLines = {"Alpha", "Beta"};
        cfg.controllers = {c};
        ASSERT_NO_FATAL_FAILURE(Start(cfg));
        ASSERT_NO_FATAL_FAILURE(late::WritePiece(Ctr(), kLostFirst, 1));
        ASSERT_NO_FATAL_FAILURE(late::WritePiece(Ctr(), kOtherFirst, 2));
        char text[64];
        size_t size = sizeof text;
        ASSERT_EQ(bvt_controller_read_lines(Ctr(), text, &size), BVT_OK);
        ASSERT_EQ(std::string(text), "Alpha\nBeta\n");
    }

    // The requests of the given-up command's kind on the line so far.
    size_t Sent(uint8_t command) { return late::RequestsFor(Line().Requests(), EmuCtr(), command).size(); }
};

TEST_P(LateReplyTest, NextRequestTakesItsOwnReply)
{
    const auto [format, c] = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartWith(format));
    line::EmulatedController& ctr = EmuCtr();
    const uint8_t command = CommandOf(c.then);
    Line().ClearRequests();

    if (c.given == Given::CancelBefore || c.given == Given::CancelAtTimeOut)
    {
        SetRequestOptions(static_cast<uint32_t>(kCancelT.count()), 1);
        ctr.SetFault({line::FaultKind::Late, 1, command, Times(kCancelT, 1.35)});
        bvt_handle cancelled = nullptr;
        ASSERT_EQ(bvt_controller_begin_read_keys(Ctr(), 0, kLostFirst, late::kPiece, &cancelled), BVT_OK);
        ASSERT_TRUE(WaitUntil([&] { return Sent(command) == 1; }, kHangLimit));
        const auto sentAt = Line().Requests().front().at;
        // The next read's reply comes after the cancelled one's unless the
        // next read waits for it.
        ctr.SetTurnaround(Times(kCancelT, 0.65));
        if (c.given == Given::CancelAtTimeOut)
        {
            // Nothing else is queued: the worker sees the cancel when it
            // wakes, at the latest at the attempt's time-out.
            std::this_thread::sleep_until(sentAt + Times(kCancelT, 0.85));
            ASSERT_EQ(bvt_command_cancel(cancelled), BVT_OK);
            const bvt_status st = late::WaitEnded(cancelled);
            // (On a badly loaded machine the cancel may come after the
            // time-out; the read after it must hold all the same.)
            EXPECT_TRUE(st == BVT_E_ABORT || st == BVT_E_REQUEST_TIMEOUT) << st;
        }
        else
        {
            ASSERT_EQ(bvt_command_cancel(cancelled), BVT_OK);
        }
        bvt_key got[late::kPiece];
        ASSERT_EQ(bvt_controller_read_keys(Ctr(), 0, kOtherFirst, got, late::kPiece, nullptr), BVT_OK);
        EXPECT_TRUE(late::IsPiece(got, kOtherFirst, 2)) << "the cancelled read's cells";
        if (c.given == Given::CancelBefore)
        {
            EXPECT_EQ(late::WaitEnded(cancelled), BVT_E_ABORT);
        }
        bvt_close_handle(cancelled);
        return;
    }

    // Every reply of the controller late; the given-up exchange's attempts
    // shaped as the case says.
    std::thread shaper;
    if (c.given == Given::Retry2)
    {
        SetRequestOptions(static_cast<uint32_t>(kT.count()), 2);
        ctr.SetTurnaround(Times(kT, 1.5));
        ctr.SetFault({line::FaultKind::Late, 1, command, Times(kT, 0.3), 1});
    }
    else
    {
        SetRequestOptions(static_cast<uint32_t>(kT.count()), 3);
        ctr.SetTurnaround(Times(kT, 2.2));
        ctr.SetFault({line::FaultKind::Late, 1, command, Times(kT, 0.3)});
        // From the fourth request on, every reply 2.5 time-outs late: the
        // first attempt's reply of each exchange comes half a time-out after
        // its third attempt went out.
        shaper = std::thread([&] {
            WaitUntil([&] { return Sent(command) >= 3; }, 30s);
            ctr.SetTurnaround(Times(kT, 2.5));
        });
    }

    switch (c.then)
    {
    case Then::Read:
    {
        bvt_key lost[late::kPiece], got[late::kPiece];
        EXPECT_EQ(bvt_controller_read_keys(Ctr(), 0, kLostFirst, lost, late::kPiece, nullptr), BVT_OK);
        EXPECT_TRUE(late::IsPiece(lost, kLostFirst, 1));
        EXPECT_EQ(bvt_controller_read_keys(Ctr(), 0, kOtherFirst, got, late::kPiece, nullptr), BVT_OK);
        EXPECT_TRUE(late::IsPiece(got, kOtherFirst, 2)) << "the previous read's cells";
        break;
    }
    case Then::Lines:
    {
        char text[64] = {};
        size_t size = sizeof text;
        EXPECT_EQ(bvt_controller_read_lines(Ctr(), text, &size), BVT_OK);
        EXPECT_EQ(std::string(text), "Alpha\nBeta\n");
        break;
    }
    case Then::RefusedWrite:
    {
        const bvt_key first = late::KeyOf(3, kWritten);
        EXPECT_EQ(bvt_controller_write_keys(Ctr(), 0, kWritten, &first, 1, nullptr, 0), BVT_OK);
        if (shaper.joinable())
            shaper.join();
        ctr.SetFault({line::FaultKind::Refuse, -1, command});
        const bvt_key second = late::KeyOf(3, kWritten + 1);
        EXPECT_EQ(bvt_controller_write_keys(Ctr(), 0, kWritten + 1, &second, 1, nullptr, 0), BVT_E_REFUSED)
            << "an earlier attempt's acknowledgement";
        ctr.ClearFault();
        break;
    }
    }
    if (shaper.joinable())
        shaper.join();
}

INSTANTIATE_TEST_SUITE_P(AllFormats, LateReplyTest,
                         ::testing::Combine(::testing::ValuesIn(ctremu::kAllFormats), ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<Param>& p) {
                             return std::string(ctremu::FormatName(std::get<0>(p.param))) + std::get<1>(p.param).name;
                         });

}  // namespace
