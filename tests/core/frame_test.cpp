// The library object and the flat frame of the interface.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bvtolva.h"
#include "core/CAsyncCommand.h"
#include "core/CBVTApp.h"
#include "core/CBVTException.h"
#include "core/CBVTHandle.h"

namespace {

// Starts the library for one test and makes sure it is gone afterwards.
class FrameTest : public ::testing::Test
{
protected:
    // Each fixture test starts from one successful init, and an assertion failure here stops the
    // test before its body runs.
    void SetUp() override { ASSERT_EQ(bvt_init(BVT_VERSION), BVT_OK); }
    void TearDown() override
    {
        // Init is counted, so cleanup is repeated until it stops returning BVT_OK. This undoes any
        // extra inits a test made, and it also copes with a test that already ended the library
        // itself, as ThreadRegistries does.
        while (bvt_cleanup() == BVT_OK)
        {}
        // After the last cleanup the global library pointer must be null, so no object is left
        // over for the next test.
        EXPECT_EQ(theApp.load(), nullptr);
    }
};

}  // namespace

TEST(Frame, VersionAndStatusTexts)
{
    EXPECT_EQ(bvt_get_version(), 0x010101C0u);
    // Each status code is paired with the exact text expected for it. Codes without a text of
    // their own, such as 24, 25, 29, 43 and the all-ones value, give the same text as code 1.
    const struct
    {
        bvt_status status;
        const char* text;
    } cases[] = {
        {0, "No error"},
        {1, "Unspecified error"},
        {2, "The data necessary to complete this operation is not yet available"},
        {7, "Invalid handle"},
        {11, "Library not initialized with bvt_init"},
        {14, "A synchronous method call from within handler is not permitted"},
        {23, "The controller does not exist at the specified address"},
        {24, "Unspecified error"},
        {25, "Unspecified error"},
        {29, "Unspecified error"},
        {30, "The command is not supported"},
        {39, "Not found running firmware. Try restarting the device"},
        {42, "Port is busy"},
        {43, "Unspecified error"},
        {0xFFFFFFFFu, "Unspecified error"},
    };
    // Streaming c.status names the failing code in the gtest message.
    for (const auto& c : cases)
        EXPECT_STREQ(bvt_get_error_text(c.status), c.text) << c.status;
    // The model name tables are public static arrays indexed by model number; these spot checks
    // pin one entry in each table and the first controller entry.
    EXPECT_STREQ(CBVTApp::kCvtModelNames[15], "Corvix VI NFC WiFi");
    EXPECT_STREQ(CBVTApp::kCtrModelNames[22], "RD K-3 EH K");
    EXPECT_STREQ(CBVTApp::kCtrModelNames[0], "");
}

TEST(Frame, InitVersionCheckAndCounting)
{
    // Cleanup before any init is refused, and each listed version is refused with BVT_E_VERSION
    // without creating the library object.
    EXPECT_EQ(bvt_cleanup(), BVT_E_NOT_INITIALIZED);
    for (uint32_t bad : {0u, 0x02010100u, 0x01020000u, 0x01FF0000u, 0x00010101u})
        EXPECT_EQ(bvt_init(bad), BVT_E_VERSION) << std::hex << bad;
    EXPECT_EQ(theApp.load(), nullptr);

    // Each accepted version raises the init count, so these four inits need four cleanups to end
    // the library.
    for (uint32_t good : {0x010101C0u, 0x01000000u, 0x0101FFFFu, 0x01001234u})
        EXPECT_EQ(bvt_init(good), BVT_OK) << std::hex << good;
    CBVTApp* app = theApp;
    ASSERT_NE(app, nullptr);
    // The first three cleanups only lower the count.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(bvt_cleanup(), BVT_OK);
        EXPECT_EQ(theApp.load(), app);  // still the same object
    }
    // The fourth cleanup matches the fourth init and destroys the object; one cleanup more is
    // refused.
    EXPECT_EQ(bvt_cleanup(), BVT_OK);
    EXPECT_EQ(theApp.load(), nullptr);
    EXPECT_EQ(bvt_cleanup(), BVT_E_NOT_INITIALIZED);
}

