// Pelso codec: the Normal-mode requests in the checksum-first, C0-ended
// envelope with its speed code.
#include <gtest/gtest.h>

#include <functional>

#include "CodecChecks.h"
#include "link/codecs/CPelsoProto.h"

namespace {

using CtrCmd = CCvtProto::CtrCmd;

// Each case sets the speed before building, because the type byte carries the speed code: channel
// 1 goes out as 0x61 at 115200 and as 0xC1 at 57600. The whole send buffer is compared, in this
// order: checksum byte, type, address, command, data and the closing 0xC0.
TEST(PelsoProto, RequestFrames)
{
    struct Case
    {
        const char* name;
        uint32_t baud;
        std::function<void(CPelsoProto&)> build;
        // The frame exactly as sent, escapes included. A 0xC0 inside it goes out as 0xDB 0xDC and
        // a 0xDB as 0xDB 0xDD, even when that byte is the checksum.
        Bytes frame;
    } cases[] = {
        {"command by network address",
         115200,
         [](CPelsoProto& c) { c.CtrCmdRequest(5, CtrCmd::Version, nullptr, 0); },
         {0x3C, 0x61, 0x05, 0x09, 0xC0}},
        {"speed code 6 at 57600", 57600, [](CPelsoProto& c) { c.GetCtrVersion(5); }, {0xDC, 0xC1, 0x05, 0x09, 0xC0}},
        {"channel 32: type 0x70 and two address bytes",
         256000,
         [](CPelsoProto& c) { c.GetCtrInfoByVardekAddr(0x1234, false); },
         {0xF8, 0x70, 0x34, 0x12, 0xFD, 0x00, 0xC0}},
        {"data bytes C0 and DB escaped",
         115200,
         [](CPelsoProto& c) { c.SetFireParams(1, 0xC0, 0xDB); },
         {0x9B, 0x61, 0x01, 0x13, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}},
        {"checksum C0 escaped",
         115200,
         [](CPelsoProto& c) { c.GetCtrVersion(0x81); },
         {0xDB, 0xDC, 0x61, 0x81, 0x09, 0xC0}},
        {"every byte of a five-byte memory read is sent and summed",
         115200,
         [](CPelsoProto& c) {
             // Bank 1, Main memory and 48 bytes at 0x1234 go out as 0x01, 0xA0, 0x30, 0x12, 0x34:
             // the length comes before the address, and the address high byte comes first.
             c.CtrRead(2, {CtrCmd::MemRead, CtrCmd::MemWrite}, 1, CCvtProto::CtrMemType::Main, 0x1234, 48);
         },
         {0x2F, 0x61, 0x02, 0x02, 0x01, 0xA0, 0x30, 0x12, 0x34, 0xC0}},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        CPelsoProto codec;
        codec.SetSpeed(tc.baud);
        tc.build(codec);
        EXPECT_EQ(codec.GetSendBuf(), tc.frame);
    }
}

// The type byte picks the channel, and the channel sets the address width. Channel 1 has one
// address byte, so address 5 with command 9 gives key 0x050009. Channels 32 and 39 have two
// address bytes, low byte first, so 0x34 0x12 with command 0xFD gives 0x123400FD.
TEST(PelsoProto, ReplyChannelsFromTheTypeByte)
{
    struct Case
    {
        uint8_t type;
        Bytes body;  // address, command, data
        uint32_t channel;
        uint32_t key;
        Bytes payload;
    } cases[] = {
        {0x61, {0x05, 0x09, 0x11, 0x22}, 1, 0x050009, {0x11, 0x22}},
        {0x70, {0x34, 0x12, 0xFD, 0x11, 0x22}, 32, 0x123400FD, {0x11, 0x22}},
        {0xD7, {0x02, 0x01, 0xFC, 0x01, 0x03}, 39, 0x010200FC, {0x01, 0x03}},  // speed code 6, type 23
    };
    for (const auto& tc : cases)
    {
        CPelsoProto codec;
        Bytes in = PelsoFrame(tc.type, tc.body);
        ASSERT_TRUE(codec.GrabPack(in, false));
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(codec.GetReplyChannel(), tc.channel);
        EXPECT_EQ(codec.GetReplyKey(), tc.key);
        EXPECT_EQ(codec.GetReplyData(), tc.payload);  // no checksum byte in this envelope
    }
}

TEST(PelsoProto, StuffingHeavyReplyRoundTrips)
{
    CPelsoProto codec;
    const Bytes data{0xC0, 0xDB, 0xDB, 0xDC, 0xDD, 0xC0};
    // Address 0xC0DB, command 0xC0 and a payload of marker and escape bytes leave almost every
    // byte escaped. The key 0xC0DB00C0 shows the address and command read back unescaped.
    Bytes in = PelsoReply(32, 0xC0DB, 0xC0, data);
    ASSERT_TRUE(codec.GrabPack(in, false));
    EXPECT_EQ(codec.GetReplyKey(), 0xC0DB00C0u);
    EXPECT_EQ(codec.GetReplyData(), data);
}

TEST(PelsoProto, ReplySplitAtEveryByte)
{
    CPelsoProto codec;
    codec.CtrCmdRequest(3, CtrCmd::MemRead, nullptr, 0);
    const Bytes frame = PelsoReply(1, 3, 0x02, {0xC0, 0x01, 0xDB, 0x55});
    // The payload holds 0xC0 and 0xDB, so the frame carries escape pairs, and some of the splits
    // fall between the two bytes of one pair.
    ExpectTakenOnlyWhenComplete(codec, frame, [&] {
        EXPECT_EQ(codec.GetReplyData(), (Bytes{0xC0, 0x01, 0xDB, 0x55}));
    });
}

TEST(PelsoProto, DroppedFrameThenGoodFrame)
{
    LogCapture log(BVT_LOG_ERROR);
    CPelsoProto codec;
    codec.CtrCmdRequest(3, CtrCmd::MemRead, nullptr, 0);
    Bytes bad = PelsoReply(1, 3, 0x02, {0x11, 0x20});
    // The first byte is the checksum, so changing it by one breaks only the checksum. The bad
    // frame is dropped with one "Bad CS" entry, and the good frame behind it is taken in the same
    // GrabPack call.
    ASSERT_EQ(bad[0], 0xBF);
    bad[0] = 0xBE;
    const Bytes good = PelsoReply(1, 3, 0x02, {0x30, 0x40});
    Bytes in = Cat(bad, good);
    ASSERT_TRUE(codec.GrabPack(in, true));
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(codec.GetReplyData(), (Bytes{0x30, 0x40}));
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].text, "Bad CS (ff <> 0)");
    // The log context starts with the codec name "pelso", then the class and the method.
    EXPECT_EQ(log.entries[0].context.rfind("pelso  [CvtProto] [GrabPack] [", 0), 0u);
}

