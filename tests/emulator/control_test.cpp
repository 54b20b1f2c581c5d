// tolva-emu's control commands in-process, over a line of emulated
// controllers: every command's reply, every error line, and that an error
// changes nothing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "TestFiles.h"
#include "emu/ControlCommands.h"
#include "emu/Dump.h"
#include "emu/Sha256.h"
#include "emu/line/ControllerSpec.h"

namespace emu {
namespace {

using Bytes = std::vector<uint8_t>;
// The SHA-256 of no bytes, the hash reported for an image nothing has been written to.
const std::string kNoBytes = Sha256Hex({});

class Control : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        // Three controllers of different models, so the replies show differing bank sizes and cell
        // layouts.
        for (const char* spec : {"model=5,sn=2001,addr=3", "model=10,sn=2002,addr=4", "model=1,sn=2003,addr=5"})
        {
            auto s = line::ParseControllerSpec(spec, &error);
            ASSERT_TRUE(s) << error;
            // AddFromSpec returns an empty string on success and its error text otherwise.
            ASSERT_EQ(line::AddFromSpec(*m_line, *s), "");
        }
    }

    // Every byte of every controller, plugged or not.
    std::vector<Bytes> Memory()
    {
        std::vector<Bytes> all;
        for (int sn : {2001, 2002, 2003})
            for (const MemoryArea& a : MemoryAreas())
            {
                Bytes bytes = m_line->BySerial(sn)->Dump(a.area, a.bank);
                // These clock bytes change as time passes; cutting them lets two snapshots taken
                // apart compare equal.
                if (a.area == line::kAreaClock)
                    bytes.erase(bytes.begin(), bytes.begin() + 7);  // the running clock
                all.push_back(bytes);
            }
        return all;
    }

    // Declared before m_commands so it is built first; the commands and the tests then reach the
    // same controllers through the shared pointer.
    std::shared_ptr<line::EmulatedLine> m_line = std::make_shared<line::EmulatedLine>();
    ControlCommands m_commands{m_line};
};

