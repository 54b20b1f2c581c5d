/*
 * Builds one label column from a list item factory. Setup gives each list item a managed
 * CRowLabel; bind unties the label from its previous row, then calls the caller's bind; unbind
 * ends the tie. The three handlers run under Guard with the box, which they capture by reference,
 * so the box must outlive the view.
 */
#include "TextColumn.h"

#include "HandlerGuard.h"

#include <gtkmm/columnviewcolumn.h>
#include <gtkmm/signallistitemfactory.h>

void CRowLabel::Untie()
{
    // Calling Untie with no tie does nothing, so both bind and unbind may call it freely.
    if (m_Tie)
    {
        m_Tie->unbind();
        m_Tie.reset();
    }
}

namespace {

CRowLabel* LabelOf(const Glib::RefPtr<Gtk::ListItem>& item)
{
    // Returns null when the child is not a CRowLabel, and callers then skip the item.
    return dynamic_cast<CRowLabel*>(item->get_child());
}

}  // namespace

void AppendLabelColumn(Gtk::ColumnView& view, CWindowMessageBox& box, const char* title, Gtk::Align align,
                       BindLabel bind)
{
    auto factory = Gtk::SignalListItemFactory::create();
    factory->signal_setup().connect([&box, align](const Glib::RefPtr<Gtk::ListItem>& item) {
        Guard(box, nullptr, [&] {
            auto* label = Gtk::make_managed<CRowLabel>();
            label->set_halign(align);
            label->set_valign(Gtk::Align::CENTER);
            label->set_use_underline(false);
            item->set_child(*label);
        });
    });
    factory->signal_bind().connect([&box, bind = std::move(bind)](const Glib::RefPtr<Gtk::ListItem>& item) {
        Guard(box, nullptr, [&] {
            CRowLabel* label = LabelOf(item);
            // An item that has no row object leaves the label as it is.
            if (!label || !item->get_item())
                return;
            // A recycled label would otherwise keep following the row it showed before.
            label->Untie();
            bind(*label, item);
        });
    });
    factory->signal_unbind().connect([&box](const Glib::RefPtr<Gtk::ListItem>& item) {
        Guard(box, nullptr, [&] {
            if (CRowLabel* label = LabelOf(item))
                label->Untie();
        });
    });
    view.append_column(Gtk::ColumnViewColumn::create(title, factory));
}
