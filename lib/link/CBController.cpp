/*
 * Builds the worker's per-controller object; its log context is fixed at construction as "Ctr "
 * followed by the serial number that SnFromCtrId takes from the controller id.
 */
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
