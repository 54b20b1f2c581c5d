/*
 * The keys window: one or two bank frames, each a column view over a list store of ModelColumns
 * rows kept in ascending cell order, with buttons to read, clear, add, change and delete keys.
 * Bank reads and clears run through m_BankRun, and the reads before the editor opens through
 * m_EditorReads. Both chains step from the controller's command-finished notice under the one
 * progress window, and every start gives up whatever chain is running. Adding or changing a key
 * reads the controller's data, opens CKeyDialog, then writes the returned record, reads it back
 * and places its row. Each handler runs under Guard with the message box and a description of the
 * action.
 */
#include "KeysDialog.h"

#include "ColumnLayout.h"
#include "ControllerCaps.h"
#include "DeferredRelease.h"
#include "HandlerGuard.h"
#include "KeyDialog.h"
#include "KeyRows.h"
#include "NameTables.h"
#include "TextColumn.h"
#include "ProgressDialog.h"
#include "WindowMessageBox.h"

#include <glibmm/binding.h>
#include <gtkmm/bitset.h>
#include <gtkmm/label.h>

#include <iostream>
#include <optional>

namespace {

// The columns, in view order.
enum EColumn : int
{
    // Column ids passed to on_bind to choose what a label shows.
    kColIdx,
    kColNumber,
    kColType,
    kColAccess,
    kColCell
};

}  // namespace

// ---------------------------------------------------------------- rows

CKeysDialog::ModelColumns::ModelColumns(const bvt_key& key, std::uint64_t cell)
    : Glib::ObjectBase(typeid(ModelColumns)), m_Number(*this, "number", MyKeyNumber(key)),
      m_Type(*this, "type", key.type), m_Access(*this, "access", key.access), m_Cell(*this, "cell", cell)
{}

Glib::RefPtr<CKeysDialog::ModelColumns> CKeysDialog::ModelColumns::create(const bvt_key& key, std::uint64_t cell)
{
    return Glib::make_refptr_for_instance<ModelColumns>(new ModelColumns(key, cell));
}

void CKeysDialog::ModelColumns::SetKey(const bvt_key& key)
{
    // Sets all three values without comparing; the cell of a row never changes here.
    m_Number.set_value(MyKeyNumber(key));
    m_Type.set_value(key.type);
    m_Access.set_value(key.access);
}

void CKeysDialog::ModelColumns::Assign(const bvt_key& key, std::uint64_t cell)
{
    // Only values that differ are set, so a row whose key reads back unchanged sets nothing.
    if (!(m_Number.get_value() == MyKeyNumber(key)))
        m_Number.set_value(MyKeyNumber(key));
    if (m_Type.get_value() != key.type)
        m_Type.set_value(key.type);
    if (m_Access.get_value() != key.access)
        m_Access.set_value(key.access);
    if (m_Cell.get_value() != cell)
        m_Cell.set_value(cell);
}

// ---------------------------------------------------------------- window

