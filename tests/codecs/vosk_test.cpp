// Normal-mode codec: request frames byte for byte, and reply extraction from
// received bytes in every shape the line can deliver them.
#include <gtest/gtest.h>

#include <functional>

#include "CodecChecks.h"
#include "link/codecs/CPelsoProto.h"
#include "link/codecs/CVoskProto.h"

namespace {

using CtrCmd = CCvtProto::CtrCmd;

// One row of the request table: build calls a single request method on a fresh codec, frame is the
// exact send buffer it must leave (start FA, end F5, stuffed bytes in between), and expectedKey is
// the key a reply must carry to be matched by GrabPack(..., true).
struct RequestCase
{
    const char* name;
    // Each row builds on its own new codec, so no state carries over from an earlier request.
    std::function<void(CVoskProto&)> build;
    Bytes frame;
    // In every row the key is the address shifted left by 16 plus the command byte, with a zero
    // byte between: address FF03 and command FD give 0xFF0300FD.
    uint32_t expectedKey;
};

TEST(VoskProto, RequestFrames)
{
    // The rows show the stuffing pairs FF 01 for FA, FF 02 for F5 and FF 03 for FF. On
    // wide-address channels the checksum is the XOR of the address's high byte, the command and
    // the data: for GetCtrInfo that is FF ^ FD ^ 00 = 02, with the address sent low byte first.
    const RequestCase cases[] = {
        {"probe: range scan 0..32767",
         [](CVoskProto& c) { c.ScanRange(0, 32767, false); },
         {0xFA, 0x20, 0x00, 0x00, 0xFC, 0x00, 0x00, 0xFF, 0x03, 0x7F, 0x7C, 0xF5},
         0x00FC},
        {"channel 1: one address byte, checksum over command and data only",
         [](CVoskProto& c) { c.ExtAsk(5); },
         {0xFA, 0x01, 0x05, 0x01, 0x01, 0xF5},
         0x050001},
        {"information by network address, address FF03 stuffed",
         [](CVoskProto& c) { c.GetCtrInfo(3, false); },
         {0xFA, 0x20, 0x03, 0xFF, 0x03, 0xFD, 0x00, 0x02, 0xF5},
         0xFF0300FD},
        {"electronic lock on channel 48",
         [](CVoskProto& c) { c.GetCtrInfo(3, true); },
         {0xFA, 0x30, 0x03, 0xFF, 0x03, 0xFD, 0x00, 0x02, 0xF5},
         0xFF0300FD},
        {"data bytes F5 and FA stuffed",
         [](CVoskProto& c) { c.SetFireParams(2, 0xF5, 0xFA); },
         {0xFA, 0x01, 0x02, 0x13, 0xFF, 0x02, 0xFF, 0x01, 0x1C, 0xF5},
         0x020013},
        {"checksum FA stuffed",
         [](CVoskProto& c) { c.SetFireParams(7, 0xE9, 0x00); },
         {0xFA, 0x01, 0x07, 0x13, 0xE9, 0x00, 0xFF, 0x01, 0xF5},
         0x070013},
        {"address bytes FA F5 stuffed, lock channel",
         [](CVoskProto& c) { c.GetCtrInfoByVardekAddr(0xF5FA, true); },
         {0xFA, 0x30, 0xFF, 0x01, 0xFF, 0x02, 0xFD, 0x00, 0x08, 0xF5},
         0xF5FA00FD},
        {"address change on channel 33",
         [](CVoskProto& c) { c.SetCtrAddressByVardekAddr(0x1234, false, 7); },
         {0xFA, 0x21, 0x34, 0x12, 0xF0, 0x01, 0x07, 0xE4, 0xF5},
         0x123400F0},
        {"address check",
         [](CVoskProto& c) { c.CheckCtrAddressByVardekAddr(0x1234, false); },
         {0xFA, 0x21, 0x34, 0x12, 0xF0, 0x01, 0xE3, 0xF5},
         0x123400F0},
        {"information line",
         [](CVoskProto& c) { c.GetCtrLine(0x0102, false, 3); },
         {0xFA, 0x20, 0x02, 0x01, 0xFD, 0x03, 0xFF, 0x03, 0xF5},
         0x010200FD},
        {"TolvaNet sub-controller scan",
         [](CVoskProto& c) { c.ScanTolvaNetCtrs(0x0102); },
         {0xFA, 0x27, 0x02, 0x01, 0xFC, 0x00, 0x00, 0x00, 0x01, 0xFC, 0xF5},
         0x010200FC},
        {"TolvaNet sub-controller serial number, checksum FF stuffed",
         [](CVoskProto& c) { c.GetTolvaNetCtrSn(0x0102, 3); },
         {0xFA, 0x27, 0x02, 0x01, 0xFC, 0x03, 0x01, 0x00, 0x00, 0xFF, 0x03, 0xF5},
         0x010200FC},
        {"programming by serial-number address",
         [](CVoskProto& c) { c.StartCtrProg(0x0A0B); },
         {0xFA, 0x20, 0x0B, 0x0A, 0xFE, 'P', 'R', 'O', 'G', static_cast<uint8_t>(0x0A ^ 0xFE ^ 'P' ^ 'R' ^ 'O' ^ 'G'),
          0xF5},
         0x0A0B00FE},
    };
    // Expected frames are compared after stuffing, so a changed checksum that lands on FA, F5 or
    // FF also changes the frame length.
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        CVoskProto codec;
        tc.build(codec);
        EXPECT_EQ(codec.GetSendBuf(), tc.frame);
        EXPECT_EQ(codec.GetExpectedKey(), tc.expectedKey);
    }
}

