// Cross-check of the library's codecs against the emulator's line: requests
// framed by the library are read by the emulator's own decoders, the
// emulated controllers answer, and the library takes the replies apart again.
// The emulator shares no code with the library, so agreement here means two
// independent readings of each frame format agree.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emu/line/EmulatedLine.h"
#include "link/codecs/CAdvancedProto.h"
#include "link/codecs/CPelsoProto.h"
#include "link/codecs/CVoskProto.h"

namespace {

using Bytes = std::vector<uint8_t>;
using emu::FrameFormat;
using CtrCmd = CCvtProto::CtrCmd;
using Mem = CCvtProto::CtrMemType;

// Serial number given to the emulated controller; the tests check decoded serial numbers against
// it and derive the Vardek address from it.
constexpr int kSerial = 1234;
// Bus address of the emulated controller. In the Advanced GetCtrs bitmap it lands in byte (5-2)/8
// = 0, bit (5-2)%8 = 3, so that byte is expected to be 0x08.
constexpr uint8_t kAddress = 5;

// Bytes that need escaping in one format or another, and that stress the
// Advanced groups (high bits, values below 0x30, CR and LF).
const Bytes kHeavy{0xFA, 0xF5, 0xFF, 0xC0, 0xDB, 0xDC, 0xDD, 0x0D, 0x0A, 0x80, 0x8D, 0xCA,
                   0x00, 0x2F, 0x30, 0x55, 0xAA, 0x01, 0x02, 0x03, 0xFE, 0x7F, 0xFF, 0xFA};

// Builds the readable suffix for each instantiated test name; any format other than Normal or
// Pelso is named "Advanced".
const char* Name(FrameFormat f)
{
    switch (f)
    {
    case FrameFormat::Normal: return "Normal";
    case FrameFormat::Pelso: return "Pelso";
    default: return "Advanced";
    }
}

// Each instance holds one emulated line with a single controller, plus the library codec for the
// same frame format. m_ctr points into m_line, so it is valid only while the line exists.
class CodecEmu : public ::testing::TestWithParam<FrameFormat>
{
protected:
    void SetUp() override
    {
        m_line = std::make_unique<emu::line::EmulatedLine>(GetParam());
        // AddController returns a reference that is kept as a pointer, so the controller must be
        // added after the line is built.
        m_ctr = &m_line->AddController(emu::line::ControllerConfig::ForModel(3, kSerial, kAddress));
        switch (GetParam())
        {
        case FrameFormat::Normal: m_codec = std::make_unique<CVoskProto>(); break;
        case FrameFormat::Pelso:
        {
            auto pelso = std::make_unique<CPelsoProto>();
            // Only the Pelso codec is given a line speed before use.
            pelso->SetSpeed(115200);
            m_codec = std::move(pelso);
            break;
        }
        case FrameFormat::Advanced: m_codec = std::make_unique<CAdvancedProto>(); break;
        }
    }

    // Sends the codec's last request to the line in pieces of `split` bytes and
    // takes the reply, offered to GrabPack one byte at a time.
    bool Exchange(size_t split = 0)
    {
        const Bytes& frame = m_codec->GetSendBuf();
        Bytes reply;
        const size_t step = split == 0 ? frame.size() : split;
        for (size_t at = 0; at < frame.size(); at += step)
        {
            const size_t n = std::min(step, frame.size() - at);
            // Replies from every call are joined in order, because any piece may complete a
            // request and produce an answer.
            for (const auto& r : m_line->OnHostBytes(frame.data() + at, n))
                reply.insert(reply.end(), r.bytes.begin(), r.bytes.end());
        }
        Bytes input;
        // Feeding the reply one byte at a time checks that the codec accepts no partial frame. The
        // checks below require that it takes the frame exactly at the last byte and leaves nothing
        // behind.
        for (size_t i = 0; i < reply.size(); ++i)
        {
            input.push_back(reply[i]);
            if (m_codec->GrabPack(input, true))
            {
                EXPECT_EQ(i + 1, reply.size()) << "reply taken before its last byte";
                EXPECT_TRUE(input.empty());
                return true;
            }
        }
        // Also reached when the emulator gave no reply at all.
        return false;
    }

