// One emulated controller: memory, identity replies, clock, events, parameters.
#include <gtest/gtest.h>

#include "LineHost.h"
#include "emu/line/ControllerSpec.h"

using namespace emu::line;
using emu::FrameFormat;
using Bytes = std::vector<uint8_t>;

namespace {

// Values that need escaping in one framing or another, and a CR.
Bytes StuffingHeavy(size_t n)
{
    // The eleven values repeat in order, so 48 bytes hold each value four times and the first four
    // values once more.
    static const uint8_t kAwkward[] = {0xFA, 0xF5, 0xFF, 0xC0, 0xDB, 0x0D, 0x0A, 0x55, 0xAA, 0x80, 0x00};
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = kAwkward[i % sizeof kAwkward];
    return b;
}

// Parameterised over the framing, and instantiated below for Normal, Pelso and Advanced.
class EveryFormat : public ::testing::TestWithParam<FrameFormat>
{};

}  // namespace

TEST_P(EveryFormat, MemoryWriteThenReadBackWithAwkwardBytes)
{
    EmulatedLine line(GetParam());
    auto& c = line.AddController(ControllerConfig::ForModel(3, 1000, 7));
    LineHost host{line};
    Bytes cells = StuffingHeavy(48);

    // 192 + 8 * 10 = 272 is cell 10 of eight-byte cells above the key area start at 192, in bank 1
    // of the main area.
    auto w = host.Write(7, 1, kAreaMain, 192 + 8 * 10, cells);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->refused);
    // Exactly one host write is recorded, with the bank, start address and bytes as sent.
    auto writes = c.HostWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].bank, 1);
    EXPECT_EQ(writes[0].address, 192 + 80);
    EXPECT_EQ(writes[0].bytes, cells);
    // Dump offsets equal memory addresses, so bytes 272..319 hold the cells and the neighbours at
    // 271 and 320 must keep 0x55.
    auto dump = c.Dump(kAreaMain, 1);
    EXPECT_EQ(Bytes(dump.begin() + 272, dump.begin() + 320), cells);
    EXPECT_EQ(dump[271], 0x55) << "the cell before is untouched";
    EXPECT_EQ(dump[320], 0x55) << "the cell after is untouched";

    // Reading back in the same framing must return the written bytes unescaped, under command 2.
    auto r = host.Read(7, 1, kAreaMain, 272, 48);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, 2);
    EXPECT_EQ(r->data, cells);
}

TEST_P(EveryFormat, RefusalsAndUnknownAreas)
{
    EmulatedLine line(GetParam());
    auto cfg = ControllerConfig::ForModel(3, 1000, 7);
    // Clearing the extra-area capability makes kAreaExtra unknown to this controller.
    cfg.caps &= ~cap::kExtraArea;
    line.AddController(cfg);
    LineHost host{line};
    // Past the end of the bank, an area the controller lacks, the other memory command pair.
    for (auto r : {host.Read(7, 0, kAreaMain, 0x8000 - 8, 16), host.Read(7, 0, kAreaExtra, 16, 16),
                   host.Write(7, 0, kAreaMain, 0, {1}, 5)})
    {
        // Each request must still decode, and be either refused or shorter than the 16 bytes asked
        // for. The first read starts 8 bytes before 0x8000, so it runs past that address.
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->refused || r->data.size() < 16);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat,
                         ::testing::Values(FrameFormat::Normal, FrameFormat::Pelso, FrameFormat::Advanced));

TEST(Controller, OldModelUsesCommandsFourAndFive)
{
    EmulatedLine line;
    line.AddController(ControllerConfig::ForModel(1, 300, 4));
    LineHost host{line};
    // Model 1 refuses read command 2, and answers command 4 with the 8 bytes requested.
    EXPECT_TRUE(host.Read(4, 0, kAreaMain, 0, 8, 2)->refused);
    auto r = host.Read(4, 0, kAreaMain, 0, 8, 4);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->refused);
    EXPECT_EQ(r->data.size(), 8u);
}

