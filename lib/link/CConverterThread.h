#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bvtolva.h"
#include "core/CBVTApp.h"
#include "core/CRefCounted.h"
#include "core/PortID.h"
#include "link/CConverterAsyncCommand.h"

class CBVTApp;
class CBVTConverter;
class CBVTController;
class CBVTSearch;
class CCvtPort;
class CCvtProto;

// The worker of one converter port. It is the only thread that talks to the
// converter: it borrows the port from the discovery thread, detects the
// converter, runs the queued commands of every handle on the port one at a
// time and raises the converter notices. It sleeps in one poll over its wake
// event and the port until the nearest deadline.
class CConverterThread : public CLibThread
{
    friend class CBVTConverter;
    // Tests and benchmarks drive the request engine directly, on a thread of
    // their own that plays the worker (tests/link/ConverterThreadProbe.h).
    friend struct CConverterThreadProbe;

public:
    using Clock = std::chrono::steady_clock;

    CConverterThread(CBVTApp* app, const PortID& port);
    ~CConverterThread() override;

    CConverterThread(const CConverterThread&) = delete;
    CConverterThread& operator=(const CConverterThread&) = delete;

    // Lifetime, driven by the library object's worker registry.
    void Start();
    void Stop();
    std::thread::id GetId() const { return m_threadId.load(); }
    bool IsRunning() const { return m_fRunning.load(); }
    const PortID& GetPortId() const { return m_portId; }

    // Calls from interface threads.
    void UpdateThread();
    void AddCvtHandle(CBVTConverter* handle);
    void RemoveCvtHandle(CBVTConverter* handle);
    void AddCtrHandle(CBVTController* handle);
    void RemoveCtrHandle(CBVTController* handle);
    void StartCmd(CRefPtr<CConverterAsyncCommand>& cmd);
    void StartUpdateSearchH();

    // Worker thread only.
    bool CheckConnect();
    void Disconnect();
    void SetConnectStatus(bvt_connection_status status);
    void SetListChangedFlag() { m_fListChanged = true; }
    void ProcessListChanged();
    static void BVTCheck(bvt_status status);

    // Request engine (worker thread only): sends the frame the codec built
    // last and waits for its reply.
    bool SendRequest();
    bool SendRequest(uint32_t timeout, uint32_t attempts, bool matchExpected);
    CCvtProto* GetProto() const { return m_pProto.get(); }
    bvt_status GetLastError() const { return m_nLastError.load(); }

protected:
    struct SCvtDesc
    {
        bvt_converter_model model = 0;
        int32_t serial = -1;
        uint32_t version = 0;
        int64_t buildTime = 0;
        bvt_converter_mode mode = 0;
        int64_t extra = -1;
    };

    void Execute();
    void ProcessEvents();
    void DoProcessCmds();
    void StopCmd();
    void StopCompletedCmds();
    void HandleException(const std::exception& e);
    void OnExitThread();
    void CancelQueuedCmds();

    void DoUpdateHandles();
    void DoConnectCmd();
    void DoDisconnectCmd();
    void DoUpdateAutoScan();
    void DoScan();

    // Connection and detection.
    bool TryConnect();
    void OpenPort(SCvtDesc& desc);
    void ClosePort();
    void SendPort(const void* data, size_t size, uint32_t timeout);
    template <class Pred>
    bool ReceivePort(Pred pred, uint32_t timeout);
    bool TrySendGetInfo(SCvtDesc& desc);
    void _SetConverterInfo(const SCvtDesc& desc);
    void _DropLateInput();
    void _Wait(int timeoutMs);
    void _CheckAbort();
    void _SetPollOut();

    void OpenSearchHandle();
    void CloseSearchHandle();
    void UpdateSearchH();
    static void search_callback(bvt_search_msg msg, const void* data, void* user);

    void LowerPollTimeout(uint32_t ms)
    {
        if (ms < m_nPollTimeout)
            m_nPollTimeout = ms;
    }
    uint32_t GetTimeoutOption() const;
    uint32_t GetAttemptsOption() const;

    CBVTApp* const m_pApp;
    const PortID m_portId;
    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId{};
    // Guards the handle registries, the queue's structure, the options, the
    // description, the connection status and the message state of every
    // handle on this port. Never held while a callback or notice runs.
    std::mutex m_oMutex;
    pollfd m_pollSet[2];
    std::vector<CBVTConverter*> m_cvtHandles;
    std::vector<CBVTConverter*> m_notifyCvtHandles;
    std::vector<CBVTController*> m_ctrHandles;
    std::deque<CRefPtr<CConverterAsyncCommand>> m_cmdQueue;
    CConverterAsyncCommand* m_pCurrCmd = nullptr;
    std::unique_ptr<CCvtPort> m_pPort;
    std::unique_ptr<CCvtProto> m_pProto;
    CRefPtr<CBVTSearch> m_pSearch;
    std::string m_sLogContext;
    Clock::time_point m_tLastSend;
    Clock::time_point m_tLastScan;
    bvt_connection_status m_nConnectStatus = 0;
    std::atomic<bvt_status> m_nLastError{0};
    uint32_t m_nPollTimeout = 0xFFFFFFFF;
    uint32_t m_nPollCount = 1;

    // Converter options (guarded by m_oMutex).
    uint32_t m_nModelOpt = 0;
    uint32_t m_nBaudRate = 57600;
    uint32_t m_nScanPeriod = 3000;
    uint32_t m_nScanTypes = 3;
    uint32_t m_nScanMethod = 0;
    uint32_t m_nPollScanLastAddr = 69;
    uint32_t m_nPollScanTimeout = 500;
    bool m_fSwitchToNormal = false;
    bool m_fReassign = false;

    SCvtDesc m_desc;   // guarded by m_oMutex

    uint32_t m_nPollScanState = 0;
    uint8_t m_nNextPollAddr = 0;

    std::atomic<bool> m_fRunning{false};
    bool m_fAutoScan = true;   // guarded by m_oMutex
    bool m_fConnectWanted = false;
    std::atomic<bool> m_fReconnectDue{false};
    bool m_fScanDue = false;
    bool m_fListChanged = false;
    bool m_fRangeScanAllowed = true;
    bool m_fScannedOnce = false;
    std::atomic<bool> m_fUpdateSearchH{false};
};
