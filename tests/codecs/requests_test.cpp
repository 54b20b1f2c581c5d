// The controller request set shared by all frame formats: what each builder
// hands to the codec, what each decoder reads from a reply payload, and the
// small conversions and model tables.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <utility>

#include "ReplyFrames.h"
#include "core/CBVTException.h"
#include "core/Utils.h"
#include "link/codecs/CCvtProto.h"

namespace {

using CtrCmd = CCvtProto::CtrCmd;
using Mem = CCvtProto::CtrMemType;
// The read/write command pair handed to the memory builders. With it, CtrRead sends command 2 and
// CtrWrite command 3; the pair for model code 0x21 makes a read send command 4 instead.
constexpr CCvtProto::SCtrRWCmd kRW{CtrCmd::MemRead, CtrCmd::MemWrite};

// Records what the builders ask of the envelope, and serves a preset payload
// to the decoders.
class SpyProto : public CCvtProto
{
public:
    SpyProto() : CCvtProto("spy") {}

    // Set only by the last envelope call. cmd stays 0 when no request reached the envelope, which
    // the refusal test relies on.
    bool byVardek = false;
    uint16_t address = 0;
    uint8_t cmd = 0;
    Bytes data;

    // Writes the reply payload straight into the base field, so the decoders read it with no frame
    // around it.
    void SetReply(const Bytes& payload) { m_replyData = payload; }

    // Both envelope entry points land in Record, and the flag tells which one a builder chose.
    void CtrCmdRequest(uint8_t a, CtrCmd c, const uint8_t* d, size_t n) override { Record(false, a, c, d, n); }
    void CtrCmdByVardekAddr(uint16_t a, CtrCmd c, const uint8_t* d, size_t n) override { Record(true, a, c, d, n); }
    // The framing hooks find and take nothing: this spy only records requests and decodes a preset
    // payload.
    bool _FindFrame(const std::vector<uint8_t>&, size_t, SRawFrame&) const override { return false; }
    bool _TakeFrame(const uint8_t*, size_t) override { return false; }
    void GetCtrInfo(uint8_t, bool) override {}
    void GetCtrInfoByVardekAddr(uint16_t, bool) override {}
    void GetCtrLine(uint16_t, bool, uint8_t) override {}
    void SetCtrAddressByVardekAddr(uint16_t, bool, uint8_t) override {}
    void CheckCtrAddressByVardekAddr(uint16_t, bool) override {}
    void ReplyToCtr(const uint8_t*, size_t) override {}
    bool CheckNack() const override { return false; }

private:
    // Overwrites every field, so only the last call a builder makes shows.
    void Record(bool v, uint16_t a, CtrCmd c, const uint8_t* d, size_t n)
    {
        byVardek = v;
        address = a;
        cmd = static_cast<uint8_t>(c);
        data.assign(d, d + n);
    }
};

// Runs f and returns the status of a CBVTException it throws, or BVT_OK when it returns normally.
// Any other exception passes through.
bvt_status StatusOf(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const CBVTException& e)
    {
        return e.m_status;
    }
    return BVT_OK;
}

