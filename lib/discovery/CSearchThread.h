#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bvtolva.h"
#include "core/CBVTApp.h"
#include "core/CFileHandle.h"
#include "core/CRefCounted.h"
#include "core/PortID.h"
#include "discovery/CSearchAsyncCommand.h"
#include "discovery/SConverter.h"
#include "ports/CCvtPort.h"
#include "ports/udevw.h"

class CBVTSearch;
class CBVTMessage;

// The one discovery thread: every search handle (the caller's and the
// converter workers' internal ones) registers with it, queues its commands on
// it and hears its notices from it. One epoll loop serves every activity; each
// turn runs the queued commands and the periodic activities, then sleeps until
// the nearest deadline or an event.
//
// Lock order: the library mutex before m_mutex; m_mutex is never held while
// calling into the library object or a callback.
class CSearchThread : public CLibThread
{
public:
    enum EventKind : uint32_t
    {
        kEventWake = 0,
        kEventComMonitor = 1,
        kEventPollPort = 2,
        kEventOpenPort = 3,
        kEventUdpSocket = 4,
        kEventListenPort = 5,
        kEventConnectPort = 6,
        kEventClientPort = 7,
    };

    struct MyPollEventData
    {
        EventKind kind = kEventWake;
        uint64_t data = 0;
        void* object = nullptr;
    };

    // A port the thread polls to identify the converter behind it.
    struct PollPort
    {
        std::string m_name;
        std::unique_ptr<CCvtPort> m_port;
        // Start of the current wait: port opened, request handed over, retry scheduled.
        std::chrono::steady_clock::time_point m_time{};
        bvt_port_type m_type = BVT_PORT_NONE;
        // Known before identification (USB strings, list entry); used when
        // the identification gives none.
        bvt_converter_model m_model = 0;
        // 2 while the poll runs, else its result.
        bvt_status m_status = BVT_E_PENDING;
        int32_t m_attempts = 0;
        bool m_sending = false;  // handed to the port, not all written yet
        bool m_sent = false;
        bool m_mark = false;  // the serial sweep has not seen it again yet
    };

    // A converter that called in and whose identification reply is awaited.
    struct PendingClient
    {
        std::unique_ptr<CCvtPort> m_port;
        // Accepted, until the request goes; then when the request went.
        std::chrono::steady_clock::time_point m_time{};
        bool m_requestSent = false;
    };

    // A listening TCP port for converters in client mode.
    struct Listener
    {
        CFileHandle m_socket;
        // Accepted connections being identified.
        std::vector<PendingClient> m_connections;
        // Identified converters that called in and wait, idle, to be opened:
        // serial number -> their connection (none while handed out).
        std::map<int, CFileHandle> m_idleClients;
        // 0 listening, 2 not yet tried, else why it is not listening: the
        // failure of its last open, or 19 / 17 / 13 after a hang-up or an
        // accept failure closed it. Changed under m_mutex.
        bvt_status m_status = BVT_E_PENDING;
        // Set while the list of ports is brought up to date.
        bool m_remove = false;
    };

    // The running UDP scan.
    struct UdpScanParam
    {
        std::vector<in_addr> m_localAddrs;
        // One per local address whose probe of this attempt went out.
        std::vector<CFileHandle> m_sockets;
        int m_attempts = 0;
        std::chrono::steady_clock::time_point m_sendTime{};
        bool m_probesSent = false;
    };

    // What the last successful identification found.
    struct SIdentRecord
    {
        bvt_converter_model m_model = 0;
        int32_t m_sn = -1;
        uint32_t m_version = 0;
        int64_t m_buildTime = 0;
        int64_t m_infoValue = -1;
        bvt_converter_mode m_mode = BVT_CVT_MODE_UNKNOWN;
    };

    explicit CSearchThread(CBVTApp* app);
    ~CSearchThread() override;

    // ------------------------------------ the library object's registry
    // (lib/discovery/CSearchThreadRegistry.cpp)
    // The one discovery thread: made and started by the first Attach (throws
    // what making it throws), stopped and destroyed by the last Detach.
    static CSearchThread* Attach(CBVTApp* app);
    static void Detach(CBVTApp* app);
    // The caller's search handles open now; 0 without a thread.
    static size_t UserHandles(CBVTApp* app);
    // Gives a port an open handed out back to the discovery thread (closes
    // it when the thread is gone). Any thread, no lock held.
    static void ReturnPort(CBVTApp* app, bvt_port_type type, const std::string& name, int fd);
    // The search options and listening ports are kept by the library object
    // (the thread reads them when it starts); a change also wakes the thread.
    static void SetOptions(CBVTApp* app, const bvt_search_options& options);
    static void GetOptions(CBVTApp* app, bvt_search_options& options);
    static void SetListenTcpPorts(CBVTApp* app, const uint16_t* ports, size_t count);

