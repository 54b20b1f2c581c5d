// The flat event decoding functions: handle lookup, then the handle's decoder.

#include "bvtolva.h"
#include "controller/CBVTController.h"
#include "core/CBVTApp.h"
#include "core/OnHandle.h"

extern "C" BVT_API bvt_status bvt_controller_decode_event_type(bvt_handle h, const uint64_t* event,
                                                               bvt_event_format* format, bvt_event_type* type)
{
    // Decoding still needs a controller handle: the event is decoded by that controller's
    // DecodeCtrEventType member, which reports a format and a type through out-pointers.
    return OnHandle(CBVTApp::GetControllerByHandle(h),
                    [&](CBVTController& ctr) { return ctr.DecodeCtrEventType(event, format, type); });
}

extern "C" BVT_API bvt_status bvt_controller_decode_passage_event(bvt_handle h, const uint64_t* event,
                                                                  bvt_controller_time* time, bvt_direction* direction,
                                                                  uint8_t* bank, int64_t* cell)
{
    // event points to one uint64_t, the unit that bvt_controller_read_events returns. The output
    // includes a signed int64_t cell alongside time, direction and bank.
    return OnHandle(CBVTApp::GetControllerByHandle(h),
                    [&](CBVTController& ctr) { return ctr.DecodePassageEvent(event, time, direction, bank, cell); });
}

extern "C" BVT_API bvt_status bvt_controller_decode_time_event(bvt_handle h, const uint64_t* event,
                                                               bvt_controller_time* time)
{
    // Calls DecodeDateTimeEvent, so this export and the member have different names. Only a time
    // is produced.
    return OnHandle(CBVTApp::GetControllerByHandle(h),
                    [&](CBVTController& ctr) { return ctr.DecodeDateTimeEvent(event, time); });
}

extern "C" BVT_API bvt_status bvt_controller_decode_controller_mode_event(bvt_handle h, const uint64_t* event,
                                                                          bvt_controller_time* time,
                                                                          bvt_controller_mode* mode, uint8_t* flags,
                                                                          uint8_t* trigger)
{
    // Mode events yield a time, a mode, a flags byte and a trigger byte, each through its own
    // out-pointer.
    return OnHandle(CBVTApp::GetControllerByHandle(h),
                    [&](CBVTController& ctr) { return ctr.DecodeCtrModeEvent(event, time, mode, flags, trigger); });
}

extern "C" BVT_API bvt_status bvt_controller_decode_state_event(bvt_handle h, const uint64_t* event,
                                                                bvt_controller_time* time, uint8_t* flags,
                                                                uint8_t* trigger)
{
    // State events yield the same fields as mode events except the mode itself.
    return OnHandle(CBVTApp::GetControllerByHandle(h),
                    [&](CBVTController& ctr) { return ctr.DecodeStateEvent(event, time, flags, trigger); });
}

extern "C" BVT_API bvt_status bvt_controller_decode_key_number(bvt_handle h, const uint64_t* event,
                                                               bvt_key_number* number)
{
    // Calls DecodeKeyNumberEvent, which writes a bvt_key_number through number.
    return OnHandle(CBVTApp::GetControllerByHandle(h),
                    [&](CBVTController& ctr) { return ctr.DecodeKeyNumberEvent(event, number); });
}
