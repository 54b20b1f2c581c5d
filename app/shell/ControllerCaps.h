// Whether a controller has a capability: one bit of bvt_controller_info::flags,
// named by the library header (BVT_CTR_FLAG_*), or any of several.
#pragma once

#include "bvtolva.h"

#include <cstdint>

namespace ctrcap {

constexpr bool Has(std::uint32_t flags, std::uint32_t bits) noexcept
{
    return (flags & bits) != 0;
}

}  // namespace ctrcap
