#pragma once

#include <cstdint>
#include <memory>

#include "bvtolva.h"
#include "core/CBVTHandle.h"

class CBController;
class CConverterAsyncCommand;
class CConverterThread;

// A controller handle as the converter worker sees it. The worker keeps the
// controller handles of its port, links each to the device object of its
// controller (one per controller id, made by the handle), runs their
// commands there and tells them when a command has ended. All else about a
// controller handle belongs to the class that derives from this one.
class CBCtrHandle : public CBVTHandle
{
    friend class CConverterThread;
    // The engine's simulation opens and closes handles in steps of its own
    // (tests/engine_sim).
    friend struct CEngineSimProbe;

public:
    using CBVTHandle::CBVTHandle;

    // Worker thread, under the worker's mutex: a device object for this
    // handle's controller, when no other handle has linked one yet.
    virtual std::unique_ptr<CBController> MakeDevice(CConverterThread* worker) const = 0;
    // Worker thread, no lock held: a command of this handle has ended.
    virtual void CallCmdFinish(CConverterAsyncCommand* cmd) = 0;

    CConverterThread* GetWorker() const { return m_pWorker; }
    uint32_t GetCtrId() const { return m_nCtrId; }

    // Written by the worker under its mutex when it links the handle; null
    // while the handle is not linked.
    CBController* m_pController = nullptr;

protected:
    // The port's worker (one counted use of it) from Initialize to Done;
    // cleared by the worker when it goes first.
    CConverterThread* m_pWorker = nullptr;
    uint32_t m_nCtrId = 0;
};
