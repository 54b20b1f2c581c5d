/*
 * Wraps libudev's reference-counted handles in C++ objects that own one reference each. CContext
 * holds the udev context; CDevice, CEnumerator and CMonitor derive from it, so each copies the
 * context and keeps it alive as long as it lives. Devices are made from a syspath, a device
 * number, a parent lookup, an enumerator's list entries or a monitor's events, and each new
 * CDevice takes over the reference libudev handed out. An enumerator needs its matches, then
 * scan_devices, before begin; a monitor needs its filters, then enable, before receive_device
 * gives anything.
 */
#include "ports/udevw.h"

#include <libudev.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/Utils.h"

namespace udevw {

// ------------------------------------------------------------------ CContext

CContext::CContext(const CContext& other) : m_udev(other.m_udev)
{
    // A copy adds its own reference, so either object may be destroyed first.
    if (m_udev != nullptr)
        udev_ref(m_udev);
}

CContext& CContext::operator=(const CContext& other)
{
    // Copy and swap: the old reference ends up in copy and is released when copy is destroyed.
    if (this != &other)
    {
        CContext copy(other);
        swap(copy);
    }
    return *this;
}

// The source is left empty, so its destructor releases nothing.
CContext::CContext(CContext&& other) noexcept : m_udev(std::exchange(other.m_udev, nullptr)) {}

CContext& CContext::operator=(CContext&& other) noexcept
{
    if (this != &other)
    {
        CContext taken(std::move(other));
        swap(taken);
    }
    return *this;
}

CContext::~CContext()
{
    if (m_udev != nullptr)
        udev_unref(m_udev);
}

void CContext::New()
{
    // An object that already holds a context keeps it and gets no second one.
    if (m_udev != nullptr)
        return;
    m_udev = udev_new();
    if (m_udev == nullptr)
        throw std::runtime_error("Failed to create udev context");
}

void CContext::swap(CContext& other) noexcept
{
    std::swap(m_udev, other.m_udev);
}

std::optional<CDevice> CContext::device_from_syspath(const char* syspath) const
{
    if (m_udev == nullptr || syspath == nullptr)
        return std::nullopt;
    udev_device* device = udev_device_new_from_syspath(m_udev, syspath);
    if (device == nullptr)
        return std::nullopt;
    // The CDevice takes over the reference from udev_device_new_from_syspath and adds one to the
    // context.
    return CDevice(*this, device);
}

std::optional<CDevice> CContext::char_device_from_devnum(dev_t devnum) const
{
    if (m_udev == nullptr)
        return std::nullopt;
    // 'c' asks for a character device with this number.
    udev_device* device = udev_device_new_from_devnum(m_udev, 'c', devnum);
    if (device == nullptr)
        return std::nullopt;
    return CDevice(*this, device);
}

// ------------------------------------------------------------------- CDevice

CDevice::CDevice(const CContext& context, udev_device* device) : CContext(context), m_device(device) {}

// The base move touches only m_udev, so other.m_device can still be read after it.
CDevice::CDevice(CDevice&& other) noexcept
    : CContext(std::move(other)), m_device(std::exchange(other.m_device, nullptr))
{}

CDevice& CDevice::operator=(CDevice&& other) noexcept
{
    if (this != &other)
    {
        CDevice taken(std::move(other));
        swap(taken);
    }
    return *this;
}

CDevice::~CDevice()
{
    // The device goes first; the base then releases the context.
    if (m_device != nullptr)
        udev_device_unref(m_device);
}

void CDevice::swap(CDevice& other) noexcept
{
    CContext::swap(other);
    std::swap(m_device, other.m_device);
}

CDevice CDevice::Clone() const
{
    // udev_device_ref adds a reference, so the clone and this object each release their own.
    return CDevice(*this, m_device != nullptr ? udev_device_ref(m_device) : nullptr);
}

// Each getter gives libudev's text for the device, or null for an object without a device.
#define BVT_UDEV_TEXT(name, call)                                                                                      \
    const char* CDevice::name() const                                                                                  \
    {                                                                                                                  \
        return m_device != nullptr ? call(m_device) : nullptr;                                                         \
    }
BVT_UDEV_TEXT(get_action, udev_device_get_action)
BVT_UDEV_TEXT(get_subsystem, udev_device_get_subsystem)
BVT_UDEV_TEXT(get_device_type, udev_device_get_devtype)
BVT_UDEV_TEXT(get_device_path, udev_device_get_devpath)
BVT_UDEV_TEXT(get_device_node, udev_device_get_devnode)
BVT_UDEV_TEXT(get_system_path, udev_device_get_syspath)
BVT_UDEV_TEXT(get_system_name, udev_device_get_sysname)
BVT_UDEV_TEXT(get_driver, udev_device_get_driver)
#undef BVT_UDEV_TEXT

dev_t CDevice::get_device_num() const
{
    // An object without a device gives the zero device number.
    return m_device != nullptr ? udev_device_get_devnum(m_device) : dev_t{};
}

const char* CDevice::get_sysattr_value(const char* name) const
{
    return m_device != nullptr && name != nullptr ? udev_device_get_sysattr_value(m_device, name) : nullptr;
}

const char* CDevice::get_property(const char* name) const
{
    return m_device != nullptr && name != nullptr ? udev_device_get_property_value(m_device, name) : nullptr;
}

std::map<std::string, std::string> CDevice::get_device_attributes() const
{
    std::map<std::string, std::string> result;
    if (m_device == nullptr)
        return result;
    udev_list_entry* entry = nullptr;
    // Entries with no name or no value are skipped; for a repeated name emplace keeps the first
    // value.
    udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(m_device))
    {
        const char* name = udev_list_entry_get_name(entry);
        const char* value = udev_list_entry_get_value(entry);
        if (name != nullptr && value != nullptr)
            result.emplace(name, value);
    }
    return result;
}

