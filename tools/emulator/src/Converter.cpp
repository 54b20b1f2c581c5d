/*
 * Emulates a serial-to-network converter that sits between a host and a controller line. The host
 * reaches it through a pseudo-terminal, an accepted or outgoing Telnet-framed TCP connection, or a
 * UDP responder that answers probes. One thread running _Loop owns every link and waits in ppoll;
 * the public Converter methods hand closures to that thread through Run and block for the result,
 * while the request log and fault settings are shared under m_mutex. Host bytes flow from ReadLink
 * through Receive (optionally paced) to Input, which separates the converter's own requests from
 * line data and passes the rest to the ControllerLine. Replies come back through Deliver, which
 * may apply a configured fault, and are queued as timed segments that Flush writes at line speed.
 * Links are only marked dead where they fail and are closed later by ReapLinks.
 */
#include "emu/Converter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "Sys.h"
#include "emu/BoundedLog.h"
#include "emu/IdentText.h"
#include "emu/Telnet.h"

namespace emu {

using Clock = std::chrono::steady_clock;
using sys::UniqueFd;

namespace {

// The largest time point stands for "no deadline"; while the loop's deadline stays at kNever,
// ppoll gets no timeout.
constexpr auto kNever = Clock::time_point::max();

// One piece of output: written in a write of its own, not before `at`.
struct Segment
{
    // Earliest time the first byte may be written; Queue keeps a link's segments sorted by it.
    Clock::time_point at;
    std::vector<uint8_t> bytes;
    // Bytes of `bytes` already copied to the link's wire buffer; with pacing, Flush may take one
    // segment over several passes.
    size_t sent = 0;
    bool encoded = false;                           // already Telnet-framed (a command of ours): no doubling, no pacing
    bool hangUpAfter = false;                       // close the link once this is out
    bool line = false;                              // a reply of the line (not the converter's own)
    std::function<void(Clock::time_point)> onSent;  // called as its first byte goes out
};

// Pty links carry raw bytes; Tcp links are Telnet-coded, so ReadLink decodes their input and Flush
// escapes their data.
enum class LinkKind
{
    Pty,
    Tcp
};

// One byte link to the host with its input state and its output queue.
struct Link
{
    LinkKind kind;
    UniqueFd fd;
    bool outgoing = false;    // the converter's own connection in client mode
    bool connecting = false;  // outgoing connect in progress
    bool dead = false;        // to be closed at the next safe point
    std::string peer;         // "a.b.c.d:port"
    std::string peerAddress;  // "a.b.c.d"
    // Keeps Telnet decoding state across reads of a Tcp link; LinkUp resets it.
    TelnetDecoder telnet;
    // Last speed the host set through a Telnet command; LineByteTime uses it for Tcp links, and 0
    // turns pacing off.
    uint32_t telnetBaud = 0;
    // Set from the config when the link comes up, and dropped to Normal by a speed-switch request.
    CvtMode mode = CvtMode::Normal;

    // Bytes that began one of the converter's own requests at a frame boundary.
    std::vector<uint8_t> held;
    // Time the first held byte arrived; the loop passes held bytes on to the line once holdTimeout
    // has passed since then.
    Clock::time_point heldSince{};
    // True when the next byte may begin one of the converter's own requests; Boundary updates it
    // for each byte passed to the line.
    bool atBoundary = true;
    // In the Normal format, true between a 0xFA byte and the next 0xF5 byte.
    bool inNormalFrame = false;

    std::vector<Segment> segments;  // ordered by `at`
    std::vector<uint8_t> wire;      // encoded bytes the descriptor has not taken yet
    // Bytes of `wire` already written; the buffer is cleared only once all of it is out.
    size_t wireOff = 0;
    // Taken from the last finished segment, so the link hangs up once the wire buffer is empty.
    bool hangUpAfterWire = false;
    Clock::time_point drainingSince = kNever;  // pty hang-up waits for the host to read
    Clock::time_point nextByteAt{};            // pacing: when the next byte starts on the wire
    bool replyOnWire = false;                  // the wire holds the end of a reply
    Clock::time_point replyEndAt = kNever;     // the last reply's end was written, no host bytes since

    // Host bytes read but, with pacing, still on their way: each piece is
    // taken in once its last byte would have arrived at the line speed.
    struct Arrival
    {
        // Time the piece's last byte would have reached the converter.
        Clock::time_point at;
        std::vector<uint8_t> bytes;
    };
    std::deque<Arrival> arriving;
    Clock::time_point inLineFreeAt{};  // when the line from the host is free again

    // Takes ownership of `f`; CurrentFormat builds one with -1 only as a probe for FormatFor.
    explicit Link(LinkKind k, int f) : kind(k), fd(f) {}
    // True while encoded bytes wait for the descriptor; the loop then also polls for POLLOUT.
    bool WirePending() const { return wireOff < wire.size(); }
};

// True when `whole` begins with `prefix`, and an empty prefix always matches. Input passes a known
// request as `whole` and the held bytes plus the new byte as `prefix`.
bool StartsWith(const std::vector<uint8_t>& whole, const std::vector<uint8_t>& prefix)
{
    return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// Appends to a byte log, dropping its oldest bytes beyond kLogBytesKept.
void AppendBounded(std::vector<uint8_t>& log, const uint8_t* data, size_t size)
{
    log.insert(log.end(), data, data + size);
    KeepRecent(log, kLogBytesKept);
}

}  // namespace

// Holds all converter state; the fields in the first group are shared with callers under m_mutex,
// the rest are touched only on the thread that runs _Loop.
struct Converter::Impl
{
    // --- shared with callers, under m_mutex.
    mutable std::mutex m_mutex;
    // Notified after each log edit, so WaitFor re-checks its predicate.
    mutable std::condition_variable m_logChanged;
    RequestLog m_log;
    // Closures posted by Run; _Loop swaps them out under the lock and runs them with m_safePoint
    // set.
    std::vector<std::function<void()>> m_tasks;
    // Fault settings, with m_faultSkip matching replies left to pass untouched and m_faultCount
    // faulted replies left; a negative count never runs out, since TakeFault only decrements a
    // positive one.
    Fault m_fault;
    int m_faultSkip = 0;
    int m_faultCount = 0;

    // Descriptor the loop polls, so Run and the destructor can interrupt ppoll.
    UniqueFd m_wake;
    std::atomic<bool> m_running{true};
    // Lets Run tell whether it is already on the loop thread.
    std::thread::id m_threadId;
    std::thread m_thread;

    // --- owned by the converter's thread.
    ConverterConfig m_config;
    // Each use copies the pointer first, so a line replaced during a call stays alive until that
    // call returns.
    std::shared_ptr<ControllerLine> m_line;
    // When set, Input sends all bytes from the point it sees one to this handler instead of the
    // line.
    RawHandler m_raw;
    // False until the line has been told a format; SyncFormat then sends one even if it matches
    // m_format.
    bool m_formatSent = false;
    bool m_safePoint = false;  // running queued tasks: links may be closed at once
    // When set, unsent line replies of a closed link move to m_carried for the next link.
    bool m_lineOutlivesLinks = false;
    std::vector<Segment> m_carried;  // line replies of a closed link, for the next one
    FrameFormat m_format = FrameFormat::Normal;
    CvtMode m_currentMode = CvtMode::Normal;

    std::unique_ptr<Link> m_pty;
    // The converter's own open slave; HangUp asks its input queue length with FIONREAD, and
    // ReapLinks closes it when the pty link ends.
    UniqueFd m_ptySlave;
    std::string m_ptyPath;
    std::string m_ptyLink;  // a symbolic link to m_ptyPath that goes with it

