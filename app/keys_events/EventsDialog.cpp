#include "EventsDialog.h"

#include "ControllerCaps.h"
#include "DeferredRelease.h"
#include "EventColumns.h"
#include "HandlerGuard.h"
#include "KeyRows.h"
#include "ProgressDialog.h"

#include <gtkmm/stylecontext.h>

#include <ctime>
#include <iostream>
#include <optional>
#include <vector>

namespace {

// What the command under m_Progress reads.
constexpr std::uint32_t kReadNothing = 0;
constexpr std::uint32_t kReadEvents = 1;
constexpr std::uint32_t kReadKeys = 2;

const char kBadPointers[] = "Некорректные указатели событий в контроллере";
const char kNoEventRing[] = "Контроллер не хранит событий: память событий у него нулевого размера.";

const char kPointerStyles[] =
    ".read_idx {  color: green;   font-weight: bold;}.write_idx {  color: red;  font-weight: bold;}";

// What a key cell that a read did not deliver shows: no number.
bvt_key NoKey()
{
    bvt_key key{};
    key.erased = 1;
    return key;
}

} // namespace

// ---------------------------------------------------------------- rows

CEventsDialog::CModelColumns::CModelColumns(const SDecodedEvent& event)
    : Glib::ObjectBase(typeid(CModelColumns)), CEventRow(event), m_NumberKnown(event.numberKnown)
{
}

Glib::RefPtr<CEventsDialog::CModelColumns> CEventsDialog::CModelColumns::create(const SDecodedEvent& event)
{
    return Glib::make_refptr_for_instance<CModelColumns>(new CModelColumns(event));
}

void CEventsDialog::CModelColumns::SetKey(const bvt_key& key)
{
    m_Number.set_value(NumberOfKeyRecord(key));
    m_NumberKnown = true;
}

// ---------------------------------------------------------------- window

CEventsDialog::CEventsDialog()
{
    set_title("События контроллера");
    // Wide enough for every column of a passage or mode row, the details
    // included.
    set_default_size(1100, 300);
    set_destroy_with_parent(true);
    m_Box.set_margin(5);
    set_child(m_Box);

    m_ListStore = Gio::ListStore<CModelColumns>::create();
    m_Selection = Gtk::SingleSelection::create(m_ListStore);
    m_Selection->set_autoselect(false);
    m_Selection->set_can_unselect(true);
    m_ColumnView.set_model(m_Selection);
    m_ColumnView.add_css_class("data-table");
    AppendEventColumns(m_ColumnView, {&m_EmMarineFormat, &m_WriteIdx, &m_ReadIdx, true, &m_MessageBox});
    m_ScrolledWindow.set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::AUTOMATIC);
    m_ScrolledWindow.set_expand(true);
    m_ScrolledWindow.set_child(m_ColumnView);
    m_Box.append(m_ScrolledWindow);

    m_ButtonBox.set_margin(5);
    for (Gtk::Button* b : {&m_ButtonReadAll, &m_ButtonReadNew, &m_ButtonReadIdx, &m_ButtonWriteIdx})
        m_ButtonBox.append(*b);
    m_Box.append(m_ButtonBox);

    m_ButtonReadAll.signal_clicked().connect(sigc::mem_fun(*this, &CEventsDialog::on_button_read_all));
    m_ButtonReadNew.signal_clicked().connect(sigc::mem_fun(*this, &CEventsDialog::on_button_read_new));
    m_ButtonReadIdx.signal_clicked().connect(sigc::mem_fun(*this, &CEventsDialog::on_button_read_idx));
    m_ButtonWriteIdx.signal_clicked().connect(sigc::mem_fun(*this, &CEventsDialog::on_button_write_idx));
    m_Dispatcher.connect(sigc::mem_fun(*this, &CEventsDialog::on_bvt));
    m_Progress.SetProgress(sigc::mem_fun(*this, &CEventsDialog::on_progress_dialog_progress));
    m_Progress.SetCancelWhat("отменить чтение");

    m_CssProvider = Gtk::CssProvider::create();
    Gtk::StyleContext::add_provider_for_display(get_display(), m_CssProvider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    m_CssProvider->load_from_data(kPointerStyles);
}

