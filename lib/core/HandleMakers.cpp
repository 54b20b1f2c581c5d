#include "core/HandleMakers.h"

// Placeholders until the search and converter objects exist: move each
// definition next to its class (lib/discovery, lib/link) and drop it here.

bvt_status MakeSearchHandle(CBVTApp* /*app*/, bool /*user*/, CRefPtr<CBVTHandle>& /*out*/)
{
    return BVT_E_NOTIMPL;
}

bvt_status MakeConverterHandle(CBVTApp* /*app*/, bvt_port_type /*type*/, const char* /*name*/,
                               CRefPtr<CBVTHandle>& /*out*/)
{
    return BVT_E_NOTIMPL;
}
