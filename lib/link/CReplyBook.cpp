#include "link/CReplyBook.h"

#include <algorithm>

#include "bvtolva.h"
#include "link/codecs/CCvtProto.h"

CReplyBook::Clock::time_point CReplyBook::OwedUntil(Clock::time_point sentAt, uint32_t timeout)
{
    const uint64_t ms = timeout == BVT_NO_LIMIT ? kUnlimitedReplyWait : uint64_t{timeout} * kLateReplyTimeouts;
    return sentAt + std::chrono::milliseconds(ms);
}

void CReplyBook::Owe(uint64_t key, Clock::time_point sentAt, uint32_t timeout)
{
    if (m_owed.size() >= kKept)
        m_owed.erase(m_owed.begin());
    m_owed.push_back({key, OwedUntil(sentAt, timeout)});
}

void CReplyBook::_Expire(Clock::time_point now)
{
    std::erase_if(m_owed, [now](const SOwed& o) { return o.until <= now; });
}

CReplyBook::Verdict CReplyBook::Classify(uint64_t replyKey, bool awaited, Clock::time_point now)
{
    if (!awaited)
        return Settle(replyKey, now);
    // A keyed reply the request awaits is its own: no request is sent while a
    // reply of its key is owed. A reply that names no request may be an
    // exchange's given up before.
    if (replyKey == CCvtProto::kUnkeyed)
    {
        _Expire(now);
        if (!m_owed.empty())
        {
            m_owed.erase(m_owed.begin());
            return Verdict::Late;
        }
    }
    return Verdict::Own;
}

CReplyBook::Verdict CReplyBook::Settle(uint64_t replyKey, Clock::time_point now)
{
    _Expire(now);
    auto it = replyKey == CCvtProto::kUnkeyed ? m_owed.begin()
                                              : std::find_if(m_owed.begin(), m_owed.end(),
                                                             [replyKey](const SOwed& o) { return o.key == replyKey; });
    if (it == m_owed.end())
        return Verdict::Stray;
    m_owed.erase(it);
    return Verdict::Late;
}

CReplyBook::Clock::time_point CReplyBook::BusyUntil(uint64_t key, Clock::time_point now, bool anyKey)
{
    _Expire(now);
    Clock::time_point until = now;
    for (const SOwed& o : m_owed)
    {
        if (anyKey || o.key == key)
            until = std::max(until, o.until);
    }
    return until;
}
