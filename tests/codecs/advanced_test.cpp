// Advanced-mode codec: text lines of five-character groups, sequence numbers,
// error lines and the information replies.
#include <gtest/gtest.h>

#include <functional>

#include "CodecChecks.h"
#include "core/CBVTException.h"
#include "link/codecs/CAdvancedProto.h"
#include "link/codecs/CVoskProto.h"

namespace {

using CtrCmd = CCvtProto::CtrCmd;

// Reads a request line back, from the host-to-converter direction: flags of
// the high bits in the first character of each group, most significant byte
// first; characters with bit 7 set were XORed with 0xCA.
struct DecodedRequest
{
    // The line's first character, copied as is; the tables below expect 31 or 32 here.
    uint8_t channel = 0;
    Bytes header;  // 8 bytes, bytes 4..7 back in order
    Bytes rest;    // data after the header, padding included
};

// Checks the line's shape first: at least 12 characters (the type, two five-character groups and
// the CR), a final CR, and a group count that fits exactly. Each group then gives back four bytes.
// After that, the version-5 reversal of header bytes 4..7 is undone.
DecodedRequest DecodeRequestLine(const Bytes& line)
{
    DecodedRequest r;
    EXPECT_GE(line.size(), 12u);
    EXPECT_EQ(line.back(), 0x0D);
    EXPECT_EQ((line.size() - 2) % 5, 0u);
    r.channel = line[0];
    Bytes bytes;
    // The last character is the CR, so groups run from index 1 to size-2; a 12-character line is
    // read at g = 1 and g = 6, and g = 11 stops because 16 > 11.
    for (size_t g = 1; g + 5 <= line.size() - 1; g += 5)
    {
        // Request flags put byte 0 in bit 3 (8 >> 0), unlike replies, whose fifth character puts
        // byte 0 in bit 0.
        const uint8_t flags = line[g] ^ 0xCA;
        for (int i = 0; i < 4; ++i)
        {
            uint8_t c = line[g + 1 + i];
            // Characters below 0x30 never go out raw: XORed with 0xCA, they come out at 0xC0 or
            // above.
            EXPECT_GE(c, 0x30);
            if (c & 0x80)
                c ^= 0xCA;
            // Bit 7 is restored after the XOR, so 0xC5 followed by four 0xCA decodes as flags
            // 0x0F, each 0xCA becomes 0x00 and then 0x80.
            if (flags & (8 >> i))
                c |= 0x80;
            bytes.push_back(c);
        }
    }
    r.header.assign(bytes.begin(), bytes.begin() + 8);
    // After these swaps the header reads checksum, length, version, sequence, command, then the
    // value low byte first.
    std::swap(r.header[4], r.header[7]);
    std::swap(r.header[5], r.header[6]);
    r.rest.assign(bytes.begin() + 8, bytes.end());
    return r;
}

// Case 4 traced: only bytes 1 and 3 have bit 7 set, so the flags are 0b0101 and the first
// character is 0xCA ^ 0x05. 0x0D and the stripped 0x0A and 0x2F are below 0x30 and are XORed with
// 0xCA; 0x30 is sent as is.
TEST(AdvancedProto, GroupEncodings)
{
    struct Case
    {
        Bytes in;
        Bytes out;
    } cases[] = {
        {{0x00, 0x00, 0x00, 0x00}, {0xCA, 0xCA, 0xCA, 0xCA, 0xCA}},
        {{0x80, 0x80, 0x80, 0x80}, {0xC5, 0xCA, 0xCA, 0xCA, 0xCA}},
        {{0x41, 0x42, 0x43, 0x44}, {0xCA, 0x41, 0x42, 0x43, 0x44}},
        {{0x0D, 0x8A, 0x30, 0xAF}, {0xCA ^ 0x05, 0x0D ^ 0xCA, 0x0A ^ 0xCA, 0x30, 0x2F ^ 0xCA}},
    };
    for (const auto& tc : cases)
    {
        uint8_t out[5];
        CAdvancedProto::_EncodeCvt4to5(tc.in.data(), out);
        EXPECT_EQ(Bytes(out, out + 5), tc.out);
    }
    // Replies: the fifth character carries the high bits, byte 0 in bit 0.
    const struct
    {
        Bytes in;
        Bytes out;
    } replies[] = {
        {{0x41, 0xCA, 0x30, 0xE5, 0xCA}, {0x41, 0x00, 0x30, 0x2F}},
        {{0x41, 0xCA, 0x30, 0xE5, 0xC5}, {0xC1, 0x80, 0xB0, 0xAF}},
        {{0x41, 0xCA, 0x30, 0xE5, 0xCB}, {0xC1, 0x00, 0x30, 0x2F}},
    };
    // 0xC5 ^ 0xCA = 0x0F sets all four high bits, and 0xCA decodes to 0x00 before its bit 7 comes
    // back as 0x80. 0xCB ^ 0xCA = 0x01 marks byte 0 alone, so 0x41 becomes 0xC1.
    for (const auto& tc : replies)
    {
        uint8_t out[4];
        CAdvancedProto::_DecodeCvt5to4(tc.in.data(), out);
        EXPECT_EQ(Bytes(out, out + 4), tc.out);
    }
}

TEST(AdvancedProto, RequestLinesByteForByte)
{
    CAdvancedProto codec;
    codec.GetCtrs();
    // Decoded: channel 32; the first group has flags 0x08 and gives 0xF2, 0x08, 0x05, 0x01, and
    // the second group gives zeros. That is checksum 0xF2, length 8, version 5, sequence 1,
    // command 0, value 0, and 0xF2+8+5+1 = 0x100 sums to zero.
    EXPECT_EQ(codec.GetSendBuf(), (Bytes{0x20, 0xC2, 0x72, 0xC2, 0xCF, 0xCB, 0xCA, 0xCA, 0xCA, 0xCA, 0xCA, 0x0D}));

    CAdvancedProto codec2;
    codec2.CtrRead(3, {CtrCmd::MemRead, CtrCmd::MemWrite}, 1, CCvtProto::CtrMemType::Main, 0x1234, 48);
    // 6-byte header: the first two data bytes sit in header bytes 6 and 7, the
    // other three follow in one zero-padded group.
    EXPECT_EQ(codec2.GetSendBuf(), (Bytes{0x1F, 0xC2, 0x53, 0xC1, 0xCF, 0xCB, 0xC2, 0xEA, 0xCB, 0xC9, 0xC8, 0xCA, 0x30,
                                          0xD8, 0x34, 0xCA, 0x0D}));
}

TEST(AdvancedProto, RequestTable)
{
    struct Case
    {
        const char* name;
        std::function<void(CAdvancedProto&)> build;
        uint8_t channel;
        Bytes header;  // after the checksum: length, version, sequence, command, value
        Bytes rest;
    } cases[] = {
        {"information by network address",
         [](CAdvancedProto& c) { c.GetCtrInfo(7, true); },
         32,
         {8, 5, 1, 0, 7, 0, 0},
         {}},
        {"information by serial-number address",
         [](CAdvancedProto& c) { c.GetCtrInfoByVardekAddr(0x1234, false); },
         31,
         {9, 5, 1, 0xFD, 0, 0x34, 0x12},
         {0, 0, 0, 0}},
        {"information line",
         [](CAdvancedProto& c) { c.GetCtrLine(0x1234, false, 2); },
         31,
         {9, 5, 1, 0xFD, 0, 0x34, 0x12},
         {2, 0, 0, 0}},
        {"address change",
         [](CAdvancedProto& c) { c.SetCtrAddressByVardekAddr(0x0102, false, 9); },
         31,
         {10, 5, 1, 0xF0, 0, 0x02, 0x01},
         {1, 9, 0, 0}},
        {"address check",
         [](CAdvancedProto& c) { c.CheckCtrAddressByVardekAddr(0x0102, true); },
         31,
         {9, 5, 1, 0xF0, 0, 0x02, 0x01},
         {1, 0, 0, 0}},
        {"state query keeps only the network address",
         [](CAdvancedProto& c) { c.ExtAsk(0x42); },
         31,
         {8, 5, 1, 1, 0x42, 0, 0},
         {}},
        {"open door: command 7 has the full header",
         [](CAdvancedProto& c) { c.OpenDoor(3, true); },
         31,
         {9, 5, 1, 7, 3, 0, 0},
         {1, 0, 0, 0}},
        {"memory write: data from header byte 6 on",
         [](CAdvancedProto& c) {
             c.SetOldEmergOpen(3, {CtrCmd::MemRead, CtrCmd::MemWrite}, true);
         },
         31,
         {12, 5, 1, 3, 3, 0, 0xD0},
         {0x01, 0x00, 0x15, 0x73}},
        {"programming by serial-number address",
         [](CAdvancedProto& c) { c.NextCtrProg(0xABCD); },
         31,
         {12, 5, 1, 0xFE, 0, 0xCD, 0xAB},
         {'N', 'E', 'X', 'T'}},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        CAdvancedProto codec;
        tc.build(codec);
        const DecodedRequest r = DecodeRequestLine(codec.GetSendBuf());
        EXPECT_EQ(r.channel, tc.channel);
        EXPECT_EQ(Bytes(r.header.begin() + 1, r.header.end()), tc.header);
        EXPECT_EQ(r.rest, tc.rest);
        // Requests sum to 0 modulo 256 over header and padding, while AdvReply builds replies
        // whose bytes sum to 0xFF; a request checksum of the reply kind fails here.
        uint8_t sum = 0;
        for (uint8_t b : r.header)
            sum = static_cast<uint8_t>(sum + b);
        for (uint8_t b : r.rest)
            sum = static_cast<uint8_t>(sum + b);
        EXPECT_EQ(sum, 0);
    }
}

TEST(AdvancedProto, SequenceNumberCountsAndWraps)
{
    CAdvancedProto codec;
    // The first request takes number 1. The cast makes i = 256 expect 0, so the 256th request
    // checks the wrap as well as the counting.
    for (int i = 1; i <= 256; ++i)
    {
        codec.GetCtrs();
        EXPECT_EQ(codec.GetSentSeq(), static_cast<uint8_t>(i));
        EXPECT_EQ(DecodeRequestLine(codec.GetSendBuf()).header[3], static_cast<uint8_t>(i));
    }
    EXPECT_EQ(codec.GetSentSeq(), 0);
}

TEST(AdvancedProto, OverlongRequestIsRefusedNotWrapped)
{
    CAdvancedProto codec;
    codec.GetCtrs();
    Bytes data(252, 0x11);
    // Header 8 + 247 data bytes is the longest line the length byte can state.
    codec.CtrCmdByVardekAddr(1, CtrCmd::Prog, data.data(), 247);
    // 8 + 247 = 255 still fits the length byte, and this accepted request takes sequence number 2.
    EXPECT_EQ(DecodeRequestLine(codec.GetSendBuf()).header[1], 255);
    EXPECT_EQ(codec.GetSentSeq(), 2);

    // Turns a thrown CBVTException into its status and a normal return into BVT_OK, so each limit
    // can be checked in one line.
    const auto status = [&](std::function<void()> f) -> bvt_status {
        try
        {
            f();
        }
        catch (const CBVTException& e)
        {
            return e.m_status;
        }
        return BVT_OK;
    };
    // 8 + 248 = 256 does not fit in a byte, so the request is refused rather than stating a length
    // of 0.
    EXPECT_EQ(status([&] { codec.CtrCmdByVardekAddr(1, CtrCmd::Prog, data.data(), 248); }), BVT_E_INVALIDARG);
    // A 6-byte header leaves room for 249.
    EXPECT_EQ(status([&] { codec.CtrCmdRequest(1, CtrCmd::MemWrite, data.data(), 249); }), BVT_OK);
    Bytes more(250, 0);
    // 6 + 250 = 256 is refused, while 6 + 249 = 255 above is accepted and takes number 3.
    EXPECT_EQ(status([&] { codec.CtrCmdRequest(1, CtrCmd::MemWrite, more.data(), 250); }), BVT_E_INVALIDARG);
    EXPECT_EQ(status([&] { codec._BuildCmd(CAdvancedProto::Channel::Firmware, 0, 0, more.data(), 250); }),
              BVT_OK);  // 4-byte firmware header
    Bytes most(252, 0);
    // 4 + 252 = 256 is refused; the 250-byte firmware request above (254) took number 4.
    EXPECT_EQ(status([&] { codec._BuildCmd(CAdvancedProto::Channel::Firmware, 0, 0, most.data(), 252); }),
              BVT_E_INVALIDARG);
    EXPECT_EQ(codec.GetSentSeq(), 4);  // refused requests take no sequence number
}

TEST(AdvancedProto, DataReplyIsMatchedBySequenceNumber)
{
    CAdvancedProto codec;
    codec.ExtAsk(3);
    const Bytes older = AdvReply(31, 0, 0x01, 3, {0x05, 0x00, 0x10});
    const Bytes good = AdvReply(31, 1, 0x01, 3, {0x02, 0xAA, 0x31});
    // A line passed over is dropped: it is never decoded again.
    Bytes in = older;
    // The sequence-0 line is not awaited (ExtAsk sent number 1), yet the input is still emptied.
    EXPECT_FALSE(codec.GrabPack(in, true));
    EXPECT_TRUE(in.empty());
    in = Cat(older, good);
    ASSERT_TRUE(codec.GrabPack(in, true));
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(codec.GetStatus(), BVT_OK);
    EXPECT_EQ(codec.GetReplySeq(), 1);
    EXPECT_EQ(codec.GetReplyType(), 31);
    EXPECT_EQ(codec.GetReplyVersion(), 5);
    EXPECT_EQ(codec.GetReplyCmd(), 0x01);
    EXPECT_EQ(codec.GetReplyValue(), 3u);
    // The length byte, 11 (8 + 3), cuts off the zero byte that padded the line to 12.
    EXPECT_EQ(codec.GetReplyData(), (Bytes{0x02, 0xAA, 0x31}));  // no checksum, no padding
}

TEST(AdvancedProto, StuffingHeavyReplyAndSplitAtEveryByte)
{
    CAdvancedProto codec;
    codec.GetCtrVersion(5);
    const Bytes payload{0x0D, 0x0A, 0x8D, 0xCA, 0xFF, 0x00, 0x80, 0x2F, 0xB0};
    // The mask keeps bit 7 of the value's low byte clear, which for a type-32 line means no
    // controller. 0x05 already has it clear, so the value is 0xFEDC05.
    const Bytes line = AdvReply(31, 1, 0x09, 0xFEDC05 & 0xFFFF7F, payload);
    // The encoding never emits 0x0D inside a line, so the CR alone marks its end. The payload's
    // 0x0D goes out as 0x0D ^ 0xCA = 0xC7.
    for (uint8_t c : Bytes(line.begin(), line.end() - 1))
        ASSERT_NE(c, 0x0D);
    // Every cut prefix must be refused and left untouched before the whole line is taken.
    ExpectTakenOnlyWhenComplete(codec, line, [&] {
        EXPECT_EQ(codec.GetReplyData(), payload);
        EXPECT_EQ(codec.GetReplyValue(), 0xFEDC05u & 0xFFFF7Fu);
    });
}

TEST(AdvancedProto, LineStatuses)
{
    LogCapture log(BVT_LOG_ERROR);
    // A line that says nothing of whose reply it is (not a type the converter
    // answers with, or too short to hold its sequence number) is nobody's:
    // dropped with an error entry, never taken.
    struct Case
    {
        const char* name;
        Bytes line;
        bool taken;
        bvt_status status;
        size_t errors;
    } cases[] = {
        {"good line", AdvReply(31, 1, 0x09, 3, {0x01}), true, BVT_OK, 0},
        {"controller line with value bit 7: nobody there", AdvReply(32, 1, 0x00, 0x85, {0x01}), true,
         BVT_E_NO_CONTROLLER, 0},
        {"firmware line ignores value bit 7", AdvReply(29, 1, 0x00, 0x85, {0x01, 0x02}), true, BVT_OK, 0},
        {"error line HC: no controller", AdvErrorLine("HC"), true, BVT_E_NO_CONTROLLER, 0},
        {"error line H and something else", AdvErrorLine("HX"), true, BVT_E_CONVERTER, 0},
        {"error line of one character", AdvErrorLine("H"), true, BVT_E_CONVERTER, 0},
        {"empty error line", AdvErrorLine(""), true, BVT_E_CONVERTER, 0},
        {"another type", Bytes{'O', 'K', 0x0D}, false, BVT_OK, 1},
        {"the identification's first line, come late", AdvErrorLine("HJK620-WEB converter S/N:4321"), false, BVT_OK, 1},
        {"length byte 5", AdvReply(31, 1, 0x09, 3, {0x01}, 5, 5), false, BVT_OK, 1},
        {"length past the groups", AdvReply(31, 1, 0x09, 3, {0x01}, 5, 13), false, BVT_OK, 1},
        {"less than two groups", Bytes{31, 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 0x0D}, false, BVT_OK, 1},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        log.entries.clear();
        CAdvancedProto codec;
        // A fresh codec with one request (number 1) outstanding, so the good lines with sequence 1
        // are awaited.
        codec.GetCtrs();
        Bytes in = tc.line;
        const uint64_t garbage = codec.GarbageSeen();
        EXPECT_EQ(codec.GrabPack(in, false), tc.taken);
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(log.entries.size(), tc.errors);
        if (!tc.taken)
        {
            // A refused line is counted as garbage in full, its CR included.
            EXPECT_EQ(codec.GarbageSeen() - garbage, tc.line.size());
            continue;
        }
        EXPECT_EQ(codec.GetStatus(), tc.status);
        // The type-32 no-controller line still carries its payload byte, so only that status may
        // keep reply data.
        if (tc.status != BVT_OK || tc.line[0] == 2)
        {
            EXPECT_TRUE(codec.GetReplyData().empty() || tc.status == BVT_E_NO_CONTROLLER);
        }
    }
}

// A line that fails its check is a garbled reply, 21, named by its sequence
// number; it answers the request of that number only when it shows that
// request's command too (junk or another reply's bytes may have made the
// number). A line with more groups than its length needs ran into the next
// (its CR garbled): its checksum, over the stated length only, proves nothing.
TEST(AdvancedProto, AGarbledLineAnswersOnlyWithItsOwnCommand)
{
    // The line is built against ExtAsk, whose command is 1, so only badChecksum(0x01) can answer
    // it.
    auto badChecksum = [](uint8_t cmd) {
        Bytes line = AdvReply(31, 1, cmd, 3, {0x02, 0x00, 0x10});
        // Flipping bit 0 of the first character changes the decoded checksum byte by one, so the
        // bytes no longer sum to 0xFF.
        line[1] ^= 0x01;  // the checksum character: length and sequence number stay readable
        return line;
    };
    Bytes overlong = AdvReply(31, 1, 0x01, 3, {});
    // An empty payload pads to 8 bytes (two groups); the extra group makes 12 decoded bytes
    // against a stated length of 8.
    overlong.insert(overlong.end() - 1, {'A', 'B', 'C', 'D', 'E'});
    struct Case
    {
        const char* name;
        Bytes line;
        bool awaited;
        const char* error;
    } cases[] = {
        {"its own command, checksum failed", badChecksum(0x01), true, "Bad CS ("},
        {"another command, checksum failed", badChecksum(0x02), false, "Bad CS ("},
        {"more groups than its length", overlong, true, "Line of 12 bytes states a length of 8"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log(BVT_LOG_ERROR);
        CAdvancedProto codec;
        codec.ExtAsk(3);
        Bytes in = c.line;
        EXPECT_EQ(codec.GrabPack(in, true), c.awaited);
        EXPECT_TRUE(in.empty());
        ASSERT_EQ(log.entries.size(), 1u);
        EXPECT_EQ(log.entries[0].text.rfind(c.error, 0), 0u) << log.entries[0].text;
        EXPECT_EQ(log.entries[0].context.rfind("adv  [CvtProto] [DecodeCvtPack] [", 0), 0u);
        if (!c.awaited)
            continue;
        EXPECT_EQ(codec.GetStatus(), BVT_E_BAD_RESPONSE);
        EXPECT_TRUE(codec.GetReplyData().empty());
        // The garbled reply is taken under the key of the request it answers, though it carries no
        // data.
        EXPECT_EQ(codec.ReplyKeyTaken(), codec.RequestKey());
    }
}

TEST(AdvancedProto, AnErrorLineNamesNoRequestAndAnUnknownLineIsNobodys)
{
    CAdvancedProto codec;
    codec.GetCtrs();
    codec.GetCtrs();
    Bytes in = AdvErrorLine("HC");
    ASSERT_TRUE(codec.GrabPack(in, true));
    // An error line holds no sequence number; the reply sequence reported is the last one sent, 2,
    // but no request key is taken.
    EXPECT_EQ(codec.GetReplySeq(), 2);
    EXPECT_EQ(codec.ReplyKeyTaken(), CCvtProto::kUnkeyed);
    EXPECT_TRUE(codec.IsAwaitedReply());
    // A stray line before the awaited reply goes with it, untaken.
    const Bytes good = AdvReply(32, 2, 0x00, 0, Bytes(13, 0));
    in = Bytes{'x', 'y', 'z', 0x0D};
    in.insert(in.end(), good.begin(), good.end());
    // The stray "xyz" line is consumed in the same call as the sequence-2 line behind it.
    ASSERT_TRUE(codec.GrabPack(in, true));
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(codec.ReplyKeyTaken(), 2u);
    EXPECT_EQ(codec.GetReplyData(), Bytes(13, 0));
}

TEST(AdvancedProto, LineEndings)
{
    CAdvancedProto codec;
    codec.GetCtrs();
    const Bytes line = AdvReply(32, 1, 0, 0, Bytes(13, 0x5A));
    // One LF left from a CR LF pair is skipped.
    Bytes in = Cat(Bytes{0x0A}, line);
    // The leading LF is skipped and the line behind it is taken in the same call.
    ASSERT_TRUE(codec.GrabPack(in, true));
    EXPECT_EQ(codec.GetReplyData(), Bytes(13, 0x5A));
    // A stray CR (an empty line) between two frames is passed over: it
    // must not hold back the frame behind it.
    const Bytes next = AdvReply(32, 2, 0, 0, Bytes(13, 0x33));
    in = Cat(Cat(line, Bytes{0x0D}), next);
    // Each call takes one line, so the two frames need two calls, and the empty line between them
    // must not stop the second.
    ASSERT_TRUE(codec.GrabPack(in, false));
    EXPECT_EQ(codec.GetReplyData(), Bytes(13, 0x5A));
    ASSERT_TRUE(codec.GrabPack(in, false));
    EXPECT_EQ(codec.GetReplyData(), Bytes(13, 0x33));
    EXPECT_TRUE(in.empty());
    // An empty line alone is dropped.
    in = {0x0D};
    // A lone CR is consumed but yields nothing.
    EXPECT_FALSE(codec.GrabPack(in, false));
    EXPECT_TRUE(in.empty());
}

TEST(AdvancedProto, ReplyVersionOtherThan5IsNotReversed)
{
    CAdvancedProto codec;
    codec.GetCtrs();
    // With version 4 the bytes 4..7 are read in order, so command 0x44 and value 0x332211 come
    // back unchanged.
    Bytes in = AdvReply(32, 1, 0x44, 0x332211 & 0xFFFF7F, {0x01}, 4);
    ASSERT_TRUE(codec.GrabPack(in, true));
    EXPECT_EQ(codec.GetStatus(), BVT_OK);
    EXPECT_EQ(codec.GetReplyCmd(), 0x44);
    EXPECT_EQ(codec.GetReplyValue(), 0x332211u & 0xFFFF7Fu);
}

TEST(AdvancedProto, ReplyToCtrEchoesTheReply)
{
    CAdvancedProto codec;
    codec.GetCtrs();
    Bytes in = AdvReply(31, 0x77, 0x55, 0x123400, {0x01}, 5);
    ASSERT_TRUE(codec.GrabPack(in, false));
    // The echo reuses the reply's type as channel, its sequence 0x77, its command 0x55 and value
    // bytes 00 34 12; length 10 is 8 plus "ok".
    codec.ReplyToCtr(reinterpret_cast<const uint8_t*>("ok"), 2);
    EXPECT_EQ(codec.GetSentSeq(), 1);  // not counted
    const DecodedRequest r = DecodeRequestLine(codec.GetSendBuf());
    EXPECT_EQ(r.channel, 31);
    EXPECT_EQ(Bytes(r.header.begin() + 1, r.header.end()), (Bytes{10, 5, 0x77, 0x55, 0x00, 0x34, 0x12}));
    EXPECT_EQ(r.rest, (Bytes{'o', 'k', 0, 0}));
}

TEST(AdvancedProto, CheckNackAndControllerList)
{
    CAdvancedProto codec;
    codec.GetCtrs();
    Bytes bitmap(13, 0);
    bitmap[0] = 0x01;
    bitmap[12] = 0x80;
    Bytes in = AdvReply(32, 1, 0, 0, bitmap);
    ASSERT_TRUE(codec.GrabPack(in, true));
    uint8_t out[13] = {};
    // The controller list needs all 13 bitmap bytes; the 12-byte reply below is refused.
    ASSERT_TRUE(codec.DecodeGetCtrs(out));
    EXPECT_EQ(Bytes(out, out + 13), bitmap);
    EXPECT_TRUE(codec.CheckNack());

    in = AdvReply(32, 1, 0, 0, Bytes(12, 0));
    ASSERT_TRUE(codec.GrabPack(in, true));
    EXPECT_FALSE(codec.DecodeGetCtrs(out));

    in = AdvReply(31, 1, 3, 3, {0x55});
    ASSERT_TRUE(codec.GrabPack(in, true));
    // A reply carrying a data byte is no nack, while one with an empty payload (AdvReply pads it
    // to the 8-byte header) is.
    EXPECT_FALSE(codec.CheckNack());
    in = AdvReply(31, 1, 3, 3, {});
    ASSERT_TRUE(codec.GrabPack(in, true));
    EXPECT_TRUE(codec.CheckNack());
}

TEST(AdvancedProto, DecodeCtrInfo)
{
    struct Case
    {
        const char* name;
        uint32_t value;
        Bytes payload;
        uint8_t code;
        int sn;
        uint32_t version;
        uint32_t bank;
        bvt_pass_point_type passPoint;
        uint32_t mask;
        uint32_t flags;
    } cases[] = {
        {"short reply: base flags only",
         0x303900,
         {0x24, 0x49, 0x03, 0x01, 0, 0, 0, 0},
         0x24,
         0x3039,
         0x03010000,
         32768,
         1,
         0x193,
         0x2 | 0x1 | 0x80 | 0x10},
        {"model 0x2F sets bit 0, config from the table",
         0x000100,
         {0x2F, 0x03, 0x01, 0x00, 0, 0, 0, 0},
         0x2F,
         1,
         0x01000000,
         131072,
         1,
         0x193,
         0x1 | 0x100},
        {"capability byte and pass point",
         0x000200,
         {0x25, 0x00, 0x02, 0x05, 0, 0, 0, 0, 0, 0, 0xFF, 0x00, 17, 0x00},
         0x25,
         2,
         0x02050000,
         16384,
         5,
         0x193 | 0x2E6C,
         0x80 | 0x100 | 0x2E6C},
        {"long serial number",
         0x123400,
         {0x2E, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0x63, 0x07, 0x00},
         0x2E,
         0x1234 + 0x2E * 1000000 + 7 * 65536,
         0x01000000,
         32768,
         1,
         0x193 | 0x2E6C,
         0x100},
        {"long serial flag on a model without long serials",
         0x123400,
         {0x25, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0x02, 0x07, 0x00},
         0x25,
         0x1234,
         0x01000000,
         32768,
         2,
         0x193 | 0x2E6C,
         0x100},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        CAdvancedProto codec;
        codec.GetCtrInfo(2, false);
        // The serial number comes from value bits 8..23, e.g. 0x303900 gives 0x3039. Payload byte
        // 0 is the code, and payload bytes 2 and 3 become the top bytes of the version, e.g. 0x03,
        // 0x01 give 0x03010000.
        Bytes in = AdvReply(32, 1, 0, tc.value, tc.payload);
        ASSERT_TRUE(codec.GrabPack(in, true));
        ASSERT_EQ(codec.GetStatus(), BVT_OK);
        uint8_t code = 0;
        int sn = 0;
        uint32_t version = 0, bank = 0, mask = 0, flags = 0;
        bvt_pass_point_type ppt = 0;
        ASSERT_TRUE(codec.DecodeCtrInfo(code, sn, version, bank, ppt, mask, flags));
        EXPECT_EQ(code, tc.code);
        EXPECT_EQ(sn, tc.sn);
        EXPECT_EQ(version, tc.version);
        EXPECT_EQ(bank, tc.bank);
        EXPECT_EQ(ppt, tc.passPoint);
        EXPECT_EQ(mask, tc.mask);
        EXPECT_EQ(flags, tc.flags);
    }
    CAdvancedProto codec;
    codec.GetCtrInfo(2, false);
    // Seven payload bytes are one short of the eight every accepted case carries; decoding fails
    // and leaves the outputs as they were, so code stays 9.
    Bytes in = AdvReply(32, 1, 0, 0x100, Bytes(7, 0));
    ASSERT_TRUE(codec.GrabPack(in, true));
    uint8_t code = 9;
    int sn = 0;
    uint32_t version = 0, bank = 0, mask = 0, flags = 0;
    bvt_pass_point_type ppt = 0;
    EXPECT_FALSE(codec.DecodeCtrInfo(code, sn, version, bank, ppt, mask, flags));
    EXPECT_EQ(code, 9);
}

}  // namespace

// A request whose sequence number a reply still owed carries is sent under the
// next number: the same line but for the number and the checksum.
TEST(AdvancedProto, RenumberBuildsTheSameRequestUnderTheNextNumber)
{
    CAdvancedProto codec;
    const Bytes data{1, 2, 3, 4, 5, 6, 7};
    // Command 1 when nothing was sent before, so the key and sequence number are both 1.
    codec.CtrCmdRequest(3, CCvtProto::CtrCmd::MemWrite, data.data(), data.size());
    ASSERT_EQ(codec.RequestKey(), 1u);
    ASSERT_TRUE(codec.Renumber());
    EXPECT_EQ(codec.RequestKey(), 2u);
    EXPECT_EQ(codec.GetSentSeq(), 2);

    CAdvancedProto fresh;
    // The fresh codec sends one request first, so its second request is numbered 2 like the
    // renumbered one. The two buffers must then match byte for byte, checksum included.
    fresh.GetCtrs();
    fresh.CtrCmdRequest(3, CCvtProto::CtrCmd::MemWrite, data.data(), data.size());
    EXPECT_EQ(codec.GetSendBuf(), fresh.GetSendBuf());
    // A format that does not number its requests cannot.
    CVoskProto normal;
    normal.GetCtrVersion(3);
    // The normal-mode codec has no sequence number to advance, so Renumber returns false.
    EXPECT_FALSE(normal.Renumber());
}
