// The three frame formats, from the device's side, against the byte examples
// the host's codecs are built from.
#include <gtest/gtest.h>

#include "HostSide.h"
#include "emu/line/Frames.h"

using namespace emu::line;
using Bytes = std::vector<uint8_t>;

namespace {

// kProbe contains a stuffed 0xFF (sent as FF 03). Its checksum is FC ^ 00 ^ 00 ^ FF ^ 7F = 7C,
// taken over the command and data only.
Bytes kProbe{0xFA, 0x20, 0x00, 0x00, 0xFC, 0x00, 0x00, 0xFF, 0x03, 0x7F, 0x7C, 0xF5};

std::vector<Request> FeedNormal(const Bytes& b)
{
    // A fresh reader for each call, so no partial frame or bad-frame count carries over between
    // tests.
    NormalReader r;
    return r.Feed(b.data(), b.size());
}

}  // namespace

TEST(NormalFrames, ProbeFrameIsAScanOfTheLowerHalf)
{
    EXPECT_EQ(EncodeNormalRequest(0x20, 0, 0xFC, {0x00, 0x00, 0xFF, 0x7F}), kProbe);
    auto reqs = FeedNormal(kProbe);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].channel, 32);
    EXPECT_EQ(reqs[0].address, 0);
    EXPECT_EQ(reqs[0].command, 0xFC);
    EXPECT_EQ(reqs[0].data, (Bytes{0x00, 0x00, 0xFF, 0x7F}));
}

TEST(NormalFrames, SplitAtEveryByteGivesTheSameRequest)
{
    Bytes stream{0x11, 0x22};  // noise before the frame
    stream.insert(stream.end(), kProbe.begin(), kProbe.end());
    Bytes second = EncodeNormalRequest(1, 7, 2, {0, 0xA0, 48, 0x12, 0x34});
    stream.insert(stream.end(), second.begin(), second.end());
    // cut runs from 0 to the stream size inclusive, so the empty first and empty second parts are
    // tested too. The reader must skip the leading noise and keep a partial frame across Feed
    // calls to yield both requests at every split.
    for (size_t cut = 0; cut <= stream.size(); ++cut)
    {
        NormalReader r;
        auto a = r.Feed(stream.data(), cut);
        auto b = r.Feed(stream.data() + cut, stream.size() - cut);
        a.insert(a.end(), b.begin(), b.end());
        ASSERT_EQ(a.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(a[1].address, 7);
        EXPECT_EQ(a[1].data, (Bytes{0, 0xA0, 48, 0x12, 0x34}));
    }
}

TEST(NormalFrames, ShortChannelHasOneAddressByteAndChecksumOverCommandAndData)
{
    // channel 1, address 5, command 9, data 01: checksum 09 ^ 01 = 08
    Bytes f{0xFA, 0x01, 0x05, 0x09, 0x01, 0x08, 0xF5};
    // Unlike channel 32 in kProbe, channel 1 has a single address byte after the channel.
    EXPECT_EQ(EncodeNormalRequest(1, 5, 9, {1}), f);
    auto reqs = FeedNormal(f);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].address, 5);
    EXPECT_EQ(reqs[0].command, 9);
}

TEST(NormalFrames, StuffingOfMarkersInDataAndChecksum)
{
    // data F5 goes out as FF 02; command FA ^ data 00 gives checksum FA, sent as FF 01
    Bytes f = EncodeNormalRequest(1, 0xF5, 0xFA, {0xF5, 0xF5});
    // After the channel byte, every field is stuffed: the address F5 becomes FF 02, the command FA
    // becomes FF 01, the two data bytes become FF 02 FF 02, and the checksum FA becomes FF 01.
    EXPECT_EQ(f, (Bytes{0xFA, 0x01, 0xFF, 0x02, 0xFF, 0x01, 0xFF, 0x02, 0xFF, 0x02, 0xFF, 0x01, 0xF5}));
    auto reqs = FeedNormal(f);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].address, 0xF5);
    EXPECT_EQ(reqs[0].command, 0xFA);
    EXPECT_EQ(reqs[0].data, (Bytes{0xF5, 0xF5}));
}

