// What the capability bits of bvt_controller_info::flags mean to the
// windows. Some of the library header's names for these bits describe how
// the library itself uses them; the windows go by these names.
#pragma once

#include <cstdint>

namespace ctrcap {

constexpr std::uint32_t kExitBank = 1u << 0;         // a second direction: the exit bank
constexpr std::uint32_t kEmMarine = 1u << 1;         // key numbers shown in Em-Marine notation
constexpr std::uint32_t kShortCells = 1u << 3;       // 4-byte key cells, twice the keys per bank
constexpr std::uint32_t kPowerControl = 1u << 4;     // power-control output and parameters
constexpr std::uint32_t kMode = 1u << 5;             // controller mode read and written
constexpr std::uint32_t kExitZonesInBank0 = 1u << 6; // exit bank's time zones kept in bank 0
constexpr std::uint32_t kOldEmergency = 1u << 7;     // old emergency-open switch
constexpr std::uint32_t kConfig = 1u << 8;           // configuration image
constexpr std::uint32_t kFireSecurity = 1u << 9;     // fire, security, alarm and extended state
constexpr std::uint32_t kAntipassback = 1u << 10;
constexpr std::uint32_t kBigLockTimes = 1u << 11;

constexpr bool Has(std::uint32_t flags, std::uint32_t bit) noexcept
{
    return (flags & bit) != 0;
}

} // namespace ctrcap
