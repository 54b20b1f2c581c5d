// Cell codecs of the controller's settings area: anti-passback, time zones
// and mode time zones, byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "controller/CController.h"
#include "core/Utils.h"

namespace {

using Cell = std::array<uint8_t, 8>;

Cell ApbCell(bool on, uint16_t minutes)
{
    Cell cell;
    cell.fill(0xEE);
    CController::EncodeApbCell(on, minutes, cell.data());
    return cell;
}

}  // namespace

TEST(ParamsCells, AntiPassbackOffIsEmptyAndReadsBackOff)
{
    // An all-zero cell has a matching CRC-8 (0), yet it is how "off" is
    // stored: it must read as off.
    EXPECT_EQ(ApbCell(false, 30), Cell{});
    bool on = true;
    uint16_t minutes = 1;
    CController::DecodeApbCell(Cell{}.data(), on, minutes);
    EXPECT_FALSE(on);
    EXPECT_EQ(minutes, 0);
}

TEST(ParamsCells, AntiPassbackTable)
{
    struct Case
    {
        Cell cell;
        bool on;
        uint16_t minutes;
    };
    Cell good = {0x2C, 0x01, 0, 0, 0, 0, 0, 0};
    good[7] = GetDallasCS(good.data());
    Cell badCrc = good;
    badCrc[7] ^= 1;
    Cell zeroMinutesOn = {};  // "on" with 0 minutes cannot be told from off
    const Case cases[] = {
        {good, true, 300},
        {badCrc, false, 300},  // minutes are read also when off
        {zeroMinutesOn, false, 0},
    };
    for (const Case& c : cases)
    {
        bool on = !c.on;
        uint16_t minutes = 0;
        CController::DecodeApbCell(c.cell.data(), on, minutes);
        EXPECT_EQ(on, c.on);
        EXPECT_EQ(minutes, c.minutes);
    }
    EXPECT_EQ(ApbCell(true, 300), good);
}

TEST(ParamsCells, TimeZoneCells)
{
    const bvt_time_zone zone = {0x7F, 8, 30, 17, 45, {0x12, 0x34}};
    Cell plain{}, power{};
    ASSERT_TRUE(CController::EncodeTimeZoneCell(zone, false, plain.data()));
    ASSERT_TRUE(CController::EncodeTimeZoneCell(zone, true, power.data()));
    EXPECT_EQ(plain, (Cell{0x7F, 0x08, 0x30, 0x17, 0x45, 0, 0, 0}));
    Cell expectPower = {0x7F, 0x08, 0x30, 0x17, 0x45, 0x12, 0x34, 0};
    expectPower[7] = GetDallasCS(expectPower.data());
    EXPECT_EQ(power, expectPower);

    bvt_time_zone got{};
    CController::DecodeTimeZoneCell(power.data(), true, got);
    EXPECT_EQ(std::memcmp(&got, &zone, sizeof zone), 0);
    // The extra bytes come only from the power cell with a good CRC.
    CController::DecodeTimeZoneCell(power.data(), false, got);
    EXPECT_EQ(got.extra[0], 0);
    EXPECT_EQ(got.extra[1], 0);
    power[7] ^= 0xFF;
    CController::DecodeTimeZoneCell(power.data(), true, got);
    EXPECT_EQ(got.extra[0], 0);
    EXPECT_EQ(got.begin_minute, 30);

    // BCD holds two digits: a time above 99 is refused, not wrapped.
    bvt_time_zone bad = zone;
    bad.end_minute = 100;
    EXPECT_FALSE(CController::EncodeTimeZoneCell(bad, false, plain.data()));
}

TEST(ParamsCells, ModeZoneModes)
{
    // mode written -> mode byte stored -> mode read back
    struct Case
    {
        bvt_controller_mode mode;
        uint8_t byte;
        bvt_controller_mode readBack;
    };
    const Case cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 2}, {3, 2, 3}, {4, 3, 4}};
    for (const Case& c : cases)
    {
        bvt_mode_time_zone zone{};
        zone.days = 0x1F;
        zone.begin_hour = 23;
        zone.end_minute = 59;
        zone.mode = c.mode;
        Cell cell;
        cell.fill(0xEE);
        ASSERT_TRUE(CController::EncodeModeZoneCell(zone, cell.data()));
        EXPECT_EQ(cell, (Cell{0x1F, 0x23, 0, 0, 0x59, c.byte, 0, 0})) << c.mode;
        bvt_mode_time_zone got{};
        CController::DecodeModeZoneCell(cell.data(), got);
        EXPECT_EQ(got.mode, c.readBack);
        EXPECT_EQ(got.begin_hour, 23);
        EXPECT_EQ(got.end_minute, 59);
    }
    const Cell four = {0, 0, 0, 0, 0, 4, 0, 0};
    bvt_mode_time_zone got{};
    got.mode = 3;
    CController::DecodeModeZoneCell(four.data(), got);
    EXPECT_EQ(got.mode, 0);
    bvt_mode_time_zone bad{};
    bad.mode = 5;
    Cell cell{};
    EXPECT_FALSE(CController::EncodeModeZoneCell(bad, cell.data()));
}