// GrabPack without matching stores the reply, and ReplyToCtr then addresses the answer from it,
// not from any earlier request.
TEST(VoskProto, ReplyToCtrAnswersOnTheReplysChannelAddressAndCommand)
{
    CVoskProto codec;
    Bytes in = VoskReply(0x20, 0x1234, 0x42, {0x07});
    ASSERT_TRUE(codec.GrabPack(in, false));
    codec.ReplyToCtr(nullptr, 0);
    // Checksum 12 ^ 42: the high address byte and the command, with no data because ReplyToCtr was
    // given none.
    EXPECT_EQ(codec.GetSendBuf(), (Bytes{0xFA, 0x20, 0x34, 0x12, 0x42, 0x12 ^ 0x42, 0xF5}));
    EXPECT_EQ(codec.GetExpectedKey(), 0x12340042u);
}

// GetCtrVersion(9) sets the awaited key to 0x090009, and the reply on channel 1, address 9,
// command 9 matches it.
TEST(VoskProto, ReplyHeaderPayloadAndKey)
{
    CVoskProto codec;
    codec.GetCtrVersion(9);
    Bytes in = VoskReply(0x01, 9, 0x09, {0x41, 0x10, 0x08});
    ASSERT_TRUE(codec.GrabPack(in, true));
    // A taken frame is cut from the input, and here nothing else was in it.
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(codec.GetStatus(), BVT_OK);
    EXPECT_FALSE(codec.CheckNack());
    EXPECT_EQ(codec.GetReplyChannel(), 1u);
    EXPECT_EQ(codec.GetReplyCmd(), 0x09);
    EXPECT_EQ(codec.GetReplyKey(), 0x090009u);
    // The payload is the data alone: the checksum stays with the frame.
    EXPECT_EQ(codec.GetReplyData(), (Bytes{0x41, 0x10, 0x08}));
}