    UniqueFd m_listen;
    // Address actually bound, kept so SetRefuseConnections can listen on the same port again.
    sockaddr_in m_listenAddr{};
    // Nonzero once a server was started; it stays set while connections are refused, so
    // StartTcpServer returns it without binding again.
    uint16_t m_listenPort = 0;
    bool m_refuse = false;

    std::unique_ptr<Link> m_tcp;
    std::unique_ptr<Link> m_pendingConnect;  // client mode, connect in progress
    bool m_clientOn = false;
    sockaddr_in m_clientAddr{};
    // A negative delay stops automatic reconnects: ScheduleReconnect then leaves the retry time at
    // kNever.
    std::chrono::milliseconds m_clientDelay{1000};
    // When the next connect attempt is due; kNever while connected, connecting, or with reconnects
    // off.
    Clock::time_point m_clientRetryAt = kNever;

    UniqueFd m_udp;
    // A UDP reply waiting for its send time, addressed to the probe's sender.
    struct Datagram
    {
        Clock::time_point at;
        sockaddr_in to;
        std::vector<uint8_t> bytes;
    };
    std::vector<Datagram> m_datagrams;

    // Starts the loop thread only after the wake descriptor exists, since _Loop polls it from the
    // start.
    explicit Impl(ConverterConfig config) : m_config(std::move(config))
    {
        m_currentMode = m_config.mode;
        m_wake = sys::MakeWakeFd();
        m_thread = std::thread([this] { _Loop(); });
        m_threadId = m_thread.get_id();
    }

    // Stops the loop and joins it; _Loop closes the links and removes the pty symlink before
    // returning.
    ~Impl()
    {
        // Set before the wake, so the loop sees it right after running any queued tasks.
        m_running = false;
        sys::SignalWake(m_wake.Get());
        m_thread.join();
    }

    // Runs `fn` on the converter's thread and waits for it; inline when
    // called there (from the line or a raw handler).
    template <typename F>
    auto Run(F&& fn) -> decltype(fn())
    {
        // On the loop thread the work runs inline, since queuing it and waiting would block the
        // very thread that must run it.
        if (std::this_thread::get_id() == m_threadId)
            return fn();
        using R = decltype(fn());
        // The packaged task sits in a shared_ptr because std::function needs a copyable closure;
        // an exception thrown by `fn` is stored and rethrown to the caller by the future.
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto result = task->get_future();
        {
            std::lock_guard lock(m_mutex);
            m_tasks.emplace_back([task] { (*task)(); });
        }
        sys::SignalWake(m_wake.Get());
        return result.get();
    }

    // Edits the log under the lock, then wakes WaitFor callers after releasing it.
    template <typename F>
    void EditLog(F&& fn)
    {
        {
            std::lock_guard lock(m_mutex);
            fn(m_log);
        }
        m_logChanged.notify_all();
    }

    void Count(RequestKind kind, unsigned n = 1)
    {
        // `counts` is indexed by the RequestKind's numeric value.
        EditLog([&](RequestLog& log) { log.counts[static_cast<size_t>(kind)] += n; });
    }

    // Records the host's speed; baudHistory gains an entry only when the speed differs from the
    // last one, so repeated reports of one speed add a single entry.
    void NoteSpeed(uint32_t baud, bool twoStop)
    {
        EditLog([&](RequestLog& log) {
            if (log.baud != baud)
                log.baudHistory.push_back(baud);
            log.baud = baud;
            log.twoStopBits = twoStop;
        });
    }

    // --- framing and mode.

    FrameFormat FormatFor(const Link& link) const
    {
        if (m_config.model == kModelPelso || m_config.model == kModelPelso115)
            return FrameFormat::Pelso;
        return link.mode == CvtMode::Advanced ? FrameFormat::Advanced : FrameFormat::Normal;
    }

    // Makes the link's mode current and tells the line its format only when it changed, unless
    // forced; LinkUp and a newly set line force it so a reset line starts with a known format.
    void SyncFormat(const Link& link, bool force)
    {
        m_currentMode = link.mode;
        FrameFormat format = FormatFor(link);
        if (!force && m_formatSent && format == m_format)
            return;
        m_format = format;
        m_formatSent = true;
        if (auto line = m_line)
            line->SetFormat(format);
    }

    // Prefers a live TCP link over the pty; replies and bytes that callers send to the host go to
    // the link chosen here.
    Link* LatestLink()
    {
        if (m_tcp && !m_tcp->dead)
            return m_tcp.get();
        if (m_pty && !m_pty->dead)
            return m_pty.get();
        return nullptr;
    }

    // Changes the configuration on the converter's thread. Mode and model
    // changes reach the links and the line at once (a mode change also ends
    // a "r\r" switch).
    template <typename F>
    void EditConfig(F&& edit, bool modeSet = false)
    {
        Run([&] {
            edit(m_config);
            if (modeSet)
                ModeChanged();
        });
    }

    // Overwrites each link's mode with the configured one, which also ends a Normal mode entered
    // through a speed switch, then resends the format only if it changed.
    void ModeChanged()
    {
        if (m_pty)
            m_pty->mode = m_config.mode;
        if (m_tcp)
            m_tcp->mode = m_config.mode;
        m_currentMode = m_config.mode;
        if (Link* link = LatestLink())
            SyncFormat(*link, false);
    }

    // --- link lifecycle.

    void LinkUp(Link& link)
    {
        // Each new link starts in the configured mode with no partial Telnet command, held request
        // or open frame, and the line is reset so no earlier exchange carries over.
        link.mode = m_config.mode;
        link.telnet.Reset();
        link.held.clear();
        link.atBoundary = true;
        link.inNormalFrame = false;
        if (auto line = m_line)
            line->Reset();
        SyncFormat(link, true);
        // What the line answered while no link was up is lost.
        const Clock::time_point now = Clock::now();
        // Carried replies whose time has already passed are dropped; those still due go out on the
        // new link at their original times.
        for (Segment& s : std::exchange(m_carried, {}))
            if (s.at >= now)
                Queue(link, std::move(s));
        // Only TCP links count as connections and record their peer.
        if (link.kind == LinkKind::Tcp)
        {
            Count(RequestKind::Connection);
            EditLog([&](RequestLog& log) { log.peers.push_back(link.peer); });
        }
    }

    void CloseLink(std::unique_ptr<Link>& link)
    {
        if (!link)
            return;
        // Read before the reset: a link still connecting never came up, so it counts no
        // disconnection.
        bool up = !link->connecting;
        // Unsent remainders of line replies move to m_carried with their sent bytes cut off, e.g.
        // a 10-byte reply with 4 sent carries 6 bytes; encoded Telnet commands are left behind.
        if (m_lineOutlivesLinks)
            for (Segment& s : link->segments)
                if (s.line && !s.encoded)
                {
                    s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(s.sent));
                    s.sent = 0;
                    m_carried.push_back(std::move(s));
                }
        link.reset();
        // The line is reset so a half-done exchange with the closed link does not continue with
        // the next one.
        if (auto line = m_line)
            line->Reset();
        if (up)
            Count(RequestKind::Disconnection);
    }

