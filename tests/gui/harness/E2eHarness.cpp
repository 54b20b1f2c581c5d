#include "E2eHarness.h"

#include "ScreenshotPath.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

// Xlib's macros (None, Bool, Status...) come last, after every C++ header.
#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/record.h>
#include <X11/Xproto.h>
#include <cairo.h>

extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Frees what AT-SPI hands back and turns a missing value into "".
// The error is passed by its address and read here, after the call that set
// it: as a plain argument it could be read before that call ran (the order in
// which arguments are worked out is unspecified), and its error leaked.
std::string Take(gchar* text, GError** error)
{
    if (error && *error)
    {
        g_error_free(*error);
        *error = nullptr;
    }
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// The windows looked at belong to other programs and may be destroyed at any
// moment, between listing them and reading them: a request on one that has
// gone fails, and the call reports the failure. Xlib's own handler would end
// the test for it.
int OnXError(Display* dpy, XErrorEvent* error)
{
    if (error->error_code != BadWindow && error->error_code != BadDrawable && error->error_code != BadMatch)
    {
        char text[256] = {};
        XGetErrorText(dpy, error->error_code, text, sizeof text);
        std::fprintf(stderr, "e2e harness: X error %s (request %d)\n", text, int(error->request_code));
    }
    return 0;
}

Display* XDisplay()
{
    static Display* s_display = [] {
        XSetErrorHandler(&OnXError);
        return XOpenDisplay(nullptr);
    }();
    if (!s_display)
        throw std::runtime_error("cannot open the X display; run through run-gui-test.sh");
    return s_display;
}

std::string WindowTitle(Display* dpy, Window w)
{
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(dpy, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data)
    {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name)
    {
        title = name;
        XFree(name);
    }
    return title;
}

// Runs a helper program to its end; true when it exited with 0.
bool RunTool(const std::vector<std::string>& argv)
{
    CProcess p(argv);
    int rc = p.Stop(0, kHangLimit);
    if (rc != 0)
    {
        std::string out;
        for (auto& l : p.Lines())
            out += l + "\n";
        ADD_FAILURE() << argv[0] << " failed (" << rc << "): " << out;
    }
    return rc == 0;
}

// The first character of text that no key of the X server's keyboard map
// gives ("" when all are there). A character's keysym is its Latin-1 code or
// its Unicode keysym, as the test keyboard names them; xdotool finds a key
// by the character it gives, in any group.
std::string NotOnKeyboard(const std::string& text)
{
    Display* dpy = XDisplay();
    gunichar* chars = g_utf8_to_ucs4(text.c_str(), -1, nullptr, nullptr, nullptr);
    if (!chars)
        return text;
    std::string missing;
    for (gunichar* c = chars; *c && missing.empty(); ++c)
    {
        const bool latin1 = (*c >= 0x20 && *c < 0x7F) || (*c >= 0xA0 && *c < 0x100);
        KeySym sym = latin1 ? KeySym(*c) : KeySym(0x01000000 | *c);
        if (*c == '\n' || *c == '\t')
            sym = *c == '\n' ? XK_Return : XK_Tab;
        if (XKeysymToKeycode(dpy, sym) == 0)
        {
            char utf8[8] = {};
            g_unichar_to_utf8(*c, utf8);
            missing = utf8;
        }
    }
    g_free(chars);
    return missing;
}

void VisitTree(const CNode& node, const std::function<bool(const CNode&)>& visit, bool& stop)
{
    for (const CNode& child : node.Children())
    {
        if (stop)
            return;
        if (visit(child))
        {
            stop = true;
            return;
        }
        VisitTree(child, visit, stop);
    }
}

}  // namespace

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    for (;;)
    {
        const auto asked = Clock::now();
        if (cond())
            return true;
        const auto answered = Clock::now();
        if (answered >= until)
            return false;
        while (g_main_context_iteration(nullptr, FALSE))
        {}
        // A question over the accessibility bus costs the program as much as
        // it costs the test (several times more in the sanitizer build):
        // pausing twice as long as the last one took leaves the program most
        // of the time for the work waited for. Never past the limit.
        Clock::duration pause = std::clamp<Clock::duration>(2 * (answered - asked), 10ms, 250ms);
        pause = std::min<Clock::duration>(pause, until - Clock::now());
        if (pause > Clock::duration::zero())
            std::this_thread::sleep_for(pause);
    }
}

