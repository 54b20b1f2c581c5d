// End-to-end GUI test harness: real programs started as processes (the
// program under test, tolva-emu) under the test's own X server and D-Bus
// session (tests/gui/run-gui-test.sh), found through the accessibility tree
// (AT-SPI) and driven from outside: actions, selection and reading through
// AT-SPI, pointer clicks and typing as real X input (xdotool), screenshots
// taken from the X server. No fixed sleeps: every wait has a condition and a
// deadline. See tests/gui/README.md for how to use it and its limits.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atspi/atspi.h>

#include "HangLimit.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// The limit of a wait for what will come (a window, a program's end, what a
// program writes; HangLimit.h): the default of the waits for one thing below;
// WaitUntil has none.
using ::kHangLimit;

// Polls cond until it holds or the limit passes (checking every 10 ms and
// dispatching what the accessibility connection received); true when it held.
// The limit says what the wait is: kHangLimit for what will come, a short one
// for a wait whose time is checked or that is to see nothing come.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// The toolkit's critical warnings among a program's output lines: every
// "Gtk-CRITICAL", none excepted.
std::vector<std::string> ToolkitCriticals(const std::vector<std::string>& lines);

// A child process in its own process group, its standard output and error
// collected line by line. The destructor ends it (SIGTERM, then SIGKILL) and
// fails the running test on every toolkit critical warning it printed
// (ToolkitCriticals): a GTK program under test must not print any.
class CProcess
{
public:
    // argv[0] is the program's path. env entries "NAME=value" are added to
    // (or replace in) this process's environment.
    explicit CProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
    ~CProcess();
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Running();
    // Waits for an output line for which pred holds (lines already read
    // count); returns it.
    std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& pred,
                                           std::chrono::milliseconds limit = kHangLimit);
    std::vector<std::string> Lines();
    // Sends sig and waits for the exit; the exit code, 128+signal when killed
    // by one, -1 when it did not end within the limit.
    int Stop(int sig = SIGTERM, std::chrono::milliseconds limit = kHangLimit);
    // How long its main thread (a GUI program's main loop) has been on a CPU
    // or ready for one, waiting for a CPU only because others had them. Of a
    // span of time the rest is what the thread slept: waiting for input, or
    // for something it was blocked on. nullopt once it has ended.
    std::optional<std::chrono::nanoseconds> MainThreadBusy() const;

private:
    void ReadOutput(int fd);
    int Reap(bool block);

    std::string m_program;
    pid_t m_pid = -1;
    int m_status = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_lines;
    bool m_eof = false;
};

// tolva-emu with the given options; waits for its "ready" line.
class CEmulator
{
public:
    explicit CEmulator(const std::vector<std::string>& options);
    // Where it listens: "127.0.0.1:PORT" for --tcp, the device for --pty
    // (empty when not asked for).
    std::string Tcp() const { return m_tcp; }
    std::string Pty() const { return m_pty; }
    // With --control: the control socket, and one command sent on it (its
    // reply line, "ok ..." or "error ..."; "" when it could not be sent).
    std::string ControlPath() const { return m_control; }
    std::string Control(const std::string& command) const;
    // Stops it with SIGINT and returns the summary it printed of what it
    // received.
    std::vector<std::string> StopAndReport();
    CProcess& Process() { return m_process; }

private:
    CProcess m_process;
    std::string m_tcp;
    std::string m_pty;
    std::string m_control;
};

// One node of the accessibility tree (a window, button, label, list row...).
// Holds a reference; copies share the node. An empty node is false.
class CNode
{
public:
    CNode() = default;
    explicit CNode(AtspiAccessible* acc);  // takes the reference
    CNode(const CNode& other);
    CNode& operator=(const CNode& other);
    ~CNode();
    explicit operator bool() const { return m_acc != nullptr; }
    AtspiAccessible* Get() const { return m_acc; }

    // Its accessible name: a button's or label's text, a window's title, a
    // menu item's label.
    std::string Name() const;
    // Role name as AT-SPI gives it: "push button", "label", "frame", "menu
    // item", "table row", "table cell", "list", "text", "check box"...
    std::string Role() const;
    // The accessible description (a tag a window may give a widget).
    std::string Description() const;
    std::vector<CNode> Children() const;
    CNode Parent() const;
    // The text of a label or entry (the whole text).
    std::string Text() const;
    // State checks: ATSPI_STATE_SELECTED, _SENSITIVE, _FOCUSED, _CHECKED...
    bool Has(AtspiStateType state) const;
    // The labels' texts under this node, in tree order (a row's cells).
    std::vector<std::string> Texts() const;
    // The current value of a progress bar (or any node with a value); 0 when
    // it has none.
    double Value() const;