    // Closes links marked dead. A dead outgoing link or a failed connect schedules a retry; a dead
    // pty also drops the slave, its path and its symlink, so StartPty makes a new one.
    void ReapLinks()
    {
        if (m_tcp && m_tcp->dead)
        {
            bool client = m_tcp->outgoing;
            CloseLink(m_tcp);
            if (client)
                ScheduleReconnect();
        }
        if (m_pendingConnect && m_pendingConnect->dead)
        {
            m_pendingConnect.reset();
            ScheduleReconnect();
        }
        if (m_pty && m_pty->dead)
        {
            CloseLink(m_pty);
            m_ptySlave.Reset();
            m_ptyPath.clear();
            RemovePtyLink();
        }
    }

    void RemovePtyLink()
    {
        if (m_ptyLink.empty())
            return;
        ::unlink(m_ptyLink.c_str());
        m_ptyLink.clear();
    }

    // Closes dead links now unless we are inside a call into the line.
    void Reap()
    {
        // Outside a safe point the link stays marked, and the loop's own ReapLinks closes it on
        // its next pass.
        if (m_safePoint)
            ReapLinks();
    }

    // Does nothing once StopTcpClient has cleared m_clientOn, so a link lost after that is not
    // reopened.
    void ScheduleReconnect()
    {
        if (m_clientOn && m_clientDelay.count() >= 0)
            m_clientRetryAt = Clock::now() + m_clientDelay;
    }

    void AdoptTcp(std::unique_ptr<Link> link)
    {
        // A replaced client link is not reconnected: the new link serves.
        if (m_tcp)
            CloseLink(m_tcp);
        m_tcp = std::move(link);
        LinkUp(*m_tcp);
    }

