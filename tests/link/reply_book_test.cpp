// The book of sends owed a reply: which reply is whose, what a whole reply
// settles, when the waiting request must ask again, and what holds a request
// that any reply answers. Pure: the line is a script of marks and the times
// are given. (The engine around it is checked in its simulation,
// tests/engine_sim.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "link/CExchange.h"
#include "link/CReplyBook.h"
#include "link/codecs/CCvtProto.h"

using namespace std::chrono_literals;
using Mark = CCvtProto::SReplyMark;
using Kind = CExchange::Kind;
using Whose = CReplyBook::Whose;
using Clock = CReplyBook::Clock;

namespace {

const Clock::time_point t0{std::chrono::hours(1)};
constexpr uint64_t kA = 0x0005'0002;  // address 5, memory read
constexpr uint64_t kB = 0x0006'0002;  // address 6, memory read
constexpr uint32_t kT = 100;          // request time-out, ms

Mark M(uint64_t key, long length = -1)
{
    Mark m;
    m.format = CCvtProto::kFormatNormal;
    m.key = key;
    m.channel = 1;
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

Mark Seq(uint64_t seq)
{
    Mark m;
    m.format = CCvtProto::kFormatAdvanced;
    m.key = seq;
    return m;
}

Mark ErrorLine()
{
    Mark m;
    m.format = CCvtProto::kFormatAdvanced;
    m.key = CCvtProto::kUnkeyed;
    return m;
}

// One send of exchange `id` awaiting `mark`, at `ms` after t0.
void Send(CReplyBook& book, uint64_t id, const Mark& awaited, int ms, Kind kind = Kind::Matched)
{
    CExchange ex(kind, awaited, kT);
    book.Sent(id, ex, t0 + std::chrono::milliseconds(ms), {});
}

struct STake
{
    Mark seen;
    uint64_t waiting;
    int at;  // ms after t0
    Whose whose;
    bool ambiguous;
};

struct SCase
{
    const char* name;
    std::vector<std::pair<uint64_t, std::pair<Mark, int>>> sends;  // exchange, (awaited, ms)
    std::vector<STake> takes;
};

TEST(ReplyBookTest, EachReplyGoesToTheOldestSendItMayAnswer)
{
    const SCase cases[] = {
        {"a reply to the waiting request", {{1, {M(kA, 48), 0}}}, {{M(kA, 48), 1, 10, Whose::Own, false}}},
        {"a reply nobody awaits", {{1, {M(kA, 48), 0}}}, {{M(kB, 48), 1, 10, Whose::Stray, false}}},
        {"another length is another request's", {{1, {M(kA, 48), 0}}}, {{M(kA, 16), 1, 10, Whose::Stray, false}}},
        // A request given up earlier with the same key takes the first reply;
        // the waiting one may have been its owner: it asks again.
        {"a send given up before takes it first",
         {{1, {M(kA, 48), 0}}, {2, {M(kA, 48), 50}}},
         {{M(kA, 48), 2, 60, Whose::GivenUp, true}, {M(kA, 48), 2, 70, Whose::Own, false}}},
        // A refusal shows no length: the oldest send of its key takes it.
        {"a refusal goes to the oldest send of its key",
         {{1, {M(kA, 16), 0}}, {2, {M(kA, 48), 50}}},
         {{Refusal(kA), 2, 60, Whose::GivenUp, true}}},
        // Replies of one request's attempts are alike: the first attempt's.
        {"an attempt's reply answers the request",
         {{1, {M(kA, 48), 0}}, {1, {M(kA, 48), 100}}},
         {{M(kA, 48), 1, 150, Whose::Own, false}, {M(kA, 48), 0, 160, Whose::GivenUp, false}}},
        // Past its bound (6 time-outs) a send is forgotten.
        {"a send past its bound takes nothing",
         {{1, {M(kA, 48), 0}}, {2, {M(kA, 48), 650}}},
         {{M(kA, 48), 2, 660, Whose::Own, false}}},
        // Advanced: the number pairs; an error line names nobody.
        {"an Advanced reply by its number",
         {{1, {Seq(7), 0}}, {2, {Seq(8), 50}}},
         {{Seq(8), 2, 60, Whose::Own, false}}},
        {"an error line goes to the oldest send",
         {{1, {Seq(7), 0}}, {2, {Seq(8), 50}}},
         {{ErrorLine(), 2, 60, Whose::GivenUp, true}, {ErrorLine(), 2, 70, Whose::Own, false}}},
        // A garbled frame answers only a send whose own command and length it shows.
        {"a garbled frame of another length",
         {{1, {M(kA, 48), 0}}},
         {{Garbled(kA, 16), 1, 10, Whose::Stray, false}, {Garbled(kA, 48), 1, 20, Whose::Own, false}}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CReplyBook book;
        for (const auto& s : c.sends)
            Send(book, s.first, s.second.first, s.second.second);
        for (const STake& t : c.takes)
        {
            const CReplyBook::STaken taken = book.Take(t.seen, t.waiting, t0 + std::chrono::milliseconds(t.at));
            EXPECT_EQ(taken.whose, t.whose);
            EXPECT_EQ(taken.ambiguous, t.ambiguous);
        }
    }
}

TEST(ReplyBookTest, AWholeReplySettlesWhatItsControllerWasAskedBefore)
{
    CReplyBook book;
    // Two reads of controller 5 given up, one of controller 6; then a clock
    // read of 5 answered: 5 answers in order, so its reads will get nothing.
    Send(book, 1, M(kA, 48), 0);
    Send(book, 2, M(kA, 48), 10);
    Send(book, 3, M(kB, 48), 20);
    Send(book, 4, M(kA, 64), 30);
    EXPECT_EQ(book.Take(M(kA, 64), 4, t0 + 40ms).whose, Whose::Own);
    EXPECT_EQ(book.Take(M(kA, 48), 5, t0 + 50ms).whose, Whose::Stray);
    EXPECT_EQ(book.Take(M(kB, 48), 5, t0 + 50ms).whose, Whose::GivenUp);
    // A garbled frame may show the wrong controller: it settles nothing.
    Send(book, 6, M(kA, 48), 100);
    Send(book, 7, M(kA, 64), 110);
    EXPECT_EQ(book.Take(Garbled(kA, 64), 7, t0 + 120ms).whose, Whose::Own);
    EXPECT_EQ(book.Take(M(kA, 48), 8, t0 + 130ms).whose, Whose::GivenUp);
    // Nor does it take its send from the book: it may be junk shaped like a
    // reply's start, and that send's real reply is still to come (were it
    // taken, the next request of the key would get that reply).
    Send(book, 9, M(kB, 48), 200);
    EXPECT_EQ(book.Take(Garbled(kB, 48), 0, t0 + 210ms).whose, Whose::GivenUp);
    Send(book, 10, M(kB, 48), 220);
    EXPECT_EQ(book.Take(M(kB, 48), 10, t0 + 230ms).whose, Whose::GivenUp);
    EXPECT_EQ(book.Take(M(kB, 48), 10, t0 + 240ms).whose, Whose::Own);
}

TEST(ReplyBookTest, AnAdvancedSendSettledKeepsItsNumberUntilItsBound)
{
    CReplyBook book;
    Send(book, 1, Seq(7), 0);
    Send(book, 2, Seq(8), 10);
    EXPECT_EQ(book.Take(Seq(8), 2, t0 + 20ms).whose, Whose::Own);
    // Number 7 will get no reply (the converter answers in order), yet a
    // request does not take it again before its bound.
    EXPECT_FALSE(book.OwedUntil(t0 + 20ms) > t0 + 20ms);
    EXPECT_TRUE(book.HoldsKey(CCvtProto::kFormatAdvanced, 7, t0 + 20ms));
    EXPECT_FALSE(book.HoldsKey(CCvtProto::kFormatAdvanced, 7, t0 + 600ms));
    EXPECT_EQ(book.Take(Seq(7), 3, t0 + 30ms).whose, Whose::Stray);
}

TEST(ReplyBookTest, ARequestAnyReplyAnswersWaitsUntilNothingIsOwed)
{
    CReplyBook book;
    EXPECT_EQ(book.OwedUntil(t0), t0);
    Send(book, 1, M(kA, 48), 0);
    EXPECT_EQ(book.OwedUntil(t0 + 10ms), t0 + 600ms);
    EXPECT_EQ(book.Take(M(kA, 48), 0, t0 + 20ms).whose, Whose::GivenUp);
    EXPECT_EQ(book.OwedUntil(t0 + 20ms), t0 + 20ms);
    // Forgotten only once no reply that came in time can be waiting to be read.
    Send(book, 2, M(kA, 48), 100);
    book.Forget(t0 + 650ms);
    EXPECT_FALSE(book.Empty());
    book.Forget(t0 + 700ms);
    EXPECT_TRUE(book.Empty());
}

TEST(ReplyBookTest, WhatAControllerStillOwesEndsWithItsLastReplyOrBound)
{
    // A slow controller's hold lasts while it still owes replies: each of its
    // late replies shortens what it owes; another controller's count nothing.
    CReplyBook book;
    auto send = [&book](uint64_t id, uint64_t key, int ms, uint32_t ctrId) {
        CExchange ex(Kind::Matched, M(key, 48), kT);
        book.Sent(id, ex, t0 + std::chrono::milliseconds(ms), {ctrId, 0});
    };
    send(1, kA, 0, 5);
    send(1, kA, 100, 5);
    send(2, kB, 150, 6);
    EXPECT_EQ(book.OwedUntil(t0 + 200ms, 5), t0 + 700ms);
    EXPECT_EQ(book.OwedUntil(t0 + 200ms, 6), t0 + 750ms);
    EXPECT_EQ(book.OwedUntil(t0 + 200ms, 7), t0 + 200ms);
    EXPECT_EQ(book.Take(M(kA, 48), 0, t0 + 450ms).whose, Whose::GivenUp);
    EXPECT_EQ(book.OwedUntil(t0 + 450ms, 5), t0 + 700ms);
    EXPECT_EQ(book.Take(M(kA, 48), 0, t0 + 550ms).whose, Whose::GivenUp);
    EXPECT_EQ(book.OwedUntil(t0 + 550ms, 5), t0 + 550ms);
    EXPECT_EQ(book.OwedUntil(t0 + 550ms, 6), t0 + 750ms);
}

TEST(ReplyBookTest, AReplyIsJudgedByWhenItCameNotWhenItWasRead)
{
    CReplyBook book;
    Send(book, 1, M(kA, 48), 0);
    Send(book, 2, M(kA, 48), 500);
    // Read 900 ms after the first send, but it came before that send's bound
    // (600 ms): the first send's, not the waiting one's.
    EXPECT_EQ(book.Take(M(kA, 48), 2, t0 + 590ms).whose, Whose::GivenUp);
    EXPECT_EQ(book.Take(M(kA, 48), 2, t0 + 900ms).whose, Whose::Own);
}

TEST(ReplyBookTest, IdentificationRepliesAreTheirOwnKind)
{
    CReplyBook book;
    Mark ident;
    ident.key = CReplyBook::kIdentification;
    CExchange ex(Kind::Identification, {}, kT);
    book.Sent(1, ex, t0, {});
    EXPECT_TRUE(book.OwesIdentification(t0 + 10ms));
    EXPECT_EQ(book.Take(M(kA, 48), 0, t0 + 10ms).whose, Whose::Stray);
    EXPECT_EQ(book.Take(ident, 1, t0 + 10ms).whose, Whose::Own);
    EXPECT_FALSE(book.OwesIdentification(t0 + 20ms));
}

}  // namespace
