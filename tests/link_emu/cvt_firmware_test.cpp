// Converter firmware writing against the emulator: the USB bootloader end to
// end, and every path of both protocols that ends before the network
// converter's fixed restart and failure pauses (those are in
// cvt_firmware_slow_test.cpp).
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "CvtFirmwareRig.h"

using namespace cvtfw;
using emu::line::IpConverterFirmware;
using emu::line::UsbConverterBootloader;

namespace {

using CvtFirmware = FirmwareRig;

}  // namespace

TEST_F(CvtFirmware, UsbImageWrittenWholeThenReconnected)
{
    Start(Kind::Usb);
    UsbImage u = MakeUsbImage();
    auto& usb = m_line->UsbFirmware();
    usb.SetConfig(UsbConverterBootloader::ForImage(u.image));
    usb.Arm(true);
    const unsigned idents = m_cvt->Log().Count(emu::RequestKind::Identification);

    std::vector<size_t> done;
    size_t total = 0;
    ASSERT_EQ(Run(u.image, &done, &total), BVT_OK);
    EXPECT_TRUE(usb.Finished());
    EXPECT_EQ(usb.Blocks(), u.blocks);
    EXPECT_EQ(usb.FinalBlock(), u.final);
    // Progress counts the firmware area, not the leading bytes.
    EXPECT_EQ(total, u.image.size() - 10);
    ExpectRisesTo(done, total);
    // The converter restarted and was identified again.
    EXPECT_EQ(Status(), BVT_CONNECTED);
    EXPECT_GT(m_cvt->Log().Count(emu::RequestKind::Identification), idents);
}

// A bootloader slow to answer gets "PROG" several times and answers each with
// the same question; the late repeats must not shift the blocks.
TEST_F(CvtFirmware, UsbRepeatedQuestionsDoNotShiftTheBlocks)
{
    Start(Kind::Usb);
    UsbImage u = MakeUsbImage(4, 7);
    auto& usb = m_line->UsbFirmware();
    usb.SetConfig(UsbConverterBootloader::ForImage(u.image));
    usb.Arm(true);
    m_line->SetTurnaround(70ms);

    // The blocking form, on the caller's own buffer.
    ASSERT_EQ(bvt_converter_set_firmware(m_h, u.image.data(), u.image.size()), BVT_OK);
    EXPECT_GE(usb.ProgRepeats(), 1) << "the test needs the bootloader to hear PROG more than once";
    EXPECT_EQ(usb.Blocks(), u.blocks);
    EXPECT_EQ(usb.FinalBlock(), u.final);
}

