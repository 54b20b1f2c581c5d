/*
 * Measures text in a widget's font through a Pango layout and fixes widgets' minimum widths with
 * size requests, so that later text changes leave their width as it is. A label gets the width of
 * the widest of a set of texts. A drop-down measures itself once it is realized, with each item
 * chosen in turn, then puts the first choice back.
 */
#include "SteadyWidth.h"

#include "NameTables.h"
#include "bvtolva.h"

#include <gtkmm/dropdown.h>
#include <gtkmm/label.h>
#include <pangomm/attrlist.h>
#include <pangomm/layout.h>

#include <algorithm>

int TextWidth(Gtk::Widget& widget, const Glib::ustring& text, bool bold)
{
    Glib::RefPtr<Pango::Layout> layout = widget.create_pango_layout(text);
    // Bold weight is applied to the whole text, because bold glyphs are wider than regular ones.
    if (bold)
    {
        Pango::AttrList attributes;
        auto weight = Pango::Attribute::create_attr_weight(Pango::Weight::BOLD);
        attributes.insert(weight);
        layout->set_attributes(attributes);
    }
    int width = 0;
    int height = 0;
    layout->get_pixel_size(width, height);
    return width;
}

void KeepWidthFor(Gtk::Label& label, std::initializer_list<Glib::ustring> texts)
{
    int widest = 0;
    for (const Glib::ustring& text : texts)
        widest = std::max(widest, TextWidth(label, text));
    // A height of -1 leaves the height unrequested; the request is only a minimum, so a longer
    // text still widens the label.
    label.set_size_request(widest, -1);
}

void KeepConnectionStatusWidth(Gtk::Label& label)
{
    KeepWidthFor(label, {ConnectionStatusText(BVT_DISCONNECTED), ConnectionStatusText(BVT_CONNECTED),
                         ConnectionStatusText(BVT_CONNECTING)});
}

void KeepWidestItemWidth(Gtk::DropDown& dropDown)
{
    // Its items are drawn only once it is in a window: measured then, before
    // the window is first laid out.
    dropDown.signal_realize().connect([&dropDown] {
        // The current choice is saved before the loop changes it and restored after.
        const guint chosen = dropDown.get_selected();
        const Glib::RefPtr<Gio::ListModel> items = dropDown.get_model();
        // Without a model the count is 0 and the requested width becomes 0.
        const guint count = items ? items->get_n_items() : 0;
        int widest = 0;
        for (guint i = 0; i < count; ++i)
        {
            dropDown.set_selected(i);
            int minimum = 0, natural = 0, baseline = 0;
            // The natural width of each choice is kept, not the minimum.
            dropDown.measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, baseline, baseline);
            widest = std::max(widest, natural);
        }
        dropDown.set_selected(chosen);
        dropDown.set_size_request(widest, -1);
    });
}
