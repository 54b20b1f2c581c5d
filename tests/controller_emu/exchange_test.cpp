// Replies that are not the waiting request's, end to end: something goes
// wrong on the line (the fault), a command follows, and that command returns
// its own answer or a failure, never another request's data and never another
// request's status. One table: each case has its frame format, fault, timing,
// the command it checks and what that command may return. Its families:
// - junk ahead of an attempt's reply, also junk that starts as a reply of
//   that controller would (Normal, Pelso): bytes that do not reach a reply's
//   command answer no attempt, so the attempt's own reply stays owed;
// - a broken or cut reply of another command of the controller (Normal,
//   Pelso): it answers no attempt of a key read either;
// - exchanges given up in numbers (reads of 70 controllers; every Advanced
//   sequence number): each one's reply is held until its bound;
// - the converter's identification answered late, or lost: the connection
//   is made, and the controller behind it answers its own;
// - the converter's error line (Advanced) names no request: one that comes
//   while a cancelled read may still draw it fails no other controller's
//   read, and a request's own error line fails it with 23, never 20;
// - a reply that comes past its bound: it settles no later exchange, and in
//   front of a read of many pieces no piece takes the reply of the one
//   before it.
// Key cells name their tag and cell (late::KeyOf): a read shows which cells
// it really got.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "CtrEmuFixture.h"
#include "LateReplies.h"
#include "bvtolva.h"

using namespace std::chrono_literals;
namespace line = emu::line;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using ctremu::Format;
using std::chrono::milliseconds;

using late::kLostFirst;
using late::kOtherFirst;
using late::kPiece;
constexpr size_t kWritten = 400;
constexpr size_t kBankRead = 60;  // keys of the read of many pieces: 10 pieces
constexpr size_t kThird = 200;    // the cells of a third read
// Exchanges given up before the first one's reply comes: reads of as many
// other controllers (Normal), and reads of the one controller enough to owe
// every sequence number (Advanced).
constexpr int kManyControllers = 70;
constexpr size_t kEveryNumber = 257;
// The controller of the fixture's handle, and the one unplugged in the
// error-line cases.
constexpr int kPresent = 1000;
constexpr int kAbsent = 1001;

// What goes wrong on the line before the command the case checks.
enum class Fault
{
    // `junk` goes out when the first reply of the first command (of the
    // checked command's kind) would have; that reply comes `late` after its
    // request.
    Junk,
    // A configuration read (A) is cancelled on the line; its reply comes
    // with one byte in its middle flipped (Garbled) or only its first half
    // (Cut). A key read of kOtherFirst (B) is queued at once, its first
    // reply `late` after its request; the checked read (C) comes right
    // after B.
    GarbledOther,
    CutOther,
    // A key read is cancelled on the line, then more (Normal: of
    // kManyControllers other controllers, one after another; Advanced:
    // kEveryNumber - 1 more of the same controller), every reply `reply`
    // after its request.
    ManyCancelled,
    // Every identification reply `late` after its request while the
    // converter connects.
    LateIdent,
    // The first identification reply never comes.
    LostIdent,
    // Advanced, the second controller unplugged: its key read is cancelled
    // on the line, its error line due `reply` after it.
    CancelledErrorLine,
    // Advanced: a key read of the present controller is cancelled on the
    // line, its reply due `late` after its request (OwedReply) or never
    // (OwedSilence); a request of a controller that is not there follows.
    OwedReply,
    OwedSilence,
    // Replies `reply` after their request. A key read (one attempt) gets its
    // reply `late` after its request, past its bound; a second read, which
    // waits for that bound, is cancelled on the line and its reply comes
    // 0.6 T late, after the first one's.
    PastBoundThenCancelled,
    // A key read of kLostFirst, one attempt, gets its reply `late` after its
    // request, past three time-outs; a read of many pieces is queued at once.
    PastBound,
};

// The command the case checks.
enum class Then
{
    Read,        // a key read of the present controller (Junk: of other cells right after a first one)
    Write,       // a key write acknowledged, then one the controller refuses
    Controller,  // a controller handle opened and connected, then its keys read
    AbsentRead,  // the unplugged controller's keys
    Connect,     // the connect of a controller that is not on the line
    BankRead,    // kBankRead keys from kOtherFirst on
};

