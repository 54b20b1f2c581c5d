/*
 * Implements the one library object and the process-wide state around it. GlobalInit and
 * GlobalCleanup count nested initialisations and create or delete theApp under s_oMutex. Logging
 * goes through a user callback and works whether or not theApp exists. Worker threads and
 * per-thread wake events are kept in registries keyed by port or thread id. Throughout, counts and
 * fields change under a lock, while deletion and user callbacks run after the lock is released,
 * because those paths may call back into the library and take the same non-recursive mutex.
 */
#include "core/CBVTApp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <new>

#include "core/CAsyncCommand.h"
#include "core/CBVTException.h"
#include "core/CBVTHandle.h"
#include "core/CallerBuffer.h"
#include "core/Utils.h"
#include "core/WakeEvent.h"

std::atomic<CBVTApp*> theApp{nullptr};

std::mutex CBVTApp::s_oMutex;
std::mutex CBVTApp::s_logMutex;
std::atomic<bvt_log_level> CBVTApp::s_nLogLevel{BVT_LOG_NONE};
std::atomic<bvt_log_callback> CBVTApp::s_fnLogging{nullptr};
void* CBVTApp::s_pLoggingUserData = nullptr;

const char* const CBVTApp::kCvtModelNames[16] = {
    "",
    "K-620",
    "K-620 Pelso",
    "K-620 Pelso 115",
    "K-620 Tolva",
    "K-620 IP",
    "K-620 Web",
    "Q-4T Web",
    "Corvix II Wi-Fi",
    "Corvix VI Wi-Fi",
    "Q-4T Web BT",
    "Q-4T Wi-Fi",
    "Corvix-II EH Web",
    "Corvix-VI EH Web",
    "Q-4T Web mini",
    "Corvix VI NFC WiFi",
};

const char* const CBVTApp::kCtrModelNames[23] = {
    "",
    "Vosk 2000",
    "Corvix-II Net",
    "Q-4T Net",
    "Q-4T Net 8k",
    "Q-4T Net 16k",
    "Corvix-III Net",
    "Tolva Net",
    "Q-4T Web",
    "Corvix II Wi-Fi",
    "Ferramox EHT net",
    "K-4 EHT Net",
    "Corvix-VI NFC Net 8k",
    "Corvix-VI EHK Net 2k",
    "Corvix VI Wi-Fi",
    "Q-4T Web BT",
    "Q-4T Wi-Fi",
    "Corvix-II EH Web",
    "Corvix-VI EH Web",
    "Q-4T Web mini",
    "Corvix VI NFC WiFi",
    "RD K-3 EH K Relay",
    "RD K-3 EH K",
};

namespace {

// Indexed directly by status value; GetErrorText shows a null entry's status with the text of
// entry 1.
const char* const kErrorStrings[] = {
    "No error",
    "Unspecified error",
    "The data necessary to complete this operation is not yet available",
    "The operation attempted to access data outside the valid range",
    "Not implemented",
    "Invalid pointer",
    "Operation aborted",
    "Invalid handle",
    "Ran out of memory",
    "One or more arguments are invalid",
    "Wrong version of Sdk Tolva",
    "Library not initialized with bvt_init",
    "The buffer size is too small",
    "There are not enough resources to complete the operation",
    "A synchronous method call from within handler is not permitted",
    "Port not exists",
    "Port access denied",
    "Error opening port",
    "Connection error",
    "A connection with the converter was lost",
    "Converter request timeout",
    "Converter response not recognized",
    "Unknown converter error",
    "The controller does not exist at the specified address",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // 24-29 unused
    "The command is not supported",
    "Filesize does not match the request",
    "Bootloader not started",
    "Not suitable for this device model",
    "Not suitable for this device number",
    "Too large data firmware can be a mistake",
    "Violated the sequence data",
    "Compromise data integrity",
    "Another firmware error",
    "Not found running firmware. Try restarting the device",
    "Incorrect firmware image",
    "Controller refused to command",
    "Port is busy",
};
// The count is pinned so that adding or dropping an entry breaks the build instead of shifting
// every later status onto the wrong text.
constexpr size_t kErrorCount = sizeof(kErrorStrings) / sizeof(kErrorStrings[0]);
static_assert(kErrorCount == 43);

// LogMsgFmt formats into a stack buffer of this size; vsnprintf cuts longer text to 511 bytes plus
// the terminator.
constexpr size_t kLogBufferSize = 512;

}  // namespace

