/* The records of the search interface keep their byte layouts. */
#include <stddef.h>

#include "bvtolva.h"

/* Each size and offset is checked at compile time, so a change to a record's layout in bvtolva.h
   stops this file from building. */
_Static_assert(sizeof(bvt_search_options) == 32, "bvt_search_options is 32 bytes");
_Static_assert(sizeof(bvt_converter_info) == 72, "bvt_converter_info is 72 bytes");
/* The two text pointers sit 8 bytes apart at 8 and 16, so model at 24 follows them directly. */
_Static_assert(offsetof(bvt_converter_info, port_name) == 8, "port name at 8");
_Static_assert(offsetof(bvt_converter_info, connection) == 16, "connection at 16");
_Static_assert(offsetof(bvt_converter_info, model) == 24, "model at 24");
_Static_assert(offsetof(bvt_converter_info, serial_number) == 28, "serial number at 28");
_Static_assert(offsetof(bvt_converter_info, firmware_version) == 32, "version at 32");
_Static_assert(offsetof(bvt_converter_info, build_time) == 40, "build time at 40");
_Static_assert(offsetof(bvt_converter_info, mode) == 48, "mode at 48");
_Static_assert(offsetof(bvt_converter_info, info_value) == 56, "info value at 56");
_Static_assert(offsetof(bvt_converter_info, lock_state) == 64, "lock state at 64");
_Static_assert(offsetof(bvt_converter_info, status) == 68, "status at 68");
_Static_assert(sizeof(bvt_listen_error) == 8, "bvt_listen_error is 8 bytes");

/* Always gives 1; everything this file checks happens while it compiles. */
int bvt_search_records_checked(void)
{
    return 1;
}
