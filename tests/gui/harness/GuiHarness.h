// In-process GUI test harness: GTK under the test's own virtual X server
// (tests/gui/run-gui-test.sh starts it), waiting on the main loop with a
// deadline, screenshots of a window's own widget tree, and finding and
// driving widgets the way a user would reach them. See tests/gui/README.md.
#pragma once

#include <gtkmm.h>

#include <gtest/gtest.h>

#include "HangLimit.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace guitest {

using namespace std::chrono_literals;

// The limit of a wait for what will come (HangLimit.h): the default of the
// waits for one thing below; RunUntil has none.
using ::kHangLimit;

// Starts GTK once per process on $DISPLAY (the test's virtual X server).
// Throws when there is no display.
void InitGtk();

// Runs the main loop until cond holds or the limit passes; true when it held.
// cond is checked after every dispatched event and at least every 5 ms, so it
// may also watch state that other threads change. The limit says what the
// wait is: kHangLimit for what will come, a short one for a wait whose time is
// checked or that is to see nothing come.
bool RunUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// Dispatches what is ready now (events, idle callbacks such as deferred
// releases), for at most the limit; a source that stays ready forever does not
// hold it up past the limit.
void RunPending(std::chrono::milliseconds limit = 200ms);

// Waits until the widget's window has laid out and drawn a frame with what
// changed so far.
bool WaitForFrame(Gtk::Widget& widget, std::chrono::milliseconds limit = kHangLimit);

// Shows the window and waits until it is mapped and its first frame drawn.
bool ShowAndWait(Gtk::Window& window, std::chrono::milliseconds limit = kHangLimit);

// Renders the widget (a window with everything in it) as it is now and saves
// it as <screenshot dir>/<Suite.Test>/<state>.png; returns the path, or "" with
// a test failure when the widget has no size. The screenshot dir is
// $BVT_SCREENSHOT_DIR (the build tree's screenshots/), else ./screenshots.
std::string Screenshot(Gtk::Widget& widget, const std::string& state);

// The widget's children in order (all of them, shown or not).
std::vector<Gtk::Widget*> Children(Gtk::Widget& widget);

// Every widget of type T under root (root included), depth first, that
// satisfies pred.
template <class T = Gtk::Widget>
std::vector<T*> FindAll(Gtk::Widget& root, const std::function<bool(T&)>& pred = {})
{
    std::vector<T*> found;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
        if (auto* t = dynamic_cast<T*>(&w); t && (!pred || pred(*t)))
            found.push_back(t);
        for (Gtk::Widget* child : Children(w))
            walk(*child);
    };
    walk(root);
    return found;
}

// The first such widget, or nullptr.
template <class T = Gtk::Widget>
T* Find(Gtk::Widget& root, const std::function<bool(T&)>& pred = {})
{
    auto all = FindAll<T>(root, pred);
    return all.empty() ? nullptr : all.front();
}

// The widget whose name (set_name) is name.
Gtk::Widget* FindByName(Gtk::Widget& root, const std::string& name);
// The button whose label, or the text of the label inside it, is label
// (underline mnemonics removed).
Gtk::Button* FindButton(Gtk::Widget& root, const std::string& label);
// The label showing exactly this text.
Gtk::Label* FindLabel(Gtk::Widget& root, const std::string& text);
// The texts of all labels under root that a user can see, in tree order.
std::vector<std::string> LabelTexts(Gtk::Widget& root);

// Whether a user could reach the widget now: it and every ancestor are
// visible and sensitive.
bool IsReachable(Gtk::Widget& widget);

// Presses the button as a user would (its "clicked" handlers run, the same as
// for a mouse click or the keyboard). False, and nothing done, when the
// button is hidden or insensitive.
bool Click(Gtk::Button& button);
// Finds the button by label under root and presses it; a test failure when
// there is none or it cannot be pressed.
bool Click(Gtk::Widget& root, const std::string& label);

// Puts the text into the entry as typing it would, then presses Enter (the
// entry's "activate" handlers run). False when the entry is out of reach or
// not editable.
bool Enter(Gtk::Entry& entry, const std::string& text);

// Activates an action ("win.save", "app.quit", "dialog.x") as seen from
// widget, with an optional parameter. False when no such action is reachable
// from the widget or it is disabled.
bool ActivateAction(Gtk::Widget& widget, const std::string& name, const Glib::VariantBase& parameter = {});

// Chooses the menu item with this label (searched through sections and
// submenus) from a menu model: its action and target are activated from
// widget, as the menu shown over widget would do. False when no item has the
// label or its action cannot be activated.
bool ChooseMenuItem(Gtk::Widget& widget, const Glib::RefPtr<Gio::MenuModel>& menu, const std::string& label);
// The same through the menu a menu button or a popover menu shows.
bool ChooseMenuItem(Gtk::MenuButton& button, const std::string& label);
bool ChooseMenuItem(Gtk::PopoverMenu& popover, const std::string& label);
// The labels of a menu's items, in order, sections and submenus flattened.
std::vector<std::string> MenuLabels(const Glib::RefPtr<Gio::MenuModel>& menu);

