// Which reply is whose: the one place where the converter worker decides it.
//
// The codec pairs a reply with a request by a mark (link/codecs/CCvtProto.h,
// "pairing of replies"): the controller's address and the command in the
// Normal and Pelso formats (a memory read's reply must also have the length
// asked for), the sequence number in the Advanced format, whose error lines
// name no request at all. The converter's identification text has a key of
// its own: it is no frame of any format. A refusal, a garbled frame and a
// reply's cut start show less (no length; a garbled one only what it shows),
// so one of them may be the reply of several requests.
//
// The book holds every send of a request that awaits a reply of its own, from
// the send until that reply is taken, the send is settled, or its bound: six
// time-outs of its request after it went out. Three rules:
//
//  1. A reply goes to the oldest send it may answer (that is still owed).
//     A controller answers in order, so whichever of those it really
//     answers, the ones before it will get no reply any more: the oldest is
//     either its owner or no reply's.
//     A garbled frame or a reply's cut start goes to the oldest send it may
//     answer too, but takes it from nobody: noise can look like a reply's
//     start, and that send's real reply may still come.
//  2. A whole reply settles every send before the one it went to that its
//     controller owes (Normal and Pelso: the same channel and address; an
//     Advanced converter serves its requests one at a time, so there: every
//     send before it). Those will get no reply any more. An Advanced send
//     settled keeps its sequence number for itself until its bound.
//  3. When a reply the waiting request could have taken went to an older
//     send, the request asks again at once (the worker's SendRequest): the
//     reply may have been its own. Each time, one older send is gone, so a
//     request asks again at most once for every send owed before it.
//
// So no reply is taken for another request's while it comes within the
// bound, and a controller that answers in order again is served at once:
// what it was asked before settles with its first whole reply. A reply that
// comes later than its bound is forgotten: it is taken like any other, and
// so may shift the replies of that key by one (each taken for the next
// request's) until one comes with nothing of that key on its way. No rule
// keeps such sends longer: one kept for a reply that was lost would take the
// first reply of a controller that answers again, and each send asked again
// for it would be owed in turn, for as long as requests of that key come.
// After a command it left unanswered, the holds
// (link/CConverterThreadCommands.cpp) keep a slow controller's late replies
// from meeting new requests.
//
// The life of a request (link/CConverterThreadPortIO.cpp): an exchange
// (link/CExchange.h) passes the gate (_Gate: only a request that any reply
// answers waits there, until nothing is owed; an Advanced request takes a
// sequence number nobody holds), each attempt is booked as it goes out
// (_PutOnLine), and the replies that come are given out here, reply by
// reply, whoever waits (_AwaitOwnReply, _SettleInput). What is not taken is
// dropped and logged in one place, the worker's _DropReply.
//
// The book of a port outlives its worker: the worker of a port opened again
// takes the book of the one before (a reply may still be on the wire).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "link/CExchange.h"

class CReplyBook
{
public:
    using Clock = std::chrono::steady_clock;
    using SReplyMark = CCvtProto::SReplyMark;

    // How long after its send a reply is owed, in time-outs of its request;
    // a send without a time-out owes its reply this long.
    static constexpr uint32_t kBoundTimeouts = 6;
    static constexpr uint32_t kUnlimitedBoundMs = 60000;
    static constexpr uint64_t kIdentification = CExchange::kIdentification;

    // What a send carries besides its mark: the controller whose work sent
    // it (its device object's id, 0 for none) and a tag its sender gives it.
    struct SOwner
    {
        uint32_t ctrId = 0;
        uint32_t tag = 0;
    };

    // A number for a new exchange: unique among the exchanges of every
    // worker this book has served.
    uint64_t NewExchange();
    // One send of exchange `exchange` (kind Matched, Identification or Exclusive).
    void Sent(uint64_t exchange, const CExchange& ex, Clock::time_point at, SOwner owner);

    enum class Whose
    {
        Own,      // the waiting exchange's reply (or its attempt answered garbled)
        GivenUp,  // the reply of a send whose exchange has ended: dropped
        Stray,    // nobody's: dropped
    };
    struct STaken
    {
        Whose whose = Whose::Stray;
        // It went to an older send, but the waiting exchange could have
        // taken it: the reply may have been the waiting one's.
        bool ambiguous = false;
        SOwner owner;
        Clock::time_point sentAt{};
    };
    // A reply (whole, or garbled: seen.garbled) while exchange `waiting`
    // (0: none) waits. `since`: it came no earlier than this (the time the
    // port was last seen with nothing to read), which is when the bounds are
    // judged.
    STaken Take(const SReplyMark& seen, uint64_t waiting, Clock::time_point since);

    // The questions below are asked at `now`; a send past its bound then is
    // not owed any more, but the book forgets it only once no reply that came
    // before its bound can still be in the port's input (Take, or Forget with
    // the time the input was last seen empty).
    //
    // Until when a reply that any request could take for its own may still
    // come: a request any reply answers waits until then. `now` or earlier
    // when nothing is owed.
    Clock::time_point OwedUntil(Clock::time_point now);
    // Until when a reply may still come to a send of the work of controller
    // `ctrId` (its device object's id): `now` or earlier when none is owed.
    Clock::time_point OwedUntil(Clock::time_point now, uint32_t ctrId);
    // Whether a send of this format still holds this key (an Advanced
    // sequence number): until its bound, even once settled.
    bool HoldsKey(int format, uint64_t key, Clock::time_point now);
    // When the first of the keys held frees.
    Clock::time_point FirstKeyFree(Clock::time_point now);
    // Whether an identification reply is owed.
    bool OwesIdentification(Clock::time_point now);
    // Forgets the sends whose bound had passed by `since`.
    void Forget(Clock::time_point since);
    bool Empty();
    size_t Count();

private:
    struct SSend
    {
        uint64_t exchange;
        CExchange::Kind kind;
        SReplyMark awaited;
        Clock::time_point at;
        Clock::time_point until;
        SOwner owner;
        bool settled;  // no reply will come; an Advanced send still holds its number
    };
    void _Expire(Clock::time_point now);
    // Whether b's controller answers in order with a's (see rule 2).
    static bool _SameOrder(const SSend& a, const SSend& b);

    std::mutex m_mutex;          // the port's next worker may start while this one ends
    std::vector<SSend> m_sends;  // in the order they went out
    uint64_t m_nExchanges = 0;
};