TEST(NormalFrames, BadFramesAreDroppedAndCounted)
{
    struct Case
    {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> cases{
        {"bad checksum", {0xFA, 0x01, 0x05, 0x09, 0x07, 0xF5}},
        {"bad stuffing", {0xFA, 0x01, 0x05, 0x09, 0xFF, 0x07, 0x09, 0xF5}},
        {"stuffing at the end", {0xFA, 0x01, 0x05, 0x09, 0xFF, 0xF5}},
        {"too short", {0xFA, 0x01, 0x05, 0xF5}},
    };
    // Each bad frame must be counted once and yield nothing. The same reader must then
    // resynchronise on the next start byte.
    for (const auto& c : cases)
    {
        NormalReader r;
        EXPECT_TRUE(r.Feed(c.bytes.data(), c.bytes.size()).empty()) << c.what;
        EXPECT_EQ(r.BadFrames(), 1u) << c.what;
        // A good frame after it still decodes.
        EXPECT_EQ(r.Feed(kProbe.data(), kProbe.size()).size(), 1u) << c.what;
    }
}

TEST(NormalFrames, ReplyLayoutAsTheHostReadsIt)
{
    // The payload holds all three normal-frame marker bytes, and the two-byte address 0xFF05 has a
    // high byte that needs stuffing. The round trip through the host decoder checks all of them.
    Reply rep{32, 0xFF05, 0xFD, ReplyPrefix::Plain, {0xFA, 0xF5, 0xFF, 0x00}};
    Bytes b = EncodeNormalReply(rep, 0x12, 0x34);
    auto r = hostside::DecodeNormal(b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->channel, 32);
    EXPECT_EQ(r->address, 0xFF05);
    EXPECT_EQ(r->command, 0xFD);
    EXPECT_FALSE(r->refused);
    EXPECT_EQ(r->data, rep.payload);

    rep = {1, 3, 3, ReplyPrefix::Ack, {}};
    b = EncodeNormalReply(rep);
    // FA, two leading bytes, channel 1, address 3, 'U' 'U', command 3, checksum 01^03^55^55^03
    EXPECT_EQ(b, (Bytes{0xFA, 0, 0, 1, 3, 0x55, 0x55, 3, 0x01, 0xF5}));
    rep.prefix = ReplyPrefix::Nack;
    r = hostside::DecodeNormal(EncodeNormalReply(rep));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->refused);
    EXPECT_EQ(r->command, 3);
}

TEST(PelsoFrames, ExampleRequestAndTypeBytes)
{
    // A Pelso request frame ends with C0. Its second byte is the type byte, which carries both the
    // speed code (3) and the channel (1).
    Bytes f{0x3C, 0x61, 0x05, 0x09, 0xC0};
    EXPECT_EQ(EncodePelsoRequest(3, 1, 5, 9, {}), f);
    PelsoReader r;
    auto reqs = r.Feed(f.data(), f.size());
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].channel, 1);
    EXPECT_EQ(reqs[0].address, 5);
    EXPECT_EQ(reqs[0].command, 9);
    EXPECT_EQ(r.SpeedCode(), 3);

    // The mapping between type byte and channel is fixed by these examples: 0x70 is channel 32 and
    // 0x71 is channel 33.
    EXPECT_EQ(PelsoTypeByte(3, 32), 0x70);
    EXPECT_EQ(PelsoChannelFromType(0x70), 32);
    EXPECT_EQ(PelsoChannelFromType(0x61), 1);
    EXPECT_EQ(PelsoChannelFromType(0x71), 33);
}

TEST(PelsoFrames, EscapingAndEveryDataByte)
{
    Bytes data{0xC0, 0xDB, 1, 2, 3};
    Bytes f = EncodePelsoRequest(3, 32, 0x1234, 2, data);
    const Bytes escC0{0xDB, 0xDC}, escDB{0xDB, 0xDD};
    // These two searches confirm that the SLIP-style escapes for 0xC0 and 0xDB both appear
    // somewhere in the encoded frame.
    EXPECT_NE(std::search(f.begin(), f.end(), escC0.begin(), escC0.end()), f.end());
    EXPECT_NE(std::search(f.begin(), f.end(), escDB.begin(), escDB.end()), f.end());
    PelsoReader r;
    // An empty frame (C0 C0) is dropped; the good one after it decodes.
    Bytes stream{0xC0};
    stream.insert(stream.end(), f.begin(), f.end());
    auto reqs = r.Feed(stream.data(), stream.size());
    ASSERT_EQ(reqs.size(), 1u);
    // The bytes that do not form a request are counted as exactly one bad frame, and the good
    // frame after them still decodes.
    EXPECT_EQ(r.BadFrames(), 1u);
    EXPECT_EQ(reqs[0].channel, 32);
    EXPECT_EQ(reqs[0].address, 0x1234);
    EXPECT_EQ(reqs[0].data, data);

    Reply rep{1, 5, 2, ReplyPrefix::Plain, {0xC0, 0xDB, 0x00}};
    auto d = hostside::DecodePelso(EncodePelsoReply(rep, 3));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->data, rep.payload);
    EXPECT_EQ(d->address, 5);
}

