// Controller firmware writing end to end: the library drives the emulated
// controller's bootloader behind an emulated converter, and the image the
// bootloader received is compared with the one given.
//
// Every write that reaches the bootloader waits out its fixed pauses (after
// entering the bootloader and before the start check), hence label "slow".
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "CtrEmuFixture.h"

using namespace ctremu;
namespace line = emu::line;

namespace {

constexpr uint8_t kProg = 254;
constexpr size_t kLead = 16;  // image bytes before the firmware area

// An image of `lead` bytes the bootloader never asks for, then the firmware
// area of `area` bytes, whose last 4 bytes state its length.
std::vector<uint8_t> MakeImage(uint32_t area, size_t lead = kLead)
{
    std::vector<uint8_t> image(lead + area);
    std::mt19937 rng(area);
    for (auto& b : image)
        b = static_cast<uint8_t>(rng());
    for (int i = 0; i < 4; ++i)
        image[image.size() - 4 + i] = static_cast<uint8_t>(area >> (8 * i));
    return image;
}

std::vector<uint8_t> AreaOf(const std::vector<uint8_t>& image, uint32_t area)
{
    return {image.end() - area, image.end()};
}

bvt_status CommandStatus(bvt_handle cmd)
{
    bvt_status s = -1;
    EXPECT_EQ(bvt_command_get_status(cmd, &s), BVT_OK);
    return s;
}

std::pair<size_t, size_t> Progress(bvt_handle cmd)
{
    size_t done = 0, total = 0;
    EXPECT_EQ(bvt_command_get_progress(cmd, &done, &total), BVT_OK);
    return {done, total};
}

class FirmwareTest : public CtrEmuFixture
{
protected:
    void StartLine(Format format = Format::Normal)
    {
        CtrEmuConfig cfg;
        cfg.format = format;
        // Short waits: every stall here costs three of them.
        cfg.requestTimeout = 200;
        ASSERT_NO_FATAL_FAILURE(Start(cfg));
    }

    // Requests the line saw since the last ClearRequests, by kind.
    size_t CountRequests(const std::function<bool(const line::Request&)>& pred) const
    {
        size_t n = 0;
        for (const auto& r : m_line->Requests())
            if (pred(r.request))
                ++n;
        return n;
    }
    static bool IsProgWord(const line::Request& r, const char* word)
    {
        return r.command == kProg && r.data.size() == 4 && std::equal(r.data.begin(), r.data.end(), word);
    }
    static bool IsDataBlock(const line::Request& r)
    {
        return r.command == kProg && r.data.size() >= 5 && r.data[0] == 1;
    }
    static bool IsStartCheck(const line::Request& r) { return r.command == 0xF0; }

