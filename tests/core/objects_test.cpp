// Reference counting, message state and the caller-buffer rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/CAsyncCommand.h"
#include "core/CBVTMessage.h"
#include "core/CHandleMessages.h"
#include "core/CMessageState.h"
#include "core/CRefCounted.h"
#include "core/CallerBuffer.h"

namespace {

struct Counted : CRefCounted
{
    explicit Counted(int* alive) : m_alive(alive) { ++*m_alive; }
    ~Counted() override { --*m_alive; }
    uint64_t Count()
    {
        AddRef();
        return Release();
    }
    int* m_alive;
};

struct Throws : CRefCounted
{
    Throws() { throw std::runtime_error("no"); }
};

class Msg : public CBVTMessage
{
public:
    Msg(uint32_t code, int value) : CBVTMessage(code, nullptr), m_value(value) { SetData(&m_value); }
    const int m_value;
};

}  // namespace

TEST(RefPtr, CountingRules)
{
    int alive = 0;
    {
        CRefPtr<Counted> a = MakeRefPtr<Counted>(&alive);
        EXPECT_EQ(a->Count(), 1u);
        CRefPtr<Counted> b(a);  // copy adds
        EXPECT_EQ(a->Count(), 2u);
        CRefPtr<Counted> c(std::move(b));  // move takes over
        EXPECT_EQ(b.get(), nullptr);
        EXPECT_EQ(a->Count(), 2u);
        c = a.get();  // the same object: nothing changes
        EXPECT_EQ(a->Count(), 2u);
        c = std::move(a);  // same object held by both: nothing changes
        EXPECT_EQ(c->Count(), 2u);

        CRefPtr<Counted> other = MakeRefPtr<Counted>(&alive);
        EXPECT_EQ(alive, 2);
        other = c.get();  // the old one goes
        EXPECT_EQ(alive, 1);
        EXPECT_EQ(c->Count(), 3u);

        other.Swap(b);  // no counting
        EXPECT_EQ(other.get(), nullptr);
        EXPECT_EQ(c->Count(), 3u);

        Counted* raw = b.Detach();  // the reference now belongs to raw
        EXPECT_EQ(b.get(), nullptr);
        EXPECT_EQ(raw->Count(), 3u);
        b.Attach(raw);  // taken back without adding
        EXPECT_EQ(raw->Count(), 3u);
        b.Release();
        EXPECT_EQ(c->Count(), 2u);
        EXPECT_TRUE(c != nullptr);
        a.Release();
        c.Release();
        EXPECT_EQ(alive, 0);  // the last reference destroyed it
    }
    EXPECT_EQ(alive, 0);
    // A throwing constructor leaves nothing allocated (the leak checker sees it).
    EXPECT_THROW(MakeRefPtr<Throws>(), std::runtime_error);
}

TEST(RefPtr, ReleaseReturnsTheNewCount)
{
    int alive = 0;
    auto* p = new Counted(&alive);
    EXPECT_EQ(p->AddRef(), 1u);
    EXPECT_EQ(p->AddRef(), 2u);
    EXPECT_EQ(p->Release(), 1u);
    EXPECT_EQ(p->Release(), 0u);
    EXPECT_EQ(alive, 0);
}

namespace {

// Message codes of a converter handle: 0 finished, 1 connection, 4 list,
// 2/3 records queued.
constexpr uint32_t kConnection = 1, kList = 4;

}  // namespace

