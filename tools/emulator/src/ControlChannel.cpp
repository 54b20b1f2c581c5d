/*
 * Serves line-based control commands on one background thread, from a caller's descriptor pair and
 * from clients of a Unix stream socket. Impl keeps one Peer per source: Loop polls a wake
 * descriptor, the listening socket and every peer, Accept adds socket peers, Read appends bytes
 * that TakeLines cuts into lines for the handler, and Reply writes or queues each answer. ReadFrom
 * and Listen change m_peers and m_listen without a lock, so they belong before Start. The
 * destructor stops the loop through the wake descriptor, joins it, gives queued replies up to a
 * second and removes the socket file.
 */
#include "emu/ControlChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Sys.h"

namespace emu {

using sys::UniqueFd;

namespace {

// One source of command lines and where its replies go.
struct Peer
{
    // For socket peers this closes the connection when Loop removes the Peer; in and out are then
    // the same descriptor, while ReadFrom's descriptors are never closed here.
    UniqueFd owned;  // a client connection; empty for the input descriptor
    int in = -1;
    int out = -1;
    bool socket = false;  // replies go out with send(), queued while the peer is slow
    // Bytes read but not yet ended by a newline.
    std::string input;
    bool discarding = false;  // inside a line that was too long
    bool ended = false;       // no more input
    // Reply bytes not yet sent; for a non-socket peer it is emptied after every reply, whether or
    // not the write finished.
    std::string output;
};

// Once a client's queue reaches this, Loop stops polling it for input and Read goes back to poll;
// one whole reply may still push the queue past it.
constexpr size_t kMaxPending = size_t{1} << 20;  // reply bytes queued for one client

// The path must leave room for its terminating NUL, so a path exactly sizeof sun_path long is
// refused.
sockaddr_un UnixAddress(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("control socket path empty or too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// A socket file nobody listens on any more.
bool IsStaleSocket(const sockaddr_un& addr)
{
    struct stat st
    {};
    // lstat does not follow a symlink, so only an existing socket file itself can count as stale.
    if (::lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Only a refused connection proves nobody listens; success or any other error keeps the file.
    return probe.Valid() && ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
           errno == ECONNREFUSED;
}

}  // namespace

struct ControlChannel::Impl
{
    Handler m_handler;
    std::function<void()> m_afterReply;
    UniqueFd m_wake = sys::MakeWakeFd();
    UniqueFd m_listen;
    std::string m_path;
    std::list<Peer> m_peers;
    std::atomic<bool> m_running{true};
    std::thread m_thread;

    // The socket file is created under umask 077; errno is saved across restoring the umask so
    // ThrowErrno reports bind's own error.
    void Bind(const std::string& path)
    {
        sockaddr_un addr = UnixAddress(path);
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.Valid())
            sys::ThrowErrno("control socket");
        // Only the owner may control the emulator.
        mode_t old = ::umask(077);
        int rc = ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        // A socket file left by an ended process is unlinked and bind tried once more; a live
        // listener keeps the EADDRINUSE.
        if (rc != 0 && errno == EADDRINUSE && IsStaleSocket(addr))
        {
            ::unlink(addr.sun_path);
            rc = ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        }
        int err = errno;
        ::umask(old);
        errno = err;
        if (rc != 0)
            sys::ThrowErrno(("control socket " + path).c_str());
        if (::listen(fd.Get(), 8) != 0)
            sys::ThrowErrno("listen on the control socket");
        m_listen = std::move(fd);
        m_path = path;
    }

    // The listening socket is non-blocking, so this takes every waiting connection and stops at
    // the first failure, usually EAGAIN.
    void Accept()
    {
        for (;;)
        {
            int fd = ::accept4(m_listen.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            Peer& p = m_peers.emplace_back();
            p.owned.Reset(fd);
            p.in = p.out = fd;
            p.socket = true;
        }
    }

    // Every reply is one line; afterReply runs after each, including the "line too long" error.
    void Reply(Peer& p, const std::string& text)
    {
        p.output += text;
        p.output += '\n';
        if (p.socket)
        {
            Send(p);
        }
        else
        {
            // Standard output: the reader is the one who sent the command.
            size_t done = 0;
            while (done < p.output.size())
            {
                ssize_t n = ::write(p.out, p.output.data() + done, p.output.size() - done);
                if (n < 0 && errno == EINTR)
                    continue;
                // On a write error or a zero-byte write the rest of the reply is dropped.
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            p.output.clear();
        }
        if (m_afterReply)
            m_afterReply();
    }

    // EAGAIN leaves the rest queued for POLLOUT; any other failure drops the queue and ends the
    // peer; MSG_NOSIGNAL stops a closed client from raising SIGPIPE.
    void Send(Peer& p)
    {
        while (!p.output.empty())
        {
            ssize_t n = ::send(p.out, p.output.data(), p.output.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n <= 0)
            {
                p.output.clear();
                p.ended = true;
                return;
            }
            p.output.erase(0, static_cast<size_t>(n));
        }
    }

    // Example: input "info 5\r\nlist\npar" gives two handler calls ("info 5", "list") and keeps
    // "par"; blank lines get no reply. After a too-long line, the first newline-ended piece is its
    // tail and is dropped unanswered.
    void TakeLines(Peer& p)
    {
        size_t start = 0;
        for (size_t nl; (nl = p.input.find('\n', start)) != std::string::npos; start = nl + 1)
        {
            std::string line = p.input.substr(start, nl - start);
            if (p.discarding)
            {
                p.discarding = false;
                continue;
            }
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos)
                continue;
            Reply(p, m_handler(line));
        }
        p.input.erase(0, start);
        if (p.input.size() > kMaxLine)
        {
            if (!p.discarding)
                Reply(p, "error line too long");
            p.discarding = true;
            p.input.clear();
        }
    }

    void Read(Peer& p)
    {
        char buf[4096];
        for (;;)
        {
            // Socket peers are non-blocking, so the loop runs until EAGAIN; a ReadFrom descriptor
            // may block, so it gets one read per poll wake-up.
            ssize_t n = ::read(p.in, buf, sizeof buf);
            if (n > 0)
            {
                p.input.append(buf, static_cast<size_t>(n));
                TakeLines(p);
                // A blocking descriptor, or replies piling up: back to poll.
                if (!p.socket || p.output.size() >= kMaxPending)
                    return;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // End of input or a read error; Loop removes the peer once nothing remains queued for
            // it.
            p.ended = true;
            return;
        }
    }

    void Loop()
    {
        std::vector<pollfd> fds;
        std::vector<Peer*> owners;
        while (m_running)
        {
            // Ended socket peers stay until their replies leave; a non-socket peer never keeps
            // output, so it goes at once.
            m_peers.remove_if([](const Peer& p) { return p.ended && (p.output.empty() || !p.socket); });
            fds.clear();
            owners.clear();
            // owners runs parallel to fds: nullptr marks the wake and listening entries, told
            // apart by descriptor below.
            fds.push_back({m_wake.Get(), POLLIN, 0});
            owners.push_back(nullptr);
            if (m_listen.Valid())
            {
                fds.push_back({m_listen.Get(), POLLIN, 0});
                owners.push_back(nullptr);
            }
            for (Peer& p : m_peers)
            {
                // A client that does not read its replies is not read either.
                const bool reading = !p.ended && p.output.size() < kMaxPending;
                short events = static_cast<short>((reading ? POLLIN : 0) | (p.output.empty() ? 0 : POLLOUT));
                fds.push_back({p.in, events, 0});
                owners.push_back(&p);
            }
            // A failed poll, such as one interrupted by a signal, simply rebuilds the set and
            // polls again.
            if (::poll(fds.data(), fds.size(), -1) <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); ++i)
            {
                const short ev = fds[i].revents;
                if (!ev)
                    continue;
                Peer* p = owners[i];
                if (!p)
                {
                    if (fds[i].fd == m_wake.Get())
                        sys::DrainWake(m_wake.Get());
                    else
                        Accept();
                    continue;
                }
                // Sending first can drop the queue below kMaxPending, so the Read that follows is
                // not cut short.
                if (ev & POLLOUT)
                    Send(*p);
                // Hang-up and error go through Read so that its read returns 0 or fails and marks
                // the peer ended.
                if (ev & (POLLIN | POLLHUP | POLLERR))
                    Read(*p);
            }
        }
    }

    // Replies still queued get a moment to leave before the connections close.
    void FlushAll()
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (Peer& p : m_peers)
        {
            // Each peer retries Send with 50 ms waits for writability, all peers sharing one
            // one-second deadline.
            while (p.socket && !p.output.empty() && std::chrono::steady_clock::now() < until)
            {
                Send(p);
                pollfd w{p.out, POLLOUT, 0};
                if (!p.output.empty())
                    ::poll(&w, 1, 50);
            }
        }
    }
};

ControlChannel::ControlChannel(Handler handler, std::function<void()> afterReply) : m_impl(std::make_unique<Impl>())
{
    m_impl->m_handler = std::move(handler);
    m_impl->m_afterReply = std::move(afterReply);
}

ControlChannel::~ControlChannel()
{
    // The wake signal breaks the loop's indefinite poll; the join comes before FlushAll because
    // until then the loop thread owns the peers.
    m_impl->m_running = false;
    sys::SignalWake(m_impl->m_wake.Get());
    if (m_impl->m_thread.joinable())
        m_impl->m_thread.join();
    m_impl->FlushAll();
    // m_path is set only when Bind succeeded, so a failed Listen removes nothing.
    if (!m_impl->m_path.empty())
        ::unlink(m_impl->m_path.c_str());
}

void ControlChannel::Listen(const std::string& path)
{
    m_impl->Bind(path);
}

// The descriptors are not owned or made non-blocking; each poll wake-up reads them once.
void ControlChannel::ReadFrom(int in, int out)
{
    Peer& p = m_impl->m_peers.emplace_back();
    p.in = in;
    p.out = out;
}

void ControlChannel::Start()
{
    m_impl->m_thread = std::thread([this] { m_impl->Loop(); });
}

}  // namespace emu
