#include "ControllerConfigFile.h"

#include "AppUtils.h"
#include "NameTables.h"

#include <algorithm>
#include <charconv>

const char kCtrConfigNoImageText[] = "Файл не содержит конфигурации!";
const char kCtrConfigOddDigitsText[] =
    "Файл конфигурации повреждён: в строке BIN нечётное число шестнадцатеричных цифр.";
const char kCtrConfigBadCharacterText[] = "Файл конфигурации повреждён: в строке BIN недопустимый символ.";

namespace {

// Zero runs of 2 to 21 digits have a letter each: "G" + (zeros - 2).
constexpr std::size_t kShortestRun = 2;
constexpr std::size_t kLongestRun = 21;
constexpr char kFirstRunLetter = 'G';
constexpr char kLastRunLetter = 'Z';

char RunLetter(std::size_t zeros)
{
    return static_cast<char>(kFirstRunLetter + (zeros - kShortestRun));
}

bool IsRunLetter(char c)
{
    return c >= kFirstRunLetter && c <= kLastRunLetter;
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Appends one run of zero digits in its letters: whole runs of 21 first, then
// the rest as one letter, or a single zero as the digit. This is what
// replacing the runs of 21, 20, ... 2 zeros from the left, longest first,
// gives, in one pass.
void AppendZeroRun(std::string& out, std::size_t zeros)
{
    out.append(zeros / kLongestRun, kLastRunLetter);
    const std::size_t rest = zeros % kLongestRun;
    if (rest >= kShortestRun)
        out += RunLetter(rest);
    else if (rest == 1)
        out += '0';
}

}  // namespace

std::string GetCtrConfigExtFromModel(bvt_controller_model model)
{
    switch (model)
    {
    case 3:  // Q-4T (Net)
        return ".q4n";
    case 5:  // Q-4T (Net 16000)
        return ".q4n16";
    case 8:   // Q-4T (Web)
    case 15:  // Q-4T Web BT
        return ".q4w";
    case 9:   // Corvix-II (E K Wi-Fi)
    case 13:  // Corvix-VI (EH K Net)
    case 14:  // Corvix VI Wi-Fi
    case 16:  // Q-4T Wi-Fi
        return ".c2w";
    default: return ".ini";
    }
}

std::string CtrConfigSuggestedName(int serial, bvt_controller_model model)
{
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, serial).ptr;
    return std::string(digits, end) + GetCtrConfigExtFromModel(model);
}

std::string CtrConfigSavePath(const std::string& path, bvt_controller_model model)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // A leading dot makes a hidden name, not an extension.
    if (path.find('.', nameStart + 1) != std::string::npos)
        return path;
    return path + GetCtrConfigExtFromModel(model);
}

std::string CtrConfigImageText(const std::vector<std::uint8_t>& image)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(image.size() * 2);
    std::size_t zeros = 0;
    const auto digit = [&](unsigned value) {
        if (value == 0)
        {
            ++zeros;
            return;
        }
        AppendZeroRun(out, zeros);
        zeros = 0;
        out += kDigits[value];
    };
    for (std::uint8_t byte : image)
    {
        digit(byte >> 4);
        digit(byte & 0x0F);
    }
    AppendZeroRun(out, zeros);
    return out;
}

std::string ExpandCtrConfigImageText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
    {
        if (IsRunLetter(c))
            out.append(static_cast<std::size_t>(c - kFirstRunLetter) + kShortestRun, '0');
        else
            out += c;
    }
    return out;
}

std::string MakeCtrConfigFile(bvt_controller_model model, const std::vector<std::uint8_t>& image)
{
    std::string file = "[CONFIG]\nModel=";
    file += bvt::ControllerModelName(model);
    file += "\n[IMAGE]\nBIN=";
    file += CtrConfigImageText(image);
    file += '\n';
    return file;
}

SCtrConfigParse ParseCtrConfigFile(std::string_view contents)
{
    SCtrConfigParse parse;
    while (!contents.empty())
    {
        const std::size_t feed = contents.find('\n');
        std::string_view line = contents.substr(0, feed);
        contents.remove_prefix(feed == std::string_view::npos ? contents.size() : feed + 1);
        if (line.empty() || line.front() == '[')
            continue;
        if (line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || line.substr(0, equals) != "BIN")
            continue;

        const std::string digits = ExpandCtrConfigImageText(line.substr(equals + 1));
        // A character that is no digit, or a lone digit, is a damaged file,
        // told as such before anything is sent: the first would decode to an
        // empty image that the library refuses as invalid, which reads as the
        // controller's fault; the second would shift every byte after it by
        // half a byte and put a wrong image into the controller.
        if (!std::all_of(digits.begin(), digits.end(), IsHexDigit))
            parse.result = CtrConfigParse::BadCharacter;
        else if (digits.size() % 2 != 0)
            parse.result = CtrConfigParse::OddDigits;
        else
        {
            parse.result = CtrConfigParse::Image;
            parse.image = decodeHex(digits);
        }
        return parse;
    }
    return parse;
}
