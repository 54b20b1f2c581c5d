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
    // No count bounds the book: each entry goes at its own time, and an
    // entry forgotten earlier would let a request take that reply for its own.
    const Clock::time_point until = OwedUntil(sentAt, timeout);
    m_owed.push_back({key, until, until + (until - sentAt)});
}

void CReplyBook::_Expire(Clock::time_point now)
{
    std::erase_if(m_owed, [now](const SOwed& o) { return o.keptUntil <= now; });
}

CReplyBook::Verdict CReplyBook::Classify(uint64_t replyKey, bool awaited, Clock::time_point now)
{
    // A reply the request awaits is its own: no request goes out while a
    // reply of its key is owed. A line that names no request is the
    // converter's answer to the one on the line.
    if (awaited)
        return Verdict::Own;
    return Settle(replyKey, now);
}

CReplyBook::Verdict CReplyBook::Settle(uint64_t replyKey, Clock::time_point now)
{
    _Expire(now);
    // The exchange of that key given up longest ago, past its bound or not:
    // one controller answers in order. A line that names no request answers
    // the exchange given up longest ago (but never stands for the
    // identification text, which is no line).
    auto it =
        replyKey == CCvtProto::kUnkeyed
            ? std::find_if(m_owed.begin(), m_owed.end(), [](const SOwed& o) { return o.key != kIdentification; })
            : std::find_if(m_owed.begin(), m_owed.end(), [replyKey](const SOwed& o) { return o.key == replyKey; });
    if (it == m_owed.end())
        return Verdict::Stray;
    m_owed.erase(it);
    return Verdict::Late;
}

CReplyBook::Clock::time_point CReplyBook::BusyUntil(uint64_t key, Clock::time_point now, bool anyReply)
{
    _Expire(now);
    Clock::time_point until = now;
    // Past its bound an exchange holds nothing back: its until has passed.
    for (const SOwed& o : m_owed)
    {
        if (anyReply || o.key == key)
            until = std::max(until, o.until);
    }
    return until;
}