TEST(MessageState, OrderMergingAndFound)
{
    CMessageState st;
    CRefPtr<CAsyncCommand> first(new CAsyncCommand(BVT_HT_CONVERTER_COMMAND, nullptr));
    CRefPtr<CAsyncCommand> last(new CAsyncCommand(BVT_HT_CONVERTER_COMMAND, nullptr));
    CRefPtr<Msg> found(new Msg(2, 10));

    // Queue off: nothing is kept.
    st.SetCmdFinished(first);
    st.SetPending(kList);
    st.Push(found);
    uint32_t code = 77;
    const void* data = &code;
    EXPECT_FALSE(st.Take(code, data));
    EXPECT_EQ(code, 77u);  // untouched when nothing is found
    EXPECT_EQ(data, &code);

    st.m_bQueueOn = true;
    st.Push(found);
    st.SetPending(kList);
    st.SetPending(kList);  // repeats merge
    st.SetCmdFinished(first);
    st.SetCmdFinished(last);  // only the last finished command is kept
    st.SetPending(kConnection);

    const struct
    {
        uint32_t code;
        const void* data;
    } expected[] = {
        {0, static_cast<CBVTHandle*>(last.get())},
        {kConnection, nullptr},
        {kList, nullptr},
        {2, &found->m_value},
    };
    for (const auto& e : expected)
    {
        ASSERT_TRUE(st.Take(code, data));
        EXPECT_EQ(code, e.code);
        EXPECT_EQ(data, e.data);
    }
    EXPECT_FALSE(st.Take(code, data));
}

TEST(MessageState, SharedMessageAndFlush)
{
    CMessageState a, b;
    a.m_bQueueOn = b.m_bQueueOn = true;
    CRefPtr<Msg> shared(new Msg(1, 5));
    a.Push(shared);
    b.Push(shared);
    a.Push(new Msg(4, 6));
    shared.Release();  // the queues keep it alive

    uint32_t code = 0;
    const void* data = nullptr;
    ASSERT_TRUE(a.Take(code, data));
    EXPECT_EQ(*static_cast<const int*>(data), 5);
    ASSERT_TRUE(a.Take(code, data));  // a moves on; b still has its copy
    EXPECT_EQ(code, 4u);
    ASSERT_TRUE(b.Take(code, data));
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(*static_cast<const int*>(data), 5);

    // Flush drops the queue and the flags asked for, keeps the others.
    b.Push(new Msg(2, 7));
    b.SetCmdFinished(new CAsyncCommand(BVT_HT_SEARCH_COMMAND, nullptr));
    b.SetPending(kConnection);
    b.SetPending(kList);
    b.Flush(1u << kConnection);
    EXPECT_EQ(b.QueuedCount(), 0u);
    ASSERT_TRUE(b.Take(code, data));
    EXPECT_EQ(code, kList);
    EXPECT_FALSE(b.Take(code, data));
}