// What the checked command may return.
enum class Expect
{
    Own,           // 0 and exactly its own keys
    OwnOrTimeout,  // that, or 20 with every key it did read its own
    Refused,       // 41: the controller's refusal of this write
    NoController,  // 23: the converter's error line of this request
};

struct Timing
{
    milliseconds timeout;  // the request time-out T
    uint32_t attempts;
    milliseconds
        reply;  // every reply of the controller (error-line cases: of the converter) this long after its request
    milliseconds late;  // the fault's late reply this long after its request
};

struct Case
{
    const char* name;
    Format format;
    Fault fault;
    Timing timing;
    Then then;
    Expect expect;
    Bytes junk = {};
};

// Replies 600 ms after their request; the late one 1.9 T after it: after
// the reply of its command's second attempt, while the next request of that
// command waits.
constexpr Timing kJunkT{1000ms, 2, 600ms, 1900ms};
constexpr Timing kLateIdentT{600ms, 2, 0ms, 900ms};
constexpr Timing kLostIdentT{1500ms, 2, 0ms, 0ms};
// The converter answers every request 600 ms after it; the present
// controller's owed reply comes 1.35 T after its request.
constexpr Timing kErrorLineT{1000ms, 2, 600ms, 1350ms};
// One attempt, the converter answering at once, the owed reply 1.35 T after
// its request.
constexpr Timing kConnectErrorLineT{600ms, 1, 0ms, 810ms};
// Replies 0.8 T after their request; the late one 3.5 T after it: half a
// time-out after the first piece of the next read went out.
constexpr Timing kPastBoundT{1000ms, 1, 800ms, 3500ms};
// Replies half a time-out after their request, the first read's 3.8 T after
// it: the second read goes at 3 T, its reply comes at 4.1 T.
constexpr Timing kPastBoundThenCancelledT{1200ms, 1, 600ms, 4560ms};

