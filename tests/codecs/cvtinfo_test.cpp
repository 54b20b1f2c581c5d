// Converter identification replies, the byte-vector helpers they are read
// with, and the controller identifier.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "link/codecs/ByteVector.h"
#include "link/codecs/CtrId.h"
#include "link/codecs/CvtInfo.h"
#include "TestSupport.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s)
{
    return {s.begin(), s.end()};
}

struct SParsed
{
    bool ok = false;
    bvt_converter_model model = -99;
    int sn = -99;
    uint32_t version = 99;
    long build = 99;
    bvt_converter_mode mode = -99;
    long longInfo = 99;
};

SParsed Parse(const std::string& text)
{
    SParsed p;
    p.ok = Cvt_ParseInfo(text.c_str(), p.model, p.sn, p.version, p.build, p.mode, p.longInfo);
    return p;
}

// A reply as a converter in Normal framing sends it: the 02 48 4A lead-in,
// the model line with the serial number, version and build, and the mode.
std::string Reply(const std::string& modelLine, const std::string& modeWord = "Normal")
{
    return "\x02HJ" + modelLine +
           " S/N:1234\r\nVersion 2.15.7 build Mar 14 2023 10:05:00\r\n"
           "Current mode " +
           modeWord + "\r\n";
}

TEST(CvtInfo, EveryModelLine)
{
    struct Case
    {
        const char* line;
        bvt_converter_model model;
    };
    const Case cases[] = {
        {"K620-Tolva", 4},
        {"K620-IP", 5},
        {"K620-WEB", 6},
        {"Q4T-WEB", 7},
        {"Corvix-II WiFi", 8},
        {"Corvix-VI WiFi", 9},
        {"Q4T-WEB_BT", 10},
        {"Q-4T WiFi", 11},
        {"Corvix-II EH WEB", 12},
        {"Corvix-VI EH WEB", 13},
        {"Q-4T WEB mini", 14},
        {"Corvix VI NFC WiFi", 15},
        // A short line is the first name it begins.
        {"K620", 4},
        {"Q4T", 7},
        {"Corvix-", 8},
        // Unknown or too long for every name: model left to the caller.
        {"K620-Tolva2", 0},
        {"Unknown box", 0},
        {"k620-ip", 0},
        {"", 0},
    };
    for (const Case& c : cases)
    {
        for (const std::string suffix : {"", " converter"})
        {
            const std::string line = std::string(c.line) + suffix;
            SCOPED_TRACE(line);
            const SParsed p = Parse(Reply(line));
            ASSERT_TRUE(p.ok);
            EXPECT_EQ(p.model, c.model);
            EXPECT_EQ(p.sn, 1234);
            EXPECT_EQ(p.version, 0x020F0700u);
            EXPECT_EQ(p.build, LocalTime(2023, 3, 14, 10, 5, 0));
            EXPECT_EQ(p.mode, BVT_CVT_MODE_NORMAL);
            EXPECT_EQ(p.longInfo, -1);
        }
    }
}

TEST(CvtInfo, ModeWords)
{
    struct Case
    {
        const char* word;
        bvt_converter_mode mode;
    };
    const Case cases[] = {
        {"Normal", 1}, {"Advanced", 2}, {"Test", 3},     {"Accept", 4}, {"Accepting", 4}, {"Acce", 4},
        {"Acc", 0},    {"normal", 0},   {"Normally", 0}, {"Sleep", 0},  {"", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.word);
        const SParsed p = Parse(Reply("K620-IP converter", c.word));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.model, BVT_CVT_MODEL_K620_IP);
        EXPECT_EQ(p.mode, c.mode);
    }
    // The mode word is found after any non-letters.
    EXPECT_EQ(Parse("S/N:5 Current mode : \t>Advanced\r").mode, BVT_CVT_MODE_ADVANCED);
}

