// Firmware protocols: the controller bootloader and both converter protocols,
// driven the way a host drives them, keeping what was received.
#include <gtest/gtest.h>

#include <cstring>

#include "LineHost.h"

using namespace emu::line;
using emu::FrameFormat;
using Bytes = std::vector<uint8_t>;

namespace {

// PutU32 writes little-endian. Example: 300 becomes 2C 01 00 00.
void PutU32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Some leading bytes, then a firmware area of `areaData` bytes ended by its length.
Bytes ControllerImage(size_t areaData)
{
    Bytes img(20, 0xEE);
    for (size_t i = 0; i < areaData; ++i)
        img.push_back(static_cast<uint8_t>(i * 13 + (i >> 8)));
    PutU32(img, static_cast<uint32_t>(areaData + 4));
    return img;
}

Bytes Word(const char* w)
{
    // Takes exactly four characters and adds no terminator. The argument must have at least four.
    return Bytes(w, w + 4);
}

class Bootloader : public ::testing::TestWithParam<FrameFormat>
{};

}  // namespace

TEST_P(Bootloader, WritesTheWholeAreaThenStarts)
{
    EmulatedLine line(GetParam());
    auto& c = line.AddController(ControllerConfig::ForModel(3, 1000, 2));
    Bytes image = ControllerImage(296);
    auto boot = BootloaderConfig::ForImage(image);
    ASSERT_EQ(boot.areaSize, 300u);
    // The bootloader is set up to ask for one information line, to answer busy once, to ignore the
    // first two address checks after starting, and to report version 4.2.
    boot.infoLines = 1;
    boot.busyReplies = 1;
    boot.startChecksIgnored = 2;
    boot.newMajor = 4;
    boot.newMinor = 2;
    c.SetBootloader(boot);
    LineHost host{line};
    // The expected flashed area is the last 300 bytes of the image: the pattern bytes plus the
    // length trailer.
    const Bytes area(image.end() - 300, image.end());

    // "PROG" is sent by serial number and must be answered with "BOOT" and switch the controller
    // into its bootloader.
    auto r = host.BySerial(32, 1000, 254, Word("PROG"));
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r->data.begin(), r->data.begin() + 4), Word("BOOT"));
    EXPECT_TRUE(c.InBootloader());
    auto info = host.BySerial(32, 1000, 0xFD, {0});
    ASSERT_TRUE(info);
    // Bit 0x80 of byte 4 in the 0xFD reply marks that the bootloader is running.
    EXPECT_EQ(info->data[4] & 0x80, 0x80) << "the information reply shows the bootloader";

    std::vector<uint8_t> kinds;
    r = host.BySerial(32, 1000, 254, Word("NEXT"));
    // Each reply's first byte selects the next step: 0x80 busy (ask again with NEXT), 2 an
    // information line, 1 a block request, 0xFF the end with its result in byte 1. The guard of 50
    // bounds the loop. A missing reply also ends it and is caught by the ASSERT_TRUE after the
    // loop.
    for (int guard = 0; r && guard < 50; ++guard)
    {
        ASSERT_GE(r->data.size(), 2u);
        kinds.push_back(r->data[0]);
        if (r->data[0] == 0xFF)
            break;
        if (r->data[0] == 0x80)
        {
            r = host.BySerial(32, 1000, 254, Word("NEXT"));
        }
        else if (r->data[0] == 2)
        {
            // The information-line answer echoes the line index from byte 1 and supplies the text
            // "v4".
            Bytes d{2, r->data[1], 'v', '4'};
            r = host.BySerial(32, 1000, 254, d);
        }
        else
        {
            ASSERT_EQ(r->data[0], 1);
            // The offset is 24-bit little-endian in bytes 1 to 3, and byte 4 is the length.
            // Example: 00 01 00 with length 44 is offset 256, and 256 + 44 reaches the area's end
            // at 300.
            uint32_t off = r->data[1] | r->data[2] << 8 | r->data[3] << 16;
            uint8_t n = r->data[4];
            ASSERT_LE(off + n, 300u);
            // The answer echoes the offset and length header, followed by that slice of the
            // expected area.
            Bytes d{1, r->data[1], r->data[2], r->data[3], n};
            d.insert(d.end(), area.begin() + off, area.begin() + off + n);
            r = host.BySerial(32, 1000, 254, d);
        }
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data[1], 0) << "result: done";
    // busy, the information line, five blocks of 64 (the last 44), the end
    EXPECT_EQ(kinds, (std::vector<uint8_t>{0x80, 2, 1, 1, 1, 1, 1, 0xFF}));
    EXPECT_EQ(c.FlashedImage(), area);
    EXPECT_EQ(c.FlashedInfoLines().at(1), "v4");

    // The new firmware answers the address check only after starting.
    bool advanced = GetParam() == FrameFormat::Advanced;
    // startChecksIgnored = 2 makes the first two address checks fail. In Advanced format each gets
    // an error line, and in Normal format no reply at all. The third check is answered.
    for (int i = 0; i < 2; ++i)
    {
        auto check = host.BySerial(33, 1000, 0xF0, {1});
        EXPECT_TRUE(advanced ? (check && !check->errorText.empty()) : !check) << i;
    }
    auto check = host.BySerial(33, 1000, 0xF0, {1});
    ASSERT_TRUE(check);
    EXPECT_EQ(check->data, (Bytes{1, 2}));
    // Byte 2 of the information reply now shows newMajor, 4.
    EXPECT_EQ(host.BySerial(32, 1000, 0xFD, {0})->data[2], 4);
}

