/*
 * Adds the event list's six columns to a ColumnView and fixes their widths. Each column binds a
 * CRowLabel to a CEventRow through AppendRowColumn. SEventColumnsOf is copied into the bind
 * lambdas, but the pointers it holds (pointer indices and the Em-Marine flag) are dereferenced at
 * every bind, so their targets must stay alive while rows are shown. Widths are measured from
 * sample texts covering what each column can show.
 */
#include "EventColumns.h"

#include "BvtTexts.h"
#include "ColumnLayout.h"
#include "EventRow.h"
#include "NameTables.h"
#include "TextColumn.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// These are the only classes the number column sets, and its loop clears both on every bind.
constexpr const char* kPointerClasses[] = {"write_idx", "read_idx"};

using BindFn = std::function<void(CRowLabel&, CEventRow&)>;

void AddColumn(Gtk::ColumnView& view, CWindowMessageBox& box, const char* title, Gtk::Align align, BindFn bind)
{
    AppendRowColumn<CEventRow>(view, box, title, align, std::move(bind));
}

// The texts a column can show, or as wide as any it can show: each column is
// given the width of the widest, so widths do not jump as the list scrolls.
using Texts = std::vector<Glib::ustring>;

template <std::size_t N>
Texts TableTexts(const char* const (&table)[N])
{
    return Texts(std::begin(table), std::end(table));
}

Texts KeyTexts()
{
    Texts texts;
    // Five fill bytes, three flag sets and two formats give 30 key texts.
    for (std::uint8_t byte : {0x00, 0x88, 0xBB, 0xDD, 0xFF})
    {
        bvt_key_number number{};
        // Only the first six bytes are filled; the rest stay zero from the value-initialisation.
        std::fill(std::begin(number.bytes), std::begin(number.bytes) + 6, byte);
        for (unsigned flags : {0u, unsigned{BVT_KEY_FLAG_SHORT}, unsigned{BVT_KEY_FLAG_DUAL}})
            for (bool emMarine : {false, true})
                texts.emplace_back(KeyNumberText(MyKeyNumber(number, static_cast<std::uint8_t>(flags)), emMarine));
    }
    return texts;
}

Texts DetailsTexts()
{
    Texts texts;
    // The flags' texts vary with their digits, the on-off words with bits 0 and 1.
    const std::uint8_t flags[] = {0x00, 0x01, 0x02, 0x03, 0xDC, 0xDD, 0xDE, 0xDF, 0xFC, 0xFD, 0xFE, 0xFF};
    SEventFields event;
    event.m_Trigger = 255;
    event.m_Format = BVT_EVENT_FORMAT_MODE;
    for (std::uint8_t f : flags)
    {
        event.m_Flags = f;
        // The loop steps through every index of kControllerModeNames, so a name added to that
        // table is measured too.
        for (event.m_Mode = 0; event.m_Mode < static_cast<bvt_controller_mode>(std::size(kControllerModeNames));
             ++event.m_Mode)
            texts.emplace_back(EventDetailsText(event));
    }
    event.m_Format = BVT_EVENT_FORMAT_STATE;
    for (std::uint8_t f : flags)
    {
        event.m_Flags = f;
        for (bvt_event_type type : {BVT_EVENT_FIRE, BVT_EVENT_SECURITY, BVT_EVENT_POWER_CONTROL})
        {
            event.m_Type = type;
            texts.emplace_back(EventDetailsText(event));
        }
    }
    event.m_Format = BVT_EVENT_FORMAT_PASSAGE;
    event.m_KeyBank = 1;
    event.m_KeyPos = 99999;
    // One passage text with a five-digit key position and bank 1.
    texts.emplace_back(EventDetailsText(event));
    return texts;
}

}  // namespace

void AppendEventColumns(Gtk::ColumnView& view, const SEventColumnsOf& of)
{
    CWindowMessageBox& box = *of.messageBox;
    AddColumn(view, box, "№", Gtk::Align::END, [of](CRowLabel& label, CEventRow& row) {
        label.set_text(std::to_string(row.m_Index));
        // Set afresh for every row: a reused label keeps no mark of another.
        const char* mark = of.writeIdx ? PointerClass(row.m_Index, *of.writeIdx, *of.readIdx) : nullptr;
        for (const char* cls : kPointerClasses)
        {
            if (mark && std::string_view(mark) == cls)
                label.add_css_class(cls);
            else
                label.remove_css_class(cls);
        }
    });
    AddColumn(view, box, "Дата и время", Gtk::Align::START,
              [](CRowLabel& label, CEventRow& row) { label.set_text(EventTimeText(row.m_Time)); });
    AddColumn(view, box, "Событие", Gtk::Align::START,
              [](CRowLabel& label, CEventRow& row) { label.set_text(EventTypeText(row)); });
    AddColumn(view, box, "Направление", Gtk::Align::START, [of](CRowLabel& label, CEventRow& row) {
        // The alignment is set only when of.centreDirection is true.
        if (of.centreDirection)
            label.set_halign(Gtk::Align::CENTER);
        label.set_text(DirectionName(row.m_Direction));
    });
    AddColumn(view, box, "Ключ", Gtk::Align::START, [of](CRowLabel& label, CEventRow& row) {
        const bool* emMarine = of.emMarineFormat;
        // emMarine is read through the pointer at each bind, so a change of the format flag shows
        // on the next bind or the next key change.
        label.set_text(EventKeyText(row.m_Number.get_value(), row.NumberKnown(), *emMarine));
        // A passage row's key arrives later: the label follows it while it
        // shows this row.
        label.m_Tie = Glib::Binding::bind_property(
            row.m_Number.get_proxy(), label.property_label(), Glib::Binding::Flags::DEFAULT,
            [emMarine](const MyKeyNumber& number) -> std::optional<Glib::ustring> {
                // The transform always returns a value, so every change of the row's key is
                // written into the label.
                return Glib::ustring(KeyNumberText(number, *emMarine));
            });
    });
    AddColumn(view, box, "Детали", Gtk::Align::START,
              [](CRowLabel& label, CEventRow& row) { label.set_text(EventDetailsText(row)); });

    // The pointer rows' numbers are bold.
    FixColumnWidth(view, 0, {"00000"}, true);
    // A zero-filled sample in the date and time text's layout.
    FixColumnWidth(view, 1, {"00-00-0000 00:00:00"});
    // Every name of the table is measured, so the widest fixes the column width.
    FixColumnWidth(view, 2, TableTexts(kEventTypeNames));
    FixColumnWidth(view, 3, TableTexts(kDirectionNames));
    FixColumnWidth(view, 4, KeyTexts());
    FixColumnWidth(view, 5, DetailsTexts());
    // Column 5, the details column, is the last one added.
    FillWithColumn(view, 5);
}
