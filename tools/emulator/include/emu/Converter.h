// One emulated converter: its identity, its transports towards the host, its
// faults and the log of what it received.
//
// Each Converter runs one thread of its own (poll over its descriptors and a
// wake eventfd). Every public member may be called from any thread; they take
// effect on the converter's thread at once (the call wakes it). The
// destructor stops the thread and closes every descriptor.
//
// Transports:
//   - pseudo-terminal (a USB converter): the host opens the slave path; the
//     converter keeps a raw slave descriptor of its own open, so the host may
//     close and reopen the device, and reads the speed the host set.
//   - TCP server (IP converter in server mode), TCP client (IP converter in
//     client mode, connecting to the host's listening port) and connections
//     handed over by a ConverterServer: Telnet framing, RFC 2217 speed.
//   - UDP responder answering the discovery probe.
// A TCP link accepted while another is up replaces it (the host's discovery
// may connect anew before the converter has seen the old link close).
//
// Host bytes are the converter's own when they form, at a frame boundary,
// the identification request (models 4-15), "~\r", or "r\r" in Advanced mode
// (which switches the link to Normal mode until that TCP link closes). Every
// other byte goes to the ControllerLine, whose replies go back to the link the
// request came from, with pacing and faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/ControllerLine.h"
#include "emu/IdentText.h"
#include "emu/Types.h"

namespace emu {

struct UdpOptions
{
    std::string bindAddress = "0.0.0.0";  // a broadcast reaches only sockets bound to 0.0.0.0
    std::string interface;                // SO_BINDTODEVICE when not empty
    uint16_t port = kUdpProbePort;
};

class Converter
{
public:
    explicit Converter(ConverterConfig config = {});
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // --- transports. Each throws std::system_error when the system refuses.

    // Creates the pseudo-terminal (once; later calls return the same path).
    std::string StartPty();
    // Closes master and slave: the host's descriptor hangs up and the path
    // goes away. StartPty afterwards makes a new one (a new path).
    void HangUpPty();
    std::string PtyPath() const;  // empty when there is none
    // A symbolic link at `link` to the pseudo-terminal (started if need be),
    // as the system makes for a USB adapter (/dev/serial/by-id/...); it goes
    // with the pty (HangUpPty, the converter's end), as that one goes when
    // the adapter is unplugged. A pty's own path names a number the system
    // gives to the next pseudo-terminal made once this one has gone; the
    // link names this device only. Returns `link`.
    std::string LinkPty(const std::string& link);
    // The host's exclusive use (TIOCEXCL) outlives its close while our own
    // slave descriptor is open; only root may then reopen the device. This
    // clears it for tests that do not run as root.
    void ReleasePtyExclusive();

    // Listens on bindAddress:port (0: chosen by the system); returns the port.
    uint16_t StartTcpServer(uint16_t port = 0, const std::string& bindAddress = "127.0.0.1");
    void StopTcpServer();            // closes the listening socket and the current link
    uint16_t TcpServerPort() const;  // 0 when not listening

    // Connects to host:port as a converter in client mode does, and again
    // `reconnectDelay` after each loss (negative: never again).
    void StartTcpClient(uint16_t port, const std::string& host = "127.0.0.1",
                        std::chrono::milliseconds reconnectDelay = std::chrono::milliseconds(1000));
    void StopTcpClient();

    void StartUdpResponder(const UdpOptions& options = {});
    void StopUdpResponder();

    // Takes a connected TCP socket (Telnet framing) as the converter's link;
    // the converter owns it from now on. Used by ConverterServer.
    void AttachConnection(int fd, const std::string& peer);
    bool HasTcpLink() const;
    // Closes every TCP link (a restart of the converter, as after firmware
    // writing); the pseudo-terminal stays.
    void DropTcpLinks();

    // --- state.
    ConverterConfig Config() const;
    void SetConfig(const ConverterConfig& config);
    void SetModel(int model);
    void SetSerial(int serial);
    void SetVersion(uint32_t version);
    void SetMode(CvtMode mode);  // also ends a "r\r" switch
    void SetIdentForm(IdentForm form);
    void SetPacing(bool on, std::chrono::microseconds turnaround = {});
    // The mode of the most recent link (after "r\r") and the framing the
    // controller line gets.
    CvtMode CurrentMode() const;
    FrameFormat CurrentFormat() const;

    // --- the line behind the converter. Every call into it is made on the
    // converter's thread, never under a lock of the converter.
    void SetControllerLine(std::shared_ptr<ControllerLine> line);

    // Firmware writing takes the converter's raw byte stream: while a raw
    // handler is set it gets every host byte (Telnet framing removed, nothing
    // recognised as the converter's own) and its replies are delivered like
    // line replies. It runs on the converter's thread with no lock held and
    // may call SetRawHandler (nullptr gives the stream back), SetMode,
    // DropTcpLinks and the like.
    using RawHandler = std::function<std::vector<LineReply>(const uint8_t* data, size_t size)>;
    void SetRawHandler(RawHandler handler);

    // Sends bytes to the host on the most recent link, as a reply of the line.
    void SendToHost(std::vector<uint8_t> bytes, std::chrono::milliseconds delay = {});
    // The line's replies outlive the host's link: those not yet sent when a
    // link closes go out on the next link once it is up, if they are due
    // after that (the controllers behind a network converter answer whether
    // a host is connected or not). Off by default: a closed link's replies
    // are gone.
    void SetLineOutlivesLinks(bool on);
    // Sends bytes to the host on the most recent link as they are: on TCP
    // without Telnet framing, as a converter that does not double 0xFF would.
    void SendRawToHost(std::vector<uint8_t> bytes);

    // --- faults.
    void SetFault(const Fault& fault);
    void ClearFault();
    // TCP connections to the server are refused (its listening socket is
    // closed until this is switched off again; the port is kept).
    void SetRefuseConnections(bool refuse);

    // --- what the converter saw.
    RequestLog Log() const;
    void ClearLog();
    // Waits until `pred` holds on the log, at most `timeout`; true when it did.
    // `pred` runs under the log's lock: it must not call the converter.
    bool WaitFor(const std::function<bool(const RequestLog&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace emu
