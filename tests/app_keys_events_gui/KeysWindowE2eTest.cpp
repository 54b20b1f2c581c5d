// The real tolva-demo against a tolva-emu process, as a user reaches the
// keys: the converter list, the converter window, the controller window,
// "Ключи...". A key preset in the emulated controller shows in the list, and
// a key added through the editor lands in the controller's memory (read
// from the emulator's dump at its exit); the editor's zones greyed while
// the key keeps no schedule, as a screen reader hears them too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>

#include "KeysE2eFixture.h"

namespace {

using namespace keyse2e;
namespace fs = std::filesystem;

constexpr int kSerial = 1103;

std::vector<std::uint8_t> ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using KeysWindowE2e = KeysE2e;

TEST_F(KeysWindowE2e, APresetKeyShowsAndAnAddedKeyLandsInTheController)
{
    const fs::path dump = m_dir / "dump";
    // A two-bank controller with one key, in cell 2 of the entry bank.
    CEmulator emu({"--client=25000", "--model", "5", "--serial", "4321", "--dump", dump.string(), "--ctr",
                   "model=5,sn=" + std::to_string(kSerial) + ",addr=4,keys=none,key=0:2:39307B010203:0:5:1"});
    m_app = std::make_unique<CProcess>(std::vector<std::string>{m_exe.string()}, GuiProgramEnv());
    CNode keys;
    ASSERT_NO_FATAL_FAILURE(OpenKeys("Контроллер (#4)", keys));
    const std::vector<CNode> views = keys.FindAll("tree table");
    ASSERT_EQ(views.size(), 2u);
    ASSERT_TRUE(WaitUntil([&] { return views[0].Rows().size() == 1; }, kHangLimit))
        << ::testing::PrintToString(views[0].Rows());
    EXPECT_EQ(views[0].Rows(), (Rows{{"0", "03 02 01 7B 30 39", "Б", "1-3----", "2"}}));
    EXPECT_EQ(views[1].Rows(), Rows{});
    m_desktop.Screenshot(kKeys, "preset-key");

    // Added to the entry bank: the first free cell is 0.
    const std::vector<CNode> adds = keys.FindAll("push button", "Добавить...");
    ASSERT_EQ(adds.size(), 2u);
    ASSERT_TRUE(adds[0].DoAction("click"));
    CNode editor = m_desktop.WaitForWindow("Ключ 1");
    ASSERT_TRUE(editor);
    // Every tick box has a name a screen reader says: a zone's is its number,
    // with the zone's times beside it as its description.
    std::vector<std::string> ticks;
    for (const CNode& tick : editor.FindAll("check box"))
        ticks.push_back(tick.Name());
    EXPECT_EQ(std::count(ticks.begin(), ticks.end(), ""), 0) << ::testing::PrintToString(ticks);
    for (int zone = 1; zone <= 7; ++zone)
    {
        CNode tick = editor.Find("check box", "Зона " + std::to_string(zone));
        ASSERT_TRUE(tick) << zone << " " << ::testing::PrintToString(ticks);
        EXPECT_TRUE(
            WaitUntil([&] { return tick.Description().rfind(std::to_string(zone) + " - ", 0) == 0; }, kHangLimit))
            << tick.Description();
    }
    // A new key is let in always and keeps no schedule: its zones are greyed,
    // for a screen reader too, until the schedule is chosen.
    auto usableZones = [&] {
        int usable = 0;
        for (int zone = 1; zone <= 7; ++zone)
            usable += editor.Find("check box", "Зона " + std::to_string(zone)).Has(ATSPI_STATE_SENSITIVE) ? 1 : 0;
        return usable;
    };
    EXPECT_EQ(usableZones(), 0);
    ASSERT_TRUE(m_desktop.Focus("Ключ 1") && m_desktop.Click("Ключ 1", editor.Find("check box", "По расписанию")));
    EXPECT_TRUE(WaitUntil([&] { return usableZones() == 7; }, kHangLimit)) << usableZones();
    m_desktop.Screenshot("Ключ 1", "schedule");
    ASSERT_TRUE(m_desktop.Click("Ключ 1", editor.Find("check box", "Всегда")));
    EXPECT_TRUE(WaitUntil([&] { return usableZones() == 0; }, kHangLimit)) << usableZones();
    CNode number = editor.Find("text", "Номер ключа");
    ASSERT_TRUE(number);
    ASSERT_TRUE(m_desktop.TypeInto("Ключ 1", number, "00 00 00 12 34 56")) << number.Text();
    m_desktop.Screenshot("Ключ 1", "editor");
    CNode ok = editor.Find("push button", "OK");
    ASSERT_TRUE(ok && ok.DoAction("click"));
    // Watched through the list, not the window list: GTK 4.8 can fail a
    // request for the application's windows while one of them is going.
    const bool written = WaitUntil([&] { return views[0].Rows().size() == 2; }, kHangLimit);
    if (!written)
        for (const std::string& line : m_app->Lines())
            std::cerr << "tolva-demo: " << line << '\n';
    ASSERT_TRUE(written) << ::testing::PrintToString(views[0].Rows());
    EXPECT_EQ(views[0].Rows().at(0), (std::vector<std::string>{"0", "00 00 00 12 34 56", "П", "Всегда", "0"}));
    m_desktop.Screenshot(kKeys, "added-key");

    // What reached the controller: cell 0 of bank 0 (after the 192-byte
    // header), the number's bytes lowest first, flags 0, access always.
    m_app.reset();
    emu.StopAndReport();
    const std::vector<std::uint8_t> bank = ReadBytes(dump / ("ctr-" + std::to_string(kSerial) + "-main0.bin"));
    ASSERT_GE(bank.size(), 192u + 24u);
    EXPECT_EQ(std::vector<std::uint8_t>(bank.begin() + 192, bank.begin() + 200),
              (std::vector<std::uint8_t>{0x56, 0x34, 0x12, 0, 0, 0, 0x00, 0xFF}));
    // The preset key in cell 2 is as it was.
    EXPECT_EQ(std::vector<std::uint8_t>(bank.begin() + 208, bank.begin() + 216),
              (std::vector<std::uint8_t>{0x39, 0x30, 0x7B, 0x01, 0x02, 0x03, 0x08, 0x05}));
}

}  // namespace
