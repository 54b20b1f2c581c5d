/*
 * Builds the fire-mode dialog on the shared flags-and-value dialog by giving it the fire texts and
 * checks and two adapters to the library's fire-parameter calls.
 */
#include "FireDialog.h"

#include <iterator>

namespace {

// The controller's state bytes come with the parameters; nothing shows them.
bvt_status ReadFire(bvt_handle controller, std::uint8_t* flags, std::uint8_t* temperature)
{
    // The read also fills two state bytes; they go into these locals and are dropped.
    std::uint8_t state1 = 0;
    std::uint8_t state2 = 0;
    return bvt_controller_read_fire_params(controller, flags, temperature, &state1, &state2);
}

bvt_status WriteFire(bvt_handle controller, std::uint8_t flags, std::uint8_t temperature)
{
    // The write passes null for both state-byte arguments.
    return bvt_controller_write_fire_params(controller, flags, temperature, nullptr, nullptr);
}

}  // namespace

CFireDialog::CFireDialog()
    : CFlagParamsDialog({"Режим Пожар", 350, 120, kFireChecks, std::size(kFireChecks),
                         "Пороговая температура:", "Пороговая температура", false},
                        &ReadFire, &WriteFire)
{}