TEST(CvtInfo, CommaForm)
{
    const std::string head = "S/N:77,Mode:1,1F2E\r\nQ4T-WEB S/N:77\r\n"
                             "Version 1.2 build Jan 2 2020 3:04:05\r\n";
    SParsed p = Parse(head + "Current mode Test\r\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.model, BVT_CVT_MODEL_Q4T_WEB);
    EXPECT_EQ(p.sn, 77);
    EXPECT_EQ(p.mode, BVT_CVT_MODE_ADVANCED);  // "Current mode" not consulted
    EXPECT_EQ(p.longInfo, 0x1F2E);
    EXPECT_EQ(p.version, 0x01020000u);
    EXPECT_EQ(p.build, LocalTime(2020, 1, 2, 3, 4, 5));

    // A mode number outside 0..3 leaves the mode to "Current mode".
    p = Parse("S/N:77,Mode:7,1F2E\r\nK620-WEB S/N:\r\nCurrent mode Test\r\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.model, BVT_CVT_MODEL_K620_WEB);
    EXPECT_EQ(p.mode, BVT_CVT_MODE_TEST);
    EXPECT_EQ(p.longInfo, 0x1F2E);

    // No serial number before the comma: the second "S/N:" gives it.
    p = Parse("S/N:,Mode:0\r\nK620-IP S/N:4321\r\nCurrent mode Normal\r");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.sn, 4321);
    EXPECT_EQ(p.mode, BVT_CVT_MODE_NORMAL);
    EXPECT_EQ(p.longInfo, -1);

    // A hex value too long for 64 bits reads as absent, not clipped.
    p = Parse("S/N:1,Mode:2,123456789ABCDEF012\r\nK620-IP S/N:1\r\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.longInfo, -1);
    EXPECT_EQ(p.mode, BVT_CVT_MODE_TEST);

    // The comma form needs a second "S/N:".
    p = Parse("S/N:77,Mode:1,1F2E\r\nQ4T-WEB\r\nCurrent mode Normal\r\n");
    EXPECT_FALSE(p.ok);
}

TEST(CvtInfo, MissingAndBadFields)
{
    // No "S/N:" at all: false, serial number -1, everything else unknown.
    SParsed p = Parse("K620-IP converter SN:1234\r\nCurrent mode Normal\r\n");
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.sn, -1);
    EXPECT_EQ(p.model, 0);
    EXPECT_EQ(p.mode, 0);
    EXPECT_EQ(p.longInfo, -1);

    // Only the serial number: the rest at its "unknown" values.
    p = Parse("S/N: -5");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.sn, -5);
    EXPECT_EQ(p.model, 0);
    EXPECT_EQ(p.version, 0u);
    EXPECT_EQ(p.build, 0);
    EXPECT_EQ(p.mode, 0);

    // A serial number that does not fit stays unknown.
    p = Parse("K620-IP S/N:99999999999999999999999\r\nCurrent mode Normal\r");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.sn, -1);
    EXPECT_EQ(p.model, BVT_CVT_MODEL_K620_IP);

    // "S/N:" at the start of its line: no model text.
    p = Parse("junk\nS/N:12 Version 3\r");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.model, 0);
    EXPECT_EQ(p.sn, 12);
    EXPECT_EQ(p.version, 3u);  // a lone number is not shifted

    // The lead-in alone before the serial number.
    p = Parse("\x02HJ S/N:12\r");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.model, 0);

    // Fields are read in order: a "Version " before the serial number is not used.
    p = Parse("Version 9.9 K620-IP S/N:3 build\r\n");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.version, 0u);
    EXPECT_EQ(p.build, 0);

    EXPECT_FALSE(Parse("").ok);
    SParsed n;
    EXPECT_FALSE(Cvt_ParseInfo(nullptr, n.model, n.sn, n.version, n.build, n.mode, n.longInfo));
}