CEventsDialog::~CEventsDialog()
{
    // The library stops calling this window before anything of it goes; the
    // relay covers a callback already on its way.
    if (m_Controller) {
        bvt_controller_set_message_callback(m_Controller, nullptr, nullptr);
        // Closed without a check: nothing may be thrown from here.
        bvt::CController closing(m_Controller.Detach());
    }
    Gtk::StyleContext::remove_provider_for_display(get_display(), m_CssProvider);
}

void CEventsDialog::Init(const bvt::CController& controller)
{
    // A read started on an earlier handle (an Init that failed) would end
    // in that handle's queue, which nothing drains any more.
    _DropCommand();
    void* clone = nullptr;
    bvt::BVTCheck(bvt_clone_handle(controller, &clone));
    m_Controller = bvt::CController(clone);
    m_MessageBox.SetSubject(ControllerSubjectOf(m_Controller));

    bvt_controller_info info{};
    bvt::BVTCheck(bvt_controller_get_info(m_Controller, &info));
    m_EmMarineFormat = ctrcap::Has(info.flags, ctrcap::kEmMarine);
    m_FourByteCells = ctrcap::Has(info.flags, ctrcap::kShortCells);
    m_EventCapacity = info.bank_size / 8;
    m_KeyCapacity = ::KeyCapacity(info.bank_size, info.flags);

    bvt::BVTCheck(bvt_controller_enable_message_queue(m_Controller, 1));
    bvt::BVTCheck(bvt_controller_set_message_callback(m_Controller, &CEventsDialog::on_bvt_message, m_Relay.User()));
    UpdateCtrlState();
}

void CEventsDialog::on_hide()
{
    Gtk::Window::on_hide();
    try {
        _DropCommand();
        m_Controller.Close();
    } catch (const std::exception& e) {
        // The window is going; the library keeps what it could not close.
        std::cerr << e.what() << '\n';
    }
}

void CEventsDialog::ShowMessage(const std::string& text, Gtk::MessageType type)
{
    m_MessageBox.Show(text, type);
}

void CEventsDialog::UpdateCtrlState()
{
    const bool wholeRing = m_ListStore->get_n_items() == m_EventCapacity;
    m_ButtonReadIdx.set_sensitive(wholeRing);
    m_ButtonWriteIdx.set_sensitive(wholeRing);
}

// ---------------------------------------------------------------- buttons

void CEventsDialog::_ReadPointers()
{
    bvt_rtc_params rtc{};
    bvt::BVTCheck(bvt_controller_read_rtc_params(m_Controller, &rtc));
    // A pointer outside the ring names no event: it marks no row and starts
    // no read.
    m_WriteIdx = RingIndexOrNone(rtc.event_write_index, m_EventCapacity);
    m_ReadIdx = RingIndexOrNone(rtc.event_read_index, m_EventCapacity);
}

void CEventsDialog::on_button_read_all()
{
    Guard(m_MessageBox, "прочитать события", [this] {
        // A controller that keeps no events has no ring to read, whatever
        // its pointers say.
        if (m_EventCapacity == 0) {
            ShowMessage(kNoEventRing, Gtk::MessageType::INFO);
            return;
        }
        _ReadPointers();
        StartReadEvents(0, m_EventCapacity);
    });
}

void CEventsDialog::on_button_read_new()
{
    Guard(m_MessageBox, "прочитать новые события", [this] {
        if (m_EventCapacity == 0) {
            ShowMessage(kNoEventRing, Gtk::MessageType::INFO);
            return;
        }
        _ReadPointers();
        const std::optional<SEventSpan> span = NewEventsSpan(m_ReadIdx, m_WriteIdx, m_EventCapacity);
        if (!span) {
            ShowMessage(kBadPointers, Gtk::MessageType::ERROR);
            return;
        }
        m_ListStore->remove_all();
        if (span->count == 0) {
            m_ReadCount = 0;
            return;
        }
        StartReadEvents(span->first, span->count);
    });
}

void CEventsDialog::on_button_read_idx()
{
    Guard(m_MessageBox, nullptr, [this] { _SelectRow(m_ReadIdx); });
}

void CEventsDialog::on_button_write_idx()
{
    Guard(m_MessageBox, nullptr, [this] { _SelectRow(m_WriteIdx); });
}

