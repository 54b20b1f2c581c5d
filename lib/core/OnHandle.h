#pragma once

#include "bvtolva.h"

// The shape of every flat function on a handle: `object` is what one of
// CBVTApp's typed lookups found for the caller's handle; 7 when it found
// nothing (a null handle or one of another kind), otherwise what fn returns
// for the object.
template <class T, class Fn>
bvt_status OnHandle(T* object, Fn&& fn)
{
    if (!object)
        return BVT_E_HANDLE;
    return fn(*object);
}
