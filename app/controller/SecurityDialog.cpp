/*
 * Sets up the security-mode dialog on the shared flag-parameter dialog: the three security checks
 * and the siren time, read and written through two adaptors to the library's security calls.
 */
#include "SecurityDialog.h"

#include <iterator>

namespace {

// The controller's state byte comes with the parameters; nothing shows it.
bvt_status ReadSecurity(bvt_handle controller, std::uint8_t* flags, std::uint8_t* sirenTime)
{
    // The state output is required by the call but is discarded here.
    std::uint8_t state = 0;
    return bvt_controller_read_security_params(controller, flags, sirenTime, &state);
}

bvt_status WriteSecurity(bvt_handle controller, std::uint8_t flags, std::uint8_t sirenTime)
{
    return bvt_controller_write_security_params(controller, flags, sirenTime, nullptr);
}

}  // namespace

CSecurityDialog::CSecurityDialog()
    : CFlagParamsDialog({"Режим Охрана", 350, 150, kSecurityChecks, std::size(kSecurityChecks),
                         "Время звучания сирены после исчезновения источника тревоги (сек):", "Время звучания сирены",
                         true},
                        &ReadSecurity, &WriteSecurity)
{}
