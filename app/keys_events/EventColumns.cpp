#include "EventColumns.h"

#include "EventRow.h"
#include "NameTables.h"
#include "TextColumn.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char* kPointerClasses[] = {"write_idx", "read_idx"};

using BindFn = std::function<void(CRowLabel&, CEventRow&)>;

void AddColumn(Gtk::ColumnView& view, CWindowMessageBox& box, const char* title, Gtk::Align align, BindFn bind)
{
    AppendRowColumn<CEventRow>(view, box, title, align, std::move(bind));
}

} // namespace

void AppendEventColumns(Gtk::ColumnView& view, const SEventColumnsOf& of)
{
    CWindowMessageBox& box = *of.messageBox;
    AddColumn(view, box, "№", Gtk::Align::END, [of](CRowLabel& label, CEventRow& row) {
        label.set_text(std::to_string(row.m_Index));
        // Set afresh for every row: a reused label keeps no mark of another.
        const char* mark = of.writeIdx ? PointerClass(row.m_Index, *of.writeIdx, *of.readIdx) : nullptr;
        for (const char* cls : kPointerClasses) {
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
        if (of.centreDirection)
            label.set_halign(Gtk::Align::CENTER);
        label.set_text(DirectionName(row.m_Direction));
    });
    AddColumn(view, box, "Ключ", Gtk::Align::START, [of](CRowLabel& label, CEventRow& row) {
        const bool* emMarine = of.emMarineFormat;
        label.set_text(EventKeyText(row.m_Number.get_value(), row.NumberKnown(), *emMarine));
        // A passage row's key arrives later: the label follows it while it
        // shows this row.
        label.m_Tie = Glib::Binding::bind_property(
            row.m_Number.get_proxy(), label.property_label(), Glib::Binding::Flags::DEFAULT,
            [emMarine](const MyKeyNumber& number) -> std::optional<Glib::ustring> {
                return Glib::ustring(KeyNumberText(number, *emMarine));
            });
    });
    AddColumn(view, box, "Детали", Gtk::Align::START,
              [](CRowLabel& label, CEventRow& row) { label.set_text(EventDetailsText(row)); });
}
