// One request's exchange and the book of exchanges given up: which reply is
// whose, which requests must wait for a reply still owed, and when a cancel
// ends an exchange. Pure: the line is a script of marks and the times are
// given.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "link/CExchange.h"
#include "link/CReplyBook.h"
#include "link/codecs/CCvtProto.h"

using namespace std::chrono_literals;
using Verdict = CReplyBook::Verdict;
using Mark = CCvtProto::SReplyMark;
using Kind = CExchange::Kind;

namespace {

const CReplyBook::Clock::time_point t0{};
constexpr uint64_t kA = 0x0005'0002;  // address 5, memory read
constexpr uint64_t kB = 0x0006'0002;  // address 6, memory read

// What a request awaits, or what a reply shows (Normal format).
Mark M(uint64_t key, long length = -1)
{
    Mark m;
    m.format = CCvtProto::kFormatNormal;
    m.key = key;
    m.length = length;
    return m;
}

Mark Refusal(uint64_t key)
{
    Mark m = M(key);
    m.refused = true;
    return m;
}

Mark Garbled(uint64_t key, long length)
{
    Mark m = M(key, length);
    m.garbled = true;
    return m;
}

Mark ErrorLine()
{
    Mark m;
    m.format = CCvtProto::kFormatAdvanced;
    m.key = CCvtProto::kUnkeyed;
    return m;
}

Mark Seq(uint64_t seq)
{
    Mark m;
    m.format = CCvtProto::kFormatAdvanced;
    m.key = seq;
    return m;
}

// An exchange with its sends at the given times, `answered` of them answered.
CExchange Ex(const Mark& awaited, uint32_t timeout, std::initializer_list<CReplyBook::Clock::time_point> sends,
             size_t answered = 0, Kind kind = Kind::Matched)
{
    CExchange ex(kind, awaited, timeout);
    ex.PassedGate();
    for (auto at : sends)
        ex.Sent(at);
    for (size_t i = 0; i < answered; ++i)
        ex.Answered();
    ex.End();
    return ex;
}

CExchange Waiting(const Mark& awaited, Kind kind = Kind::Matched)
{
    CExchange ex(kind, awaited, 1000);
    ex.PassedGate();
    ex.Sent(t0 + 100ms);
    return ex;
}

}  // namespace

TEST(ReplyBook, AReplyIsOwedThreeTimeOutsFromItsOwnSendAndHoldsBackOnlyWhatCouldTakeIt)
{
    CReplyBook book;
    // Two attempts, neither answered.
    book.Keep(Ex(M(kA, 48), 300, {t0, t0 + 300ms}));
    const auto busy = [&](const Mark& m, Kind kind, CReplyBook::Clock::time_point now) {
        return book.BusyUntil(CExchange(kind, m, 300), now);
    };
    // A request of the same key and length waits until the later send's bound.
    EXPECT_EQ(busy(M(kA, 48), Kind::Matched, t0 + 600ms), t0 + 1200ms);
    // One of another length, another key, or no reply at all does not.
    EXPECT_EQ(busy(M(kA, 18), Kind::Matched, t0 + 600ms), t0 + 600ms);
    EXPECT_EQ(busy(M(kB, 48), Kind::Matched, t0 + 600ms), t0 + 600ms);
    EXPECT_EQ(busy(M(kB), Kind::Unawaited, t0 + 600ms), t0 + 600ms);
    // One of any length waits (it could take a read's reply of any length).
    EXPECT_EQ(busy(M(kA), Kind::Matched, t0 + 600ms), t0 + 1200ms);
    // A request that any reply answers waits for every owed reply; one that
    // owns the line for every reply kept past its bound too.
    EXPECT_EQ(busy(M(kB), Kind::AnyReply, t0 + 600ms), t0 + 1200ms);
    EXPECT_EQ(busy(M(kB), Kind::Exclusive, t0 + 600ms), t0 + 2100ms);
    // One reply settles one send.
    EXPECT_EQ(book.Classify(M(kA, 48), nullptr, t0 + 700ms), Verdict::Late);
    EXPECT_EQ(book.Count(), 1u);
    EXPECT_EQ(book.Classify(M(kB, 48), nullptr, t0 + 700ms), Verdict::Stray);
    // Past its bound a reply holds nothing back, and past twice that it is
    // not kept either.
    EXPECT_EQ(busy(M(kA, 48), Kind::Matched, t0 + 1200ms), t0 + 1200ms);
    EXPECT_EQ(book.Classify(M(kA, 48), nullptr, t0 + 2100ms), Verdict::Stray);
    EXPECT_TRUE(book.Empty());
    // Without a time-out the bound is fixed.
    book.Keep(Ex(M(kA), 0xFFFFFFFF, {t0}));
    EXPECT_EQ(busy(M(kA), Kind::Matched, t0), t0 + std::chrono::milliseconds(CExchange::kUnlimitedReplyWait));
}