const Case kCases[] = {
    // A byte that starts no reply: the first command's first attempt is
    // unanswered, its reply owed; the next command of its kind waits for it
    // and takes its own. (The write: the late acknowledgement is not the
    // refused write's answer.)
    {"Junk00Read", Format::Normal, Fault::Junk, kJunkT, Then::Read, Expect::Own, {0x00}},
    {"Junk00Write", Format::Normal, Fault::Junk, kJunkT, Then::Write, Expect::Refused, {0x00}},
    {"Junk00Read", Format::Pelso, Fault::Junk, kJunkT, Then::Read, Expect::Own, {0x00}},
    {"Junk00Write", Format::Pelso, Fault::Junk, kJunkT, Then::Write, Expect::Refused, {0x00}},
    // Junk that starts as this controller's reply would (Normal: the start
    // marker, the two leading bytes and its channel; Pelso: a checksum and
    // the type of its channel) but ends before the command: no answer of
    // the attempt either, the same as above.
    {"JunkFA000001Read", Format::Normal, Fault::Junk, kJunkT, Then::Read, Expect::Own, {0xFA, 0x00, 0x00, 0x01}},
    {"JunkFA000001Write", Format::Normal, Fault::Junk, kJunkT, Then::Write, Expect::Refused, {0xFA, 0x00, 0x00, 0x01}},
    {"Junk0001Read", Format::Pelso, Fault::Junk, kJunkT, Then::Read, Expect::Own, {0x00, 0x01}},
    {"Junk5521Read", Format::Pelso, Fault::Junk, kJunkT, Then::Read, Expect::Own, {0x55, 0x21}},
    {"Junk0001Write", Format::Pelso, Fault::Junk, kJunkT, Then::Write, Expect::Refused, {0x00, 0x01}},
    // The configuration read's broken reply comes while B's first attempt
    // waits: it carries another command, so B's first attempt stays owed,
    // and its late reply (the cells of kOtherFirst) comes while C could
    // wait for its own. C: its own cells, or a failure.
    {"GarbledOtherRead", Format::Normal, Fault::GarbledOther, kJunkT, Then::Read, Expect::OwnOrTimeout},
    {"CutOtherRead", Format::Normal, Fault::CutOther, kJunkT, Then::Read, Expect::OwnOrTimeout},
    {"GarbledOtherRead", Format::Pelso, Fault::GarbledOther, kJunkT, Then::Read, Expect::OwnOrTimeout},
    {"CutOtherRead", Format::Pelso, Fault::CutOther, kJunkT, Then::Read, Expect::OwnOrTimeout},
    // Every reply 2.5 T (Normal), 2.9 T (Advanced) after its request: the
    // first read's comes when all the others have been given up, while the
    // read of kOtherFirst waits, which takes its own cells.
    {"ManyReadsCancelled", Format::Normal, Fault::ManyCancelled, {3000ms, 1, 2500ms, 0ms}, Then::Read, Expect::Own},
    {"ManyReadsCancelled", Format::Advanced, Fault::ManyCancelled, {3000ms, 1, 2900ms, 0ms}, Then::Read, Expect::Own},
    // Two attempts, every identification reply 1.5 T late: the second
    // attempt takes the first one's reply; the second one's comes while the
    // controller list is asked for (Advanced) or the controller connects.
    {"LateIdent", Format::Normal, Fault::LateIdent, kLateIdentT, Then::Controller, Expect::Own},
    {"LateIdent", Format::Advanced, Fault::LateIdent, kLateIdentT, Then::Controller, Expect::Own},
    // The first identification reply lost: connected on the second attempt,
    // long before the lost reply's bound.
    {"LostIdent", Format::Normal, Fault::LostIdent, kLostIdentT, Then::Controller, Expect::Own},
    {"LostIdent", Format::Advanced, Fault::LostIdent, kLostIdentT, Then::Controller, Expect::Own},
    // The cancelled read's error line comes while the present controller's
    // read waits for its own reply: that read gets its own cells, with 0.
    {"ErrorLineOfACancelledRead", Format::Advanced, Fault::CancelledErrorLine, kErrorLineT, Then::Read, Expect::Own},
    // A request of a controller that is not there gets its own error line
    // while another exchange is owed: 23, however the owed exchange ends
    // (a connect at once, the converter answering at once; a read, the
    // converter answering 600 ms after it).
    {"OwnErrorLineOfAConnectWhileAReplyIsOwed", Format::Advanced, Fault::OwedReply, kConnectErrorLineT, Then::Connect,
     Expect::NoController},
    {"OwnErrorLineWhileAReplyIsOwed", Format::Advanced, Fault::OwedReply, kErrorLineT, Then::AbsentRead,
     Expect::NoController},
    {"OwnErrorLineWhileASilentReadIsOwed", Format::Advanced, Fault::OwedSilence, kErrorLineT, Then::AbsentRead,
     Expect::NoController},
    // The first read's reply, past its bound, comes while nobody waits and
    // the cancelled second read's is still owed: it settles the first read's
    // exchange (one controller answers in order), not the second one's, and
    // the third read takes its own cells, not the second read's.
    {"ReplyPastItsBoundThenACancelledRead", Format::Normal, Fault::PastBoundThenCancelled, kPastBoundThenCancelledT,
     Then::Read, Expect::Own},
    // The first read fails with 20; the first piece of the next read goes
    // at the late reply's bound and the late reply comes while it waits:
    // each piece returns its own cells, or the read fails.
    {"ReplyPastItsBoundBankRead", Format::Normal, Fault::PastBound, kPastBoundT, Then::BankRead, Expect::OwnOrTimeout},
    {"ReplyPastItsBoundBankRead", Format::Pelso, Fault::PastBound, kPastBoundT, Then::BankRead, Expect::OwnOrTimeout},
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << ctremu::FormatName(c.format) << c.name;
}

// The tag and cell a key of late::KeyOf holds; tag 0: no key of these tests.
struct SHeld
{
    unsigned tag = 0;
    size_t cell = 0;
};

SHeld Held(const bvt_key& k)
{
    const uint8_t* b = k.number.bytes;
    if (b[0] == 0 || b[2] != 0x11 || b[3] != 0x22 || b[4] != 0x33)
        return {};
    return {b[0], static_cast<size_t>(b[1] | b[5] << 8)};
}