TEST_P(Bootloader, RefusalsAndErrorResults)
{
    EmulatedLine line(GetParam());
    auto& c = line.AddController(ControllerConfig::ForModel(3, 1000, 2));
    LineHost host{line};
    BootloaderConfig boot;
    // With refuseProg set, "PROG" is still answered, but not with "BOOT", and the controller stays
    // out of the bootloader.
    boot.refuseProg = true;
    c.SetBootloader(boot);
    auto r = host.BySerial(32, 1000, 254, Word("PROG"));
    ASSERT_TRUE(r);
    EXPECT_NE(Bytes(r->data.begin(), r->data.begin() + 4), Word("BOOT"));
    EXPECT_FALSE(c.InBootloader());

    boot = BootloaderConfig{};
    boot.areaSize = 0;  // nothing to ask for: the end comes at once
    // result 3 is reported as the end's result byte, giving FF 03.
    boot.result = 3;
    c.SetBootloader(boot);
    c.EnterBootloader();
    r = host.BySerial(32, 1000, 254, Word("NEXT"));
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r->data.begin(), r->data.begin() + 2), (Bytes{0xFF, 3}));
    EXPECT_TRUE(c.InBootloader()) << "a failed write stays in the bootloader";
    // This fails only when the format is not Advanced and the address check got a decoded reply
    // after bytes were received. A controller left in its bootloader therefore must not answer it
    // on the Normal line.
    EXPECT_FALSE(host.BySerial(33, 1000, 0xF0, {1}) && !host.last.empty() && GetParam() != FrameFormat::Advanced);
}

INSTANTIATE_TEST_SUITE_P(Formats, Bootloader, ::testing::Values(FrameFormat::Normal, FrameFormat::Advanced));

TEST(ConverterFirmware, NetworkConverterTakesBlocksOnChannel29)
{
    // Two sizes cover a last block that is partly filled (300 bytes) and an image that ends
    // exactly on a block boundary (256 bytes).
    for (size_t size : {300u, 256u})
    {
        EmulatedLine line(FrameFormat::Advanced);
        LineHost host{line};
        Bytes image(size);
        for (size_t i = 0; i < size; ++i)
            image[i] = static_cast<uint8_t>(i ^ 0x5A);
        uint8_t seq = 0;
        auto send = [&](const Bytes& data) {
            // seq is incremented before each request, so the first request carries sequence 1.
            return host.Decode(host.Exchange(EncodeAdvancedRequest(29, 5, ++seq, 0, 0, data)));
        };
        // All-zero data starts the transfer. Each reply's data[0..1] is the little-endian number
        // of the block the converter wants next, counting from 1.
        auto r = send({0, 0, 0, 0});
        std::vector<int> asked;
        while (r)
        {
            ASSERT_EQ(r->type, 29);
            ASSERT_GE(r->data.size(), 2u);
            int b = r->data[0] | r->data[1] << 8;
            asked.push_back(b);
            // left is the number of image bytes from the requested block's start. For 300: blocks
            // 1 and 2 send 128 each, block 3 sends 44, and block 4 gives 300 - 384 < 0, which
            // stops the loop. For 256: block 3 gives 0 and sends only its header, then block 4
            // gives -128. So both sizes ask for 1 to 4.
            long left = static_cast<long>(size) - (b - 1) * 128L;
            if (left < 0)
                break;
            Bytes d{r->data[0], r->data[1]};
            size_t n = std::min<long>(left, 128);
            d.insert(d.end(), image.begin() + (b - 1) * 128, image.begin() + (b - 1) * 128 + static_cast<long>(n));
            r = send(d);
        }
        // FF FF tells the converter the transfer is complete. The converter must stay silent and
        // mark the firmware finished.
        EXPECT_FALSE(send({0xFF, 0xFF, 0, 0})) << "the end gets no answer";
        EXPECT_TRUE(line.IpFirmware().Finished());
        // A block of fewer than 2 bytes is padded to the minimal line length,
        // so the converter may keep up to 2 zero bytes past the image.
        Bytes got = line.IpFirmware().Image();
        ASSERT_GE(got.size(), size);
        EXPECT_LE(got.size(), size + 2);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(size)), image);
        EXPECT_EQ(asked, size == 300 ? (std::vector<int>{1, 2, 3, 4}) : (std::vector<int>{1, 2, 3, 4}));
    }
}

