#include "ConverterSettings.h"

#include "AppUtils.h"
#include "TextFields.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

std::string ConverterSettingsPath(const std::string& executablePath, std::int32_t serialNumber)
{
    return executablePath + "converter_" + std::to_string(serialNumber) + ".txt";
}

std::string ConverterOptionsToText(const bvt_converter_options& o)
{
    const auto signedText = [](std::uint32_t v) { return std::to_string(static_cast<std::int32_t>(v)); };
    std::string text;
    text += std::to_string(o.baud_rate) + '\t';
    text += std::string(BoolText(o.switch_to_normal != 0)) + '\t';
    text += signedText(o.reconnect_period) + '\t';
    text += signedText(o.scan_period) + '\t';
    text += HexText(o.scan_types) + '\t';
    text += std::to_string(o.scan_method) + '\t';
    text += std::to_string(o.poll_last_address) + '\t';
    text += signedText(o.poll_timeout) + '\t';
    text += BoolText(o.reassign != 0);
    return text;
}

bool ConverterOptionsFromText(std::string_view text, bvt_converter_options& options, std::string* warning)
{
    enum class EForm { Unsigned, Flag, Signed, Hex, Method };
    struct SField
    {
        const char* name;
        EForm form;
        std::uint32_t bvt_converter_options::*field;
    };
    static const SField kFields[] = {
        {"speed", EForm::Unsigned, &bvt_converter_options::baud_rate},
        {"switch to Normal mode", EForm::Flag, nullptr},
        {"reconnect period", EForm::Signed, &bvt_converter_options::reconnect_period},
        {"scan period", EForm::Signed, &bvt_converter_options::scan_period},
        {"scan kinds", EForm::Hex, &bvt_converter_options::scan_types},
        {"scan method", EForm::Method, &bvt_converter_options::scan_method},
        {"last polled address", EForm::Unsigned, &bvt_converter_options::poll_last_address},
        {"poll time-out", EForm::Signed, &bvt_converter_options::poll_timeout},
        {"reassign", EForm::Flag, nullptr},
    };

    // Read into a copy: a damaged file must not leave half of it, or zeros,
    // in the converter's options.
    bvt_converter_options read = options;
    CFieldReader reader(text);
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        const SField& f = kFields[i];
        const std::string_view token = reader.Next();
        if (token.empty())
            break;
        std::optional<std::uint32_t> value;
        switch (f.form) {
        case EForm::Unsigned:
        case EForm::Method:
            value = ParseUnsigned(token, 10);
            break;
        case EForm::Hex:
            value = ParseUnsigned(token, 16);
            break;
        case EForm::Signed:
            if (const auto v = ParseSigned(token))
                value = static_cast<std::uint32_t>(*v);
            break;
        case EForm::Flag:
            if (const auto v = ParseBool(token))
                value = *v ? 1u : 0u;
            break;
        }
        if (!value) {
            if (warning) {
                *warning = std::string("converter options file: malformed ") + f.name + " \"" +
                           ToValidUtf8(token.substr(0, 32)) + "\"; the options are left as they were";
            }
            return false;
        }
        if (f.form == EForm::Method && *value > 2)
            continue;
        if (i == 1)
            read.switch_to_normal = static_cast<bvt_bool>(*value);
        else if (i == 8)
            read.reassign = static_cast<bvt_bool>(*value);
        else
            read.*f.field = *value;
    }
    options = read;
    return true;
}

namespace {

std::string SystemErrorText(int code)
{
    return std::generic_category().message(code);
}

} // namespace

std::string ReadFirmwareImage(const std::string& path, std::vector<std::uint8_t>& image, std::size_t limit)
{
    const std::string shown = ToValidUtf8(path);
    // Non-blocking, so that opening a FIFO does not wait for a writer; the
    // checks are made on what was opened, not on the name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT)
            return "Файл прошивки не найден: " + shown;
        return "Не удалось открыть файл прошивки " + shown + ": " + SystemErrorText(code);
    }
    struct SCloser
    {
        int fd;
        ~SCloser() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return "Не удалось открыть файл прошивки " + shown + ": " + SystemErrorText(errno);
    if (!S_ISREG(st.st_mode))
        return "Файл прошивки не является обычным файлом: " + shown;
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) {
        return "Файл прошивки слишком велик: " + shown + " (" + std::to_string(st.st_size) +
               " байт, образ прошивки конвертера не больше " + std::to_string(limit) + " байт)";
    }

    // Read to the end, not just st_size bytes, but never past the limit: the
    // file may change while it is read.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (data.size() > limit)
                return "Файл прошивки слишком велик: " + shown;
            data.resize(std::min(limit + 1, data.size() + 4096));
        }
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return "Не удалось прочитать файл прошивки " + shown + ": " + SystemErrorText(errno);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit)
        return "Файл прошивки слишком велик: " + shown;
    data.resize(got);
    image.swap(data);
    return {};
}
