// The converter options file and the firmware image reading, headless.
#include "ConverterSettings.h"

#include "../app_shell/TempDir.h"

#include <gtest/gtest.h>

#include <locale>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bvt_converter_options Options(std::uint32_t baud, bvt_bool sw, std::uint32_t reconnect, std::uint32_t scanPeriod,
                              std::uint32_t kinds, std::uint32_t method, std::uint32_t last, std::uint32_t timeout,
                              bvt_bool reassign)
{
    return bvt_converter_options{7, baud, sw, reconnect, scanPeriod, kinds, method, last, timeout, reassign};
}

std::string Fields(const bvt_converter_options& o)
{
    return ConverterOptionsToText(o) + " model " + std::to_string(o.model);
}

// Numbers with thousands grouping, as a user's locale has them once the
// toolkit makes it the global one.
struct GroupingPunct : std::numpunct<char>
{
    char do_thousands_sep() const override { return ' '; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(ConverterSettings, TextOfTheOptions)
{
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    struct Case
    {
        bvt_converter_options options;
        std::string text;
    };
    const Case cases[] = {
        // Never reconnect is -1; the kinds get "0x"; no line end at the end.
        {Options(57600, 0, 0xFFFFFFFF, 3000, 3, 0, 69, 500, 0), "57600\tfalse\t-1\t3000\t0x3\t0\t69\t500\tfalse"},
        // Zero kinds have no prefix; any non-zero flag is "true".
        {Options(115200, 5, 10000, 0, 0, 2, 254, 0x80000000, 1),
         "115200\ttrue\t10000\t0\t0\t2\t254\t-2147483648\ttrue"},
        {Options(0xFFFFFFFF, 0, 0, 0xFFFFFFFE, 0xABCDEF12, 1, 0, 1, 0),
         "4294967295\tfalse\t0\t-2\t0xabcdef12\t1\t0\t1\tfalse"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConverterOptionsToText(c.options), c.text);
    // What is written reads back, where it is in range.
    const bvt_converter_options valid = Options(115200, 5, 100, 0xFFFFFFFF, 2, 1, 254, 20, 1);
    bvt_converter_options read = Options(9600, 0, 1000, 1000, 1, 0, 1, 100, 0);
    std::string warning;
    EXPECT_TRUE(ConverterOptionsFromText(ConverterOptionsToText(valid), read, &warning)) << warning;
    bvt_converter_options expected = valid;
    expected.switch_to_normal = 1;
    EXPECT_EQ(Fields(read), Fields(expected));
    std::locale::global(saved);
}

TEST(ConverterSettings, ReadingTheFile)
{
    const bvt_converter_options current = Options(9600, 1, 1000, 2000, 1, 2, 10, 300, 1);
    const bvt_converter_options file = Options(57600, 0, 0xFFFFFFFF, 3000, 3, 0, 69, 500, 0);
    struct Case
    {
        const char* text;
        bool ok;
        bvt_converter_options expected;
    };
    const Case cases[] = {
        {"57600\tfalse\t-1\t3000\t0x3\t0\t69\t500\tfalse", true, file},
        // Any whitespace separates; a line end at the end and extra fields do no harm.
        {"57600 false\n-1  3000\r\n0x3 0 69 500 false\n", true, file},
        {"57600\tfalse\t-1\t3000\t0x3\t0\t69\t500\tfalse\textra", true, file},
        // Kinds with or without the prefix, any case.
        {"300 true 200 300 3 1 4 50 true", true, Options(300, 1, 200, 300, 3, 1, 4, 50, 1)},
        {"300 true 200 300 0X2 1 4 50 true", true, Options(300, 1, 200, 300, 2, 1, 4, 50, 1)},
        {"300 true 200 300 0x0 1 4 50 true", true, Options(300, 1, 200, 300, 0, 1, 4, 50, 1)},
        // A file that ends early sets what it has.
        {"57600\tfalse\t-1\t3000", true, Options(57600, 0, 0xFFFFFFFF, 3000, 1, 2, 10, 300, 1)},
        {"", true, current},
        {" \n", true, current},
        // Malformed anywhere: nothing changes, no zeros.
        {"abc\tfalse\t-1\t3000\t0x3\t0\t69\t500\tfalse", false, current},
        {"57600\tno\t-1\t3000\t0x3\t0\t69\t500\tfalse", false, current},
        {"57600\tfalse\t-1\t3000\t0x3\t0\t69\t500\tTRUE", false, current},
        {"57600\tfalse\t4294967295\t3000", false, current},  // a signed field written unsigned
        {"57600\tfalse\t-1\t3000\t0xg", false, current},
        {"-57600", false, current},
        {"57 600\tfalse", false, current},  // a number in a user's locale
    };
    for (const Case& c : cases)
    {
        bvt_converter_options options = current;
        std::string warning;
        EXPECT_EQ(ConverterOptionsFromText(c.text, options, &warning), c.ok) << c.text;
        EXPECT_EQ(Fields(options), Fields(c.expected)) << c.text;
        EXPECT_EQ(warning.empty(), c.ok) << c.text << ": " << warning;
    }
}

// Each value is checked against what its option can mean; one out of range
// keeps the current value, the reading goes on, and the warning names every
// such field.
TEST(ConverterSettings, ValuesOutOfRangeKeepTheCurrentOnes)
{
    const bvt_converter_options current = Options(9600, 1, 1000, 2000, 1, 2, 10, 300, 1);
    struct Case
    {
        const char* text;
        bvt_converter_options expected;
        const char* warning;  // "" when read whole
    };
    const Case cases[] = {
        // The edges of every range, and "never" where an option has it.
        {"300 false 100 100 0 0 0 20 false", Options(300, 0, 100, 100, 0, 0, 0, 20, 0), ""},
        {"4000000 true 86400000 86400000 0x3 2 254 10000 true",
         Options(4000000, 1, 86400000, 86400000, 3, 2, 254, 10000, 1), ""},
        {"57600 true -1 -1 3 0 69 500 true", Options(57600, 1, 0xFFFFFFFF, 0xFFFFFFFF, 3, 0, 69, 500, 1), ""},
        // A scan period of 0 would scan without a pause and flood the line.
        {"57600 true 1000 0 3 0 69 500 true", Options(57600, 1, 1000, 2000, 3, 0, 69, 500, 1),
         "«период поиска контроллеров» (0)"},
        {"299 true 99 99 4 3 255 19 true", Options(9600, 1, 1000, 2000, 1, 2, 10, 300, 1),
         "«скорость» (299), «период переподключения» (99), «период поиска контроллеров» (99), «типы устройств» "
         "(4), «способ сканирования» (3), «последний адрес опроса» (255), «время ожидания ответа при опросе» (19)"},
        {"4000001 true 86400001 -2 0xff 4294967295 4294967295 -1 false", Options(9600, 1, 1000, 2000, 1, 2, 10, 300, 0),
         "«скорость» (4000001), «период переподключения» (86400001), «период поиска контроллеров» (-2), «типы "
         "устройств» (0xff), «способ сканирования» (4294967295), «последний адрес опроса» (4294967295), «время "
         "ожидания ответа при опросе» (-1)"},
        {"0 false", Options(9600, 0, 1000, 2000, 1, 2, 10, 300, 1), "«скорость» (0)"},
    };
    for (const Case& c : cases)
    {
        bvt_converter_options options = current;
        std::string warning;
        EXPECT_EQ(ConverterOptionsFromText(c.text, options, &warning), c.warning[0] == '\0') << c.text;
        EXPECT_EQ(Fields(options), Fields(c.expected)) << c.text;
        EXPECT_EQ(warning, c.warning[0]
                               ? std::string("значения вне допустимых пределов оставлены как были: ") + c.warning
                               : std::string())
            << c.text;
    }
}

TEST(ConverterSettings, FileBesideTheExecutableNamedBySerialNumber)
{
    TempDir dir;
    const std::string exe = dir.File("tolva-demo");
    EXPECT_EQ(ConverterSettingsPath(exe, 1234), exe + "converter_1234.txt");
    EXPECT_EQ(ConverterSettingsPath(exe, -1), exe + "converter_-1.txt");
}

}  // namespace
