// The command protocol with a small worker thread playing the part of the
// discovery thread or a converter worker.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/CAsyncCommand.h"
#include "core/CBVTApp.h"
#include "core/CFileHandle.h"
#include "core/CHandleMessages.h"
#include "core/WakeEvent.h"
#include "HangLimit.h"

namespace {

using namespace std::chrono_literals;

// Polls pred every millisecond and returns false once the limit has passed, so a test can ASSERT
// on a state that never comes instead of hanging.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = kHangLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A command that runs `steps` steps, each waiting for the test to let it
// pass when gated, and ends with `result`. Its result value is written
// through m_pOut (blocking form) or kept in m_value (asynchronous form).
class TestCmd : public CAsyncCommand
{
public:
    // Every test command is made with the converter-command handle type; caller is the thread id
    // RunBlocking hands to its factory, or an empty id in the asynchronous form.
    TestCmd(CBVTApp* app, std::thread::id caller, size_t steps, bvt_status result, int* out = nullptr)
        : CAsyncCommand(BVT_HT_CONVERTER_COMMAND, app, caller), m_steps(steps), m_result(result), m_pOut(out)
    {}
    const size_t m_steps;
    const bvt_status m_result;
    int* const m_pOut;
    // Set to 42 only when the command ends with BVT_OK, so the asynchronous tests can read a
    // result after the status is final.
    int m_value = 0;
};

// A single thread that drains a FIFO queue of TestCmd objects. A wake event starts each drain, an
// optional gate holds the thread at every step, and each finished command is passed to m_messages,
// whose notices arrive in OnMessage.
class TestWorker
{
public:
    using Callback = void (*)(uint32_t code, const void* data, void* user);

    // The message callback is set before the thread starts. m_id is taken from the started thread
    // and given to RunBlocking as the serving thread.
    explicit TestWorker(CBVTApp& app) : m_app(app), m_wake(createEvent(false))
    {
        m_messages.SetCallback(m_mutex, &TestWorker::OnMessage, this);
        m_thread = std::thread([this] { Run(); });
        m_id = m_thread.get_id();
    }
    // Stop and an open gate are set under the lock before the notify, so a command waiting at the
    // gate wakes and the drain loop returns; the event wakes a thread that is waiting for work.
    // Commands still queued are not run and are released when m_queue is destroyed.
    ~TestWorker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            m_gateOpen = true;
        }
        m_gate.notify_all();
        setEvent(m_wake);
        m_thread.join();
    }

    // The cast holds because only Blocking and Begin queue commands, and both create TestCmd
    // objects. The event is set after the lock is released.
    void Queue(CAsyncCommand* cmd)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.emplace_back(static_cast<TestCmd*>(cmd));
        }
        setEvent(m_wake);
    }

    // RunBlocking gets this worker's thread as the serving thread, so a call made on that thread,
    // from a message callback, returns BVT_E_BLOCKING_IN_HANDLER without queuing, as the handler
    // test shows.
    bvt_status Blocking(size_t steps, bvt_status result, int* out)
    {
        return CAsyncCommand::RunBlocking(
            m_app, m_id, [&](std::thread::id caller) { return new TestCmd(&m_app, caller, steps, result, out); },
            [this](CAsyncCommand* cmd) { Queue(cmd); });
    }
    // With a null command pointer RunAsync gives BVT_E_POINTER and queues nothing;
    // AsyncFormNeedsAResultPointer checks this through m_ran.
    bvt_status Begin(size_t steps, bvt_status result, void** command)
    {
        return CAsyncCommand::RunAsync(
            command, [&] { return new TestCmd(&m_app, {}, steps, result); },
            [this](CAsyncCommand* cmd) { Queue(cmd); });
    }

    // This only sets the flag, without a notify: tests call it before a command starts so that the
    // command stops at its first step.
    void SetGated(bool gated)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gateOpen = !gated;
    }
    void OpenGate()
    {
        SetGated(false);
        m_gate.notify_all();
    }
    // A further callback, called after the worker counted the notice.
    void SetCallback(Callback fn, void* user)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fn = fn;
        m_user = user;
    }
    // Reads one queued message at most and reports whether there was one; the tests call it after
    // EnableQueue.
    bool TakeMessage(uint32_t& code, const void*& data)
    {
        bvt_bool found = 0;
        EXPECT_EQ(m_messages.GetMessage(m_mutex, &code, &data, &found, 0), BVT_OK);
        return found != 0;
    }
    void EnableQueue() { m_messages.EnableQueue(m_mutex, true); }

    std::thread::id m_id;
    // Counts commands whose body started, that is, those not found cancelled when taken from the
    // queue.
    std::atomic<int> m_ran{0};
    std::atomic<int> m_notices{0};

