// scripts/run-demo.sh as a normal user runs it in a desktop session: the
// user's own session bus (with the accessibility bus it starts) on the test's
// virtual X server, the user's own home. The program must come up where a
// screen reader looks for it, on that user's accessibility bus, list the
// emulated converter that calls in, print nothing, and take the emulator
// with it when its window is closed.
//
// The test command runs as root; the user here is `nobody`, the one
// unprivileged account every Debian system has. Its account's home
// (/nonexistent) is replaced by a home of the test's own, for the script and
// what it starts only (a private mount namespace with a copy of the account
// database): what looks the user up there, as the graphics driver does for
// its shader cache, finds a home the user may write.
#include "E2eHarness.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Xlib's macros (None, Bool, Status...) come last, after every C++ header.
#include <X11/Xlib.h>

namespace {

using namespace e2e;
namespace fs = std::filesystem;

const char kTitle[] = "Demo SDK Tolva";

// What the script itself prints on a good start; anything more is a fault.
const std::vector<std::string> kScriptLines{
    "Starting tolva-demo with an emulated converter (client mode, serial number 4321) and",
    "controllers 1101, 1102 and 1103 in a private network namespace; close the window to end."};

// Whether this process is root of the first user namespace, the only root
// that can become another user (a test command run by a normal user is root
// of a namespace of its own that maps that user alone).
bool TrueRoot()
{
    std::ifstream map("/proc/self/uid_map");
    unsigned long inner = 1, outer = 1, count = 0;
    return geteuid() == 0 && (map >> inner >> outer >> count) && inner == 0 && outer == 0 && count == 4294967295UL;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The account database with the user's home field changed to `home`.
std::string PasswdWithHome(const std::string& user, const fs::path& home)
{
    std::istringstream in(ReadFile("/etc/passwd"));
    std::string out, line;
    while (std::getline(in, line))
    {
        if (line.rfind(user + ":", 0) == 0)
        {
            // name:password:uid:gid:gecos:home:shell
            size_t at = 0;
            for (int field = 0; field < 5 && at != std::string::npos; ++field)
                at = line.find(':', at + 1);
            const size_t end = at == std::string::npos ? at : line.find(':', at + 1);
            if (end != std::string::npos)
                line = line.substr(0, at + 1) + home.string() + line.substr(end);
        }
        out += line + "\n";
    }
    return out;
}

// A sanitizer's options as the user's programs get them: with no folder for
// the reports, which the user may not write (a report then goes to the
// program's standard error and exit status, both of which the test reads),
// and a suppressions file read from a copy in dir, in the user's reach.
std::string SanitizerOptionsForUser(const std::string& variable, const std::string& value, const fs::path& dir)
{
    std::istringstream in(value);
    std::string kept, option;
    while (in >> option)
    {
        if (option.rfind("log_path=", 0) == 0)
            continue;
        if (option.rfind("suppressions=", 0) == 0)
        {
            const fs::path copy = dir / (variable + ".supp");
            fs::copy_file(option.substr(std::strlen("suppressions=")), copy, fs::copy_options::overwrite_existing);
            option = "suppressions=" + copy.string();
        }
        kept += (kept.empty() ? "" : " ") + option;
    }
    return variable + "=" + kept;
}

// A string property of the X server's root window ("" while there is none).
std::string RootProperty(Display* dpy, const char* name)
{
    const Atom atom = XInternAtom(dpy, name, False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), atom, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data)
    {
        if (format == 8)
            value.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return value;
}

// The processes running one of these executables.
std::vector<pid_t> ProcessesOf(const std::vector<fs::path>& executables)
{
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec))
    {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && std::find(executables.begin(), executables.end(), exe) != executables.end())
            pids.push_back(pid_t(std::stol(name)));
    }
    return pids;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += "\n  " + line;
    return all;
}