    // ------------------------------------------------ from any thread
    void Start();
    void Stop();
    std::thread::id GetId() const { return m_threadId.load(); }
    void UpdateThread();
    void AddHandle(CBVTSearch* search);
    void RemoveHandle(CBVTSearch* search);
    void StartCmd(CRefPtr<CSearchAsyncCommand>& cmd);
    void StartUpdateAutoScan();
    // Asks for the listeners to be brought up to date on the next turn.
    void StartUpdateListeners();
    uint64_t GetUserHandles();
    // A descriptor an open handed out and nobody will give back (its command
    // was closed without bvt_search_end_open_port): this thread gives it back
    // as a close-port command would. Any thread.
    void GiveBackPort(bvt_port_type type, const std::string& name, int fd);
    // Snapshot of the converter list (under m_mutex).
    void CopyConverterList(std::vector<SConverter>& out);
    bvt_status GetListenStatus(uint16_t port);

    // ------------------------------------------ on the discovery thread
    void AddToEpoll(int fd, uint32_t events, EventKind kind, uint64_t data, void* object);
    void SetEpoll(int fd, uint32_t events, EventKind kind, uint64_t data, void* object);
    void RemoveFromEpoll(int fd);
    bool GetEPollEventData(int fd, EventKind& kind, uint64_t& data, void*& object);
    void HandleException(const std::exception& e);
    [[noreturn]] void ThrowSystemError(const char* text);
    // Lowers this turn's wait to `ms` (unsigned minimum; BVT_NO_LIMIT never lowers).
    void LowerTimeout(uint32_t ms)
    {
        if (ms < m_timeout)
            m_timeout = ms;
    }
    // Lowers the wait to what is left of `limit` ms since `start`; true when
    // the time is already up.
    bool LowerTimeoutUntil(std::chrono::steady_clock::time_point start, uint32_t limit);

    // Converter list and its notices.
    using ConverterIt = std::vector<SConverter>::iterator;
    bool SearchConverter(bvt_port_type type, const std::string& name, ConverterIt& pos);
    void _AddSConverter(bvt_port_type type, const std::string& name, bvt_status status, ConverterIt& pos);
    void _RemoveSConverter(bvt_port_type type, const std::string& name);
    // Removes every entry of `type` on which `flag` is set (the sweeps).
    void _RemoveFlagged(bvt_port_type type, bool SConverter::*flag);
    void SetListChangedFlag();
    void ProcessListChanged();
    void SendConverterFoundMsg(const SConverter& entry);
    void SendConverterLostMsg(const bvt_converter_info& info);
    void SendListenPortOpenMsg(uint16_t port);
    void SendListenPortClosedMsg(uint16_t port);
    void SendListenErrorMsg(uint16_t port, bvt_status status);

    // Ports handed out to a caller (a converter worker) and not given back:
    // discovery neither polls nor opens them again.
    bool IsPortInUse(bvt_port_type type, const std::string& name) const;

    // Serial enumeration and hot plug, port polling and the identification
    // timer, UDP discovery and the listening ports.
    void UpdateComPortList();
    void GetComPorts(bool ownUsb, bool otherUsb);
    void EnableComMonitor(bool enable);
    void _ProcessComMonEvents(uint32_t events);
    void ProcessIdentTimer();
    void DoPortPolling();
    void StartPollPort(bvt_port_type type, const std::string& name, bvt_converter_model model);
    std::vector<PollPort>::iterator FindPollPort(bvt_port_type type, const std::string& name);
    // One turn of a poll port, in steps: its port made (false: the port
    // type cannot be polled, the poll stopped), opened (false: waiting), the
    // identification request sent (false: waiting), the reply read; then the
    // attempt ends, stopping the poll or arming the next try.
    void PortPolling(size_t index);
    bool MakePollPort(size_t index);
    bool OpenPollPort(PollPort& poll, uint32_t retryPeriod, uint32_t openLimit);
    bool SendIdentRequest(PollPort& poll, uint32_t timeout);
    void ReadIdentReply(PollPort& poll);
    void EndPollAttempt(size_t index, uint32_t retryPeriod);
    void StopPollPort(size_t index, bvt_status status);
    // Drops a poll port without listing anything.
    void DeletePoolPort(size_t index);
    // The maker's USB vendor strings.
    static bool IsBVManufactor(const char* vendor);
    // The converter model a USB model string names, 0 for any other.
    static bvt_converter_model GetConverterModelByName(const char* model);
    void _ProcessPollPortEvents(uint32_t events, CCvtPort* port);
    // UDP discovery: one step of the scan, starting one when none runs.
    void DoUdpScan();
    // Ends the scan; unless aborted, the server-mode entries no reply
    // confirmed are removed.
    void StopUdpScan(bool abort);
    void _InitUdpParams();
    void _ClearUdpPorts();
    void _SendUdpProbes();
    void _ReadUdpReplies(CFileHandle& socket);
    void _ProcessUdpReply(const char* text, const in_addr& sender);

