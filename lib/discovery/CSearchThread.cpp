/*
 * Runs the one discovery thread: a single epoll loop that serves every search handle. Caller
 * threads change shared lists and flags (handles, queued commands, given-back ports) under m_mutex
 * and then set the wake eventfd. On each round the loop swaps out that work, runs the queued
 * commands, refreshes scanning and listeners, and waits in epoll_wait with the shortest timeout
 * any step asked for. m_epollData maps each registered descriptor to its kind, data and object,
 * which dispatches each event to its handler. Notices go to the handles in m_handlesCopy, the
 * working list kept by the thread and refreshed by kUpdateHandles.
 */
#include "discovery/CSearchThread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "core/CBVTException.h"
#include "core/WakeEvent.h"
#include "discovery/CBVTSearch.h"

namespace {
const char* Context()
{
    // The readable type name is built once and kept for the life of the process, so the returned
    // pointer stays valid.
    static const std::string s_context = readable_typename<CSearchThread>();
    return s_context.c_str();
}

// The size of the event batch that each epoll_wait may return.
constexpr int kMaxEvents = 32;
}  // namespace

CSearchThread::CSearchThread(CBVTApp* app) : m_pApp(app) {}

CSearchThread::~CSearchThread()
{
    // The thread is joined first, so nothing else uses the descriptors and handles released below.
    Stop();
    EnableComMonitor(false);
    if (m_epollFd != -1)
        ::close(m_epollFd);
    if (m_wakeFd != -1)
        ::close(m_wakeFd);
    // Only when the library ends with search handles still open: they go with
    // the thread that served them.
    std::vector<CBVTSearch*> left;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The list is swapped out under the lock and deleted outside it. Orphan clears each
        // handle's thread pointer, so Done in its destructor returns at once instead of calling
        // back into this thread.
        left.swap(m_handles);
    }
    for (CBVTSearch* search : left)
    {
        search->Orphan();
        delete search;
    }
    // Descriptors that were given back but never taken back by the loop are closed here.
    for (const SGivenBack& port : m_givenBack)
        ::close(port.fd);
}

// ------------------------------------------------------------ lifecycle

void CSearchThread::Start()
{
    // Start does nothing while the thread runs. The wake event and the epoll set are created only
    // once and survive a Stop and a later Start.
    if (m_thread.joinable())
        return;
    if (m_wakeFd == -1)
    {
        m_wakeFd = createEvent(false);
        if (m_wakeFd == -1)
            ThrowBVTException(BVT_E_NO_RESOURCES);
    }
    if (m_epollFd == -1)
    {
        m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epollFd == -1)
            ThrowBVTException(BVT_E_NO_RESOURCES);
        try
        {
            // If registering the wake descriptor fails, the epoll set is closed and m_epollFd goes
            // back to -1, so a later Start tries again; the wake event is kept.
            AddToEpoll(m_wakeFd, EPOLLIN, kEventWake, 0, nullptr);
        }
        catch (...)
        {
            ::close(m_epollFd);
            m_epollFd = -1;
            throw;
        }
    }
    // m_bRunning is set before the thread starts, so Execute does not leave its loop at once.
    m_bRunning = true;
    m_thread = std::thread([this] { Execute(); });
    m_threadId = m_thread.get_id();
}

void CSearchThread::Stop()
{
    if (!m_thread.joinable())
        return;
    // The flag is cleared before the wake, so the woken epoll_wait returns and the loop sees the
    // flag and ends.
    m_bRunning = false;
    UpdateThread();
    m_thread.join();
    m_threadId = std::thread::id();
}

void CSearchThread::UpdateThread()
{
    if (m_wakeFd != -1)
        setEvent(m_wakeFd);
}

void CSearchThread::AddHandle(CBVTSearch* search)
{
    // first is true only when the user-mode count goes from 0 to 1, and the app is told outside
    // the lock.
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handles.push_back(search);
        if (search->IsUserMode())
            first = ++m_userHandles == 1;
    }
    if (first)
        m_pApp->NotifyUserSearchesChanged();
}