    // Starts a nonblocking connect to m_clientAddr. An immediate success adopts the link,
    // EINPROGRESS parks it in m_pendingConnect for the loop to poll for POLLOUT, and any other
    // failure schedules a retry.
    void StartConnect()
    {
        // Cleared first, so with reconnects off a failed attempt is not repeated on every pass of
        // the loop.
        m_clientRetryAt = kNever;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
        {
            ScheduleReconnect();
            return;
        }
        auto link = std::make_unique<Link>(LinkKind::Tcp, fd);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        link->peerAddress = sys::AddressText(m_clientAddr);
        link->peer = link->peerAddress + ":" + std::to_string(ntohs(m_clientAddr.sin_port));
        link->outgoing = true;
        int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&m_clientAddr), sizeof m_clientAddr);
        if (rc == 0)
        {
            AdoptTcp(std::move(link));
        }
        else if (errno == EINPROGRESS)
        {
            link->connecting = true;
            m_pendingConnect = std::move(link);
        }
        else
        {
            ScheduleReconnect();
        }
    }

    // Called once the pending socket is writable; SO_ERROR tells whether the connect succeeded. A
    // failed one is only marked dead, so ReapLinks discards it and schedules the retry.
    void FinishConnect()
    {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(m_pendingConnect->fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        {
            m_pendingConnect->dead = true;
            return;
        }
        m_pendingConnect->connecting = false;
        AdoptTcp(std::move(m_pendingConnect));
    }

    // Accepts waiting connections until accept4 fails, as it does with EAGAIN on the nonblocking
    // listener; each one replaces the current TCP link, so after a burst only the last stays.
    void Accept()
    {
        for (;;)
        {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int fd = ::accept4(m_listen.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto link = std::make_unique<Link>(LinkKind::Tcp, fd);
            link->peerAddress = sys::AddressText(peer);
            link->peer = link->peerAddress + ":" + std::to_string(ntohs(peer.sin_port));
            AdoptTcp(std::move(link));
        }
    }

    // --- input.

    void ReadLink(Link& link)
    {
        uint8_t buf[4096];
        for (;;)
        {
            ssize_t n = ::read(link.fd.Get(), buf, sizeof buf);
            if (n > 0)
            {
                // The pty's speed is read again on every read, since the host can change its
                // terminal settings at any time; a Tcp link learns its speed from Telnet commands
                // instead.
                if (link.kind == LinkKind::Pty)
                {
                    uint32_t baud = 0;
                    bool twoStop = false;
                    if (sys::ReadLineSpeed(link.fd.Get(), baud, twoStop))
                        NoteSpeed(baud, twoStop);
                    Receive(link, buf, static_cast<size_t>(n));
                }
                else
                {
                    TelnetDecoder::Result r;
                    // Decoding splits Telnet commands from data; each speed command is counted,
                    // kept for pacing and, with ackBaud set, answered by an already-encoded
                    // acknowledgment queued for now.
                    link.telnet.Decode(buf, static_cast<size_t>(n), r);
                    if (r.otherCommands)
                        Count(RequestKind::TelnetOther, r.otherCommands);
                    for (uint32_t baud : r.bauds)
                    {
                        Count(RequestKind::TelnetBaud);
                        link.telnetBaud = baud;
                        NoteSpeed(baud, false);
                        if (m_config.ackBaud)
                        {
                            Segment ack{Clock::now(), EncodeBaudCommand(kSetBaudrateAck, baud)};
                            ack.encoded = true;
                            Queue(link, std::move(ack));
                        }
                    }
                    if (!r.data.empty())
                        Receive(link, r.data.data(), r.data.size());
                }
                // Handling the bytes may have marked the link dead, for instance through a line
                // callback; nothing more is read from it.
                if (link.dead)
                    return;
                // A short read of the pty took all it had; another read
                // would find nothing, and a tty read that finds nothing first
                // waits for the kernel's work queue to finish handing over
                // input, which delays the pacing of what was just read.
                if (link.kind == LinkKind::Pty && static_cast<size_t>(n) < sizeof buf)
                    return;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // End of stream or an error. A pty master reads EIO only while no
            // slave is open, which our own slave descriptor prevents.
            if (link.kind == LinkKind::Tcp)
                link.dead = true;
            return;
        }
    }

    // Lists the requests the converter answers itself: kTilde always, the identification request
    // only for models with line text, and the speed switch only in Advanced mode. OwnRequest tells
    // them apart by address.
    std::vector<const std::vector<uint8_t>*> OwnRequests(const Link& link) const
    {
        std::vector<const std::vector<uint8_t>*> own{&kTilde};
        if (!ModelLineText(m_config.model).empty())
            own.push_back(&kIdentRequest);
        if (link.mode == CvtMode::Advanced)
            own.push_back(&kSpeedSwitch);
        return own;
    }

    // Updates atBoundary from one byte passed to the line, by the link's format: in Normal it is
    // true outside a frame opened by 0xFA and closed by 0xF5, in Pelso only right after 0xC0, in
    // Advanced only right after CR or LF.
    void Boundary(Link& link, uint8_t b)
    {
        switch (FormatFor(link))
        {
        case FrameFormat::Normal:
            if (b == 0xFA)
                link.inNormalFrame = true;
            else if (b == 0xF5)
                link.inNormalFrame = false;
            link.atBoundary = !link.inNormalFrame;
            break;
        case FrameFormat::Pelso: link.atBoundary = b == 0xC0; break;
        case FrameFormat::Advanced: link.atBoundary = b == '\r' || b == '\n'; break;
        }
    }

    // Passes one batch of host bytes to the line and delivers each reply it returns; the log
    // counts one LineData per batch, even with no line set.
    void ToLine(Link& link, const std::vector<uint8_t>& bytes)
    {
        if (bytes.empty())
            return;
        // The log is written after the line has had the bytes, so a test that
        // waits for the log sees the line's state too.
        if (auto line = m_line)
        {
            // The line is told the current format before each batch, in case a speed switch
            // changed it.
            SyncFormat(link, false);
            std::vector<LineReply> replies = line->OnHostBytes(bytes.data(), bytes.size());
            for (LineReply& reply : replies)
                Deliver(link, std::move(reply), FaultTarget::Line);
        }
        EditLog([&](RequestLog& log) {
            ++log.counts[static_cast<size_t>(RequestKind::LineData)];
            AppendBounded(log.lineBytes, bytes.data(), bytes.size());
        });
    }

    // Answers one of the converter's own requests: an identification gets a reply built from the
    // config and mode, subject to Identification faults; a speed switch drops the link to Normal
    // mode; a tilde is only counted.
    void OwnRequest(Link& link, const std::vector<uint8_t>& request)
    {
        if (&request == &kIdentRequest)
        {
            Count(RequestKind::Identification);
            Deliver(link, {BuildIdentReply(m_config, link.mode)}, FaultTarget::Identification);
        }
        else if (&request == &kSpeedSwitch)
        {
            Count(RequestKind::SpeedSwitch);
            link.mode = CvtMode::Normal;
            SyncFormat(link, false);
        }
        else
        {
            Count(RequestKind::Tilde);
        }
    }

    // Host bytes as read from a link. Unpaced they are taken in at once;
    // paced, they queue until their last byte would have arrived.
    void Receive(Link& link, const uint8_t* data, size_t size)
    {
        // Zero while no speed is known; the bytes are then taken in at once unless earlier pieces
        // still wait.
        const std::chrono::nanoseconds byteTime = LineByteTime(link);
        const auto n = static_cast<long>(size);
        const Clock::time_point now = Clock::now();
        EditLog([&](RequestLog& log) {
            log.bytesIn += size;
            // wireIn adds the time the bytes would have taken on the line: at 9600 bit/s with one
            // stop bit a byte takes 1041666 ns, so 3 bytes add about 3.1 ms.
            log.wireIn += byteTime * n;
            // A host gap is measured only from the end of a reply the host has not answered yet;
            // clearing replyEndAt below keeps the next read from counting again.
            if (link.replyEndAt != kNever)
            {
                log.timing.hostGap += now - link.replyEndAt;
                ++log.timing.hostGaps;
            }
        });
        link.replyEndAt = kNever;
        // Bytes behind queued pieces must queue too, even without pacing, or they would overtake
        // them.
        if ((!m_config.pacing || byteTime.count() == 0) && link.arriving.empty())
            return Input(link, data, size);
        // A piece starts when the line from the host is free and lasts one byte time per byte: 4
        // bytes at 1 ms read at t arrive at t+4 ms, and 2 more read at t+1 ms arrive at t+6 ms.
        Clock::time_point start = std::max(now, link.inLineFreeAt);
        // Without pacing the piece only keeps its place in order and is due at once.
        link.inLineFreeAt = start + (m_config.pacing ? byteTime * n : std::chrono::nanoseconds(0));
        link.arriving.push_back({link.inLineFreeAt, std::vector<uint8_t>(data, data + size)});
    }

    // Takes in the pieces that have arrived; returns when the next one does.
    Clock::time_point TakeArrived(Link& link)
    {
        // Stops on a dead link, so nothing more reaches the line from it.
        while (!link.arriving.empty() && !link.dead)
        {
            const Clock::time_point at = link.arriving.front().at;
            if (at > Clock::now())
                return at;
            std::vector<uint8_t> bytes = std::move(link.arriving.front().bytes);
            link.arriving.pop_front();
            Input(link, bytes.data(), bytes.size());
            // Counted once the line has had the piece, so its own work is in.
            const Clock::time_point handled = Clock::now();
            EditLog([&](RequestLog& log) {
                // lateIn adds how far past its arrival time each piece was handled, the line's own
                // work included.
                log.timing.lateIn += handled - at;
                ++log.timing.piecesIn;
            });
        }
        return kNever;
    }

    // Splits host bytes between the line and the converter's own requests. Away from a boundary
    // bytes go straight to the batch; at one, bytes are held while they still begin a known
    // request, a full match is answered after the batch so far has gone to the line, and a
    // mismatch releases the held bytes and looks at the current byte again.
    void Input(Link& link, const uint8_t* data, size_t size)
    {
        EditLog([&](RequestLog& log) { AppendBounded(log.received, data, size); });
        std::vector<uint8_t> batch;
        for (size_t i = 0; i < size; ++i)
        {
            // Once a raw handler is set, the batch so far goes to the line and the whole rest of
            // this read goes to the handler.
            if (m_raw)
            {
                ToLine(link, batch);
                batch.clear();
                ToRaw(link, data + i, size - i);
                return;
            }
            if (link.held.empty() && !link.atBoundary)
            {
                batch.push_back(data[i]);
                Boundary(link, data[i]);
                continue;
            }
            // Example with a request {a,b,c} and {a} held: byte b gives {a,b}, a prefix, so it is
            // held too; byte x instead matches nothing, releasing a to the line and taking x
            // again.
            std::vector<uint8_t> probe = link.held;
            probe.push_back(data[i]);
            const std::vector<uint8_t>* full = nullptr;
            bool prefix = false;
            for (const auto* own : OwnRequests(link))
            {
                if (StartsWith(*own, probe))
                {
                    prefix = true;
                    if (own->size() == probe.size())
                        full = own;
                }
            }
            // The batch before the request goes to the line first, so line data and the
            // converter's answer keep their order.
            if (full)
            {
                ToLine(link, batch);
                batch.clear();
                link.held.clear();
                OwnRequest(link, *full);
                if (link.dead)
                    return;
            }
            else if (prefix)
            {
                // heldSince is set for the first held byte only, so the hold timeout runs from the
                // start of the request.
                if (link.held.empty())
                    link.heldSince = Clock::now();
                link.held = std::move(probe);
            }
            else if (!link.held.empty())
            {
                // Not ours after all: the held bytes go to the line, and this
                // byte is looked at again behind them.
                for (uint8_t b : link.held)
                {
                    batch.push_back(b);
                    Boundary(link, b);
                }
                link.held.clear();
                // With the loop's ++i this reads the same byte again, now with nothing held; the
                // released bytes have moved atBoundary, so it may go straight to the batch.
                --i;
            }
            else
            {
                batch.push_back(data[i]);
                Boundary(link, data[i]);
            }
        }
        ToLine(link, batch);
    }

    // Gives up on held bytes once holdTimeout has passed: they go to the line as data, updating
    // the boundary state on the way.
    void FlushHeld(Link& link)
    {
        std::vector<uint8_t> held;
        held.swap(link.held);
        for (uint8_t b : held)
            Boundary(link, b);
        ToLine(link, held);
    }

    void ToRaw(Link& link, const uint8_t* data, size_t size)
    {
        // Copied first, so a handler that replaces itself during the call still exists until it
        // returns.
        RawHandler raw = m_raw;
        std::vector<LineReply> replies = raw(data, size);
        for (LineReply& reply : replies)
            Deliver(link, std::move(reply), FaultTarget::Line);
        Count(RequestKind::Raw);
    }

    // --- output.

    // Takes the fault for one reply of `target`, if one applies.
    FaultKind TakeFault(FaultTarget target, Fault& fault)
    {
        std::lock_guard lock(m_mutex);
        if (m_fault.kind == FaultKind::None)
            return FaultKind::None;
        if (m_fault.target != FaultTarget::Any && m_fault.target != target)
            return FaultKind::None;
        if (m_faultSkip > 0)
        {
            --m_faultSkip;
            return FaultKind::None;
        }
        if (m_faultCount == 0)
            return FaultKind::None;
        if (m_faultCount > 0)
            --m_faultCount;
        fault = m_fault;
        return fault.kind;
    }

    // Inserts after every segment with the same or an earlier time, so equal times keep the order
    // they were queued in.
    void Queue(Link& link, Segment segment)
    {
        auto pos = std::upper_bound(link.segments.begin(), link.segments.end(), segment.at,
                                    [](Clock::time_point at, const Segment& s) { return at < s.at; });
        link.segments.insert(pos, std::move(segment));
    }

    // Turns a line reply into queued segments, applying a fault if one is taken. The send time is
    // the reply's absolute time if set, else now plus its delay, with the configured turnaround
    // added either way.
    void Deliver(Link& link, LineReply reply, FaultTarget target)
    {
        std::vector<uint8_t>& bytes = reply.bytes;
        if (bytes.empty())
            return;
        Fault fault;
        FaultKind kind = TakeFault(target, fault);
        Clock::time_point at =
            (reply.at != Clock::time_point{} ? reply.at : Clock::now() + reply.delay) + m_config.turnaround;
        const bool line = target == FaultTarget::Line;
        auto segment = [&](Clock::time_point when, std::vector<uint8_t> b) {
            Segment s{when, std::move(b)};
            s.line = line;
            // Only the first segment made from a reply gets its sent callback; the exchange leaves
            // it empty for any later pieces.
            s.onSent = std::exchange(reply.sent, nullptr);
            return s;
        };
        // An offset of -1 cuts in the middle, so a 9-byte reply keeps 4 bytes; other offsets are
        // clamped to the length.
        size_t cut = fault.offset == static_cast<size_t>(-1) ? bytes.size() / 2 : std::min(fault.offset, bytes.size());
        // Every fault kind but Silence still counts the reply as sent.
        EditLog([&](RequestLog& log) { ++(kind == FaultKind::Silence ? log.repliesDropped : log.repliesSent); });
        switch (kind)
        {
        case FaultKind::Silence: return;
        case FaultKind::Cut: bytes.resize(cut); break;
        case FaultKind::Garble:
            // Flips the 0x20 bit of every second byte and leaves the last alone: in a 6-byte reply
            // only bytes 1 and 3 change.
            for (size_t i = 1; i + 1 < bytes.size(); i += 2)
                bytes[i] ^= 0x20;
            break;
        case FaultKind::Late: at += fault.late; break;
        case FaultKind::SplitBytes:
        case FaultKind::SplitWrites:
        {
            // SplitBytes makes one piece per byte; SplitWrites uses the requested count clamped to
            // between 1 and the length.
            size_t pieces =
                kind == FaultKind::SplitBytes ? bytes.size() : std::clamp<size_t>(fault.pieces, 1, bytes.size());
            size_t start = 0;
            for (size_t p = 0; p < pieces; ++p)
            {
                // Piece ends are spread evenly: 10 bytes in 3 pieces end at 3, 6 and 10, and each
                // piece is due fault.gap after the one before.
                size_t end = bytes.size() * (p + 1) / pieces;
                Queue(link, segment(at + fault.gap * static_cast<int>(p),
                                    std::vector<uint8_t>(bytes.begin() + start, bytes.begin() + end)));
                start = end;
            }
            return;
        }
        case FaultKind::HangUp:
        {
            // The reply keeps its first `cut` bytes, and the link closes once they are written.
            bytes.resize(cut);
            Segment s = segment(at, std::move(bytes));
            s.hangUpAfter = true;
            Queue(link, std::move(s));
            return;
        }
        case FaultKind::None: break;
        }
        // A Cut at offset 0 leaves nothing, so no segment is queued.
        if (!bytes.empty())
            Queue(link, segment(at, std::move(bytes)));
    }

    // Time of one byte on the host's line, or zero while no speed is known.
    std::chrono::nanoseconds LineByteTime(Link& link)
    {
        uint32_t baud = link.telnetBaud;
        bool twoStop = false;
        if (link.kind == LinkKind::Pty && !sys::ReadLineSpeed(link.fd.Get(), baud, twoStop))
            return {};
        if (baud == 0)
            return {};
        return std::chrono::nanoseconds(1'000'000'000LL * (twoStop ? 11 : 10) / baud);
    }

    // A pty hang-up discards what the host has not read yet, so the bytes of
    // a reply cut by a hang-up are left a moment to be read first. Written
    // bytes reach the slave's input queue a little later (the kernel pushes
    // them from a work queue), hence the first pause before the queue counts.
    Clock::time_point HangUp(Link& link)
    {
        using std::chrono::milliseconds;
        Clock::time_point now = Clock::now();
        if (link.kind == LinkKind::Pty)
        {
            if (link.drainingSince == kNever)
                link.drainingSince = now;
            auto waited = now - link.drainingSince;
            int queued = 0;
            // True once the slave's input queue is reported empty, meaning the host has taken
            // every byte.
            bool read = ::ioctl(m_ptySlave.Get(), FIONREAD, &queued) == 0 && queued == 0;
            // Waits at least 20 ms, then until the host has read everything or 2 s have passed,
            // checking again every 2 ms.
            if (waited < milliseconds(20) || (!read && waited < milliseconds(2000)))
                return now + milliseconds(2);
        }
        // A Tcp link, or a pty that is done draining, is marked dead for ReapLinks.
        link.dead = true;
        return kNever;
    }

    // Writes what is due; returns the time the link next needs attention.
    Clock::time_point Flush(Link& link)
    {
        for (;;)
        {
            if (link.dead)
                return kNever;
            // Once draining for a hang-up has begun, nothing more is written.
            if (link.drainingSince != kNever)
                return HangUp(link);
            if (link.WirePending())
            {
                const uint8_t* p = link.wire.data() + link.wireOff;
                size_t left = link.wire.size() - link.wireOff;
                ssize_t n = link.kind == LinkKind::Tcp ? ::send(link.fd.Get(), p, left, MSG_NOSIGNAL)
                                                       : ::write(link.fd.Get(), p, left);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return kNever;  // POLLOUT
                if (n < 0)
                {
                    link.dead = true;
                    return kNever;
                }
                link.wireOff += static_cast<size_t>(n);
                if (link.WirePending())
                    continue;
                link.wire.clear();
                link.wireOff = 0;
                // The end of a reply just left the wire; the host's answer time is measured from
                // here.
                if (std::exchange(link.replyOnWire, false))
                    link.replyEndAt = Clock::now();
                if (link.hangUpAfterWire)
                    return HangUp(link);
                continue;
            }
            if (link.segments.empty())
                return kNever;
            Segment& front = link.segments.front();
            Clock::time_point now = Clock::now();
            if (front.at > now)
                return front.at;
            size_t take = front.bytes.size() - front.sent;
            const std::chrono::nanoseconds lineTime = front.encoded ? std::chrono::nanoseconds(0) : LineByteTime(link);
            if (!front.encoded)
            {
                auto byteTime = m_config.pacing ? lineTime : std::chrono::nanoseconds(0);
                if (byteTime.count() > 0)
                {
                    // A reply starts on the wire at its own time unless the line is
                    // still busy with earlier bytes; a byte reaches the host once
                    // its last bit would have. Within a reply the bytes follow
                    // each other at the line rate, so a late wake-up catches up
                    // instead of stretching the reply.
                    if (front.sent == 0 && link.nextByteAt < front.at)
                        link.nextByteAt = front.at;
                    const Clock::time_point firstDue = link.nextByteAt + byteTime;
                    if (firstDue > now)
                        return firstDue;
                    // Bytes due so far: with 1 ms bytes and nextByteAt at t, waking at t+3.5 ms
                    // makes 3 due, the first of which was due at t+1 ms.
                    size_t due = 1 + static_cast<size_t>((now - firstDue) / byteTime);
                    take = std::min(take, due);
                    // nextByteAt moves by the bytes taken, not to now, so the bytes that follow
                    // keep the line rate.
                    link.nextByteAt += byteTime * static_cast<long>(take);
                    if (front.sent + take == front.bytes.size())
                        EditLog([&](RequestLog& log) {
                            // lateOut adds how long after its last byte was due the reply was
                            // fully handed to the wire.
                            log.timing.lateOut += now - link.nextByteAt;
                            ++log.timing.repliesOut;
                        });
                }
            }
            // Called once, with the time the first byte is handed to the wire.
            if (front.sent == 0 && front.onSent)
                std::exchange(front.onSent, nullptr)(now);
            // Counted before the write, so a host that has read the bytes
            // always finds them counted.
            EditLog([&](RequestLog& log) {
                ++log.writes;
                if (front.encoded)
                    return;
                log.bytesOut += take;
                log.wireOut += lineTime * static_cast<long>(take);
            });
            const uint8_t* p = front.bytes.data() + front.sent;
            // Data on a Tcp link is Telnet-escaped; pty bytes and encoded commands go as they are.
            if (link.kind == LinkKind::Tcp && !front.encoded)
                EncodeTelnetData(p, take, link.wire);
            else
                link.wire.insert(link.wire.end(), p, p + take);
            front.sent += take;
            if (front.sent == front.bytes.size())
            {
                if (!front.encoded)
                    link.replyOnWire = true;
                // Follows the segment just finished, so a hang-up segment ends the link after its
                // own bytes, even with other segments queued behind it.
                link.hangUpAfterWire = front.hangUpAfter;
                link.segments.erase(link.segments.begin());
                if (link.hangUpAfterWire && !link.WirePending())
                    return HangUp(link);
            }
        }
    }

    // --- UDP.

    void ReadUdp()
    {
        for (;;)
        {
            uint8_t buf[1500];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // Reads every waiting datagram; only an exact copy of kUdpProbe is answered, anything
            // else is counted and skipped.
            ssize_t n = ::recvfrom(m_udp.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                return;
            if (static_cast<size_t>(n) != kUdpProbe.size() || !std::equal(kUdpProbe.begin(), kUdpProbe.end(), buf))
            {
                Count(RequestKind::UdpOther);
                continue;
            }
            Count(RequestKind::UdpProbe);
            uint16_t port1 = m_config.udpPort1 ? m_config.udpPort1 : m_listenPort;
            std::string conn1 = m_config.udpConn1;
            if (conn1.empty())
                conn1 = m_tcp && !m_tcp->dead ? m_tcp->peerAddress : "0.0.0.0";
            std::vector<uint8_t> reply = BuildUdpReply(m_config, port1, conn1, m_config.udpPort2, m_config.udpConn2);
            Fault fault;
            // UDP faults follow Deliver in part: Silence drops the reply, Late delays it, Cut and
            // HangUp both only truncate it, Garble flips bits, and the split kinds change nothing
            // here.
            FaultKind kind = TakeFault(FaultTarget::Udp, fault);
            Clock::time_point at = Clock::now() + m_config.turnaround;
            EditLog([&](RequestLog& log) { ++(kind == FaultKind::Silence ? log.repliesDropped : log.repliesSent); });
            if (kind == FaultKind::Silence)
                continue;
            if (kind == FaultKind::Late)
                at += fault.late;
            if (kind == FaultKind::Cut || kind == FaultKind::HangUp)
                reply.resize(fault.offset == static_cast<size_t>(-1) ? reply.size() / 2
                                                                     : std::min(fault.offset, reply.size()));
            if (kind == FaultKind::Garble)
                for (size_t i = 1; i + 1 < reply.size(); i += 2)
                    reply[i] ^= 0x20;
            // Sent by SendDatagrams once due, to the probe's sender.
            m_datagrams.push_back({at, from, std::move(reply)});
        }
    }

    // Sends and removes each due datagram and returns the earliest time still pending; a due
    // datagram with no socket is dropped.
    Clock::time_point SendDatagrams()
    {
        Clock::time_point next = kNever;
        Clock::time_point now = Clock::now();
        for (size_t i = 0; i < m_datagrams.size();)
        {
            Datagram& d = m_datagrams[i];
            if (d.at > now)
            {
                next = std::min(next, d.at);
                ++i;
                continue;
            }
            if (m_udp.Valid())
                ::sendto(m_udp.Get(), d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.to),
                         sizeof d.to);
            m_datagrams.erase(m_datagrams.begin() + static_cast<long>(i));
        }
        return next;
    }

    // --- the loop.

    void _Loop()
    {
        // Tags each polled descriptor, so a ready event goes to its handler.
        enum class Src
        {
            Wake,
            Pty,
            Listen,
            Tcp,
            Connect,
            Udp
        };
        // The pacing waits are a byte's time (43 us at 230400 bit/s): with
        // the default timer slack (50 us) every such wait would end that much
        // later, stretching each exchange beyond what the line takes.
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        std::vector<pollfd> fds;
        std::vector<Src> srcs;
        for (;;)
        {
            // Queued calls run first, with m_safePoint set, so calls like HangUpPty may close
            // links at once.
            std::vector<std::function<void()>> tasks;
            {
                std::lock_guard lock(m_mutex);
                tasks.swap(m_tasks);
            }
            m_safePoint = true;
            for (auto& task : tasks)
                task();
            m_safePoint = false;
            // Tasks run before the exit check, so calls queued before the destructor still finish
            // and their callers return.
            if (!m_running)
                break;
            // Closes links marked dead by tasks or by the last poll before any of them is used.
            ReapLinks();

            Clock::time_point now = Clock::now();
            Clock::time_point deadline = kNever;
            // A due client connect starts here; while none is running, the retry time bounds the
            // wait.
            if (m_clientOn && !m_tcp && !m_pendingConnect && m_clientRetryAt <= now)
                StartConnect();
            if (m_clientOn && !m_tcp && !m_pendingConnect)
                deadline = std::min(deadline, m_clientRetryAt);
            // For each link: take in host pieces that have arrived, pass held bytes to the line
            // after holdTimeout, then write what is due; each step offers its next time to the
            // deadline.
            for (Link* link : {m_pty.get(), m_tcp.get()})
            {
                if (!link)
                    continue;
                deadline = std::min(deadline, TakeArrived(*link));
                if (!link->held.empty())
                {
                    Clock::time_point due = link->heldSince + m_config.holdTimeout;
                    if (due <= now)
                        FlushHeld(*link);
                    else
                        deadline = std::min(deadline, due);
                }
                deadline = std::min(deadline, Flush(*link));
            }
            deadline = std::min(deadline, SendDatagrams());
            // These steps can mark links dead, so they are closed again before their descriptors
            // would be polled.
            ReapLinks();

            fds.clear();
            srcs.clear();
            auto add = [&](int fd, short events, Src src) {
                fds.push_back({fd, events, 0});
                srcs.push_back(src);
            };
            add(m_wake.Get(), POLLIN, Src::Wake);
            if (m_pty)
                add(m_pty->fd.Get(), short(POLLIN | (m_pty->WirePending() ? POLLOUT : 0)), Src::Pty);
            if (m_listen.Valid())
                add(m_listen.Get(), POLLIN, Src::Listen);
            if (m_tcp)
                add(m_tcp->fd.Get(), short(POLLIN | POLLRDHUP | (m_tcp->WirePending() ? POLLOUT : 0)), Src::Tcp);
            if (m_pendingConnect)
                add(m_pendingConnect->fd.Get(), POLLOUT, Src::Connect);
            if (m_udp.Valid())
                add(m_udp.Get(), POLLIN, Src::Udp);

            now = Clock::now();
            timespec ts{};
            timespec* tsp = nullptr;
            if (deadline != kNever)
            {
                // A deadline already past gives a zero timeout; otherwise the wait is split into
                // seconds and nanoseconds for ppoll.
                auto ns =
                    std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count());
                ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
                ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
                tsp = &ts;
            }
            // A timeout or an interrupted poll goes straight round the loop, where deadlines are
            // handled.
            int rc = ::ppoll(fds.data(), fds.size(), tsp, nullptr);
            if (rc <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); ++i)
            {
                short ev = fds[i].revents;
                if (!ev)
                    continue;
                switch (srcs[i])
                {
                case Src::Wake: sys::DrainWake(m_wake.Get()); break;
                case Src::Pty:
                    if (m_pty && (ev & POLLIN))
                        ReadLink(*m_pty);
                    break;
                case Src::Listen:
                    if (m_listen.Valid())
                        Accept();
                    break;
                case Src::Tcp:
                    // Accept or a connect finished in this same pass may have replaced m_tcp; an
                    // event for the old descriptor is ignored.
                    if (!m_tcp || fds[i].fd != m_tcp->fd.Get())
                        break;  // replaced meanwhile
                    // Hang-ups and errors are read first, so bytes that came before them still
                    // reach the line; then the link is marked dead.
                    if (ev & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))
                        ReadLink(*m_tcp);
                    if (ev & (POLLHUP | POLLERR))
                        m_tcp->dead = true;
                    break;
                case Src::Connect:
                    if (m_pendingConnect)
                        FinishConnect();
                    break;
                case Src::Udp: ReadUdp(); break;
                }
            }
        }
        // After the loop stops, links close here on the loop thread and the pty symlink is
        // removed.
        m_tcp.reset();
        m_pendingConnect.reset();
        m_pty.reset();
        RemovePtyLink();
    }
};

