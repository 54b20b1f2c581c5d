// The event decoders on real controller handles: argument checks, and the key
// layout they take from the controller's connection.
#include <gtest/gtest.h>

#include <cstring>

#include "CtrEmuFixture.h"

namespace {

using namespace ctremu;

class EventsTest : public CtrEmuFixture
{
};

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
