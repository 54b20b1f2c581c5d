/* The controller interface records keep their byte layouts: callers built
 * against the header depend on them. */
#include <stddef.h>

#include "bvtolva.h"

/* These checks run when this C file compiles, so a moved or resized field of bvt_controller_info
   stops the build rather than failing a test at run time. */
_Static_assert(sizeof(bvt_controller_info) == 32, "bvt_controller_info is 32 bytes");
_Static_assert(offsetof(bvt_controller_info, model_code) == 4, "model code at 4");
/* The address at 5, right after the model code at 4, leaves model_code exactly one byte. */
_Static_assert(offsetof(bvt_controller_info, address) == 5, "address at 5");
_Static_assert(offsetof(bvt_controller_info, firmware_version) == 8, "version at 8");
_Static_assert(offsetof(bvt_controller_info, serial_number) == 12, "serial at 12");
_Static_assert(offsetof(bvt_controller_info, bank_size) == 16, "bank size at 16");
_Static_assert(offsetof(bvt_controller_info, pass_point) == 20, "pass point at 20");
_Static_assert(offsetof(bvt_controller_info, flags) == 24, "flags at 24");
_Static_assert(offsetof(bvt_controller_info, flags_mask) == 28, "mask at 28");
/* The numbers of the contract under every name they have had. */
_Static_assert(BVT_CTR_FLAG_EXIT_BANK == 0x1 && BVT_CTR_FLAG_MODEL_2F == 0x1, "capability bit 0");
/* Each capability bit has two names; every pair must stay equal so code using either name sets the
   same bit. */
_Static_assert(BVT_CTR_FLAG_EM_MARINE == 0x2 && BVT_CTR_FLAG_REVERSED_KEYS == 0x2, "capability bit 1");
_Static_assert(BVT_KEY_FLAG_FUNCTIONAL == 0x02 && BVT_KEY_FLAG_DUAL == 0x04 && BVT_KEY_FLAG_SHORT == 0x20, "key flags");
_Static_assert(BVT_KEY_ACCESS_NEVER == 0 && BVT_KEY_ACCESS_ALWAYS == 0xFF, "key access");
/* Both constants are the all-ones 32-bit value, so a caller passing either one sends the same
   number. */
_Static_assert(BVT_NO_LIMIT == 0xFFFFFFFFu && BVT_ALLOCATE_SIZE == 0xFFFFFFFFu, "no limit, allocate");
_Static_assert(sizeof(bvt_key_number) == 8, "bvt_key_number is 8 bytes");
_Static_assert(sizeof(bvt_key) == 16, "bvt_key is 16 bytes");
_Static_assert(offsetof(bvt_key, type) == 4, "key type at 4");
_Static_assert(offsetof(bvt_key, number) == 8, "key number at 8");
/* A size of 7 means every member is byte-aligned with no padding; the cell tests compare two zones
   with memcmp over these 7 bytes. */
_Static_assert(sizeof(bvt_time_zone) == 7, "bvt_time_zone is 7 bytes");
_Static_assert(sizeof(bvt_mode_time_zone) == 12, "bvt_mode_time_zone is 12 bytes");
/* The mode at 8 in a 12-byte record takes the last 4 bytes, matching a 32-bit enumeration. */
_Static_assert(offsetof(bvt_mode_time_zone, mode) == 8, "zone mode at 8");
_Static_assert(sizeof(bvt_controller_time) == 8, "bvt_controller_time is 8 bytes");
_Static_assert(sizeof(bvt_rtc_params) == 40, "bvt_rtc_params is 40 bytes");
_Static_assert(offsetof(bvt_rtc_params, event_write_index) == 8, "write index at 8");
_Static_assert(offsetof(bvt_rtc_params, event_read_index) == 16, "read index at 16");
_Static_assert(offsetof(bvt_rtc_params, last_key) == 24, "last key at 24");
_Static_assert(offsetof(bvt_rtc_params, emergency_open) == 32, "emergency flag at 32");
_Static_assert(sizeof(bvt_extask_params) == 12, "bvt_extask_params is 12 bytes");
_Static_assert(offsetof(bvt_extask_params, byte1) == 4, "byte 1 at 4");
_Static_assert(offsetof(bvt_extask_params, state) == 8, "state at 8");
_Static_assert(sizeof(bvt_controller_options) == 12, "bvt_controller_options is 12 bytes");
_Static_assert(sizeof(bvt_converter_options) == 40, "bvt_converter_options is 40 bytes");
/* C leaves an enumeration's size to the compiler, and the records above embed enumerations, so
   each one is pinned to 4 bytes. */
_Static_assert(sizeof(bvt_controller_model) == 4 && sizeof(bvt_event_type) == 4 && sizeof(bvt_event_format) == 4 &&
                   sizeof(bvt_direction) == 4 && sizeof(bvt_key_type) == 4 && sizeof(bvt_controller_msg) == 4,
               "enumerations are 32-bit");

/* Returns 1 so records_main.cpp has a symbol to call, which links this object, and with it the
   checks above, into the test binary. */
int bvt_controller_records_checked(void)
{
    return 1;
}