class RunDemoE2e : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!TrueRoot())
            GTEST_SKIP() << "only root can run the script as another user (the test command runs as root)";
        const passwd* user = getpwnam("nobody");
        ASSERT_TRUE(user) << "no account \"nobody\"";
        m_uid = user->pw_uid;
        m_gid = user->pw_gid;

        // Under /tmp, which every user may pass through (TMPDIR may not be).
        std::string pattern = "/tmp/run-demo-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern.data()));
        m_dir = pattern;
        // The programs of this tree where run-demo.sh looks for them in a
        // built tree, and the script, all in the user's reach (this tree
        // and the source may be in root's home).
        fs::create_directories(m_dir / "tree/app/shell");
        fs::create_directories(m_dir / "tree/tools/emulator");
        fs::create_directories(m_dir / "scripts");
        fs::create_directories(Home());
        fs::create_directories(m_dir / "runtime");
        fs::create_directories(m_dir / "tmp");
        fs::permissions(m_dir / "runtime", fs::perms::owner_all);
        fs::copy_file(ProgramPath("BVT_DEMO"), Demo());
        fs::copy_file(ProgramPath("BVT_EMU"), Emu());
        fs::copy_file(BVT_RUN_DEMO, Script());
        // The display's cookie, for the user to read.
        const char* xauth = std::getenv("XAUTHORITY");
        ASSERT_TRUE(xauth && *xauth) << "no XAUTHORITY: run through run-gui-test.sh";
        fs::copy_file(xauth, m_dir / "xauth");
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(m_dir))
            ASSERT_EQ(lchown(entry.path().c_str(), m_uid, m_gid), 0) << entry.path();
        ASSERT_EQ(lchown(m_dir.c_str(), m_uid, m_gid), 0);
        // Root's, read only to the user.
        std::ofstream(m_dir / "passwd") << PasswdWithHome("nobody", Home());

        // What the script needs of the system and cannot do without.
        CProcess probe(AsUser({"/usr/bin/unshare", "--net", "--map-root-user", "/bin/true"}));
        if (probe.Stop(0) != 0)
            GTEST_SKIP() << "a normal user may not make a user namespace here, and run-demo.sh refuses to start";
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ec);
    }

    fs::path Home() const { return m_dir / "home"; }
    fs::path Demo() const { return m_dir / "tree/app/shell/tolva-demo"; }
    fs::path Emu() const { return m_dir / "tree/tools/emulator/tolva-emu"; }
    fs::path Script() const { return m_dir / "scripts/run-demo.sh"; }

    // The command line that runs argv as the user, in an environment like a
    // desktop session's: the toolkit's folders under the home (none of the
    // XDG folder variables set), the user's runtime folder, the display.
    std::vector<std::string> AsUser(const std::vector<std::string>& argv) const
    {
        std::vector<std::string> line{"/usr/bin/setpriv",
                                      "--reuid=" + std::to_string(m_uid),
                                      "--regid=" + std::to_string(m_gid),
                                      "--init-groups",
                                      "--",
                                      "/usr/bin/env",
                                      "-u",
                                      "XDG_CONFIG_HOME",
                                      "-u",
                                      "XDG_DATA_HOME",
                                      "-u",
                                      "XDG_STATE_HOME",
                                      "-u",
                                      "XDG_CACHE_HOME"};
        line.insert(line.end(), argv.begin(), argv.end());
        return line;
    }
    std::vector<std::string> UserEnv() const
    {
        std::vector<std::string> env = GuiProgramEnv();
        for (const std::string variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        {
            const char* set = std::getenv(variable.c_str());
            std::string value = set ? set : "";
            for (const std::string& e : env)
                if (e.rfind(variable + "=", 0) == 0)
                    value = e.substr(variable.size() + 1);
            env.push_back(SanitizerOptionsForUser(variable, value, m_dir));
        }
        env.insert(env.end(), {"HOME=" + Home().string(), "XDG_RUNTIME_DIR=" + (m_dir / "runtime").string(),
                               "XAUTHORITY=" + (m_dir / "xauth").string(), "TMPDIR=" + (m_dir / "tmp").string()});
        return env;
    }

    fs::path m_dir;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

TEST_F(RunDemoE2e, NormalUserGetsTheProgramOnTheAccessibilityBus)
{
    // The user's session bus, as the desktop session gives one. The
    // accessibility bus is started from it on demand, as the user, and
    // published on the display (the AT_SPI_BUS property of its root window).
    std::vector<std::string> env = UserEnv();
    CProcess bus(AsUser({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}), env);
    const std::optional<std::string> address =
        bus.WaitForLine([](const std::string& l) { return l.rfind("unix:", 0) == 0; });
    ASSERT_TRUE(address) << "the user's session bus did not start:" << Joined(bus.Lines());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *address);
    env.push_back("BVT_DEMO_BUILD=" + (m_dir / "tree").string());

    std::vector<std::string> argv{
        "/usr/bin/unshare",         "--mount", "--", "/bin/sh", "-c", "mount --bind \"$0\" /etc/passwd && exec \"$@\"",
        (m_dir / "passwd").string()};
    for (const std::string& arg : AsUser({Script().string()}))
        argv.push_back(arg);
    CProcess run(argv, env);

    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_TRUE(dpy);
    std::string a11y;
    const bool published = WaitUntil(
        [&] {
            a11y = RootProperty(dpy, "AT_SPI_BUS");
            return !a11y.empty() || !run.Running();
        },
        kHangLimit);
    XCloseDisplay(dpy);
    ASSERT_TRUE(published && !a11y.empty())
        << "no accessibility bus came up for the user; run-demo.sh printed:" << Joined(run.Lines());
    // The test (root, which every accessibility bus admits) reads the
    // user's bus as a screen reader in the user's session would.
    setenv("AT_SPI_BUS_ADDRESS", a11y.c_str(), 1);
    CDesktop desktop;
    CNode window = desktop.WaitForWindow(kTitle);
    ASSERT_TRUE(window) << "tolva-demo is not on the user's accessibility bus; run-demo.sh printed:"
                        << Joined(run.Lines());

    // The emulated converter calls in from inside the namespace.
    CNode view = window.Find("tree table");
    ASSERT_TRUE(view);
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto rows = view.Rows();
            return !rows.empty() && !rows[0].empty() && rows[0][0] == "4321@25000";
        },
        kHangLimit))
        << ::testing::PrintToString(view.Rows());
    desktop.Screenshot(kTitle, "emulated-converter");

    // Closing the window ends it all: the script with the program's exit
    // status, and the emulator.
    ASSERT_TRUE(desktop.CloseWindow(kTitle));
    EXPECT_EQ(run.Stop(0), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ProcessesOf({Demo(), Emu()}).empty();
        },
        kHangLimit))
        << "left running: " << ::testing::PrintToString(ProcessesOf({Demo(), Emu()}));
    EXPECT_EQ(run.Lines(), kScriptLines) << "run-demo.sh printed:" << Joined(run.Lines());
}

}  // namespace
