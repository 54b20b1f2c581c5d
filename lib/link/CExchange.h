// One request's life on a converter line: from the gate to its end. The
// converter worker makes one for every request it sends (a controller
// request, the converter's identification, a range probe, a firmware block,
// a line probe), passes it through its one gate and puts its bytes on the
// line through it. Every send of a request that awaits a reply of its own is
// booked (link/CReplyBook.h): the book, not the exchange, keeps what is owed
// after the exchange has ended.
//
//   at the gate -> on the line (attempt by attempt) -> ended
//
// Being pure (no port, thread or clock of its own), it is tested with a
// scripted line and clock (tests/link) and in the engine's simulation
// (tests/engine_sim).
#pragma once

#include <cstdint>

#include "link/codecs/CCvtProto.h"

class CExchange
{
public:
    using SReplyMark = CCvtProto::SReplyMark;

    // The key of the converter's identification reply (no frame of any format).
    static constexpr uint64_t kIdentification = ~uint64_t{0} - 1;

    enum class Kind
    {
        // A controller request: its replies are paired by their mark.
        Matched,
        // Any reply or byte answers it (a range probe): it goes only while no
        // reply at all is owed, and it owes nothing after it.
        AnyReply,
        // The same, for a run of exchanges that owns the line (converter
        // firmware, whose frames any late reply could pass for).
        Exclusive,
        // The converter's identification: text, not a frame.
        Identification,
        // Bytes whose answer nobody awaits (a line probe, a mode switch, a
        // firmware block the other side answers with its next request).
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
    // Its number in the worker's count of exchanges: whose a booked send is.
    uint64_t Id() const { return m_id; }
    void SetId(uint64_t id) { m_id = id; }

    // Whether a reply (or a garbled frame, or a reply's cut start) that shows
    // `seen` may answer this exchange.
    bool MayBeAnsweredBy(const SReplyMark& seen) const { return MayAnswer(m_kind, m_awaited, seen); }
    static bool MayAnswer(Kind kind, const SReplyMark& awaited, const SReplyMark& seen);
    // Whether its sends are booked: a reply of its own is awaited, and may
    // still come after the exchange has ended. (A range probe's replies all
    // come at once and are drained with it.)
    bool IsBooked() const
    {
        return m_booked && (m_kind == Kind::Matched || m_kind == Kind::Identification || m_kind == Kind::Exclusive);
    }
    // Its answer is taken otherwise (the bootloader's next request): nothing is booked.
    void DoNotBook() { m_booked = false; }

    void PassedGate() { m_state = State::OnLine; }
    void End() { m_state = State::Ended; }

    // "Cancel seen": whether a cancel of its command ends it now. Nothing of
    // it has gone out at the gate, and a read on the line is given up; a
    // piece written to a controller (whole) is waited for on the line, so
    // that what the controller got is known. No attempt goes out after a
    // cancel either way (the worker asks this before every one).
    bool EndsAtCancel() const { return m_state != State::OnLine || !m_whole; }

private:
    Kind m_kind;
    SReplyMark m_awaited;
    uint32_t m_timeout;
    bool m_whole;
    bool m_booked = true;
    uint64_t m_id = 0;
    State m_state = State::AtGate;
};