void CSearchThread::RemoveHandle(CBVTSearch* search)
{
    bool cancelled = false;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find(m_handles.begin(), m_handles.end(), search);
        // A handle that is not registered, or is removed a second time, is left alone.
        if (it == m_handles.end())
            return;
        if (search->IsUserMode())
            last = --m_userHandles == 0;
        // Each queued command of the handle is cancelled and marked owner-gone, so StopCmd later
        // ends it without a notice to the departed handle.
        for (auto& cmd : m_cmds)
        {
            if (cmd->m_pSearch == search)
            {
                cmd->Cancel();
                cmd->m_bOwnerGone = true;
                cancelled = true;
            }
        }
        m_handles.erase(it);
    }
    // A handle released on this very thread (inside a callback) cannot wait
    // for the thread to drop it from the working list: blank it here (a
    // notice loop may be walking the list right now).
    if (std::this_thread::get_id() == GetId())
        std::replace(m_handlesCopy.begin(), m_handlesCopy.end(), search, static_cast<CBVTSearch*>(nullptr));
    // The thread is woken only when a command was cancelled, so it can drop those commands.
    if (cancelled)
        UpdateThread();
    if (last)
        m_pApp->NotifyUserSearchesChanged();
}

void CSearchThread::StartCmd(CRefPtr<CSearchAsyncCommand>& cmd)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Queue order is run order: DoProcessCmds walks m_cmds from the front.
        m_cmds.push_back(cmd);
    }
    UpdateThread();
}

void CSearchThread::StartUpdateAutoScan()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bUpdateAutoScan = true;
    }
    UpdateThread();
}

void CSearchThread::StartUpdateListeners()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bUpdateListeners = true;
    }
    UpdateThread();
}

void CSearchThread::GiveBackPort(bvt_port_type type, const std::string& name, int fd)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The descriptor is not closed here. The loop takes it back through _ClosePort on its next
        // round, and DoProcessCmds does so before each queued command.
        m_givenBack.push_back({type, name, fd});
    }
    UpdateThread();
}

uint64_t CSearchThread::GetUserHandles()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_userHandles;
}

void CSearchThread::CopyConverterList(std::vector<SConverter>& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The whole list is copied under the mutex, so the caller gets a snapshot that later changes
    // do not touch.
    out = m_converters;
}

bvt_status CSearchThread::GetListenStatus(uint16_t port)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_listeners.find(port);
    return it == m_listeners.end() ? static_cast<bvt_status>(BVT_E_PENDING) : it->second.m_status;
}

// ------------------------------------------------------------ epoll set

void CSearchThread::AddToEpoll(int fd, uint32_t events, EventKind kind, uint64_t data, void* object)
{
    // The map entry is written before epoll_ctl and erased again if the add fails, so a failed add
    // leaves no entry. ENOMEM maps to BVT_E_OUTOFMEMORY, every other error to BVT_E_FAIL.
    m_epollData[fd] = MyPollEventData{kind, data, object};
    epoll_event ev{};
    ev.events = events;
    // Only the descriptor goes into the event; kind, data and object are looked up by it in
    // m_epollData.
    ev.data.fd = fd;
    if (::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev) == -1)
    {
        const int err = errno;
        m_epollData.erase(fd);
        ThrowBVTException(err == ENOMEM ? BVT_E_OUTOFMEMORY : BVT_E_FAIL);
    }
}

void CSearchThread::SetEpoll(int fd, uint32_t events, EventKind kind, uint64_t data, void* object)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    // Unlike AddToEpoll, the map changes only after epoll_ctl succeeded, so a failure keeps the
    // old entry.
    if (::epoll_ctl(m_epollFd, EPOLL_CTL_MOD, fd, &ev) == -1)
        ThrowBVTException(BVT_E_FAIL);
    m_epollData[fd] = MyPollEventData{kind, data, object};
}

void CSearchThread::RemoveFromEpoll(int fd)
{
    ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
    m_epollData.erase(fd);
}