// ---- CProcess

std::vector<std::string> ToolkitCriticals(const std::vector<std::string>& lines)
{
    std::vector<std::string> criticals;
    for (const std::string& line : lines)
        if (line.find("Gtk-CRITICAL") != std::string::npos)
            criticals.push_back(line);
    return criticals;
}

CProcess::CProcess(std::vector<std::string> argv, std::vector<std::string> env) : m_program(argv.at(0))
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e)
    {
        std::string s = *e;
        vars[s.substr(0, s.find('='))] = s;
    }
    for (auto& e : env)
        vars[e.substr(0, e.find('='))] = e;
    std::vector<std::string> envStrings;
    for (auto& [k, v] : vars)
        envStrings.push_back(v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envStrings)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0)
    {
        setpgid(0, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close(fds[1]);
    m_reader = std::thread([this, fd = fds[0]] { ReadOutput(fd); });
}

CProcess::~CProcess()
{
    if (Running() && Stop(SIGTERM, 5s) < 0)
    {
        kill(-m_pid, SIGKILL);
        kill(m_pid, SIGKILL);
        Reap(true);
    }
    // What the program left behind in its group goes with it.
    kill(-m_pid, SIGKILL);
    if (m_reader.joinable())
        m_reader.join();
    for (const std::string& line : ToolkitCriticals(m_lines))
        ADD_FAILURE() << m_program << " printed a toolkit critical warning: " << line;
}

void CProcess::ReadOutput(int fd)
{
    std::string partial;
    char buf[4096];
    for (;;)
    {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        partial.append(buf, size_t(n));
        size_t nl;
        std::lock_guard<std::mutex> lock(m_mutex);
        while ((nl = partial.find('\n')) != std::string::npos)
        {
            m_lines.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        m_cond.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!partial.empty())
        m_lines.push_back(partial);
    m_eof = true;
    m_cond.notify_all();
}

int CProcess::Reap(bool block)
{
    if (m_status >= 0)
        return m_status;
    int st = 0;
    pid_t r = waitpid(m_pid, &st, block ? 0 : WNOHANG);
    if (r == m_pid)
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return m_status;
}

bool CProcess::Running()
{
    return Reap(false) < 0;
}

std::optional<std::string> CProcess::WaitForLine(const std::function<bool(const std::string&)>& pred,
                                                 std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    size_t seen = 0;
    auto until = Clock::now() + limit;
    for (;;)
    {
        for (; seen < m_lines.size(); ++seen)
            if (pred(m_lines[seen]))
                return m_lines[seen];
        if (m_eof || m_cond.wait_until(lock, until) == std::cv_status::timeout)
        {
            for (; seen < m_lines.size(); ++seen)
                if (pred(m_lines[seen]))
                    return m_lines[seen];
            return std::nullopt;
        }
    }
}

std::vector<std::string> CProcess::Lines()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::optional<std::chrono::nanoseconds> CProcess::MainThreadBusy() const
{
    // The scheduler's own account of the thread: nanoseconds run, waited on
    // a run queue, and the number of its turns.
    const std::string path = "/proc/" + std::to_string(m_pid) + "/task/" + std::to_string(m_pid) + "/schedstat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return std::nullopt;
    unsigned long long run = 0, queued = 0;
    const bool read = std::fscanf(file, "%llu %llu", &run, &queued) == 2;
    std::fclose(file);
    if (!read)
        return std::nullopt;
    return std::chrono::nanoseconds(run + queued);
}

int CProcess::Stop(int sig, std::chrono::milliseconds limit)
{
    if (sig != 0 && Running())
        kill(m_pid, sig);
    auto until = Clock::now() + limit;
    while (Running())
    {
        if (Clock::now() >= until)
            return -1;
        std::this_thread::sleep_for(5ms);
    }
    // The output is complete once the pipe is closed.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait_until(lock, Clock::now() + 2s, [this] { return m_eof; });
    return m_status;
}

// ---- CEmulator

CEmulator::CEmulator(const std::vector<std::string>& options)
    : m_process([&] {
          std::vector<std::string> argv{ProgramPath("BVT_EMU")};
          argv.insert(argv.end(), options.begin(), options.end());
          return argv;
      }())
{
    if (!m_process.WaitForLine([](const std::string& l) { return l == "ready"; }, kHangLimit))
    {
        std::string out;
        for (auto& l : m_process.Lines())
            out += l + "\n";
        throw std::runtime_error("tolva-emu did not get ready:\n" + out);
    }
    for (const std::string& l : m_process.Lines())
    {
        if (l.rfind("tcp ", 0) == 0)
            m_tcp = l.substr(4);
        else if (l.rfind("pty ", 0) == 0)
            m_pty = l.substr(4);
        else if (l.rfind("control ", 0) == 0)
            m_control = l.substr(8);
    }
}

std::string CEmulator::Control(const std::string& command) const
{
    sockaddr_un address{};
    if (m_control.empty() || m_control.size() >= sizeof address.sun_path)
        return {};
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, m_control.c_str(), m_control.size() + 1);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    {
        const std::string line = command + "\n";
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
        {
            char c = 0;
            while (read(fd, &c, 1) == 1 && c != '\n')
                reply += c;
        }
    }
    close(fd);
    return reply;
}

std::vector<std::string> CEmulator::StopAndReport()
{
    size_t before = m_process.Lines().size();
    m_process.Stop(SIGINT, kHangLimit);
    auto lines = m_process.Lines();
    return {lines.begin() + long(std::min(before, lines.size())), lines.end()};
}

// ---- CNode

CNode::CNode(AtspiAccessible* acc) : m_acc(acc) {}
CNode::CNode(const CNode& other) : m_acc(other.m_acc)
{
    if (m_acc)
        g_object_ref(m_acc);
}
CNode& CNode::operator=(const CNode& other)
{
    if (other.m_acc)
        g_object_ref(other.m_acc);
    if (m_acc)
        g_object_unref(m_acc);
    m_acc = other.m_acc;
    return *this;
}
CNode::~CNode()
{
    if (m_acc)
        g_object_unref(m_acc);
}

std::string CNode::Name() const
{
    GError* e = nullptr;
    return m_acc ? Take(atspi_accessible_get_name(m_acc, &e), &e) : "";
}

std::string CNode::Role() const
{
    GError* e = nullptr;
    return m_acc ? Take(atspi_accessible_get_role_name(m_acc, &e), &e) : "";
}

std::string CNode::Description() const
{
    GError* e = nullptr;
    return m_acc ? Take(atspi_accessible_get_description(m_acc, &e), &e) : "";
}

namespace {

constexpr const char kRootPath[] = "/org/a11y/atspi/accessible/root";
constexpr const char kRegistry[] = "org.a11y.atspi.Registry";

// The root of an application (the desktop is the registry's root).
bool IsAppRoot(AtspiAccessible* acc)
{
    const AtspiObject* obj = ATSPI_OBJECT(acc);
    return obj->app && obj->app->bus_name && std::strcmp(obj->path, kRootPath) == 0 &&
           std::strcmp(obj->app->bus_name, kRegistry) != 0;
}

// The windows of an application, read in one call. Its root is never asked
// for the count and then for each index: GTK 4.8 answers an index past its
// shown windows with the last window it has, shown or not, and one that was
// never shown makes it crash while it builds the answer. A window that goes
// off the screen between the two questions is enough for that, and programs
// keep windows they have not shown yet. GetChildren lists the shown windows
// as they are at one moment.
std::vector<CNode> AppWindows(AtspiAccessible* root)
{
    std::vector<CNode> out;
    AtspiApplication* app = ATSPI_OBJECT(root)->app;
    DBusConnection* bus = atspi_get_a11y_bus();
    if (!app || !app->bus_name || !bus)
        return out;
    DBusMessage* call =
        dbus_message_new_method_call(app->bus_name, kRootPath, "org.a11y.atspi.Accessible", "GetChildren");
    if (!call)
        return out;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, 10000, &error);
    dbus_message_unref(call);
    if (!reply)
    {
        dbus_error_free(&error);
        return out;
    }
    DBusMessageIter args, array;
    if (dbus_message_iter_init(reply, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY)
    {
        dbus_message_iter_recurse(&args, &array);
        for (; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&array))
        {
            DBusMessageIter ref;
            const char* name = nullptr;
            const char* path = nullptr;
            dbus_message_iter_recurse(&array, &ref);
            if (dbus_message_iter_get_arg_type(&ref) != DBUS_TYPE_STRING)
                continue;
            dbus_message_iter_get_basic(&ref, &name);
            dbus_message_iter_next(&ref);
            if (dbus_message_iter_get_arg_type(&ref) != DBUS_TYPE_OBJECT_PATH)
                continue;
            dbus_message_iter_get_basic(&ref, &path);
            // Every window of a GTK program is on the program's own connection.
            if (std::strcmp(name, app->bus_name) == 0)
                out.emplace_back(_atspi_accessible_new(app, path));
        }
    }
    dbus_message_unref(reply);
    return out;
}

}  // namespace

