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
    {
        EXPECT_EQ(ConverterOptionsToText(c.options), c.text);
        bvt_converter_options read = Options(1, 1, 1, 1, 1, 1, 1, 1, 1);
        std::string warning;
        EXPECT_TRUE(ConverterOptionsFromText(c.text, read, &warning)) << warning;
        bvt_converter_options expected = c.options;
        expected.switch_to_normal = c.options.switch_to_normal != 0;
        EXPECT_EQ(Fields(read), Fields(expected)) << c.text;
    }
    std::locale::global(saved);
}

TEST(ConverterSettings, ReadingTheFile)
{
    const bvt_converter_options current = Options(9600, 1, 1000, 2000, 1, 2, 10, 300, 1);
    struct Case
    {
        const char* text;
        bool ok;
        bvt_converter_options expected;
    };
    const Case cases[] = {
        {"57600\tfalse\t-1\t3000\t0x3\t0\t69\t500\tfalse", true, Options(57600, 0, 0xFFFFFFFF, 3000, 3, 0, 69, 500, 0)},
        // Any whitespace separates; a line end at the end and extra fields do no harm.
        {"57600 false\n-1  3000\r\n0x3 0 69 500 false\n", true, Options(57600, 0, 0xFFFFFFFF, 3000, 3, 0, 69, 500, 0)},
        {"57600\tfalse\t-1\t3000\t0x3\t0\t69\t500\tfalse\textra", true,
         Options(57600, 0, 0xFFFFFFFF, 3000, 3, 0, 69, 500, 0)},
        // Kinds with or without the prefix, any case.
        {"1 true 2 3 3 1 4 5 true", true, Options(1, 1, 2, 3, 3, 1, 4, 5, 1)},
        {"1 true 2 3 0XfF 1 4 5 true", true, Options(1, 1, 2, 3, 0xFF, 1, 4, 5, 1)},
        {"1 true 2 3 10 1 4 5 true", true, Options(1, 1, 2, 3, 0x10, 1, 4, 5, 1)},
        // A method outside 0..2 keeps the current one, and reading goes on.
        {"1 true 2 3 0 3 4 5 false", true, Options(1, 1, 2, 3, 0, 2, 4, 5, 0)},
        {"1 true 2 3 0 4294967295 4 5 false", true, Options(1, 1, 2, 3, 0, 2, 4, 5, 0)},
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

TEST(ConverterSettings, FileBesideTheExecutableNamedBySerialNumber)
{
    EXPECT_EQ(ConverterSettingsPath("/opt/t/tolva-demo", 1234), "/opt/t/tolva-democonverter_1234.txt");
    EXPECT_EQ(ConverterSettingsPath("/opt/t/tolva-demo", -1), "/opt/t/tolva-democonverter_-1.txt");
}

TEST(ConverterSettings, FirmwareImages)
{
    TempDir dir;
    const std::string rom = dir.File("fw.rom");
    std::string bytes(300, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    TempDir::Write(rom, bytes);
    TempDir::Write(dir.File("empty.rom"), "");
    TempDir::Write(dir.File("limit.rom"), std::string(64, 'x'));
    TempDir::Write(dir.File("over.rom"), std::string(65, 'x'));
    ASSERT_EQ(::mkfifo(dir.File("fifo.rom").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.File("dir.rom"));
    std::filesystem::create_symlink(rom, dir.File("link.rom"));

    struct Case
    {
        std::string path;
        std::size_t limit;
        std::size_t size;   // of the image read
        std::string error;  // start of the message, "" for success
    };
    const Case cases[] = {
        {rom, kMaxConverterImageSize, 300, ""},
        {dir.File("link.rom"), kMaxConverterImageSize, 300, ""},
        {dir.File("empty.rom"), kMaxConverterImageSize, 0, ""},  // the library refuses it
        {dir.File("limit.rom"), 64, 64, ""},
        {dir.File("over.rom"), 64, 0, "Файл прошивки слишком велик: "},
        {dir.File("fifo.rom"), kMaxConverterImageSize, 0, "Файл прошивки не является обычным файлом: "},
        {dir.File("dir.rom"), kMaxConverterImageSize, 0, "Файл прошивки не является обычным файлом: "},
        {"/dev/zero", kMaxConverterImageSize, 0, "Файл прошивки не является обычным файлом: "},
        {dir.File("none.rom"), kMaxConverterImageSize, 0, "Файл прошивки не найден: "},
    };
    for (const Case& c : cases)
    {
        std::vector<std::uint8_t> image{1, 2, 3};
        const std::string error = ReadFirmwareImage(c.path, image, c.limit);
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.path << ": " << error;
        EXPECT_EQ(error.empty(), c.error.empty()) << c.path << ": " << error;
        if (c.error.empty())
        {
            EXPECT_EQ(image.size(), c.size) << c.path;
        }
        else
        {
            EXPECT_EQ(image, (std::vector<std::uint8_t>{1, 2, 3})) << "kept on failure: " << c.path;
        }
    }
    std::vector<std::uint8_t> image;
    ASSERT_EQ(ReadFirmwareImage(rom, image), "");
    EXPECT_EQ(std::string(image.begin(), image.end()), bytes);

    // A file that cannot be read names the path and the reason.
    if (::geteuid() != 0)
    {
        ::chmod(rom.c_str(), 0);
        EXPECT_EQ(ReadFirmwareImage(rom, image).rfind("Не удалось открыть файл прошивки " + rom + ": ", 0), 0u);
    }
}

}  // namespace
