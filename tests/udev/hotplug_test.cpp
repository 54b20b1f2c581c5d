// Serial discovery end to end: fake USB serial devices (umockdev) whose nodes
// lead to emulated converters on pseudo terminals, found through the real
// libudev code path, polled for their identification and followed as they
// come and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeUsbBed.h"
#include "bvtolva.h"
#include "core/CBVTException.h"
#include "emu/Converter.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kMaker = "Brenvo";
constexpr const char* kTolvaModel = "K620\\x20TOLVA\\x20Converter";
constexpr const char* kPlainModel = "USB\\x20<->\\x20RS-485/422";
const std::vector<uint8_t> kRequest{0xD0, 0x98, 0x0D, 0x69, 0x0D};

struct SEvent
{
    bvt_search_msg code;
    std::string port;
    bvt_status status;
    bvt_converter_model model;
};

struct SEntry
{
    std::string port;
    bvt_converter_info info;
};

class SerialDiscovery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(bvt_init(BVT_VERSION), 0u);
        // Short request time-out: the silent cases wait it out twice.
        bvt_options options{0, 400, 2};
        ASSERT_EQ(bvt_set_options(&options), 0u);
        ASSERT_EQ(bvt_get_search(&m_search), 0u);
        ASSERT_EQ(bvt_search_set_message_callback(m_search, &SerialDiscovery::OnMessage, this), 0u);
        SetTypes(BVT_CVT_TYPE_USB_OWN);
    }

    void TearDown() override
    {
        if (m_search != nullptr)
        {
            EXPECT_EQ(bvt_close_handle(m_search), 0u);
        }
        bvt_set_filter_port_callback(nullptr, nullptr);
        EXPECT_EQ(bvt_cleanup(), 0u);
    }

    void SetTypes(uint32_t types)
    {
        bvt_search_options o{};
        ASSERT_EQ(bvt_search_get_options(m_search, &o), 0u);
        o.converter_types = types;
        o.ident_retry = 50;
        ASSERT_EQ(bvt_search_set_options(m_search, &o), 0u);
    }

    static void OnMessage(bvt_search_msg code, const void* data, void* user)
    {
        auto* self = static_cast<SerialDiscovery*>(user);
        if (code != BVT_SEARCH_MSG_CONVERTER_FOUND && code != BVT_SEARCH_MSG_CONVERTER_LOST)
            return;
        const auto* info = static_cast<const bvt_converter_info*>(data);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_events.push_back({code, info->port_name, info->status, info->model});
    }

    std::vector<SEvent> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

    size_t CountEvents(bvt_search_msg code, const std::string& port)
    {
        size_t n = 0;
        for (const SEvent& e : Events())
            n += e.code == code && e.port == port;
        return n;
    }

    // Waits, bounded, for the notice of `port` with `code`.
    bool WaitEvent(bvt_search_msg code, const std::string& port, std::chrono::milliseconds limit = kHangLimit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (CountEvents(code, port) == 0)
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    std::vector<SEntry> List()
    {
        size_t count = 0;
        EXPECT_EQ(bvt_search_get_converter_count(m_search, &count), 0u);
        std::vector<SEntry> list;
        for (size_t i = 0; i < count; ++i)
        {
            SEntry e{};
            EXPECT_EQ(bvt_search_get_converter_info(m_search, i, &e.info), 0u);
            e.port = e.info.port_name;
            list.push_back(e);
        }
        return list;
    }

    const SEntry* Find(const std::vector<SEntry>& list, const std::string& port)
    {
        for (const SEntry& e : list)
        {
            if (e.port == port)
                return &e;
        }
        return nullptr;
    }

    static std::unique_ptr<emu::Converter> MakeConverter(emu::ConverterConfig config = {})
    {
        auto c = std::make_unique<emu::Converter>(config);
        c->StartPty();
        return c;
    }

    // A converter that answers the identification request with `reply`.
    static std::unique_ptr<emu::Converter> MakeRawConverter(std::string reply)
    {
        auto c = MakeConverter();
        auto seen = std::make_shared<std::vector<uint8_t>>();
        c->SetRawHandler([seen, reply](const uint8_t* data, size_t size) {
            seen->insert(seen->end(), data, data + size);
            std::vector<emu::LineReply> out;
            if (std::search(seen->begin(), seen->end(), kRequest.begin(), kRequest.end()) != seen->end())
            {
                seen->clear();
                out.push_back({std::vector<uint8_t>(reply.begin(), reply.end()), {}});
            }
            return out;
        });
        return c;
    }

    CFakeUsbBed m_bed;
    bvt_handle m_search = nullptr;
    std::mutex m_mutex;
    std::vector<SEvent> m_events;
};

