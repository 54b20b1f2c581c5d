#include "link/CReplyBook.h"

#include <algorithm>

#include "bvtolva.h"

uint64_t CReplyBook::NewExchange()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ++m_nExchanges;
}

void CReplyBook::Sent(uint64_t exchange, const CExchange& ex, Clock::time_point at, SOwner owner)
{
    const uint32_t timeout = ex.Timeout();
    const uint64_t ms = timeout == BVT_NO_LIMIT
                            ? kUnlimitedBoundMs
                            : std::min<uint64_t>(uint64_t{timeout} * kBoundTimeouts, BVT_NO_LIMIT - 1);
    std::lock_guard<std::mutex> lock(m_mutex);
    // No count bounds the book: each send goes at its own bound, and one
    // forgotten earlier would let a request take its reply for its own.
    m_sends.push_back({exchange, ex.GetKind(), ex.Awaited(), at, at + std::chrono::milliseconds(ms), owner, false});
}

void CReplyBook::_Expire(Clock::time_point now)
{
    std::erase_if(m_sends, [now](const SSend& s) { return s.until <= now; });
}

bool CReplyBook::_SameOrder(const SSend& a, const SSend& b)
{
    if (a.kind != b.kind || a.awaited.format != b.awaited.format)
        return false;
    if (a.kind == CExchange::Kind::Identification || a.awaited.format == CCvtProto::kFormatAdvanced)
        return true;
    return a.awaited.channel == b.awaited.channel && (a.awaited.key >> 16) == (b.awaited.key >> 16);
}

CReplyBook::STaken CReplyBook::Take(const SReplyMark& seen, uint64_t waiting, Clock::time_point since)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    _Expire(since);
    STaken taken;
    auto candidate = [&seen](const SSend& s) { return !s.settled && CExchange::MayAnswer(s.kind, s.awaited, seen); };
    const auto it = std::find_if(m_sends.begin(), m_sends.end(), candidate);
    if (it == m_sends.end())
        return taken;
    const SSend send = *it;
    // A garbled frame or a reply's cut start may be junk that only looks
    // like the start of a reply: the send's real reply may still come, so
    // it takes nothing from the book (an attempt it answered is sent again
    // all the same, and a send that really got it stays owed to its bound).
    if (!seen.garbled)
        m_sends.erase(it);
    taken.owner = send.owner;
    taken.sentAt = send.at;
    taken.whose = send.exchange == waiting && waiting != 0 ? Whose::Own : Whose::GivenUp;
    if (taken.whose == Whose::GivenUp && waiting != 0)
        taken.ambiguous = std::any_of(m_sends.begin(), m_sends.end(),
                                      [&](const SSend& s) { return s.exchange == waiting && candidate(s); });
    // A whole reply: what its controller was asked before gets no reply any
    // more. A garbled one may show the wrong controller: it settles nothing.
    if (!seen.garbled)
    {
        for (SSend& s : m_sends)
        {
            if (s.at >= send.at || !_SameOrder(s, send))
                continue;
            s.settled = true;
        }
        // A settled send holds nothing back, except an Advanced number.
        std::erase_if(m_sends, [](const SSend& s) {
            return s.settled && (s.kind != CExchange::Kind::Matched || s.awaited.format != CCvtProto::kFormatAdvanced);
        });
    }
    return taken;
}

CReplyBook::Clock::time_point CReplyBook::OwedUntil(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Clock::time_point until = now;
    for (const SSend& s : m_sends)
        if (!s.settled)
            until = std::max(until, s.until);
    return until;
}

CReplyBook::Clock::time_point CReplyBook::OwedUntil(Clock::time_point now, uint32_t ctrId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Clock::time_point until = now;
    for (const SSend& s : m_sends)
        if (!s.settled && s.owner.ctrId == ctrId)
            until = std::max(until, s.until);
    return until;
}

bool CReplyBook::HoldsKey(int format, uint64_t key, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(m_sends.begin(), m_sends.end(), [&](const SSend& s) {
        return s.until > now && s.kind == CExchange::Kind::Matched && s.awaited.format == format &&
               s.awaited.key == key;
    });
}

CReplyBook::Clock::time_point CReplyBook::FirstKeyFree(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Clock::time_point first = Clock::time_point::max();
    for (const SSend& s : m_sends)
        if (s.until > now)
            first = std::min(first, s.until);
    return first == Clock::time_point::max() ? now : first;
}

bool CReplyBook::OwesIdentification(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(m_sends.begin(), m_sends.end(), [now](const SSend& s) {
        return s.until > now && !s.settled && s.kind == CExchange::Kind::Identification;
    });
}

void CReplyBook::Forget(Clock::time_point since)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    _Expire(since);
}

bool CReplyBook::Empty()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sends.empty();
}

size_t CReplyBook::Count()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sends.size();
}
