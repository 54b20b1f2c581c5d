/*
 * Implements the converter handle. Each handle holds one counted use of the worker thread that
 * serves its port, and every method either hands a command to that worker or reads and writes the
 * worker's fields under the worker's mutex. Open builds a handle through
 * CBVTApp::CreateFirstHandle. Initialize attaches to the worker and queues the handle for linking,
 * and Done undoes both in reverse order; the destructor calls Done. Blocking calls go through
 * CConverterAsyncCommand::ExecOnWorker and Begin_ calls through StartOnWorker. Message state sits
 * in m_messages under the worker's mutex, so the worker thread can raise notices while callers
 * read them.
 */
#include "link/CBVTConverter.h"

#include <new>

#include "core/CBVTApp.h"
#include "core/CBVTException.h"
#include "link/CConverterThread.h"
#include "link/CCtrExistMsg.h"

bvt_status CBVTConverter::Open(CBVTApp* app, bvt_port_type type, const char* name, void** result)
{
    // The type check relies on the enum running from BVT_PORT_SERIAL to BVT_PORT_PROXY. Argument
    // errors are tested before the result pointer, so a bad name with a null result gives
    // BVT_E_INVALIDARG.
    if (type < BVT_PORT_SERIAL || type > BVT_PORT_PROXY || !name)
        return BVT_E_INVALIDARG;
    if (!result)
        return BVT_E_POINTER;
    return CBVTApp::CreateFirstHandle(result, [&](CRefPtr<CBVTHandle>& out) {
        CRefPtr<CBVTConverter> cvt = MakeRefPtr<CBVTConverter>(app);
        bvt_status status = cvt->Initialize(type, name);
        // out is filled only on success; on failure it stays empty and Initialize's status is
        // returned.
        if (status == BVT_OK)
            out = CRefPtr<CBVTHandle>(std::move(cvt));
        return status;
    });
}

CBVTConverter::CBVTConverter(CBVTApp* app) : CBVTHandle(BVT_HT_CONVERTER, app) {}

CBVTConverter::~CBVTConverter()
{
    Done();
}

bool CBVTConverter::IsServingThread() const
{
    // True only when called on the worker's own thread, for example from a callback the worker
    // runs.
    return m_pWorker && m_pWorker->GetId() == std::this_thread::get_id();
}

bvt_status CBVTConverter::Clone(void** result)
{
    const PortID& port = GetPortId();
    // A clone is a fresh Open on the same port. It takes its own counted use of the worker and
    // starts with its own messages and an empty controller snapshot.
    return Open(m_pOwner, port.m_type, port.m_name.c_str(), result);
}

bvt_status CBVTConverter::Initialize(bvt_port_type type, const char* name)
{
    return Guarded([&] {
        // If Attach does not return, m_pWorker stays null, and Done later returns at once.
        m_pWorker = CConverterThread::Attach(m_pOwner, PortID(type, name));
        // On the port's own worker the link cannot be waited for.
        if (std::this_thread::get_id() == m_pWorker->GetId())
            return bvt_status(BVT_E_BLOCKING_IN_HANDLER);
        // Linked at the worker's next wake, whatever its queue holds.
        m_pWorker->AddCvtHandle(this);
        return bvt_status(BVT_OK);
    });
}

void CBVTConverter::Done()
{
    CConverterThread* worker = m_pWorker;
    if (!worker)
        return;
    // The callback is cleared first, so that no new callback starts while the handle is being
    // unlinked.
    m_messages.SetCallback(worker->m_oMutex, nullptr, nullptr);
    // Returns once the worker no longer notifies this handle nor runs a
    // command of it; its queued commands have ended with 6.
    worker->RemoveCvtHandle(this);
    // The member is cleared before the counted use is released; after Release the local worker
    // pointer is not used again.
    m_pWorker = nullptr;
    CConverterThread::Release(m_pOwner, worker);
}

const PortID& CBVTConverter::GetPortId() const
{
    return m_pWorker->GetPortId();
}

// ------------------------------------------------------------------ commands

bvt_status CBVTConverter::ExecBlockCmd2(uint32_t kind, const FillFn& fill)
{
    // Both command paths pass this handle together with the fill function, which writes the
    // command's input before it runs.
    return CConverterAsyncCommand::ExecOnWorker(m_pOwner, m_pWorker, this, nullptr, kind, fill);
}

bvt_status CBVTConverter::StartSyncCmd2(uint32_t kind, const FillFn& fill, void** command)
{
    return CConverterAsyncCommand::StartOnWorker(m_pOwner, m_pWorker, this, nullptr, kind, fill, command);
}

bvt_status CBVTConverter::Connect(bvt_bool reconnect)
{
    return ExecBlockCmd2(CConverterAsyncCommand::kConnect,
                         [reconnect](CConverterAsyncCommand& c) { c.m_input.reconnect = reconnect != 0; });
}

bvt_status CBVTConverter::Begin_Connect(bvt_bool reconnect, void** command)
{
    return StartSyncCmd2(
        CConverterAsyncCommand::kConnect,
        [reconnect](CConverterAsyncCommand& c) { c.m_input.reconnect = reconnect != 0; }, command);
}

