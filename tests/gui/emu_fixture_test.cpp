// A window against the real library and an emulated controller, as later
// window tests build them: the library's message callback only emits the
// window's dispatcher, the dispatcher drains the handle's queue on the main
// loop, a long command runs under the progress window, and the progress window
// is released at idle when the command ends.
#include <gtest/gtest.h>

#include "BvtBinding.h"
#include "DeferredRelease.h"
#include "GuiEmuFixture.h"
#include "ProgressDialog.h"

namespace {

using namespace guitest;

// A window that shows the controller's info lines. Read starts the command. The message callback
// wakes m_Dispatcher, and on_bvt then ends the command on the main loop and hands off the progress
// window.
class CLinesWindow : public Gtk::Window
{
public:
    // The dispatcher is connected before the callback is registered, so the first emitted message
    // already has a handler.
    explicit CLinesWindow(bvt_handle controller) : m_Controller(controller)
    {
        set_title("Строки");
        set_default_size(400, 200);
        m_label.set_wrap(true);
        set_child(m_label);
        m_Dispatcher.connect(sigc::mem_fun(*this, &CLinesWindow::on_bvt));
        bvt::BVTCheck(bvt_controller_enable_message_queue(m_Controller, 1));
        bvt::BVTCheck(bvt_controller_set_message_callback(m_Controller, &CLinesWindow::OnMessage, this));
    }
    ~CLinesWindow() override
    {
        // The library stops calling before the dispatcher goes.
        bvt_controller_set_message_callback(m_Controller, nullptr, nullptr);
    }

    // Starts the asynchronous read and opens a modal progress window over this one. m_poll keeps
    // the progress connection so it can be handed off when the command finishes.
    void Read()
    {
        bvt_handle command = nullptr;
        bvt::BVTCheck(bvt_controller_begin_read_lines(m_Controller, &command));
        m_Command = bvt::CAsyncCommand(command);
        m_label.set_text("Загрузка...");
        m_Progress = std::make_shared<CProgressDialog>();
        m_Progress->set_transient_for(*this);
        m_Progress->set_modal(true);
        m_Progress->set_hide_on_close(true);
        m_poll = m_Progress->signal_progress().connect([this](unsigned long& cur, unsigned long& total) {
            // Fills cur and total from the running command on each poll.
            bvt_command_get_progress(m_Command, &cur, &total);
            return true;
        });
        m_Progress->set_visible(true);
    }

    std::string Text() const { return m_label.get_text(); }
    // Goes false once m_Progress is null: before the first Read, and after on_bvt passes it to
    // ReleaseAtIdle, which is what the test waits for.
    bool ProgressShown() const { return m_Progress != nullptr; }
    // A weak pointer lets the test see the dialog's destruction without keeping it alive.
    std::weak_ptr<CProgressDialog> Progress() const { return m_Progress; }

private:
    // Static so it can be passed as a C callback. user is the this pointer given at registration.
    // The code and data are ignored because on_bvt reads them from the queue.
    static void OnMessage(bvt_controller_msg, const void*, void* user)
    {
        static_cast<CLinesWindow*>(user)->m_Dispatcher.emit();
    }

    void on_bvt()
    {
        bvt_controller_msg code;
        const void* data;
        bvt_bool found = 0;
        // Drains every queued message. Only the finish message whose data is this window's own
        // command handle is acted on.
        while (bvt_controller_get_message(m_Controller, &code, &data, &found) == BVT_OK && found)
        {
            if (code != BVT_CTR_MSG_COMMAND_FINISHED || data != m_Command.Get())
                continue;
            std::string text;
            // Reads the result while m_Command still holds the handle, then clears it so that
            // later messages no longer match.
            bvt::CController::End_ReadLines(m_Command.Get(), text);
            m_label.set_text(text);
            m_Command = bvt::CAsyncCommand();
            ReleaseAtIdle(m_Progress, {&m_poll});
        }
    }

    bvt_handle m_Controller;
    Glib::Dispatcher m_Dispatcher;
    bvt::CAsyncCommand m_Command;
    std::shared_ptr<CProgressDialog> m_Progress;
    sigc::connection m_poll;
    Gtk::Label m_label;
};

class GuiEmuFixtureTest : public GuiEmuFixture
{};

TEST_F(GuiEmuFixtureTest, WindowReadsThroughTheDispatcherUnderTheProgressWindow)
{
    ctremu::CtrEmuConfig cfg;
    cfg.controllers.front().infoLines = {"Строка один", "Line two"};
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    // The progress pointer is taken before the read finishes; after ProgressShown turns false, its
    // expiry shows that the dialog itself was destroyed.
    auto& w = MakeWindow<CLinesWindow>(Ctr());
    ASSERT_TRUE(ShowAndWait(w));
    w.Read();
    auto progress = w.Progress();
    ASSERT_TRUE(RunUntil([&] { return !w.ProgressShown(); }, kHangLimit)) << w.Text();
    EXPECT_NE(w.Text().find("Line two"), std::string::npos) << w.Text();
    EXPECT_TRUE(RunUntil([&] { return progress.expired(); }, kHangLimit));
    Screenshot(w, "lines");
}

}  // namespace
