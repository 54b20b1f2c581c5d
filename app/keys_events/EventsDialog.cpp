#include "EventsDialog.h"

#include "ColumnLayout.h"
#include "ControllerCaps.h"
#include "DeferredRelease.h"
#include "EventColumns.h"
#include "HandlerGuard.h"
#include "KeyRows.h"
#include "ProgressDialog.h"
#include "WindowSize.h"

#include <gtkmm/stylecontext.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <optional>
#include <vector>

namespace {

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

}  // namespace

// ---------------------------------------------------------------- rows

CEventsDialog::CModelColumns::CModelColumns(const SDecodedEvent& event)
    : Glib::ObjectBase(typeid(CModelColumns)), CEventRow(event), m_NumberKnown(event.numberKnown)
{}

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
    set_destroy_with_parent(true);
    m_Box.set_margin(5);
    set_child(m_Box);

    m_ListStore = Gio::ListStore<CModelColumns>::create();
    m_Selection = Gtk::SingleSelection::create(m_ListStore);
    m_Selection->set_autoselect(false);
    m_Selection->set_can_unselect(true);
    m_ColumnView.set_model(m_Selection);
    m_ColumnView.add_css_class("data-table");
    AppendEventColumns(m_ColumnView,
                       {&m_EmMarineFormat, &m_Read.WriteIdx(), &m_Read.ReadIdx(), true, m_MessageBox.get()});
    // Every column whole and some 25 rows, where the screen has room: 900 by
    // 300 cut the last columns and showed 11 rows.
    SetDefaultSizeOnScreen(*this, std::max(900, FixedColumnsWidth(m_ColumnView) + kAroundList), 600);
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
    m_Notices.Connect(*m_MessageBox, sigc::mem_fun(*this, &CEventsDialog::_OnMessage));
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
    if (m_Controller)
    {
        m_Notices.Stop();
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
    m_MessageBox->SetSubject(ControllerSubjectOf(m_Controller));

    bvt_controller_info info{};
    bvt::BVTCheck(bvt_controller_get_info(m_Controller, &info));
    m_EmMarineFormat = ctrcap::Has(info.flags, BVT_CTR_FLAG_EM_MARINE);
    CEventRingRead::SRows rows;
    rows.fill = [this](std::uint64_t first, const std::uint64_t* events, std::size_t count) {
        return _FillRows(first, events, count);
    };
    rows.setKeys = [this](std::uint8_t bank, std::uint64_t start, std::uint64_t count, const bvt_key* keys,
                          std::size_t delivered) { _SetKeys(bank, start, count, keys, delivered); };
    rows.nextKeyCell = [this] { return _NextKeyCell(); };
    m_Read = CEventRingRead(m_Controller, info.bank_size / 8, ::KeyCapacity(info.bank_size, info.flags),
                            ctrcap::Has(info.flags, BVT_CTR_FLAG_SHORT_KEYS), std::move(rows));

    m_Notices.Listen();
    UpdateCtrlState();
}

void CEventsDialog::on_hide()
{
    Gtk::Window::on_hide();
    try
    {
        _DropCommand();
        m_Controller.Close();
    }
    catch (const std::exception& e)
    {
        // The window is going; the library keeps what it could not close.
        std::cerr << e.what() << '\n';
    }
}

void CEventsDialog::ShowMessage(const std::string& text, Gtk::MessageType type)
{
    m_MessageBox->Show(text, type);
}

void CEventsDialog::UpdateCtrlState()
{
    const bool wholeRing = m_ListStore->get_n_items() == m_Read.EventCapacity();
    m_ButtonReadIdx.set_sensitive(wholeRing);
    m_ButtonWriteIdx.set_sensitive(wholeRing);
}

// ---------------------------------------------------------------- buttons

void CEventsDialog::on_button_read_all()
{
    Guard(*m_MessageBox, "прочитать события", [this] { _StartRead(false); });
}

void CEventsDialog::on_button_read_new()
{
    Guard(*m_MessageBox, "прочитать новые события", [this] { _StartRead(true); });
}

void CEventsDialog::on_button_read_idx()
{
    Guard(*m_MessageBox, nullptr, [this] { _SelectRow(m_Read.ReadIdx()); });
}

void CEventsDialog::on_button_write_idx()
{
    Guard(*m_MessageBox, nullptr, [this] { _SelectRow(m_Read.WriteIdx()); });
}

void CEventsDialog::_SelectRow(std::int64_t index)
{
    const guint rows = m_ListStore->get_n_items();
    if (rows != m_Read.EventCapacity() || index < 0 || static_cast<std::uint64_t>(index) >= rows)
        return;
    m_Selection->set_selected(static_cast<guint>(index));
    // Selected far down a full ring, the row would change out of sight.
    ScrollRowIntoView(m_ColumnView, static_cast<guint>(index));
}

// ---------------------------------------------------------------- reads

void CEventsDialog::_DropCommand()
{
    m_Read.Stop();
    m_Progress.GiveUp(true);
}

void CEventsDialog::_StartRead(bool newOnly)
{
    // A controller that keeps no events has no ring to read, whatever its
    // pointers say.
    if (m_Read.EventCapacity() == 0)
    {
        ShowMessage(kNoEventRing, Gtk::MessageType::INFO);
        return;
    }
    _DropCommand();
    // The pointers first, under the progress window as the rest of the read:
    // it is up at once, whatever the line makes the library wait for.
    m_Progress.Start(m_Read.BeginPointers(newOnly), "Чтение событий...");
}

