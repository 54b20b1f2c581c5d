// The converter worker's internal search handle: the discovery thread lends
// it the port and tells it when its converter comes or goes.
#include "link/CConverterThread.h"

#include "core/CBVTApp.h"
#include "discovery/CBVTSearch.h"
#include "discovery/CSearchThread.h"

// ------------------------------------------------------ internal search handle

void CConverterThread::OpenSearchHandle()
{
    if (m_pSearch)
        return;
    void* handle = nullptr;
    BVTCheck(CBVTSearch::Open(m_pApp, false, &handle));
    CRefPtr<CBVTSearch> search;
    search.Attach(static_cast<CBVTSearch*>(static_cast<CBVTHandle*>(handle)));
    BVTCheck(search->SetMessageCallback(&CConverterThread::search_callback, this));
    m_pSearch = std::move(search);
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        CBVTApp::LogMsg(BVT_LOG_DEBUG, m_sLogContext.c_str(), "The search descriptor is open");
}

void CConverterThread::CloseSearchHandle()
{
    if (!m_pSearch)
        return;
    // Releasing drops the worker's reference; a second close does nothing, since m_pSearch is then
    // empty.
    m_pSearch.Release();
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        CBVTApp::LogMsg(BVT_LOG_DEBUG, m_sLogContext.c_str(), "The search descriptor is closed");
}

void CConverterThread::UpdateSearchH()
{
    // The request flag is cleared before the decision, so whatever asks for an update next is seen
    // on a later call.
    m_fUpdateSearchH = false;
    // An IP client port always wants the handle; any other port wants it only while a connection
    // is wanted and at least one user search handle is open.
    bool wanted = m_portId.m_type == BVT_PORT_IP_CLIENT || (m_fConnectWanted && CSearchThread::UserHandles(m_pApp) > 0);
    if (wanted && !m_pSearch)
        OpenSearchHandle();
    else if (!wanted && m_pSearch)
        CloseSearchHandle();
}

void CConverterThread::search_callback(bvt_search_msg msg, const void* data, void* user)
{
    auto* self = static_cast<CConverterThread*>(user);
    // Message 0 only asks the worker to look again; message 1 carries a converter's description.
    if (msg == 0)
        self->UpdateThread();
    else if (msg == 1 && data)
    {
        auto* info = static_cast<const bvt_converter_info*>(data);
        // Only a converter on this worker's own port type and name counts, and a null port_name
        // never matches; then a reconnect is marked due before the worker is woken.
        if (info->port_type == self->m_portId.m_type && info->port_name && self->m_portId.m_name == info->port_name)
        {
            self->m_fReconnectDue = true;
            self->UpdateThread();
        }
    }
}