TEST(Frame, FunctionsNeedTheLibrary)
{
    // This test uses TEST, not the fixture, so no library object exists. Every handle, option and
    // search function reports BVT_E_NOT_INITIALIZED even for null arguments, which with the
    // library running give BVT_E_HANDLE or BVT_E_POINTER instead.
    bvt_options o{};
    void* h = nullptr;
    EXPECT_EQ(bvt_close_handle(nullptr), BVT_E_NOT_INITIALIZED);
    EXPECT_EQ(bvt_clone_handle(nullptr, &h), BVT_E_NOT_INITIALIZED);
    EXPECT_EQ(bvt_set_filter_port_callback(nullptr, nullptr), BVT_E_NOT_INITIALIZED);
    EXPECT_EQ(bvt_set_options(&o), BVT_E_NOT_INITIALIZED);
    EXPECT_EQ(bvt_get_options(&o), BVT_E_NOT_INITIALIZED);
    EXPECT_EQ(bvt_get_search(&h), BVT_E_NOT_INITIALIZED);
    EXPECT_EQ(bvt_get_converter(BVT_PORT_SERIAL, "/dev/ttyUSB0", &h), BVT_E_NOT_INITIALIZED);
    // These need no library object.
    EXPECT_EQ(bvt_free_memory(nullptr), BVT_OK);
    EXPECT_EQ(bvt_set_log_level(BVT_LOG_NONE), BVT_OK);
    EXPECT_EQ(bvt_set_log_callback(nullptr, nullptr), BVT_OK);
}

TEST_F(FrameTest, OptionsRoundTripAndRefusals)
{
    bvt_options o{};
    // Defaults of a freshly started library: one stop bit, a timeout of 3000 and 2 attempts.
    ASSERT_EQ(bvt_get_options(&o), BVT_OK);
    EXPECT_EQ(o.two_stop_bits, 0);
    EXPECT_EQ(o.request_timeout, 3000u);
    EXPECT_EQ(o.request_attempts, 2u);

    // Aggregate order is two_stop_bits, request_timeout, request_attempts, and any nonzero first
    // field counts as set.
    const bvt_options set{5, 1234, 7};
    ASSERT_EQ(bvt_set_options(&set), BVT_OK);
    ASSERT_EQ(bvt_get_options(&o), BVT_OK);
    EXPECT_EQ(o.two_stop_bits, 1);  // stored as true, read back as 1
    EXPECT_EQ(o.request_timeout, 1234u);
    EXPECT_EQ(o.request_attempts, 7u);
    EXPECT_TRUE(theApp.load()->GetTwoStopBits());

    // The refused sets are a timeout of 0xFFFFFFFF, zero attempts, and 0x80000000 or more
    // attempts. The edge set below shows that 0xFFFFFFFE and 0x7FFFFFFF are still accepted.
    const bvt_options refused[] = {{0, 0xFFFFFFFFu, 2}, {0, 100, 0}, {0, 100, 0x80000000u}, {0, 100, 0xFFFFFFFFu}};
    for (const auto& r : refused)
    {
        // A refused set changes nothing, so the reads below still see the values stored by the
        // earlier successful set.
        EXPECT_EQ(bvt_set_options(&r), BVT_E_INVALIDARG);
        ASSERT_EQ(bvt_get_options(&o), BVT_OK);
        EXPECT_EQ(o.request_timeout, 1234u);  // old values kept
        EXPECT_EQ(o.request_attempts, 7u);
    }
    // A null pointer is an invalid argument for set but a pointer error for get; the test pins
    // both statuses.
    EXPECT_EQ(bvt_set_options(nullptr), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_get_options(nullptr), BVT_E_POINTER);
    const bvt_options edge{0, 0xFFFFFFFEu, 0x7FFFFFFFu};
    EXPECT_EQ(bvt_set_options(&edge), BVT_OK);
}

