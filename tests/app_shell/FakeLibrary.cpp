/*
 * Implements the library's C entry points over the global g_Fake record so the binding test links
 * against it. The binding test sets statuses and data in g_Fake, runs binding code, then reads the
 * counters and sets back. Variable-length results go out as malloc'd copies that stay in
 * g_Fake.allocated until bvt_free_memory removes them. The search, converter and controller
 * get-message calls all drain one shared queue. The end-read calls hand out pointers into g_Fake's
 * own storage.
 */
#include "FakeLibrary.h"

#include <cstdlib>
#include <cstring>

FakeLibrary g_Fake;

// Returns addresses inside one static 16-byte array, so each index from 0 to 15 gives a distinct
// non-null handle that stays the same for the whole run.
void* FakeHandle(int index)
{
    static char handles[16];
    return &handles[index];
}

namespace {

// The library's caller-buffer rule for a size of 0xFFFFFFFF: a copy the
// caller frees with bvt_free_memory.
template <class T>
bvt_status Allocate(const T* data, std::size_t count, void* buffer, std::size_t* size)
{
    // Only the "library allocates" size is accepted; any other size gives BVT_E_INVALIDARG, so a
    // binding that passed its own buffer would fail the test.
    if (*size != 0xFFFFFFFF)
        return BVT_E_INVALIDARG;  // the binding always lets the library allocate
    // A preset failure returns before anything is allocated, so there is nothing for the binding
    // to free.
    if (g_Fake.resultStatus != BVT_OK)
        return g_Fake.resultStatus;
    // An empty result still gets a one-byte block, so the binding has something to free even when
    // the count is zero.
    void* block = std::malloc(count ? count * sizeof(T) : 1);
    if (count)
        std::memcpy(block, data, count * sizeof(T));
    g_Fake.allocated.insert(block);
    *static_cast<T**>(buffer) = static_cast<T*>(block);
    *size = g_Fake.overrideSize ? g_Fake.reportedSize : count;
    return BVT_OK;
}

// One queue serves the three kinds of handle.
template <class M>
bvt_status NextMessage(M* msg, const void** data, bvt_bool* found)
{
    // Counted before the status check, so failed calls count too.
    ++g_Fake.getMessageCalls;
    if (g_Fake.resultStatus != BVT_OK)
        return g_Fake.resultStatus;
    *found = !g_Fake.messages.empty();
    if (*found)
    {
        *msg = static_cast<M>(g_Fake.messages.front().first);
        *data = g_Fake.messages.front().second;
        g_Fake.messages.erase(g_Fake.messages.begin());
    }
    return BVT_OK;
}

}  // namespace

extern "C" {

const char* bvt_get_error_text(bvt_status status)
{
    // Only tells success from failure; every other status gets the same text.
    return status == BVT_OK ? "ok" : "failed";
}

bvt_status bvt_free_memory(void* block)
{
    ++g_Fake.freeCalls;
    g_Fake.allocated.erase(block);
    std::free(block);
    return BVT_OK;
}

bvt_status bvt_init(uint32_t version)
{
    ++g_Fake.initCalls;
    // A wrong version gives BVT_E_VERSION whatever initStatus says; the call is counted either
    // way.
    return version == BVT_VERSION ? g_Fake.initStatus : bvt_status{BVT_E_VERSION};
}

bvt_status bvt_cleanup(void)
{
    ++g_Fake.cleanupCalls;
    return BVT_OK;
}

bvt_status bvt_close_handle(bvt_handle handle)
{
    // A failing close is not recorded in closed, so Closes counts only successful ones.
    if (g_Fake.closeStatus != BVT_OK)
        return g_Fake.closeStatus;
    ++g_Fake.closed[handle];
    return BVT_OK;
}

bvt_status bvt_command_get_status(bvt_handle, bvt_status* status)
{
    *status = BVT_OK;
    return BVT_OK;
}

bvt_status bvt_search_get_listen_ports(bvt_handle, uint16_t* ports, size_t* count)
{
    return Allocate(g_Fake.listenPorts.data(), g_Fake.listenPorts.size(), ports, count);
}

bvt_status bvt_controller_read_lines(bvt_handle, char* buffer, size_t* size)
{
    // The size includes the terminating NUL that c_str provides, e.g. "ab" gives 3.
    return Allocate(g_Fake.lines.c_str(), g_Fake.lines.size() + 1, buffer, size);
}

bvt_status bvt_controller_end_read_lines(bvt_handle, const char** text)
{
    *text = g_Fake.lines.c_str();
    return g_Fake.resultStatus;
}

bvt_status bvt_controller_read_configuration(bvt_handle, uint8_t* buffer, size_t* size)
{
    return Allocate(g_Fake.configuration.data(), g_Fake.configuration.size(), buffer, size);
}

bvt_status bvt_controller_end_read_configuration(bvt_handle, const uint8_t** data, size_t* size)
{
    *data = g_Fake.configuration.data();
    *size = g_Fake.configuration.size();
    return g_Fake.resultStatus;
}

bvt_status bvt_search_get_message(bvt_handle, bvt_search_msg* msg, const void** data, bvt_bool* found)
{
    return NextMessage(msg, data, found);
}

bvt_status bvt_converter_get_message(bvt_handle, bvt_converter_msg* msg, const void** data, bvt_bool* found)
{
    return NextMessage(msg, data, found);
}

bvt_status bvt_controller_get_message(bvt_handle, bvt_controller_msg* msg, const void** data, bvt_bool* found)
{
    return NextMessage(msg, data, found);
}

}  // extern "C"