TEST(CvtInfo, GarbageNeverCrashes)
{
    // Random bytes and random damage to a good reply: the parser must stay in
    // bounds whatever a device sends (the sanitizer builds watch this).
    std::mt19937 rng(12345);
    const std::string good = Reply("K620-Tolva converter", "Advanced") + "S/N:1,Mode:3,FFFF\r\nQ-4T WiFi S/N:9\r\n";
    const char alphabet[] = "S/N:,Mode0123456789ABCDEFabcdef \r\n\x02HJVersion build Current mode";
    for (int round = 0; round < 3000; ++round)
    {
        std::string s;
        if (round % 2 == 0)
        {
            const size_t len = rng() % 200;
            for (size_t i = 0; i < len; ++i)
                s.push_back(round % 4 == 0 ? static_cast<char>(rng() % 255 + 1)
                                           : alphabet[rng() % (sizeof(alphabet) - 1)]);
        }
        else
        {
            s = good;
            for (int k = 0; k < 4; ++k)
                s[rng() % s.size()] = alphabet[rng() % (sizeof(alphabet) - 1)];
            s.resize(rng() % (s.size() + 1));
        }
        const SParsed p = Parse(s);
        if (!p.ok)
        {
            EXPECT_EQ(p.model, 0);
        }
        EXPECT_GE(p.model, 0);
        EXPECT_LE(p.model, 15);
        EXPECT_GE(p.mode, 0);
        EXPECT_LE(p.mode, 4);
        (void)Cvt_CheckGetInfoResp(Bytes(s));
    }
}

TEST(CvtInfo, CompleteReply)
{
    EXPECT_TRUE(Cvt_CheckGetInfoResp(Bytes(Reply("K620-IP"))));
    EXPECT_TRUE(Cvt_CheckGetInfoResp(Bytes("Current mode\r")));
    EXPECT_FALSE(Cvt_CheckGetInfoResp(Bytes("S/N:1\r\nCurrent mode Normal")));
    EXPECT_FALSE(Cvt_CheckGetInfoResp(Bytes("\rS/N:1\r\nCurrent mod")));
    EXPECT_FALSE(Cvt_CheckGetInfoResp(Bytes("current mode Normal\r")));
    EXPECT_FALSE(Cvt_CheckGetInfoResp({}));

    // A reply that arrives in pieces is complete exactly when the CR after
    // the mode word has come, and NUL bytes before it do not hide it.
    const std::string reply = std::string("\0\0", 2) + Reply("K620-Tolva converter", "Test");
    const size_t completeAt = reply.find('\r', reply.find("Current mode")) + 1;
    std::vector<uint8_t> input;
    for (size_t i = 0; i < reply.size(); ++i)
    {
        input.push_back(static_cast<uint8_t>(reply[i]));
        EXPECT_EQ(Cvt_CheckGetInfoResp(input), i + 1 >= completeAt) << "after byte " << i;
    }
    std::string text;
    GetAsString(input, &text);
    EXPECT_EQ(text, reply);
}

// Junk before a reply (and after it) goes, as it comes, and the reply reads
// as it would alone; junk that never ends keeps at most kMaxCvtInfoSize bytes.
TEST(CvtInfo, JunkBeforeTheReplyIsDropped)
{
    const std::string reply = Reply("K620-IP");
    std::mt19937 rng(3);
    std::string random(5000, '\0');
    for (char& c : random)
        c = static_cast<char>(rng());
    for (const std::string& junk : {std::string(5000, '\0'), random, std::string(5000, 'A') + '\xF5'})
    {
        std::vector<uint8_t> input;
        for (char c : junk + reply + junk)
        {
            input.push_back(static_cast<uint8_t>(c));
            Cvt_DropJunkBeforeInfo(input);
            if (!Cvt_CheckGetInfoResp(input))
            {
                ASSERT_LE(input.size(), kMaxCvtInfoSize);
            }
        }
        ASSERT_TRUE(Cvt_CheckGetInfoResp(input));
        std::string text;
        GetAsString(input, &text);
        const SParsed p = Parse(text);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.model, BVT_CVT_MODEL_K620_IP);
        EXPECT_EQ(p.sn, 1234);
    }
    std::vector<uint8_t> endless(3 * kMaxCvtInfoSize, 'A');
    Cvt_DropJunkBeforeInfo(endless);
    EXPECT_EQ(endless.size(), kMaxCvtInfoSize);
}

