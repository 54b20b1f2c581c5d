#include "MonitorDialog.h"

#include "BvtTexts.h"
#include "ColumnLayout.h"
#include "ControllerCaps.h"
#include "EventColumns.h"
#include "HandlerGuard.h"
#include "KeyRows.h"
#include "WindowSize.h"

#include <glibmm/main.h>

#include <algorithm>
#include <ctime>
#include <vector>

// ---------------------------------------------------------------- rows

CMonitorDialog::CModelColumns::CModelColumns(const SDecodedEvent& event)
    : Glib::ObjectBase(typeid(CModelColumns)), CEventRow(event), m_NumberKnown(!NeedsKeyRead(event))
{}

Glib::RefPtr<CMonitorDialog::CModelColumns> CMonitorDialog::CModelColumns::create(const SDecodedEvent& event)
{
    return Glib::make_refptr_for_instance<CModelColumns>(new CModelColumns(event));
}

void CMonitorDialog::CModelColumns::SetKey(const bvt_key& key)
{
    m_Number.set_value(NumberOfKeyRecord(key));
    m_NumberKnown = true;
}

// ---------------------------------------------------------------- window

CMonitorDialog::CMonitorDialog()
{
    set_title("Монитор событий");
    set_destroy_with_parent(true);
    m_Box.set_margin(5);
    set_child(m_Box);
    m_LinkLabel.set_name("link");
    m_LinkLabel.set_halign(Gtk::Align::START);
    m_LinkLabel.set_margin(5);
    m_LinkLabel.set_visible(false);
    m_Box.append(m_LinkLabel);

    m_ListStore = Gio::ListStore<CModelColumns>::create();
    m_Selection = Gtk::SingleSelection::create(m_ListStore);
    m_Selection->set_autoselect(false);
    m_Selection->set_can_unselect(true);
    m_ColumnView.set_model(m_Selection);
    m_ColumnView.add_css_class("data-table");
    AppendEventColumns(m_ColumnView, {&m_EmMarineFormat, nullptr, nullptr, false, m_MessageBox.get()});
    // Every column whole where the screen has room: 800 wide cut the last
    // columns.
    SetDefaultSizeOnScreen(*this, std::max(800, FixedColumnsWidth(m_ColumnView) + kAroundList), 480);
    m_ScrolledWindow.set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::AUTOMATIC);
    m_ScrolledWindow.set_expand(true);
    m_ScrolledWindow.set_child(m_ColumnView);
    m_Box.append(m_ScrolledWindow);

    m_ButtonBox.set_margin(5);
    m_ButtonBox.append(m_ButtonClear);
    m_ButtonBox.append(m_ButtonOpenIn);
    m_ButtonBox.append(m_ButtonOpenOut);
    // The last key stands at the right-hand edge.
    m_LastKeyCaption.set_hexpand(true);
    m_LastKeyCaption.set_halign(Gtk::Align::END);
    m_ButtonBox.append(m_LastKeyCaption);
    m_LastKeyLabel.set_selectable(true);
    m_ButtonBox.append(m_LastKeyLabel);
    m_Box.append(m_ButtonBox);

    m_ButtonClear.signal_clicked().connect(sigc::mem_fun(*this, &CMonitorDialog::on_button_clear));
    m_ButtonOpenIn.signal_clicked().connect(sigc::mem_fun(*this, &CMonitorDialog::on_button_open_in));
    m_ButtonOpenOut.signal_clicked().connect(sigc::mem_fun(*this, &CMonitorDialog::on_button_open_out));
    m_Notices.Connect(*m_MessageBox, sigc::mem_fun(*this, &CMonitorDialog::_OnMessage));
    m_DestroyConnection = signal_destroy().connect(sigc::mem_fun(*this, &CMonitorDialog::on_destroy));
}

CMonitorDialog::~CMonitorDialog()
{
    // The toolkit emits "destroy" again from the base class's destructor,
    // when the members are gone.
    m_DestroyConnection.disconnect();
    m_RetryTimer.disconnect();
    on_destroy();
}