private:
    // The event is reset before the queue is drained, so a Queue call made during the drain either
    // is taken in this pass or leaves the event set for the next one. m_stop is checked for each
    // command under the lock, and Execute runs outside the lock because it takes m_mutex itself.
    void Run()
    {
        for (;;)
        {
            waitForEvent(m_wake, -1);
            resetEvent(m_wake);
            for (;;)
            {
                CRefPtr<TestCmd> cmd;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_stop)
                        return;
                    if (m_queue.empty())
                        break;
                    cmd = std::move(m_queue.front());
                    m_queue.pop_front();
                }
                Execute(cmd);
            }
        }
    }

    // Each step publishes progress i+1 of m_steps before it waits at the gate, and a cancel seen
    // after the wait ends the command with BVT_E_ABORT. In CancelWhileRunning, five steps stop
    // after step 1, which leaves progress at 1 of 5. A command already cancelled is not run, but
    // it still reaches CallCmdFinish, which gives no notice for it.
    void Execute(TestCmd* cmd)
    {
        // Found cancelled before it ran: finished without running.
        if (!cmd->IsCancelled())
        {
            ++m_ran;
            bvt_status status = cmd->m_result;
            for (size_t i = 0; i < cmd->m_steps; ++i)
            {
                cmd->SetProgress(i + 1, cmd->m_steps);
                std::unique_lock<std::mutex> lock(m_mutex);
                m_gate.wait(lock, [this] { return m_gateOpen; });
                if (cmd->IsCancelled())
                {
                    status = BVT_E_ABORT;
                    break;
                }
            }
            if (status == BVT_OK)
            {
                if (cmd->m_pOut)
                    *cmd->m_pOut = 42;
                cmd->m_value = 42;
            }
            cmd->Finish(status);
        }
        m_messages.CallCmdFinish(m_mutex, cmd);
    }

    // The notice is counted before the extra callback runs. fn and user are copied under the lock
    // and called after it is released, because a callback such as HandlerMakesCalls queues
    // commands, and Queue locks the same non-recursive m_mutex.
    static void OnMessage(uint32_t code, const void* data, void* user)
    {
        auto* self = static_cast<TestWorker*>(user);
        ++self->m_notices;
        Callback fn;
        void* fnUser;
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            fn = self->m_fn;
            fnUser = self->m_user;
        }
        if (fn)
            fn(code, data, fnUser);
    }

    CBVTApp& m_app;
    CFileHandle m_wake;
    std::thread m_thread;
    // Guards the gate flag, the stop flag, the queue and the extra callback, and it is the mutex
    // passed to every m_messages call.
    std::mutex m_mutex;
    std::condition_variable m_gate;
    bool m_gateOpen = true;
    bool m_stop = false;
    // The queue holds its own references, so a test may release its handle while the command is
    // still queued or running.
    std::deque<CRefPtr<TestCmd>> m_queue;
    CHandleMessages<uint32_t> m_messages;
    Callback m_fn = nullptr;
    void* m_user = nullptr;
};

class CommandTest : public ::testing::Test
{
protected:
    CBVTApp app;
};

// s starts at a value that none of the checks expect, so a call that writes no status also fails
// them.
bvt_status StatusOf(void* command)
{
    bvt_status s = 0xFFFF;
    EXPECT_EQ(bvt_command_get_status(command, &s), BVT_OK);
    return s;
}

}  // namespace

