#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <thread>
#include <vector>

#include "bvtolva.h"
#include "core/CBVTApp.h"
#include "core/CRefCounted.h"
#include "core/LogBurst.h"
#include "core/PortID.h"
#include "core/WakeEvent.h"
#include "link/CConverterAsyncCommand.h"
#include "link/CEngineEnv.h"
#include "link/CExchange.h"
#include "link/CReplyBook.h"

class CBVTApp;
class CBVTConverter;
class CBVTSearch;
class CBCtrHandle;
class CBController;
class CCvtPort;
class CVoskProto;
#include "link/codecs/CCvtProto.h"

// The worker of one converter port. It is the only thread that talks to the
// converter: it borrows the port from the discovery thread, detects the
// converter, runs the queued commands of every handle on the port one at a
// time and raises the converter notices. It sleeps in one poll over its wake
// event and the port until the nearest deadline.
class CConverterThread : public CLibThread
{
    friend class CBVTConverter;
    // Tests and benchmarks drive the request engine directly, on a thread of
    // their own that plays the worker (tests/link/ConverterThreadProbe.h), or
    // run the worker against a simulated line and clock (tests/engine_sim).
    friend struct CConverterThreadProbe;
    friend struct CEngineSimProbe;

public:
    using Clock = std::chrono::steady_clock;

    CConverterThread(CBVTApp* app, const PortID& port);
    ~CConverterThread() override;

    CConverterThread(const CConverterThread&) = delete;
    CConverterThread& operator=(const CConverterThread&) = delete;

    // The library object's registry: one started worker per port, counted
    // by the handles that use it; the last Release stops and destroys it.
    static CConverterThread* Attach(CBVTApp* app, const PortID& port);
    static CConverterThread* Clone(CBVTApp* app, CConverterThread* worker);
    static void Release(CBVTApp* app, CConverterThread* worker);
    void OnUserSearchesChanged() override { StartUpdateSearchH(); }

    // Lifetime, driven by the library object's worker registry.
    void Start();
    void Stop();
    std::thread::id GetId() const { return m_threadId.load(); }
    bool IsRunning() const { return m_fRunning.load(); }
    const PortID& GetPortId() const { return m_portId; }

    // Calls from interface threads. None of them waits for the line: a
    // handle registers and goes at once, whatever the queue holds.
    void UpdateThread();
    // Registers a handle and returns once the worker has linked it (its
    // notices reach it from then on).
    void AddCvtHandle(CBVTConverter* handle);
    void AddCtrHandle(CBCtrHandle* handle);
    // Unregisters a handle: its queued commands end with 6 at once (their
    // blocked callers return), and the call returns once the worker has
    // unlinked it and no longer runs any command of it (a piece being
    // written to a controller is finished first).
    void RemoveCvtHandle(CBVTConverter* handle);
    void RemoveCtrHandle(CBCtrHandle* handle);
    // The automatic scan flag changed (under the mutex): the worker takes it
    // up at its next wake; with wait, the call returns once it has.
    void AutoScanChanged(bool wait);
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
    // last and waits for its reply. True only for a reply the controller
    // accepted; a refused or unrecognised reply is not asked again and gives
    // false with its status in the last error, like silence on every attempt
    // (20; an attempt answered by a garbled frame is one without an answer,
    // and the next goes at once). Which reply is the request's, and what
    // happens to the others: link/CReplyBook.h. Without matchExpected any reply is
    // taken, and the request owns the line (it waits until no reply at all is
    // owed).
    bool SendRequest();
    bool SendRequest(uint32_t timeout, uint32_t attempts, bool matchExpected);

