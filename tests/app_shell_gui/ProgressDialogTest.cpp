// The progress window under the virtual X server: its poll, its pulse, its
// cancel, and what an owner may do inside them.
#include <gtest/gtest.h>

#include "DeferredRelease.h"
#include "GuiHarness.h"
#include "ProgressDialog.h"

namespace {

using namespace guitest;

// Counts ticks of a timer with the window's period, to know that the window's
// own timer has had its chances.
class CPeriods
{
public:
    CPeriods()
    {
        m_timer = Glib::signal_timeout().connect([this] { return ++m_ticks, true; }, 333);
    }
    ~CPeriods() { m_timer.disconnect(); }
    bool WaitFor(int n)
    {
        return RunUntil([&] { return m_ticks >= n; }, kHangLimit);
    }

private:
    sigc::connection m_timer;
    int m_ticks = 0;
};

// The bar's moving indicator: GTK marks the bar's filled part while it pulses.
bool IsPulsing(Gtk::ProgressBar& bar)
{
    return Find<Gtk::Widget>(bar, [](Gtk::Widget& w) { return w.has_css_class("pulse"); }) != nullptr;
}

class ProgressDialogTest : public GuiTest
{
protected:
    // The owner's side of the protocol: transient for the owner, modal,
    // hidden on close, shown.
    std::shared_ptr<CProgressDialog> Open()
    {
        m_owner = &MakeWindow<Gtk::Window>();
        m_owner->set_default_size(600, 400);
        EXPECT_TRUE(ShowAndWait(*m_owner));
        auto dlg = std::make_shared<CProgressDialog>();
        dlg->set_transient_for(*m_owner);
        dlg->set_modal(true);
        dlg->set_hide_on_close(true);
        dlg->signal_hide().connect([this] { ++m_hides; });
        return dlg;
    }