std::vector<CNode> CNode::Children() const
{
    std::vector<CNode> out;
    if (!m_acc)
        return out;
    if (IsAppRoot(m_acc))
        return AppWindows(m_acc);
    GError* e = nullptr;
    int n = atspi_accessible_get_child_count(m_acc, &e);
    if (e)
    {
        g_error_free(e);
        return out;
    }
    for (int i = 0; i < n; ++i)
    {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(m_acc, i, &e);
        if (e)
        {
            g_error_free(e);
            e = nullptr;
        }
        if (child)
            out.emplace_back(child);
    }
    return out;
}

CNode CNode::Parent() const
{
    GError* e = nullptr;
    AtspiAccessible* p = m_acc ? atspi_accessible_get_parent(m_acc, &e) : nullptr;
    if (e)
        g_error_free(e);
    return CNode(p);
}

std::string CNode::Text() const
{
    AtspiText* text = m_acc ? atspi_accessible_get_text_iface(m_acc) : nullptr;
    if (!text)
        return Name();
    GError* e = nullptr;
    // The end must be the real count: GTK 4.8 gives nothing for -1.
    int count = atspi_text_get_character_count(text, &e);
    std::string out;
    if (!e)
        out = Take(atspi_text_get_text(text, 0, count, &e), &e);
    else
        g_error_free(e);
    g_object_unref(text);
    // A label's text is its name; its text interface may come up empty.
    return out.empty() && Role() == "label" ? Name() : out;
}