void CEventsDialog::_SelectRow(std::int64_t index)
{
    const guint rows = m_ListStore->get_n_items();
    if (rows != m_EventCapacity || index < 0 || static_cast<std::uint64_t>(index) >= rows)
        return;
    m_Selection->set_selected(static_cast<guint>(index));
}

// ---------------------------------------------------------------- reads

void CEventsDialog::_DropCommand()
{
    m_ReadKind = kReadNothing;
    m_Progress.GiveUp(true);
}

void CEventsDialog::StartReadEvents(std::uint64_t first, std::uint64_t count)
{
    _DropCommand();
    m_ReadKind = kReadEvents;
    m_ReadStart = first;
    m_ReadCount = count;
    void* command = nullptr;
    bvt::BVTCheck(bvt_controller_begin_read_events(m_Controller, first, count, &command));
    m_Progress.Start(bvt::CAsyncCommand(command), "Чтение событий...");
}

void CEventsDialog::StartReadKeys()
{
    _DropCommand();
    for (guint i = 0; i < m_ListStore->get_n_items(); ++i) {
        const auto row = m_ListStore->get_item(i);
        if (row->m_Format != BVT_EVENT_FORMAT_PASSAGE || row->m_NumberKnown)
            continue;
        m_KeyBank = row->m_KeyBank;
        m_ReadStart = static_cast<std::uint64_t>(row->m_KeyPos);
        m_ReadCount = KeyWindowCount(m_ReadStart, m_KeyCapacity, m_FourByteCells);
        m_ReadKind = kReadKeys;
        void* command = nullptr;
        bvt::BVTCheck(bvt_controller_begin_read_keys(m_Controller, m_KeyBank, m_ReadStart, m_ReadCount, &command));
        m_Progress.Start(bvt::CAsyncCommand(command), "Чтение ключей для событий...");
        return;
    }
}

void CEventsDialog::SetEvents(std::uint64_t first, const std::uint64_t* events, std::size_t count)
{
    if (_FillRows(first, events, count))
        StartReadKeys();
    UpdateCtrlState();
}

bool CEventsDialog::_FillRows(std::uint64_t first, const std::uint64_t* events, std::size_t count)
{
    const std::time_t now = std::time(nullptr);
    std::vector<Glib::RefPtr<CModelColumns>> rows;
    rows.reserve(events ? count : 0);
    bool needKeys = false;
    std::uint64_t index = first;
    try {
        for (std::size_t i = 0; events && i < count; ++i) {
            const SDecodedEvent event = DecodeEvent(m_Controller, index, events[i], now, m_KeyCapacity);
            needKeys |= NeedsKeyRead(event);
            rows.push_back(CModelColumns::create(event));
            index = NextRingIndex(index, m_EventCapacity);
        }
    } catch (...) {
        // The rows made before the failure are shown.
        m_ListStore->splice(0, m_ListStore->get_n_items(), rows);
        throw;
    }
    m_ListStore->splice(0, m_ListStore->get_n_items(), rows);
    return needKeys;
}

void CEventsDialog::on_bvt_message(bvt_controller_msg, const void*, void* user)
{
    CDispatchRelay::Notify(user);
}

void CEventsDialog::on_bvt()
{
    // A failure ends this run; the messages left are taken at the next
    // emission.
    Guard(m_MessageBox, nullptr, [this] {
        bvt::DrainMessages(m_Controller, [this](bvt_controller_msg msg, const void* data) {
            if (msg == BVT_CTR_MSG_COMMAND_FINISHED)
                on_bvt_command_finish(const_cast<void*>(data));
        });
    });
}

void CEventsDialog::on_bvt_command_finish(void* command)
{
    // A command given up by a new read, a cancel or the progress window's
    // closing.
    if (!m_Progress.Is(command))
        return;
    // Closed when this step ends; what it read stays valid until then.
    const bvt::CAsyncCommand finished = m_Progress.Take();
    Guard(m_MessageBox, m_ReadKind == kReadKeys ? "прочитать ключи событий" : "прочитать события", [&] {
        try {
            if (m_ReadKind == kReadEvents)
                _EventsRead(finished);
            else if (m_ReadKind == kReadKeys)
                _KeysRead(finished);
        } catch (...) {
            if (!m_Progress.Running()) {
                m_ReadKind = kReadNothing;
                m_Progress.Close();
            }
            throw;
        }
    });
}

