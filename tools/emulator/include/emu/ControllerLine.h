// The seam between the emulated converter and the controllers on its line.
//
// The converter (transports, identification, speed switch, Telnet) decides which
// received bytes are its own. Everything else that arrives while it is in its
// data mode is handed to its ControllerLine, which answers as the controllers on
// the line would. The converter then delivers each reply through its transport,
// with line pacing and the converter-level faults.
//
// The emulator is a second, independent reading of the wire formats: nothing
// here or below may include or link code from lib/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace emu {

// Which framing the converter speaks towards the host, chosen by the converter
// from its model and mode.
enum class FrameFormat
{
    Normal,
    Pelso,
    Advanced
};

// One reply of the line: bytes to send to the host after `delay` has passed
// (a per-controller turnaround or an injected late reply).
struct LineReply
{
    std::vector<uint8_t> bytes;
    std::chrono::milliseconds delay{0};
    // When set, the reply is due at this time instead of after `delay`;
    // replies due at the same time leave in the order they were given, so a
    // line that gives due times keeps its replies in an order of its own.
    std::chrono::steady_clock::time_point at{};
    // Called on the converter's thread as the reply's first byte is handed to
    // the host's link, with the time; never for a reply that is not sent.
    std::function<void(std::chrono::steady_clock::time_point)> sent;
};

class ControllerLine
{
public:
    virtual ~ControllerLine() = default;

    // The converter switched framing (at connect, after a mode change).
    virtual void SetFormat(FrameFormat format) = 0;

    // Bytes from the host, in whatever pieces they arrived. The line keeps
    // partial frames until they are complete and returns the replies due now
    // (possibly none).
    virtual std::vector<LineReply> OnHostBytes(const uint8_t* data, size_t size) = 0;

    // The host connection was dropped or the port reopened: forget partial frames.
    virtual void Reset() = 0;
};

}  // namespace emu