// A late repeat of a question and the next question may come in one read:
// only the repeat is dropped. A scripted bootloader that ignores the first
// "PROG" makes the writer send two, and answers block 0 with the repeat and
// the question for block 1 in one write.
TEST_F(CvtFirmware, UsbLateRepeatAndNextQuestionInOneReadKeepTheNext)
{
    Start(Kind::Usb);
    const UsbImage u = MakeUsbImage(2, 20);
    // Shared with the converter's thread, which may still hold the handler
    // when the test ends.
    struct Script
    {
        std::mutex mutex;
        int progs = 0;
        std::vector<Bytes> blocks;  // unescaped, in the order they came
        Bytes frame;
        bool escaped = false;
        bool skipCr = false;
    };
    auto script = std::make_shared<Script>();
    emu::Converter* cvt = m_cvt.get();
    m_cvt->SetRawHandler([script, cvt](const uint8_t* data, size_t size) {
        const Bytes prog{'P', 'R', 'O', 'G'};
        const std::string ask0 = UsbConverterBootloader::AskText(128, 0);
        std::vector<emu::LineReply> replies;
        auto reply = [&replies](const std::string& text) { replies.push_back({Bytes(text.begin(), text.end()), {}}); };
        std::lock_guard<std::mutex> lock(script->mutex);
        Bytes& frame = script->frame;
        for (size_t i = 0; i < size && script->blocks.size() < 3; ++i)
        {
            const uint8_t b = data[i];
            if (std::exchange(script->skipCr, false) && b == 0x0D)
                continue;
            if (std::exchange(script->escaped, false))
                frame.push_back(b == 0xDC ? 0xC0 : 0xDB);
            else if (b == 0xDB)
                script->escaped = true;
            else if (b != 0xC0)
                frame.push_back(b);
            if (b != 0xC0)
                continue;
            if (frame == prog)
            {
                script->skipCr = true;
                if (++script->progs > 1)
                    reply(ask0);  // the first one goes unheard
            }
            else
            {
                script->blocks.push_back(frame);
                if (script->blocks.size() == 1)
                    reply(ask0 + UsbConverterBootloader::AskText(128, 1));  // a late repeat, then block 1
                else if (script->blocks.size() == 2)
                    reply(UsbConverterBootloader::AskText(20, 999));
                else
                    cvt->SetRawHandler(nullptr);  // the final block: the converter restarts
            }
            frame.clear();
        }
        return replies;
    });

    ASSERT_EQ(bvt_converter_set_firmware(m_h, u.image.data(), u.image.size()), BVT_OK);
    std::lock_guard<std::mutex> lock(script->mutex);
    EXPECT_GE(script->progs, 2);
    ASSERT_EQ(script->blocks.size(), 3u);
    EXPECT_EQ(script->blocks[0], Bytes(u.blocks.begin(), u.blocks.begin() + 128));
    EXPECT_EQ(script->blocks[1], Bytes(u.blocks.begin() + 128, u.blocks.end()));
    EXPECT_EQ(script->blocks[2], u.final);
}

TEST_F(CvtFirmware, BadImagesAndArgumentsRefusedBeforeAnythingIsSent)
{
    Start(Kind::Usb);
    m_line->UsbFirmware().Arm(true);
    Bytes big(64, 0x22);
    struct Case
    {
        const char* name;
        Bytes image;
        bvt_status want;
    } cases[] = {
        {"too short for a trailer", Bytes{1, 2, 3}, BVT_E_FW_BAD_IMAGE},
        {"area length 0",
         [] {
             Bytes b(40, 7);
             PutU32(b, 0);
             return b;
         }(),
         BVT_E_FW_BAD_IMAGE},
        {"area longer than the image",
         [] {
             Bytes b(40, 7);
             PutU32(b, 45);
             return b;
         }(),
         BVT_E_FW_BAD_IMAGE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bvt_converter_set_firmware(m_h, c.image.data(), c.image.size()), c.want);
    }
    EXPECT_FALSE(SawProg());
    EXPECT_FALSE(m_line->UsbFirmware().Active());

    bvt_handle cmd = nullptr;
    EXPECT_EQ(bvt_converter_set_firmware(m_h, nullptr, 10), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_converter_set_firmware(m_h, big.data(), 0), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_converter_begin_set_firmware(m_h, nullptr, 10, &cmd), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_converter_begin_set_firmware(m_h, big.data(), 0, &cmd), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_converter_begin_set_firmware(m_h, big.data(), big.size(), nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_converter_set_firmware(nullptr, big.data(), big.size()), BVT_E_HANDLE);
    EXPECT_EQ(bvt_converter_begin_set_firmware(nullptr, big.data(), big.size(), &cmd), BVT_E_HANDLE);
    EXPECT_EQ(cmd, nullptr);
    EXPECT_FALSE(SawProg());
}

TEST_F(CvtFirmware, NormalModeConverterIsNotSupported)
{
    Start(Kind::Usb, emu::CvtMode::Normal);
    m_line->UsbFirmware().Arm(true);
    const size_t before = m_cvt->Log().received.size();
    UsbImage u = MakeUsbImage();
    EXPECT_EQ(bvt_converter_set_firmware(m_h, u.image.data(), u.image.size()), BVT_E_NOT_SUPPORTED);
    EXPECT_EQ(m_cvt->Log().received.size(), before) << "nothing is sent";
}

// The converter names blocks with 16-bit numbers: an image it could never ask
// for whole is refused, not sent in part.
TEST_F(CvtFirmware, NetworkImageBeyondBlockNumbersRefused)
{
    Start(Kind::Network);
    Bytes huge(0xFFFFu * 128u + 1u, 0x5A);
    EXPECT_EQ(bvt_converter_set_firmware(m_h, huge.data(), huge.size()), BVT_E_FW_TOO_LARGE);
    EXPECT_TRUE(FirmwareLines().empty());
}

// The bootloader asks for blocks the image does not have.
TEST_F(CvtFirmware, UsbRequestsBeyondTheImageEndWith31)
{
    UsbImage u = MakeUsbImage(2, 20);  // area: 256 + 20 + 8 = 284 bytes
    struct Case
    {
        const char* name;
        UsbConverterBootloader::Config cfg;
    } cases[] = {
        // 0x200 bytes from offset 0 of a 284-byte area
        {"block larger than the area", {0x200, 1, 20}},
        // block 2 of 128 would end at 384
        {"ordinary block past the area", {128, 3, 20}},
        // the final block is 20 bytes, 21 are asked for
        {"final block larger than its length", {128, 2, 21}},
    };
    Start(Kind::Usb);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto& usb = m_line->UsbFirmware();
        usb.Reset();
        usb.SetConfig(c.cfg);
        usb.Arm(true);
        EXPECT_EQ(bvt_converter_set_firmware(m_h, u.image.data(), u.image.size()), BVT_E_FW_FILE_SIZE);
        EXPECT_FALSE(usb.Finished());
        usb.Reset();
        usb.Arm(false);
    }
}

