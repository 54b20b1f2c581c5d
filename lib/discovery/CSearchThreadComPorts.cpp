// Serial port enumeration and hot plug of the discovery thread: tty devices
// are listed through libudev, the maker's USB converters told apart by the
// vendor string of their USB device, and a udev monitor makes the thread
// enumerate again when devices come and go.

#include <cerrno>
#include <cstring>

#include "core/CBVTApp.h"
#include "discovery/CSearchThread.h"
#include "ports/udevw.h"

namespace {

const char* const kMakerVendors[] = {"Brenvo", "BV", "Wmo"};

// What a tty device is to discovery. Only a tty with a USB device above it
// can be a converter: a built-in serial port, a console or a virtual
// terminal may lead to a modem, a UPS or a person, and bytes written there
// are not ours to write.
enum class ETty
{
    kNotUsb,
    kOtherUsb,
    kMakers,  // one of the maker's USB converters
};

// The kind of a tty device, and the model its USB model string names (0 when
// it names none, or for a device that is not the maker's).
ETty ClassifyTty(const udevw::CDevice& tty, bvt_converter_model& model)
{
    model = BVT_CVT_MODEL_UNKNOWN;
    std::optional<udevw::CDevice> usb = tty.get_parent_with_subsystem_devtype("usb", "usb_device");
    if (!usb)
        return ETty::kNotUsb;
    if (!CSearchThread::IsBVManufactor(usb->get_property("ID_VENDOR")))
        return ETty::kOtherUsb;
    if (const char* name = usb->get_property("ID_MODEL_ENC"))
        model = CSearchThread::GetConverterModelByName(udevw::DecodeString(name).c_str());
    return ETty::kMakers;
}

// Whether a tty of this kind is asked for: the maker's converters, other
// USB-serial adapters, or both.
bool IsWanted(ETty kind, bool ownUsb, bool otherUsb)
{
    return (ownUsb && kind == ETty::kMakers) || (otherUsb && kind == ETty::kOtherUsb);
}

}  // namespace

bool CSearchThread::IsBVManufactor(const char* vendor)
{
    if (vendor == nullptr)
        return false;
    for (const char* maker : kMakerVendors)
    {
        if (std::strcmp(vendor, maker) == 0)
            return true;
    }
    return false;
}

bvt_converter_model CSearchThread::GetConverterModelByName(const char* model)
{
    if (model == nullptr)
        return BVT_CVT_MODEL_UNKNOWN;
    if (std::strcmp(model, "USB <-> RS-485/422") == 0)
        return BVT_CVT_MODEL_K620;
    if (std::strcmp(model, "K620 TOLVA Converter") == 0)
        return BVT_CVT_MODEL_K620_TOLVA;
    return BVT_CVT_MODEL_UNKNOWN;
}

void CSearchThread::UpdateComPortList()
{
    m_bUpdateComList = false;
    const uint32_t types = m_pApp->GetConverterTypes();
    if (types & (BVT_CVT_TYPE_USB_OWN | BVT_CVT_TYPE_USB_OTHER))
        GetComPorts(types & BVT_CVT_TYPE_USB_OWN, types & BVT_CVT_TYPE_USB_OTHER);
}

