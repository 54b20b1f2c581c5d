#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

#include "link/CBController.h"
#include "link/CConverterThread.h"
#include "link/codecs/CCvtProto.h"

class CBVTController;
class CConverterAsyncCommand;

// The device object of one controller: connection, capability probing, the
// clock and extended-state polls, and the handlers of the controller commands.
//
// Handler conventions (kinds 10-49): inputs are the current command's input.
// A blocking command (it has a caller thread) gets its results written through
// the caller's pointers (the command's caller arguments); an asynchronous one keeps them in the
// command (its result, byte vector or text; vectors resized under the
// worker's mutex). Work in pieces sets the command's total first, advances
// its progress per piece and returns at once when the command's status is no
// longer pending (cancelled). A handler ends by finishing the command (0, 30
// for a missing capability, or the worker's last error) and calling StopCmd;
// a sender that throws leaves the handler and the worker fails the command.
class CController : public CBController
{
public:
    using Clock = std::chrono::steady_clock;
    using CtrCmd = CCvtProto::CtrCmd;
    static constexpr uint32_t kConnectPeriod = 3000;

    CController(CConverterThread* worker, uint32_t ctrId);
    ~CController() override;

    void DoProcessCurrCmd() override;
    void OnCtrAddressChanged(uint8_t address) override;
    void OnWork() override;

    void SetConnectStatus(bvt_connection_status status);
    void StopCmd();
    // Reports that it is connecting once its first request goes (see
    // CConverterThread::CWhenSending): an attempt that asked nothing (put
    // off by the worker, or cancelled) reports nothing.
    bool TryConnect();
    bool CheckConnect();
    void Disconnect(bool notify = true);
    void _SetCtrInfo(bvt_controller_model model, uint8_t address, uint32_t version, uint32_t bankSize,
                     bvt_pass_point_type passPoint, uint8_t lineCount, uint32_t mask, uint32_t flags);
    void CheckRtcParams();
    void CheckExtAskParams();
    static bool GetPcTime(bvt_controller_time* time);

    // Helpers shared by the handlers.
    CConverterAsyncCommand& Cmd() const;
    CCvtProto::SCtrRWCmd RWCmds() const { return {m_nReadCmd, m_nWriteCmd}; }
    uint16_t VardekAddr() const;
    bool IsELock() const;
    bool IsBlocking() const;  // the current command has a caller thread
    // Finishes the current command with `status` and stops it.
    void EndCmd(bvt_status status);

    // ---- connection (kinds 10, 11)
    void DoCtrConnect();
    void DoCtrDisconnect();
    // Connects the controller for a command that talks to it (kinds 12-48);
    // false after finishing the command with the connection's status.
    bool ConnectForCmd();
    // The controller's clock as local time minus the computer's clock, in
    // seconds; INT64_MAX for a clock that holds no valid date.
    static int64_t ClockDifference(const bvt_controller_time& ctrTime);
    // The computer's local time; tests replace it to make it unreadable.
    static inline std::atomic<bool (*)(bvt_controller_time*)> s_pfnGetPcTime{&GetPcTime};
    // The computer's clock in seconds, read by both of the above; a
    // simulation replaces it so that a run repeats.
    static time_t PcNow();
    static inline std::atomic<time_t (*)()> s_pfnPcNow{&PcNow};
    // Runs one poll: silence is ignored, any other failure disconnects.
    template <class Fn>
    void _Poll(Fn poll);
    // Runs one periodic job (a poll or a reconnect attempt) when `period`
    // has passed since `last`, keeping the worker's sleep no longer than the
    // time until it is due. A job the worker did not run (one job between
    // two commands) or put off, or one that gave way to a command, is due
    // again as soon as it may go; one left unanswered holds the polls for
    // its request's bound.
    template <class Job>
    void _PeriodicJob(uint32_t period, Clock::time_point& last, CConverterThread::EYield yield, Job job);
    // ---- (end of connection)

