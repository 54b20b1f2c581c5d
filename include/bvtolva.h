/*
 * bvtolva.h - the flat C interface of libbvtolva.
 *
 * libbvtolva finds the converters of the Tolva device family (USB serial,
 * UDP-discovered IP converters, IP converters that call in, converters behind a
 * converter server), connects them, scans the controllers behind them and reads
 * and writes those controllers.
 *
 * Conventions of the whole interface:
 *  - Every function returns a bvt_status (0 = success) except bvt_get_version
 *    and bvt_get_error_text.
 *  - Functions that need the library return 11 until bvt_init succeeded.
 *  - Handles are opaque; a NULL handle or a handle of another kind gives 7.
 *    Each handle holds one reference, released by bvt_close_handle.
 *  - Blocking calls made on the library thread that would have to serve them
 *    (from inside a message callback) return 14; the begin_ forms are allowed.
 *  - Variable-size results follow the caller-buffer rule: a size of 0xFFFFFFFF
 *    makes the library allocate the result (free it with bvt_free_memory);
 *    otherwise a NULL buffer returns only the size, a short buffer receives
 *    what fits and the call returns 12. The real size is always written.
 *  - Records keep the exact layouts documented next to them (x86-64 / LP64).
 */
#ifndef BVTOLVA_H
#define BVTOLVA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(BVT_BUILDING_LIBRARY)
#define BVT_API __attribute__((visibility("default")))
#else
#define BVT_API
#endif

/* ---------------------------------------------------------------- basics */

typedef uint32_t bvt_status;
typedef int32_t bvt_bool;
typedef void* bvt_handle;

/* Interface version this header describes; pass it to bvt_init. */
#define BVT_VERSION 0x010101C0u

enum {
    BVT_OK = 0,
    BVT_E_FAIL = 1,
    BVT_E_PENDING = 2,
    BVT_E_BOUNDS = 3,
    BVT_E_NOTIMPL = 4,
    BVT_E_POINTER = 5,
    BVT_E_ABORT = 6,
    BVT_E_HANDLE = 7,
    BVT_E_OUTOFMEMORY = 8,
    BVT_E_INVALIDARG = 9,
    BVT_E_VERSION = 10,
    BVT_E_NOT_INITIALIZED = 11,
    BVT_E_BUFFER_TOO_SMALL = 12,
    BVT_E_NO_RESOURCES = 13,
    BVT_E_BLOCKING_IN_HANDLER = 14,
    BVT_E_PORT_NOT_EXISTS = 15,
    BVT_E_PORT_ACCESS_DENIED = 16,
    BVT_E_PORT_OPEN = 17,
    BVT_E_CONNECTION = 18,
    BVT_E_CONNECTION_LOST = 19,
    BVT_E_REQUEST_TIMEOUT = 20,
    BVT_E_BAD_RESPONSE = 21,
    BVT_E_CONVERTER = 22,
    BVT_E_NO_CONTROLLER = 23,
    BVT_E_NOT_SUPPORTED = 30,
    BVT_E_FW_FILE_SIZE = 31,
    BVT_E_FW_BOOTLOADER_NOT_STARTED = 32,
    BVT_E_FW_WRONG_MODEL = 33,
    BVT_E_FW_WRONG_SERIAL = 34,
    BVT_E_FW_TOO_LARGE = 35,
    BVT_E_FW_SEQUENCE = 36,
    BVT_E_FW_INTEGRITY = 37,
    BVT_E_FW_OTHER = 38,
    BVT_E_FW_NOT_RUNNING = 39,
    BVT_E_FW_BAD_IMAGE = 40,
    BVT_E_REFUSED = 41,
    BVT_E_PORT_BUSY = 42
};

/* 64-bit tag stored in every handle object. */
typedef uint64_t bvt_handle_type;
#define BVT_HT_SEARCH             0xCDEDBAD44ull
#define BVT_HT_SEARCH_COMMAND     0xCDEDBAD45ull
#define BVT_HT_CONVERTER          0xCDEDBAD46ull
#define BVT_HT_CONVERTER_COMMAND  0xCDEDBAD47ull
#define BVT_HT_CONTROLLER         0xCDEDBAD48ull

/* Port types. */
typedef int32_t bvt_port_type;
enum {
    BVT_PORT_NONE = 0,
    BVT_PORT_SERIAL = 1,       /* serial device node, e.g. /dev/ttyUSB0 */
    BVT_PORT_IP_SERVER = 2,    /* "host:port" of an IP converter in server mode */
    BVT_PORT_IP_CLIENT = 3,    /* "sn@port": a converter that called in */
    BVT_PORT_PROXY = 4         /* "sn[:code]@host[:port]": through a converter server */
};

/* Log levels. */
typedef int32_t bvt_log_level;
enum {
    BVT_LOG_NONE = 0,
    BVT_LOG_ERROR = 1,
    BVT_LOG_WARNING = 2,
    BVT_LOG_INFO = 3,
    BVT_LOG_DEBUG = 4
};

