#include "FakeUsbBed.h"

#include <asm/termbits.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>
#include <umockdev.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <vector>

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

// A sanitizer runtime that starts with a report path creates the path's
// directories before the preload library is ready, and calls into it: a
// crash. Started inside the reports directory with a bare file name, it has
// nothing to create and the reports still land where they belong.
void KeepReportsReachable()
{
    std::string dir;
    for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    {
        const char* value = std::getenv(var);
        if (value == nullptr)
            continue;
        std::string options(value);
        const size_t at = options.find("log_path=/");
        if (at == std::string::npos)
            continue;
        const size_t begin = at + 9;
        const size_t end = std::min(options.find_first_of(" :,", begin), options.size());
        const std::string path = options.substr(begin, end - begin);
        const size_t slash = path.rfind('/');
        const std::string pathDir = path.substr(0, slash == 0 ? 1 : slash);
        if (dir.empty())
        {
            if (chdir(pathDir.c_str()) != 0)
                continue;
            dir = pathDir;
        }
        if (pathDir != dir)
            continue;
        options.replace(begin, end - begin, path.substr(slash + 1));
        setenv(var, options.c_str(), 1);
    }
}

// Before main: run this binary again with umockdev's preload library, so that
// /sys, /dev and the udev netlink socket are the testbed's.
struct SUnderUmockdev
{
    SUnderUmockdev()
    {
        const char* current = std::getenv("LD_PRELOAD");
        if (current != nullptr && std::strstr(current, "umockdev-preload") != nullptr)
            return;
        std::string preload;
        // A dynamically linked sanitizer runtime must stay first in line.
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* data) {
                const char* name = info->dlpi_name;
                if (name != nullptr && (std::strstr(name, "/libasan.so") || std::strstr(name, "/libtsan.so")))
                {
                    auto* out = static_cast<std::string*>(data);
                    *out += name;
                    *out += ' ';
                }
                return 0;
            },
            &preload);
        preload += kPreload;
        if (current != nullptr && *current != '\0')
            preload = preload + ' ' + current;
        setenv("LD_PRELOAD", preload.c_str(), 1);

        KeepReportsReachable();

        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<char*> argv;
        for (size_t i = 0; i < cmdline.size(); i += std::strlen(&cmdline[i]) + 1)
            argv.push_back(const_cast<char*>(&cmdline[i]));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        std::perror("re-executing under umockdev");
        std::abort();
    }
} s_underUmockdev;

// How an ioctl takes its argument.
enum class EArg
{
    kNone,
    kValue,
    kPointer
};

bool DescribeIoctl(unsigned long request, EArg& kind, size_t& size)
{
    if (_IOC_TYPE(request) == 'T' && _IOC_SIZE(request) != 0 && _IOC_DIR(request) != _IOC_NONE)
    {
        kind = EArg::kPointer;  // TCGETS2, TCSETS2, TIOCGEXCL and the like carry their size
        size = _IOC_SIZE(request);
        return true;
    }
    switch (request)
    {
    case TCGETS:
    case TCSETS:
    case TCSETSW:
    case TCSETSF:
        kind = EArg::kPointer;
        size = sizeof(struct termios);
        return true;
    case TIOCOUTQ:
    case FIONREAD:
    case TIOCMGET:
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCGETD:
    case TIOCSETD:
        kind = EArg::kPointer;
        size = sizeof(int);
        return true;
    case TCSBRK:
    case TCSBRKP:
    case TCXONC:
    case TCFLSH:
        kind = EArg::kValue;
        size = 0;
        return true;
    case TIOCEXCL:
    case TIOCNXCL:
    case TIOCSBRK:
    case TIOCCBRK:
        kind = EArg::kNone;
        size = 0;
        return true;
    default: return false;
    }
}

