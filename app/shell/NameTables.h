// Display names of the library's enumeration values, one table per
// enumeration, a row per value. Read them through the lookups: a value a
// device reports that this program does not know gives "", never a wrong text
// or a read past the table.
#pragma once

#include <cstddef>
#include <cstdint>

// Row `index` of `table`, or "" outside it (negative, or at or past the end).
template <std::size_t N>
const char* NameAt(const char* const (&table)[N], std::int64_t index) noexcept
{
    return index >= 0 && static_cast<std::uint64_t>(index) < N ? table[index] : "";
}

namespace bvt {

extern const char* const kPortTypeNames[5];          // by bvt_port_type
extern const char* const kConverterModeNames[5];     // by bvt_converter_mode
extern const char* const kConverterModelNames[16];   // by bvt_converter_model
extern const char* const kControllerModelNames[23];  // by bvt_controller_model

inline const char* PortTypeName(std::int32_t type) noexcept
{
    return NameAt(kPortTypeNames, type);
}
inline const char* ConverterModeName(std::int32_t mode) noexcept
{
    return NameAt(kConverterModeNames, mode);
}
inline const char* ConverterModelName(std::int32_t model) noexcept
{
    return NameAt(kConverterModelNames, model);
}
inline const char* ControllerModelName(std::int32_t model) noexcept
{
    return NameAt(kControllerModelNames, model);
}

}  // namespace bvt

extern const char* const kControllerModeNames[5];  // by bvt_controller_mode
extern const char* const kDirectionNames[3];       // by bvt_direction (0: no direction)
extern const char* const kKeyTypeAbbrs[3];         // by bvt_key_type
extern const char* const kReaderMode[2];           // 0 Dallas (1-Wire), 1 Wiegand reader interface
extern const char* const kPassPointTypeNames[12];  // by bvt_pass_point_type
extern const char* const kEventTypeNames[31];      // by bvt_event_type

inline const char* ControllerModeName(std::int32_t mode) noexcept
{
    return NameAt(kControllerModeNames, mode);
}
inline const char* DirectionName(std::int32_t direction) noexcept
{
    return NameAt(kDirectionNames, direction);
}
inline const char* KeyTypeAbbr(std::int32_t type) noexcept
{
    return NameAt(kKeyTypeAbbrs, type);
}
inline const char* PassPointTypeName(std::int32_t type) noexcept
{
    return NameAt(kPassPointTypeNames, type);
}
inline const char* EventTypeName(std::int32_t type) noexcept
{
    return NameAt(kEventTypeNames, type);
}
inline const char* ReaderModeName(std::int32_t index) noexcept
{
    return NameAt(kReaderMode, index);
}
// The reader interface of a controller by its capability flags
// (bvt_controller_info::flags): bit 1 set means Wiegand.
inline const char* ReaderModeNameOfFlags(std::uint32_t flags) noexcept
{
    return kReaderMode[(flags >> 1) & 1];
}

// Why a library call failed, in the program's language: one text per
// library status (bvt_status), the whole of what the user reads about a
// failure's cause. The library's own English text (bvt_get_error_text) goes
// to the log. A status without a row gives the text of 1.
extern const char* const kStatusTexts[43];
const char* StatusText(std::uint32_t status) noexcept;
// The same for a command on a device reached through a port of the type
// `portType` (bvt_port_type): a converter that called in (a client-mode port)
// and is no longer there has hung up, and the library's "the port does not
// exist" for it reads as what happened: "связь с конвертером потеряна".
const char* DeviceStatusText(std::uint32_t status, std::int32_t portType) noexcept;

// The connection status of a converter or controller (bvt_connection_status):
// "Отключён", "Подключён" or "Подключение..."; nullptr for any other value,
// so that a status label keeps what it shows.
const char* ConnectionStatusText(std::int32_t status) noexcept;
