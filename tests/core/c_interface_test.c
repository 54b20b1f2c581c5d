/* The interface seen from C: compiled as C11 against the public header only
 * and linked to the shared library. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "bvtolva.h"

/* The C side must see the same sizes and field offsets as the library it links to, so any
   difference in width or layout in the header stops the build rather than the run. */
_Static_assert(sizeof(bvt_status) == 4, "bvt_status is 32-bit");
_Static_assert(sizeof(bvt_bool) == 4, "bvt_bool is 32-bit");
_Static_assert(sizeof(bvt_log_level) == 4, "bvt_log_level is 32-bit");
_Static_assert(sizeof(bvt_port_type) == 4, "bvt_port_type is 32-bit");
_Static_assert(sizeof(bvt_handle_type) == 8, "handle tags are 64-bit");
_Static_assert(sizeof(bvt_options) == 12, "bvt_options is 12 bytes");
_Static_assert(offsetof(bvt_options, request_timeout) == 4, "bvt_options field 2");
_Static_assert(offsetof(bvt_options, request_attempts) == 8, "bvt_options field 3");
_Static_assert(sizeof(bvt_key_number) == 8, "bvt_key_number is 8 bytes");

/* CHECK increments this and main reads it at the end to choose the exit code, so every failed
   check is reported while the run goes on. */
static int failures = 0;

/* The do/while(0) wrapper lets the macro stand as one statement after an unbraced if, and #cond
   prints the checked expression as written. */
#define CHECK(cond)                                                                                                    \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(cond))                                                                                                   \
        {                                                                                                              \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                   \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* on_log fills this through its user pointer: count takes every message, while the two flags count
   only the start and end lines logged at debug level from the CBVTApp context. */
struct log_seen
{
    int count;
    int init_found;
    int finalized_found;
};

static void on_log(bvt_log_level level, const char* context, const char* text, void* user)
{
    struct log_seen* seen = (struct log_seen*)user;
    ++seen->count;
    if (level == BVT_LOG_DEBUG && strcmp(context, "CBVTApp") == 0)
    {
        if (strcmp(text, "SDK Tolva v1.1.1 initialized") == 0)
            ++seen->init_found;
        if (strcmp(text, "SDK Tolva finalized") == 0)
            ++seen->finalized_found;
    }
}

int main(void)
{
    struct log_seen seen = {0, 0, 0};
    bvt_options options;
    bvt_options set;
    bvt_handle handle = NULL;

    /* Error codes 0 and 42 have their own texts, while 25, 43 and a status cast from -1 all get
       the same fallback text. */
    CHECK(bvt_get_version() == 0x010101C0u);
    CHECK(strcmp(bvt_get_error_text(0), "No error") == 0);
    CHECK(strcmp(bvt_get_error_text(42), "Port is busy") == 0);
    CHECK(strcmp(bvt_get_error_text(25), "Unspecified error") == 0);
    CHECK(strcmp(bvt_get_error_text(43), "Unspecified error") == 0);
    CHECK(strcmp(bvt_get_error_text((bvt_status)-1), "Unspecified error") == 0);
    CHECK(bvt_free_memory(NULL) == 0);

    /* Not started yet. */
    CHECK(bvt_cleanup() == 11);
    CHECK(bvt_close_handle(NULL) == 11);
    CHECK(bvt_get_options(&options) == 11);
    /* Both refused bvt_init calls answer 10 and start nothing, because the cleanup after them
       still finds nothing to end and gives 11. */
    CHECK(bvt_init(0x02010100u) == 10);
    CHECK(bvt_init(0x01020000u) == 10);
    CHECK(bvt_cleanup() == 11);

    /* Log settings work before bvt_init; the start is logged at level 4. */
    CHECK(bvt_set_log_level(BVT_LOG_DEBUG) == 0);
    CHECK(bvt_set_log_callback(on_log, &seen) == 0);
    CHECK(bvt_init(BVT_VERSION) == 0);
    /* The callback was set before bvt_init, so the start line reaches it; the second bvt_init
       returns 0 and counts one more start, which is why two cleanups are needed below. */
    CHECK(seen.init_found == 1);
    CHECK(bvt_init(0x01000000u) == 0); /* counted, not logged again */
    CHECK(seen.init_found == 1);

    CHECK(bvt_close_handle(NULL) == 7);
    CHECK(bvt_clone_handle(NULL, &handle) == 7);
    CHECK(bvt_command_get_status(NULL, NULL) == 7);

    CHECK(bvt_get_options(&options) == 0);
    /* The defaults are read back first; two_stop_bits set to 5 then reads back as 1, while timeout
       and attempts keep the values given. */
    CHECK(options.two_stop_bits == 0 && options.request_timeout == 3000 && options.request_attempts == 2);
    set.two_stop_bits = 5;
    set.request_timeout = 800;
    set.request_attempts = 4;
    CHECK(bvt_set_options(&set) == 0);
    CHECK(bvt_get_options(&options) == 0);
    CHECK(options.two_stop_bits == 1 && options.request_timeout == 800 && options.request_attempts == 4);
    /* An all-ones timeout, zero attempts and a NULL pointer are refused with 9 and change nothing,
       since the read below still sees 800 and 4. */
    set.request_timeout = 0xFFFFFFFFu;
    CHECK(bvt_set_options(&set) == 9);
    set.request_timeout = 100;
    set.request_attempts = 0;
    CHECK(bvt_set_options(&set) == 9);
    CHECK(bvt_set_options(NULL) == 9);
    CHECK(bvt_get_options(NULL) == 5);
    CHECK(bvt_get_options(&options) == 0);
    CHECK(options.request_timeout == 800 && options.request_attempts == 4);

    CHECK(bvt_get_converter(0, "/dev/ttyUSB0", &handle) == 9);
    CHECK(bvt_get_converter(5, "/dev/ttyUSB0", &handle) == 9);
    CHECK(bvt_get_converter(BVT_PORT_SERIAL, NULL, &handle) == 9);
    CHECK(bvt_get_converter(BVT_PORT_SERIAL, "/dev/ttyUSB0", NULL) == 5);
    CHECK(bvt_get_search(NULL) == 5);
    CHECK(bvt_set_filter_port_callback(NULL, NULL) == 0);

    /* Two starts, two ends; a third end has nothing left. */
    CHECK(bvt_cleanup() == 0);
    /* Only the second cleanup logs the finalize line; until then the library is still up and
       options read with 0. */
    CHECK(seen.finalized_found == 0);
    CHECK(bvt_get_options(&options) == 0);
    CHECK(bvt_cleanup() == 0);
    CHECK(seen.finalized_found == 1);
    CHECK(bvt_cleanup() == 11);
    CHECK(bvt_get_options(&options) == 11);

    /* Level 0 with a callback: nothing more is logged. */
    bvt_set_log_level(BVT_LOG_NONE);
    /* count is reset so that a start or end line let through at level 0 would show up here. */
    seen.count = 0;
    CHECK(bvt_init(BVT_VERSION) == 0);
    CHECK(bvt_cleanup() == 0);
    CHECK(seen.count == 0);
    bvt_set_log_callback(NULL, NULL);

    if (failures)
    {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("C interface: all checks passed\n");
    return 0;
}
