// Waiting for a reply given up costs nobody else anything: with two
// controllers behind one converter, one of which answers only long after its
// requests time out, the other one's requests go out as soon as they are
// asked for, in every format, and the library's own clock poll of the
// answering-late controller comes later instead of holding the line. And an
// attempt whose reply came, garbled, is not awaited again. Everything is
// shown by the order of events on the emulated line: a request logged before
// the moment a delayed reply can have been sent went out before that reply.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "CtrEmuFixture.h"
#include "LateReplies.h"
#include "../codecs/ReplyFrames.h"
#include "bvtolva.h"

using namespace std::chrono_literals;
namespace line = emu::line;

namespace {

using ctremu::Format;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kT = 600ms;  // the request time-out

using late::Times;

using late::kLostFirst;
using late::kOtherFirst;
constexpr int kWorking = 1000;
constexpr int kLate = 1001;

class NeighbourTest : public ctremu::CtrEmuFixture, public ::testing::WithParamInterface<Format>
{
protected:
    // The working controller gets the fixture's handle, the other one `m_late`.
    void StartTwo()
    {
        ctremu::CtrEmuConfig cfg;
        cfg.format = GetParam();
        cfg.requestTimeout = static_cast<uint32_t>(kT.count());
        cfg.controllers = {line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, kWorking, 2),
                           line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, kLate, 3)};
        ASSERT_NO_FATAL_FAILURE(Start(cfg));
        m_late = OpenController(BVT_CTR_MODEL_Q4T_NET, kLate);
        ASSERT_NE(m_late, nullptr);
        ASSERT_EQ(bvt_controller_connect(m_late, 0), BVT_OK);
        ASSERT_NO_FATAL_FAILURE(late::WritePiece(Ctr(), kLostFirst, 1));
        ASSERT_NO_FATAL_FAILURE(late::WritePiece(Ctr(), kOtherFirst, 2));
        ASSERT_NO_FATAL_FAILURE(late::WritePiece(m_late, kOtherFirst, 5));
    }

    // A read of the working controller: its own cells, status 0.
    void ReadWorking(size_t first = kOtherFirst, uint8_t tag = 2)
    {
        bvt_key got[late::kPiece];
        ASSERT_EQ(bvt_controller_read_keys(Ctr(), 0, first, got, late::kPiece, nullptr), BVT_OK);
        ASSERT_TRUE(late::IsPiece(got, first, tag));
    }

    bvt_handle m_late = nullptr;
};

// A read of the late controller fails (two attempts, each answered 2.5
// time-outs late); the working controller's read right after it goes out on
// the line before the first of those late replies can have been sent, and
// every read of it gets its own cells while they come.
TEST_P(NeighbourTest, ReadOfTheOtherControllerDoesNotWait)
{
    ASSERT_NO_FATAL_FAILURE(StartTwo());
    const milliseconds delay = Times(kT, 2.5);
    EmuCtr(kLate).SetTurnaround(delay);
    Line().ClearRequests();
    bvt_key keys[late::kPiece];
    ASSERT_EQ(bvt_controller_read_keys(m_late, 0, kOtherFirst, keys, late::kPiece, nullptr), BVT_E_REQUEST_TIMEOUT);
    ASSERT_NO_FATAL_FAILURE(ReadWorking());

    const auto log = Line().Requests();
    const auto lateReqs = late::RequestsFor(log, EmuCtr(kLate), late::kMemRead);
    const auto working = late::RequestsFor(log, EmuCtr(kWorking), late::kMemRead);
    ASSERT_EQ(lateReqs.size(), 2u);
    ASSERT_EQ(working.size(), 1u);
    EXPECT_LT(working.front().at, lateReqs.front().at + delay)
        << "the working controller's read waited for the other one's late reply";

    // The late replies come while the working controller is read again and again.
    const auto lastLate = lateReqs.back().at + delay + Times(kT, 0.3);
    while (Clock::now() < lastLate)
        ASSERT_NO_FATAL_FAILURE(ReadWorking());
    ASSERT_NO_FATAL_FAILURE(ReadWorking(kLostFirst, 1));
}

// A read cancelled while its request is on the line, then a key write at
// once: the read's reply comes while the write waits for its own, and settles
// the read given up then and there. The next read goes out as soon as the
// write is done, not when the cancelled read's reply would have stopped being
// awaited.
TEST_P(NeighbourTest, ReplyOfACancelledReadThatCameMeanwhileIsNotAwaitedAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartTwo());
    EmuCtr(kWorking).SetFault({line::FaultKind::Late, 1, late::kMemRead, Times(kT, 0.3)});
    Line().ClearRequests();
    bvt_handle cancelled = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_keys(Ctr(), 0, kLostFirst, late::kPiece, &cancelled), BVT_OK);
    ASSERT_TRUE(WaitUntil([&] { return !Line().Requests().empty(); }, kHangLimit));
    EmuCtr(kWorking).SetTurnaround(Times(kT, 0.5));
    ASSERT_EQ(bvt_command_cancel(cancelled), BVT_OK);
    late::WaitEnded(cancelled);
    bvt_close_handle(cancelled);
    ASSERT_NO_FATAL_FAILURE(late::WritePiece(Ctr(), 600, 7));
    ASSERT_NO_FATAL_FAILURE(ReadWorking());

    const auto reads = late::RequestsFor(Line().Requests(), EmuCtr(kWorking), late::kMemRead);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_LT(reads[1].at, reads[0].at + kT) << "the next read waited for a reply that had already come";
}

