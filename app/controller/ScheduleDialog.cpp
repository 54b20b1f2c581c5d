/*
 * Runs the schedule window of one controller. A 333 ms timer refreshes the clock entries through
 * CClockDisplay and rereads the controller's clock every kTicksPerClockRead ticks. Activating a
 * row in one of the three zone lists opens a single shared time zone editor, and confirming it
 * writes that one zone. Init must come first; until then the timer still ticks, but CheckClock
 * returns at once on the empty controller. m_ClockFailing switches clock reading from blocking
 * reads to one asynchronous probe at a time, polled on each tick; a probe that succeeds, a sync,
 * an auto-sync toggle or a zone write clears it. Errors in the handlers reach the dialog's message
 * box through Guard.
 */
#include "ScheduleDialog.h"

#include "AccessibleLabel.h"
#include "DeferredRelease.h"
#include "HandlerGuard.h"
#include "ParamsView.h"
#include "TimeZoneDialog.h"
#include "TimeZoneView.h"
#include "WindowMessageBox.h"

#include <glibmm/main.h>
#include <gtkmm/stylecontext.h>

#include <iostream>

namespace {

// About three ticks a second, the rate at which the shown times advance.
constexpr unsigned kTickMs = 333;

// A monospace face for the clock entries and the zone lists; "filled" marks a
// controller clock that is off.
constexpr const char* kStyleSheet = ".clock {  font: 100% Monospace, Courier New, Courier; }"
                                    ".filled {  color: red;  font-weight: bold;}"
                                    ".tz {  font: 100% Monospace, Courier New, Courier; }";

}  // namespace

// A fixed 150 px label, aligned to the row's start, so every zone text begins in the same column.
CScheduleDialog::CMyListRow::CMyListRow(const Glib::ustring& text) : m_Label(text)
{
    m_Label.set_size_request(150, -1);
    // Off the list's edges.
    m_Label.set_margin_start(5);
    m_Label.set_margin_end(5);
    set_child(m_Label);
    set_halign(Gtk::Align::START);
}

