// The parts of the library object that belong to discovery: the registry of
// the discovery thread, the search options, the listening ports and the maker
// of search handles.

#include <memory>

#include "core/CBVTApp.h"
#include "core/HandleMakers.h"
#include "discovery/CBVTSearch.h"
#include "discovery/CSearchThread.h"

namespace
{
std::unique_ptr<CLibThread> MakeSearchThread(CBVTApp* app)
{
    auto thread = std::make_unique<CSearchThread>(app);
    thread->Start();
    return thread;
}
} // namespace

CSearchThread* CBVTApp::GetSearchThread()
{
    return static_cast<CSearchThread*>(AttachSearchThread(&MakeSearchThread));
}

void CBVTApp::ReleaseSearchThread()
{
    DetachSearchThread();
}

size_t CBVTApp::GetUserSearchHandles()
{
    std::lock_guard<std::mutex> lock(s_oMutex);
    auto* thread = static_cast<CSearchThread*>(m_pSearchThread);
    return thread ? thread->GetUserHandles() : 0;
}

void CBVTApp::GiveBackPort(bvt_port_type type, const std::string& name, int fd)
{
    {
        std::lock_guard<std::mutex> lock(s_oMutex);
        if (auto* thread = static_cast<CSearchThread*>(m_pSearchThread))
        {
            thread->GiveBackPort(type, name, fd);
            return;
        }
    }
    // Without the thread nothing counts the port as in use any more.
    ::close(fd);
}

bvt_status CBVTApp::SetSearchOptions(const bvt_search_options& options)
{
    std::lock_guard<std::mutex> lock(s_oMutex);
    // Without a discovery thread the values are only stored: the thread
    // reads them when it starts.
    auto* thread = static_cast<CSearchThread*>(m_pSearchThread);
    if (options.converter_types != m_cvtTypes)
    {
        m_cvtTypes = options.converter_types;
        if (m_bAutoScan && thread)
            thread->StartUpdateAutoScan();
    }
    // The number of broadcasts is read when a scan starts: nobody to wake.
    m_searchOptions[4] = options.udp_broadcasts;
    const uint32_t timed[] = {options.ident_retry,    options.ident_period, options.udp_scan_period,
                              options.udp_reply_wait, options.listen_retry, options.client_wait};
    const int slots[] = {0, 1, 2, 3, 5, 6};
    bool same = true;
    for (size_t i = 0; i < std::size(slots); ++i)
        same = same && m_searchOptions[slots[i]].load() == timed[i];
    if (same)
        return BVT_OK;
    for (size_t i = 0; i < std::size(slots); ++i)
        m_searchOptions[slots[i]] = timed[i];
    if (thread)
        thread->UpdateThread();
    return BVT_OK;
}

void CBVTApp::GetSearchOptions(bvt_search_options& options)
{
    std::lock_guard<std::mutex> lock(s_oMutex);
    options.converter_types = m_cvtTypes;
    options.ident_retry = m_searchOptions[0];
    options.ident_period = m_searchOptions[1];
    options.udp_scan_period = m_searchOptions[2];
    options.udp_reply_wait = m_searchOptions[3];
    options.udp_broadcasts = m_searchOptions[4];
    options.listen_retry = m_searchOptions[5];
    options.client_wait = m_searchOptions[6];
}

void CBVTApp::SetListenTcpPorts(const uint16_t* ports, size_t count)
{
    std::lock_guard<std::mutex> lock(s_oMutex);
    if (ports && count)
        m_listenPorts.assign(ports, ports + count);
    else
        m_listenPorts.clear();
    if (auto* thread = static_cast<CSearchThread*>(m_pSearchThread))
        thread->StartUpdateListeners();
}

// The converter workers re-evaluate their internal search handles when the
// caller's first search handle comes or its last one goes. Until the workers
// exist there is nobody to tell; the workers' own definition replaces this.
__attribute__((weak)) void CBVTApp::CallUpdateSearchHandle()
{
}

bvt_status MakeSearchHandle(CBVTApp* app, bool user, CRefPtr<CBVTHandle>& out)
{
    CRefPtr<CBVTSearch> search = MakeRefPtr<CBVTSearch>(app, user);
    const bvt_status status = search->Initialize();
    if (status == BVT_OK)
        out = search.get();
    return status;
}
