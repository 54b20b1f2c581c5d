// Controller settings (the presets of --ctr and the control commands), the
// lived-in defaults, key files, and plugging controllers in and out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "LineHost.h"
#include "emu/line/ControllerSettings.h"
#include "emu/line/ControllerSpec.h"
#include "emu/line/Presets.h"

using namespace emu::line;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int kWideModel = 3;    // code 0x25: wide lock times, config image
constexpr int kPowerModel = 2;   // code 0x24 with firmware 3: power control
constexpr int kNarrowModel = 1;  // code 0x21: one-byte lock times, no capabilities
constexpr int kLockModel = 10;   // 4-byte key cells

// Splits on spaces into at most 16 words, the same limit Set uses for names it does not know.
std::vector<std::string> Words(const std::string& text)
{
    return SplitArgs(text, ' ', 16);
}

// "NAME ARGS..." applied to `c`; "" or the error.
std::string Set(EmulatedController& c, const std::string& text)
{
    // The text after the name is split into at most the setting's maxArgs pieces, and at least 1.
    // The last piece therefore keeps its spaces, which is how "lines one|two words|three" ends up
    // with "two words" intact. Unknown names still reach ApplySetting, which reports them.
    auto w = Words(text);
    const SettingInfo* s = FindSetting(w[0]);
    return ApplySetting(c, w[0], SplitArgs(text.substr(w[0].size()), ' ', s ? std::max(s->maxArgs, 1) : 16));
}

// CRC of the first seven bytes, compared with byte 7 of eight-byte records. The vector must hold
// at least seven bytes.
uint8_t Crc(const Bytes& b)
{
    return DallasCrc8(b.data(), 7);
}

// Everything a setting may change, to compare before and after.
struct Snapshot
{
    // Holds main-area banks 0 to 2, then the clock area without its first seven bytes, then the
    // extra area.
    std::vector<Bytes> areas;
    ControllerState state;
    ControllerConfig config;
    explicit Snapshot(EmulatedController& c) : state(c.State()), config(c.Config())
    {
        for (uint8_t bank = 0; bank < 3; ++bank)
            areas.push_back(c.Dump(kAreaMain, bank));
        Bytes clock = c.Dump(kAreaClock, 0);
        // Dropped so that the ticking clock alone cannot make two snapshots differ.
        clock.erase(clock.begin(), clock.begin() + 7);  // the running clock itself
        areas.push_back(clock);
        areas.push_back(c.Dump(kAreaExtra, 0));
    }
    bool operator==(const Snapshot& o) const
    {
        // The state is compared byte for byte. Of the config, only the info lines and the
        // configuration image are compared, since those are what the lines and config settings
        // change.
        return areas == o.areas && std::memcmp(&state, &o.state, sizeof state) == 0 &&
               config.infoLines == o.config.infoLines && config.configImage == o.config.configImage;
    }
};

}  // namespace

