/*
 * Runs the editor window for one controller time zone: seven day checks, four time spins and, for
 * mode zones only, a mode list, with an OK/Cancel row below. SetTzIdx loads the stored record into
 * the controls through UpdateCtrlData(false). m_IsModeTz decides whether that record is m_Tz or
 * m_ModeTz. OK writes the controls back with UpdateCtrlData(true), sets m_IsOk and hides the
 * window; Cancel only hides it. All mapping between a record and the controls lives in
 * TimeZoneView, so this file only moves values between widgets and STzControls.
 */
#include "TimeZoneDialog.h"

#include "AccessibleLabel.h"
#include "HandlerGuard.h"
#include "TimeZoneView.h"
#include "TypedNumber.h"

#include <gtkmm/adjustment.h>
#include <gtkmm/stringlist.h>

#include <string>
#include <vector>

namespace {

// The times as a screen reader and a refusal name them (the labels beside
// them are "с", ":", "по" and ":").
const char* const kZoneTimeNames[4] = {"Время с, часы", "Время с, минуты", "Время по, часы", "Время по, минуты"};

}  // namespace

CTimeZoneDialog::CTimeZoneDialog()
{
    set_title("Временная зона контроллера");
    set_default_size(345, 210);
    set_destroy_with_parent(true);

    m_Grid.set_margin(5);
    m_Grid.set_row_spacing(10);
    m_Grid.set_column_spacing(10);
    set_child(m_Grid);

    m_DaysBox.set_margin(5);
    for (std::size_t day = 0; day < kWeekDays; ++day)
    {
        m_DayChecks[day].set_label(kWeekDayNames[day]);
        m_DaysBox.append(m_DayChecks[day]);
    }
    m_DaysFrame.set_child(m_DaysBox);
    // The days frame spans rows 0 and 1 of column 0, so it stands beside both the time frame and
    // the mode frame.
    m_Grid.attach(m_DaysFrame, 0, 0, 1, 2);

    m_TimeBox.set_margin(5);
    // Upper bounds in m_TimeSpins order; the lower bound is 0. Hours stop at 23 and minutes at 59.
    const int upper[4] = {kMaxHour, kMaxMinute, kMaxHour, kMaxMinute};
    const char* names[4] = {"begin_hour", "begin_minute", "end_hour", "end_minute"};
    for (std::size_t i = 0; i < m_TimeSpins.size(); ++i)
    {
        Gtk::SpinButton& spin = m_TimeSpins[i];
        spin.set_name(names[i]);
        NameInput(spin, kZoneTimeNames[i]);
        spin.set_orientation(Gtk::Orientation::VERTICAL);
        // Value 0, range 0..upper, step 1, page 10, page size 0; zero digits keeps the values
        // whole.
        spin.configure(Gtk::Adjustment::create(0, 0, upper[i], 1, 10, 0), 0, 0);
        KeepTypedText(spin);
    }
    // The append order lays the row out as "с HH : MM по HH : MM", matching kZoneTimeNames index
    // for index.
    m_TimeBox.append(m_FromLabel);
    m_TimeBox.append(m_TimeSpins[0]);
    m_TimeBox.append(m_Colon1Label);
    m_TimeBox.append(m_TimeSpins[1]);
    m_TimeBox.append(m_ToLabel);
    m_TimeBox.append(m_TimeSpins[2]);
    m_TimeBox.append(m_Colon2Label);
    m_TimeBox.append(m_TimeSpins[3]);
    m_TimeFrame.set_child(m_TimeBox);
    m_Grid.attach(m_TimeFrame, 1, 0);

    std::vector<Glib::ustring> modes;
    // A string's position in the list is the item number that STzControls::modeItem and the drop's
    // selection use. The order must therefore follow TimeZoneView's mode table.
    for (std::size_t item = 0; item < kTzModeItems; ++item)
        modes.emplace_back(TzModeItemName(item));
    m_ModeDrop.set_model(Gtk::StringList::create(modes));
    m_ModeDrop.set_margin(5);
    m_ModeDrop.set_hexpand(true);
    LabelInput(m_ModeDrop, m_ModeFrame);
    m_ModeFrame.set_child(m_ModeDrop);
    m_Grid.attach(m_ModeFrame, 1, 1);

    // Row 2, spanning both columns.
    m_Grid.attach(m_OkCancel, 0, 2, 2, 1);
    m_OkCancel.Connect(sigc::mem_fun(*this, &CTimeZoneDialog::on_button_ok),
                       sigc::mem_fun(*this, &CTimeZoneDialog::on_button_cancel));
}

