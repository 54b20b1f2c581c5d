// The libudev wrapper against fake devices: enumeration, USB parents and
// their strings, vanished devices, the monitor, and the ioctl pass-through of
// the harness that later tests rely on.
#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <string>

#include "FakeUsbBed.h"
#include "ports/udevw.h"

namespace {

using udevw::CContext;
using udevw::CDevice;
using udevw::CEnumerator;
using udevw::CMonitor;

// Enumerates the tty subsystem and collects each device node; devices without a node are skipped,
// and the set makes the result independent of enumeration order.
std::set<std::string> TtyNodes(const CContext& context)
{
    CEnumerator e(context);
    e.match_subsystem("tty");
    e.scan_devices();
    std::set<std::string> nodes;
    for (const CDevice& d : e)
    {
        if (d.get_device_node() != nullptr)
            nodes.insert(d.get_device_node());
    }
    return nodes;
}

// Waits up to 5 s for the monitor's descriptor to become readable; a timeout or poll error gives
// std::nullopt instead of calling receive_device.
std::optional<CDevice> WaitEvent(CMonitor& monitor)
{
    pollfd p{monitor.get_fd(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
        return std::nullopt;
    return monitor.receive_device();
}

TEST(UdevWrapper, DecodeString)
{
    // Only a complete `\x` with two hex digits in either case is decoded: "\\x41\\x2f\\x2F" gives
    // "A//". A truncated escape, another letter after the backslash, or non-hex digits stay as
    // written.
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"K620\\x20TOLVA\\x20Converter", "K620 TOLVA Converter"},
        {"USB\\x20<->\\x20RS-485/422", "USB <-> RS-485/422"},
        {"\\x41\\x2f\\x2F", "A//"},
        {"plain", "plain"},
        {"end\\x", "end\\x"},
        {"end\\x2", "end\\x2"},
        {"\\y20", "\\y20"},
        {"\\xZZ", "\\xZZ"},  // not hex: left as it is
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(udevw::DecodeString(c.in), c.out) << c.in;
}

TEST(UdevWrapper, EnumeratesTtysWithTheirUsbParents)
{
    CFakeUsbBed bed;
    bed.AddUsbSerial("ttyUSB0", "Brenvo", "K620\\x20TOLVA\\x20Converter");
    bed.AddUsbSerial("ttyUSB1", "Other", "CH340");
    bed.AddPlainTty("ttyS0");

    CContext context;
    // A default-constructed context is empty until New(), and a syspath lookup on it yields no
    // device.
    EXPECT_FALSE(context);
    EXPECT_FALSE(context.device_from_syspath(bed.SysPath("ttyUSB0").c_str()));
    context.New();
    ASSERT_TRUE(context);
    // The plain ttyS0 appears alongside the USB ones, because the match is on the tty subsystem
    // alone.
    EXPECT_EQ(TtyNodes(context), (std::set<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyS0"}));

    std::optional<CDevice> tty = context.device_from_syspath(bed.SysPath("ttyUSB0").c_str());
    ASSERT_TRUE(tty && *tty);
    EXPECT_STREQ(tty->get_subsystem(), "tty");
    EXPECT_STREQ(tty->get_system_name(), "ttyUSB0");
    EXPECT_EQ(tty->get_device_attributes().at("DEVNAME"), "/dev/ttyUSB0");
    // Walks up from the tty to its USB device. ID_MODEL_ENC there still holds the escaped form the
    // bed was given, which DecodeString turns back into spaces.
    std::optional<CDevice> usb = tty->get_parent_with_subsystem_devtype("usb", "usb_device");
    ASSERT_TRUE(usb);
    EXPECT_STREQ(usb->get_property("ID_VENDOR"), "Brenvo");
    EXPECT_EQ(udevw::DecodeString(usb->get_property("ID_MODEL_ENC")), "K620 TOLVA Converter");
    EXPECT_EQ(usb->get_property("NO_SUCH_PROPERTY"), nullptr);
    // The test never passes "1a86"; the bed supplies this sysattr for every USB serial it adds.
    EXPECT_STREQ(usb->get_sysattr_value("idVendor"), "1a86");
    EXPECT_TRUE(tty->get_parent());

    std::optional<CDevice> plain = context.device_from_syspath(bed.SysPath("ttyS0").c_str());
    ASSERT_TRUE(plain);
    // A tty with no USB ancestor yields an empty optional rather than a null device.
    EXPECT_FALSE(plain->get_parent_with_subsystem_devtype("usb", "usb_device"));

    // Equality by devpath; a moved-from device holds nothing and releases nothing.
    std::optional<CDevice> again = context.device_from_syspath(bed.SysPath("ttyUSB0").c_str());
    ASSERT_TRUE(again);
    // Two separate lookups of the same syspath compare equal, so equality cannot depend on object
    // identity.
    EXPECT_TRUE(*again == *tty);
    EXPECT_TRUE(*again != *plain);
    CDevice moved(std::move(*again));
    EXPECT_FALSE(*again);
    EXPECT_EQ(again->get_device_handle(), nullptr);
    EXPECT_TRUE(moved == *tty);
    // Destroying the moved-from device must not release the handle that `moved` now holds.
    again.reset();

    // The devices keep the context alive after the CContext object is gone.
    context = CContext();
    EXPECT_STREQ(usb->get_property("ID_VENDOR"), "Brenvo");
}

TEST(UdevWrapper, EnumeratorRules)
{
    CFakeUsbBed bed;
    bed.AddUsbSerial("ttyUSB0", "Brenvo", "X");
    bed.AddUsbSerial("ttyUSB1", "Brenvo", "Y");
    CContext context;
    context.New();

    CEnumerator unscanned(context);
    // begin() before scan_devices throws std::logic_error, and the message is checked word for
    // word.
    try
    {
        (void)unscanned.begin();
        FAIL() << "iterating an unscanned enumerator must throw";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ(e.what(), "Attempted to iterate over udev devices without first scanning");
    }

    // A device that vanishes between the scan and its visit is skipped.
    CEnumerator e(context);
    e.match_subsystem("tty");
    e.scan_devices();
    // The device is removed after the scan has listed it, so the iterator meets an entry that no
    // longer resolves.
    bed.RemoveSilently("ttyUSB0");
    std::set<std::string> seen;
    // Post-increment is used on purpose, so that path of the iterator is exercised too.
    for (auto it = e.begin(); it != e.end(); it++)
        seen.insert(it->get_system_name());
    EXPECT_EQ(seen, std::set<std::string>{"ttyUSB1"});

    CEnumerator none(context);
    none.match_subsystem("tty");
    none.scan_devices();
    bed.RemoveSilently("ttyUSB1");
    // When every scanned device has vanished, begin() already equals end().
    EXPECT_TRUE(none.begin() == none.end());

    CEnumerator other(context);
    other.match_subsystem("no-such-subsystem");
    other.scan_devices();
    EXPECT_TRUE(other.begin() == other.end());
}

TEST(UdevWrapper, MonitorFollowsDevices)
{
    CFakeUsbBed bed;
    CContext context;
    context.New();
    CMonitor monitor(context);
    monitor.add_filter_by_subsystem("tty");
    // The monitor counts as false until enable() succeeds, and receive_device returns nothing
    // before then.
    EXPECT_FALSE(monitor);
    EXPECT_FALSE(monitor.receive_device());  // not enabled: never asks libudev
    ASSERT_TRUE(monitor.enable());
    ASSERT_TRUE(monitor);
    ASSERT_GE(monitor.get_fd(), 0);

    bed.AddUsbSerial("ttyUSB3", "Brenvo", "X");
    std::optional<CDevice> added = WaitEvent(monitor);
    ASSERT_TRUE(added);
    EXPECT_STREQ(added->get_action(), "add");
    EXPECT_STREQ(added->get_device_node(), "/dev/ttyUSB3");
    // Drains whatever else is queued after the add, so that the next WaitEvent sees the remove
    // event.
    while (monitor.receive_device())
    {}

    bed.Remove("ttyUSB3");
    std::optional<CDevice> removed = WaitEvent(monitor);
    ASSERT_TRUE(removed);
    EXPECT_STREQ(removed->get_action(), "remove");
    EXPECT_STREQ(removed->get_device_node(), "/dev/ttyUSB3");

    CMonitor taken(std::move(monitor));
    EXPECT_TRUE(taken);
    // A moved-from monitor reads as false.
    EXPECT_FALSE(monitor);
}

TEST(FakeUsbBed, SerialIoctlsReachThePseudoTerminal)
{
    CFakeUsbBed bed;
    const std::string node = bed.AddUsbSerial("ttyUSB0", "Brenvo", "X");
    const int master = bed.MasterFd("ttyUSB0");
    ASSERT_GE(master, 0);

    // O_NONBLOCK keeps open and read from blocking. O_NOCTTY stops the node from becoming the
    // controlling terminal.
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, TIOCEXCL), 0);
    termios2 tio{};
    ASSERT_EQ(ioctl(fd, TCGETS2, &tio), 0);
    // BOTHER takes the speed from c_ispeed/c_ospeed rather than a Bxxx constant, so 230400 must
    // come back exactly on TCGETS2.
    tio.c_cflag = (tio.c_cflag & ~CBAUD) | BOTHER | CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_ispeed = tio.c_ospeed = 230400;
    ASSERT_EQ(ioctl(fd, TCSETS2, &tio), 0);
    termios2 back{};
    ASSERT_EQ(ioctl(fd, TCGETS2, &back), 0);
    EXPECT_EQ(back.c_ospeed, 230400u);
    EXPECT_EQ(back.c_lflag, 0u);
    EXPECT_EQ(ioctl(fd, TCFLSH, TCIOFLUSH), 0);

    // Bytes written on the master side show up as input on the node the host opened.
    ASSERT_EQ(write(master, "ab\r", 3), 3);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    int pending = 0;
    EXPECT_EQ(ioctl(fd, FIONREAD, &pending), 0);
    // FIONREAD through the node must report all 3 bytes from the master.
    EXPECT_EQ(pending, 3);
    char buf[8] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 3);
    // c_iflag is 0, so ICRNL is off and the "\r" arrives unchanged.
    EXPECT_EQ(std::string(buf, 3), "ab\r");  // raw: no CR translation
    // Clears the exclusive mode set by TIOCEXCL before the descriptor closes.
    EXPECT_EQ(ioctl(fd, TIOCNXCL), 0);
    close(fd);
}

// A device unplugged while a host still has its node open: umockdev goes on
// serving that host's ioctls after the bed let the node go, and they must no
// longer reach the node's pseudo terminal, nor what the bed kept for it.
TEST(FakeUsbBed, IoctlsOnARemovedNodeNoLongerReachIt)
{
    CFakeUsbBed bed;
    const std::string node = bed.AddUsbSerial("ttyUSB0", "Brenvo", "X");
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios2 tio{};
    ASSERT_EQ(ioctl(fd, TCGETS2, &tio), 0);

    bed.Remove("ttyUSB0");
    // errno is cleared so the check below reflects only this ioctl.
    errno = 0;
    // The same TCGETS2 that succeeded before the Remove now fails on the still-open descriptor.
    EXPECT_EQ(ioctl(fd, TCGETS2, &tio), -1);
    EXPECT_EQ(errno, ENOTTY);  // umockdev's own answer where no handler is
    close(fd);
}

}  // namespace
