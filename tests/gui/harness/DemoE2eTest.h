// The fixture of an end-to-end test of tolva-demo: a copy of the program in a
// directory of its own (it keeps its settings and log beside its executable,
// and runs in that directory, where its save choosers open), the desktop, and
// the running program. See tests/gui/README.md.
#pragma once

#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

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
