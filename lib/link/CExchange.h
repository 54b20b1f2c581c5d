// One request's life on a converter line, from the gate to the bound of the
// replies it may still draw. The converter worker makes one for every request
// it sends (a controller request, the converter's identification, a range
// probe, a firmware block, a line probe), passes it through its one gate and
// puts its bytes on the line through it; when it ends with replies still owed
// the book of exchanges given up (link/CReplyBook.h) keeps it until its bound.
//
// Its state:
//
//   at the gate -> on the line -> ended: answered, given up (owed), cancelled
//                                         |
//                      kept by the book: owed until each unanswered send plus
//                      kReplyTimeouts time-outs, then kept as long again
//                      (past its bound), then forgotten
//
// Each question the worker asks about a request is one member here: whose a
// reply is (MayBeAnsweredBy), whether a garbled frame answered it (the same,
// for a garbled mark), whether a reply owed to it could pass for another
// request's (CouldPassFor), whether a cancel ends it now (EndsAtCancel), and
// what it still owes (OwedSends). Being pure (no port, thread or clock of its
// own), it is tested with a scripted line and clock (tests/link).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/codecs/CCvtProto.h"

class CExchange
{
public:
    using Clock = std::chrono::steady_clock;
    using SReplyMark = CCvtProto::SReplyMark;

    // How long after its send a reply is still owed, in time-outs of its
    // request; an exchange without a time-out owes its reply this long.
    static constexpr uint32_t kReplyTimeouts = 3;
    static constexpr uint32_t kUnlimitedReplyWait = 10000;
    // The key of the converter's identification reply (no frame of any format).
    static constexpr uint64_t kIdentification = ~uint64_t{0} - 1;

    enum class Kind
    {
        // A controller request: its replies are paired by their mark.
        Matched,
        // Any reply or byte answers it (a range probe): it goes only while no
        // reply at all is owed.
        AnyReply,
        // The same, and it owns the line (converter firmware, whose frames any
        // late reply could pass for): it goes only once nothing is owed or
        // kept past its bound either.
        Exclusive,
        // The converter's identification: text, not a frame.
        Identification,
        // Bytes whose answer nobody awaits (a line probe, a mode switch, a
        // firmware block the other side answers with its next request): they
        // wait for nothing, and owe nothing after they went.
        Unawaited,
    };
    enum class State
    {
        AtGate,
        OnLine,
        Ended,
    };

    CExchange(Kind kind, const SReplyMark& awaited, uint32_t timeout, bool whole = false)
        : m_kind(kind), m_awaited(awaited), m_timeout(timeout), m_whole(whole)
    {
        if (kind == Kind::Identification)
            m_awaited.key = kIdentification;
    }

    Kind GetKind() const { return m_kind; }
    State GetState() const { return m_state; }
    const SReplyMark& Awaited() const { return m_awaited; }
    uint32_t Timeout() const { return m_timeout; }
    bool IsWhole() const { return m_whole; }
    // A request renumbered at the gate awaits its reply under its new key.
    void Rekey(uint64_t key) { m_awaited.key = key; }

    // Whose reply: whether a reply (or a garbled frame, or a reply's cut
    // start) that shows `seen` may answer this exchange.
    bool MayBeAnsweredBy(const SReplyMark& seen) const;
    // Whether a reply this exchange still owes could pass for the reply of
    // `other`, which would go on the line now.
    bool CouldPassFor(const CExchange& other) const;

    // Its life on the line.
    void PassedGate() { m_state = State::OnLine; }
    void Sent(Clock::time_point at) { m_sends.push_back(at); }
    // A reply taken, or an attempt answered garbled: one send owes nothing.
    void Answered() { ++m_answered; }
    void End() { m_state = State::Ended; }
    size_t Sends() const { return m_sends.size(); }
    Clock::time_point FirstSend() const { return m_sends.empty() ? Clock::time_point::max() : m_sends.front(); }
    // Whether a reply to this exchange shows that `other`, sent before it to
    // the same controller, will get no reply any more: one controller answers
    // in order. Only where a reply names its controller (Normal, Pelso: the
    // channel and the address).
    bool AnswerSettles(const CExchange& other) const;

    // "Cancel seen": whether a cancel of its command ends it now. Nothing of
    // it has gone out at the gate, and a read on the line is given up; a
    // piece written to a controller (whole) is waited for on the line, so
    // that what the controller got is known. No attempt goes out after a
    // cancel either way (the worker asks this before every one).
    bool EndsAtCancel() const { return m_state != State::OnLine || !m_whole; }

    // The sends that still owe a reply: one for each send beyond those
    // answered, the latest ones (a reply taken may be an earlier attempt's).
    std::vector<Clock::time_point> OwedSends() const;
    // Until when the reply of a send is owed, and until when it is kept past
    // that bound (it then still claims the first reply of its kind, but holds
    // nothing back).
    Clock::time_point OwedUntil(Clock::time_point sentAt) const;
    Clock::time_point KeptUntil(Clock::time_point sentAt) const;

private:
    Kind m_kind;
    SReplyMark m_awaited;
    uint32_t m_timeout;
    bool m_whole;
    State m_state = State::AtGate;
    std::vector<Clock::time_point> m_sends;
    size_t m_answered = 0;
};