bool CSearchThread::GetEPollEventData(int fd, EventKind& kind, uint64_t& data, void*& object)
{
    auto it = m_epollData.find(fd);
    if (it == m_epollData.end())
        return false;
    kind = it->second.kind;
    data = it->second.data;
    object = it->second.object;
    return true;
}

void CSearchThread::HandleException(const std::exception& e)
{
    if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
        CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(Context(), "CBVTSearch").c_str(), "%s", e.what());
}

void CSearchThread::ThrowSystemError(const char* text)
{
    // errno is saved first because perror and the logging may change it; the same value goes into
    // the std::system_error.
    const int err = errno;
    std::perror(text);
    if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
        CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(Context(), "CBVTSearch").c_str(), "%s: %s", text,
                           std::strerror(err));
    throw std::system_error(err, std::system_category(), text);
}

bool CSearchThread::LowerTimeoutUntil(std::chrono::steady_clock::time_point start, uint32_t limit)
{
    // Returns true once limit ms have passed since start; otherwise it asks LowerTimeout for the
    // time left and returns false. BVT_NO_LIMIT never expires and sets no timeout. Example: with
    // limit 1000, 300 ms elapsed lowers the timeout to 700 and returns false, while 1200 ms
    // elapsed returns true.
    if (limit == BVT_NO_LIMIT)
        return false;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // A start point in the future gives a negative elapsed time, and the full limit is then
    // waited.
    if (elapsed.count() < 0)
    {
        LowerTimeout(limit);
        return false;
    }
    if (static_cast<uint64_t>(elapsed.count()) >= limit)
        return true;
    LowerTimeout(limit - static_cast<uint32_t>(elapsed.count()));
    return false;
}

// ------------------------------------------------------------------ loop

void CSearchThread::Execute()
{
    pthread_setname_np(pthread_self(), "bvt-search");
    epoll_event events[kMaxEvents];
    while (m_bRunning)
    {
        try
        {
            // Each round starts with no timeout, and the steps below lower it to the point at
            // which they next need to run.
            m_timeout = BVT_NO_LIMIT;
            bool haveCmds;
            std::vector<SGivenBack> givenBack;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                haveCmds = !m_cmds.empty();
                // Given-back ports are swapped out under the lock and closed outside it.
                givenBack.swap(m_givenBack);
            }
            _TakeBack(givenBack);
            if (haveCmds)
                DoProcessCmds();
            if (m_bUpdateComList)
                UpdateComPortList();
            if (m_udpScanRunning || m_bUdpScanNow)
            {
                DoUdpScan();
            }
            else if (m_bUdpAutoScan)
            {
                const uint32_t period = m_pApp->GetUdpScanPeriod();
                // A periodic scan starts once period ms have passed since the last scan. Until
                // then LowerTimeoutUntil shortens the wait so the loop wakes in time, and a period
                // of BVT_NO_LIMIT turns periodic scanning off.
                if (period != BVT_NO_LIMIT && LowerTimeoutUntil(m_lastUdpScan, period))
                {
                    m_bUdpScanNow = true;
                    DoUdpScan();
                }
            }
            if (m_bUpdateListeners)
                UpdateListeners();
            if (!m_listeners.empty())
                ProcessListeners();
            if (m_bIdentTimer)
                ProcessIdentTimer();
            if (m_bPortPolling)
                DoPortPolling();

            // m_timeout in ms becomes epoll's int timeout: BVT_NO_LIMIT becomes -1 (no limit), and
            // any other value is capped at INT32_MAX, so 0xFFFFFFFE becomes 2147483647.
            const int timeout =
                m_timeout == BVT_NO_LIMIT ? -1 : static_cast<int>(std::min<uint32_t>(m_timeout, INT32_MAX));
            const int n = ::epoll_wait(m_epollFd, events, kMaxEvents, timeout);
            if (n == -1)
            {
                const int err = errno;
                if (err != EINTR && CBVTApp::IsLoggable(BVT_LOG_ERROR))
                    CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(Context(), "CBVTSearch").c_str(),
                                       "epoll_wait error %d: %s", err, std::strerror(err));
                // EINTR is not logged. On any failure the events are skipped and a new round
                // begins.
                continue;
            }
            ProcessEvents(events, n);
        }
        catch (const std::exception& e)
        {
            // An exception ends only the current round, and the loop goes on while m_bRunning
            // holds.
            HandleException(e);
        }
    }
}