TEST(Controller, VersionAndInformationReplies)
{
    EmulatedLine line;
    auto cfg = ControllerConfig::ForModel(4, 0x1234, 9);  // 64 KiB bank
    cfg.caps = cap::kReversedKeys | cap::kShortCells | cap::kFireSecurity | cap::kWideLockTimes;
    cfg.passPoint = 18;
    cfg.fwMajor = 2;
    cfg.fwMinor = 7;
    cfg.infoLines = {"first line", "second"};
    line.AddController(cfg);
    LineHost host{line};

    // Command 9 is the version request. 0x10000 / 8192 = 8 gives 0x80, and bits 1, 5 and 7 give
    // 0xA2.
    auto v = host.Cmd(9, 9);
    ASSERT_TRUE(v);
    // bank size / 8192 in the high nibble; reversed keys in the high nibble of
    // byte 1 (capability bit 6 clear); capability byte bits 1 (4-byte cells),
    // 5 (fire/security), 7 (wide lock times); pass point code in byte 4.
    EXPECT_EQ(v->data, (Bytes{0x80, 0x10, 0xA2, 0x00, 18}));

    // 0xFF09 reaches the controller at network address 9 through channel 32. The reply carries 2
    // and 7 for the firmware, address 9, and serial 0x1234 low byte first.
    auto i = host.BySerial(32, 0xFF09, 0xFD, {0});  // by network address
    ASSERT_TRUE(i);
    EXPECT_EQ(i->address, 0xFF09);
    EXPECT_EQ(i->data, (Bytes{0, 0x25, 2, 7, 2, 9, 0, 0x34, 0x12}));
    // Addressing by serial 0x1234 must give the same bytes.
    auto j = host.BySerial(32, 0x1234, 0xFD, {0});  // by serial-number address
    ASSERT_TRUE(j);
    EXPECT_EQ(j->data, i->data);

    // Argument 2 returns the second information line, after one leading reply byte; argument 0
    // returns the identity block.
    auto l2 = host.BySerial(32, 0x1234, 0xFD, {2});
    ASSERT_TRUE(l2);
    EXPECT_EQ(std::string(l2->data.begin() + 1, l2->data.end()), "second");
}

TEST(Controller, ElectronicLocksListenOnTheirOwnChannel)
{
    EmulatedLine line;
    line.AddController(ControllerConfig::ForModel(10, 500, 3));  // code 0x30
    LineHost host{line};
    // A code 0x30 lock gives no reply on channel 32 and answers on 48 with its code in byte 1. Its
    // address command 0xF0 gets a reply on 48 and none on 33.
    EXPECT_FALSE(host.BySerial(32, 500, 0xFD, {0}));
    auto r = host.BySerial(48, 500, 0xFD, {0});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data[1], 0x30);
    EXPECT_TRUE(host.BySerial(48, 500, 0xF0, {1}));
    EXPECT_FALSE(host.BySerial(33, 500, 0xF0, {1}));
}

TEST(Controller, ClockWrittenAndReadAsBcd)
{
    EmulatedLine line;
    auto& c = line.AddController(ControllerConfig::ForModel(3, 1000, 2));
    LineHost host{line};
    // Sunday 2024-03-10 09:05:07 as the host writes it.
    ASSERT_FALSE(host.Write(2, 0, kAreaClock, 0, {0x07, 0x05, 0x09, 0x07, 0x10, 0x03, 0x24})->refused);
    std::tm t = c.ClockTime();
    EXPECT_EQ(t.tm_year, 124);
    EXPECT_EQ(t.tm_mon, 2);
    EXPECT_EQ(t.tm_mday, 10);
    EXPECT_EQ(t.tm_hour, 9);
    EXPECT_EQ(t.tm_min, 5);
    EXPECT_LE(t.tm_sec, 12);  // the clock runs on
    EXPECT_EQ(t.tm_wday, 0);

    // A clock offset reads back as set.
    c.SetClockOffset(std::chrono::seconds(3600));
    EXPECT_EQ(c.ClockOffset().count(), 3600);
    // The stop flag freezes the clock; an impossible date reads back as written.
    c.SetClockRaw({0x85, 0x00, 0x00, 0x01, 0x01, 0x00, 0x24});
    // Reading 22 bytes of the clock area covers the clock in bytes 0..6 and the last-key bytes at
    // 12..17.
    auto r = host.Read(2, 0, kAreaClock, 0, 22);
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r->data.begin(), r->data.begin() + 7), (Bytes{0x85, 0x00, 0x00, 0x01, 0x01, 0x00, 0x24}));
    EXPECT_EQ(Bytes(r->data.begin() + 12, r->data.begin() + 18), Bytes(6, 0x55)) << "no last key yet";
}