// The keys of `got` that are not the ones late::KeyOf(tag, ...) put in their
// cells, a run of keys shifted alike on one line ("cells 300-305 hold cells
// 0-5 of tag 1"): empty when every key is its own.
std::string Foreign(const bvt_key* got, size_t count, size_t first, uint8_t tag)
{
    std::string s;
    for (size_t i = 0; i < count;)
    {
        const SHeld held = Held(got[i]);
        if (held.tag == tag && held.cell == first + i)
        {
            ++i;
            continue;
        }
        size_t n = 1;
        while (i + n < count && held.tag != 0 && Held(got[i + n]).tag == held.tag &&
               Held(got[i + n]).cell == held.cell + n && held.cell + n != first + i + n)
            ++n;
        s += "cells " + std::to_string(first + i) + "-" + std::to_string(first + i + n - 1) + " hold ";
        s += held.tag == 0 ? std::string("no key of these tests")
                           : "cells " + std::to_string(held.cell) + "-" + std::to_string(held.cell + n - 1) +
                                 " of tag " + std::to_string(held.tag);
        s += "\n";
        i += n;
    }
    return s;
}

line::ControllerConfig Controller(int serial, uint8_t address)
{
    auto c = line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, serial, address);
    c.caps |= line::cap::kConfig;
    c.configImage = Bytes(24, 0x5C);
    return c;
}

class ExchangeTest : public ctremu::CtrEmuFixture, public ::testing::WithParamInterface<Case>
{
protected:
    void TearDown() override
    {
        for (bvt_handle cmd : m_cmds)
            bvt_close_handle(cmd);
        ctremu::CtrEmuFixture::TearDown();
    }

    // A command handle `begin` gave, closed in TearDown.
    bvt_handle Begun(bvt_status begin, const bvt_handle* cmd)
    {
        EXPECT_EQ(begin, BVT_OK);
        m_cmds.push_back(*cmd);
        return *cmd;
    }

    // The requests with this command byte to that controller on the line so far.
    size_t Sent(int serial, uint8_t command)
    {
        return late::RequestsFor(Line().Requests(), EmuCtr(serial), command).size();
    }

    // An asynchronous key read of kPiece keys once its request is on the
    // line. Nothing else being queued, the worker sees a cancel of it when
    // the next command comes.
    bvt_handle ReadOnTheLine(bvt_handle h, int serial, size_t first)
    {
        const size_t before = Sent(serial, late::kMemRead);
        bvt_handle cmd = nullptr;
        Begun(bvt_controller_begin_read_keys(h, 0, first, kPiece, &cmd), &cmd);
        EXPECT_TRUE(WaitUntil([&] { return Sent(serial, late::kMemRead) > before; }, kHangLimit));
        return cmd;
    }

    // What a read returned against what the case allows it.
    static void ExpectKeys(Expect expect, bvt_status st, const bvt_key* got, size_t done, size_t first, size_t count,
                           uint8_t tag)
    {
        switch (expect)
        {
        case Expect::Own:
            EXPECT_EQ(st, BVT_OK);
            EXPECT_EQ(done, count);
            break;
        case Expect::OwnOrTimeout:
            EXPECT_TRUE(st == BVT_OK || st == BVT_E_REQUEST_TIMEOUT) << st;
            if (st == BVT_OK)
            {
                EXPECT_EQ(done, count);
            }
            break;
        case Expect::NoController: EXPECT_EQ(st, BVT_E_NO_CONTROLLER); return;
        case Expect::Refused: ADD_FAILURE() << "a read is refused nothing"; return;
        }
        EXPECT_EQ(Foreign(got, std::min(done, count), first, tag), "") << "status " << st;
    }

    // A blocking read of kPiece keys of `h` from `first` on, checked.
    static void ExpectRead(Expect expect, bvt_handle h, size_t first, uint8_t tag)
    {
        bvt_key got[kPiece]{};
        size_t done = 0;
        const Clock::time_point asked = Clock::now();
        const bvt_status st = bvt_controller_read_keys(h, 0, first, got, kPiece, &done);
        SCOPED_TRACE("the read of cell " + std::to_string(first) + " on took " +
                     std::to_string((Clock::now() - asked) / 1ms) + " ms");
        ExpectKeys(expect, st, got, done, first, kPiece, tag);
    }