    // ---- keys and events (kinds 21-27)
    void DoCtrReadKeys();
    void DoCtrWriteKeys();
    void DoCtrEraseKeys();
    void DoCtrEraseKeys2();
    void DoCtrReadKeyTopIdx();
    void DoCtrReadEvents();
    void DoCtrWriteEventReadIdx();
    // Addresses travel as 16 bits: a bank reported larger than 64 KiB is used
    // as 64 KiB, so no cell or event index reaches past the address space and
    // wraps into the bank's header.
    static constexpr uint32_t kMaxBankSize = 0x10000;
    // The piece loop of the key and event commands: while items are left
    // and the command is still pending, piece(pos) handles items from pos on
    // and returns how many it took (at least one); the command ends with 0
    // once every item was handled.
    template <class Piece>
    void _RunPieces(uint64_t count, Piece&& piece);
    uint32_t _KeyCellSize() const { return (m_nFlags & BVT_CTR_FLAG_SHORT_KEYS) != 0 ? 4 : 8; }
    uint64_t _UsableBankSize() const { return m_nBankSize < kMaxBankSize ? m_nBankSize : kMaxBankSize; }
    uint64_t _KeysInBank() const;
    uint64_t _EventRingSize() const { return _UsableBankSize() / 8; }
    bool _CheckKeyRange(uint8_t bank, uint64_t first, uint64_t count);
    void _WriteKeys(uint8_t bank, uint64_t first, const bvt_key* keys, uint64_t count, size_t* done);
    void _WriteSelectedKeys(uint8_t bank, uint64_t first, const bvt_key* keys, uint64_t count, size_t* done);
    void _EncodeKeyCell(const bvt_key& key, uint8_t* cell) const;
    void _DecodeKeyCell(const uint8_t* cell, bvt_key& key) const;
    // ---- (end of keys and events)

    // ---- lock times, time zones, clock, modes and parameters (kinds 12-20, 28-48)
    void DoCtrReadLines();
    void DoCtrReadLockTimes();
    void DoCtrWriteLockTimes();
    void DoCtrReadApbTime();
    void DpCtrWriteApbTime();
    void DoCtrReadTimezones();
    void DoCtrWriteTimezones();
    void DoCtrReadModeTimezones();
    void DoCtrWriteModeTimezones();
    void DoCtrReadRtcParams();
    void DoCtrReadExtAskParams();
    void DoCtrSyncClock();
    void DoCtrEnableOldEmergency();
    void DoCtrReadAntiCovid();
    void DoCtrWriteAntiCovid();
    void DoCtrOpenDoor();
    void DoCtrSetFireMode();
    void DoCtrSetSecurityMode();
    void DoCtrSetAlarmMode();
    void DoCtrSetEcPower();
    void DoCtrReadFireParams();
    void DoCtrWriteFireParams();
    void DoCtrReadSecurityParams();
    void DoCtrWriteSecurityParams();
    void DoCtrReadEcParams();
    void DoCtrWriteCtrMode();
    void DoCtrReadCtrMode();
    void DoCtrWriteCtrConfig();
    void DoCtrReadCtrConfig();
    void DoCtrSetCtrAddress();

    // Cell codecs of the settings area (pure; also used by the tests).
    // Anti-passback: off is eight zero bytes, on carries the minutes and a
    // CRC-8; an all-zero cell reads as off even though its CRC matches.
    static void EncodeApbCell(bool on, uint16_t minutes, uint8_t* cell);
    static void DecodeApbCell(const uint8_t* cell, bool& on, uint16_t& minutes);
    // Time zone cell; powerCell: the one zone that carries the power-control
    // bytes behind a CRC-8. Encoding refuses times BCD cannot hold (false).
    static bool EncodeTimeZoneCell(const bvt_time_zone& zone, bool powerCell, uint8_t* cell);
    static void DecodeTimeZoneCell(const uint8_t* cell, bool powerCell, bvt_time_zone& zone);
    // Mode time zone cell; encoding refuses times above 99 and modes above 4.
    static bool EncodeModeZoneCell(const bvt_mode_time_zone& zone, uint8_t* cell);
    static void DecodeModeZoneCell(const uint8_t* cell, bvt_mode_time_zone& zone);

private:
    // Calls one notice function of every handle linked to this controller.
    void _Notify(void (CBVTController::*notice)());
    // Runs fn(command) under the command result lock while the command is
    // pending (CConverterAsyncCommand::StoreWhilePending).
    template <class Fn>
    void _PutResult(Fn&& fn);
    // Byte results: through the caller's pointers, caller arguments 0, 1, ... (null
    // ones skipped) for a blocking command, else kept in order for the end_ function.
    void _PutByteResults(std::initializer_list<uint8_t> values);
    // False (and the command ended with 30) without the capability flag.
    bool _CheckCap(uint32_t flag);
    // Where the time zones of a bank live: the memory bank and base address.
    void _TimeZoneArea(uint8_t bank, uint8_t& memBank, uint16_t& base) const;
    // Reads the capabilities again after a configuration write; false when
    // the controller did not answer.
    bool _ReReadCapabilities();

public:
    // ---- (end of parameters)

    // ---- firmware (kind 49)
    void DoCtrSetFirmware();
    // ---- (end of firmware)

    CtrCmd m_nReadCmd = CtrCmd::MemRead;
    CtrCmd m_nWriteCmd = CtrCmd::MemWrite;
    Clock::time_point m_tLastConnect{};
    Clock::time_point m_tLastRtcPoll{};
    Clock::time_point m_tLastExtAskPoll{};
    bool m_fRtcOutOfSync = false;
};