    Gtk::Window* m_owner = nullptr;
    int m_hides = 0;
};

TEST_F(ProgressDialogTest, LooksWhole)
{
    auto dlg = Open();
    ASSERT_TRUE(ShowAndWait(*dlg));
    EXPECT_EQ(dlg->get_title(), "Прогресс");
    EXPECT_GE(dlg->get_width(), 450);
    EXPECT_GE(dlg->get_height(), 130);
    ASSERT_NE(FindLabel(*dlg, "Выполнение..."), nullptr);
    Gtk::Button* cancel = FindButton(*dlg, "Отмена");
    ASSERT_NE(cancel, nullptr);
    // Every part inside the window, none of them squeezed to nothing.
    for (Gtk::Widget* w :
         std::vector<Gtk::Widget*>{FindLabel(*dlg, "Выполнение..."), Find<Gtk::ProgressBar>(*dlg), cancel})
    {
        graphene_rect_t r;
        ASSERT_TRUE(gtk_widget_compute_bounds(w->gobj(), GTK_WIDGET(dlg->gobj()), &r));
        EXPECT_GT(r.size.width, 0);
        EXPECT_GT(r.size.height, 0);
        EXPECT_GE(r.origin.x, 0);
        EXPECT_GE(r.origin.y, 0);
        EXPECT_LE(r.origin.x + r.size.width, dlg->get_width());
        EXPECT_LE(r.origin.y + r.size.height, dlg->get_height());
    }
    Screenshot(*dlg, "started");

    dlg->signal_progress().connect([](unsigned long& cur, unsigned long& total) {
        cur = 3;
        total = 4;
        return true;
    });
    dlg->SetStatusText("Чтение ключей банка 1...");
    auto* bar = Find<Gtk::ProgressBar>(*dlg);
    ASSERT_TRUE(RunUntil([&] { return bar->get_fraction() == 0.75; }, kHangLimit));
    Screenshot(*dlg, "three-quarters");
}

TEST_F(ProgressDialogTest, PollDrawsTheFractionOrPulses)
{
    auto dlg = Open();
    ASSERT_TRUE(ShowAndWait(*dlg));
    auto* bar = Find<Gtk::ProgressBar>(*dlg);
    ASSERT_NE(bar, nullptr);
    struct Step
    {
        unsigned long current, total;
    };
    // Counters past 32 bits, a zero total between two fractions, done = total.
    const Step steps[] = {{1, 4}, {0, 0}, {0x180000000ul, 0x200000000ul}, {7, 7}};
    size_t calls = 0;
    dlg->signal_progress().connect([&](unsigned long& cur, unsigned long& total) {
        // Both counters start at 0 on every tick.
        EXPECT_EQ(cur, 0u);
        EXPECT_EQ(total, 0u);
        const Step& s = steps[std::min(calls, std::size(steps) - 1)];
        ++calls;
        cur = s.current;
        total = s.total;
        return true;
    });
    ASSERT_TRUE(RunUntil([&] { return calls >= 1; }, kHangLimit));
    EXPECT_DOUBLE_EQ(bar->get_fraction(), 0.25);
    EXPECT_FALSE(IsPulsing(*bar));
    ASSERT_TRUE(RunUntil([&] { return calls >= 2; }, kHangLimit));
    EXPECT_TRUE(RunUntil([&] { return IsPulsing(*bar); }, kHangLimit));
    Screenshot(*dlg, "pulsing");
    ASSERT_TRUE(RunUntil([&] { return calls >= 3; }, kHangLimit));
    EXPECT_DOUBLE_EQ(bar->get_fraction(), 0.75);
    EXPECT_TRUE(RunUntil([&] { return !IsPulsing(*bar); }, kHangLimit));
    ASSERT_TRUE(RunUntil([&] { return calls >= 4; }, kHangLimit));
    EXPECT_DOUBLE_EQ(bar->get_fraction(), 1.0);
    EXPECT_TRUE(dlg->is_visible());

    // SetProgress follows the same rule at once.
    dlg->SetProgress(1, 2);
    EXPECT_DOUBLE_EQ(bar->get_fraction(), 0.5);
}

TEST_F(ProgressDialogTest, PollStopsOnFalseAndWithoutASlot)
{
    auto dlg = Open();
    ASSERT_TRUE(ShowAndWait(*dlg));
    int calls = 0;
    dlg->signal_progress().connect([&](unsigned long& cur, unsigned long& total) {
        cur = 1;
        total = 2;
        return ++calls < 2;
    });
    CPeriods periods;
    ASSERT_TRUE(periods.WaitFor(5));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(dlg->is_visible());

    // With no slot the first tick stops the timer: a slot connected later is
    // never called.
    auto idle = std::make_shared<CProgressDialog>();
    CPeriods later;
    ASSERT_TRUE(later.WaitFor(2));
    int lateCalls = 0;
    idle->signal_progress().connect([&](unsigned long&, unsigned long&) { return ++lateCalls, true; });
    ASSERT_TRUE(later.WaitFor(5));
    EXPECT_EQ(lateCalls, 0);
}

TEST_F(ProgressDialogTest, SeveralSlotsTheLastOneDecides)
{
    auto dlg = Open();
    int first = 0, second = 0;
    dlg->signal_progress().connect([&](unsigned long&, unsigned long&) { return ++first, true; });
    dlg->signal_progress().connect([&](unsigned long&, unsigned long&) { return ++second, false; });
    CPeriods periods;
    ASSERT_TRUE(periods.WaitFor(4));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST_F(ProgressDialogTest, CancelEmitsOnceAndNeverHides)
{
    auto dlg = Open();
    ASSERT_TRUE(ShowAndWait(*dlg));
    int cancels = 0;
    dlg->signal_cancel().connect([&] { ++cancels; });
    ASSERT_TRUE(Click(*dlg, "Отмена"));
    EXPECT_EQ(cancels, 1);
    RunPending();
    EXPECT_TRUE(dlg->is_visible());
    EXPECT_EQ(m_hides, 0);
    Screenshot(*dlg, "after-cancel");
    // The title bar's close button hides it (the owner set that up).
    dlg->close();
    EXPECT_TRUE(RunUntil([&] { return !dlg->is_visible(); }, kHangLimit));
    EXPECT_EQ(m_hides, 1);
    EXPECT_EQ(cancels, 1);
}

// What owners do: release the window inside its cancel or its poll, at once
// (the window must not touch itself afterwards) or at idle. Under
// AddressSanitizer any touch of the destroyed window is reported.
TEST_F(ProgressDialogTest, OwnerReleasesInsideItsSignals)
{
    for (bool atIdle : {false, true})
    {
        SCOPED_TRACE(atIdle ? "at idle" : "at once");
        auto dlg = Open();
        ASSERT_TRUE(ShowAndWait(*dlg));
        std::weak_ptr<CProgressDialog> watch = dlg;
        sigc::connection cancel = dlg->signal_cancel().connect([&] {
            if (atIdle)
                ReleaseAtIdle(dlg, {&cancel});
            else
                dlg.reset();
        });
        Gtk::Button* button = FindButton(*dlg, "Отмена");
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(Click(*button));
        EXPECT_FALSE(dlg);
        EXPECT_TRUE(RunUntil([&] { return watch.expired(); }, kHangLimit));

        auto polled = Open();
        ASSERT_TRUE(ShowAndWait(*polled));
        std::weak_ptr<CProgressDialog> watchPolled = polled;
        int calls = 0;
        sigc::connection poll = polled->signal_progress().connect([&](unsigned long&, unsigned long&) {
            ++calls;
            if (atIdle)
                ReleaseAtIdle(polled, {&poll});
            else
                polled.reset();
            return false;
        });
        EXPECT_TRUE(RunUntil([&] { return watchPolled.expired(); }, kHangLimit));
        EXPECT_EQ(calls, 1);
    }
}

}  // namespace