void CSearchThread::ProcessEvents(const epoll_event* events, int count)
{
    for (int i = 0; i < count; ++i)
    {
        try
        {
            EventKind kind;
            uint64_t data;
            void* object;
            // A descriptor that an earlier event of the batch unregistered
            // has no entry any more: its event is stale.
            if (!GetEPollEventData(events[i].data.fd, kind, data, object))
                continue;
            const uint32_t ev = events[i].events;
            switch (kind)
            {
            case kEventWake:
                // The event is cleared before the flags are read, so a set that arrives after this
                // point wakes the next epoll_wait instead of being lost.
                resetEvent(m_wakeFd);
                if (m_bListChanged)
                    ProcessListChanged();
                if (m_bUpdateAutoScan)
                    DoUpdateAutoScan();
                break;
            case kEventComMonitor: _ProcessComMonEvents(ev); break;
            case kEventPollPort: _ProcessPollPortEvents(ev, static_cast<CCvtPort*>(object)); break;
            case kEventOpenPort: _ProcessOpenPortEvents(ev, static_cast<CSearchAsyncCommand*>(object)); break;
            case kEventUdpSocket: break;
            case kEventListenPort: _ProcessListenPortEvents(ev, static_cast<uint16_t>(data)); break;
            case kEventConnectPort:
                _ProcessConnectPortEvents(ev, static_cast<uint16_t>(data), static_cast<CCvtPort*>(object));
                break;
            case kEventClientPort:
                _ProcessClientPortEvents(ev, static_cast<uint16_t>(data),
                                         static_cast<int>(reinterpret_cast<intptr_t>(object)));
                break;
            default: break;
            }
        }
        catch (const std::exception& e)
        {
            // A failing event is logged, and the rest of the batch is still processed.
            if (CBVTApp::IsLoggable(BVT_LOG_ERROR))
                CBVTApp::LogMsgFmt(BVT_LOG_ERROR, BVT_ERROR_CONTEXT(Context(), "CBVTSearch").c_str(),
                                   "ProcessEvents exception: %s", e.what());
        }
    }
}

// -------------------------------------------------------------- commands

void CSearchThread::DoProcessCmds()
{
    // index skips commands still in progress, which stay queued for a later round. StopCmd removes
    // a finished command from the queue, so the same index then names the next one.
    size_t index = 0;
    for (;;)
    {
        // A port given back before this command was queued, or while the
        // last one was let go of here, is taken back first: an open right
        // after a close never finds the port still handed out.
        std::vector<SGivenBack> givenBack;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (index >= m_cmds.size())
                return;
            // m_pCurCmd is the command that the handlers and _FinishCmd work on. A handler that
            // ends the command leaves it null.
            m_pCurCmd = m_cmds[index].get();
            givenBack.swap(m_givenBack);
        }
        _TakeBack(givenBack);
        CSearchAsyncCommand* cmd = m_pCurCmd;
        // A command that has already ended is only removed from the queue.
        if (cmd->Status() != BVT_E_PENDING)
        {
            StopCmd();
            continue;
        }
        bvt_status failure = BVT_OK;
        try
        {
            switch (cmd->m_kind)
            {
            case CSearchAsyncCommand::kUpdateHandles: DoUpdateHandles(); break;
            case CSearchAsyncCommand::kScan: DoScan(cmd->m_arg != 0); break;
            case CSearchAsyncCommand::kUpdateAutoScan: DoUpdateAutoScanCmd(); break;
            case CSearchAsyncCommand::kOpenPort: DoOpenPort(); break;
            case CSearchAsyncCommand::kClosePort: DoClosePort(); break;
            default: _FinishCmd(BVT_E_NOTIMPL); break;
            }
        }
        catch (...)
        {
            // An exception from a handler ends the command with the matching status, unless the
            // handler had already ended it.
            failure = StatusFromCurrentException();
        }
        if (failure != BVT_OK && m_pCurCmd)
            _FinishCmd(failure);
        if (m_pCurCmd)
            ++index;  // still in progress: it stays queued
    }
}

