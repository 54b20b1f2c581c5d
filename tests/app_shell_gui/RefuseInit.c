/* Loaded before the library (LD_PRELOAD) by the start-up failure test: the
 * program's bvt_init is this one, which refuses every interface version. */
#include <stdint.h>

uint32_t bvt_init(uint32_t version)
{
    (void)version;
    return 10;
}
