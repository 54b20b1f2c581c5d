/*
 * Builds the converter window's texts from the library's records: the title from a converter's
 * info, a controller row and its cell texts, and a firmware failure reason. Each function reads
 * only its arguments and the shared name tables.
 */
#include "ConverterTexts.h"

#include "AppUtils.h"
#include "BvtTexts.h"
#include "NameTables.h"

std::string ConverterTitle(const bvt_converter_info& info)
{
    std::string title = "Конвертер (";
    // A null port name counts as empty. The access code is masked before the text is made valid
    // UTF-8.
    title += ToValidUtf8(MaskAccessCode(info.port_name ? info.port_name : ""));
    title += "): ";
    title += bvt::ConverterModelName(info.model);
    if (info.serial_number != -1)
    {
        title += " с/н: ";
        title += std::to_string(info.serial_number);
    }
    if (info.firmware_version != 0)
    {
        title += " прошивка:";
        title += bvt::VersionToStr(info.firmware_version);
    }
    if (info.mode != 0)
    {
        title += " [";
        title += bvt::ConverterModeName(info.mode);
        title += "]";
    }
    return title;
}

SCtrRow CtrRowFromInfo(const bvt_controller_info& info)
{
    SCtrRow row;
    row.address = info.address;
    row.model = info.model;
    row.serialNumber = info.serial_number;
    row.firmwareVersion = info.firmware_version;
    // Bit 0x2 of the capability flags sets wiegand, and CtrCellText then passes 1 to
    // ReaderModeName.
    row.wiegand = (info.flags & 0x2) != 0;
    return row;
}

std::string CtrCellText(const SCtrRow& row, ECtrColumn column)
{
    switch (column)
    {
    case ECtrColumn::Address: return std::to_string(row.address);
    case ECtrColumn::Model: return bvt::ControllerModelName(row.model);
    case ECtrColumn::SerialNumber: return std::to_string(row.serialNumber);
    case ECtrColumn::FirmwareVersion: return bvt::VersionToStr(row.firmwareVersion);
    case ECtrColumn::ReaderMode: return ReaderModeName(row.wiegand ? 1 : 0);
    }
    // This is reached only for a column value outside the enum's listed ones.
    return {};
}

std::string ConverterFirmwareFailureReason(bvt_status status, bvt_converter_mode mode)
{
    // Every other status returns an empty string, so the caller falls back to the status's own
    // text.
    if (status != BVT_E_NOT_SUPPORTED)
        return {};
    // The status's own text would blame a controller.
    std::string reason = "команда не поддерживается конвертером";
    if (mode == BVT_CVT_MODE_ADVANCED)
        return reason;
    const std::string shown = bvt::ConverterModeName(mode);
    // If the mode has no name, the "в режиме" part is left out and only the needed mode is named.
    if (!shown.empty())
        reason += " в режиме " + shown;
    return reason + " (прошивка записывается только в режиме " + bvt::ConverterModeName(BVT_CVT_MODE_ADVANCED) + ")";
}
