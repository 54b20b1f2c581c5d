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

/* Converter types looked for (bit mask, search option 0). */
typedef uint32_t bvt_converter_types;
enum {
    BVT_CVT_TYPE_USB_OWN = 1,      /* serial ports of the maker's USB converters */
    BVT_CVT_TYPE_USB_OTHER = 2,    /* other USB-serial ports */
    BVT_CVT_TYPE_IP_SERVER = 4,    /* IP converters in server mode, found by UDP broadcast */
    BVT_CVT_TYPE_IP_CLIENT = 8     /* IP converters in client mode, accepted on the listening ports */
};

/* Search options (32 bytes), library-wide. Times are in ms; 0xFFFFFFFF
 * switches the timed activity off where said. */
typedef struct bvt_search_options {
    bvt_converter_types converter_types; /* default 13 */
    uint32_t ident_retry;       /* wait before a failed identification is retried (1000);
                                   0xFFFFFFFF: at once, and a busy port is not retried */
    uint32_t ident_period;      /* re-identification of converters that failed with 18, 19
                                   or 42 while automatic scanning is on (60000); 0xFFFFFFFF: never */
    uint32_t udp_scan_period;   /* automatic UDP scan period (5000); 0xFFFFFFFF: none */
    uint32_t udp_reply_wait;    /* replies collected after a broadcast (1500); 0xFFFFFFFF refused */
    uint32_t udp_broadcasts;    /* broadcasts per UDP scan (2); below 1 (signed) refused */
    uint32_t listen_retry;      /* retry of a listening port that failed to open (3000) */
    uint32_t client_wait;       /* a scan waits this long for client-mode converters to call
                                   in after a listening port opened (1800); 0xFFFFFFFF: no wait */
} bvt_search_options;

/* Converter models (index of the library's converter model name table). */
typedef int32_t bvt_converter_model;
enum {
    BVT_CVT_MODEL_UNKNOWN = 0,
    BVT_CVT_MODEL_K620 = 1,             /* plain USB converter */
    BVT_CVT_MODEL_K620_PELSO = 2,
    BVT_CVT_MODEL_K620_PELSO_115 = 3,
    BVT_CVT_MODEL_K620_TOLVA = 4,       /* USB converter of the Tolva line */
    BVT_CVT_MODEL_K620_IP = 5,          /* 5-15: network converters */
    BVT_CVT_MODEL_K620_WEB = 6,
    BVT_CVT_MODEL_Q4T_WEB = 7,
    BVT_CVT_MODEL_CORVIX_II_WIFI = 8,
    BVT_CVT_MODEL_CORVIX_VI_WIFI = 9,
    BVT_CVT_MODEL_Q4T_WEB_BT = 10,
    BVT_CVT_MODEL_Q4T_WIFI = 11,
    BVT_CVT_MODEL_CORVIX_II_EH_WEB = 12,
    BVT_CVT_MODEL_CORVIX_VI_EH_WEB = 13,
    BVT_CVT_MODEL_Q4T_WEB_MINI = 14,
    BVT_CVT_MODEL_CORVIX_VI_NFC_WIFI = 15
};

/* Converter modes. */
typedef int32_t bvt_converter_mode;
enum {
    BVT_CVT_MODE_UNKNOWN = 0,
    BVT_CVT_MODE_NORMAL = 1,
    BVT_CVT_MODE_ADVANCED = 2,
    BVT_CVT_MODE_TEST = 3,
    BVT_CVT_MODE_ACCEPT = 4
};

/* Lock state reported by an IP converter's UDP reply. */
typedef int32_t bvt_lock_state;
enum {
    BVT_LOCK_UNKNOWN = 0,
    BVT_LOCK_LOCKED = 1,
    BVT_LOCK_UNLOCKED = 2
};

/* A found or connected converter (72 bytes). The texts belong to whoever
 * filled the record; each function says how long they stay valid. */
typedef struct bvt_converter_info {
    bvt_port_type port_type;      /* 0 */
    const char* port_name;        /* 8 */
    const char* connection;       /* 16: client address of a UDP-found converter's line, else "" */
    bvt_converter_model model;    /* 24: 0 unknown */
    int32_t serial_number;        /* 28: -1 unknown */
    uint32_t firmware_version;    /* 32: bytes major, minor, patch, build */
    int64_t build_time;           /* 40: seconds since the epoch, 0 unknown */
    bvt_converter_mode mode;      /* 48 */
    int64_t info_value;           /* 56: number after the mode in the identification reply, -1 none */
    bvt_lock_state lock_state;    /* 64 */
    bvt_status status;            /* 68: last identification: 0 identified, 2 not yet, else the failure */
} bvt_converter_info;