    // The work the worker runs, as far as its requests must know it. A
    // periodic job whose request would have to wait at the gate (one that any
    // reply answers, while a reply is owed; an Advanced one while every
    // sequence number is held) is put off while nothing of it has gone out:
    // the gate throws SDeferred, and the worker runs the job again once it
    // may go (its sleep ends no later than `until`), serving others
    // meanwhile. A command waits in place. Not a std::exception: no handler
    // on the way takes it for a failure. A periodic job also gives way to a
    // command queued meanwhile as its yield says (`sent`: after its request
    // went out).
    struct SDeferred
    {
        uint64_t key;
        Clock::time_point until;
        bool sent = false;
    };
    enum class EYield
    {
        Never,
        AfterAttempt,  // no attempt more once a command waits (a poll: silence is no news)
        AtOnce,        // its wait ends as soon as a command waits; the job is asked again later
    };
    // Runs one periodic job (put off while it has sent nothing, see
    // SDeferred) for the controller `ctrId` (0: the converter's own);
    // false when it was put off or gave way, the worker's sleep then ending
    // when it may go.
    bool RunPeriodic(EYield yield, const std::function<void()>& job, uint32_t ctrId = 0);
    // While one lives, `report` runs when the current work's first request
    // goes out, or at once when it has sent already (a connect reports that
    // it is connecting only once it really asks).
    class CWhenSending
    {
    public:
        CWhenSending(CConverterThread& worker, std::function<void()> report);
        ~CWhenSending();
        CWhenSending(const CWhenSending&) = delete;
        CWhenSending& operator=(const CWhenSending&) = delete;

    private:
        CConverterThread& m_worker;
    };
    // Whether a command that may run now waits in the queue: periodic work
    // gives way to it. (A command of a controller that is left alone, see
    // CBController::m_tHeldUntil, does not count; `heldUntil`, when given,
    // is lowered to when the first such hold ends.)
    bool CmdsWaiting(Clock::time_point* heldUntil = nullptr);
    // Whether a command of this controller waits in the queue, held or not.
    bool CmdQueuedFor(uint32_t ctrId);
    CCvtProto* GetProto() const { return m_pProto.get(); }
    bvt_status GetLastError() const { return m_nLastError.load(); }
    void SetLastError(bvt_status status) { m_nLastError = status; }
    CConverterAsyncCommand* GetCurrCmd() const { return m_pCurrCmd; }
    // While one lives, a cancel of the current command does not cut short a
    // request of it already on the line: a piece written to a controller is
    // waited for, so the count of what reached it stays exact. A request not
    // yet sent goes no more, and no attempt follows the one on the line. The
    // handler itself looks at the cancel between pieces. Worker thread only.
    class CWholeExchanges
    {
    public:
        explicit CWholeExchanges(CConverterThread& worker) : m_worker(worker) { m_worker.m_bWholeExchanges = true; }
        ~CWholeExchanges() { m_worker.m_bWholeExchanges = false; }
        CWholeExchanges(const CWholeExchanges&) = delete;
        CWholeExchanges& operator=(const CWholeExchanges&) = delete;

    private:
        CConverterThread& m_worker;
    };
    std::mutex& GetMutex() { return m_oMutex; }
    const std::string& GetLogContext() const { return m_sLogContext; }
    bvt_converter_mode GetCvtMode() const { return m_desc.mode; }
    bvt_converter_model GetCvtModel() const { return m_desc.model; }
    bool IsAutoScan() const { return m_fAutoScan; }
    void StopCmd();
    // The device objects share the worker's poll deadline and options.
    CBVTApp* GetApp() const { return m_pApp; }
    // The worker's next sleep ends `ms` from now at the latest (each
    // deadline counts from when it was set, however long the turn runs on).
    void LowerPollTimeout(uint32_t ms)
    {
        if (ms != BVT_NO_LIMIT)
            WakeBy(Now() + std::chrono::milliseconds(ms));
    }
    // The same for a deadline given as a time point (one already past: at once).
    void WakeBy(Clock::time_point by)
    {
        if (by < m_tWakeBy)
            m_tWakeBy = by;
    }
    uint32_t GetTimeoutOption() const;
    uint32_t GetAttemptsOption() const;
    // The worker's clock (link/CEngineEnv.h): the system's steady clock, or a
    // simulated one. Every time the engine reads goes through it.
    Clock::time_point Now() const { return m_pEnv->Now(); }
    // Milliseconds since a time point of this clock (0 for one in the future).
    uint32_t MsSince(Clock::time_point from) const;
    // A poll's wait until a time point of this clock: -1 for none (the
    // clock's end), 0 for one already past.
    int PollMsUntil(Clock::time_point until) const;
    // Waits, serving the wake event and the port, for `ms`; throws 6 when
    // the worker stops or the current command is cancelled.
    void WaitServing(uint32_t ms) { _Wait(static_cast<int>(ms)); }
    // When the last request went on the line.
    Clock::time_point LastSend() const { return m_tLastSend; }