CKeysDialog::CKeysDialog() : m_MessageBox(std::make_unique<CWindowMessageBox>(*this))
{
    set_title("Ключи");
    // Both banks with every column whole, the dual-number form included.
    set_default_size(800, 480);
    set_destroy_with_parent(true);
    m_MainBox.set_margin(5);
    set_child(m_MainBox);
    _BuildFrame(0);
    _BuildFrame(1);

    // Same wiring for both banks; bank is captured by value so each handler knows its frame.
    for (unsigned bank : {0u, 1u})
    {
        SBank b = _Of(bank);
        b.read.signal_clicked().connect(
            [this, bank] { Guard(*m_MessageBox, "прочитать ключи", [&] { StartReadKeys(static_cast<int>(bank)); }); });
        b.clear.signal_clicked().connect([this, bank] { Guard(*m_MessageBox, nullptr, [&] { _AskClear(bank); }); });
        b.add.signal_clicked().connect(
            [this, bank] { Guard(*m_MessageBox, "добавить ключ", [&] { DoChangeKey(bank == 1, -1); }); });
        b.change.signal_clicked().connect(
            [this, bank] { Guard(*m_MessageBox, "изменить ключ", [&] { _ChangeSelected(bank); }); });
        b.remove.signal_clicked().connect(
            [this, bank] { Guard(*m_MessageBox, "удалить ключи", [&] { _DeleteSelected(bank); }); });
        // The buttons follow the selection and the rows: reads, deletes,
        // clears and writes change the rows without a selection change.
        b.selection->signal_selection_changed().connect(
            [this, bank](guint, guint) { Guard(*m_MessageBox, nullptr, [&] { _UpdateButtonState(bank); }); });
        b.selection->signal_items_changed().connect(
            [this, bank](guint, guint, guint) { Guard(*m_MessageBox, nullptr, [&] { _UpdateButtonState(bank); }); });
        // Activation goes to _Activated, which chooses between change and add.
        b.view.signal_activate().connect(
            [this, bank](guint) { Guard(*m_MessageBox, "изменить ключ", [&] { _Activated(bank); }); });
    }
    m_Notices.Connect(*m_MessageBox, sigc::mem_fun(*this, &CKeysDialog::_OnMessage));
    // While the editor's reads run the bar shows them, else the bank chain's count for the
    // command.
    m_Progress.SetProgress([this](bvt_handle command, unsigned long& current, unsigned long& total) {
        if (m_EditorReads.Running())
            m_EditorReads.Progress(current, total);
        else
            m_BankRun.Progress(command, current, total);
    });
    m_Progress.SetCancelWhat("отменить команду");
    // Called before Init, so the buttons start from empty lists.
    UpdateInButtonState();
    UpdateOutButtonState();
}

CKeysDialog::~CKeysDialog()
{
    // No handler of this window may run for a child while the members go.
    m_KeyDialogHide.disconnect();
    // The library stops calling this window before anything of it goes; the
    // relay covers a callback already on its way.
    if (m_Controller)
    {
        m_Notices.Stop();
        m_Controller = bvt::CController();
    }
}

// References into the member widgets of one bank: 1 is the exit bank, any other value the entry
// bank.
CKeysDialog::SBank CKeysDialog::_Of(unsigned bank)
{
    if (bank == 1)
        return {m_OutFrame, m_OutBox,  m_OutScroll, m_OutView, m_OutList,   m_OutSelection,
                m_OutGrid,  m_OutRead, m_OutClear,  m_OutAdd,  m_OutChange, m_OutDelete};
    return {m_InFrame, m_InBox,  m_InScroll, m_InView, m_InList,   m_InSelection,
            m_InGrid,  m_InRead, m_InClear,  m_InAdd,  m_InChange, m_InDelete};
}

void CKeysDialog::_BuildFrame(unsigned bank)
{
    SBank b = _Of(bank);
    b.frame.set_expand(true);
    m_MainBox.append(b.frame);
    b.frame.set_child(b.box);

    // List and selection are created here, so every later _Of sees live objects.
    b.list = Gio::ListStore<ModelColumns>::create();
    b.selection = Gtk::MultiSelection::create(b.list);
    b.view.set_model(b.selection);
    b.view.set_reorderable(true);
    b.view.add_css_class("data-table");
    b.view.set_name(bank == 1 ? "out" : "in");
    _AddColumn(b.view, "№", Gtk::Align::END, kColIdx);
    _AddColumn(b.view, "Номер ключа", Gtk::Align::START, kColNumber);
    _AddColumn(b.view, "Тип", Gtk::Align::START, kColType);
    _AddColumn(b.view, "Доступ", Gtk::Align::START, kColAccess);
    _AddColumn(b.view, "Ячейка", Gtk::Align::START, kColCell);
    FillWithColumn(b.view, kColCell);
    b.scroll.set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::AUTOMATIC);
    b.scroll.set_expand(true);
    b.scroll.set_child(b.view);
    b.box.append(b.scroll);

    b.grid.set_margin(5);
    b.grid.set_row_spacing(10);
    b.grid.set_column_spacing(10);
    // Read and clear on the first row, add, change and delete on the second.
    b.grid.attach(b.read, 0, 0);
    b.grid.attach(b.clear, 2, 0);
    b.grid.attach(b.add, 0, 1);
    b.grid.attach(b.change, 1, 1);
    b.grid.attach(b.remove, 2, 1);
    b.box.append(b.grid);
}

