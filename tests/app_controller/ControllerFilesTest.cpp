// The configuration file format and the firmware file layout and description,
// as tables of cases.
#include "AppUtils.h"
#include "ControllerConfigFile.h"
#include "ControllerFirmwareFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Configuration files ----

TEST(CtrConfigFile, ExtensionAndSuggestedName)
{
    // Every model not paired with its own extension here, down to -1 and up to 1000, must fall
    // back to .ini; model 5 alone gets .q4n16.
    const std::pair<int, const char*> extensions[] = {
        {3, ".q4n"},  {5, ".q4n16"}, {8, ".q4w"},  {15, ".q4w"},  {9, ".c2w"},  {13, ".c2w"},
        {14, ".c2w"}, {16, ".c2w"},  {4, ".ini"},  {0, ".ini"},   {1, ".ini"},  {2, ".ini"},
        {6, ".ini"},  {7, ".ini"},   {10, ".ini"}, {11, ".ini"},  {12, ".ini"}, {17, ".ini"},
        {22, ".ini"}, {23, ".ini"},  {-1, ".ini"}, {1000, ".ini"}};
    for (const auto& [model, ext] : extensions)
        EXPECT_EQ(GetCtrConfigExtFromModel(model), ext) << model;

    // The suggested name is the serial number in decimal, with its sign, followed by the model's
    // extension. A ten-digit serial such as 2000123456 stays whole.
    EXPECT_EQ(CtrConfigSuggestedName(1234, 3), "1234.q4n");
    EXPECT_EQ(CtrConfigSuggestedName(-1, 3), "-1.q4n");
    EXPECT_EQ(CtrConfigSuggestedName(2000123456, 5), "2000123456.q4n16");
    EXPECT_EQ(CtrConfigSuggestedName(0, 4), "0.ini");
}

TEST(CtrConfigFile, SavePathGetsTheExtensionOnlyWhenItHasNone)
{
    // An extension is added only when the last path component has none. A trailing dot, as in
    // conf., already counts as one, so nothing is appended.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/u/conf", "/home/u/conf.q4n"},
        {"/home/u/conf.bin", "/home/u/conf.bin"},
        {"/home/u/conf.txt", "/home/u/conf.txt"},
        // A dot in a folder's name is not the file's extension.
        {"/home/u.v/conf", "/home/u.v/conf.q4n"},
        // Nor is a leading dot.
        {"/home/u/.conf", "/home/u/.conf.q4n"},
        {"/home/u/.conf.x", "/home/u/.conf.x"},
        {"conf", "conf.q4n"},
        {"conf.", "conf."},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(CtrConfigSavePath(path, 3), expected) << path;
    // Model 99 has no extension of its own, so the fallback .ini is the one appended.
    EXPECT_EQ(CtrConfigSavePath("/tmp/conf", 99), "/tmp/conf.ini");
}

