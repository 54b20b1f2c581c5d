// A host that is not the library: raw descriptors and bounded waits, so the
// emulator's tests check its bytes without agreeing with the library's code.
#pragma once

#include "HangLimit.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu::test {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& text);

// Owns a descriptor (pty slave or TCP socket).
class RawHost
{
public:
    explicit RawHost(int fd = -1) : m_fd(fd) {}
    RawHost(RawHost&& other) noexcept : m_fd(other.m_fd), m_in(std::move(other.m_in)) { other.m_fd = -1; }
    ~RawHost();

    static RawHost OpenPty(const std::string& path);  // raw, non-blocking
    static RawHost Connect(uint16_t port, const std::string& host = "127.0.0.1");

    int Fd() const { return m_fd; }
    void Send(const Bytes& bytes);
    // Reads until `done` holds on everything received so far, at most `timeout`.
    bool ReadUntil(const std::function<bool(const Bytes&)>& done, std::chrono::milliseconds timeout = kHangLimit);
    bool ReadAtLeast(size_t n, std::chrono::milliseconds timeout = kHangLimit)
    {
        return ReadUntil([n](const Bytes& b) { return b.size() >= n; }, timeout);
    }
    // Reads until the peer closes or hangs up; true when it did.
    bool WaitClosed(std::chrono::milliseconds timeout = kHangLimit);
    Bytes& In() { return m_in; }
    void SetSpeed(uint32_t baud, bool twoStopBits = false);  // pty only

private:
    int m_fd;
    Bytes m_in;
};

bool Contains(const Bytes& hay, const Bytes& needle);

}  // namespace emu::test