// ------------------------------------------------------------------ helpers

std::string demangle(const char* mangled)
{
    int status = 0;
    // __cxa_demangle allocates its result with malloc and sets status nonzero for a name it cannot
    // parse; in that case the raw mangled name is returned.
    char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status != 0 || !name)
        return mangled;
    std::string result(name);
    std::free(name);
    return result;
}

std::string MakeErrorContext(const char* context, const char* unit, const char* func, int line)
{
    std::string s(context ? context : "");
    s += "  [";
    s += unit;
    s += "] [";
    s += func;
    s += "] [";
    s += std::to_string(line);
    s += "]";
    return s;
}

// ----------------------------------------------------------------- lifetime

CBVTApp::CBVTApp() = default;

CBVTApp::~CBVTApp()
{
    // Workers first: each may still release its internal search handle and
    // with it the discovery thread. No lock is held while they stop.
    std::map<PortID, CLibThread*> workers;
    {
        // The map is emptied under the lock, and the workers are deleted after it is released,
        // because this destructor takes s_oMutex itself and a worker's shut-down may need it too.
        std::lock_guard<std::mutex> lock(s_oMutex);
        workers.swap(m_cvtThreads);
    }
    for (auto& entry : workers)
        delete entry.second;

    // The search thread goes last, after any worker that still held a user count on it has been
    // deleted.
    CLibThread* search = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_oMutex);
        std::swap(search, m_pSearchThread);
    }
    delete search;

    for (auto& entry : m_blockEvents)
        ::close(entry.second);
    m_blockEvents.clear();

    // Logging state is static, so this entry can still be written while the object is being
    // destroyed.
    if (IsLoggable(BVT_LOG_DEBUG))
        LogMsg(BVT_LOG_DEBUG, readable_typename<CBVTApp>().c_str(), "SDK Tolva finalized");
}

// Each call adds one to the count, and only the first creates the object. Example: init, init,
// cleanup leaves the count at 1 and keeps the object; the second cleanup deletes it.
bvt_status CBVTApp::GlobalInit()
{
    bool created = false;
    {
        std::lock_guard<std::mutex> lock(s_oMutex);
        CBVTApp* app = theApp.load();
        if (!app)
        {
            try
            {
                app = new CBVTApp();
            }
            catch (...)
            {
                // On allocation failure theApp stays null and the count is untouched.
                return StatusFromCurrentException();
            }
            theApp.store(app);
            created = true;
        }
        ++app->m_nInitCount;
    }
    // Logged once the library mutex is free: the callback may call back into
    // the library.
    if (created && IsLoggable(BVT_LOG_DEBUG))
        LogMsgFmt(BVT_LOG_DEBUG, readable_typename<CBVTApp>().c_str(), "SDK Tolva v%d.%d.%d initialized", 1, 1, 1);
    return BVT_OK;
}

bvt_status CBVTApp::GlobalCleanup()
{
    CBVTApp* dead = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_oMutex);
        CBVTApp* app = theApp.load();
        if (!app)
            return BVT_E_NOT_INITIALIZED;
        // theApp is cleared under the lock, so no later caller finds a dying object. The delete
        // runs outside the lock because the destructor takes s_oMutex.
        if (--app->m_nInitCount == 0)
        {
            dead = app;
            theApp.store(nullptr);
        }
    }
    delete dead;
    return BVT_OK;
}

const char* CBVTApp::GetErrorText(bvt_status status)
{
    // Example: status 25 hits a null entry and status 99 lies past the table; both return
    // "Unspecified error".
    if (status < kErrorCount && kErrorStrings[status])
        return kErrorStrings[status];
    return kErrorStrings[BVT_E_FAIL];
}

// ------------------------------------------------------------------ logging

void CBVTApp::SetLogLevel(bvt_log_level level)
{
    s_nLogLevel.store(level, std::memory_order_relaxed);
}

void CBVTApp::SetLogCallback(bvt_log_callback callback, void* user)
{
    std::lock_guard<std::mutex> lock(s_logMutex);
    s_pLoggingUserData = user;
    s_fnLogging.store(callback, std::memory_order_relaxed);
}