// ---------------------------------------------------------------------------

Converter::Converter(ConverterConfig config) : m_impl(std::make_unique<Impl>(std::move(config))) {}

// Destroying Impl stops and joins the loop thread.
Converter::~Converter() = default;

// Opens a pseudo-terminal once and returns its slave path; later calls return the same path until
// the pty is hung up. The slave is set raw and kept open, the master becomes the link, and any
// error is thrown through Run to the caller.
std::string Converter::StartPty()
{
    return m_impl->Run([this] {
        Impl& d = *m_impl;
        if (d.m_pty)
            return d.m_ptyPath;
        UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!master.Valid())
            sys::ThrowErrno("posix_openpt");
        if (::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0)
            sys::ThrowErrno("unlockpt");
        char name[128];
        if (::ptsname_r(master.Get(), name, sizeof name) != 0)
            sys::ThrowErrno("ptsname");
        UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!slave.Valid())
            sys::ThrowErrno("open pty slave");
        sys::MakeRaw(slave.Get());
        d.m_ptySlave = std::move(slave);
        // Release hands the master descriptor to the Link, which then owns it.
        d.m_pty = std::make_unique<Link>(LinkKind::Pty, master.Release());
        d.m_ptyPath = name;
        d.LinkUp(*d.m_pty);
        return d.m_ptyPath;
    });
}

