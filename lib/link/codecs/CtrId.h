// The controller identifier: one 32-bit value naming a controller behind a
// converter, in one of three forms:
//   by serial number 0..65534:    0 | model code | serial (16 bits)
//   by long serial (> 65534):     model code | serial mod 1000000 (24 bits)
//   by network address:           0 | model code | 0xFF | address
// Long serial numbers are model code * 1000000 + n, so the long form gives the
// serial number back exactly. Serial numbers 65280..65534 collide with the
// address form and read back as addresses; the devices never use them.
#pragma once

#include <cstdint>

// A negative serial number selects the address form.
uint32_t MakeCtrId(uint32_t modelCode, int serialNumber, uint32_t address);
// -1 for the address form.
int SnFromCtrId(uint32_t id);
int ModelCodeFromCtrId(uint32_t id);
// -1 unless the id is in the address form.
int AddressFromCtrId(uint32_t id);
