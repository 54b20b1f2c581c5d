#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "bvtolva.h"

// The size that asks the library to allocate the result itself.

// Hands a variable-size result of `real` elements to the caller.
//  - *size always receives the real size (a null size pointer gives 5).
//  - *size == 0xFFFFFFFF on entry: buffer is the address of a T*, which
//    receives a copy allocated with malloc (free with bvt_free_memory);
//    a null buffer gives 5, allocation failure 8.
//  - otherwise a null buffer returns only the size; a buffer receives
//    min(given, real) elements and the result is 12 when real > given.
template <class T>
bvt_status CopyToCallerBuffer(const T* data, size_t real, void* buffer, size_t* size)
{
    if (!size)
        return BVT_E_POINTER;
    const size_t given = *size;
    *size = real;
    if (given == BVT_ALLOCATE_SIZE)
    {
        if (!buffer)
            return BVT_E_POINTER;
        void* block = std::malloc(real ? real * sizeof(T) : 1);
        if (!block)
            return BVT_E_OUTOFMEMORY;
        if (real)
            std::memcpy(block, data, real * sizeof(T));
        *static_cast<T**>(buffer) = static_cast<T*>(block);
        return BVT_OK;
    }
    if (!buffer)
        return BVT_OK;
    const size_t n = real < given ? real : given;
    if (n)
        std::memcpy(buffer, data, n * sizeof(T));
    return real > given ? BVT_E_BUFFER_TOO_SMALL : BVT_OK;
}
