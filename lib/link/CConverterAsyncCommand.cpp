/*
 * Builds converter and controller commands, queues them on a port's worker, and looks up an ended
 * command for its end_ function. ExecOnWorker and StartOnWorker share MakeCmd, which makes the
 * command and runs the fill callback on it, and QueueOn, which hands it to the worker's queue. The
 * blocking path gives MakeCmd the caller's thread id, and the asynchronous path gives it an empty
 * id.
 */
#include "link/CConverterAsyncCommand.h"

#include "core/CBVTApp.h"
#include "link/CConverterThread.h"

CConverterAsyncCommand::CConverterAsyncCommand(CBVTApp* app, CBVTConverter* cvtOwner, CBCtrHandle* ctrOwner,
                                               uint32_t kind, std::thread::id callerThread)
    : CAsyncCommand(BVT_HT_CONVERTER_COMMAND, app, callerThread), m_pCvtOwner(cvtOwner), m_pCtrOwner(ctrOwner),
      m_kind(kind)
{}

CConverterAsyncCommand::~CConverterAsyncCommand() = default;

bvt_status CConverterAsyncCommand::Cancel()
{
    const bvt_status status = CAsyncCommand::Cancel();
    // m_pWake is null until StartCmd queues the command, so a command that was never queued wakes
    // no worker.
    if (m_pWake)
        m_pWake->Wake();
    return status;
}

bvt_status CConverterAsyncCommand::GetEnded(void* handle, uint32_t kind, CConverterAsyncCommand*& cmd)
{
    cmd = CBVTApp::GetConverterCommandByHandle(handle);
    if (!cmd)
        return BVT_E_HANDLE;
    if (cmd->m_kind != kind)
        return BVT_E_INVALIDARG;
    // A cancelled command has a final status, but while m_bWriting is set the worker is still
    // writing its piece, so the call still reports pending.
    if (cmd->Status() == BVT_E_PENDING || cmd->m_bWriting.load(std::memory_order_acquire))
        return BVT_E_PENDING;
    return BVT_OK;
}

namespace {

// The command of both paths: made for its owner, its input filled.
CRefPtr<CConverterAsyncCommand> MakeCmd(CBVTApp* app, CBVTConverter* cvtOwner, CBCtrHandle* ctrOwner, uint32_t kind,
                                        std::thread::id caller, const CConverterAsyncCommand::FillFn& fill)
{
    CRefPtr<CConverterAsyncCommand> cmd = MakeRefPtr<CConverterAsyncCommand>(app, cvtOwner, ctrOwner, kind, caller);
    if (fill)
        fill(*cmd);
    return cmd;
}

void QueueOn(CConverterThread* worker, CRefPtr<CAsyncCommand>& cmd)
{
    // StartCmd takes the derived command type, so the base pointer is cast back to it.
    CRefPtr<CConverterAsyncCommand> c(static_cast<CConverterAsyncCommand*>(cmd.get()));
    worker->StartCmd(c);
}

}  // namespace

bvt_status CConverterAsyncCommand::ExecOnWorker(CBVTApp* app, CConverterThread* worker, CBVTConverter* cvtOwner,
                                                CBCtrHandle* ctrOwner, uint32_t kind, const FillFn& fill)
{
    // The worker's thread id goes along so that a call made from the worker itself can be refused
    // instead of waiting on itself.
    return RunBlocking(
        *app, worker->GetId(), [&](std::thread::id self) { return MakeCmd(app, cvtOwner, ctrOwner, kind, self, fill); },
        [worker](CRefPtr<CAsyncCommand>& cmd) { QueueOn(worker, cmd); });
}

bvt_status CConverterAsyncCommand::StartOnWorker(CBVTApp* app, CConverterThread* worker, CBVTConverter* cvtOwner,
                                                 CBCtrHandle* ctrOwner, uint32_t kind, const FillFn& fill,
                                                 void** command)
{
    return RunAsync(
        command, [&]() { return MakeCmd(app, cvtOwner, ctrOwner, kind, std::thread::id(), fill); },
        [worker](CRefPtr<CAsyncCommand>& cmd) { QueueOn(worker, cmd); });
}

std::mutex& CConverterAsyncCommand::ResultMutex()
{
    // A function-local static, so all commands share one mutex, built on first use.
    static std::mutex s_mutex;
    return s_mutex;
}