TEST(PelsoProto, TwoEndMarkersInARowDropOneEmptyFrame)
{
    LogCapture log(BVT_LOG_ERROR);
    CPelsoProto codec;
    codec.CtrCmdRequest(3, CtrCmd::MemRead, nullptr, 0);
    const Bytes first = PelsoReply(1, 3, 0x02, {0x10, 0x20});
    const Bytes second = PelsoReply(1, 3, 0x02, {0x30, 0x40});
    // A second 0xC0 after the first frame's own end marker closes an empty frame between the two
    // replies.
    Bytes in = Cat(Cat(first, Bytes{0xC0}), second);
    // The first call takes the first reply and returns before reaching the empty frame, so nothing
    // is logged yet. The second call drops the empty frame, logging it as 0 bytes against the
    // minimum of 4, and then takes the second reply.
    ASSERT_TRUE(codec.GrabPack(in, true));
    EXPECT_TRUE(log.entries.empty());
    ASSERT_TRUE(codec.GrabPack(in, true));
    EXPECT_TRUE(in.empty());
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].text, "Package size is too small (0 < 4)");
}

// A reply is as short as its header: an empty reply (command only) and a
// one-byte reply are whole frames.
TEST(PelsoProto, ShortestRepliesAreTaken)
{
    struct Case
    {
        const char* name;
        Bytes frame;
        uint8_t channel;
        uint8_t cmd;
        Bytes data;
    } cases[] = {
        {"no data, channel 1", PelsoReply(1, 3, 0x0C, {}), 1, 0x0C, {}},
        {"one byte, channel 1", PelsoReply(1, 3, 0x02, {0x5A}), 1, 0x02, {0x5A}},
        {"no data, channel 32", PelsoReply(32, 0x1234, 0xF0, {}), 32, 0xF0, {}},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        CPelsoProto codec;
        Bytes in = tc.frame;
        ASSERT_TRUE(codec.GrabPack(in, false));
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(codec.GetReplyChannel(), tc.channel);
        EXPECT_EQ(codec.GetReplyCmd(), tc.cmd);
        EXPECT_EQ(codec.GetReplyData(), tc.data);
    }
}

