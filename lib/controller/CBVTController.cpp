/*
 * Implements the controller handle over a converter's worker thread. Open checks its arguments and
 * builds a counted handle. Initialize derives the controller id, takes a use of the worker and
 * registers with it, and Done undoes these steps in reverse. Connect and Disconnect become worker
 * commands that are either awaited or handed back as a command. Options and descriptions are read
 * or written on the linked device object under the worker's mutex, and the worker posts notices
 * into m_messages through the Call methods.
 */
#include "controller/CBVTController.h"

#include <new>

#include "controller/CController.h"
#include "core/CBVTApp.h"
#include "core/CBVTException.h"
#include "link/CBVTConverter.h"
#include "link/CConverterThread.h"
#include "link/codecs/CCvtProto.h"
#include "link/codecs/CtrId.h"

namespace {

// Pending notices are taken in this order: a changed extended state comes
// before changed clock parameters, since it is the more urgent news.
const uint8_t kTakeOrder[] = {BVT_CTR_MSG_COMMAND_FINISHED, BVT_CTR_MSG_CONNECTION_CHANGED,
                              BVT_CTR_MSG_ADDRESS_CHANGED,  BVT_CTR_MSG_CLOCK_OUT_OF_SYNC,
                              BVT_CTR_MSG_EXTASK_CHANGED,   BVT_CTR_MSG_RTC_CHANGED};
// 0x3F has bits 0 through 5 set, one for each of the six pending notices, and GetMessage passes it
// so that no kind is left out.
constexpr uint32_t kAllFlags = 0x3F;

}  // namespace

CBVTController::CBVTController(CBVTApp* app) : CBCtrHandle(BVT_HT_CONTROLLER, app)
{
    m_messages.m_state.SetTakeOrder(kTakeOrder, std::size(kTakeOrder));
    // Controller handles have m_messages keep the last finished command, as the class comment
    // says.
    m_messages.m_state.m_bKeepLastCmd = true;
}

CBVTController::~CBVTController()
{
    // Done returns at once when no worker was attached, so a handle whose Initialize was refused
    // or never ran can still be destroyed.
    Done();
}

bool CBVTController::IsServingThread() const
{
    // False before Initialize and after Done, when m_pWorker is null; otherwise true only on the
    // worker's own thread.
    return m_pWorker && m_pWorker->GetId() == std::this_thread::get_id();
}

bvt_status CBVTController::Clone(void** result)
{
    // The copy is a new handle with its own m_messages and callback on the same worker and model;
    // the serial is read back out of m_nCtrId.
    return Open(m_pOwner, m_pWorker, m_nModel, SnFromCtrId(m_nCtrId), result);
}

std::unique_ptr<CBController> CBVTController::MakeDevice(CConverterThread* worker) const
{
    // The device object gets this handle's id and model; GetControllerInfo later reads the model
    // from it, not from the handle.
    auto ctr = std::make_unique<CController>(worker, m_nCtrId);
    ctr->m_nModel = m_nModel;
    return ctr;
}

bvt_status CBVTController::Initialize(CConverterThread* worker, bvt_controller_model model, int serialNumber)
{
    // On the worker's own thread the link command cannot be waited for;
    // refuse before registering, so no half-made handle is ever linked.
    if (std::this_thread::get_id() == worker->GetId())
        return BVT_E_BLOCKING_IN_HANDLER;
    return Guarded([&] {
        m_nModel = model;
        // The model's type code, the serial and 0 are packed into one id, which SnFromCtrId and
        // ModelCodeFromCtrId unpack; Open has already kept model within 1..22.
        m_nCtrId = MakeCtrId(CCvtProto::kCtrModelTypeCodes[model], serialNumber, 0);
        // A counted use of the worker is taken and stored; from here on m_pWorker is used, not the
        // argument, and Done gives the use back.
        m_pWorker = CConverterThread::Clone(m_pOwner, worker);
        // Linked to its device object at the worker's next wake, whatever
        // its queue holds.
        m_pWorker->AddCtrHandle(this);
        return bvt_status(BVT_OK);
    });
}