sigc::connection CTimeZoneDialog::Prepare(std::shared_ptr<CTimeZoneDialog>& editor, Gtk::Window& owner,
                                          sigc::slot<void()>&& onHide)
{
    if (!editor)
        editor = std::make_shared<CTimeZoneDialog>();
    editor->set_transient_for(owner);
    editor->set_modal(true);
    editor->set_hide_on_close(true);
    return editor->signal_hide().connect(std::move(onHide));
}

void CTimeZoneDialog::SetTzIdx(bool modeZone, bool exitBank, std::uint32_t index)
{
    m_IsModeTz = modeZone;
    m_IsOut = exitBank;
    m_TzIdx = index;
    // Cleared here, so a window closed without OK reads as not accepted, even when the editor is
    // reused.
    m_IsOk = false;
    set_title(TimeZoneEditorTitle(index));
    // For an ordinary zone the drop is hidden. Its selection is still copied into c.modeItem on
    // save, but the bvt_time_zone overload of ControlsToTz ignores it.
    m_ModeFrame.set_visible(modeZone);
    // Must come after m_IsModeTz is set, since that flag chooses which record is shown.
    UpdateCtrlData(false);
}

void CTimeZoneDialog::UpdateCtrlData(bool save)
{
    if (save)
    {
        STzControls c;
        for (std::size_t day = 0; day < kWeekDays; ++day)
            c.days[day] = m_DayChecks[day].get_active();
        // What is typed, or a refusal before anything is taken.
        std::array<int, 4> times{};
        for (std::size_t i = 0; i < times.size(); ++i)
            times[i] = static_cast<int>(TakeSpinNumber(m_TimeSpins[i], kZoneTimeNames[i]));
        c.beginHour = times[0];
        c.beginMinute = times[1];
        c.endHour = times[2];
        c.endMinute = times[3];
        // With nothing selected, GTK returns GTK_INVALID_LIST_POSITION, the same value as
        // kNoTzModeItem. ControlsToTz then keeps the zone's mode.
        c.modeItem = m_ModeDrop.get_selected();
        if (m_IsModeTz)
            ControlsToTz(c, m_ModeTz);
        else
            ControlsToTz(c, m_Tz);
        return;
    }
    // Clamping happens in TzToControls: a stored begin hour of 30 shows as 23.
    const STzControls c = m_IsModeTz ? TzToControls(m_ModeTz) : TzToControls(m_Tz);
    for (std::size_t day = 0; day < kWeekDays; ++day)
        m_DayChecks[day].set_active(c.days[day]);
    m_TimeSpins[0].set_value(c.beginHour);
    m_TimeSpins[1].set_value(c.beginMinute);
    m_TimeSpins[2].set_value(c.endHour);
    m_TimeSpins[3].set_value(c.endMinute);
    // kNoTzModeItem here clears the drop's selection.
    m_ModeDrop.set_selected(c.modeItem);
}

void CTimeZoneDialog::on_button_ok()
{
    Guard(*m_MessageBox, nullptr, [this] {
        // If a spin refuses, the throw skips the next two lines: m_IsOk stays false and the window
        // stays open for a correction.
        UpdateCtrlData(true);
        m_IsOk = true;
        set_visible(false);
    });
}

void CTimeZoneDialog::on_button_cancel()
{
    // The record and m_IsOk stay as SetTzIdx left them, so the owner's hide handler sees the zone
    // as not accepted.
    Guard(*m_MessageBox, nullptr, [this] { set_visible(false); });
}