    // An asynchronous read of keys from `first` on, once it has ended, checked.
    static void ExpectEnded(Expect expect, bvt_handle cmd, size_t first, size_t count, uint8_t tag)
    {
        const bvt_status st = late::WaitEnded(cmd);
        const bvt_key* got = nullptr;
        size_t done = 0;
        if (bvt_controller_end_read_keys(cmd, &got, &done) != BVT_OK)
            done = 0;
        ExpectKeys(expect, st, got, done, first, count, tag);
    }

    void Junk(const Case& c);
    void ManyCancelled(const Case& c);
    void BrokenOther(const Case& c);
    void Ident(const Case& c);
    void ErrorLine(const Case& c);
    void PastBound(const Case& c);
    void PastBoundThenCancelled(const Case& c);

    std::vector<bvt_handle> m_cmds;
};

void ExchangeTest::Junk(const Case& c)
{
    line::EmulatedController& ctr = EmuCtr();
    const uint8_t command = c.then == Then::Read ? late::kMemRead : late::kMemWrite;
    ctr.SetTurnaround(c.timing.reply);
    Line().SetStray({c.junk, command, 1, c.timing.late - c.timing.reply});
    if (c.then == Then::Read)
    {
        ExpectRead(Expect::Own, Ctr(), kLostFirst, 1);
        ExpectRead(c.expect, Ctr(), kOtherFirst, 2);
        return;
    }
    const bvt_key first = late::KeyOf(3, kWritten);
    ASSERT_EQ(bvt_controller_write_keys(Ctr(), 0, kWritten, &first, 1, nullptr, 0), BVT_OK);
    ctr.SetFault({line::FaultKind::Refuse, -1, command});
    const bvt_key second = late::KeyOf(3, kWritten + 1);
    EXPECT_EQ(bvt_controller_write_keys(Ctr(), 0, kWritten + 1, &second, 1, nullptr, 0), BVT_E_REFUSED)
        << "the first write's acknowledgement";
}

void ExchangeTest::ManyCancelled(const Case& c)
{
    const bool advanced = c.format == Format::Advanced;
    std::vector<bvt_handle> handles{Ctr()};
    for (int i = 1; !advanced && i <= kManyControllers; ++i)
    {
        handles.push_back(OpenController(BVT_CTR_MODEL_Q4T_NET, kPresent + i));
        ASSERT_EQ(bvt_controller_connect(handles.back(), 0), BVT_OK);
    }
    for (line::EmulatedController* ctr : Line().Controllers())
        ctr->SetTurnaround(c.timing.reply);
    const size_t reads = advanced ? kEveryNumber : handles.size();
    bvt_handle previous = nullptr;
    for (size_t i = 0; i < reads; ++i)
    {
        const size_t which = advanced ? 0 : i;
        if (previous)
        {
            ASSERT_EQ(bvt_command_cancel(previous), BVT_OK);
        }
        previous = ReadOnTheLine(handles[which], kPresent + static_cast<int>(which), kLostFirst);
    }
    ASSERT_EQ(bvt_command_cancel(previous), BVT_OK);
    ExpectRead(c.expect, Ctr(), kOtherFirst, 2);
}

void ExchangeTest::BrokenOther(const Case& c)
{
    line::EmulatedController& ctr = EmuCtr();
    ctr.SetTurnaround(c.timing.reply);
    ctr.SetFault({c.fault == Fault::GarbledOther ? line::FaultKind::Garble : line::FaultKind::Cut, 1, late::kConfig});
    bvt_handle a = nullptr;
    Begun(bvt_controller_begin_read_configuration(Ctr(), &a), &a);
    ASSERT_TRUE(WaitUntil([&] { return Sent(kPresent, late::kConfig) == 1; }, kHangLimit));
    // A's broken reply was made as its request came; B's first reply late.
    ctr.SetFault({line::FaultKind::Late, 1, late::kMemRead, c.timing.late - c.timing.reply});
    ASSERT_EQ(bvt_command_cancel(a), BVT_OK);
    bvt_handle b = nullptr;
    Begun(bvt_controller_begin_read_keys(Ctr(), 0, kOtherFirst, kPiece, &b), &b);
    ExpectRead(c.expect, Ctr(), kLostFirst, 1);
    // B: its own cells or a failure; A ended by its cancel.
    ExpectEnded(Expect::OwnOrTimeout, b, kOtherFirst, kPiece, 2);
    EXPECT_EQ(late::WaitEnded(a), BVT_E_ABORT);
}