TEST_F(SerialDiscovery, IdentifiesEveryModeAndReplyForm)
{
    const emu::CvtMode modes[] = {emu::CvtMode::Normal, emu::CvtMode::Advanced, emu::CvtMode::Test,
                                  emu::CvtMode::Accept};
    const emu::IdentForm forms[] = {emu::IdentForm::Plain, emu::IdentForm::Prefixed, emu::IdentForm::Comma};
    std::vector<std::unique_ptr<emu::Converter>> converters;
    std::vector<std::string> nodes;
    for (emu::CvtMode mode : modes)
    {
        for (emu::IdentForm form : forms)
        {
            emu::ConverterConfig config;
            config.model = emu::kModelUsbTolva;
            config.serial = 100 + static_cast<int>(converters.size());
            config.mode = mode;
            config.identForm = form;
            converters.push_back(MakeConverter(config));
            const std::string tty = "ttyUSB" + std::to_string(nodes.size());
            nodes.push_back(m_bed.AddUsbSerial(tty, kMaker, kTolvaModel, converters.back()->PtyPath()));
        }
    }

    // A scan returns once every port polled has been listed.
    ASSERT_EQ(bvt_search_scan(m_search, 0), 0u);
    const std::vector<SEntry> list = List();
    ASSERT_EQ(list.size(), nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i)
    {
        SCOPED_TRACE(nodes[i]);
        const SEntry* e = Find(list, nodes[i]);
        ASSERT_NE(e, nullptr);
        const emu::ConverterConfig config = converters[i]->Config();
        EXPECT_EQ(e->info.port_type, BVT_PORT_SERIAL);
        EXPECT_EQ(e->info.status, 0u);
        EXPECT_EQ(e->info.model, BVT_CVT_MODEL_K620_TOLVA);
        EXPECT_EQ(e->info.serial_number, config.serial);
        EXPECT_EQ(e->info.firmware_version, config.version);
        EXPECT_EQ(e->info.build_time, LocalTime(2023, 3, 14, 10, 5, 0));
        EXPECT_EQ(e->info.mode, static_cast<bvt_converter_mode>(config.mode));
        EXPECT_EQ(e->info.info_value,
                  config.identForm == emu::IdentForm::Comma ? static_cast<int64_t>(config.longInfo) : -1);
        EXPECT_STREQ(e->info.connection, "");
        EXPECT_EQ(CountEvents(BVT_SEARCH_MSG_CONVERTER_FOUND, nodes[i]), 1u);
        EXPECT_EQ(converters[i]->Log().Count(emu::RequestKind::Identification), 1u);
        // Identified at the converters' own speed.
        EXPECT_EQ(converters[i]->Log().baud, 230400u);
    }

    // Nothing changed: enumerating again sends no notice.
    const size_t before = Events().size();
    ASSERT_EQ(bvt_search_scan(m_search, 0), 0u);
    EXPECT_EQ(Events().size(), before);
}

TEST_F(SerialDiscovery, FailedIdentifications)
{
    // Silent: asked twice (the library's attempts), "~\r" between, listed with 20.
    emu::ConverterConfig tolva;
    tolva.model = emu::kModelUsbTolva;
    auto silent = MakeConverter(tolva);
    emu::Fault silence;
    silence.kind = emu::FaultKind::Silence;
    silence.target = emu::FaultTarget::Identification;
    silent->SetFault(silence);
    const std::string silentNode = m_bed.AddUsbSerial("ttyUSB0", kMaker, kTolvaModel, silent->PtyPath());

    // A complete reply without a serial number: not recognised (21).
    auto garbage = MakeRawConverter("#$%& Current mode Normal\r\n");
    const std::string garbageNode = m_bed.AddUsbSerial("ttyUSB1", kMaker, kTolvaModel, garbage->PtyPath());

    // A reply with an unknown model line: the USB strings' model stands.
    auto unknown = MakeRawConverter("Unknown box S/N:77\r\nVersion 1.5, build Jan 2 2020 3:04:05\r\n"
                                    "Current mode Test\r\n");
    const std::string unknownNode = m_bed.AddUsbSerial("ttyUSB2", kMaker, kTolvaModel, unknown->PtyPath());

    // A reply written one byte at a time is taken once it is complete.
    auto split = MakeConverter(tolva);
    emu::Fault bytewise;
    bytewise.kind = emu::FaultKind::SplitBytes;
    bytewise.target = emu::FaultTarget::Identification;
    bytewise.gap = 1ms;
    split->SetFault(bytewise);
    const std::string splitNode = m_bed.AddUsbSerial("ttyUSB3", kMaker, kTolvaModel, split->PtyPath());

    ASSERT_EQ(bvt_search_scan(m_search, 0), 0u);
    const std::vector<SEntry> list = List();

    const SEntry* e = Find(list, silentNode);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->info.status, static_cast<bvt_status>(BVT_E_REQUEST_TIMEOUT));
    EXPECT_EQ(e->info.model, BVT_CVT_MODEL_K620_TOLVA);  // the fallback model
    EXPECT_EQ(e->info.serial_number, -1);
    EXPECT_EQ(silent->Log().Count(emu::RequestKind::Identification), 2u);
    EXPECT_EQ(silent->Log().Count(emu::RequestKind::Tilde), 1u);
    EXPECT_EQ(CountEvents(BVT_SEARCH_MSG_CONVERTER_FOUND, silentNode), 1u);

    e = Find(list, garbageNode);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->info.status, static_cast<bvt_status>(BVT_E_BAD_RESPONSE));
    EXPECT_EQ(e->info.serial_number, -1);

    e = Find(list, unknownNode);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->info.status, 0u);
    EXPECT_EQ(e->info.model, BVT_CVT_MODEL_K620_TOLVA);
    EXPECT_EQ(e->info.serial_number, 77);
    EXPECT_EQ(e->info.firmware_version, 0x01050000u);
    EXPECT_EQ(e->info.mode, BVT_CVT_MODE_TEST);
    EXPECT_EQ(e->info.build_time, LocalTime(2020, 1, 2, 3, 4, 5));

    e = Find(list, splitNode);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->info.status, 0u);
    EXPECT_EQ(e->info.serial_number, tolva.serial);
}