TEST(Controller, EventRingWrapsAndDropsTheOldestWhenFull)
{
    EmulatedLine line;
    auto cfg = ControllerConfig::ForModel(3, 1000, 2);
    cfg.bankSize = 0x4000;  // 2048 records
    auto& c = line.AddController(cfg);
    // 0x4000 / 8 = 2048 eight-byte records.
    ASSERT_EQ(c.RingRecords(), 2048u);
    // The write pointer sits on the last record and the read pointer one before it. The first
    // append fills record 2047 and the second wraps to record 0, leaving the write pointer at 8
    // and the read pointer unmoved.
    c.SetEventPointers(2047 * 8, 2046 * 8);
    c.AppendEvent({1, 2, 3, 4, 5, 6, 7, 8});
    c.AppendEvent({9, 9, 9, 9, 9, 9, 9, 9});
    EXPECT_EQ(c.EventWritePointer(), 8);
    EXPECT_EQ(c.EventReadPointer(), 2046 * 8);

    LineHost host{line};
    // The ring is read from bank 2 of the main area, where record 2047 holds the first event.
    auto r = host.Read(2, 2, kAreaMain, 2047 * 8, 8);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // The host moves the read pointer (record 300 = 09 60).
    ASSERT_FALSE(host.Write(2, 0, kAreaClock, 10, {0x09, 0x60})->refused);
    EXPECT_EQ(c.EventReadPointer(), 300 * 8);

    // Full ring: the write pointer catching up pushes the read pointer on.
    c.SetEventPointers(0, 8);
    c.AppendEvent({});
    EXPECT_EQ(c.EventWritePointer(), 8);
    EXPECT_EQ(c.EventReadPointer(), 16);
}

TEST(Controller, InjectedEventsCarryKeyAddressesAndNumbers)
{
    EmulatedLine line;
    auto cfg = ControllerConfig::ForModel(3, 1000, 2);
    cfg.caps |= cap::kBankInKeyAddress | cap::kReversedKeys;
    auto& c = line.AddController(cfg);
    // The passage event lands in record 0 of the bank 2 ring, and the key-number event in record
    // 1, at bytes 8..15.
    c.AddPassageEvent(2, true, 1, 1);
    c.AddKeyNumberEvent({1, 2, 3, 4, 5, 6});
    auto ring = c.Dump(kAreaMain, 2);
    EXPECT_EQ(ring[0], 3) << "exit sets bit 0";
    EXPECT_EQ(ring[1] << 8 | ring[2], 0xC9) << "cell 1 of bank 1";
    // The key-number record starts with 85 (0x55) and 0. The six key bytes follow in reverse
    // order, since kReversedKeys is set.
    EXPECT_EQ(Bytes(ring.begin() + 8, ring.begin() + 16), (Bytes{85, 0, 6, 5, 4, 3, 2, 1}));
    std::tm t = c.ClockTime();
    // Byte 3 is the clock's month in BCD. For November, tm_mon 10 gives 11, stored as 0x11.
    EXPECT_EQ(ring[3], (t.tm_mon + 1) / 10 << 4 | (t.tm_mon + 1) % 10);
}