// Each memory setting puts exactly the controller's own bytes where the host reads them.
TEST(Settings, MemorySettingsWriteTheControllersCells)
{
    // Each case adds a fresh controller of one model, applies one setting and compares want.size()
    // bytes at area, bank and offset at. Key cells start at 192 with 8 bytes each, so cell 5 is at
    // 232. Byte 6 holds the flags with bits 3 and 4 set by the type: type 1 sets bit 3 (0x21 to
    // 0x29) and type 2 sets bit 4 (0xFF to 0xF7). The lock model's 4-byte cells keep three key
    // bytes and the access byte.
    struct Case
    {
        int model;
        const char* setting;
        uint8_t area, bank;
        uint16_t at;
        Bytes want;  // bytes at `at`; a 0xCC in byte 7 stands for the CRC of bytes 0-6
    } cases[] = {
        {kWideModel, "key 0 5 0102030405A6 0x21 0x07 1", kAreaMain, 0, 192 + 5 * 8, {1, 2, 3, 4, 5, 0xA6, 0x29, 7}},
        {kWideModel, "key 1 0 0102030405A6 0xFF 0x01 2", kAreaMain, 1, 192, {1, 2, 3, 4, 5, 0xA6, 0xF7, 1}},
        {kLockModel, "key 0 3 0A0B0C0D0E0F 0 0x42 0", kAreaMain, 0, 192 + 3 * 4, {0x0A, 0x0B, 0x0C, 0x42}},
        {kWideModel, "lock 1 300 20 5", kAreaMain, 1, 0, {0x2C, 1, 20, 0, 5, 0, 0x55, 0xCC}},
        {kNarrowModel, "lock 0 30 20 5", kAreaMain, 0, 0, {30, 20, 5, 0, 0, 0, 0, 0}},
        {kWideModel, "zone 0 2 0x1F 0830 1745", kAreaMain, 0, 120 + 16, {0x1F, 0x08, 0x30, 0x17, 0x45, 0, 0, 0}},
        {kWideModel, "mode-zone 1 0x7F 0000 2359 2", kAreaMain, 0, 112, {0x7F, 0, 0, 0x23, 0x59, 2, 0, 0}},
        {kWideModel, "apb 90", kAreaMain, 0, 176, {90, 0, 0, 0, 0, 0, 0, 0xCC}},
        {kWideModel, "apb off", kAreaMain, 0, 176, {0, 0, 0, 0, 0, 0, 0, 0}},
        {kPowerModel, "power 0x05 45", kAreaMain, 0, 168, {0x7F, 0x07, 0x00, 0x22, 0x00, 0x05, 45, 0xCC}},
        {kPowerModel, "zone 0 6 0x01 0600 0700", kAreaMain, 0, 168, {0x01, 0x06, 0, 0x07, 0, 0x03, 30, 0xCC}},
        {kWideModel, "emergency on", kAreaClock, 0, 21, {0x73}},
        {kWideModel, "last-key 0A0B0C0D0E0F", kAreaClock, 0, 12, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
        {kWideModel, "last-key none", kAreaClock, 0, 12, {0x55, 0x55, 0x55, 0x55, 0x55, 0x55}},
        {kWideModel, "clock-raw 85000031130299", kAreaClock, 0, 0, {0x85, 0, 0, 0x31, 0x13, 0x02, 0x99}},
        {kWideModel, "event-pointers 10 3", kAreaClock, 0, 8, {0, 80, 0, 24}},
    };
    // More traced cases. The wide model stores lock times as two little-endian bytes, so 300
    // becomes 2C 01, while the narrow model takes one byte each. Zones are 8-byte records from
    // 120, so zone 2 is at 136, with times written digit for digit as 08 30. Event pointers 10 and
    // 3 count 8-byte records and become 0 80 and 0 24.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.setting);
        EmulatedLine line;
        std::string error;
        auto spec = ParseControllerSpec("model=" + std::to_string(c.model), &error);
        ASSERT_EQ(AddFromSpec(line, *spec), "");
        EmulatedController& ctr = *line.Controllers()[0];
        ASSERT_EQ(Set(ctr, c.setting), "");
        // Read straight from the controller's memory, so the check does not depend on any host
        // command.
        Bytes got = ctr.ReadMemory(c.area, c.bank, c.at, c.want.size());
        Bytes want = c.want;
        // Only 8-byte expectations carry the placeholder. The CRC is taken from the bytes actually
        // read, so a wrong byte among 0 to 6 still fails the comparison. "apb off" expects a zero
        // byte 7 instead of a CRC.
        if (want.size() == 8 && want[7] == 0xCC)
            want[7] = Crc(got);
        EXPECT_EQ(got, want);
    }
}

// Each setting is applied directly, then read back through host commands to address 2.
TEST(Settings, StateSettingsShowInTheControllersReplies)
{
    EmulatedLine line;
    auto& c = line.AddController(ControllerConfig::ForModel(kWideModel, 1000, 2));
    LineHost host{line};
    for (const char* s : {"mode free 5", "ext 120 -10 150 0x01", "fire 0x03 70", "security 0x07 40", "fire-mode on",
                          "alarm on", "power-on on"})
        ASSERT_EQ(Set(c, s), "") << s;
    ControllerState st = c.State();
    // "mode free 5" gives mode 2 with flags 5.
    EXPECT_EQ(st.mode, 2);
    EXPECT_EQ(st.modeFlags, 5);
    EXPECT_TRUE(st.alarm);
    EXPECT_TRUE(st.ecPower);
    // Extended state: length, byte 1, state (mode in bits 4-5, fire in bit 6), supply, temperature + 64, battery.
    EXPECT_EQ(host.Cmd(2, 1)->data, (Bytes{5, 0, 0x61, 120, 54, 150}));
    EXPECT_EQ(host.Cmd(2, 19)->data, (Bytes{1, 0, 0x03, 70}));
    EXPECT_EQ(host.Cmd(2, 21)->data, (Bytes{2, 0x07, 40}));
    // Command 22 packs the mode into the low two bits and the flags above it: 2 | 5 << 2 = 22.
    EXPECT_EQ(host.Cmd(2, 22)->data, (Bytes{static_cast<uint8_t>(2 | 5 << 2)}));
    ASSERT_EQ(Set(c, "ext 120 none 0"), "");
    // With the sensor set to none, the temperature byte is 0 instead of a value plus 64.
    EXPECT_EQ(host.Cmd(2, 1)->data[4], 0) << "no sensor";
    ASSERT_EQ(Set(c, "lines one|two words|three"), "");
    EXPECT_EQ(c.Config().infoLines, (std::vector<std::string>{"one", "two words", "three"}));
    ASSERT_EQ(Set(c, "config 0A0B0C"), "");
    EXPECT_EQ(host.Cmd(2, 13)->data, (Bytes{0x0A, 0x0B, 0x0C}));
    // Setting the image directly does not count as a configuration write from the host.
    EXPECT_FALSE(c.ConfigWritten());
    ASSERT_EQ(Set(c, "bootloader 256 32 0 4.2"), "");
    EXPECT_EQ(c.Bootloader().areaSize, 256u);
    EXPECT_EQ(c.Bootloader().blockSize, 32);
    // The version argument "4.2" gives newMajor 4.
    EXPECT_EQ(c.Bootloader().newMajor, 4);
    ASSERT_EQ(Set(c, "silent"), "");
    EXPECT_FALSE(host.Cmd(2, 9)) << "a silent controller answers nothing";
    ASSERT_EQ(Set(c, "answer"), "");
    EXPECT_TRUE(host.Cmd(2, 9));
}