std::optional<CDevice> CDevice::get_parent() const
{
    if (m_device == nullptr)
        return std::nullopt;
    // libudev's parent belongs to the child; take a reference of our own.
    udev_device* parent = udev_device_get_parent(m_device);
    if (parent == nullptr)
        return std::nullopt;
    // The new reference keeps the parent alive after the child is gone.
    return CDevice(*this, udev_device_ref(parent));
}

std::optional<CDevice> CDevice::get_parent_with_subsystem_devtype(const char* subsystem, const char* devtype) const
{
    if (m_device == nullptr || subsystem == nullptr)
        return std::nullopt;
    // A null devtype is passed on as it is, so only the subsystem is matched.
    udev_device* parent = udev_device_get_parent_with_subsystem_devtype(m_device, subsystem, devtype);
    if (parent == nullptr)
        return std::nullopt;
    return CDevice(*this, udev_device_ref(parent));
}

bool CDevice::operator==(const CDevice& other) const
{
    const char* a = get_device_path();
    const char* b = other.get_device_path();
    // Two objects without devpaths are equal; one with and one without are not.
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::strcmp(a, b) == 0;
}

// --------------------------------------------------------------- CEnumerator

CEnumerator::iterator::iterator(const CContext& context, udev_list_entry* entry) : m_context(context), m_entry(entry)
{
    // Moves at once to the first entry that yields a device, so begin is already an end iterator
    // when none does.
    _Settle();
}

// The device is cloned, not shared, since CDevice cannot be copied.
CEnumerator::iterator::iterator(const iterator& other)
    : m_device(other.m_device ? std::optional<CDevice>(other.m_device->Clone()) : std::nullopt),
      m_context(other.m_context), m_entry(other.m_entry)
{}