void CSearchThread::_TakeBack(const std::vector<SGivenBack>& ports)
{
    for (const SGivenBack& port : ports)
    {
        try
        {
            // Each port is closed on its own, so a failure is logged and the remaining ports are
            // still taken back.
            _ClosePort(port.type, port.name, port.fd);
        }
        catch (const std::exception& e)
        {
            HandleException(e);
        }
    }
}

void CSearchThread::_UnregisterPort(CCvtPort* port)
{
    if (!port || !port->IsOpened())
        return;
    auto it = m_epollData.find(port->m_fd);
    // Only a descriptor registered as an opening port is removed; one registered under another
    // kind is left in the set.
    if (it != m_epollData.end() && it->second.kind == kEventOpenPort)
        RemoveFromEpoll(port->m_fd);
}

void CSearchThread::_FinishCmd(bvt_status status)
{
    CSearchAsyncCommand* cmd = m_pCurCmd;
    // A command cancelled while it ran ends cancelled whatever its own end:
    // its caller has let it go, and a notice of its end would be taken for
    // the end of whatever that caller watches next.
    if (cmd->IsCancelled())
        status = BVT_E_ABORT;
    // The port leaves the epoll set before the final status is published: a
    // caller that sees the status may take the port's descriptor at once.
    _UnregisterPort(cmd->m_port.get());
    // A failed command drops its port object, while a successful one keeps it for the caller to
    // take the descriptor.
    if (status != BVT_OK)
        cmd->m_port.reset();
    cmd->FinishUnlessCancelled(status);
    StopCmd();
}

void CSearchThread::StopCmd()
{
    CSearchAsyncCommand* cur = m_pCurCmd;
    // A command that did not end with BVT_OK leaves the epoll set before it is dropped from the
    // queue.
    if (cur->Status() != BVT_OK)
    {
        _UnregisterPort(cur->m_port.get());
    }
    CRefPtr<CSearchAsyncCommand> cmd = TakeCurrentCmd(m_mutex, m_cmds, m_pCurCmd);
    if (!cmd)
        return;
    // A blocking caller is woken through the command alone; a cancelled
    // asynchronous command gives no notice, and neither does one whose
    // handle has let go of it.
    if (cmd->IsBlocking())
        cmd->WakeCaller();
    else if (!cmd->IsCancelled() && !cmd->m_bOwnerGone)
        cmd->m_pSearch->CallCmdFinish(cmd);
}

void CSearchThread::DoUpdateHandles()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The working list is refreshed from the registration, so from here on notices reach new
        // handles and no longer reach removed ones.
        m_handlesCopy = m_handles;
    }
    CSearchAsyncCommand* self = m_pCurCmd;
    // Before this command finishes, every other command that has already ended is removed, one per
    // pass. So when the blocking caller wakes, none of those commands is left queued to call it.
    for (;;)
    {
        CSearchAsyncCommand* ended = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& c : m_cmds)
            {
                if (c.get() != self && c->Status() != BVT_E_PENDING)
                {
                    ended = c.get();
                    break;
                }
            }
            m_pCurCmd = ended;
        }
        if (!ended)
            break;
        StopCmd();
    }
    // The loop above borrowed m_pCurCmd, and it is put back so that _FinishCmd ends this command.
    m_pCurCmd = self;
    _FinishCmd(BVT_OK);
}

void CSearchThread::DoUpdateAutoScanCmd()
{
    _FinishCmd(DoUpdateAutoScan());
}

