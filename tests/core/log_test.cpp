/*
 * Tests the logging layer reached through CBVTApp's static functions: level filtering, delivery of
 * entries to a registered callback, the 511-byte cut of formatted entries, the error-context and
 * type-name helpers, and hex and text encoding of data buffers. LogTest gives each test a Sink
 * that Collect fills under its mutex. Its TearDown removes the callback and sets the level back to
 * BVT_LOG_NONE, because both settings are global and outlive a single test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CBVTApp.h"
#include "core/CBVTException.h"

namespace {

struct Entry
{
    bvt_log_level level;
    // Context and text are stored as copies, so checks made after logging do not depend on the
    // caller's pointers.
    std::string context;
    std::string text;
};

struct Sink
{
    std::mutex mutex;
    std::vector<Entry> entries;
};

void Collect(bvt_log_level level, const char* context, const char* text, void* user)
{
    // user is the fixture's Sink, locked because loggers may run on several threads.
    auto* sink = static_cast<Sink*>(user);
    std::lock_guard<std::mutex> lock(sink->mutex);
    sink->entries.push_back({level, context, text});
}

class LogTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        bvt_set_log_callback(nullptr, nullptr);
        bvt_set_log_level(BVT_LOG_NONE);
    }
    Sink sink;
};

}  // namespace

TEST_F(LogTest, LevelFilter)
{
    // Level 0 (the initial value) with a callback: nothing passes.
    bvt_set_log_callback(Collect, &sink);
    EXPECT_FALSE(CBVTApp::IsLoggable(BVT_LOG_ERROR));

    // A level but no callback: nothing passes.
    bvt_set_log_callback(nullptr, nullptr);
    bvt_set_log_level(BVT_LOG_DEBUG);
    EXPECT_FALSE(CBVTApp::IsLoggable(BVT_LOG_ERROR));
    CBVTApp::LogMsgFmt(BVT_LOG_ERROR, "ctx", "%s", "dropped");

    bvt_set_log_callback(Collect, &sink);
    // Each case sets a level, asks IsLoggable about one entry level and expects it to pass or not;
    // a level passes when it does not come after the stored one in error, warning, info, debug
    // order. IsLoggable only checks and logs nothing, so the sink stays empty.
    const struct
    {
        bvt_log_level set;
        bvt_log_level entry;
        bool passes;
    } cases[] = {
        {BVT_LOG_ERROR, BVT_LOG_ERROR, true},
        {BVT_LOG_ERROR, BVT_LOG_WARNING, false},
        {BVT_LOG_INFO, BVT_LOG_WARNING, true},
        {BVT_LOG_INFO, BVT_LOG_DEBUG, false},
        {BVT_LOG_DEBUG, BVT_LOG_DEBUG, true},
        {-1, BVT_LOG_ERROR, false},  // stored unchecked, compared signed
        {100, BVT_LOG_DEBUG, true},
    };
    for (const auto& c : cases)
    {
        bvt_set_log_level(c.set);
        EXPECT_EQ(CBVTApp::IsLoggable(c.entry), c.passes) << c.set << " " << c.entry;
    }
    EXPECT_TRUE(sink.entries.empty());
}

TEST_F(LogTest, EntriesReachTheCallbackAsGiven)
{
    bvt_set_log_level(BVT_LOG_DEBUG);
    bvt_set_log_callback(Collect, &sink);
    // LogMsg takes its text as is, so the %d stays verbatim, while LogMsgFmt formats its
    // arguments.
    CBVTApp::LogMsg(BVT_LOG_WARNING, "Cvt /dev/ttyUSB0", "plain %d text");
    CBVTApp::LogMsgFmt(BVT_LOG_INFO, "Ctr 42", "n=%d s=%s", 7, "x");
    // Texts that are not formats go through "%s": a "%d" inside stays verbatim.
    const CBVTException e(BVT_E_CONNECTION);
    CBVTApp::LogMsgFmt(BVT_LOG_ERROR, "c", "%s", "bad %d %s input");
    // The what() text of a CBVTException is expected to be its class name.
    CBVTApp::LogMsgFmt(BVT_LOG_ERROR, "c", "%s", e.what());

    ASSERT_EQ(sink.entries.size(), 4u);
    EXPECT_EQ(sink.entries[0].level, BVT_LOG_WARNING);
    EXPECT_EQ(sink.entries[0].context, "Cvt /dev/ttyUSB0");
    EXPECT_EQ(sink.entries[0].text, "plain %d text");
    EXPECT_EQ(sink.entries[1].context, "Ctr 42");
    EXPECT_EQ(sink.entries[1].text, "n=7 s=x");  // no time stamp, no line end
    EXPECT_EQ(sink.entries[2].text, "bad %d %s input");
    EXPECT_EQ(sink.entries[3].text, "CBVTException");
}

TEST_F(LogTest, FormattedEntriesAreCutTo511Bytes)
{
    bvt_set_log_level(BVT_LOG_DEBUG);
    bvt_set_log_callback(Collect, &sink);
    // Lengths just below, at, just above and far above the limit: formatted entries keep at most
    // 511 bytes, cut at the end.
    for (size_t len : {510u, 511u, 512u, 2000u})
    {
        const std::string text(len, 'a');
        CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, "c", "%s", text.c_str());
    }
    ASSERT_EQ(sink.entries.size(), 4u);
    EXPECT_EQ(sink.entries[0].text.size(), 510u);
    EXPECT_EQ(sink.entries[1].text.size(), 511u);
    EXPECT_EQ(sink.entries[2].text.size(), 511u);
    EXPECT_EQ(sink.entries[3].text, std::string(511, 'a'));
}

TEST_F(LogTest, ErrorContextSuffix)
{
    // The layout is the context, two blanks, then class, function and line, each in brackets.
    EXPECT_EQ(MakeErrorContext("CSearchThread", "CBVTSearch", "HandleException", 317),
              "CSearchThread  [CBVTSearch] [HandleException] [317]");
    // __LINE__ + 1 is the line of the macro call below. Its expansion records that line and the
    // enclosing function, which gtest names TestBody.
    const int line = __LINE__ + 1;
    const std::string ctx = BVT_ERROR_CONTEXT("CvtProto", "CvtProto");
    EXPECT_EQ(ctx, "CvtProto  [CvtProto] [TestBody] [" + std::to_string(line) + "]");
}

TEST_F(LogTest, ReadableTypename)
{
    // readable_typename gives the plain class name, without namespace or decoration.
    EXPECT_EQ(readable_typename<CBVTApp>(), "CBVTApp");
    EXPECT_EQ(readable_typename<CBVTException>(), "CBVTException");
}

TEST(LogEncoding, HexAndText)
{
    // Hex is upper case with a blank after every four bytes. Text keeps printable characters,
    // writes tab, CR and LF as escapes, doubles a backslash, and shows other bytes as \x with two
    // upper-case hex digits.
    const struct
    {
        std::vector<uint8_t> bytes;
        const char* hex;
        const char* text;
    } cases[] = {
        {{}, "", ""},
        {{0x01, 0x02, 0x03, 0x04}, "01020304", "\\x01\\x02\\x03\\x04"},
        {{0x01, 0x02, 0x03, 0x04, 0x05}, "01020304 05", "\\x01\\x02\\x03\\x04\\x05"},
        {{0, 1, 2, 3, 4, 5, 6, 0xAB}, "00010203 040506AB", "\\x00\\x01\\x02\\x03\\x04\\x05\\x06\\xAB"},
        {{0x41, 0x09, 0x42, 0x0D, 0x0A, 0xFF}, "4109420D 0AFF", "A\\tB\\r\\n\\xFF"},
        {{'\\', 0x7F, ' ', '~'}, "5C7F207E", "\\\\\\x7F ~"},
    };
    for (const auto& c : cases)
    {
        EXPECT_STREQ(CBVTApp::EncodeLogData(c.bytes.data(), c.bytes.size(), true), c.hex);
        EXPECT_STREQ(CBVTApp::EncodeLogData(c.bytes.data(), c.bytes.size(), false), c.text);
    }
    // 9 bytes: two inner blanks, none at the end.
    const uint8_t nine[9] = {};
    // Blanks fall after bytes 4 and 8, giving 8 + 1 + 8 + 1 + 2 = 20 characters.
    EXPECT_STREQ(CBVTApp::EncodeLogData(nine, 9, true), "00000000 00000000 00");
}

TEST(LogEncoding, BufferIsPerThread)
{
    const uint8_t a[2] = {0xAA, 0xAA};
    // The result points into a per-thread buffer, so the other thread's encoding must not
    // overwrite it.
    const char* mine = CBVTApp::EncodeLogData(a, 2, true);
    std::thread other([] {
        const uint8_t b[3] = {0xBB, 0xBB, 0xBB};
        EXPECT_STREQ(CBVTApp::EncodeLogData(b, 3, true), "BBBBBB");
    });
    other.join();
    EXPECT_STREQ(mine, "AAAA");
}

namespace {

// g_mismatches counts callback runs that received the other callback's user pointer, and g_calls
// counts all runs.
std::atomic<int> g_mismatches{0};
std::atomic<long> g_calls{0};
int g_userA = 0;
int g_userB = 0;

void CallbackA(bvt_log_level, const char*, const char*, void* user)
{
    ++g_calls;
    if (user != &g_userA)
        ++g_mismatches;
}

void CallbackB(bvt_log_level, const char*, const char*, void* user)
{
    ++g_calls;
    if (user != &g_userB)
        ++g_mismatches;
}

}  // namespace

// A thread swapping callbacks while others log never makes one callback run
// with the other's user data.
TEST_F(LogTest, CallbackAndUserDataChangeTogether)
{
    bvt_set_log_level(BVT_LOG_DEBUG);
    bvt_set_log_callback(CallbackA, &g_userA);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int i = 0; i < 3; ++i)
        loggers.emplace_back([&] {
            while (!stop.load())
                CBVTApp::LogMsgFmt(BVT_LOG_DEBUG, "t", "%d", 1);
        });
    // 20000 swaps alternate the two callbacks, each with its own user data. The setter must change
    // both as one pair, so that no logger sees a mixed pair.
    for (int i = 0; i < 20000; ++i)
    {
        if (i % 2)
            bvt_set_log_callback(CallbackA, &g_userA);
        else
            bvt_set_log_callback(CallbackB, &g_userB);
    }
    // Let the loggers run at least a little after the last swap.
    const long seen = g_calls.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_calls.load() < seen + 100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop = true;
    for (auto& t : loggers)
        t.join();
    EXPECT_GT(g_calls.load(), seen);
    EXPECT_EQ(g_mismatches.load(), 0);
}