void CKeysDialog::_AddColumn(Gtk::ColumnView& view, const char* title, Gtk::Align align, int column)
{
    // The column id is captured so one bind handler serves all five columns.
    AppendLabelColumn(
        view, *m_MessageBox, title, align,
        [this, column](CRowLabel& label, const Glib::RefPtr<Gtk::ListItem>& item) { on_bind(label, item, column); });
}

void CKeysDialog::Init(const bvt::CController& controller)
{
    void* clone = nullptr;
    // The window works through its own cloned handle, which it closes on hide.
    bvt::BVTCheck(bvt_clone_handle(controller, &clone));
    m_Controller = bvt::CController(clone);
    m_MessageBox->SetSubject(ControllerSubjectOf(m_Controller));

    bvt_controller_info info{};
    bvt::BVTCheck(bvt_controller_get_info(m_Controller, &info));
    // The exit-bank flag decides whether the second frame shows and how many banks the chain
    // covers.
    const bool exitBank = ctrcap::Has(info.flags, BVT_CTR_FLAG_EXIT_BANK);
    m_OutFrame.set_visible(exitBank);
    m_InFrame.set_label(exitBank ? "Вход" : "Вход и выход");
    m_EmMarine = ctrcap::Has(info.flags, BVT_CTR_FLAG_EM_MARINE);
    // Capacity limits the add button and FirstFreeCell.
    m_KeyCapacity = ::KeyCapacity(info.bank_size, info.flags);
    // The chain hands each bank it has read to SetKeys.
    m_BankRun =
        CKeyBankRun(m_Controller, m_KeyCapacity, exitBank ? 2 : 1,
                    [this](unsigned bank, const bvt_key* keys, std::size_t count) { SetKeys(bank, keys, count); });
    m_EditorReads = CKeyEditorReads(m_Controller);

    // Listening starts only once both runs are set up for the handle.
    m_Notices.Listen();

    UpdateInButtonState();
    if (exitBank)
        UpdateOutButtonState();
    // Reads the keys at once with -1 as the bank.
    StartReadKeys(-1);
}

void CKeysDialog::on_hide()
{
    // Closing failures are printed, not thrown out of a hide handler.
    Gtk::Window::on_hide();
    try
    {
        m_Controller.Close();
    }
    catch (const std::exception& e)
    {
        // The window is going; the library keeps the handle it could not close.
        std::cerr << e.what() << '\n';
    }
}

// Example: the list has 5 rows and the bank has 3 keys that are not erased; the first 3 rows take
// them and splice(3, 2, {}) removes the other two. With 7 keys, all 5 rows are kept and splice(5,
// 0, added) appends 2.
void CKeysDialog::SetKeys(unsigned bank, const bvt_key* keys, std::size_t count)
{
    SBank b = _Of(bank);
    // The rows the list has take the first keys in place: the view keeps its
    // row widgets, and a bank read again as it was changes nothing. The rest
    // come or go in one splice.
    const guint had = b.list->get_n_items();
    guint kept = 0;
    std::vector<Glib::RefPtr<ModelColumns>> added;
    // The cell is the key's index in the bank, so skipping erased keys keeps the rows ascending;
    // null keys means no keys.
    for (std::size_t i = 0; keys && i < count; ++i)
    {
        if (keys[i].erased)
            continue;
        if (kept < had)
            b.list->get_item(kept++)->Assign(keys[i], i);
        else
            added.push_back(ModelColumns::create(keys[i], i));
    }
    b.list->splice(kept, had - kept, added);
    // As after refilling the list: nothing selected.
    b.selection->unselect_all();
}

Gtk::MessageDialog* CKeysDialog::MessageBox() const
{
    return m_MessageBox->Get();
}