TEST_F(FrameTest, HandleChecks)
{
    CBVTApp* app = theApp;
    void* result = nullptr;
    // With the library running, a null handle is BVT_E_HANDLE rather than BVT_E_NOT_INITIALIZED.
    EXPECT_EQ(bvt_close_handle(nullptr), BVT_E_HANDLE);
    EXPECT_EQ(bvt_clone_handle(nullptr, &result), BVT_E_HANDLE);

    // A released handle's tag is cleared; an unknown tag is refused.
    CRefPtr<CBVTHandle> odd(new CBVTHandle(0x1234, app));
    // 0x1234 is not a known handle tag, so both calls refuse this object even though it is a live
    // CBVTHandle.
    EXPECT_EQ(bvt_close_handle(odd.get()), BVT_E_HANDLE);
    EXPECT_EQ(bvt_clone_handle(odd.get(), &result), BVT_E_HANDLE);

    // Command handles cannot be cloned; closing releases the one reference.
    auto* cmd = new CAsyncCommand(BVT_HT_SEARCH_COMMAND, app);
    // A new object starts at zero references. Without this AddRef the close below would release a
    // reference that was never taken.
    cmd->AddRef();
    // Clone is refused for command handles whatever the output pointer is, so a null output gives
    // the same status.
    EXPECT_EQ(bvt_clone_handle(cmd, &result), BVT_E_NOTIMPL);
    EXPECT_EQ(bvt_clone_handle(cmd, nullptr), BVT_E_NOTIMPL);
    EXPECT_EQ(bvt_close_handle(cmd), BVT_OK);

    // Lookups by tag.
    CRefPtr<CBVTHandle> conv(new CBVTHandle(BVT_HT_CONVERTER, app));
    CRefPtr<CBVTHandle> search(new CBVTHandle(BVT_HT_SEARCH, app));
    // GetHandleByTag returns the object only when its tag matches the one asked for. It returns
    // null for a mismatch or a null handle.
    EXPECT_EQ(CBVTApp::GetHandleByTag(conv.get(), BVT_HT_CONVERTER), conv.get());
    EXPECT_EQ(CBVTApp::GetHandleByTag(conv.get(), BVT_HT_SEARCH), nullptr);
    EXPECT_EQ(CBVTApp::GetHandleByTag(nullptr, BVT_HT_SEARCH), nullptr);
    // GetCommandByHandle returns null for a non-command handle and the object itself for a command
    // tag.
    EXPECT_EQ(CBVTApp::GetCommandByHandle(search.get()), nullptr);
    CRefPtr<CAsyncCommand> cvtCmd(new CAsyncCommand(BVT_HT_CONVERTER_COMMAND, app));
    EXPECT_EQ(CBVTApp::GetCommandByHandle(cvtCmd.get()), cvtCmd.get());
}

TEST_F(FrameTest, FirstHandlesArgumentChecks)
{
    // The output is preset to a recognisable value to prove that refused calls leave it alone.
    void* h = reinterpret_cast<void*>(0x1);
    // Each of these port types is refused as an invalid argument.
    for (bvt_port_type t : {0, 5, -1})
        EXPECT_EQ(bvt_get_converter(t, "/dev/ttyUSB0", &h), BVT_E_INVALIDARG) << t;
    // A null port name is an invalid argument, while a null output pointer is a pointer error.
    EXPECT_EQ(bvt_get_converter(BVT_PORT_SERIAL, nullptr, &h), BVT_E_INVALIDARG);
    EXPECT_EQ(bvt_get_converter(BVT_PORT_SERIAL, "/dev/ttyUSB0", nullptr), BVT_E_POINTER);
    EXPECT_EQ(bvt_get_search(nullptr), BVT_E_POINTER);
    EXPECT_EQ(h, reinterpret_cast<void*>(0x1));  // nothing written on refusal
}