// Makes a symbolic link to the pty's path. A repeated name is kept as it is; a new name replaces
// the previous link only after the new one exists.
std::string Converter::LinkPty(const std::string& link)
{
    const std::string target = StartPty();
    return m_impl->Run([this, &link, &target] {
        Impl& d = *m_impl;
        if (d.m_ptyLink == link)
            return link;
        // symlink fails if `link` already exists, and the error is thrown to the caller.
        if (::symlink(target.c_str(), link.c_str()) != 0)
            sys::ThrowErrno("symlink");
        d.RemovePtyLink();
        d.m_ptyLink = link;
        return link;
    });
}

// Marks the pty dead; run as a queued task this closes it at once, while on the loop thread itself
// the loop closes it on its next pass.
void Converter::HangUpPty()
{
    m_impl->Run([this] {
        if (m_impl->m_pty)
            m_impl->m_pty->dead = true;
        m_impl->Reap();
    });
}

std::string Converter::PtyPath() const
{
    return m_impl->Run([this] { return m_impl->m_ptyPath; });
}

// Clears exclusive mode on the slave with TIOCNXCL, so further opens of the slave are not refused.
void Converter::ReleasePtyExclusive()
{
    m_impl->Run([this] {
        if (m_impl->m_ptySlave.Valid())
            ::ioctl(m_impl->m_ptySlave.Get(), TIOCNXCL);
    });
}

