// The keys window's bank chain, apart from any widget: reading or clearing
// whole key banks of a controller, every step an asynchronous library
// command: the key top index of each bank covered, then one command per bank
// with keys, the banks one after the other. It knows which command comes
// next and what a finished one means; the window runs the commands under its
// progress window, which is up from the first command on (whatever a silent
// controller makes the library wait for), and shows the keys it is handed.
//
//   CKeyBankRun run(controller, capacity, bankCount, showKeys);
//   command = run.Start(-1, CKeyBankRun::EOp::Read);   // every bank
//   ... when `command` has finished:
//   command = run.Step(command);                       // empty: the chain ended
//
// Main loop only (or any one thread); it holds no command itself.
#pragma once

#include "BvtBinding.h"

#include <array>
#include <cstdint>
#include <functional>

class CKeyBankRun
{
public:
    enum class EOp
    {
        None,
        Read,
        Clear
    };
    // A bank's keys as the controller keeps them now: the records of a read
    // (one per cell from 0), or none (null, 0) for a cleared or empty bank.
    using ShowKeys = std::function<void(unsigned bank, const bvt_key* keys, std::size_t count)>;

    CKeyBankRun() = default;
    // `controller` is borrowed and must outlive the run's commands.
    CKeyBankRun(bvt_handle controller, std::uint64_t keyCapacity, std::uint32_t bankCount, ShowKeys show);

    // Starts reading or clearing `bank` (-1: every bank the controller has):
    // returns the first command, the read of the first bank's key top index,
    // or none when the controller has no such bank. Failures are thrown.
    bvt::CAsyncCommand Start(int bank, EOp op);
    // The step for the command that ended, and the next command returned, or
    // none when the chain has ended: a key top index taken, then the next
    // bank's index read or, once all are known, the first bank's command (a
    // bank without keys is shown empty without one); or a bank's command
    // ended, its bank shown, then the next bank's command. A failure is thrown
    // and ends the chain (the banks done keep what they showed).
    bvt::CAsyncCommand Step(const bvt::CAsyncCommand& finished);
    // Ends the chain (given up).
    void End() { m_Op = EOp::None; }

    EOp Operation() const { return m_Op; }
    // The bar of the running chain: a chain of two banks counts the cells of
    // both; otherwise the command's own counters. Both 0 while the key top
    // indexes are read and when the counters cannot be read (the bar
    // pulses).
    void Progress(bvt_handle command, unsigned long& current, unsigned long& total) const;

private:
    bvt::CAsyncCommand _BeginKeyTop() const;
    bvt::CAsyncCommand _BeginBankCommand() const;
    // The key top index of m_TopBank taken; the next command.
    bvt::CAsyncCommand _KeyTopRead(const bvt::CAsyncCommand& finished);
    // m_Bank's command ended; the next command.
    bvt::CAsyncCommand _BankDone(const bvt::CAsyncCommand& finished);

    bvt_handle m_Controller = nullptr;
    std::uint64_t m_KeyCapacity = 0;
    std::uint32_t m_BankCount = 0;
    ShowKeys m_Show;
    EOp m_Op = EOp::None;
    std::uint32_t m_Bank = 0;
    std::uint32_t m_OpBankCount = 0;
    // Whether the key top indexes are being read, and whose is next.
    bool m_ReadingTops = false;
    std::uint32_t m_TopBank = 0;
    std::array<std::uint64_t, 2> m_KeyTop{};
};
