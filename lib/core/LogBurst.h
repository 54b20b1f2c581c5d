// A run of like log entries that a device may repeat without end (junk on a
// line, replies nobody asked for) must not flood the log: of a run, the first
// few are logged one by one, the rest are counted and logged as one summary
// entry per many and one when the run ends.
#pragma once

#include <cstdint>

class CLogBurst
{
public:
    CLogBurst(uint32_t loggedAtOnce, uint32_t perSummary) : m_loggedAtOnce(loggedAtOnce), m_perSummary(perSummary) {}

    // One more entry of the run: true when it is to be logged on its own.
    // Otherwise it is counted, and `summarize(count)` logs a summary of the
    // counted ones when perSummary of them are there.
    template <class Summarize>
    bool Add(Summarize summarize)
    {
        if (m_inRun < m_loggedAtOnce)
        {
            ++m_inRun;
            return true;
        }
        if (++m_unlogged == m_perSummary)
            _Flush(summarize);
        return false;
    }

    // The run is over: what was counted and not yet logged is summarized.
    template <class Summarize>
    void End(Summarize summarize)
    {
        if (m_unlogged != 0)
            _Flush(summarize);
        m_inRun = 0;
    }

private:
    template <class Summarize>
    void _Flush(Summarize summarize)
    {
        summarize(m_unlogged);
        m_unlogged = 0;
    }

    const uint32_t m_loggedAtOnce;
    const uint32_t m_perSummary;
    uint32_t m_inRun = 0;
    uint32_t m_unlogged = 0;
};