// Starts listening once and returns the bound port as reported by sys::Listen, which matters when
// `port` is 0. While connections are refused the socket is bound but dropped; SetRefuseConnections
// listens again later.
uint16_t Converter::StartTcpServer(uint16_t port, const std::string& bindAddress)
{
    sockaddr_in addr = sys::MakeAddress(bindAddress, port);
    return m_impl->Run([this, addr] {
        Impl& d = *m_impl;
        if (d.m_listenPort)
            return d.m_listenPort;
        sockaddr_in bound{};
        UniqueFd fd = sys::Listen(addr, bound);
        d.m_listenAddr = bound;
        d.m_listenPort = ntohs(bound.sin_port);
        if (!d.m_refuse)
            d.m_listen = std::move(fd);
        return d.m_listenPort;
    });
}

// Stops listening and drops an accepted TCP link; an outgoing client link is left alone.
void Converter::StopTcpServer()
{
    m_impl->Run([this] {
        Impl& d = *m_impl;
        d.m_listen.Reset();
        d.m_listenPort = 0;
        if (d.m_tcp && !d.m_tcp->outgoing)
            d.m_tcp->dead = true;
        d.Reap();
    });
}

uint16_t Converter::TcpServerPort() const
{
    return m_impl->Run([this] { return m_impl->m_listenPort; });
}

// Turns client mode on; the retry time of now makes the loop connect on its next pass. A negative
// reconnectDelay means a lost link is not reconnected.
void Converter::StartTcpClient(uint16_t port, const std::string& host, std::chrono::milliseconds reconnectDelay)
{
    sockaddr_in addr = sys::MakeAddress(host, port);
    m_impl->Run([this, addr, reconnectDelay] {
        Impl& d = *m_impl;
        d.m_clientOn = true;
        d.m_clientAddr = addr;
        d.m_clientDelay = reconnectDelay;
        d.m_clientRetryAt = Clock::now();
    });
}

// Turns client mode off, abandons a connect in progress and drops an outgoing link; an accepted
// link stays.
void Converter::StopTcpClient()
{
    m_impl->Run([this] {
        Impl& d = *m_impl;
        d.m_clientOn = false;
        d.m_clientRetryAt = kNever;
        d.m_pendingConnect.reset();
        if (d.m_tcp && d.m_tcp->outgoing)
            d.m_tcp->dead = true;
        d.Reap();
    });
}