bool CNode::Has(AtspiStateType state) const
{
    if (!m_acc)
        return false;
    AtspiStateSet* set = atspi_accessible_get_state_set(m_acc);
    bool has = set && atspi_state_set_contains(set, state);
    if (set)
        g_object_unref(set);
    return has;
}

double CNode::Value() const
{
    AtspiValue* value = m_acc ? atspi_accessible_get_value_iface(m_acc) : nullptr;
    if (!value)
        return 0;
    GError* e = nullptr;
    double current = atspi_value_get_current_value(value, &e);
    if (e)
    {
        g_error_free(e);
        current = 0;
    }
    g_object_unref(value);
    return current;
}

std::vector<std::string> CNode::Texts() const
{
    std::vector<std::string> out;
    bool stop = false;
    VisitTree(
        *this,
        [&](const CNode& n) {
            if (n.Role() == "label")
                out.push_back(n.Name());
            return false;
        },
        stop);
    return out;
}

CNode CNode::Find(const std::function<bool(const CNode&)>& pred) const
{
    CNode found;
    bool stop = false;
    VisitTree(
        *this,
        [&](const CNode& n) {
            if (!pred(n))
                return false;
            found = n;
            return true;
        },
        stop);
    return found;
}

CNode CNode::Find(const std::string& role, const std::string& name) const
{
    return Find(
        [&](const CNode& n) { return (role.empty() || n.Role() == role) && (name.empty() || n.Name() == name); });
}

std::vector<CNode> CNode::FindAll(const std::string& role, const std::string& name) const
{
    std::vector<CNode> out;
    bool stop = false;
    VisitTree(
        *this,
        [&](const CNode& n) {
            if ((role.empty() || n.Role() == role) && (name.empty() || n.Name() == name))
                out.push_back(n);
            return false;
        },
        stop);
    return out;
}

CNode CNode::WaitFor(const std::string& role, const std::string& name, std::chrono::milliseconds limit) const
{
    CNode found;
    WaitUntil([&] { return bool(found = Find(role, name)); }, limit);
    return found;
}

