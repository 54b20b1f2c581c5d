/*
 * Holds the program's one settings record and moves it to and from a small text file. Every setter
 * goes through SetField, so only a real change sets m_Modified. SaveChangedSettings writes only
 * when that mark is set, and SaveTo clears the mark only after ReplaceFileContents succeeds.
 * LoadFrom reads the file through ReadFileContents and treats a missing file as success. FromText
 * reads the fields in the order ToText writes them and stops at the first bad one.
 */
#include "AppSettings.h"

#include "AppUtils.h"
#include "TextFields.h"

CAppSetings g_AppSet;

namespace {

// The converter types the program offers. Other bits of a stored mask (a
// damaged file, or one of a newer program) are dropped when it is read: what
// gets searched for, and what gets probed, is only ever what the menu shows.
constexpr bvt_converter_types kKnownConverterTypes =
    BVT_CVT_TYPE_USB_OWN | BVT_CVT_TYPE_USB_OTHER | BVT_CVT_TYPE_IP_SERVER | BVT_CVT_TYPE_IP_CLIENT;

// Compares before storing, so setting the value a field already has leaves `modified` as it was.
// It only ever sets the flag and never clears it.
template <class T>
void SetField(T& field, T value, bool& modified)
{
    if (field != value)
    {
        field = value;
        modified = true;
    }
}

}  // namespace

void CAppSetings::SetDebugLog(bool on)
{
    SetField(m_DebugLog, on, m_Modified);
}

void CAppSetings::SetClearLogAtStartup(bool on)
{
    SetField(m_ClearLogAtStartup, on, m_Modified);
}

void CAppSetings::SetLogLevel(bvt_log_level level)
{
    SetField(m_LogLevel, level, m_Modified);
}

void CAppSetings::SetShowUnidentified(bool on)
{
    SetField(m_ShowUnidentified, on, m_Modified);
}

void CAppSetings::SetEditFormat(edit_key_format format)
{
    SetField(m_EditFormat, format, m_Modified);
}

void CAppSetings::SetEditFormat2(edit_key_format format)
{
    SetField(m_EditFormat2, format, m_Modified);
}

void CAppSetings::SetConverterType(bvt_converter_types bits, bool on)
{
    // The current state is "any of `bits` set". With IP_SERVER already set,
    // SetConverterType(IP_SERVER, true) returns here without marking the record.
    if (((m_ConverterTypes & bits) != 0) == on)
        return;
    m_Modified = true;
    if (on)
        m_ConverterTypes |= bits;
    else
        m_ConverterTypes &= ~bits;
}

std::string CAppSetings::GetFilePath() const
{
    return ProgramFilePath(".settings.txt", EUserFolder::Config);
}

std::string CAppSetings::ToText() const
{
    std::string text;
    text += std::to_string(static_cast<std::uint32_t>(m_LogLevel));
    text += '\t';
    text += BoolText(m_DebugLog);
    text += '\t';
    text += BoolText(m_ClearLogAtStartup);
    text += '\n';
    text += HexText(m_ConverterTypes);
    text += '\t';
    text += BoolText(m_ShowUnidentified);
    text += '\n';
    text += HexText(static_cast<std::uint32_t>(m_EditFormat));
    text += '\n';
    text += HexText(static_cast<std::uint32_t>(m_EditFormat2));
    return text;
}

bool CAppSetings::FromText(std::string_view text, std::string* warning)
{
    CFieldReader reader(text);
    // Stores nothing for a missing or malformed field: a damaged file must not
    // switch searching or logging off. Reading stops there.
    const auto fail = [warning](const char* name, std::string_view field) {
        if (warning)
        {
            *warning = field.empty()
                           ? std::string("файл кончается перед полем «") + name + "»"
                           : std::string("неверное поле «") + name + "»: \"" + ToValidUtf8(field.substr(0, 32)) + "\"";
            *warning += "; это и следующие поля оставлены как были";
        }
        return false;
    };
    const auto readBool = [&](bool& target, const char* name) {
        const std::string_view field = reader.Next();
        const std::optional<bool> value = ParseBool(field);
        if (!value)
            return fail(name, field);
        target = *value;
        return true;
    };
    // A value that parses but exceeds `limit` is not stored, yet the read still succeeds. A log
    // level of 7 keeps the current level, and the next field is still read. With UINT32_MAX as the
    // limit every parsed mask is stored, after masking.
    const auto readNumber = [&](int base, std::uint32_t limit, const char* name, auto store) {
        const std::string_view field = reader.Next();
        const std::optional<std::uint32_t> value = ParseUnsigned(field, base);
        if (!value)
            return fail(name, field);
        if (*value <= limit)
            store(*value);
        return true;
    };

    // The && chain short-circuits. The first failing field ends the read, the fields before it
    // have already been stored, and the fields after it keep their old values.
    return readNumber(10, BVT_LOG_DEBUG, "уровень лога",
                      [this](std::uint32_t v) { m_LogLevel = static_cast<bvt_log_level>(v); }) &&
           readBool(m_DebugLog, "писать лог файл") && readBool(m_ClearLogAtStartup, "очищать лог при запуске") &&
           readNumber(16, UINT32_MAX, "типы конвертеров",
                      [this](std::uint32_t v) { m_ConverterTypes = v & kKnownConverterTypes; }) &&
           readBool(m_ShowUnidentified, "показывать неопознанные устройства") &&
           readNumber(16, EDIT_KEY_FORMAT_KEYB_CODE, "формат номера ключа",
                      [this](std::uint32_t v) { m_EditFormat = static_cast<edit_key_format>(v); }) &&
           readNumber(16, EDIT_KEY_FORMAT_KEYB_CODE, "второй формат номера ключа",
                      [this](std::uint32_t v) { m_EditFormat2 = static_cast<edit_key_format>(v); });
}

bool CAppSetings::LoadFrom(const std::string& path, std::string* warning)
{
    std::string text;
    switch (ReadFileContents(path, text, kSettingsFileKind, warning))
    {
    case FileReadResult::Missing:
        // A missing file leaves every field at its current value and is not reported, so any text
        // in `warning` is dropped.
        if (warning)
            warning->clear();
        return true;
    // A read failure returns `warning` as ReadFileContents left it.
    case FileReadResult::Failed: return false;
    case FileReadResult::Ok: break;
    }
    if (FromText(text, warning))
        return true;
    if (warning)
    {
        std::string message = "Не удалось прочитать ";
        // The path goes through ToValidUtf8 because it may hold bytes that are not UTF-8 and the
        // message is shown in the window.
        message.append(kSettingsFileKind.name).append(" ").append(ToValidUtf8(path)).append(": ").append(*warning);
        *warning = std::move(message);
    }
    return false;
}

bool CAppSetings::SaveTo(const std::string& path, std::string* error)
{
    if (!ReplaceFileContents(path, ToText(), kSettingsFileKind, error))
        return false;
    // The mark is cleared only after a successful write, so a failed save is retried by the next
    // change or at exit.
    m_Modified = false;
    return true;
}

std::string SaveChangedSettings()
{
    std::string error;
    // An unchanged record returns "" without touching the file.
    if (!g_AppSet.m_Modified || g_AppSet.Save(&error))
        return {};
    return error;
}
