#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bvtolva.h"

class CBCtrHandle;
class CConverterThread;

// The worker's object for one controller: what is known about it, its
// connection and the per-controller options. It lives on the worker thread;
// the fields that handles read are written under the worker's mutex.
class CBController
{
public:
    CBController(CConverterThread* worker, uint32_t ctrId);
    virtual ~CBController();

    CBController(const CBController&) = delete;
    CBController& operator=(const CBController&) = delete;

    // Runs the worker's current controller command.
    virtual void DoProcessCurrCmd() = 0;
    // The scan found the controller at another network address.
    virtual void OnCtrAddressChanged(uint8_t address) = 0;
    // Periodic work, on every turn of the worker loop while the converter is connected.
    virtual void OnWork() = 0;

    static std::string CtrIdToLogContext(uint32_t ctrId);

    // Attached handles (maintained by the worker under its mutex).
    std::vector<CBCtrHandle*> m_handles;
    CConverterThread* const m_pWorker;
    const std::string m_sLogContext;
    const uint32_t m_nCtrId;

    // Read by interface threads under the worker's mutex.
    bvt_connection_status m_nConnectStatus = BVT_DISCONNECTED;
    bvt_controller_model m_nModel = 0;
    uint32_t m_nVersion = 0;
    uint32_t m_nBankSize = 0;
    bvt_pass_point_type m_nPassPoint = 0;
    uint32_t m_nFlagsMask = 0;
    uint32_t m_nFlags = 0;
    bvt_extask_params m_extAsk{};
    bvt_rtc_params m_rtc{};

    // Controller options (written by handles under the worker's mutex).
    uint32_t m_nRtcPollPeriod = 3000;
    uint32_t m_nExtAskPollPeriod = BVT_NO_LIMIT;
    bool m_fAutoSyncClock = false;

    uint8_t m_nAddress = 0;
    uint8_t m_nLineCount = 0;
    bool m_fKeepConnected = false;

    // A controller that answered none of a command's attempts is left alone
    // until then: its commands wait (the others' pass them), its periodic
    // work waits, unless it answers meanwhile all it still owed (late
    // replies). Worker thread only.
    std::chrono::steady_clock::time_point m_tHeldUntil{};
    // Its periodic work alone waits until then: a poll it left unanswered.
    std::chrono::steady_clock::time_point m_tPollsHeldUntil{};
};
