#include "DispatchRelay.h"
#include "HangLimit.h"

#include <glibmm/dispatcher.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// Runs the default main context until `count` reaches `want` or the limit passes.
bool RunUntilCount(const int& count, int want, std::chrono::milliseconds limit = kHangLimit)
{
    auto context = Glib::MainContext::get_default();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count < want && std::chrono::steady_clock::now() < until)
        if (!context->iteration(false))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return count >= want;
}

TEST(DispatchRelay, EmitsWhileItExistsAndNeverAfter)
{
    Glib::Dispatcher dispatcher;
    int emitted = 0;
    dispatcher.connect([&] { ++emitted; });

    auto relay = std::make_unique<CDispatchRelay>(dispatcher);
    void* user = relay->User();
    // From a library thread, as a message callback would.
    std::thread([user] { CDispatchRelay::Notify(user); }).join();
    ASSERT_TRUE(RunUntilCount(emitted, 1));

    relay.reset();
    std::atomic<bool> stop{false};
    // A callback that the library had copied before the window removed it.
    std::thread late([&] {
        while (!stop)
            CDispatchRelay::Notify(user);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    late.join();
    auto context = Glib::MainContext::get_default();
    while (context->iteration(false))
    {}
    EXPECT_EQ(emitted, 1);
}

// Library threads flood a window with notices while its main loop is busy:
// the first wakes it, the rest find that wake on its way and add none, so no
// Notify blocks on a dispatcher pipe that only the main loop empties. Once
// the slot has taken the wake, the next notice wakes it again.
TEST(DispatchRelay, AFloodOfNoticesMakesOneWakeUntilItIsTaken)
{
    Glib::Dispatcher dispatcher;
    CDispatchRelay relay(dispatcher);
    int emitted = 0;
    dispatcher.connect([&] {
        relay.Taken();
        ++emitted;
    });
    void* user = relay.User();
    std::atomic<bool> done{false};
    // Far more than a pipe holds, one message an emit.
    std::thread flood([&] {
        for (int i = 0; i < 200000; ++i)
            CDispatchRelay::Notify(user);
        done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(done) << "a Notify blocked on the full pipe";
    flood.join();
    ASSERT_TRUE(RunUntilCount(emitted, 1));
    auto context = Glib::MainContext::get_default();
    while (context->iteration(false))
    {}
    EXPECT_EQ(emitted, 1);
    std::thread([user] { CDispatchRelay::Notify(user); }).join();
    EXPECT_TRUE(RunUntilCount(emitted, 2));
}

}  // namespace
