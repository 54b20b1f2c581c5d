#include "link/CExchange.h"

#include <algorithm>

#include "bvtolva.h"

bool CExchange::MayBeAnsweredBy(const SReplyMark& seen) const
{
    switch (m_kind)
    {
    case Kind::Matched: return CCvtProto::MayAnswer(m_awaited, seen);
    case Kind::Identification: return seen.key == kIdentification;
    case Kind::AnyReply:
    case Kind::Exclusive: return seen.key != kIdentification;
    case Kind::Unawaited: return false;
    }
    return false;
}

bool CExchange::CouldPassFor(const CExchange& other) const
{
    switch (other.m_kind)
    {
    case Kind::Unawaited: return false;
    case Kind::AnyReply:
    case Kind::Exclusive: return true;
    case Kind::Identification: return m_kind == Kind::Identification;
    case Kind::Matched: break;
    }
    // A late reply of a request that any reply answered may be anything.
    if (m_kind == Kind::AnyReply || m_kind == Kind::Exclusive)
        return true;
    if (m_kind != Kind::Matched)
        return false;
    // Replies of one key differ only by their length: a read of another
    // length cannot take this one's reply for its own. (A refusal has no
    // length: the oldest exchange it may answer takes it, and the one that
    // waits asks again.) An Advanced error line names nobody: the same.
    const SReplyMark& a = m_awaited;
    const SReplyMark& b = other.m_awaited;
    return a.format == b.format && a.key == b.key && (a.length < 0 || b.length < 0 || a.length == b.length);
}

std::vector<CExchange::Clock::time_point> CExchange::OwedSends() const
{
    if (m_kind == Kind::Unawaited || m_answered >= m_sends.size())
        return {};
    return std::vector<Clock::time_point>(m_sends.begin() + static_cast<std::ptrdiff_t>(m_answered), m_sends.end());
}

CExchange::Clock::time_point CExchange::OwedUntil(Clock::time_point sentAt) const
{
    const uint64_t ms = m_timeout == BVT_NO_LIMIT ? kUnlimitedReplyWait : uint64_t{m_timeout} * kReplyTimeouts;
    return sentAt + std::chrono::milliseconds(ms);
}

CExchange::Clock::time_point CExchange::KeptUntil(Clock::time_point sentAt) const
{
    const Clock::time_point owed = OwedUntil(sentAt);
    return owed + (owed - sentAt);
}

bool CExchange::AnswerSettles(const CExchange& other) const
{
    const SReplyMark& a = m_awaited;
    const SReplyMark& b = other.m_awaited;
    return m_kind == Kind::Matched && other.m_kind == Kind::Matched && a.channel >= 0 && a.format == b.format &&
           a.channel == b.channel && (a.key >> 16) == (b.key >> 16);
}