void CKeysDialog::ShowMessage(const std::string& text, Gtk::MessageType type)
{
    m_MessageBox->Show(text, type);
}

const char* CKeysDialog::GetAccessStr(unsigned access)
{
    // The pointer stays valid only until the next call; each caller copies it into a ustring at
    // once.
    m_AccessText = AccessText(access);
    return m_AccessText.c_str();
}

// ---------------------------------------------------------------- buttons

void CKeysDialog::UpdateInButtonState()
{
    _UpdateButtonState(0);
}

void CKeysDialog::UpdateOutButtonState()
{
    _UpdateButtonState(1);
}

void CKeysDialog::_UpdateButtonState(unsigned bank)
{
    SBank b = _Of(bank);
    const std::uint64_t rows = b.list->get_n_items();
    const std::uint64_t selected = b.selection->get_selection()->get_size();
    // Add while cells remain, change with exactly one row selected, delete with at least one,
    // clear with any rows.
    b.add.set_sensitive(rows < m_KeyCapacity);
    b.change.set_sensitive(selected == 1);
    b.remove.set_sensitive(selected >= 1);
    b.clear.set_sensitive(rows > 0);
}

std::vector<guint> CKeysDialog::_SelectedPositions(unsigned bank) const
{
    const auto& selection = bank == 1 ? m_OutSelection : m_InSelection;
    const auto set = selection->get_selection();
    std::vector<guint> positions;
    const guint64 size = set->get_size();
    // Positions come out in the bitset's ascending order, which _DeleteSelected relies on.
    positions.reserve(size);
    for (guint64 i = 0; i < size; ++i)
        positions.push_back(set->get_nth(static_cast<guint>(i)));
    return positions;
}

std::vector<std::uint64_t> CKeysDialog::_Cells(unsigned bank) const
{
    const auto& list = bank == 1 ? m_OutList : m_InList;
    std::vector<std::uint64_t> cells(list->get_n_items());
    for (guint i = 0; i < cells.size(); ++i)
        cells[i] = list->get_item(i)->m_Cell.get_value();
    return cells;
}

void CKeysDialog::_DeleteSelected(unsigned bank)
{
    SBank b = _Of(bank);
    const std::vector<guint> positions = _SelectedPositions(bank);
    if (positions.empty())
        return;
    std::vector<std::size_t> cells;
    cells.reserve(positions.size());
    for (guint p : positions)
        cells.push_back(b.list->get_item(p)->m_Cell.get_value());
    // The controller erases first; if that throws, no row is removed.
    bvt::BVTCheck(
        bvt_controller_erase_keys2(m_Controller, static_cast<std::uint8_t>(bank), cells.data(), cells.size(), nullptr));
    // From the last selected row to the first, a run of neighbours at a time.
    for (std::size_t end = positions.size(); end > 0;)
    {
        // Example: selected {1, 2, 3, 7, 8} gives splice(7, 2) and then splice(1, 3); going from
        // the back keeps the earlier positions valid.
        std::size_t start = end - 1;
        while (start > 0 && positions[start - 1] + 1 == positions[start])
            --start;
        b.list->splice(positions[start], static_cast<guint>(end - start), {});
        end = start;
    }
}

void CKeysDialog::_AskClear(unsigned bank)
{
    // Thousands of keys go with one click: asked first, "Нет" the default.
    const guint keys = _Of(bank).list->get_n_items();
    // The frame label names the bank; the count is the rows shown.
    m_MessageBox->Ask(ClearBankQuestion(_Of(bank).frame.get_label(), keys), Gtk::MessageType::QUESTION,
                      Gtk::ButtonsType::YES_NO, [this, bank](int response) {
                          if (response == Gtk::ResponseType::YES)
                              Guard(*m_MessageBox, "удалить ключи", [&] { StartClearKeys(static_cast<int>(bank)); });
                      });
    // The box exists only while shown; its default is "No".
    if (Gtk::MessageDialog* box = m_MessageBox->Get())
        box->set_default_response(Gtk::ResponseType::NO);
}

