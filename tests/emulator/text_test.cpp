// The converter's texts and its Telnet reading, checked against byte examples.
#include <gtest/gtest.h>

#include <string>

#include "emu/ConverterServer.h"
#include "emu/IdentText.h"
#include "emu/Telnet.h"

namespace emu {
namespace {

// Bytes as a string, embedded zero bytes included, so mismatches print as text.
std::string Text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(IdentText, RequestBytes)
{
    // The speed switch is "r\r" and the tilde "~\r"; all three requests end with CR.
    EXPECT_EQ(kIdentRequest, (std::vector<uint8_t>{0xD0, 0x98, 0x0D, 0x69, 0x0D}));
    EXPECT_EQ(kSpeedSwitch, (std::vector<uint8_t>{0x72, 0x0D}));
    EXPECT_EQ(kTilde, (std::vector<uint8_t>{0x7E, 0x0D}));
    EXPECT_EQ(kUdpProbe.size(), 12u);
    // Eleven visible characters and a trailing zero byte; the length argument keeps that zero in
    // the expected string.
    EXPECT_EQ(Text(kUdpProbe), std::string("SEEK K620IP", 12));
}

TEST(IdentText, RepliesInEachForm)
{
    ConverterConfig c;
    c.model = kModelIp;
    c.serial = 1234;
    // 0x020F0700 reads byte by byte as 2, 15, 7 and 0, printed as "2.15.7" with the zero last part
    // left out.
    c.version = 0x020F0700;
    c.buildTime = "Mar 14 2023 10:05:00";
    struct Case
    {
        IdentForm form;
        CvtMode mode;
        std::string expected;
    } cases[] = {
        {IdentForm::Plain, CvtMode::Advanced,
         "K620-IP converter S/N:1234\r\nVersion 2.15.7, build Mar 14 2023 10:05:00\r\nCurrent mode Advanced\r\n"},
        {IdentForm::Prefixed, CvtMode::Normal,
         "\x02HJK620-IP converter S/N:1234\r\nVersion 2.15.7, build Mar 14 2023 10:05:00\r\nCurrent mode Normal\r\n"},
        // Mode number 1 is Advanced; the model line is the one of the second S/N.
        {IdentForm::Comma, CvtMode::Advanced,
         "S/N:1234,Mode:1,1F2E\r\nK620-IP S/N:1234\r\nVersion 2.15.7, build Mar 14 2023 10:05:00\r\n"
         "Current mode Advanced\r\n"},
    };
    // One config serves all forms; only identForm changes, while the mode word follows each case's
    // mode.
    for (const Case& k : cases)
    {
        c.identForm = k.form;
        EXPECT_EQ(Text(BuildIdentReply(c, k.mode)), k.expected);
    }
}

TEST(IdentText, ModelLinesAndModeWords)
{
    // Every model that answers names itself with the text the host maps back
    // to that model; the ones that do not answer give nothing.
    const char* lines[] = {"",
                           "",
                           "",
                           "",
                           "K620-Tolva",
                           "K620-IP",
                           "K620-WEB",
                           "Q4T-WEB",
                           "Corvix-II WiFi",
                           "Corvix-VI WiFi",
                           "Q4T-WEB_BT",
                           "Q-4T WiFi",
                           "Corvix-II EH WEB",
                           "Corvix-VI EH WEB",
                           "Q-4T WEB mini",
                           "Corvix VI NFC WiFi"};
    ConverterConfig c;
    // Models 0 to 3 have no model line and give an empty reply; from 4 on every model answers.
    for (int model = 0; model < 16; ++model)
    {
        EXPECT_EQ(ModelLineText(model), lines[model]) << model;
        c.model = model;
        EXPECT_EQ(BuildIdentReply(c, CvtMode::Normal).empty(), model < 4) << model;
    }
    EXPECT_STREQ(ModeWord(CvtMode::Test), "Test");
    EXPECT_STREQ(ModeWord(CvtMode::Accept), "Accept");
    // The reply is complete for the host only with a CR at least twelve
    // characters after the start of "Current mode".
    std::string reply = Text(BuildIdentReply(c, CvtMode::Test));
    size_t at = reply.find("Current mode");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(reply.find('\r', at + 12), std::string::npos);
}

TEST(IdentText, Versions)
{
    EXPECT_EQ(VersionText(0x01020000), "1.2");
    EXPECT_EQ(VersionText(0x01020300), "1.2.3");
    EXPECT_EQ(VersionText(0x01020004), "1.2.0.4");
    EXPECT_EQ(VersionText(0x01020304), "1.2.3.4");
}

TEST(UdpReply, TextAndTokens)
{
    ConverterConfig c;
    c.model = kModelQ4tWeb;
    c.serial = 777;
    c.version = 0x01020300;
    // The arguments are port and address for L1, then for L2; a zero port leaves that link's
    // tokens out. The 52 is the text's own length, and the reply ends with a zero byte.
    EXPECT_EQ(Text(BuildUdpReply(c, 25000, "0.0.0.0", 0, "")),
              std::string("Q4T-WEB-SW:1.2.3 SN777 L1_Port:25000 L1_Conn:0.0.0.0", 52) + '\0');
    c.udpLock = 1;
    // With udpLock set, a Lock token follows.
    EXPECT_EQ(Text(BuildUdpReply(c, 0, "", 25001, "10.0.0.9")),
              std::string("Q4T-WEB-SW:1.2.3 SN777 L2_Port:25001 L2_Conn:10.0.0.9 Lock:1") + '\0');
    EXPECT_EQ(UdpModelToken(kModelIp), "K620IP-ALL");
    EXPECT_EQ(UdpModelToken(kModelCorvix6NfcWiFi), "C_VI_NFC_WF");
    // A model without a UDP token gives an empty string.
    EXPECT_EQ(UdpModelToken(kModelUsbTolva), "");
}

TEST(Telnet, SpeedCommandBytes)
{
    using V = std::vector<uint8_t>;
    // Baud rates go as four big-endian bytes inside the sub-negotiation: 230400 is 0x00038400 and
    // 57600 is 0x0000E100.
    EXPECT_EQ(EncodeBaudCommand(kSetBaudrate, 230400), (V{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x03, 0x84, 0x00, 0xFF, 0xF0}));
    EXPECT_EQ(EncodeBaudCommand(kSetBaudrate, 57600), (V{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0xE1, 0x00, 0xFF, 0xF0}));
    // 255 is 0x000000FF; its 0xFF is sent twice so it is not read as a command byte, making the
    // frame 11 bytes.
    EXPECT_EQ(EncodeBaudCommand(kSetBaudrate, 255),
              (V{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xF0}));
}

TEST(Telnet, DecodesDataCommandsAndSpeeds)
{
    using V = std::vector<uint8_t>;
    // Each case gives the bytes that pass as data, the baud rates seen and how many other commands
    // were counted; command bytes never reach data.
    struct Case
    {
        const char* name;
        V input;
        V data;
        std::vector<uint32_t> bauds;
        unsigned other;
    } cases[] = {
        {"doubled IAC is one data byte", {0x01, 0xFF, 0xFF, 0x02}, {0x01, 0xFF, 0x02}, {}, 0},
        {"speed 230400", {0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x03, 0x84, 0x00, 0xFF, 0xF0, 0xD0}, {0xD0}, {230400}, 0},
        {"speed with a doubled byte", {0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xF0}, {}, {255}, 0},
        {"other sub-negotiation", {0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0, 0x41}, {0x41}, {}, 1},
        {"two-byte command", {0x41, 0xFF, 0xF1, 0x42}, {0x41, 0x42}, {}, 1},
        {"option command", {0xFF, 0xFB, 0x01, 0x43}, {0x43}, {}, 1},
    };
    for (const Case& k : cases)
    {
        // Whole, and one byte per read: a command split across reads decodes the same.
        for (bool split : {false, true})
        {
            // A fresh decoder per run, since its state carries a command across calls.
            TelnetDecoder d;
            TelnetDecoder::Result r;
            if (split)
            {
                for (uint8_t b : k.input)
                    d.Decode(&b, 1, r);
            }
            else
            {
                d.Decode(k.input.data(), k.input.size(), r);
            }
            EXPECT_EQ(r.data, k.data) << k.name << (split ? " split" : "");
            EXPECT_EQ(r.bauds, k.bauds) << k.name;
            EXPECT_EQ(r.otherCommands, k.other) << k.name;
        }
    }
}

TEST(Telnet, OutputDoublesIac)
{
    const uint8_t data[] = {0x01, 0xFF, 0x02};
    std::vector<uint8_t> out;
    // The encoder's side of the first decode case: a data 0xFF is doubled.
    EncodeTelnetData(data, sizeof data, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x01, 0xFF, 0xFF, 0x02}));
}