void CMonitorDialog::on_destroy()
{
    // No message reaches the window any more; the relay covers a callback
    // already on its way. Closed without a check: nothing may be thrown here.
    if (m_Controller)
    {
        m_Notices.Stop();
        bvt::CController closing(m_Controller.Detach());
    }
}

void CMonitorDialog::Init(const bvt::CController& controller)
{
    {
        // A read started through an earlier handle ends in that handle's
        // queue, which nothing drains any more: holding it would stop the
        // monitor for good.
        const bvt::CAsyncCommand stale(std::move(m_Command));
    }
    m_ListStore->remove_all();
    m_KeyWaits.Clear();
    std::fill(std::begin(m_Failing), std::end(m_Failing), false);
    _ShowLink(true);
    m_RetryTimer.disconnect();
    m_Following = false;
    m_NextIdx = -1;
    m_WriteIdx = -1;

    void* clone = nullptr;
    bvt::BVTCheck(bvt_clone_handle(controller, &clone));
    m_Controller = bvt::CController(clone);
    m_MessageBox->SetSubject(ControllerSubjectOf(m_Controller));

    bvt_controller_info info{};
    bvt::BVTCheck(bvt_controller_get_info(m_Controller, &info));
    m_EmMarineFormat = ctrcap::Has(info.flags, BVT_CTR_FLAG_EM_MARINE);
    m_EventCapacity = info.bank_size / 8;
    m_KeyCapacity = ::KeyCapacity(info.bank_size, info.flags);
    m_KeyWaits =
        CMonitorKeyWaits<Glib::RefPtr<CModelColumns>>(m_KeyCapacity, ctrcap::Has(info.flags, BVT_CTR_FLAG_SHORT_KEYS));

    m_Notices.Listen();
    // A failure to begin it is thrown, like those before.
    _BeginStart();
}

void CMonitorDialog::SetConverterLink(bool up)
{
    if (up && !m_LinkDown)
        return;
    _ShowLink(up);
    if (!up)
        return;
    // The events recorded while the link was down, and what follows.
    std::fill(std::begin(m_Failing), std::end(m_Failing), false);
    if (!m_Command)
        on_bvt_rtc_changed();
}

void CMonitorDialog::_ShowLink(bool up)
{
    m_LinkDown = !up;
    m_LinkLabel.set_visible(!up);
    m_ButtonOpenIn.set_sensitive(up);
    m_ButtonOpenOut.set_sensitive(up);
}

void CMonitorDialog::_ShowLastKey(const bvt_rtc_params& rtc)
{
    m_LastKeyLabel.set_text(bvt::KeyNumberToStr(rtc.last_key, 0, m_EmMarineFormat));
}

void CMonitorDialog::_FollowFailed(EKind kind, const std::exception_ptr& failure)
{
    // A quiet controller sends no clock notice that would start the read
    // again: the window's own timer does, until a read succeeds.
    if (!m_RetryTimer.connected())
        m_RetryTimer =
            Glib::signal_timeout().connect(sigc::mem_fun(*this, &CMonitorDialog::on_retry_timeout), kRetryMs);
    if (m_Failing[kind])
        return;
    m_Failing[kind] = true;
    static constexpr const char* kWhat[kKinds] = {"прочитать часы контроллера", "прочитать новые события",
                                                  "прочитать ключи событий"};
    ShowFailure(*m_MessageBox, kWhat[kind], failure);
}

bool CMonitorDialog::_AtTop()
{
    const Glib::RefPtr<Gtk::Adjustment> scroll = m_ScrolledWindow.get_vadjustment();
    return !scroll || scroll->get_value() <= scroll->get_lower() + 0.5;
}

bool CMonitorDialog::on_retry_timeout()
{
    // One shot: a failing retry sets the timer again.
    Guard(*m_MessageBox, nullptr, [this] {
        if (!m_Command)
            on_bvt_rtc_changed();
    });
    return false;
}

// ---------------------------------------------------------------- notices

void CMonitorDialog::_OnMessage(bvt_controller_msg msg, const void* data)
{
    if (msg == BVT_CTR_MSG_COMMAND_FINISHED)
        on_bvt_command_finish(const_cast<void*>(data));
    else if (msg == BVT_CTR_MSG_RTC_CHANGED)
        on_bvt_rtc_changed();
}

