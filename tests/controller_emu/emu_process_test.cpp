// The library against tolva-emu run as a process, the way the program's tests
// use it: the lived-in presets seen through the interface, and what the
// library writes kept byte for byte (the default bootloader really takes the
// firmware, a configuration image is stored as sent).
#include <gtest/gtest.h>

#include <vector>

#include "EmuProcess.h"
#include "TestFiles.h"
#include "bvtolva.h"
#include "emu/Sha256.h"

namespace {

using Bytes = std::vector<uint8_t>;
using emu::Sha256Hex;
using emu::test::ControlClient;
using emu::test::EmuProcess;
using emu::test::ReadFile;

// Leading bytes, then a firmware area of `area` bytes whose last 4 give its length.
Bytes FirmwareImage(uint32_t area)
{
    Bytes image(37, 0xEE);
    for (uint32_t i = 0; i + 4 < area; ++i)
        image.push_back(static_cast<uint8_t>(i * 7 + (i >> 8)));
    for (int i = 0; i < 4; ++i)
        image.push_back(static_cast<uint8_t>(area >> (8 * i)));
    return image;
}

TEST(EmuProcess, PresetsShowThroughTheLibraryAndWritesAreKeptByteForByte)
{
    emu::test::TempDir dir;
    const std::string dump = dir.Path() + "/dump";
    EmuProcess emu({"--model", "4", "--pty", "--control", "--dump", dump, "--ctr", "model=3,sn=1000,addr=2"});
    ASSERT_TRUE(emu.ReadUntilLine("ready")) << emu.Text();
    ControlClient control(emu.Lines()["control"]);
    ASSERT_TRUE(control.Connected());

    ASSERT_EQ(bvt_init(BVT_VERSION), BVT_OK);
    bvt_handle cvt = nullptr, ctr = nullptr;
    ASSERT_EQ(bvt_get_converter(BVT_PORT_SERIAL, emu.Lines()["pty"].c_str(), &cvt), BVT_OK);
    ASSERT_EQ(bvt_converter_set_auto_scan(cvt, 0, 1), BVT_OK);
    ASSERT_EQ(bvt_converter_connect(cvt, 0), BVT_OK);
    ASSERT_EQ(bvt_converter_get_controller(cvt, 3, 1000, &ctr), BVT_OK);
    const bvt_controller_options quiet{0, 0xFFFFFFFF, 0xFFFFFFFF};
    ASSERT_EQ(bvt_controller_set_options(ctr, &quiet), BVT_OK);
    ASSERT_EQ(bvt_controller_connect(ctr, 0), BVT_OK);

    // Lived in: keys 01 E8 03 2A ... (cell 0, serial number 1000) and 02 E8 03 2A ... of type 1.
    bvt_key keys[6] = {};
    size_t read = 0;
    ASSERT_EQ(bvt_controller_read_keys(ctr, 0, 0, keys, 6, &read), BVT_OK);
    EXPECT_EQ(Bytes(keys[0].number.bytes, keys[0].number.bytes + 4), (Bytes{0x01, 0xE8, 0x03, 0x2A}));
    EXPECT_EQ(keys[1].type, 1);
    EXPECT_EQ(keys[5].erased, 1);
    bvt_extask_params ext{};
    ASSERT_EQ(bvt_controller_read_extask_params(ctr, &ext), BVT_OK);
    EXPECT_EQ(ext.supply_voltage, 123);
    EXPECT_EQ(ext.temperature, 64 + 22);
    EXPECT_EQ(ext.battery_voltage, 149);

    Bytes config(40);
    for (size_t i = 0; i < config.size(); ++i)
        config[i] = static_cast<uint8_t>(0xC0 + i);
    ASSERT_EQ(bvt_controller_write_configuration(ctr, config.data(), config.size()), BVT_OK);
    EXPECT_EQ(control.Command("config-image 1000"), "ok 40 " + Sha256Hex(config) + " written");

    const Bytes image = FirmwareImage(4096);
    const Bytes area(image.end() - 4096, image.end());
    ASSERT_EQ(bvt_controller_set_firmware(ctr, image.data(), image.size()), BVT_OK);
    EXPECT_EQ(control.Command("firmware-image 1000"), "ok 4096 " + Sha256Hex(area) + " complete");

    EXPECT_EQ(bvt_close_handle(ctr), BVT_OK);
    EXPECT_EQ(bvt_close_handle(cvt), BVT_OK);
    EXPECT_EQ(bvt_cleanup(), BVT_OK);
    EXPECT_EQ(control.Command("quit"), "ok");
    EXPECT_EQ(emu.Stop(false), 0) << emu.Text();
    EXPECT_EQ(ReadFile(dump + "/ctr-1000-firmware.bin"), area);
    EXPECT_EQ(ReadFile(dump + "/ctr-1000-config.bin"), config);
}

}  // namespace
