// The events window's reads, apart from any widget, every step an
// asynchronous library command: the ring's pointers, then the events of the
// ring (all of it, or those since the read pointer), the read pointer moved
// past the new events once they are shown, then the keys of passage events
// read from the key banks a few cells at a time, one command after the
// other. It knows which command comes next and what a finished one means;
// the window runs the commands under its progress window, which is up from
// the first one on, and keeps the rows, which it reaches through the three
// functions of SRows.
//
//   CEventRingRead read(controller, eventCapacity, keyCapacity, fourByteCells, rows);
//   command = read.BeginPointers(false);          // the whole ring
//   ... when it has finished:
//   read.PointersRead(command);
//   command = read.BeginEvents(0, read.EventCapacity());
//   ... when it has finished:
//   command = read.EventsRead(command, needKeys);  // the read pointer's move, if any
//   ... PointerMoved(command) when it has finished;
//   command = read.BeginKeys();   ... KeysRead(command) until it returns none
//
// Main loop only (or any one thread); it holds no command itself.
#pragma once

#include "BvtBinding.h"

#include <cstdint>
#include <functional>
#include <optional>

class CEventRingRead
{
public:
    enum class EKind
    {
        Nothing,
        Pointers,
        Events,
        MovePointer,
        Keys
    };
    // The key cell a passage event names.
    struct SKeyCell
    {
        std::uint8_t bank = 0;
        std::uint64_t position = 0;
    };
    // The window's rows.
    struct SRows
    {
        // Replaces the rows by `count` raw events (null: none), the first at
        // ring index `first`; true when a passage row waits for its key. A
        // decoding failure is thrown, and the rows made before it stay.
        std::function<bool(std::uint64_t first, const std::uint64_t* events, std::size_t count)> fill;
        // The passage rows waiting for a key in cells [start, start + count)
        // of `bank` take the keys read, `delivered` of them from `start`; a
        // cell the read did not deliver shows no key rather than being asked
        // for again and again.
        std::function<void(std::uint8_t bank, std::uint64_t start, std::uint64_t count, const bvt_key* keys,
                           std::size_t delivered)>
            setKeys;
        // The cell of the first passage row still waiting for its key.
        std::function<std::optional<SKeyCell>()> nextKeyCell;
    };

    CEventRingRead() = default;
    // `controller` is borrowed and must outlive the commands begun.
    CEventRingRead(bvt_handle controller, std::uint64_t eventCapacity, std::uint64_t keyCapacity, bool fourByteCells,
                   SRows rows);

    std::uint64_t EventCapacity() const { return m_EventCapacity; }
    std::uint64_t KeyCapacity() const { return m_KeyCapacity; }
    // The ring's pointers as last read (-1: names no event); the rows are
    // marked by them.
    const std::int64_t& WriteIdx() const { return m_WriteIdx; }
    const std::int64_t& ReadIdx() const { return m_ReadIdx; }
    // What the command begun last reads (Nothing once the reads ended).
    EKind Kind() const { return m_Kind; }
    void Stop() { m_Kind = EKind::Nothing; }

    // Begins reading both pointers of the ring, the first step of a read of
    // the events since the read pointer (`newOnly`) or of the whole ring.
    bvt::CAsyncCommand BeginPointers(bool newOnly);
    bool NewOnly() const { return m_NewOnly; }
    // The pointers read: taken. A failing status is thrown.
    void PointersRead(const bvt::CAsyncCommand& finished);
    // Begins reading `count` events from ring index `first`.
    bvt::CAsyncCommand BeginEvents(std::uint64_t first, std::uint64_t count);
    // Begins reading the keys of the first passage row waiting for one (and
    // of the cells after it); none when no row waits.
    bvt::CAsyncCommand BeginKeys();
    // The events read: the rows replaced (`needKeys`: a passage row waits for
    // its key), then the command returned that moves the read pointer past
    // the new events; none when it stays (the whole ring read, or no new
    // events). A failing status or decoding is thrown (the pointer stays as
    // it was).
    bvt::CAsyncCommand EventsRead(const bvt::CAsyncCommand& finished, bool& needKeys);
    // The read pointer's move ended. A failure is thrown, and the rows are
    // marked by the pointer as it was.
    void PointerMoved(const bvt::CAsyncCommand& finished);
    // The keys read: given to their rows, then the next read of keys begun;
    // none when no row waits any more. Failures are thrown.
    bvt::CAsyncCommand KeysRead(const bvt::CAsyncCommand& finished);

private:
    bvt::CAsyncCommand _BeginKeys(const SKeyCell& cell);

    bvt_handle m_Controller = nullptr;
    std::uint64_t m_EventCapacity = 0;
    std::uint64_t m_KeyCapacity = 0;
    bool m_FourByteCells = false;
    SRows m_Rows;
    EKind m_Kind = EKind::Nothing;
    bool m_NewOnly = false;
    std::int64_t m_WriteIdx = -1;
    std::int64_t m_ReadIdx = -1;
    // The read pointer as read, while its move runs.
    std::int64_t m_ReadIdxBefore = -1;
    std::uint8_t m_KeyBank = 0;
    std::uint64_t m_ReadStart = 0;
    std::uint64_t m_ReadCount = 0;
};