    // Listening ports for converters in client mode.
    void UpdateListeners();
    void ProcessListeners();
    void DoOpenListeners();
    bool TryOpenListenerPort(Listener& listener, uint16_t port);
    // Closes the listening socket (pending connections too, parked ones stay)
    // and leaves `status` as the listener's status.
    void CloseListenerPort(Listener& listener, uint16_t port, bvt_status status);
    void _SetListenerStatus(Listener& listener, bvt_status status);
    void ProcessAccept(Listener& listener, uint16_t port);
    void ProcessConnect(Listener& listener, uint16_t port, size_t index);
    void _ParkClient(Listener& listener, uint16_t port, size_t index);
    void DeleteConnection(Listener& listener, uint16_t port, size_t index);
    void DeleteClient(Listener& listener, uint16_t port, int sn);
    void _ProcessListenPortEvents(uint32_t events, uint16_t port);
    void _ProcessConnectPortEvents(uint32_t events, uint16_t port, CCvtPort* conn);
    void _ProcessClientPortEvents(uint32_t events, uint16_t port, int sn);

    // The mutex of the thread (M): registered handles, user-mode count,
    // command queue, every change of the converter list, and the message
    // state of every search handle.
    std::mutex m_mutex;

    CBVTApp* const m_pApp;

private:
    void Execute();
    void ProcessEvents(const epoll_event* events, int count);
    void DoProcessCmds();
    void StopCmd();
    // Unregisters and drops the current command's port, stores the final
    // status, then StopCmd.
    void _FinishCmd(bvt_status status);
    void DoUpdateHandles();
    void DoUpdateAutoScanCmd();
    bvt_status DoUpdateAutoScan();

    // Open-port, close-port and scan commands.
    void DoOpenPort();
    bvt_status _OpenSerial(CSearchAsyncCommand* cmd);
    bvt_status _OpenServer(CSearchAsyncCommand* cmd);
    bvt_status _OpenClient(CSearchAsyncCommand* cmd);
    bvt_status _OpenProxy(CSearchAsyncCommand* cmd);
    bvt_status _WaitConnect(CSearchAsyncCommand* cmd);
    void _TakeOverPollPort(bvt_port_type type, const std::string& name, CCvtPort& port);
    void _EndOpenPort(CSearchAsyncCommand* cmd, bvt_status status);
    void _ProcessOpenPortEvents(uint32_t events, CSearchAsyncCommand* cmd);
    void _UnregisterPort(CCvtPort* port);
    void DoClosePort();
    void _ClosePort(bvt_port_type type, const std::string& name, int fd);
    void DoScan(bool reset);

    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId{};
    std::vector<CBVTSearch*> m_handles;               // under m_mutex
    uint64_t m_userHandles = 0;                       // under m_mutex
    std::vector<CBVTSearch*> m_handlesCopy;           // discovery thread only
    std::deque<CRefPtr<CSearchAsyncCommand>> m_cmds;  // under m_mutex
    CSearchAsyncCommand* m_pCurCmd = nullptr;

public:
    // Discovery-thread state, read and written by the activities.
    std::vector<SConverter> m_converters;  // changes under m_mutex
    std::unordered_map<int, MyPollEventData> m_epollData;
    std::vector<PollPort> m_pollPorts;
    // Exists exactly while serial hot plug is on.
    std::unique_ptr<udevw::CMonitor> m_comMonitor;
    std::unordered_map<uint16_t, Listener> m_listeners;  // under m_mutex where other threads read
    std::map<PortID, int> m_portsInUse;
    std::chrono::steady_clock::time_point m_lastUdpScan{};
    std::chrono::steady_clock::time_point m_lastListenTry{};
    std::chrono::steady_clock::time_point m_lastListenOpen{};
    uint64_t m_identifyingClients = 0;
    uint32_t m_timeout = BVT_NO_LIMIT;
    int m_wakeFd = -1;
    int m_epollFd = -1;
    SIdentRecord m_ident;
    std::unique_ptr<UdpScanParam> m_udpScan;
    bool m_udpScanRunning = false;  // m_udpScan is set

    std::atomic<bool> m_bRunning{false};
    bool m_bListChanged = false;
    bool m_bIdentTimer = false;
    bool m_bPortPolling = false;
    std::atomic<bool> m_bUpdateAutoScan{false};
    bool m_bUpdateComList = false;
    bool m_bUdpScanNow = false;
    bool m_bUdpAutoScan = false;
    std::atomic<bool> m_bUpdateListeners{true};
    struct SGivenBack
    {
        bvt_port_type type;
        std::string name;
        int fd;
    };
    std::vector<SGivenBack> m_givenBack;  // under m_mutex
    // Gives back ports taken out of m_givenBack (no lock held).
    void _TakeBack(const std::vector<SGivenBack>& ports);
    bool m_bOpenListenersNow = false;
};