/* Search messages: code and the data that comes with it. */
typedef uint32_t bvt_search_msg;
enum {
    BVT_SEARCH_MSG_COMMAND_FINISHED = 0,  /* data: the command handle */
    BVT_SEARCH_MSG_CONVERTER_FOUND = 1,   /* data: const bvt_converter_info* */
    BVT_SEARCH_MSG_CONVERTER_LOST = 2,    /* data: const bvt_converter_info* */
    BVT_SEARCH_MSG_LIST_CHANGED = 3,      /* data: NULL */
    BVT_SEARCH_MSG_LISTEN_OPENED = 4,     /* data: const uint16_t* (the TCP port) */
    BVT_SEARCH_MSG_LISTEN_CLOSED = 5,     /* data: const uint16_t* */
    BVT_SEARCH_MSG_LISTEN_ERROR = 6       /* data: const bvt_listen_error* */
};

/* Data of message 6 (8 bytes). */
typedef struct bvt_listen_error {
    uint16_t port;
    uint16_t reserved;
    bvt_status status;
} bvt_listen_error;

/* Message callback of a search handle. Runs on the discovery thread with no
 * library lock held; the data is valid only during the call. It must not
 * block for long (the discovery thread serves every search handle and the
 * converter workers wait on it for their ports), must not make blocking
 * search calls (they return 14; the begin_ forms work) and must not close the
 * last search handle. */
typedef void (*bvt_search_message_callback)(bvt_search_msg msg, const void* data, void* user);

/* Every bvt_search_ function takes a search handle first (7 otherwise) and
 * may be called from any caller thread. Blocking calls wait without a time
 * limit and return 14 on the discovery thread. */

/* A new search handle in user mode, served by the one discovery thread (also
 * bvt_clone_handle on a search handle). 5 for NULL. */
BVT_API bvt_status bvt_get_search(bvt_handle* result);

/* NULL callback: none. */
BVT_API bvt_status bvt_search_set_message_callback(bvt_handle search,
                                                   bvt_search_message_callback callback, void* user);
/* Switching the queue off keeps what is queued. */
BVT_API bvt_status bvt_search_enable_message_queue(bvt_handle search, bvt_bool enable);
/* Next message: command finished (0) and list changed (3) first, each merged
 * into one; then the queued messages in order. found is 0 when there is none.
 * Data stays valid until the next call on the handle. code and data both NULL
 * flush everything (found 0); only one of them NULL gives 5. Use one thread
 * per handle. */
BVT_API bvt_status bvt_search_get_message(bvt_handle search, bvt_search_msg* code,
                                          const void** data, bvt_bool* found);

/* Library-wide options. 9 for NULL, udp_reply_wait 0xFFFFFFFF or
 * udp_broadcasts below 1. */
BVT_API bvt_status bvt_search_set_options(bvt_handle search, const bvt_search_options* options);
BVT_API bvt_status bvt_search_get_options(bvt_handle search, bvt_search_options* options);
/* Library-wide listening TCP ports for client-mode converters (default 25000);
 * count 0 empties the list; 9 for NULL ports with a count. */
BVT_API bvt_status bvt_search_set_listen_ports(bvt_handle search, const uint16_t* ports, size_t count);
/* Caller-buffer rule, counted in ports. */
BVT_API bvt_status bvt_search_get_listen_ports(bvt_handle search, uint16_t* ports, size_t* count);
/* 0 listening, 2 not yet tried or not a listening port, else the failure. */
BVT_API bvt_status bvt_search_get_listen_status(bvt_handle search, uint16_t port, bvt_status* status);

/* One complete discovery pass (reset: forget the list first). */
BVT_API bvt_status bvt_search_scan(bvt_handle search, bvt_bool reset);
BVT_API bvt_status bvt_search_begin_scan(bvt_handle search, bvt_bool reset, bvt_handle* command);

/* Takes a snapshot of the converter list and gives its length. */
BVT_API bvt_status bvt_search_get_converter_count(bvt_handle search, size_t* count);
/* Entry of the snapshot; 3 past its end. The texts stay valid until the next
 * count call on the handle or its close. */
BVT_API bvt_status bvt_search_get_converter_info(bvt_handle search, size_t index,
                                                 bvt_converter_info* info);

/* Automatic scanning, library-wide. wait: run the change as a blocking command
 * when it changes anything. */
BVT_API bvt_status bvt_search_set_auto_scan(bvt_handle search, bvt_bool enable, bvt_bool wait);
BVT_API bvt_status bvt_search_begin_set_auto_scan(bvt_handle search, bvt_bool enable,
                                                  bvt_handle* command);
BVT_API bvt_status bvt_search_get_auto_scan(bvt_handle search, bvt_bool* enabled);

/* Opens (or takes over from discovery) a converter's port and hands out its
 * connected descriptor, owned by the caller until bvt_search_close_port.
 * info may be NULL; its texts stay valid until the next blocking open on the
 * handle. 9 for type 0, NULL name or NULL descriptor pointer. On failure no
 * descriptor is handed out. */
BVT_API bvt_status bvt_search_open_port(bvt_handle search, bvt_port_type type, const char* name,
                                        bvt_converter_info* info, int* descriptor);
