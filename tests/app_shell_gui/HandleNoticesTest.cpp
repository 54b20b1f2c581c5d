// How a window hears a handle's notices (HandleNotices.h), against the real
// library and an emulated controller: what a registered window drains, that
// nothing reaches it once its callback is removed or it is gone (a library
// thread still calling the copied callback then touches nothing), and that a
// failing drain becomes the window's message box.
#include <gtest/gtest.h>

#include "GuiEmuFixture.h"
#include "HandleNotices.h"
#include "WindowMessageBox.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace guitest;

class HandleNoticesTest : public GuiEmuFixture
{
protected:
    // A window with its box, as the windows hold them.
    CWindowMessageBox& Box()
    {
        auto& w = MakeWindow<Gtk::Window>();
        w.set_title("Уведомления");
        EXPECT_TRUE(ShowAndWait(w));
        m_box = std::make_unique<CWindowMessageBox>(w);
        return *m_box;
    }
    // A connection notice on every handle of the controller: the blocking
    // reconnect returns after the worker has called each handle's callback.
    void Reconnect() { ASSERT_EQ(bvt_controller_connect(Ctr(), 1), BVT_OK); }

    std::unique_ptr<CWindowMessageBox> m_box;
};

TEST_F(HandleNoticesTest, DrainsWhileListeningAndNothingReachesItAfterStop)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    CWindowMessageBox& box = Box();
    bvt::CController controller(CloneCtr());
    CHandleNotices<bvt::CController> notices(controller);
    int connections = 0;
    int wakes = 0;
    notices.Connect(
        box,
        [&](bvt_controller_msg msg, const void*) {
            if (msg == BVT_CTR_MSG_CONNECTION_CHANGED)
                ++connections;
        },
        [&] { ++wakes; });

    notices.Listen();
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    ASSERT_TRUE(RunUntil([&] { return connections > 0; }, kHangLimit));

    notices.Stop();
    RunPending();
    const int wakesBefore = wakes;
    connections = 0;
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    RunPending();
    EXPECT_EQ(wakes, wakesBefore);
    EXPECT_EQ(connections, 0);
    EXPECT_EQ(box.Get(), nullptr);

    // Listening again, the next notice wakes it.
    notices.Listen();
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    EXPECT_TRUE(RunUntil([&] { return connections > 0; }, kHangLimit));
    notices.Stop();
}

TEST_F(HandleNoticesTest, ACallbackStillOnItsWayAfterTheWindowWentTouchesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    CWindowMessageBox& box = Box();
    bvt::CController controller(CloneCtr());
    int drained = 0;
    auto notices = std::make_unique<CHandleNotices<bvt::CController>>(controller);
    notices->Connect(
        box, [&](bvt_controller_msg, const void*) { ++drained; }, [&] { ++drained; });
    notices->Listen();
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    ASSERT_TRUE(RunUntil([&] { return drained > 0; }, kHangLimit));
    void* user = notices->User();

    // Library threads that copied the callback before it was removed keep
    // calling it while the window goes.
    std::atomic<bool> stop{false};
    std::vector<std::thread> late;
    for (int i = 0; i < 2; ++i)
        late.emplace_back([&] {
            while (!stop)
                CHandleNotices<bvt::CController>::Callback(BVT_CTR_MSG_CONNECTION_CHANGED, nullptr, user);
        });
    notices->Stop();
    notices.reset();
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    stop = true;
    for (std::thread& t : late)
        t.join();
    drained = 0;
    RunPending();
    EXPECT_EQ(drained, 0);
}

TEST_F(HandleNoticesTest, AFailingDrainIsShownAndTheRestTakenAtTheNextWake)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    CWindowMessageBox& box = Box();
    bvt::CController controller(CloneCtr());
    CHandleNotices<bvt::CController> notices(controller);
    int calls = 0;
    notices.Connect(box, [&](bvt_controller_msg, const void*) {
        if (++calls == 1)
            throw std::runtime_error("сбой обработчика");
    });
    notices.Listen();
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    ASSERT_TRUE(RunUntil([&] { return box.Get() != nullptr; }, kHangLimit));
    EXPECT_NE(box.Get()->property_text().get_value().find("сбой обработчика"), std::string::npos);
    Screenshot(*box.Get(), "failure");
    const int after = calls;
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    EXPECT_TRUE(RunUntil([&] { return calls > after; }, kHangLimit));
    notices.Stop();
}

}  // namespace