// A USB converter that stops asking, and one that never starts its bootloader.
TEST_F(CvtFirmware, UsbSilenceEndsTheWriting)
{
    SetTimeout(300);
    Start(Kind::Usb);
    UsbImage u = MakeUsbImage();
    auto& usb = m_line->UsbFirmware();
    auto cfg = UsbConverterBootloader::ForImage(u.image);
    cfg.stallAtBlock = 1;
    usb.SetConfig(cfg);
    usb.Arm(true);
    EXPECT_EQ(bvt_converter_set_firmware(m_h, u.image.data(), u.image.size()), BVT_E_REQUEST_TIMEOUT);
    EXPECT_FALSE(usb.Finished());

    usb.Reset();
    cfg.silent = true;
    usb.SetConfig(cfg);
    EXPECT_EQ(bvt_converter_set_firmware(m_h, u.image.data(), u.image.size()), BVT_E_FW_BOOTLOADER_NOT_STARTED);
}

// The network converter refuses or ignores the start: nothing further is sent.
TEST_F(CvtFirmware, NetworkStartRefusedOrUnanswered)
{
    SetTimeout(300);
    Start(Kind::Network);
    Bytes image = Pattern(300);
    struct Case
    {
        const char* name;
        IpConverterFirmware::Config cfg;
        bvt_status want;
    } cases[] = {
        {"refused", {false, true}, BVT_E_CONVERTER},
        {"silent", {true, false}, BVT_E_FW_BOOTLOADER_NOT_STARTED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_line->ClearRequests();
        m_line->IpFirmware().SetConfig(c.cfg);
        EXPECT_EQ(bvt_converter_set_firmware(m_h, image.data(), image.size()), c.want);
        EXPECT_EQ(FirmwareLines().size(), 1u) << "only the start line";
    }
}

// A controller's read is cancelled on the line with its reply still to come:
// the network writing that follows waits for that reply rather than take it
// for the answer to one of its blocks, and writes the image whole. (Cancelled
// during the restart wait that follows.)
TEST_F(CvtFirmware, NetworkWritingTakesNoOwedControllerReply)
{
    Start(Kind::Network);
    auto& ctr = m_line->AddController(emu::line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, 1000, 2));
    bvt_handle h = nullptr;
    ASSERT_EQ(bvt_converter_get_controller(m_h, BVT_CTR_MODEL_Q4T_NET, 1000, &h), BVT_OK);
    ASSERT_EQ(bvt_controller_connect(h, 0), BVT_OK);
    // The read's reply comes while a writing that took no heed of it would
    // be sending its blocks.
    ctr.SetTurnaround(300ms);
    m_line->SetTurnaround(2ms);
    m_line->ClearRequests();
    bvt_handle read = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_keys(h, 0, 0, 6, &read), BVT_OK);
    ASSERT_TRUE(WaitUntil([&] { return !m_line->Requests().empty(); }, kFirmwareWait));
    ASSERT_EQ(bvt_command_cancel(read), BVT_OK);

    const Bytes image = Pattern(400 * 128 - 44);
    ASSERT_EQ(bvt_converter_begin_set_firmware(m_h, image.data(), image.size(), &m_cmd), BVT_OK);
    EXPECT_TRUE(WaitUntil(
        [&] {
            bvt_status st = BVT_E_PENDING;
            bvt_command_get_status(m_cmd, &st);
            return m_line->IpFirmware().Finished() || st != BVT_E_PENDING;
        },
        kFirmwareWait));
    EXPECT_TRUE(m_line->IpFirmware().Finished());
    EXPECT_EQ(m_line->IpFirmware().Image(), image);
    ASSERT_EQ(bvt_command_cancel(m_cmd), BVT_OK);
    bvt_status st = Wait();
    EXPECT_TRUE(st == BVT_E_ABORT || st == BVT_OK) << st;
    bvt_status readStatus = BVT_E_PENDING;
    EXPECT_EQ(bvt_command_get_status(read, &readStatus), BVT_OK);
    EXPECT_EQ(readStatus, BVT_E_ABORT);
    bvt_close_handle(read);
    bvt_close_handle(h);
}

