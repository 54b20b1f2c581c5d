#include "core/HandleMakers.h"

// Placeholder until the converter object exists: move the definition next to
// its class (lib/link) and drop it here. The search maker lives in
// lib/discovery.

bvt_status MakeConverterHandle(CBVTApp* /*app*/, bvt_port_type /*type*/, const char* /*name*/,
                               CRefPtr<CBVTHandle>& /*out*/)
{
    return BVT_E_NOTIMPL;
}
