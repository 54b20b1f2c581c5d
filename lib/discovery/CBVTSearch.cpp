/*
 * Implements the search handle. Each caller-facing method either reads the discovery thread's
 * shared state under its mutex or wraps the work in a CSearchAsyncCommand that the thread runs.
 * Initialize attaches to the thread, registers the handle and waits for a kUpdateHandles command,
 * so the thread's working list holds the handle before any notice reaches it; Done undoes these
 * steps in reverse. Blocking calls go through ExecBlockCmd and return the command's status, while
 * the Begin_ calls go through StartAsyncCmd and hand back the command. The thread delivers notices
 * through the Call methods, which record them in m_msgs under the thread's mutex.
 */
#include "discovery/CBVTSearch.h"

#include <new>

#include "core/CBVTApp.h"
#include "core/CBVTException.h"
#include "discovery/CSearchThread.h"
#include "discovery/SearchMessages.h"

namespace {
// Pending flags a search handle flushes: command finished and list changed.
constexpr uint32_t kSearchFlagMask = (1u << BVT_SEARCH_MSG_COMMAND_FINISHED) | (1u << BVT_SEARCH_MSG_LIST_CHANGED);
}  // namespace

CBVTSearch::CBVTSearch(CBVTApp* app, bool user) : CBVTHandle(BVT_HT_SEARCH, app), m_bUser(user) {}

CBVTSearch::~CBVTSearch()
{
    // Done returns at once when m_pThread is null, as it is when Attach threw in Initialize or
    // after Orphan, so such a handle is destroyed without touching the thread.
    Done();
}

bvt_status CBVTSearch::Open(CBVTApp* app, bool user, void** result)
{
    // A null result is rejected before any handle is made.
    if (!result)
        return BVT_E_POINTER;
    // No library lock here: initialising registers with the discovery thread
    // (taking s_oMutex) and waits for a blocking command.
    return CBVTApp::CreateFirstHandle(result, [&](CRefPtr<CBVTHandle>& out) {
        // The handle reaches out only when Initialize succeeded; on failure out stays unset and
        // only the status goes back.
        CRefPtr<CBVTSearch> search = MakeRefPtr<CBVTSearch>(app, user);
        const bvt_status status = search->Initialize();
        if (status == BVT_OK)
            out = search.get();
        return status;
    });
}

bvt_status CBVTSearch::Initialize()
{
    try
    {
        // An exception from Attach becomes the returned status, and m_pThread then stays null.
        m_pThread = CSearchThread::Attach(m_pOwner);
    }
    catch (...)
    {
        return StatusFromCurrentException();
    }
    // Registration comes before the command, so the kUpdateHandles run copies a list that already
    // holds this handle.
    m_pThread->AddHandle(this);
    // Returns once the thread's working list holds this handle.
    return ExecBlockCmd(CSearchAsyncCommand::kUpdateHandles, [](CSearchAsyncCommand&) {});
}

void CBVTSearch::Done()
{
    CSearchThread* thread = m_pThread;
    if (!thread)
        return;
    // The callback is cleared first, under the thread's mutex, so no further notice reaches the
    // caller's code while the handle goes away.
    m_msgs.SetCallback(thread->m_mutex, nullptr, nullptr);
    // RemoveHandle cancels every queued command of this handle and marks it owner-gone, so those
    // commands end without a notice.
    thread->RemoveHandle(this);
    // Returns once the thread finished every cancelled command of this handle
    // and dropped it from its working list: after that it calls nothing here.
    // On the discovery thread itself (a handle released inside a callback)
    // this cannot wait; the handle is then gone from the registration only.
    (void)ExecBlockCmd(CSearchAsyncCommand::kUpdateHandles, [](CSearchAsyncCommand&) {});
    m_pThread = nullptr;
    CSearchThread::Detach(m_pOwner);
}

bool CBVTSearch::IsServingThread() const
{
    // False once the handle is done or orphaned, because m_pThread is then null.
    return m_pThread && m_pThread->GetId() == std::this_thread::get_id();
}

bvt_status CBVTSearch::Clone(void** result)
{
    // A clone is a user-mode handle on the same app, whatever the mode of this handle.
    return Open(m_pOwner, true, result);
}