// The object made for a first handle initialises with no library lock held:
// its initialisation takes that lock itself (here through the wake-event
// registry) and would deadlock otherwise.
TEST_F(FrameTest, FirstHandleInitialisesWithoutTheLibraryLock)
{
    CBVTApp* app = theApp;
    void* result = nullptr;
    const bvt_status s = CBVTApp::CreateFirstHandle(&result, [&](CRefPtr<CBVTHandle>& out) {
        app->GetBlockEventFd(std::this_thread::get_id());
        // try_to_lock never blocks. If CreateFirstHandle still held s_oMutex, the maker would
        // return BVT_E_FAIL and the ASSERT below would catch it instead of the test hanging.
        std::unique_lock<std::mutex> lock(CBVTApp::s_oMutex, std::try_to_lock);
        if (!lock.owns_lock())
            return BVT_E_FAIL;
        out = new CBVTHandle(BVT_HT_SEARCH, app);
        return BVT_OK;
    });
    ASSERT_EQ(s, BVT_OK);
    ASSERT_NE(result, nullptr);
    // The made handle is a real handle that bvt_close_handle accepts.
    EXPECT_EQ(bvt_close_handle(result), BVT_OK);

    // Failures of the maker become statuses; nothing is handed out.
    const struct
    {
        // Each case pairs a maker with the status CreateFirstHandle should return for it.
        std::function<bvt_status(CRefPtr<CBVTHandle>&)> make;
        bvt_status status;
    } cases[] = {
        {[](CRefPtr<CBVTHandle>&) -> bvt_status { throw std::bad_alloc(); }, BVT_E_OUTOFMEMORY},
        {[](CRefPtr<CBVTHandle>&) -> bvt_status { ThrowBVTException(BVT_E_NO_RESOURCES); }, BVT_E_NO_RESOURCES},
        {[](CRefPtr<CBVTHandle>&) -> bvt_status { throw 5; }, BVT_E_FAIL},
        {[&](CRefPtr<CBVTHandle>& out) {
             // This maker produces a handle but reports a failure; that handle must still not
             // reach the caller.
             out = new CBVTHandle(BVT_HT_SEARCH, app);
             return BVT_E_CONNECTION;
         },
         BVT_E_CONNECTION},
    };
    // result is reset each round so a null left over from an earlier case cannot hide a write.
    for (const auto& c : cases)
    {
        result = nullptr;
        EXPECT_EQ(CBVTApp::CreateFirstHandle(&result, c.make), c.status);
        // For every failure the output stays null: a thrown bad_alloc, a thrown CBVTException, a
        // non-standard throw, or a failing status.
        EXPECT_EQ(result, nullptr);
    }
    // Both first handles are made for real.
    ASSERT_EQ(bvt_get_search(&result), BVT_OK);
    EXPECT_EQ(bvt_close_handle(result), BVT_OK);
    ASSERT_EQ(bvt_get_converter(BVT_PORT_IP_SERVER, "127.0.0.1:5000", &result), BVT_OK);
    EXPECT_EQ(bvt_close_handle(result), BVT_OK);
}

namespace {

// Filter used by FilterPortCallback. It stores, through user, the status of a library call made
// from inside the callback, and it excludes only the serial port /dev/ttyS0.
bvt_bool FilterCallsBack(bvt_port_type type, const char* name, void* user)
{
    // The callback may call the library: no library lock is held.
    bvt_options o{};
    *static_cast<bvt_status*>(user) = bvt_get_options(&o);
    // Returning true tells the library to exclude the port.
    return type == BVT_PORT_SERIAL && std::strcmp(name, "/dev/ttyS0") == 0;
}

}  // namespace

TEST_F(FrameTest, FilterPortCallback)
{
    CBVTApp* app = theApp;
    EXPECT_FALSE(app->ExcludePort(BVT_PORT_SERIAL, "/dev/ttyS0"));  // no callback: nothing excluded
    // 99 is a marker, so the test can tell that the callback really ran and stored a status.
    bvt_status inside = 99;
    ASSERT_EQ(bvt_set_filter_port_callback(FilterCallsBack, &inside), BVT_OK);
    EXPECT_TRUE(app->ExcludePort(BVT_PORT_SERIAL, "/dev/ttyS0"));
    EXPECT_EQ(inside, BVT_OK);
    EXPECT_FALSE(app->ExcludePort(BVT_PORT_SERIAL, "/dev/ttyUSB0"));
    // Setting a null callback removes the filter, so the port excluded before is no longer
    // excluded.
    ASSERT_EQ(bvt_set_filter_port_callback(nullptr, &inside), BVT_OK);
    EXPECT_FALSE(app->ExcludePort(BVT_PORT_SERIAL, "/dev/ttyS0"));
}