TEST(Controller, KeyCellsAndTheKeyTopAddress)
{
    EmulatedLine line;
    auto& c = line.AddController(ControllerConfig::ForModel(3, 1000, 2));
    // With no keys stored, the top address is the key area start, 192.
    EXPECT_EQ(c.KeyTopAddress(0), 192);
    c.SetKey(0, 5, {1, 2, 3, 4, 5, 6}, 0x08, 0x7F);
    EXPECT_EQ(c.KeyCell(0, 5), (Bytes{1, 2, 3, 4, 5, 6, 0x08, 0x7F}));
    // Storing cell 5 moves the top to one cell past it: 192 + 6 * 8 = 240.
    EXPECT_EQ(c.KeyTopAddress(0), 192 + 6 * 8);
    LineHost host{line};
    // Overwriting cell 5 with 0x55 bytes empties it, and the top falls back to 192.
    ASSERT_FALSE(host.Write(2, 0, kAreaMain, 192 + 5 * 8, Bytes(8, 0x55))->refused);
    EXPECT_EQ(c.KeyTopAddress(0), 192);
    // The top address can also be read at 190, as two bytes high byte first.
    auto r = host.Read(2, 0, kAreaMain, 190, 2);
    EXPECT_EQ(r->data, (Bytes{0, 192}));

    auto lock = ControllerConfig::ForModel(11, 600, 3);  // 4-byte cells
    lock.caps |= cap::kReversedKeys;
    auto& l = line.AddController(lock);
    l.SetKey(1, 0, {1, 2, 3, 4, 5, 6}, 0, 0x03);
    // With four-byte cells and reversed keys, the cell holds the first three key bytes reversed,
    // then the last SetKey argument.
    EXPECT_EQ(l.KeyCell(1, 0), (Bytes{3, 2, 1, 0x03}));
}

TEST(Controller, ParameterCommands)
{
    EmulatedLine line;
    auto cfg = ControllerConfig::ForModel(2, 1000, 2);  // 0x24, firmware 3: power control
    auto& c = line.AddController(cfg);
    LineHost host{line};
    auto s = c.State();
    s.mode = 2;
    s.extB1 = 0x11;
    s.extState = 0x05;
    c.SetState(s);

    // Command 1 returns the extended state, starting with extState 5 and extB1 0x11 as set above.
    auto ext = host.Cmd(2, 1);
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->data, (Bytes{5, 0x11, 0x25, 0, 0, 0}));
    EXPECT_FALSE(host.Cmd(2, 18, {1})->refused);
    auto fire = host.Cmd(2, 19, {7, 8});
    EXPECT_EQ(fire->data, (Bytes{1, 0, 7, 8}));
    EXPECT_FALSE(host.Cmd(2, 20, {3})->refused);  // alarm on
    auto sec = host.Cmd(2, 21);
    EXPECT_EQ(sec->data, (Bytes{2, 0, 0}));
    // With data, command 22 sets the mode and echoes it. Without data, it reads the mode back.
    auto mode = host.Cmd(2, 22, {3});
    EXPECT_EQ(mode->data, (Bytes{3}));
    EXPECT_EQ(host.Cmd(2, 22)->data, (Bytes{3}));
    EXPECT_FALSE(host.Cmd(2, 16, {1})->refused);
    EXPECT_EQ(host.Cmd(2, 17)->data, (Bytes{1, 0, 0}));
    EXPECT_FALSE(host.Cmd(2, 7, {1})->refused);
    EXPECT_TRUE(host.Cmd(2, 13)->refused) << "code 0x24 takes no configuration image";
    // The State checks confirm that the setters above took effect: fire mode, alarm, mode 3 and
    // one exit opening.
    s = c.State();
    EXPECT_TRUE(s.fireMode);
    EXPECT_TRUE(s.alarm);
    EXPECT_EQ(s.mode, 3);
    EXPECT_EQ(s.exitOpens, 1u);

    auto& q = line.AddController(ControllerConfig::ForModel(3, 1001, 3));
    // On model 3, command 13 without data returns the configuration image; with data it replaces
    // the image.
    auto img = host.Cmd(3, 13);
    EXPECT_EQ(img->data, q.Config().configImage);
    EXPECT_FALSE(host.Cmd(3, 13, {9, 9, 9})->refused);
    EXPECT_EQ(q.Config().configImage, (Bytes{9, 9, 9}));
}

