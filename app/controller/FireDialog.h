// The window "Режим Пожар": which inputs the controller's fire mode uses (an
// external signal, its temperature sensor) and the sensor's threshold
// temperature. For controllers with fire and security modes.
#pragma once

#include "FlagParamsDialog.h"

class CFireDialog : public CFlagParamsDialog
{
public:
    CFireDialog();

    // The threshold temperature, 0..255 (low byte used).
    std::int32_t Temperature() const { return m_Value; }
};
