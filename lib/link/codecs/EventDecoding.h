#pragma once

#include <cstdint>

#include "bvtolva.h"

// Decoding of one 8-byte event record as the controller stores it in its
// event ring: b0 the event code, b1-b2 event data, b3-b7 month, day, hour,
// minute and second in BCD (a key-number event uses b2-b7 for the number).
// Pure functions over the record's bytes; the capability flags of the
// controller (bvt_controller_info::flags) are passed in where they matter.
// Events carry no year and no day of week: those fields of a time are left
// as the caller set them.

inline constexpr unsigned kEventSize = 8;

// The event's type; its decoding format goes to *format when given.
bvt_event_type DecodeEventType(const uint8_t* event, bvt_event_format* format);

// Month, day, hour, minute and second from b3-b7.
void DecodeEventTime(const uint8_t* event, bvt_controller_time& time);

struct SPassageEvent
{
    bvt_direction direction;
    uint8_t bank;
    int64_t cell;  // -1 when the key address is not a key cell
};
SPassageEvent DecodePassage(const uint8_t* event, uint32_t ctrFlags);

// Controller mode switched: mode from the low two bits of b1.
bvt_controller_mode DecodeEventCtrMode(const uint8_t* event);

// The key number of a key-number event (code 85).
void DecodeEventKeyNumber(const uint8_t* event, uint32_t ctrFlags, bvt_key_number& number);
