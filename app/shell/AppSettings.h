// The user's choices kept across runs in the settings file (beside the
// executable, or in the user's configuration folder: ProgramFilePath):
// logging, which converters to search for, and the key editor's two number
// notations. Used on the main loop only.
#pragma once

#include "FileUtils.h"
#include "bvtolva.h"

#include <cstdint>
#include <string>
#include <string_view>

// Number notation of a key editor entry.
enum edit_key_format : std::int32_t
{
    EDIT_KEY_FORMAT_DALLAS = 0,     // hexadecimal bytes
    EDIT_KEY_FORMAT_EM_MARINE = 1,  // series and number in decimal
    EDIT_KEY_FORMAT_KEYB_CODE = 2,  // keypad-code digits
};

// The settings file: four short lines.
inline constexpr SFileKind kSettingsFileKind{"файл настроек", 4096};

// The settings record. Each setter stores a changed value and sets
// m_Modified; setting the value a field already has changes nothing, so an
// unchanged record is not saved at exit.
class CAppSetings
{
public:
    bool m_Modified = false;
    bool m_DebugLog = false;          // write the log file
    bool m_ClearLogAtStartup = true;  // empty the log file at start-up
    bvt_log_level m_LogLevel = BVT_LOG_DEBUG;
    bvt_converter_types m_ConverterTypes = BVT_CVT_TYPE_USB_OWN | BVT_CVT_TYPE_IP_SERVER | BVT_CVT_TYPE_IP_CLIENT;
    bool m_ShowUnidentified = true;  // list devices whose model is unknown
    edit_key_format m_EditFormat = EDIT_KEY_FORMAT_DALLAS;
    edit_key_format m_EditFormat2 = EDIT_KEY_FORMAT_KEYB_CODE;

    void SetDebugLog(bool on);
    void SetClearLogAtStartup(bool on);
    void SetLogLevel(bvt_log_level level);
    void SetShowUnidentified(bool on);
    void SetEditFormat(edit_key_format format);
    void SetEditFormat2(edit_key_format format);
    // Sets or clears `bits` (one converter type bit) when whether any of them
    // is set differs from `on`.
    void SetConverterType(bvt_converter_types bits, bool on);

    // "<executable>.settings.txt" beside the executable, or in the user's
    // configuration folder (ProgramFilePath).
    std::string GetFilePath() const;

    // Reads the settings file if it exists. Returns false when it could not be
    // read whole; `warning` (for the window) then names the file and the
    // field and says why, and every field from the first bad one on keeps the
    // value it had. m_Modified is not changed.
    bool Load(std::string* warning = nullptr) { return LoadFrom(GetFilePath(), warning); }
    // Writes the settings file (replacing it whole) and clears m_Modified.
    // Returns false when it could not be written; `error` (for the window)
    // says why, the old file stays and m_Modified stays set.
    bool Save(std::string* error = nullptr) { return SaveTo(GetFilePath(), error); }

    bool LoadFrom(const std::string& path, std::string* warning = nullptr);
    bool SaveTo(const std::string& path, std::string* error = nullptr);

    // The file's text (four TAB-separated lines, no locale, the last line
    // without a line end), and reading it back. FromText stops at the first
    // field that is missing or malformed; that field and all after it keep
    // their values, and `warning` names the field. A log level above 4 or an
    // edit format above 2 is skipped and the reading goes on; converter type
    // bits the program does not know are cleared.
    std::string ToText() const;
    bool FromText(std::string_view text, std::string* warning = nullptr);
};

// The program's one settings record.
extern CAppSetings g_AppSet;

// Writes g_AppSet when it changed since it was last written, as soon as the
// user changes a setting (a menu choice, the key editor's notations), so a
// failure can still be shown in the window. "" when written or unchanged,
// else the text to show; the change stays marked, so the next change and the
// exit try again.
std::string SaveChangedSettings();