TEST_F(CommandTest, BlockingCallReturnsTheFinalStatusWithResultsWritten)
{
    TestWorker worker(app);
    int out = 0;
    // A result other than BVT_OK leaves out untouched, because Execute writes 42 only on success.
    EXPECT_EQ(worker.Blocking(3, BVT_OK, &out), BVT_OK);
    EXPECT_EQ(out, 42);
    out = 0;
    EXPECT_EQ(worker.Blocking(1, BVT_E_REQUEST_TIMEOUT, &out), BVT_E_REQUEST_TIMEOUT);
    EXPECT_EQ(out, 0);
}

TEST_F(CommandTest, BlockingCallersOnSeveralThreadsEachGetTheirOwnResult)
{
    TestWorker worker(app);
    std::vector<std::thread> callers;
    std::atomic<int> good{0};
    // The test runs 4 threads with 50 calls each, and every third case by (i+t)%3 expects
    // BVT_E_CONNECTION; good must reach 200, so no caller may get another caller's status or
    // output.
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
            {
                int out = 0;
                const bvt_status want = (i + t) % 3 == 0 ? BVT_E_CONNECTION : BVT_OK;
                if (worker.Blocking(1, want, &out) == want && out == (want == BVT_OK ? 42 : 0))
                    ++good;
            }
        });
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(good.load(), 200);
}

TEST_F(CommandTest, AsyncCommandReportsStatusProgressAndOneNotice)
{
    TestWorker worker(app);
    worker.EnableQueue();
    worker.SetGated(true);
    void* cmd = nullptr;
    ASSERT_EQ(worker.Begin(2, BVT_OK, &cmd), BVT_OK);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(StatusOf(cmd), BVT_E_PENDING);
    // While the worker is held at its first gate, progress reads 1 of 2 and the status stays
    // pending.
    ASSERT_TRUE(WaitFor([&] {
        size_t done = 0, total = 0;
        bvt_command_get_progress(cmd, &done, &total);
        return done == 1 && total == 2;
    }));
    EXPECT_EQ(StatusOf(cmd), BVT_E_PENDING);
    worker.OpenGate();
    ASSERT_TRUE(WaitFor([&] { return worker.m_notices.load() == 1; }));
    EXPECT_EQ(StatusOf(cmd), BVT_OK);
    EXPECT_EQ(static_cast<TestCmd*>(static_cast<CBVTHandle*>(cmd))->m_value, 42);

    uint32_t code = 99;
    const void* data = nullptr;
    // The single notice carries code 0 and the command handle as data; a second read finds the
    // queue empty. The handle from Begin is released by the test.
    ASSERT_TRUE(worker.TakeMessage(code, data));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(data, cmd);
    EXPECT_FALSE(worker.TakeMessage(code, data));
    static_cast<CBVTHandle*>(cmd)->Release();
}

TEST_F(CommandTest, CancelBeforeTheWorkerRanIt)
{
    TestWorker worker(app);
    worker.SetGated(true);
    void* first = nullptr;
    void* second = nullptr;
    // The first command holds the worker at its gate, so the second stays queued, and its cancel
    // makes BVT_E_ABORT final before the worker reaches it.
    ASSERT_EQ(worker.Begin(1, BVT_OK, &first), BVT_OK);  // holds the worker at its gate
    ASSERT_TRUE(WaitFor([&] { return worker.m_ran.load() == 1; }));
    ASSERT_EQ(worker.Begin(1, BVT_OK, &second), BVT_OK);
    EXPECT_EQ(bvt_command_cancel(second), BVT_OK);
    EXPECT_EQ(StatusOf(second), BVT_E_ABORT);
    worker.OpenGate();
    ASSERT_TRUE(WaitFor([&] { return worker.m_notices.load() == 1; }));  // only the first
    // The worker is done with both when a third one has finished.
    int out = 0;
    // The queue is FIFO, so when a zero-step blocking call returns, the worker has passed both
    // earlier commands.
    EXPECT_EQ(worker.Blocking(0, BVT_OK, &out), BVT_OK);
    EXPECT_EQ(worker.m_ran.load(), 2);  // the cancelled one never ran
    EXPECT_EQ(worker.m_notices.load(), 1);
    static_cast<CBVTHandle*>(first)->Release();
    static_cast<CBVTHandle*>(second)->Release();
}