// Every data byte and both address bytes here need stuffing, so decoding has to unstuff address,
// command and data alike to get the key and payload back.
TEST(VoskProto, StuffingHeavyReplyRoundTrips)
{
    CVoskProto codec;
    const Bytes data{0xFA, 0xF5, 0xFF, 0xFF, 0xFA, 0x00, 0xF5};
    Bytes in = VoskReply(0x20, 0xFAF5, 0xFF, data);
    ASSERT_TRUE(codec.GrabPack(in, false));
    EXPECT_EQ(codec.GetReplyKey(), 0xFAF500FFu);
    EXPECT_EQ(codec.GetReplyData(), data);
}

// Address F5FA and the payload bytes FF and FA all need escapes, so some split points fall between
// an FF and the code after it.
TEST(VoskProto, ReplySplitAtEveryByte)
{
    CVoskProto codec;
    codec.GetCtrInfoByVardekAddr(0xF5FA, false);
    const Bytes frame = VoskReply(0x20, 0xF5FA, 0xFD, {0xFF, 0x25, 0x01, 0xFA, 0x05, 0x03});
    ExpectTakenOnlyWhenComplete(codec, frame);
}

// The input holds junk with a lone F5, a frame with a broken checksum, the awaited frame, and the
// start of another frame.
TEST(VoskProto, GarbageAndBadFramesBeforeTheGoodOneGoWithIt)
{
    LogCapture log(BVT_LOG_ERROR);
    CVoskProto codec;
    codec.ExtAsk(4);
    Bytes bad = VoskReply(0x01, 4, 0x01, {0x02, 0x00, 0x10});
    // The byte before the closing F5 is the checksum, since here it needs no escape.
    bad[bad.size() - 2] ^= 0x01;  // checksum broken
    const Bytes good = VoskReply(0x01, 4, 0x01, {0x02, 0x11, 0x10});
    const Bytes tail{0xFA, 0x01};
    Bytes in = Cat(Cat(Cat(Bytes{0x13, 0x37, 0xF5, 0x00}, bad), good), tail);
    ASSERT_TRUE(codec.GrabPack(in, true));
    // Everything up to and including the taken frame is removed; the trailing FA 01 stays as a
    // frame that may still be finishing.
    EXPECT_EQ(in, tail);
    EXPECT_EQ(codec.GetReplyData()[1], 0x11);
    // Only the broken checksum is logged as an error; the leading junk leaves no error entry.
    ASSERT_EQ(log.Count(BVT_LOG_ERROR), 1u);
    EXPECT_EQ(log.entries[0].text, "Bad CS (17)");
    EXPECT_EQ(log.entries[0].context.rfind("vosk  [CvtProto] [GrabPack] [", 0), 0u);
}

// The cut frame's bytes and the complete frame share one F5, so GrabPack has to begin at the FA
// closest to it.
TEST(VoskProto, ACutFrameDoesNotSwallowTheNextOne)
{
    // A reply cut short (its FA but no F5) followed by a complete one: the
    // frame starts at the last FA before the end marker.
    CVoskProto codec;
    codec.ExtAsk(4);
    const Bytes good = VoskReply(0x01, 4, 0x01, {0x02, 0x11, 0x10});
    Bytes in = Cat(Bytes{0xFA, 0x00, 0x00, 0x01, 0x04}, good);
    ASSERT_TRUE(codec.GrabPack(in, true));
    // The cut frame's bytes go along with the taken frame.
    EXPECT_TRUE(in.empty());
}

// The stray reply's key is 0x030001 while ExtAsk(4) awaits 0x040001.
TEST(VoskProto, UnexpectedReplyIsPassedOver)
{
    CVoskProto codec;
    codec.ExtAsk(4);
    const Bytes stray = VoskReply(0x01, 3, 0x01, {0x00});
    // Passed over, it is dropped: it is never decoded again.
    Bytes in = stray;
    EXPECT_FALSE(codec.GrabPack(in, true));
    EXPECT_TRUE(in.empty());
    // Without matching it is taken.
    in = stray;
    EXPECT_TRUE(codec.GrabPack(in, false));
    EXPECT_TRUE(in.empty());
    // A stray reply and then the awaited one leave together.
    const Bytes good = VoskReply(0x01, 4, 0x01, {0x00});
    in = Cat(stray, good);
    EXPECT_TRUE(codec.GrabPack(in, true));
    EXPECT_TRUE(in.empty());
    // The key shown is the awaited frame's, so the stray one was skipped and not kept.
    EXPECT_EQ(codec.GetReplyKey(), 0x040001u);
}