// Opens and binds the socket on the caller's thread, so errors throw directly, then hands it to
// the loop, replacing any earlier one. The shared_ptr lets the move-only descriptor ride in a
// copyable closure.
void Converter::StartUdpResponder(const UdpOptions& options)
{
    sockaddr_in addr = sys::MakeAddress(options.bindAddress, options.port);
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        sys::ThrowErrno("socket");
    int one = 1;
    // Several emulated converters may answer on the same port; each gets its
    // own copy of a broadcast.
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!options.interface.empty() && ::setsockopt(fd.Get(), SOL_SOCKET, SO_BINDTODEVICE, options.interface.c_str(),
                                                   static_cast<socklen_t>(options.interface.size())) != 0)
        sys::ThrowErrno("SO_BINDTODEVICE");
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        sys::ThrowErrno("bind");
    auto shared = std::make_shared<UniqueFd>(std::move(fd));
    m_impl->Run([this, shared] { m_impl->m_udp = std::move(*shared); });
}

void Converter::StopUdpResponder()
{
    m_impl->Run([this] {
        m_impl->m_udp.Reset();
        m_impl->m_datagrams.clear();
    });
}

// Adopts an already-connected socket as the TCP link, replacing any current one; the converter
// then owns `fd`. The peer address is the text before the first colon of `peer`.
void Converter::AttachConnection(int fd, const std::string& peer)
{
    m_impl->Run([this, fd, peer] {
        sys::SetNonBlocking(fd);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto link = std::make_unique<Link>(LinkKind::Tcp, fd);
        link->peer = peer;
        link->peerAddress = peer.substr(0, peer.find(':'));
        m_impl->AdoptTcp(std::move(link));
    });
}

bool Converter::HasTcpLink() const
{
    return m_impl->Run([this] { return m_impl->m_tcp && !m_impl->m_tcp->dead; });
}

void Converter::DropTcpLinks()
{
    m_impl->Run([this] {
        if (m_impl->m_tcp)
            m_impl->m_tcp->dead = true;
        m_impl->Reap();
    });
}

ConverterConfig Converter::Config() const
{
    return m_impl->Run([this] { return m_impl->m_config; });
}

// Replaces the whole configuration; its mode reaches the links as with SetMode.
void Converter::SetConfig(const ConverterConfig& config)
{
    m_impl->EditConfig([config](ConverterConfig& c) { c = config; }, true);
}

void Converter::SetModel(int model)
{
    m_impl->EditConfig([model](ConverterConfig& c) { c.model = model; }, true);
}

// Serial, version and identification form need no mode update; they show in replies built later.
void Converter::SetSerial(int serial)
{
    m_impl->EditConfig([serial](ConverterConfig& c) { c.serial = serial; });
}

void Converter::SetVersion(uint32_t version)
{
    m_impl->EditConfig([version](ConverterConfig& c) { c.version = version; });
}

void Converter::SetMode(CvtMode mode)
{
    m_impl->EditConfig([mode](ConverterConfig& c) { c.mode = mode; }, true);
}

void Converter::SetIdentForm(IdentForm form)
{
    m_impl->EditConfig([form](ConverterConfig& c) { c.identForm = form; });
}

// Pacing and turnaround apply to replies queued and bytes read from now on.
void Converter::SetPacing(bool on, std::chrono::microseconds turnaround)
{
    m_impl->EditConfig([on, turnaround](ConverterConfig& c) {
        c.pacing = on;
        c.turnaround = turnaround;
    });
}

// Mode of the link last synced, which a speed switch can make differ from the configured mode.
CvtMode Converter::CurrentMode() const
{
    return m_impl->Run([this] { return m_impl->m_currentMode; });
}

// Reports the format of the link LatestLink picks or, with no link, the format a link in the
// configured mode would have.
FrameFormat Converter::CurrentFormat() const
{
    return m_impl->Run([this] {
        Impl& d = *m_impl;
        if (Link* link = d.LatestLink())
            return d.FormatFor(*link);
        Link probe(LinkKind::Pty, -1);
        probe.mode = d.m_config.mode;
        return d.FormatFor(probe);
    });
}

// Installs a line, or none. A new line is reset and, with a link up, told its format at once;
// otherwise the cleared m_formatSent makes the next SyncFormat send it.
void Converter::SetControllerLine(std::shared_ptr<ControllerLine> line)
{
    m_impl->Run([this, line] {
        Impl& d = *m_impl;
        d.m_line = line;
        d.m_formatSent = false;
        if (!line)
            return;
        line->Reset();
        if (Link* link = d.LatestLink())
            d.SyncFormat(*link, true);
    });
}

void Converter::SetRawHandler(RawHandler handler)
{
    m_impl->Run([this, handler] { m_impl->m_raw = handler; });
}

// Sends bytes to the host as though the line had answered them after `delay`, subject to Line
// faults; with no link up they are dropped.
void Converter::SendToHost(std::vector<uint8_t> bytes, std::chrono::milliseconds delay)
{
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    m_impl->Run([this, shared, delay] {
        if (Link* link = m_impl->LatestLink())
            m_impl->Deliver(*link, {std::move(*shared), delay}, FaultTarget::Line);
    });
}

// Turning this off also discards replies already carried.
void Converter::SetLineOutlivesLinks(bool on)
{
    m_impl->Run([this, on] {
        m_impl->m_lineOutlivesLinks = on;
        if (!on)
            m_impl->m_carried.clear();
    });
}

// Queues bytes for immediate writing as they are: no Telnet escaping, pacing or faults, and they
// count as no reply.
void Converter::SendRawToHost(std::vector<uint8_t> bytes)
{
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    m_impl->Run([this, shared] {
        if (Link* link = m_impl->LatestLink(); link && !shared->empty())
        {
            Segment s{Clock::now(), std::move(*shared)};
            s.encoded = true;
            m_impl->Queue(*link, std::move(s));
        }
    });
}

// Runs on the caller's thread under the lock and resets the skip and count, so the new fault
// applies from the next matching reply.
void Converter::SetFault(const Fault& fault)
{
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_fault = fault;
    m_impl->m_faultSkip = fault.skip;
    m_impl->m_faultCount = fault.count;
}

void Converter::ClearFault()
{
    SetFault(Fault{});
}

// Refusing closes the listening socket but keeps the port number; allowing again listens on the
// same bound address, provided a server was started.
void Converter::SetRefuseConnections(bool refuse)
{
    m_impl->Run([this, refuse] {
        Impl& d = *m_impl;
        if (d.m_refuse == refuse)
            return;
        d.m_refuse = refuse;
        if (refuse)
        {
            d.m_listen.Reset();
            return;
        }
        if (!d.m_listenPort)
            return;
        // Listen again on the same port.
        sockaddr_in bound{};
        d.m_listen = sys::Listen(d.m_listenAddr, bound);
    });
}

// Returns a copy taken under the lock.
RequestLog Converter::Log() const
{
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->m_log;
}

void Converter::ClearLog()
{
    m_impl->EditLog([](RequestLog& log) { log = RequestLog{}; });
}

// Waits until `pred` holds for the log or the timeout passes, re-checking after each notification,
// and returns whether it held. `pred` runs with m_mutex held, so it must not call back into the
// Converter.
bool Converter::WaitFor(const std::function<bool(const RequestLog&)>& pred, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->m_mutex);
    return m_impl->m_logChanged.wait_for(lock, timeout, [&] { return pred(m_impl->m_log); });
}

}  // namespace emu
