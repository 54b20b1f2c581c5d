// The discovery thread in the library object: its registry entry, and the
// search options and listening ports the library object keeps for it.

#include <unistd.h>

#include <memory>

#include "core/CBVTApp.h"
#include "discovery/CSearchThread.h"

namespace {
std::unique_ptr<CLibThread> MakeSearchThread(CBVTApp* app)
{
    auto thread = std::make_unique<CSearchThread>(app);
    thread->Start();
    return thread;
}
}  // namespace

CSearchThread* CSearchThread::Attach(CBVTApp* app)
{
    return static_cast<CSearchThread*>(app->AttachSearchThread(&MakeSearchThread));
}

void CSearchThread::Detach(CBVTApp* app)
{
    app->DetachSearchThread();
}

size_t CSearchThread::UserHandles(CBVTApp* app)
{
    std::lock_guard<std::mutex> lock(CBVTApp::s_oMutex);
    auto* thread = static_cast<CSearchThread*>(app->m_pSearchThread);
    return thread ? thread->GetUserHandles() : 0;
}

void CSearchThread::ReturnPort(CBVTApp* app, bvt_port_type type, const std::string& name, int fd)
{
    {
        std::lock_guard<std::mutex> lock(CBVTApp::s_oMutex);
        if (auto* thread = static_cast<CSearchThread*>(app->m_pSearchThread))
        {
            thread->GiveBackPort(type, name, fd);
            return;
        }
    }
    // Without the thread nothing counts the port as in use any more.
    ::close(fd);
}

void CSearchThread::SetOptions(CBVTApp* app, const bvt_search_options& options)
{
    std::lock_guard<std::mutex> lock(CBVTApp::s_oMutex);
    // Without a discovery thread the values are only stored: the thread
    // reads them when it starts.
    auto* thread = static_cast<CSearchThread*>(app->m_pSearchThread);
    if (options.converter_types != app->m_cvtTypes)
    {
        app->m_cvtTypes = options.converter_types;
        if (app->m_bAutoScan && thread)
            thread->StartUpdateAutoScan();
    }
    // The number of broadcasts is read when a scan starts: nobody to wake.
    app->m_searchOptions[4] = options.udp_broadcasts;
    const uint32_t timed[] = {options.ident_retry,    options.ident_period, options.udp_scan_period,
                              options.udp_reply_wait, options.listen_retry, options.client_wait};
    const int slots[] = {0, 1, 2, 3, 5, 6};
    bool same = true;
    for (size_t i = 0; i < std::size(slots); ++i)
        same = same && app->m_searchOptions[slots[i]].load() == timed[i];
    if (same)
        return;
    for (size_t i = 0; i < std::size(slots); ++i)
        app->m_searchOptions[slots[i]] = timed[i];
    if (thread)
        thread->UpdateThread();
}

void CSearchThread::GetOptions(CBVTApp* app, bvt_search_options& options)
{
    std::lock_guard<std::mutex> lock(CBVTApp::s_oMutex);
    options.converter_types = app->m_cvtTypes;
    options.ident_retry = app->m_searchOptions[0];
    options.ident_period = app->m_searchOptions[1];
    options.udp_scan_period = app->m_searchOptions[2];
    options.udp_reply_wait = app->m_searchOptions[3];
    options.udp_broadcasts = app->m_searchOptions[4];
    options.listen_retry = app->m_searchOptions[5];
    options.client_wait = app->m_searchOptions[6];
}

void CSearchThread::SetListenTcpPorts(CBVTApp* app, const uint16_t* ports, size_t count)
{
    std::lock_guard<std::mutex> lock(CBVTApp::s_oMutex);
    if (ports && count)
        app->m_listenPorts.assign(ports, ports + count);
    else
        app->m_listenPorts.clear();
    if (auto* thread = static_cast<CSearchThread*>(app->m_pSearchThread))
        thread->StartUpdateListeners();
}