// Opens a real pseudo terminal past the preload library, which would count it
// among the descriptors it watches (of which it keeps only a few dozen).
int RawOpen(const std::string& path)
{
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

// Where one node's ioctls go: the pseudo terminal the node leads to (its
// slave, opened on the first ioctl or when the node is made), and, for a node
// relayed to an emulated converter, the settings also go to the converter's
// pseudo terminal so that it sees the speed the host set.
//
// Its owners are the bed, the node's handler and each call of that handler:
// the last of them frees it. umockdev's worker thread calls the handler, and
// nothing the bed does waits for a call under way: the host gets its answer
// while the worker may still be on its way out of the handler, and umockdev
// keeps the handler for as long as a host has the node open, after the bed
// dropped the node. The shared count is also the one ordering between the
// worker's last use and the free that ThreadSanitizer can see: it sees
// neither GLib's counts nor the socket the answer travels on.
struct STarget
{
    std::mutex mutex;
    std::string link;  // the node in the testbed, a link to umockdev's pseudo terminal
    int fd = -1;
    int mirrorFd = -1;

    int Get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd < 0)
        {
            char buf[PATH_MAX] = {};
            const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
            if (n > 0)
                fd = RawOpen(buf);
        }
        return fd;
    }
    ~STarget()
    {
        if (fd >= 0)
            close(fd);
        if (mirrorFd >= 0)
            close(mirrorFd);
    }
};

bool IsTermiosSet(unsigned long request)
{
    return request == TCSETS || request == TCSETSW || request == TCSETSF || request == TCSETS2 || request == TCSETSW2 ||
           request == TCSETSF2;
}

// Copies bytes both ways between umockdev's pseudo terminal (its master) and
// an emulated converter's (its slave), so that the node umockdev made and
// announced is the converter's from its first moment.
class CRelay
{
public:
    CRelay(int master, int peer) : m_master(master), m_peer(peer), m_stop(eventfd(0, EFD_CLOEXEC))
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~CRelay()
    {
        const uint64_t one = 1;
        (void)!write(m_stop, &one, sizeof one);
        m_thread.join();
        close(m_stop);
        close(m_peer);
    }

private:
    static bool Pass(int from, int to)
    {
        char buf[4096];
        const ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0)
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        for (ssize_t done = 0; done < n;)
        {
            const ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w > 0)
            {
                done += w;
            }
            else if (w < 0 && errno != EAGAIN && errno != EINTR)
            {
                return true;  // the other side is gone: drop the bytes
            }
            else
            {
                pollfd p{to, POLLOUT, 0};
                poll(&p, 1, 100);
            }
        }
        return true;
    }

    void Run()
    {
        pollfd fds[3] = {{m_stop, POLLIN, 0}, {m_master, POLLIN, 0}, {m_peer, POLLIN, 0}};
        for (;;)
        {
            if (poll(fds, 3, -1) < 0 && errno != EINTR)
                return;
            if (fds[0].revents != 0)
                return;
            // A side that hangs up is no longer watched (it would wake us for ever).
            if (fds[1].revents != 0 && !Pass(m_master, m_peer))
                fds[1].fd = -1;
            if (fds[2].revents != 0 && !Pass(m_peer, m_master))
                fds[2].fd = -1;
        }
    }

    int m_master;
    int m_peer;
    int m_stop;
    std::thread m_thread;
};

// The handler's own hold on its node's target, given back when GLib lets the
// handler's connection go (once no call of it is under way).
using STargetHold = std::shared_ptr<STarget>;

void ReleaseTargetHold(gpointer hold, GClosure*)
{
    delete static_cast<STargetHold*>(hold);
}

gboolean PassIoctlThrough(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer hold)
{
    const std::shared_ptr<STarget> target = *static_cast<const STargetHold*>(hold);
    const int fd = target->Get();
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    EArg kind = EArg::kNone;
    size_t size = 0;
    long result = -1;
    int error = ENOTTY;
    if (DescribeIoctl(request, kind, size))
    {
        // The raw system call: the preload library wraps ioctl() itself.
        if (kind == EArg::kPointer)
        {
            GError* gerror = nullptr;
            UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(arg, 0, size, &gerror);
            if (resolved == nullptr)
            {
                g_clear_error(&gerror);
                error = EFAULT;
            }
            else
            {
                result = syscall(SYS_ioctl, fd, request, resolved->data);
                error = result < 0 ? errno : 0;
                const int mirror = target->mirrorFd;
                if (result == 0 && mirror >= 0 && IsTermiosSet(request))
                    syscall(SYS_ioctl, mirror, request, resolved->data);
            }
        }
        else
        {
            unsigned long value = 0;
            if (kind == EArg::kValue && arg->data_len >= static_cast<int>(sizeof value))
                std::memcpy(&value, arg->data, sizeof value);
            result = syscall(SYS_ioctl, fd, request, value);
            error = result < 0 ? errno : 0;
        }
    }
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

}  // namespace