void CBVTController::Done()
{
    CConverterThread* worker = m_pWorker;
    if (!worker)
        return;
    // The callback is cleared first, under the worker's mutex, so a notice posted during teardown
    // finds no callback to call.
    m_messages.SetCallback(worker->GetMutex(), nullptr, nullptr);
    // Returns once its commands have all ended (the queued ones at once, with
    // 6) and the device object no longer knows this handle.
    worker->RemoveCtrHandle(this);
    m_pWorker = nullptr;
    CConverterThread::Release(m_pOwner, worker);
}

// ------------------------------------------------------------------ commands

bvt_status CBVTController::ExecBlockCmd2(uint32_t kind, const FillFn& fill)
{
    // Runs a command of the given kind on this handle's worker and returns its status once it
    // ends; fill, if not empty, writes the inputs into the command first.
    return CConverterAsyncCommand::ExecOnWorker(m_pOwner, m_pWorker, nullptr, this, kind, fill);
}

bvt_status CBVTController::StartSyncCmd2(uint32_t kind, const FillFn& fill, void** command)
{
    return CConverterAsyncCommand::StartOnWorker(m_pOwner, m_pWorker, nullptr, this, kind, fill, command);
}

namespace {

CConverterAsyncCommand::FillFn FillReconnect(bvt_bool reconnect)
{
    // The flag is captured by value, so the function stays valid after this returns; any nonzero
    // bvt_bool, for example 2, becomes true.
    return [reconnect](CConverterAsyncCommand& c) { c.m_input.reconnect = reconnect != 0; };
}

}  // namespace

bvt_status CBVTController::Connect(bvt_bool reconnect)
{
    return ExecBlockCmd2(CConverterAsyncCommand::kCtrConnect, FillReconnect(reconnect));
}

bvt_status CBVTController::Begin_Connect(bvt_bool reconnect, void** command)
{
    return StartSyncCmd2(CConverterAsyncCommand::kCtrConnect, FillReconnect(reconnect), command);
}

bvt_status CBVTController::Disconnect()
{
    return ExecBlockCmd(CConverterAsyncCommand::kCtrDisconnect);
}

bvt_status CBVTController::Begin_Disconnect(void** command)
{
    return StartSyncCmd(CConverterAsyncCommand::kCtrDisconnect, command);
}

// ------------------------------------------------- options and description

bvt_status CBVTController::SetOptions(const bvt_controller_options* options)
{
    // A null options pointer counts as an invalid argument here, while the getters report
    // BVT_E_POINTER.
    if (!options)
        return BVT_E_INVALIDARG;
    {
        std::lock_guard<std::mutex> lock(m_pWorker->GetMutex());
        CBController* ctr = m_pController;
        // Until the worker links a device object there is nowhere to keep the options, so nothing
        // is written.
        if (!ctr)
            return BVT_E_FAIL;
        ctr->m_fAutoSyncClock = options->auto_sync_clock != 0;
        ctr->m_nRtcPollPeriod = options->clock_poll_period;
        ctr->m_nExtAskPollPeriod = options->extask_poll_period;
    }
    // New periods take effect at once, not after the worker's current sleep.
    m_pWorker->UpdateThread();
    return BVT_OK;
}

bvt_status CBVTController::GetOptions(bvt_controller_options* options)
{
    if (!options)
        return BVT_E_POINTER;
    std::lock_guard<std::mutex> lock(m_pWorker->GetMutex());
    CBController* ctr = m_pController;
    if (!ctr)
        return BVT_E_FAIL;
    options->auto_sync_clock = ctr->m_fAutoSyncClock ? 1 : 0;
    options->clock_poll_period = ctr->m_nRtcPollPeriod;
    options->extask_poll_period = ctr->m_nExtAskPollPeriod;
    return BVT_OK;
}

bvt_status CBVTController::GetConnectionStatus(bvt_connection_status* status)
{
    if (!status)
        return BVT_E_POINTER;
    // With no device object linked, the status reads BVT_DISCONNECTED and the call still succeeds.
    std::lock_guard<std::mutex> lock(m_pWorker->GetMutex());
    *status = m_pController ? m_pController->m_nConnectStatus : BVT_DISCONNECTED;
    return BVT_OK;
}