    // ------------------------------------------------ controller requests
    // One member per controller request: the codec builds it, SendRequest
    // carries it, the reply is checked and decoded. Failures throw
    // CBVTException with the last error; the Try forms return false for the
    // statuses their comment names. Worker thread only.
    using SCtrRWCmd = CCvtProto::SCtrRWCmd;
    using CtrMemType = CCvtProto::CtrMemType;

    // false on any failed exchange (refusal included)
    bool TrySendGetCtrVersion(uint8_t address, uint32_t timeout, uint32_t attempts, uint32_t& bankSize, uint32_t& flags,
                              bvt_pass_point_type& passPoint);
    // false on 20 and 23
    bool TrySendGetCtrInfoByVardekAddr(uint16_t vardekAddr, bool eLock, uint8_t& modelCode, uint8_t& address,
                                       uint32_t& version, uint8_t& lineCount, bool& bootloader, uint32_t attempts);
    void SendGetCtrInfoLine(uint16_t vardekAddr, bool eLock, uint8_t line, std::string& text);
    void SendSetCtrAddrByVardekAddr(uint16_t vardekAddr, bool eLock, uint8_t newAddress);
    void SendSetCtrAddr(uint8_t address, uint8_t newAddress, uint8_t modelCode);
    void SendCtrReset(uint8_t address);
    void SendGetCtrMode(uint8_t address, bvt_controller_mode& mode, uint8_t& flags);
    void SendSetCtrMode(uint8_t address, bvt_controller_mode mode);
    void SendOpenDoor(uint8_t address, bool exit);
    void SendGetFireParams(uint8_t address, uint8_t& a, uint8_t& b, uint8_t& c, uint8_t& d);
    // outC, outD: the first two bytes of the controller's answer to the write.
    void SendSetFireParams(uint8_t address, uint8_t a, uint8_t b, uint8_t& outC, uint8_t& outD);
    void SendSetFireMode(uint8_t address, bool on);
    void SendGetSecurityParams(uint8_t address, uint8_t& a, uint8_t& b, uint8_t& c);
    // outC: the first byte of the controller's answer to the write.
    void SendSetSecurityParams(uint8_t address, uint8_t a, uint8_t b, uint8_t& outC);
    void SendSetSecurityMode(uint8_t address, bool on);
    void SendSetAlarmMode(uint8_t address, bool on);
    void SendGetEcState(uint8_t address, uint8_t& a, uint8_t& b, uint8_t& c);
    void SendSetEcPower(uint8_t address, bool on);
    // The image as the controller sent it, of any length.
    void SendGetCtrConfig(uint8_t address, std::vector<uint8_t>& data);
    void SendSetCtrConfig(uint8_t address, const uint8_t* data, size_t length);
    // false on any failed exchange; a short reply gives false with last error 21.
    // `data` points into the codec's reply until the next request.
    bool TrySendCtrRead(uint8_t address, SCtrRWCmd cmds, uint8_t bank, CtrMemType area, uint64_t memAddr,
                        uint8_t length, const uint8_t*& data);
    void SendCtrRead(uint8_t address, SCtrRWCmd cmds, uint8_t bank, CtrMemType area, uint64_t memAddr, uint64_t length,
                     const uint8_t*& data);
    void SendCtrWrite(uint8_t address, SCtrRWCmd cmds, uint8_t bank, CtrMemType area, uint64_t memAddr,
                      const uint8_t* data, size_t length);
    void SendSetOldEmergOpen(uint8_t address, SCtrRWCmd cmds, bool on);
    // false on 20 and 23. emergencyOpen null when not wanted.
    bool TrySendReadRtcParameters(uint8_t address, SCtrRWCmd cmds, uint32_t flags, uint16_t currentYear,
                                  bvt_controller_time& time, bool& stop, uint16_t& writePtr, uint16_t& readPtr,
                                  bvt_key_number& lastKey, bool* emergencyOpen);
    void SendWriteClock(uint8_t address, SCtrRWCmd cmds, const bvt_controller_time& time, bool stop);
    void SendWriteEventAddrs(uint8_t address, SCtrRWCmd cmds, uint16_t writeIdx, uint16_t readIdx);
    void SendReadKeyTopAddr(uint8_t address, SCtrRWCmd cmds, uint8_t bank, uint64_t& memAddr);
    void SendReadLockTimes(uint8_t address, SCtrRWCmd cmds, uint8_t bank, uint32_t flags, uint16_t& open,
                           uint16_t& openControl, uint16_t& closeControl, bool& wide);
    void SendWriteLockTimes(uint8_t address, SCtrRWCmd cmds, uint8_t bank, uint16_t open, uint16_t openControl,
                            uint16_t closeControl, bool wide);
    // false on 23 only (silence throws 20)
    bool TrySendExtAsk(uint8_t address, bvt_controller_mode& mode, uint8_t& b1, uint8_t& b3, uint8_t& b4, uint8_t& b5,
                       uint8_t& state);
    void SendAdvGetCtrs(uint8_t (&bitmap)[13]);
    // false on 23, and (last error 1) when the link is not in Advanced mode
    bool TrySendAdvGetCtrInfo(uint8_t address, uint8_t& modelCode, int& serialNumber, uint32_t& version,
                              uint32_t& bankSize, bvt_pass_point_type& passPoint, uint32_t& mask, uint32_t& flags);
    // false on 20 and 23, and (last error 1) when the link is not in Normal mode
    bool TrySendNormGetCtrInfo(uint8_t address, bool eLock, uint8_t& modelCode, int& serialNumber, uint32_t& version,
                               uint8_t& lineCount, bool& bootloader);
    // false on silence; last error 1 when the link is not in Normal mode
    bool SendScanRange(uint16_t from, uint16_t to, bool eLock);
    void SendScanTolvaNetCtrs(uint16_t vardekAddr, bool& ok, uint8_t& count);
    void SendGetTolvaNetCtrSn(uint16_t vardekAddr, uint8_t index, uint16_t& serialNumber);