// umockdev and GLib are not built with ThreadSanitizer: their worker thread's
// locking is invisible to it, and it reports their own internals as races.
// libudev too: the test thread (through umockdev) and the discovery thread
// each use a context of their own, and what it reports between them is the
// static seed that libudev's hash tables copy when they grow and that both
// threads refill with random bytes.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libudev.so\n"
           "race:libumockdev.so\n"
           "race:libumockdev-preload.so\n"
           "race:libglib-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libgio-2.0.so\n";
}

struct CFakeUsbBed::Impl
{
    struct SNode
    {
        std::string syspath;
        std::string parentSyspath;
        bool ownPty = true;
        UMockdevIoctlBase* handler = nullptr;
        gulong handlerId = 0;
        std::shared_ptr<STarget> target;  // where the ioctls go
        std::unique_ptr<CRelay> relay;    // to a given pseudo terminal
    };

    UMockdevTestbed* bed = nullptr;
    std::map<std::string, SNode> nodes;
    int nextBus = 1;
    int nextMinor = 0;

    // `parentDir` is where a tty without a USB parent sits (without "/sys");
    // empty for a USB one.
    std::string Add(const std::string& name, const char* vendor, const char* modelEnc, const std::string& parentDir,
                    const std::string& ptyPath)
    {
        if (nodes.count(name) != 0)
            throw std::logic_error("fake tty added twice: " + name);
        SNode node;
        std::string ttyPath;
        if (parentDir.empty())
        {
            const std::string bus = std::to_string(nextBus++) + "-1";
            // Properties go as a NULL-ended list; an absent one is simply left out.
            std::vector<const char*> props = {"DEVTYPE", "usb_device"};
            if (vendor != nullptr)
                props.insert(props.end(), {"ID_VENDOR", vendor});
            if (modelEnc != nullptr)
                props.insert(props.end(), {"ID_MODEL_ENC", modelEnc});
            props.resize(8, nullptr);
            gchar* parent = umockdev_testbed_add_device(bed, "usb", bus.c_str(), nullptr, "idVendor", "1a86",
                                                        "idProduct", "7523", nullptr, props[0], props[1], props[2],
                                                        props[3], props[4], props[5], props[6], props[7], nullptr);
            node.parentSyspath = parent;
            ttyPath = std::string(parent + 4) + "/" + bus + ":1.0/" + name + "/tty/" + name;  // without "/sys"
            g_free(parent);
        }
        else
        {
            ttyPath = parentDir + "/" + name;
        }
        const std::string description = "P: " + ttyPath + "\nN: " + name + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" +
                                        name + "\nA: dev=188:" + std::to_string(nextMinor++) + "\n";
        node.syspath = "/sys" + ttyPath;
        const std::string devnode = "/dev/" + name;
        gchar* root = umockdev_testbed_get_root_dir(bed);
        const std::string link = std::string(root) + devnode;
        g_free(root);

        // umockdev announces the device as soon as it exists: the handler
        // goes first, and the relay to a given pseudo terminal right after
        // (bytes that come before it wait in umockdev's pseudo terminal).
        node.target = std::make_shared<STarget>();
        node.target->link = link;
        node.ownPty = ptyPath.empty();
        if (!ptyPath.empty())
        {
            node.target->mirrorFd = RawOpen(ptyPath);
            if (node.target->mirrorFd < 0)
                throw std::runtime_error("cannot open " + ptyPath);
        }
        node.handler = umockdev_ioctl_base_new();
        node.handlerId =
            g_signal_connect_data(node.handler, "handle-ioctl", G_CALLBACK(PassIoctlThrough),
                                  new STargetHold(node.target), ReleaseTargetHold, static_cast<GConnectFlags>(0));
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(bed, devnode.c_str(), node.handler, &error))
        {
            g_clear_error(&error);
            g_object_unref(node.handler);
            throw std::runtime_error("cannot attach the ioctl handler to " + devnode);
        }
        if (!umockdev_testbed_add_from_string(bed, description.c_str(), &error))
        {
            const std::string text = error != nullptr ? error->message : "?";
            g_clear_error(&error);
            throw std::runtime_error("umockdev refused the tty: " + text);
        }
        // Our own hold on umockdev's slave keeps its master from hanging up
        // while no host has the node open.
        if (node.target->Get() < 0)
            throw std::runtime_error("umockdev made no pseudo terminal for " + devnode);
        if (!ptyPath.empty())
        {
            const int peer = RawOpen(ptyPath);
            if (peer < 0)
                throw std::runtime_error("cannot open " + ptyPath);
            node.relay = std::make_unique<CRelay>(umockdev_testbed_get_dev_fd(bed, devnode.c_str()), peer);
        }
        nodes.emplace(name, std::move(node));
        return devnode;
    }

    void Drop(const std::string& name, bool announce)
    {
        auto it = nodes.find(name);
        if (it == nodes.end())
            return;
        SNode& node = it->second;
        node.relay.reset();
        // A host that still has the node open gets umockdev's own answer from
        // now on (no such ioctl), as from a device that is gone; a call under
        // way keeps the target until it ends.
        g_signal_handler_disconnect(node.handler, node.handlerId);
        if (announce)
        {
            // The kernel announces a removal after the device has left the
            // class listing; umockdev needs the device's files to build the
            // notice, so only its class link goes first.
            gchar* sys = umockdev_testbed_get_sys_dir(bed);
            unlink((std::string(sys) + "/class/tty/" + name).c_str());
            g_free(sys);
            umockdev_testbed_uevent(bed, node.syspath.c_str(), "remove");
        }
        GError* error = nullptr;
        umockdev_testbed_detach_ioctl(bed, ("/dev/" + name).c_str(), &error);
        g_clear_error(&error);
        umockdev_testbed_remove_device(bed,
                                       node.parentSyspath.empty() ? node.syspath.c_str() : node.parentSyspath.c_str());
        g_object_unref(node.handler);
        nodes.erase(it);
    }
};

