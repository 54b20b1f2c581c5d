// Event records as a controller's event ring holds them: any 8 bytes, with
// any capability flags of the controller.
#include <cstring>

#include "FuzzSupport.h"
#include "link/codecs/EventDecoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kEventSize + 4)
        return 0;
    uint8_t event[kEventSize];
    std::memcpy(event, data, kEventSize);
    uint32_t flags = 0;
    std::memcpy(&flags, data + kEventSize, 4);

    bvt_event_format format = -1;
    const bvt_event_type type = DecodeEventType(event, &format);
    FUZZ_CHECK(type >= 0);
    (void)DecodeEventType(event, nullptr);
    bvt_controller_time time{};
    time.year = 2024;
    DecodeEventTime(event, time);
    FUZZ_CHECK(time.year == 2024);  // an event carries no year
    const SPassageEvent passage = DecodePassage(event, flags);
    FUZZ_CHECK(passage.bank <= 1);
    FUZZ_CHECK(passage.cell >= -1);
    const bvt_controller_mode mode = DecodeEventCtrMode(event);
    FUZZ_CHECK(mode >= 1 && mode <= 4);
    bvt_key_number number{};
    DecodeEventKeyNumber(event, flags, number);
    return 0;
}