TEST_F(FrameTest, SettingsDefaultsAndListeningPorts)
{
    CBVTApp* app = theApp;
    // The default type mask is expected to be 13, with auto scan off.
    EXPECT_EQ(app->GetConverterTypes(), 13u);
    EXPECT_FALSE(app->GetAutoScanCvts());
    // SetAutoScanCvts reports whether the value changed: true on the first switch, false when it
    // is set to the value it already has.
    EXPECT_TRUE(app->SetAutoScanCvts(true));
    EXPECT_FALSE(app->SetAutoScanCvts(true));
    uint32_t types = 0;
    bool autoScan = false;
    // GetCvtTypesAndAutoScan returns both settings together, matching the single getters.
    app->GetCvtTypesAndAutoScan(types, autoScan);
    EXPECT_EQ(types, 13u);
    EXPECT_TRUE(autoScan);
    // The reconnect period reads 0xFFFFFFFF until it is set.
    EXPECT_EQ(app->GetReconnectPeriod(), 0xFFFFFFFFu);
    app->SetReconnectPeriod(5000);
    EXPECT_EQ(app->GetReconnectPeriod(), 5000u);
    EXPECT_EQ(app->m_openLimit.load(), 30000u);
    EXPECT_EQ(app->m_clockTolerance.load(), 5u);
    EXPECT_EQ(app->GetClientWait(), 1800u);

    std::vector<uint16_t> ports;
    // Changing the mask from 13 to 5 drops the only listen port. The port therefore comes from a
    // type present in 13 but not in 5.
    app->GetListenPortsForOpen(ports);
    EXPECT_EQ(ports, std::vector<uint16_t>{25000});  // mask 13 has bit 8
    // m_cvtTypes is written directly here.
    app->m_cvtTypes = 5;
    app->GetListenPortsForOpen(ports);
    EXPECT_TRUE(ports.empty());

    size_t count = 0;
    // GetListenTcpPorts follows the caller-buffer rule: a null buffer only reports the count, here
    // 1.
    app->GetListenTcpPorts(nullptr, &count);
    EXPECT_EQ(count, 1u);
    uint16_t none[1];
    // A count of 0 declares a buffer too small for the single port. The call throws a
    // CBVTException carrying BVT_E_BUFFER_TOO_SMALL rather than returning a status.
    count = 0;
    try
    {
        app->GetListenTcpPorts(none, &count);
        ADD_FAILURE() << "expected 12";
    }
    catch (const CBVTException& e)
    {
        EXPECT_EQ(e.m_status, BVT_E_BUFFER_TOO_SMALL);
    }
    uint16_t* block = nullptr;
    // A size of 0xFFFFFFFF asks for an allocated array. The buffer argument is then the address of
    // a pointer that receives the block, which is freed with bvt_free_memory.
    count = 0xFFFFFFFF;
    app->GetListenTcpPorts(reinterpret_cast<uint16_t*>(&block), &count);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 25000);
    bvt_free_memory(block);
}

TEST_F(FrameTest, WakeEventPerThreadKept)
{
    CBVTApp* app = theApp;
    // GetBlockEventFd keeps one descriptor per thread: the same thread gets the same value again,
    // and another thread gets a different one.
    const int mine = app->GetBlockEventFd(std::this_thread::get_id());
    EXPECT_GE(mine, 0);
    EXPECT_EQ(app->GetBlockEventFd(std::this_thread::get_id()), mine);
    int other = -1;
    std::thread t([&] { other = app->GetBlockEventFd(std::this_thread::get_id()); });
    // The thread is joined before other is read, so its write is visible here.
    t.join();
    EXPECT_GE(other, 0);
    EXPECT_NE(other, mine);
}

namespace {

// Shared record of FakeThread starts and stops. Add locks so entries from different threads do not
// race.
struct Log
{
    std::mutex mutex;
    std::vector<std::string> events;
    void Add(std::string s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(s));
    }
};
// Global so that FakeThread's constructor and destructor can reach it; ThreadRegistries clears it
// before use.
Log g_threads;

// A registered thread: its destruction is recorded, and it checks that the
// library lock is free when it stops (its shut-down may call the library).
class FakeThread : public CLibThread
{
public:
    explicit FakeThread(std::string name) : m_name(std::move(name)) { g_threads.Add("start " + m_name); }
    ~FakeThread() override
    {
        // try_to_lock does not block. A held lock becomes a stop-LOCKED entry, which the expected
        // event lists reject, instead of a hang.
        std::unique_lock<std::mutex> lock(CBVTApp::s_oMutex, std::try_to_lock);
        g_threads.Add((lock.owns_lock() ? "stop " : "stop-LOCKED ") + m_name);
    }
    std::string m_name;
};

// Factories handed to the Attach methods; each makes a FakeThread named after the search or the
// port.
std::unique_ptr<CLibThread> MakeSearchThread(CBVTApp*)
{
    return std::make_unique<FakeThread>("search");
}
std::unique_ptr<CLibThread> MakeCvtThread(CBVTApp*, const PortID& port)
{
    return std::make_unique<FakeThread>(port.m_name);
}
// A factory that fails, showing that a failed start registers nothing and the exception reaches
// the caller.
std::unique_ptr<CLibThread> FailToStart(CBVTApp*, const PortID&)
{
    ThrowBVTException(BVT_E_NO_RESOURCES);
}

}  // namespace

