/*
 * Finds and parses the converter's text information reply. Cvt_DropJunkBeforeInfo trims the binary
 * bytes ahead of the text in the input buffer. Cvt_InfoRespEnd reports the reply complete once a
 * CR follows "Current mode". Cvt_ParseInfo then reads the model, serial number, version, build
 * time, mode and an optional hex value from the text. It accepts either the plain layout or a
 * comma form that puts the mode and hex value after the first "S/N:". The helpers in the anonymous
 * namespace read numbers, match model names and map mode words.
 */
#include "link/codecs/CvtInfo.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/Utils.h"
#include "link/codecs/ByteVector.h"

namespace {

// Model line texts, matched in this order; the first name the line begins wins.
struct SModelName
{
    const char* name;
    bvt_converter_model model;
};
// A model matches when the line text, without its suffix, is a prefix of the name. Order therefore
// settles short or cut lines: "Q4T-WEB" takes the Q4T-WEB entry before "Q4T-WEB_BT", and "K620"
// takes K620-Tolva.
constexpr SModelName kCvtInfoModels[] = {
    {"K620-Tolva", BVT_CVT_MODEL_K620_TOLVA},
    {"K620-IP", BVT_CVT_MODEL_K620_IP},
    {"K620-WEB", BVT_CVT_MODEL_K620_WEB},
    {"Q4T-WEB", BVT_CVT_MODEL_Q4T_WEB},
    {"Corvix-II WiFi", BVT_CVT_MODEL_CORVIX_II_WIFI},
    {"Corvix-VI WiFi", BVT_CVT_MODEL_CORVIX_VI_WIFI},
    {"Q4T-WEB_BT", BVT_CVT_MODEL_Q4T_WEB_BT},
    {"Q-4T WiFi", BVT_CVT_MODEL_Q4T_WIFI},
    {"Corvix-II EH WEB", BVT_CVT_MODEL_CORVIX_II_EH_WEB},
    {"Corvix-VI EH WEB", BVT_CVT_MODEL_CORVIX_VI_EH_WEB},
    {"Q-4T WEB mini", BVT_CVT_MODEL_Q4T_WEB_MINI},
    {"Corvix VI NFC WiFi", BVT_CVT_MODEL_CORVIX_VI_NFC_WIFI},
};

constexpr char kModelSuffix[] = " converter";
// sizeof counts the terminating NUL, hence the - 1.
constexpr size_t kModelSuffixLen = sizeof(kModelSuffix) - 1;
constexpr char kCurrentMode[] = "Current mode";
constexpr size_t kCurrentModeLen = sizeof(kCurrentMode) - 1;

// A decimal int at `p` (leading blanks and a sign allowed). True when digits
// were read and the value fits; `end` is then after the digits.
bool ReadInt(const char* p, int& value, const char*& end)
{
    // errno is cleared so that an ERANGE seen below comes from this call.
    errno = 0;
    char* e = nullptr;
    const long long v = std::strtoll(p, &e, 10);
    if (e == p)
        return false;
    // end is set even when the value is out of range, so a caller can still step past the digits.
    end = e;
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;  // digits, but no usable number
    value = static_cast<int>(v);
    return true;
}

bvt_converter_model ModelFromLine(const char* begin, const char* end)
{
    // Skips a 02 'H' 'J' lead-in before the model text.
    if (end - begin >= 3 && begin[0] == '\x02' && begin[1] == 'H' && begin[2] == 'J')
        begin += 3;
    if (end <= begin)
        return BVT_CVT_MODEL_UNKNOWN;
    size_t length = static_cast<size_t>(end - begin);
    // The " converter" suffix is dropped only when text remains before it.
    if (length > kModelSuffixLen && std::memcmp(end - kModelSuffixLen, kModelSuffix, kModelSuffixLen) == 0)
        length -= kModelSuffixLen;
    for (const SModelName& m : kCvtInfoModels)
    {
        // Example: "Q4T-WEB_BT converter" becomes the 10 characters "Q4T-WEB_BT". "Q4T-WEB" is too
        // short to hold them, so the Q4T-WEB_BT entry wins.
        if (std::strlen(m.name) >= length && std::memcmp(m.name, begin, length) == 0)
            return m.model;
    }
    return BVT_CVT_MODEL_UNKNOWN;
}

const char* SkipToLetter(const char* p)
{
    while (*p != '\0' && !std::isalpha(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

bvt_converter_mode ModeFromWord(const char* p)
{
    const char* e = p;
    while (std::isalpha(static_cast<unsigned char>(*e)))
        ++e;
    const std::string_view word(p, static_cast<size_t>(e - p));
    if (word == "Normal")
        return BVT_CVT_MODE_NORMAL;
    if (word == "Advanced")
        return BVT_CVT_MODE_ADVANCED;
    if (word == "Test")
        return BVT_CVT_MODE_TEST;
    if (word.starts_with("Acce"))
        return BVT_CVT_MODE_ACCEPT;
    return BVT_CVT_MODE_UNKNOWN;
}

}  // namespace

void Cvt_DropJunkBeforeInfo(std::vector<uint8_t>& input)
{
    auto textByte = [](uint8_t b) {
        return (b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n' || b == '\t' || b == 0x02;
    };
    // Without "Current mode" the whole buffer is searched.
    const size_t mode = Pos(input, kCurrentMode);
    const size_t end = mode == std::string::npos ? input.size() : mode;
    size_t from = 0;
    // Walks back from end to the last non-text byte; the text run starts just after it, or at 0 if
    // there is none.
    for (size_t i = end; i > 0; --i)
    {
        if (!textByte(input[i - 1]))
        {
            from = i;
            break;
        }
    }
    // A reply in Normal framing starts with its lead-in.
    for (size_t i = end; i > from; --i)
    {
        if (input[i - 1] == 0x02)
        {
            from = i - 1;
            break;
        }
    }
    // With no "Current mode" yet, at most kMaxCvtInfoSize trailing bytes are kept.
    if (mode == std::string::npos && input.size() - from > kMaxCvtInfoSize)
        from = input.size() - kMaxCvtInfoSize;
    RemoveLeft(input, from);
}

bool Cvt_CheckGetInfoResp(const std::vector<uint8_t>& input)
{
    return Cvt_InfoRespEnd(input) != 0;
}

size_t Cvt_InfoRespEnd(const std::vector<uint8_t>& input)
{
    const size_t start = Pos(input, kCurrentMode);
    if (start == std::string::npos)
        return 0;
    // A result of 0 means incomplete. A found CR gives at least 1, which is why
    // Cvt_CheckGetInfoResp tests for nonzero.
    const size_t cr = Pos(input, static_cast<uint8_t>('\r'), start + kCurrentModeLen);
    return cr == std::string::npos ? 0 : cr + 1;
}

bool Cvt_ParseInfo(const char* text, bvt_converter_model& model, int& serialNumber, uint32_t& version, long& buildTime,
                   bvt_converter_mode& mode, long& longInfo)
{
    // Every output is reset first, so a false return leaves these defaults.
    model = BVT_CVT_MODEL_UNKNOWN;
    serialNumber = -1;
    version = 0;
    buildTime = 0;
    mode = BVT_CVT_MODE_UNKNOWN;
    longInfo = -1;
    if (text == nullptr)
        return false;

    const char* sn = std::strstr(text, "S/N:");
    if (sn == nullptr)
        return false;
    const char* pos = sn + 4;
    int number = 0;
    const char* end = nullptr;
    if (ReadInt(pos, number, end))
        serialNumber = number;
    if (end != nullptr)
        pos = end;

    // Comma form: "S/N:<sn>,Mode:<n>,<hex>" and the model on the line of the
    // next "S/N:".
    if (*pos == ',')
    {
        if (const char* m = std::strstr(pos, "Mode:"))
        {
            const char* after = nullptr;
            int n = 0;
            // Mode n from 0 to 3 is stored as enum value n + 1. Example: "S/N:1234,Mode:1,1F"
            // gives serial 1234, mode value 2 and longInfo 31.
            if (ReadInt(m + 5, n, after) && n >= 0 && n <= 3)
                mode = static_cast<bvt_converter_mode>(n + 1);
            if (after != nullptr && *after == ',')
            {
                errno = 0;
                char* hexEnd = nullptr;
                const unsigned long long v = std::strtoull(after + 1, &hexEnd, 16);
                if (hexEnd != after + 1)
                {
                    // Too many digits reads as "absent", never as a clipped value.
                    longInfo = errno == ERANGE ? -1 : static_cast<long>(v);
                    pos = hexEnd;
                }
            }
        }
        // The comma form needs a second "S/N:" for the model line; otherwise it fails, although
        // the mode and longInfo may already be set.
        sn = std::strstr(pos, "S/N:");
        if (sn == nullptr)
            return false;
    }

    const char* lineStart = sn;
    while (lineStart > text && lineStart[-1] != '\n')
        --lineStart;
    // The character right before "S/N:" (a blank) is not part of the model.
    model = ModelFromLine(lineStart, sn > lineStart ? sn - 1 : lineStart);

    pos = sn + 4;
    // The serial is read again only if the first read failed, now after the "S/N:" on the model
    // line.
    if (serialNumber == -1)
    {
        end = nullptr;
        if (ReadInt(pos, number, end))
            serialNumber = number;
    }

    if (const char* v = std::strstr(pos, "Version "))
    {
        char* versionEnd = const_cast<char*>(v + 8);
        TryStrToVersion(v + 8, &version, &versionEnd);
        // Later searches start after the version, so "build " inside earlier text is not taken.
        pos = versionEnd;
    }

    if (const char* b = std::strstr(pos, "build "))
    {
        // The timestamp starts at the first letter after "build ".
        const char* stamp = SkipToLetter(b + 6);
        if (*stamp != '\0')
            ParseVCppTimeStamp(stamp, &buildTime);
        pos = stamp;
    }

    // A mode already set by the comma form takes precedence over the text.
    if (mode == BVT_CVT_MODE_UNKNOWN)
    {
        if (const char* c = std::strstr(pos, "Current mode "))
            mode = ModeFromWord(SkipToLetter(c + kCurrentModeLen + 1));
    }
    return true;
}
