#pragma once

#include <cstddef>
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
    // The last finished command stays held when nothing is pending, until a
    // newer one replaces it or a flush (controller handles); otherwise the
    // first get-message that finds nothing drops it.
    bool m_bKeepLastCmd = false;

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
    // Takes the next message: pending flags in the take order (code 0 gives
    // the last finished command, which stays held), then the queue.
    // Returns false when there is none: the last finished command is then
    // dropped (unless kept, above) and code and data are left as they were.
    bool Take(uint32_t& code, const void*& data);

    // The order in which pending flags are taken, when it is not ascending
    // code order (codes below 32; pending codes not listed are taken after
    // the listed ones, in ascending order). The array must outlive the state.
    void SetTakeOrder(const uint8_t* codes, size_t count)
    {
        m_order = codes;
        m_orderCount = count;
    }

    bool IsPending(uint32_t code) const { return (m_pending >> code) & 1u; }
    size_t QueuedCount() const { return m_queue.size(); }

private:
    uint32_t _NextPending() const;

    uint32_t m_pending = 0;
    const uint8_t* m_order = nullptr;
    size_t m_orderCount = 0;
    CRefPtr<CAsyncCommand> m_lastCmd;
    std::deque<CRefPtr<CBVTMessage>> m_queue;
    CRefPtr<CBVTMessage> m_current;
};