bool CNode::DoAction(const std::string& action) const
{
    AtspiAction* a = m_acc ? atspi_accessible_get_action_iface(m_acc) : nullptr;
    if (!a)
        return false;
    GError* e = nullptr;
    bool done = false;
    int n = atspi_action_get_n_actions(a, &e);
    for (int i = 0; !e && i < n && !done; ++i)
        if (Take(atspi_action_get_action_name(a, i, &e), nullptr) == action)
            done = atspi_action_do_action(a, i, &e);
    if (e)
        g_error_free(e);
    g_object_unref(a);
    return done;
}

bool CNode::SelectChild(int index) const
{
    AtspiSelection* s = m_acc ? atspi_accessible_get_selection_iface(m_acc) : nullptr;
    if (!s)
        return false;
    GError* e = nullptr;
    bool ok = atspi_selection_select_child(s, index, &e);
    if (e)
    {
        g_error_free(e);
        ok = false;
    }
    g_object_unref(s);
    return ok;
}

std::vector<std::vector<std::string>> CNode::Rows() const
{
    std::vector<std::vector<std::string>> out;
    // The rows are the children of the view's list (the header row sits
    // beside it, outside the list).
    CNode list = Role() == "list" ? *this : Find("list");
    std::vector<std::pair<int, std::vector<std::string>>> rows;
    for (const CNode& row : list.Children())
    {
        int x, y, w, h;
        if (!row.Extents(x, y, w, h))
            y = int(rows.size());
        rows.emplace_back(y, row.Texts());
    }
    std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& r : rows)
        out.push_back(std::move(r.second));
    return out;
}

bool CNode::Extents(int& x, int& y, int& width, int& height) const
{
    AtspiComponent* c = m_acc ? atspi_accessible_get_component_iface(m_acc) : nullptr;
    if (!c)
        return false;
    GError* e = nullptr;
    AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_WINDOW, &e);
    g_object_unref(c);
    if (e || !r)
    {
        if (e)
            g_error_free(e);
        g_free(r);
        return false;
    }
    x = r->x, y = r->y, width = r->width, height = r->height;
    g_free(r);
    return true;
}

// ---- The X server's record of mapped windows

namespace {

// Every toplevel the programs map on the X server, by the title they gave it,
// taken from their requests as the server carries them out (the RECORD
// extension), with the server's clock at each; and the pointer button
// releases it carries out (the ends of clicks). A window that is up for a
// moment only, as a progress window whose work ends at once, is in it as
// well; asking for the window list could miss it.
class CMapLog
{
public:
    struct SMap
    {
        std::string title;
        std::uint32_t time;
    };

    static CMapLog& Get()
    {
        static CMapLog s_log;
        return s_log;
    }

    // The windows mapped so far, in order.
    const std::vector<SMap>& Maps()
    {
        XRecordProcessReplies(m_data);
        return m_maps;
    }
    // The server's clock at each button release so far, in order.
    const std::vector<std::uint32_t>& Releases()
    {
        XRecordProcessReplies(m_data);
        return m_releases;
    }

private:
    CMapLog()
    {
        m_control = XOpenDisplay(nullptr);
        m_data = XOpenDisplay(nullptr);
        int major = 0, minor = 0;
        if (!m_control || !m_data || !XRecordQueryVersion(m_control, &major, &minor))
            throw std::runtime_error("the X server has no RECORD extension");
        m_netName = XInternAtom(m_control, "_NET_WM_NAME", False);
        XRecordRange* ranges[3] = {XRecordAllocRange(), XRecordAllocRange(), XRecordAllocRange()};
        ranges[0]->core_requests = {X_MapWindow, X_MapWindow};
        ranges[1]->core_requests = {X_ChangeProperty, X_ChangeProperty};
        ranges[2]->device_events = {ButtonRelease, ButtonRelease};
        XRecordClientSpec clients = XRecordAllClients;
        m_context =
            XRecordCreateContext(m_control, XRecordFromServerTime | XRecordFromClientTime, &clients, 1, ranges, 3);
        for (XRecordRange* range : ranges)
            XFree(range);
        // The control connection must carry the context to the server before
        // the data connection asks for it.
        XSync(m_control, False);
        if (!m_context || !XRecordEnableContextAsync(m_data, m_context, &CMapLog::OnData, XPointer(this)))
            throw std::runtime_error("the X server's requests cannot be recorded");
    }

