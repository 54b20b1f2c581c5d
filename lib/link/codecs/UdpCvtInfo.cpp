/*
 * Reads the text a converter sends back to the UDP probe. The token before "-SW:" picks a model
 * from a fixed table, the version runs to the next space, and the serial number follows "SN".
 * Space-separated key:value items after it set the ports, connection texts and lock state. Numbers
 * go through a saturating strtol.
 */
#include "link/codecs/UdpCvtInfo.h"

#include <climits>
#include <cstdlib>

#include "core/Utils.h"

namespace {
struct SModelToken
{
    const char* token;
    bvt_converter_model model;
};

// Several tokens share one model: the three K620IP variants all give 5.
constexpr SModelToken kUdpModelTokens[] = {
    {"K620IP-ALL", 5},   {"K620IP-VCP", 5},   {"K620IP-WEB", 5},   {"K620-WEB", 6}, {"Q4T-WEB", 7},
    {"C_II_WF", 8},      {"C_VI_WF", 9},      {"Q4T-WEB_BT", 10},  {"Q4T_WF", 11},  {"C_II_EH_WEB", 12},
    {"C_VI_EH_WEB", 13}, {"Q4TWEB_MINI", 14}, {"C_VI_NFC_WF", 15},
};

// atoi without its undefined overflow: optional sign, leading digits, 0 when
// there are none; values beyond int saturate. A reply is outside input.
int SafeAtoi(const std::string& text)
{
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}
}  // namespace

bvt_converter_model UdpModelFromToken(const std::string& token)
{
    for (const SModelToken& m : kUdpModelTokens)
        if (token == m.token)
            return m.model;
    return 0;
}

bool ParseUdpCvtInfo(const char* text, bvt_converter_model& model, int& serial, uint32_t& version, uint16_t& port1,
                     uint16_t& port2, std::string& conn1, std::string& conn2, bvt_lock_state& lock)
{
    const std::string s(text);
    const size_t sw = s.find("-SW:");
    if (sw == std::string::npos)
        return false;

    const size_t verBegin = sw + 4;
    size_t verEnd = s.find(' ', verBegin);
    if (verEnd == std::string::npos)
        verEnd = s.size();
    // "SN" is searched only after the version ends, so an "SN" inside the model token or the
    // version is not taken.
    const size_t sn = s.find("SN", verEnd);
    if (sn == std::string::npos)
        return false;

    model = UdpModelFromToken(s.substr(0, sw));
    uint32_t v = 0;
    const std::string verText = s.substr(verBegin, verEnd - verBegin);
    // When TryStrToVersion reports failure, version becomes 0 but the reply still counts.
    if (!TryStrToVersion(verText.c_str(), &v, nullptr))
        v = 0;
    version = v;

    const size_t snBegin = sn + 2;
    size_t snEnd = s.find(' ', snBegin);
    if (snEnd == std::string::npos)
        snEnd = s.size();
    serial = SafeAtoi(s.substr(snBegin, snEnd - snBegin));

    // These outputs are reset only once the text is known to be a reply. A false return leaves
    // every output untouched.
    port1 = port2 = 0;
    conn1.clear();
    conn2.clear();
    lock = BVT_LOCK_UNKNOWN;
    if (snEnd >= s.size())
        return true;

    size_t pos = snEnd + 1;
    // pos can reach s.size() + 1 past the last item, which ends the loop. Doubled or trailing
    // spaces give empty items, which have no colon and are skipped.
    while (pos <= s.size())
    {
        size_t end = s.find(' ', pos);
        if (end == std::string::npos)
            end = s.size();
        const std::string item = s.substr(pos, end - pos);
        pos = end + 1;
        const size_t colon = item.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = item.substr(0, colon);
        const std::string value = item.substr(colon + 1);
        if (key == "L1_Port")
            port1 = static_cast<uint16_t>(SafeAtoi(value));
        else if (key == "L2_Port")
            port2 = static_cast<uint16_t>(SafeAtoi(value));
        else if (key == "L1_Conn")
            conn1 = value;
        else if (key == "L2_Conn")
            conn2 = value;
        else if (key == "Lock")
        {
            // Text without leading digits reads as 0: not locked.
            const int n = SafeAtoi(value);
            // A value other than 0 or 1, such as "Lock:2", leaves lock unknown. A later Lock item
            // overrides an earlier one.
            if (n == 1)
                lock = BVT_LOCK_LOCKED;
            else if (n == 0)
                lock = BVT_LOCK_UNLOCKED;
        }
    }
    return true;
}
