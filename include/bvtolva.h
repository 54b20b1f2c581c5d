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
 *  - Variable-size results follow the caller-buffer rule: a size of
 *    BVT_ALLOCATE_SIZE (0xFFFFFFFF) makes the library allocate the result
 *    (free it with bvt_free_memory);
 *    otherwise a NULL buffer returns only the size, a short buffer receives
 *    what fits and the call returns 12. The real size is always written.
 *  - Records keep the exact layouts documented next to them (x86-64 / LP64).
 *
 * Threads and callbacks (the one place these rules are stated):
 *  - Threads. The library runs one discovery thread, while any search handle
 *    is open (the library may hold one of its own for a converter port), and
 *    one worker thread per converter port, from the first handle of the port
 *    to the last. The discovery thread serves every search handle; a port's
 *    worker serves every converter and controller handle of that port.
 *  - Who calls what. Search message callbacks run on the discovery thread;
 *    converter and controller message callbacks on the worker of their port;
 *    message 0 (command finished) on the thread that ran the command (the
 *    same two); the filter-port callback on the discovery thread while it
 *    lists serial ports; the log callback on any thread that runs library
 *    code (the library's own, or the caller's inside a bvt_ call), on
 *    several at once.
 *  - Locks. No library lock is held while a callback runs.
 *  - Data. What a callback receives (message data, log texts, port names)
 *    is valid only during the call: copy what is needed, or enable the
 *    handle's message queue and take it with the get_message function, whose
 *    data stays valid until the next get_message on that handle (so one
 *    thread at a time takes a handle's messages). The command handle of
 *    message 0 is the caller's own, valid until the caller closes it.
 *  - From a callback: every non-blocking function may be called, on any
 *    handle (begin_ forms, get_message, options, the command functions, the
 *    cached state, event decoding). A blocking call that the callback's own
 *    thread would have to serve returns 14, and so does closing a handle
 *    that thread serves (the handle stays open); bvt_cleanup must not be
 *    called from a callback. Callbacks should return quickly and not wait for
 *    another library thread: the thread that runs them serves every other
 *    handle it owns meanwhile, and the workers wait on the discovery thread
 *    for their ports.
 *  - Replacing a callback. A set_*_callback call (bvt_set_log_callback too)
 *    does not wait for a call of the old callback that is already running on
 *    another thread: it takes effect for the next notice, and the old callback
 *    may still be running, or be entered with a notice already being
 *    delivered, after the call returns. Keep what the old callback and its user
 *    data use alive until bvt_close_handle has returned 0 for the handle: from
 *    then on its callback is not called again.
 *  - Any thread. Every function may be called from any thread, on different
 *    handles at once, unless its comment says otherwise; blocking functions
 *    return 14 on the library thread that would serve them.
 *  - One handle, one thread at a time, for its snapshot and its queue. The
 *    list snapshot of a search or converter handle (the get_*_count call that
 *    takes it, the get_*_info calls that read it and the texts they give),
 *    the message a get_message call hands out and the record texts of a
 *    blocking bvt_search_open_port belong to the handle, not to a thread: such
 *    calls on one handle from two threads at once are not safe. Give each
 *    thread a handle of its own (bvt_clone_handle). The other functions may
 *    be called on one handle from several threads at once.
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

/* A time or period of 0xFFFFFFFF: no limit. Where a field or argument says so
 * it switches a timed activity off ("never") or waits without a limit. */
#define BVT_NO_LIMIT 0xFFFFFFFFu
/* A size of 0xFFFFFFFF in the caller-buffer rule: the library allocates the
 * result (see the top of this file). */
#define BVT_ALLOCATE_SIZE 0xFFFFFFFFu

enum
{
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
#define BVT_HT_SEARCH            0xCDEDBAD44ull
#define BVT_HT_SEARCH_COMMAND    0xCDEDBAD45ull
#define BVT_HT_CONVERTER         0xCDEDBAD46ull
#define BVT_HT_CONVERTER_COMMAND 0xCDEDBAD47ull
#define BVT_HT_CONTROLLER        0xCDEDBAD48ull

/* Port types. */
typedef int32_t bvt_port_type;
enum
{
    BVT_PORT_NONE = 0,
    BVT_PORT_SERIAL = 1,    /* serial device node, e.g. /dev/ttyUSB0 */
    BVT_PORT_IP_SERVER = 2, /* "host:port" of an IP converter in server mode */
    BVT_PORT_IP_CLIENT = 3, /* "sn@port": a converter that called in */
    BVT_PORT_PROXY = 4      /* "sn[:code]@host[:port]": through a converter server */
};

/* Log levels. */
typedef int32_t bvt_log_level;
enum
{
    BVT_LOG_NONE = 0,
    BVT_LOG_ERROR = 1,
    BVT_LOG_WARNING = 2,
    BVT_LOG_INFO = 3,
    BVT_LOG_DEBUG = 4
};

/* Library options (12 bytes).
 *
 * The requests of one port go on its line one at a time, the commands of one
 * controller in the order they were given, and a converter command after
 * every command given before it. A request that gets no reply within
 * request_timeout (counted from its send) is sent again, up to
 * request_attempts times in all; an attempt answered by a frame that fails
 * its check is sent again at once (in the Advanced format such a line with
 * the request's sequence number ends the request with 21); a cancelled
 * command sends no attempt more.
 *
 * Every send of a request stays owed its reply until the reply comes, or
 * until 6 x request_timeout after that send (its bound). A reply goes to the
 * oldest send still owed that it may answer: in the Normal and Pelso formats
 * a send to the same controller (channel and network address) with the same
 * command and, for a memory read, the same length (a refusal or a garbled
 * frame shows no length: any); in the Advanced format the send with its
 * sequence number, and an error line, which names no request, any send. A
 * controller answers its requests in order, and an Advanced converter serves
 * its requests one at a time, answering them in order: so whichever owed
 * send a reply really answers, the sends before it get no reply any more,
 * and a whole reply settles what its controller (Advanced: the converter)
 * was asked before it. A garbled frame (or a reply's cut start) settles and
 * takes nothing: it may be noise, and the send it would answer still waits
 * for its reply. So no reply is taken for another request's while it
 * comes within its bound. A reply later than that (or of a controller that
 * answers out of order) may be taken for a later request of the same key;
 * that request's own reply may then be taken for the next one of that key,
 * and so on, until one of them comes while no request of that key is on its
 * way (it is dropped then): the shift ends once that controller's line is
 * quiet for a moment.
 * A damaged reply, or junk, that still passes the format's check (an 8-bit
 * sum: now and then) reads as the answer it looks like; read as a
 * controller's version (on connecting it), it gives the library a key layout
 * that the controller may not have, kept until its version is read again.
 * Two controllers at one network address are one controller to the library.
 * When a reply that the waiting request could have taken went to an older
 * send, the request is sent again at once, not counted as an attempt: at most
 * once for each send owed before it (each such send waits for its reply as an
 * attempt does; a controller or converter that answers at once costs one
 * round trip each). An Advanced request takes a sequence number that no
 * send within its bound holds, and waits only while all 256 are held. The
 * sends owed survive a reconnect of the port and the closing of its every
 * handle: a port opened again keeps them (the wire keeps what was on the
 * way).
 *
 * A controller that answered none of a command's attempts is left alone
 * until the bound of its last request, or until it has answered meanwhile
 * all it was still asked (a slow controller's late replies): its commands
 * wait (the commands of other controllers pass them), and nothing else goes
 * to it; a poll it leaves unanswered holds its polls (not its commands) the
 * same way. So a controller that stops answering costs the others the line
 * time of its own attempts, at most once per bound: the first command to it
 * ends after its own attempts (up to request_attempts x request_timeout,
 * after an attempt of a poll already on the line); one given again at once
 * first waits up to 6 x request_timeout (and for the end of the periodic job
 * then on the line); and once it answers again, its next command runs at
 * line speed.
 *
 * Periodic work (clock and state polls, reconnects of a controller, the
 * automatic scan) goes between commands; while commands wait, one job
 * between two of them, which gives way: a poll asks no more after its
 * attempt, and the scan's probe of an address where no controller is known
 * ends its wait when a command comes (the address counts as asked, and a
 * reply that still comes within the probe's time-out has it asked again);
 * while commands keep coming, such probes go once per probe time-out. A
 * request that any reply answers (a range probe, a converter firmware line)
 * goes only once nothing is owed.
 *
 * Cancelling a command sets its status to 6 at once and for good, and wakes
 * the port's worker: a command that has put nothing on the line ends at
 * once, and sends nothing after the cancel; a request it has on the line is
 * given up (its reply stays owed), except a piece being written to a
 * controller, which is waited for whole (no further attempt) so that what the
 * controller got is known. Such a command's count of what was written
 * ("done") may still grow by that piece after the cancel: it is final once
 * its end_ function no longer returns 2 (a blocking call returns only then).
 * Closing a handle cancels its commands the same way: those not yet running
 * end at once (blocked callers return 6); the close returns at once, or, when
 * a command of the handle is writing a piece on the line, once that piece
 * has come back (within request_timeout). Opening and cloning handles,
 * options and callbacks never wait for the line. */
typedef struct bvt_options
{
    bvt_bool two_stop_bits;    /* serial ports use two stop bits; read back as 0/1 */
    uint32_t request_timeout;  /* ms to wait for a converter reply; BVT_NO_LIMIT refused */
    uint32_t request_attempts; /* tries per converter request; below 1 (signed) refused */
} bvt_options;

/* Key number (8 bytes): byte 0 the lowest; at most the first 6 are used,
 * the rest are 0. */
typedef struct bvt_key_number
{
    uint8_t bytes[8];
} bvt_key_number;

/* Log callback (threads: see the top of this file). Must not block for long.
 * context names the object that logs; text carries no time stamp and no line
 * end. */
typedef void (*bvt_log_callback)(bvt_log_level level, const char* context, const char* text, void* user);

/* Filter-port callback, on the discovery thread while serial ports are
 * enumerated: return non-zero to exclude the port. */
typedef bvt_bool (*bvt_filter_port_callback)(bvt_port_type type, const char* name, void* user);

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
 * destroys the search, converter and controller handles still open (they must
 * not be used afterwards). Command handles are not destroyed: each stays the
 * caller's until bvt_close_handle, which needs the library started, so close
 * them before the last bvt_cleanup. Not to be called from a library callback.
 * 11 if not started. */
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
 * handle is not closed inside a message callback of the thread that serves it
 * (closing waits for that thread): 14, and the handle stays open. */
BVT_API bvt_status bvt_close_handle(bvt_handle handle);
/* New independent handle to the same search, port or controller (the same
 * statuses as bvt_get_search / bvt_get_converter); 4 for command handles;
 * 5 for a NULL result. */
BVT_API bvt_status bvt_clone_handle(bvt_handle handle, bvt_handle* result);

/* Stores the filter-port callback and its user data (NULL: no filtering); 0. */
BVT_API bvt_status bvt_set_filter_port_callback(bvt_filter_port_callback callback, void* user);
/* 9 for NULL, request_timeout BVT_NO_LIMIT or request_attempts below 1 (signed);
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

/* Asks a pending command to stop: its status is 6 at once and stays 6, it
 * gives no message 0, and it sends nothing more (see bvt_options for a piece
 * being written, whose count is final once the end_ function no longer
 * returns 2). A command that has already ended keeps its status and results.
 * 0. */
BVT_API bvt_status bvt_command_cancel(bvt_handle command);
/* 2 while the command is pending, then its final status. 5 for NULL. */
BVT_API bvt_status bvt_command_get_status(bvt_handle command, bvt_status* status);
/* Steps done and their total so far (0 and 0 for commands that report none).
 * 5 when either pointer is NULL (nothing is written then). */
BVT_API bvt_status bvt_command_get_progress(bvt_handle command, size_t* done, size_t* total);

/* --------------------------------------------------------------- search */

/* Converter types looked for (bit mask, search option 0). */
typedef uint32_t bvt_converter_types;
enum
{
    BVT_CVT_TYPE_USB_OWN = 1,   /* serial ports of the maker's USB converters */
    BVT_CVT_TYPE_USB_OTHER = 2, /* other USB-serial ports */
    BVT_CVT_TYPE_IP_SERVER = 4, /* IP converters in server mode, found by UDP broadcast */
    BVT_CVT_TYPE_IP_CLIENT = 8  /* IP converters in client mode, accepted on the listening ports */
};

/* Search options (32 bytes), library-wide. Times are in ms; BVT_NO_LIMIT
 * switches the timed activity off where said. */
typedef struct bvt_search_options
{
    bvt_converter_types converter_types; /* default 13 */
    uint32_t ident_retry;                /* wait before a failed identification is retried (1000);
                                   BVT_NO_LIMIT: at once, and a busy port is not retried */
    uint32_t ident_period;               /* re-identification of converters that failed with 18, 19
                                   or 42 while automatic scanning is on (60000); BVT_NO_LIMIT: never */
    uint32_t udp_scan_period;            /* automatic UDP scan period (5000); BVT_NO_LIMIT: none */
    uint32_t udp_reply_wait;             /* replies collected after a broadcast (1500); BVT_NO_LIMIT refused */
    uint32_t udp_broadcasts;             /* broadcasts per UDP scan (2); below 1 (signed) refused */
    uint32_t listen_retry;               /* retry of a listening port that failed to open (3000) */
    uint32_t client_wait;                /* a scan waits this long for client-mode converters to call
                                   in after a listening port opened (1800); BVT_NO_LIMIT: no wait */
} bvt_search_options;

/* Converter models (index of the library's converter model name table). */
typedef int32_t bvt_converter_model;
enum
{
    BVT_CVT_MODEL_UNKNOWN = 0,
    BVT_CVT_MODEL_K620 = 1, /* plain USB converter */
    BVT_CVT_MODEL_K620_PELSO = 2,
    BVT_CVT_MODEL_K620_PELSO_115 = 3,
    BVT_CVT_MODEL_K620_TOLVA = 4, /* USB converter of the Tolva line */
    BVT_CVT_MODEL_K620_IP = 5,    /* 5-15: network converters */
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
enum
{
    BVT_CVT_MODE_UNKNOWN = 0,
    BVT_CVT_MODE_NORMAL = 1,
    BVT_CVT_MODE_ADVANCED = 2,
    BVT_CVT_MODE_TEST = 3,
    BVT_CVT_MODE_ACCEPT = 4
};

/* Lock state reported by an IP converter's UDP reply. */
typedef int32_t bvt_lock_state;
enum
{
    BVT_LOCK_UNKNOWN = 0,
    BVT_LOCK_LOCKED = 1,
    BVT_LOCK_UNLOCKED = 2
};

/* A found or connected converter (72 bytes). The texts belong to whoever
 * filled the record; each function says how long they stay valid. */
typedef struct bvt_converter_info
{
    bvt_port_type port_type;   /* 0 */
    const char* port_name;     /* 8 */
    const char* connection;    /* 16: client address of a UDP-found converter's line, else "" */
    bvt_converter_model model; /* 24: 0 unknown */
    int32_t serial_number;     /* 28: -1 unknown */
    uint32_t firmware_version; /* 32: major, minor, patch, build, most significant first (2.3 is 0x02030000) */
    int64_t build_time;        /* 40: seconds since the epoch, 0 unknown */
    bvt_converter_mode mode;   /* 48 */
    int64_t info_value;        /* 56: number after the mode in the identification reply, -1 none */
    bvt_lock_state lock_state; /* 64 */
    bvt_status status;         /* 68: last identification: 0 identified, 2 not yet, else the failure */
} bvt_converter_info;

/* Search messages: code and the data that comes with it. */
typedef uint32_t bvt_search_msg;
enum
{
    BVT_SEARCH_MSG_COMMAND_FINISHED = 0, /* data: the command handle */
    BVT_SEARCH_MSG_CONVERTER_FOUND = 1,  /* data: const bvt_converter_info* */
    BVT_SEARCH_MSG_CONVERTER_LOST = 2,   /* data: const bvt_converter_info* */
    BVT_SEARCH_MSG_LIST_CHANGED = 3,     /* data: NULL */
    BVT_SEARCH_MSG_LISTEN_OPENED = 4,    /* data: const uint16_t* (the TCP port) */
    BVT_SEARCH_MSG_LISTEN_CLOSED = 5,    /* data: const uint16_t* */
    BVT_SEARCH_MSG_LISTEN_ERROR = 6      /* data: const bvt_listen_error* */
};

/* Data of message 6 (8 bytes). */
typedef struct bvt_listen_error
{
    uint16_t port;
    uint16_t reserved;
    bvt_status status;
} bvt_listen_error;

/* Message callback of a search handle, on the discovery thread (threads and
 * callbacks: see the top of this file). Blocking search calls from it return
 * 14 (the begin_ forms work), and so does closing a search handle. */
typedef void (*bvt_search_message_callback)(bvt_search_msg msg, const void* data, void* user);

/* Every bvt_search_ function takes a search handle first (7 otherwise) and
 * may be called from any caller thread. Blocking calls wait without a time
 * limit and return 14 on the discovery thread. */

/* A new search handle in user mode, served by the one discovery thread (also
 * bvt_clone_handle on a search handle). 5 for NULL. */
BVT_API bvt_status bvt_get_search(bvt_handle* result);

/* NULL callback: none. */
BVT_API bvt_status bvt_search_set_message_callback(bvt_handle search, bvt_search_message_callback callback, void* user);
/* Switching the queue off keeps what is queued. */
BVT_API bvt_status bvt_search_enable_message_queue(bvt_handle search, bvt_bool enable);
/* Next message: command finished (0) and list changed (3) first, each merged
 * into one; then the queued messages in order. found is 0 when there is none.
 * Data stays valid until the next call on the handle. code and data both NULL
 * flush everything (found 0); only one of them NULL gives 5. Use one thread
 * per handle. */
BVT_API bvt_status bvt_search_get_message(bvt_handle search, bvt_search_msg* code, const void** data, bvt_bool* found);

/* Library-wide options. 9 for NULL, udp_reply_wait BVT_NO_LIMIT or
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

/* Takes a snapshot of the converter list and gives its length. The snapshot
 * is the handle's: one thread at a time (see the top of this file). */
BVT_API bvt_status bvt_search_get_converter_count(bvt_handle search, size_t* count);
/* Entry of the snapshot; 3 past its end. The texts stay valid until the next
 * count call on the handle or its close. */
BVT_API bvt_status bvt_search_get_converter_info(bvt_handle search, size_t index, bvt_converter_info* info);

/* Automatic scanning, library-wide. wait: run the change as a blocking command
 * when it changes anything. */
BVT_API bvt_status bvt_search_set_auto_scan(bvt_handle search, bvt_bool enable, bvt_bool wait);
BVT_API bvt_status bvt_search_begin_set_auto_scan(bvt_handle search, bvt_bool enable, bvt_handle* command);
BVT_API bvt_status bvt_search_get_auto_scan(bvt_handle search, bvt_bool* enabled);

/* Opens (or takes over from discovery) a converter's port and hands out its
 * connected descriptor, owned by the caller until bvt_search_close_port.
 * info may be NULL; its texts stay valid until the next blocking open on the
 * handle. 9 for type 0, NULL name or NULL descriptor pointer. On failure no
 * descriptor is handed out. */
BVT_API bvt_status bvt_search_open_port(bvt_handle search, bvt_port_type type, const char* name,
                                        bvt_converter_info* info, int* descriptor);
BVT_API bvt_status bvt_search_begin_open_port(bvt_handle search, bvt_port_type type, const char* name,
                                              bvt_handle* command);
/* Takes the command handle: the descriptor of a successful open (once; -1
 * otherwise) and the record (texts valid while the command handle is open). */
BVT_API bvt_status bvt_search_end_open_port(bvt_handle command, int* descriptor, bvt_converter_info* info);
/* Gives a descriptor back; discovery closes it (or keeps a client-mode
 * converter's connection for its next open). */
BVT_API bvt_status bvt_search_close_port(bvt_handle search, bvt_port_type type, const char* name, int descriptor);
BVT_API bvt_status bvt_search_begin_close_port(bvt_handle search, bvt_port_type type, const char* name, int descriptor,
                                               bvt_handle* command);

/* ------------------------------------------------------------ converter */

/* Connection status of converters and controllers. */
typedef int32_t bvt_connection_status;
enum
{
    BVT_DISCONNECTED = 0,
    BVT_CONNECTED = 1,
    BVT_CONNECTING = 2
};

/* Converter options (40 bytes), per port except reconnect_period. */
typedef struct bvt_converter_options
{
    bvt_converter_model model;  /* as the caller knows it; 0 = detect */
    uint32_t baud_rate;         /* Normal-mode serial speed, default 57600 */
    bvt_bool switch_to_normal;  /* send "r\r" to an Advanced IP converter */
    uint32_t reconnect_period;  /* ms, library-wide; BVT_NO_LIMIT never (default) */
    uint32_t scan_period;       /* automatic controller scan period, ms, default 3000 */
    uint32_t scan_types;        /* bit 0 controllers, bit 1 electronic locks; default 3 */
    uint32_t scan_method;       /* 0 automatic, 1 range search, 2 address polling */
    uint32_t poll_last_address; /* default 69 */
    uint32_t poll_timeout;      /* ms, default 500 */
    bvt_bool reassign;          /* move controllers off addresses 0, 1 and duplicates */
} bvt_converter_options;

/* Converter messages: 0 command finished (data: command handle), 1 connection
 * status changed, 2 controller found, 3 controller lost (data: const
 * bvt_controller_info*), 4 controller list changed, 5 reserved. */
typedef int32_t bvt_converter_msg;
enum
{
    BVT_CVT_MSG_COMMAND_FINISHED = 0,
    BVT_CVT_MSG_CONNECTION_CHANGED = 1,
    BVT_CVT_MSG_CONTROLLER_FOUND = 2,
    BVT_CVT_MSG_CONTROLLER_LOST = 3,
    BVT_CVT_MSG_LIST_CHANGED = 4
};

/* Converter message callback, on the port's worker thread (threads and
 * callbacks: see the top of this file). Blocking calls for the same port
 * from it return 14, and so does closing a converter or controller handle of
 * the same port. */
typedef void (*bvt_converter_msg_callback)(bvt_converter_msg msg, const void* data, void* user);

/* A new converter handle on the port named (port types 1-4, names as in
 * bvt_port_type). 9 for another port type or a NULL name, 5 for a NULL result.
 * The first handle of a port starts its worker thread; nothing is connected yet. */
BVT_API bvt_status bvt_get_converter(bvt_port_type type, const char* port_name, bvt_handle* result);

/* Message callback and queue of this handle. Any thread. */
BVT_API bvt_status bvt_converter_set_message_callback(bvt_handle converter, bvt_converter_msg_callback callback,
                                                      void* user);
BVT_API bvt_status bvt_converter_enable_message_queue(bvt_handle converter, bvt_bool enable);
/* Takes the next pending notice: command finished, connection changed, list
 * changed, then queued found/lost messages. found 0 when none. code and data
 * both NULL flushes the queue. */
BVT_API bvt_status bvt_converter_get_message(bvt_handle converter, bvt_converter_msg* code, const void** data,
                                             bvt_bool* found);

/* Port options; new values apply from the worker's next use of them. NULL: 9 / 5. */
BVT_API bvt_status bvt_converter_set_options(bvt_handle converter, const bvt_converter_options* options);
BVT_API bvt_status bvt_converter_get_options(bvt_handle converter, bvt_converter_options* options);

/* Connects the converter (reconnect: drop the link first) and keeps it wanted.
 * 0 once the link is up (also when it already was); when the attempt fails,
 * its failure: 15-21, 42 and the like. Blocking
 * forms return 14 on the port's worker thread. */
BVT_API bvt_status bvt_converter_connect(bvt_handle converter, bvt_bool reconnect);
BVT_API bvt_status bvt_converter_begin_connect(bvt_handle converter, bvt_bool reconnect, bvt_handle* command);
BVT_API bvt_status bvt_converter_disconnect(bvt_handle converter);
BVT_API bvt_status bvt_converter_begin_disconnect(bvt_handle converter, bvt_handle* command);
BVT_API bvt_status bvt_converter_get_connection_status(bvt_handle converter, bvt_connection_status* status);
/* The converter as last detected; status 0 while connected, else the last error.
 * port_name stays valid while any handle of the port is open. */
BVT_API bvt_status bvt_converter_get_info(bvt_handle converter, bvt_converter_info* info);

/* Periodic controller scan switch (on when the port's worker is made). */
BVT_API bvt_status bvt_converter_set_auto_scan(bvt_handle converter, bvt_bool enable, bvt_bool wait);
BVT_API bvt_status bvt_converter_begin_set_auto_scan(bvt_handle converter, bvt_bool enable, bvt_handle* command);
BVT_API bvt_status bvt_converter_get_auto_scan(bvt_handle converter, bvt_bool* enable);

/* ---- converter: controller scanning and the controller list */

struct bvt_controller_info;

/* Scans the controllers behind the converter (connecting it first when
 * needed) and waits for the scan to end, a poll scan included. reset empties
 * the controller list first (no lost messages for the entries dropped); with
 * reset and force both 0, a port whose controllers were scanned since the last
 * reset returns 0 at once. Scans raise messages 2 (found), 3 (lost) and 4
 * (list changed). 14 on the port's worker thread. */
BVT_API bvt_status bvt_converter_scan(bvt_handle converter, bvt_bool reset, bvt_bool force);
/* The same as an asynchronous command; always queues a scan. */
BVT_API bvt_status bvt_converter_begin_scan(bvt_handle converter, bvt_bool reset, bvt_bool force, bvt_handle* command);
/* Takes a snapshot of the port's controller list (ordered by controller id) for
 * this handle and gives its size; one thread at a time per handle (see the top
 * of this file). */
BVT_API bvt_status bvt_converter_get_controller_count(bvt_handle converter, size_t* count);
/* One entry of the handle's last snapshot; 3 for an index not below its size. */
BVT_API bvt_status bvt_converter_get_controller_info(bvt_handle converter, size_t index,
                                                     struct bvt_controller_info* info);

/* ---- (end of converter scanning) */

/* ---- converter firmware */

/* Writes a new firmware image into a converter in Advanced mode: a network
 * converter takes it in 128-byte blocks, a USB converter through its
 * bootloader, from the firmware area that the image's last 4 bytes give the
 * length of. The converter then restarts and is connected again (a failed
 * reconnect does not fail the writing). Connects first when needed.
 * Statuses: 9 NULL image or size 0; 30 not in Advanced mode; 40 bad USB
 * image trailer (nothing sent); 35 a network image over 65535 blocks (nothing
 * sent); 32 no bootloader answer; 31 a block asked for beyond the image;
 * 20 the converter stopped answering; 21 unusable answer; 22 refused.
 * Progress: bytes written of the image (network) or of the firmware area (USB).
 * The blocking form reads the caller's buffer while it waits and returns 14 on
 * the port's worker thread; the asynchronous form copies the image (the buffer
 * is free on return) and can be cancelled (6). */
BVT_API bvt_status bvt_converter_set_firmware(bvt_handle converter, const void* image, size_t size);
BVT_API bvt_status bvt_converter_begin_set_firmware(bvt_handle converter, const void* image, size_t size,
                                                    bvt_handle* command);

/* ---- (end of converter firmware) */

/* ----------------------------------------------------------- controller */

/* Controller models (index of the library's controller model name table). */
typedef int32_t bvt_controller_model;
enum
{
    BVT_CTR_MODEL_NONE = 0,
    BVT_CTR_MODEL_VOSK_2000 = 1,
    BVT_CTR_MODEL_CORVIX_II_NET = 2,
    BVT_CTR_MODEL_Q4T_NET = 3,
    BVT_CTR_MODEL_Q4T_NET_8K = 4,
    BVT_CTR_MODEL_Q4T_NET_16K = 5,
    BVT_CTR_MODEL_CORVIX_III_NET = 6,
    BVT_CTR_MODEL_TOLVA_NET = 7, /* carries sub-controllers of its own */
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
enum
{
    BVT_CTR_MODE_INACTIVE = 0,
    BVT_CTR_MODE_NORMAL = 1,
    BVT_CTR_MODE_BLOCKING = 2,
    BVT_CTR_MODE_FREE = 3,
    BVT_CTR_MODE_WAITING = 4
};

/* Pass point types. */
typedef int32_t bvt_pass_point_type;
enum
{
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
typedef struct bvt_controller_time
{
    uint16_t year;       /* full year */
    uint8_t month;       /* 1-12 */
    uint8_t day_of_week; /* 0 Sunday .. 6 Saturday */
    uint8_t day;         /* 1-31 */
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
} bvt_controller_time;

/* Capability flag bits of bvt_controller_info (and of its mask), named for
 * what a caller does with them. */
enum
{
    BVT_CTR_FLAG_EXIT_BANK = 0x1,         /* a second direction: the exit bank (bank 1) and its reader
                                             (set for model code 0x2F and from the Advanced-mode
                                             description; the library itself does not use it) */
    BVT_CTR_FLAG_EM_MARINE = 0x2,         /* Em-Marine reader: key numbers stored in reversed byte
                                             order, shown in Em-Marine notation */
    BVT_CTR_FLAG_BANK_IN_EVENTS = 0x4,    /* passage events carry the bank in the key address */
    BVT_CTR_FLAG_SHORT_KEYS = 0x8,        /* 4-byte key cells with 3-byte numbers */
    BVT_CTR_FLAG_POWER_CONTROL = 0x10,    /* power-control parameters, extra bytes of zone 7 */
    BVT_CTR_FLAG_MODE = 0x20,             /* controller mode can be read and written */
    BVT_CTR_FLAG_BANK1_ZONES_IN_0 = 0x40, /* bank 1's time zones live in bank 0's area */
    BVT_CTR_FLAG_EMERGENCY = 0x80,        /* emergency-open flag in the clock area */
    BVT_CTR_FLAG_CONFIG = 0x100,          /* configuration image */
    BVT_CTR_FLAG_FIRE_SECURITY = 0x200,   /* fire, security and extended state */
    BVT_CTR_FLAG_ANTIPASSBACK = 0x400,
    BVT_CTR_FLAG_WIDE_LOCK_TIMES = 0x800, /* three 16-bit lock times with a check byte */
    BVT_CTR_FLAG_EXTRA_AREA = 0x1000,     /* the two tables of memory area 0xD1 */
    BVT_CTR_FLAG_ADVANCED_DESC = 0x2000,  /* informational only */

    /* Earlier names of bits 0 and 1. */
    BVT_CTR_FLAG_MODEL_2F = BVT_CTR_FLAG_EXIT_BANK,
    BVT_CTR_FLAG_REVERSED_KEYS = BVT_CTR_FLAG_EM_MARINE
};

/* A controller's description (32 bytes). */
typedef struct bvt_controller_info
{
    bvt_controller_model model;     /* 0: 0 until known */
    uint8_t model_code;             /* 4: type code the controller reports */
    uint8_t address;                /* 5: network address 0..254 */
    uint8_t reserved[2];            /* 6 */
    uint32_t firmware_version;      /* 8: major, minor, patch, build, most significant first */
    int32_t serial_number;          /* 12 */
    uint32_t bank_size;             /* 16: bytes of one key bank */
    bvt_pass_point_type pass_point; /* 20 */
    uint32_t flags;                 /* 24: BVT_CTR_FLAG_ bits */
    uint32_t flags_mask;            /* 28: the bits the description determined */
} bvt_controller_info;

/* Key types. */
typedef int32_t bvt_key_type;
enum
{
    BVT_KEY_SIMPLE = 0,
    BVT_KEY_BLOCKING = 1,
    BVT_KEY_MASTER = 2
};

/* Key flag bits of bvt_key.flags. */
enum
{
    BVT_KEY_FLAG_FUNCTIONAL = 0x02, /* a functional key */
    BVT_KEY_FLAG_DUAL = 0x04,       /* a dual number: a key number plus a keypad code in bytes 3-5 */
    BVT_KEY_FLAG_SHORT = 0x20       /* a 3-byte number (every key of a 4-byte cell) */
};

/* Values of bvt_key.access besides a set of time zones (bit i: zone i+1). */
enum
{
    BVT_KEY_ACCESS_NEVER = 0x00,
    BVT_KEY_ACCESS_ALWAYS = 0xFF
};

/* One key cell (16 bytes). */
typedef struct bvt_key
{
    uint8_t erased;        /* 0: 1 when the cell is empty */
    uint8_t flags;         /* 1: BVT_KEY_FLAG_ bits (SHORT for 4-byte cells) */
    uint8_t access;        /* 2: bit i = time zone i+1 allows; BVT_KEY_ACCESS_NEVER, _ALWAYS */
    uint8_t selected;      /* 3: write_keys in selected mode: 0 leaves the cell alone */
    bvt_key_type type;     /* 4 */
    bvt_key_number number; /* 8 */
} bvt_key;

/* A time zone (7 bytes, no padding); hours and minutes in binary. */
typedef struct bvt_time_zone
{
    uint8_t days; /* one bit per weekday */
    uint8_t begin_hour;
    uint8_t begin_minute;
    uint8_t end_hour;
    uint8_t end_minute;
    uint8_t extra[2]; /* power-control bytes: zone 7 of bank 0 with capability 0x10 */
} bvt_time_zone;

/* A mode time zone (12 bytes). */
typedef struct bvt_mode_time_zone
{
    uint8_t days;
    uint8_t begin_hour;
    uint8_t begin_minute;
    uint8_t end_hour;
    uint8_t end_minute;
    uint8_t reserved[3];
    bvt_controller_mode mode; /* 0 when the zone has no mode */
} bvt_mode_time_zone;

/* Clock parameters (40 bytes). The controller's clock is the computer's time
 * plus clock_difference (bvt_controller_read_rtc_params says how to read it
 * as a date). */
typedef struct bvt_rtc_params
{
    int64_t clock_difference;  /* 0: controller minus computer, s; INT64_MAX when no valid date */
    int64_t event_write_index; /* 8: next event the controller writes, -1 invalid */
    int64_t event_read_index;  /* 16: -1 invalid */
    bvt_key_number last_key;   /* 24 */
    bvt_bool emergency_open;   /* 32 */
    uint8_t reserved[4];       /* 36 */
} bvt_rtc_params;

/* Extended state (12 bytes); bytes a short reply lacks read 0. */
typedef struct bvt_extask_params
{
    bvt_controller_mode mode; /* 0: ((state >> 4) & 3) + 1 */
    uint8_t byte1;            /* 4: reply byte 1 */
    uint8_t supply_voltage;   /* 5: tenths of a volt */
    uint8_t temperature;      /* 6: degrees Celsius plus 64, 0 not measured */
    uint8_t battery_voltage;  /* 7: fiftieths of a volt, 0 not measured */
    uint8_t state;            /* 8: bit 0 door open, 1 exit button, 2 lock, 3 security,
                                    4-5 mode - 1, 6 fire, 7 emergency */
    uint8_t reserved[3];      /* 9 */
} bvt_extask_params;

/* Controller options (12 bytes), shared by every handle of one controller. */
typedef struct bvt_controller_options
{
    bvt_bool auto_sync_clock;    /* write the computer's time on every clock poll; default 0 */
    uint32_t clock_poll_period;  /* ms, BVT_NO_LIMIT never; default 3000 */
    uint32_t extask_poll_period; /* ms, BVT_NO_LIMIT never (default) */
} bvt_controller_options;

/* Passage direction. */
typedef int32_t bvt_direction;
enum
{
    BVT_DIRECTION_ENTRY = 1,
    BVT_DIRECTION_EXIT = 2
};

/* How an event record decodes. */
typedef int32_t bvt_event_format;
enum
{
    BVT_EVENT_FORMAT_UNKNOWN = 0,
    BVT_EVENT_FORMAT_PASSAGE = 1,
    BVT_EVENT_FORMAT_TIME = 2,
    BVT_EVENT_FORMAT_MODE = 3,
    BVT_EVENT_FORMAT_STATE = 4,
    BVT_EVENT_FORMAT_KEY_NUMBER = 5
};

/* Event types. */
typedef int32_t bvt_event_type;
enum
{
    BVT_EVENT_UNKNOWN = 0,
    BVT_EVENT_BUTTON_OPEN = 1,
    BVT_EVENT_KEY_NOT_FOUND = 2,
    BVT_EVENT_KEY_OPEN = 3,
    BVT_EVENT_KEY_ACCESS = 4,
    BVT_EVENT_REMOTE_OPEN = 5,
    BVT_EVENT_KEY_DOOR_BLOCK = 6,
    BVT_EVENT_BUTTON_DOOR_BLOCK = 7,
    BVT_EVENT_DOOR_FORCED = 8,
    BVT_EVENT_DOOR_LEFT_OPEN = 9,
    BVT_EVENT_PASSAGE = 10,
    BVT_EVENT_RESTART = 11,
    BVT_EVENT_BUTTON_BLOCKED = 12,
    BVT_EVENT_DOUBLE_PASSAGE = 13,
    BVT_EVENT_DOOR_OPENED = 14,
    BVT_EVENT_DOOR_CLOSED = 15,
    BVT_EVENT_POWER_LOST = 16,
    BVT_EVENT_POWER_RESTORED = 17,
    BVT_EVENT_LOCK_ON = 18,
    BVT_EVENT_LOCK_OFF = 19,
    BVT_EVENT_POWER_CONTROL = 20,
    BVT_EVENT_MODE = 21,
    BVT_EVENT_FIRE = 22,
    BVT_EVENT_SECURITY = 23,
    BVT_EVENT_AIRLOCK_ENTERED = 24,
    BVT_EVENT_AIRLOCK_BUSY = 25,
    BVT_EVENT_AIRLOCK_ALLOWED = 26,
    BVT_EVENT_ANTIPASSBACK = 27,
    BVT_EVENT_HOTEL_MODE = 28,
    BVT_EVENT_HOTEL_CARD = 29,
    BVT_EVENT_KEY_NUMBER = 30
};

/* Controller messages: 0 command finished (data: command handle), 1 connection
 * status changed, 2 network address changed, 3 clock out of sync, 4 clock
 * parameters changed, 5 extended state changed (data NULL for 1-5). */
typedef int32_t bvt_controller_msg;
enum
{
    BVT_CTR_MSG_COMMAND_FINISHED = 0,
    BVT_CTR_MSG_CONNECTION_CHANGED = 1,
    BVT_CTR_MSG_ADDRESS_CHANGED = 2,
    BVT_CTR_MSG_CLOCK_OUT_OF_SYNC = 3,
    BVT_CTR_MSG_RTC_CHANGED = 4,
    BVT_CTR_MSG_EXTASK_CHANGED = 5
};

/* Controller message callback: same rules as the converter's. */
typedef void (*bvt_controller_msg_callback)(bvt_controller_msg msg, const void* data, void* user);

/* ---- controller handle: options, connection, description, messages */

/* Every bvt_controller_ function gives 7 for NULL or a handle of another kind.
 * Blocking forms return 14, queuing nothing, on the port's worker thread
 * (inside a message callback of any handle of the port). */

/* A controller handle for the controller of this model (1-22) and serial
 * number (>= 0) behind the converter's port. 5 for a NULL result, 9 for a bad
 * model or serial number. Nothing is sent to the controller yet: get_info
 * gives model, model code and serial number; the rest reads 0 until the
 * controller has been connected. Close it with bvt_close_handle (not from one
 * of the port's message callbacks); bvt_clone_handle gives a second handle
 * of the same controller. */
BVT_API bvt_status bvt_converter_get_controller(bvt_handle converter, bvt_controller_model model, int serial_number,
                                                bvt_handle* controller);

/* Message callback and queue of this handle. Any thread. With the queue
 * enabled, notices are kept as pending flags (repeats merge into one) and the
 * last finished asynchronous command. */
BVT_API bvt_status bvt_controller_set_message_callback(bvt_handle controller, bvt_controller_msg_callback callback,
                                                       void* user);
BVT_API bvt_status bvt_controller_enable_message_queue(bvt_handle controller, bvt_bool enable);
/* Takes the next pending notice in the order 0, 1, 2, 3, 5, 4 (found 1); found
 * 0 when none, code and data left as they were. Message 0 gives the command
 * handle of the last asynchronous command that ended (a cancelled one gives
 * none); the controller handle keeps it until a newer one replaces it or a
 * flush. code and data both NULL flush everything; found NULL, or only one
 * of code and data NULL, gives 5. */
BVT_API bvt_status bvt_controller_get_message(bvt_handle controller, bvt_controller_msg* code, const void** data,
                                              bvt_bool* found);

/* Options of the controller, shared by every handle of it on the port; new
 * periods apply at once. NULL: 9 (set) / 5 (get). */
BVT_API bvt_status bvt_controller_set_options(bvt_handle controller, const bvt_controller_options* options);
BVT_API bvt_status bvt_controller_get_options(bvt_handle controller, bvt_controller_options* options);

/* Connects the controller (reconnect: drop its connection first), connecting
 * the converter when needed, and keeps it connected: while wanted, a lost
 * controller is tried again every 3 s. Returns 0 or the failure (20 no answer,
 * 23 no controller, the converter link's statuses). A failed attempt leaves the
 * status 0. Every command that talks to the controller connects it first. */
BVT_API bvt_status bvt_controller_connect(bvt_handle controller, bvt_bool reconnect);
BVT_API bvt_status bvt_controller_begin_connect(bvt_handle controller, bvt_bool reconnect, bvt_handle* command);
BVT_API bvt_status bvt_controller_disconnect(bvt_handle controller);
BVT_API bvt_status bvt_controller_begin_disconnect(bvt_handle controller, bvt_handle* command);
BVT_API bvt_status bvt_controller_get_connection_status(bvt_handle controller, bvt_connection_status* status);
/* The controller as last connected (model, model code and serial number always). */
BVT_API bvt_status bvt_controller_get_info(bvt_handle controller, bvt_controller_info* info);
/* The converter of the controller's port, as bvt_converter_get_info gives it. */
BVT_API bvt_status bvt_controller_get_converter_info(bvt_handle controller, bvt_converter_info* info);
/* A new converter handle on the controller's port. */
BVT_API bvt_status bvt_controller_get_converter(bvt_handle controller, bvt_handle* converter);

/* ---- (end of controller handle) */

/* ---- controller keys and events */

/* Keys live in two banks (0 entry reader, 1 exit reader) of key cells,
 * addressed by cell index from 0; events in a ring of 8-byte records,
 * addressed by record index. Every function here is a command (see
 * "commands"): the blocking form may be called from any thread except the
 * port's worker (there it returns 14), the begin_ form from any thread, and
 * its results are read with the end_ function once the command has ended.
 * Common statuses: 7 wrong handle, 9 invalid input, 5 missing result pointer,
 * 8 out of memory; on the worker: 9 when a cell index lies at or beyond the
 * controller's keys per bank (nothing is sent then), 20/21/41 and the like
 * when the controller does not answer or refuses. Optional count outputs
 * ("done", may be NULL) tell how far the work got, also after a failure or
 * a cancel. The end_ functions: 5 for a NULL result pointer, 7 for a handle
 * that is no converter or controller command, 9 for a command of another
 * operation, 2 while the command is still pending (a cancelled key write
 * or erase also while it finishes the piece it has on the line); then the
 * results as far as the work got (arrays keep the size asked for, 0 beyond). */

/* Reads count key records from cell `first` on. bank > 1 or a range beyond
 * the largest bank: 9; keys NULL: 5. count 0 reads nothing and gives 0. */
BVT_API bvt_status bvt_controller_read_keys(bvt_handle controller, uint8_t bank, size_t first, bvt_key* keys,
                                            size_t count, size_t* done);
BVT_API bvt_status bvt_controller_begin_read_keys(bvt_handle controller, uint8_t bank, size_t first, size_t count,
                                                  bvt_handle* command);
/* keys: count records (valid while the command handle is open); count: keys read. */
BVT_API bvt_status bvt_controller_end_read_keys(bvt_handle command, const bvt_key** keys, size_t* count);

/* Writes count key records into the cells from `first` on; with selected set,
 * only the records whose `selected` byte is not 0 (the other cells are left
 * alone). bank > 1, keys NULL or a range beyond the largest bank: 9. The
 * begin_ form copies the records. */
BVT_API bvt_status bvt_controller_write_keys(bvt_handle controller, uint8_t bank, size_t first, const bvt_key* keys,
                                             size_t count, size_t* done, bvt_bool selected);
BVT_API bvt_status bvt_controller_begin_write_keys(bvt_handle controller, uint8_t bank, size_t first,
                                                   const bvt_key* keys, size_t count, bvt_bool selected,
                                                   bvt_handle* command);
BVT_API bvt_status bvt_controller_end_write_keys(bvt_handle command, size_t* done);

/* Empties count cells from `first` on. bank > 1 or a range beyond the
 * largest bank: 9. */
BVT_API bvt_status bvt_controller_erase_keys(bvt_handle controller, uint8_t bank, size_t first, size_t count,
                                             size_t* done);
BVT_API bvt_status bvt_controller_begin_erase_keys(bvt_handle controller, uint8_t bank, size_t first, size_t count,
                                                   bvt_handle* command);
BVT_API bvt_status bvt_controller_end_erase_keys(bvt_handle command, size_t* done);

/* Empties the cells listed (any order; consecutive indices go in one
 * request). bank > 1 or cells NULL: 9. The begin_ form copies the list. */
BVT_API bvt_status bvt_controller_erase_keys2(bvt_handle controller, uint8_t bank, const size_t* cells, size_t count,
                                              size_t* done);
BVT_API bvt_status bvt_controller_begin_erase_keys2(bvt_handle controller, uint8_t bank, const size_t* cells,
                                                    size_t count, bvt_handle* command);
BVT_API bvt_status bvt_controller_end_erase_keys2(bvt_handle command, size_t* done);

/* Index of the first cell after the last key in use (the keys per bank when
 * the bank is full; -1 when the controller holds an address that is no cell
 * boundary). bank > 1: 9; index NULL: 5. */
BVT_API bvt_status bvt_controller_read_key_top_idx(bvt_handle controller, uint8_t bank, int64_t* index);
BVT_API bvt_status bvt_controller_begin_read_key_top_idx(bvt_handle controller, uint8_t bank, bvt_handle* command);
BVT_API bvt_status bvt_controller_end_read_key_top_idx(bvt_handle command, int64_t* index);

/* Reads count raw event records from record `first` on, continuing at record
 * 0 past the end of the ring. events NULL: 5; a count whose records do not
 * fit in memory: 9. On the worker: 9 when the ring size is not known yet or
 * first lies at or beyond it. */
BVT_API bvt_status bvt_controller_read_events(bvt_handle controller, size_t first, uint64_t* events, size_t count,
                                              size_t* done);
BVT_API bvt_status bvt_controller_begin_read_events(bvt_handle controller, size_t first, size_t count,
                                                    bvt_handle* command);
BVT_API bvt_status bvt_controller_end_read_events(bvt_handle command, const uint64_t** events, size_t* count);

/* Moves the controller's event read pointer to record `index`. On the worker:
 * 9 when the ring size is not known yet or index lies at or beyond it. */
BVT_API bvt_status bvt_controller_write_event_read_idx(bvt_handle controller, size_t index);
BVT_API bvt_status bvt_controller_begin_write_event_read_idx(bvt_handle controller, size_t index, bvt_handle* command);

/* ---- (end of controller keys and events) */

/* ---- controller lock times, time zones, clock, modes and parameters */

/* Every function below takes a controller handle (7 otherwise) and checks its
 * arguments before anything is queued: 9 for invalid inputs, then 5 for a
 * required result pointer that is NULL. Blocking forms return the command's
 * status with the results already in the caller's variables (14 when called
 * on the port's worker thread, e.g. from a message callback). begin_ forms
 * check the same inputs, then give 5 for a NULL command pointer and hand out
 * a command handle; results stay in it until bvt_close_handle.
 *
 * end_ functions take that command handle (7 for anything else): 5 for a
 * required result pointer that is NULL (checked first), 9 when the command is
 * not of the operation's kind, 2 while it has not ended. When the command's
 * status is not 0 the records read 0, counts tell how far the work got and
 * arrays keep their full size with what was read before the failure.
 * Pointers they return point into the command and stay valid while its
 * handle is open. Operations that only give a status have no end_ form. */

/* The controller's information lines, each followed by "\n". Blocking form:
 * caller-buffer rule with the NUL counted (size NULL: 5); a buffer that is too
 * small gets no NUL. With *size BVT_ALLOCATE_SIZE, buffer is the address of a char*
 * that receives a copy to free with bvt_free_memory. end_: the text, empty
 * when the command failed. */
BVT_API bvt_status bvt_controller_read_lines(bvt_handle controller, char* buffer, size_t* size);
BVT_API bvt_status bvt_controller_begin_read_lines(bvt_handle controller, bvt_handle* command);
BVT_API bvt_status bvt_controller_end_read_lines(bvt_handle command, const char** text);

/* Lock times of bank 0 or 1 (9 otherwise): open time, open control time,
 * close control time, and whether they are held in the wide form. The wide
 * form (controllers with BVT_CTR_FLAG_WIDE_LOCK_TIMES only) is three 16-bit
 * values, 0x55 and the CRC-8 of the seven bytes before it; the narrow form is
 * three single bytes and five zeros. A record reads as wide only with both
 * the 0x55 and a matching CRC, so a narrow record always reads back narrow. */
BVT_API bvt_status bvt_controller_read_lock_times(bvt_handle controller, uint8_t bank, uint16_t* open_time,
                                                  uint16_t* open_control, uint16_t* close_control, bvt_bool* wide);
BVT_API bvt_status bvt_controller_begin_read_lock_times(bvt_handle controller, uint8_t bank, bvt_handle* command);
BVT_API bvt_status bvt_controller_end_read_lock_times(bvt_handle command, uint16_t* open_time, uint16_t* open_control,
                                                      uint16_t* close_control, bvt_bool* wide);
/* Narrow times above 255 end the command with 9. */
BVT_API bvt_status bvt_controller_write_lock_times(bvt_handle controller, uint8_t bank, uint16_t open_time,
                                                   uint16_t open_control, uint16_t close_control, bvt_bool wide);
BVT_API bvt_status bvt_controller_begin_write_lock_times(bvt_handle controller, uint8_t bank, uint16_t open_time,
                                                         uint16_t open_control, uint16_t close_control, bvt_bool wide,
                                                         bvt_handle* command);

/* Anti-passback: on and its time in minutes. Switched off, it is stored as
 * an empty setting, so it reads back off with 0 minutes (and "on" with 0
 * minutes is the same as off). */
BVT_API bvt_status bvt_controller_read_apb_time(bvt_handle controller, bvt_bool* on, uint16_t* minutes);
BVT_API bvt_status bvt_controller_begin_read_apb_time(bvt_handle controller, bvt_handle* command);
BVT_API bvt_status bvt_controller_end_read_apb_time(bvt_handle command, bvt_bool* on, uint16_t* minutes);
BVT_API bvt_status bvt_controller_write_apb_time(bvt_handle controller, bvt_bool on, uint16_t minutes);
BVT_API bvt_status bvt_controller_begin_write_apb_time(bvt_handle controller, bvt_bool on, uint16_t minutes,
                                                       bvt_handle* command);

/* Time zones first .. first + count - 1 (0-based, seven per bank) of bank 0 or
 * 1: bank above 1, count 0 or a range beyond zone 6 give 9. Read in pieces:
 * progress, cancellation between pieces; done (may be NULL) receives the
 * zones read. Hours and minutes above 99 end a write with 9 before anything
 * is written. A blocking write with count 0 writes nothing. */
BVT_API bvt_status bvt_controller_read_time_zones(bvt_handle controller, uint8_t bank, size_t first,
                                                  bvt_time_zone* zones, size_t count, size_t* done);
BVT_API bvt_status bvt_controller_begin_read_time_zones(bvt_handle controller, uint8_t bank, size_t first, size_t count,
                                                        bvt_handle* command);
/* zones: count records (those not read are 0); count: the zones read. */
BVT_API bvt_status bvt_controller_end_read_time_zones(bvt_handle command, const bvt_time_zone** zones, size_t* count);
BVT_API bvt_status bvt_controller_write_time_zones(bvt_handle controller, uint8_t bank, size_t first,
                                                   const bvt_time_zone* zones, size_t count, size_t* done);
BVT_API bvt_status bvt_controller_begin_write_time_zones(bvt_handle controller, uint8_t bank, size_t first,
                                                         const bvt_time_zone* zones, size_t count, bvt_handle* command);
BVT_API bvt_status bvt_controller_end_write_time_zones(bvt_handle command, size_t* done);

/* The two mode time zones (first + count at most 2, count not 0). A mode
 * above 4 ends a write with 9. */
BVT_API bvt_status bvt_controller_read_mode_time_zones(bvt_handle controller, size_t first, bvt_mode_time_zone* zones,
                                                       size_t count);
BVT_API bvt_status bvt_controller_begin_read_mode_time_zones(bvt_handle controller, size_t first, size_t count,
                                                             bvt_handle* command);
BVT_API bvt_status bvt_controller_end_read_mode_time_zones(bvt_handle command, const bvt_mode_time_zone** zones,
                                                           size_t* count);
BVT_API bvt_status bvt_controller_write_mode_time_zones(bvt_handle controller, size_t first,
                                                        const bvt_mode_time_zone* zones, size_t count);
BVT_API bvt_status bvt_controller_begin_write_mode_time_zones(bvt_handle controller, size_t first,
                                                              const bvt_mode_time_zone* zones, size_t count,
                                                              bvt_handle* command);

/* Clock parameters read from the controller now (the cache is left alone).
 * The controller's clock is the computer's time plus clock_difference
 * (seconds, controller minus computer, as of the read; INT64_MAX when the
 * controller holds no valid date). The clock keeps local time, so its date
 * and time are time(NULL) + clock_difference broken down with localtime_r. */
BVT_API bvt_status bvt_controller_read_rtc_params(bvt_handle controller, bvt_rtc_params* params);
BVT_API bvt_status bvt_controller_begin_read_rtc_params(bvt_handle controller, bvt_handle* command);
BVT_API bvt_status bvt_controller_end_read_rtc_params(bvt_handle command, bvt_rtc_params* params);
/* Extended state read from the controller now (the cache is left alone). */
BVT_API bvt_status bvt_controller_read_extask_params(bvt_handle controller, bvt_extask_params* params);
BVT_API bvt_status bvt_controller_begin_read_extask_params(bvt_handle controller, bvt_handle* command);
BVT_API bvt_status bvt_controller_end_read_extask_params(bvt_handle command, bvt_extask_params* params);
/* The cached clock parameters and extended state that the periodic polls keep
 * up to date; no controller traffic. NULL: 5. Any thread. */
BVT_API bvt_status bvt_controller_get_rtc_params(bvt_handle controller, bvt_rtc_params* params);
BVT_API bvt_status bvt_controller_get_extask_params(bvt_handle controller, bvt_extask_params* params);

/* Writes the computer's local time into the controller's clock (1 when the
 * local time is not available). */
BVT_API bvt_status bvt_controller_sync_clock(bvt_handle controller);
BVT_API bvt_status bvt_controller_begin_sync_clock(bvt_handle controller, bvt_handle* command);
/* The emergency-open switch of the clock area. */
BVT_API bvt_status bvt_controller_set_emergency_mode(bvt_handle controller, bvt_bool on);
BVT_API bvt_status bvt_controller_begin_set_emergency_mode(bvt_handle controller, bvt_bool on, bvt_handle* command);

/* The two tables of memory area 0xD1, eight 16-bit values each (capability
 * 0x1000, else 30). Reads take either table pointer as NULL; the write
 * replaces the first table (NULL: 9). */
BVT_API bvt_status bvt_controller_read_anticovid(bvt_handle controller, uint16_t* first, uint16_t* second);
BVT_API bvt_status bvt_controller_begin_read_anticovid(bvt_handle controller, bvt_handle* command);
BVT_API bvt_status bvt_controller_end_read_anticovid(bvt_handle command, uint16_t* first, uint16_t* second);
BVT_API bvt_status bvt_controller_write_anticovid(bvt_handle controller, const uint16_t* table);
BVT_API bvt_status bvt_controller_begin_write_anticovid(bvt_handle controller, const uint16_t* table,
                                                        bvt_handle* command);

/* Switches and commands; a refusal gives 41. */
BVT_API bvt_status bvt_controller_open_door(bvt_handle controller, bvt_bool exit_side);
BVT_API bvt_status bvt_controller_begin_open_door(bvt_handle controller, bvt_bool exit_side, bvt_handle* command);
BVT_API bvt_status bvt_controller_set_fire_mode(bvt_handle controller, bvt_bool on);
BVT_API bvt_status bvt_controller_begin_set_fire_mode(bvt_handle controller, bvt_bool on, bvt_handle* command);
BVT_API bvt_status bvt_controller_set_security_mode(bvt_handle controller, bvt_bool on);
BVT_API bvt_status bvt_controller_begin_set_security_mode(bvt_handle controller, bvt_bool on, bvt_handle* command);
BVT_API bvt_status bvt_controller_set_alarm_mode(bvt_handle controller, bvt_bool on);
BVT_API bvt_status bvt_controller_begin_set_alarm_mode(bvt_handle controller, bvt_bool on, bvt_handle* command);
BVT_API bvt_status bvt_controller_set_ec_power(bvt_handle controller, bvt_bool on);
BVT_API bvt_status bvt_controller_begin_set_ec_power(bvt_handle controller, bvt_bool on, bvt_handle* command);

/* Fire parameters (capability 0x200, else 30): flags, threshold temperature
 * and two state bytes (those may be NULL; every end_ result may be NULL). */
BVT_API bvt_status bvt_controller_read_fire_params(bvt_handle controller, uint8_t* flags, uint8_t* temperature,
                                                   uint8_t* state1, uint8_t* state2);
BVT_API bvt_status bvt_controller_begin_read_fire_params(bvt_handle controller, bvt_handle* command);
BVT_API bvt_status bvt_controller_end_read_fire_params(bvt_handle command, uint8_t* flags, uint8_t* temperature,
                                                       uint8_t* state1, uint8_t* state2);
BVT_API bvt_status bvt_controller_write_fire_params(bvt_handle controller, uint8_t flags, uint8_t temperature,
                                                    uint8_t* state1, uint8_t* state2);
BVT_API bvt_status bvt_controller_begin_write_fire_params(bvt_handle controller, uint8_t flags, uint8_t temperature,
                                                          bvt_handle* command);
BVT_API bvt_status bvt_controller_end_write_fire_params(bvt_handle command, uint8_t* state1, uint8_t* state2);

/* Security parameters (capability 0x200, else 30): flags, siren time and a
 * state byte (may be NULL). */
BVT_API bvt_status bvt_controller_read_security_params(bvt_handle controller, uint8_t* flags, uint8_t* siren_time,
                                                       uint8_t* state);
BVT_API bvt_status bvt_controller_begin_read_security_params(bvt_handle controller, bvt_handle* command);
BVT_API bvt_status bvt_controller_end_read_security_params(bvt_handle command, uint8_t* flags, uint8_t* siren_time,
                                                           uint8_t* state);
BVT_API bvt_status bvt_controller_write_security_params(bvt_handle controller, uint8_t flags, uint8_t siren_time,
                                                        uint8_t* state);
BVT_API bvt_status bvt_controller_begin_write_security_params(bvt_handle controller, uint8_t flags, uint8_t siren_time,
                                                              bvt_handle* command);
BVT_API bvt_status bvt_controller_end_write_security_params(bvt_handle command, uint8_t* state);

/* Power-control state (capability 0x10, else 30); the third byte may be NULL. */
BVT_API bvt_status bvt_controller_read_ec_params(bvt_handle controller, uint8_t* param1, uint8_t* param2,
                                                 uint8_t* param3);
BVT_API bvt_status bvt_controller_begin_read_ec_params(bvt_handle controller, bvt_handle* command);
BVT_API bvt_status bvt_controller_end_read_ec_params(bvt_handle command, uint8_t* param1, uint8_t* param2,
                                                     uint8_t* param3);

/* Controller mode (capability 0x20, else 30); writing mode 0 gives 9. */
BVT_API bvt_status bvt_controller_write_mode(bvt_handle controller, bvt_controller_mode mode);
BVT_API bvt_status bvt_controller_begin_write_mode(bvt_handle controller, bvt_controller_mode mode,
                                                   bvt_handle* command);
BVT_API bvt_status bvt_controller_read_mode(bvt_handle controller, bvt_controller_mode* mode, uint8_t* flags);
BVT_API bvt_status bvt_controller_begin_read_mode(bvt_handle controller, bvt_handle* command);
BVT_API bvt_status bvt_controller_end_read_mode(bvt_handle command, bvt_controller_mode* mode, uint8_t* flags);

/* Configuration image (capability 0x100, else 30). The write (NULL data or
 * size 0: 9) then reads the controller's capabilities again for a few
 * seconds; it does not fail when they cannot be read. The blocking read
 * follows the caller-buffer rule in bytes. */
BVT_API bvt_status bvt_controller_write_configuration(bvt_handle controller, const void* data, size_t size);
BVT_API bvt_status bvt_controller_begin_write_configuration(bvt_handle controller, const void* data, size_t size,
                                                            bvt_handle* command);
BVT_API bvt_status bvt_controller_read_configuration(bvt_handle controller, uint8_t* buffer, size_t* size);
BVT_API bvt_status bvt_controller_begin_read_configuration(bvt_handle controller, bvt_handle* command);
BVT_API bvt_status bvt_controller_end_read_configuration(bvt_handle command, const uint8_t** data, size_t* size);

/* Moves the controller to another network address (0..254; 255 gives 9).
 * Only through a converter in Normal mode or of model 4, else 30. The same
 * address as now sends nothing. */
BVT_API bvt_status bvt_controller_set_network_address(bvt_handle controller, uint8_t address);
BVT_API bvt_status bvt_controller_begin_set_network_address(bvt_handle controller, uint8_t address,
                                                            bvt_handle* command);

/* ---- (end of controller parameters) */

/* ---- controller firmware */

/* Writes a firmware image into the controller through its bootloader (kind 49)
 * and waits until the new firmware answers. The controller is addressed by its
 * serial number, so it may already sit in its bootloader. The image's last 4
 * bytes (little-endian) give the length of its firmware area, which is the
 * image's tail. Progress: total = area length + 2, done = the offset + 1 of the
 * last block sent, the total once the new firmware answers.
 * 9 for a NULL image or size 0 (nothing queued); 40 bad length field (nothing
 * sent); 20 or 23 controller not answering; 32 bootloader did not start;
 * 21 unusable bootloader requests, also when the bootloader stops answering
 * partway; 31 a block asked for outside the firmware area; 33-38 the
 * bootloader's own result; 39 the new firmware does not answer; 6 cancelled.
 * The blocking form returns 14 on the port's worker thread. The begin_ form
 * copies the image (the caller's memory is free on return); 5 for a NULL
 * command pointer. */
BVT_API bvt_status bvt_controller_set_firmware(bvt_handle controller, const void* image, size_t size);
BVT_API bvt_status bvt_controller_begin_set_firmware(bvt_handle controller, const void* image, size_t size,
                                                     bvt_handle* command);

/* ---- (end of controller firmware) */

/* ---- event decoding */

/* Decoding of one raw event record as bvt_controller_read_events returns it
 * (8 bytes in the controller's order: byte 0 is the lowest-addressed byte of
 * the value in memory). None of them talks to the controller; they may be
 * called from any thread, message callbacks included. Each gives 7 for a NULL
 * or wrong handle, then 5 for a NULL event or result pointer, else 0.
 * Events carry no year and no day of week: those fields of *time are left as
 * the caller set them. Pick the decoder by the format the type decoder gives. */

/* Type and decoding format of any record; format may be NULL. */
BVT_API bvt_status bvt_controller_decode_event_type(bvt_handle controller, const uint64_t* event,
                                                    bvt_event_format* format, bvt_event_type* type);
/* Format 1. bank and cell come from the key address: a key cell gives its
 * bank and index (by the controller's capability flags, 0 before it was first
 * connected), any other address bank 0 and cell -1. */
BVT_API bvt_status bvt_controller_decode_passage_event(bvt_handle controller, const uint64_t* event,
                                                       bvt_controller_time* time, bvt_direction* direction,
                                                       uint8_t* bank, int64_t* cell);
/* Format 2: month, day, hour, minute and second. */
BVT_API bvt_status bvt_controller_decode_time_event(bvt_handle controller, const uint64_t* event,
                                                    bvt_controller_time* time);
/* Format 3: the mode switched to, with the raw flags and trigger bytes. */
BVT_API bvt_status bvt_controller_decode_controller_mode_event(bvt_handle controller, const uint64_t* event,
                                                               bvt_controller_time* time, bvt_controller_mode* mode,
                                                               uint8_t* flags, uint8_t* trigger);
/* Format 4: the raw flags and trigger bytes. */
BVT_API bvt_status bvt_controller_decode_state_event(bvt_handle controller, const uint64_t* event,
                                                     bvt_controller_time* time, uint8_t* flags, uint8_t* trigger);
/* Format 5: the key number (in the controller's key byte order); a record of
 * all 0x55 bytes gives a cleared number. */
BVT_API bvt_status bvt_controller_decode_key_number(bvt_handle controller, const uint64_t* event,
                                                    bvt_key_number* number);

/* ---- (end of event decoding) */

#ifdef __cplusplus
}

/* bvt_search_get_converter_info under its second, type-decorated name. */
BVT_API bvt_status bvt_search_get_reader_info(void* search, size_t index, bvt_converter_info* info);
#endif

#endif /* BVTOLVA_H */