// A 0x55 byte before the command marks a prefix: 55 55 is an acknowledgement, 55 AA a refusal, and
// 55 with any other code a refusal that also skips one more byte and logs a warning.
TEST(VoskProto, AcknowledgeAndRefusalPrefixes)
{
    LogCapture log(BVT_LOG_WARNING);
    struct Case
    {
        const char* name;
        Bytes cmdBytes;
        bvt_status status;
        uint8_t cmd;
        size_t warnings;
    } cases[] = {
        {"U U: acknowledge, the command follows", {0x55, 0x55, 0x07, 0x01}, BVT_OK, 0x07, 0},
        {"U AA: refusal", {0x55, 0xAA, 0x07, 0x01}, BVT_E_REFUSED, 0x07, 0},
        {"U and another code: refusal, one byte more before the command",
         {0x55, 0x33, 0x00, 0x07, 0x01},
         BVT_E_REFUSED,
         0x07,
         1},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        log.entries.clear();
        CVoskProto codec;
        codec.OpenDoor(6, false);
        Bytes in = VoskFrame(Cat(Bytes{0x01, 0x06}, tc.cmdBytes));
        ASSERT_TRUE(codec.GrabPack(in, true));
        EXPECT_EQ(codec.GetStatus(), tc.status);
        // CheckNack agrees with the status: true only for the refusals.
        EXPECT_EQ(codec.CheckNack(), tc.status == BVT_E_REFUSED);
        EXPECT_EQ(codec.GetReplyCmd(), tc.cmd);
        // The data after the command is the same in every case, so the prefix is fully removed
        // before the payload starts.
        EXPECT_EQ(codec.GetReplyData(), Bytes{0x01});
        // Each refusal logs one error and an acknowledgement logs none.
        EXPECT_EQ(log.Count(BVT_LOG_ERROR), tc.status == BVT_E_REFUSED ? 1u : 0u);
        EXPECT_EQ(log.Count(BVT_LOG_WARNING), tc.warnings);
    }
}

// Each raw body is framed with FA and F5; like the cut frame above, reply bodies begin with two
// bytes ahead of the channel.
TEST(VoskProto, BadFramesAreDroppedWithTheirErrorTexts)
{
    LogCapture log(BVT_LOG_ERROR);
    struct Case
    {
        const char* name;
        // The bytes between the markers, before unstuffing.
        Bytes raw;  // between FA and F5
        const char* text;
    } cases[] = {
        {"body of 4 bytes", {0x00, 0x00, 0x01, 0x01}, "Package size is too small (4 < 5)"},
        {"unknown stuffing code", {0x00, 0x00, 0x01, 0xFF, 0x04, 0x01, 0x01}, "Bytestaffing error (04)"},
        {"escape as the last byte", {0x00, 0x00, 0x01, 0x05, 0x01, 0xFF}, "Wrong package size"},
        // channel 1, address 6, 'U' and a refusal code that is also the checksum
        {"prefix running past the body",
         {0x00, 0x00, 0x01, 0x06, 0x55, 0x01 ^ 0x06 ^ 0x55},
         "Package size is too small (6/9)"},
        {"wide address without a command", {0x00, 0x00, 0x20, 0x01, 0x21}, "Package size is too small (5/7)"},
        // channel 1, address 6, command 7 and no checksum byte after it
        {"command as the last byte", {0x00, 0x00, 0x01, 0x06, 0x07}, "Package size is too small (5/6)"},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        log.entries.clear();
        CVoskProto codec;
        Bytes in = Cat(Cat(Bytes{0xFA}, tc.raw), Bytes{0xF5});
        // A bad frame is never taken, even without key matching.
        EXPECT_FALSE(codec.GrabPack(in, false));
        EXPECT_TRUE(in.empty());
        // Each bad frame logs exactly one error, with the text given in its row.
        ASSERT_EQ(log.entries.size(), 1u);
        EXPECT_EQ(log.entries[0].text, tc.text);
        // Dropped, it is not decoded (nor logged) again.
        EXPECT_FALSE(codec.GrabPack(in, false));
        EXPECT_EQ(log.entries.size(), 1u);
    }
}

