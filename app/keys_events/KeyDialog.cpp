/*
 * A key record editor window: its widgets are built once, Init loads a key, the controller's time
 * zones, the cell and the controller flags into members and shows them through
 * UpdateCtrlData(false), and the handlers keep m_Key in step as the number format, dual flag, type
 * and access change. OK reads every widget back through UpdateCtrlData(true) and checks the number
 * parts and the zone mask, then hides the window and hands the bank, the cell and the key to the
 * owner's slot. m_Updating mutes the handlers while widgets are set from the data. A chosen
 * notation is written to the application settings at once.
 */
#include "KeyDialog.h"

#include "AccessibleLabel.h"
#include "BvtTexts.h"
#include "ControllerCaps.h"
#include "HandlerGuard.h"
#include "Sensitivity.h"
#include "WindowMessageBox.h"

#include <gtkmm/stylecontext.h>

#include <algorithm>
#include <iterator>

namespace {

// "По расписанию" as on_button_access_clicked gets it: the remembered mask.
constexpr int kAccessSchedule = 127;

// Any value other than never and always counts as a zone mask, kAccessSchedule included.
bool IsSchedule(unsigned access)
{
    return access != BVT_KEY_ACCESS_NEVER && access != BVT_KEY_ACCESS_ALWAYS;
}

// Only notation values up to the keyboard-code one pass; a dropdown position past them, such as
// GTK's no-selection position, fails.
bool ValidFormat(std::uint32_t item)
{
    return item <= EDIT_KEY_FORMAT_KEYB_CODE;
}

}  // namespace

// A zone row: the tick box, then a left-aligned label at least 150 pixels wide for the zone's
// times.
CKeyDialog::CMyListRow::CMyListRow()
{
    m_Label.set_size_request(150, -1);
    m_Label.set_halign(Gtk::Align::START);
    m_Box.append(m_Check);
    m_Box.append(m_Label);
    set_child(m_Box);
    set_halign(Gtk::Align::START);
}