    // Starts the asynchronous write of `image` and returns the command once
    // the line has seen `blocks` data blocks since the last ClearRequests.
    bvt_handle BeginWrite(const std::vector<uint8_t>& image, size_t blocks)
    {
        bvt_handle cmd = nullptr;
        EXPECT_EQ(bvt_controller_begin_set_firmware(Ctr(), image.data(), image.size(), &cmd), BVT_OK);
        EXPECT_TRUE(WaitUntil([&] { return CountRequests(IsDataBlock) >= blocks; }, kHangLimit));
        return cmd;
    }
    static bvt_status WaitEnd(bvt_handle cmd)
    {
        EXPECT_TRUE(WaitUntil([&] { return CommandStatus(cmd) != BVT_E_PENDING; }, kHangLimit));
        return CommandStatus(cmd);
    }
    size_t SentBytes() const { return m_line->Requests().size(); }
};

class FirmwareFormatTest : public FirmwareTest, public ::testing::WithParamInterface<Format>
{};

// Blocks of 255 bytes do not fit an Advanced line (242 bytes at most): they go
// out shortened and the bootloader asks for the rest, with every length byte
// stating exactly the bytes that follow it.
TEST_P(FirmwareFormatTest, WritesTheWholeImage)
{
    ASSERT_NO_FATAL_FAILURE(StartLine(GetParam()));
    const uint32_t area = 1500;
    const auto image = MakeImage(area);
    auto boot = line::BootloaderConfig::ForImage(image);
    boot.blockSize = 255;
    boot.infoLines = 2;
    boot.busyReplies = 2;
    boot.startChecksIgnored = 2;
    boot.newMajor = 4;
    boot.newMinor = 2;
    EmuCtr().SetBootloader(boot);
    m_line->ClearRequests();

    ASSERT_EQ(bvt_controller_set_firmware(Ctr(), image.data(), image.size()), BVT_OK);

    EXPECT_TRUE(EmuCtr().FlashComplete());
    EXPECT_EQ(EmuCtr().FlashedImage(), AreaOf(image, area));
    const std::map<int, std::string> lines{{1, ""}, {2, ""}};
    EXPECT_EQ(EmuCtr().FlashedInfoLines(), lines);
    EXPECT_EQ(CountRequests([](const line::Request& r) { return IsProgWord(r, "PROG"); }), 1u);
    EXPECT_GE(CountRequests(IsStartCheck), 1u);
    for (const auto& r : m_line->Requests())
    {
        if (!IsDataBlock(r.request))
            continue;
        EXPECT_EQ(static_cast<size_t>(r.request.data[4]), r.request.data.size() - 5);
        if (GetParam() == Format::Advanced)
        {
            EXPECT_LE(r.request.data.size() - 5, 242u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FirmwareFormatTest, ::testing::Values(Format::Normal, Format::Advanced),
                         [](const auto& p) { return std::string(FormatName(p.param)); });

// The asynchronous form works on its own copy of the image and reports
// progress that only grows, block by block, up to the area length + 2 once the
// new firmware answers; information lines asked for before the data do not
// make it jump ahead.
TEST_F(FirmwareTest, AsyncCopiesTheImageAndReportsProgressToTheTotal)
{
    ASSERT_NO_FATAL_FAILURE(StartLine());
    const uint32_t area = 4000;
    auto image = MakeImage(area);
    const auto expected = AreaOf(image, area);
    auto boot = line::BootloaderConfig::ForImage(image);
    boot.infoLines = 2;
    EmuCtr().SetBootloader(boot);
    m_line->SetTurnaround(2ms);

    bvt_handle cmd = nullptr;
    ASSERT_EQ(bvt_controller_begin_set_firmware(Ctr(), image.data(), image.size(), &cmd), BVT_OK);
    std::fill(image.begin(), image.end(), 0);

    std::vector<size_t> seen;
    size_t total = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const bool ended = CommandStatus(cmd) != BVT_E_PENDING;
            auto [d, t] = Progress(cmd);
            if (t != 0)
            {
                total = t;
                if (seen.empty() || seen.back() != d)
                    seen.push_back(d);
            }
            return ended;
        },
        30s));
    EXPECT_EQ(CommandStatus(cmd), BVT_OK);
    EXPECT_EQ(total, area + 2);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), area + 2);
    // Steps through the data (the poll may miss some of them).
    EXPECT_GE(seen.size(), 5u);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](size_t d) { return d > area / 4 && d < area * 3 / 4; }));
    EXPECT_EQ(EmuCtr().FlashedImage(), expected);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
}

// Arguments and length fields that cannot be written: refused with their
// status, and not a byte goes to the line.
TEST_F(FirmwareTest, BadArgumentsAndImagesAreRefusedBeforeAnythingIsSent)
{
    ASSERT_NO_FATAL_FAILURE(StartLine());
    std::vector<uint8_t> ok = MakeImage(100);
    std::vector<uint8_t> zeroArea = MakeImage(100);
    std::fill(zeroArea.end() - 4, zeroArea.end(), 0);
    std::vector<uint8_t> areaTooLong = MakeImage(100);
    areaTooLong[areaTooLong.size() - 4] = static_cast<uint8_t>(areaTooLong.size() + 1);
    const std::vector<uint8_t> tooShort{1, 0, 0};
    m_line->ClearRequests();

    struct Case
    {
        const char* what;
        const void* image;
        size_t size;
        bvt_status status;
    } cases[] = {
        {"no image", nullptr, 100, BVT_E_INVALIDARG},
        {"size 0", ok.data(), 0, BVT_E_INVALIDARG},
        {"no room for the length", tooShort.data(), tooShort.size(), BVT_E_FW_BAD_IMAGE},
        {"area length 0", zeroArea.data(), zeroArea.size(), BVT_E_FW_BAD_IMAGE},
        {"area longer than the image", areaTooLong.data(), areaTooLong.size(), BVT_E_FW_BAD_IMAGE},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bvt_controller_set_firmware(Ctr(), c.image, c.size), c.status);
        bvt_handle cmd = nullptr;
        const bvt_status began = bvt_controller_begin_set_firmware(Ctr(), c.image, c.size, &cmd);
        if (c.status == BVT_E_INVALIDARG)
        {
            EXPECT_EQ(began, BVT_E_INVALIDARG);
            EXPECT_EQ(cmd, nullptr);
            continue;
        }
        ASSERT_EQ(began, BVT_OK);
        ASSERT_TRUE(WaitUntil([&] { return CommandStatus(cmd) != BVT_E_PENDING; }, kHangLimit));
        EXPECT_EQ(CommandStatus(cmd), c.status);
        EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
    }
    EXPECT_EQ(bvt_controller_begin_set_firmware(Ctr(), ok.data(), ok.size(), nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_set_firmware(Cvt(), ok.data(), ok.size()), BVT_E_HANDLE);
    EXPECT_EQ(bvt_controller_set_firmware(nullptr, ok.data(), ok.size()), BVT_E_HANDLE);
    EXPECT_EQ(SentBytes(), 0u);
    EXPECT_FALSE(EmuCtr().InBootloader());
}

