#include "core/CBVTException.h"

#include <new>

void ThrowBVTException(bvt_status status)
{
    throw CBVTException(status);
}

bvt_status StatusFromCurrentException() noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return BVT_E_OUTOFMEMORY;
    } catch (const CBVTException& e) {
        return e.m_status;
    } catch (...) {
        return BVT_E_FAIL;
    }
}
