// The keys window's "Читать все" and "Добавить..." end to end, on a line
// paced as a serial line (Normal format) with the library's own request
// options (3000 ms, two attempts, as the program leaves them): the progress
// window comes at once, whatever the line makes the library wait for, and
// the program answers throughout. With the controller switched off the read
// ends in the failure box; right after "Отмена" of a long read (the library
// may hold the line for the cancelled read's owed reply) the new read shows
// every key. A key to add waits for what the editor needs from the
// controller the same way.
//
// How soon the progress window comes is measured on the X server's clock,
// from the release of the pointer button on "Читать все" (where the button
// acts) to the program's request that maps the progress window: what the
// program did, free of the test's own delays in asking. That the program
// answers is checked by asking the keys window for its name at every turn
// of each wait: a main loop that waited on the silent line would sleep,
// the question pending, for at least one request time-out (the scheduler's
// account of the program's main thread tells its sleep from its work).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "KeysE2eFixture.h"

namespace {

using namespace keyse2e;

const char* const kProgress = kProgressTitle;
constexpr int kSerial = 1103;
// Keys of the long read (cells 0 .. kManyKeys - 1 of the entry bank).
constexpr int kManyKeys = 3000;

// The list texts of the key in cell `cell` of the key file below, in the
// list's row `position`.
std::vector<std::string> KeyRow(int position, int cell)
{
    char number[32];
    std::snprintf(number, sizeof number, "30 20 10 2A %02X %02X", (cell >> 8) & 0xFF, cell & 0xFF);
    return {std::to_string(position), number, "П", "Всегда", std::to_string(cell)};
}

class KeysReadingE2e : public KeysE2e
{
protected:
    void TearDown() override
    {
        if (HasFailure() && m_app)
        {
            std::cerr << "windows:" << ShownTexts() << "\ntolva-demo said:\n";
            for (const std::string& line : m_app->Lines())
                std::cerr << line << '\n';
        }
        m_emu.reset();
        KeysE2e::TearDown();
    }

    // tolva-emu, paced, calling in with a two-bank controller whose keys are
    // `keys` (a --ctr setting), the program, and the keys window with its
    // first read done.
    void Start(const std::string& keys)
    {
        m_emu = std::make_unique<CEmulator>(
            std::vector<std::string>{"--client=25000", "--pacing", "--control", "--model", "5", "--serial", "4321",
                                     "--ctr", "model=5,sn=" + std::to_string(kSerial) + ",addr=4," + keys});
        StartDemo();
        ASSERT_NO_FATAL_FAILURE(OpenKeys("Контроллер (#4)", m_keys));
        m_views = m_keys.FindAll("tree table");
        ASSERT_EQ(m_views.size(), 2u);
        // The window opens reading, under the progress window.
        ASSERT_TRUE(m_desktop.WaitForMapped(kProgress, m_mapsBeforeKeys, kHangLimit));
        ASSERT_TRUE(m_desktop.WaitForWindowGone(kProgress));
        // The entry bank's buttons, found while its list is short.
        m_readAll = m_keys.FindAll("push button", "Читать все").at(0);
        m_clear = m_keys.FindAll("push button", "Очистить").at(0);
    }

    std::unique_ptr<CEmulator> m_emu;
    CNode m_keys;
    std::vector<CNode> m_views;
    CNode m_readAll;
    CNode m_clear;
};

TEST_F(KeysReadingE2e, ASwitchedOffControllerShowsTheProgressAtOnceThenTheFailure)
{
    ASSERT_NO_FATAL_FAILURE(Start("keys=none,key=0:0:39307B010203:0:0xFF:0"));
    ASSERT_TRUE(WaitUntil([&] { return m_views[0].Rows().size() == 1; }, kHangLimit));
    ASSERT_EQ(m_emu->Control("unplug " + std::to_string(kSerial)), "ok");

    const SPress press = Press(kKeys, m_readAll);
    ASSERT_NO_FATAL_FAILURE(ExpectProgressAtOnce(press));
    CNode progress = m_desktop.WaitForWindow(kProgress);
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress.Find("push button", "Отмена"));
    m_desktop.Screenshot(kProgress, "switched-off");

    std::string text;
    CNode box;
    ASSERT_TRUE(
        WaitAnswering(m_keys, "the failure box", [&] { return bool(box = Box("Не удалось прочитать ключи.", text)); }));
    EXPECT_NE(text.find("\nКонтроллер "), std::string::npos) << text;
    EXPECT_NE(text.find("\nПричина: "), std::string::npos) << text;
    EXPECT_TRUE(m_desktop.WaitForWindowGone(kProgress));
    m_desktop.Screenshot(kKeys, "failure");
    // The list keeps what it showed (the box sits over it: no window manager
    // places it).
    EXPECT_EQ(m_views[0].Rows(), (Rows{{"0", "03 02 01 7B 30 39", "П", "Всегда", "0"}}));
    ASSERT_TRUE(BoxButton(box, "OK").DoAction("click"));
    ASSERT_TRUE(WaitUntil([&] { return !Box("Не удалось прочитать ключи.", text); }, kHangLimit));
    m_desktop.Screenshot(kKeys, "after-failure");
}