template <class Fill>
bvt_status CBVTSearch::ExecBlockCmd(CSearchAsyncCommand::CmdKind kind, Fill&& fill)
{
    CSearchThread* thread = m_pThread;
    return CAsyncCommand::RunBlocking(
        *m_pOwner, thread->GetId(),
        [&](std::thread::id self) {
            // The blocking command gets the waiting thread's id (self); the asynchronous form in
            // StartAsyncCmd leaves it default.
            CRefPtr<CSearchAsyncCommand> cmd = MakeRefPtr<CSearchAsyncCommand>(this, kind, self);
            fill(*cmd);
            return cmd;
        },
        [&](CRefPtr<CAsyncCommand>& cmd) {
            // The command arrives as a CAsyncCommand and is wrapped again as the derived type for
            // StartCmd, which queues it and wakes the thread.
            CRefPtr<CSearchAsyncCommand> c(static_cast<CSearchAsyncCommand*>(cmd.get()));
            thread->StartCmd(c);
        });
}

template <class Fill>
bvt_status CBVTSearch::StartAsyncCmd(CSearchAsyncCommand::CmdKind kind, void** command, Fill&& fill)
{
    CSearchThread* thread = m_pThread;
    return CAsyncCommand::RunAsync(
        command,
        [&]() {
            // No caller thread id is given. The end is announced through CallCmdFinish unless the
            // command was cancelled or its handle let go of it (see CSearchThread::StopCmd).
            CRefPtr<CSearchAsyncCommand> cmd = MakeRefPtr<CSearchAsyncCommand>(this, kind);
            fill(*cmd);
            return cmd;
        },
        [&](CRefPtr<CAsyncCommand>& cmd) {
            CRefPtr<CSearchAsyncCommand> c(static_cast<CSearchAsyncCommand*>(cmd.get()));
            thread->StartCmd(c);
        });
}

// ------------------------------------------------------------- messages

bvt_status CBVTSearch::SetMessageCallback(bvt_search_message_callback callback, void* user)
{
    // Needs an attached handle: m_pThread is dereferenced without a check, as in the other message
    // methods.
    m_msgs.SetCallback(m_pThread->m_mutex, callback, user);
    return BVT_OK;
}

bvt_status CBVTSearch::EnableMsgQueue(bool enable)
{
    m_msgs.EnableQueue(m_pThread->m_mutex, enable);
    return BVT_OK;
}

bvt_status CBVTSearch::GetMessage(bvt_search_msg* code, const void** data, bvt_bool* found)
{
    // kSearchFlagMask singles out the command-finished and list-changed codes for CHandleMessages.
    return m_msgs.GetMessage(m_pThread->m_mutex, code, data, found, kSearchFlagMask);
}

void CBVTSearch::CallCmdFinish(CSearchAsyncCommand* cmd)
{
    m_msgs.CallCmdFinish(m_pThread->m_mutex, cmd);
}

void CBVTSearch::CallListChanged()
{
    m_msgs.CallChanged(m_pThread->m_mutex, BVT_SEARCH_MSG_LIST_CHANGED);
}

void CBVTSearch::_CallConverterExistMsg(bool found, const bvt_converter_info& info, CRefPtr<CBVTMessage>& shared)
{
    // shared starts empty for each notice in the CSearchThread senders and is passed to every
    // handle in turn, so the message object the factory makes can serve all of them; the last
    // argument is the record of this notice.
    m_msgs.CallRecord(
        m_pThread->m_mutex, found ? BVT_SEARCH_MSG_CONVERTER_FOUND : BVT_SEARCH_MSG_CONVERTER_LOST, shared,
        [&] { return new CConverterInfoMsg(found, info); }, &info);
}

void CBVTSearch::_CallListenPort(bool opened, uint16_t port, CRefPtr<CBVTMessage>& shared)
{
    m_msgs.CallRecord(
        m_pThread->m_mutex, opened ? BVT_SEARCH_MSG_LISTEN_OPENED : BVT_SEARCH_MSG_LISTEN_CLOSED, shared,
        [&] { return new CListenPortMsg(opened, port); }, &port);
}

