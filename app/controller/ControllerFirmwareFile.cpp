/*
 * Finds the description block that a firmware file carries just before its program, and turns it
 * into the question asked before writing. ReadFirmwareDescription walks back from the end of the
 * file through two trailing size fields. FirmwareQuestionText formats only what that read
 * produced.
 */
#include "ControllerFirmwareFile.h"

#include "AppUtils.h"

#include <charconv>

const char kFirmwareNotInFileText[] = "Файл не содержит прошивки!";
const char kFirmwareWrittenText[] = "Прошивка контроллера установлена.";

namespace {

// Each block ends with a 4-byte size field. Inside the description, the serial ranges start at
// offset 8 and the text lines at offset 24.
constexpr std::size_t kSizeField = 4;
constexpr std::size_t kSerialsOffset = 8;
constexpr std::size_t kLinesOffset = 24;
// A range running from 1 to 0xFFFF reads as every serial. A range whose first is 0xFFFF is unused.
constexpr std::uint16_t kAnySerialFirst = 1;
constexpr std::uint16_t kNoSerial = 0xFFFF;

// Both readers take little-endian values.
std::uint32_t Le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t Le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

void AppendDecimal(std::string& out, unsigned value)
{
    // Twelve characters hold the ten digits of any 32-bit unsigned value.
    char digits[12];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace

bool ReadFirmwareDescription(std::span<const std::uint8_t> file, SFirmwareDescription& description)
{
    const std::size_t size = file.size();
    if (size < kSizeField)
        return false;
    // The program block's size counts its own trailing field. For example, a 100-byte file whose
    // last four bytes give 60 puts the program at bytes 40..99.
    const std::uint32_t program = Le32(&file[size - kSizeField]);
    // Compared as sizes, so a value near 2^32 cannot wrap around.
    if (program < kMinFirmwareProgramBlock || program > size - kSizeField)
        return false;
    const std::size_t beforeProgram = size - program;
    // In that example, the description's size sits at bytes 36..39; if it gives 30, the
    // description spans bytes 10..39, including that field.
    const std::uint32_t block = Le32(&file[beforeProgram - kSizeField]);
    if (block < kMinFirmwareDescriptionBlock || block > beforeProgram)
        return false;

    // Every read below stays inside the block, before its size field.
    const std::uint8_t* d = &file[beforeProgram - block];
    // end is measured from d, so the line loop never reaches the size field.
    const std::size_t end = block - kSizeField;
    SFirmwareDescription read;
    read.controllerType = d[0];
    read.major = d[1];
    read.minor = d[2];
    const unsigned lineCount = d[3];
    for (std::size_t i = 0; i < read.serials.size(); ++i)
    {
        read.serials[i].first = Le16(d + kSerialsOffset + 4 * i);
        read.serials[i].last = Le16(d + kSerialsOffset + 4 * i + 2);
    }
    std::size_t at = kLinesOffset;
    for (unsigned i = 0; i < lineCount; ++i)
    {
        // A truncated or over-long line stops the loop; the lines read so far are kept and the
        // description still counts as read.
        if (end - at < 2)
            break;
        const std::size_t length = Le16(d + at);
        if (length > kMaxFirmwareLineLength || end - at - 2 < length)
            break;
        read.lines.emplace_back(reinterpret_cast<const char*>(d + at + 2), length);
        at += 2 + length;
    }
    description = std::move(read);
    return true;
}

std::string FirmwareQuestionText(const SFirmwareDescription& description)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text = "Данный файл содержит следующее описание:\n\n";
    text += "Тип контроллера ";
    const unsigned type = description.controllerType;
    // A zero high nibble is shown as a space, so 0x0A gives " A" and 0x1B gives "1B".
    text += type >> 4 ? kHex[type >> 4] : ' ';
    text += kHex[type & 0x0F];
    text += ". Версия прошивки ";
    AppendDecimal(text, description.major);
    text += '.';
    AppendDecimal(text, description.minor);
    text += "\nСерийные номера контроллеров:";
    for (std::size_t i = 0; i < description.serials.size(); ++i)
    {
        const SFirmwareSerialRange& r = description.serials[i];
        if (r.last == 0 || r.first == kNoSerial)
            continue;
        text += i == 0 ? ' ' : ',';
        if (r.first == kAnySerialFirst && r.last == kNoSerial)
        {
            text += "Все";
        }
        else if (r.first == r.last)
        {
            AppendDecimal(text, r.first);
        }
        else
        {
            text += '(';
            AppendDecimal(text, r.first);
            text += '-';
            AppendDecimal(text, r.last);
            text += ')';
        }
    }
    text += "\n\n";
    for (const std::string& line : description.lines)
    {
        text += ToValidUtf8(line);
        text += '\n';
    }
    text += "\nВы уверены что хотите установить эту прошивку?";
    return text;
}