// One codec runs all the cases, so a lone FA kept by an earlier case would be part of the next
// input; here the cases that keep FA come last.
TEST(VoskProto, EmptyInputAndMarkersWithoutAFrame)
{
    // What cannot be part of a frame goes; a start marker may still begin one.
    CVoskProto codec;
    struct Case
    {
        Bytes in;
        Bytes left;
    } cases[] = {
        {{}, {}},
        {{0xF5}, {}},
        {{0xFA, 0xF5}, {}},
        {{0x00, 0xF5, 0xFA}, {0xFA}},
        {{0x00, 0x01, 0xFA, 0x00, 0xFA, 0x02}, {0xFA, 0x02}},
    };
    for (Case& tc : cases)
    {
        EXPECT_FALSE(codec.GrabPack(tc.in, false));
        EXPECT_EQ(tc.in, tc.left);
    }
}

// The first payload byte is skipped, code is byte 1, version bytes 2 and 3 fill the top two bytes,
// the low seven bits of byte 4 give the line count and its top bit the bootloader flag, and the
// serial is bytes 7 and 8, low byte first.
TEST(VoskProto, DecodeCtrInfo)
{
    CVoskProto codec;
    // payload: ?, code 0x25, version 2.7, lines 5 + bootloader, 2 bytes, serial 0x3039
    Bytes in = VoskReply(0x20, 0xFF03, 0xFD, {0x00, 0x25, 0x02, 0x07, 0x85, 0x00, 0x00, 0x39, 0x30});
    ASSERT_TRUE(codec.GrabPack(in, false));
    uint8_t code = 0, lines = 0;
    int sn = 0;
    uint32_t version = 0;
    bool boot = false;
    ASSERT_TRUE(codec.DecodeCtrInfo(code, sn, version, lines, boot));
    EXPECT_EQ(code, 0x25);
    EXPECT_EQ(version, 0x02070000u);
    // 0x85 is 0x80 plus 5: five lines with the bootloader bit set.
    EXPECT_EQ(lines, 5);
    EXPECT_TRUE(boot);
    // 0x3039 is built from 39 then 30, so the low byte is sent first.
    EXPECT_EQ(sn, 0x3039);

    in = VoskReply(0x20, 0xFF03, 0xFD, {0x00, 0x25, 0x02, 0x07, 0x85, 0x00, 0x00, 0x39});
    ASSERT_TRUE(codec.GrabPack(in, false));
    // The payload is one byte short of the nine the decoder reads.
    ASSERT_EQ(codec.GetReplyData().size(), 8u);
    code = 0x77;
    EXPECT_FALSE(codec.DecodeCtrInfo(code, sn, version, lines, boot));
    // On a short payload the decoder fails and leaves its outputs unchanged, as the untouched code
    // shows.
    EXPECT_EQ(code, 0x77);
}

