// The book of exchanges given up: which reply is whose, and which requests
// must wait for a reply still owed. Pure: the times are given.
#include <gtest/gtest.h>

#include <chrono>

#include "link/CReplyBook.h"
#include "link/codecs/CCvtProto.h"

using namespace std::chrono_literals;
using Verdict = CReplyBook::Verdict;

namespace {

const CReplyBook::Clock::time_point t0{};
constexpr uint64_t kA = 0x0005'0002;  // address 5, memory read
constexpr uint64_t kB = 0x0006'0002;  // address 6, memory read
constexpr uint64_t kNone = CCvtProto::kUnkeyed;

}  // namespace

TEST(ReplyBook, AReplyIsOwedThreeTimeOutsFromItsOwnSend)
{
    CReplyBook book;
    book.Owe(kA, t0, 300);
    book.Owe(kA, t0 + 300ms, 300);
    // Only a request of the same key has to wait, until the later send's bound.
    EXPECT_EQ(book.BusyUntil(kA, t0 + 600ms), t0 + 1200ms);
    EXPECT_EQ(book.BusyUntil(kB, t0 + 600ms), t0 + 600ms);
    // A request that any byte answers waits for every owed reply.
    EXPECT_EQ(book.BusyUntil(kB, t0 + 600ms, true), t0 + 1200ms);
    // One reply settles one exchange.
    EXPECT_EQ(book.Settle(kA, t0 + 700ms), Verdict::Late);
    EXPECT_EQ(book.Count(), 1u);
    EXPECT_EQ(book.Settle(kB, t0 + 700ms), Verdict::Stray);
    // Past its bound a reply is no longer owed, and past twice that it is
    // not kept either.
    EXPECT_EQ(book.BusyUntil(kA, t0 + 1200ms), t0 + 1200ms);
    EXPECT_EQ(book.Settle(kA, t0 + 2100ms), Verdict::Stray);
    EXPECT_TRUE(book.Empty());
    // Without a time-out the bound is fixed.
    book.Owe(kA, t0, 0xFFFFFFFF);
    EXPECT_EQ(book.BusyUntil(kA, t0), t0 + std::chrono::milliseconds(CReplyBook::kUnlimitedReplyWait));
}

TEST(ReplyBook, ClassifiesTheRepliesAWaitingRequestMeets)
{
    struct Case
    {
        const char* name;
        bool owed;       // an exchange of key kA was given up
        uint64_t reply;  // the reply's key
        bool awaited;    // the codec: the request awaits this reply
        Verdict verdict;
        size_t owedAfter;
    } cases[] = {
        {"its own reply", false, kB, true, Verdict::Own, 0},
        {"its own reply, another key owed", true, kB, true, Verdict::Own, 1},
        {"the owed reply of an exchange given up", true, kA, false, Verdict::Late, 0},
        {"a reply nobody awaits", false, kA, false, Verdict::Stray, 0},
        {"a reply of another key than the one owed", true, 0x0007'0002, false, Verdict::Stray, 1},
        {"a line naming no request, nothing owed: the request's", false, kNone, true, Verdict::Own, 0},
        {"a line naming no request while a reply is owed: still the waiting request's", true, kNone, true, Verdict::Own,
         1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CReplyBook book;
        if (c.owed)
            book.Owe(kA, t0, 1000);
        EXPECT_EQ(book.Classify(c.reply, c.awaited, t0 + 500ms), c.verdict);
        EXPECT_EQ(book.Count(), c.owedAfter);
    }
}

// However many exchanges are given up, each is held until its own bound: a
// book that forgot one would let a request take that reply for its own.
TEST(ReplyBook, HoldsEveryOwedReplyUntilItsBound)
{
    CReplyBook book;
    for (uint64_t key = 0; key < 1000; ++key)
        book.Owe(key, t0, 1000);
    EXPECT_EQ(book.Count(), 1000u);
    EXPECT_TRUE(book.Owes(0, t0 + 2999ms));
    EXPECT_EQ(book.Settle(0, t0 + 2999ms), Verdict::Late);
    EXPECT_EQ(book.Settle(999, t0 + 2999ms), Verdict::Late);
    EXPECT_FALSE(book.Owes(1, t0 + 3000ms));
    EXPECT_EQ(book.Settle(1, t0 + 6000ms), Verdict::Stray);
    EXPECT_TRUE(book.Empty());
}

// An exchange past its bound is kept as long again: it holds nothing back
// and takes no waiting request's reply, but a reply of its key that comes
// while none waits settles it before a later exchange of that key (one
// controller answers in order), which stays owed for its own reply.
TEST(ReplyBook, AReplyPastItsBoundSettlesTheOlderExchangeOfItsKey)
{
    CReplyBook book;
    book.Owe(kA, t0, 100);  // owed until 300 ms, kept until 600 ms
    book.Owe(kB, t0, 100);
    EXPECT_EQ(book.BusyUntil(kA, t0 + 400ms), t0 + 400ms) << "past its bound it holds nothing back";
    EXPECT_EQ(book.Classify(kA, true, t0 + 400ms), Verdict::Own);
    book.Owe(kA, t0 + 350ms, 100);  // owed until 650 ms
    EXPECT_EQ(book.Settle(kA, t0 + 400ms), Verdict::Late);
    EXPECT_EQ(book.BusyUntil(kA, t0 + 400ms), t0 + 650ms) << "the later exchange was settled";
    EXPECT_EQ(book.Settle(kB, t0 + 600ms), Verdict::Stray) << "kept no longer";
    EXPECT_EQ(book.Settle(kA, t0 + 600ms), Verdict::Late);
    EXPECT_TRUE(book.Empty());
}

// The identification text is owed under a key of its own: requests that any
// reply answers wait for it, keyed ones do not, and a line that names no
// request never stands for it.
TEST(ReplyBook, TheIdentificationHoldsOnlyWhatAnyReplyAnswers)
{
    CReplyBook book;
    book.Owe(CReplyBook::kIdentification, t0, 1000);
    EXPECT_EQ(book.BusyUntil(kA, t0), t0);
    EXPECT_EQ(book.BusyUntil(kA, t0, true), t0 + 3000ms);
    EXPECT_EQ(book.Settle(kNone, t0 + 10ms), Verdict::Stray);
    book.Owe(kA, t0, 1000);
    EXPECT_EQ(book.Settle(kNone, t0 + 10ms), Verdict::Late);
    EXPECT_EQ(book.Settle(CReplyBook::kIdentification, t0 + 10ms), Verdict::Late);
    EXPECT_TRUE(book.Empty());
}
