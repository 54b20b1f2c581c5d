/*
 * Maps exceptions to the status codes the interface returns, from a given exception object or from
 * the one being handled, and throws the library's own exception.
 */
#include "core/CBVTException.h"

#include <new>

void ThrowBVTException(bvt_status status)
{
    throw CBVTException(status);
}

bvt_status StatusOfException(const std::exception& e) noexcept
{
    if (auto* be = dynamic_cast<const CBVTException*>(&e))
        return be->m_status;
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return BVT_E_OUTOFMEMORY;
    return BVT_E_FAIL;
}

bvt_status StatusFromCurrentException() noexcept
{
    try
    {
        // Rethrows the exception in flight so the catch clauses below can classify it.
        throw;
    }
    catch (const std::bad_alloc&)
    {
        return BVT_E_OUTOFMEMORY;
    }
    catch (const CBVTException& e)
    {
        return e.m_status;
    }
    catch (...)
    {
        return BVT_E_FAIL;
    }
}
