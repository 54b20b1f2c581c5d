// The fixture of the keys window's end-to-end tests: the real tolva-demo
// (CDemoE2eTest) with a tolva-emu converter calling in, and the way a user
// reaches the keys window: the converter list, the converter window, the
// controller window, "Ключи...".
#pragma once

#include "DemoE2eTest.h"
#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <string>

namespace keyse2e {

using namespace e2e;
using Rows = std::vector<std::vector<std::string>>;

inline const char kMain[] = "Demo SDK Tolva";
inline const char kKeys[] = "Ключи";

class KeysE2e : public CDemoE2eTest
{
protected:
    // The window whose title starts with `prefix`.
    CNode WaitForWindowStarting(const std::string& prefix, std::string& title)
    {
        CNode found;
        WaitUntil(
            [&] {
                for (const CNode& w : m_desktop.Windows())
                    if (w.Name().rfind(prefix, 0) == 0)
                    {
                        title = w.Name();
                        found = w;
                        return true;
                    }
                return false;
            },
            kHangLimit);
        return found;
    }
    // Selects the first row of a window's list and presses its "Открыть...".
    static bool OpenFirstRow(const CNode& window)
    {
        CNode view = window.Find("tree table");
        if (!view || !WaitUntil([&] { return !view.Rows().empty(); }, kHangLimit))
            return false;
        CNode list = view.Find("list");
        CNode open = window.Find("push button", "Открыть...");
        return list && list.SelectChild(0) && open &&
               WaitUntil([&] { return open.Has(ATSPI_STATE_SENSITIVE); }, kHangLimit) && open.DoAction("click");
    }
    // From the program's window, with the converter listed once it has
    // called in: its window, the controller's window (its title starting
    // with ctrPrefix), and the keys window, which comes up reading the
    // banks; m_mapsBeforeKeys is MapCount() before "Ключи..." was pressed.
    // Call through ASSERT_NO_FATAL_FAILURE.
    void OpenKeys(const std::string& ctrPrefix, CNode& keys)
    {
        CNode main = m_desktop.WaitForWindow(kMain);
        ASSERT_TRUE(main);
        ASSERT_TRUE(OpenFirstRow(main));
        std::string converterTitle;
        CNode converter = WaitForWindowStarting("Конвертер", converterTitle);
        ASSERT_TRUE(converter) << "no converter window";
        ASSERT_TRUE(OpenFirstRow(converter));
        std::string controllerTitle;
        CNode controller = WaitForWindowStarting(ctrPrefix, controllerTitle);
        ASSERT_TRUE(controller) << "no controller window";
        CNode keysButton = controller.WaitFor("push button", "Ключи...", kHangLimit);
        ASSERT_TRUE(keysButton && keysButton.Has(ATSPI_STATE_SENSITIVE));
        m_mapsBeforeKeys = m_desktop.MapCount();
        ASSERT_TRUE(keysButton.DoAction("click"));
        keys = m_desktop.WaitForWindow(kKeys);
        ASSERT_TRUE(keys);
    }

    size_t m_mapsBeforeKeys = 0;
};

}  // namespace keyse2e