// The notations start as the ones kept in the settings. The CSS provider gives the "tz" class,
// used by the zone list, a monospace font.
CKeyDialog::CKeyDialog()
    : m_EditFormat(g_AppSet.m_EditFormat), m_EditFormat2(g_AppSet.m_EditFormat2),
      m_MessageBox(std::make_unique<CWindowMessageBox>(*this))
{
    _BuildLayout();

    m_CssProvider = Gtk::CssProvider::create();
    m_CssProvider->load_from_data(".tz {  font: 100% Monospace, Courier New, Courier; }");
    Gtk::StyleContext::add_provider_for_display(get_display(), m_CssProvider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    m_DropFormat.property_selected().signal_changed().connect(
        sigc::mem_fun(*this, &CKeyDialog::on_dropdown_format_selected_changed));
    m_DropFormat2.property_selected().signal_changed().connect(
        sigc::mem_fun(*this, &CKeyDialog::on_dropdown_format2_selected_changed));
    m_CheckDual.signal_toggled().connect(sigc::mem_fun(*this, &CKeyDialog::on_button_dual_toggled));
    // Each type button is bound to its index, which UpdateCtrlData casts straight to bvt_key_type.
    for (int type = 0; type < 3; ++type)
        m_TypeButtons[static_cast<std::size_t>(type)].signal_toggled().connect(
            sigc::bind(sigc::mem_fun(*this, &CKeyDialog::on_button_type_clicked), type));
    m_RadioAlways.signal_toggled().connect(
        sigc::bind(sigc::mem_fun(*this, &CKeyDialog::on_button_access_clicked), BVT_KEY_ACCESS_ALWAYS));
    m_RadioNever.signal_toggled().connect(
        sigc::bind(sigc::mem_fun(*this, &CKeyDialog::on_button_access_clicked), BVT_KEY_ACCESS_NEVER));
    // The schedule radio passes kAccessSchedule, which on_button_access_clicked replaces by the
    // remembered mask.
    m_RadioSchedule.signal_toggled().connect(
        sigc::bind(sigc::mem_fun(*this, &CKeyDialog::on_button_access_clicked), kAccessSchedule));
    m_OkCancel.Connect(sigc::mem_fun(*this, &CKeyDialog::on_button_ok),
                       sigc::mem_fun(*this, &CKeyDialog::on_button_cancel));
}

// The provider was added for the whole display, so it has to be taken off here, or its style would
// outlast the window.
CKeyDialog::~CKeyDialog()
{
    Gtk::StyleContext::remove_provider_for_display(get_display(), m_CssProvider);
}

void CKeyDialog::_BuildLayout()
{
    set_title("Параметры ключа");
    set_default_size(620, 350);
    set_destroy_with_parent(true);

    m_Grid.set_margin(5);
    m_Grid.set_row_spacing(10);
    m_Grid.set_column_spacing(10);
    set_child(m_Grid);

    // One list model feeds both dropdowns; a position is the edit_key_format value of that
    // notation.
    m_FormatList = Gtk::StringList::create({"Dallas", "Em-Marine", "Код клавиатуры"});
    m_GridNumber.set_margin(5);
    m_EntryNumber.set_name("number");
    m_EntryNumber2.set_name("number2");
    m_EntryNumber.set_width_chars(22);
    m_EntryNumber2.set_width_chars(22);
    m_DropFormat.set_name("format");
    m_DropFormat2.set_name("format2");
    m_DropFormat.set_model(m_FormatList);
    m_DropFormat2.set_model(m_FormatList);
    m_GridNumber.attach(m_EntryNumber, 0, 0);
    m_GridNumber.attach(m_DropFormat, 1, 0);
    m_GridNumber.attach(m_EntryNumber2, 0, 1);
    m_GridNumber.attach(m_DropFormat2, 1, 1);
    m_FrameNumber.set_child(m_GridNumber);
    LabelInput(m_EntryNumber, m_FrameNumber);
    NameInput(m_EntryNumber2, "Номер ключа, вторая половина");
    NameInput(m_DropFormat, "Формат номера ключа");
    NameInput(m_DropFormat2, "Формат второй половины номера ключа");
    m_Grid.attach(m_FrameNumber, 0, 0);

    m_BoxFlags.append(m_CheckShort);
    m_BoxFlags.append(m_CheckFunctional);
    m_BoxFlags.append(m_CheckDual);
    m_Grid.attach(m_BoxFlags, 1, 0);

    static const char* const kTypeLabels[3] = {"Простой", "Блокирующий", "Мастер"};
    m_BoxType.set_margin(5);
    // Buttons 1 and 2 join button 0's group, so only one type is active at a time.
    for (std::size_t i = 0; i < m_TypeButtons.size(); ++i)
    {
        m_TypeButtons[i].set_label(kTypeLabels[i]);
        m_TypeButtons[i].set_expand(true);
        if (i > 0)
            m_TypeButtons[i].set_group(m_TypeButtons[0]);
        m_BoxType.append(m_TypeButtons[i]);
    }
    m_FrameType.set_child(m_BoxType);
    m_Grid.attach(m_FrameType, 2, 0);

    m_BoxAccess.set_margin(5);
    m_RadioNever.set_group(m_RadioAlways);
    m_RadioSchedule.set_group(m_RadioAlways);
    m_BoxAccess.append(m_RadioAlways);
    m_BoxAccess.append(m_RadioNever);
    m_BoxAccess.append(m_RadioSchedule);
    m_ListZones.set_name("zones");
    m_ListZones.set_margin(5);
    m_ListZones.set_margin_start(17);
    m_ListZones.add_css_class("tz");
    m_ListZones.set_selection_mode(Gtk::SelectionMode::NONE);
    for (std::size_t i = 0; i < m_ZoneRows.size(); ++i)
    {
        // The tick box has no text of its own: its zone's number names it
        // (the zone's times beside it describe it, InitScheduleListBox).
        CMyListRow& row = m_ZoneRows[i];
        NameInput(row.m_Check, "Зона " + std::to_string(i + 1));
        m_ListZones.append(row);
    }
    m_BoxAccess.append(m_ListZones);
    m_FrameAccess.set_child(m_BoxAccess);
    // The access frame spans all three columns under the top row, and OK/Cancel go under it.
    m_Grid.attach(m_FrameAccess, 0, 1, 3, 1);

    m_Grid.attach_next_to(m_OkCancel, m_FrameAccess, Gtk::PositionType::BOTTOM, 3, 1);
}

// The zones are copied before InitScheduleListBox, which reads them; UpdateCtrlData(false) comes
// last, once every member it uses is set.
void CKeyDialog::Init(const bvt_key& key, const bvt_time_zone (&timeZones)[14], bool exitBank, unsigned long cell,
                      unsigned int ctrFlags, SlotOk ok)
{
    m_Key = key;
    std::copy(std::begin(timeZones), std::end(timeZones), std::begin(m_TimeZones));
    m_ExitBank = exitBank;
    m_Cell = cell;
    m_CtrFlags = ctrFlags;
    m_Ok = std::move(ok);
    set_title("Ключ " + std::to_string(cell + 1));
    InitScheduleListBox();
    UpdateCtrlData(false);
}

void CKeyDialog::InitScheduleListBox()
{
    // With an exit bank each row shows two zones: row i pairs entry i with entry i+7, so the row
    // at index 2 also shows entry 9.
    const bool exit = ctrcap::Has(m_CtrFlags, BVT_CTR_FLAG_EXIT_BANK);
    for (std::size_t i = 0; i < m_ZoneRows.size(); ++i)
    {
        const std::string text =
            ZoneRowText(static_cast<int>(i + 1), m_TimeZones[i], exit ? &m_TimeZones[i + 7] : nullptr);
        m_ZoneRows[i].m_Label.set_text(text);
        DescribeInput(m_ZoneRows[i].m_Check, text);
    }
}

bool CKeyDialog::_Dual() const
{
    return (m_Key.flags & BVT_KEY_FLAG_DUAL) != 0;
}

// Saving parses the entry texts into m_Key.number and records in m_BadNumberPart which part did
// not read. Showing renders the number and keeps the texts in m_Shown. The second entry and its
// dropdown are visible only for a dual key.
void CKeyDialog::UpdateKeyNumData(bool save)
{
    const bool dual = _Dual();
    if (save)
    {
        m_BadNumberPart = ReadKeyNumEntries(m_Key.number, dual, {m_EntryNumber.get_text(), m_EntryNumber2.get_text()},
                                            m_Shown, m_EditFormat, m_EditFormat2);
        return;
    }
    m_Shown = KeyNumEntries(m_Key.number, dual, m_EditFormat, m_EditFormat2);
    // An entry in no known notation keeps its text.
    if (ValidFormat(m_EditFormat))
        m_EntryNumber.set_text(m_Shown.first);
    if (dual && ValidFormat(m_EditFormat2))
        m_EntryNumber2.set_text(m_Shown.second);
    m_EntryNumber2.set_visible(dual);
    m_DropFormat2.set_visible(dual);
}

// Bit i is set for each ticked row i; rows 0 and 2 ticked give 0b101 = 5.
std::uint8_t CKeyDialog::_ZoneMask() const
{
    std::uint8_t mask = 0;
    for (std::size_t i = 0; i < m_ZoneRows.size(); ++i)
        if (m_ZoneRows[i].m_Check.get_active())
            mask |= static_cast<std::uint8_t>(1u << i);
    return mask;
}

void CKeyDialog::UpdateCtrlData(bool save)
{
    if (save)
    {
        UpdateKeyNumData(true);
        // A format is taken only when the dropdown holds a valid position; otherwise the previous
        // one stays.
        if (ValidFormat(m_DropFormat.get_selected()))
            m_EditFormat = static_cast<edit_key_format>(m_DropFormat.get_selected());
        if (ValidFormat(m_DropFormat2.get_selected()))
            m_EditFormat2 = static_cast<edit_key_format>(m_DropFormat2.get_selected());
        const unsigned shown = BVT_KEY_FLAG_SHORT | BVT_KEY_FLAG_FUNCTIONAL | BVT_KEY_FLAG_DUAL;
        // Flag bits without a tick box here are kept as the key had them.
        unsigned flags = m_Key.flags & ~shown;
        if (m_CheckShort.get_active())
            flags |= BVT_KEY_FLAG_SHORT;
        if (m_CheckFunctional.get_active())
            flags |= BVT_KEY_FLAG_FUNCTIONAL;
        if (m_CheckDual.get_active())
            flags |= BVT_KEY_FLAG_DUAL;
        m_Key.flags = static_cast<std::uint8_t>(flags);
        // The first active button gives the type; with none active the type stays as it was.
        for (std::size_t type = 0; type < m_TypeButtons.size(); ++type)
            if (m_TypeButtons[type].get_active())
            {
                m_Key.type = static_cast<bvt_key_type>(type);
                break;
            }
        if (m_RadioAlways.get_active())
            m_Key.access = BVT_KEY_ACCESS_ALWAYS;
        else if (m_RadioNever.get_active())
            m_Key.access = BVT_KEY_ACCESS_NEVER;
        else
            m_Key.access = _ZoneMask();
        return;
    }

    // The handlers would only echo back what is being set.
    m_Updating = true;
    UpdateKeyNumData(false);
    m_DropFormat.set_selected(m_EditFormat);
    m_DropFormat2.set_selected(m_EditFormat2);
    // A type outside the buttons' range leaves every button as it was.
    if (m_Key.type >= 0 && static_cast<std::size_t>(m_Key.type) < m_TypeButtons.size())
        m_TypeButtons[static_cast<std::size_t>(m_Key.type)].set_active(true);
    // 4-byte cells keep neither flags nor a type.
    const bool typed = !ctrcap::Has(m_CtrFlags, BVT_CTR_FLAG_SHORT_KEYS);
    SetSensitive(m_FrameType, typed);
    SetSensitive(m_BoxFlags, typed);
    m_CheckShort.set_active(m_Key.flags & BVT_KEY_FLAG_SHORT);
    m_CheckFunctional.set_active(m_Key.flags & BVT_KEY_FLAG_FUNCTIONAL);
    m_CheckDual.set_active(m_Key.flags & BVT_KEY_FLAG_DUAL);
    if (m_Key.access == BVT_KEY_ACCESS_NEVER)
    {
        m_RadioNever.set_active(true);
    }
    else if (m_Key.access == BVT_KEY_ACCESS_ALWAYS)
    {
        m_RadioAlways.set_active(true);
    }
    else
    {
        m_RadioSchedule.set_active(true);
        // The mask is remembered so that leaving "schedule" and coming back restores these zones.
        // The tick boxes are set only here; for never or always they keep their earlier state.
        m_LastScheduleMask = m_Key.access;
        for (std::size_t i = 0; i < m_ZoneRows.size(); ++i)
            m_ZoneRows[i].m_Check.set_active(m_Key.access & (1u << i));
    }
    // The zone list can be edited only while the access is a schedule.
    SetSensitive(m_ListZones, IsSchedule(m_Key.access));
    m_Updating = false;
}

void CKeyDialog::_ReshowNumber(edit_key_format format, edit_key_format format2, bool dual)
{
    // A text that does not read is dropped: the entries show the number held.
    UpdateKeyNumData(true);
    m_EditFormat = format;
    m_EditFormat2 = format2;
    if (dual)
        m_Key.flags |= BVT_KEY_FLAG_DUAL;
    else
        m_Key.flags &= static_cast<std::uint8_t>(~BVT_KEY_FLAG_DUAL);
    UpdateKeyNumData(false);
}

void CKeyDialog::on_dropdown_format_selected_changed()
{
    Guard(*m_MessageBox, nullptr, [&] {
        const std::uint32_t item = m_DropFormat.get_selected();
        // Nothing is done while widgets are being filled, for an invalid position, or when the
        // notation is already in use.
        if (m_Updating || !ValidFormat(item) || item == static_cast<std::uint32_t>(m_EditFormat))
            return;
        _ReshowNumber(static_cast<edit_key_format>(item), m_EditFormat2, _Dual());
        _KeepFormats();
    });
}

void CKeyDialog::on_dropdown_format2_selected_changed()
{
    Guard(*m_MessageBox, nullptr, [&] {
        const std::uint32_t item = m_DropFormat2.get_selected();
        if (m_Updating || !ValidFormat(item) || item == static_cast<std::uint32_t>(m_EditFormat2))
            return;
        _ReshowNumber(m_EditFormat, static_cast<edit_key_format>(item), _Dual());
        _KeepFormats();
    });
}

// A failure to save the settings is only shown; the window keeps the new notations.
void CKeyDialog::_KeepFormats()
{
    // The next editor starts with the notations used last.
    g_AppSet.SetEditFormat(m_EditFormat);
    g_AppSet.SetEditFormat2(m_EditFormat2);
    const std::string error = SaveChangedSettings();
    if (!error.empty())
        ShowMessage(error, Gtk::MessageType::ERROR);
}

void CKeyDialog::on_button_dual_toggled()
{
    Guard(*m_MessageBox, nullptr, [&] {
        const bool dual = m_CheckDual.get_active();
        // The toggle is compared with the key's own flag, so a repeated report of the same state
        // reshows nothing.
        if (m_Updating || dual == _Dual())
            return;
        _ReshowNumber(m_EditFormat, m_EditFormat2, dual);
    });
}

void CKeyDialog::on_button_type_clicked(int type)
{
    Guard(*m_MessageBox, nullptr, [&] {
        // The button turning off is reported before the one turning on, so
        // the type ends as the chosen one.
        if (!m_Updating)
            m_Key.type = type;
    });
}

// As with the type buttons, the radio turning off also reports, with its own value, before the one
// turning on, and the last call sets the access. Example: the access is 5 and "never" is chosen:
// the mask 5 is remembered and the access becomes never; choosing "schedule" again sets it back to
// 5.
void CKeyDialog::on_button_access_clicked(int value)
{
    Guard(*m_MessageBox, nullptr, [&] {
        if (m_Updating)
            return;
        if (IsSchedule(m_Key.access))
            m_LastScheduleMask = m_Key.access;
        m_Key.access = static_cast<std::uint8_t>(value == kAccessSchedule ? m_LastScheduleMask : value);
        SetSensitive(m_ListZones, IsSchedule(m_Key.access));
    });
}

// m_BadNumberPart 0 means the first (or whole) number failed and 1 the second; any other value
// lets the check go on. The focus moves to the field at fault before its message is shown.
void CKeyDialog::on_button_ok()
{
    Guard(*m_MessageBox, nullptr, [&] {
        UpdateCtrlData(true);
        if (m_BadNumberPart == 0)
        {
            m_EntryNumber.grab_focus();
            ShowMessage("Некорректный номер ключа.\n" +
                            KeyNumberForm(_Dual() ? kKeyPartFirst : kKeyPartWhole, m_EditFormat),
                        Gtk::MessageType::ERROR);
            return;
        }
        if (m_BadNumberPart == 1)
        {
            m_EntryNumber2.grab_focus();
            ShowMessage("Некорректный номер ключа 2.\n" + KeyNumberForm(kKeyPartSecond, m_EditFormat2),
                        Gtk::MessageType::ERROR);
            return;
        }
        // A schedule without a zone would be access "never" in disguise.
        if (m_RadioSchedule.get_active() && _ZoneMask() == 0)
        {
            m_ListZones.grab_focus();
            ShowMessage("Не отмечена ни одна временная зона.", Gtk::MessageType::ERROR);
            return;
        }
        // Hidden first: the owner writes the record with the editor gone
        // from the screen. The slot is its handler (it guards itself).
        const SlotOk ok = m_Ok;
        set_visible(false);
        if (ok)
            ok({m_ExitBank, m_Cell, m_Key});
    });
}

void CKeyDialog::on_button_cancel()
{
    // Cancel only hides: the slot is not called, so the changes made to m_Key go nowhere.
    Guard(*m_MessageBox, nullptr, [&] { set_visible(false); });
}

// The dialog belongs to m_MessageBox, which the window owns; the pointer is valid only while the
// window lives.
Gtk::MessageDialog* CKeyDialog::MessageBox() const
{
    return m_MessageBox->Get();
}

void CKeyDialog::ShowMessage(const std::string& text, Gtk::MessageType type)
{
    m_MessageBox->Show(text, type);
}
