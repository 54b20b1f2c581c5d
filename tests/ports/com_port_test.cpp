#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <string>
#include <vector>

#include "LineSettings.h"
#include "PortTestUtil.h"
#include "Pty.h"
#include "bvtolva.h"
#include "ports/CCvtComPort.h"

namespace {
int g_logCount = 0;
std::vector<std::string> g_logs;
void CountLog(bvt_log_level, const char* context, const char* text, void*)
{
    ++g_logCount;
    g_logs.push_back(std::string(context) + "|" + text);
}

// Opens the device node in a child running without root rights; gives the
// status the open failed with, 0 for success, -1 when the child could not
// drop its rights (the test is then skipped).
int OpenAsNobody(const std::string& path)
{
    pid_t pid = ::fork();
    if (pid == 0)
    {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(255);
        CCvtComPort port;
        port.m_name = path;
        try
        {
            port.Open();
            ::_exit(0);
        }
        catch (const CCvtPortException& e)
        {
            ::_exit(static_cast<int>(e.m_status));
        }
        ::_exit(254);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) == 255)
        return -1;
    return WEXITSTATUS(st);
}
}  // namespace

TEST(ComPort, OpenAppliesRawLineSettingsAndAnySpeed)
{
    Pty pty;
    ASSERT_NE(pty.master, -1);
    CCvtComPort port;
    EXPECT_EQ(port.m_baud, 57600u);
    port.m_name = pty.slave;
    port.m_baud = 230401;  // not a standard speed: only termios2 can set it
    port.m_twoStopBits = true;
    port.Open();
    ASSERT_TRUE(port.IsOpened());

    LineSettings ls;
    ASSERT_TRUE(ReadLineSettings(port.m_fd, ls));
    EXPECT_TRUE(ls.cs8);
    EXPECT_FALSE(ls.parity);
    EXPECT_TRUE(ls.twoStopBits);
    EXPECT_TRUE(ls.otherSpeed);
    EXPECT_EQ(ls.speed, 230401u);
    EXPECT_TRUE(ls.raw);
    EXPECT_TRUE(ls.vmin0);
    EXPECT_TRUE(::fcntl(port.m_fd, F_GETFL) & O_NONBLOCK);

    // Speed 0 keeps the speed and still applies the frame format.
    port.SetConfig(0, false);
    ASSERT_TRUE(ReadLineSettings(port.m_fd, ls));
    EXPECT_EQ(ls.speed, 230401u);
    EXPECT_FALSE(ls.twoStopBits);
    EXPECT_TRUE(ls.cs8);
    EXPECT_TRUE(port.CheckConnect());
}

TEST(ComPort, BytesPassUnchangedBothWays)
{
    Pty pty;
    CCvtComPort port;
    port.m_name = pty.slave;
    port.Open();
    EXPECT_FALSE(port.InputWaiting());
    EXPECT_FALSE(port.Receive());

    // Control and high bytes would be altered by a cooked line.
    auto out = Bytes({0x0D, 0x0A, 0x03, 0x11, 0xFF, 0x00, 0x7F});
    EXPECT_TRUE(port.Send(out.data(), out.size()));
    EXPECT_EQ(pty.ReadMaster(out.size()), out);

    auto in = Bytes({0xFF, 0x0D, 0x0A, 0x13, 0x00, 0x1A});
    ASSERT_EQ(::write(pty.master, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    ASSERT_TRUE(WaitFd(port.m_fd, POLLIN));
    EXPECT_TRUE(port.InputWaiting());
    EXPECT_TRUE(port.Receive());
    EXPECT_EQ(port.m_inBuf, in);
    EXPECT_FALSE(port.InputWaiting());
    EXPECT_FALSE(port.Receive());

    port.Clear();
    EXPECT_TRUE(port.m_inBuf.empty());
}

TEST(ComPort, PendingOutputKeepsOrderUntilWritten)
{
    Pty pty;
    CCvtComPort port;
    port.m_name = pty.slave;
    port.Open();

    std::vector<uint8_t> big(1 << 20);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    EXPECT_FALSE(port.Send(big.data(), big.size()));
    ASSERT_FALSE(port.m_outBuf.empty());
    auto tail = Bytes({1, 2, 3});
    EXPECT_FALSE(port.Send(tail.data(), tail.size()));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), port.m_outBuf.end() - 3));

    std::vector<uint8_t> expect = big;
    expect.insert(expect.end(), tail.begin(), tail.end());
    std::vector<uint8_t> got;
    uint8_t buf[65536];
    while (got.size() < expect.size())
    {
        ASSERT_TRUE(WaitFd(pty.master, POLLIN));
        ssize_t n = ::read(pty.master, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
        if (!port.m_outBuf.empty())
            port.ProcessSendEvent();
    }
    EXPECT_TRUE(port.m_outBuf.empty());
    EXPECT_EQ(got, expect);
}

TEST(ComPort, StreamingDeviceDoesNotKeepReceiveReading)
{
    Pty pty;
    CCvtComPort port;
    port.m_name = pty.slave;
    port.Open();
    std::vector<uint8_t> chunk(4096, 0x55);
    // Keep the line full while the port reads: one Receive call must return.
    for (int i = 0; i < 64; ++i)
        if (::write(pty.master, chunk.data(), chunk.size()) <= 0)
            break;
    ASSERT_TRUE(WaitFd(port.m_fd, POLLIN));
    for (int i = 0; i < 100; ++i)
    {
        (void)::write(pty.master, chunk.data(), chunk.size());
        port.Receive();
    }
    EXPECT_LE(port.m_inBuf.size(), CCvtComPort::kMaxInBuf + 1024);
}