// Each setting appends an 8-byte record to the ring in main bank 2. Stamped records carry month,
// day, hour, minute and second from the frozen clock.
TEST(Settings, EventsGoIntoTheRing)
{
    EmulatedLine line;
    auto& c = line.AddController(ControllerConfig::ForModel(kWideModel, 1000, 2));
    ASSERT_EQ(Set(c, "clock-raw 45291204140324"), "");  // frozen: 12:29:45 on 14 March
    for (const char* s : {"passage 1 3 out", "passage 0 -1 in 16", "event 21 1", "event-raw 0102030405060708",
                          "key-event 0A0B0C0D0E0F"})
        ASSERT_EQ(Set(c, s), "") << s;
    // Five settings give five records, 40 bytes.
    EXPECT_EQ(c.EventWritePointer(), 5 * 8);
    const Bytes stamp{0x03, 0x14, 0x12, 0x29, 0x45};
    auto record = [&](int i) { return c.ReadMemory(kAreaMain, 2, static_cast<uint32_t>(i) * 8, 8); };
    // Exit bit, key address of cell 3 with the bank in bit 0.
    Bytes passage{0x05, 0x00, static_cast<uint8_t>(192 + 3 * 8 + 1)};
    passage.insert(passage.end(), stamp.begin(), stamp.end());
    EXPECT_EQ(record(0), passage);
    auto head = [&](int i) { return c.ReadMemory(kAreaMain, 2, static_cast<uint32_t>(i) * 8, 3); };
    // "passage 0 -1 in 16" writes code 16 and no key address.
    EXPECT_EQ(head(1), (Bytes{16, 0, 0}));
    EXPECT_EQ(head(2), (Bytes{21, 1, 0}));
    // event-raw stores its 8 bytes exactly as given, with no stamp.
    EXPECT_EQ(record(3), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // key-event writes code 85, a zero byte, and then the six key bytes in place of the stamp.
    EXPECT_EQ(record(4), (Bytes{85, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
}

// A bad setting says why and changes nothing, even when its first arguments were good.
TEST(Settings, BadSettingsChangeNothing)
{
    // Where possible, each case fails on an argument that follows good ones, such as type 3 after
    // a valid bank, cell and key. The reason must contain why.
    struct Case
    {
        int model;
        const char* setting;
        const char* why;  // part of the reason
    } cases[] = {
        {kWideModel, "key 0 5 0102030405A6 0x21 0x07 3", "key type"},
        {kWideModel, "key 2 5 0102030405A6 0 0 0", "bank"},
        {kWideModel, "key 0 4072 0102030405A6 0 0 0", "cell"},
        {kWideModel, "key 0 5 01020304 0 0 0", "key number"},
        {kWideModel, "key 0 5", "usage"},
        {kWideModel, "erase 0 4070 5", "count"},
        {kNarrowModel, "lock 0 30 20 300", "close control"},
        {kWideModel, "zone 0 7 0x1F 0800 1800", "zone"},
        {kWideModel, "zone 0 1 0x1F 0800 2460", "time"},
        {kWideModel, "mode-zone 0 0x1F 0800 1800 4", "mode byte"},
        {kWideModel, "ext 120 20 999", "battery"},
        {kWideModel, "mode fast", "mode"},
        {kWideModel, "fire-mode maybe", "switch"},
        {kWideModel, "passage 0 1 sideways", "direction"},
        {kWideModel, "event 300", "event code"},
        {kWideModel, "event-raw 0102", "event record"},
        {kWideModel, "event-pointers 8192 0", "write index"},
        {kWideModel, "clock-raw 0102", "clock bytes"},
        {kWideModel, "clock 1.5", "clock offset"},
        {kWideModel, "apb soon", "anti-passback"},
        {kWideModel, "config 0A0", "configuration image"},
        {kWideModel, "config @/nonexistent/image", "cannot read"},
        {kPowerModel, "config 0A0B", "capability bit 8"},
        {kWideModel, "power 1 30", "capability bit 4"},
        {kWideModel, "bootloader 4096 64 0 4", "version"},
        {kWideModel, "silent now", "usage"},
        {kWideModel, "colour red", "unknown setting"},
    };
    // Every case gets a fresh controller and a snapshot taken before the setting. A setting that
    // stored its good arguments before failing would show up as a difference.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.setting);
        EmulatedLine line;
        auto spec = ParseControllerSpec("model=" + std::to_string(c.model), nullptr);
        ASSERT_EQ(AddFromSpec(line, *spec), "");
        EmulatedController& ctr = *line.Controllers()[0];
        const Snapshot before(ctr);
        std::string error = Set(ctr, c.setting);
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_TRUE(Snapshot(ctr) == before);
    }
}

TEST(Settings, KeyFilesReplaceBothBanksOrNothing)
{
    char path[] = "/tmp/emu-keys-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Rewrites the temporary file. The ofstream closes at the end of the statement, before
    // LoadKeyFile reads the file.
    auto write = [&](const std::string& text) { std::ofstream(path) << text; };
    EmulatedLine line;
    auto& c = line.AddController(ControllerConfig::ForModel(kWideModel, 1000, 2));
    // Lived-in keys go in first, so the checks below can show that the file replaced them.
    ApplyLivedIn(c, true);
    ASSERT_NE(c.KeyCell(0, 0), Bytes(8, 0x55));

    // Each line holds bank, cell, key number, flags, access and type. Blank lines, leading spaces,
    // lines starting with # and trailing # comments are all skipped.
    write("# bank cell number flags access type\n\n  1 7 0A0B0C0D0E0F 0x20 0x03 2  # a comment\n0 9 010203040506 0 1 "
          "0\n");
    ASSERT_EQ(LoadKeyFile(c, path), "");
    // Flags 0x20 with type 2 become 0x30, with bit 4 set.
    EXPECT_EQ(c.KeyCell(1, 7), (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x30, 0x03}));
    EXPECT_EQ(c.KeyCell(0, 9), (Bytes{1, 2, 3, 4, 5, 6, 0, 1}));
    EXPECT_EQ(c.KeyCell(0, 0), Bytes(8, 0x55)) << "the keys before are gone";
    // The address one past the highest cell used in bank 0: cell 9 ends at 192 + 10 * 8 = 272.
    EXPECT_EQ(c.KeyTopAddress(0), 192 + 10 * 8);

    const Snapshot before(c);
    write("0 1 010203040506 0 1 0\n0 2 0102030405 0 1 0\n");
    std::string error = LoadKeyFile(c, path);
    EXPECT_NE(error.find(":2:"), std::string::npos) << error;
    EXPECT_TRUE(Snapshot(c) == before);
    EXPECT_NE(LoadKeyFile(c, "/nonexistent/keys").find("cannot read"), std::string::npos);
    ::unlink(path);
}

TEST(Presets, ALivedInControllerHasKeysEventsAndState)
{
    EmulatedLine line;
    std::string error;
    ASSERT_EQ(AddFromSpec(line, *ParseControllerSpec("model=5,sn=2001,addr=3", &error)), "");
    EmulatedController& c = *line.BySerial(2001);
    // Bank 0 holds keys in cells 0 to 4 and bank 1 in cells 0 to 2. The other cells stay at 0x55.
    for (uint32_t cell = 0; cell < 8; ++cell)
    {
        EXPECT_EQ(c.KeyCell(0, cell) == Bytes(8, 0x55), cell >= 5) << "bank 0 cell " << cell;
        EXPECT_EQ(c.KeyCell(1, cell) == Bytes(8, 0x55), cell >= 3) << "bank 1 cell " << cell;
    }
    // Key numbers tell bank, cell and controller apart: 01 + cell + 10 x bank, then the serial number.
    const Bytes cell = c.KeyCell(1, 2);
    // 0x13 is 1 + 2 + 10 written as decimal digits. D1 07 is 2001, low byte first.
    EXPECT_EQ(Bytes(cell.begin(), cell.begin() + 4), (Bytes{0x13, 0xD1, 0x07, 0x2A}));
    // 16 events, one of them followed by its key number.
    EXPECT_EQ(c.EventWritePointer(), 17 * 8);
    EXPECT_EQ(c.EventReadPointer(), 0);
    auto st = c.State();
    EXPECT_EQ(st.extB3, 123);
    // 64 + 22 follows the plus-64 temperature encoding, giving 22 degrees.
    EXPECT_EQ(st.extB4, 64 + 22);
    EXPECT_EQ(st.fireB, 57);
    // Zone 0 holds day byte 0x1F and the times 08 00 to 18 00.
    EXPECT_EQ(c.ReadMemory(kAreaMain, 0, 120, 5), (Bytes{0x1F, 0x08, 0x00, 0x18, 0x00}));
    // The last key presented is the last passage's: the second exit key (bank 1, cell 1).
    EXPECT_EQ(c.ReadMemory(kAreaClock, 0, 12, 3), (Bytes{0x12, 0xD1, 0x07}));

    // events=0 and keys=none leave the memory as a new controller's; named events follow the generated ones.
    ASSERT_EQ(AddFromSpec(line, *ParseControllerSpec("model=5,sn=2002,events=0,keys=none,event=20", &error)), "");
    EmulatedController& bare = *line.BySerial(2002);
    EXPECT_EQ(bare.KeyCell(0, 0), Bytes(8, 0x55));
    // One record, the named event 20, gives a write pointer of 8.
    EXPECT_EQ(bare.EventWritePointer(), 8);
    ASSERT_EQ(AddFromSpec(line, *ParseControllerSpec("model=5,sn=2003,events=3,event=85", &error)), "");
    // The named event 85 lands after the three generated ones, as record 3 at offset 24.
    EXPECT_EQ(line.BySerial(2003)->ReadMemory(kAreaMain, 2, 3 * 8, 1), (Bytes{85}));
}

TEST(Presets, PowerControlOnlyWhereTheModelHasIt)
{
    EmulatedLine line;
    auto power = ControllerConfig::ForModel(kPowerModel, 1, 2);
    // The extra arguments 2 and 7 give firmware 2.7, which drops power control.
    auto old = ControllerConfig::ForModel(kPowerModel, 2, 3, 2, 7);
    EXPECT_TRUE(power.caps & cap::kPowerControl);
    EXPECT_FALSE(old.caps & cap::kPowerControl) << "firmware 2.x has no power control";
    EXPECT_TRUE(old.caps & cap::kOldEmergency) << "but 2.7 has the emergency switch";
    auto& p = line.AddController(power);
    ApplyLivedIn(p, false);
    Bytes zone = p.ReadMemory(kAreaMain, 0, 168, 8);
    // Byte 5 of the power cell at 168 is 0x03, and byte 7 is the CRC of bytes 0 to 6.
    EXPECT_EQ(zone[5], 0x03);
    EXPECT_EQ(zone[7], Crc(zone));
}

TEST(Line, UnpluggedControllersKeepTheirMemoryButAnswerNothing)
{
    for (auto format : {emu::FrameFormat::Normal, emu::FrameFormat::Advanced})
    {
        EmulatedLine line(format);
        auto& c = line.AddController(ControllerConfig::ForModel(kWideModel, 1000, 2));
        // The key is set before unplugging, so the check after plugging back in shows the memory
        // was kept.
        c.SetKey(0, 0, {1, 2, 3, 4, 5, 6}, 0, 1);
        LineHost host{line};
        ASSERT_TRUE(host.Cmd(2, 9));
        EXPECT_TRUE(line.Unplug(1000));
        EXPECT_TRUE(line.Controllers().empty());
        EXPECT_EQ(line.BySerial(1000), &c);
        auto r = host.Cmd(2, 9);
        // Either no reply comes back or one carrying error text; both satisfy the check, which
        // covers both formats.
        EXPECT_TRUE(!r || !r->errorText.empty()) << "nobody at address 2";
        EXPECT_TRUE(line.Plug(1000));
        EXPECT_TRUE(host.Cmd(2, 9));
        EXPECT_EQ(c.KeyCell(0, 0), (Bytes{1, 2, 3, 4, 5, 6, 0, 1}));
        // An unknown serial cannot be unplugged.
        EXPECT_FALSE(line.Unplug(4242));
    }
}
