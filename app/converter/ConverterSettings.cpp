/*
 * Turns one converter's options into a single TAB-separated line and back, and names the
 * per-serial-number file that keeps it. The reader walks a fixed field table whose numeric entries
 * point into ConverterOptionRanges. It parses each token by its form, checks numbers against their
 * range, and writes into a copy. The copy replaces the caller's options only when no token is
 * malformed. The table's order must match the order ConverterOptionsToText writes, since fields
 * are matched by position alone.
 */
#include "ConverterSettings.h"

#include "AppUtils.h"
#include "TextFields.h"

#include <optional>

std::string ConverterSettingsPath(const std::string& executablePath, std::int32_t serialNumber)
{
    return ProgramFilePath(executablePath, "converter_" + std::to_string(serialNumber) + ".txt", EUserFolder::Config);
}

std::string ConverterOptionsToText(const bvt_converter_options& o)
{
    // The cast makes 0xFFFFFFFF come out as "-1". The reader's Signed form casts it back, so
    // "never" survives a round trip as the same bit pattern.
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
    // The last field gets no TAB after it, so the line has nine fields and eight separators.
    text += BoolText(o.reassign != 0);
    return text;
}

const std::vector<SConverterOptionRange>& ConverterOptionRanges()
{
    // The library takes any value; these are what a user could mean. Below
    // 100 ms a scan or reconnect period keeps the line busy without a pause
    // (0 floods it), a poll time-out of 0 or "never" makes address polling
    // useless or endless, and no controller has an address above 254.
    constexpr std::uint32_t kDay = 24u * 60u * 60u * 1000u;
    // Built once, on the first call. kFields in ConverterOptionsFromText takes entries by index
    // (r[0] to r[6]), so reordering or inserting here changes which option each file field is
    // checked against. kDay is 86,400,000 ms.
    static const std::vector<SConverterOptionRange> kRanges = {
        {"скорость", &bvt_converter_options::baud_rate, 300, 4000000, false},
        {"период переподключения", &bvt_converter_options::reconnect_period, 100, kDay, true},
        {"период поиска контроллеров", &bvt_converter_options::scan_period, 100, kDay, true},
        {"типы устройств", &bvt_converter_options::scan_types, 0, 3, false},
        {"способ сканирования", &bvt_converter_options::scan_method, 0, 2, false},
        {"последний адрес опроса", &bvt_converter_options::poll_last_address, 0, 254, false},
        {"время ожидания ответа при опросе", &bvt_converter_options::poll_timeout, 20, 10000, false},
    };
    return kRanges;
}

bool ConverterOptionsFromText(std::string_view text, bvt_converter_options& options, std::string* warning)
{
    enum class EForm
    {
        Unsigned,
        Flag,
        Signed,
        Hex
    };
    // A number with its range, or a flag with its name.
    struct SField
    {
        EForm form;
        const SConverterOptionRange* range;
        bvt_bool bvt_converter_options::*flag;
        const char* flagName;
    };
    const auto& r = ConverterOptionRanges();
    // One entry per written field, in the same order: speed, switch flag, then r[1] to r[6] for
    // the numeric fields, and the reassign flag last.
    const SField kFields[] = {
        {EForm::Unsigned, &r[0], nullptr, nullptr},
        {EForm::Flag, nullptr, &bvt_converter_options::switch_to_normal, "переключать в режим Normal"},
        {EForm::Signed, &r[1], nullptr, nullptr},
        {EForm::Signed, &r[2], nullptr, nullptr},
        {EForm::Hex, &r[3], nullptr, nullptr},
        {EForm::Unsigned, &r[4], nullptr, nullptr},
        {EForm::Unsigned, &r[5], nullptr, nullptr},
        {EForm::Signed, &r[6], nullptr, nullptr},
        {EForm::Flag, nullptr, &bvt_converter_options::reassign, "переназначать адреса 0 и 1"},
    };

    // Read into a copy: a damaged file must not leave half of it, or zeros,
    // in the converter's options.
    bvt_converter_options read = options;
    std::string outOfRange;
    CFieldReader reader(text);
    for (const SField& f : kFields)
    {
        const std::string_view token = reader.Next();
        // An empty token, whether from the text's end or an empty field, stops the loop. The
        // fields after it keep the values they had, and what was read before it is still applied.
        if (token.empty())
            break;
        std::optional<std::uint32_t> value;
        switch (f.form)
        {
        case EForm::Unsigned: value = ParseUnsigned(token, 10); break;
        case EForm::Hex: value = ParseUnsigned(token, 16); break;
        case EForm::Signed:
            // "-1" parses to -1 and is stored as 0xFFFFFFFF. That value passes the range check
            // only where the range has never set.
            if (const auto v = ParseSigned(token))
                value = static_cast<std::uint32_t>(*v);
            break;
        case EForm::Flag:
            if (const auto v = ParseBool(token))
                value = *v ? 1u : 0u;
            break;
        }
        const char* name = f.range ? f.range->name : f.flagName;
        if (!value)
        {
            if (warning)
            {
                *warning = std::string("неверное поле «") + name + "»: \"" + ToValidUtf8(token.substr(0, 32)) +
                           "\"; настройки конвертера оставлены как были";
            }
            // This returns before options = read, so a malformed field leaves the caller's options
            // untouched, even for fields read before it.
            return false;
        }
        if (!f.range)
        {
            read.*f.flag = static_cast<bvt_bool>(*value);
            continue;
        }
        const SConverterOptionRange& range = *f.range;
        // A scan period of "50" is below the minimum of 100, so it is listed and the old value
        // stays. A reconnect period of "-1" becomes 0xFFFFFFFF and is taken, because never is true
        // for that range. A speed of 4294967295 is over 4,000,000 and has no never, so it is
        // rejected.
        if ((*value < range.min || *value > range.max) && !(range.never && *value == 0xFFFFFFFFu))
        {
            outOfRange += outOfRange.empty() ? "" : ", ";
            outOfRange += std::string("«") + range.name + "» (" + ToValidUtf8(token.substr(0, 32)) + ")";
            continue;
        }
        read.*range.field = *value;
    }
    // Out-of-range fields do not block the rest: the in-range values are committed before the
    // warning is built.
    options = read;
    if (outOfRange.empty())
        return true;
    if (warning)
        *warning = "значения вне допустимых пределов оставлены как были: " + outOfRange;
    // The result is false here even though options may have changed in other fields.
    return false;
}