void CBVTSearch::CallConverterFound(const bvt_converter_info& info, CRefPtr<CBVTMessage>& shared)
{
    _CallConverterExistMsg(true, info, shared);
}

void CBVTSearch::CallConverterLost(const bvt_converter_info& info, CRefPtr<CBVTMessage>& shared)
{
    _CallConverterExistMsg(false, info, shared);
}

void CBVTSearch::CallListenPortOpen(uint16_t port, CRefPtr<CBVTMessage>& shared)
{
    _CallListenPort(true, port, shared);
}

void CBVTSearch::CallListenPortClosed(uint16_t port, CRefPtr<CBVTMessage>& shared)
{
    _CallListenPort(false, port, shared);
}

void CBVTSearch::CallListenError(uint16_t port, bvt_status status, CRefPtr<CBVTMessage>& shared)
{
    // The record carries the port, 0 in its middle field, and the status.
    const bvt_listen_error error{port, 0, status};
    m_msgs.CallRecord(
        m_pThread->m_mutex, BVT_SEARCH_MSG_LISTEN_ERROR, shared, [&] { return new CListenErrorMsg(port, status); },
        &error);
}

// -------------------------------------------------------------- settings

bvt_status CBVTSearch::SetOptions(const bvt_search_options* options)
{
    // Rejects a null pointer, a UDP reply wait of BVT_NO_LIMIT and a broadcast count below 1. The
    // count is read as signed, so a value with the top bit set, such as 0x80000000, is negative
    // and rejected too.
    if (!options || options->udp_reply_wait == BVT_NO_LIMIT || static_cast<int32_t>(options->udp_broadcasts) < 1)
        return BVT_E_INVALIDARG;
    // The options are stored per app through m_pOwner, so every handle of the app shares them.
    CSearchThread::SetOptions(m_pOwner, *options);
    return BVT_OK;
}

bvt_status CBVTSearch::GetOptions(bvt_search_options* options)
{
    if (!options)
        return BVT_E_POINTER;
    CSearchThread::GetOptions(m_pOwner, *options);
    return BVT_OK;
}

bvt_status CBVTSearch::SetListenTcpPorts(const uint16_t* ports, size_t count)
{
    // A null list is accepted only together with count 0.
    if (!ports && count != 0)
        return BVT_E_INVALIDARG;
    return Guarded([&] {
        CSearchThread::SetListenTcpPorts(m_pOwner, ports, count);
        return BVT_OK;
    });
}

bvt_status CBVTSearch::GetListenTcpPorts(uint16_t* ports, size_t* count)
{
    if (!count)
        return BVT_E_POINTER;
    return Guarded([&] {
        // Only count must be non-null; ports is passed on as given, null included.
        m_pOwner->GetListenTcpPorts(ports, count);
        return BVT_OK;
    });
}

bvt_status CBVTSearch::GetListenStatus(uint16_t port, bvt_status* status)
{
    // A port that has no entry in the thread's listener map reports BVT_E_PENDING.
    if (!status)
        return BVT_E_POINTER;
    *status = m_pThread->GetListenStatus(port);
    return BVT_OK;
}

bvt_status CBVTSearch::EnableAutoScan(bool enable, bool wait)
{
    // When SetAutoScanCvts returns false, the thread is not contacted and the call succeeds at
    // once.
    if (!m_pOwner->SetAutoScanCvts(enable))
        return BVT_OK;
    // With wait set, a kUpdateAutoScan command runs and the call returns its status. Otherwise
    // only a flag is raised, and the thread acts on it at its next wake through DoUpdateAutoScan
    // in ProcessEvents.
    if (wait)
        return ExecBlockCmd(CSearchAsyncCommand::kUpdateAutoScan, [&](CSearchAsyncCommand& c) { c.m_arg = enable; });
    m_pThread->StartUpdateAutoScan();
    return BVT_OK;
}

bvt_status CBVTSearch::Begin_EnableAutoScan(bool enable, void** command)
{
    if (!command)
        return BVT_E_POINTER;
    // Unlike EnableAutoScan, the command is queued whatever SetAutoScanCvts returns.
    m_pOwner->SetAutoScanCvts(enable);
    return StartAsyncCmd(CSearchAsyncCommand::kUpdateAutoScan, command,
                         [&](CSearchAsyncCommand& c) { c.m_arg = enable; });
}