TEST(CvtInfo, Request)
{
    EXPECT_EQ(std::string(kCvtInfoRequest, kCvtInfoRequestSize), std::string("\xD0\x98\x0D\x69\x0D"));
    EXPECT_EQ(kCvtInfoRequest[kCvtInfoRequestSize], '\0');
    EXPECT_EQ(std::string(kCvtSetNormalRequest), "r\r");
    EXPECT_EQ(kCvtBaud, 230400u);
}

TEST(ByteVector, PosRemoveLeftGetAsString)
{
    std::vector<uint8_t> v = Bytes(std::string("ab\0cab", 6));
    EXPECT_EQ(Pos(v, "ab", 0), 0u);
    EXPECT_EQ(Pos(v, "ab", 1), 4u);
    EXPECT_EQ(Pos(v, "abc", 0), std::string::npos);
    EXPECT_EQ(Pos(v, "", 0), std::string::npos);
    EXPECT_EQ(Pos(v, "b", 6), std::string::npos);
    EXPECT_EQ(Pos(v, uint8_t{0}, 0), 2u);
    EXPECT_EQ(Pos(v, uint8_t{'a'}, 1), 4u);
    EXPECT_EQ(Pos(v, uint8_t{'a'}, 6), std::string::npos);
    EXPECT_EQ(Pos(v, uint8_t{'a'}, 100), std::string::npos);

    EXPECT_EQ(GetAsString(v, 3, 2), "ca");
    EXPECT_EQ(GetAsString(v, 4, 100), "ab");
    EXPECT_EQ(GetAsString(v, 6, 1), "");

    RemoveLeft(v, 3);
    EXPECT_EQ(v, Bytes("cab"));
    RemoveLeft(v, 4);
    EXPECT_TRUE(v.empty());
}

TEST(CtrId, Forms)
{
    const uint32_t bySn = MakeCtrId(0x25, 1234, 0);
    EXPECT_EQ(bySn, 0x25u << 16 | 1234u);
    EXPECT_EQ(SnFromCtrId(bySn), 1234);
    EXPECT_EQ(ModelCodeFromCtrId(bySn), 0x25);
    EXPECT_EQ(AddressFromCtrId(bySn), -1);

    const uint32_t byAddr = MakeCtrId(0x25, -1, 5);
    EXPECT_EQ(byAddr, 0x25FF05u);
    EXPECT_EQ(AddressFromCtrId(byAddr), 5);
    EXPECT_EQ(SnFromCtrId(byAddr), -1);
    EXPECT_EQ(ModelCodeFromCtrId(byAddr), 0x25);

    // Long serial numbers come back exactly within their model's million.
    for (int s : {46000000, 46123456, 46999999})
    {
        const uint32_t id = MakeCtrId(0x2E, s, 0);
        EXPECT_EQ(id >> 24, 0x2Eu);
        EXPECT_EQ(id & 0xFFFFFF, static_cast<uint32_t>(s % 1000000));
        EXPECT_EQ(SnFromCtrId(id), s);
        EXPECT_EQ(ModelCodeFromCtrId(id), 0x2E);
        EXPECT_EQ(AddressFromCtrId(id), -1);
    }
    EXPECT_EQ(SnFromCtrId(MakeCtrId(0x25, 65535, 0)), 0x25 * 1000000 + 65535);
    EXPECT_EQ(SnFromCtrId(MakeCtrId(0x25, 65534, 0)), -1);  // collides with the address form
    EXPECT_EQ(AddressFromCtrId(MakeCtrId(0x25, 65280, 0)), 0);
    EXPECT_EQ(SnFromCtrId(MakeCtrId(0x25, 0, 0)), 0);
    EXPECT_EQ(SnFromCtrId(MakeCtrId(0x25, 65279, 0)), 65279);

    // Out-of-range model code or address never leaks into another field.
    EXPECT_EQ(MakeCtrId(0x125, -1, 0x105), 0x25FF05u);
    EXPECT_EQ(MakeCtrId(0x125, 7, 0), 0x250007u);
}

}  // namespace
