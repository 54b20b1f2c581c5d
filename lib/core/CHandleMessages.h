#pragma once

#include <cstdint>
#include <mutex>

#include "bvtolva.h"
#include "core/CAsyncCommand.h"
#include "core/CBVTMessage.h"
#include "core/CMessageState.h"
#include "core/CRefCounted.h"

// The notices of one search, converter or controller handle: its message
// state plus its message callback and user data. Everything here is guarded
// by the mutex of the thread that serves the handle (passed in); callbacks
// run after that mutex is released, on the calling (serving) thread.
// Code is the handle family's message-code type.
template <class Code>
class CHandleMessages
{
public:
    using Callback = void (*)(Code code, const void* data, void* user);

    void SetCallback(std::mutex& mutex, Callback fn, void* user)
    {
        std::lock_guard<std::mutex> lock(mutex);
        m_fn = fn;
        m_user = user;
    }
    void EnableQueue(std::mutex& mutex, bool on)
    {
        std::lock_guard<std::mutex> lock(mutex);
        m_state.m_bQueueOn = on;
    }

    // The owner's finishing step, after the worker stored the command's
    // results and final status: a blocked caller is woken; an asynchronous
    // command that was not cancelled becomes message 0 with the command
    // handle as data.
    void CallCmdFinish(std::mutex& mutex, CAsyncCommand* cmd)
    {
        if (cmd->IsBlocking())
        {
            cmd->WakeCaller();
            return;
        }
        if (cmd->IsCancelled())
            return;
        Callback fn;
        void* user;
        {
            std::lock_guard<std::mutex> lock(mutex);
            m_state.SetCmdFinished(cmd);
            fn = m_fn;
            user = m_user;
        }
        if (fn)
            fn(static_cast<Code>(0), static_cast<CBVTHandle*>(cmd), user);
    }

    // A notice that only reports a change: a pending flag (merging repeats),
    // then the callback with null data.
    void CallChanged(std::mutex& mutex, Code code)
    {
        Callback fn;
        void* user;
        {
            std::lock_guard<std::mutex> lock(mutex);
            m_state.SetPending(static_cast<uint32_t>(code));
            fn = m_fn;
            user = m_user;
        }
        if (fn)
            fn(code, nullptr, user);
    }

    // A notice with a record, for one handle of the several that receive the
    // same event. With the queue on, the shared message is made on first
    // need by make() (returning a new CBVTMessage) and queued; then the
    // callback gets liveData, valid only during the call.
    template <class Make>
    void CallRecord(std::mutex& mutex, Code code, CRefPtr<CBVTMessage>& shared, Make&& make, const void* liveData)
    {
        Callback fn;
        void* user;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (m_state.m_bQueueOn)
            {
                if (!shared)
                    shared = make();
                m_state.Push(shared);
            }
            fn = m_fn;
            user = m_user;
        }
        if (fn)
            fn(code, liveData, user);
    }

    // The get-message function: 5 for a null found pointer; code and data both
    // null flush (dropping the flags of flushMask and the command-finished
    // flag); only one of them null 5; otherwise the next message, found 1, or
    // found 0 when there is none.
    bvt_status GetMessage(std::mutex& mutex, Code* code, const void** data, bvt_bool* found, uint32_t flushMask)
    {
        if (!found)
            return BVT_E_POINTER;
        if (!code && !data)
        {
            std::lock_guard<std::mutex> lock(mutex);
            m_state.Flush(flushMask);
            *found = 0;
            return BVT_OK;
        }
        if (!code || !data)
            return BVT_E_POINTER;
        std::lock_guard<std::mutex> lock(mutex);
        uint32_t c = 0;
        const void* d = nullptr;
        if (!m_state.Take(c, d))
        {
            *found = 0;
            return BVT_OK;
        }
        *code = static_cast<Code>(c);
        *data = d;
        *found = 1;
        return BVT_OK;
    }

    CMessageState m_state;

private:
    Callback m_fn = nullptr;
    void* m_user = nullptr;
};
