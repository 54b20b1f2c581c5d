#include "KeyBankRun.h"

#include "KeyRows.h"

CKeyBankRun::CKeyBankRun(bvt_handle controller, std::uint64_t keyCapacity, std::uint32_t bankCount, ShowKeys show)
    : m_Controller(controller), m_KeyCapacity(keyCapacity), m_BankCount(bankCount), m_Show(std::move(show))
{}

bvt::CAsyncCommand CKeyBankRun::Start(int bank, EOp op)
{
    m_Op = op;
    if (bank < 0)
    {
        m_Bank = 0;
        m_OpBankCount = m_BankCount;
    }
    else
    {
        m_Bank = static_cast<std::uint32_t>(bank);
        m_OpBankCount = bank < static_cast<int>(m_KeyTop.size()) ? 1 : 0;
    }
    m_TopBank = m_Bank;
    m_ReadingTops = true;
    if (m_OpBankCount == 0)
    {
        m_Op = EOp::None;
        return {};
    }
    // Every step is a command of its own: none waits on the line here.
    return _BeginKeyTop();
}

bvt::CAsyncCommand CKeyBankRun::_BeginKeyTop() const
{
    void* command = nullptr;
    bvt::BVTCheck(bvt_controller_begin_read_key_top_idx(m_Controller, static_cast<std::uint8_t>(m_TopBank), &command));
    return bvt::CAsyncCommand(command);
}

bvt::CAsyncCommand CKeyBankRun::_BeginBankCommand() const
{
    void* command = nullptr;
    const auto bank = static_cast<std::uint8_t>(m_Bank);
    if (m_Op == EOp::Read)
        bvt::BVTCheck(bvt_controller_begin_read_keys(m_Controller, bank, 0, m_KeyTop[m_Bank], &command));
    else
        bvt::BVTCheck(bvt_controller_begin_erase_keys(m_Controller, bank, 0, m_KeyTop[m_Bank], &command));
    return bvt::CAsyncCommand(command);
}

bvt::CAsyncCommand CKeyBankRun::Step(const bvt::CAsyncCommand& finished)
{
    if (m_Op == EOp::None)
        return {};
    try
    {
        bvt::BVTCheckEnded(finished);
        return m_ReadingTops ? _KeyTopRead(finished) : _BankDone(finished);
    }
    catch (...)
    {
        // A failed step ends the chain; the banks done keep their rows.
        m_Op = EOp::None;
        throw;
    }
}

bvt::CAsyncCommand CKeyBankRun::_KeyTopRead(const bvt::CAsyncCommand& finished)
{
    std::int64_t top = 0;
    bvt::BVTCheck(bvt_controller_end_read_key_top_idx(finished, &top));
    m_KeyTop[m_TopBank] = KeyTopCells(top, m_KeyCapacity);
    if (++m_TopBank < m_Bank + m_OpBankCount)
        return _BeginKeyTop();
    // A bank without keys needs no command; its list shows it has none.
    while (m_OpBankCount > 0 && m_KeyTop[m_Bank] == 0)
    {
        m_Show(m_Bank, nullptr, 0);
        ++m_Bank;
        --m_OpBankCount;
    }
    m_ReadingTops = false;
    if (m_OpBankCount == 0)
    {
        m_Op = EOp::None;
        return {};
    }
    return _BeginBankCommand();
}

bvt::CAsyncCommand CKeyBankRun::_BankDone(const bvt::CAsyncCommand& finished)
{
    if (m_Op == EOp::Read)
    {
        const bvt_key* keys = nullptr;
        std::size_t count = 0;
        bvt::BVTCheck(bvt_controller_end_read_keys(finished, &keys, &count));
        m_Show(m_Bank, keys, count);
    }
    else
    {
        m_Show(m_Bank, nullptr, 0);
    }
    ++m_Bank;
    // A chain of two banks starts at bank 0 and goes on with bank 1.
    if (m_OpBankCount == 1 || m_Bank >= m_KeyTop.size())
    {
        m_Op = EOp::None;
        return {};
    }
    if (m_KeyTop[m_Bank] == 0)
    {
        m_Op = EOp::None;
        m_Show(m_Bank, nullptr, 0);
        return {};
    }
    return _BeginBankCommand();
}

void CKeyBankRun::Progress(bvt_handle command, unsigned long& current, unsigned long& total) const
{
    std::size_t done = 0;
    std::size_t asked = 0;
    // While the key top indexes are read there is no count to show yet.
    if (m_ReadingTops || (command && bvt_command_get_progress(command, &done, &asked) != BVT_OK))
    {
        // Nothing to show this time: the bar pulses, and the command's end
        // still closes the window.
        current = 0;
        total = 0;
        return;
    }
    if (m_OpBankCount == 2)
    {
        total = m_KeyTop[0] + m_KeyTop[1];
        current = done + (m_Bank == 1 ? m_KeyTop[0] : 0);
    }
    else
    {
        current = done;
        total = asked;
    }
}