TEST_F(SerialDiscovery, VendorsModelsAndTheTypeMask)
{
    // The plain USB converter is listed from its USB strings; nothing is sent.
    auto plain = MakeConverter(emu::ConverterConfig{.model = emu::kModelUsbPlain});
    const std::string plainNode = m_bed.AddUsbSerial("ttyUSB0", kMaker, kPlainModel, plain->PtyPath());
    // Other makers' adapters (one that names no vendor at all), and ttys with
    // no USB device above them (a built-in port, a virtual console), each
    // with a converter behind it that would answer a probe.
    auto other = MakeConverter(emu::ConverterConfig{.model = emu::kModelUsbTolva, .serial = 5});
    const std::string otherNode = m_bed.AddUsbSerial("ttyUSB1", "Other", "CH340", other->PtyPath());
    auto nameless = MakeConverter(emu::ConverterConfig{.model = emu::kModelUsbTolva, .serial = 7});
    const std::string namelessNode = m_bed.AddUsbSerial("ttyACM0", nullptr, nullptr, nameless->PtyPath());
    auto builtin = MakeConverter(emu::ConverterConfig{.model = emu::kModelUsbTolva, .serial = 6});
    const std::string builtinNode = m_bed.AddPlainTty("ttyS0", builtin->PtyPath());
    auto console = MakeConverter(emu::ConverterConfig{.model = emu::kModelUsbTolva, .serial = 8});
    const std::string consoleNode = m_bed.AddVirtualTty("tty1", console->PtyPath());

    SetTypes(13);
    ASSERT_EQ(bvt_search_scan(m_search, 0), 0u);
    std::vector<SEntry> list = List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].port, plainNode);
    EXPECT_EQ(list[0].info.model, BVT_CVT_MODEL_K620);
    EXPECT_EQ(list[0].info.mode, BVT_CVT_MODE_NORMAL);
    EXPECT_EQ(list[0].info.serial_number, -1);
    EXPECT_EQ(list[0].info.status, 0u);
    for (const auto* cvt : {plain.get(), other.get(), nameless.get(), builtin.get(), console.get()})
        EXPECT_TRUE(cvt->Log().received.empty());

    // Other USB-serial ports when asked for, whatever their vendor; a tty
    // without a USB device above it never gets a byte.
    SetTypes(BVT_CVT_TYPE_USB_OTHER);
    ASSERT_EQ(bvt_search_scan(m_search, 0), 0u);
    list = List();
    ASSERT_EQ(list.size(), 2u);
    ASSERT_NE(Find(list, otherNode), nullptr);
    EXPECT_EQ(Find(list, otherNode)->info.serial_number, 5);
    ASSERT_NE(Find(list, namelessNode), nullptr);
    EXPECT_EQ(Find(list, namelessNode)->info.serial_number, 7);
    EXPECT_TRUE(builtin->Log().received.empty());
    EXPECT_TRUE(console->Log().received.empty());
    // The maker's converter is no longer wanted: reported lost.
    EXPECT_EQ(CountEvents(BVT_SEARCH_MSG_CONVERTER_LOST, plainNode), 1u);

    // Neither are they probed when every USB kind is asked for.
    SetTypes(BVT_CVT_TYPE_USB_OWN | BVT_CVT_TYPE_USB_OTHER);
    ASSERT_EQ(bvt_search_scan(m_search, 0), 0u);
    list = List();
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(Find(list, builtinNode), nullptr);
    EXPECT_EQ(Find(list, consoleNode), nullptr);
    EXPECT_TRUE(builtin->Log().received.empty());
    EXPECT_TRUE(console->Log().received.empty());
}