    // ------------------------------------------------ controller table
    struct SCtrInfo
    {
        uint32_t ctrId = 0;
        bvt_controller_info info{};
        bool lost = false;
    };
    // Position of the entry with this id, or where it would be inserted.
    bool SearchScanCtrInfo(uint32_t ctrId, size_t* index) const;
    // Copy of the table entry for this id (worker thread); false when none.
    bool FindCtrInfo(uint32_t ctrId, bvt_controller_info& info) const;

    // ---- controller firmware (kind 49)
    // Writes a firmware image into a controller through its bootloader and
    // waits until the new firmware answers (lib/link/CConverterThreadCtrFirmware.cpp). false
    // leaves the status in the last error; port failures and cancellation
    // are thrown. Worker thread only.
    bool _SetFirmware(uint32_t ctrId, const uint8_t* image, size_t length, const char* infoText);
    // _SetFirmware's steps: the controller into its bootloader; the area
    // written block by block as the bootloader asks (each of its requests
    // answered by _AnswerBootRequest, a data block by _SendBootBlock); the
    // wait until the new firmware answers. Each false leaves the status in
    // the last error.
    struct SCtrFlash;
    enum class BootStep
    {
        Handled,
        Unhandled,
        Resend,
        Complete,
        Failed
    };
    bool _EnterCtrBootloader(SCtrFlash& f);
    bool _FlashCtrArea(SCtrFlash& f);
    BootStep _AnswerBootRequest(SCtrFlash& f, const std::vector<uint8_t>& p);
    bool _SendBootBlock(SCtrFlash& f, const std::vector<uint8_t>& p);
    bool _WaitCtrFirmwareStart(SCtrFlash& f);
    // Waits up to `timeout` ms, counted from now (not from the last send),
    // until `accept` takes a frame from the received bytes.
    bool ReceiveFrame(const std::function<bool(std::vector<uint8_t>&)>& accept, uint32_t timeout);
    // After a write: the controller table entry takes the version the new
    // firmware reports (a controller that will not tell keeps the old one).
    void _StoreNewFirmwareVersion(uint32_t ctrId, uint16_t vardekAddr, bool eLock, uint32_t attempts);
    // ---- (end of controller firmware)
    // Scans (worker thread). Normal mode: by range search or by polling
    // addresses; Advanced mode: from the converter's bitmap of addresses.
    void NormScanCtrs();
    void RangeScanCtrs();
    bool RangeScanAsk(uint16_t serialNumber, bool eLock, uint8_t& modelCode);
    void AdvScanCtrs();
    void StartPollScan();
    void PollScan();
    void StopPollScan();
    void PollScan_Clean();
    // Moves controllers off addresses 0 and 1 and off shared addresses.
    void DoReassign01();
    void SetCtrAddressInfo(uint32_t ctrId, uint8_t address);
    void SendContollerFoundMsg(const bvt_controller_info& info);
    void SendContollerLostMsg(const bvt_controller_info& info);
    // Highest address the poll scan asks: 254 whatever the option says, so the
    // 8-bit next address never wraps.
    static constexpr uint32_t kPollScanMaxAddr = 254;
    // The book's tag of a probe of the poll scan (with its address) that gave
    // way to a command; _ScanProbeAnswered hears its late reply.
    static constexpr uint32_t kScanProbeTag = 0x10000;
    void _ScanProbeAnswered(uint32_t tag);
    static constexpr uint8_t kTolvaNetModelCode = 0x27;

protected:
    // Adds or refreshes one heard controller (model filled in from its code).
    void _UpdateCtrTable(bvt_controller_info& desc, bool compareSerial);
    void _MarkCtrsLost();
    void _DropLostCtrs();
    // Between two range-scan steps: runs queued commands when no command is
    // being processed; false when the converter is no longer connected.
    bool _ScanPause();
    // The scan of a connection attempt (Advanced) or of the automatic scan:
    // a converter that does not give its list still counts as connected, and
    // the next scan asks again a scan period later.
    void _ScanKeepingLink(bool advanced);
    // A scan whose list could not be read (the link itself works): said, and
    // the scan asked again a scan period later.
    void _ListNotRead(bvt_status status);
    // The automatic scan's share of one worker turn.
    void _AutoScanTurn();
    // One step of the automatic scan in Advanced mode: the list, or one
    // listed controller; and its state from step to step.
    void _AdvScanStep();
    struct SAdvScan
    {
        bool active = false;
        uint8_t bitmap[13] = {};
        int next = 0;
        // Listed controllers that left the scan's request unanswered (kept
        // once, then lost), and those without a device object left alone.
        std::map<uint8_t, int> misses;
        std::map<uint8_t, Clock::time_point> heldUntil;
    };
    SAdvScan m_advScan;
    // The device object of the controller connected at this address, if any.
    CBController* _DeviceAt(uint8_t address);
    // The table entry at this address is not lost in this pass.
    void _KeepCtrAt(uint8_t address);
    // Runs a poll scan that a scan command started to its end; its status.
    bvt_status _RunPollScan();
    void _SetScannedOnce(bool value);
    void _EraseCtrAddressLocked(uint8_t address);
    // Status of the step that stopped the last poll scan (0 when it completed).
    bvt_status m_nPollScanError = BVT_OK;

public:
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