void ExchangeTest::Ident(const Case& c)
{
    if (c.format == Format::Advanced)
    {
        size_t count = 0;
        ASSERT_EQ(bvt_converter_get_controller_count(Cvt(), &count), BVT_OK);
        EXPECT_EQ(count, 1u);
    }
    // The controller behind it answers as it should, a late reply having
    // come meanwhile or not.
    const bvt_handle h = OpenController(BVT_CTR_MODEL_Q4T_NET, kPresent);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(bvt_controller_connect(h, 0), BVT_OK);
    EXPECT_EQ(Info(h).serial_number, kPresent);
    ASSERT_NO_FATAL_FAILURE(late::WritePiece(h, kOtherFirst, 2));
    ExpectRead(c.expect, h, kOtherFirst, 2);
}

void ExchangeTest::ErrorLine(const Case& c)
{
    bvt_handle absent = nullptr;
    if (c.then != Then::Connect)
    {
        absent = OpenController(BVT_CTR_MODEL_Q4T_NET, kAbsent);
        ASSERT_EQ(bvt_controller_connect(absent, 0), BVT_OK);
        ASSERT_TRUE(Line().Unplug(kAbsent));
    }
    Line().SetTurnaround(c.timing.reply);
    bvt_handle cancelled = nullptr;
    if (c.fault == Fault::CancelledErrorLine)
    {
        cancelled = ReadOnTheLine(absent, kAbsent, kLostFirst);
    }
    else
    {
        if (c.fault == Fault::OwedReply)
            EmuCtr().SetTurnaround(c.timing.late - c.timing.reply);
        else
            EmuCtr().SetFault({line::FaultKind::Silent, 1, late::kMemRead});
        cancelled = ReadOnTheLine(Ctr(), kPresent, kLostFirst);
    }
    ASSERT_EQ(bvt_command_cancel(cancelled), BVT_OK);
    if (c.then == Then::Connect)
    {
        const bvt_handle missing = OpenController(BVT_CTR_MODEL_Q4T_NET, 1500);
        EXPECT_EQ(bvt_controller_connect(missing, 0), BVT_E_NO_CONTROLLER);
    }
    else
    {
        ExpectRead(c.expect, c.then == Then::AbsentRead ? absent : Ctr(), kOtherFirst, 2);
    }
    EXPECT_EQ(late::WaitEnded(cancelled), BVT_E_ABORT);
}

void ExchangeTest::PastBound(const Case& c)
{
    std::vector<bvt_key> keys;
    for (size_t i = 0; i < kBankRead; ++i)
        keys.push_back(late::KeyOf(2, kOtherFirst + i));
    ASSERT_EQ(bvt_controller_write_keys(Ctr(), 0, kOtherFirst, keys.data(), kBankRead, nullptr, 0), BVT_OK);
    line::EmulatedController& ctr = EmuCtr();
    ctr.SetTurnaround(c.timing.reply);
    ctr.SetFault({line::FaultKind::Late, 1, late::kMemRead, c.timing.late - c.timing.reply});
    bvt_handle first = nullptr;
    bvt_handle bank = nullptr;
    Begun(bvt_controller_begin_read_keys(Ctr(), 0, kLostFirst, kPiece, &first), &first);
    Begun(bvt_controller_begin_read_keys(Ctr(), 0, kOtherFirst, kBankRead, &bank), &bank);
    EXPECT_EQ(late::WaitEnded(first), BVT_E_REQUEST_TIMEOUT);
    ExpectEnded(c.expect, bank, kOtherFirst, kBankRead, 2);
}

