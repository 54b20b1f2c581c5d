// The UDP reply reader over a table of reply texts, and the probe's bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/codecs/UdpCvtInfo.h"

namespace {

TEST(UdpCvtInfo, ProbeBytes)
{
    ASSERT_EQ(kCvtUdpRequestSize, 12u);
    EXPECT_EQ(std::memcmp(kCvtUdpRequest, "SEEK K620IP\0", 12), 0);
    EXPECT_EQ(kCvtUdpPort, 9000);
}

TEST(UdpCvtInfo, ReplyTable)
{
    const struct
    {
        const char* text;
        bool ok;
        int32_t model;
        int serial;
        uint32_t version;
        uint16_t port1, port2;
        const char* conn1;
        const char* conn2;
        int32_t lock;
    } cases[] = {
        // Every model token of the table.
        {"K620IP-ALL-SW:2.3 SN77 L1_Port:25000 L1_Conn:10.213.0.1 Lock:0", true, 5, 77, 0x02030000, 25000, 0,
         "10.213.0.1", "", 2},
        {"K620IP-VCP-SW:1.0 SN1", true, 5, 1, 0x01000000, 0, 0, "", "", 0},
        {"K620IP-WEB-SW:1.0 SN1", true, 5, 1, 0x01000000, 0, 0, "", "", 0},
        {"K620-WEB-SW:1.0 SN1", true, 6, 1, 0x01000000, 0, 0, "", "", 0},
        {"Q4T-WEB-SW:1.0 SN1", true, 7, 1, 0x01000000, 0, 0, "", "", 0},
        {"C_II_WF-SW:1.0 SN1", true, 8, 1, 0x01000000, 0, 0, "", "", 0},
        {"C_VI_WF-SW:1.0 SN1", true, 9, 1, 0x01000000, 0, 0, "", "", 0},
        {"Q4T-WEB_BT-SW:1.0 SN1", true, 10, 1, 0x01000000, 0, 0, "", "", 0},
        {"Q4T_WF-SW:1.0 SN1", true, 11, 1, 0x01000000, 0, 0, "", "", 0},
        {"C_II_EH_WEB-SW:1.0 SN1", true, 12, 1, 0x01000000, 0, 0, "", "", 0},
        {"C_VI_EH_WEB-SW:1.0 SN1", true, 13, 1, 0x01000000, 0, 0, "", "", 0},
        {"Q4TWEB_MINI-SW:1.0 SN1", true, 14, 1, 0x01000000, 0, 0, "", "", 0},
        {"C_VI_NFC_WF-SW:1.0 SN1", true, 15, 1, 0x01000000, 0, 0, "", "", 0},
        // Unknown or differently cased token: model 0, the reply still counts.
        {"k620ip-all-SW:1.0 SN9", true, 0, 9, 0x01000000, 0, 0, "", "", 0},
        {"-SW:1.0 SN9", true, 0, 9, 0x01000000, 0, 0, "", "", 0},
        // Not replies.
        {"", false, 0, 0, 0, 0, 0, "", "", 0},
        {"SEEK K620IP", false, 0, 0, 0, 0, 0, "", "", 0},
        {"K620IP-ALL SW:2.3 SN77", false, 0, 0, 0, 0, 0, "", "", 0},
        {"K620IP-ALL-SW:2.3 S77 L1_Port:1", false, 0, 0, 0, 0, 0, "", "", 0},
        // "SN" is looked for only after the version text, which runs to a blank.
        {"SN5-SW:2.3", false, 0, 0, 0, 0, 0, "", "", 0},
        {"K620IP-ALL-SW:SN5", false, 0, 0, 0, 0, 0, "", "", 0},
        {"K620IP-ALL-SW:x SN5", true, 5, 5, 0, 0, 0, "", "", 0},
        // Both lines, port 0 on line 1, items in any order, last one wins.
        {"K620IP-ALL-SW:3.1.4 SN1234 L2_Port:25001 L2_Conn:1.2.3.4 L1_Port:0 L1_Port:25000 L1_Conn:5.6.7.8", true, 5,
         1234, 0x03010400, 25000, 25001, "5.6.7.8", "1.2.3.4", 0},
        {"K620IP-ALL-SW:3.1 SN1234 L1_Port:0 L2_Port:25001", true, 5, 1234, 0x03010000, 0, 25001, "", "", 0},
        // Doubled blanks, items without a colon, unknown keys, values with colons.
        {"K620IP-ALL-SW:3.1 SN12  junk Foo:1 L1_Conn:a:b  L1_Port:7", true, 5, 12, 0x03010000, 7, 0, "a:b", "", 0},
        // Lock values.
        {"K620IP-ALL-SW:1 SN1 Lock:1", true, 5, 1, 1, 0, 0, "", "", 1},
        {"K620IP-ALL-SW:1 SN1 Lock:0", true, 5, 1, 1, 0, 0, "", "", 2},
        {"K620IP-ALL-SW:1 SN1 Lock:x", true, 5, 1, 1, 0, 0, "", "", 2},
        {"K620IP-ALL-SW:1 SN1 Lock:7", true, 5, 1, 1, 0, 0, "", "", 0},
        {"K620IP-ALL-SW:1 SN1 Lock:1 Lock:7", true, 5, 1, 1, 0, 0, "", "", 1},
        // Bad numbers never overflow: ports keep 16 bits, serials saturate.
        {"K620IP-ALL-SW:1.2 SN99999999999999999999 L1_Port:70000 L1_Conn:x", true, 5, 2147483647, 0x01020000, 4464, 0,
         "x", "", 0},
        {"K620IP-ALL-SW:1.2 SNabc L1_Port:-1 L1_Conn:x", true, 5, 0, 0x01020000, 65535, 0, "x", "", 0},
        // A text that ends right after the serial number has no items.
        {"C_II_WF-SW:2.3 SN5150", true, 8, 5150, 0x02030000, 0, 0, "", "", 0},
        // The connection text is kept as sent, "0.0.0.0" included.
        {"C_II_WF-SW:2.3 SN5150 L1_Port:25000 L1_Conn:0.0.0.0 Lock:0", true, 8, 5150, 0x02030000, 25000, 0, "0.0.0.0",
         "", 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        bvt_converter_model model = -7;
        bvt_lock_state lock = -7;
        int serial = -7;
        uint32_t version = 7;
        uint16_t port1 = 7, port2 = 7;
        std::string conn1 = "old", conn2 = "old";
        const bool ok = ParseUdpCvtInfo(c.text, model, serial, version, port1, port2, conn1, conn2, lock);
        ASSERT_EQ(ok, c.ok);
        if (!ok)
            continue;
        EXPECT_EQ(model, c.model);
        EXPECT_EQ(serial, c.serial);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(port1, c.port1);
        EXPECT_EQ(port2, c.port2);
        EXPECT_EQ(conn1, c.conn1);
        EXPECT_EQ(conn2, c.conn2);
        EXPECT_EQ(lock, c.lock);
    }
}

// A datagram is read into a buffer and cut at its received length; the text
// ends at the first NUL (the converters send one).
TEST(UdpCvtInfo, TextEndsAtNul)
{
    const char datagram[] = "K620IP-ALL-SW:2.3 SN77\0 L1_Port:25000 L1_Conn:x";
    bvt_converter_model model = 0;
    bvt_lock_state lock = 0;
    int serial = 0;
    uint32_t version = 0;
    uint16_t port1 = 0, port2 = 0;
    std::string conn1, conn2;
    ASSERT_TRUE(ParseUdpCvtInfo(datagram, model, serial, version, port1, port2, conn1, conn2, lock));
    EXPECT_EQ(serial, 77);
    EXPECT_EQ(port1, 0);
    EXPECT_EQ(conn1, "");
}

}  // namespace