// A device that sends several times what the input keeps: every byte is
// read, so the tty does not stay readable (its owner's poll would spin on
// it), and the newest bytes stay.
TEST(ComPort, ReceiveReadsEverythingAndKeepsTheNewestBytes)
{
    Pty pty;
    CCvtComPort port;
    port.m_name = pty.slave;
    port.Open();
    const std::vector<uint8_t> data = UnrepeatedBytes(4 * CCvtComPort::kMaxInBuf + 1000);
    ASSERT_TRUE(StreamThrough(port, pty.master, data));
    EXPECT_FALSE(port.InputWaiting());
    ASSERT_EQ(port.m_inBuf.size(), CCvtComPort::kMaxInBuf);
    EXPECT_TRUE(std::equal(port.m_inBuf.begin(), port.m_inBuf.end(), data.end() - CCvtComPort::kMaxInBuf));
}

TEST(ComPort, VanishedDeviceReportsLostConnection)
{
    auto* pty = new Pty;
    CCvtComPort port;
    port.m_name = pty->slave;
    port.Open();
    delete pty;                        // the master goes: the line hangs up like an unplugged adapter
    EXPECT_TRUE(port.InputWaiting());  // the read, not the check, reports it
    try
    {
        port.Receive();
        FAIL() << "no exception";
    }
    catch (const CCvtPortException& e)
    {
        EXPECT_EQ(e.m_status, BVT_E_CONNECTION_LOST);
    }
    EXPECT_FALSE(port.CheckConnect());
    EXPECT_TRUE(port.IsOpened());  // the owner decides what to do with it
    try
    {
        port.ProcessConnectionClosedEvent();
        FAIL() << "no exception";
    }
    catch (const CCvtPortException& e)
    {
        EXPECT_EQ(e.m_status, BVT_E_CONNECTION_LOST);
    }
}

TEST(ComPort, OpenFailuresGiveTheirStatus)
{
    struct Case
    {
        const char* name;
        bvt_status status;
    } cases[] = {
        {"/nonexistent/ttyUSB9", BVT_E_PORT_OPEN},  // ENOENT is not "no such device"
        {"/", BVT_E_PORT_OPEN},                     // a directory
        {"/dev/null", BVT_E_PORT_OPEN},             // not a terminal: exclusive use refused
    };
    for (const auto& c : cases)
    {
        CCvtComPort port;
        port.m_name = c.name;
        try
        {
            port.Open();
            ADD_FAILURE() << c.name << " opened";
        }
        catch (const CCvtPortException& e)
        {
            EXPECT_EQ(e.m_status, c.status) << c.name;
        }
        EXPECT_FALSE(port.IsOpened()) << c.name;
    }
}

TEST(ComPort, BusyAndDeniedWithoutRootRights)
{
    Pty pty;
    CCvtComPort holder;
    holder.m_name = pty.slave;
    holder.Open();  // exclusive use
    ASSERT_EQ(::chmod(pty.slave.c_str(), 0666), 0);
    int busy = OpenAsNobody(pty.slave);
    if (busy == -1)
        GTEST_SKIP() << "cannot drop root rights here";
    EXPECT_EQ(busy, static_cast<int>(BVT_E_PORT_BUSY));

    holder.Close();
    ASSERT_EQ(::chmod(pty.slave.c_str(), 0600), 0);
    EXPECT_EQ(OpenAsNobody(pty.slave), static_cast<int>(BVT_E_PORT_ACCESS_DENIED));
    ASSERT_EQ(::chmod(pty.slave.c_str(), 0666), 0);
    EXPECT_EQ(OpenAsNobody(pty.slave), 0);
}

TEST(ComPort, DescriptorHandOver)
{
    Pty pty;
    CCvtComPort a;
    a.m_name = pty.slave;
    a.Open();
    int old = a.m_fd;
    int fresh = ::dup(old);
    a.Attach(fresh);  // the old descriptor is closed first
    EXPECT_EQ(a.m_fd, fresh);
    EXPECT_EQ(::fcntl(old, F_GETFD), -1);

    int handed = -1;
    {
        CCvtComPort b;
        b.Swap(a);
        EXPECT_EQ(b.m_fd, fresh);
        EXPECT_EQ(b.m_name, pty.slave);
        EXPECT_FALSE(a.IsOpened());
        handed = b.Detach();
        EXPECT_FALSE(b.IsOpened());
    }
    EXPECT_NE(::fcntl(handed, F_GETFD), -1);  // destruction after Detach leaves it open
    ::close(handed);
}

TEST(ComPort, LogEntries)
{
    Pty pty;
    bvt_set_log_callback(CountLog, nullptr);
    bvt_set_log_level(BVT_LOG_DEBUG);
    {
        CCvtComPort port;
        port.m_name = pty.slave;
        port.Open();
        port.m_logHex = true;
        auto out = Bytes({1, 2, 3, 4, 5});
        port.Send(out.data(), out.size());
        port.Close();
        g_logCount = 0;
        port.Close();  // nothing to close: nothing logged
        EXPECT_EQ(g_logCount, 0);
        port.m_name = "/nonexistent/ttyUSB9";
        EXPECT_THROW(port.Open(), CCvtPortException);
    }
    bvt_set_log_callback(nullptr, nullptr);
    bvt_set_log_level(BVT_LOG_NONE);
    std::vector<std::string> want = {pty.slave + "|Port is open", pty.slave + "|<< (5) 01020304 05",
                                     pty.slave + "|Port is closed"};
    ASSERT_GE(g_logs.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(g_logs.begin(), g_logs.begin() + 3), want);
    const std::string& err = g_logs.back();
    EXPECT_EQ(err.rfind("/nonexistent/ttyUSB9  [CCvtComPort] [Open] [", 0), 0u) << err;
    EXPECT_NE(err.find("|Error opening COM port (code: 2)"), std::string::npos) << err;
}
