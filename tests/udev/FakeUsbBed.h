// Fake USB serial devices for the enumeration and hot-plug tests, made with
// umockdev: a sysfs tree that the real libudev code path reads, device nodes
// under /dev, and uevents on the netlink monitor.
//
// The test binary re-executes itself under umockdev's preload library when it
// is not yet (before main, see FakeUsbBed.cpp); with a dynamically linked
// sanitizer runtime that runtime is preloaded first.
//
// Each tty gets umockdev's own pseudo terminal; when the test gives one (an
// emulated converter's), bytes are relayed between the two. umockdev's default
// handler refuses ioctls on the nodes it makes, so every node gets a handler
// that carries the serial ioctls (termios, exclusive use, queue sizes, flush)
// through to the pseudo terminal behind it.
#pragma once

#include <memory>
#include <string>

class CFakeUsbBed
{
public:
    CFakeUsbBed();
    ~CFakeUsbBed();
    CFakeUsbBed(const CFakeUsbBed&) = delete;
    CFakeUsbBed& operator=(const CFakeUsbBed&) = delete;

    // A USB device with these vendor and model properties (model as udev
    // writes ID_MODEL_ENC, with \x20 escapes) and its tty `name` (e.g.
    // "ttyUSB0"), announced with an "add" uevent. When ptyPath is not empty
    // bytes are relayed to that pseudo terminal's slave (and the host's
    // line settings copied to it), else the test talks through MasterFd.
    // Returns the node, "/dev/<name>".
    std::string AddUsbSerial(const std::string& name, const char* vendor, const char* modelEnc,
                             const std::string& ptyPath = {});
    // A tty without a USB parent: a built-in serial port (a platform device),
    // or a virtual one (a console, a virtual terminal).
    std::string AddPlainTty(const std::string& name, const std::string& ptyPath = {});
    std::string AddVirtualTty(const std::string& name, const std::string& ptyPath = {});
    // Sends "remove" and deletes the device (and its USB parent). A host that
    // still has the node open gets ENOTTY for its ioctls from then on.
    void Remove(const std::string& name);
    // Deletes the sysfs tree without any uevent (a device that vanished
    // between an enumeration and its visit), the node as Remove does.
    void RemoveSilently(const std::string& name);
    // The host side of umockdev's own pseudo terminal of `name`; -1 when the
    // node leads to a pseudo terminal given by the test.
    int MasterFd(const std::string& name);
    // Sysfs path of the tty.
    std::string SysPath(const std::string& name) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
