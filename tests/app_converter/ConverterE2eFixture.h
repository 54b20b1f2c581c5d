// The converter window end to end: the real tolva-demo (CDemoE2eTest: a copy
// in a directory of its own, where it keeps its files) with tolva-emu
// converters calling in on its listening port; the converter opened from the
// list as a user opens it.
#pragma once

#include "DemoE2eTest.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

namespace cvte2e {

using namespace e2e;
namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

inline const char kMainTitle[] = "Demo SDK Tolva";

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

class ConverterE2e : public CDemoE2eTest
{
protected:
    void TearDown() override
    {
        if (HasFailure() && m_app)
        {
            std::string out;
            for (const std::string& l : m_app->Lines())
                out += l + "\n";
            std::cerr << "tolva-demo said:\n" << out;
        }
        m_emu.reset();
        CDemoE2eTest::TearDown();
    }

    // The program, then tolva-emu with these options calling in.
    void Start(const std::vector<std::string>& emuOptions)
    {
        StartDemo();
        m_main = m_desktop.WaitForWindow(kMainTitle);
        ASSERT_TRUE(m_main) << "the window did not come up";
        m_emu = std::make_unique<CEmulator>(emuOptions);
    }
    // Closes the program's window and waits for its clean end.
    void CloseAndWait()
    {
        ASSERT_TRUE(m_desktop.CloseWindow(kMainTitle));
        EXPECT_EQ(m_app->Stop(0, kHangLimit), 0);
    }

    // The options file of the converter with this serial number.
    fs::path Options(int serial) const { return m_dir / ("tolva-democonverter_" + std::to_string(serial) + ".txt"); }

    // Selects the listed converter with this port name and presses
    // "Открыть..."; the converter window with exactly this title comes up.
    CNode OpenListed(const std::string& port, const std::string& title)
    {
        CNode view = m_main.Find("tree table");
        CNode list = view.Find("list");
        // Rows are counted without being asked for (the count alone never
        // touches a row the toolkit is still making), then read once.
        int index = -1;
        const auto until = std::chrono::steady_clock::now() + kHangLimit;
        while (index < 0 && std::chrono::steady_clock::now() < until)
        {
            SlowlyUntil([&] { return atspi_accessible_get_child_count(list.Get(), nullptr) > 0; }, 2s);
            auto rows = view.Rows();
            for (size_t i = 0; i < rows.size(); ++i)
                if (!rows[i].empty() && rows[i][0] == port)
                    index = static_cast<int>(i);
        }
        if (index < 0)
        {
            ADD_FAILURE() << port << " is not listed: " << ::testing::PrintToString(view.Rows());
            return {};
        }
        CNode open = FindOutsideLists(m_main, "push button", [](const std::string& n) { return n == "Открыть..."; });
        if (!list.SelectChild(index) || !WaitUntil([&] { return open.Has(ATSPI_STATE_SENSITIVE); }, kHangLimit) ||
            !open.DoAction("click"))
        {
            ADD_FAILURE() << "could not open " << port;
            return {};
        }
        return m_desktop.WaitForWindow(title);
    }
    // Types the port name into the list window's entry and presses
    // "Открыть..." (no walk through its list, which the library's notices
    // may be refilling); the converter window with this title comes up.
    CNode OpenTyped(const std::string& port, const std::string& title)
    {
        CNode entry = FindOutsideLists(m_main, "text", [](const std::string& n) { return n == "Имя порта"; });
        m_desktop.Focus(kMainTitle);
        CNode open = FindOutsideLists(m_main, "push button", [](const std::string& n) { return n == "Открыть..."; });
        if (!entry || !open || !m_desktop.TypeInto(kMainTitle, entry, port) ||
            !WaitUntil([&] { return open.Has(ATSPI_STATE_SENSITIVE); }, kHangLimit) || !open.DoAction("click"))
        {
            ADD_FAILURE() << "could not open " << port;
            return {};
        }
        return m_desktop.WaitForWindow(title);
    }
    // The toolkit (GTK 4.8) fails when an accessibility client asks for a
    // list row it has made but not yet realized. The tests therefore walk no
    // list while it may be refilled, and poll lists slowly.
    //
    // The first node below root with this role and name, not looking into
    // column views.
    static CNode FindOutsideLists(const CNode& root, const std::string& role,
                                  const std::function<bool(const std::string&)>& name)
    {
        for (const CNode& child : root.Children())
        {
            if (child.Role() == "tree table")
                continue;
            if (child.Role() == role && name(child.Name()))
                return child;
            if (CNode found = FindOutsideLists(child, role, name))
                return found;
        }
        return {};
    }
    static CNode Button(const CNode& window, const std::string& label)
    {
        return FindOutsideLists(window, "push button", [&](const std::string& n) { return n == label; });
    }
    // The label showing the window's connection status.
    static CNode StatusLabel(const CNode& window)
    {
        return FindOutsideLists(window, "label", [](const std::string& name) {
            return name == "Подключён" || name == "Отключён" || name == "Подключение...";
        });
    }
    // Polls cond every 300 ms until it holds or the limit passes: new widgets
    // (a popup's items, a list's rows) are realized within a frame, so a slow
    // poll almost never asks about one before that.
    static bool SlowlyUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kHangLimit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;)
        {
            WaitUntil([] { return false; }, 300ms);
            if (cond())
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
        }
    }
    // Waits until the column view shows exactly these rows, looking twice a
    // second.
    static bool RowsBecome(const CNode& view, const Rows& rows, std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;)
        {
            if (view.Rows() == rows)
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
            WaitUntil([] { return false; }, 500ms);
        }
    }
    // Waits until no window with this title is on the screen, asking the X
    // server: the toolkit's accessibility bridge (GTK 4.8) may crash the
    // program when its windows are listed while one of them goes.
    bool GoneFromScreen(const std::string& title, std::chrono::milliseconds limit = kHangLimit)
    {
        return WaitUntil(
            [&] {
                unsigned long xid = 0;
                int x = 0, y = 0, width = 0, height = 0;
                return !m_desktop.WindowGeometry(title, xid, x, y, width, height);
            },
            limit);
    }
    bool Close(const std::string& title) { return m_desktop.CloseWindow(title) && GoneFromScreen(title); }

    std::unique_ptr<CEmulator> m_emu;
    CNode m_main;
};

}  // namespace cvte2e