TEST_F(KeysReadingE2e, ReadingAgainRightAfterACancelShowsTheProgressAtOnceAndEveryKey)
{
    ASSERT_NO_FATAL_FAILURE(Start("keys=none"));
    const std::string file = (m_dir / "keys.txt").string();
    {
        std::ofstream out(file);
        for (int cell = 0; cell < kManyKeys; ++cell)
        {
            char line[64];
            std::snprintf(line, sizeof line, "0 %d %02X%02X2A102030 0 0xFF 0\n", cell, cell & 0xFF, (cell >> 8) & 0xFF);
            out << line;
        }
    }
    ASSERT_EQ(m_emu->Control("keys " + std::to_string(kSerial) + " " + file), "ok");

    // A long read, cancelled once it is under way.
    ASSERT_NO_FATAL_FAILURE(ExpectProgressAtOnce(Press(kKeys, m_readAll)));
    CNode progress = m_desktop.WaitForWindow(kProgress);
    ASSERT_TRUE(progress);
    CNode bar = progress.Find("progress bar");
    ASSERT_TRUE(bar);
    ASSERT_TRUE(WaitUntil([&] { return bar.Value() > 0; }, kHangLimit));
    ASSERT_TRUE(m_desktop.Click(kProgress, progress.Find("push button", "Отмена")));

    // "Читать все" at once.
    const SPress again = Press(kKeys, m_readAll);
    ASSERT_NO_FATAL_FAILURE(ExpectProgressAtOnce(again));
    m_desktop.Screenshot(kProgress, "read-again");
    ASSERT_TRUE(WaitAnswering(m_keys, "the end of the read", [&] { return !m_desktop.OnScreen(kProgress); }));

    // The rows on screen are the keys of their places (the one that was
    // read last sits in its place too).
    const Rows rows = m_views[0].Rows();
    ASSERT_FALSE(rows.empty());
    for (const std::vector<std::string>& row : rows)
    {
        ASSERT_FALSE(row.empty());
        const int position = std::stoi(row[0]);
        EXPECT_EQ(row, KeyRow(position, position));
    }
    m_desktop.Screenshot(kKeys, "every-key");
    // Every key is a row: "Очистить" asks about as many keys as the list has.
    ASSERT_TRUE(m_clear.DoAction("click"));
    CNode question;
    std::string asked;
    ASSERT_TRUE(WaitUntil([&] { return bool(question = Box("Удалить все ключи банка", asked)); }, kHangLimit));
    EXPECT_EQ(asked, "Удалить все ключи банка «Вход» (ключей: " + std::to_string(kManyKeys) + ")?");
    ASSERT_TRUE(BoxButton(question, "Нет").DoAction("click"));
    EXPECT_TRUE(WaitUntil([&] { return !Box("Удалить все ключи банка", asked); }, kHangLimit));
}

// "Добавить..." reads what the editor needs (the clock's last key, the time
// zones of both banks) under the progress window: a switched-off controller
// ends in the failure box, and switched on again the editor opens once the
// reads are done.
TEST_F(KeysReadingE2e, AddingAKeyWaitsForTheControllerUnderTheProgressWindow)
{
    ASSERT_NO_FATAL_FAILURE(Start("keys=none,key=0:0:39307B010203:0:0xFF:0"));
    ASSERT_TRUE(WaitUntil([&] { return m_views[0].Rows().size() == 1; }, kHangLimit));
    const CNode add = m_keys.FindAll("push button", "Добавить...").at(0);
    const char kFailed[] = "Не удалось добавить ключ.";
    const char kEditor[] = "Ключ 2";
    std::string text;
    CNode box;
    const auto failed = [&] { return bool(box = Box(kFailed, text)); };
    const auto editorShown = [&] { return m_desktop.OnScreen(kEditor); };

    ASSERT_EQ(m_emu->Control("unplug " + std::to_string(kSerial)), "ok");
    ASSERT_NO_FATAL_FAILURE(ExpectProgressAtOnce(Press(kKeys, add), failed));
    m_desktop.Screenshot(kProgress, "switched-off");
    ASSERT_TRUE(WaitAnswering(m_keys, "the failure box", failed));
    EXPECT_NE(text.find("\nКонтроллер Q-4T (Net 16000) с/н 1103 (адрес 4) на порту 4321@25000.\nПричина: "),
              std::string::npos)
        << text;
    EXPECT_TRUE(m_desktop.WaitForWindowGone(kProgress));
    EXPECT_FALSE(editorShown());
    m_desktop.Screenshot(kKeys, "add-failed");
    ASSERT_TRUE(BoxButton(box, "OK").DoAction("click"));
    ASSERT_TRUE(WaitUntil([&] { return !Box(kFailed, text); }, kHangLimit));

    ASSERT_EQ(m_emu->Control("plug " + std::to_string(kSerial)), "ok");
    ASSERT_NO_FATAL_FAILURE(ExpectProgressAtOnce(Press(kKeys, add), editorShown));
    ASSERT_TRUE(WaitAnswering(m_keys, "the editor", editorShown));
    EXPECT_TRUE(m_desktop.WaitForWindowGone(kProgress));
    EXPECT_FALSE(Box(kFailed, text)) << text;
    m_desktop.Screenshot(kEditor, "editor");
    // Closed, the editor writes nothing.
    ASSERT_TRUE(m_desktop.CloseWindow(kEditor));
    EXPECT_TRUE(m_desktop.WaitForWindowGone(kEditor));
    EXPECT_EQ(m_views[0].Rows(), (Rows{{"0", "03 02 01 7B 30 39", "П", "Всегда", "0"}}));
}

}  // namespace
