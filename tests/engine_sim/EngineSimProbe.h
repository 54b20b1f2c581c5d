// The engine's simulation reaches into the worker where a real caller's
// thread would wait for it: it opens and closes handles in two steps (asked
// for, then taken up by the worker, which runs on the same thread), and runs
// the worker's loop itself instead of on a thread of its own.
#pragma once

#include <memory>
#include <vector>

#include "controller/CBVTController.h"
#include "core/CBVTApp.h"
#include "core/WakeEvent.h"
#include "link/CBController.h"
#include "link/CConverterThread.h"
#include "link/codecs/CCvtProto.h"
#include "link/codecs/CtrId.h"

struct CEngineSimProbe
{
    static std::unique_ptr<CConverterThread> MakeWorker(CBVTApp* app, const PortID& port, CEngineEnv* env)
    {
        auto w = std::make_unique<CConverterThread>(app, port);
        w->m_pEnv = env;
        const int fd = createEvent(false);
        w->m_pollSet[0].fd = fd;
        w->m_pWakeLink = std::make_shared<CWakeLink>(fd);
        w->m_pollSet[1].fd = -1;
        w->m_nPollCount = 1;
        w->m_fRunning = true;
        w->m_tLastSend = w->m_tLastScan = env->Now();
        return w;
    }

    struct SOptions
    {
        uint32_t model = 0;
        uint32_t scanPeriod = 3000;
        bool autoScan = true;
        uint32_t pollScanLast = 69;
        uint32_t pollScanTimeout = 500;
        uint32_t scanMethod = 0;
    };
    static void SetOptions(CConverterThread& w, const SOptions& o)
    {
        std::lock_guard<std::mutex> lock(w.m_oMutex);
        w.m_nModelOpt = o.model;
        w.m_nScanPeriod = o.scanPeriod;
        w.m_fAutoScan = o.autoScan;
        w.m_nPollScanLastAddr = o.pollScanLast;
        w.m_nPollScanTimeout = o.pollScanTimeout;
        w.m_nScanMethod = o.scanMethod;
        w.m_fConnectWanted = true;
    }

    static void Run(CConverterThread& w) { w.Execute(); }
    static void Stop(CConverterThread& w)
    {
        w.m_fRunning = false;
        w.UpdateThread();
    }
    static bool Running(CConverterThread& w) { return w.m_fRunning.load(); }
    static CConverterAsyncCommand* Current(CConverterThread& w) { return w.m_pCurrCmd; }
    static bool Connected(CConverterThread& w) { return w.m_nConnectStatus == BVT_CONNECTED; }
    static bool Writing(CConverterAsyncCommand* cmd) { return cmd->m_bWriting.load(); }

    // A controller handle registered with the worker; the ticket tells when
    // the worker has taken it up.
    static uint64_t OpenCtr(CConverterThread& w, CBVTController* h, bvt_controller_model model, int serial)
    {
        h->m_nModel = model;
        h->m_nCtrId = MakeCtrId(CCvtProto::kCtrModelTypeCodes[model], serial, 0);
        h->m_pWorker = &w;
        uint64_t ticket;
        {
            std::lock_guard<std::mutex> lock(w.m_oMutex);
            w.m_ctrHandles.push_back(h);
            ticket = ++w.m_nHandlesWanted;
        }
        w.UpdateThread();
        return ticket;
    }
    // The first step of closing it: its queued commands end with 6 at once.
    static uint64_t CloseCtr(CConverterThread& w, CBVTController* h)
    {
        h->m_messages.SetCallback(w.GetMutex(), nullptr, nullptr);
        std::vector<CRefPtr<CConverterAsyncCommand>> taken;
        uint64_t ticket;
        {
            std::lock_guard<std::mutex> lock(w.m_oMutex);
            auto it = std::find(w.m_ctrHandles.begin(), w.m_ctrHandles.end(), h);
            if (it != w.m_ctrHandles.end())
                w.m_ctrHandles.erase(it);
            taken = w._TakeQueuedCmdsLocked(h);
            ticket = ++w.m_nHandlesWanted;
        }
        CConverterThread::_EndTakenCmds(taken);
        w.UpdateThread();
        return ticket;
    }
    static bool Applied(CConverterThread& w, uint64_t ticket, const void* owner)
    {
        std::lock_guard<std::mutex> lock(w.m_oMutex);
        return w._HandlesAppliedLocked(ticket, owner);
    }
    static std::string WhyNotApplied(CConverterThread& w, uint64_t ticket, const void* owner)
    {
        std::lock_guard<std::mutex> lock(w.m_oMutex);
        std::string why = "applied " + std::to_string(w.m_nHandlesApplied) + " of " + std::to_string(ticket);
        if (owner && w.m_pFinishingOwner == owner)
            why += ", its command's end being reported";
        for (const auto& cmd : w.m_cmdQueue)
            if (cmd->Owner() == owner)
                why += std::string(", a command of it queued") + (cmd.get() == w.m_pCurrCmd ? " (running)" : "") +
                       " status " + std::to_string(cmd->Status());
        return why;
    }
    // Until when a controller's commands are held (the epoch: not held).
    static std::chrono::steady_clock::time_point HeldUntil(CConverterThread& w, uint32_t ctrId)
    {
        auto it = w.m_controllers.find(ctrId);
        return it == w.m_controllers.end() ? std::chrono::steady_clock::time_point{} : it->second->m_tHeldUntil;
    }
    // The key layout the worker knows a controller by: bytes a bank and a
    // key cell (a bank of 0: not read yet).
    static void KeyLayout(CConverterThread& w, uint32_t ctrId, uint32_t& bankSize, uint32_t& cellSize)
    {
        auto it = w.m_controllers.find(ctrId);
        bankSize = it == w.m_controllers.end() ? 0 : it->second->m_nBankSize;
        cellSize = it != w.m_controllers.end() && (it->second->m_nFlags & BVT_CTR_FLAG_SHORT_KEYS) != 0 ? 4 : 8;
    }
    // The last step: the handle no longer has the worker.
    static void Detach(CBVTController* h) { h->m_pWorker = nullptr; }

    static std::vector<uint32_t> TableIds(CConverterThread& w)
    {
        std::lock_guard<std::mutex> lock(w.m_oMutex);
        std::vector<uint32_t> ids;
        for (const auto& e : w.m_ctrTable)
            ids.push_back(e.ctrId);
        return ids;
    }
};
