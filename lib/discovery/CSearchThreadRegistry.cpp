// The discovery thread in the library object: its registry entry, and the
// search options and listening ports the library object keeps for it.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <utility>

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
    app->m_udpBroadcasts = options.udp_broadcasts;
    const std::pair<std::atomic<uint32_t>*, uint32_t> timed[] = {
        {&app->m_identRetry, options.ident_retry},        {&app->m_identPeriod, options.ident_period},
        {&app->m_udpScanPeriod, options.udp_scan_period}, {&app->m_udpReplyWait, options.udp_reply_wait},
        {&app->m_listenRetry, options.listen_retry},      {&app->m_clientWait, options.client_wait}};
    bool same = true;
    for (const auto& [option, value] : timed)
        same = same && option->load() == value;
    if (same)
        return;
    for (const auto& [option, value] : timed)
        option->store(value);
    if (thread)
        thread->UpdateThread();
}

void CSearchThread::GetOptions(CBVTApp* app, bvt_search_options& options)
{
    std::lock_guard<std::mutex> lock(CBVTApp::s_oMutex);
    options.converter_types = app->m_cvtTypes;
    options.ident_retry = app->GetIdentRetry();
    options.ident_period = app->GetIdentPeriod();
    options.udp_scan_period = app->GetUdpScanPeriod();
    options.udp_reply_wait = app->GetUdpReplyWait();
    options.udp_broadcasts = app->GetUdpBroadcasts();
    options.listen_retry = app->GetListenRetry();
    options.client_wait = app->GetClientWait();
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
