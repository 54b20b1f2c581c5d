#include "link/codecs/CtrId.h"

uint32_t MakeCtrId(uint32_t modelCode, int serialNumber, uint32_t address)
{
    // Model code and address are bytes; masking keeps an out-of-range value
    // from spilling into the neighbouring field and naming another controller.
    modelCode &= 0xFF;
    if (serialNumber < 0)
        return modelCode << 16 | (0xFF00 + (address & 0xFF));
    if (serialNumber > 65534)
        return modelCode << 24 | static_cast<uint32_t>(serialNumber % 1000000);
    return modelCode << 16 | static_cast<uint32_t>(serialNumber);
}

int SnFromCtrId(uint32_t id)
{
    if (id > 0xFFFFFF)
        return static_cast<int>((id >> 24) * 1000000 + (id & 0xFFFFFF));
    if ((id & 0xFF00) != 0xFF00)
        return static_cast<int>(id & 0xFFFF);
    return -1;
}

int ModelCodeFromCtrId(uint32_t id)
{
    return static_cast<int>(id <= 0xFFFFFF ? id >> 16 : id >> 24);
}

int AddressFromCtrId(uint32_t id)
{
    return (id & 0xFF00FF00) == 0xFF00 ? static_cast<int>(id & 0xFF) : -1;
}
