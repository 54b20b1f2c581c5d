// Controller scanning and the controller table of a converter worker.
#include <algorithm>

#include "link/CConverterThread.h"

// Binary search over m_ctrTable, which must stay sorted by ctrId; `index` gets the insertion
// position even on a miss.
bool CConverterThread::SearchScanCtrInfo(uint32_t ctrId, size_t* index) const
{
    auto it = std::lower_bound(m_ctrTable.begin(), m_ctrTable.end(), ctrId,
                               [](const SCtrInfo& e, uint32_t id) { return e.ctrId < id; });
    if (index)
        *index = static_cast<size_t>(it - m_ctrTable.begin());
    return it != m_ctrTable.end() && it->ctrId == ctrId;
}

// `info` is written only on a hit and left untouched when the id is absent.
bool CConverterThread::FindCtrInfo(uint32_t ctrId, bvt_controller_info& info) const
{
    size_t index = 0;
    if (!SearchScanCtrInfo(ctrId, &index))
        return false;
    info = m_ctrTable[index].info;
    return true;
}
