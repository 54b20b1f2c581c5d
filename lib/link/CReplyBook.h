// Which reply belongs to which request: the one place where the converter
// worker decides it.
//
// The codec pairs a reply with a request by a key (link/codecs/CCvtProto.h,
// "pairing of replies"): the controller's address and the command in the
// Normal and Pelso formats (a memory read's reply must also have the length
// asked for), the sequence number in the Advanced format, whose error lines
// name no request at all. The converter's identification text has a key of
// its own (kIdentification): it is no frame of any format.
//
// The life of a request (link/CConverterThreadPortIO.cpp):
//
//   built by the codec (a key)
//     |
//   the gate (_Gate): what came meanwhile is settled; in the Advanced
//   format a number still owed is swapped for a free one (Renumber). While a
//   reply that could pass for this request's is owed (BusyUntil):
//     - a periodic job (a poll, a reconnect, the poll scan's next address)
//       that has sent nothing yet is deferred: it throws
//       CConverterThread::SDeferred, and the worker's loop runs it again once
//       the reply has come or is owed no longer, serving others meanwhile;
//     - anything else (every command, a job that has sent) waits in place.
//     |
//   on the line, attempt by attempt (SendRequest): every reply that comes is
//   classified (Classify): its own is taken; the late reply of an exchange
//   given up settles that exchange; anything else is stray. Late and stray
//   replies are dropped in one place, the worker's _DropReply, which logs
//   them; frames that do not decode are dropped and logged by the codec.
//     |
//   the end: answered, silent on every attempt, cancelled or stopped. The
//   replies its attempts may still send are owed (Owe): one for each send
//   beyond the replies taken and the attempts that were answered garbled (a
//   whole frame that failed to decode, or a reply's start still held at the
//   attempt's time-out), for the latest sends, since a reply taken may be an
//   earlier attempt's.
//     |
//   owed until its own send plus kLateReplyTimeouts of its time-outs: a reply
//   that comes meanwhile, while a request waits (Classify) or none does
//   (Settle), settles it; past that bound it is owed no longer. The book
//   holds every exchange given up until its bound, however many there are.
//     |
//   past its bound, kept as long again: it holds no request back and never
//   takes the reply of one that waits, but a reply of its key that comes
//   while none waits settles it before any later exchange of that key (one
//   controller answers in order). Else its reply, come late, would settle a
//   later exchange, whose own reply, within its bound, would then pass for
//   the next request's.
//
// So a reply is never taken for another request's within its bound: no
// request of its key goes on the line while it is owed. A reply later than
// that may be taken by the next request of the same key; the public header
// says so where the time-outs are set. An Advanced error line names no
// request: while a request waits it is that request's answer (the converter
// answers the request on the line); only while none waits does it settle the
// exchange given up longest ago.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

class CReplyBook
{
public:
    using Clock = std::chrono::steady_clock;

    // How long after its send a reply is still owed, in time-outs of its
    // request; an exchange without a time-out owes its reply this long.
    static constexpr uint32_t kLateReplyTimeouts = 3;
    static constexpr uint32_t kUnlimitedReplyWait = 10000;
    // The key of the converter's identification reply.
    static constexpr uint64_t kIdentification = ~uint64_t{0} - 1;

    static Clock::time_point OwedUntil(Clock::time_point sentAt, uint32_t timeout);

    enum class Verdict
    {
        Own,    // the reply of the waiting request: taken
        Late,   // the late reply of an exchange given up: dropped, and the exchange settled
        Stray,  // nobody's reply: dropped
    };

    // The reply of an exchange given up is owed (see OwedUntil).
    void Owe(uint64_t key, Clock::time_point sentAt, uint32_t timeout);
    // A reply taken while a request waits; `awaited`: the codec says it is
    // the reply the request awaits (CCvtProto::IsAwaitedReply).
    Verdict Classify(uint64_t replyKey, bool awaited, Clock::time_point now);
    // A reply taken while no request waits: Late or Stray.
    Verdict Settle(uint64_t replyKey, Clock::time_point now);
    // Until when a request of `key` could take an owed reply for its own:
    // `now` or earlier when it cannot. A request that takes any reply (or
    // any byte) passes anyReply, and waits for every owed reply.
    Clock::time_point BusyUntil(uint64_t key, Clock::time_point now, bool anyReply = false);
    bool Owes(uint64_t key, Clock::time_point now) { return BusyUntil(key, now) > now; }
    // Nothing owed, nor kept past its bound.
    bool Empty() const { return m_owed.empty(); }
    size_t Count() const { return m_owed.size(); }
    // A new link: nothing of the old one is owed.
    void Clear() { m_owed.clear(); }

private:
    void _Expire(Clock::time_point now);

    struct SOwed
    {
        uint64_t key;
        Clock::time_point until;      // owed until then
        Clock::time_point keptUntil;  // past its bound, kept until then (see above)
    };
    std::vector<SOwed> m_owed;  // in the order they were given up
};
