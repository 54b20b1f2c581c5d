// A thin owning wrapper over libudev for the discovery thread: it lists tty
// devices, reads the properties of their USB parents and watches devices come
// and go. libudev's reference counting becomes ownership by objects; every
// object made from a context keeps its own reference to it, so it may outlive
// the CContext that made it. Absent devices are empty optionals, absent texts
// null; only the two failures that make discovery impossible throw.
//
// Objects of the wrapper belong to one thread (libudev objects are not shared
// between threads).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <string>

struct udev;
struct udev_device;
struct udev_enumerate;
struct udev_list_entry;
struct udev_monitor;

namespace udevw {

class CDevice;

class CContext
{
public:
    CContext() = default;
    CContext(const CContext& other);
    CContext& operator=(const CContext& other);
    CContext(CContext&& other) noexcept;
    CContext& operator=(CContext&& other) noexcept;
    ~CContext();

    // Fills an empty object with a new libudev context; throws
    // std::runtime_error when libudev gives none.
    void New();
    explicit operator bool() const { return m_udev != nullptr; }
    void swap(CContext& other) noexcept;

    std::optional<CDevice> device_from_syspath(const char* syspath) const;
    std::optional<CDevice> char_device_from_devnum(dev_t devnum) const;
    struct udev* udev_handle() const { return m_udev; }

private:
    struct udev* m_udev = nullptr;
};

class CDevice : public CContext
{
public:
    // Shares the context and takes over the caller's device reference.
    CDevice(const CContext& context, udev_device* device);
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;
    CDevice(CDevice&& other) noexcept;
    CDevice& operator=(CDevice&& other) noexcept;
    ~CDevice();

    explicit operator bool() const { return CContext::operator bool() && m_device != nullptr; }

    const char* get_action() const;
    const char* get_subsystem() const;
    const char* get_device_type() const;
    const char* get_device_path() const;
    const char* get_device_node() const;
    const char* get_system_path() const;
    const char* get_system_name() const;
    const char* get_driver() const;
    dev_t get_device_num() const;
    const char* get_sysattr_value(const char* name) const;
    const char* get_property(const char* name) const;
    // Every property with a name and a value, ordered by name.
    std::map<std::string, std::string> get_device_attributes() const;

    // Each a new reference of its own, or empty.
    std::optional<CDevice> get_parent() const;
    std::optional<CDevice> get_parent_with_subsystem_devtype(const char* subsystem, const char* devtype) const;

    udev_device* get_device_handle() const { return m_device; }
    void swap(CDevice& other) noexcept;

    // Devices are equal when their devpaths are.
    bool operator==(const CDevice& other) const;
    bool operator!=(const CDevice& other) const { return !(*this == other); }

private:
    friend class CEnumerator;
    // A second reference to the same device.
    CDevice Clone() const;

    udev_device* m_device = nullptr;
};

class CEnumerator : public CContext
{
public:
    class iterator
    {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = CDevice;
        using difference_type = std::ptrdiff_t;
        using pointer = const CDevice*;
        using reference = const CDevice&;

        iterator() = default;
        iterator(const CContext& context, udev_list_entry* entry);
        iterator(const iterator& other);
        iterator& operator=(const iterator& other);
        iterator(iterator&&) noexcept = default;
        iterator& operator=(iterator&&) noexcept = default;

        iterator& operator++();
        iterator operator++(int);
        bool operator==(const iterator& other) const { return m_entry == other.m_entry; }
        bool operator!=(const iterator& other) const { return m_entry != other.m_entry; }
        // Taking the device at the end is the caller's error.
        reference operator*() const { return *m_device; }
        pointer operator->() const { return &*m_device; }

    private:
        // Settles on the first entry from m_entry on that yields a device.
        void _Settle();

        std::optional<CDevice> m_device;
        CContext m_context;
        udev_list_entry* m_entry = nullptr;
    };

    explicit CEnumerator(const CContext& context);
    CEnumerator(const CEnumerator&) = delete;
    CEnumerator& operator=(const CEnumerator&) = delete;
    ~CEnumerator();

    void match_subsystem(const char* subsystem);
    void match_parent(const CDevice& parent);
    void match_sysname(const char* sysname);
    // Marks the enumerator scanned when libudev reports success.
    void scan_devices();
    // Throws std::logic_error when not scanned.
    iterator begin() const;
    iterator end() const { return {}; }

private:
    udev_enumerate* m_enumerate = nullptr;
    bool m_scanned = false;
};

class CMonitor : public CContext
{
public:
    // A monitor on the "udev" netlink source (events after udev processed
    // them); throws std::runtime_error when libudev gives none.
    explicit CMonitor(const CContext& context);
    CMonitor(const CMonitor&) = delete;
    CMonitor& operator=(const CMonitor&) = delete;
    CMonitor(CMonitor&& other) noexcept;
    CMonitor& operator=(CMonitor&& other) noexcept;
    ~CMonitor();

    // Context, monitor and receiving enabled.
    explicit operator bool() const { return CContext::operator bool() && m_monitor != nullptr && m_enabled; }
    void swap(CMonitor& other) noexcept;

    // Take effect at once when receiving is already enabled.
    void add_filter_by_subsystem(const char* subsystem);
    void add_filter_by_subsystem_and_type(const char* subsystem, const char* devtype);
    bool enable();
    int get_fd() const;
    // The next device event (with its action); empty when none is pending or
    // the monitor is not usable, with libudev's errno (ENOBUFS: the socket
    // overflowed and events were lost).
    std::optional<CDevice> receive_device();

private:
    udev_monitor* m_monitor = nullptr;
    bool m_enabled = false;
};

// Decodes udev's "\xHH" escapes (as in ID_MODEL_ENC).
std::string DecodeString(const std::string& text);

}  // namespace udevw