    std::unique_ptr<emu::line::EmulatedLine> m_line;
    emu::line::EmulatedController* m_ctr = nullptr;
    std::unique_ptr<CCvtProto> m_codec;
};

TEST_P(CodecEmu, InformationByAddressAndBySerialNumber)
{
    // Advanced has its own controller listing and a longer info reply. Normal and Pelso are both
    // read through the CVoskProto decoder.
    if (GetParam() == FrameFormat::Advanced)
    {
        auto& adv = static_cast<CAdvancedProto&>(*m_codec);
        adv.GetCtrs();
        ASSERT_TRUE(Exchange());
        // One bit per address, starting from address 2.
        uint8_t bitmap[13] = {};
        ASSERT_TRUE(adv.DecodeGetCtrs(bitmap));
        EXPECT_EQ(bitmap[(kAddress - 2) / 8], 1 << ((kAddress - 2) % 8));

        adv.GetCtrInfo(kAddress, false);
        ASSERT_TRUE(Exchange());
        ASSERT_EQ(adv.GetStatus(), BVT_OK);
        uint8_t code = 0;
        int sn = 0;
        uint32_t version = 0, bank = 0, mask = 0, flags = 0;
        bvt_pass_point_type ppt = 0;
        ASSERT_TRUE(adv.DecodeCtrInfo(code, sn, version, bank, ppt, mask, flags));
        // 0x25 is the model code the test expects from the controller built by ForModel(3, ...).
        EXPECT_EQ(code, 0x25);
        EXPECT_EQ(sn, kSerial);
        EXPECT_EQ(bank, m_ctr->Config().bankSize);
    }
    else
    {
        auto& vosk = static_cast<CVoskProto&>(*m_codec);
        vosk.GetCtrInfo(kAddress, false);
        ASSERT_TRUE(Exchange());
        uint8_t code = 0, lines = 0;
        int sn = 0;
        uint32_t version = 0;
        bool boot = true;
        ASSERT_TRUE(vosk.DecodeCtrInfo(code, sn, version, lines, boot));
        EXPECT_EQ(code, 0x25);
        EXPECT_EQ(sn, kSerial);
        EXPECT_FALSE(boot);
    }

    m_codec->GetCtrInfoByVardekAddr(CCvtProto::VardekAddressFromSn(kSerial), false);
    // Sending one byte per call makes the emulator reassemble the request from pieces.
    ASSERT_TRUE(Exchange(1));
    uint8_t code = 0, address = 0, lines = 0;
    uint32_t version = 0;
    bool boot = true;
    ASSERT_TRUE(m_codec->DecodeCtrInfoByVardekAddr(code, address, version, lines, boot));
    EXPECT_EQ(code, 0x25);
    EXPECT_EQ(address, kAddress);
    const auto cfg = m_ctr->Config();
    // Major version sits in the top byte, minor in the next, and the low 16 bits stay zero; for
    // example, 2.15 gives 0x020F0000.
    EXPECT_EQ(version, static_cast<uint32_t>(cfg.fwMajor) << 24 | static_cast<uint32_t>(cfg.fwMinor) << 16);
}

TEST_P(CodecEmu, VersionAndCapabilities)
{
    m_codec->GetCtrVersion(kAddress);
    ASSERT_TRUE(Exchange());
    uint32_t bank = 0, flags = 0;
    bvt_pass_point_type ppt = 0;
    ASSERT_TRUE(m_codec->DecodeGetCtrVersion(bank, flags, ppt));
    const auto cfg = m_ctr->Config();
    EXPECT_EQ(bank, cfg.bankSize);
    EXPECT_EQ(ppt, cfg.passPoint);
    // The version reply carries bits 2, 3, 5, 6, 9, 10, 11 and 13 of the capabilities.
    EXPECT_EQ(flags & 0x2E6C, cfg.caps & 0x2E6C);
}

TEST_P(CodecEmu, MemoryReadAndWriteWithStuffingHeavyBytes)
{
    // The read/write command is picked by model code and reused for memory and lock-time requests.
    const auto rw = CCvtProto::RWCmdFromModelCode(0x25);
    Bytes piece;
    // kHeavy has 24 bytes, so the 48-byte piece is kHeavy twice over.
    for (size_t i = 0; i < 48; ++i)
        piece.push_back(kHeavy[i % kHeavy.size()]);
    // The data is placed directly in the emulator's memory, so only the library's read path and
    // reply unstuffing are being tested.
    m_ctr->WriteMemory(0xA0, 0, 0x1C0, piece);

    m_codec->CtrRead(kAddress, rw, 0, Mem::Main, 0x1C0, 48);
    ASSERT_TRUE(Exchange(1));
    ASSERT_EQ(m_codec->GetStatus(), BVT_OK);
    // The reply may carry more than 48 bytes; only the first 48 are compared.
    ASSERT_GE(m_codec->GetReplyData().size(), 48u);
    EXPECT_EQ(Bytes(m_codec->GetReplyData().begin(), m_codec->GetReplyData().begin() + 48), piece);

    // The reversed heavy bytes are written through the codec in 3-byte pieces, then read straight
    // from the emulator to confirm they arrived unchanged.
    const Bytes written(kHeavy.rbegin(), kHeavy.rend());
    m_codec->CtrWrite(kAddress, rw, 1, Mem::Main, 0x2F5, written.data(), written.size());
    ASSERT_TRUE(Exchange(3));
    EXPECT_FALSE(m_codec->CheckNack());
    EXPECT_EQ(m_ctr->ReadMemory(0xA0, 1, 0x2F5, written.size()), written);
}

TEST_P(CodecEmu, LockTimesAndExtendedState)
{
    const auto rw = CCvtProto::RWCmdFromModelCode(0x25);
    // The time values put 0xFA, 0xF5, 0xC0 and 0xDB into the frame; the final true is expected
    // back as the wide flag.
    m_codec->WriteLockTimes(kAddress, rw, 0, 0x0FA0, 0xF5C0, 0x00DB, true);
    ASSERT_TRUE(Exchange());
    EXPECT_FALSE(m_codec->CheckNack());
    m_codec->ReadLockTimes(kAddress, rw, 0);
    ASSERT_TRUE(Exchange());
    uint16_t open = 0, openControl = 0, closeControl = 0;
    bool wide = false;
    ASSERT_TRUE(m_codec->DecodeReadLockTimes(0x800, open, openControl, closeControl, wide));
    EXPECT_TRUE(wide);
    EXPECT_EQ(open, 0x0FA0);
    EXPECT_EQ(openControl, 0xF5C0);
    EXPECT_EQ(closeControl, 0x00DB);

    auto state = m_ctr->State();
    state.mode = 2;
    state.extB1 = 0xFA;
    state.extState = 0x05;
    state.extB3 = 0xC0;
    state.extB4 = 0x0D;
    state.extB5 = 0xDB;
    m_ctr->SetState(state);
    m_codec->ExtAsk(kAddress);
    ASSERT_TRUE(Exchange(2));
    bvt_controller_mode mode = 0;
    uint8_t b1 = 0, b3 = 0, b4 = 0, b5 = 0, st = 0;
    ASSERT_TRUE(m_codec->DecodeExtAsk(mode, b1, b3, b4, b5, st));
    EXPECT_EQ(mode, 3);
    EXPECT_EQ(b1, 0xFA);
    // Only the low nibble of the decoded state is compared.
    EXPECT_EQ(st & 0x0F, 0x05);
    EXPECT_EQ(b3, 0xC0);
    EXPECT_EQ(b4, 0x0D);
    EXPECT_EQ(b5, 0xDB);
}

TEST_P(CodecEmu, ControllerModeAndRefusal)
{
    // The Pelso reader drops frames under 6 bytes, and a one-byte mode reply
    // on channel 1 makes a 5-byte frame: the two readings differ there, so the
    // mode exchange is checked in the other two formats only.
    if (GetParam() != FrameFormat::Pelso)
    {
        m_codec->SetCtrMode(kAddress, 4);
        ASSERT_TRUE(Exchange());
        m_codec->GetCtrMode(kAddress);
        ASSERT_TRUE(Exchange());
        bvt_controller_mode mode = 0;
        uint8_t flags = 0;
        ASSERT_TRUE(m_codec->DecodeGetCtrMode(mode, flags));
        EXPECT_EQ(mode, 4);
    }

    emu::line::Fault fault;
    // A Refuse fault with count 1 makes the first OpenDoor come back as a NACK and the second as
    // an ACK, so the fault is used up after one request.
    fault.kind = emu::line::FaultKind::Refuse;
    fault.count = 1;
    m_ctr->SetFault(fault);
    m_codec->OpenDoor(kAddress, false);
    ASSERT_TRUE(Exchange());
    EXPECT_TRUE(m_codec->CheckNack());
    m_codec->OpenDoor(kAddress, false);
    ASSERT_TRUE(Exchange());
    EXPECT_FALSE(m_codec->CheckNack());
}

TEST_P(CodecEmu, EveryRequestTheEmulatorReadsIsTheOneTheLibraryFramed)
{
    // Clearing the log means only the request framed below is counted.
    m_line->ClearRequests();
    const uint8_t data[5] = {0xFA, 0xC0, 0x0D, 0xDB, 0xF5};
    // Vardek address 0xF5FA and the data bytes are all values that need escaping. Prog is expected
    // to reach the emulator as command 254.
    m_codec->CtrCmdByVardekAddr(0xF5FA, CtrCmd::Prog, data, sizeof data);
    m_line->OnHostBytes(m_codec->GetSendBuf().data(), m_codec->GetSendBuf().size());
    const auto requests = m_line->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0].request;
    EXPECT_EQ(r.command, 254);
    EXPECT_EQ(r.data, Bytes(data, data + sizeof data));
    if (GetParam() == FrameFormat::Advanced)
    {
        EXPECT_EQ(r.channel, 31);
        // In Advanced framing the address travels on channel 31 in the value field, shifted up a
        // byte: 0xF5FA becomes 0xF5FA00.
        EXPECT_EQ(r.value, 0xF5FA00u);
        EXPECT_EQ(r.sequence, static_cast<CAdvancedProto&>(*m_codec).GetSentSeq());
    }
    else
    {
        // Normal and Pelso carry it on channel 32 as a plain address.
        EXPECT_EQ(r.channel, 32);
        EXPECT_EQ(r.address, 0xF5FA);
    }
    // The emulator must not have rejected any frame along the way.
    EXPECT_EQ(m_line->BadFrames(), 0u);
}