// A controller that will not enter its bootloader: one that never answers
// "PROG" (three tries of 400 ms in Normal mode) gives 20; one that answers
// without "BOOT" is asked again, up to the request attempts (2), then 32; one
// that refuses "PROG" outright gives 41 at once.
TEST_F(FirmwareTest, BootloaderThatNeverStarts)
{
    ASSERT_NO_FATAL_FAILURE(StartLine());
    const auto image = MakeImage(300);
    enum Answer
    {
        kSilent,
        kWithoutBoot,
        kRefusal
    };
    struct Case
    {
        const char* what;
        Answer answer;
        bvt_status status;
        size_t progs;
    } cases[] = {
        {"silent", kSilent, BVT_E_REQUEST_TIMEOUT, 3},
        {"without BOOT", kWithoutBoot, BVT_E_FW_BOOTLOADER_NOT_STARTED, 2},
        {"refusal", kRefusal, BVT_E_REFUSED, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto boot = line::BootloaderConfig::ForImage(image);
        boot.silentProg = c.answer == kSilent;
        boot.refuseProg = c.answer == kWithoutBoot;
        EmuCtr().SetBootloader(boot);
        EmuCtr().ClearFault();
        if (c.answer == kRefusal)
            EmuCtr().SetFault({line::FaultKind::Refuse, -1, 0xFE, {}});
        m_line->ClearRequests();
        EXPECT_EQ(bvt_controller_set_firmware(Ctr(), image.data(), image.size()), c.status);
        EXPECT_EQ(CountRequests([](const line::Request& r) { return IsProgWord(r, "PROG"); }), c.progs);
        EXPECT_EQ(CountRequests(IsDataBlock), 0u);
        // The emulated controller acts on a request before a refusal fault
        // takes the place of its reply, so it sits in its bootloader then.
        if (c.answer != kRefusal)
        {
            EXPECT_FALSE(EmuCtr().InBootloader());
        }
    }
}

// The bootloader's own refusal at the end: its result code gives statuses
// 33-37 (38 for any other code), and no start check follows. The controller
// stays in its bootloader, so each write starts without "PROG".
TEST_F(FirmwareTest, BootloaderRefusalEndsWithItsStatus)
{
    ASSERT_NO_FATAL_FAILURE(StartLine());
    const auto image = MakeImage(300);
    const std::pair<uint8_t, bvt_status> cases[] = {
        {1, BVT_E_FW_WRONG_MODEL}, {3, BVT_E_FW_TOO_LARGE}, {5, BVT_E_FW_INTEGRITY}, {9, BVT_E_FW_OTHER}};
    for (const auto& [result, status] : cases)
    {
        SCOPED_TRACE(static_cast<int>(result));
        auto boot = line::BootloaderConfig::ForImage(image);
        boot.result = result;
        EmuCtr().SetBootloader(boot);
        EmuCtr().EnterBootloader();
        m_line->ClearRequests();
        EXPECT_EQ(bvt_controller_set_firmware(Ctr(), image.data(), image.size()), status);
        EXPECT_EQ(CountRequests([](const line::Request& r) { return IsProgWord(r, "PROG"); }), 0u);
        EXPECT_GT(CountRequests(IsDataBlock), 0u);
        EXPECT_EQ(CountRequests(IsStartCheck), 0u);
    }
}

// A controller that refuses the transfer partway (every bootloader request
// answered by a refusal) leaves three waits without a usable request: 21,
// without a start check.
TEST_F(FirmwareTest, RefusalMidTransferFails)
{
    ASSERT_NO_FATAL_FAILURE(StartLine());
    const uint32_t area = 6400;
    const auto image = MakeImage(area);
    EmuCtr().SetBootloader(line::BootloaderConfig::ForImage(image));
    m_line->SetTurnaround(1ms);
    m_line->ClearRequests();

    bvt_handle cmd = BeginWrite(image, 20);
    line::Fault refuse;
    refuse.kind = line::FaultKind::Refuse;
    refuse.command = kProg;
    EmuCtr().SetFault(refuse);

    EXPECT_EQ(WaitEnd(cmd), BVT_E_BAD_RESPONSE);
    EXPECT_LT(Progress(cmd).first, area);
    EXPECT_EQ(CountRequests(IsStartCheck), 0u);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
}

// The stall: the bootloader stops answering after block 3, and the controller
// restarts its old firmware, which answers the start check. The write must
// fail with the status of the waits, not pass for a success.
TEST_F(FirmwareTest, StalledTransferFailsEvenWhenTheOldFirmwareAnswers)
{
    ASSERT_NO_FATAL_FAILURE(StartLine());
    const auto image = MakeImage(1000);
    auto boot = line::BootloaderConfig::ForImage(image);
    boot.silentAfterBlock = 3;
    EmuCtr().SetBootloader(boot);
    m_line->ClearRequests();

    bvt_handle cmd = BeginWrite(image, 4);
    // The old firmware again, with nothing of the new image.
    const line::ControllerConfig old = EmuCtr().Config();
    ASSERT_TRUE(m_line->RemoveController(old.serial));
    m_line->AddController(old);

    EXPECT_EQ(WaitEnd(cmd), BVT_E_BAD_RESPONSE);
    EXPECT_EQ(CountRequests(IsDataBlock), 4u);
    EXPECT_EQ(CountRequests(IsStartCheck), 0u);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);
}

