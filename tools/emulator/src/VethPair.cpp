#include "emu/VethPair.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <fstream>
#include <vector>

extern char** environ;

namespace emu {

namespace {

// Runs `ip` with the arguments (no shell), its output discarded; true on exit 0.
bool Ip(std::vector<std::string> args)
{
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteSysctl(const std::string& path, const char* value)
{
    std::ofstream f(path);
    f << value;
    return static_cast<bool>(f);
}

}  // namespace

// Some systems do not let even root look at process 1's namespace, so the
// ancestors are asked in turn: any of them living in another network
// namespace proves that ours is a private one (made by unshare, say).
bool VethPair::InPrivateNetworkNamespace()
{
    struct stat own
    {};
    if (::stat("/proc/self/ns/net", &own) != 0)
        return false;
    pid_t pid = ::getppid();
    while (pid > 0)
    {
        struct stat other
        {};
        const std::string proc = "/proc/" + std::to_string(pid);
        if (::stat((proc + "/ns/net").c_str(), &other) == 0 &&
            (other.st_ino != own.st_ino || other.st_dev != own.st_dev))
            return true;
        if (pid == 1)
            break;
        // The parent's pid is the fourth field of /proc/<pid>/stat, after
        // the command name in parentheses.
        std::ifstream statFile(proc + "/stat");
        std::string text((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos)
            break;
        char state = 0;
        int parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2)
            break;
        pid = parent;
    }
    return false;
}

std::unique_ptr<VethPair> VethPair::Create(const End& a, const End& b, std::string* why)
{
    auto fail = [&](const char* reason) {
        if (why)
            *why = reason;
        return std::unique_ptr<VethPair>();
    };
    if (!InPrivateNetworkNamespace())
        return fail("not in a private network namespace");
    if (!Ip({"link", "add", a.name, "type", "veth", "peer", "name", b.name}))
        return fail("cannot create a veth pair (no right, or ip missing)");
    std::unique_ptr<VethPair> pair(new VethPair(a, b));
    for (const End* end : {&a, &b})
    {
        const std::string conf = "/proc/sys/net/ipv4/conf/" + end->name + "/";
        if (!Ip({"addr", "add", end->address + "/24", "dev", end->name}) || !WriteSysctl(conf + "accept_local", "1") ||
            !WriteSysctl(conf + "rp_filter", "0") || !Ip({"link", "set", end->name, "up"}))
            return fail("cannot configure the veth pair");
    }
    return pair;
}

VethPair::~VethPair()
{
    Ip({"link", "del", m_a.name});
}

}  // namespace emu