bvt_status CSearchThread::DoUpdateAutoScan()
{
    uint32_t types = 0;
    bool autoScan = false;
    // The flag is cleared first: StartUpdateAutoScan may have raised it, and raising it again
    // during this call asks for another run.
    m_bUpdateAutoScan = false;
    m_pApp->GetCvtTypesAndAutoScan(types, autoScan);
    // UDP auto-scan needs auto-scan on and the IP-server type. It then asks for an immediate scan,
    // and listeners are updated in any case.
    m_bUdpAutoScan = autoScan && (types & BVT_CVT_TYPE_IP_SERVER);
    m_bUdpScanNow = m_bUdpAutoScan;
    m_bUpdateListeners = true;
    // Serial ports are monitored when either USB type is wanted; the port list is then read at
    // once and the pending list refresh is cleared.
    const bool serial = autoScan && (types & (BVT_CVT_TYPE_USB_OWN | BVT_CVT_TYPE_USB_OTHER));
    EnableComMonitor(serial);
    if (serial)
    {
        m_bUpdateComList = false;
        GetComPorts(types & BVT_CVT_TYPE_USB_OWN, types & BVT_CVT_TYPE_USB_OTHER);
    }
    return BVT_OK;
}

// -------------------------------------------------- converter list, notices

bool CSearchThread::SearchConverter(bvt_port_type type, const std::string& name, ConverterIt& pos)
{
    // m_converters is sorted by type, then by name, so lower_bound finds the entry or the place it
    // belongs. The key holds a pointer to the name so that no string is copied.
    pos = std::lower_bound(m_converters.begin(), m_converters.end(), std::make_pair(type, &name),
                           [](const SConverter& e, const std::pair<bvt_port_type, const std::string*>& key) {
                               if (e.m_type != key.first)
                                   return e.m_type < key.first;
                               return e.m_name < *key.second;
                           });
    return pos != m_converters.end() && pos->m_type == type && pos->m_name == name;
}

void CSearchThread::_AddSConverter(bvt_port_type type, const std::string& name, bvt_status status, ConverterIt& pos)
{
    const SIdentRecord& r = m_ident;
    if (SearchConverter(type, name, pos))
    {
        // An existing entry is updated only by a successful identification; a failed one leaves
        // the known record as it is.
        if (status != BVT_OK)
            return;
        SConverter& e = *pos;
        // The entry counts as changed when any identified field differs, it was not OK before, or
        // it still has a connection text. An unchanged entry raises no list-changed flag.
        const bool changed = e.m_status != BVT_OK || e.m_model != r.m_model || e.m_sn != r.m_sn ||
                             e.m_version != r.m_version || e.m_buildTime != r.m_buildTime ||
                             e.m_infoValue != r.m_infoValue || e.m_mode != r.m_mode || !e.m_connection.empty();
        if (!changed)
            return;
        {
            // Writes to the list are made under m_mutex because CopyConverterList reads it from
            // caller threads.
            std::lock_guard<std::mutex> lock(m_mutex);
            e.m_status = BVT_OK;
            e.m_model = r.m_model;
            e.m_sn = r.m_sn;
            e.m_version = r.m_version;
            e.m_buildTime = r.m_buildTime;
            e.m_infoValue = r.m_infoValue;
            e.m_mode = r.m_mode;
            e.m_connection.clear();
        }
        SetListChangedFlag();
        return;
    }
    SConverter entry;
    entry.Init(type, name, std::string(), r.m_model, r.m_sn, r.m_version, r.m_buildTime, r.m_infoValue, r.m_mode,
               BVT_LOCK_UNKNOWN, status);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A new entry goes in at its sorted place, even when its identification failed, and then
        // keeps the failing status.
        pos = m_converters.insert(pos, std::move(entry));
    }
    // The notice's record points into the entry: no other change happens
    // while the notice runs on this thread.
    const ptrdiff_t index = pos - m_converters.begin();
    SendConverterFoundMsg(m_converters[static_cast<size_t>(index)]);
    // pos is rebuilt from the saved index for the caller.
    pos = m_converters.begin() + index;
    SetListChangedFlag();
}