// Builds n zero bytes followed by tail. Each byte is two hex digits, so Zeros(10) is a run of 20
// zero digits, and Zeros(10, {0x01}) is a run of 21 followed by the digit 1.
Bytes Zeros(std::size_t n, Bytes tail = {})
{
    Bytes b(n, 0);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

TEST(CtrConfigFile, ImageText)
{
    struct Case
    {
        const char* what;
        Bytes image;
        const char* text;
    };
    // The image is 0x10, then 22 zero bytes, then 0x1F. The 1 of the first byte is followed by 44
    // + 1 = 45 zero digits, which split into two runs of 21 (ZZ) and one of 3 (H).
    Bytes run45{0x10};
    run45.resize(23, 0);
    run45.push_back(0x1F);
    // A run of n zero digits, 2 to 21, becomes the letter 69 + n: G for 2 through Z for 21, taken
    // greedily from the left. In the example, 21 000000 05 leaves seven zeros between 1 and 5,
    // hence L. The nine zero bytes plus the 0 of 0a give 19, hence X. A single zero stays a digit,
    // and runs ignore byte boundaries, as 0x10 0x00 shows.
    const Case cases[] = {
        {"example", {0x21, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0xFF}, "21L5Xaff"},
        {"61 zeros", Zeros(30, {0x01}), "ZZX1"},
        {"45 zeros", run45, "1ZZH1f"},
        {"runs cross bytes", {0x10, 0x00}, "1H"},
        {"leading run", {0x00, 0x01}, "H1"},
        {"one zero byte", {0x00}, "G"},
        {"single zero stays", {0x01}, "01"},
        {"empty", {}, ""},
        {"20 zeros", Zeros(10), "Y"},
        {"21 zeros and one", Zeros(10, {0x01}), "Z1"},
        {"22 zeros: the one left over stays a digit", Zeros(11), "Z0"},
        {"23 zeros", Zeros(11, {0x01}), "ZG1"},
        {"lowercase digits", {0xAB, 0xCD, 0xEF}, "abcdef"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CtrConfigImageText(c.image), c.text) << c.what;
        // Expanding the text must restore exactly two hex digits per image byte, so every run
        // letter has to stand for the full run it replaced.
        EXPECT_EQ(ExpandCtrConfigImageText(c.text).size(), c.image.size() * 2) << c.what;
    }
}

TEST(CtrConfigFile, WholeFile)
{
    const Bytes image{0x21, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0xFF};
    // The file is four LF-terminated lines: the model's name under [CONFIG] and the encoded image
    // under [IMAGE]. A model outside the name table, 99 here, leaves Model= empty, and an empty
    // image gives an empty BIN= value.
    EXPECT_EQ(MakeCtrConfigFile(3, image), "[CONFIG]\nModel=Q-4T (Net)\n[IMAGE]\nBIN=21L5Xaff\n");
    EXPECT_EQ(MakeCtrConfigFile(99, {}), "[CONFIG]\nModel=\n[IMAGE]\nBIN=\n");
}

// The one-pass encoder against the rule as it is written: hexadecimal, then
// every run of 21, 20, ... 2 zeros replaced from the left. Random images with
// long zero runs, each saved and read back.
TEST(CtrConfigFile, RandomImagesMatchTheRuleAndRoundTrip)
{
    // A fixed seed keeps the 400 rounds the same on every run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(25);
    for (int round = 0; round < 400; ++round)
    {
        // Sizes run from 0 to 199 bytes, so the empty image is covered too.
        Bytes image(rng() % 200);
        for (auto& b : image)
        {
            // Half the bytes are zero, a quarter hold one nibble (itself possibly zero) shifted
            // high or low, and a quarter are random. The single-nibble bytes put zero digits at a
            // byte's edge, so runs often cross bytes and reach past 21.
            const unsigned r = rng() % 8;
            b = r < 4   ? 0
                : r < 6 ? static_cast<std::uint8_t>(rng() % 16 << (rng() % 2 * 4))
                        : static_cast<std::uint8_t>(rng());
        }
        // The reference text is built the slow way, starting from plain lowercase hex.
        std::string rule;
        for (std::uint8_t byte : image)
        {
            static constexpr char kDigits[] = "0123456789abcdef";
            rule += kDigits[byte >> 4];
            rule += kDigits[byte & 0x0F];
        }
        // Longest runs are replaced first, so a run of 21 becomes one Z instead of several shorter
        // letters. 69 + n is G for n = 2 and Z for n = 21, and no letter contains a 0, so later
        // passes never touch earlier output.
        for (int n = 21; n >= 2; --n)
            replaceAll(rule, std::string(static_cast<std::size_t>(n), '0'), std::string(1, static_cast<char>(69 + n)));
        ASSERT_EQ(CtrConfigImageText(image), rule) << round;

        // The model is random in 0..23 because it must not affect how the image is saved or parsed
        // back.
        const SCtrConfigParse parse = ParseCtrConfigFile(MakeCtrConfigFile(static_cast<int>(rng() % 24), image));
        ASSERT_EQ(parse.result, CtrConfigParse::Image) << round;
        ASSERT_EQ(parse.image, image) << round;
    }
}

TEST(CtrConfigFile, Reading)
{
    struct Case
    {
        const char* what;
        std::string file;
        CtrConfigParse result;
        Bytes image;
    };
    const Bytes example{0x21, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0xFF};
    const auto image = CtrConfigParse::Image;
    // Anything but digits and run letters: the file is damaged.
    const auto bad = CtrConfigParse::BadCharacter;
    // The key must be exactly BIN= at the start of a line, in capitals, with nothing around the =.
    // The first such line is the only one parsed, whatever section it is in, and lines starting
    // with [ are never taken for it. One CR at the line's end is dropped. The value accepts hex
    // digits in either case and the uppercase run letters G to Z. An odd digit count after
    // expansion is OddDigits; for example, H alone is three zeros.
    const Case cases[] = {
        {"example", "[CONFIG]\nModel=Q-4T (Net)\n[IMAGE]\nBIN=21L5Xaff\n", image, example},
        {"CR LF", "[CONFIG]\r\nModel=Q-4T (Net)\r\n[IMAGE]\r\nBIN=21L5Xaff\r\n", image, example},
        {"no final line feed", "[IMAGE]\nBIN=21L5Xaff", image, example},
        {"another model's file", "[CONFIG]\nModel=K-Ferramox\n[IMAGE]\nBIN=0102\n", image, {1, 2}},
        {"key in lowercase", "[IMAGE]\nbin=0102\n", CtrConfigParse::NoBinLine, {}},
        {"blank before =", "[IMAGE]\nBIN =0102\n", CtrConfigParse::NoBinLine, {}},
        {"blank after =", "[IMAGE]\nBIN= 0102\n", bad, {}},
        {"no BIN line", "[CONFIG]\nModel=Q-4T (Net)\n[IMAGE]\n", CtrConfigParse::NoBinLine, {}},
        {"empty file", "", CtrConfigParse::NoBinLine, {}},
        {"BIN without =", "BIN\n", CtrConfigParse::NoBinLine, {}},
        {"bracketed line skipped", "[BIN=01\n", CtrConfigParse::NoBinLine, {}},
        {"BIN before [IMAGE]", "BIN=0a0b\n[CONFIG]\n[IMAGE]\n", image, {0x0A, 0x0B}},
        {"second BIN never read", "BIN=01\nBIN=02\n", image, {0x01}},
        {"second BIN never read, first bad", "BIN=xx\nBIN=02\n", bad, {}},
        {"uppercase digits", "BIN=ABCDEF\n", image, {0xAB, 0xCD, 0xEF}},
        {"empty value", "BIN=\n", image, {}},
        {"blank inside", "BIN=12 34\n", bad, {}},
        {"lowercase letter is no run", "BIN=g0\n", bad, {}},
        {"not hex", "BIN=zz0102\n", bad, {}},
        {"not hex, odd count", "BIN=zz010\n", bad, {}},
        {"not hex at the end", "BIN=0102z\n", bad, {}},
        {"sign", "BIN=-102\n", bad, {}},
        {"second =", "BIN=01=02\n", bad, {}},
        {"one CR dropped, not two", "BIN=01\r\r\n", bad, {}},
        {"a run letter alone", "BIN=G\n", image, {0x00}},
        {"run letters at both ends", "BIN=Z1G\n", image, Zeros(10, {0x01, 0x00})},
        // A lone digit would shift the image by half a byte.
        {"odd digits", "BIN=abc\n", CtrConfigParse::OddDigits, {}},
        {"odd after expansion", "BIN=H\n", CtrConfigParse::OddDigits, {}},
        {"odd example", "BIN=21L5Xaf\n", CtrConfigParse::OddDigits, {}},
        {"NUL in the value",
         std::string("BIN=01\0"
                     "02\n",
                     10),
         bad,
         {}},
    };
    for (const Case& c : cases)
    {
        // A failed parse must leave the image empty, as every case other than Image expects {}.
        const SCtrConfigParse parse = ParseCtrConfigFile(c.file);
        EXPECT_EQ(parse.result, c.result) << c.what;
        EXPECT_EQ(parse.image, c.image) << c.what;
    }
}

// ---- Firmware files ----

void PutLe16(Bytes& b, unsigned v)
{
    // Low byte first; only the low 16 bits of v are stored.
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void PutLe32(Bytes& b, std::uint32_t v)
{
    // Least significant byte first, four bytes in all.
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A description block: the fixed 24 bytes, the lines' bytes as given, and
// its size (the block's real size unless given).
Bytes Description(std::uint8_t type, std::uint8_t major, std::uint8_t minor, std::uint8_t count,
                  const std::vector<std::pair<unsigned, unsigned>>& serials, const Bytes& lines,
                  std::optional<std::uint32_t> size = {})
{
    // Type, major, minor and line count, then four filler bytes, then four serial pairs of two
    // 16-bit values each: 24 bytes in all. Pairs not given are written as 0, 0.
    Bytes b{type, major, minor, count, 0xEE, 0xEE, 0xEE, 0xEE};
    for (std::size_t i = 0; i < 4; ++i)
    {
        PutLe16(b, i < serials.size() ? serials[i].first : 0);
        PutLe16(b, i < serials.size() ? serials[i].second : 0);
    }
    b.insert(b.end(), lines.begin(), lines.end());
    // The default size covers the whole block including these four bytes. kDesc, with one 9-byte
    // line, therefore gets 24 + 9 + 4 = 37.
    PutLe32(b, size.value_or(static_cast<std::uint32_t>(b.size() + 4)));
    return b;
}

Bytes Line(const std::string& text, std::optional<unsigned> length = {})
{
    // A line is a 16-bit little-endian length followed by the raw text with no terminator. A given
    // length may disagree with the text, which the line tests use to run past the block.
    const unsigned n = length.value_or(static_cast<unsigned>(text.size()));
    Bytes b{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    for (char c : text)
        b.push_back(static_cast<std::uint8_t>(c));
    return b;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Lead bytes, the description block, and a programming block of `program`
// bytes ending in its size (the block's real size unless given).
Bytes Firmware(const Bytes& lead, const Bytes& description, std::uint32_t program = 64,
               std::optional<std::uint32_t> size = {})
{
    // Filler bytes 0x40, 0x41, ... bring the programming block to program - 4 bytes, then its
    // 32-bit size closes the block and the file. With program at most 4, no filler is written.
    Bytes b = Join({lead, description});
    for (std::uint32_t i = 0; i + 4 < program; ++i)
        b.push_back(static_cast<std::uint8_t>(0x40 + i));
    PutLe32(b, size.value_or(program));
    return b;
}

// The file with its last four bytes (T) replaced.
Bytes WithProgramSize(Bytes file, std::uint32_t size)
{
    // The last four bytes are overwritten in little-endian order, so the file must hold at least
    // four bytes.
    const std::size_t at = file.size() - 4;
    for (std::size_t i = 0; i < 4; ++i)
        file[at + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return file;
}

// A 37-byte description: type 0x25, version 3.10, one line, and four serial pairs, the last two of
// which show nothing in the question text.
const Bytes kDesc = Description(0x25, 3, 10, 1, {{100, 200}, {300, 300}, {0, 0}, {0xFFFF, 0xFFFF}}, Line("Build 7"));

TEST(CtrFirmwareFile, LayoutChecks)
{
    struct Case
    {
        const char* what;
        Bytes file;
        bool accepted;
    };
    // Three lead bytes, 37 description bytes and a 64-byte programming block make n = 104 bytes.
    const Bytes ok = Firmware({1, 2, 3}, kDesc);
    const auto n = static_cast<std::uint32_t>(ok.size());
    // T = N - 4 reads D from the first 4 bytes; at most 4 it passes the
    // size checks, but a block of 4 bytes holds no description.
    Bytes whole = WithProgramSize(ok, n - 4);
    whole[0] = 4;
    whole[1] = whole[2] = whole[3] = 0;
    // The last four bytes give T, the programming block's size, and the four bytes before that
    // block give D, the description block's size. Only 4 <= T <= N - 4 and 28 <= D <= N - T are
    // accepted, 28 being the fixed 24 bytes plus D itself. With no lead and no lines, D = 28 fills
    // exactly the N - T bytes, so 29 fails. T near 2^32 must be rejected rather than let N - T
    // wrap around.
    const Case cases[] = {
        {"0 bytes", {}, false},
        {"1 byte", {4}, false},
        {"2 bytes", {4, 0}, false},
        {"3 bytes", {4, 0, 0}, false},
        {"4 bytes, T = 4, no room for D", {4, 0, 0, 0}, false},
        {"good", ok, true},
        {"no lead (the description block starts the file)", Firmware({}, kDesc), true},
        {"T = N - 3", WithProgramSize(ok, n - 3), false},
        {"T = N", WithProgramSize(ok, n), false},
        {"T = N - 4, D = 4", whole, false},
        {"T near 2^32", WithProgramSize(Bytes(100, 0), 0xFFFFFFFE), false},
        {"T = 0xFFFFFFFF", WithProgramSize(ok, 0xFFFFFFFF), false},
        {"T = 0", WithProgramSize(ok, 0), false},
        {"T = 3, under its own size", Firmware({}, kDesc, 4, 3), false},
        {"T = 4, nothing but its size", Firmware({}, kDesc, 4), true},
        {"D = N - T + 1", Firmware({}, Description(0x25, 3, 10, 0, {}, {}, 29)), false},
        {"D = N - T", Firmware({}, Description(0x25, 3, 10, 0, {}, {}, 28)), true},
        {"D = 27", Firmware({9, 9, 9}, Description(0x25, 3, 10, 0, {}, {}, 27)), false},
        {"D = 0", Firmware({9, 9, 9}, Description(0x25, 3, 10, 0, {}, {}, 0)), false},
        {"D = 0xFFFFFFFF", Firmware({9, 9, 9}, Description(0x25, 3, 10, 0, {}, {}, 0xFFFFFFFF)), false},
    };
    for (const Case& c : cases)
    {
        // Only the accept result is checked here; the description's contents are left to the next
        // tests.
        SFirmwareDescription desc;
        EXPECT_EQ(ReadFirmwareDescription(c.file, desc), c.accepted) << c.what;
    }
}

TEST(CtrFirmwareFile, DescriptionLinesStayInsideTheBlock)
{
    struct Case
    {
        const char* what;
        Bytes description;
        std::vector<std::string> lines;
    };
    // 130 bytes is the longest line accepted, and 131 the first length that ends the list.
    const std::string l130(130, 'x');
    const std::string l131(131, 'y');
    // Lines are read up to the count byte. Reading stops at the first line that is too long or
    // whose bytes would reach the block's size field, keeping the lines before it. Text bytes are
    // kept unchanged, NUL and 0xFF included. In the size-field case, length 5 with three text
    // bytes would take two bytes of the size.
    const Case cases[] = {
        {"one line", kDesc, {"Build 7"}},
        {"count limits", Description(1, 1, 1, 2, {}, Join({Line("a"), Line("b"), Line("c")})), {"a", "b"}},
        {"count 0", Description(1, 1, 1, 0, {}, Join({Line("a")})), {}},
        {"130 bytes is a line", Description(1, 1, 1, 2, {}, Join({Line(l130), Line("z")})), {l130, "z"}},
        {"131 bytes ends the list", Description(1, 1, 1, 3, {}, Join({Line("a"), Line(l131), Line("c")})), {"a"}},
        {"empty line", Description(1, 1, 1, 2, {}, Join({Line(""), Line("b")})), {"", "b"}},
        // A length that runs into the block's size field or past it.
        {"line into the programming block", Description(1, 1, 1, 2, {}, Join({Line("a"), Line("bc", 100)})), {"a"}},
        {"line into the size field", Description(1, 1, 1, 1, {}, Line("abc", 5)), {}},
        {"half a length", Description(1, 1, 1, 2, {}, Join({Line("a"), Bytes{3}})), {"a"}},
        {"count beyond the lines", Description(1, 1, 1, 255, {}, Join({Line("a")})), {"a"}},
        {"bytes kept as they are",
         Description(1, 1, 1, 1, {}, Line(std::string("a\0\xFF", 3))),
         {std::string("a\0\xFF", 3)}},
    };
    for (const Case& c : cases)
    {
        SFirmwareDescription desc;
        // Two lead bytes keep the description off offset 0. The layout must be accepted, or the
        // lines would mean nothing.
        ASSERT_TRUE(ReadFirmwareDescription(Firmware({7, 7}, c.description), desc)) << c.what;
        EXPECT_EQ(desc.lines, c.lines) << c.what;
    }
}

TEST(CtrFirmwareFile, QuestionText)
{
    struct Case
    {
        const char* what;
        Bytes description;
        const char* text;
    };
    // The type prints as uppercase hex padded to two characters with a space, and the version as
    // major.minor in decimal. Each serial pair follows a space if it is the first and a comma
    // otherwise, even when the first shows nothing. Equal values show as one number, a second
    // value of 0xFFFF as Все, and other pairs as (a-b). In these cases, pairs starting with 0xFFFF
    // or ending in 0 show nothing. Each description line ends in a line feed, and the lone 0xC2
    // and the NUL each become U+FFFD.
    const Case cases[] = {
        {"example", kDesc,
         "Данный файл содержит следующее описание:\n\n"
         "Тип контроллера 25. Версия прошивки 3.10\n"
         "Серийные номера контроллеров: (100-200),300\n\n"
         "Build 7\n\n"
         "Вы уверены что хотите установить эту прошивку?"},
        {"one-digit type, every serial, no lines", Description(0x05, 0, 7, 0, {{1, 0xFFFF}}, {}),
         "Данный файл содержит следующее описание:\n\n"
         "Тип контроллера  5. Версия прошивки 0.7\n"
         "Серийные номера контроллеров: Все\n\n"
         "\nВы уверены что хотите установить эту прошивку?"},
        {"range 0 unused", Description(0xFF, 255, 255, 0, {{0, 0}, {10, 20}, {0xFFFF, 5}, {7, 7}}, {}),
         "Данный файл содержит следующее описание:\n\n"
         "Тип контроллера FF. Версия прошивки 255.255\n"
         "Серийные номера контроллеров:,(10-20),7\n\n"
         "\nВы уверены что хотите установить эту прошивку?"},
        {"no range, type 0", Description(0, 1, 0, 0, {{0xFFFF, 0xFFFF}, {5, 0}}, {}),
         "Данный файл содержит следующее описание:\n\n"
         "Тип контроллера  0. Версия прошивки 1.0\n"
         "Серийные номера контроллеров:\n\n"
         "\nВы уверены что хотите установить эту прошивку?"},
        {"bytes that are not UTF-8 shown replaced",
         Description(0x1A, 2, 3, 2, {{1, 65535}, {3, 1}}, Join({Line("Версия \xC2"), Line(std::string("a\0b", 3))})),
         "Данный файл содержит следующее описание:\n\n"
         "Тип контроллера 1A. Версия прошивки 2.3\n"
         "Серийные номера контроллеров: Все,(3-1)\n\n"
         "Версия \xEF\xBF\xBD\n"
         "a\xEF\xBF\xBD"
         "b\n"
         "\nВы уверены что хотите установить эту прошивку?"},
    };
    for (const Case& c : cases)
    {
        SFirmwareDescription desc;
        // No lead this time: the question text depends only on the description.
        ASSERT_TRUE(ReadFirmwareDescription(Firmware({}, c.description), desc)) << c.what;
        EXPECT_EQ(FirmwareQuestionText(desc), c.text) << c.what;
    }
}

}  // namespace