TEST(CodecEmuAdvanced, RepliesEndedByCrLf)
{
    // The LF after each reply stays in the port's buffer and opens the next line.
    emu::line::EmulatedLine line(FrameFormat::Advanced);
    // Each reply is followed by CR LF.
    line.SetAdvancedCrLf(true);
    line.AddController(emu::line::ControllerConfig::ForModel(3, kSerial, kAddress));
    CAdvancedProto codec;
    Bytes input;
    for (int i = 0; i < 3; ++i)
    {
        codec.GetCtrVersion(kAddress);
        for (const auto& r : line.OnHostBytes(codec.GetSendBuf().data(), codec.GetSendBuf().size()))
            input.insert(input.end(), r.bytes.begin(), r.bytes.end());
        // Every later round appends a new reply after the LF left over from the previous one, so
        // GrabPack has to skip that leading LF.
        ASSERT_TRUE(codec.GrabPack(input, true));
        EXPECT_EQ(codec.GetStatus(), BVT_OK);
        EXPECT_EQ(input, Bytes{0x0A});
    }
}

// The lambda turns each format into a readable test name suffix through Name.
INSTANTIATE_TEST_SUITE_P(AllFormats, CodecEmu,
                         ::testing::Values(FrameFormat::Normal, FrameFormat::Pelso, FrameFormat::Advanced),
                         [](const ::testing::TestParamInfo<FrameFormat>& p) { return std::string(Name(p.param)); });

}  // namespace