// The rows of a column view that currently have widgets (the visible ones and
// a few around them), top to bottom; each row holds the texts of the labels of
// its cells, column by column. Rows scrolled far away are not included: make
// the window tall enough, or read the model.
std::vector<std::vector<std::string>> ColumnViewRows(Gtk::ColumnView& view);
// The column titles in order.
std::vector<std::string> ColumnTitles(Gtk::ColumnView& view);
// Selects the row at position as a click on it would (replacing the
// selection); false when the position is outside the model.
bool SelectRow(Gtk::ColumnView& view, guint position);

// Puts the file at `path` into a shown file chooser as the user's pick (a
// save chooser: the file's folder and name) and waits until the chooser
// holds it, so that its "OK" answers with it. An open chooser takes a file
// only once it has read the file's folder, and may drop one it was given
// while it read another: the file is given again until it is taken. False,
// with what the chooser held then in `held`, when it never was.
bool ChooseFile(GtkFileChooser* chooser, const std::string& path, std::string* held = nullptr);

// Toplevel windows that are shown now.
std::vector<Gtk::Window*> ShownWindows();
// Waits until a shown window has this title; nullptr when none came (0ms:
// whether one is shown now).
Gtk::Window* WaitForWindow(const std::string& title, std::chrono::milliseconds limit = kHangLimit);
// Waits until a shown window of type T (e.g. Gtk::MessageDialog) exists.
template <class T>
T* WaitForWindowOf(std::chrono::milliseconds limit = kHangLimit)
{
    T* found = nullptr;
    RunUntil(
        [&] {
            for (Gtk::Window* w : ShownWindows())
                if ((found = dynamic_cast<T*>(w)))
                    return true;
            return false;
        },
        limit);
    return found;
}

// Records the toolkit's critical warnings (the "Gtk" log domain's) while it
// lives, each still printed as before. Main loop only, like the toolkit.
class CToolkitCriticals
{
public:
    CToolkitCriticals();
    ~CToolkitCriticals();
    CToolkitCriticals(const CToolkitCriticals&) = delete;
    CToolkitCriticals& operator=(const CToolkitCriticals&) = delete;
    const std::vector<std::string>& Messages() const { return m_messages; }

private:
    static void OnCritical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self);
    guint m_handler = 0;
    std::vector<std::string> m_messages;
};

// Windows a test made, destroyed newest first when cleared.
class CTestWindows
{
public:
    template <class W, class... Args>
    W& Make(Args&&... args)
    {
        auto w = std::make_unique<W>(std::forward<Args>(args)...);
        W& ref = *w;
        m_windows.insert(m_windows.begin(), std::move(w));
        return ref;
    }
    void Clear() { m_windows.clear(); }

private:
    std::vector<std::unique_ptr<Gtk::Window>> m_windows;
};

// The fixture of an in-process GUI test: GTK started, and windows made with
// MakeWindow destroyed at the end of the test, after which what they handed to
// idle callbacks (deferred releases) runs.
class GuiTest : public ::testing::Test
{
protected:
    void SetUp() override { InitGtk(); }
    void TearDown() override
    {
        m_windows.Clear();
        RunPending();
    }

    // Makes a window owned by the test (destroyed in TearDown, in reverse
    // order of making).
    template <class W, class... Args>
    W& MakeWindow(Args&&... args)
    {
        return m_windows.Make<W>(std::forward<Args>(args)...);
    }

    CTestWindows m_windows;
};

// Watches the main loop while it lives: the longest it went without running
// a timer of 50 ms, i.e. the longest a window could not redraw or take a
// click. A main loop that waits on a device line shows the whole wait.
class CLoopWatch
{
public:
    CLoopWatch()
    {
        m_Tick = Glib::signal_timeout().connect(
            [this] {
                const Clock::time_point now = Clock::now();
                m_Longest = std::max(m_Longest, now - m_Last);
                m_Last = now;
                return true;
            },
            50);
    }
    ~CLoopWatch() { m_Tick.disconnect(); }
    CLoopWatch(const CLoopWatch&) = delete;
    CLoopWatch& operator=(const CLoopWatch&) = delete;

    // The longest time between two runs of the timer so far.
    std::chrono::milliseconds Longest() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(m_Longest, Clock::now() - m_Last));
    }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point m_Last = Clock::now();
    Clock::duration m_Longest{};
    sigc::connection m_Tick;
};

}  // namespace guitest