    static void OnData(XPointer self, XRecordInterceptData* data)
    {
        auto* log = static_cast<CMapLog*>(static_cast<void*>(self));
        const size_t size = size_t(data->data_len) * 4;
        if (data->category == XRecordFromClient && !data->client_swapped)
            log->Request(data->data, size, static_cast<std::uint32_t>(data->server_time));
        else if (data->category == XRecordFromServer && size >= 1 && (data->data[0] & 0x7F) == ButtonRelease)
            log->m_releases.push_back(static_cast<std::uint32_t>(data->server_time));
        XRecordFreeData(data);
    }

    void Request(const unsigned char* bytes, size_t size, std::uint32_t time)
    {
        if (size >= sizeof(xResourceReq) && bytes[0] == X_MapWindow)
        {
            xResourceReq req;
            std::memcpy(&req, bytes, sizeof req);
            if (auto it = m_names.find(req.id); it != m_names.end())
                m_maps.push_back({it->second, time});
        }
        else if (size >= sizeof(xChangePropertyReq) && bytes[0] == X_ChangeProperty)
        {
            xChangePropertyReq req;
            std::memcpy(&req, bytes, sizeof req);
            const size_t length = size_t(req.nUnits) * (req.format / 8);
            // The title in UTF-8 (_NET_WM_NAME) wins over the old one.
            if ((req.property == m_netName || (req.property == XA_WM_NAME && !m_net.count(req.window))) &&
                length <= size - sizeof req)
            {
                m_names[req.window].assign(reinterpret_cast<const char*>(bytes + sizeof req), length);
                if (req.property == m_netName)
                    m_net.insert(req.window);
            }
        }
    }

    Display* m_control = nullptr;
    Display* m_data = nullptr;
    XRecordContext m_context = 0;
    Atom m_netName = None;
    std::map<unsigned long, std::string> m_names;
    std::set<unsigned long> m_net;
    std::vector<SMap> m_maps;
    std::vector<std::uint32_t> m_releases;
};

}  // namespace

// ---- CDesktop

CDesktop::CDesktop()
{
    static bool s_init = [] {
        if (atspi_init() < 0)
            return false;
        // A question to a program is given up after 0.8 s by default. A
        // sanitizer build on a loaded machine can take longer to answer; a
        // question that fails for that reads as a missing widget or a
        // refused click.
        atspi_set_timeout(10000, 15000);
        return true;
    }();
    if (!s_init)
        throw std::runtime_error("cannot reach the accessibility bus");
    XDisplay();
    CMapLog::Get();
}

size_t CDesktop::MapCount()
{
    return CMapLog::Get().Maps().size();
}

namespace {

// The first map of a window with this title after the first `since` maps.
const CMapLog::SMap* FindMap(const std::string& title, size_t since)
{
    const std::vector<CMapLog::SMap>& maps = CMapLog::Get().Maps();
    auto it = std::find_if(maps.begin() + long(std::min(since, maps.size())), maps.end(),
                           [&](const CMapLog::SMap& m) { return m.title == title; });
    return it == maps.end() ? nullptr : &*it;
}

}  // namespace

bool CDesktop::WaitForMapped(const std::string& title, size_t since, std::chrono::milliseconds limit)
{
    return WaitUntil([&] { return FindMap(title, since) != nullptr; }, limit);
}

std::optional<std::uint32_t> CDesktop::MapTime(const std::string& title, size_t since)
{
    const CMapLog::SMap* map = FindMap(title, since);
    return map ? std::optional<std::uint32_t>(map->time) : std::nullopt;
}

size_t CDesktop::ClickCount()
{
    return CMapLog::Get().Releases().size();
}

std::optional<std::uint32_t> CDesktop::ClickTime(size_t index)
{
    const std::vector<std::uint32_t>& releases = CMapLog::Get().Releases();
    return index < releases.size() ? std::optional<std::uint32_t>(releases[index]) : std::nullopt;
}