TEST(VoskProto, TolvaNetDecoders)
{
    struct Case
    {
        Bytes payload;
        bool ok;
        uint8_t count;
    } cases[] = {
        {{0x00, 0x05}, false, 5},  // first byte 0: no sub-network to ask
        {{0x01, 0x00}, true, 0},
        {{0x01, 0x03}, true, 3},
    };
    for (const auto& tc : cases)
    {
        CVoskProto codec;
        codec.ScanTolvaNetCtrs(0x0102);
        Bytes in = VoskReply(0x27, 0x0102, 0xFC, tc.payload);
        ASSERT_TRUE(codec.GrabPack(in, true));
        // ok starts opposite to the expected value, and count at 0xEE, so the checks show that the
        // decoder wrote both.
        bool ok = !tc.ok;
        uint8_t count = 0xEE;
        // The decode succeeds even when the first byte is 0: ok reports the sub-network, not
        // whether the reply could be read.
        ASSERT_TRUE(codec.DecodeScanTolvaNetCtrs(ok, count));
        EXPECT_EQ(ok, tc.ok);
        EXPECT_EQ(count, tc.count);
    }
    CVoskProto codec;
    Bytes in = VoskReply(0x27, 0x0102, 0xFC, {0x34});
    ASSERT_TRUE(codec.GrabPack(in, false));
    uint16_t sn = 0;
    EXPECT_FALSE(codec.DecodeGetTolvaNetCtrSn(sn));  // one data byte: the checksum is no second one
    in = VoskReply(0x27, 0x0102, 0xFC, {0x34, 0x12});
    ASSERT_TRUE(codec.GrabPack(in, false));
    // Bytes 34 12 give 0x1234, low byte first.
    ASSERT_TRUE(codec.DecodeGetTolvaNetCtrSn(sn));
    EXPECT_EQ(sn, 0x1234);
}

TEST(VoskProto, AFourByteVersionReplyTakesNoPassPointFromItsChecksum)
{
    CVoskProto codec;
    codec.GetCtrVersion(2);
    // XOR of channel 1, address 2, command 9 and the data is 3, a pass point code.
    Bytes in = VoskReply(0x01, 2, 0x09, {0x40, 0x00, 0x00, 0x49});
    ASSERT_TRUE(codec.GrabPack(in, true));
    uint32_t bank = 0, flags = 0;
    bvt_pass_point_type passPoint = 0;
    // With four data bytes, data byte 0x40 gives a bank of 4 * 8192, and the pass point is 1
    // rather than anything taken from the checksum.
    ASSERT_TRUE(codec.DecodeGetCtrVersion(bank, flags, passPoint));
    EXPECT_EQ(bank, 4u * 8192);
    EXPECT_EQ(passPoint, 1);
    in = VoskReply(0x01, 2, 0x09, {0x40, 0x00, 0x00, 0x49, 0x03});
    ASSERT_TRUE(codec.GrabPack(in, true));
    ASSERT_TRUE(codec.DecodeGetCtrVersion(bank, flags, passPoint));
    // A fifth data byte is read as the pass point code.
    EXPECT_EQ(passPoint, 3);
}

TEST(VoskProto, DecodeCtrLine)
{
    // The text is the controller's own bytes: the line number goes, trailing
    // NULs go, the frame's checksum never shows.
    struct Case
    {
        Bytes payload;
        std::string text;
    } cases[] = {
        {{0x01}, ""},
        {{0x01, 'A'}, "A"},
        {{0x01, 'A', 'b', 0x00, 0x00}, "Ab"},
        {{0x02, 'S', '/', 'N', ' ', '1', '0', '0', '0'}, "S/N 1000"},
    };
    for (const auto& tc : cases)
    {
        CVoskProto codec;
        Bytes in = VoskReply(0x20, 0x0001, 0xFD, tc.payload);
        ASSERT_TRUE(codec.GrabPack(in, false));
        // The text starts as "x" so the check shows that DecodeCtrLine overwrites it, the empty
        // result included.
        std::string text = "x";
        EXPECT_TRUE(codec.DecodeCtrLine(&text));
        EXPECT_EQ(text, tc.text);
    }
}

