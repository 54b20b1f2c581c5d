// Which reply belongs to which request: the one place where the converter
// worker decides it, with the exchanges (link/CExchange.h) it gave up.
//
// The codec pairs a reply with a request by a mark (link/codecs/CCvtProto.h,
// "pairing of replies"): the controller's address and the command in the
// Normal and Pelso formats (a memory read's reply must also have the length
// asked for), the sequence number in the Advanced format, whose error lines
// name no request at all. The converter's identification text has a key of
// its own: it is no frame of any format.
//
// The life of a request (link/CConverterThreadPortIO.cpp):
//
//   an exchange, made from what the codec built (its mark)
//     |
//   the gate (_Gate): what came meanwhile is settled; in the Advanced
//   format a number still owed (or kept past its bound, while a free one
//   exists) is swapped for a free one. While a reply that could pass for
//   this request's is owed (BusyUntil):
//     - work that may be put off and has sent nothing yet (a periodic job,
//       or a command while another may go first) is put off: the gate
//       throws CConverterThread::SDeferred and the worker runs it again once
//       the reply has come or is owed no longer, serving others meanwhile;
//     - anything else waits in place.
//   A cancel of its command ends it here: nothing of it has gone out.
//     |
//   on the line, attempt by attempt: every reply that comes, whole or
//   garbled (a frame that failed to decode, a reply's start still held at
//   the attempt's time-out), is classified (Classify): the exchange given up
//   longest ago that it may answer takes it first, past its bound or not
//   (one controller answers in order); else the waiting request's own is
//   taken (a garbled one counts as its attempt answered); else it is stray.
//   Late and stray replies are dropped in one place, the worker's
//   _DropReply, which logs them. A request whose reply an older exchange may
//   have taken asks once more before it fails.
//     |
//   A whole reply also settles every exchange given up before the one it
//   answers to the same controller (the same channel and address, Normal and
//   Pelso formats): one controller answers in order, so those will get no
//   reply any more.
//     |
//   the end: answered, silent on every attempt, cancelled or stopped. The
//   replies its attempts may still send are owed (Keep): one for each send
//   beyond the replies taken and the attempts answered garbled, for the
//   latest sends, since a reply taken may be an earlier attempt's.
//     |
//   owed until its own send plus kReplyTimeouts of its time-outs, then kept
//   as long again: kept, it holds no request back but still takes the first
//   reply it may answer, whether a request waits or not (else that reply,
//   come late, would pass for the next request's, and that one's own for the
//   one after it, down a whole bank read). The book holds every exchange
//   given up until its end, however many there are, across reconnects of
//   the port too (the old link's replies may still be on the way).
//
// So a reply is never taken for another request's while its exchange is
// kept: a request that could take it waits while it is owed, and while it is
// only kept it takes the first such reply itself. The cost: a request whose
// own reply a kept exchange took asks again (one time-out). The public
// header says so where the time-outs are set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/CExchange.h"

class CReplyBook
{
public:
    using Clock = std::chrono::steady_clock;
    using SReplyMark = CCvtProto::SReplyMark;

    static constexpr uint32_t kLateReplyTimeouts = CExchange::kReplyTimeouts;
    static constexpr uint64_t kIdentification = CExchange::kIdentification;

    enum class Verdict
    {
        Own,    // the reply of the waiting request: taken
        Late,   // the late reply of an exchange given up: dropped, and the exchange settled
        Stray,  // nobody's reply: dropped
    };
    // How a key is used by the exchanges kept (Advanced renumbering).
    enum class Use
    {
        Free,
        Kept,  // only past its bound
        Owed,
    };

    // An exchange that ended: whatever replies it still owes are kept.
    void Keep(const CExchange& ex);
    // A reply (whole or garbled) that came while `waiting` (null: none)
    // waits. `claimed` (may be null) is set when an exchange given up took a
    // reply that the waiting request might have taken for its own.
    Verdict Classify(const SReplyMark& seen, const CExchange* waiting, Clock::time_point now, bool* claimed = nullptr);
    // Until when `request` must wait before it goes: `now` or earlier when it
    // need not.
    Clock::time_point BusyUntil(const CExchange& request, Clock::time_point now);
    Use KeyUse(int format, uint64_t key, Clock::time_point now);
    bool OwesIdentification(Clock::time_point now);
    // The replies owed or kept past their bound.
    bool Empty() const { return m_entries.empty(); }
    size_t Count() const;

private:
    void _Expire(Clock::time_point now);
    // The exchanges given up before `answered` of the controller that has
    // just answered it: they will get no reply any more.
    void _SettleOlder(const CExchange& answered);

    struct SEntry
    {
        CExchange exchange;
        std::vector<Clock::time_point> sends;  // the sends still owing a reply, oldest first
    };
    std::vector<SEntry> m_entries;  // in the order they were given up
};
