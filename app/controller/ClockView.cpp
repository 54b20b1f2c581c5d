#include "ClockView.h"

namespace {

constexpr const char* kUnknownTime = "???";

}  // namespace

std::string ClockText(std::time_t t)
{
    std::tm local{};
    if (!localtime_r(&t, &local))
        return kUnknownTime;
    char text[64];
    // A year beyond four digits still fits; a failure shows as unknown.
    if (std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &local) == 0)
        return kUnknownTime;
    return text;
}

bool ClockOffsetOver(std::int64_t offset)
{
    return offset > kClockTolerance || offset < -kClockTolerance;
}

void CClockDisplay::SetRead(std::int64_t offset)
{
    if (offset == kNoValidClock)
    {
        m_ClockValid = false;
        return;
    }
    m_ClockValid = true;
    m_ClockOffset = offset;
}

void CClockDisplay::SetSynced()
{
    m_ClockValid = true;
    m_ClockOffset = 0;
}

CClockDisplay::SChanges CClockDisplay::Update(std::time_t now, bool force)
{
    SChanges changes;
    if (m_ClockValid)
    {
        // An offset from a controller clock is a few centuries at most; one
        // that would overflow shows as unknown.
        std::time_t t = 0;
        if (__builtin_add_overflow(now, m_ClockOffset, &t))
            t = 0;
        if (t != m_ShownCtrTime || force)
        {
            m_ShownCtrTime = t;
            changes.controllerText = t == 0 ? kUnknownTime : ClockText(t);
        }
    }
    else if (m_ShownCtrTime != 0 || force)
    {
        m_ShownCtrTime = 0;
        changes.controllerText = kUnknownTime;
    }
    if (now != m_ShownPcTime || force)
    {
        m_ShownPcTime = now;
        changes.pcText = ClockText(now);
    }
    // The highlight follows the offset alone: an invalid clock leaves it as
    // the last valid offset set it.
    const bool over = ClockOffsetOver(m_ClockOffset);
    if (over != m_ClockFilled)
    {
        m_ClockFilled = over;
        changes.highlight = over;
    }
    return changes;
}