CFakeUsbBed::CFakeUsbBed() : m_impl(std::make_unique<Impl>())
{
    m_impl->bed = umockdev_testbed_new();
}

CFakeUsbBed::~CFakeUsbBed()
{
    while (!m_impl->nodes.empty())
        m_impl->Drop(m_impl->nodes.begin()->first, false);
    g_object_unref(m_impl->bed);
}

std::string CFakeUsbBed::AddUsbSerial(const std::string& name, const char* vendor, const char* modelEnc,
                                      const std::string& ptyPath)
{
    return m_impl->Add(name, vendor, modelEnc, {}, ptyPath);
}

std::string CFakeUsbBed::AddPlainTty(const std::string& name, const std::string& ptyPath)
{
    return m_impl->Add(name, nullptr, nullptr, "/devices/platform/serial8250/tty", ptyPath);
}

std::string CFakeUsbBed::AddVirtualTty(const std::string& name, const std::string& ptyPath)
{
    return m_impl->Add(name, nullptr, nullptr, "/devices/virtual/tty", ptyPath);
}

void CFakeUsbBed::Remove(const std::string& name)
{
    m_impl->Drop(name, true);
}

void CFakeUsbBed::RemoveSilently(const std::string& name)
{
    m_impl->Drop(name, false);
}

int CFakeUsbBed::MasterFd(const std::string& name)
{
    auto it = m_impl->nodes.find(name);
    if (it == m_impl->nodes.end() || !it->second.ownPty)
        return -1;
    return umockdev_testbed_get_dev_fd(m_impl->bed, ("/dev/" + name).c_str());
}

std::string CFakeUsbBed::SysPath(const std::string& name) const
{
    auto it = m_impl->nodes.find(name);
    return it == m_impl->nodes.end() ? std::string() : it->second.syspath;
}
