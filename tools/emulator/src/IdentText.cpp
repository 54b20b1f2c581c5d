/*
 * Builds the text replies of an emulated converter: the multi-line identification answer and the
 * NUL-terminated UDP discovery answer, along with the request byte sequences they respond to.
 * Model numbers index two name tables, VersionText renders a packed version word, and ModeWord
 * names the current mode.
 */
#include "emu/IdentText.h"

#include <cstdio>

namespace emu {

const std::vector<uint8_t> kIdentRequest{0xD0, 0x98, 0x0D, 0x69, 0x0D};
const std::vector<uint8_t> kSpeedSwitch{'r', '\r'};
const std::vector<uint8_t> kTilde{'~', '\r'};
// Ends in a zero byte, like the terminator BuildUdpReply appends to its answer.
const std::vector<uint8_t> kUdpProbe{'S', 'E', 'E', 'K', ' ', 'K', '6', '2', '0', 'I', 'P', 0};

namespace {

// Indexed by model number, 4 to 15.
const char* const kModelLines[] = {
    "K620-Tolva", "K620-IP",   "K620-WEB",         "Q4T-WEB",          "Corvix-II WiFi", "Corvix-VI WiFi",
    "Q4T-WEB_BT", "Q-4T WiFi", "Corvix-II EH WEB", "Corvix-VI EH WEB", "Q-4T WEB mini",  "Corvix VI NFC WiFi",
};

// Indexed by model number, 5 to 15.
const char* const kUdpTokens[] = {
    "K620IP-ALL", "K620-WEB",    "Q4T-WEB",     "C_II_WF",     "C_VI_WF",     "Q4T-WEB_BT",
    "Q4T_WF",     "C_II_EH_WEB", "C_VI_EH_WEB", "Q4TWEB_MINI", "C_VI_NFC_WF",
};

}  // namespace

std::string ModelLineText(int model)
{
    // Returns an empty string outside the table's model range, which BuildIdentReply treats as no
    // reply at all.
    if (model < kModelUsbTolva || model > kModelCorvix6NfcWiFi)
        return {};
    return kModelLines[model - kModelUsbTolva];
}

std::string UdpModelToken(int model)
{
    // The UDP table has no entry for the first model, so its range starts at kModelIp.
    if (model < kModelIp || model > kModelCorvix6NfcWiFi)
        return {};
    return kUdpTokens[model - kModelIp];
}

std::string VersionText(uint32_t version)
{
    std::string text = std::to_string(version >> 24) + "." + std::to_string((version >> 16) & 0xFF);
    if (version & 0xFFFF)
    {
        text += "." + std::to_string((version >> 8) & 0xFF);
        if (version & 0xFF)
            text += "." + std::to_string(version & 0xFF);
    }
    return text;
}

const char* ModeWord(CvtMode mode)
{
    switch (mode)
    {
    case CvtMode::Normal: return "Normal";
    case CvtMode::Advanced: return "Advanced";
    case CvtMode::Test: return "Test";
    case CvtMode::Accept: return "Accept";
    }
    // Reached only for a value outside the named enumerators.
    return "Normal";
}

std::vector<uint8_t> BuildIdentReply(const ConverterConfig& config, CvtMode mode)
{
    const std::string model = ModelLineText(config.model);
    if (model.empty())
        return {};
    const std::string serial = std::to_string(config.serial);
    std::string text;
    if (config.identForm == IdentForm::Comma)
    {
        char head[64];
        // The comma form reports the mode as its enum value minus one and longInfo in uppercase
        // hex, ahead of the model line.
        std::snprintf(head, sizeof head, "S/N:%s,Mode:%d,%llX\r\n", serial.c_str(), static_cast<int>(mode) - 1,
                      static_cast<unsigned long long>(config.longInfo));
        text = head;
        text += model + " S/N:" + serial + "\r\n";
    }
    else
    {
        // The prefixed form puts a fixed three-byte head before the model line; the plain form has
        // none.
        if (config.identForm == IdentForm::Prefixed)
            text = "\x02\x48\x4A";
        text += model + " converter S/N:" + serial + "\r\n";
    }
    text += "Version " + VersionText(config.version) + ", build " + config.buildTime + "\r\n";
    text += std::string("Current mode ") + ModeWord(mode) + "\r\n";
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> BuildUdpReply(const ConverterConfig& config, uint16_t port1, const std::string& conn1,
                                   uint16_t port2, const std::string& conn2)
{
    // A configured token overrides the one derived from the model.
    std::string token = config.udpToken.empty() ? UdpModelToken(config.model) : config.udpToken;
    std::string text = token + "-SW:" + VersionText(config.version) + " SN" + std::to_string(config.serial);
    // A zero port leaves out that line's section, and a negative udpLock leaves out the lock
    // field.
    if (port1 != 0)
        text += " L1_Port:" + std::to_string(port1) + " L1_Conn:" + conn1;
    if (port2 != 0)
        text += " L2_Port:" + std::to_string(port2) + " L2_Conn:" + conn2;
    if (config.udpLock >= 0)
        text += " Lock:" + std::to_string(config.udpLock);
    std::vector<uint8_t> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

}  // namespace emu