TEST(ConverterFirmware, NetworkConverterRefusalsAndStalls)
{
    EmulatedLine line(FrameFormat::Advanced);
    LineHost host{line};
    auto send = [&](const Bytes& data) {
        return host.Decode(host.Exchange(EncodeAdvancedRequest(29, 5, ++host.seq, 0, 0, data)));
    };
    // The Config values here are brace-initialised by position. The first makes the start answered
    // with an error line (type 2), and the second leaves it unanswered.
    line.IpFirmware().SetConfig({false, true});
    auto r = send({0, 0, 0, 0});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 2) << "an error line";
    line.IpFirmware().SetConfig({true});
    EXPECT_FALSE(send({0, 0, 0, 0}));
    IpConverterFirmware::Config stall;
    stall.silentAtBlock = 2;
    stall.repeatBlock = 1;
    // repeatBlock = 1 makes block 1 requested twice, and silentAtBlock = 2 leaves block 2's data
    // unanswered. Each SetConfig is followed by a fresh all-zero start.
    line.IpFirmware().SetConfig(stall);
    EXPECT_EQ(send({0, 0, 0, 0})->data, (Bytes{1, 0}));
    EXPECT_EQ(send({1, 0, 7})->data, (Bytes{1, 0})) << "block 1 asked for again";
    EXPECT_EQ(send({1, 0, 7})->data, (Bytes{2, 0}));
    EXPECT_FALSE(send({2, 0, 8}));
    IpConverterFirmware::Config refuse;
    // refuseAtBlock = 2 answers block 2's data with an error line instead of a request for block
    // 3.
    refuse.refuseAtBlock = 2;
    line.IpFirmware().SetConfig(refuse);
    EXPECT_EQ(send({0, 0, 0, 0})->data, (Bytes{1, 0}));
    EXPECT_EQ(send({1, 0, 7})->data, (Bytes{2, 0}));
    r = send({2, 0, 8});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 2) << "block 2 refused with an error line";
}

TEST(ConverterFirmware, UsbConverterBootloader)
{
    // Area: 3 ordinary blocks of 128, a final block of 20, its length, the area length.
    Bytes image(10, 0x11);
    Bytes area;
    for (int i = 0; i < 384; ++i)
        area.push_back(static_cast<uint8_t>(i % 7 == 0 ? 0xC0 : i % 5 == 0 ? 0xDB : i));
    Bytes final(20, 0xC0);
    area.insert(area.end(), final.begin(), final.end());
    PutU32(area, 20);
    PutU32(area, static_cast<uint32_t>(area.size() + 4));
    image.insert(image.end(), area.begin(), area.end());
    // T is the full area length: 384 + 20 + 4 + 4 = 412. It is used to find the area's start from
    // the image's end.
    const uint32_t T = static_cast<uint32_t>(area.size());

    EmulatedLine line(FrameFormat::Advanced);
    auto& usb = line.UsbFirmware();
    usb.SetConfig(UsbConverterBootloader::ForImage(image));
    usb.Arm(true);
    LineHost host{line};
    Bytes prog{'P', 'R', 'O', 'G', 0xC0, 0x0D};
    Bytes ask = host.Exchange(prog);
    EXPECT_EQ(std::string(ask.begin(), ask.end()), "ASK80 000\r");
    // A repeated "PROG" is answered with the same question.
    EXPECT_EQ(host.Exchange(prog), ask);
    // The loop needs three ordinary blocks and the final one. The guard of 10 stops a bootloader
    // that never finishes.
    for (int guard = 0; guard < 10 && !usb.Finished(); ++guard)
    {
        std::string t(ask.begin(), ask.end());
        ASSERT_EQ(t.rfind("ASK", 0), 0u) << t;
        size_t blank = t.find(' ');
        uint32_t s = static_cast<uint32_t>(std::stoul(t.substr(3, blank - 3), nullptr, 16));
        uint32_t n = static_cast<uint32_t>(std::stoul(t.substr(blank + 1, 3)));
        // Block number 999 asks for the final block, the 20 bytes before the two trailing words
        // (image end - 8 - 20). Otherwise the source is area start + n * s. Example: "ASK80 002"
        // reads from area offset 256.
        const uint8_t* src = n == 999 ? image.data() + image.size() - 8 - 20 : image.data() + image.size() - T + n * s;
        Bytes blk;
        for (uint32_t i = 0; i < s; ++i)
        {
            if (src[i] == 0xC0)
            {
                blk.push_back(0xDB);
                blk.push_back(0xDC);
            }
            else if (src[i] == 0xDB)
            {
                blk.push_back(0xDB);
                blk.push_back(0xDD);
            }
            else
                blk.push_back(src[i]);
        }
        blk.push_back(0xC0);
        ask = host.Exchange(blk);
    }
    EXPECT_TRUE(usb.Finished());
    // Blocks() holds only the ordinary blocks (the first 384 area bytes), and FinalBlock() holds
    // the 20-byte final block.
    EXPECT_EQ(usb.Blocks(), Bytes(area.begin(), area.begin() + 384));
    EXPECT_EQ(usb.FinalBlock(), final);
}
