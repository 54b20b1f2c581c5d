/*
 * Builds the list of reads one editor opening needs and runs it one command at a time. Start fills
 * m_Reads and begins its first command; Step takes the finished command's result and begins the
 * next, until none is left. The clock's last key and both banks' zones land in members that the
 * keys window reads once the run is done. m_Done counts the reads whose results have been taken
 * and feeds the progress bar.
 */
#include "KeyEditorReads.h"

#include "ControllerCaps.h"

#include <algorithm>

namespace {

// Zones per bank; the exit bank's start at this index of the 14-entry table.
constexpr std::size_t kZonesPerBank = 7;

}  // namespace

bvt::CAsyncCommand CKeyEditorReads::Start(bool newKey, std::uint32_t ctrFlags)
{
    // Everything from an earlier run, given up or not, is dropped, so each start begins at the
    // first read.
    m_Reads.clear();
    m_Done = 0;
    m_Running = false;
    if (newKey)
        m_Reads.push_back(ERead::Clock);
    if (!m_TimeZonesRead)
    {
        m_Reads.push_back(ERead::EntryZones);
        // The exit bank's zones are read only when ctrcap::Has accepts this pair of flags for the
        // controller.
        if (ctrcap::Has(ctrFlags, BVT_CTR_FLAG_EXIT_BANK | BVT_CTR_FLAG_BANK1_ZONES_IN_0))
            m_Reads.push_back(ERead::ExitZones);
    }
    // Nothing to read: no command, and the run is not marked running.
    if (m_Reads.empty())
        return {};
    bvt::CAsyncCommand first = _Begin();
    m_Running = true;
    return first;
}

bvt::CAsyncCommand CKeyEditorReads::_Begin() const
{
    void* command = nullptr;
    switch (m_Reads[m_Done])
    {
    case ERead::Clock: bvt::BVTCheck(bvt_controller_begin_read_rtc_params(m_Controller, &command)); break;
    case ERead::EntryZones:
    case ERead::ExitZones:
    {
        // Bank 1 is the exit bank and bank 0 the entry bank; each read asks for zones 0-6.
        const std::uint8_t bank = m_Reads[m_Done] == ERead::ExitZones ? 1 : 0;
        bvt::BVTCheck(bvt_controller_begin_read_time_zones(m_Controller, bank, 0, kZonesPerBank, &command));
        break;
    }
    }
    return bvt::CAsyncCommand(command);
}

bvt::CAsyncCommand CKeyEditorReads::Step(const bvt::CAsyncCommand& finished)
{
    if (!m_Running)
        return {};
    try
    {
        bvt::BVTCheckEnded(finished);
        _Take(finished);
        // m_Done moves on only after _Take has succeeded, so the bar counts only results actually
        // taken.
        if (++m_Done < m_Reads.size())
            return _Begin();
    }
    catch (...)
    {
        // The zones of a bank read before the failure are kept, but count
        // as read only with every bank's: the next start reads them again.
        m_Running = false;
        throw;
    }
    m_Running = false;
    // Zones count as read only after a run that contained zone reads has ended without a failure.
    if (std::find(m_Reads.begin(), m_Reads.end(), ERead::EntryZones) != m_Reads.end())
        m_TimeZonesRead = true;
    return {};
}

void CKeyEditorReads::_Take(const bvt::CAsyncCommand& finished)
{
    const ERead read = m_Reads[m_Done];
    if (read == ERead::Clock)
    {
        bvt_rtc_params rtc{};
        bvt::BVTCheck(bvt_controller_end_read_rtc_params(finished, &rtc));
        m_LastKey = rtc.last_key;
        return;
    }
    const bvt_time_zone* zones = nullptr;
    std::size_t count = 0;
    bvt::BVTCheck(bvt_controller_end_read_time_zones(finished, &zones, &count));
    // The exit bank goes into entries 7-13; fewer than 7 zones returned leave the rest of that
    // bank as it was.
    bvt_time_zone* into = m_TimeZones + (read == ERead::ExitZones ? kZonesPerBank : 0);
    std::copy_n(zones, std::min(count, kZonesPerBank), into);
}

void CKeyEditorReads::Progress(unsigned long& current, unsigned long& total) const
{
    current = m_Done;
    total = m_Reads.size();
}