// The replies an exchange still owes are those of its latest sends beyond
// the ones answered (a reply taken may be an earlier attempt's).
TEST(ReplyBook, AnExchangeOwesForItsLatestUnansweredSends)
{
    const CExchange ex = Ex(M(kA), 1000, {t0, t0 + 1s, t0 + 2s}, 1);
    const std::vector<CReplyBook::Clock::time_point> owed{t0 + 1s, t0 + 2s};
    EXPECT_EQ(ex.OwedSends(), owed);
    EXPECT_TRUE(Ex(M(kA), 1000, {t0}, 1).OwedSends().empty());
    EXPECT_TRUE(Ex(M(kA), 1000, {t0, t0 + 1s}, 0, Kind::Unawaited).OwedSends().empty());
}

TEST(ReplyBook, ClassifiesTheRepliesAWaitingRequestMeets)
{
    struct Case
    {
        const char* name;
        std::vector<CExchange> givenUp;
        Mark awaited;  // the waiting request's
        Mark seen;     // the reply that comes
        Verdict verdict;
        bool claimed;  // an exchange given up took what the waiting one might have
        size_t owedAfter;
    };
    const Case cases[] = {
        {"its own reply", {}, M(kB, 48), M(kB, 48), Verdict::Own, false, 0},
        {"its own reply, another key owed", {Ex(M(kA, 48), 1000, {t0})}, M(kB, 48), M(kB, 48), Verdict::Own, false, 1},
        {"its own reply, a read of another length owed",
         {Ex(M(kB, 18), 1000, {t0})},
         M(kB, 48),
         M(kB, 48),
         Verdict::Own,
         false,
         1},
        {"the owed reply of an exchange given up",
         {Ex(M(kA, 48), 1000, {t0})},
         M(kB, 48),
         M(kA, 48),
         Verdict::Late,
         false,
         0},
        {"a reply of another read length is nobody's", {}, M(kB, 48), M(kB, 18), Verdict::Stray, false, 0},
        {"a reply nobody awaits", {}, M(kB, 48), M(kA, 48), Verdict::Stray, false, 0},
        {"a refusal that a read of another length owed may be: the older takes it",
         {Ex(M(kB, 18), 1000, {t0})},
         M(kB, 48),
         Refusal(kB),
         Verdict::Late,
         true,
         0},
        {"a garbled frame of its own command and length answers it",
         {},
         M(kB, 48),
         Garbled(kB, 48),
         Verdict::Own,
         false,
         0},
        {"a garbled frame of another length does not", {}, M(kB, 48), Garbled(kB, 18), Verdict::Stray, false, 0},
        {"a garbled frame that shows no length does not answer a read",
         {},
         M(kB, 48),
         Garbled(kB, -1),
         Verdict::Stray,
         false,
         0},
        {"a read's cut start (no length) settles the oldest owed read of its key, never the waiting one",
         {Ex(M(kB, 18), 1000, {t0})},
         M(kB, 48),
         Garbled(kB, -1),
         Verdict::Late,
         false,
         0},
        {"a garbled frame settles the exchange given up it shows",
         {Ex(M(kA), 1000, {t0})},
         M(kB, 48),
         Garbled(kA, 30),
         Verdict::Late,
         false,
         0},
        {"an Advanced error line, nothing owed: the waiting request's",
         {},
         Seq(7),
         ErrorLine(),
         Verdict::Own,
         false,
         0},
        {"an Advanced error line while an exchange given up may still draw one: that one's, and the waiting one asks "
         "again",
         {Ex(Seq(5), 1000, {t0})},
         Seq(7),
         ErrorLine(),
         Verdict::Late,
         true,
         0},
        {"an Advanced error line never stands for the identification",
         {Ex(M(0), 1000, {t0}, 0, Kind::Identification)},
         Seq(7),
         ErrorLine(),
         Verdict::Own,
         false,
         1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CReplyBook book;
        for (const CExchange& ex : c.givenUp)
            book.Keep(ex);
        const CExchange waiting = Waiting(c.awaited);
        bool claimed = false;
        EXPECT_EQ(book.Classify(c.seen, &waiting, t0 + 500ms, &claimed), c.verdict);
        EXPECT_EQ(claimed, c.claimed);
        EXPECT_EQ(book.Count(), c.owedAfter);
    }
}

// However many exchanges are given up, each is held until its own bound: a
// book that forgot one would let a request take that reply for its own.
TEST(ReplyBook, HoldsEveryOwedReplyUntilItsBound)
{
    CReplyBook book;
    for (uint64_t key = 0; key < 1000; ++key)
        book.Keep(Ex(M(key), 1000, {t0}));
    EXPECT_EQ(book.Count(), 1000u);
    EXPECT_EQ(book.KeyUse(CCvtProto::kFormatNormal, 0, t0 + 2999ms), CReplyBook::Use::Owed);
    EXPECT_EQ(book.Classify(M(0), nullptr, t0 + 2999ms), Verdict::Late);
    EXPECT_EQ(book.Classify(M(999), nullptr, t0 + 2999ms), Verdict::Late);
    EXPECT_EQ(book.KeyUse(CCvtProto::kFormatNormal, 1, t0 + 3000ms), CReplyBook::Use::Kept);
    EXPECT_EQ(book.Classify(M(1), nullptr, t0 + 6000ms), Verdict::Stray);
    EXPECT_TRUE(book.Empty());
}

// An exchange past its bound is kept as long again: it holds nothing back,
// but it takes the first reply of its key whether a request waits or not
// (one controller answers in order). Else its reply, come late, would pass
// for the waiting request's, and that one's own for the next one's, down a
// whole bank read. The waiting request asks once more when that reply may
// have been its own.
TEST(ReplyBook, AnExchangePastItsBoundTakesTheFirstReplyOfItsKey)
{
    CReplyBook book;
    book.Keep(Ex(M(kA, 48), 100, {t0}));  // owed until 300 ms, kept until 600 ms
    const CExchange next = Waiting(M(kA, 48));
    EXPECT_EQ(book.BusyUntil(next, t0 + 400ms), t0 + 400ms) << "past its bound it holds nothing back";
    bool claimed = false;
    EXPECT_EQ(book.Classify(M(kA, 48), &next, t0 + 400ms, &claimed), Verdict::Late);
    EXPECT_TRUE(claimed);
    EXPECT_EQ(book.Classify(M(kA, 48), &next, t0 + 450ms, &claimed), Verdict::Own) << "the next one is its own";
    EXPECT_FALSE(claimed);
    // Two kept sends of one key take the first two replies, oldest first.
    book.Keep(Ex(M(kA, 48), 100, {t0, t0 + 100ms}));
    book.Keep(Ex(M(kB, 48), 100, {t0 + 350ms}));  // owed until 650 ms
    EXPECT_EQ(book.Classify(M(kA, 48), nullptr, t0 + 450ms), Verdict::Late);
    EXPECT_EQ(book.Count(), 2u);
    EXPECT_EQ(book.Classify(M(kA, 48), nullptr, t0 + 450ms), Verdict::Late);
    EXPECT_EQ(book.Classify(M(kB, 48), nullptr, t0 + 900ms), Verdict::Late) << "kept until 950 ms";
    EXPECT_TRUE(book.Empty());
    // An Advanced number kept past its bound is taken only when no free one
    // is left.
    book.Keep(Ex(Seq(9), 100, {t0}));
    EXPECT_EQ(book.KeyUse(CCvtProto::kFormatAdvanced, 9, t0 + 200ms), CReplyBook::Use::Owed);
    EXPECT_EQ(book.KeyUse(CCvtProto::kFormatAdvanced, 9, t0 + 400ms), CReplyBook::Use::Kept);
    EXPECT_EQ(book.KeyUse(CCvtProto::kFormatAdvanced, 9, t0 + 600ms), CReplyBook::Use::Free);
}

// The identification text is owed under a key of its own: requests that any
// reply answers wait for it, keyed ones do not, and only identification text
// settles it.
TEST(ReplyBook, TheIdentificationHoldsOnlyWhatAnyReplyAnswers)
{
    CReplyBook book;
    book.Keep(Ex(M(0), 1000, {t0}, 0, Kind::Identification));
    EXPECT_EQ(book.BusyUntil(CExchange(Kind::Matched, M(kA), 1000), t0), t0);
    EXPECT_EQ(book.BusyUntil(CExchange(Kind::AnyReply, M(kA), 1000), t0), t0 + 3000ms);
    EXPECT_EQ(book.BusyUntil(CExchange(Kind::Identification, M(0), 1000), t0), t0 + 3000ms);
    EXPECT_TRUE(book.OwesIdentification(t0 + 10ms));
    EXPECT_EQ(book.Classify(M(kA), nullptr, t0 + 10ms), Verdict::Stray);
    Mark ident;
    ident.key = CReplyBook::kIdentification;
    EXPECT_EQ(book.Classify(ident, nullptr, t0 + 10ms), Verdict::Late);
    EXPECT_TRUE(book.Empty());
}

// A cancel ends an exchange at once unless it writes a piece that is on the
// line: nothing of it has gone out at the gate, and a read on the line is
// given up (its reply stays owed).
TEST(ReplyBook, ACancelEndsAnExchangeUnlessItsWrittenPieceIsOnTheLine)
{
    for (bool whole : {false, true})
    {
        SCOPED_TRACE(whole ? "a piece written" : "a read");
        CExchange ex(Kind::Matched, M(kA), 1000, whole);
        EXPECT_TRUE(ex.EndsAtCancel()) << "at the gate";
        ex.PassedGate();
        ex.Sent(t0);
        EXPECT_EQ(ex.EndsAtCancel(), !whole) << "on the line";
        ex.End();
        EXPECT_TRUE(ex.EndsAtCancel()) << "ended";
    }
}