void CKeysDialog::_ChangeSelected(unsigned bank)
{
    const std::vector<guint> positions = _SelectedPositions(bank);
    // With several rows selected, change does nothing.
    if (positions.size() == 1)
        DoChangeKey(bank == 1, static_cast<int>(positions.front()));
}

void CKeysDialog::_Activated(unsigned bank)
{
    const std::vector<guint> positions = _SelectedPositions(bank);
    // Activation with nothing selected adds a new key; with several selected it does nothing.
    if (positions.size() == 1)
        DoChangeKey(bank == 1, static_cast<int>(positions.front()));
    else if (positions.empty())
        DoChangeKey(bank == 1, -1);
}

// ---------------------------------------------------------------- columns

void CKeysDialog::on_bind(CRowLabel& cell, const Glib::RefPtr<Gtk::ListItem>& item, int column)
{
    CRowLabel* label = &cell;
    // Items that are not ModelColumns rows leave the label untouched.
    auto row = std::dynamic_pointer_cast<ModelColumns>(item->get_item());
    if (!row)
        return;
    using Flags = Glib::Binding::Flags;
    switch (column)
    {
    case kColIdx:
    {
        // Rows are numbered from 0, their list position.
        label->set_text(std::to_string(item->get_position()));
        // The number follows the row's place: rows inserted or removed above
        // move it without a new bind.
        Gtk::ListItem* raw = item.get();
        label->m_Tie = Glib::Binding::bind_property(item->property_position(), label->property_label(), Flags::DEFAULT,
                                                    [raw](const guint& position) -> std::optional<Glib::ustring> {
                                                        // A position that is invalid or belongs to an
                                                        // unbound item gives no value, so the label keeps
                                                        // its text.
                                                        if (position == GTK_INVALID_LIST_POSITION || !raw->get_item())
                                                            return std::nullopt;
                                                        return Glib::ustring(std::to_string(position));
                                                    });
        break;
    }
    case kColNumber:
        // The number text depends on whether the controller reads Em-Marine keys.
        label->set_text(KeyNumberText(row->m_Number.get_value(), m_EmMarine));
        label->m_Tie = Glib::Binding::bind_property(row->m_Number.get_proxy(), label->property_label(), Flags::DEFAULT,
                                                    [this](const MyKeyNumber& number) -> std::optional<Glib::ustring> {
                                                        return Glib::ustring(KeyNumberText(number, m_EmMarine));
                                                    });
        break;
    case kColType:
        label->set_text(KeyTypeAbbr(row->m_Type.get_value()));
        label->m_Tie = Glib::Binding::bind_property(
            row->m_Type.get_proxy(), label->property_label(), Flags::DEFAULT,
            [](const bvt_key_type& type) -> std::optional<Glib::ustring> { return Glib::ustring(KeyTypeAbbr(type)); });
        break;
    case kColAccess:
        label->set_text(GetAccessStr(row->m_Access.get_value()));
        label->m_Tie =
            Glib::Binding::bind_property(row->m_Access.get_proxy(), label->property_label(), Flags::DEFAULT,
                                         [this](const unsigned char& access) -> std::optional<Glib::ustring> {
                                             return Glib::ustring(GetAccessStr(access));
                                         });
        break;
    case kColCell:
        label->set_text(std::to_string(row->m_Cell.get_value()));
        // GLib's own unsigned long to text.
        label->m_Tie =
            Glib::Binding::bind_property_value(row->m_Cell.get_proxy(), label->property_label(), Flags::DEFAULT);
        break;
    default: break;
    }
}

// ---------------------------------------------------------------- messages

void CKeysDialog::_OnMessage(bvt_controller_msg msg, const void* data)
{
    // Only command-finished notices drive the chains; other messages are ignored.
    if (msg == BVT_CTR_MSG_COMMAND_FINISHED)
        on_bvt_command_finish(const_cast<void*>(data));
}

// ---------------------------------------------------------------- bank chain

void CKeysDialog::StartReadKeys(int bank)
{
    _StartChain(bank, CKeyBankRun::EOp::Read);
}

