// The program's own text parsers on any bytes: the settings file, the
// converter options file and the key editor's number entries. Whatever they
// read stays in the ranges the program relies on, what they write reads back
// the same, and every warning can be shown as it is (valid UTF-8).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "AppSettings.h"
#include "AppUtils.h"
#include "ConverterSettings.h"
#include "FuzzCheck.h"
#include "KeyEditText.h"

namespace {

bool SameSettings(const CAppSetings& a, const CAppSetings& b)
{
    return a.m_DebugLog == b.m_DebugLog && a.m_ClearLogAtStartup == b.m_ClearLogAtStartup &&
           a.m_LogLevel == b.m_LogLevel && a.m_ConverterTypes == b.m_ConverterTypes &&
           a.m_ShowUnidentified == b.m_ShowUnidentified && a.m_EditFormat == b.m_EditFormat &&
           a.m_EditFormat2 == b.m_EditFormat2;
}

void Settings(std::string_view text)
{
    CAppSetings s;
    std::string warning;
    const bool whole = s.FromText(text, &warning);
    FUZZ_CHECK(whole == warning.empty());
    FUZZ_CHECK(ToValidUtf8(warning) == warning);
    FUZZ_CHECK(!s.m_Modified);
    FUZZ_CHECK(s.m_LogLevel >= BVT_LOG_NONE && s.m_LogLevel <= BVT_LOG_DEBUG);
    FUZZ_CHECK(s.m_EditFormat >= EDIT_KEY_FORMAT_DALLAS && s.m_EditFormat <= EDIT_KEY_FORMAT_KEYB_CODE);
    FUZZ_CHECK(s.m_EditFormat2 >= EDIT_KEY_FORMAT_DALLAS && s.m_EditFormat2 <= EDIT_KEY_FORMAT_KEYB_CODE);
    CAppSetings again;
    again.m_DebugLog = !s.m_DebugLog;
    FUZZ_CHECK(again.FromText(s.ToText()));
    FUZZ_CHECK(SameSettings(again, s));
}

void ConverterOptions(std::string_view text)
{
    const bvt_converter_options before{7, 57600, 0, 0xFFFFFFFF, 3000, 3, 0, 69, 500, 1};
    bvt_converter_options options = before;
    std::string warning;
    const bool whole = ConverterOptionsFromText(text, options, &warning);
    FUZZ_CHECK(whole == warning.empty());
    FUZZ_CHECK(ToValidUtf8(warning) == warning);
    FUZZ_CHECK(options.model == before.model);
    FUZZ_CHECK(options.switch_to_normal == 0 || options.switch_to_normal == 1);
    FUZZ_CHECK(options.reassign == 0 || options.reassign == 1);
    for (const SConverterOptionRange& r : ConverterOptionRanges())
    {
        const std::uint32_t value = options.*r.field;
        FUZZ_CHECK((value >= r.min && value <= r.max) || (r.never && value == 0xFFFFFFFFu) || value == before.*r.field);
    }
    bvt_converter_options again{7, 9600, 1, 1000, 1000, 1, 1, 1, 100, 0};
    FUZZ_CHECK(ConverterOptionsFromText(ConverterOptionsToText(options), again, &warning));
    FUZZ_CHECK(std::memcmp(&again, &options, sizeof options) == 0);
}

bool SameBytes(const bvt_key_number& a, const bvt_key_number& b, int first, int count)
{
    return std::memcmp(a.bytes + first, b.bytes + first, static_cast<std::size_t>(count)) == 0;
}

void KeyTexts(const std::string& text)
{
    const bvt_key_number start{{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}};
    for (int f = EDIT_KEY_FORMAT_DALLAS; f <= EDIT_KEY_FORMAT_KEYB_CODE; ++f)
    {
        const auto format = static_cast<edit_key_format>(f);
        for (int part : {kKeyPartWhole, kKeyPartFirst, kKeyPartSecond})
        {
            const int first = part == kKeyPartSecond ? 3 : 0;
            const int count = part == kKeyPartWhole ? 6 : 3;
            bvt_key_number number = start;
            if (!TryEditTextToKeyNum(text, number, part, format))
            {
                // A text that does not read changes nothing.
                FUZZ_CHECK(SameBytes(number, start, 0, 8));
                continue;
            }
            // Only the part's bytes change, and what the entry then shows
            // reads back as the same bytes.
            FUZZ_CHECK(SameBytes(number, start, 0, first) &&
                       SameBytes(number, start, first + count, 8 - first - count));
            const std::string shown = KeyEditText(number, part, format);
            FUZZ_CHECK(ToValidUtf8(shown) == shown);
            bvt_key_number again{};
            FUZZ_CHECK(TryEditTextToKeyNum(shown, again, part, format));
            FUZZ_CHECK(SameBytes(again, number, first, count));
        }
    }
    // Both entries of a dual key at once, the first line and the rest.
    const std::size_t split = text.find('\n');
    const SKeyNumEntries entries{text.substr(0, split), split == std::string::npos ? "" : text.substr(split + 1)};
    for (bool dual : {false, true})
    {
        bvt_key_number number = start;
        const SKeyNumEntries shown = KeyNumEntries(number, dual, EDIT_KEY_FORMAT_EM_MARINE, EDIT_KEY_FORMAT_KEYB_CODE);
        const int bad =
            ReadKeyNumEntries(number, dual, entries, shown, EDIT_KEY_FORMAT_EM_MARINE, EDIT_KEY_FORMAT_KEYB_CODE);
        FUZZ_CHECK(bad >= -1 && bad <= 1);
        FUZZ_CHECK(SameBytes(number, start, 6, 2));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Settings(text);
    ConverterOptions(text);
    KeyTexts(text);
    return 0;
}
