/*
 * Unpacks event records handed in by the caller into typed fields. Each public decoder checks its
 * out pointers, copies the record into SEventBytes so decoding works on bytes in memory order,
 * then calls the shared codec functions. Passage and key-number decoding also need the device
 * object's flags, which CtrFlagsOf reads under the worker's mutex. No command is queued: decoding
 * runs on the caller's thread and only reads the worker's state.
 */
#include <cstring>
#include <mutex>

#include "controller/CBVTController.h"
#include "controller/CController.h"
#include "link/codecs/EventDecoding.h"
#include "link/CConverterThread.h"

namespace {

// The caller's record as bytes in memory order, whatever the host's byte order.
struct SEventBytes
{
    // Copies exactly kEventSize bytes from the caller's pointer; the decoders then index b[] by
    // byte offset.
    explicit SEventBytes(const uint64_t* event) { std::memcpy(b, event, sizeof(b)); }
    uint8_t b[kEventSize];
};

}  // namespace

// The device object's flags are written by the worker under its mutex.
static uint32_t CtrFlagsOf(CBVTController& handle)
{
    CConverterThread* worker = handle.GetWorker();
    // With no worker there is no mutex to lock, so decoding goes on with flags 0.
    if (!worker)
        return 0;
    std::lock_guard<std::mutex> lock(worker->GetMutex());
    // Flags are 0 when the handle has no device object.
    return handle.m_pController ? handle.m_pController->m_nFlags : 0;
}

bvt_status CBVTController::DecodeCtrEventType(const uint64_t* event, bvt_event_format* format, bvt_event_type* type)
{
    // format is passed to DecodeEventType as given, with no null check here.
    if (!event || !type)
        return BVT_E_POINTER;
    const SEventBytes e(event);
    *type = DecodeEventType(e.b, format);
    return BVT_OK;
}

bvt_status CBVTController::DecodePassageEvent(const uint64_t* event, bvt_controller_time* time,
                                              bvt_direction* direction, uint8_t* bank, int64_t* cell)
{
    if (!event || !time || !direction || !bank || !cell)
        return BVT_E_POINTER;
    const SEventBytes e(event);
    // Flags are read at call time, so the passage fields follow the device object's current flags.
    const SPassageEvent p = DecodePassage(e.b, CtrFlagsOf(*this));
    *direction = p.direction;
    *bank = p.bank;
    *cell = p.cell;
    DecodeEventTime(e.b, *time);
    return BVT_OK;
}

bvt_status CBVTController::DecodeDateTimeEvent(const uint64_t* event, bvt_controller_time* time)
{
    if (!event || !time)
        return BVT_E_POINTER;
    DecodeEventTime(SEventBytes(event).b, *time);
    return BVT_OK;
}

bvt_status CBVTController::DecodeCtrModeEvent(const uint64_t* event, bvt_controller_time* time,
                                              bvt_controller_mode* mode, uint8_t* flags, uint8_t* trigger)
{
    if (!event || !time || !mode || !flags || !trigger)
        return BVT_E_POINTER;
    const SEventBytes e(event);
    *mode = DecodeEventCtrMode(e.b);
    *flags = e.b[1];
    *trigger = e.b[2];
    DecodeEventTime(e.b, *time);
    return BVT_OK;
}

bvt_status CBVTController::DecodeStateEvent(const uint64_t* event, bvt_controller_time* time, uint8_t* flags,
                                            uint8_t* trigger)
{
    if (!event || !time || !flags || !trigger)
        return BVT_E_POINTER;
    const SEventBytes e(event);
    *flags = e.b[1];
    *trigger = e.b[2];
    DecodeEventTime(e.b, *time);
    return BVT_OK;
}

bvt_status CBVTController::DecodeKeyNumberEvent(const uint64_t* event, bvt_key_number* number)
{
    if (!event || !number)
        return BVT_E_POINTER;
    DecodeEventKeyNumber(SEventBytes(event).b, CtrFlagsOf(*this), *number);
    return BVT_OK;
}
