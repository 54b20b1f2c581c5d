#include "DispatchRelay.h"

#include <glibmm/dispatcher.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// Runs the default main context until `count` reaches `want` or the limit passes.
bool RunUntilCount(const int& count, int want, std::chrono::milliseconds limit = std::chrono::seconds(5))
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

}  // namespace
