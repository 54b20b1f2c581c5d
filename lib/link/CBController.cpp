#include "link/CBController.h"

#include <cstdio>

#include "core/CBVTApp.h"
#include "link/CConverterThread.h"
#include "link/codecs/CtrId.h"

CBController::CBController(CConverterThread* worker, uint32_t ctrId)
    : m_pWorker(worker), m_sLogContext(CtrIdToLogContext(ctrId)), m_nCtrId(ctrId)
{}

CBController::~CBController() = default;

std::string CBController::CtrIdToLogContext(uint32_t ctrId)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "Ctr %d", SnFromCtrId(ctrId));
    return buf;
}

void CBController::Defer(uint64_t key)
{
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_sLogContext.c_str(), "Deferred while a reply of key %llX is owed",
                           static_cast<unsigned long long>(key));
    m_fDeferred = true;
    m_nDeferredKey = key;
}

bool CBController::IsDeferred()
{
    if (m_fDeferred && !m_pWorker->WouldWait(m_nDeferredKey))
        m_fDeferred = false;
    return m_fDeferred;
}