// The formats whose replies name no request.
class UnnamedReplyNeighbourTest : public NeighbourTest
{};

// An attempt answered with a garbled reply, then a retry answered right. The
// garbled frame may be noise shaped like a reply while the attempt's real
// reply is still on its way, so it leaves that attempt owed: the retry's
// reply goes to the attempt (the oldest send it may answer) and the retry
// asks once more, at once. That reply settles everything before it, so the
// next read goes out at once, not when the garbled attempt's bound runs out.
// Normal and Pelso: an Advanced line that does not check out fails the
// command with 21 at once.
TEST_P(UnnamedReplyNeighbourTest, GarbledReplyIsNotAwaitedAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartTwo());
    // The reply to the first read with the first byte of its data flipped:
    // its checksum fails, its command and length still show.
    Bytes data;
    for (size_t i = 0; i < late::kPiece; ++i)
    {
        const bvt_key k = late::KeyOf(1, kLostFirst + i);
        data.insert(data.end(), k.number.bytes, k.number.bytes + 6);
        data.push_back(0);
        data.push_back(k.access);
    }
    const bool normal = GetParam() == Format::Normal;
    Bytes garbled = normal ? VoskReply(1, 2, late::kMemRead, data) : PelsoReply(1, 2, late::kMemRead, data);
    garbled[normal ? 6 : 4] ^= 0x5A;
    EmuCtr(kWorking).SetFault({line::FaultKind::Silent, 1, late::kMemRead});
    Line().SetStray({garbled, late::kMemRead, 1, 0ms});
    Line().ClearRequests();
    ASSERT_NO_FATAL_FAILURE(ReadWorking(kLostFirst, 1));
    ASSERT_NO_FATAL_FAILURE(ReadWorking());
    const auto reqs = late::RequestsFor(Line().Requests(), EmuCtr(kWorking), late::kMemRead);
    ASSERT_EQ(reqs.size(), 4u) << "the garbled attempt, its retry, the retry asked again, the next read";
    EXPECT_LT(reqs[3].at, reqs[2].at + kT) << "the next read waited for a reply to the garbled attempt";
}

// The library's own clock poll keeps meeting the late controller (one
// attempt, answered 1.8 time-outs late, a poll period far shorter than
// that) while the working controller is read without a pause. Each poll of
// the late controller goes out only once the reply of the one before it has
// come (a reply of the same kind would pass for its own in these formats),
// and the working controller's reads go on meanwhile: several of them go out
// between a poll's time-out and the next poll. (In the Advanced format a
// reply names its request: the poll need not wait there, and may take the
// line again at once, as the poll period says.)
TEST_P(UnnamedReplyNeighbourTest, ClockPollOfTheLateControllerComesLater)
{
    ASSERT_NO_FATAL_FAILURE(StartTwo());
    SetRequestOptions(static_cast<uint32_t>(kT.count()), 1);
    const milliseconds delay = Times(kT, 1.8);
    EmuCtr(kLate).SetTurnaround(delay);
    Line().ClearRequests();
    SetCtrOptions(m_late, false, 50, 0xFFFFFFFF);
    constexpr size_t kPolls = 4;
    const auto until = Clock::now() + 60s;
    while (late::RequestsFor(Line().Requests(), EmuCtr(kLate)).size() < kPolls && Clock::now() < until)
        ASSERT_NO_FATAL_FAILURE(ReadWorking());
    SetCtrOptions(m_late, false, 0xFFFFFFFF, 0xFFFFFFFF);

    const auto log = Line().Requests();
    const auto polls = late::RequestsFor(log, EmuCtr(kLate));
    const auto working = late::RequestsFor(log, EmuCtr(kWorking));
    ASSERT_GE(polls.size(), kPolls) << "the clock poll of the late controller stopped";
    for (size_t i = 0; i + 1 < polls.size(); ++i)
    {
        EXPECT_GE(polls[i + 1].at, polls[i].at + delay)
            << "poll " << i + 1 << " went out before the late reply of the one before it";
        size_t between = 0;
        for (const auto& w : working)
            between += w.at > polls[i].at + kT && w.at < polls[i + 1].at ? 1 : 0;
        EXPECT_GE(between, 3u) << "the working controller's reads stood still while poll " << i
                               << "'s late reply was awaited";
    }
    // Nothing late was taken for the working controller's cells afterwards either.
    ASSERT_NO_FATAL_FAILURE(ReadWorking(kLostFirst, 1));
}

auto FormatParamName(const ::testing::TestParamInfo<Format>& p)
{
    return std::string(ctremu::FormatName(p.param));
}

INSTANTIATE_TEST_SUITE_P(AllFormats, NeighbourTest, ::testing::ValuesIn(ctremu::kAllFormats), FormatParamName);
INSTANTIATE_TEST_SUITE_P(UnnamedReplies, UnnamedReplyNeighbourTest, ::testing::Values(Format::Normal, Format::Pelso),
                         FormatParamName);

}  // namespace
