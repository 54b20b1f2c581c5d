// What the converter list window shows and decides without a widget: how a
// typed port name is classified, how a port name is shown, the texts of a
// converter row, which converters are listed, and what "Открыть..." opens.
#pragma once

#include "bvtolva.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One listed converter, copied from a bvt_converter_info (whose texts live
// only until the library's next count call).
struct SConverterRow
{
    bvt_port_type m_PortType = BVT_PORT_NONE;
    std::string m_PortName;
    bvt_converter_model m_Model = BVT_CVT_MODEL_UNKNOWN;
    std::int32_t m_SerialNumber = -1;
    std::uint32_t m_FwVersion = 0;
    std::int64_t m_FwBuild = 0;
    bvt_converter_mode m_Mode = BVT_CVT_MODE_UNKNOWN;
};

SConverterRow MakeConverterRow(const bvt_converter_info& info);

// Converters of unknown model are listed only when the user asked for them.
bool IsConverterListed(const bvt_converter_info& info, bool showUnidentified);

// The port type a typed name is opened as:
//   ""                        0
//   "/dev/tty..."             1 serial
//   "SN@PORT"                 3 a client-mode converter that called in on PORT
//   any other name with '@'   4 through a converter server ("SN[:CODE]@HOST[:PORT]")
//   "A.B.C.D..."              2 a server-mode IP converter ("HOST:PORT")
//   anything else             0 (the library refuses it)
// A client-mode name has nothing after its port number, so a converter-server
// name with a numeric host ("4321@127.0.0.1:5000") is not taken for one.
bvt_port_type GetPortTypeByName(const char* name);

// A port name as the program shows it: the access code of a converter-server
// name ("SN:CODE@HOST") is a secret and shows as "****" (MaskAccessCode), and
// the text is made valid UTF-8.
std::string DisplayPortName(std::string_view name);

// The six columns of the list, left to right.
enum class EConverterColumn
{
    Port,
    Model,
    SerialNumber,
    FwVersion,
    FwBuild,
    Mode,
};

// The text of one cell: the shown port name, the model's name, the serial
// number ("" for -1), the firmware version, the build time ("" for 0), the
// mode's name. Values outside the name tables give "".
std::string ConverterCellText(const SConverterRow& row, EConverterColumn column);

// "Открыть..." opens the selected row or a typed name.
inline bool CanOpenConverter(bool rowSelected, std::string_view entryText)
{
    return rowSelected || !entryText.empty();
}

// What opening the entry's text connects: a listed row whose port name, or
// shown port name, is the text gives its own port type, real name and model;
// an unlisted name its type by GetPortTypeByName. A model of 0 takes the
// drop-down's model (0: leave the converter's options alone). Nothing for an
// empty text.
struct SOpenTarget
{
    bvt_port_type m_PortType = BVT_PORT_NONE;
    std::string m_PortName;
    bvt_converter_model m_Model = BVT_CVT_MODEL_UNKNOWN;
};
std::optional<SOpenTarget> ResolveOpenTarget(std::string_view entryText, const std::vector<SConverterRow>& rows,
                                             bvt_converter_model chosenModel);