    // What the worker waits for on the port (POLLOUT is added while output waits).
    static constexpr short kPortEvents = POLLIN | POLLRDHUP;

    void Execute();
    void ProcessEvents();
    // Runs the queued commands that may run (`one`: the first of them only).
    void DoProcessCmds(bool one = false);
    // Every controller's periodic work, one controller at a time, until a
    // command waits.
    void _ControllersWork();
    void HandleException(const std::exception& e);
    void OnExitThread();
    void CancelQueuedCmds();
    // Runs the current command (m_pCurrCmd).
    void _RunCurrentCmd();
    // The queued command the worker may run now: the first one that is not
    // held (its controller left alone, or behind one of its controller's that
    // is); a converter command waits for every command before it. Null when
    // none; `heldUntil` is lowered to when the first hold ends.
    CConverterAsyncCommand* _NextRunnableLocked(Clock::time_point now, Clock::time_point* heldUntil) const;

    // The handle registries as the worker links them: every handle change
    // (and the automatic scan flag) is taken up at the worker's next wake,
    // wherever it waits, not behind the queued commands. Device objects no
    // controller handle names any more are retired, and destroyed between
    // turns (one may still be running its command).
    void _ApplyHandles();
    // Interface threads: waits until the worker has taken up the changes
    // asked for so far and, for a handle going (`owner`), no command of it is
    // queued, running or being reported.
    void _WaitHandlesApplied(const void* owner);
    // Under the mutex: whether the changes asked for up to `wanted` are taken
    // up and, for a handle going, none of its commands is left.
    bool _HandlesAppliedLocked(uint64_t wanted, const void* owner) const;
    // Interface threads, under the mutex: takes the queued commands of a
    // handle going out of the queue (not the one running) and cancels them
    // all; the ones taken are returned to be ended (their callers woken).
    std::vector<CRefPtr<CConverterAsyncCommand>> _TakeQueuedCmdsLocked(const void* owner);
    static void _EndTakenCmds(std::vector<CRefPtr<CConverterAsyncCommand>>& cmds);
    template <class Handle>
    void _AddHandle(std::vector<Handle*>& registry, Handle* handle);
    template <class Handle>
    void _RemoveHandle(std::vector<Handle*>& registry, Handle* handle);
    void DoConnectCmd();
    void DoDisconnectCmd();
    void DoScan();