void CMonitorDialog::on_bvt_rtc_changed()
{
    if (m_LinkDown)
        return;
    try
    {
        bvt_rtc_params rtc{};
        bvt::BVTCheck(bvt_controller_get_rtc_params(m_Controller, &rtc));
        // An index outside the ring (or -1) names no event: nothing is read
        // until a notice brings a valid one.
        m_WriteIdx = RingIndexOrNone(rtc.event_write_index, m_EventCapacity);
        // The label shows what the controller said once the monitor follows
        // (its start's read or a later check), not a record from before.
        if (m_Following)
            _ShowLastKey(rtc);
    }
    catch (...)
    {
        _FollowFailed(kEvents, std::current_exception());
        return;
    }
    // While a command runs, its end picks the new index up.
    _Next();
}

void CMonitorDialog::_Next()
{
    if (m_Command || m_LinkDown)
        return;
    EKind kind = kStart;
    try
    {
        // Rows first, then their keys: the events are what the monitor is
        // for.
        if (!m_Following)
            return _BeginStart();
        kind = kEvents;
        if (StartReadEvents())
            return;
        kind = kKeys;
        StartReadKeys();
    }
    catch (...)
    {
        _FollowFailed(kind, std::current_exception());
    }
}

void CMonitorDialog::_BeginStart()
{
    void* command = nullptr;
    bvt::BVTCheck(bvt_controller_begin_read_rtc_params(m_Controller, &command));
    _Hold(command, kStart);
}

void CMonitorDialog::_Hold(void* command, EKind kind)
{
    m_Command = bvt::CAsyncCommand(command);
    m_CommandKind = kind;
}

bool CMonitorDialog::StartReadEvents()
{
    SEventSpan span = MonitorSpan(m_NextIdx, m_WriteIdx, m_EventCapacity);
    if (span.count == 0)
        return false;
    // A long burst comes in several reads, its rows shown as each ends.
    span.count = std::min(span.count, kEventsPerRead);
    void* command = nullptr;
    bvt::BVTCheck(bvt_controller_begin_read_events(m_Controller, span.first, span.count, &command));
    _Hold(command, kEvents);
    return true;
}

void CMonitorDialog::StartReadKeys()
{
    const std::optional<SKeyRun> run = m_KeyWaits.NextRun();
    if (!run)
        return;
    void* command = nullptr;
    bvt::BVTCheck(bvt_controller_begin_read_keys(m_Controller, run->bank, run->first, run->count, &command));
    _Hold(command, kKeys);
    m_KeyRun = *run;
}

void CMonitorDialog::on_bvt_command_finish(void* command)
{
    if (!m_Command || command != m_Command.Get())
        return;
    // Closed when this step ends; what it read stays valid until then.
    const bvt::CAsyncCommand finished(std::move(m_Command));
    const EKind kind = m_CommandKind;
    try
    {
        switch (kind)
        {
        case kStart: _StartRead(finished); break;
        case kEvents: _EventsRead(finished); break;
        case kKeys: _KeysRead(finished); break;
        case kKinds: break;
        }
        m_Failing[kind] = false;
        if (std::find(std::begin(m_Failing), std::end(m_Failing), true) == std::end(m_Failing))
            m_RetryTimer.disconnect();
    }
    catch (...)
    {
        // What it delivered is shown; the rest is asked for again after the
        // retry pause, not at once: a controller that keeps failing would
        // otherwise be asked again and again without one.
        _FollowFailed(kind, std::current_exception());
        return;
    }
    _Next();
}

