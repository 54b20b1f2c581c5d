#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "bvtolva.h"
#include "core/CRefCounted.h"
#include "core/PortID.h"

class CBVTHandle;
class CAsyncCommand;
class CLibThread;
class CSearchThread;           // lib/discovery
class CBVTSearch;              // lib/discovery
class CSearchAsyncCommand;     // lib/discovery
class CConverterThread;        // lib/link
class CBVTConverter;           // lib/link
class CConverterAsyncCommand;  // lib/link
class CBVTController;          // lib/controller

// The demangled class name of T: the log context of the library object and of
// the discovery thread.
std::string demangle(const char* mangled);
template <class T>
std::string readable_typename()
{
    return demangle(typeid(T).name());
}

// The one library object (theApp) with the process-wide state, plus the
// process-wide logging that works with or without it.
class CBVTApp
{
public:
    CBVTApp();
    virtual ~CBVTApp();
    CBVTApp(const CBVTApp&) = delete;
    CBVTApp& operator=(const CBVTApp&) = delete;

    // ------------------------------------------------------------ lifetime
    static bvt_status GlobalInit();
    static bvt_status GlobalCleanup();
    static const char* GetErrorText(bvt_status status);

    // -------------------------------------------------------------- logging
    static void SetLogLevel(bvt_log_level level);
    // Callback and user data are replaced together: a thread that logs never
    // pairs one callback with another's user data.
    static void SetLogCallback(bvt_log_callback callback, void* user);
    static bool IsLoggable(bvt_log_level level);
    static void LogMsg(bvt_log_level level, const char* context, const char* text);
    // printf-style; the result is cut to 511 bytes.
    static void LogMsgFmt(bvt_log_level level, const char* context, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
    // Renders bytes for a traffic entry into the calling thread's buffer; the
    // text stays valid until the thread's next call.
    static const char* EncodeLogData(const void* data, size_t size, bool hex);
    static void EncodeLogBin(std::string& out, const void* data, size_t size);
    static void EncodeLogText(std::string& out, const void* data, size_t size);

    // ------------------------------------------------------ handle lookups
    // No locking. Null for a null handle or a handle of another kind. A handle
    // is always the address of its CBVTHandle part. The typed lookups are
    // templates only so that this header needs no lib/discovery or lib/link
    // header; call them without template arguments.
    static CBVTHandle* GetHandleByTag(void* handle, bvt_handle_type tag);
    static CAsyncCommand* GetCommandByHandle(void* handle);
    template <class T = CBVTSearch>
    static T* GetSearchByHandle(void* h)
    {
        return static_cast<T*>(GetHandleByTag(h, BVT_HT_SEARCH));
    }
    template <class T = CSearchAsyncCommand>
    static T* GetSearchCommandByHandle(void* h)
    {
        return static_cast<T*>(GetHandleByTag(h, BVT_HT_SEARCH_COMMAND));
    }
    template <class T = CBVTConverter>
    static T* GetConverterByHandle(void* h)
    {
        return static_cast<T*>(GetHandleByTag(h, BVT_HT_CONVERTER));
    }
    template <class T = CConverterAsyncCommand>
    static T* GetConverterCommandByHandle(void* h)
    {
        return static_cast<T*>(GetHandleByTag(h, BVT_HT_CONVERTER_COMMAND));
    }
    template <class T = CBVTController>
    static T* GetControllerByHandle(void* h)
    {
        return static_cast<T*>(GetHandleByTag(h, BVT_HT_CONTROLLER));
    }

    // ---------------------------------------------- creating first handles
    // Runs make (which creates and initialises the object, with no library
    // lock held: its initialisation takes the lock itself and waits for a
    // blocking command), then detaches its reference into *result. Out of
    // memory 8, CBVTException its status, anything else 1. The handle
    // classes' Open functions (bvt_get_search, bvt_get_converter, cloning)
    // go through it.
    static bvt_status CreateFirstHandle(void** result, const std::function<bvt_status(CRefPtr<CBVTHandle>&)>& make);

    // -------------------------------------------------- thread registries
    // Counting under s_oMutex and destroying outside it (a thread's shut-down
    // may call back into the library object). Each attach takes a factory
    // that makes and starts the thread; it runs under s_oMutex and must not
    // take it; what it throws reaches the caller and nothing is registered.
    // The threads derive from CLibThread; their classes wrap these in typed
    // functions of their own (CSearchThread::Attach, CConverterThread::Attach).
    CLibThread* AttachSearchThread(std::unique_ptr<CLibThread> (*make)(CBVTApp*));
    void DetachSearchThread();
    CLibThread* AttachCvtThread(const PortID& port, std::unique_ptr<CLibThread> (*make)(CBVTApp*, const PortID&));
    CLibThread* CloneCvtThread(CLibThread* thread);
    void DetachCvtThread(CLibThread* thread);
    // Tells every converter worker that the caller's first search handle has
    // come or its last one gone (CLibThread::OnUserSearchesChanged).
    void NotifyUserSearchesChanged();

    // ------------------------------------------------------ port memory
    // What the worker of a port leaves for the port's next worker (the
    // replies still owed on its line), made by `make` for the first worker of
    // that port. Kept until the library object goes. Any thread; safe under
    // s_oMutex (a worker is made there).
    std::shared_ptr<void> PortMemory(const PortID& port, const std::function<std::shared_ptr<void>()>& make);

    // ------------------------------------------------------ wake events
    // The wake event of a thread that makes blocking calls; made on first use
    // and kept until the library object goes. Throws CBVTException 13.
    int GetBlockEventFd(const std::thread::id& thread);

    // ---------------------------------------------------------- settings
    bool ExcludePort(bvt_port_type type, const char* name);
    void SetFilterPortCallback(bvt_filter_port_callback callback, void* user);
    bvt_status SetOptions(const bvt_options* options);
    bvt_status GetOptions(bvt_options* options);
    void GetListenPortsForOpen(std::vector<uint16_t>& ports);
    // Caller-buffer rule over the list of ports; throws CBVTException 5 / 12.
    void GetListenTcpPorts(uint16_t* ports, size_t* count);
    bool SetAutoScanCvts(bool on);
    bool GetAutoScanCvts();
    uint32_t GetConverterTypes();
    void GetCvtTypesAndAutoScan(uint32_t& types, bool& autoScan);
    bool GetTwoStopBits();
    // The search options, without a lock (ms; BVT_NO_LIMIT as each field of
    // bvt_search_options says).
    uint32_t GetIdentRetry() const { return m_identRetry.load(); }
    uint32_t GetIdentPeriod() const { return m_identPeriod.load(); }
    uint32_t GetUdpScanPeriod() const { return m_udpScanPeriod.load(); }
    uint32_t GetUdpReplyWait() const { return m_udpReplyWait.load(); }
    uint32_t GetUdpBroadcasts() const { return m_udpBroadcasts.load(); }
    uint32_t GetListenRetry() const { return m_listenRetry.load(); }
    uint32_t GetClientWait() const { return m_clientWait.load(); }
    void SetReconnectPeriod(uint32_t period);
    uint32_t GetReconnectPeriod();

    // ------------------------------------------------------------ statics
    static std::mutex s_oMutex;
    static std::atomic<bvt_log_level> s_nLogLevel;
    // Set and read together under s_logMutex; s_fnLogging is also read alone,
    // without the lock, by IsLoggable.
    static std::atomic<bvt_log_callback> s_fnLogging;
    static void* s_pLoggingUserData;
    static const char* const kCvtModelNames[16];
    static const char* const kCtrModelNames[23];

    // ----------------------------------------------------------- members
    // All under s_oMutex. The u32 tunables are atomics because the worker
    // threads read them without the lock.
    std::vector<uint16_t> m_listenPorts{25000};
    std::unordered_map<std::thread::id, int> m_blockEvents;
    CLibThread* m_pSearchThread = nullptr;
    uint32_t m_cvtTypes = 13;
    bvt_filter_port_callback m_fnFilterPort = nullptr;
    void* m_pFilterPortUserData = nullptr;
    std::map<PortID, CLibThread*> m_cvtThreads;
    uint64_t m_nInitCount = 0;
    // The search options besides the type mask (bvt_search_options); the
    // discovery thread reads them through the getters below.
    std::atomic<uint32_t> m_identRetry{1000};
    std::atomic<uint32_t> m_identPeriod{60000};
    std::atomic<uint32_t> m_udpScanPeriod{5000};
    std::atomic<uint32_t> m_udpReplyWait{1500};
    std::atomic<uint32_t> m_udpBroadcasts{2};
    std::atomic<uint32_t> m_listenRetry{3000};
    std::atomic<uint32_t> m_clientWait{1800};
    std::atomic<uint32_t> m_openLimit{30000};
    std::atomic<uint32_t> m_requestTimeout{3000};
    std::atomic<uint32_t> m_requestAttempts{2};
    std::atomic<uint32_t> m_reconnectPeriod{BVT_NO_LIMIT};
    std::atomic<uint32_t> m_clockTolerance{5};
    bool m_bAutoScan = false;
    std::atomic<bool> m_bTwoStopBits{false};

private:
    static std::mutex s_logMutex;
    std::mutex m_portMemoryMutex;
    std::map<PortID, std::shared_ptr<void>> m_portMemory;
};

// The library object; null while the library is not initialised. Written
// under CBVTApp::s_oMutex by bvt_init and bvt_cleanup; read it once into a
// plain pointer (CBVTApp* app = theApp;) and use that.
extern std::atomic<CBVTApp*> theApp;

// Base of the discovery thread and the converter workers: the library object
// counts their users and destroys them through it without knowing their kind.
// The derived destructor stops and joins the thread.
class CLibThread
{
public:
    virtual ~CLibThread() = default;
    // Hook of the converter workers, called under CBVTApp::s_oMutex (it must
    // not take it) when the caller's first search handle has come or its last
    // one gone.
    virtual void OnUserSearchesChanged() {}
    uint64_t m_nUserCount = 0;  // under CBVTApp::s_oMutex
};

// Context of an error entry: the context, two blanks, then
// "[unit] [function] [line]". unit is the source name the entry reports
// (e.g. "CBVTSearch", "CvtProto", "CBVTConverter").
std::string MakeErrorContext(const char* context, const char* unit, const char* func, int line);
#define BVT_ERROR_CONTEXT(context, unit) MakeErrorContext((context), (unit), __func__, __LINE__)