TEST(CallerBuffer, Rules)
{
    const uint16_t ports[3] = {25000, 25001, 7};

    size_t size = 3;
    uint16_t out[4] = {1, 1, 1, 1};
    EXPECT_EQ(CopyToCallerBuffer(ports, 3, out, &size), BVT_OK);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(out[2], 7);
    EXPECT_EQ(out[3], 1);

    // Too small: what fits is copied, 12, the real size written.
    uint16_t small[2] = {0, 0};
    size = 2;
    EXPECT_EQ(CopyToCallerBuffer(ports, 3, small, &size), BVT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(small[0], 25000);
    EXPECT_EQ(small[1], 25001);

    // Null buffer: only the size.
    size = 0;
    EXPECT_EQ(CopyToCallerBuffer(ports, 3, nullptr, &size), BVT_OK);
    EXPECT_EQ(size, 3u);
    size = 1;
    EXPECT_EQ(CopyToCallerBuffer(ports, 3, nullptr, &size), BVT_OK);
    EXPECT_EQ(size, 3u);

    // SIZE_MAX is an ordinary (large) size.
    size = SIZE_MAX;
    EXPECT_EQ(CopyToCallerBuffer(ports, 3, out, &size), BVT_OK);
    EXPECT_EQ(size, 3u);

    // 0xFFFFFFFF: an allocated copy.
    uint16_t* block = nullptr;
    size = 0xFFFFFFFF;
    EXPECT_EQ(CopyToCallerBuffer(ports, 3, &block, &size), BVT_OK);
    EXPECT_EQ(size, 3u);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 25000);
    EXPECT_EQ(block[2], 7);
    EXPECT_EQ(bvt_free_memory(block), BVT_OK);

    size = 0xFFFFFFFF;  // an empty result still gives a block to free
    block = nullptr;
    EXPECT_EQ(CopyToCallerBuffer(ports, 0, &block, &size), BVT_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_NE(block, nullptr);
    bvt_free_memory(block);

    size = 0xFFFFFFFF;
    EXPECT_EQ(CopyToCallerBuffer(ports, 3, nullptr, &size), BVT_E_POINTER);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(CopyToCallerBuffer(ports, 3, out, nullptr), BVT_E_POINTER);
}

namespace {

struct Heard
{
    std::vector<std::pair<uint32_t, const void*>> calls;
};

void Hear(uint32_t code, const void* data, void* user)
{
    static_cast<Heard*>(user)->calls.emplace_back(code, data);
}

}  // namespace

TEST(HandleMessages, GetMessageArgumentsAndSharedRecords)
{
    std::mutex mutex;
    CHandleMessages<uint32_t> a, b;
    Heard heardA;
    a.SetCallback(mutex, Hear, &heardA);
    a.EnableQueue(mutex, true);
    b.EnableQueue(mutex, true);

    uint32_t code = 9;
    const void* data = nullptr;
    bvt_bool found = 7;
    EXPECT_EQ(a.GetMessage(mutex, &code, &data, nullptr, 0), BVT_E_POINTER);
    EXPECT_EQ(a.GetMessage(mutex, nullptr, &data, &found, 0), BVT_E_POINTER);
    EXPECT_EQ(a.GetMessage(mutex, &code, nullptr, &found, 0), BVT_E_POINTER);
    EXPECT_EQ(found, 7);
    EXPECT_EQ(a.GetMessage(mutex, &code, &data, &found, 0), BVT_OK);
    EXPECT_EQ(found, 0);

    // One event for two handles: one message object, made once, queued by
    // both; the callback sees the live record.
    int made = 0;
    const int live = 3;
    CRefPtr<CBVTMessage> shared;
    auto make = [&] {
        ++made;
        return new Msg(1, 11);
    };
    a.CallRecord(mutex, 1, shared, make, &live);
    b.CallRecord(mutex, 1, shared, make, &live);
    EXPECT_EQ(made, 1);
    ASSERT_EQ(heardA.calls.size(), 1u);
    EXPECT_EQ(heardA.calls[0].second, &live);

    a.CallChanged(mutex, 3);
    a.CallChanged(mutex, 3);
    EXPECT_EQ(heardA.calls.size(), 3u);  // every change is heard...
    const void* dataA = nullptr;
    const void* dataB = nullptr;
    ASSERT_EQ(a.GetMessage(mutex, &code, &dataA, &found, 0), BVT_OK);
    EXPECT_EQ(code, 3u);  // ...but queued once, ahead of the records
    ASSERT_EQ(a.GetMessage(mutex, &code, &dataA, &found, 0), BVT_OK);
    ASSERT_EQ(b.GetMessage(mutex, &code, &dataB, &found, 0), BVT_OK);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(dataA, dataB);  // the same object
    EXPECT_EQ(*static_cast<const int*>(dataA), 11);

    // Flush with both pointers null.
    shared.Release();  // a new event
    a.CallRecord(mutex, 2, shared, make, &live);
    found = 1;
    EXPECT_EQ(a.GetMessage(mutex, nullptr, nullptr, &found, 0), BVT_OK);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(a.GetMessage(mutex, &code, &dataA, &found, 0), BVT_OK);
    EXPECT_EQ(found, 0);

    // Queue off: the callback still hears, nothing is kept.
    a.EnableQueue(mutex, false);
    shared.Release();
    a.CallRecord(mutex, 2, shared, make, &live);
    EXPECT_EQ(shared.get(), nullptr);
    EXPECT_EQ(a.GetMessage(mutex, &code, &dataA, &found, 0), BVT_OK);
    EXPECT_EQ(found, 0);
}