    // ---- converter firmware
    // Command kind 9: writes the image the command carries (lib/link/CConverterThreadCvtFirmware.cpp).
    void DoSetFirmware();
    void _SetFirmwareIpCvt(const uint8_t* image, size_t size);
    void _SetFirmwareUsbCvt(const uint8_t* image, size_t size);
    // ---- (end of converter firmware)

    // Connection and detection. TryConnect's steps: a converter of model 1-3
    // (set by the option) only gets its line configured; any other is
    // identified (unless the port's opener already knew it), switched to
    // Normal mode when asked and given the codec of its mode; a Normal-mode
    // line is then woken with a range probe. A failed attempt gives the port
    // back and logs why.
    bool TryConnect();
    void _SetUpFixedModel(uint32_t model, uint32_t baud, bool twoStopBits);
    void _IdentifyConverter(SCvtDesc& desc, const SCvtDesc& opened, uint32_t baud, bool switchToNormal,
                            bool twoStopBits);
    void _ProbeNormalLine();
    void _ConnectFailed(bvt_status error);
    void OpenPort(SCvtDesc& desc);
    // The port is there: the poll set takes it, the description its record.
    void _PortOpened(SCvtDesc& desc, const bvt_converter_info& info);
    void ClosePort();
    // Puts bytes on the line and waits until the port has taken them all.
    // Only _PutOnLine calls it: no byte reaches the port but through an
    // exchange that passed the gate.
    void SendPort(const void* data, size_t size, uint32_t timeout);
    // The time-out counts from `from` (default: the last send).
    template <class Pred>
    bool ReceivePort(Pred pred, uint32_t timeout, const Clock::time_point* from = nullptr);
    bool TrySendGetInfo(SCvtDesc& desc);
    void _SetConverterInfo(const SCvtDesc& desc);
    // Reads what the port has ready into its input (bytes as they come also
    // settle the identification replies owed, _WatchIdentification).
    void _ReadPort();
    // One read of the port (ProcessReceiveEvent or Receive), noting since
    // when what it brought may have been there (m_tInputSince).
    void _Receive(bool event);
    // While identification replies are owed: each one that has come whole,
    // in the bytes just read into the input (which held `before` bytes), or
    // together with those seen before, settles one of them.
    void _WatchIdentification(size_t before);
    // The replies that have come while no request waits for them: each one
    // settles the exchange given up that owed it, or is stray (CReplyBook).
    void _SettleInput();
    // Before a request goes out: _SettleInput, and what is left (the start of
    // a frame that will not now be a reply) is dropped too.
    void _DropLateInput();
    // One reply that is not taken goes, with a log entry (a run of them is
    // summarized).
    void _DropReply(const CCvtProto& proto, CReplyBook::Whose whose);
    void _SummarizeDroppedReplies(uint32_t count);
    // Gives a reply (whole, or a garbled frame or a reply's cut start) to the
    // book while `waiting` (null: none) waits; acts on what its send was (a
    // controller that answers, a probe of the scan answered).
    CReplyBook::STaken _Take(const CCvtProto::SReplyMark& mark, const CExchange* waiting);
    void _Answered(const CReplyBook::STaken& taken, bool whole);

