/*
 * Drives the events window's reads one library command at a time. Each Begin method records in
 * m_Kind which step is in flight, along with the start, count and bank that its end step needs.
 * Each end method checks the finished command, takes its result, and then resets or advances
 * m_Kind. The pointers land in m_WriteIdx and m_ReadIdx, the events go to the window through
 * SRows::fill, and key reads chain through nextKeyCell until no row waits.
 */
#include "EventRingRead.h"

#include "EventRows.h"

CEventRingRead::CEventRingRead(bvt_handle controller, std::uint64_t eventCapacity, std::uint64_t keyCapacity,
                               bool fourByteCells, SRows rows)
    : m_Controller(controller), m_EventCapacity(eventCapacity), m_KeyCapacity(keyCapacity),
      m_FourByteCells(fourByteCells), m_Rows(std::move(rows))
{}

bvt::CAsyncCommand CEventRingRead::BeginPointers(bool newOnly)
{
    // Kept for the caller, which reads NewOnly() after the pointers to choose the span of events.
    m_NewOnly = newOnly;
    m_Kind = EKind::Pointers;
    void* command = nullptr;
    bvt::BVTCheck(bvt_controller_begin_read_rtc_params(m_Controller, &command));
    return bvt::CAsyncCommand(command);
}

void CEventRingRead::PointersRead(const bvt::CAsyncCommand& finished)
{
    // Reset before the checks, so a failing status leaves no step in flight.
    m_Kind = EKind::Nothing;
    bvt::BVTCheckEnded(finished);
    bvt_rtc_params rtc{};
    bvt::BVTCheck(bvt_controller_end_read_rtc_params(finished, &rtc));
    // A pointer outside the ring names no event: it marks no row and starts
    // no read.
    m_WriteIdx = RingIndexOrNone(rtc.event_write_index, m_EventCapacity);
    m_ReadIdx = RingIndexOrNone(rtc.event_read_index, m_EventCapacity);
}

bvt::CAsyncCommand CEventRingRead::BeginEvents(std::uint64_t first, std::uint64_t count)
{
    m_Kind = EKind::Events;
    m_ReadStart = first;
    m_ReadCount = count;
    void* command = nullptr;
    bvt::BVTCheck(bvt_controller_begin_read_events(m_Controller, first, count, &command));
    return bvt::CAsyncCommand(command);
}

bvt::CAsyncCommand CEventRingRead::BeginKeys()
{
    const std::optional<SKeyCell> cell = m_Rows.nextKeyCell();
    if (!cell)
        return {};
    return _BeginKeys(*cell);
}

bvt::CAsyncCommand CEventRingRead::_BeginKeys(const SKeyCell& cell)
{
    m_KeyBank = cell.bank;
    m_ReadStart = cell.position;
    // m_ReadStart and m_ReadCount are kept so that KeysRead can hand setKeys the exact window that
    // was asked for.
    m_ReadCount = KeyWindowCount(m_ReadStart, m_KeyCapacity, m_FourByteCells);
    m_Kind = EKind::Keys;
    void* command = nullptr;
    bvt::BVTCheck(bvt_controller_begin_read_keys(m_Controller, m_KeyBank, m_ReadStart, m_ReadCount, &command));
    return bvt::CAsyncCommand(command);
}

bvt::CAsyncCommand CEventRingRead::EventsRead(const bvt::CAsyncCommand& finished, bool& needKeys)
{
    m_Kind = EKind::Nothing;
    bvt::BVTCheckEnded(finished);
    const std::uint64_t* events = nullptr;
    std::size_t count = 0;
    bvt::BVTCheck(bvt_controller_end_read_events(finished, &events, &count));
    // A read of the whole capacity is the whole ring and leaves the pointer where it is; only a
    // shorter read that brought events moves it.
    const bool newEvents = m_ReadCount != m_EventCapacity && count > 0;
    // The rows are marked by where the read pointer is going: past them.
    const std::int64_t readIdx = m_ReadIdx;
    // The place after the events read, wrapping at the ring's end: capacity 100, start 95 and 10
    // events give 5. A zero capacity gives 0 rather than dividing by it.
    const auto next = static_cast<std::int64_t>(m_EventCapacity ? (m_ReadStart + count) % m_EventCapacity : 0);
    if (newEvents)
        m_ReadIdx = next;
    // Rows first, the read pointer after: no event is marked read that the
    // list does not show (a decoding failure throws before the move).
    try
    {
        needKeys = m_Rows.fill(m_ReadStart, events, count);
        if (!newEvents)
            return {};
        void* command = nullptr;
        bvt::BVTCheck(
            bvt_controller_begin_write_event_read_idx(m_Controller, static_cast<std::size_t>(next), &command));
        // Saved only now, so PointerMoved can restore the index from before the move when the
        // write fails.
        m_ReadIdxBefore = readIdx;
        m_Kind = EKind::MovePointer;
        return bvt::CAsyncCommand(command);
    }
    catch (...)
    {
        m_ReadIdx = readIdx;
        throw;
    }
}

void CEventRingRead::PointerMoved(const bvt::CAsyncCommand& finished)
{
    m_Kind = EKind::Nothing;
    try
    {
        bvt::BVTCheckEnded(finished);
    }
    catch (...)
    {
        m_ReadIdx = m_ReadIdxBefore;
        throw;
    }
}

bvt::CAsyncCommand CEventRingRead::KeysRead(const bvt::CAsyncCommand& finished)
{
    bvt::BVTCheckEnded(finished);
    const bvt_key* keys = nullptr;
    std::size_t count = 0;
    bvt::BVTCheck(bvt_controller_end_read_keys(finished, &keys, &count));
    // With null keys, delivered is 0, so setKeys still settles the rows in this window without
    // reading through the null pointer.
    m_Rows.setKeys(m_KeyBank, m_ReadStart, m_ReadCount, keys, keys ? count : 0);
    const std::optional<SKeyCell> next = m_Rows.nextKeyCell();
    if (!next)
    {
        m_Kind = EKind::Nothing;
        return {};
    }
    return _BeginKeys(*next);
}