TEST(VoskProto, DebugEntriesForRequestAndReply)
{
    // Both the request and the matched reply are logged at debug level, in that order, each under
    // the context "vosk".
    LogCapture log(BVT_LOG_DEBUG);
    CVoskProto codec;
    codec.ScanRange(0, 32767, false);
    Bytes in = VoskReply(0x20, 0, 0xFC, {0x01, 0x02, 0x03, 0x04, 0x05});
    ASSERT_TRUE(codec.GrabPack(in, true));
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[0].context, "vosk");
    // Request: channel 20, address 0, command FC, then the data length and the unstuffed data in
    // hex, grouped by four bytes.
    EXPECT_EQ(log.entries[0].text, "< 20 #0 FC (4) 0000FF7F");
    // The reply has five data bytes, so the fifth starts a new group.
    EXPECT_EQ(log.entries[1].text, "> 20 #0 FC (5) 01020304 05");
}

// Every memory read of a controller has the same address and command: the
// reply of another read is told apart by its length. A refusal is the
// awaited reply whatever its length.
TEST(VoskProto, AMemoryReadTakesOnlyAReplyOfTheLengthAsked)
{
    // rw holds the read command layout for model code 0x25; every read request in this test uses
    // it.
    const CCvtProto::SCtrRWCmd rw = CCvtProto::RWCmdFromModelCode(0x25);
    // Eighteen bytes is the length CtrRead asks for, so only a reply with this many payload bytes
    // is the awaited one.
    const Bytes asked(18, 0x42);
    struct Case
    {
        const char* name;
        Bytes payload;  // after the command byte
        bool taken;
    } cases[] = {
        {"the length asked", asked, true},
        {"longer", Bytes(48, 0x42), false},
        {"shorter", Bytes(2, 0x42), false},
        {"refused", {}, true},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        // Only the refusal row needs the prefix in front of its command byte.
        const bool refusal = std::string(tc.name) == "refused";
        // The refusal prefix stands before the command byte.
        const Bytes cmd = refusal ? Bytes{0x55, 0xAA, 0x02} : Bytes{0x02};
        {
            CVoskProto codec;
            codec.CtrRead(5, rw, 0, CCvtProto::CtrMemType::Clock, 0, asked.size());
            Bytes in = VoskFrame(Cat(Cat(Bytes{0x01, 0x05}, cmd), tc.payload));
            // Under CtrRead, the awaited key alone is not enough: the payload length decides
            // whether a normal reply is taken.
            EXPECT_EQ(codec.GrabPack(in, true), tc.taken) << "Normal";
            // Any other request takes any length.
            in = VoskFrame(Cat(Cat(Bytes{0x01, 0x05}, cmd), tc.payload));
            codec.CtrCmdRequest(5, CtrCmd::MemRead, nullptr, 0);
            // The || skips GrabPack for rows already taken, so this checks only that a plain
            // MemRead request takes the longer and shorter replies.
            EXPECT_TRUE(tc.taken || codec.GrabPack(in, true)) << "Normal";
        }
        {
            CPelsoProto codec;
            codec.CtrRead(5, rw, 0, CCvtProto::CtrMemType::Clock, 0, asked.size());
            // The same check through the other codec, whose frame here has a one-byte address
            // after 0x61.
            Bytes in = PelsoFrame(0x61, Cat(Cat(Bytes{0x05}, cmd), tc.payload));
            EXPECT_EQ(codec.GrabPack(in, true), tc.taken) << "Pelso";
            in = PelsoFrame(0x61, Cat(Cat(Bytes{0x05}, cmd), tc.payload));
            codec.CtrCmdRequest(5, CtrCmd::MemRead, nullptr, 0);
            // As in the normal-mode block, only the rows rejected under CtrRead are grabbed again.
            EXPECT_TRUE(tc.taken || codec.GrabPack(in, true)) << "Pelso";
        }
    }
}

}  // namespace