// Cancel while the converter is mid-transfer: the writing stops at the next
// answer, without the end of the transfer.
TEST_F(CvtFirmware, CancelMidTransfer)
{
    // A writer that missed the cancel could not end in time by itself.
    SetTimeout(60000);
    for (Kind kind : {Kind::Network, Kind::Usb})
    {
        SCOPED_TRACE(kind == Kind::Network ? "network" : "usb");
        Start(kind);
        // Each answer 5 ms late: the whole transfer would take over a second.
        m_line->SetTurnaround(5ms);
        Bytes image;
        std::function<bool()> finished;
        if (kind == Kind::Network)
        {
            image = Pattern(300 * 128);
            finished = [&] { return m_line->IpFirmware().Finished(); };
        }
        else
        {
            image = MakeUsbImage(300).image;
            m_line->UsbFirmware().SetConfig(UsbConverterBootloader::ForImage(image));
            m_line->UsbFirmware().Arm(true);
            finished = [&] { return m_line->UsbFirmware().Finished(); };
        }
        const Bytes original = image;
        ASSERT_EQ(bvt_converter_begin_set_firmware(m_h, image.data(), image.size(), &m_cmd), BVT_OK);
        // The command has its own copy of the image.
        std::fill(image.begin(), image.end(), 0);
        ASSERT_TRUE(WaitUntil([&] { return Progress() >= 10 * 128; }, kFirmwareWait));
        ASSERT_EQ(bvt_command_cancel(m_cmd), BVT_OK);
        EXPECT_EQ(Wait(), BVT_E_ABORT);
        EXPECT_FALSE(finished());
        EXPECT_LT(Progress(), original.size() / 2);
        if (kind == Kind::Network)
        {
            auto got = m_line->IpFirmware().Image();
            ASSERT_GE(got.size(), 10 * 128u);
            EXPECT_EQ(Bytes(got.begin(), got.begin() + 10 * 128), Bytes(original.begin(), original.begin() + 10 * 128))
                << "the copy, not the zeroed buffer";
        }
        else
        {
            auto got = m_line->UsbFirmware().Blocks();
            ASSERT_GE(got.size(), 10 * 128u);
            EXPECT_EQ(Bytes(got.begin(), got.begin() + 9 * 128),
                      Bytes(original.begin() + 10, original.begin() + 10 + 9 * 128));
        }
        bvt_close_handle(m_cmd);
        m_cmd = nullptr;
        bvt_close_handle(m_h);
        m_h = nullptr;
        m_cvt.reset();
    }
}
