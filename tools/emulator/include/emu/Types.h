// Values that describe one emulated converter, its faults and what it has seen.
//
// Plain data only: the converter (Converter.h) owns copies of these and hands
// out snapshots, so a test can read them on any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

// Converter model numbers as the host software numbers them: 1 plain USB,
// 2 and 3 the two models with their own framing (256000 and 115200 bit/s),
// 4 the USB converter of the Tolva line, 5-15 network converters.
enum CvtModel : int
{
    kModelUnknown = 0,
    kModelUsbPlain = 1,
    kModelPelso = 2,
    kModelPelso115 = 3,
    kModelUsbTolva = 4,
    kModelIp = 5,
    kModelWeb = 6,
    kModelQ4tWeb = 7,
    kModelCorvix2WiFi = 8,
    kModelCorvix6WiFi = 9,
    kModelQ4tWebBt = 10,
    kModelQ4tWiFi = 11,
    kModelCorvix2EhWeb = 12,
    kModelCorvix6EhWeb = 13,
    kModelQ4tWebMini = 14,
    kModelCorvix6NfcWiFi = 15,
};

// The converter's working mode, numbered as in its identification text.
enum class CvtMode
{
    Normal = 1,
    Advanced = 2,
    Test = 3,
    Accept = 4
};

// Shapes of the identification reply; the host must accept each of them.
enum class IdentForm
{
    Plain,     // model line with " converter", then version, build and mode lines
    Prefixed,  // the same, the model line starting with the bytes 02 48 4A
    Comma,     // "S/N:<n>,Mode:<m>,<hex>" first, the model line after it
};

struct ConverterConfig
{
    int model = kModelIp;
    int serial = 1234;
    uint32_t version = 0x02030000;  // one byte each: major, minor, patch, build
    std::string buildTime = "Mar 14 2023 10:05:00";
    CvtMode mode = CvtMode::Normal;
    IdentForm identForm = IdentForm::Plain;
    uint64_t longInfo = 0x1F2E;  // the hex number of the comma form

    // UDP reply. An empty token takes the model's own; an empty connection
    // text of line 1 means "the peer of the current TCP link, else 0.0.0.0".
    std::string udpToken;
    uint16_t udpPort1 = 0;  // 0: the TCP server's port, if any
    std::string udpConn1;
    uint16_t udpPort2 = 0;
    std::string udpConn2;
    int udpLock = -1;  // -1: no Lock item; else its value

    // Answer an RFC 2217 speed command with its acknowledgement, as the
    // converters do; the host must drop it.
    bool ackBaud = true;

    // Pace both directions at the line speed the host set (10 bit times per
    // byte, 11 with two stop bits): host bytes reach the converter only when
    // their last bit would have arrived, and replies go out no faster than
    // the line, after `turnaround`.
    bool pacing = false;
    std::chrono::microseconds turnaround{0};

    // Bytes that look like the start of one of the converter's own requests
    // are held back from the line; after this long without the rest they go
    // to the line after all.
    std::chrono::milliseconds holdTimeout{100};
};

// What a fault acts on.
enum class FaultTarget
{
    Any,             // every reply of the converter
    Identification,  // the identification reply
    Line,            // replies of the controller line (and of a raw handler)
    Udp,             // UDP discovery replies
};

enum class FaultKind
{
    None,
    Silence,      // the reply is not sent
    Cut,          // only the first `offset` bytes are sent (default: half)
    SplitBytes,   // one write per byte, `gap` apart
    SplitWrites,  // `pieces` writes, `gap` apart
    Garble,       // bytes at odd positions XOR 0x20, the last byte kept
    Late,         // sent `late` after it was due
    HangUp,       // `offset` bytes (default: half) sent, then the TCP link is
                  // closed or the pseudo-terminal hung up
};

struct Fault
{
    FaultKind kind = FaultKind::None;
    FaultTarget target = FaultTarget::Any;
    int skip = 0;    // replies of the target passed untouched first
    int count = -1;  // replies affected after that; -1: all
    size_t offset = static_cast<size_t>(-1);
    int pieces = 3;
    std::chrono::milliseconds gap{3};
    std::chrono::milliseconds late{5000};
};

// What the converter recognised in the host's bytes.
enum class RequestKind
{
    Identification,  // D0 98 0D 69 0D
    SpeedSwitch,     // "r\r" in Advanced mode
    Tilde,           // "~\r" between identification attempts
    TelnetBaud,      // RFC 2217 SET-BAUDRATE
    TelnetOther,     // any other Telnet command or sub-negotiation
    UdpProbe,        // "SEEK K620IP" and a NUL
    UdpOther,        // any other datagram
    LineData,        // a piece of bytes handed to the controller line
    Raw,             // a piece of bytes handed to the raw handler
    Connection,      // a TCP link came up (accepted, connected or attached)
    Disconnection,   // a TCP link went down or the pseudo-terminal hung up
    kCount
};

// The byte logs keep the most recent bytes only (KeepRecent, BoundedLog.h).
constexpr size_t kLogBytesKept = size_t{1} << 20;

struct RequestLog
{
    std::vector<uint8_t> received;   // host bytes, Telnet framing removed, all links (bounded)
    std::vector<uint8_t> lineBytes;  // the part of them the controller line got (bounded)
    std::array<unsigned, static_cast<size_t>(RequestKind::kCount)> counts{};
    uint32_t baud = 0;                  // last line speed seen (pty settings or RFC 2217)
    bool twoStopBits = false;           // last stop-bit setting seen on the pty
    std::vector<uint32_t> baudHistory;  // each change of the speed seen, in order
    unsigned repliesSent = 0;           // replies handed to a transport
    unsigned repliesDropped = 0;        // replies suppressed by a fault
    unsigned writes = 0;                // pieces of output written separately to the host's links
    std::vector<std::string> peers;     // peer of each TCP link, in order

    // Bytes of each direction on the links (Telnet framing and the
    // converter's own Telnet commands left out), and the time they take on
    // the wire at the line speed in effect when they passed, paced or not
    // (bytes passed while no speed was known add no time).
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    std::chrono::nanoseconds wireIn{0};
    std::chrono::nanoseconds wireOut{0};

    // Where the time beyond the wire goes, as the converter sees it (summed
    // over the exchanges; divide by the counts):
    //   hostGap: from a reply's last byte written to the host's next bytes
    //     read: both ways through the pty or socket and the host's own turn;
    //   lateIn (paced): a piece of host bytes handled (taken in, and the
    //     line's replies to it queued) after its last byte's arrival on the
    //     line: the converter's own wake-up and the line's work;
    //   lateOut (paced): a reply's last byte written after its line time.
    struct Timing
    {
        std::chrono::nanoseconds hostGap{0};
        unsigned hostGaps = 0;
        std::chrono::nanoseconds lateIn{0};
        unsigned piecesIn = 0;
        std::chrono::nanoseconds lateOut{0};
        unsigned repliesOut = 0;
    };
    Timing timing;

    unsigned Count(RequestKind kind) const { return counts[static_cast<size_t>(kind)]; }
};

}  // namespace emu