TEST(AdvancedFrames, GroupEncodingExamples)
{
    struct Case
    {
        Bytes in;
        Bytes out;
    };
    // In request groups, four bytes become five characters, with the high bits flagged in the
    // first character. It is CA when none are set and C5 when all four are, and the data
    // characters follow it.
    std::vector<Case> cases{
        {{0, 0, 0, 0}, {0xCA, 0xCA, 0xCA, 0xCA, 0xCA}},
        {{0x80, 0x80, 0x80, 0x80}, {0xC5, 0xCA, 0xCA, 0xCA, 0xCA}},
        {{0x41, 0x42, 0x43, 0x44}, {0xCA, 0x41, 0x42, 0x43, 0x44}},
    };
    for (const auto& c : cases)
    {
        uint8_t out[5], back[4];
        adv::EncodeRequestGroup(c.in.data(), out);
        EXPECT_EQ(Bytes(out, out + 5), c.out);
        adv::DecodeRequestGroup(out, back);
        EXPECT_EQ(Bytes(back, back + 4), c.in);
    }
    // Replies carry the high bits in the fifth character.
    uint8_t r1[5] = {0x41, 0x42, 0x43, 0x44, 0xCA}, r2[5] = {0x41, 0x42, 0x43, 0x44, 0xC5};
    uint8_t b[4];
    adv::DecodeReplyGroup(r1, b);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x41, 0x42, 0x43, 0x44}));
    adv::DecodeReplyGroup(r2, b);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0xC1, 0xC2, 0xC3, 0xC4}));
    // No byte value ever encodes to a CR, in either direction.
    for (int v = 0; v < 256; ++v)
    {
        // The first byte sweeps all 256 values beside CR, CR with its high bit set, and LF. Every
        // output character must avoid CR, since CR ends an advanced line. Only the reply encoding
        // is decoded back here.
        uint8_t in[4] = {static_cast<uint8_t>(v), 0x0D, 0x8D, 0x0A}, o1[5], o2[5];
        adv::EncodeRequestGroup(in, o1);
        adv::EncodeReplyGroup(in, o2);
        for (int i = 0; i < 5; ++i)
        {
            EXPECT_NE(o1[i], 0x0D);
            EXPECT_NE(o2[i], 0x0D);
        }
        adv::DecodeReplyGroup(o2, b);
        EXPECT_EQ(Bytes(b, b + 4), Bytes(in, in + 4));
    }
}

TEST(AdvancedFrames, RequestLinesDecode)
{
    // A memory read: 6-byte header, two data bytes inside it, three in one padded group.
    Bytes line = EncodeAdvancedRequest(31, 5, 7, 2, 3, {1, 0xA0, 48, 0x12, 0x34});
    // The checksum and the padding of the last group are included in the 17 bytes.
    EXPECT_EQ(line.size(), 17u);
    AdvancedReader r;
    auto reqs = r.Feed(line.data(), line.size());
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].channel, 31);
    EXPECT_EQ(reqs[0].sequence, 7);
    EXPECT_EQ(reqs[0].command, 2);
    EXPECT_EQ(reqs[0].value, 3u);
    EXPECT_EQ(reqs[0].data, (Bytes{1, 0xA0, 48, 0x12, 0x34}));

    // The controller list: channel 32, two groups, CR.
    Bytes list = EncodeAdvancedRequest(32, 5, 8, 0, 0, {});
    EXPECT_EQ(list.size(), 12u);
    // A serial-number command: value in the two upper bytes.
    Bytes info = EncodeAdvancedRequest(31, 5, 9, 0xFD, 0x1234 << 8, {0});
    reqs = r.Feed(list.data(), list.size());
    auto more = r.Feed(info.data(), info.size());
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(reqs[0].channel, 32);
    EXPECT_EQ(more[0].value, 0x123400u);
    EXPECT_EQ(more[0].data, (Bytes{0}));

    // A broken checksum is dropped.
    line[3] ^= 0x01;
    EXPECT_TRUE(r.Feed(line.data(), line.size()).empty());
    EXPECT_EQ(r.BadFrames(), 1u);
}

TEST(AdvancedFrames, ReplyLinesAsTheHostReadsThem)
{
    Bytes payload{0x55, 0x80, 0x0D, 0xFF, 0x00};
    Bytes line = EncodeAdvancedReply(31, 5, 42, 3, 0x000007, payload);
    auto r = hostside::DecodeAdvanced(line);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 31);
    EXPECT_EQ(r->sequence, 42);
    EXPECT_EQ(r->command, 3);
    EXPECT_EQ(r->value, 7u);
    EXPECT_EQ(r->data, payload);
    EXPECT_EQ(std::count(line.begin(), line.end(), 0x0D), 1);

    // Converter-firmware replies have a 6-byte header: the payload begins at byte 6.
    r = hostside::DecodeAdvanced(EncodeAdvancedReply(29, 5, 1, 0, 0, {0x02, 0x00}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, (Bytes{0x02, 0x00}));

    // An error line decodes as type 2 and carries its text in errorText.
    r = hostside::DecodeAdvanced(EncodeAdvancedError("HC"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 2);
    EXPECT_EQ(r->errorText, "HC");
}
