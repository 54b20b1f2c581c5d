// The window "Режим Охрана": what the controller's security mode watches (the
// alarm loop, removal of its cover, the door being broken open) and how long
// the siren sounds after the cause of the alarm is gone. For controllers with
// fire and security modes.
#pragma once

#include "FlagParamsDialog.h"

class CSecurityDialog : public CFlagParamsDialog
{
public:
    CSecurityDialog();

    // The siren time in seconds, 0..255 (low byte used).
    std::int32_t SirenTime() const { return m_Value; }
};