void CSearchThread::_RemoveSConverter(bvt_port_type type, const std::string& name)
{
    ConverterIt pos;
    if (!SearchConverter(type, name, pos))
        return;
    SConverter gone;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The entry is moved out under the lock, and the lost notice is sent from the copy once
        // the list no longer holds it.
        gone = std::move(*pos);
        m_converters.erase(pos);
    }
    SetListChangedFlag();
    bvt_converter_info info;
    gone.GetConverterInfo(info);
    SendConverterLostMsg(info);
}

void CSearchThread::_RemoveFlagged(bvt_port_type type, bool SConverter::*flag)
{
    std::vector<SConverter> gone;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // stable_partition keeps the remaining entries in order, which the binary search in
        // SearchConverter relies on. Entries of the type that have the flag set move to the tail
        // and are cut off.
        auto keep = std::stable_partition(m_converters.begin(), m_converters.end(),
                                          [&](const SConverter& e) { return !(e.m_type == type && e.*flag); });
        std::move(keep, m_converters.end(), std::back_inserter(gone));
        m_converters.erase(keep, m_converters.end());
    }
    if (gone.empty())
        return;
    SetListChangedFlag();
    for (const SConverter& e : gone)
    {
        bvt_converter_info info;
        e.GetConverterInfo(info);
        SendConverterLostMsg(info);
    }
}

void CSearchThread::SetListChangedFlag()
{
    // Several changes before the next wake give one list-changed notice: the flag is set and the
    // thread woken only on the first change.
    if (m_bListChanged)
        return;
    m_bListChanged = true;
    UpdateThread();
}

void CSearchThread::ProcessListChanged()
{
    // The flag is cleared before the notices, so a change made inside a callback sets it again and
    // gives a new notice.
    m_bListChanged = false;
    // A null slot is a handle that RemoveHandle blanked on this thread during a notice, and the
    // index loop tolerates such blanking while it runs.
    for (size_t i = 0; i < m_handlesCopy.size(); ++i)
        if (CBVTSearch* search = m_handlesCopy[i])
            search->CallListChanged();
}

void CSearchThread::SendConverterFoundMsg(const SConverter& entry)
{
    bvt_converter_info info;
    entry.GetConverterInfo(info);
    // msg starts empty and is shared by all handles for this one notice.
    CRefPtr<CBVTMessage> msg;
    for (size_t i = 0; i < m_handlesCopy.size(); ++i)
        if (CBVTSearch* search = m_handlesCopy[i])
            search->CallConverterFound(info, msg);
}

void CSearchThread::SendConverterLostMsg(const bvt_converter_info& info)
{
    CRefPtr<CBVTMessage> msg;
    for (size_t i = 0; i < m_handlesCopy.size(); ++i)
        if (CBVTSearch* search = m_handlesCopy[i])
            search->CallConverterLost(info, msg);
}

void CSearchThread::SendListenPortOpenMsg(uint16_t port)
{
    CRefPtr<CBVTMessage> msg;
    for (size_t i = 0; i < m_handlesCopy.size(); ++i)
        if (CBVTSearch* search = m_handlesCopy[i])
            search->CallListenPortOpen(port, msg);
}

void CSearchThread::SendListenPortClosedMsg(uint16_t port)
{
    CRefPtr<CBVTMessage> msg;
    for (size_t i = 0; i < m_handlesCopy.size(); ++i)
        if (CBVTSearch* search = m_handlesCopy[i])
            search->CallListenPortClosed(port, msg);
}

void CSearchThread::SendListenErrorMsg(uint16_t port, bvt_status status)
{
    CRefPtr<CBVTMessage> msg;
    for (size_t i = 0; i < m_handlesCopy.size(); ++i)
        if (CBVTSearch* search = m_handlesCopy[i])
            search->CallListenError(port, status, msg);
}

bool CSearchThread::IsPortInUse(bvt_port_type type, const std::string& name) const
{
    // A port counts as in use when its type and name pair is in m_portsInUse.
    return m_portsInUse.count(PortID(type, name.c_str())) != 0;
}
