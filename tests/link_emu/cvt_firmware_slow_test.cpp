// Network converter firmware writing through to its fixed pauses: the wait
// for the converter's restart after a complete writing, and the pause after a
// refused block.
#include "CvtFirmwareRig.h"

using namespace cvtfw;
using emu::line::IpConverterFirmware;

namespace {

using CvtFirmwareSlow = FirmwareRig;

}  // namespace

// 300 bytes: blocks 1 and 2 whole, block 3 with 44 bytes, the request for
// block 4 ends the transfer. The converter asks for block 1 twice.
TEST_F(CvtFirmwareSlow, NetworkImageWrittenWholeThenReconnected)
{
    Start(Kind::Network);
    IpConverterFirmware::Config cfg;
    cfg.repeatBlock = 1;
    m_line->IpFirmware().SetConfig(cfg);
    const unsigned links = m_cvt->Log().Count(emu::RequestKind::Connection);
    const Bytes image = Pattern(300);

    std::vector<size_t> done;
    size_t total = 0;
    ASSERT_EQ(Run(image, &done, &total), BVT_OK);
    EXPECT_TRUE(m_line->IpFirmware().Finished());
    EXPECT_EQ(m_line->IpFirmware().Image(), image);
    EXPECT_EQ(total, image.size());
    ExpectRisesTo(done, total);

    // start, blocks 1, 1, 2, 3 and the end line; none longer than a block
    // number and 128 bytes, and every one read back whole by the converter.
    auto lines = FirmwareLines();
    std::vector<size_t> sizes;
    for (const auto& l : lines)
        sizes.push_back(l.data.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 130, 130, 130, 46, 4}));
    EXPECT_EQ(m_line->BadFrames(), 0u);

    // The converter restarted: the link was dropped and made again.
    EXPECT_EQ(Status(), BVT_CONNECTED);
    EXPECT_GT(m_cvt->Log().Count(emu::RequestKind::Connection), links);
}

// An image of whole blocks: after the last one the converter asks for one
// more, which goes out with no data, and the request after it ends the
// transfer. The writing is cancelled during the restart wait.
TEST_F(CvtFirmwareSlow, NetworkImageOfWholeBlocksCancelledWhileRestarting)
{
    Start(Kind::Network);
    const Bytes image = Pattern(256);
    ASSERT_EQ(bvt_converter_begin_set_firmware(m_h, image.data(), image.size(), &m_cmd), BVT_OK);
    ASSERT_TRUE(WaitUntil([&] { return m_line->IpFirmware().Finished(); }, kFirmwareWait));
    ASSERT_EQ(bvt_command_cancel(m_cmd), BVT_OK);
    EXPECT_EQ(Wait(), BVT_E_ABORT);

    auto lines = FirmwareLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].data[0], 3);
    EXPECT_EQ(lines[3].data[1], 0);
    EXPECT_EQ(lines[3].data.size(), 4u) << "the block number, padded to the shortest line";
    EXPECT_EQ(lines[4].data, (Bytes{0xFF, 0xFF, 0, 0}));
    Bytes got = m_line->IpFirmware().Image();
    ASSERT_GE(got.size(), image.size());
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 256), image);
}

// A block refused mid-transfer ends the writing with the refusal, after a
// pause, and no end line is sent.
TEST_F(CvtFirmwareSlow, NetworkBlockRefusedMidTransfer)
{
    Start(Kind::Network);
    IpConverterFirmware::Config cfg;
    cfg.refuseAtBlock = 2;
    m_line->IpFirmware().SetConfig(cfg);
    const Bytes image = Pattern(1000);
    EXPECT_EQ(bvt_converter_set_firmware(m_h, image.data(), image.size()), BVT_E_CONVERTER);
    EXPECT_FALSE(m_line->IpFirmware().Finished());
    auto lines = FirmwareLines();
    ASSERT_EQ(lines.size(), 3u) << "start, block 1, the refused block 2";
    EXPECT_EQ(lines[2].data[0], 2);
    EXPECT_EQ(Status(), BVT_CONNECTED) << "the link stays up";
}