TEST_F(CommandTest, CancelWhileRunning)
{
    TestWorker worker(app);
    worker.SetGated(true);
    void* cmd = nullptr;
    ASSERT_EQ(worker.Begin(5, BVT_OK, &cmd), BVT_OK);
    ASSERT_TRUE(WaitFor([&] { return worker.m_ran.load() == 1; }));
    EXPECT_EQ(bvt_command_cancel(cmd), BVT_OK);
    EXPECT_EQ(StatusOf(cmd), BVT_E_ABORT);
    worker.OpenGate();
    int out = 0;
    EXPECT_EQ(worker.Blocking(0, BVT_OK, &out), BVT_OK);  // the cancelled one has ended
    EXPECT_EQ(StatusOf(cmd), BVT_E_ABORT);
    EXPECT_EQ(worker.m_notices.load(), 0);  // a cancelled command gives no notice
    size_t done = 0, total = 0;
    EXPECT_EQ(bvt_command_get_progress(cmd, &done, &total), BVT_OK);
    EXPECT_EQ(done, 1u);  // stopped after its first step
    EXPECT_EQ(total, 5u);
    static_cast<CBVTHandle*>(cmd)->Release();
}

// A cancel that comes after the command ended keeps the delivered result.
TEST_F(CommandTest, LateCancelKeepsTheResult)
{
    TestWorker worker(app);
    for (bvt_status result : {BVT_OK, BVT_E_REQUEST_TIMEOUT})
    {
        void* cmd = nullptr;
        ASSERT_EQ(worker.Begin(1, result, &cmd), BVT_OK);
        // Waiting on the status, rather than on a notice, is enough here because no gate is set.
        ASSERT_TRUE(WaitFor([&] { return StatusOf(cmd) != BVT_E_PENDING; }));
        EXPECT_EQ(bvt_command_cancel(cmd), BVT_OK);
        EXPECT_EQ(StatusOf(cmd), result);
        if (result == BVT_OK)
        {
            EXPECT_EQ(static_cast<TestCmd*>(static_cast<CBVTHandle*>(cmd))->m_value, 42);
        }
        static_cast<CBVTHandle*>(cmd)->Release();
    }
}

TEST_F(CommandTest, ClosingTheHandleBeforeTheEndIsAllowed)
{
    TestWorker worker(app);
    worker.SetGated(true);
    void* cmd = nullptr;
    ASSERT_EQ(worker.Begin(2, BVT_OK, &cmd), BVT_OK);
    // Releasing the handle early is allowed because m_queue keeps a reference; the notice still
    // arrives once.
    static_cast<CBVTHandle*>(cmd)->Release();  // the worker keeps its own reference
    worker.OpenGate();
    int out = 0;
    EXPECT_EQ(worker.Blocking(0, BVT_OK, &out), BVT_OK);
    EXPECT_EQ(worker.m_notices.load(), 1);
}

namespace {

struct InHandler
{
    TestWorker* worker = nullptr;
    // -1 marks a call the handler has not made yet.
    std::atomic<int> blocking{-1};
    std::atomic<int> async{-1};
    std::atomic<bool> done{false};
    void* asyncCmd = nullptr;
};

void HandlerMakesCalls(uint32_t code, const void*, void* user)
{
    auto* h = static_cast<InHandler*>(user);
    // The handler acts only once: the asynchronous command it starts also finishes and calls the
    // handler again, and done stops that second call from starting yet more commands.
    if (code != 0 || h->done.load())
        return;
    int out = 0;
    h->blocking = static_cast<int>(h->worker->Blocking(0, BVT_OK, &out));
    h->async = static_cast<int>(h->worker->Begin(0, BVT_OK, &h->asyncCmd));
    h->done = true;
}

}  // namespace

