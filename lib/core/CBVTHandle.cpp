/*
 * Default cloning: a handle kind without its own Clone reports 4.
 */
#include "core/CBVTHandle.h"

bvt_status CBVTHandle::Clone(void** /*result*/)
{
    return BVT_E_NOTIMPL;
}