// A reply with command 0x55 carries a status and then the real command. Status 0x55 gives BVT_OK,
// and each other status tested (0xAA, 0x12) gives BVT_E_REFUSED. The command and data reported are
// the ones after the status.
TEST(PelsoProto, RefusalAndAcknowledge)
{
    LogCapture log(BVT_LOG_WARNING);
    struct Case
    {
        Bytes cmdBytes;
        bvt_status status;
    } cases[] = {
        {{0x55, 0x55, 0x07, 0x01}, BVT_OK},
        {{0x55, 0xAA, 0x07, 0x01}, BVT_E_REFUSED},
        {{0x55, 0x12, 0x07, 0x01}, BVT_E_REFUSED},
    };
    for (const auto& tc : cases)
    {
        CPelsoProto codec;
        // Address 6, then command 0x55, the status, command 0x07 and data byte 0x01.
        Bytes in = PelsoFrame(0x61, Cat(Bytes{0x06}, tc.cmdBytes));
        ASSERT_TRUE(codec.GrabPack(in, false));
        EXPECT_EQ(codec.GetStatus(), tc.status);
        EXPECT_EQ(codec.CheckNack(), tc.status != BVT_OK);
        EXPECT_EQ(codec.GetReplyCmd(), 0x07);
        EXPECT_EQ(codec.GetReplyData(), Bytes{0x01});
    }
    EXPECT_TRUE(log.entries.empty());  // refusals are not logged by this codec
}

TEST(PelsoProto, BadFramesAreDroppedWithTheirErrorTexts)
{
    LogCapture log(BVT_LOG_ERROR);
    // Puts a leading checksum byte, computed from 0xAA and the rest, in front of the bytes. The
    // cases below expect escape and size errors, not a checksum error.
    auto withCs = [](Bytes rest) {
        uint8_t sum = 0xAA;
        for (uint8_t b : rest)
            sum = static_cast<uint8_t>(sum + b);
        rest.insert(rest.begin(), static_cast<uint8_t>(-sum));
        return rest;
    };
    struct Case
    {
        const char* name;
        Bytes raw;
        const char* text;
    } cases[] = {
        {"unknown escape", {0x00, 0x61, 0xDB, 0x01, 0x09, 0x00, 0x00}, "Bytestaffing error (01)"},
        {"escape as the last byte", {0x00, 0x61, 0x01, 0x09, 0x00, 0xDB}, "Wrong package size"},
        {"three bytes", withCs({0x61, 0x01}), "Package size is too small (3 < 4)"},
        {"channel 32 without its address high byte", withCs({0x70, 0x01, 0x09}), "Package size is too small (4 < 5)"},
        {"prefix past the end", withCs({0x70, 0x01, 0x00, 0x55, 0x55}), "Package size is too small (6/7)"},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        // Clears the log so that each case counts only its own entry.
        log.entries.clear();
        CPelsoProto codec;
        // The end marker closes the frame, so GrabPack sees it whole and must judge it at once.
        Bytes in = Cat(tc.raw, Bytes{0xC0});
        EXPECT_FALSE(codec.GrabPack(in, false));
        EXPECT_TRUE(in.empty());
        ASSERT_EQ(log.entries.size(), 1u);
        EXPECT_EQ(log.entries[0].text, tc.text);
        // Dropped, it is not decoded (nor logged) again.
        EXPECT_FALSE(codec.GrabPack(in, false));
        EXPECT_EQ(log.entries.size(), 1u);
    }
}

TEST(PelsoProto, UnexpectedReplyIsPassedOver)
{
    CPelsoProto codec;
    // ExtAsk(4) awaits command 1 from address 4. The stray reply comes from address 9 with command
    // 7.
    codec.ExtAsk(4);
    const Bytes stray = PelsoReply(1, 9, 0x07, {0x00, 0x00});
    Bytes in = stray;
    // With the second argument true, a reply that is not the awaited one is not taken. With false
    // (as below) the same bytes are taken.
    EXPECT_FALSE(codec.GrabPack(in, true));
    // Passed over, it is gone: it can never become the awaited reply.
    EXPECT_TRUE(in.empty());
    in = stray;
    EXPECT_TRUE(codec.GrabPack(in, false));
    EXPECT_EQ(codec.GetReplyKey(), 0x090007u);
    // A stray reply and then the awaited one leave together.
    in = Cat(stray, PelsoReply(1, 4, 0x01, {0x00}));
    // The stray frame is dropped and the awaited one behind it is taken in one call, which leaves
    // the input empty.
    EXPECT_TRUE(codec.GrabPack(in, true));
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(codec.GetReplyKey(), 0x040001u);
}

}  // namespace
