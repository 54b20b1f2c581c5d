/*
 * Shared machinery of every converter port. Non-blocking writes leave what the descriptor will not
 * take in m_outBuf for the next writable event. An input cap keeps m_inBuf within kMaxInBuf.
 * Descriptors move between objects, and debug and error logging is tagged with the port name.
 */
#include "ports/CCvtPort.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/CBVTApp.h"

CCvtPort::~CCvtPort() = default;

ssize_t CCvtPort::_WriteOnce(const uint8_t* data, size_t len)
{
    return ::write(m_fd, data, len);
}

bool CCvtPort::_WriteNow(const uint8_t* data, size_t len, size_t& done)
{
    done = 0;
    while (done < len)
    {
        ssize_t n = _WriteOnce(data + done, len - done);
        if (n > 0)
        {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        // Here n == 0 or EAGAIN returns true with done short of len; the caller queues the rest.
        if (n == 0 || errno == EAGAIN)
            break;
        return false;
    }
    return true;
}

void CCvtPort::_FlushOutBuf()
{
    size_t done = 0;
    const bool ok = _WriteNow(m_outBuf.data(), m_outBuf.size(), done);
    // Written bytes leave m_outBuf even when the write then fails, so they are not sent again.
    m_outBuf.erase(m_outBuf.begin(), m_outBuf.begin() + static_cast<ptrdiff_t>(done));
    if (!ok)
        throw CCvtPortException(BVT_E_CONNECTION_LOST);
}

void CCvtPort::_TrimInBuf()
{
    if (m_inBuf.size() <= kMaxInBuf)
        return;
    // Example: 70000 bytes held with kMaxInBuf 65536 drop the oldest 4464.
    const size_t drop = m_inBuf.size() - kMaxInBuf;
    m_inBuf.erase(m_inBuf.begin(), m_inBuf.begin() + static_cast<ptrdiff_t>(drop));
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_name.c_str(), "Input overflow: %lu oldest bytes dropped",
                           static_cast<unsigned long>(drop));
}

void CCvtPort::Attach(int fd)
{
    // Close is virtual, so the derived port releases the old descriptor its own way before fd is
    // taken; fd == -1 only closes.
    Close();
    m_fd = fd;
    if (m_fd != -1)
        _Attached();
}

int CCvtPort::Detach()
{
    return std::exchange(m_fd, -1);
}

void CCvtPort::Swap(CCvtPort& other)
{
    // Only fields declared in CCvtPort are exchanged, and _Attached is called for neither side.
    std::swap(m_name, other.m_name);
    std::swap(m_baud, other.m_baud);
    std::swap(m_twoStopBits, other.m_twoStopBits);
    std::swap(m_logHex, other.m_logHex);
    std::swap(m_connecting, other.m_connecting);
    std::swap(m_fd, other.m_fd);
    std::swap(m_inBuf, other.m_inBuf);
    std::swap(m_outBuf, other.m_outBuf);
}

void CCvtPort::AddLog_Open()
{
    CBVTApp::LogMsg(BVT_LOG_DEBUG, m_name.c_str(), "Port is open");
}

void CCvtPort::AddLog_Close()
{
    CBVTApp::LogMsg(BVT_LOG_DEBUG, m_name.c_str(), "Port is closed");
}

void CCvtPort::AddLog_Clear()
{
    CBVTApp::LogMsg(BVT_LOG_DEBUG, m_name.c_str(), "Port cleared");
}

void CCvtPort::AddLog_Receive(const void* data, size_t len)
{
    CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_name.c_str(), ">> (%d) %s", static_cast<int>(len),
                       CBVTApp::EncodeLogData(data, len, m_logHex));
}

void CCvtPort::AddLog_Send(const void* data, size_t len)
{
    CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, m_name.c_str(), "<< (%d) %s", static_cast<int>(len),
                       CBVTApp::EncodeLogData(data, len, m_logHex));
}

void CCvtPort::_LogError(const char* file, const char* func, int line, const char* fmt, ...) const
{
    if (!CBVTApp::IsLoggable(BVT_LOG_ERROR))
        return;
    // The unit is the source file's base name without its extension.
    const char* base = std::strrchr(file, '/');
    // Example: "lib/ports/CCvtComPort.cpp" gives unit "CCvtComPort"; a name without '/' or '.' is
    // used whole.
    base = base ? base + 1 : file;
    const char* dot = std::strrchr(base, '.');
    const std::string unit(base, dot ? static_cast<size_t>(dot - base) : std::strlen(base));
    char text[512];
    va_list args;
    va_start(args, fmt);
    // vsnprintf cuts text beyond 511 characters and always ends it with a NUL.
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    CBVTApp::LogMsg(BVT_LOG_ERROR, MakeErrorContext(m_name.c_str(), unit.c_str(), func, line).c_str(), text);
}
