/*
 * Runs a TCP listener on its own thread that reads a greeting from each new client, checks the
 * serial and access code against registered converters, answers with a status word and hands
 * accepted sockets to the matching Converter. Loop polls a wake fd, the listening socket and every
 * connection still waiting for a greeting. Read feeds the bytes to ParseGreeting, and Greeting
 * picks the reply. The converter table, the forced reply and the ServerLog are shared with callers
 * under one mutex, and every log change notifies the condition variable that WaitFor sleeps on.
 * Start must run before any connection is served, and destruction stops and joins the thread.
 */
#include "emu/ConverterServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "Sys.h"
#include "emu/Converter.h"

namespace emu {

using sys::UniqueFd;

// Returns -1 when the text cannot be a greeting, 0 when it is a valid prefix that needs more
// bytes, and 1 when it is complete; serial and accessCode are written only on 1. For example "CONN
// 1A 0000BEEF" gives serial 26 and code 0xBEEF, while "CONN 1A 0BEEF" returns 0 and waits for
// three more digits.
int ParseGreeting(const std::string& text, int& serial, uint32_t& accessCode)
{
    static const std::string kHead = "CONN ";
    // Comparing only the shared length lets a partial head such as "CO" pass as incomplete instead
    // of being rejected.
    size_t n = std::min(text.size(), kHead.size());
    if (text.compare(0, n, kHead, 0, n) != 0)
        return -1;
    if (text.size() <= kHead.size())
        return 0;
    size_t i = kHead.size();
    size_t digits = 0;
    uint64_t sn = 0;
    while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])))
    {
        sn = sn * 16 + static_cast<uint64_t>(std::stoi(text.substr(i, 1), nullptr, 16));
        // Checking after each digit keeps the serial within a positive int, so any value above
        // 0x7FFFFFFF rejects the greeting.
        if (sn > 0x7FFFFFFF)
            return -1;
        ++i;
        ++digits;
    }
    // Text that ends right after the serial digits is still incomplete, even when no digits have
    // arrived yet.
    if (i == text.size())
        return 0;
    if (digits == 0 || text[i] != ' ')
        return -1;
    ++i;
    size_t codeStart = i;
    while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])))
        ++i;
    if (i < text.size() || i - codeStart > 8)
        return -1;  // anything after the code is not a greeting
    // The access code must be exactly eight hex digits at the very end of the text; nothing else
    // terminates a greeting, so the eighth digit completes it.
    if (i - codeStart < 8)
        return 0;
    serial = static_cast<int>(sn);
    accessCode = static_cast<uint32_t>(std::stoul(text.substr(codeStart, 8), nullptr, 16));
    return 1;
}

// Shared by caller threads and the server thread: the log, the converter table and the forced
// reply are guarded by m_mutex, while m_pending is touched only from Loop on the server thread.
struct ConverterServer::Impl
{
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    ServerLog m_log;
    struct Entry
    {
        // Held, not owned: the converter must stay alive until RemoveConverter drops its entry.
        Converter* converter;
        uint32_t code;
    };
    std::map<int, Entry> m_converters;
    // When set, replaces every computed reply; an empty string sends nothing and leaves the
    // connection open.
    std::optional<std::string> m_forced;

    UniqueFd m_wake = sys::MakeWakeFd();
    UniqueFd m_listen;  // set before the thread starts
    uint16_t m_port = 0;
    std::atomic<bool> m_running{true};
    std::thread m_thread;

    struct Pending
    {
        UniqueFd fd;
        std::string peer;
        std::string text;
        bool answered = false;  // silent forced reply: keep it open, read nothing more
    };
    std::vector<Pending> m_pending;

    ~Impl()
    {
        // Clearing the flag and then signalling the wake fd makes the blocked poll return, so the
        // loop sees the flag and exits before any member is destroyed.
        m_running = false;
        sys::SignalWake(m_wake.Get());
        if (m_thread.joinable())
            m_thread.join();
    }

    template <typename F>
    void EditLog(F&& fn)
    {
        {
            std::lock_guard lock(m_mutex);
            fn(m_log);
        }
        // Notified after the lock is released, so WaitFor callers wake without contending for it.
        m_changed.notify_all();
    }