void CEventsDialog::_EventsRead(const bvt::CAsyncCommand& command)
{
    m_ReadKind = kReadNothing;
    m_Progress.Close();
    bvt_status status = BVT_OK;
    bvt::BVTCheck(bvt_command_get_status(command, &status));
    bvt::BVTCheck(status);
    const std::uint64_t* events = nullptr;
    std::size_t count = 0;
    bvt::BVTCheck(bvt_controller_end_read_events(command, &events, &count));
    const bool newEvents = m_ReadCount != m_EventCapacity && count > 0;
    // The rows are marked by where the read pointer is going: past them.
    const std::int64_t readIdx = m_ReadIdx;
    const auto next = static_cast<std::int64_t>(m_EventCapacity ? (m_ReadStart + count) % m_EventCapacity : 0);
    if (newEvents)
        m_ReadIdx = next;
    // Rows first, the read pointer after: no event is marked read that the
    // list does not show (a decoding failure throws before the write).
    bool needKeys = false;
    try {
        needKeys = _FillRows(m_ReadStart, events, count);
    } catch (...) {
        m_ReadIdx = readIdx;
        throw;
    }
    std::exception_ptr writeFailure;
    if (newEvents) {
        try {
            bvt::BVTCheck(bvt_controller_write_event_read_idx(m_Controller, static_cast<std::size_t>(next)));
        } catch (...) {
            m_ReadIdx = readIdx;
            writeFailure = std::current_exception();
        }
    }
    if (needKeys)
        StartReadKeys();
    UpdateCtrlState();
    if (writeFailure)
        ShowFailure(m_MessageBox, "передвинуть указатель чтения событий", writeFailure);
}

void CEventsDialog::_KeysRead(const bvt::CAsyncCommand& command)
{
    bvt_status status = BVT_OK;
    bvt::BVTCheck(bvt_command_get_status(command, &status));
    // A failure ends the reading (the caller lets the progress window go).
    bvt::BVTCheck(status);
    const bvt_key* keys = nullptr;
    std::size_t count = 0;
    bvt::BVTCheck(bvt_controller_end_read_keys(command, &keys, &count));

    std::optional<std::pair<std::uint8_t, std::uint64_t>> next;
    for (guint i = 0; i < m_ListStore->get_n_items(); ++i) {
        const auto row = m_ListStore->get_item(i);
        if (row->m_Format != BVT_EVENT_FORMAT_PASSAGE || row->m_NumberKnown)
            continue;
        const auto position = static_cast<std::uint64_t>(row->m_KeyPos);
        if (row->m_KeyBank == m_KeyBank && position >= m_ReadStart && position < m_ReadStart + m_ReadCount) {
            // A cell the read did not deliver shows no key rather than being
            // asked for again and again.
            const std::uint64_t at = position - m_ReadStart;
            row->SetKey(keys && at < count ? keys[at] : NoKey());
        } else if (!next) {
            next.emplace(row->m_KeyBank, position);
        }
    }
    if (!next) {
        m_ReadKind = kReadNothing;
        m_Progress.Close();
        return;
    }
    m_KeyBank = next->first;
    m_ReadStart = next->second;
    m_ReadCount = KeyWindowCount(m_ReadStart, m_KeyCapacity, m_FourByteCells);
    void* started = nullptr;
    bvt::BVTCheck(bvt_controller_begin_read_keys(m_Controller, m_KeyBank, m_ReadStart, m_ReadCount, &started));
    m_Progress.Next(bvt::CAsyncCommand(started));
}

// ---------------------------------------------------------------- progress window

void CEventsDialog::on_progress_dialog_progress(bvt_handle command, unsigned long& current, unsigned long& total)
{
    current = 0;
    total = 0;
    if (m_ReadKind == kReadEvents && command) {
        std::size_t done = 0;
        std::size_t asked = 0;
        // Nothing to show when it fails this time: the bar pulses.
        if (bvt_command_get_progress(command, &done, &asked) == BVT_OK) {
            current = done;
            total = asked;
        }
    }
}