bvt_status CBVTSearch::GetAutoScanEnabled(bvt_bool* enabled)
{
    if (!enabled)
        return BVT_E_POINTER;
    *enabled = m_pOwner->GetAutoScanCvts() ? 1 : 0;
    return BVT_OK;
}

// -------------------------------------------------------------- commands

bvt_status CBVTSearch::Scan(bool reset)
{
    // reset travels in m_arg, and the thread reads it back as m_arg != 0.
    return ExecBlockCmd(CSearchAsyncCommand::kScan, [&](CSearchAsyncCommand& c) { c.m_arg = reset; });
}

bvt_status CBVTSearch::Begin_Scan(bool reset, void** command)
{
    return StartAsyncCmd(CSearchAsyncCommand::kScan, command, [&](CSearchAsyncCommand& c) { c.m_arg = reset; });
}

bvt_status CBVTSearch::GetConverterCount(size_t* count)
{
    if (!count)
        return BVT_E_POINTER;
    try
    {
        // The thread's list is copied under its mutex into m_snapshot. GetConverterInfo indexes
        // that copy, so an index stays valid until the next GetConverterCount on this handle,
        // whatever the thread changes in the meantime.
        m_pThread->CopyConverterList(m_snapshot);
    }
    catch (...)
    {
        return StatusFromCurrentException();
    }
    *count = m_snapshot.size();
    return BVT_OK;
}

bvt_status CBVTSearch::GetConverterInfo(size_t index, bvt_converter_info* info)
{
    if (!info)
        return BVT_E_POINTER;
    // Before the first GetConverterCount the snapshot is empty, so every index gives BVT_E_BOUNDS.
    if (index >= m_snapshot.size())
        return BVT_E_BOUNDS;
    m_snapshot[index].GetConverterInfo(*info);
    return BVT_OK;
}

bvt_status CBVTSearch::OpenPort(bvt_port_type type, const char* name, bvt_converter_info* info, int* descriptor)
{
    // The blocking open requires a type, a name and a descriptor pointer; info may be null.
    if (type == BVT_PORT_NONE || !name || !descriptor)
        return BVT_E_INVALIDARG;
    // The caller's descriptor and info pointers go into the command, and the discovery thread
    // writes through them before the command ends.
    return ExecBlockCmd(CSearchAsyncCommand::kOpenPort, [&](CSearchAsyncCommand& c) {
        c.m_arg = type;
        c.m_portName = name;
        c.m_pCallerFd = descriptor;
        c.m_pCallerInfo = info;
    });
}

bvt_status CBVTSearch::Begin_OpenPort(bvt_port_type type, const char* name, void** command)
{
    // Unlike OpenPort, the type is not checked here.
    if (!name)
        return BVT_E_INVALIDARG;
    return StartAsyncCmd(CSearchAsyncCommand::kOpenPort, command, [&](CSearchAsyncCommand& c) {
        c.m_arg = type;
        c.m_portName = name;
    });
}

bvt_status CBVTSearch::ClosePort(bvt_port_type type, const char* name, int descriptor)
{
    // The blocking close checks nothing, and name may be null. The command owns the descriptor
    // from here on: its destructor closes it if the thread never took it (m_fd still set).
    return ExecBlockCmd(CSearchAsyncCommand::kClosePort, [&](CSearchAsyncCommand& c) {
        c.m_arg = type;
        if (name)
            c.m_portName = name;
        c.m_fd = descriptor;
    });
}

bvt_status CBVTSearch::Begin_ClosePort(bvt_port_type type, const char* name, int descriptor, void** command)
{
    // Only the asynchronous close rejects BVT_PORT_NONE.
    if (type == BVT_PORT_NONE)
        return BVT_E_INVALIDARG;
    return StartAsyncCmd(CSearchAsyncCommand::kClosePort, command, [&](CSearchAsyncCommand& c) {
        c.m_arg = type;
        if (name)
            c.m_portName = name;
        c.m_fd = descriptor;
    });
}
