#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "bvtolva.h"
#include "ports/CCvtPortException.h"

// The byte link to one converter. A port never waits: its owner registers m_fd
// with its own epoll set and calls the Process...Event operations when the
// descriptor becomes writable, readable or hung up. A port object has exactly
// one owner at a time and no lock; descriptors move between port objects by
// Swap or by Detach/Attach.
class CCvtPort
{
public:
    // Receive reads at most this many bytes in one call, and m_inBuf keeps at
    // most this many: when more came, the oldest go. A device that streams
    // without end thus neither grows memory nor keeps the owner's thread in
    // one read loop, and a readable descriptor is always read, so the owner's
    // poll never spins on input nobody takes. Replies follow what came before
    // them and are far shorter than this: the newest bytes are the ones that
    // matter.
    static constexpr size_t kMaxInBuf = 64 * 1024;

    CCvtPort() = default;
    CCvtPort(const CCvtPort&) = delete;
    CCvtPort& operator=(const CCvtPort&) = delete;
    virtual ~CCvtPort();

    virtual void Open() = 0;
    virtual void Close() = 0;
    virtual void SetConfig(uint32_t baud, bool twoStopBits) = 0;
    // Accepts all bytes; true when nothing is left pending in m_outBuf.
    virtual bool Send(const void* data, size_t len) = 0;
    virtual void Clear() = 0;
    virtual size_t GetInCount() = 0;
    // Moves what the descriptor has ready (up to kMaxInBuf) into m_inBuf;
    // true when bytes were added.
    virtual bool Receive() = 0;
    // False only when the descriptor surely holds no bytes for Receive: a
    // caller that merely checks for stray input skips the read then. A port
    // that cannot tell cheaply says true.
    virtual bool InputWaiting() { return true; }
    virtual void ProcessSendEvent() = 0;
    virtual void ProcessReceiveEvent() = 0;
    // Always throws CCvtPortException 19.
    virtual void ProcessConnectionClosedEvent() = 0;
    virtual bool CheckConnect() = 0;

    // Closes the descriptor held, then takes fd. Buffers and flags stay.
    void Attach(int fd);
    // Hands the descriptor out without closing it.
    int Detach();
    bool IsOpened() const { return m_fd != -1; }
    void Swap(CCvtPort& other);

    void AddLog_Open();
    void AddLog_Close();
    void AddLog_Receive(const void* data, size_t len);
    void AddLog_Send(const void* data, size_t len);
    void AddLog_Clear();

    std::string m_name;
    std::vector<uint8_t> m_inBuf;
    std::vector<uint8_t> m_outBuf;
    uint32_t m_baud = 0;
    int m_fd = -1;
    bool m_twoStopBits = false;
    bool m_logHex = false;
    bool m_connecting = false;

protected:
    // A descriptor was taken (Attach, or Open of a port of its own).
    virtual void _Attached() {}
    // One non-blocking write of the descriptor (::write; a socket sends
    // without SIGPIPE): the bytes taken, 0, or -1 with errno.
    virtual ssize_t _WriteOnce(const uint8_t* data, size_t len);
    // Writes from data what the descriptor takes now; `done` receives how
    // much. A write that takes nothing is treated like one that would block:
    // the rest waits for the next writable event instead of spinning here.
    // False on any other failure.
    bool _WriteNow(const uint8_t* data, size_t len, size_t& done);
    // Writes what m_outBuf holds as far as the descriptor takes it and drops
    // what went out; throws CCvtPortException 19 when the write fails.
    void _FlushOutBuf();
    // Drops the oldest bytes of m_inBuf beyond kMaxInBuf.
    void _TrimInBuf();

    // Level-1 entry with the port name as context and the source position
    // appended to it, as every port error entry carries.
    void _LogError(const char* file, const char* func, int line, const char* fmt, ...) const
        __attribute__((format(printf, 5, 6)));
};

#define CVTPORT_LOG_ERROR(...) _LogError(__FILE__, __func__, __LINE__, __VA_ARGS__)