    void Accept()
    {
        for (;;)
        {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            // Non-blocking sockets let Read drain input until EAGAIN; this loop accepts until the
            // listener has no more pending clients.
            int fd = ::accept4(m_listen.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            m_pending.push_back(
                {UniqueFd(fd), sys::AddressText(peer) + ":" + std::to_string(ntohs(peer.sin_port)), {}});
            EditLog([](ServerLog& log) { ++log.connections; });
        }
    }

    void Reply(Pending& p, const std::string& text)
    {
        // An empty reply writes nothing but is still recorded in the log.
        if (!text.empty())
            ::send(p.fd.Get(), text.data(), text.size(), MSG_NOSIGNAL);
        EditLog([&](ServerLog& log) { log.replies.push_back(text); });
    }

    // Returns true when the connection is finished with (closed or handed over).
    bool Greeting(Pending& p, int serial, uint32_t code)
    {
        EditLog([&](ServerLog& log) { log.greetings.push_back(p.text); });
        Converter* converter = nullptr;
        std::optional<std::string> forced;
        {
            std::lock_guard lock(m_mutex);
            forced = m_forced;
            auto it = m_converters.find(serial);
            // The converter is chosen only when both the serial and the access code match; a wrong
            // code is treated like an unknown serial and gets "NONE".
            if (it != m_converters.end() && it->second.code == code)
                converter = it->second.converter;
        }
        std::string reply;
        if (forced)
            reply = *forced;
        else if (!converter)
            reply = "NONE";
        else
            reply = converter->HasTcpLink() ? "BUSY" : "OK";
        Reply(p, reply);
        if (reply.empty())
        {
            p.answered = true;
            return false;
        }
        // Only an OK for a registered converter transfers the socket, and Release gives the fd
        // away so erasing the Pending entry leaves it alone. A forced "OK" with no match is
        // answered but not handed over.
        if (reply == "OK" && converter)
        {
            converter->AttachConnection(p.fd.Release(), p.peer);
            EditLog([](ServerLog& log) { ++log.handedOver; });
        }
        return true;
    }

    // Returns true when the connection is finished with.
    bool Read(Pending& p)
    {
        char buf[256];
        for (;;)
        {
            ssize_t n = ::recv(p.fd.Get(), buf, sizeof buf, 0);
            if (n == 0)
                return true;
            if (n < 0)
                return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            // After a silent forced reply, later input is read and dropped so poll stops reporting
            // it, until the peer closes.
            if (p.answered)
                continue;
            p.text.append(buf, static_cast<size_t>(n));
            int serial = 0;
            uint32_t code = 0;
            int rc = ParseGreeting(p.text, serial, code);
            // Malformed text ends the connection without any reply.
            if (rc < 0)
                return true;
            if (rc > 0)
                return Greeting(p, serial, code);
        }
    }

    void Loop()
    {
        std::vector<pollfd> fds;
        while (m_running)
        {
            fds.clear();
            fds.push_back({m_wake.Get(), POLLIN, 0});
            fds.push_back({m_listen.Get(), POLLIN, 0});
            for (auto& p : m_pending)
                fds.push_back({p.fd.Get(), POLLIN, 0});
            // With no timeout, only the wake fd, a new client or pending input ends the wait.
            if (::poll(fds.data(), fds.size(), -1) <= 0)
                continue;
            if (fds[0].revents)
                sys::DrainWake(m_wake.Get());
            // Results are collected by index and erased from the back, so fds[i + 2] still matches
            // m_pending[i] while reading, and erasing does not shift entries not yet visited.
            std::vector<bool> done(m_pending.size(), false);
            for (size_t i = 0; i < m_pending.size(); ++i)
                if (fds[i + 2].revents)
                    done[i] = Read(m_pending[i]);
            for (size_t i = m_pending.size(); i-- > 0;)
                if (done[i])
                    m_pending.erase(m_pending.begin() + static_cast<long>(i));
            // Accepting after the erase appends new clients only once this round's indices are no
            // longer in use; they are polled from the next round on.
            if (fds[1].revents)
                Accept();
        }
    }
};

ConverterServer::ConverterServer() : m_impl(std::make_unique<Impl>()) {}

ConverterServer::~ConverterServer() = default;

uint16_t ConverterServer::Start(uint16_t port, const std::string& bindAddress)
{
    Impl& d = *m_impl;
    // A second Start returns the existing port and ignores the new arguments.
    if (d.m_thread.joinable())
        return d.m_port;
    sockaddr_in addr = sys::MakeAddress(bindAddress, port);
    sockaddr_in bound{};
    d.m_listen = sys::Listen(addr, bound);
    // The port is read from the address the listener was bound to, not from the requested one.
    d.m_port = ntohs(bound.sin_port);
    // Capturing d by reference holds because Impl stays at one heap address and its destructor
    // joins the thread before it is freed.
    d.m_thread = std::thread([&d] { d.Loop(); });
    return d.m_port;
}

uint16_t ConverterServer::Port() const
{
    return m_impl->m_port;
}

void ConverterServer::AddConverter(Converter& converter, int serial, uint32_t accessCode)
{
    std::lock_guard lock(m_impl->m_mutex);
    // Registering a serial again replaces its converter and its code.
    m_impl->m_converters[serial] = {&converter, accessCode};
}

void ConverterServer::RemoveConverter(int serial)
{
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_converters.erase(serial);
}

void ConverterServer::SetForcedReply(std::optional<std::string> reply)
{
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_forced = std::move(reply);
}

ServerLog ConverterServer::Log() const
{
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->m_log;
}

bool ConverterServer::WaitFor(const std::function<bool(const ServerLog&)>& pred,
                              std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->m_mutex);
    // The predicate is checked under the lock against the live log; the result is false if it
    // still fails when the timeout runs out.
    return m_impl->m_changed.wait_for(lock, timeout, [&] { return pred(m_impl->m_log); });
}

}  // namespace emu
