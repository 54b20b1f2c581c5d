/*
 * Keeps one handle's pending flags and record queue. Every setter does nothing while the queue is
 * off, and Take drains flags before records.
 */
#include "core/CMessageState.h"

void CMessageState::SetCmdFinished(CAsyncCommand* cmd)
{
    if (!m_bQueueOn)
        return;
    m_lastCmd = cmd;
    m_pending |= 1u;
}

void CMessageState::SetPending(uint32_t code)
{
    // code must be below 32, or the shift is undefined.
    if (m_bQueueOn)
        m_pending |= 1u << code;
}

void CMessageState::Push(CBVTMessage* msg)
{
    if (m_bQueueOn)
        m_queue.emplace_back(msg);
}

void CMessageState::Flush(uint32_t clearMask)
{
    m_current.Release();
    m_queue.clear();
    m_lastCmd.Release();
    // Bit 0 is always cleared, whatever clearMask holds.
    m_pending &= ~(clearMask | 1u);
}

uint32_t CMessageState::_NextPending() const
{
    for (size_t i = 0; i < m_orderCount; ++i)
        if (IsPending(m_order[i]))
            return m_order[i];
    // No listed code is pending, so the lowest set bit wins: flags 0b1010 give 1, then 3. Take
    // calls this only with flags set.
    return static_cast<uint32_t>(__builtin_ctz(m_pending));
}

bool CMessageState::Take(uint32_t& code, const void*& data)
{
    if (m_pending != 0)
    {
        const uint32_t c = _NextPending();
        m_pending &= ~(1u << c);
        code = c;
        data = c == 0 ? static_cast<const void*>(static_cast<CBVTHandle*>(m_lastCmd.get())) : nullptr;
        return true;
    }
    // The previous record is held until the next take, so the data pointer it handed out stays
    // valid until then.
    m_current.Release();
    if (m_queue.empty())
    {
        if (!m_bKeepLastCmd)
            m_lastCmd.Release();
        return false;
    }
    m_current = std::move(m_queue.front());
    m_queue.pop_front();
    code = m_current->m_code;
    data = m_current->m_data;
    return true;
}