void CKeysDialog::StartClearKeys(int bank)
{
    _StartChain(bank, CKeyBankRun::EOp::Clear);
}

void CKeysDialog::_GiveUpChain()
{
    // Both runs end before the progress window gives up its command, so a late notice finds
    // neither running.
    m_BankRun.End();
    m_EditorReads.End();
    if (m_Progress.Running())
        m_Progress.GiveUp(true);
}

void CKeysDialog::_StartChain(int bank, CKeyBankRun::EOp op)
{
    _GiveUpChain();
    // An empty command means the chain has nothing to do and no progress window opens.
    if (bvt::CAsyncCommand first = m_BankRun.Start(bank, op))
        m_Progress.Start(std::move(first), op == CKeyBankRun::EOp::Read ? "Чтение ключей..." : "Удаление ключей...");
}

void CKeysDialog::on_bvt_command_finish(void* command)
{
    // A command given up by a new start or by closing the progress window.
    if (!m_Progress.Is(command))
        return;
    // Closed when this step ends; the records read stay valid until then.
    const bvt::CAsyncCommand finished = m_Progress.Take();
    // The editor's reads come first; their last step opens the editor.
    if (m_EditorReads.Running())
    {
        _ChainStep(
            m_Edit.what, [&] { return m_EditorReads.Step(finished); }, [this] { _OpenEditor(); });
        return;
    }
    const CKeyBankRun::EOp op = m_BankRun.Operation();
    // No bank chain running: the notice is ignored.
    if (op == CKeyBankRun::EOp::None)
        return;
    _ChainStep(op == CKeyBankRun::EOp::Read ? "прочитать ключи" : "удалить ключи",
               [&] { return m_BankRun.Step(finished); });
}

void CKeysDialog::_ChainStep(const char* what, const std::function<bvt::CAsyncCommand()>& step,
                             const std::function<void()>& done)
{
    Guard(*m_MessageBox, what, [&] {
        bvt::CAsyncCommand next;
        try
        {
            // A step may throw; the progress window is then closed and the failure passes on to
            // Guard.
            next = step();
        }
        catch (...)
        {
            // A failed step ends the chain; what its steps did stays (the
            // banks done keep their rows, no editor opens).
            m_Progress.Close();
            throw;
        }
        // NextOrClose returning false means no further command, so done runs only when the chain
        // has ended.
        if (!m_Progress.NextOrClose(std::move(next)) && done)
            done();
    });
}

// ---------------------------------------------------------------- add and change

void CKeysDialog::DoChangeKey(bool exitBank, int position)
{
    const unsigned bank = exitBank ? 1 : 0;
    SEdit edit;
    edit.what = position < 0 ? "добавить ключ" : "изменить ключ";
    edit.exitBank = exitBank;
    edit.newKey = position < 0;
    if (edit.newKey)
    {
        // Example: cells {0, 1, 3} give cell 2; when no free cell is left a message says the bank
        // is full.
        const std::optional<std::uint64_t> free = FirstFreeCell(_Cells(bank), m_KeyCapacity);
        if (!free)
        {
            ShowMessage("Банк ключей заполнен.", Gtk::MessageType::INFO);
            return;
        }
        edit.cell = *free;
        // The number comes with the controller's clock state.
        edit.key.flags = 0;
        edit.key.type = BVT_KEY_SIMPLE;
        edit.key.access = BVT_KEY_ACCESS_ALWAYS;
    }
    else
    {
        const auto& list = exitBank ? m_OutList : m_InList;
        auto row = list->get_item(static_cast<guint>(position));
        // A position past the end of the list gives no row and nothing opens.
        if (!row)
            return;
        const MyKeyNumber number = row->m_Number.get_value();
        edit.key.number = number.m_Number;
        edit.key.flags = number.m_Flags;
        edit.key.type = row->m_Type.get_value();
        edit.key.access = row->m_Access.get_value();
        edit.cell = row->m_Cell.get_value();
    }
    // The library's description: no device traffic.
    bvt_controller_info info{};
    bvt::BVTCheck(bvt_controller_get_info(m_Controller, &info));
    edit.ctrFlags = info.flags;

    // The running chain is given up before m_Edit is replaced, because the editor steps read
    // m_Edit.what.
    _GiveUpChain();
    m_Edit = edit;
    // The clock state and the time zones, each a command under the progress
    // window: a silent controller makes each wait its attempts.
    if (bvt::CAsyncCommand first = m_EditorReads.Start(m_Edit.newKey, m_Edit.ctrFlags))
        m_Progress.Start(std::move(first), "Чтение данных контроллера...");
    else
        _OpenEditor();
}