bvt_status CBVTConverter::Disconnect()
{
    return ExecBlockCmd(CConverterAsyncCommand::kDisconnect);
}

bvt_status CBVTConverter::Begin_Disconnect(void** command)
{
    return StartSyncCmd(CConverterAsyncCommand::kDisconnect, command);
}

bvt_status CBVTConverter::SetAutoScan(bvt_bool enable, bvt_bool wait)
{
    bool on = enable != 0;
    {
        std::lock_guard<std::mutex> lock(m_pWorker->m_oMutex);
        // An unchanged value returns BVT_OK without waking the worker; AutoScanChanged runs only
        // after the lock is released.
        if (m_pWorker->m_fAutoScan == on)
            return BVT_OK;
        m_pWorker->m_fAutoScan = on;
    }
    m_pWorker->AutoScanChanged(wait != 0);
    return BVT_OK;
}

bvt_status CBVTConverter::Begin_SetAutoScan(bvt_bool enable, void** command)
{
    {
        std::lock_guard<std::mutex> lock(m_pWorker->m_oMutex);
        // Unlike SetAutoScan, the value is stored and the worker told even when it is unchanged.
        // The kUpdateAutoScan command then gives the caller a command handle to wait on, since
        // AutoScanChanged is told not to wait.
        m_pWorker->m_fAutoScan = enable != 0;
    }
    m_pWorker->AutoScanChanged(false);
    return StartSyncCmd(CConverterAsyncCommand::kUpdateAutoScan, command);
}

bvt_status CBVTConverter::GetAutoScan(bvt_bool* enable)
{
    if (!enable)
        return BVT_E_POINTER;
    std::lock_guard<std::mutex> lock(m_pWorker->m_oMutex);
    *enable = m_pWorker->m_fAutoScan ? 1 : 0;
    return BVT_OK;
}

// ----------------------------------------- controller scanning and the list

bvt_status CBVTConverter::Scan(bvt_bool reset, bvt_bool force)
{
    // The shortcut exists only in the blocking form. For example, Scan(0, 0) after the first scan
    // returns BVT_OK with no command, while Scan(1, 0) always queues one; Begin_Scan always
    // queues.
    if (!reset && !force)
    {
        std::lock_guard<std::mutex> lock(m_pWorker->m_oMutex);
        if (m_pWorker->m_fScannedOnce)
            return BVT_OK;
    }
    return ExecBlockCmd2(CConverterAsyncCommand::kScan, [reset, force](CConverterAsyncCommand& c) {
        c.m_input.resetScan = reset != 0;
        c.m_input.forceScan = force != 0;
    });
}

bvt_status CBVTConverter::Begin_Scan(bvt_bool reset, bvt_bool force, void** command)
{
    return StartSyncCmd2(
        CConverterAsyncCommand::kScan,
        [reset, force](CConverterAsyncCommand& c) {
            c.m_input.resetScan = reset != 0;
            c.m_input.forceScan = force != 0;
        },
        command);
}

bvt_status CBVTConverter::GetControllerCount(size_t* count)
{
    if (!count)
        return BVT_E_POINTER;
    CConverterThread* w = m_pWorker;
    std::lock_guard<std::mutex> lock(w->m_oMutex);
    // The table is copied under the lock, so GetControllerInfo can read it unlocked with stable
    // indexes while the worker changes its table.
    m_ctrSnapshot.clear();
    try
    {
        m_ctrSnapshot.reserve(w->m_ctrTable.size());
        for (const auto& e : w->m_ctrTable)
            m_ctrSnapshot.push_back(e.info);
    }
    catch (const std::bad_alloc&)
    {
        *count = m_ctrSnapshot.size();
        // The count reports the entries copied before the allocation failed (zero if reserve
        // failed), and GetControllerInfo serves exactly those.
        return BVT_E_OUTOFMEMORY;
    }
    *count = m_ctrSnapshot.size();
    return BVT_OK;
}

bvt_status CBVTConverter::GetControllerInfo(size_t index, bvt_controller_info* info)
{
    if (!info)
        return BVT_E_POINTER;
    // Before the first GetControllerCount the snapshot is empty, so every index gives
    // BVT_E_BOUNDS.
    if (index >= m_ctrSnapshot.size())
        return BVT_E_BOUNDS;
    *info = m_ctrSnapshot[index];
    return BVT_OK;
}

void CBVTConverter::_CallCtrExistMsg(bool found, const bvt_controller_info& info, CRefPtr<CBVTMessage>& message)
{
    // The same message reference is passed for all handles of one notice, and the lambda builds
    // the CCtrExistMsg it holds. info itself is passed as the record.
    m_messages.CallRecord(
        m_pWorker->m_oMutex, found ? BVT_CVT_MSG_CONTROLLER_FOUND : BVT_CVT_MSG_CONTROLLER_LOST, message,
        [&] { return new CCtrExistMsg(found, info); }, &info);
}

void CBVTConverter::CallCtrFound(const bvt_controller_info& info, CRefPtr<CBVTMessage>& message)
{
    _CallCtrExistMsg(true, info, message);
}

