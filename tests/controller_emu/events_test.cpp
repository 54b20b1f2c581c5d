// The event decoders on real controller handles: events of every format
// injected into an emulated controller's ring, read back raw and decoded with
// the key layout the connection found; argument checks.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CtrEmuFixture.h"

namespace {

using namespace ctremu;

class EventsTest : public CtrEmuFixture
{};

// One injected event and what decoding it must give.
struct SEventCase
{
    const char* name;
    std::function<void(emu::line::EmulatedController&)> inject;
    bvt_event_type type;
    bvt_event_format format;
    // passage
    bvt_direction direction = 0;
    uint8_t bank = 0;
    int64_t cell = 0;
    // mode and state
    bvt_controller_mode mode = 0;
    uint8_t flags = 0, trigger = 0;
    // key number
    std::array<uint8_t, 6> number{};
};

// The controller's key layout, which the decoders know only from what the
// connection found. Advanced mode reports the emulated controller's
// capabilities as set here; Normal mode takes them from the model tables.
struct SLayoutCase
{
    const char* name;
    Format format;
    bool setLayout;
    uint32_t layout;
};

constexpr uint32_t kLayoutCaps =
    emu::line::cap::kReversedKeys | emu::line::cap::kBankInKeyAddress | emu::line::cap::kShortCells;

class EventsEndToEnd : public CtrEmuFixture, public ::testing::WithParamInterface<SLayoutCase>
{};

TEST_P(EventsEndToEnd, InjectedEventsReadAndDecode)
{
    const SLayoutCase& lc = GetParam();
    const std::vector<SEventCase> events = {
        {"key opened, entry", [](auto& c) { c.AddPassageEvent(4, false, 0, 5); }, 3, 1, 1, 0, 5},
        {"key opened, exit bank 1", [](auto& c) { c.AddPassageEvent(4, true, 1, 300); }, 3, 1, 2, 1, 300},
        {"button", [](auto& c) { c.AddEvent(0, 0, 0); }, 1, 1, 1, 0, -1},
        {"blocked door, button", [](auto& c) { c.AddEvent(11, 0, 0); }, 7, 1, 2, 0, -1},
        {"restart", [](auto& c) { c.AddEvent(20, 0, 0); }, 11, 2},
        {"power restored", [](auto& c) { c.AddEvent(21, 1, 0); }, 17, 2},
        {"mode free", [](auto& c) { c.AddEvent(37, 0x02, 0x07); }, 21, 3, 0, 0, 0, BVT_CTR_MODE_FREE, 0x02, 0x07},
        {"fire on", [](auto& c) { c.AddEvent(38, 0x01, 0x04); }, 22, 4, 0, 0, 0, 0, 0x01, 0x04},
        {"key number",
         [](auto& c) {
             c.AddKeyNumberEvent({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
         },
         30,
         5,
         0,
         0,
         0,
         0,
         0,
         0,
         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
    };

    CtrEmuConfig cfg;
    cfg.format = lc.format;
    auto ctr = emu::line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, 1000, 2);
    if (lc.setLayout)
        ctr.caps = (ctr.caps & ~kLayoutCaps) | lc.layout;
    cfg.controllers = {ctr};
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    emu::line::EmulatedController& emu = EmuCtr();
    // The library must have found the layout the controller stores.
    ASSERT_EQ(Info(Ctr()).flags & kLayoutCaps, emu.Config().caps & kLayoutCaps);

    // 25 December, 17:30:45, frozen; the ring's next record is the first.
    emu.SetClockRaw({0x45, 0x30, 0x17, 0x04, 0x25, 0x12, 0x26});
    const size_t first = emu.EventWritePointer() / 8;
    for (const SEventCase& e : events)
        e.inject(emu);

    std::vector<uint64_t> raw(events.size());
    size_t done = 0;
    ASSERT_EQ(bvt_controller_read_events(Ctr(), first, raw.data(), raw.size(), &done), BVT_OK);
    ASSERT_EQ(done, raw.size());

    for (size_t i = 0; i < events.size(); ++i)
    {
        const SEventCase& e = events[i];
        SCOPED_TRACE(e.name);
        bvt_event_format format = -1;
        bvt_event_type type = -1;
        ASSERT_EQ(bvt_controller_decode_event_type(Ctr(), &raw[i], &format, &type), BVT_OK);
        EXPECT_EQ(type, e.type);
        ASSERT_EQ(format, e.format);

        // Events carry no year and no weekday: the caller's stay.
        bvt_controller_time t{};
        t.year = 2026;
        t.day_of_week = 5;
        uint8_t f = 0, trig = 0;
        switch (format)
        {
        case BVT_EVENT_FORMAT_PASSAGE:
        {
            bvt_direction d = 0;
            uint8_t bank = 0xEE;
            int64_t cell = -2;
            ASSERT_EQ(bvt_controller_decode_passage_event(Ctr(), &raw[i], &t, &d, &bank, &cell), BVT_OK);
            EXPECT_EQ(d, e.direction);
            EXPECT_EQ(bank, e.bank);
            EXPECT_EQ(cell, e.cell);
            break;
        }
        case BVT_EVENT_FORMAT_TIME: ASSERT_EQ(bvt_controller_decode_time_event(Ctr(), &raw[i], &t), BVT_OK); break;
        case BVT_EVENT_FORMAT_MODE:
        {
            bvt_controller_mode m = -1;
            ASSERT_EQ(bvt_controller_decode_controller_mode_event(Ctr(), &raw[i], &t, &m, &f, &trig), BVT_OK);
            EXPECT_EQ(m, e.mode);
            EXPECT_EQ(f, e.flags);
            EXPECT_EQ(trig, e.trigger);
            break;
        }
        case BVT_EVENT_FORMAT_STATE:
            ASSERT_EQ(bvt_controller_decode_state_event(Ctr(), &raw[i], &t, &f, &trig), BVT_OK);
            EXPECT_EQ(f, e.flags);
            EXPECT_EQ(trig, e.trigger);
            break;
        case BVT_EVENT_FORMAT_KEY_NUMBER:
        {
            bvt_key_number n;
            std::memset(&n, 0xEE, sizeof n);
            ASSERT_EQ(bvt_controller_decode_key_number(Ctr(), &raw[i], &n), BVT_OK);
            EXPECT_EQ(std::memcmp(n.bytes, e.number.data(), 6), 0);
            EXPECT_EQ(n.bytes[6], 0);
            EXPECT_EQ(n.bytes[7], 0);
            continue;  // no time in a key-number event
        }
        }
        EXPECT_EQ(t.year, 2026);
        EXPECT_EQ(t.day_of_week, 5);
        EXPECT_EQ(t.month, 12);
        EXPECT_EQ(t.day, 25);
        EXPECT_EQ(t.hour, 17);
        EXPECT_EQ(t.minute, 30);
        EXPECT_EQ(t.second, 45);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, EventsEndToEnd,
                         ::testing::Values(SLayoutCase{"NormalModelLayout", Format::Normal, false, 0},
                                           SLayoutCase{"AdvancedBankInAddress", Format::Advanced, true,
                                                       emu::line::cap::kBankInKeyAddress},
                                           SLayoutCase{"AdvancedShortReversedCells", Format::Advanced, true,
                                                       emu::line::cap::kReversedKeys | emu::line::cap::kShortCells},
                                           SLayoutCase{"PelsoModelLayout", Format::Pelso, false, 0}),
                         [](const ::testing::TestParamInfo<SLayoutCase>& i) { return std::string(i.param.name); });

// The decoders' argument checks on a real handle, and the key layout they use
// before the controller was ever connected (none known: 8-byte cells, bank by
// direction).
TEST_F(EventsTest, PointerChecksAndLayoutBeforeConnecting)
{
    CtrEmuConfig cfg;
    cfg.connectController = false;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    // Key found, entry, key address 0x00C9: bank bit set, cell 1 of either size.
    const uint8_t rec[8] = {4, 0x00, 0xC9, 0x01, 0x02, 0x03, 0x04, 0x05};
    uint64_t e;
    std::memcpy(&e, rec, 8);
    bvt_controller_time t{};
    bvt_direction d;
    uint8_t bank = 0xEE, u = 0;
    int64_t cell = 0;
    bvt_controller_mode m;
    bvt_event_type type = -1;
    bvt_key_number n;

    ASSERT_EQ(bvt_controller_decode_passage_event(Ctr(), &e, &t, &d, &bank, &cell), BVT_OK);
    EXPECT_EQ(bank, 0);
    EXPECT_EQ(cell, 1);

    ASSERT_EQ(bvt_controller_connect(Ctr(), 0), BVT_OK);
    ASSERT_TRUE(Info(Ctr()).flags & BVT_CTR_FLAG_BANK_IN_EVENTS);
    ASSERT_EQ(bvt_controller_decode_passage_event(Ctr(), &e, &t, &d, &bank, &cell), BVT_OK);
    EXPECT_EQ(bank, 1);
    EXPECT_EQ(cell, 1);

    // The format is optional; the type is not, and nothing is written then.
    EXPECT_EQ(bvt_controller_decode_event_type(Ctr(), &e, nullptr, &type), BVT_OK);
    EXPECT_EQ(type, BVT_EVENT_KEY_OPEN);
    bvt_event_format format = -1;
    EXPECT_EQ(bvt_controller_decode_event_type(Ctr(), &e, &format, nullptr), BVT_E_POINTER);
    EXPECT_EQ(format, -1);
    // Every result pointer and the record are required.
    EXPECT_EQ(bvt_controller_decode_event_type(Ctr(), nullptr, &format, &type), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_passage_event(Ctr(), nullptr, &t, &d, &bank, &cell), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_passage_event(Ctr(), &e, nullptr, &d, &bank, &cell), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_passage_event(Ctr(), &e, &t, nullptr, &bank, &cell), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_passage_event(Ctr(), &e, &t, &d, nullptr, &cell), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_passage_event(Ctr(), &e, &t, &d, &bank, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_time_event(Ctr(), &e, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_time_event(Ctr(), nullptr, &t), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_controller_mode_event(Ctr(), &e, nullptr, &m, &u, &u), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_controller_mode_event(Ctr(), &e, &t, nullptr, &u, &u), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_controller_mode_event(Ctr(), &e, &t, &m, nullptr, &u), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_controller_mode_event(Ctr(), &e, &t, &m, &u, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_state_event(Ctr(), &e, nullptr, &u, &u), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_state_event(Ctr(), &e, &t, nullptr, &u), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_state_event(Ctr(), &e, &t, &u, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_key_number(Ctr(), &e, nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_controller_decode_key_number(Ctr(), nullptr, &n), BVT_E_POINTER);
}

}  // namespace