std::vector<CNode> CDesktop::Windows()
{
    std::vector<CNode> out;
    CNode desktop(atspi_get_desktop(0));
    for (const CNode& app : desktop.Children())
    {
        // Nothing cached: every read asks the program, so a wait sees changes
        // without a running main loop here.
        atspi_accessible_set_cache_mask(app.Get(), ATSPI_CACHE_NONE);
        for (const CNode& w : app.Children())
            out.push_back(w);
    }
    return out;
}

CNode CDesktop::WaitForWindow(const std::string& title, std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    CNode found;
    WaitUntil(
        [&] {
            for (const CNode& w : Windows())
                if (w.Name() == title && w.Has(ATSPI_STATE_VISIBLE))
                    return bool(found = w);
            return false;
        },
        limit);
    // The program tells it is shown before the X server has mapped it, and
    // what a test does next (a click, a screenshot) acts on the screen.
    if (found && !WaitUntil([&] { return OnScreen(title); },
                            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())))
        found = CNode();
    return found;
}

bool CDesktop::WaitForWindowGone(const std::string& title, std::chrono::milliseconds limit)
{
    return WaitUntil(
        [&] {
            if (OnScreen(title))
                return false;
            for (const CNode& w : Windows())
                if (w.Name() == title && w.Has(ATSPI_STATE_VISIBLE))
                    return false;
            return true;
        },
        limit);
}

bool CDesktop::OnScreen(const std::string& title)
{
    unsigned long xid = 0;
    int x = 0, y = 0, width = 0, height = 0;
    return WindowGeometry(title, xid, x, y, width, height);
}

bool CDesktop::WindowGeometry(const std::string& title, unsigned long& xid, int& x, int& y, int& width, int& height)
{
    Display* dpy = XDisplay();
    Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
    unsigned n = 0;
    bool found = false;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &n))
        return false;
    for (unsigned i = n; i-- > 0 && !found;)
    {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable)
            continue;
        if (WindowTitle(dpy, children[i]) != title)
            continue;
        Window dummy;
        XTranslateCoordinates(dpy, children[i], root, 0, 0, &x, &y, &dummy);
        xid = children[i], width = a.width, height = a.height;
        found = true;
    }
    if (children)
        XFree(children);
    return found;
}

bool CDesktop::Click(const std::string& title, const CNode& node, int button, int count)
{
    unsigned long xid;
    int wx, wy, ww, wh, x, y, w, h;
    if (!WindowGeometry(title, xid, wx, wy, ww, wh))
    {
        ADD_FAILURE() << "no window \"" << title << "\" on the screen";
        return false;
    }
    if (!node.Extents(x, y, w, h) || w <= 0 || h <= 0)
    {
        ADD_FAILURE() << "\"" << node.Name() << "\" has no place on the screen";
        return false;
    }
    // Every click before this one is in the server's record (each waited for
    // its own), so this one's releases are the next ones.
    const size_t released = CMapLog::Get().Releases().size();
    if (!RunTool({"/usr/bin/xdotool", "mousemove", std::to_string(wx + x + w / 2), std::to_string(wy + y + h / 2),
                  "click", "--repeat", std::to_string(count), std::to_string(button)}))
        return false;
    // Its record may still be on its way: ClickCount() counts it once this
    // returns.
    if (WaitUntil([&] { return CMapLog::Get().Releases().size() >= released + size_t(count); }, kHangLimit))
        return true;
    ADD_FAILURE() << "the X server's record has no release of the click";
    return false;
}

bool CDesktop::TypeInto(const std::string& title, const CNode& node, const std::string& text)
{
    // Only characters on the test keyboard (run-gui-test.sh): xdotool would
    // type any other through a key it maps for it, and the program may read
    // that key before it has seen the new map and lose the character.
    const std::string missing = NotOnKeyboard(text);
    if (!missing.empty())
    {
        ADD_FAILURE() << "\"" << missing << "\" is not on the test keyboard (tests/gui/test-keyboard.xkb)";
        return false;
    }
    if (!Click(title, node))
        return false;
    if (!WaitUntil([&] { return node.Has(ATSPI_STATE_FOCUSED); }, kHangLimit))
    {
        ADD_FAILURE() << "\"" << node.Name() << "\" did not take the keyboard";
        return false;
    }
    if (!Key("ctrl+a") || !RunTool({"/usr/bin/xdotool", "type", "--delay", "5", "--", text}))
        return false;
    if (WaitUntil([&] { return node.Text() == text; }, kHangLimit))
        return true;
    ADD_FAILURE() << "typed \"" << text << "\", the field shows \"" << node.Text() << "\"";
    return false;
}

