// What the key editor needs from the controller before it opens, read apart
// from any widget: for a new key the controller's clock state, whose last key
// is the new key's number; then, until they have been read once, the time
// zones 1-7 of the entry bank and, on a controller with an exit direction or
// with the exit bank's zones kept in the entry bank's area, those of the exit
// bank. Each read is an asynchronous library command, one after the other,
// as in the bank chain (CKeyBankRun): the window runs them under its progress
// window, whatever a silent controller makes the library wait for, and opens
// the editor once they have ended.
//
//   CKeyEditorReads reads(controller);
//   command = reads.Start(newKey, flags);   // none: nothing to read
//   ... when `command` has finished:
//   command = reads.Step(command);          // none: the reads are done
//
// The time zones are kept for the life of the reads (the keys window's) and
// count as read only once every bank's read has succeeded. Main loop only
// (or any one thread); it holds no command itself.
#pragma once

#include "BvtBinding.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class CKeyEditorReads
{
public:
    // Entries 0-6: zones 1-7 of the entry bank; 7-13: those of the exit bank.
    using TimeZoneTable = bvt_time_zone[14];

    CKeyEditorReads() = default;
    // `controller` is borrowed and must outlive the reads' commands.
    explicit CKeyEditorReads(bvt_handle controller) : m_Controller(controller) {}

    // Starts what the editor of a new key (newKey) or of a stored key needs
    // from a controller with capability flags `ctrFlags`: the first command,
    // or none when everything is at hand. Failures are thrown.
    bvt::CAsyncCommand Start(bool newKey, std::uint32_t ctrFlags);
    // The step for the command that ended (its result taken), and the next
    // command returned, or none when the reads are done. A failure is thrown
    // and ends the reads.
    bvt::CAsyncCommand Step(const bvt::CAsyncCommand& finished);
    // Ends the reads (given up).
    void End() { m_Running = false; }
    bool Running() const { return m_Running; }

    // The bar: the reads done of those started.
    void Progress(unsigned long& current, unsigned long& total) const;

    // The controller's last key, once the reads for a new key are done.
    const bvt_key_number& LastKey() const { return m_LastKey; }
    // The time zones as last read (the exit bank's left as they were on a
    // controller that has none).
    const TimeZoneTable& TimeZones() const { return m_TimeZones; }
    bool TimeZonesRead() const { return m_TimeZonesRead; }

private:
    enum class ERead
    {
        Clock,
        EntryZones,
        ExitZones
    };
    bvt::CAsyncCommand _Begin() const;
    void _Take(const bvt::CAsyncCommand& finished);

    bvt_handle m_Controller = nullptr;
    std::vector<ERead> m_Reads;
    std::size_t m_Done = 0;
    bool m_Running = false;
    bvt_key_number m_LastKey{};
    TimeZoneTable m_TimeZones{};
    bool m_TimeZonesRead = false;
};