// Used as a cheap check before building a message. A message passes only when a callback is set
// and its level is at or below the set level.
bool CBVTApp::IsLoggable(bvt_log_level level)
{
    return s_fnLogging.load(std::memory_order_relaxed) != nullptr &&
           level <= s_nLogLevel.load(std::memory_order_relaxed);
}

void CBVTApp::LogMsg(bvt_log_level level, const char* context, const char* text)
{
    bvt_log_callback callback;
    void* user;
    {
        // The callback and its user data are copied under the lock, then called after the lock is
        // released. The callback may therefore call SetLogCallback or log again without
        // deadlocking on s_logMutex.
        std::lock_guard<std::mutex> lock(s_logMutex);
        callback = s_fnLogging.load(std::memory_order_relaxed);
        user = s_pLoggingUserData;
    }
    if (callback)
        callback(level, context, text, user);
}

void CBVTApp::LogMsgFmt(bvt_log_level level, const char* context, const char* fmt, ...)
{
    // This check only skips formatting work. LogMsg checks again, because the callback may be
    // cleared in between.
    if (!s_fnLogging.load(std::memory_order_relaxed))
        return;
    char text[kLogBufferSize];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    LogMsg(level, context, text);
}

const char* CBVTApp::EncodeLogData(const void* data, size_t size, bool hex)
{
    // The buffer is thread-local so the returned pointer outlives the call; the same thread's next
    // call overwrites it.
    thread_local std::string buffer;
    buffer.clear();
    if (hex)
        EncodeLogBin(buffer, data, size);
    else
        EncodeLogText(buffer, data, size);
    return buffer.c_str();
}

void CBVTApp::EncodeLogBin(std::string& out, const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Two digits per byte plus one blank per four bytes. Example: bytes 01 02 03 04 05 become
    // "01020304 05".
    out.reserve(out.size() + size * 2 + size / 4);
    for (size_t i = 0; i < size; ++i)
    {
        out += to_hex(bytes[i] >> 4);
        out += to_hex(bytes[i] & 0xF);
        // The blank follows every fourth byte except the last byte, so the text never ends in a
        // blank.
        if ((i + 1) % 4 == 0 && i + 1 < size)
            out += ' ';
    }
}

void CBVTApp::EncodeLogText(std::string& out, const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i)
    {
        const uint8_t b = bytes[i];
        switch (b)
        {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        // The backslash is doubled so that the escapes written here cannot be confused with a
        // backslash in the data.
        case '\\': out += "\\\\"; break;
        default:
            // Other control bytes, 0x7F and every byte from 0x80 up are written as \x and two hex
            // digits. Example: byte 0x01 becomes "\x01".
            if (b >= 0x80 || b < 0x20 || b == 0x7F)
            {
                out += "\\x";
                out += to_hex(b >> 4);
                out += to_hex(b & 0xF);
            }
            else
            {
                out += static_cast<char>(b);
            }
        }
    }
}

// ----------------------------------------------------------- handle lookups

CBVTHandle* CBVTApp::GetHandleByTag(void* handle, bvt_handle_type tag)
{
    auto* h = static_cast<CBVTHandle*>(handle);
    // Only the stored type tag decides; the pointer is cast without any other check.
    return h && h->m_handleType == tag ? h : nullptr;
}

CAsyncCommand* CBVTApp::GetCommandByHandle(void* handle)
{
    auto* h = static_cast<CBVTHandle*>(handle);
    // Either command tag is accepted, and the handle is then treated as a CAsyncCommand.
    if (!h || (h->m_handleType != BVT_HT_SEARCH_COMMAND && h->m_handleType != BVT_HT_CONVERTER_COMMAND))
        return nullptr;
    return static_cast<CAsyncCommand*>(h);
}

// ------------------------------------------------------ first handles

bvt_status CBVTApp::CreateFirstHandle(void** result, const std::function<bvt_status(CRefPtr<CBVTHandle>&)>& make)
{
    try
    {
        CRefPtr<CBVTHandle> handle;
        // On a non-OK status or an exception, the CRefPtr releases whatever make stored. *result
        // is written only on success.
        const bvt_status status = make(handle);
        if (status != BVT_OK)
            return status;
        if (!handle)
            return BVT_E_FAIL;
        *result = handle.Detach();
        return BVT_OK;
    }
    catch (...)
    {
        return StatusFromCurrentException();
    }
}

