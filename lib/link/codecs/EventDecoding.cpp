#include "link/codecs/EventDecoding.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/Utils.h"

namespace {

struct SEventKind
{
    bvt_event_type type;
    bvt_event_format format;
};

// By event code 0-85. Passage codes come in pairs whose bit 0 is the
// direction; codes 10/11 and 21 are refined by their data bytes below.
constexpr unsigned kCodeCount = 86;

constexpr auto kEventKinds = [] {
    std::array<SEventKind, kCodeCount> t{};
    auto pair = [&](unsigned code, bvt_event_type type) {
        t[code] = {type, BVT_EVENT_FORMAT_PASSAGE};
        t[code + 1] = {type, BVT_EVENT_FORMAT_PASSAGE};
    };
    pair(0, BVT_EVENT_BUTTON_OPEN);
    pair(2, BVT_EVENT_KEY_NOT_FOUND);
    pair(4, BVT_EVENT_KEY_OPEN);
    pair(6, BVT_EVENT_KEY_ACCESS);
    pair(8, BVT_EVENT_REMOTE_OPEN);
    pair(10, BVT_EVENT_KEY_DOOR_BLOCK);
    pair(12, BVT_EVENT_DOOR_FORCED);
    pair(14, BVT_EVENT_DOOR_LEFT_OPEN);
    pair(16, BVT_EVENT_PASSAGE);
    t[20] = {BVT_EVENT_RESTART, BVT_EVENT_FORMAT_TIME};
    t[21] = {BVT_EVENT_POWER_LOST, BVT_EVENT_FORMAT_TIME};
    pair(22, BVT_EVENT_BUTTON_BLOCKED);
    pair(26, BVT_EVENT_DOUBLE_PASSAGE);
    pair(28, BVT_EVENT_LOCK_ON);
    pair(30, BVT_EVENT_LOCK_OFF);
    pair(32, BVT_EVENT_DOOR_OPENED);
    pair(34, BVT_EVENT_DOOR_CLOSED);
    t[36] = {BVT_EVENT_POWER_CONTROL, BVT_EVENT_FORMAT_STATE};
    t[37] = {BVT_EVENT_MODE, BVT_EVENT_FORMAT_MODE};
    t[38] = {BVT_EVENT_FIRE, BVT_EVENT_FORMAT_STATE};
    t[39] = {BVT_EVENT_SECURITY, BVT_EVENT_FORMAT_STATE};
    pair(48, BVT_EVENT_AIRLOCK_ENTERED);
    pair(50, BVT_EVENT_AIRLOCK_BUSY);
    pair(52, BVT_EVENT_AIRLOCK_ALLOWED);
    pair(54, BVT_EVENT_ANTIPASSBACK);
    t[64] = {BVT_EVENT_HOTEL_MODE, BVT_EVENT_FORMAT_STATE};
    t[65] = {BVT_EVENT_HOTEL_CARD, BVT_EVENT_FORMAT_STATE};
    t[85] = {BVT_EVENT_KEY_NUMBER, BVT_EVENT_FORMAT_KEY_NUMBER};
    return t;
}();

// No validation: a garbled byte gives a garbled number, never a failure.
uint8_t FromBcd(uint8_t b)
{
    return static_cast<uint8_t>((b >> 4) * 10 + (b & 0x0F));
}

// First memory address of the key cells; lower key addresses name no key.
constexpr unsigned kFirstKeyAddr = 192;

}  // namespace

bvt_event_type DecodeEventType(const uint8_t* event, bvt_event_format* format)
{
    const uint8_t code = event[0];
    SEventKind kind{BVT_EVENT_UNKNOWN, BVT_EVENT_FORMAT_UNKNOWN};
    if (code < kCodeCount)
        kind = kEventKinds[code];
    // A blocked door opened without a key reads as the button's attempt.
    if (kind.type == BVT_EVENT_KEY_DOOR_BLOCK && event[1] == 0 && event[2] == 0)
        kind.type = BVT_EVENT_BUTTON_DOOR_BLOCK;
    // Code 21 is the supply event: b1 tells whether it came back.
    if (kind.type == BVT_EVENT_POWER_LOST && event[1] != 0)
        kind.type = BVT_EVENT_POWER_RESTORED;
    if (format)
        *format = kind.format;
    return kind.type;
}

void DecodeEventTime(const uint8_t* event, bvt_controller_time& time)
{
    time.month = FromBcd(event[3]);
    time.day = FromBcd(event[4]);
    time.hour = FromBcd(event[5]);
    time.minute = FromBcd(event[6]);
    time.second = FromBcd(event[7]);
}

SPassageEvent DecodePassage(const uint8_t* event, uint32_t ctrFlags)
{
    SPassageEvent r{};
    const bool exit = (event[0] & 1) != 0;
    r.direction = exit ? BVT_DIRECTION_EXIT : BVT_DIRECTION_ENTRY;
    unsigned address = static_cast<unsigned>(event[1]) << 8 | event[2];
    if (address < kFirstKeyAddr)
    {
        r.bank = 0;
        r.cell = -1;
        return r;
    }
    if (ctrFlags & BVT_CTR_FLAG_BANK_IN_EVENTS)
    {
        r.bank = static_cast<uint8_t>(address & 1);
        address &= ~1u;
    }
    else
        r.bank = exit ? 1 : 0;
    const unsigned shift = (ctrFlags & BVT_CTR_FLAG_SHORT_KEYS) ? 2 : 3;
    r.cell = static_cast<int64_t>((address - kFirstKeyAddr) >> shift);
    return r;
}

bvt_controller_mode DecodeEventCtrMode(const uint8_t* event)
{
    return (event[1] & 3) + 1;
}

void DecodeEventKeyNumber(const uint8_t* event, uint32_t ctrFlags, bvt_key_number& number)
{
    // A record never written (erased ring memory) carries no number.
    if (std::all_of(event, event + kEventSize, [](uint8_t b) { return b == 0x55; }))
    {
        std::memset(&number, 0, sizeof(number));
        return;
    }
    if (ctrFlags & BVT_CTR_FLAG_EM_MARINE)
    {
        std::memset(&number, 0, sizeof(number));
        for (unsigned i = 0; i < 6; ++i)
            number.bytes[i] = event[7 - i];
        return;
    }
    SetKeyNumber(number, event + 2, 6);
}