/* Library options (12 bytes). */
typedef struct bvt_options {
    bvt_bool two_stop_bits;     /* serial ports use two stop bits; read back as 0/1 */
    uint32_t request_timeout;   /* ms to wait for a converter reply; 0xFFFFFFFF refused */
    uint32_t request_attempts;  /* tries per converter request; below 1 (signed) refused */
} bvt_options;

/* Key number (8 bytes): byte 0 the lowest; at most the first 6 are used,
 * the rest are 0. */
typedef struct bvt_key_number {
    uint8_t bytes[8];
} bvt_key_number;

/* Log callback: may be called on any library thread, several at once, with no
 * library lock held. Must not block for long. context names the object that
 * logs; text carries no time stamp and no line end. */
typedef void (*bvt_log_callback)(bvt_log_level level, const char* context,
                                 const char* text, void* user);

/* Filter-port callback: called on the discovery thread while serial ports are
 * enumerated; return non-zero to exclude the port. */
typedef bvt_bool (*bvt_filter_port_callback)(bvt_port_type type, const char* name,
                                             void* user);

/* ------------------------------------------------------ library functions */

/* Interface version of the library (0x010101C0). Needs no bvt_init. */
BVT_API uint32_t bvt_get_version(void);
/* Static text of a status; unknown values give the text of 1. Never freed. */
BVT_API const char* bvt_get_error_text(bvt_status status);
/* Frees a block the library allocated for a variable-size result. NULL is fine. */
BVT_API bvt_status bvt_free_memory(void* block);

/* Starts the library (counted): the first successful call creates it, later
 * ones only count. 10 unless version >> 24 == 1 and the second byte is 0 or 1;
 * 8 or 1 when the library cannot be created (nothing is counted then). */
BVT_API bvt_status bvt_init(uint32_t version);
/* Undoes one bvt_init; the last one stops and joins every library thread and
 * destroys the handles still open (they must not be used afterwards). Not to
 * be called from a library callback. 11 if not started. */
BVT_API bvt_status bvt_cleanup(void);

/* Log level and callback: process-wide, usable before and after bvt_init,
 * from any thread; both return 0. An entry passes when its level is at most
 * the level set (0, the initial level, logs nothing). The callback and its
 * user data are replaced together; NULL switches logging off. A callback
 * already running on another thread may still finish after the call. */
BVT_API bvt_status bvt_set_log_level(bvt_log_level level);
BVT_API bvt_status bvt_set_log_callback(bvt_log_callback callback, void* user);

/* Releases the one reference a handle holds; the handle must not be used
 * afterwards. 7 for NULL or a non-handle. A search, converter or controller
 * handle must not be closed inside a message callback of the thread that
 * serves it (closing waits for that thread). */
BVT_API bvt_status bvt_close_handle(bvt_handle handle);
/* New independent handle to the same search, port or controller (the same
 * statuses as bvt_get_search / bvt_get_converter); 4 for command handles;
 * 5 for a NULL result. */
BVT_API bvt_status bvt_clone_handle(bvt_handle handle, bvt_handle* result);

/* Stores the filter-port callback and its user data (NULL: no filtering); 0. */
BVT_API bvt_status bvt_set_filter_port_callback(bvt_filter_port_callback callback, void* user);
/* 9 for NULL, request_timeout 0xFFFFFFFF or request_attempts below 1 (signed);
 * the old values are kept then. New values apply from the next request. */
BVT_API bvt_status bvt_set_options(const bvt_options* options);
/* 5 for NULL. */
BVT_API bvt_status bvt_get_options(bvt_options* options);

/* ------------------------------------------------------------- commands */

/* These work on the handle of any asynchronous command (search, converter
 * or controller), from any thread, also after the handle that started it was
 * closed; 7 for any other handle. A command's results live in it until its
 * handle is closed. When an asynchronous command ends and was not cancelled,
 * its owner's message callback gets message 0 with the command handle, on
 * the library thread that ran it. */

/* Asks a pending command to stop: it ends with 6 and gives no message 0.
 * A command that has already ended keeps its status and results. 0. */
BVT_API bvt_status bvt_command_cancel(bvt_handle command);
/* 2 while the command is pending, then its final status. 5 for NULL. */
BVT_API bvt_status bvt_command_get_status(bvt_handle command, bvt_status* status);
/* Steps done and their total so far (0 and 0 for commands that report none).
 * 5 when either pointer is NULL (nothing is written then). */
BVT_API bvt_status bvt_command_get_progress(bvt_handle command, size_t* done, size_t* total);

/* --------------------------------------------------------------- search */

/* A new search handle, served by the one discovery thread. 5 for NULL. */
BVT_API bvt_status bvt_get_search(bvt_handle* result);

/* ------------------------------------------------------------ converter */

/* A new converter handle on the port named (port types 1-4, names as in
 * bvt_port_type). 9 for another port type or a NULL name, 5 for a NULL result. */
BVT_API bvt_status bvt_get_converter(bvt_port_type type, const char* port_name,
                                     bvt_handle* result);

#ifdef __cplusplus
}
#endif

#endif /* BVTOLVA_H */