// -------------------------------------------------------- thread registries

CLibThread* CBVTApp::AttachSearchThread(std::unique_ptr<CLibThread> (*make)(CBVTApp*))
{
    // The factory runs under s_oMutex, only when no search thread exists. Every attach adds one
    // user. Example: two attaches give 2; the first detach leaves 1, and the second deletes the
    // thread.
    std::lock_guard<std::mutex> lock(s_oMutex);
    if (!m_pSearchThread)
        m_pSearchThread = make(this).release();
    ++m_pSearchThread->m_nUserCount;
    return m_pSearchThread;
}

void CBVTApp::DetachSearchThread()
{
    CLibThread* dead = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_oMutex);
        // The pointer is cleared under the lock, so an attach that comes while the old thread is
        // still shutting down makes a fresh one.
        if (m_pSearchThread && --m_pSearchThread->m_nUserCount == 0)
            std::swap(dead, m_pSearchThread);
    }
    delete dead;
}

CLibThread* CBVTApp::AttachCvtThread(const PortID& port, std::unique_ptr<CLibThread> (*make)(CBVTApp*, const PortID&))
{
    std::lock_guard<std::mutex> lock(s_oMutex);
    auto it = m_cvtThreads.find(port);
    if (it == m_cvtThreads.end())
    {
        std::unique_ptr<CLibThread> thread = make(this, port);
        // The map entry is made before the unique_ptr lets go. If emplace throws, the new thread
        // is still deleted; afterwards, the map's raw pointer is the only owner.
        it = m_cvtThreads.emplace(port, thread.get()).first;
        thread.release();
    }
    ++it->second->m_nUserCount;
    return it->second;
}

CLibThread* CBVTApp::CloneCvtThread(CLibThread* thread)
{
    std::lock_guard<std::mutex> lock(s_oMutex);
    // The thread must already have at least one user; otherwise it could have been deleted, and
    // this pointer would be dangling.
    ++thread->m_nUserCount;
    return thread;
}

void CBVTApp::DetachCvtThread(CLibThread* thread)
{
    CLibThread* dead = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_oMutex);
        if (--thread->m_nUserCount == 0)
        {
            // The search goes by pointer value because the caller holds only the thread and not
            // its port.
            for (auto it = m_cvtThreads.begin(); it != m_cvtThreads.end(); ++it)
            {
                if (it->second == thread)
                {
                    m_cvtThreads.erase(it);
                    break;
                }
            }
            dead = thread;
        }
    }
    delete dead;
}

void CBVTApp::NotifyUserSearchesChanged()
{
    std::lock_guard<std::mutex> lock(s_oMutex);
    // Each hook runs with s_oMutex held, as CLibThread requires.
    for (auto& entry : m_cvtThreads)
        entry.second->OnUserSearchesChanged();
}

// -------------------------------------------------------------- wake events

int CBVTApp::GetBlockEventFd(const std::thread::id& thread)
{
    std::lock_guard<std::mutex> lock(s_oMutex);
    auto it = m_blockEvents.find(thread);
    if (it != m_blockEvents.end())
        return it->second;
    // The event is created once per thread id and reused by every later blocking call from that
    // thread. If it cannot be made, the call throws 13.
    const int fd = createEvent(false);
    if (fd < 0)
        ThrowBVTException(BVT_E_NO_RESOURCES);
    try
    {
        m_blockEvents.emplace(thread, fd);
    }
    catch (...)
    {
        ::close(fd);
        throw;
    }
    return fd;
}

// ----------------------------------------------------------------- settings

bool CBVTApp::ExcludePort(bvt_port_type type, const char* name)
{
    bvt_filter_port_callback callback;
    void* user;
    {
        std::lock_guard<std::mutex> lock(s_oMutex);
        // The callback is copied under the lock and called outside it, so it may call back into
        // the library. Without a callback, no port is excluded.
        callback = m_fnFilterPort;
        user = m_pFilterPortUserData;
    }
    return callback && callback(type, name, user) != 0;
}