// Each case checks three things about a builder: which envelope call it makes, with what address
// and command number, and what payload. Memory requests start with bank, memory type, length and a
// big-endian address. For example, CtrWrite of 3 bytes at 0xFFFF sends 0x00, 0xA0, 0x03, 0xFF,
// 0xFF and then the data.
TEST(CtrRequests, Builders)
{
    // Bytes that the framed formats must escape; here they must reach the envelope unchanged.
    const uint8_t image[3] = {0xC0, 0xFA, 0x00};
    bvt_controller_time sunday{};
    sunday.year = 2024;
    sunday.month = 3;
    sunday.day = 10;
    // Sunday given as weekday 0. The clock write sends it as weekday 7, between the BCD hours 09
    // and day 0x10, with month 03 and year 0x24 after it. A stopped clock sets the top bit of the
    // seconds, so 07 becomes 0x87.
    sunday.day_of_week = 0;
    sunday.hour = 9;
    sunday.minute = 5;
    sunday.second = 7;
    // The expected wide lock-times record. Each time is low byte first (0x0102 as 0x02 0x01), byte
    // 6 holds the 0x55 mark, and byte 7 holds the CRC-8 of the first seven bytes.
    uint8_t wide[8] = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x55, 0};
    wide[7] = GetDallasCS(wide);

    struct Case
    {
        const char* name;
        std::function<void(SpyProto&)> build;
        bool byVardek;
        uint16_t address;
        uint8_t cmd;
        // The payload the builder handed on, before any envelope escaping or checksum.
        Bytes data;
    } cases[] = {
        {"ExtAsk", [](SpyProto& c) { c.ExtAsk(5); }, false, 5, 1, {}},
        {"OpenDoor exit", [](SpyProto& c) { c.OpenDoor(5, true); }, false, 5, 7, {1}},
        {"OpenDoor entry", [](SpyProto& c) { c.OpenDoor(5, false); }, false, 5, 7, {0}},
        {"GetCtrVersion", [](SpyProto& c) { c.GetCtrVersion(6); }, false, 6, 9, {}},
        {"GetCtrConfig", [](SpyProto& c) { c.GetCtrConfig(6); }, false, 6, 13, {}},
        {"SetCtrConfig", [&](SpyProto& c) { c.SetCtrConfig(6, image, 3); }, false, 6, 13, {0xC0, 0xFA, 0x00}},
        {"SetEcPower", [](SpyProto& c) { c.SetEcPower(2, true); }, false, 2, 16, {1}},
        {"GetEcState", [](SpyProto& c) { c.GetEcState(2); }, false, 2, 17, {}},
        {"SetFireMode", [](SpyProto& c) { c.SetFireMode(2, false); }, false, 2, 18, {0}},
        {"GetFireParams", [](SpyProto& c) { c.GetFireParams(2); }, false, 2, 19, {}},
        {"SetFireParams", [](SpyProto& c) { c.SetFireParams(2, 0x11, 0x22); }, false, 2, 19, {0x11, 0x22}},
        {"SetSecurityMode", [](SpyProto& c) { c.SetSecurityMode(2, true); }, false, 2, 20, {1}},
        {"SetAlarmMode on", [](SpyProto& c) { c.SetAlarmMode(2, true); }, false, 2, 20, {3}},
        {"SetAlarmMode off", [](SpyProto& c) { c.SetAlarmMode(2, false); }, false, 2, 20, {2}},
        {"GetSecurityParams", [](SpyProto& c) { c.GetSecurityParams(2); }, false, 2, 21, {}},
        {"SetSecurityParams", [](SpyProto& c) { c.SetSecurityParams(2, 7, 8); }, false, 2, 21, {7, 8}},
        {"GetCtrMode", [](SpyProto& c) { c.GetCtrMode(2); }, false, 2, 22, {}},
        {"SetCtrMode free", [](SpyProto& c) { c.SetCtrMode(2, 3); }, false, 2, 22, {2}},
        {"CtrRead",
         [](SpyProto& c) { c.CtrRead(3, kRW, 1, Mem::Main, 0x1234, 48); },
         false,
         3,
         2,
         {0x01, 0xA0, 0x30, 0x12, 0x34}},
        {"CtrRead with the commands of model code 0x21",
         [](SpyProto& c) { c.CtrRead(3, CCvtProto::RWCmdFromModelCode(0x21), 0, Mem::Extra, 16, 16); },
         false,
         3,
         4,
         {0x00, 0xD1, 0x10, 0x00, 0x10}},
        {"CtrWrite",
         [&](SpyProto& c) { c.CtrWrite(3, kRW, 0, Mem::Main, 0xFFFF, image, 3); },
         false,
         3,
         3,
         {0x00, 0xA0, 0x03, 0xFF, 0xFF, 0xC0, 0xFA, 0x00}},
        {"ReadRtcParameters long",
         [](SpyProto& c) { c.ReadRtcParameters(4, kRW, true); },
         false,
         4,
         2,
         {0x00, 0xD0, 22, 0x00, 0x00}},
        {"ReadRtcParameters short",
         [](SpyProto& c) { c.ReadRtcParameters(4, kRW, false); },
         false,
         4,
         2,
         {0x00, 0xD0, 18, 0x00, 0x00}},
        {"WriteClock Sunday 2024-03-10 09:05:07",
         [&](SpyProto& c) { c.WriteClock(4, kRW, sunday, false); },
         false,
         4,
         3,
         {0x00, 0xD0, 7, 0x00, 0x00, 0x07, 0x05, 0x09, 0x07, 0x10, 0x03, 0x24}},
        {"WriteClock stopped",
         [&](SpyProto& c) { c.WriteClock(4, kRW, sunday, true); },
         false,
         4,
         3,
         {0x00, 0xD0, 7, 0x00, 0x00, 0x87, 0x05, 0x09, 0x07, 0x10, 0x03, 0x24}},
        {"WriteEventAddrs",
         [](SpyProto& c) { c.WriteEventAddrs(4, kRW, 0x1234, 0x0010); },
         false,
         4,
         3,
         {0x00, 0xD0, 4, 0x00, 0x08, 0x12, 0x34, 0x00, 0x10}},
        {"SetOldEmergOpen on",
         [](SpyProto& c) { c.SetOldEmergOpen(4, kRW, true); },
         false,
         4,
         3,
         {0x00, 0xD0, 1, 0x00, 21, 0x73}},
        {"SetOldEmergOpen off",
         [](SpyProto& c) { c.SetOldEmergOpen(4, kRW, false); },
         false,
         4,
         3,
         {0x00, 0xD0, 1, 0x00, 21, 0x00}},
        {"ReadKeyTopAddr", [](SpyProto& c) { c.ReadKeyTopAddr(4, kRW, 1); }, false, 4, 2, {0x01, 0xA0, 2, 0x00, 190}},
        {"ReadLockTimes", [](SpyProto& c) { c.ReadLockTimes(4, kRW, 0); }, false, 4, 2, {0x00, 0xA0, 8, 0, 0}},
        {"WriteLockTimes narrow",
         [](SpyProto& c) { c.WriteLockTimes(4, kRW, 1, 5, 10, 255, false); },
         false,
         4,
         3,
         {0x01, 0xA0, 8, 0, 0, 5, 10, 255, 0, 0, 0, 0, 0}},
        {"WriteLockTimes wide", [](SpyProto& c) { c.WriteLockTimes(4, kRW, 0, 0x0102, 0x0304, 0x0506, true); }, false,
         4, 3, Cat({0x00, 0xA0, 8, 0, 0}, Bytes(wide, wide + 8))},
        {"StartCtrProg", [](SpyProto& c) { c.StartCtrProg(0x1234); }, true, 0x1234, 254, {'P', 'R', 'O', 'G'}},
        {"NextCtrProg", [](SpyProto& c) { c.NextCtrProg(0x1234); }, true, 0x1234, 254, {'N', 'E', 'X', 'T'}},
        {"ProgData",
         [&](SpyProto& c) { c.ProgData(0x1234, 0x123456, image, 2); },
         true,
         0x1234,
         254,
         {0x01, 0x56, 0x34, 0x12, 0x02, 0xC0, 0xFA}},
        {"ProgInfoLine",
         [](SpyProto& c) { c.ProgInfoLine(0x1234, 3, "hi"); },
         true,
         0x1234,
         254,
         {0x02, 0x03, 'h', 'i'}},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        SpyProto spy;
        // Each case gets a fresh spy, so fields left over from an earlier builder cannot hide one
        // that never called the envelope.
        tc.build(spy);
        EXPECT_EQ(spy.byVardek, tc.byVardek);
        EXPECT_EQ(spy.address, tc.address);
        EXPECT_EQ(spy.cmd, tc.cmd);
        EXPECT_EQ(spy.data, tc.data);
    }
}

