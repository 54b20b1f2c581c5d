#include "link/CReplyBook.h"

#include <algorithm>

void CReplyBook::Keep(const CExchange& ex)
{
    // No count bounds the book: each entry goes at its own time, and an
    // entry forgotten earlier would let a request take that reply for its own.
    std::vector<Clock::time_point> sends = ex.OwedSends();
    if (!sends.empty())
        m_entries.push_back({ex, std::move(sends)});
}

void CReplyBook::_Expire(Clock::time_point now)
{
    for (SEntry& e : m_entries)
        std::erase_if(e.sends, [&](Clock::time_point sent) { return e.exchange.KeptUntil(sent) <= now; });
    std::erase_if(m_entries, [](const SEntry& e) { return e.sends.empty(); });
}

CReplyBook::Verdict CReplyBook::Classify(const SReplyMark& seen, const CExchange* waiting, Clock::time_point now,
                                         bool* claimed)
{
    _Expire(now);
    if (claimed)
        *claimed = false;
    // The exchange given up longest ago that the reply may answer takes it,
    // past its bound or not: one controller answers in order, and a request
    // goes on the line only while no reply that could pass for its own is
    // owed, so what such an exchange may take is its own or nobody's.
    // A reply's cut start shows no length: it may be the reply of any read
    // of its key that is owed, and the oldest one it may be is the one that
    // answers first. (It never counts as the waiting read's answer: that one
    // stays owed.)
    SReplyMark relaxed = seen;
    if (seen.garbled && seen.length < 0)
        relaxed.refused = true;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
    {
        if (!it->exchange.MayBeAnsweredBy(relaxed))
            continue;
        if (claimed && waiting)
            *claimed = waiting->MayBeAnsweredBy(seen);
        const CExchange answered = it->exchange;
        it->sends.erase(it->sends.begin());
        if (it->sends.empty())
            m_entries.erase(it);
        if (!seen.garbled)
            _SettleOlder(answered);
        return Verdict::Late;
    }
    if (waiting && waiting->MayBeAnsweredBy(seen))
    {
        if (!seen.garbled)
            _SettleOlder(*waiting);
        return Verdict::Own;
    }
    return Verdict::Stray;
}

void CReplyBook::_SettleOlder(const CExchange& answered)
{
    // One controller answers in order: what it was asked before the
    // exchange it has just answered gets no reply any more.
    const Clock::time_point first = answered.FirstSend();
    for (SEntry& e : m_entries)
    {
        if (answered.AnswerSettles(e.exchange))
            std::erase_if(e.sends, [first](Clock::time_point sent) { return sent < first; });
    }
    std::erase_if(m_entries, [](const SEntry& e) { return e.sends.empty(); });
}

CReplyBook::Clock::time_point CReplyBook::BusyUntil(const CExchange& request, Clock::time_point now)
{
    _Expire(now);
    Clock::time_point until = now;
    const bool exclusive = request.GetKind() == CExchange::Kind::Exclusive;
    for (const SEntry& e : m_entries)
    {
        if (!e.exchange.CouldPassFor(request))
            continue;
        // Past its bound an exchange holds nothing back (its owed bound has
        // passed), except from a request that owns the line.
        for (Clock::time_point sent : e.sends)
            until = std::max(until, exclusive ? e.exchange.KeptUntil(sent) : e.exchange.OwedUntil(sent));
    }
    return until;
}

CReplyBook::Use CReplyBook::KeyUse(int format, uint64_t key, Clock::time_point now)
{
    _Expire(now);
    Use use = Use::Free;
    for (const SEntry& e : m_entries)
    {
        const SReplyMark& m = e.exchange.Awaited();
        if (e.exchange.GetKind() != CExchange::Kind::Matched || m.format != format || m.key != key)
            continue;
        for (Clock::time_point sent : e.sends)
        {
            if (e.exchange.OwedUntil(sent) > now)
                return Use::Owed;
            use = Use::Kept;
        }
    }
    return use;
}

bool CReplyBook::OwesIdentification(Clock::time_point now)
{
    _Expire(now);
    for (const SEntry& e : m_entries)
    {
        if (e.exchange.GetKind() != CExchange::Kind::Identification)
            continue;
        for (Clock::time_point sent : e.sends)
            if (e.exchange.OwedUntil(sent) > now)
                return true;
    }
    return false;
}

size_t CReplyBook::Count() const
{
    size_t n = 0;
    for (const SEntry& e : m_entries)
        n += e.sends.size();
    return n;
}
