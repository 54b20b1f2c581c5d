// What the events window and the event monitor work out without widgets: a
// row's values decoded from one raw event (through the library's decoders),
// the texts of the columns, the year an event without one belongs to, and the
// ring arithmetic of both windows' reads.
#pragma once

#include "MyKeyNumber.h"

#include "bvtolva.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// The values of an event row that never change once it is made (the key
// number, which a passage row may learn later, is kept beside them).
struct SEventFields
{
    std::uint64_t m_Index = 0;  // place in the controller's event ring
    std::time_t m_Time = 0;     // local time; 0: no time
    bvt_event_type m_Type = 0;
    bvt_event_format m_Format = 0;
    bvt_direction m_Direction = 0;   // 0 for rows that are no passage
    std::uint8_t m_Flags = 0;        // mode and state events
    std::uint8_t m_Trigger = 0;      // mode and state events
    bvt_controller_mode m_Mode = 0;  // mode events: the mode switched to
    std::uint8_t m_KeyBank = 0;      // passages: 0 entry bank, 1 exit bank
    std::int64_t m_KeyPos = -1;      // passages: the key's cell; -1 none
    bool m_Empty = false;            // a ring slot never written: no event at all
};

// One event as decoded.
struct SDecodedEvent
{
    SEventFields fields;
    MyKeyNumber number;        // empty unless the event carries or names a key
    bool numberKnown = false;  // false: a passage whose key cell is still to be read
};

// Decodes one raw event of ring place `index` with the controller's decoders
// (every status through bvt::BVTCheck: a failure throws). A slot whose eight
// bytes are all 0x00 or all 0xFF was never written: it is an empty row (no
// time, type, direction or key), not an event. `now` is the
// present time, taken once for a batch. A passage that names a key cell at or
// beyond the bank's `keyCapacity` gets no key (known and empty): no read may
// reach past the bank.
SDecodedEvent DecodeEvent(bvt_handle controller, std::uint64_t index, std::uint64_t raw, std::time_t now,
                          std::uint64_t keyCapacity);

// "Событие": "Пусто" for an empty slot, else the event type's name.
std::string EventTypeText(const SEventFields& event);

// A passage row whose key is still to be read from its cell.
bool NeedsKeyRead(const SDecodedEvent& event);

// The local time of an event's month, day, hour, minute and second, in the
// latest year in which that date exists and which does not put it 30 days
// (less a second) or more after `now`: the present year, or the one before
// for a date just ahead of now (the controller keeps no year), or the last
// leap year for 29 February. 0 when the month is 0 (no time) or the date is
// impossible (month 13, 31 April, hour 24, an unreadable BCD byte...): no
// time rather than a wrong one.
std::time_t EventTime(const bvt_controller_time& time, std::time_t now);

// "Дата и время": "%d-%m-%Y %H:%M:%S" in local time, "" for 0.
std::string EventTimeText(std::time_t time);

// "Ключ": "" while the number is not known or there is none.
std::string EventKeyText(const MyKeyNumber& number, bool known, bool emMarine);

// "Детали": the mode and its flags for a mode event, the state words and the
// flags for a state event, the key's cell and bank for a passage naming one.
std::string EventDetailsText(const SEventFields& event);

// The CSS class of the "№" label of the row at `index`: "write_idx" at the
// write pointer, "read_idx" at the read pointer (when the two differ), else
// nullptr. A pointer of -1 marks nothing.
const char* PointerClass(std::uint64_t index, std::int64_t writeIdx, std::int64_t readIdx);

// The filled key number of a passage row from the key record read for it: no
// number when the cell is erased.
MyKeyNumber NumberOfKeyRecord(const bvt_key& key);

// Ring arithmetic. A ring index the library reports is a record of the
// controller's event area, not bounded by the ring: one outside 0..capacity-1
// (or -1, an address off the record grid) names no event.
std::int64_t RingIndexOrNone(std::int64_t index, std::uint64_t capacity);
std::uint64_t NextRingIndex(std::uint64_t index, std::uint64_t capacity);

// A read of `count` events from ring index `first`, across the ring's end.
struct SEventSpan
{
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// The events from the read pointer up to, not including, the write pointer;
// none when either pointer names no event of the ring (or the ring is empty).
std::optional<SEventSpan> NewEventsSpan(std::int64_t readIdx, std::int64_t writeIdx, std::uint64_t capacity);

// The monitor's next read from `next` up to `write` (both ring indexes or
// -1): count 0 when there is nothing to read. A `next` of -1 takes a valid
// `write` as the place to follow from (and reads nothing).
SEventSpan MonitorSpan(std::int64_t& next, std::int64_t write, std::uint64_t capacity);

// The keys one read of passage keys covers from cell `position`: 6 (12 with
// 4-byte cells), never past the bank's end; 0 at or past it.
std::uint64_t KeyWindowCount(std::uint64_t position, std::uint64_t keyCapacity, bool fourByteCells);
