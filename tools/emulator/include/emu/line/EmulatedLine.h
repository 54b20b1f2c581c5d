// A converter's controller line: any number of emulated controllers behind one
// converter, answering the host in the converter's current frame format.
//
// Fully usable in-process without a transport: feed request bytes split at any
// byte, get reply bytes. Thread-safe: a converter thread may feed it while a
// test thread presets memory, injects events or faults and reads the logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "emu/ControllerLine.h"
#include "emu/line/ConverterFirmware.h"
#include "emu/line/EmulatedController.h"
#include "emu/line/Frames.h"

namespace emu::line {

// One decoded host request, as the line saw it, and when: a reply delayed
// by d after it cannot have reached the host before at + d.
struct RequestRecord
{
    FrameFormat format;
    Request request;
    std::chrono::steady_clock::time_point at;
};

// Bytes that go out to the host ahead of the line's reply to a request: a
// stray line or frame (another controller's reply, a line of a type nobody
// asked for, noise) arriving while the host waits for that reply.
struct Stray
{
    std::vector<uint8_t> bytes;
    int command = -1;  // only before replies to requests with this command byte; -1: any request
    int count = 1;     // requests it applies to; -1: until cleared
    // The stray bytes leave when the reply would have; the reply follows
    // this much later.
    std::chrono::milliseconds gap{0};
};

class EmulatedLine : public ControllerLine
{
public:
    explicit EmulatedLine(FrameFormat format = FrameFormat::Normal);
    ~EmulatedLine() override;
    EmulatedLine(const EmulatedLine&) = delete;
    EmulatedLine& operator=(const EmulatedLine&) = delete;

    // Controllers. References stay valid until the controller is removed or the line destroyed.
    EmulatedController& AddController(const ControllerConfig& config);
    bool RemoveController(int serial);
    // Plugged or not.
    EmulatedController* BySerial(int serial);
    // The controllers plugged into the line.
    std::vector<EmulatedController*> ByAddress(uint8_t address);
    std::vector<EmulatedController*> Controllers();

    // An unplugged controller keeps its memory and state but hears nothing
    // and answers nothing until it is plugged in again (at the end of the
    // line). False when no controller has that serial number.
    bool Unplug(int serial);
    bool Plug(int serial);
    std::vector<EmulatedController*> Unplugged();

    // ControllerLine
    void SetFormat(FrameFormat format) override;
    std::vector<LineReply> OnHostBytes(const uint8_t* data, size_t size) override;
    void Reset() override;
    FrameFormat Format() const;

    // Log of decoded requests (the most recent kRequestsKept), and of frames
    // that did not decode.
    static constexpr size_t kRequestsKept = 100000;
    std::vector<RequestRecord> Requests() const;
    void ClearRequests();
    size_t BadFrames() const;
    // Bytes taken from the host and bytes of replies handed back, for
    // comparing a transfer with what the wire must carry at its speed.
    size_t HostBytes() const;
    size_t ReplyBytes() const;

    // The two leading body bytes of Normal-mode replies (the host passes over them).
    void SetNormalReplyLead(uint8_t b0, uint8_t b1);
    // Turnaround of every reply, on top of each controller's own.
    void SetTurnaround(std::chrono::milliseconds delay);
    // Advanced replies ended by CR LF instead of CR (the host skips the LF).
    void SetAdvancedCrLf(bool on);
    // Stray bytes ahead of the next replies (Stray); they go out even when
    // the controller stays silent. The converter's own faults act on them as
    // on any reply of the line.
    void SetStray(const Stray& stray);
    void ClearStray();

    // Converter firmware: channel-29 lines of the Advanced mode, and the raw
    // USB bootloader entered by "PROG" C0 CR once armed.
    IpConverterFirmware& IpFirmware() { return m_ipFw; }
    UsbConverterBootloader& UsbFirmware() { return m_usbFw; }
    std::recursive_mutex& Mutex() { return *m_mutex; }

private:
    struct Answer
    {
        EmulatedController* ctr;
        CtrAnswer answer;
    };
    std::vector<LineReply> _OnHostBytes(const uint8_t* data, size_t size);
    std::vector<Answer> _Route(const Request& r, bool advanced);
    void _Serve(const Request& r, std::vector<LineReply>& out);
    void _ServeAdvanced(const Request& r, std::vector<LineReply>& out);
    std::vector<uint8_t> _EncodeNormalOrPelso(const Request& r, const CtrAnswer& a, bool wrongAddress);
    void _Finish(std::vector<uint8_t> bytes, const Fault* fault, EmulatedController* ctr, std::vector<LineReply>& out);
    void _AddStray(const Request& r, std::vector<LineReply>& out, size_t first);

    std::shared_ptr<std::recursive_mutex> m_mutex;
    FrameFormat m_format;
    std::vector<std::unique_ptr<EmulatedController>> m_ctrs;
    std::vector<std::unique_ptr<EmulatedController>> m_unplugged;
    NormalReader m_normal;
    PelsoReader m_pelso;
    AdvancedReader m_adv;
    std::vector<RequestRecord> m_log;
    uint8_t m_lead0 = 0, m_lead1 = 0;
    std::chrono::milliseconds m_turnaround{0};
    bool m_crlf = false;
    Stray m_stray{{}, -1, 0};
    size_t m_hostBytes = 0;
    size_t m_replyBytes = 0;
    IpConverterFirmware m_ipFw;
    UsbConverterBootloader m_usbFw;
};

}  // namespace emu::line
