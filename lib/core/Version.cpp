/*
 * Reports the library version as the BVT_VERSION constant through an exported C function.
 */
#include "bvtolva.h"

extern "C" BVT_API uint32_t bvt_get_version(void)
{
    return BVT_VERSION;
}
