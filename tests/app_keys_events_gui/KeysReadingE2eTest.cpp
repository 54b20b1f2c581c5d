// The keys window's "Читать все" end to end, on a line paced as a serial
// line (Normal format) with the library's own request options (3000 ms, two
// attempts, as the program leaves them): the progress window comes at once,
// whatever the line makes the library wait for, and the program answers
// throughout. With the controller switched off the read ends in the failure
// box; right after "Отмена" of a long read (the library may hold the line
// for the cancelled read's owed reply) the new read shows every key.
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
using Clock = std::chrono::steady_clock;

const char kProgress[] = "Прогресс";
constexpr int kSerial = 1103;
// The bound: the progress window within a second of the click.
constexpr std::uint32_t kAtOnceMs = 1000;
// The library's request time-out the program leaves as it is: the least a
// wait for a silent controller lasts.
constexpr auto kRequestTimeout = 3000ms;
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

    // A real click on the node in the window `title`; the indexes of the
    // click and of the next window mapped, for AtOnce.
    struct SPress
    {
        size_t click;
        size_t maps;
    };
    SPress Press(const std::string& title, const CNode& node)
    {
        SPress press{m_desktop.ClickCount(), m_desktop.MapCount()};
        EXPECT_TRUE(m_desktop.Click(title, node));
        return press;
    }
    // The progress window mapped after the press, within a second of it on
    // the X server's clock. Call through ASSERT_NO_FATAL_FAILURE.
    void ExpectProgressAtOnce(const SPress& press)
    {
        ASSERT_TRUE(m_desktop.WaitForMapped(kProgress, press.maps, kHangLimit)) << "no progress window";
        const std::optional<std::uint32_t> clicked = m_desktop.ClickTime(press.click);
        const std::optional<std::uint32_t> mapped = m_desktop.MapTime(kProgress, press.maps);
        ASSERT_TRUE(clicked && mapped);
        const std::uint32_t took = *mapped - *clicked;
        std::cout << "progress window mapped " << took << " ms after the click\n";
        EXPECT_LT(took, kAtOnceMs);
    }
    // Waits for cond, asking the keys window for its name before each look:
    // every question must be answered, and while one was pending the
    // program's main loop must never have slept a request's time-out, as it
    // would waiting for the silent line. Its work (filling thousands of rows
    // takes seconds in a sanitizer build) and a loaded machine's delays in
    // giving it a CPU are not sleep. How long the wait took, its longest
    // question and the longest sleep are told.
    bool WaitAnswering(const char* what, const std::function<bool()>& cond)
    {
        const Clock::time_point start = Clock::now();
        Clock::duration longest{}, slept{};
        bool answered = true;
        const bool came = WaitUntil(
            [&] {
                const std::optional<std::chrono::nanoseconds> busy = m_app->MainThreadBusy();
                const Clock::time_point asked = Clock::now();
                answered = answered && m_keys.Name() == kKeys;
                const Clock::duration took = Clock::now() - asked;
                const std::optional<std::chrono::nanoseconds> busyAfter = m_app->MainThreadBusy();
                longest = std::max(longest, took);
                if (busy && busyAfter)
                    slept = std::max(slept, took - (*busyAfter - *busy));
                return cond();
            },
            kHangLimit);
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        std::cout << what << " after " << ms(Clock::now() - start) << " ms; the longest answer took " << ms(longest)
                  << " ms, the main loop slept at most " << ms(slept) << " ms of it\n";
        EXPECT_TRUE(answered) << what << ": a question went unanswered";
        EXPECT_LT(slept, kRequestTimeout) << what;
        return came;
    }
    // The program's message box whose text starts with `start`, and that
    // text.
    CNode Box(const std::string& start, std::string& text)
    {
        // Only the boxes are searched: the keys window's list keeps a node
        // for each cell of some hundreds of rows, each a question to the
        // program (seconds of them in a sanitizer build).
        const auto isBox = [](const CNode& w) { return w.Role() == "dialog" || w.Role() == "alert"; };
        for (const CNode& w : m_desktop.Windows())
            if (CNode label = !isBox(w) ? CNode() : w.Find([&](const CNode& n) {
                    return n.Role() == "label" && n.Name().rfind(start, 0) == 0;
                }))
            {
                text = label.Name();
                return w;
            }
        return {};
    }

    // A box's button, which is named by the label inside it.
    static CNode Button(const CNode& box, const std::string& label)
    {
        return box.Find(
            [&](const CNode& n) { return n.Role() == "push button" && n.Texts() == std::vector<std::string>{label}; });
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
    ASSERT_TRUE(WaitAnswering("the failure box", [&] { return bool(box = Box("Не удалось прочитать ключи.", text)); }));
    EXPECT_NE(text.find("\nКонтроллер "), std::string::npos) << text;
    EXPECT_NE(text.find("\nПричина: "), std::string::npos) << text;
    EXPECT_TRUE(m_desktop.WaitForWindowGone(kProgress));
    m_desktop.Screenshot(kKeys, "failure");
    // The list keeps what it showed (the box sits over it: no window manager
    // places it).
    EXPECT_EQ(m_views[0].Rows(), (Rows{{"0", "03 02 01 7B 30 39", "П", "Всегда", "0"}}));
    ASSERT_TRUE(Button(box, "OK").DoAction("click"));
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
    ASSERT_TRUE(WaitAnswering("the end of the read", [&] { return !m_desktop.OnScreen(kProgress); }));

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
    ASSERT_TRUE(Button(question, "Нет").DoAction("click"));
    EXPECT_TRUE(WaitUntil([&] { return !Box("Удалить все ключи банка", asked); }, kHangLimit));
}

}  // namespace