void CSearchThread::GetComPorts(bool ownUsb, bool otherUsb)
{
    // Mark what this sweep must see again; whatever stays marked is gone.
    for (PollPort& poll : m_pollPorts)
    {
        if (poll.m_type == BVT_PORT_SERIAL)
            poll.m_mark = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (SConverter& entry : m_converters)
        {
            if (entry.m_type == BVT_PORT_SERIAL)
                entry.m_mark = true;
        }
    }

    udevw::CContext context;
    context.New();
    udevw::CEnumerator devices(context);
    devices.match_subsystem("tty");
    devices.scan_devices();
    for (const udevw::CDevice& device : devices)
    {
        const char* node = device.get_device_node();
        if (node == nullptr)
            continue;
        bvt_converter_model model = BVT_CVT_MODEL_UNKNOWN;
        if (!IsWanted(ClassifyTty(device, model), ownUsb, otherUsb))
            continue;
        if (m_pApp->ExcludePort(BVT_PORT_SERIAL, node))
            continue;
        const std::string name(node);

        auto poll = FindPollPort(BVT_PORT_SERIAL, name);
        if (poll != m_pollPorts.end())
            poll->m_mark = false;
        ConverterIt pos;
        if (SearchConverter(BVT_PORT_SERIAL, name, pos))
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            pos->m_mark = false;
            continue;
        }
        if (model == BVT_CVT_MODEL_K620)
        {
            // The plain USB converter does not answer the identification
            // request: its USB strings are all there is to know.
            SConverter entry;
            entry.Init(BVT_PORT_SERIAL, name, std::string(), BVT_CVT_MODEL_K620, -1, 0, 0, -1, BVT_CVT_MODE_NORMAL,
                       BVT_LOCK_UNKNOWN, BVT_OK);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                pos = m_converters.insert(pos, std::move(entry));
            }
            SetListChangedFlag();
            SendConverterFoundMsg(*pos);
            continue;
        }
        if (poll == m_pollPorts.end())
            StartPollPort(BVT_PORT_SERIAL, name, model);
    }

    for (size_t i = m_pollPorts.size(); i-- > 0;)
    {
        if (m_pollPorts[i].m_type == BVT_PORT_SERIAL && m_pollPorts[i].m_mark)
            DeletePoolPort(i);
    }
    _RemoveFlagged(BVT_PORT_SERIAL, &SConverter::m_mark);
}

void CSearchThread::EnableComMonitor(bool enable)
{
    if (enable == static_cast<bool>(m_comMonitor))
        return;
    if (enable)
    {
        udevw::CContext context;
        context.New();
        auto monitor = std::make_unique<udevw::CMonitor>(context);
        monitor->add_filter_by_subsystem("tty");
        if (!monitor->enable())
            throw std::runtime_error("Failed to enable udev_monitor");
        // Level-triggered: a turn that stops before the socket is empty
        // (libudev gives nothing for a notice it drops or cannot read) leaves
        // the notices behind it for the next turn instead of for the next
        // device event, which may never come.
        AddToEpoll(monitor->get_fd(), EPOLLIN, kEventComMonitor, 0, nullptr);
        m_comMonitor = std::move(monitor);
    }
    else
    {
        if (m_comMonitor->get_fd() != -1)
            RemoveFromEpoll(m_comMonitor->get_fd());
        m_comMonitor.reset();
    }
}

void CSearchThread::_ProcessComMonEvents(uint32_t /*events*/)
{
    if (!m_comMonitor)
        return;
    bool update = false;
    for (;;)
    {
        errno = 0;
        std::optional<udevw::CDevice> device = m_comMonitor->receive_device();
        if (!device)
        {
            // The socket overflowed: the notices it had no room for are lost,
            // and only a fresh enumeration can tell what they said.
            if (errno == ENOBUFS)
            {
                update = true;
                continue;
            }
            break;
        }
        const char* node = device->get_device_node();
        const char* action = device->get_action();
        if (node == nullptr || action == nullptr)
            continue;
        if (std::strcmp(action, "remove") == 0)
        {
            if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
                CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, "CSearchThread", "{!} \"%s\" port removal detected", node);
            update = true;
        }
        else if (std::strcmp(action, "add") == 0)
        {
            bvt_converter_model model = BVT_CVT_MODEL_UNKNOWN;
            const ETty kind = ClassifyTty(*device, model);
            const bool makers = kind == ETty::kMakers;
            uint32_t types = 0;
            bool autoScan = false;
            m_pApp->GetCvtTypesAndAutoScan(types, autoScan);
            const bool filtered =
                !IsWanted(kind, (types & BVT_CVT_TYPE_USB_OWN) != 0, (types & BVT_CVT_TYPE_USB_OTHER) != 0);
            if (CBVTApp::IsLoggable(BVT_LOG_DEBUG))
                CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, "CSearchThread",
                                   "{!} \"%s\" port creation detected (BV:%d, filtered:%d)", node, makers ? 1 : 0,
                                   filtered ? 1 : 0);
            if (!filtered && autoScan)
                update = true;
        }
    }
    if (update)
    {
        m_bUpdateComList = true;
        UpdateThread();
    }
}