// Each case breaks one argument that the request bytes cannot hold, such as address 0x10000 or
// length 256. BVT_E_INVALIDARG must be thrown before the envelope is reached.
TEST(CtrRequests, ArgumentsTheWireCannotCarryAreRefused)
{
    const Bytes big(256, 0);
    // The base date is 2024-01-01 at midnight with weekday 0, and it is accepted as is (checked at
    // the end), so each clock case fails only on its one changed field.
    bvt_controller_time t{};
    t.year = 2024;
    t.month = 1;
    t.day = 1;
    const std::pair<const char*, std::function<void(SpyProto&)>> cases[] = {
        {"memory address above 16 bits", [](SpyProto& c) { c.CtrRead(1, kRW, 0, Mem::Main, 0x10000, 8); }},
        {"read length above 8 bits", [](SpyProto& c) { c.CtrRead(1, kRW, 0, Mem::Main, 0, 256); }},
        {"write length above 8 bits", [&](SpyProto& c) { c.CtrWrite(1, kRW, 0, Mem::Main, 0, big.data(), 256); }},
        {"mode 0", [](SpyProto& c) { c.SetCtrMode(1, 0); }},
        {"mode 5", [](SpyProto& c) { c.SetCtrMode(1, 5); }},
        {"month 13",
         [&](SpyProto& c) {
             // A copy, so the shared date stays valid for the other cases.
             auto x = t;
             x.month = 13;
             c.WriteClock(1, kRW, x, false);
         }},
        {"day 0",
         [&](SpyProto& c) {
             auto x = t;
             x.day = 0;
             c.WriteClock(1, kRW, x, false);
         }},
        {"weekday 7",
         [&](SpyProto& c) {
             auto x = t;
             x.day_of_week = 7;
             c.WriteClock(1, kRW, x, false);
         }},
        {"second 60",
         [&](SpyProto& c) {
             auto x = t;
             x.second = 60;
             c.WriteClock(1, kRW, x, false);
         }},
        {"narrow lock time 256", [](SpyProto& c) { c.WriteLockTimes(1, kRW, 0, 256, 0, 0, false); }},
        {"programming offset above 24 bits", [&](SpyProto& c) { c.ProgData(1, 0x1000000, big.data(), 1); }},
        {"programming block above 255", [&](SpyProto& c) { c.ProgData(1, 0, big.data(), 256); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        SpyProto spy;
        EXPECT_EQ(StatusOf([&] { c.second(spy); }), BVT_E_INVALIDARG);
        // cmd is still 0 only if Record never ran, so no request was handed on.
        EXPECT_EQ(spy.cmd, 0);  // nothing went to the envelope
    }
    SpyProto spy;
    // Confirms that the unchanged base date passes the same checks.
    EXPECT_EQ(StatusOf([&] { spy.WriteClock(1, kRW, t, false); }), BVT_OK);
}

// Each decoder refuses a payload one byte shorter than its minimum and accepts one of exactly that
// length.
TEST(CtrRequests, ShortDecoders)
{
    SpyProto spy;
    struct Case
    {
        const char* name;
        size_t needed;
        // Calls the decoder on throwaway outputs and returns only whether it accepted the payload.
        std::function<bool(SpyProto&)> decode;
    } cases[] = {
        {"DecodeCtrInfoByVardekAddr", 6,
         [](SpyProto& c) {
             uint8_t a = 0, b = 0, d = 0;
             uint32_t v = 0;
             bool f = false;
             return c.DecodeCtrInfoByVardekAddr(a, b, v, d, f);
         }},
        {"DecodeSetCtrAddressByVardekAddr", 2, [](SpyProto& c) { return c.DecodeSetCtrAddressByVardekAddr(); }},
        {"DecodeGetCtrVersion", 4,
         [](SpyProto& c) {
             uint32_t a = 0, b = 0;
             bvt_pass_point_type p = 0;
             return c.DecodeGetCtrVersion(a, b, p);
         }},
        {"DecodeGetCtrMode", 1,
         [](SpyProto& c) {
             bvt_controller_mode m = 0;
             uint8_t f = 0;
             return c.DecodeGetCtrMode(m, f);
         }},
        {"DecodeSetCtrMode", 1, [](SpyProto& c) { return c.DecodeSetCtrMode(); }},
        {"DecodeGetFireParams", 4,
         [](SpyProto& c) {
             uint8_t a, b, d, e;
             return c.DecodeGetFireParams(a, b, d, e);
         }},
        {"DecodeGetSecurityParams", 3,
         [](SpyProto& c) {
             uint8_t a, b, d;
             return c.DecodeGetSecurityParams(a, b, d);
         }},
        {"DecodeGetEcState", 3,
         [](SpyProto& c) {
             uint8_t a, b, d;
             return c.DecodeGetEcState(a, b, d);
         }},
        {"DecodeReadRtcParameters", 18,
         [](SpyProto& c) {
             bvt_controller_time t;
             bool s;
             uint16_t w, r;
             bvt_key_number k;
             // Not reversed, with 2024 as the current year and no emergency flag asked for (null),
             // so 18 bytes are enough.
             return c.DecodeReadRtcParameters(false, 2024, t, s, w, r, k, nullptr);
         }},
        {"DecodeReadKeyTopAddr", 2,
         [](SpyProto& c) {
             uint64_t a;
             return c.DecodeReadKeyTopAddr(a);
         }},
        {"DecodeReadLockTimes", 8,
         [](SpyProto& c) {
             uint16_t a, b, d;
             bool w;
             // Flags 0x800 allow the wide record; 8 bytes are needed either way.
             return c.DecodeReadLockTimes(0x800, a, b, d, w);
         }},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        spy.SetReply(Bytes(tc.needed - 1, 0x55));
        EXPECT_FALSE(tc.decode(spy));
        spy.SetReply(Bytes(tc.needed, 0x55));
        EXPECT_TRUE(tc.decode(spy));
    }
}

// DecodeCtrInfoByVardekAddr reads the model code from byte 1 and the version from bytes 2 and 3,
// giving 0x02070000. From 0x85 it takes 5 lines and, from the top bit, the boot flag; the address
// comes from byte 5.
TEST(CtrRequests, DecodeValues)
{
    SpyProto spy;
    spy.SetReply({0x00, 0x25, 0x02, 0x07, 0x85, 0x09});
    uint8_t code = 0, address = 0, lines = 0;
    uint32_t version = 0;
    bool boot = false;
    ASSERT_TRUE(spy.DecodeCtrInfoByVardekAddr(code, address, version, lines, boot));
    EXPECT_EQ(code, 0x25);
    EXPECT_EQ(address, 9);
    EXPECT_EQ(version, 0x02070000u);
    EXPECT_EQ(lines, 5);
    EXPECT_TRUE(boot);

    // 0x0E is binary 1110. Its low two bits, 2, read as mode 3, matching SetCtrMode, which sends
    // mode 3 as 2; the upper bits read as flags 3.
    spy.SetReply({0x0E});
    bvt_controller_mode mode = 0;
    uint8_t flags8 = 0;
    ASSERT_TRUE(spy.DecodeGetCtrMode(mode, flags8));
    EXPECT_EQ(mode, 3);
    EXPECT_EQ(flags8, 3);

    uint8_t a = 0, b = 0, c = 0, d = 0;
    // The same four bytes feed three decoders. Fire params come out as bytes 3, 4, 1, 2, security
    // params as 2, 3, 1, and the EC state in order.
    spy.SetReply({1, 2, 3, 4});
    ASSERT_TRUE(spy.DecodeGetFireParams(a, b, c, d));
    EXPECT_EQ((Bytes{a, b, c, d}), (Bytes{3, 4, 1, 2}));
    ASSERT_TRUE(spy.DecodeGetSecurityParams(a, b, c));
    EXPECT_EQ((Bytes{a, b, c}), (Bytes{2, 3, 1}));
    ASSERT_TRUE(spy.DecodeGetEcState(a, b, c));
    EXPECT_EQ((Bytes{a, b, c}), (Bytes{1, 2, 3}));

    // The top address is big-endian: 0x12 0x34 reads as 0x1234.
    spy.SetReply({0x12, 0x34});
    uint64_t top = 0;
    ASSERT_TRUE(spy.DecodeReadKeyTopAddr(top));
    EXPECT_EQ(top, 0x1234u);
}

// The bank size is byte 0 times 512: 0x40 gives 32768 and 0x80 gives 65536. The pass point comes
// from byte 4 when present; without it, or for the unknown code 99, it is 1.
TEST(CtrRequests, DecodeGetCtrVersion)
{
    struct Case
    {
        Bytes payload;
        uint32_t bank;
        uint32_t flags;
        bvt_pass_point_type passPoint;
    } cases[] = {
        {{0x40, 0x10, 0x00, 0x00}, 32768, 0x2, 1},  // reader nibble high: reversed numbers
        {{0x40, 0x01, 0x00, 0x00}, 32768, 0x0, 1},
        {{0x80, 0x01, 0x08, 0x00, 18}, 65536, 0x2 | 0x40, 6},  // p[2] bit 3: low nibble decides
        {{0x10, 0x10, 0x08, 0x00, 99}, 8192, 0x40, 1},         // unknown pass point code
        {{0x20, 0x00, 0xFF, 0x00, 3}, 16384, 0x2E6C, 3},       // every capability bit of p[2]
    };
    for (const auto& tc : cases)
    {
        SpyProto spy;
        spy.SetReply(tc.payload);
        uint32_t bank = 0, flags = 0;
        bvt_pass_point_type ppt = 0;
        ASSERT_TRUE(spy.DecodeGetCtrVersion(bank, flags, ppt));
        EXPECT_EQ(bank, tc.bank);
        EXPECT_EQ(flags, tc.flags);
        EXPECT_EQ(ppt, tc.passPoint);
    }
}

// Byte 0 announces how many bytes follow. A payload holding fewer is refused with every output
// untouched, and bytes beyond the announced count are ignored. Two bytes give mode 3 and five give
// mode 4, with the state taken from byte 2 in both; an announced 0 or 1 gives all zeros.
TEST(CtrRequests, DecodeExtAskStaysInsideThePayload)
{
    struct Case
    {
        const char* name;
        Bytes payload;
        bool ok;
        Bytes fields;  // mode, b1, b3, b4, b5, state
    } cases[] = {
        {"length 1: everything 0", {1, 0x77}, true, {0, 0, 0, 0, 0, 0}},
        {"length 0", {0}, true, {0, 0, 0, 0, 0, 0}},
        {"two bytes: mode and state", {2, 0x11, 0x25}, true, {3, 0x11, 0, 0, 0, 0x25}},
        {"five bytes", {5, 0x11, 0x30, 3, 4, 5}, true, {4, 0x11, 3, 4, 5, 0x30}},
        {"with a trailing checksum byte", {5, 0x11, 0x30, 3, 4, 5, 0xEE}, true, {4, 0x11, 3, 4, 5, 0x30}},
        {"announces 2, holds 1: refused, p[2] is never read", {2, 0x11}, false, {}},
        {"announces 5, holds 4", {5, 1, 2, 3, 4}, false, {}},
        {"announces 9, holds 5", {9, 1, 2, 3, 4, 5}, false, {}},
        {"empty", {}, false, {}},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        SpyProto spy;
        spy.SetReply(tc.payload);
        // 99 in every output shows which fields a refusal left untouched.
        bvt_controller_mode mode = 99;
        uint8_t b1 = 99, b3 = 99, b4 = 99, b5 = 99, state = 99;
        ASSERT_EQ(spy.DecodeExtAsk(mode, b1, b3, b4, b5, state), tc.ok);
        const Bytes got{static_cast<uint8_t>(mode), b1, b3, b4, b5, state};
        EXPECT_EQ(got, tc.ok ? tc.fields : Bytes(6, 99));
    }
}

TEST(CtrRequests, DecodeReadRtcParameters)
{
    const Bytes key{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // BCD clock bytes: seconds 05 with the stop bit 0x80, minutes 59, hours 23, weekday 7, day 31,
    // month 12, year 99. Then come the write and read pointers 0x0120 and 0x0018, high byte first.
    Bytes block{0x85, 0x59, 0x23, 0x07, 0x31, 0x12, 0x99, 0x00, 0x01, 0x20, 0x00, 0x18};
    // The last key's six bytes start at offset 12.
    block.insert(block.end(), key.begin(), key.end());
    // Byte 21 is 0x73, the value SetOldEmergOpen writes at memory address 21 to switch it on; here
    // it reads as the emergency flag.
    block.insert(block.end(), {0x00, 0x00, 0x00, 0x73});

    struct Case
    {
        const char* name;
        Bytes payload;
        bool reversed;
        Bytes number;
        bool emergency;
    } cases[] = {
        {"long block", block, false, {1, 2, 3, 4, 5, 6, 0, 0}, true},
        {"reversed key number", block, true, {6, 5, 4, 3, 2, 1, 0, 0}, true},
        {"short block: no emergency flag",
         Bytes(block.begin(), block.begin() + 21),
         false,
         {1, 2, 3, 4, 5, 6, 0, 0},
         false},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        SpyProto spy;
        spy.SetReply(tc.payload);
        bvt_controller_time t{};
        // emergency starts opposite to the expected value, so the test can see the decoder write
        // it. The 21-byte block, too short to hold byte 21, sets it false.
        bool stop = false, emergency = !tc.emergency;
        uint16_t wp = 0, rp = 0;
        bvt_key_number number;
        // The 0xEE fill shows the decoder writes all eight bytes: the six key bytes, in written or
        // reversed order, and zeros in the two after them.
        std::memset(&number, 0xEE, sizeof number);
        ASSERT_TRUE(spy.DecodeReadRtcParameters(tc.reversed, 2024, t, stop, wp, rp, number, &emergency));
        EXPECT_TRUE(stop);
        EXPECT_EQ(t.second, 5);
        EXPECT_EQ(t.minute, 59);
        EXPECT_EQ(t.hour, 23);
        EXPECT_EQ(t.day_of_week, 7);
        EXPECT_EQ(t.day, 31);
        EXPECT_EQ(t.month, 12);
        // Year 99, read with 2024 as the current year, gives 1999.
        EXPECT_EQ(t.year, 1999);
        EXPECT_EQ(wp, 0x0120);
        EXPECT_EQ(rp, 0x0018);
        Bytes got(8);
        std::memcpy(got.data(), &number, 8);
        EXPECT_EQ(got, tc.number);
        EXPECT_EQ(emergency, tc.emergency);
    }

    // Six 0x55 bytes: no last key, whatever the order.
    std::fill(block.begin() + 12, block.begin() + 18, 0x55);
    for (bool reversed : {false, true})
    {
        SpyProto spy;
        spy.SetReply(block);
        bvt_controller_time t{};
        bool stop = false;
        uint16_t wp = 0, rp = 0;
        bvt_key_number number;
        std::memset(&number, 0xEE, sizeof number);
        ASSERT_TRUE(spy.DecodeReadRtcParameters(reversed, 2024, t, stop, wp, rp, number, nullptr));
        Bytes got(8);
        std::memcpy(got.data(), &number, 8);
        EXPECT_EQ(got, Bytes(8, 0));
    }
}

// Seven bytes and their CRC-8.
Bytes Crc7(Bytes seven)
{
    // GetDallasCS reads the first seven bytes, and its CRC becomes byte 7.
    seven.push_back(GetDallasCS(seven.data()));
    return seven;
}

// The wide form is taken only when three conditions hold: flags include 0x800, byte 6 is the 0x55
// mark, and byte 7 matches the CRC-8 of bytes 0 to 6. It then reads three little-endian times:
// 0x012C (300), 5 and 16. Any other record reads as three single bytes taken from bytes 0 to 2.
TEST(CtrRequests, DecodeReadLockTimes)
{
    Bytes wide{0x2C, 0x01, 0x05, 0x00, 0x10, 0x00, 0x55, 0x00};
    wide[7] = GetDallasCS(wide.data());
    Bytes badCrc = wide;
    // XOR with 0xFF changes byte 7, so the CRC no longer matches.
    badCrc[7] ^= 0xFF;
    struct Case
    {
        const char* name;
        Bytes payload;
        uint32_t flags;
        uint16_t open, openControl, closeControl;
        bool wide;
    } cases[] = {
        {"wide with a good CRC", wide, 0x800, 300, 5, 16, true},
        {"wide flag but a wrong CRC: three single bytes", badCrc, 0x800, 0x2C, 0x01, 0x05, false},
        {"no wide flag", wide, 0, 0x2C, 0x01, 0x05, false},
        // A narrow record whose CRC-8 happens to be its zero byte 7.
        {"narrow record with a matching CRC", {5, 10, 129, 0, 0, 0, 0, 0}, 0x800, 5, 10, 129, false},
        {"narrow zeros", Bytes(8, 0), 0x800, 0, 0, 0, false},
        {"matching CRC without the 0x55 mark", Crc7({0x2C, 0x01, 0x05, 0x00, 0x10, 0x00, 0x54}), 0x800, 0x2C, 0x01,
         0x05, false},
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE(tc.name);
        SpyProto spy;
        spy.SetReply(tc.payload);
        uint16_t o = 0, oc = 0, cc = 0;
        bool w = !tc.wide;
        ASSERT_TRUE(spy.DecodeReadLockTimes(tc.flags, o, oc, cc, w));
        EXPECT_EQ(o, tc.open);
        EXPECT_EQ(oc, tc.openControl);
        EXPECT_EQ(cc, tc.closeControl);
        EXPECT_EQ(w, tc.wide);
    }
}

// What the writer writes reads back as written on a controller with wide
// lock times: every narrow record whose CRC-8 collides with its zero byte 7
// (one triple in 256) and the wide records.
TEST(CtrRequests, LockTimesReadBackAsWritten)
{
    // Writes the times and reads the record written (its last 8 bytes) back;
    // empty when the decoder refuses it.
    SpyProto spy;
    // Writes the times, narrow or wide, to bank 0. It then decodes the last 8 bytes written, which
    // follow the 5-byte memory header, as if a read had returned them.
    auto writeRead = [&spy](const uint16_t(&in)[3], bool wideIn, uint16_t(&t)[3], bool& wide) {
        spy.WriteLockTimes(1, kRW, 0, in[0], in[1], in[2], wideIn);
        const Bytes record(spy.data.end() - 8, spy.data.end());
        spy.SetReply(record);
        return spy.DecodeReadLockTimes(0x800, t[0], t[1], t[2], wide) ? record : Bytes();
    };
    // The CRC-8 is linear over GF(2) (no initial value, no final XOR): the
    // CRC of a narrow record is the XOR of those of its three bytes alone in
    // place, so the colliding triples are found without 16.7 M CRCs.
    uint8_t crcOf[3][256];
    // The inverse of crcOf[2]: for each CRC value, the third byte that produces it in place.
    uint8_t thirdFor[256];
    bool seen[256] = {};
    for (int i = 0; i < 3; ++i)
        for (int v = 0; v < 256; ++v)
        {
            uint8_t seven[7] = {};
            seven[i] = static_cast<uint8_t>(v);
            // The CRC of a record that holds v at place i and zeros everywhere else.
            crcOf[i][v] = GetDallasCS(seven);
        }
    for (int c = 0; c < 256; ++c)
    {
        // The CRCs of the 256 third-byte values are all different, so thirdFor is filled for every
        // CRC value.
        ASSERT_FALSE(seen[crcOf[2][c]]);  // one third byte for each CRC
        seen[crcOf[2][c]] = true;
        thirdFor[crcOf[2][c]] = static_cast<uint8_t>(c);
    }
    size_t colliding = 0;
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
        {
            // A narrow record has zero in byte 7, so it collides when the XOR of its three CRCs is
            // zero. c is the one third byte that cancels the CRCs of a and b.
            const uint8_t c = thirdFor[crcOf[0][a] ^ crcOf[1][b]];
            uint16_t t[3] = {};
            bool wide = true;
            const Bytes record = writeRead({uint16_t(a), uint16_t(b), c}, false, t, wide);
            ASSERT_EQ(record.size(), 8u);
            // Checks the linearity shortcut: each found record really carries its own CRC.
            ASSERT_EQ(record[7], GetDallasCS(record.data())) << a << "/" << b << "/" << int(c);
            // Byte 6 of a narrow record is 0, not the mark, so it must read back narrow and
            // unchanged.
            if (wide || t[0] != a || t[1] != b || t[2] != c)
                FAIL() << a << "/" << b << "/" << int(c) << " read back as " << t[0] << "/" << t[1] << "/" << t[2]
                       << (wide ? " wide" : " narrow");
            ++colliding;
        }
    // 256 × 256 pairs, each with exactly one colliding third byte.
    EXPECT_EQ(colliding, 65536u);

    std::mt19937 rng(7);
    // Edge values join 10000 random triples. 5, 10, 129 is the narrow record that collides in the
    // decode test above.
    std::vector<std::array<uint16_t, 3>> wideSets = {{0, 0, 0}, {5, 10, 129}, {0xFFFF, 0xFFFF, 0xFFFF}, {0x55, 0, 0}};
    for (int i = 0; i < 10000; ++i)
        wideSets.push_back({uint16_t(rng()), uint16_t(rng()), uint16_t(rng())});
    for (const auto& v : wideSets)
    {
        uint16_t t[3] = {};
        bool wide = false;
        // Every wide write must give an 8-byte record that the decoder accepts.
        ASSERT_EQ(writeRead({v[0], v[1], v[2]}, true, t, wide).size(), 8u);
        if (!wide || t[0] != v[0] || t[1] != v[1] || t[2] != v[2])
            FAIL() << v[0] << "/" << v[1] << "/" << v[2] << " wide read back as " << t[0] << "/" << t[1] << "/" << t[2]
                   << (wide ? " wide" : " narrow");
    }
}

TEST(CtrRequests, BcdAndYears)
{
    for (int n = 0; n < 100; ++n)
    {
        const uint8_t bcd = CCvtProto::Bin2Bcd(static_cast<uint8_t>(n));
        // Tens go in the high nibble and units in the low: 47 becomes 0x47.
        EXPECT_EQ(bcd, (n / 10) << 4 | n % 10);
        EXPECT_EQ(CCvtProto::Bcd2Bin(bcd), n);
    }
    EXPECT_EQ(CCvtProto::EncodeCtrYear(2024), 24);
    const struct
    {
        uint8_t y;
        uint16_t current;
        uint16_t year;
    } years[] = {{99, 2024, 1999}, {30, 2024, 2030}, {74, 2024, 2074}, {75, 2024, 1975},
                 {0, 2099, 2000},  {49, 2099, 2049}, {0, 2000, 2000},  {51, 2000, 1951}};
    for (const auto& tc : years)
        EXPECT_EQ(CCvtProto::DecodeCtrYear(tc.y, tc.current), tc.year) << int(tc.y) << " " << tc.current;
}

TEST(CtrRequests, AddressToIndex)
{
    // Event addresses are 8 bytes per index: 0x0010 gives 2 and 0xFFF8 gives 0x1FFF. 0x0011 is not
    // a multiple of 8, so it gives the default -1.
    EXPECT_EQ(CCvtProto::EvAddrToIdxDef(0x0010, -1), 2);
    EXPECT_EQ(CCvtProto::EvAddrToIdxDef(0x0011, -1), -1);
    EXPECT_EQ(CCvtProto::EvAddrToIdxDef(0xFFF8, -1), 0x1FFF);
    const struct
    {
        uint64_t address, def, cell;
        bool ok;
        uint64_t index;
    } keys[] = {{0, 4072, 8, true, 4072}, {200, 0, 8, true, 1},  {196, 0, 8, false, 0}, {196, 0, 4, true, 1},
                {192, 0, 8, true, 0},     {191, 0, 8, false, 0}, {200, 0, 0, false, 0}};
    for (const auto& tc : keys)
    {
        uint64_t index = 0;
        // Address 0 yields the default index; other addresses count cells from 192. With cell 8,
        // 200 is index 1 and 196 is refused, but with cell 4, 196 is index 1. 191 lies below 192
        // and is refused, and so is a cell size of 0.
        EXPECT_EQ(CCvtProto::TryKeyAddrToIdx(tc.address, tc.def, tc.cell, index), tc.ok) << tc.address;
        if (tc.ok)
        {
            EXPECT_EQ(index, tc.index);
        }
    }
    bvt_key_number number;
    std::memset(&number, 0xEE, sizeof number);
    // The 0xEE fill shows that ClearKeyNumber zeroes all eight bytes.
    CCvtProto::ClearKeyNumber(number);
    Bytes got(8);
    std::memcpy(got.data(), &number, 8);
    EXPECT_EQ(got, Bytes(8, 0));
}

TEST(CtrRequests, ScanRangeStepping)
{
    uint16_t from = 1, to = 1;
    // Starts the scan on 0 to 32767, whatever the inputs held.
    CCvtProto::InitScanRangeAddrs(from, to);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 32767);
    const struct
    {
        int step;
        uint16_t from, to, nextFrom, nextTo;
    } cases[] = {
        {0, 0, 32767, 0, 16383},
        {1, 0, 32767, 32768, 32768 + 16383},
        {2, 0, 32767, 32768, 65535},
        {8, 0, 32767, 32768, 65535},
        {1, 5, 5, 6, 6},
        {8, 1000, 1000, 1001, 1009},
        {8, 1001, 1009, 1010, 1010 + 64},
        {2, 1000, 1000, 1001, 1003},
        {0, 1000, 1001, 1000, 1000},
        {0, 65534, 65535, 65534, 65534},
        {1, 65534, 65534, 65535, 65535},
        {8, 60000, 65000, 65001, 65535},  // wider than what is left: ends at 65535
    };
    for (const auto& tc : cases)
    {
        from = tc.from;
        to = tc.to;
        // Step 0 keeps the start and halves the range, so 0..32767 becomes 0..16383. Any other
        // step moves to just past the current end, so 1000..1000 with step 8 becomes 1001..1009.
        // No range goes past 65535.
        CCvtProto::GetNextScanRangeAddr(tc.step, from, to);
        EXPECT_EQ(from, tc.nextFrom) << tc.step << " [" << tc.from << ", " << tc.to << "]";
        EXPECT_EQ(to, tc.nextTo) << tc.step << " [" << tc.from << ", " << tc.to << "]";
    }
}

TEST(CtrRequests, ModelTables)
{
    // Code 0x25 names two models told apart by bank size: 0x10000 gives model 4 and 0x8000 gives
    // model 3. Unknown codes give 0.
    EXPECT_EQ(CCvtProto::CtrModelFromCode(0x25, 0x10000), 4);
    EXPECT_EQ(CCvtProto::CtrModelFromCode(0x25, 0x8000), 3);
    EXPECT_EQ(CCvtProto::CtrModelFromCode(0x10, 0x8000), 0);
    EXPECT_EQ(CCvtProto::CtrModelFromCode(0x00, 0x8000), 0);
    for (size_t model = 1; model < CCvtProto::kCtrModelCount; ++model)
    {
        // Models 3 and 4 share code 0x25 and need the bank size, checked above.
        if (model == 3 || model == 4)
            continue;
        EXPECT_EQ(CCvtProto::CtrModelFromCode(CCvtProto::kCtrModelTypeCodes[model], 0), static_cast<int>(model));
    }
    EXPECT_EQ(CCvtProto::kCtrModelTypeCodes[22], 0x23);

    // The answer depends on both code and version. 0x25 has it at 0x03000000 but not at
    // 0x02040000, and 0x26 lacks it even at 0x05000000.
    EXPECT_TRUE(CCvtProto::SupportCtrOldEmergOpen(0x24, 0x02050000));
    EXPECT_TRUE(CCvtProto::SupportCtrOldEmergOpen(0x25, 0x03000000));
    EXPECT_FALSE(CCvtProto::SupportCtrOldEmergOpen(0x25, 0x02040000));
    EXPECT_FALSE(CCvtProto::SupportCtrOldEmergOpen(0x26, 0x05000000));
    // EC support needs code 0x24 at a version such as 0x03070000; it is refused at 0x04000000 and
    // for code 0x25.
    EXPECT_TRUE(CCvtProto::SupportCtrEC(0x24, 0x03070000));
    EXPECT_FALSE(CCvtProto::SupportCtrEC(0x24, 0x04000000));
    EXPECT_FALSE(CCvtProto::SupportCtrEC(0x25, 0x03000000));
    // Every code from 0 to 255 is checked against the exact set each table accepts, so a code
    // added to or dropped from a table fails here.
    for (int code = 0; code < 256; ++code)
    {
        const auto c = static_cast<uint8_t>(code);
        const bool config = c == 0x25 || c == 0x28 || c == 0x29 || (c >= 0x2B && c <= 0x2F);
        const bool longSn =
            c == 0x11 || c == 0x19 || c == 0x1C || c == 0x1E || c == 0x28 || c == 0x29 || (c >= 0x2C && c <= 0x2E);
        EXPECT_EQ(CCvtProto::SupportCtrConfig(c), config) << code;
        EXPECT_EQ(CCvtProto::SupportLongSn(c), longSn) << code;
        EXPECT_EQ(CCvtProto::ELockFromModelCode(c), c == 0x30 || c == 0x31) << code;
        EXPECT_EQ(CCvtProto::ReadCmdFromModelCode(c), c == 0x21 ? CtrCmd::MemRead21 : CtrCmd::MemRead);
        EXPECT_EQ(CCvtProto::WriteCmdFromModelCode(c), c == 0x21 ? CtrCmd::MemWrite21 : CtrCmd::MemWrite);
        // 77 shows that an unknown code leaves the output untouched.
        bvt_pass_point_type ppt = 77;
        const bool known = (c >= 1 && c <= 4) || (c >= 17 && c <= 23);
        EXPECT_EQ(CCvtProto::TryGetCtrPassPointFromCode(c, ppt), known) << code;
        // Codes 1 to 4 keep their value, and codes 17 to 23 become 5 to 11.
        EXPECT_EQ(ppt, known ? (c <= 4 ? c : c - 12) : 77) << code;
    }
}

}  // namespace
