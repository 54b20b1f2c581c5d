#pragma once

#include <cstdint>

#include "core/CRefCounted.h"

// One queued notice. Made once per event and shared by the queues of every
// handle that receives it; immutable after construction. The data pointer
// points into the payload the derived message owns.
class CBVTMessage : public CRefCounted
{
public:
    CBVTMessage(uint32_t code, const void* data) noexcept : m_code(code), m_data(data) {}
    ~CBVTMessage() override = default;

    const uint32_t m_code;
    const void* m_data;

protected:
    // For derived messages whose payload is built after the base.
    void SetData(const void* data) noexcept { m_data = data; }
};