BVT_API bvt_status bvt_search_begin_open_port(bvt_handle search, bvt_port_type type,
                                              const char* name, bvt_handle* command);
/* Takes the command handle: the descriptor of a successful open (once; -1
 * otherwise) and the record (texts valid while the command handle is open). */
BVT_API bvt_status bvt_search_end_open_port(bvt_handle command, int* descriptor,
                                            bvt_converter_info* info);
/* Gives a descriptor back; discovery closes it (or keeps a client-mode
 * converter's connection for its next open). */
BVT_API bvt_status bvt_search_close_port(bvt_handle search, bvt_port_type type, const char* name,
                                         int descriptor);
BVT_API bvt_status bvt_search_begin_close_port(bvt_handle search, bvt_port_type type,
                                               const char* name, int descriptor,
                                               bvt_handle* command);

/* ------------------------------------------------------------ converter */

/* A new converter handle on the port named (port types 1-4, names as in
 * bvt_port_type). 9 for another port type or a NULL name, 5 for a NULL result. */
BVT_API bvt_status bvt_get_converter(bvt_port_type type, const char* port_name,
                                     bvt_handle* result);

/* ----------------------------------------------------------- controller */

/* Controller models (index of the library's controller model name table). */
typedef int32_t bvt_controller_model;
enum {
    BVT_CTR_MODEL_NONE = 0,
    BVT_CTR_MODEL_VOSK_2000 = 1,
    BVT_CTR_MODEL_CORVIX_II_NET = 2,
    BVT_CTR_MODEL_Q4T_NET = 3,
    BVT_CTR_MODEL_Q4T_NET_8K = 4,
    BVT_CTR_MODEL_Q4T_NET_16K = 5,
    BVT_CTR_MODEL_CORVIX_III_NET = 6,
    BVT_CTR_MODEL_TOLVA_NET = 7,          /* carries sub-controllers of its own */
    BVT_CTR_MODEL_Q4T_WEB = 8,
    BVT_CTR_MODEL_CORVIX_II_WIFI = 9,
    BVT_CTR_MODEL_FERRAMOX_EHT_NET = 10,
    BVT_CTR_MODEL_K4_EHT_NET = 11,
    BVT_CTR_MODEL_CORVIX_VI_NFC_NET_8K = 12,
    BVT_CTR_MODEL_CORVIX_VI_EHK_NET_2K = 13,
    BVT_CTR_MODEL_CORVIX_VI_WIFI = 14,
    BVT_CTR_MODEL_Q4T_WEB_BT = 15,
    BVT_CTR_MODEL_Q4T_WIFI = 16,
    BVT_CTR_MODEL_CORVIX_II_EH_WEB = 17,
    BVT_CTR_MODEL_CORVIX_VI_EH_WEB = 18,
    BVT_CTR_MODEL_Q4T_WEB_MINI = 19,
    BVT_CTR_MODEL_CORVIX_VI_NFC_WIFI = 20,
    BVT_CTR_MODEL_RD_K3_EH_K_RELAY = 21,
    BVT_CTR_MODEL_RD_K3_EH_K = 22
};

/* Controller operating modes. */
typedef int32_t bvt_controller_mode;
enum {
    BVT_CTR_MODE_INACTIVE = 0,
    BVT_CTR_MODE_NORMAL = 1,
    BVT_CTR_MODE_BLOCKING = 2,
    BVT_CTR_MODE_FREE = 3,
    BVT_CTR_MODE_WAITING = 4
};

/* Pass point types. */
typedef int32_t bvt_pass_point_type;
enum {
    BVT_PASS_POINT_NONE = 0,
    BVT_PASS_POINT_DOOR = 1,
    BVT_PASS_POINT_TURNSTILE = 2,
    BVT_PASS_POINT_AIRLOCK = 3,
    BVT_PASS_POINT_BARRIER = 4,
    BVT_PASS_POINT_ELECTROMAGNETIC_LOCK = 5,
    BVT_PASS_POINT_ELECTROMECHANICAL_LOCK = 6,
    BVT_PASS_POINT_TURNSTILE_2 = 7,
    BVT_PASS_POINT_MOTOR_LOCK_TWO_RELAYS = 8,
    BVT_PASS_POINT_MOTOR_LOCK_ONE_RELAY = 9,
    BVT_PASS_POINT_POWER_CONTROL = 10,
    BVT_PASS_POINT_AUTOMATIC_CONTROL = 11
};

/* A controller's clock (8 bytes). */
typedef struct bvt_controller_time {
    uint16_t year;        /* full year */
    uint8_t month;        /* 1-12 */
    uint8_t day_of_week;  /* 0 Sunday .. 6 Saturday */
    uint8_t day;          /* 1-31 */
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
} bvt_controller_time;

#ifdef __cplusplus
}

/* bvt_search_get_converter_info under its second, type-decorated name. */
BVT_API bvt_status bvt_search_get_reader_info(void* search, size_t index, bvt_converter_info* info);
#endif

#endif /* BVTOLVA_H */