    // ---- the exchange of one request (link/CExchange.h)
    // While it lives, `ex` is the worker's current exchange (the one a
    // cancel asks about); it numbers the exchange for the book.
    class CExchangeScope
    {
    public:
        CExchangeScope(CConverterThread& worker, CExchange& ex);
        ~CExchangeScope();
        CExchangeScope(const CExchangeScope&) = delete;
        CExchangeScope& operator=(const CExchangeScope&) = delete;

    private:
        CConverterThread& m_worker;
        CExchange& m_ex;
        CExchange* m_saved;
    };
    // The one gate every request passes (see CReplyBook.h): returns when it
    // may go; puts off work that may be put off (SDeferred); else waits in
    // place, taking in replies as they come. A cancel ends it here.
    // `renumber`: the request is the one the codec built last, and an
    // Advanced one takes a number no send holds.
    void _Gate(CExchange& ex, bool renumber);
    // False when every number is held.
    bool _Renumber(CExchange& ex, Clock::time_point now);
    // The only way bytes reach the port: one send of an exchange that passed
    // the gate.
    void _PutOnLine(CExchange& ex, const void* data, size_t size, uint32_t timeout);
    // Waits for the reply of the request on the line (its time-out counted
    // from its send), taking replies out of the input as they come.
    enum class EAwait
    {
        Reply,    // its own came: the codec holds it
        Again,    // a reply it could have taken went to an older send: ask again at once
        Garbled,  // its attempt was answered by a garbled frame: the next attempt at once
        TimedOut,
    };
    EAwait _AwaitOwnReply(CExchange& ex, uint32_t timeout);
    // Sends the frame the codec built last through the gate, awaiting no
    // reply of its own (the bootloader's answers to its requests).
    void _SendBuilt(uint32_t timeout);
    // Bytes whose answer nobody awaits (a line probe, the mode switch, the
    // last block of converter firmware): through the gate, waiting for
    // nothing owed.
    void _SendUnawaited(const void* data, size_t size, uint32_t timeout);
    void _DrainProbeReplies(const CVoskProto& proto);
    void _Wait(int timeoutMs);
    // The worker's one poll over its wake event and port.
    int _Poll(int timeoutMs) { return m_pEnv->Poll(m_pollSet, m_nPollCount, timeoutMs); }
    // Throws 6 when the worker stops, or when the current command was
    // cancelled and its current exchange ends at a cancel (at the gate, a
    // read on the line, between requests).
    void _CheckAbort();
    void _SetPollOut();

    void OpenSearchHandle();
    void CloseSearchHandle();
    void UpdateSearchH();
    static void search_callback(bvt_search_msg msg, const void* data, void* user);

    CBVTApp* const m_pApp;
    const PortID m_portId;
    CEngineEnv* m_pEnv = &CEngineEnv::System();
    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId{};
    // Guards the handle registries, the queue's structure, the options, the
    // description, the connection status and the message state of every
    // handle on this port. Never held while a callback or notice runs.
    std::mutex m_oMutex;
    pollfd m_pollSet[2];
    std::vector<CBVTConverter*> m_cvtHandles;
    std::vector<CBVTConverter*> m_notifyCvtHandles;
    std::vector<CBCtrHandle*> m_ctrHandles;
    std::deque<CRefPtr<CConverterAsyncCommand>> m_cmdQueue;
    CConverterAsyncCommand* m_pCurrCmd = nullptr;
    bool m_bWholeExchanges = false;  // see CWholeExchanges
    std::unique_ptr<CCvtPort> m_pPort;
    std::unique_ptr<CCvtProto> m_pProto;
    CRefPtr<CBVTSearch> m_pSearch;
    // Controllers found by the scans, sorted by id, and their addresses
    // (written under m_oMutex on the worker thread).
    std::vector<SCtrInfo> m_ctrTable;
    std::set<uint8_t> m_ctrAddresses;
    // One device object per controller id that some controller handle names.
    std::unordered_map<uint32_t, std::unique_ptr<CBController>> m_controllers;
    std::string m_sLogContext;
    Clock::time_point m_tLastSend;
    // The replies still owed on this port's line (link/CReplyBook.h): kept
    // across reconnects, and handed on to the port's next worker (the wire
    // keeps what was on the way).
    std::shared_ptr<CReplyBook> m_pBook;
    CReplyBook& m_replies;
    // Since when the bytes in the port's input may have been there: the time
    // the port was last seen with nothing to read before them. A reply's
    // bound is judged then, not when the worker got round to reading it.
    Clock::time_point m_tDrained{};
    Clock::time_point m_tInputSince{};
    CLogBurst m_droppedReplies{16, 4096};
    // The request on the line or at the gate (null between requests).
    CExchange* m_pExchange = nullptr;
    // The work running (see SDeferred): whether it may be put off, whether
    // it has sent, how it gives way to commands, what runs at its first send.
    struct SUnit
    {
        bool mayBePutOff = false;
        bool sent = false;
        EYield yield = EYield::Never;
        std::function<void()> onFirstSend;
        // Whose work it is: the controller's device object (0: none), and a
        // tag the book keeps with each send (a probe of the scan).
        CReplyBook::SOwner owner;
    };
    SUnit m_unit;
    class CUnitScope
    {
    public:
        CUnitScope(CConverterThread& worker, bool mayBePutOff, EYield yield, uint32_t ctrId = 0)
            : m_worker(worker), m_saved(std::move(worker.m_unit))
        {
            m_worker.m_unit = SUnit{mayBePutOff, false, yield, {}, {ctrId, 0}};
        }
        ~CUnitScope() { m_worker.m_unit = std::move(m_saved); }
        CUnitScope(const CUnitScope&) = delete;
        CUnitScope& operator=(const CUnitScope&) = delete;

