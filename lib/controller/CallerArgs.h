#pragma once

#include <cstddef>

// How a blocking call's caller pointers go into its command's caller
// arguments, which the worker writes the results through.

// A caller's address as the command keeps it.
inline void* Ptr(const void* p)
{
    return const_cast<void*>(p);
}

// A blocking call's count output, set to 0 before the command is queued: a
// command ended before its work began (its handle closed while it was
// queued, the controller found unreachable) still tells how far it got.
inline void* CountOut(size_t* done)
{
    if (done)
        *done = 0;
    return done;
}