TEST_F(FrameTest, ThreadRegistries)
{
    CBVTApp* app = theApp;
    g_threads.events.clear();

    // Attaching twice shares one search thread with a user count of 2. The first detach only
    // lowers the count, and the second destroys the thread.
    CLibThread* s1 = app->AttachSearchThread(MakeSearchThread);
    CLibThread* s2 = app->AttachSearchThread(MakeSearchThread);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(s1->m_nUserCount, 2u);
    app->DetachSearchThread();
    EXPECT_EQ(g_threads.events, (std::vector<std::string>{"start search"}));
    app->DetachSearchThread();
    EXPECT_EQ(app->m_pSearchThread, nullptr);
    EXPECT_EQ(g_threads.events.back(), "stop search");

    // Converter threads are keyed by port. Attaching the same port again, or cloning, returns the
    // same thread and raises its user count, here to 3.
    CLibThread* a = app->AttachCvtThread(PortID(BVT_PORT_SERIAL, "A"), MakeCvtThread);
    EXPECT_EQ(app->AttachCvtThread(PortID(BVT_PORT_SERIAL, "A"), MakeCvtThread), a);
    EXPECT_EQ(app->CloneCvtThread(a), a);
    EXPECT_EQ(a->m_nUserCount, 3u);
    // Different ports, here also of different types, get their own threads.
    CLibThread* b = app->AttachCvtThread(PortID(BVT_PORT_IP_SERVER, "B"), MakeCvtThread);
    CLibThread* c = app->AttachCvtThread(PortID(BVT_PORT_SERIAL, "C"), MakeCvtThread);
    EXPECT_NE(a, b);
    EXPECT_THROW(app->AttachCvtThread(PortID(BVT_PORT_SERIAL, "D"), FailToStart), CBVTException);
    EXPECT_EQ(app->m_cvtThreads.size(), 3u);  // the failed one is not registered

    // Detaching C's only user stops and unregisters it at once. Detaching A leaves it registered
    // because two users remain.
    app->DetachCvtThread(c);
    EXPECT_EQ(g_threads.events.back(), "stop C");
    EXPECT_EQ(app->m_cvtThreads.size(), 2u);
    app->DetachCvtThread(a);
    EXPECT_EQ(app->m_cvtThreads.size(), 2u);
    // A fresh search thread is attached so that cleanup has one to stop.
    app->AttachSearchThread(MakeSearchThread);

    // The library's end stops the workers in port order, then the discovery thread.
    g_threads.events.clear();
    // This cleanup ends the library, because the fixture made a single init, so TearDown's loop
    // finds nothing left.
    EXPECT_EQ(bvt_cleanup(), BVT_OK);
    EXPECT_EQ(g_threads.events, (std::vector<std::string>{"stop A", "stop B", "stop search"}));
}

namespace {

// Counts how often the init message reached the log callback.
std::atomic<int> g_initLogged{0};

// Log callback that counts only the init message logged under the CBVTApp context.
void CountInitLog(bvt_log_level, const char* context, const char* text, void*)
{
    if (std::strcmp(context, "CBVTApp") == 0 && std::strcmp(text, "SDK Tolva v1.1.1 initialized") == 0)
        ++g_initLogged;
}

}  // namespace

// Starts and ends from several threads at once make one library object,
// logged once, and leave none behind.
TEST(Frame, ConcurrentInitAndCleanup)
{
    // Logging is switched on before any init so that the single init message is caught.
    bvt_set_log_level(BVT_LOG_DEBUG);
    bvt_set_log_callback(CountInitLog, nullptr);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Eight threads init at once. Every call must succeed, yet the single init log line shows only
    // one library object was made.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (bvt_init(BVT_VERSION) != BVT_OK)
                ++bad;
        });
    for (auto& t : threads)
        t.join();
    threads.clear();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(g_initLogged.load(), 1);
    // Eight threads each use the library and then clean up, racing each other. The count from the
    // eight inits reaches zero exactly once and leaves no object.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            bvt_options o{};
            if (bvt_get_options(&o) != BVT_OK || bvt_cleanup() != BVT_OK)
                ++bad;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(theApp.load(), nullptr);
    EXPECT_EQ(bvt_cleanup(), BVT_E_NOT_INITIALIZED);
    // Log settings work without a library object and outlive it, so this fixture-less test resets
    // them itself.
    bvt_set_log_callback(nullptr, nullptr);
    bvt_set_log_level(BVT_LOG_NONE);
}