void CKeysDialog::_OpenEditor()
{
    // The editor is reused while it lives and made anew after it has been released.
    if (!m_KeyDialog)
        m_KeyDialog = std::make_shared<CKeyDialog>();
    CKeyDialog& editor = *m_KeyDialog;
    editor.set_transient_for(*this);
    editor.set_modal(true);
    editor.set_hide_on_close(true);
    // The old hide connection is dropped, so only one handler follows the editor.
    m_KeyDialogHide.disconnect();
    m_KeyDialogHide = editor.signal_hide().connect(sigc::mem_fun(*this, &CKeysDialog::on_key_dialog_hide));

    bvt_key key = m_Edit.key;
    if (m_Edit.newKey)
        key.number = m_EditorReads.LastKey();
    editor.Init(key, m_EditorReads.TimeZones(), m_Edit.exitBank, m_Edit.cell, m_Edit.ctrFlags,
                [this](const CKeyDialog::SResult& result) {
                    // The result is written under its own Guard, after the editor has hidden.
                    Guard(*m_MessageBox, "записать ключ", [&] { _WriteKey(result); });
                });
    // Shown and given the keyboard: the user types the number at once.
    editor.present();
}

void CKeysDialog::on_key_dialog_hide()
{
    // It is emitting its hide signal: it goes once that has returned.
    Guard(*m_MessageBox, nullptr, [this] { ReleaseAtIdle(m_KeyDialog, {&m_KeyDialogHide}); });
}

void CKeysDialog::_WriteKey(const CKeyDialog::SResult& result)
{
    const unsigned bank = result.exitBank ? 1 : 0;
    const std::uint64_t cell = result.cell;
    bvt_key key = result.key;
    // The write is a single key at the record's cell; a throw leaves the rows as they were.
    bvt::BVTCheck(bvt_controller_write_keys(m_Controller, static_cast<std::uint8_t>(bank), cell, &key, 1, nullptr, 0));
    // The row shows what the controller keeps: a controller may store
    // less of a key than the editor held (4-byte cells, reversed numbers).
    bvt_key stored{};
    std::exception_ptr readFailure;
    try
    {
        bvt::BVTCheck(
            bvt_controller_read_keys(m_Controller, static_cast<std::uint8_t>(bank), cell, &stored, 1, nullptr));
    }
    catch (...)
    {
        readFailure = std::current_exception();
        // If the read-back fails, the row shows the key as written and the failure is reported
        // after the row is updated.
        stored = key;
    }
    _ShowKey(bank, stored, cell);
    if (readFailure)
        ShowFailure(*m_MessageBox, "прочитать записанный ключ", readFailure);
}

void CKeysDialog::_ShowKey(unsigned bank, const bvt_key& key, std::uint64_t cell)
{
    SBank b = _Of(bank);
    // Example: cells {0, 2, 5}, cell 3 gives position 2 with no row there, so a row is inserted;
    // cell 5 gives position 2 with its row.
    const SRowPlace place = RowPlaceOfCell(_Cells(bank), cell);
    const auto position = static_cast<guint>(place.position);
    // A key the controller keeps as erased gets no row, and an existing row for the cell is
    // removed.
    if (key.erased)
    {
        // Nothing stored after all: no row for the cell.
        if (place.existing)
            b.list->remove(position);
        return;
    }
    if (place.existing)
        b.list->get_item(position)->SetKey(key);
    else
        b.list->insert(position, ModelColumns::create(key, cell));
    // The written row becomes the only selected row.
    b.selection->select_item(position, true);
}