// Inside a message callback, on the serving thread, a blocking call gives 14
// and queues nothing; the asynchronous form works.
TEST_F(CommandTest, BlockingCallOnTheServingThreadGives14)
{
    TestWorker worker(app);
    InHandler h;
    h.worker = &worker;
    worker.SetCallback(HandlerMakesCalls, &h);
    void* cmd = nullptr;
    ASSERT_EQ(worker.Begin(0, BVT_OK, &cmd), BVT_OK);
    ASSERT_TRUE(WaitFor([&] { return h.done.load(); }));
    EXPECT_EQ(h.blocking.load(), BVT_E_BLOCKING_IN_HANDLER);
    EXPECT_EQ(h.async.load(), BVT_OK);
    ASSERT_TRUE(WaitFor([&] { return StatusOf(h.asyncCmd) == BVT_OK; }));
    // Only the outer command and the one started asynchronously ran.
    EXPECT_EQ(worker.m_ran.load(), 2);  // the refused blocking call queued nothing
    static_cast<CBVTHandle*>(cmd)->Release();
    static_cast<CBVTHandle*>(h.asyncCmd)->Release();
}

TEST_F(CommandTest, AsyncFormNeedsAResultPointer)
{
    TestWorker worker(app);
    EXPECT_EQ(worker.Begin(0, BVT_OK, nullptr), BVT_E_POINTER);
    int out = 0;
    EXPECT_EQ(worker.Blocking(0, BVT_OK, &out), BVT_OK);
    EXPECT_EQ(worker.m_ran.load(), 1);
}

// A plain search handle and null are rejected as handles, while a search-type command is accepted.
// Pointer errors leave the outputs untouched, and a command with no steps yet reports 0 of 0.
TEST(CommandFunctions, HandleAndPointerChecks)
{
    CBVTApp app;
    CRefPtr<TestCmd> cmd(new TestCmd(&app, {}, 0, BVT_OK));
    CRefPtr<CAsyncCommand> searchCmd(new CAsyncCommand(BVT_HT_SEARCH_COMMAND, &app));
    CRefPtr<CBVTHandle> search(new CBVTHandle(BVT_HT_SEARCH, &app));

    bvt_status s = 0;
    size_t done = 7, total = 7;
    for (void* bad : {static_cast<void*>(nullptr), static_cast<void*>(search.get())})
    {
        EXPECT_EQ(bvt_command_get_status(bad, &s), BVT_E_HANDLE);
        EXPECT_EQ(bvt_command_get_progress(bad, &done, &total), BVT_E_HANDLE);
        EXPECT_EQ(bvt_command_cancel(bad), BVT_E_HANDLE);
    }
    for (CBVTHandle* h : {static_cast<CBVTHandle*>(cmd.get()), static_cast<CBVTHandle*>(searchCmd.get())})
    {
        EXPECT_EQ(bvt_command_get_status(h, &s), BVT_OK);
        EXPECT_EQ(s, BVT_E_PENDING);
        done = total = 7;
        EXPECT_EQ(bvt_command_get_status(h, nullptr), BVT_E_POINTER);
        EXPECT_EQ(bvt_command_get_progress(h, nullptr, &total), BVT_E_POINTER);
        EXPECT_EQ(bvt_command_get_progress(h, &done, nullptr), BVT_E_POINTER);
        EXPECT_EQ(done, 7u);  // nothing written
        EXPECT_EQ(total, 7u);
        EXPECT_EQ(bvt_command_get_progress(h, &done, &total), BVT_OK);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(total, 0u);
    }
    // Cancelling a pending command is final: the worker's own end, come
    // after, does not change it.
    EXPECT_EQ(bvt_command_cancel(cmd.get()), BVT_OK);
    EXPECT_EQ(cmd->Status(), BVT_E_ABORT);
    cmd->Finish(BVT_OK);
    EXPECT_EQ(cmd->Status(), BVT_E_ABORT);
}
