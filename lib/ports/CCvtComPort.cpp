#include "ports/CCvtComPort.h"

// termios2 (any integral speed) comes from the kernel headers, which clash with
// glibc's <termios.h>; this file therefore uses only the kernel's definitions.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/CBVTApp.h"

namespace {
// Reads while discarding in Clear: a device that streams without end must not
// keep the caller in the loop.
constexpr int kMaxClearReads = 64;
}  // namespace

CCvtComPort::CCvtComPort()
{
    m_baud = 57600;
}

CCvtComPort::~CCvtComPort()
{
    Close();
}

void CCvtComPort::Open()
{
    if (m_fd != -1)
        Close();
    m_fd = ::open(m_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd == -1)
    {
        int err = errno;
        CVTPORT_LOG_ERROR("Error opening COM port (code: %d)", err);
        switch (err)
        {
        case ENODEV: throw CCvtPortException(BVT_E_PORT_NOT_EXISTS);
        case EACCES: throw CCvtPortException(BVT_E_PORT_ACCESS_DENIED);
        case EBUSY: throw CCvtPortException(BVT_E_PORT_BUSY);
        default: throw CCvtPortException(BVT_E_PORT_OPEN);
        }
    }
    try
    {
        if (::ioctl(m_fd, TIOCEXCL) == -1)
        {
            int err = errno;
            CVTPORT_LOG_ERROR("Error enabling exclusive mode (code: %d)", err);
            errno = err;
            std::perror("ioctl: TIOCEXCL - ");
            throw CCvtPortException(BVT_E_PORT_OPEN);
        }
        UpdaterConfig();
        if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
            AddLog_Open();
    }
    catch (...)
    {
        ::close(m_fd);
        m_fd = -1;
        throw;
    }
}

void CCvtComPort::Close()
{
    if (m_fd == -1)
        return;
    // The exclusive flag lives in the tty, not in the descriptor; a tty kept
    // alive elsewhere (a pseudo terminal's master) would stay locked.
    (void)::ioctl(m_fd, TIOCNXCL);
    ::close(m_fd);
    m_fd = -1;
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        AddLog_Close();
}

void CCvtComPort::UpdaterConfig()
{
    struct termios2 tio
    {};
    (void)::ioctl(m_fd, TCGETS2, &tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    if (m_twoStopBits)
        tio.c_cflag |= CSTOPB;
    if (m_baud != 0)
    {
        tio.c_cflag &= ~CBAUD;
        tio.c_cflag |= BOTHER;
        tio.c_ispeed = m_baud;
        tio.c_ospeed = m_baud;
    }
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
    tio.c_oflag = 0;
    tio.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHONL);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    (void)::ioctl(m_fd, TCSETS2, &tio);
}

void CCvtComPort::SetConfig(uint32_t baud, bool twoStopBits)
{
    m_baud = baud;
    m_twoStopBits = twoStopBits;
    if (m_fd != -1)
        UpdaterConfig();
}

bool CCvtComPort::Send(const void* data, size_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Straight from the caller's bytes when nothing waits before them.
    size_t done = 0;
    if (m_outBuf.empty() && !_WriteNow(p, len, done))
        throw CCvtPortException(BVT_E_CONNECTION_LOST);
    if (done < len)
    {
        m_outBuf.insert(m_outBuf.end(), p + done, p + len);
        _FlushOutBuf();
    }
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        AddLog_Send(data, len);
    return m_outBuf.empty();
}

void CCvtComPort::Clear()
{
    if (m_fd != -1)
    {
        for (int i = 0; i < kMaxClearReads; ++i)
        {
            ssize_t n = ::read(m_fd, m_readBuf, sizeof(m_readBuf));
            if (n == -1 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
        }
    }
    m_inBuf.clear();
    m_outBuf.clear();
    if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
        AddLog_Clear();
}

size_t CCvtComPort::GetInCount()
{
    int count = 0;
    if (::ioctl(m_fd, FIONREAD, &count) == -1 || count < 0)
        return 0;
    return static_cast<size_t>(count);
}

bool CCvtComPort::InputWaiting()
{
    // A read of a tty that finds nothing first waits until the tty's work
    // queue has moved every byte already received into its buffer, which
    // the queue may not have started yet. Asking for the count does not
    // wait. A failure is left for Receive to report.
    int count = 0;
    return ::ioctl(m_fd, FIONREAD, &count) == -1 || count > 0;
}

bool CCvtComPort::Receive()
{
    bool came = false;
    size_t readNow = 0;
    while (readNow < kMaxInBuf)
    {
        ssize_t n = ::read(m_fd, m_readBuf, sizeof(m_readBuf));
        if (n > 0)
        {
            m_inBuf.insert(m_inBuf.end(), m_readBuf, m_readBuf + n);
            if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
                AddLog_Receive(m_readBuf, static_cast<size_t>(n));
            came = true;
            readNow += static_cast<size_t>(n);
            // A short read took all the tty had. Asking again would cost,
            // on every wake-up while a reply trickles in, a read that finds
            // nothing (and waits for the tty's work queue first, see
            // InputWaiting) and the line check after it. Bytes that come
            // later wake the owner's poll again.
            if (static_cast<size_t>(n) < sizeof(m_readBuf))
                break;
            continue;
        }
        if (n == -1)
        {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                break;
            throw CCvtPortException(BVT_E_CONNECTION_LOST);
        }
        // 0: nothing there by the raw-mode settings, or the device is gone.
        if (!CheckConnect())
            throw CCvtPortException(BVT_E_CONNECTION_LOST);
        break;
    }
    _TrimInBuf();
    return came;
}

void CCvtComPort::ProcessSendEvent()
{
    _FlushOutBuf();
}

void CCvtComPort::ProcessReceiveEvent()
{
    Receive();
}

void CCvtComPort::ProcessConnectionClosedEvent()
{
    throw CCvtPortException(BVT_E_CONNECTION_LOST);
}

bool CCvtComPort::CheckConnect()
{
    struct termios2 tio
    {};
    return ::ioctl(m_fd, TCGETS2, &tio) == 0;
}