bvt_bool FailWithNoResources(bvt_port_type, const char*, void*)
{
    ThrowBVTException(BVT_E_NO_RESOURCES);
}

// A failure the library raises with its own status inside a scan (injected
// here through the filter-port callback, which the scan calls for each port)
// ends the scan with that status, not with the generic failure.
TEST_F(SerialDiscovery, ScanFailureKeepsItsOwnStatus)
{
    m_bed.AddUsbSerial("ttyUSB0", kMaker, kTolvaModel);
    bvt_set_filter_port_callback(&FailWithNoResources, nullptr);
    EXPECT_EQ(bvt_search_scan(m_search, 0), static_cast<bvt_status>(BVT_E_NO_RESOURCES));
    bvt_set_filter_port_callback(nullptr, nullptr);
    EXPECT_EQ(bvt_search_scan(m_search, 0), 0u);
}

bvt_bool ExcludeUsb5(bvt_port_type type, const char* name, void*)
{
    return type == BVT_PORT_SERIAL && std::string(name) == "/dev/ttyUSB5";
}

bvt_bool ExcludeUsb0(bvt_port_type type, const char* name, void*)
{
    return type == BVT_PORT_SERIAL && std::string(name) == "/dev/ttyUSB0";
}

TEST_F(SerialDiscovery, HotPlugFoundAndLost)
{
    emu::ConverterConfig tolva;
    tolva.model = emu::kModelUsbTolva;
    auto first = MakeConverter(tolva);
    auto excluded = MakeConverter(tolva);
    auto second = MakeConverter(tolva);
    ASSERT_EQ(bvt_set_filter_port_callback(&ExcludeUsb5, nullptr), 0u);
    ASSERT_EQ(bvt_search_set_auto_scan(m_search, 1, 1), 0u);

    // Plugged in while automatic scanning runs: found, identified and listed.
    const std::string node = m_bed.AddUsbSerial("ttyUSB0", kMaker, kTolvaModel, first->PtyPath());
    ASSERT_TRUE(WaitEvent(BVT_SEARCH_MSG_CONVERTER_FOUND, node));
    EXPECT_EQ(Events().back().status, 0u);
    EXPECT_EQ(Events().back().model, BVT_CVT_MODEL_K620_TOLVA);

    // The filter callback keeps a port out: neither listed nor polled.
    const std::string excludedNode = m_bed.AddUsbSerial("ttyUSB5", kMaker, kTolvaModel, excluded->PtyPath());
    const std::string secondNode = m_bed.AddUsbSerial("ttyUSB6", kMaker, kTolvaModel, second->PtyPath());
    ASSERT_TRUE(WaitEvent(BVT_SEARCH_MSG_CONVERTER_FOUND, secondNode));
    EXPECT_EQ(CountEvents(BVT_SEARCH_MSG_CONVERTER_FOUND, excludedNode), 0u);
    EXPECT_TRUE(excluded->Log().received.empty());

    // Unplugged: reported lost.
    m_bed.Remove("ttyUSB6");
    ASSERT_TRUE(WaitEvent(BVT_SEARCH_MSG_CONVERTER_LOST, secondNode));

    // A listed port that the filter now excludes goes as lost with the next
    // enumeration.
    ASSERT_EQ(bvt_set_filter_port_callback(&ExcludeUsb0, nullptr), 0u);
    m_bed.Remove("ttyUSB5");
    ASSERT_TRUE(WaitEvent(BVT_SEARCH_MSG_CONVERTER_LOST, node));
    EXPECT_EQ(List().size(), 0u);
    // One plug, one found notice, and one lost notice when it goes.
    std::string sequence;
    for (const SEvent& e : Events())
        sequence += (e.code == BVT_SEARCH_MSG_CONVERTER_FOUND ? " found " : " lost ") + e.port;
    EXPECT_EQ(CountEvents(BVT_SEARCH_MSG_CONVERTER_FOUND, node), 1u) << sequence;
    EXPECT_EQ(CountEvents(BVT_SEARCH_MSG_CONVERTER_LOST, node), 1u) << sequence;
    EXPECT_EQ(CountEvents(BVT_SEARCH_MSG_CONVERTER_FOUND, secondNode), 1u) << sequence;
}

}  // namespace