bool CDesktop::Key(const std::string& keys)
{
    return RunTool({"/usr/bin/xdotool", "key", "--", keys});
}

bool CDesktop::Focus(const std::string& title)
{
    unsigned long xid;
    int x, y, w, h;
    if (!WindowGeometry(title, xid, x, y, w, h))
    {
        ADD_FAILURE() << "no window \"" << title << "\" on the screen";
        return false;
    }
    return RunTool({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(xid)});
}

std::string CDesktop::Screenshot(const std::string& title, const std::string& state)
{
    Display* dpy = XDisplay();
    XSync(dpy, False);
    unsigned long xid;
    int x, y, w, h;
    if (!WindowGeometry(title, xid, x, y, w, h))
    {
        ADD_FAILURE() << "screenshot \"" << state << "\": no window \"" << title << "\"";
        return {};
    }
    // Popups (menus, popovers) are windows of their own; take them in when
    // they are shown.
    Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
    unsigned n = 0;
    int x2 = x + w, y2 = y + h;
    if (XQueryTree(dpy, root, &root, &parent, &children, &n))
    {
        for (unsigned i = 0; i < n; ++i)
        {
            XWindowAttributes a;
            if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable && a.override_redirect)
            {
                x = std::min(x, a.x), y = std::min(y, a.y);
                x2 = std::max(x2, a.x + a.width), y2 = std::max(y2, a.y + a.height);
            }
        }
        XFree(children);
    }
    x = std::max(x, 0), y = std::max(y, 0);
    x2 = std::min(x2, DisplayWidth(dpy, DefaultScreen(dpy)));
    y2 = std::min(y2, DisplayHeight(dpy, DefaultScreen(dpy)));
    XImage* img = XGetImage(dpy, root, x, y, unsigned(x2 - x), unsigned(y2 - y), AllPlanes, ZPixmap);
    if (!img)
    {
        ADD_FAILURE() << "screenshot \"" << state << "\": the screen cannot be read";
        return {};
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img->width, img->height);
    unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int row = 0; row < img->height; ++row)
    {
        auto* out = reinterpret_cast<uint32_t*>(data + row * stride);
        for (int col = 0; col < img->width; ++col)
            out[col] = uint32_t(XGetPixel(img, col, row)) & 0xFFFFFF;
    }
    cairo_surface_mark_dirty(surface);
    XDestroyImage(img);
    std::string path = guitest::ScreenshotPath(state);
    if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS)
    {
        ADD_FAILURE() << "cannot write " << path;
        path.clear();
    }
    cairo_surface_destroy(surface);
    return path;
}

bool CDesktop::CloseWindow(const std::string& title)
{
    unsigned long xid;
    int x, y, w, h;
    if (!WindowGeometry(title, xid, x, y, w, h))
        return false;
    // What a window manager sends for the title bar's close button.
    Display* dpy = XDisplay();
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = xid;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, xid, False, NoEventMask, &ev);
    XFlush(dpy);
    return true;
}

std::string ProgramPath(const char* variable)
{
    const char* path = std::getenv(variable);
    if (!path || !*path)
    {
        ADD_FAILURE() << variable << " is not set: register the test with bvt_add_gui_test";
        return {};
    }
    return path;
}

std::vector<std::string> GuiProgramEnv()
{
    std::vector<std::string> env{"GTK_A11Y=atspi"};
    // In the sanitizer build: allocation stacks unwound without frame
    // pointers for the leak check of the program, so that lsan-toolkit.supp
    // can name the toolkit's own leaks (GLib and GTK are built without
    // them). How many frames
    // is the test's own setting (tests/CMakeLists.txt): ten for the toolkit's
    // entries, all of them for the file chooser's.
    if (const char* lsan = std::getenv("LSAN_OPTIONS"); lsan && *lsan)
        env.push_back(std::string("LSAN_OPTIONS=") + lsan + " fast_unwind_on_malloc=0");
    return env;
}

}  // namespace e2e