void ExchangeTest::PastBoundThenCancelled(const Case& c)
{
    ASSERT_NO_FATAL_FAILURE(late::WritePiece(Ctr(), kThird, 3));
    line::EmulatedController& ctr = EmuCtr();
    ctr.SetTurnaround(c.timing.reply);
    ctr.SetFault({line::FaultKind::Late, 1, late::kMemRead, c.timing.late - c.timing.reply});
    const bvt_handle first = ReadOnTheLine(Ctr(), kPresent, kLostFirst);
    ctr.SetFault({line::FaultKind::Late, 1, late::kMemRead, late::Times(c.timing.timeout, 0.6)});
    const bvt_handle second = ReadOnTheLine(Ctr(), kPresent, kOtherFirst);
    ASSERT_EQ(bvt_command_cancel(second), BVT_OK);
    ExpectRead(c.expect, Ctr(), kThird, 3);
    EXPECT_EQ(late::WaitEnded(first), BVT_E_REQUEST_TIMEOUT);
}

TEST_P(ExchangeTest, TheCommandGetsItsOwnAnswer)
{
    const Case& c = GetParam();
    ctremu::CtrEmuConfig cfg;
    cfg.format = c.format;
    cfg.requestTimeout = static_cast<uint32_t>(c.timing.timeout.count());
    cfg.requestAttempts = c.timing.attempts;
    cfg.controllers = {Controller(kPresent, 2)};
    if (c.fault == Fault::CancelledErrorLine || c.then == Then::AbsentRead)
        cfg.controllers.push_back(Controller(kAbsent, 3));
    if (c.fault == Fault::ManyCancelled && c.format != Format::Advanced)
    {
        for (int i = 1; i <= kManyControllers; ++i)
            cfg.controllers.push_back(Controller(kPresent + i, static_cast<uint8_t>(2 + i)));
    }
    Clock::time_point asked;
    if (c.fault == Fault::LateIdent || c.fault == Fault::LostIdent)
    {
        cfg.openController = false;
        cfg.beforeConnect = [&c, &asked](emu::Converter& cvt, line::EmulatedLine&) {
            emu::Fault f;
            if (c.fault == Fault::LateIdent)
            {
                f.kind = emu::FaultKind::Late;
                f.target = emu::FaultTarget::Any;
                f.late = c.timing.late;
            }
            else
            {
                f.kind = emu::FaultKind::Silence;
                f.target = emu::FaultTarget::Identification;
                f.count = 1;
            }
            cvt.SetFault(f);
            asked = Clock::now();
        };
    }
    // Start asserts that the converter connects.
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    switch (c.fault)
    {
    case Fault::LateIdent:
        EmuCvt().ClearFault();
        EXPECT_GE(EmuCvt().Log().Count(emu::RequestKind::Identification), 2u);
        return Ident(c);
    case Fault::LostIdent:
        // Only what any reply answers waits for the lost reply: not the
        // connection, made before that reply's bound (three time-outs after
        // the first send).
        EXPECT_LT(Clock::now() - asked, c.timing.timeout * 2);
        EXPECT_EQ(EmuCvt().Log().Count(emu::RequestKind::Identification), 2u);
        return Ident(c);
    default: break;
    }
    ASSERT_NO_FATAL_FAILURE(late::WritePiece(Ctr(), kLostFirst, 1));
    ASSERT_NO_FATAL_FAILURE(late::WritePiece(Ctr(), kOtherFirst, 2));
    switch (c.fault)
    {
    case Fault::Junk: return Junk(c);
    case Fault::ManyCancelled: return ManyCancelled(c);
    case Fault::GarbledOther:
    case Fault::CutOther: return BrokenOther(c);
    case Fault::CancelledErrorLine:
    case Fault::OwedReply:
    case Fault::OwedSilence: return ErrorLine(c);
    case Fault::PastBound: return PastBound(c);
    case Fault::PastBoundThenCancelled: return PastBoundThenCancelled(c);
    case Fault::LateIdent:
    case Fault::LostIdent: break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExchangeTest, ::testing::ValuesIn(kCases), [](const ::testing::TestParamInfo<Case>& p) {
    return std::string(ctremu::FormatName(p.param.format)) + p.param.name;
});

}  // namespace