void CBVTApp::SetFilterPortCallback(bvt_filter_port_callback callback, void* user)
{
    std::lock_guard<std::mutex> lock(s_oMutex);
    m_fnFilterPort = callback;
    m_pFilterPortUserData = user;
}

bvt_status CBVTApp::SetOptions(const bvt_options* options)
{
    // Rejects a null pointer, an unlimited timeout, and an attempt count below 1 when read as
    // signed. Example: 0xFFFFFFFF reads as -1 and is rejected.
    if (!options || options->request_timeout == BVT_NO_LIMIT || static_cast<int32_t>(options->request_attempts) < 1)
        return BVT_E_INVALIDARG;
    // The three fields are stored under one lock, so GetOptions never mixes values from two
    // SetOptions calls.
    std::lock_guard<std::mutex> lock(s_oMutex);
    m_bTwoStopBits.store(options->two_stop_bits != 0);
    m_requestTimeout.store(options->request_timeout);
    m_requestAttempts.store(options->request_attempts);
    return BVT_OK;
}

bvt_status CBVTApp::GetOptions(bvt_options* options)
{
    if (!options)
        return BVT_E_POINTER;
    std::lock_guard<std::mutex> lock(s_oMutex);
    options->two_stop_bits = m_bTwoStopBits.load() ? 1 : 0;
    options->request_timeout = m_requestTimeout.load();
    options->request_attempts = m_requestAttempts.load();
    return BVT_OK;
}

void CBVTApp::GetListenPortsForOpen(std::vector<uint16_t>& ports)
{
    std::lock_guard<std::mutex> lock(s_oMutex);
    // Listening ports are handed out only while the bit with value 8 is set in the converter-type
    // mask; the default mask 13 has it set.
    if (m_cvtTypes & 8)
        ports = m_listenPorts;
    else
        ports.clear();
}

void CBVTApp::GetListenTcpPorts(uint16_t* ports, size_t* count)
{
    std::vector<uint16_t> copy;
    {
        std::lock_guard<std::mutex> lock(s_oMutex);
        // The list is copied under the lock and written to the caller's buffer after the lock is
        // released. A failing buffer status becomes an exception.
        copy = m_listenPorts;
    }
    const bvt_status status = CopyToCallerBuffer(copy.data(), copy.size(), ports, count);
    if (status != BVT_OK)
        ThrowBVTException(status);
}

bool CBVTApp::SetAutoScanCvts(bool on)
{
    std::lock_guard<std::mutex> lock(s_oMutex);
    // Returns whether the setting actually changed, so the caller can react only to a real change.
    const bool changed = m_bAutoScan != on;
    m_bAutoScan = on;
    return changed;
}

bool CBVTApp::GetAutoScanCvts()
{
    std::lock_guard<std::mutex> lock(s_oMutex);
    return m_bAutoScan;
}

uint32_t CBVTApp::GetConverterTypes()
{
    std::lock_guard<std::mutex> lock(s_oMutex);
    return m_cvtTypes;
}

void CBVTApp::GetCvtTypesAndAutoScan(uint32_t& types, bool& autoScan)
{
    // Both values are read under one lock, so the pair always comes from the same moment.
    std::lock_guard<std::mutex> lock(s_oMutex);
    types = m_cvtTypes;
    autoScan = m_bAutoScan;
}

bool CBVTApp::GetTwoStopBits()
{
    return m_bTwoStopBits.load();
}

void CBVTApp::SetReconnectPeriod(uint32_t period)
{
    std::lock_guard<std::mutex> lock(s_oMutex);
    m_reconnectPeriod.store(period);
}

uint32_t CBVTApp::GetReconnectPeriod()
{
    return m_reconnectPeriod.load();
}

std::shared_ptr<void> CBVTApp::PortMemory(const PortID& port, const std::function<std::shared_ptr<void>()>& make)
{
    std::lock_guard<std::mutex> lock(m_portMemoryMutex);
    // The first call for a port runs make; later calls return the same object. If make returns
    // empty, nothing is kept and the next call runs make again.
    std::shared_ptr<void>& kept = m_portMemory[port];
    if (!kept)
        kept = make();
    return kept;
}
