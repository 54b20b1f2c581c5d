#pragma once

#include <cstdint>
#include <deque>

#include "core/CAsyncCommand.h"
#include "core/CBVTMessage.h"
#include "core/CRefCounted.h"

// The message state of one search, converter or controller handle. Not
// locked by itself: the mutex of the thread that serves the handle protects
// it. Notices that only report a change are pending flags (bit n = message
// code n, at most 32 codes), so repeats merge; code 0 is the command-finished
// flag, whose data is the last finished command. Notices with a record are
// shared message objects queued in order.
class CMessageState
{
public:
    bool m_bQueueOn = false;

    // The owner's asynchronous command ended (not cancelled): with the queue
    // on, it becomes the last finished command and flag 0 is set.
    void SetCmdFinished(CAsyncCommand* cmd);
    // With the queue on, sets the pending flag of code.
    void SetPending(uint32_t code);
    // With the queue on, appends the shared message.
    void Push(CBVTMessage* msg);
    // Drops the current message, the queue, the last finished command and
    // the flags of clearMask (each handle kind flushes its own set).
    void Flush(uint32_t clearMask);
    // Takes the next message: pending flags in ascending code order (code 0
    // gives the last finished command, which stays held), then the queue.
    // Returns false when there is none: the last finished command is then
    // dropped and code and data are left as they were.
    bool Take(uint32_t& code, const void*& data);

    bool IsPending(uint32_t code) const { return (m_pending >> code) & 1u; }
    size_t QueuedCount() const { return m_queue.size(); }

private:
    uint32_t m_pending = 0;
    CRefPtr<CAsyncCommand> m_lastCmd;
    std::deque<CRefPtr<CBVTMessage>> m_queue;
    CRefPtr<CBVTMessage> m_current;
};
