#include "EventColumns.h"

#include "EventRow.h"
#include "HandlerGuard.h"
#include "NameTables.h"

#include <glibmm/binding.h>
#include <gtkmm/columnview.h>
#include <gtkmm/columnviewcolumn.h>
#include <gtkmm/label.h>
#include <gtkmm/listitem.h>
#include <gtkmm/signallistitemfactory.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char* kPointerClasses[] = {"write_idx", "read_idx"};

// A cell label that remembers the tie to the row it shows, so the tie ends
// when the view hands the label another row.
class CEventLabel : public Gtk::Label
{
public:
    void Untie()
    {
        if (m_Tie) {
            m_Tie->unbind();
            m_Tie.reset();
        }
    }
    Glib::RefPtr<Glib::Binding> m_Tie;
};

using BindFn = std::function<void(CEventLabel&, CEventRow&)>;

void on_setup_label(const Glib::RefPtr<Gtk::ListItem>& item, Gtk::Align align)
{
    auto* label = Gtk::make_managed<CEventLabel>();
    label->set_halign(align);
    label->set_valign(Gtk::Align::CENTER);
    label->set_use_underline(false);
    item->set_child(*label);
}

void on_bind(const Glib::RefPtr<Gtk::ListItem>& item, const BindFn& bind)
{
    auto* label = dynamic_cast<CEventLabel*>(item->get_child());
    auto row = std::dynamic_pointer_cast<CEventRow>(item->get_item());
    if (!label || !row)
        return;
    label->Untie();
    bind(*label, *row);
}

void on_unbind(const Glib::RefPtr<Gtk::ListItem>& item)
{
    if (auto* label = dynamic_cast<CEventLabel*>(item->get_child()))
        label->Untie();
}

void AddColumn(Gtk::ColumnView& view, CWindowMessageBox& box, const char* title, Gtk::Align align, BindFn bind)
{
    auto factory = Gtk::SignalListItemFactory::create();
    factory->signal_setup().connect([&box, align](const Glib::RefPtr<Gtk::ListItem>& item) {
        Guard(box, nullptr, [&] { on_setup_label(item, align); });
    });
    factory->signal_bind().connect([&box, bind = std::move(bind)](const Glib::RefPtr<Gtk::ListItem>& item) {
        Guard(box, nullptr, [&] { on_bind(item, bind); });
    });
    factory->signal_unbind().connect(
        [&box](const Glib::RefPtr<Gtk::ListItem>& item) { Guard(box, nullptr, [&] { on_unbind(item); }); });
    view.append_column(Gtk::ColumnViewColumn::create(title, factory));
}

} // namespace

void AppendEventColumns(Gtk::ColumnView& view, const SEventColumnsOf& of)
{
    CWindowMessageBox& box = *of.messageBox;
    AddColumn(view, box, "№", Gtk::Align::END, [of](CEventLabel& label, CEventRow& row) {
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
              [](CEventLabel& label, CEventRow& row) { label.set_text(EventTimeText(row.m_Time)); });
    AddColumn(view, box, "Событие", Gtk::Align::START,
              [](CEventLabel& label, CEventRow& row) { label.set_text(EventTypeText(row)); });
    AddColumn(view, box, "Направление", Gtk::Align::START, [of](CEventLabel& label, CEventRow& row) {
        if (of.centreDirection)
            label.set_halign(Gtk::Align::CENTER);
        label.set_text(DirectionName(row.m_Direction));
    });
    AddColumn(view, box, "Ключ", Gtk::Align::START, [of](CEventLabel& label, CEventRow& row) {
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
              [](CEventLabel& label, CEventRow& row) { label.set_text(EventDetailsText(row)); });
}
