/*
 * Copies library converter info into rows the list keeps and gives the list's texts and decisions.
 * It classifies typed port names and shows names with their access codes masked. Cell texts come
 * from BvtTexts and the name tables, with -1 and 0 shown as empty. ResolveOpenTarget matches the
 * entry's text against the rows, first by real port name and then by shown name. A match supplies
 * type, real name and model. An unmatched text gets its type from its shape and the drop-down's
 * model when no model is known.
 */
#include "ConverterList.h"

#include "AppUtils.h"
#include "BvtTexts.h"
#include "NameTables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

SConverterRow MakeConverterRow(const bvt_converter_info& info)
{
    SConverterRow row;
    row.m_PortType = info.port_type;
    // A null port name becomes an empty string, since the library's texts are not kept.
    row.m_PortName = info.port_name ? info.port_name : "";
    row.m_Model = info.model;
    row.m_SerialNumber = info.serial_number;
    row.m_FwVersion = info.firmware_version;
    row.m_FwBuild = info.build_time;
    row.m_Mode = info.mode;
    return row;
}

bool IsConverterListed(const bvt_converter_info& info, bool showUnidentified)
{
    return info.model != BVT_CVT_MODEL_UNKNOWN || showUnidentified;
}

bvt_port_type GetPortTypeByName(const char* name)
{
    if (!name || !*name)
        return BVT_PORT_NONE;
    if (std::strncmp(name, "/dev/tty", 8) == 0)
        return BVT_PORT_SERIAL;
    if (std::strchr(name, '@'))
    {
        int sn = 0;
        unsigned port = 0;
        int end = 0;
        // A client-mode name ends with its port; anything after it (".0.0.1",
        // ":5000") belongs to a converter server's host.
        if (std::sscanf(name, "%d@%u%n", &sn, &port, &end) == 2 && name[end] == '\0')
            return BVT_PORT_IP_CLIENT;
        return BVT_PORT_PROXY;
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(name, "%u.%u.%u.%u", &a, &b, &c, &d) == 4)
        return BVT_PORT_IP_SERVER;
    return BVT_PORT_NONE;
}

std::string DisplayPortName(std::string_view name)
{
    return ToValidUtf8(MaskAccessCode(name));
}

std::string ConverterCellText(const SConverterRow& row, EConverterColumn column)
{
    switch (column)
    {
    case EConverterColumn::Port: return DisplayPortName(row.m_PortName);
    case EConverterColumn::Model: return bvt::ConverterModelName(row.m_Model);
    case EConverterColumn::SerialNumber:
        // -1 stands for no serial number and shows as an empty cell.
        return row.m_SerialNumber == -1 ? std::string() : std::to_string(row.m_SerialNumber);
    case EConverterColumn::FwVersion: return bvt::VersionToStr(row.m_FwVersion);
    case EConverterColumn::FwBuild:
        return row.m_FwBuild == 0 ? std::string() : bvt::TimeToStr(static_cast<std::time_t>(row.m_FwBuild));
    case EConverterColumn::Mode: return bvt::ConverterModeName(row.m_Mode);
    }
    // A column value outside the enum falls out of the switch with empty text.
    return {};
}

std::optional<SOpenTarget> ResolveOpenTarget(std::string_view entryText, const std::vector<SConverterRow>& rows,
                                             bvt_converter_model chosenModel)
{
    if (entryText.empty())
        return std::nullopt;
    SOpenTarget target;
    // An unlisted name is opened as typed.
    target.m_PortName = entryText;
    auto row =
        std::find_if(rows.begin(), rows.end(), [&](const SConverterRow& r) { return r.m_PortName == entryText; });
    // The entry shows a selected row's name with its access code masked; the
    // row keeps the real name to open.
    if (row == rows.end())
        row = std::find_if(rows.begin(), rows.end(),
                           [&](const SConverterRow& r) { return DisplayPortName(r.m_PortName) == entryText; });
    if (row != rows.end())
    {
        target.m_PortType = row->m_PortType;
        target.m_PortName = row->m_PortName;
        target.m_Model = row->m_Model;
    }
    // A listed row whose type is BVT_PORT_NONE is classified by its name too.
    if (target.m_PortType == BVT_PORT_NONE)
        target.m_PortType = GetPortTypeByName(target.m_PortName.c_str());
    if (target.m_Model == BVT_CVT_MODEL_UNKNOWN)
        target.m_Model = chosenModel;
    return target;
}