TEST(Controller, AddressChangedBySerialOrByWritesAndReset)
{
    EmulatedLine line;
    auto& c = line.AddController(ControllerConfig::ForModel(3, 1000, 0));
    LineHost host{line};
    // Command 0xF0 on channel 33 to serial 1000 with {1, 4} moves the controller to address 4 and
    // echoes the data.
    auto r = host.BySerial(33, 1000, 0xF0, {1, 4});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, (Bytes{1, 4}));
    EXPECT_EQ(c.Address(), 4);
    // The other way: one-byte writes of the new address, then a reset.
    for (auto [area, bank] : {std::pair{kAreaClock, 0}, {kAreaMain, 0}, {kAreaMain, 1}})
        ASSERT_FALSE(host.Write(4, static_cast<uint8_t>(bank), area, 0x20, {6})->refused);
    EXPECT_EQ(c.Address(), 4);
    ASSERT_FALSE(host.Cmd(4, 11)->refused);
    EXPECT_EQ(c.Address(), 6);
    EXPECT_EQ(c.State().resets, 1u);
}

TEST(Controller, LockTimesMatchTheCapabilities)
{
    EmulatedLine line;
    auto wide = ControllerConfig::ForModel(3, 1000, 2);
    ASSERT_TRUE(wide.caps & cap::kWideLockTimes);
    auto& w = line.AddController(wide);
    // 16-bit little-endian times, 'U', and the 1-Wire CRC-8 of the seven bytes before it.
    EXPECT_EQ(w.ReadMemory(kAreaMain, 1, 0, 8), (Bytes{3, 0, 10, 0, 5, 0, 0x55, 0x2B}));
    auto& n = line.AddController(ControllerConfig::ForModel(1, 1001, 3));
    // Model 1 keeps one byte per time in bank 0, with no 'U' marker or CRC.
    EXPECT_EQ(n.ReadMemory(kAreaMain, 0, 0, 8), (Bytes{3, 10, 5, 0, 0, 0, 0, 0}));
}

TEST(ControllerSpecText, ParsesAndRejects)
{
    std::string err;
    // model=10 becomes code 0x30, and fw=2.7 splits into major and minor.
    auto s = ParseControllerSpec("model=10,sn=500,addr=3,fw=2.7,bank=16384,lines=a|b c,turnaround=20,silent", &err);
    ASSERT_TRUE(s) << err;
    EXPECT_EQ(s->config.modelCode, 0x30);
    EXPECT_EQ(s->config.serial, 500);
    EXPECT_EQ(s->config.address, 3);
    EXPECT_EQ(s->config.fwMinor, 7);
    using Settings = std::vector<std::pair<std::string, std::vector<std::string>>>;
    // Keys not consumed into the config are kept as settings, in order and with their values;
    // silent has none.
    EXPECT_EQ(s->settings, (Settings{{"lines", {"a|b c"}}, {"turnaround", {"20"}}, {"silent", {}}}));
    std::string why;
    // Settings are applied when the line is built: turnaround=5 becomes 5 ms, and lines splits on
    // | into the information lines.
    auto line = MakeLineFromSpecs({"model=3,sn=1,addr=2", "model=7,sn=2,addr=3,turnaround=5,lines=a|b c"}, &why);
    ASSERT_TRUE(line) << why;
    EXPECT_EQ(line->Controllers().size(), 2u);
    EXPECT_EQ(line->BySerial(2)->Turnaround(), std::chrono::milliseconds(5));
    EXPECT_EQ(line->BySerial(2)->Config().infoLines, (std::vector<std::string>{"a", "b c"}));
    EXPECT_FALSE(MakeLineFromSpecs({"model=3", "addr=x"}, &why));
    // The error names the spec text at fault.
    EXPECT_NE(why.find("addr=x"), std::string::npos);
    // Settings are checked against the controller they are for.
    EXPECT_FALSE(MakeLineFromSpecs({"model=10,key=0:5000:010203040506:0:1:0"}, &why));
    // The key setting is checked against model 10's cells, and the error mentions the cell.
    EXPECT_NE(why.find("cell"), std::string::npos) << why;
    EXPECT_FALSE(MakeLineFromSpecs({"sn=7", "sn=7"}, &why)) << "one serial number twice";
    for (const char* bad :
         {"model=0", "sn=x", "addr=300", "bank=1000", "colour=red", "model", "fire=1", "key=0:1", "events=-1"})
    {
        // Each spec must fail and leave an error message.
        EXPECT_FALSE(ParseControllerSpec(bad, &err)) << bad;
        EXPECT_FALSE(err.empty());
    }
}
