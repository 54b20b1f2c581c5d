// What the converter window shows, as plain functions of the library's
// records: its title, its connection status and the cells of its controller
// list. No widgets here; the window only puts these texts into its labels.
#pragma once

#include "bvtolva.h"

#include <cstdint>
#include <string>

// "Конвертер (<port>): <model>[ с/н: <sn>][ прошивка:<version>][ [<mode>]]".
// The serial number part is left out while it is -1, the version while it
// is 0 and the mode while it is 0. A converter server's access code in the
// port name is masked, and the port name (a text the caller typed or a
// device reported) is made valid UTF-8.
std::string ConverterTitle(const bvt_converter_info& info);

// One controller of the list, as its row keeps it.
struct SCtrRow
{
    std::uint32_t address = 0;
    bvt_controller_model model = 0;
    std::int32_t serialNumber = 0;
    std::uint32_t firmwareVersion = 0;
    bool wiegand = false;  // the reader interface: capability bit 1
};

SCtrRow CtrRowFromInfo(const bvt_controller_info& info);

// The list's columns, left to right.
enum class ECtrColumn
{
    Address,
    Model,
    SerialNumber,
    FirmwareVersion,
    ReaderMode,
};

// A cell's text: the address ("%u"), the model's name (empty outside the
// table), the serial number ("%d"), the version, "Dallas" or "Wiegand".
std::string CtrCellText(const SCtrRow& row, ECtrColumn column);

// Why a converter firmware writing that ended with `status` failed, said of
// the converter, which was in `mode` when the writing was asked for; "" when
// the status's own text says it. A converter takes firmware in Advanced mode
// only and refuses it (30) in any other: the reason names the mode it was in
// (as the title shows it) and the one it needs.
std::string ConverterFirmwareFailureReason(bvt_status status, bvt_converter_mode mode);
