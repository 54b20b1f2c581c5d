// The fixture of an end-to-end test of tolva-demo: a copy of the program in a
// directory of its own (it keeps its settings and log beside its executable,
// and runs in that directory, where its save choosers open), the desktop, and
// the running program. See tests/gui/README.md.
#pragma once

#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The program's progress window.
inline constexpr char kProgressTitle[] = "Прогресс";

class CDemoE2eTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolva-demo-XXXXXX").string();
        ASSERT_TRUE(mkdtemp(pattern.data()));
        m_dir = pattern;
        m_exe = m_dir / "tolva-demo";
        std::filesystem::copy_file(ProgramPath("BVT_DEMO"), m_exe);
    }
    void TearDown() override
    {
        m_app.reset();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // Starts the copy with the accessibility environment and `env` added.
    void StartDemo(std::vector<std::string> env = {})
    {
        for (auto& e : GuiProgramEnv())
            env.push_back(e);
        const std::filesystem::path here = std::filesystem::current_path();
        std::filesystem::current_path(m_dir);
        m_app = std::make_unique<CProcess>(std::vector<std::string>{m_exe.string()}, env);
        std::filesystem::current_path(here);
    }

    // The title of the shown window whose title begins with prefix, once
    // there is one ("" when none came).
    std::string WaitForTitle(const std::string& prefix, std::chrono::milliseconds limit = kHangLimit)
    {
        std::string title;
        WaitUntil(
            [&] {
                for (const CNode& w : m_desktop.Windows())
                    if (w.Name().rfind(prefix, 0) == 0)
                    {
                        title = w.Name();
                        return true;
                    }
                return false;
            },
            limit);
        return title;
    }

    // From the main window (title "Demo SDK Tolva"): the converter at `port`
    // opened by its name typed into the entry, then, once the converter
    // window's scan lists it, its first controller opened there, whose window
    // title begins with ctrPrefix. Both windows' titles; call through
    // ASSERT_NO_FATAL_FAILURE.
    void OpenFirstController(const std::string& port, const std::string& ctrPrefix, std::string& cvtTitle,
                             std::string& ctrTitle)
    {
        const char mainTitle[] = "Demo SDK Tolva";
        CNode main = m_desktop.WaitForWindow(mainTitle);
        ASSERT_TRUE(main);
        CNode entry = main.Find("text", "Имя порта");
        ASSERT_TRUE(entry);
        ASSERT_TRUE(m_desktop.TypeInto(mainTitle, entry, port)) << entry.Text();
        CNode open = main.Find("push button", "Открыть...");
        ASSERT_TRUE(open && open.DoAction("click"));

        cvtTitle = WaitForTitle("Конвертер (" + port + "): ");
        ASSERT_FALSE(cvtTitle.empty()) << "the converter window did not come up";
        CNode converter = m_desktop.WaitForWindow(cvtTitle);
        CNode list = converter.WaitFor("tree table");
        ASSERT_TRUE(list);
        ASSERT_TRUE(WaitUntil([&] { return !list.Rows().empty(); }, kHangLimit));
        CNode rows = list.Find("list");
        ASSERT_TRUE(rows && rows.SelectChild(0));
        CNode openCtr = converter.Find("push button", "Открыть...");
        ASSERT_TRUE(openCtr && openCtr.DoAction("click"));
        ctrTitle = WaitForTitle(ctrPrefix);
        ASSERT_FALSE(ctrTitle.empty()) << "the controller window did not come up";
    }

    // A real click on the node in the window `title`, and the indexes of the
    // click and of the next window mapped (ExpectProgressAtOnce).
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
    // Waits for the progress window among the windows mapped after the
    // first `maps`. `instead` is what the program shows when it does the
    // work without one (its box, the next window): seen first, it ends the
    // wait at once, failed.
    bool WaitForProgress(size_t maps, const std::function<bool()>& instead = {})
    {
        bool mapped = false;
        WaitUntil(
            [&] {
                mapped = m_desktop.MapTime(kProgressTitle, maps).has_value();
                return mapped || (instead && instead());
            },
            kHangLimit);
        return mapped;
    }
    // The progress window mapped after the press, within a second of it on
    // the X server's clock (from the release of the button, where it acts,
    // to the program's request that maps the window: what the program did,
    // free of the test's own delays in asking). Call through
    // ASSERT_NO_FATAL_FAILURE.
    void ExpectProgressAtOnce(const SPress& press, const std::function<bool()>& instead = {})
    {
        ASSERT_TRUE(WaitForProgress(press.maps, instead)) << "no progress window:" << ShownTexts();
        const std::optional<std::uint32_t> clicked = m_desktop.ClickTime(press.click);
        const std::optional<std::uint32_t> mapped = m_desktop.MapTime(kProgressTitle, press.maps);
        ASSERT_TRUE(clicked && mapped);
        const std::uint32_t took = *mapped - *clicked;
        std::cout << "progress window mapped " << took << " ms after the click\n";
        EXPECT_LT(took, kAtOnceMs);
    }
    // Waits for cond, asking `window` for its name before each look: every
    // question must be answered, and while one was pending the program's
    // main loop must never have slept a request's time-out, as it would
    // waiting for a silent line. Its work (filling thousands of rows takes
    // seconds in a sanitizer build) and a loaded machine's delays in giving
    // it a CPU are not sleep (the scheduler's account of its main thread
    // tells them apart). How long the wait took, its longest question and
    // the longest sleep are told.
    bool WaitAnswering(const CNode& window, const char* what, const std::function<bool()>& cond)
    {
        using Clock = std::chrono::steady_clock;
        const std::string name = window.Name();
        const Clock::time_point start = Clock::now();
        Clock::duration longest{}, slept{};
        bool answered = true;
        bool came = false;
        // Once the program has been seen not answering the wait has failed:
        // it ends there.
        WaitUntil(
            [&] {
                const std::optional<std::chrono::nanoseconds> busy = m_app->MainThreadBusy();
                const Clock::time_point asked = Clock::now();
                answered = answered && window.Name() == name;
                const Clock::duration took = Clock::now() - asked;
                const std::optional<std::chrono::nanoseconds> busyAfter = m_app->MainThreadBusy();
                longest = std::max(longest, took);
                if (busy && busyAfter)
                    slept = std::max(slept, took - (*busyAfter - *busy));
                return !answered || slept >= kRequestTimeout || (came = cond());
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
    // text; empty when none is shown.
    CNode Box(const std::string& start, std::string& text)
    {
        // Only the boxes are searched: a window's list may keep a node for
        // each cell of some hundreds of rows, each a question to the program
        // (seconds of them in a sanitizer build).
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
    static CNode BoxButton(const CNode& box, const std::string& label)
    {
        return box.Find(
            [&](const CNode& n) { return n.Role() == "push button" && n.Texts() == std::vector<std::string>{label}; });
    }

    // How soon a progress window must come after the click: at once, within
    // a second.
    static constexpr std::uint32_t kAtOnceMs = 1000;
    // The library's request time-out the program leaves as it is: the least
    // a wait for a silent controller lasts.
    static constexpr std::chrono::milliseconds kRequestTimeout{3000};

    // Every shown window's name and texts, for a failure's message.
    std::string ShownTexts()
    {
        std::string all;
        for (const CNode& w : m_desktop.Windows())
        {
            all += "\n[" + w.Role() + " \"" + w.Name() + "\"]";
            for (const std::string& t : w.Texts())
                all += " \"" + t + "\"";
        }
        return all;
    }

    std::filesystem::path m_dir;
    std::filesystem::path m_exe;
    CDesktop m_desktop;
    std::unique_ptr<CProcess> m_app;
};

}  // namespace e2e