CEnumerator::iterator& CEnumerator::iterator::operator=(const iterator& other)
{
    if (this != &other)
    {
        // The copy is built first, so a throw while copying leaves this iterator as it was.
        iterator copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void CEnumerator::iterator::_Settle()
{
    // Emptied first, so at the end of the list m_device is empty and the iterator equals end().
    m_device.reset();
    // A device may vanish between the scan and its visit: skip such entries.
    for (; m_entry != nullptr; m_entry = udev_list_entry_get_next(m_entry))
    {
        m_device = m_context.device_from_syspath(udev_list_entry_get_name(m_entry));
        if (m_device)
            return;
    }
}

CEnumerator::iterator& CEnumerator::iterator::operator++()
{
    // Incrementing the end iterator does nothing.
    if (m_entry != nullptr)
    {
        m_entry = udev_list_entry_get_next(m_entry);
        _Settle();
    }
    return *this;
}

CEnumerator::iterator CEnumerator::iterator::operator++(int)
{
    // Copying clones the current device, so the returned iterator still holds it after the
    // increment.
    iterator before(*this);
    ++*this;
    return before;
}

CEnumerator::CEnumerator(const CContext& context) : CContext(context)
{
    // Without a context m_enumerate stays null: the match calls do nothing, scan_devices never
    // succeeds and begin throws.
    if (udev_handle() != nullptr)
        m_enumerate = udev_enumerate_new(udev_handle());
}

CEnumerator::~CEnumerator()
{
    if (m_enumerate != nullptr)
        udev_enumerate_unref(m_enumerate);
}

void CEnumerator::match_subsystem(const char* subsystem)
{
    if (m_enumerate != nullptr)
        udev_enumerate_add_match_subsystem(m_enumerate, subsystem);
}

void CEnumerator::match_parent(const CDevice& parent)
{
    // A parent without a device handle adds no match.
    if (m_enumerate != nullptr && parent.get_device_handle() != nullptr)
        udev_enumerate_add_match_parent(m_enumerate, parent.get_device_handle());
}

void CEnumerator::match_sysname(const char* sysname)
{
    if (m_enumerate != nullptr)
        udev_enumerate_add_match_sysname(m_enumerate, sysname);
}

void CEnumerator::scan_devices()
{
    // A failed scan leaves the flag as it was, so an earlier successful scan still permits
    // iteration.
    if (m_enumerate != nullptr && udev_enumerate_scan_devices(m_enumerate) >= 0)
        m_scanned = true;
}

CEnumerator::iterator CEnumerator::begin() const
{
    if (!m_scanned)
        throw std::logic_error("Attempted to iterate over udev devices without first scanning");
    // The iterator copies this object's context, so it keeps its own reference.
    return iterator(*this, udev_enumerate_get_list_entry(m_enumerate));
}

// ------------------------------------------------------------------ CMonitor

CMonitor::CMonitor(const CContext& context) : CContext(context)
{
    // Without a context no monitor is made and the constructor throws.
    if (udev_handle() != nullptr)
        m_monitor = udev_monitor_new_from_netlink(udev_handle(), "udev");
    if (m_monitor == nullptr)
        throw std::runtime_error("Failed to create udev_monitor");
}

CMonitor::CMonitor(CMonitor&& other) noexcept
    : CContext(std::move(other)), m_monitor(std::exchange(other.m_monitor, nullptr)),
      m_enabled(std::exchange(other.m_enabled, false))
{}

CMonitor& CMonitor::operator=(CMonitor&& other) noexcept
{
    if (this != &other)
    {
        CMonitor taken(std::move(other));
        swap(taken);
    }
    return *this;
}

CMonitor::~CMonitor()
{
    if (m_monitor != nullptr)
        udev_monitor_unref(m_monitor);
}

void CMonitor::swap(CMonitor& other) noexcept
{
    CContext::swap(other);
    std::swap(m_monitor, other.m_monitor);
    std::swap(m_enabled, other.m_enabled);
}

void CMonitor::add_filter_by_subsystem(const char* subsystem)
{
    add_filter_by_subsystem_and_type(subsystem, nullptr);
}

void CMonitor::add_filter_by_subsystem_and_type(const char* subsystem, const char* devtype)
{
    if (m_monitor == nullptr)
        return;
    udev_monitor_filter_add_match_subsystem_devtype(m_monitor, subsystem, devtype);
    // After enabling, the socket's filter has to be updated for a new match to apply.
    if (m_enabled)
        udev_monitor_filter_update(m_monitor);
}

bool CMonitor::enable()
{
    // False leaves m_enabled unchanged, so receive_device keeps returning nothing.
    if (m_monitor == nullptr || udev_monitor_enable_receiving(m_monitor) < 0)
        return false;
    m_enabled = true;
    return true;
}

int CMonitor::get_fd() const
{
    // -1 when there is no monitor to wait on.
    return m_monitor != nullptr ? udev_monitor_get_fd(m_monitor) : -1;
}

std::optional<CDevice> CMonitor::receive_device()
{
    // Needs a context, a monitor and receiving enabled.
    if (!*this)
        return std::nullopt;
    udev_device* device = udev_monitor_receive_device(m_monitor);
    if (device == nullptr)
        return std::nullopt;
    return CDevice(*this, device);
}

// --------------------------------------------------------------------- texts

std::string DecodeString(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();)
    {
        // An escape needs four characters, so i + 3 must still be inside the text: "Foo\x20Bar"
        // gives "Foo Bar", while a "\x2" at the end stays as written.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x')
        {
            const int high = hex_to_int(text[i + 2]);
            const int low = hex_to_int(text[i + 3]);
            // udev writes only well-formed escapes; anything else stays as it is.
            if (high >= 0 && low >= 0)
            {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 4;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

}  // namespace udevw