bvt_status CBVTController::GetControllerInfo(bvt_controller_info* info)
{
    if (!info)
        return BVT_E_POINTER;
    // Filled in a local and copied out only at the end, so *info is untouched when the call fails.
    bvt_controller_info r{};
    r.model_code = static_cast<uint8_t>(ModelCodeFromCtrId(m_nCtrId));
    r.serial_number = SnFromCtrId(m_nCtrId);
    {
        std::lock_guard<std::mutex> lock(m_pWorker->GetMutex());
        CBController* ctr = m_pController;
        if (!ctr)
            return BVT_E_FAIL;
        r.model = ctr->m_nModel;
        r.address = ctr->m_nAddress;
        r.firmware_version = ctr->m_nVersion;
        r.bank_size = ctr->m_nBankSize;
        r.pass_point = ctr->m_nPassPoint;
        r.flags = ctr->m_nFlags;
        r.flags_mask = ctr->m_nFlagsMask;
    }
    *info = r;
    return BVT_OK;
}

bvt_status CBVTController::GetConverterInfo(bvt_converter_info* info)
{
    if (!info)
        return BVT_E_POINTER;
    CBVTConverter::FillConverterInfo(m_pWorker, info);
    return BVT_OK;
}

bvt_status CBVTController::GetConverter(void** converter)
{
    const PortID& port = m_pWorker->GetPortId();
    return CBVTConverter::Open(m_pOwner, port.m_type, port.m_name.c_str(), converter);
}

// ------------------------------------------------------------------ messages

bvt_status CBVTController::SetMessageCallback(bvt_controller_msg_callback callback, void* user)
{
    m_messages.SetCallback(m_pWorker->GetMutex(), callback, user);
    return BVT_OK;
}

bvt_status CBVTController::EnableMessageQueue(bvt_bool enable)
{
    m_messages.EnableQueue(m_pWorker->GetMutex(), enable != 0);
    return BVT_OK;
}

bvt_status CBVTController::GetMessage(bvt_controller_msg* code, const void** data, bvt_bool* found)
{
    return m_messages.GetMessage(m_pWorker->GetMutex(), code, data, found, kAllFlags);
}

void CBVTController::CallCmdFinish(CConverterAsyncCommand* cmd)
{
    // Called from the worker when one of this handle's commands ends; it becomes notice 0.
    m_messages.CallCmdFinish(m_pWorker->GetMutex(), cmd);
}

void CBVTController::CallConnectionChanged()
{
    m_messages.CallChanged(m_pWorker->GetMutex(), BVT_CTR_MSG_CONNECTION_CHANGED);
}

void CBVTController::CallAddressChanged()
{
    m_messages.CallChanged(m_pWorker->GetMutex(), BVT_CTR_MSG_ADDRESS_CHANGED);
}

void CBVTController::CallClockOutOfSync()
{
    m_messages.CallChanged(m_pWorker->GetMutex(), BVT_CTR_MSG_CLOCK_OUT_OF_SYNC);
}

void CBVTController::CallRtcChanged()
{
    m_messages.CallChanged(m_pWorker->GetMutex(), BVT_CTR_MSG_RTC_CHANGED);
}

void CBVTController::CallExtAskChanged()
{
    m_messages.CallChanged(m_pWorker->GetMutex(), BVT_CTR_MSG_EXTASK_CHANGED);
}

// ------------------------------------------------------------------ opening

bvt_status CBVTController::Open(CBVTApp* app, CConverterThread* worker, bvt_controller_model model, int serial,
                                void** result)
{
    if (!result)
        return BVT_E_POINTER;
    // For example model 0, model 23 or serial -1 gives BVT_E_INVALIDARG before anything is
    // allocated.
    if (model < 1 || model > 22 || serial < 0)
        return BVT_E_INVALIDARG;
    return Guarded([&] {
        CRefPtr<CBVTController> ctr = MakeRefPtr<CBVTController>(app);
        // Initialize may refuse, for example when called on the worker's own thread; its status is
        // passed back unchanged.
        bvt_status status = ctr->Initialize(worker, model, serial);
        if (status != BVT_OK)
            return status;
        *result = static_cast<CBVTHandle*>(ctr.Detach());
        // *result is written only on success, and Detach passes the one reference to the caller.
        return bvt_status(BVT_OK);
    });
}
