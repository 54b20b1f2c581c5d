// Which reply belongs to which request: the one place where the converter
// worker decides it.
//
// The codec pairs a reply with a request by a key (link/codecs/CCvtProto.h,
// "pairing of replies"): the controller's address and the command, and a
// memory read's length, in the Normal and Pelso formats; the sequence number
// in the Advanced format, whose error lines name no request at all.
//
// An exchange is given up when an attempt gets no reply within its time-out,
// when its command is cancelled or the worker stops while it is on the line,
// and when a retry is answered after an earlier attempt was silent (the reply
// taken may be the earlier attempt's, so one reply is still to come). The
// reply of an exchange given up is owed until its own send plus
// kLateReplyTimeouts of its time-outs: up to then it is never taken for
// another request's. A reply later than that may be taken by the next request
// of the same key; the public header says so where the time-outs are set.
//
// The worker (link/CConverterThreadPortIO.cpp) hands every reply that GrabPack
// takes out of the input to this book:
// - Classify, while a request waits: the request's own reply, the late reply
//   of an exchange given up (settling it), or a stray reply;
// - Settle, before a request goes out and while the worker is idle: a late
//   reply settles its exchange, anything else is stray.
// Every reply that is not taken, late or stray, is dropped in one place, the
// worker's _DropReply, which logs it. Frames that do not decode at all are
// dropped (and logged) by the codec.
//
// A request whose key has a reply owed would take that reply for its own, so
// it is not sent until the reply has come or is owed no longer (BusyUntil): a
// periodic poll or a command that has sent nothing yet comes later instead, and
// the worker serves other requests meanwhile; any other request waits. Requests
// of other keys go at once: an owed reply holds back no request that could not
// take it. An Advanced error line may answer any request, so while a reply is
// owed an error line goes to the exchange given up longest ago: a request
// answered by one then sees a time-out and asks again.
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
    // The most owed replies kept: far more than the attempts of the exchanges
    // that can be given up within one bound.
    static constexpr size_t kKept = 64;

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
    // `now` or earlier when it cannot. A request any byte answers (a range
    // probe) passes anyKey.
    Clock::time_point BusyUntil(uint64_t key, Clock::time_point now, bool anyKey = false);
    bool Empty() const { return m_owed.empty(); }
    size_t Count() const { return m_owed.size(); }
    // A new link: nothing of the old one is owed.
    void Clear() { m_owed.clear(); }

private:
    void _Expire(Clock::time_point now);

    struct SOwed
    {
        uint64_t key;
        Clock::time_point until;
    };
    std::vector<SOwed> m_owed;  // in the order they were given up
};