void CBVTConverter::CallCtrLost(const bvt_controller_info& info, CRefPtr<CBVTMessage>& message)
{
    _CallCtrExistMsg(false, info, message);
}

// ------------------------------------------------------------------- options

bvt_status CBVTConverter::SetOptions(const bvt_converter_options* o)
{
    if (!o)
        return BVT_E_INVALIDARG;
    // The reconnect period is stored on the library object, before the worker's lock is taken.
    m_pOwner->SetReconnectPeriod(o->reconnect_period);
    CConverterThread* w = m_pWorker;
    std::lock_guard<std::mutex> lock(w->m_oMutex);
    // The values are stored as given, with no range checks; the model is kept as a plain uint32_t.
    w->m_nModelOpt = static_cast<uint32_t>(o->model);
    w->m_nBaudRate = o->baud_rate;
    w->m_fSwitchToNormal = o->switch_to_normal != 0;
    w->m_nScanPeriod = o->scan_period;
    w->m_nScanTypes = o->scan_types;
    w->m_nScanMethod = o->scan_method;
    w->m_nPollScanLastAddr = o->poll_last_address;
    w->m_nPollScanTimeout = o->poll_timeout;
    w->m_fReassign = o->reassign != 0;
    return BVT_OK;
}

bvt_status CBVTConverter::GetOptions(bvt_converter_options* o)
{
    if (!o)
        return BVT_E_POINTER;
    o->reconnect_period = m_pOwner->GetReconnectPeriod();
    CConverterThread* w = m_pWorker;
    std::lock_guard<std::mutex> lock(w->m_oMutex);
    o->model = static_cast<bvt_converter_model>(w->m_nModelOpt);
    o->baud_rate = w->m_nBaudRate;
    o->switch_to_normal = w->m_fSwitchToNormal ? 1 : 0;
    o->scan_period = w->m_nScanPeriod;
    o->scan_types = w->m_nScanTypes;
    o->scan_method = w->m_nScanMethod;
    o->poll_last_address = w->m_nPollScanLastAddr;
    o->poll_timeout = w->m_nPollScanTimeout;
    o->reassign = w->m_fReassign ? 1 : 0;
    return BVT_OK;
}

bvt_status CBVTConverter::GetConnectionStatus(bvt_connection_status* status)
{
    if (!status)
        return BVT_E_POINTER;
    std::lock_guard<std::mutex> lock(m_pWorker->m_oMutex);
    *status = m_pWorker->m_nConnectStatus;
    return BVT_OK;
}

void CBVTConverter::FillConverterInfo(CConverterThread* w, bvt_converter_info* info)
{
    std::lock_guard<std::mutex> lock(w->m_oMutex);
    info->port_type = w->m_portId.m_type;
    // port_name points into the worker's port id, so the record's text is valid only while the
    // worker lives. connection is a literal empty string.
    info->port_name = w->m_portId.m_name.c_str();
    info->connection = "";
    info->model = w->m_desc.model;
    info->serial_number = w->m_desc.serial;
    info->firmware_version = w->m_desc.version;
    info->build_time = w->m_desc.buildTime;
    info->mode = w->m_desc.mode;
    info->info_value = w->m_desc.extra;
    // A connected converter has no lock state of its own to report.
    info->lock_state = BVT_LOCK_UNKNOWN;
    // For example, a converter whose last connect failed reports that error here, while a
    // connected one reports BVT_OK.
    info->status = w->m_nConnectStatus == BVT_CONNECTED ? bvt_status(BVT_OK) : w->m_nLastError.load();
}

bvt_status CBVTConverter::GetConverterInfo(bvt_converter_info* info)
{
    if (!info)
        return BVT_E_POINTER;
    FillConverterInfo(m_pWorker, info);
    return BVT_OK;
}

// ------------------------------------------------------------------ messages

bvt_status CBVTConverter::SetMessageCallback(bvt_converter_msg_callback callback, void* user)
{
    m_messages.SetCallback(m_pWorker->m_oMutex, callback, user);
    return BVT_OK;
}

bvt_status CBVTConverter::EnableMessageQueue(bvt_bool enable)
{
    m_messages.EnableQueue(m_pWorker->m_oMutex, enable != 0);
    return BVT_OK;
}

bvt_status CBVTConverter::GetMessage(bvt_converter_msg* code, const void** data, bvt_bool* found)
{
    // A flush drops a pending connection change, not a pending list change.
    return m_messages.GetMessage(m_pWorker->m_oMutex, code, data, found, 1u << BVT_CVT_MSG_CONNECTION_CHANGED);
}

void CBVTConverter::CallCmdFinish(CConverterAsyncCommand* cmd)
{
    m_messages.CallCmdFinish(m_pWorker->m_oMutex, cmd);
}

void CBVTConverter::CallConnectionChanged()
{
    // These set the pending flags listed in the header, under the worker's mutex.
    m_messages.CallChanged(m_pWorker->m_oMutex, BVT_CVT_MSG_CONNECTION_CHANGED);
}

void CBVTConverter::CallCtrListChanged()
{
    m_messages.CallChanged(m_pWorker->m_oMutex, BVT_CVT_MSG_LIST_CHANGED);
}
