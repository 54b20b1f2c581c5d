#pragma once

#include "bvtolva.h"
#include "core/CRefCounted.h"

class CBVTApp;

// Base of every object handed to the caller as a handle. The handle value is
// the address of this part; the tag tells the kind (BVT_HT_...).
class CBVTHandle : public CRefCounted
{
public:
    CBVTHandle(bvt_handle_type type, CBVTApp* owner) noexcept : m_handleType(type), m_pOwner(owner) {}
    // A released handle must not pass a lookup by accident.
    ~CBVTHandle() override { m_handleType = 0; }

    // A new, independent handle to the same search, port or controller
    // (bvt_clone_handle). Commands cannot be cloned: 4.
    virtual bvt_status Clone(void** result);
    // True on the thread that serves the handle (a search handle's discovery
    // thread, a converter or controller handle's port worker): closing it
    // there is refused, since the last handle would make that thread wait
    // for itself and any other would be freed while that thread still uses it.
    virtual bool IsServingThread() const { return false; }

    bvt_handle_type m_handleType;
    CBVTApp* m_pOwner;
};
