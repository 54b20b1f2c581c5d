// The parameter dialogs opened from the controller window: each behind its
// button, transient for the window and modal, with the extended-state poll
// off while it is open (except the lock dialog), and released when closed;
// the buttons of dialogs a controller cannot use are not shown.
#include "ControllerDialog.h"

#include "ParamsGuiFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace guitest;
using namespace paramsgui;

class ControllerChildrenTest : public ParamsGuiTest
{
protected:
    CControllerDialog& OpenWindow()
    {
        auto& w = MakeWindow<CControllerDialog>();
        bvt::CController controller(CloneCtr());
        w.SetController(controller);
        EXPECT_TRUE(ShowAndWait(w));
        return w;
    }
    std::uint32_t ExtAskPeriod() { return Options(Ctr()).extask_poll_period; }
    static bool Reachable(Gtk::Window& w, const std::string& button)
    {
        Gtk::Button* b = FindButton(w, button);
        return b && IsReachable(*b);
    }
};

TEST_F(ControllerChildrenTest, EachDialogOpensBehindItsButton)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPowerModel)));
    auto& w = OpenWindow();
    ASSERT_EQ(ExtAskPeriod(), CControllerDialog::kExtAskPollMs);

    struct Case
    {
        const char* button;
        const char* title;
        bool pausesPoll;
    };
    const Case cases[] = {
        {"Замок...", "Замок", false},
        {"Расписание...", "Расписание", true},
        {"Пожар...", "Режим Пожар", true},
        {"Охрана...", "Режим Охрана", true},
        {"Электро контроль...", "Режим ЭлектроКонтроль", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.button);
        ASSERT_TRUE(Reachable(w, c.button));
        ASSERT_TRUE(Click(w, c.button));
        Gtk::Window* child = WaitForWindow(c.title);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(child->get_transient_for(), &w);
        EXPECT_TRUE(child->get_modal());
        EXPECT_EQ(ExtAskPeriod(), c.pausesPoll ? BVT_NO_LIMIT : CControllerDialog::kExtAskPollMs);
        ASSERT_TRUE(WaitForFrame(*child));
        Screenshot(*child, c.title);
        // Closed by the user: hidden, then gone, and the poll back on.
        child->close();
        EXPECT_TRUE(RunUntil([&] { return WaitForWindow(c.title, 0ms) == nullptr; }, kHangLimit));
        EXPECT_EQ(ExtAskPeriod(), CControllerDialog::kExtAskPollMs);
    }
}

TEST_F(ControllerChildrenTest, ButtonsOfWhatTheControllerCannotDoAreHidden)
{
    // No fire, security or power control: neither their dialogs.
    ASSERT_NO_FATAL_FAILURE(StartWith(Model(kPlainModel, 0, el::cap::kFireSecurity)));
    auto& w = OpenWindow();
    EXPECT_TRUE(Reachable(w, "Замок..."));
    EXPECT_TRUE(Reachable(w, "Расписание..."));
    EXPECT_FALSE(Reachable(w, "Пожар..."));
    EXPECT_FALSE(Reachable(w, "Охрана..."));
    EXPECT_FALSE(Reachable(w, "Электро контроль..."));
    // Without the extended state the poll stays off after a child.
    ASSERT_TRUE(Click(w, "Расписание..."));
    Gtk::Window* child = WaitForWindow("Расписание");
    ASSERT_NE(child, nullptr);
    child->close();
    EXPECT_TRUE(RunUntil([&] { return WaitForWindow("Расписание", 0ms) == nullptr; }, kHangLimit));
    EXPECT_EQ(ExtAskPeriod(), BVT_NO_LIMIT);
}

}  // namespace