// Builds the widgets, installs the style sheet on the display and starts the timer, so ticks can
// arrive before Init has set a controller.
CScheduleDialog::CScheduleDialog() : m_MessageBox(std::make_unique<CWindowMessageBox>(*this))
{
    set_title("Расписание");
    set_default_size(600, 480);
    set_destroy_with_parent(true);

    m_Box.set_margin(5);
    set_child(m_Box);

    // The clock.
    m_ClockGrid.set_margin(5);
    m_ClockGrid.set_row_spacing(10);
    m_ClockGrid.set_column_spacing(10);
    m_CtrTimeLabel.set_halign(Gtk::Align::END);
    m_PcTimeLabel.set_halign(Gtk::Align::END);
    m_CtrTimeEntry.set_name("controller_time");
    m_PcTimeEntry.set_name("pc_time");
    for (Gtk::Entry* entry : {&m_CtrTimeEntry, &m_PcTimeEntry})
    {
        entry->set_editable(false);
        entry->set_alignment(Gtk::Align::CENTER);
        entry->set_hexpand(true);
        entry->set_size_request(170, -1);
        entry->add_css_class("clock");
        // Read-only: no text cursor to blink in them, no stop on the way
        // through the window with the keyboard.
        entry->set_can_focus(false);
    }
    LabelInput(m_CtrTimeEntry, m_CtrTimeLabel);
    LabelInput(m_PcTimeEntry, m_PcTimeLabel);
    m_ClockGrid.attach(m_CtrTimeLabel, 0, 0);
    m_ClockGrid.attach(m_CtrTimeEntry, 1, 0);
    m_ClockGrid.attach(m_SyncButton, 2, 0);
    // Puts the computer's time label below the controller's time label, in column 0 of row 1, so
    // the two entries line up in column 1.
    m_ClockGrid.attach_next_to(m_PcTimeLabel, m_CtrTimeLabel, Gtk::PositionType::BOTTOM);
    m_ClockGrid.attach(m_PcTimeEntry, 1, 1);
    m_ClockGrid.attach(m_AutoSyncCheck, 2, 1);
    m_ClockFrame.set_child(m_ClockGrid);
    m_Box.append(m_ClockFrame);

    // The time zones.
    m_TzGrid.set_margin(5);
    m_TzGrid.set_row_spacing(10);
    m_TzGrid.set_column_spacing(10);
    // The lists share the window's width.
    m_TzGrid.set_column_homogeneous(true);
    // Each row starts with the empty-zone text for its index until Init reads the zones. Rows are
    // appended in index order, so a row's get_index() is also its index in the zone array, which
    // the activation handlers depend on.
    auto fill = [](Gtk::ListBox& list, auto& rows, const char* name) {
        list.set_name(name);
        list.set_margin(5);
        // With single-click activation off, a row opens the editor on a double click or on Enter,
        // not on mere selection.
        list.set_activate_on_single_click(false);
        list.add_css_class("tz");
        for (std::size_t i = 0; i < rows.size(); ++i)
        {
            rows[i].m_Label.set_text(EmptyTimeZoneRowText(i));
            list.append(rows[i]);
        }
    };
    fill(m_InTzList, m_InTzRows, "in_zones");
    fill(m_OutTzList, m_OutTzRows, "out_zones");
    fill(m_ModeTzList, m_ModeTzRows, "mode_zones");
    for (Gtk::Frame* frame : {&m_InTzFrame, &m_OutTzFrame, &m_ModeTzFrame})
        frame->set_hexpand(true);
    m_InTzFrame.set_child(m_InTzList);
    m_OutTzFrame.set_child(m_OutTzList);
    m_ModeTzFrame.set_child(m_ModeTzList);
    m_TzGrid.attach(m_InTzFrame, 0, 0);
    m_TzGrid.attach(m_OutTzFrame, 1, 0);
    m_TzGrid.attach_next_to(m_ModeTzFrame, m_InTzFrame, Gtk::PositionType::BOTTOM);
    m_TzFrame.set_child(m_TzGrid);
    m_Box.append(m_TzFrame);

    // The provider applies to the whole display, not just this window, which is why the destructor
    // removes it.
    m_CssProvider = Gtk::CssProvider::create();
    Gtk::StyleContext::add_provider_for_display(get_display(), m_CssProvider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    m_CssProvider->load_from_data(kStyleSheet);

    m_SyncButton.signal_clicked().connect(sigc::mem_fun(*this, &CScheduleDialog::on_button_sync));
    m_AutoSyncCheck.signal_toggled().connect(sigc::mem_fun(*this, &CScheduleDialog::on_button_auto_sync));
    m_InTzList.signal_row_activated().connect(sigc::mem_fun(*this, &CScheduleDialog::on_in_tz_row_activated));
    m_OutTzList.signal_row_activated().connect(sigc::mem_fun(*this, &CScheduleDialog::on_out_tz_row_activated));
    m_ModeTzList.signal_row_activated().connect(sigc::mem_fun(*this, &CScheduleDialog::on_mode_tz_row_activated));
    // The timer keeps running for as long as on_timeout returns true.
    m_TimerConnection = Glib::signal_timeout().connect(sigc::mem_fun(*this, &CScheduleDialog::on_timeout), kTickMs);
}

CScheduleDialog::~CScheduleDialog()
{
    // Cut first so no tick can run while the members are being torn down.
    m_TimerConnection.disconnect();
    // The editor must not call back while this window goes.
    m_TzDialogHide.disconnect();
    // Replaces the cloned handle with an empty controller before the widgets go.
    m_Controller = bvt::CController();
    // Every opening adds the style sheet to the display: take it away again.
    Gtk::StyleContext::remove_provider_for_display(get_display(), m_CssProvider);
}

void CScheduleDialog::Init(const bvt::CController& controller)
{
    bvt_handle clone = nullptr;
    bvt::BVTCheck(bvt_clone_handle(controller, &clone));
    m_Controller = bvt::CController(clone);
    m_MessageBox->SetSubject(ControllerSubjectOf(m_Controller));
    // Reinitialising starts clean: no failure state and no pending probe left over from an earlier
    // controller.
    m_ClockFailing = false;
    m_ClockProbe = bvt::CAsyncCommand();

    bvt_controller_info info{};
    bvt::BVTCheck(bvt_controller_get_info(m_Controller, &info));
    const SScheduleControls shown = ScheduleControls(info.flags);
    // Without exit zones the exit list is hidden and the entry list is headed "Вход и выход".
    m_OutTzFrame.set_visible(shown.exitZones);
    m_InTzFrame.set_label(ScheduleEntryTitle(shown.exitZones));

    bvt_controller_options options{};
    bvt::BVTCheck(bvt_controller_get_options(m_Controller, &options));
    // A change runs the toggled handler, which writes the same value back.
    m_AutoSyncCheck.set_active(options.auto_sync_clock != 0);

    // CheckClock catches and shows its own failure, so a silent clock does not stop the zones from
    // being read below.
    CheckClock();

    // Bank 0, from zone 0, all seven zones in one request.
    bvt::BVTCheck(
        bvt_controller_read_time_zones(m_Controller, 0, 0, m_InTimeZones.data(), m_InTimeZones.size(), nullptr));
    for (std::size_t i = 0; i < m_InTimeZones.size(); ++i)
        UpdateInTzRow(i);
    // The exit bank is read only when shown; otherwise its array keeps its zero initial values and
    // its rows keep the empty texts.
    if (shown.exitZones)
    {
        bvt::BVTCheck(
            bvt_controller_read_time_zones(m_Controller, 1, 0, m_OutTimeZones.data(), m_OutTimeZones.size(), nullptr));
        for (std::size_t i = 0; i < m_OutTimeZones.size(); ++i)
            UpdateOutTzRow(i);
    }
    m_ModeTzFrame.set_visible(shown.modeZones);
    if (shown.modeZones)
    {
        bvt::BVTCheck(
            bvt_controller_read_mode_time_zones(m_Controller, 0, m_ModeTimeZones.data(), m_ModeTimeZones.size()));
        for (std::size_t i = 0; i < m_ModeTimeZones.size(); ++i)
            UpdateModeTzRow(i);
    }
}

bool CScheduleDialog::on_timeout()
{
    // The timer goes on whatever a tick met.
    return Guard(*m_MessageBox, "прочитать часы контроллера", true, [this] {
        _PollClockProbe();
        // The counter restarts at every full read; the ticks in between only move the shown times
        // on from the last read.
        if (++m_TickCount >= kTicksPerClockRead)
        {
            m_TickCount = 0;
            CheckClock();
        }
        else
        {
            UpdateClock(false);
        }
        return true;
    });
}

// When reads have failed, a tick that is due for a read starts a non-blocking probe instead of a
// blocking read.
void CScheduleDialog::CheckClock()
{
    // The timer runs from construction; there is nothing to read before Init.
    if (!m_Controller)
        return;
    if (m_ClockFailing)
    {
        _StartClockProbe();
        return;
    }
    try
    {
        bvt_rtc_params params{};
        bvt::BVTCheck(bvt_controller_read_rtc_params(m_Controller, &params));
        _ClockRead(params);
    }
    catch (const std::exception& e)
    {
        // A controller that does not answer would hold the whole program for
        // a time-out at every read: the dialog stops reading, says so once,
        // and only asks without waiting until the controller answers again
        // (or the user acts).
        m_ClockFailing = true;
        ShowFailure(*m_MessageBox, "прочитать часы контроллера", std::current_exception());
        std::cerr << e.what() << '\n';
    }
}

// Stores the controller's clock difference and forces a redraw so both entries show the new value
// at once.
void CScheduleDialog::_ClockRead(const bvt_rtc_params& params)
{
    m_Clock.SetRead(params.clock_difference);
    UpdateClock(true);
}

// A failure to start the probe is thrown to on_timeout's Guard.
void CScheduleDialog::_StartClockProbe()
{
    // One at a time: a silent controller takes a whole time-out to fail it.
    if (m_ClockProbe)
        return;
    bvt_handle command = nullptr;
    bvt::BVTCheck(bvt_controller_begin_read_rtc_params(m_Controller, &command));
    m_ClockProbe = bvt::CAsyncCommand(command);
}

void CScheduleDialog::_PollClockProbe()
{
    if (!m_ClockProbe)
        return;
    bvt_status status = BVT_E_PENDING;
    bvt::BVTCheck(bvt_command_get_status(m_ClockProbe, &status));
    if (status == BVT_E_PENDING)
        return;
    // Moving the command out empties m_ClockProbe, so the next due read can start a new probe. A
    // failed answer leaves m_ClockFailing set, so another probe follows.
    const bvt::CAsyncCommand probe(std::move(m_ClockProbe));
    if (status != BVT_OK)
        return;
    bvt_rtc_params params{};
    // The result is taken from the local probe, which is released when this function returns.
    bvt::BVTCheck(bvt_controller_end_read_rtc_params(probe, &params));
    // It answers again: read as before.
    m_ClockFailing = false;
    _ClockRead(params);
}

// Only the parts CClockDisplay reports as changed are touched; a highlight change adds or removes
// the "filled" class, which turns the controller time red and bold.
void CScheduleDialog::UpdateClock(bool force)
{
    const CClockDisplay::SChanges changes = m_Clock.Update(std::time(nullptr), force);
    if (changes.controllerText)
        m_CtrTimeEntry.set_text(*changes.controllerText);
    if (changes.pcText)
        m_PcTimeEntry.set_text(*changes.pcText);
    if (changes.highlight)
    {
        if (*changes.highlight)
            m_CtrTimeEntry.add_css_class("filled");
        else
            m_CtrTimeEntry.remove_css_class("filled");
    }
}

// The error is logged and then rethrown so that Guard shows it; the clock state changes only after
// the sync succeeds.
void CScheduleDialog::on_button_sync()
{
    Guard(*m_MessageBox, "синхронизировать часы", [this] {
        try
        {
            bvt::BVTCheck(bvt_controller_sync_clock(m_Controller));
        }
        catch (const std::exception& e)
        {
            std::cerr << e.what() << '\n';
            throw;
        }
        // The user's action: the clock is read again as before.
        m_ClockFailing = false;
        m_Clock.SetSynced();
        UpdateClock(false);
    });
}

// Read, change one field, write back, so the other options keep the values the controller holds.
void CScheduleDialog::on_button_auto_sync()
{
    Guard(*m_MessageBox, "переключить автосинхронизацию часов", [this] {
        try
        {
            const bool on = m_AutoSyncCheck.get_active();
            bvt_controller_options options{};
            bvt::BVTCheck(bvt_controller_get_options(m_Controller, &options));
            options.auto_sync_clock = on ? 1 : 0;
            bvt::BVTCheck(bvt_controller_set_options(m_Controller, &options));
        }
        catch (const std::exception& e)
        {
            std::cerr << e.what() << '\n';
            throw;
        }
        m_ClockFailing = false;
    });
}

void CScheduleDialog::UpdateInTzRow(std::size_t index)
{
    m_InTzRows[index].m_Label.set_text(TimeZoneRowText(index, m_InTimeZones[index]));
}

void CScheduleDialog::UpdateOutTzRow(std::size_t index)
{
    m_OutTzRows[index].m_Label.set_text(TimeZoneRowText(index, m_OutTimeZones[index]));
}

void CScheduleDialog::UpdateModeTzRow(std::size_t index)
{
    m_ModeTzRows[index].m_Label.set_text(ModeTimeZoneRowText(index, m_ModeTimeZones[index]));
}

// The row's index is used directly as the zone index; a null row or one outside the list is
// ignored.
void CScheduleDialog::on_in_tz_row_activated(Gtk::ListBoxRow* row)
{
    Guard(*m_MessageBox, nullptr, [&] {
        if (row && row->get_index() >= 0)
            DoChangeTz(false, static_cast<std::size_t>(row->get_index()));
    });
}

void CScheduleDialog::on_out_tz_row_activated(Gtk::ListBoxRow* row)
{
    Guard(*m_MessageBox, nullptr, [&] {
        if (row && row->get_index() >= 0)
            DoChangeTz(true, static_cast<std::size_t>(row->get_index()));
    });
}

void CScheduleDialog::on_mode_tz_row_activated(Gtk::ListBoxRow* row)
{
    Guard(*m_MessageBox, nullptr, [&] {
        if (row && row->get_index() >= 0)
            DoChangeModeTz(static_cast<std::size_t>(row->get_index()));
    });
}

// Indices outside the array are ignored. The previous editor's hide connection is cut before
// Prepare is given m_TzDialog and this dialog's hide handler, so only one editor at a time can
// call back.
void CScheduleDialog::DoChangeTz(bool exitBank, std::size_t index)
{
    const auto& zones = exitBank ? m_OutTimeZones : m_InTimeZones;
    if (index >= zones.size())
        return;
    m_TzDialogHide.disconnect();
    m_TzDialogHide =
        CTimeZoneDialog::Prepare(m_TzDialog, *this, sigc::mem_fun(*this, &CScheduleDialog::on_tz_dialog_hide));
    // The editor gets a copy of the zone and where it came from; _WriteTz reads that place back
    // from m_IsModeTz, m_IsOut and m_TzIdx.
    m_TzDialog->m_Tz = zones[index];
    m_TzDialog->SetTzIdx(false, exitBank, static_cast<std::uint32_t>(index));
    m_TzDialog->set_visible(true);
}

void CScheduleDialog::DoChangeModeTz(std::size_t index)
{
    if (index >= m_ModeTimeZones.size())
        return;
    m_TzDialogHide.disconnect();
    m_TzDialogHide =
        CTimeZoneDialog::Prepare(m_TzDialog, *this, sigc::mem_fun(*this, &CScheduleDialog::on_tz_dialog_hide));
    m_TzDialog->m_ModeTz = m_ModeTimeZones[index];
    m_TzDialog->SetTzIdx(true, false, static_cast<std::uint32_t>(index));
    m_TzDialog->set_visible(true);
}

// The local shared_ptr keeps the editor alive for the write after ReleaseAtIdle lets go of
// m_TzDialog; if the editor was cancelled, nothing is written.
void CScheduleDialog::on_tz_dialog_hide()
{
    Guard(*m_MessageBox, "записать временную зону", [this] {
        // The editor is emitting its hide signal: it goes at idle, and the
        // next activation makes a new one.
        std::shared_ptr<CTimeZoneDialog> editor = m_TzDialog;
        ReleaseAtIdle(m_TzDialog, {&m_TzDialogHide});
        if (!editor || !editor->m_IsOk)
            return;
        try
        {
            _WriteTz(*editor);
        }
        catch (const std::exception& e)
        {
            std::cerr << e.what() << '\n';
            throw;
        }
        m_ClockFailing = false;
    });
}

// The controller is written first; BVTCheck throws on failure, so the cached zone and its row
// change only after a successful write. An index outside the array writes nothing.
void CScheduleDialog::_WriteTz(const CTimeZoneDialog& editor)
{
    const std::size_t index = editor.m_TzIdx;
    if (editor.m_IsModeTz)
    {
        if (index >= m_ModeTimeZones.size())
            return;
        bvt::BVTCheck(bvt_controller_write_mode_time_zones(m_Controller, index, &editor.m_ModeTz, 1));
        m_ModeTimeZones[index] = editor.m_ModeTz;
        UpdateModeTzRow(index);
        return;
    }
    auto& zones = editor.m_IsOut ? m_OutTimeZones : m_InTimeZones;
    if (index >= zones.size())
        return;
    bvt::BVTCheck(
        bvt_controller_write_time_zones(m_Controller, editor.m_IsOut ? 1 : 0, index, &editor.m_Tz, 1, nullptr));
    zones[index] = editor.m_Tz;
    if (editor.m_IsOut)
        UpdateOutTzRow(index);
    else
        UpdateInTzRow(index);
}

void CScheduleDialog::ShowMessage(const std::string& text, Gtk::MessageType type)
{
    m_MessageBox->Show(text, type);
}
