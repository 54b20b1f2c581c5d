/*
 * Tests CAppSetings as a text settings file: SaveTo writes seven fields in a fixed order, LoadFrom
 * reads them back, the setters track changes in m_Modified, and SaveChangedSettings writes the
 * global g_AppSet only when it has changed. Each test works inside its own TempDir, so files from
 * one test never meet those of another. LoadFrom is checked field by field. A malformed or missing
 * field stops reading and leaves it and every later field as they were. A well-formed value that
 * is out of range is passed over without a warning. Fields and Record let whole records be
 * compared and built in one expression.
 */
#include "AppSettings.h"
#include "FileUtils.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <locale>
#include <unistd.h>

namespace {

// Fields in file order are log level, debug log, clear log at startup, converter type mask, show
// unidentified, first edit format and second edit format. The mask and formats are hex with 0x,
// and zero is written as a plain 0.
const std::string kDefaultFile = "4\tfalse\ttrue\n0xd\ttrue\n0\n0x2";

// Field values only (m_Modified apart), for comparing records.
std::string Fields(const CAppSetings& s)
{
    // Booleans print as 0 or 1 and some neighbours share no separator, so the string serves for
    // equality only. It leaves m_Modified out, so a loaded record can equal a built one.
    return std::to_string(s.m_DebugLog) + std::to_string(s.m_ClearLogAtStartup) + " " + std::to_string(s.m_LogLevel) +
           " " + std::to_string(s.m_ConverterTypes) + " " + std::to_string(s.m_ShowUnidentified) + " " +
           std::to_string(s.m_EditFormat) + std::to_string(s.m_EditFormat2);
}

// Sets every field directly rather than through the setters, so m_Modified keeps whatever a
// default CAppSetings starts with.
CAppSetings Record(bool debug, bool clear, bvt_log_level level, bvt_converter_types types, bool unidentified,
                   edit_key_format f1, edit_key_format f2)
{
    CAppSetings s;
    s.m_DebugLog = debug;
    s.m_ClearLogAtStartup = clear;
    s.m_LogLevel = level;
    s.m_ConverterTypes = types;
    s.m_ShowUnidentified = unidentified;
    s.m_EditFormat = f1;
    s.m_EditFormat2 = f2;
    return s;
}

// Numbers with thousands grouping, as a user's locale has them once the
// toolkit makes it the global one.
struct GroupingPunct : std::numpunct<char>
{
    // Puts a space every three digits, so a stream using this locale would print 12345 as 12 345.
    char do_thousands_sep() const override { return ' '; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(AppSettings, DefaultsWrittenByteForByteAndReadBack)
{
    TempDir dir;
    const std::string path = dir.File("demo.settings.txt");
    CAppSetings defaults;
    // Set by hand so the test can see SaveTo clear it after a successful write.
    defaults.m_Modified = true;
    ASSERT_TRUE(defaults.SaveTo(path));
    EXPECT_FALSE(defaults.m_Modified);
    EXPECT_EQ(TempDir::Read(path), kDefaultFile);

    // Every field starts away from its default, so equality afterwards proves that each one was
    // read from the file.
    CAppSetings loaded = Record(true, false, 1, 0, false, EDIT_KEY_FORMAT_KEYB_CODE, EDIT_KEY_FORMAT_DALLAS);
    EXPECT_TRUE(loaded.LoadFrom(path));
    EXPECT_EQ(Fields(loaded), Fields(CAppSetings()));
    EXPECT_FALSE(loaded.m_Modified);
    // Only the file is left: the temporary one went by rename.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(AppSettings, WrittenWithoutTheUsersNumberFormat)
{
    // std::locale::global returns the locale it replaced, and that locale is put back at the end.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    TempDir dir;
    const std::string path = dir.File("s.txt");
    const CAppSetings values =
        Record(true, false, 3, 0xDEADBEEF, false, EDIT_KEY_FORMAT_EM_MARINE, EDIT_KEY_FORMAT_DALLAS);
    CAppSetings written = values;
    ASSERT_TRUE(written.SaveTo(path));
    // No group separators appear in 0xdeadbeef, and the whole 32-bit mask is written even though
    // reading would drop its unknown bits.
    EXPECT_EQ(TempDir::Read(path), "3\ttrue\tfalse\n0xdeadbeef\tfalse\n0x1\n0");
    TempDir::Write(path, "4 false true 0x1000008 true 0 0x2");
    CAppSetings loaded;
    EXPECT_TRUE(loaded.LoadFrom(path));
    // 0x1000008 is read as one number rather than cut at a separator, then the unknown bit
    // 0x1000000 is cleared, leaving 0x8.
    EXPECT_EQ(loaded.m_ConverterTypes, 0x8u);
    std::locale::global(saved);
}

TEST(AppSettings, FileTexts)
{
    // The default values are the expected record whenever the first field is already unusable.
    const CAppSetings d;
    struct Case
    {
        const char* name;
        std::string text;
        bool whole;  // read without a warning
        CAppSetings expected;
    };
    // Out-of-range values that do parse, such as level 5 or edit format 0x3, keep the current
    // value yet count as whole. Only text that does not parse, or that runs out, gives a warning.
    const Case cases[] = {
        {"all changed", "2\ttrue\tfalse\n0x3\tfalse\n0x1\n0", true,
         Record(true, false, 2, 3, false, EDIT_KEY_FORMAT_EM_MARINE, EDIT_KEY_FORMAT_DALLAS)},
        {"log level 5 skipped", "5\ttrue\tfalse\n0x1\tfalse\n0x3\n0x1", true,
         Record(true, false, 4, 1, false, EDIT_KEY_FORMAT_DALLAS, EDIT_KEY_FORMAT_EM_MARINE)},
        {"any blanks, CR LF, 0X", "0 true  true\r\n0XF true\r\n2 1\r\n", true,
         Record(true, true, 0, 15, true, EDIT_KEY_FORMAT_KEYB_CODE, EDIT_KEY_FORMAT_EM_MARINE)},
        {"plain zero mask", "4 false true 0 true 0 0x2", true,
         Record(false, true, 4, 0, true, EDIT_KEY_FORMAT_DALLAS, EDIT_KEY_FORMAT_KEYB_CODE)},
        // Bits the program doesn't know are cleared, the known ones kept.
        {"unknown mask bits", "4 false true 0xffffffff true 0 0x2", true,
         Record(false, true, 4, 15, true, EDIT_KEY_FORMAT_DALLAS, EDIT_KEY_FORMAT_KEYB_CODE)},
        {"only unknown mask bits", "4 false true 0xf0 true 0 0x2", true,
         Record(false, true, 4, 0, true, EDIT_KEY_FORMAT_DALLAS, EDIT_KEY_FORMAT_KEYB_CODE)},
        {"trailing fields ignored", kDefaultFile + "\nextra", true, d},
        // A malformed field keeps its value and everything after it: a broken
        // file must not switch logging or searching off.
        {"malformed log level", "x4\ttrue\tfalse\n0x1\tfalse\n0\n0", false, d},
        {"malformed bool", "3\tmaybe\tfalse\n0x1\tfalse\n0\n0", false,
         Record(false, true, 3, 0xD, true, EDIT_KEY_FORMAT_DALLAS, EDIT_KEY_FORMAT_KEYB_CODE)},
        {"malformed mask", "3\ttrue\tfalse\n0xzz\tfalse\n0x1\n0", false,
         Record(true, false, 3, 0xD, true, EDIT_KEY_FORMAT_DALLAS, EDIT_KEY_FORMAT_KEYB_CODE)},
        {"mask past 32 bits", "3 true false 0x100000000 false 0 0", false,
         Record(true, false, 3, 0xD, true, EDIT_KEY_FORMAT_DALLAS, EDIT_KEY_FORMAT_KEYB_CODE)},
        {"bare 0x", "3 true false 0x false 0 0", false,
         Record(true, false, 3, 0xD, true, EDIT_KEY_FORMAT_DALLAS, EDIT_KEY_FORMAT_KEYB_CODE)},
        {"negative level", "-1 true false", false, d},
        {"number glued to a word", "4true false true", false, d},
        {"malformed second format", "4 false true 0xd true 0x1 two", false,
         Record(false, true, 4, 0xD, true, EDIT_KEY_FORMAT_EM_MARINE, EDIT_KEY_FORMAT_KEYB_CODE)},
        {"empty file", "", false, d},
        {"short file", "1\ttrue", false,
         Record(true, true, 1, 0xD, true, EDIT_KEY_FORMAT_DALLAS, EDIT_KEY_FORMAT_KEYB_CODE)},
        {"cut after the mask", "1 true false 0x2", false,
         Record(true, false, 1, 2, true, EDIT_KEY_FORMAT_DALLAS, EDIT_KEY_FORMAT_KEYB_CODE)},
        {"edit formats 0x3 and 0x1", "4 false true 0xd true 0x3 0x1", true,
         Record(false, true, 4, 0xD, true, EDIT_KEY_FORMAT_DALLAS, EDIT_KEY_FORMAT_EM_MARINE)},
    };
    TempDir dir;
    const std::string path = dir.File("s.txt");
    for (const Case& c : cases)
    {
        TempDir::Write(path, c.text);
        // A fresh default record for each case, so every expected record in the table is measured
        // against the defaults.
        CAppSetings s;
        std::string warning;
        EXPECT_EQ(s.LoadFrom(path, &warning), c.whole) << c.name;
        // A warning is written exactly when LoadFrom returns false.
        EXPECT_EQ(warning.empty(), c.whole) << c.name << ": " << warning;
        EXPECT_EQ(Fields(s), Fields(c.expected)) << c.name;
        EXPECT_FALSE(s.m_Modified) << c.name;
    }
    // The warning, for the window: the file, the field and what was made of it.
    TempDir::Write(path, "3\tmaybe\tfalse");
    CAppSetings s;
    std::string warning;
    EXPECT_FALSE(s.LoadFrom(path, &warning));
    // The message holds the path, the name of the first field that failed and that field's raw
    // text in quotes.
    EXPECT_EQ(warning, "Не удалось прочитать файл настроек " + path +
                           ": неверное поле «писать лог файл»: \"maybe\"; это и следующие поля оставлены как были");
    TempDir::Write(path, "3");
    // A file that stops before a field gets its own wording in place of the quoted text.
    EXPECT_FALSE(s.LoadFrom(path, &warning));
    EXPECT_EQ(warning, "Не удалось прочитать файл настроек " + path +
                           ": файл кончается перед полем «писать лог файл»; это и следующие поля оставлены как были");
}

TEST(AppSettings, MissingOrUnreadableFileKeepsTheValues)
{
    TempDir dir;
    CAppSetings s = Record(true, false, 2, 1, false, EDIT_KEY_FORMAT_EM_MARINE, EDIT_KEY_FORMAT_DALLAS);
    const std::string before = Fields(s);
    std::string warning;
    // A missing file is not an error: LoadFrom succeeds, warns nothing and keeps the values.
    EXPECT_TRUE(s.LoadFrom(dir.File("none.txt"), &warning));
    EXPECT_TRUE(warning.empty());
    // A path that exists but cannot be read as a file fails with a warning and still changes no
    // field.
    EXPECT_FALSE(s.LoadFrom(dir.Path().string(), &warning));  // a directory
    EXPECT_FALSE(warning.empty());
    EXPECT_EQ(Fields(s), before);
}

TEST(AppSettings, FailedSaveKeepsTheOldFileAndIsReported)
{
    TempDir dir;
    const std::string path = dir.File("s.txt");
    TempDir::Write(path, "old");
    // The temporary file's place is taken, so it cannot be created.
    std::filesystem::create_directory(path + "." + std::to_string(getpid()) + ".tmp");
    CAppSetings s;
    s.SetDebugLog(true);
    std::string error;
    EXPECT_FALSE(s.SaveTo(path, &error));
    EXPECT_FALSE(error.empty());
    // The flag stays set after a failed write, so a later save tries again.
    EXPECT_TRUE(s.m_Modified);
    EXPECT_EQ(TempDir::Read(path), "old");

    // For a missing parent directory, the message ends with the system's error text.
    EXPECT_FALSE(s.SaveTo(dir.File("no/such/dir/s.txt"), &error));
    EXPECT_EQ(error,
              "Не удалось сохранить файл настроек " + dir.File("no/such/dir/s.txt") + ": No such file or directory");
}

TEST(AppSettings, SettersMarkOnlyChanges)
{
    struct Case
    {
        const char* name;
        void (*change)(CAppSetings&);
        bool modified;
    };
    // Each change starts from defaults, so a setter given the value already held must leave
    // m_Modified false.
    const Case cases[] = {
        {"debug log same", [](CAppSetings& s) { s.SetDebugLog(false); }, false},
        {"debug log", [](CAppSetings& s) { s.SetDebugLog(true); }, true},
        {"clear log same", [](CAppSetings& s) { s.SetClearLogAtStartup(true); }, false},
        {"clear log", [](CAppSetings& s) { s.SetClearLogAtStartup(false); }, true},
        {"level same", [](CAppSetings& s) { s.SetLogLevel(BVT_LOG_DEBUG); }, false},
        {"level", [](CAppSetings& s) { s.SetLogLevel(BVT_LOG_ERROR); }, true},
        {"unidentified same", [](CAppSetings& s) { s.SetShowUnidentified(true); }, false},
        {"unidentified", [](CAppSetings& s) { s.SetShowUnidentified(false); }, true},
        {"format same", [](CAppSetings& s) { s.SetEditFormat(EDIT_KEY_FORMAT_DALLAS); }, false},
        {"format", [](CAppSetings& s) { s.SetEditFormat(EDIT_KEY_FORMAT_KEYB_CODE); }, true},
        {"format 2 same", [](CAppSetings& s) { s.SetEditFormat2(EDIT_KEY_FORMAT_KEYB_CODE); }, false},
        {"format 2", [](CAppSetings& s) { s.SetEditFormat2(EDIT_KEY_FORMAT_DALLAS); }, true},
        {"type already on", [](CAppSetings& s) { s.SetConverterType(BVT_CVT_TYPE_IP_SERVER, true); }, false},
        {"type already off", [](CAppSetings& s) { s.SetConverterType(BVT_CVT_TYPE_USB_OTHER, false); }, false},
        {"type on", [](CAppSetings& s) { s.SetConverterType(BVT_CVT_TYPE_USB_OTHER, true); }, true},
    };
    for (const Case& c : cases)
    {
        CAppSetings s;
        c.change(s);
        EXPECT_EQ(s.m_Modified, c.modified) << c.name;
    }
    CAppSetings s;
    s.SetConverterType(BVT_CVT_TYPE_USB_OTHER, true);
    // The default mask 0xD plus USB_OTHER gives 0xF, so USB_OTHER is bit 0x2. Clearing USB_OWN
    // then gives 0xE, so USB_OWN is bit 0x1.
    EXPECT_EQ(s.m_ConverterTypes, 0xFu);
    s.SetConverterType(BVT_CVT_TYPE_USB_OWN, false);
    EXPECT_EQ(s.m_ConverterTypes, 0xEu);
}

// A change is written at once, so a failure can be shown while the window is
// open; nothing is written while nothing changed.
TEST(AppSettings, ChangedSettingsAreWrittenAtOnceAndAFailureIsTold)
{
    // g_AppSet is shared with the rest of the program, so it is copied here and restored at the
    // end.
    const CAppSetings saved = g_AppSet;
    const std::string path = g_AppSet.GetFilePath();
    std::filesystem::remove(path);
    g_AppSet = CAppSetings{};
    // With nothing modified, nothing is written, the result is empty and no file appears.
    EXPECT_EQ(SaveChangedSettings(), "");
    EXPECT_FALSE(std::filesystem::exists(path));

    g_AppSet.SetLogLevel(BVT_LOG_ERROR);
    // A directory sitting at the settings path makes the save fail while m_Modified stays set.
    std::filesystem::create_directory(path);
    EXPECT_EQ(SaveChangedSettings(), "Не удалось сохранить файл настроек " + path + ": это не обычный файл");
    EXPECT_TRUE(g_AppSet.m_Modified);
    std::filesystem::remove(path);
    // Once the path is free again, the same pending change is written and the flag is cleared.
    EXPECT_EQ(SaveChangedSettings(), "");
    EXPECT_FALSE(g_AppSet.m_Modified);
    // Level 1 is BVT_LOG_ERROR, and every other field still has its default.
    EXPECT_EQ(TempDir::Read(path), "1\tfalse\ttrue\n0xd\ttrue\n0\n0x2");
    std::filesystem::remove(path);
    g_AppSet = saved;
}

TEST(AppSettings, FilesLieBesideTheExecutable)
{
    const std::string exe = GetExecutablePath();
    EXPECT_EQ(std::filesystem::path(exe).filename(), "app_shell_test");
    // The settings file path is the executable's full path with .settings.txt appended.
    EXPECT_EQ(g_AppSet.GetFilePath(), exe + ".settings.txt");
}

}  // namespace