    // The first node below (not counting itself) with this role (empty: any)
    // and name (empty: any) or for which pred holds.
    CNode Find(const std::string& role, const std::string& name = {}) const;
    CNode Find(const std::function<bool(const CNode&)>& pred) const;
    std::vector<CNode> FindAll(const std::string& role, const std::string& name = {}) const;
    // Waits until such a node exists below.
    CNode WaitFor(const std::string& role, const std::string& name = {},
                  std::chrono::milliseconds limit = kHangLimit) const;

    // Runs the named action ("click" for buttons and menu items, "activate"
    // for entries); false when the node has no such action.
    bool DoAction(const std::string& action = "click") const;
    // Selects the index-th child of this node (a list's rows) through the
    // list's selection, as a click on it would.
    bool SelectChild(int index) const;
    // Rows of a column view: the Texts of each row of its list, top to bottom
    // (rows without widgets, far out of view, are not there).
    std::vector<std::vector<std::string>> Rows() const;
    // Position and size relative to its own toplevel surface (a popover's
    // items are relative to the popover).
    bool Extents(int& x, int& y, int& width, int& height) const;

private:
    AtspiAccessible* m_acc = nullptr;
};

// The program's side of a test: its accessibility tree, its windows, and
// input sent to it as a user would.
class CDesktop
{
public:
    CDesktop();  // connects to the session's accessibility bus
    // The toplevel window (role "frame", or "dialog" / "alert") whose title is
    // title, in any application; waits for it to be shown and on the screen.
    // A sanitizer build of the program on a loaded machine can take well over
    // half a minute to bring its first window up (the first program of a
    // test binary also starts the accessibility bus).
    CNode WaitForWindow(const std::string& title, std::chrono::milliseconds limit = kHangLimit);
    // Waits until no window with this title is shown or on the screen.
    bool WaitForWindowGone(const std::string& title, std::chrono::milliseconds limit = kHangLimit);
    // Whether a window with this title is mapped on the X server.
    bool OnScreen(const std::string& title);
    // How many windows the programs have mapped on the X server since the
    // first desktop was made, and a wait for one with this title among those
    // mapped after the first `since`. It sees a window that was up for a
    // moment only (as a progress window whose work ended at once), which
    // WaitForWindow may miss.
    size_t MapCount();
    bool WaitForMapped(const std::string& title, size_t since, std::chrono::milliseconds limit = kHangLimit);
    // The X server's own clock (milliseconds) at what a program did and at
    // the input it was given, free of the test's delays in asking: when the
    // first window with this title among those mapped after the first
    // `since` was mapped (WaitForMapped waits for it), and when the pointer
    // button was released at the end of the index-th click (Click; counted
    // from 0 since the first desktop was made, ClickCount() before a click
    // is its index), which is when a button acts. nullopt while there is
    // none. The clock wraps: subtract as unsigned 32-bit numbers.
    std::optional<std::uint32_t> MapTime(const std::string& title, size_t since);
    size_t ClickCount();
    std::optional<std::uint32_t> ClickTime(size_t index);
    std::vector<CNode> Windows();

    // A real pointer click (button 1 left, 3 right; count 2 for a double click)
    // in the middle of the node, which must lie in the window named title;
    // it returns once the X server's record has the click (ClickCount).
    bool Click(const std::string& title, const CNode& node, int button = 1, int count = 1);
    // Clicks the node (an entry) so that it has the keyboard, selects what it
    // holds and types text (any Unicode) over it as key presses; true when
    // the entry then shows exactly text.
    bool TypeInto(const std::string& title, const CNode& node, const std::string& text);
    // Key presses by X key name ("Return", "Escape", "ctrl+a", "Tab").
    bool Key(const std::string& keys);
    // Gives the window the keyboard, as a window manager does when the user
    // clicks into it. There is none here: the first window mapped keeps the
    // keyboard, and keys typed into a later one go there.
    bool Focus(const std::string& title);
    // Asks the window to close, as its title bar's close button does.
    bool CloseWindow(const std::string& title);

    // Saves what the screen shows in the window's area (popovers over it
    // included) as <screenshot dir>/<Suite.Test>/<state>.png; the path, or ""
    // with a test failure.
    std::string Screenshot(const std::string& title, const std::string& state);
    // The X window of the toplevel with this title and its place on screen.
    bool WindowGeometry(const std::string& title, unsigned long& xid, int& x, int& y, int& width, int& height);
};

// Path of a program given by the test's environment (BVT_GUI_SAMPLE,
// BVT_EMU, BVT_DEMO); a test failure and "" when unset.
std::string ProgramPath(const char* variable);

// Environment for a program under test: accessibility on, so the harness can
// see it.
std::vector<std::string> GuiProgramEnv();

}  // namespace e2e