void CMonitorDialog::_StartRead(const bvt::CAsyncCommand& finished)
{
    bvt::BVTCheckEnded(finished);
    bvt_rtc_params rtc{};
    bvt::BVTCheck(bvt_controller_end_read_rtc_params(finished, &rtc));
    // Only what the controller records from now on shows.
    m_WriteIdx = RingIndexOrNone(rtc.event_write_index, m_EventCapacity);
    m_NextIdx = m_WriteIdx;
    m_Following = true;
    _ShowLastKey(rtc);
    // A clock check the library made before this read may have told of an
    // index behind it, its notice still queued behind this read's end: taken
    // for a pass over the ring's end, it would bring back the whole ring as
    // new. The library's record holds such an index exactly when it lies
    // behind (a check after this read finds this index or one beyond it),
    // and then every clock notice queued is of that check or older.
    bvt_rtc_params cached{};
    bvt::BVTCheck(bvt_controller_get_rtc_params(m_Controller, &cached));
    const std::int64_t checked = RingIndexOrNone(cached.event_write_index, m_EventCapacity);
    if (checked >= 0 && checked < m_NextIdx)
    {
        bvt_bool found = 0;
        bvt::BVTCheck(bvt_controller_get_message(m_Controller, nullptr, nullptr, &found));
    }
}

void CMonitorDialog::_EventsRead(const bvt::CAsyncCommand& finished)
{
    bvt_status status = BVT_OK;
    bvt::BVTCheck(bvt_command_get_status(finished, &status));
    const std::uint64_t* events = nullptr;
    std::size_t count = 0;
    bvt::BVTCheck(bvt_controller_end_read_events(finished, &events, &count));
    AddEvents(events, count);
    bvt::BVTCheck(status);
}

void CMonitorDialog::_KeysRead(const bvt::CAsyncCommand& finished)
{
    bvt_status status = BVT_OK;
    bvt::BVTCheck(bvt_command_get_status(finished, &status));
    const bvt_key* keys = nullptr;
    std::size_t count = 0;
    bvt::BVTCheck(bvt_controller_end_read_keys(finished, &keys, &count));
    // The keys it delivered fill their rows; the cells it did not deliver
    // wait for the next read.
    m_KeyWaits.Take(m_KeyRun, keys, count,
                    [](Glib::RefPtr<CModelColumns>& row, const bvt_key& key) { row->SetKey(key); });
    bvt::BVTCheck(status);
}

void CMonitorDialog::AddEvents(const std::uint64_t* events, std::size_t count)
{
    const std::time_t now = std::time(nullptr);
    std::vector<Glib::RefPtr<CModelColumns>> rows;
    rows.reserve(events ? count : 0);
    // Newest on top, above every earlier row, in one splice. The list keeps
    // the rows in view where they are (rows come above them); one at its top
    // is taken back there, to the newest.
    auto show = [&] {
        if (rows.empty())
            return;
        const bool atTop = _AtTop();
        std::reverse(rows.begin(), rows.end());
        m_ListStore->splice(0, 0, rows);
        if (atTop)
            ScrollRowIntoView(m_ColumnView, 0);
    };
    try
    {
        for (std::size_t i = 0; events && i < count; ++i)
        {
            const auto index = static_cast<std::uint64_t>(m_NextIdx);
            const SDecodedEvent event = DecodeEvent(m_Controller, index, events[i], now, m_KeyCapacity);
            rows.push_back(CModelColumns::create(event));
            // Its key is read after the rows are shown.
            if (NeedsKeyRead(event))
                m_KeyWaits.Add(event.fields.m_KeyBank, static_cast<std::uint64_t>(event.fields.m_KeyPos), rows.back());
            m_NextIdx = static_cast<std::int64_t>(NextRingIndex(index, m_EventCapacity));
        }
    }
    catch (...)
    {
        // The rows made before the failure stay; the failed event and those
        // after it are read again from m_NextIdx.
        show();
        throw;
    }
    show();
}

// ---------------------------------------------------------------- buttons

void CMonitorDialog::on_button_clear()
{
    // The keys of the rows cleared are not read any more.
    Guard(*m_MessageBox, nullptr, [this] {
        m_ListStore->remove_all();
        m_KeyWaits.Clear();
    });
}

void CMonitorDialog::on_button_open_in()
{
    Guard(*m_MessageBox, "открыть дверь", [this] { bvt::BVTCheck(bvt_controller_open_door(m_Controller, 0)); });
}

void CMonitorDialog::on_button_open_out()
{
    Guard(*m_MessageBox, "открыть дверь на выход",
          [this] { bvt::BVTCheck(bvt_controller_open_door(m_Controller, 1)); });
}