void CEventsDialog::_PointersRead(const bvt::CAsyncCommand& command)
{
    m_Read.PointersRead(command);
    if (!m_Read.NewOnly())
    {
        m_Progress.Next(m_Read.BeginEvents(0, m_Read.EventCapacity()));
        return;
    }
    const std::optional<SEventSpan> span = NewEventsSpan(m_Read.ReadIdx(), m_Read.WriteIdx(), m_Read.EventCapacity());
    if (!span)
    {
        m_Progress.Close();
        ShowMessage(kBadPointers, Gtk::MessageType::ERROR);
        return;
    }
    m_ListStore->remove_all();
    if (span->count == 0)
    {
        m_Progress.Close();
        return;
    }
    m_Progress.Next(m_Read.BeginEvents(span->first, span->count));
}

void CEventsDialog::StartReadKeys()
{
    _DropCommand();
    if (bvt::CAsyncCommand command = m_Read.BeginKeys())
        m_Progress.Start(std::move(command), "Чтение ключей для событий...");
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
    try
    {
        for (std::size_t i = 0; events && i < count; ++i)
        {
            const SDecodedEvent event = DecodeEvent(m_Controller, index, events[i], now, m_Read.KeyCapacity());
            needKeys |= NeedsKeyRead(event);
            rows.push_back(CModelColumns::create(event));
            index = NextRingIndex(index, m_Read.EventCapacity());
        }
    }
    catch (...)
    {
        // The rows made before the failure are shown.
        m_ListStore->splice(0, m_ListStore->get_n_items(), rows);
        throw;
    }
    m_ListStore->splice(0, m_ListStore->get_n_items(), rows);
    return needKeys;
}

void CEventsDialog::_OnMessage(bvt_controller_msg msg, const void* data)
{
    if (msg == BVT_CTR_MSG_COMMAND_FINISHED)
        on_bvt_command_finish(const_cast<void*>(data));
}

void CEventsDialog::on_bvt_command_finish(void* command)
{
    // A command given up by a new read, a cancel or the progress window's
    // closing.
    if (!m_Progress.Is(command))
        return;
    // Closed when this step ends; what it read stays valid until then.
    const bvt::CAsyncCommand finished = m_Progress.Take();
    const CEventRingRead::EKind kind = m_Read.Kind();
    const char* what = kind == CEventRingRead::EKind::Keys ? "прочитать ключи событий"
                       : m_Read.NewOnly()                  ? "прочитать новые события"
                                                           : "прочитать события";
    Guard(*m_MessageBox, what, [&] {
        try
        {
            switch (kind)
            {
            case CEventRingRead::EKind::Pointers: _PointersRead(finished); break;
            case CEventRingRead::EKind::Events: _EventsRead(finished); break;
            case CEventRingRead::EKind::MovePointer: _PointerMoved(finished); break;
            case CEventRingRead::EKind::Keys:
                // A failure ends the reading (the progress window goes below).
                m_Progress.NextOrClose(m_Read.KeysRead(finished));
                break;
            case CEventRingRead::EKind::Nothing: break;
            }
        }
        catch (...)
        {
            if (!m_Progress.Running())
            {
                m_Read.Stop();
                m_Progress.Close();
            }
            throw;
        }
    });
}

void CEventsDialog::_EventsRead(const bvt::CAsyncCommand& command)
{
    bool needKeys = false;
    bvt::CAsyncCommand move = m_Read.EventsRead(command, needKeys);
    UpdateCtrlState();
    // The read pointer moves under the same progress window; the keys are
    // read after it.
    if (!m_Progress.NextOrClose(std::move(move)) && needKeys)
        StartReadKeys();
}

void CEventsDialog::_PointerMoved(const bvt::CAsyncCommand& command)
{
    m_Progress.Close();
    std::exception_ptr moveFailure;
    try
    {
        m_Read.PointerMoved(command);
    }
    catch (...)
    {
        // The rows stay, and the keys of their passages are read all the same.
        moveFailure = std::current_exception();
    }
    UpdateCtrlState();
    StartReadKeys();
    if (moveFailure)
        ShowFailure(*m_MessageBox, "передвинуть указатель чтения событий", moveFailure);
}

void CEventsDialog::_SetKeys(std::uint8_t bank, std::uint64_t start, std::uint64_t count, const bvt_key* keys,
                             std::size_t delivered)
{
    for (guint i = 0; i < m_ListStore->get_n_items(); ++i)
    {
        const auto row = m_ListStore->get_item(i);
        if (row->m_Format != BVT_EVENT_FORMAT_PASSAGE || row->m_NumberKnown)
            continue;
        const auto position = static_cast<std::uint64_t>(row->m_KeyPos);
        if (row->m_KeyBank == bank && position >= start && position < start + count)
        {
            // A cell the read did not deliver shows no key rather than being
            // asked for again and again.
            const std::uint64_t at = position - start;
            row->SetKey(keys && at < delivered ? keys[at] : NoKey());
        }
    }
}

std::optional<CEventRingRead::SKeyCell> CEventsDialog::_NextKeyCell() const
{
    for (guint i = 0; i < m_ListStore->get_n_items(); ++i)
    {
        const auto row = m_ListStore->get_item(i);
        if (row->m_Format == BVT_EVENT_FORMAT_PASSAGE && !row->m_NumberKnown)
            return CEventRingRead::SKeyCell{row->m_KeyBank, static_cast<std::uint64_t>(row->m_KeyPos)};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- progress window

void CEventsDialog::on_progress_dialog_progress(bvt_handle command, unsigned long& current, unsigned long& total)
{
    current = 0;
    total = 0;
    if (m_Read.Kind() == CEventRingRead::EKind::Events && command)
    {
        std::size_t done = 0;
        std::size_t asked = 0;
        // Nothing to show when it fails this time: the bar pulses.
        if (bvt_command_get_progress(command, &done, &asked) == BVT_OK)
        {
            current = done;
            total = asked;
        }
    }
}