// A bootloader that takes only whole blocks asks again for one an Advanced
// line had to shorten: refused with 21 at once, not asked for forever.
TEST_F(FirmwareTest, BlockTooLongForAnAdvancedLineIsRefusedWhenItCannotBeShortened)
{
    ASSERT_NO_FATAL_FAILURE(StartLine(Format::Advanced));
    const auto image = MakeImage(1000);
    auto boot = line::BootloaderConfig::ForImage(image);
    boot.blockSize = 250;
    boot.wholeBlocksOnly = true;
    EmuCtr().SetBootloader(boot);
    m_line->ClearRequests();

    EXPECT_EQ(bvt_controller_set_firmware(Ctr(), image.data(), image.size()), BVT_E_BAD_RESPONSE);
    EXPECT_EQ(CountRequests(IsDataBlock), 1u);
    EXPECT_EQ(CountRequests(IsStartCheck), 0u);
}

// Cancelled mid-transfer: the command ends with 6 and the line goes quiet;
// the controller is left in its bootloader, and the next write picks it up
// there (no "PROG") and completes.
TEST_F(FirmwareTest, CancelMidTransferThenWriteAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartLine());
    const uint32_t area = 12800;
    const auto image = MakeImage(area);
    EmuCtr().SetBootloader(line::BootloaderConfig::ForImage(image));
    m_line->SetTurnaround(1ms);
    m_line->ClearRequests();

    bvt_handle cmd = BeginWrite(image, 20);
    EXPECT_EQ(bvt_command_cancel(cmd), BVT_OK);
    EXPECT_EQ(CommandStatus(cmd), BVT_E_ABORT);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);

    // The next command runs only after the cancelled one has stopped.
    m_line->SetTurnaround(0ms);
    m_line->ClearRequests();
    ASSERT_EQ(bvt_controller_set_firmware(Ctr(), image.data(), image.size()), BVT_OK);
    EXPECT_EQ(CountRequests([](const line::Request& r) { return IsProgWord(r, "PROG"); }), 0u);
    EXPECT_EQ(EmuCtr().FlashedImage(), AreaOf(image, area));
}

}  // namespace