TEST(Greeting, Parse)
{
    // rc is 1 for a full greeting, 0 for text that is still only its start, and -1 once it cannot
    // become one, as with a double space or a trailing character.
    struct Case
    {
        const char* text;
        int rc;
        int serial;
        uint32_t code;
    } cases[] = {
        {"CONN 04D2 00000000", 1, 1234, 0},
        {"CONN 12345 0000001F", 1, 0x12345, 0x1F},
        {"CONN 04D2 0000", 0, 0, 0},
        {"CON", 0, 0, 0},
        {"CONN 04D2", 0, 0, 0},
        {"HELLO", -1, 0, 0},
        {"CONN  04D2 00000000", -1, 0, 0},
        {"CONN 04D2 00000000X", -1, 0, 0},
    };
    for (const Case& k : cases)
    {
        int serial = 0;
        uint32_t code = 0;
        EXPECT_EQ(ParseGreeting(k.text, serial, code), k.rc) << k.text;
        // Serial and code are hex, so "04D2" gives 1234 and "12345" gives 0x12345; they are
        // checked only when parsing succeeded.
        if (k.rc == 1)
        {
            EXPECT_EQ(serial, k.serial) << k.text;
            EXPECT_EQ(code, k.code) << k.text;
        }
    }
}

}  // namespace
}  // namespace emu