TEST_F(Control, CommandsAndTheirReplies)
{
    // The cases run in order and each sees what earlier ones changed: the key written to cell 0
    // shows in the next dump, and an unplugged controller moves to the end of list.
    struct Case
    {
        const char* command;
        std::string reply;
    } cases[] = {
        {"list", "ok 2001 2002 2003"},
        {"info 2001", "ok sn=2001 addr=3 model=5 code=0x2F fw=3.1 caps=0x1F25 bank=65536 cells=8168 ring=8192 "
                      "plugged=yes boot=no"},
        {"dump 2001 main0 192 8", "ok 01D1072A000000FF"},  // the first lived-in key
        {"dump 2001 clock 8 2", "ok 0088"},                // 17 event records written
        {"key 2001 0 0 AABBCCDDEEFF 0x20 1 1", "ok"},
        {"dump 2001 main0 192 8", "ok AABBCCDDEEFF2801"},
        {"dump 2002 main0 192 4", "ok 01D207FF"},  // a 4-byte cell
        {"dump 2003 main1 0 3", "ok 030A05"},      // one-byte lock times
        {"config-image 2001", "ok 32 " + Sha256Hex(m_line->BySerial(2001)->Config().configImage) + " preset"},
        {"firmware-image 2001", "ok 0 " + kNoBytes + " none"},
        {"cvt-image", "ok 0 " + kNoBytes + " none"},
        {"unplug 2002", "ok"},
        {"list", "ok 2001 2003 2002"},
        {"info 2002", "ok sn=2002 addr=4 model=10 code=0x30 fw=3.1 caps=0x1E2C bank=16384 cells=4048 ring=2048 "
                      "plugged=no boot=no"},
        {"plug 2002", "ok"},
        {"state 2001", "ok mode=0 fire=off security=off alarm=off power=off opens=0 exit-opens=0 resets=0"},
        {"fire-mode 2001 on", "ok"},
        {"alarm 2001 on", "ok"},
        {"mode 2001 free", "ok"},
        {"state 2001", "ok mode=2 fire=on security=off alarm=on power=off opens=0 exit-opens=0 resets=0"},
        {"usb-boot 2 16", "ok"},
        {"quit", "ok"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_commands.Execute(c.command), c.reply) << c.command;
    // Unplug and plug leave all three controllers on the line, and usb-boot 2 16 armed the USB
    // firmware.
    EXPECT_EQ(m_line->Controllers().size(), 3u);
    EXPECT_TRUE(m_line->UsbFirmware().Armed());
    EXPECT_EQ(m_commands.Execute("usb-boot off"), "ok");
    EXPECT_FALSE(m_line->UsbFirmware().Armed());
    // quit is only recorded: it answers ok, and the help command after it still runs.
    EXPECT_TRUE(m_commands.QuitAsked());
    EXPECT_EQ(m_commands.Execute("help").rfind("ok help list info", 0), 0u);
}

TEST_F(Control, ErrorsSayWhyAndChangeNothing)
{
    // Worked bounds: 2001's bank is 65536 bytes, so address 65536 is out and 65535 with length 2
    // ends one byte past; 2002 has 4048 cells, hence 0..4047, and its caps 0x1E2C lack bit 8
    // (0x100), which 2001's 0x1F25 has.
    struct Case
    {
        const char* command;
        const char* reply;
    } cases[] = {
        {"", "error empty command"},
        {"bogus 2001", "error unknown command bogus (help lists them)"},
        {"info", "error usage: info SN ..."},
        {"info x", "error usage: info SN ..."},
        {"info 9999", "error no controller 9999"},
        {"info 2001 more", "error usage: info SN"},
        {"state 2001 more", "error usage: state SN"},
        {"dump 2001 main9", "error usage: dump SN main0|main1|main2|clock|extra [ADDRESS [LENGTH]]"},
        {"dump 2003 extra", "error the controller has no extra area"},
        {"dump 2001 main0 65536", "error bad address: 65536"},
        {"dump 2001 main0 65535 2", "error bad length: 2"},
        {"dump-file 2001 main0", "error usage: dump-file SN main0|main1|main2|clock|extra PATH"},
        {"dump-file 2001 main0 /nonexistent/x", "error cannot write /nonexistent/x: No such file or directory"},
        {"config-image 2001 x", "error usage: config-image SN"},
        {"firmware-image 2001 x", "error usage: firmware-image SN"},
        {"cvt-image now", "error usage: cvt-image"},
        {"plug 2001 x", "error usage: plug SN"},
        {"usb-boot 1", "error usage: usb-boot BLOCKS FINAL [SIZE] | off"},
        {"usb-boot 1 0", "error bad final block size: 0"},
        {"fire 2001 1", "error usage: fire FLAGS TEMP"},
        {"key 2002 0 5000 AABBCCDDEEFF 0 1 0", "error bad cell: 5000 (0..4047)"},
        {"config 2002 0102", "error no configuration image (capability bit 8)"},
        {"zone 2001 0 0 0x1F 0800 2500", "error bad time (HHMM): 2500"},
        {"silent 2001 now", "error usage: silent"},
    };
    // The snapshot taken before the errors shows after them that none of them wrote anything.
    const auto before = Memory();
    for (const Case& c : cases)
        EXPECT_EQ(m_commands.Execute(c.command), c.reply) << c.command;
    EXPECT_TRUE(Memory() == before);
    EXPECT_EQ(m_line->Controllers().size(), 3u);
    EXPECT_FALSE(m_line->UsbFirmware().Armed());
    EXPECT_FALSE(m_commands.QuitAsked());
}

TEST_F(Control, ImagesTheHostWroteAreNamedBySizeAndSha256)
{
    // Checks Sha256Hex against the well-known digest of "abc" before the image replies rely on it.
    EXPECT_EQ(Sha256Hex({'a', 'b', 'c'}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    line::EmulatedController& c = *m_line->BySerial(2001);
    const Bytes image{1, 2, 3};
    // A configuration write from the host through OnCommand; afterwards config-image reports 3
    // bytes written instead of the 32-byte preset.
    ASSERT_FALSE(c.OnCommand(13, image).silent);
    EXPECT_EQ(m_commands.Execute("config-image 2001"), "ok 3 " + Sha256Hex(image) + " written");

    // After bootloader the controller answers PROG with BOOT, and before any block the image is
    // reported as 8 zero bytes, partial.
    ASSERT_EQ(m_commands.Execute("bootloader 2001 8 8"), "ok");
    ASSERT_EQ(c.OnCommand(254, {'P', 'R', 'O', 'G'}).payload, (Bytes{'B', 'O', 'O', 'T'}));
    EXPECT_EQ(m_commands.Execute("firmware-image 2001"), "ok 8 " + Sha256Hex(Bytes(8, 0)) + " partial");
    const Bytes area{9, 8, 7, 6, 5, 4, 3, 2};
    const Bytes block{1, 0, 0, 0, 8, 9, 8, 7, 6, 5, 4, 3, 2};  // offset 0, 8 bytes: the area
    EXPECT_EQ(c.OnCommand(254, block).payload, (Bytes{0xFF, 0}));
    // With the one block covering all 8 bytes, the hash is that of the block's data and the image
    // is complete.
    EXPECT_EQ(m_commands.Execute("firmware-image 2001"), "ok 8 " + Sha256Hex(area) + " complete");

    auto& ip = m_line->IpFirmware();
    ip.OnLine({0, 0, 0, 0});
    ip.OnLine({1, 0, 0xAA, 0xBB});
    EXPECT_EQ(m_commands.Execute("cvt-image"), "ok 2 " + Sha256Hex({0xAA, 0xBB}) + " partial");
    // The size is 2 after the data line and stays 2 after this last line, which only turns partial
    // into complete.
    ip.OnLine({0xFF, 0xFF, 0, 0});
    EXPECT_EQ(m_commands.Execute("cvt-image"), "ok 2 " + Sha256Hex({0xAA, 0xBB}) + " complete");
}

TEST_F(Control, DumpFilesHoldTheAreasAndTheIndexTheirHashes)
{
    test::TempDir dir;
    const std::string& d = dir.Path();
    auto read = test::ReadFile;
    // The reply is the written byte count, 2001's 65536-byte bank.
    EXPECT_EQ(m_commands.Execute("dump-file 2001 main2 " + d + "/ring.bin"), "ok 65536");
    EXPECT_EQ(read(d + "/ring.bin"), m_line->BySerial(2001)->Dump(line::kAreaMain, 2));

    // Unplugged before DumpAll, 2003 is still written.
    m_line->Unplug(2003);
    // DumpAll returns an empty string on success and an error text otherwise, as for the
    // unwritable directory at the end.
    ASSERT_EQ(DumpAll(d, *m_line), "");
    EXPECT_EQ(read(d + "/ctr-2002-main0.bin"), m_line->BySerial(2002)->Dump(line::kAreaMain, 0));
    EXPECT_EQ(read(d + "/ctr-2003-main1.bin").size(), 16384u) << "unplugged controllers are dumped too";
    EXPECT_TRUE(read(d + "/ctr-2003-extra.bin").empty()) << "no extra area, no file";
    EXPECT_EQ(read(d + "/ctr-2001-config.bin"), m_line->BySerial(2001)->Config().configImage);
    EXPECT_TRUE(read(d + "/ctr-2001-firmware.bin").empty()) << "nothing was written";
    Bytes clock = read(d + "/ctr-2001-clock.bin");
    std::ifstream index(d + "/index.txt");
    std::string name, sha;
    size_t size = 0, lines = 0;
    // Each index line names a file, its size and its SHA-256, and each entry is checked against
    // the file on disk.
    while (index >> name >> size >> sha)
    {
        ++lines;
        EXPECT_EQ(Sha256Hex(read(d + "/" + name)), sha) << name;
        EXPECT_EQ(read(d + "/" + name).size(), size) << name;
    }
    // The untouched firmware file is not indexed: 2001 has main0 to main2, clock, extra and
    // config, 2002 the same but config, 2003 neither extra nor config.
    EXPECT_EQ(lines, 6u + 5u + 4u);  // 2001 with extra area and config, 2002 with extra area, 2003
    EXPECT_NE(DumpAll("/nonexistent/dump", *m_line), "");
}

}  // namespace
}  // namespace emu
