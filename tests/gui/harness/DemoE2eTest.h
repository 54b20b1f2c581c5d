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
    std::string WaitForTitle(const std::string& prefix, std::chrono::milliseconds limit = 20s)
    {
        std::string title;
        WaitUntil(
            [&] {
                for (const CNode& w : m_desktop.Windows())
                    if (w.Name().rfind(prefix, 0) == 0) {
                        title = w.Name();
                        return true;
                    }
                return false;
            },
            limit);
        return title;
    }

    std::filesystem::path m_dir;
    std::filesystem::path m_exe;
    CDesktop m_desktop;
    std::unique_ptr<CProcess> m_app;
};

} // namespace e2e
