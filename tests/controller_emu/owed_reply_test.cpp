// Owed replies that the library must not forget, end to end against the
// emulated line:
// - across a reconnect of the converter: the new link of the same port still
//   gets the reply an exchange of the old link owes, so that reply must
//   never pass for the next request's (a pseudo-terminal keeps its bytes,
//   and discovery keeps a client-mode converter's connection);
// - a cancelled read whose reply came owes nothing: the keys window's steps
//   (a whole bank read, cancelled, read again at once) on a paced line, where
//   the cancel cuts the reply mid-frame and the automatic scan asks its next
//   address before the key top is read.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "CtrEmuFixture.h"
#include "LateReplies.h"
#include "bvtolva.h"

using namespace std::chrono_literals;
namespace line = emu::line;

namespace {

using ctremu::Format;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kKeyArea = 0xA0;

// Takes every notice a handle has queued, as the program's windows do when
// their callback wakes them.
void Drain(bvt_handle h)
{
    bvt_controller_msg code = 0;
    const void* data = nullptr;
    bvt_bool found = 1;
    while (found)
        ASSERT_EQ(bvt_controller_get_message(h, &code, &data, &found), BVT_OK);
}

// A message callback that only counts (the program's wakes its window).
void Ignore(bvt_controller_msg, const void*, void*) {}

bool ReadsKeys(const line::RequestRecord& rec)
{
    return rec.request.command == late::kMemRead && rec.request.data.size() >= 2 && rec.request.data[1] == kKeyArea;
}

class OwedReplyTest : public ctremu::CtrEmuFixture
{
protected:
    void TearDown() override
    {
        for (bvt_handle cmd : m_cmds)
            bvt_close_handle(cmd);
        ctremu::CtrEmuFixture::TearDown();
    }
    std::vector<bvt_handle> m_cmds;
};

// ------------------------------------------------ across a reconnect

enum class Again
{
    DisconnectConnect,  // bvt_converter_disconnect, then bvt_converter_connect
    Reconnect,          // bvt_converter_connect with reconnect set
};

struct SReconnectCase
{
    const char* name;
    Format format;
    bool clientMode;
    Again again;
};

const SReconnectCase kReconnectCases[] = {
    {"PelsoPtyDisconnectConnect", Format::Pelso, false, Again::DisconnectConnect},
    {"PelsoPtyReconnect", Format::Pelso, false, Again::Reconnect},
    {"NormalClientModeDisconnectConnect", Format::Normal, true, Again::DisconnectConnect},
    {"NormalClientModeReconnect", Format::Normal, true, Again::Reconnect},
};

void PrintTo(const SReconnectCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReconnectOwedTest : public OwedReplyTest, public ::testing::WithParamInterface<SReconnectCase>
{};

// Every reply comes 600 ms after its request. Read A is cancelled as soon as
// it is on the line and the converter connected again at once; read B of
// other cells then gets its own cells or fails, never A's.
TEST_P(ReconnectOwedTest, AReadAfterAReconnectNeverGetsTheOldLinksReply)
{
    const SReconnectCase& c = GetParam();
    ctremu::CtrEmuConfig cfg;
    cfg.format = c.format;
    cfg.clientMode = c.clientMode;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    ASSERT_NO_FATAL_FAILURE(late::WritePiece(Ctr(), late::kLostFirst, 1));
    ASSERT_NO_FATAL_FAILURE(late::WritePiece(Ctr(), late::kOtherFirst, 2));
    line::EmulatedController& ctr = EmuCtr();
    ctr.SetTurnaround(600ms);

    const size_t before = late::RequestsFor(Line().Requests(), ctr, late::kMemRead).size();
    bvt_handle a = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_keys(Ctr(), 0, late::kLostFirst, late::kPiece, &a), BVT_OK);
    m_cmds.push_back(a);
    ASSERT_TRUE(WaitUntil([&] { return late::RequestsFor(Line().Requests(), ctr, late::kMemRead).size() > before; },
                          kHangLimit));
    ASSERT_EQ(bvt_command_cancel(a), BVT_OK);
    if (c.again == Again::DisconnectConnect)
    {
        ASSERT_EQ(bvt_converter_disconnect(Cvt()), BVT_OK);
        ASSERT_EQ(bvt_converter_connect(Cvt(), 0), BVT_OK);
    }
    else
    {
        ASSERT_EQ(bvt_converter_connect(Cvt(), 1), BVT_OK);
    }

    bvt_key got[late::kPiece];
    const bvt_status st = bvt_controller_read_keys(Ctr(), 0, late::kOtherFirst, got, late::kPiece, nullptr);
    EXPECT_FALSE(st == BVT_OK && late::IsPiece(got, late::kLostFirst, 1)) << "read B returned read A's cells";
    if (st == BVT_OK)
    {
        EXPECT_TRUE(late::IsPiece(got, late::kOtherFirst, 2));
    }
}

INSTANTIATE_TEST_SUITE_P(Links, ReconnectOwedTest, ::testing::ValuesIn(kReconnectCases),
                         [](const ::testing::TestParamInfo<SReconnectCase>& p) { return std::string(p.param.name); });

// --------------------------------------------- the keys window's steps

// The program's calls, from its main loop, with the library's defaults
// (3000 ms, 2 attempts, the clock poll every 3 s, the automatic scan on):
// a client-mode converter paced at 19200 baud with a controller of 4000
// keys; the controller window's handle (its notices queued, the extended
// state polled until the keys window opens), the keys window's clone of it,
// which reads the key top and the whole bank; "Отмена" (cancel, the command
// handle closed) and "Читать все" again, once the port's worker has had its
// next turn (the automatic scan asks its next address). The cancel cuts the
// read's last reply mid-frame; that reply comes whole within milliseconds,
// so the key top read owes it nothing and goes at once, long before the
// cancelled exchange's bound.
TEST_F(OwedReplyTest, AReadCancelledMidReplyHoldsNothingBack)
{
    constexpr uint32_t kKeys = 4000;
    constexpr auto kT = 3000ms;
    constexpr uint8_t kAddress = 2;
    ctremu::CtrEmuConfig cfg;
    cfg.clientMode = true;
    cfg.baudRate = 19200;
    cfg.requestTimeout = static_cast<uint32_t>(kT.count());
    cfg.requestAttempts = 2;
    cfg.autoScan = true;
    cfg.quietPolls = false;
    cfg.connectController = false;
    cfg.controllers = {line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, 1000, kAddress)};
    cfg.beforeConnect = [](emu::Converter& cvt, line::EmulatedLine& l) {
        cvt.SetPacing(true);
        line::EmulatedController& c = *l.BySerial(1000);
        for (uint32_t i = 0; i < kKeys; ++i)
            c.SetKey(0, i, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1, 2, 3, 4}, 0, 0xFF);
    };
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    // The automatic scan asks one address of the line a turn.
    auto scanRequestAfter = [&](Clock::time_point from) {
        for (const auto& rec : Line().Requests())
            if (rec.at > from && rec.request.raw.empty() && rec.request.channel < 32 && rec.request.address != kAddress)
                return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil([&] { return scanRequestAfter(Clock::time_point::min()); }, kHangLimit)) << "no scan";

    // The controller window.
    const bvt_handle window = Ctr();
    ASSERT_EQ(bvt_controller_connect(window, 0), BVT_OK);
    ASSERT_EQ(bvt_controller_enable_message_queue(window, 1), BVT_OK);
    ASSERT_EQ(bvt_controller_set_message_callback(window, &Ignore, nullptr), BVT_OK);
    bvt_controller_mode mode = 0;
    ASSERT_EQ(bvt_controller_read_mode(window, &mode, nullptr), BVT_OK);
    bvt_handle lines = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_lines(window, &lines), BVT_OK);
    m_cmds.push_back(lines);
    bvt_controller_options o{};
    ASSERT_EQ(bvt_controller_get_options(window, &o), BVT_OK);
    o.extask_poll_period = 333;
    ASSERT_EQ(bvt_controller_set_options(window, &o), BVT_OK);
    ASSERT_EQ(late::WaitEnded(lines), BVT_OK);
    ASSERT_NO_FATAL_FAILURE(Drain(window));

    // "Ключи...": the poll paused, the keys window's own handle.
    o.extask_poll_period = BVT_NO_LIMIT;
    ASSERT_EQ(bvt_controller_set_options(window, &o), BVT_OK);
    bvt_handle keys = nullptr;
    ASSERT_EQ(bvt_clone_handle(window, &keys), BVT_OK);
    bvt_controller_info info{};
    ASSERT_EQ(bvt_controller_get_info(keys, &info), BVT_OK);
    ASSERT_EQ(bvt_controller_enable_message_queue(keys, 1), BVT_OK);
    ASSERT_EQ(bvt_controller_set_message_callback(keys, &Ignore, nullptr), BVT_OK);
    int64_t top = 0;
    ASSERT_EQ(bvt_controller_read_key_top_idx(keys, 0, &top), BVT_OK);
    ASSERT_EQ(top, kKeys);
    bvt_handle read = nullptr;
    ASSERT_EQ(bvt_controller_begin_read_keys(keys, 0, 0, static_cast<size_t>(top), &read), BVT_OK);
    // The progress window's poll, until a few hundred keys have come.
    size_t done = 0, total = 0;
    ASSERT_TRUE(
        WaitUntil([&] { return bvt_command_get_progress(read, &done, &total) == BVT_OK && done >= 300; }, kHangLimit));

    // "Отмена": the command cancelled and its handle closed.
    const Clock::time_point cancelled = Clock::now();
    ASSERT_EQ(bvt_command_cancel(read), BVT_OK);
    ASSERT_EQ(bvt_close_handle(read), BVT_OK);
    Clock::time_point lastRead = Clock::time_point::min();
    for (const auto& rec : Line().Requests())
        if (ReadsKeys(rec) && rec.at <= cancelled)
            lastRead = rec.at;
    // The click comes after the worker's next turn, in which the scan asks
    // its next address (a worker that asks nothing is not waited for long).
    WaitUntil([&] { return scanRequestAfter(cancelled); }, 10s);
    ASSERT_NO_FATAL_FAILURE(Drain(keys));

    // "Читать все".
    const Clock::time_point clicked = Clock::now();
    ASSERT_EQ(bvt_controller_read_key_top_idx(keys, 0, &top), BVT_OK);
    EXPECT_EQ(top, kKeys);
    Clock::time_point topRead = Clock::time_point::max();
    for (const auto& rec : Line().Requests())
        if (rec.at > clicked && rec.request.command == late::kMemRead && rec.request.address == kAddress &&
            rec.request.data.size() >= 2 && rec.request.data[1] == kKeyArea)
        {
            topRead = rec.at;
            break;
        }
    ASSERT_NE(topRead, Clock::time_point::max());
    // From the click: the key top read on the line, and the cancelled
    // read's last exchange's bound.
    const auto sent = std::chrono::duration_cast<std::chrono::milliseconds>(topRead - clicked).count();
    const auto bound =
        std::chrono::duration_cast<std::chrono::milliseconds>(lastRead + late::Times(kT, 3) - clicked).count();
    EXPECT_LT(sent, bound) << "the key top read waited for the bound of the cancelled read's answered exchange";
    bvt_key got[late::kPiece];
    ASSERT_EQ(bvt_controller_read_keys(keys, 0, 0, got, late::kPiece, nullptr), BVT_OK);
    EXPECT_EQ(got[0].number.bytes[0], 0);
    EXPECT_EQ(got[5].number.bytes[0], 5);
    ASSERT_EQ(bvt_close_handle(keys), BVT_OK);
}

}  // namespace