    private:
        CConverterThread& m_worker;
        SUnit m_saved;
    };
    // Handle changes asked for and taken up (guarded by m_oMutex), with the
    // condition the interface threads wait on; the handle whose command's
    // end is being reported (guarded); device objects retired (worker only).
    uint64_t m_nHandlesWanted = 0;
    uint64_t m_nHandlesApplied = 0;
    std::condition_variable m_handlesCv;
    const void* m_pFinishingOwner = nullptr;
    bool m_fExited = false;           // guarded: the worker's loop has ended
    bool m_fAutoScanChanged = false;  // guarded: the automatic scan flag changed
    std::vector<std::unique_ptr<CBController>> m_retired;
    // Wakes the worker from a command's cancel on any thread, as long as the
    // worker lives.
    std::shared_ptr<CWakeLink> m_pWakeLink;
    // While identification replies are owed: the text seen since the last
    // one settled (_WatchIdentification).
    std::vector<uint8_t> m_identSeen;
    Clock::time_point m_tLastScan;
    bvt_connection_status m_nConnectStatus = 0;
    std::atomic<bvt_status> m_nLastError{0};
    Clock::time_point m_tWakeBy = Clock::time_point::max();  // the next sleep's end at the latest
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

    SCvtDesc m_desc;  // guarded by m_oMutex

    // The controller whose periodic work comes first in the next turn
    // (counted round the device objects).
    size_t m_nNextWork = 0;
    // Periodic jobs the current turn has started (while commands wait, one
    // a turn: _PeriodicJobMayStart); and which of the scan and the
    // controllers' work goes first.
    uint32_t m_nPeriodicJobs = 0;
    bool _PeriodicJobMayStart() { return m_nPeriodicJobs == 0 || !CmdsWaiting(); }
    bool m_fScanFirst = false;
    uint32_t m_nPollScanState = 0;
    uint8_t m_nNextPollAddr = 0;
    bool m_fPollAllAsked = false;  // the pass has asked its last address
    // Probes of the poll scan that gave way to a command, until their reply
    // time-out; the addresses whose reply came meanwhile, to be asked again.
    struct SScanProbe
    {
        uint8_t address;
        Clock::time_point until;
    };
    std::vector<SScanProbe> m_scanPending;
    std::vector<uint8_t> m_scanHeard;
    Clock::time_point m_tLastGaveWay{};

    std::atomic<bool> m_fRunning{false};
    bool m_fAutoScan = true;  // guarded by m_oMutex
    bool m_fConnectWanted = false;
    std::atomic<bool> m_fReconnectDue{false};
    bool m_fScanDue = false;
    bool m_fListChanged = false;
    bool m_fRangeScanAllowed = true;
    bool m_fScannedOnce = false;
    std::atomic<bool> m_fUpdateSearchH{false};
};
