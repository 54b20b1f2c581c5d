/*
 * Sets and reads column widths of a Gtk::ColumnView by index, and scrolls a row into view. Columns
 * are found in the view's column list model; an index past its end yields null, and each function
 * then does nothing. FixColumnWidth measures the bold title and the given texts with TextWidth,
 * then fixes the widest plus padding. FixedColumnsWidth adds these widths up, and
 * ScrollRowIntoView drives the list view inside the column view.
 */
#include "ColumnLayout.h"

#include "SteadyWidth.h"

#include <gtkmm/columnview.h>
#include <gtkmm/columnviewcolumn.h>

#include <algorithm>

namespace {

// A cell's padding on both sides and its separating border, with a pixel or
// two to spare.
constexpr int kCellPadding = 16;

Glib::RefPtr<Gtk::ColumnViewColumn> ColumnAt(Gtk::ColumnView& view, unsigned column)
{
    const Glib::RefPtr<Gio::ListModel> columns = view.get_columns();
    // An index past the last column gives null, which callers treat as nothing to do.
    if (!columns || column >= columns->get_n_items())
        return {};
    return std::dynamic_pointer_cast<Gtk::ColumnViewColumn>(columns->get_object(column));
}

}  // namespace

void FillWithColumn(Gtk::ColumnView& view, unsigned column)
{
    if (auto c = ColumnAt(view, column))
        c->set_expand(true);
}

void FixColumnWidth(Gtk::ColumnView& view, unsigned column, const std::vector<Glib::ustring>& texts, bool bold)
{
    auto c = ColumnAt(view, column);
    if (!c)
        return;
    // Titles are drawn in bold.
    int widest = TextWidth(view, c->get_title(), true);
    for (const Glib::ustring& text : texts)
        widest = std::max(widest, TextWidth(view, text, bold));
    // A widest text of 120 pixels gives a fixed width of 136.
    c->set_fixed_width(widest + kCellPadding);
}

int FixedColumnsWidth(Gtk::ColumnView& view)
{
    int width = 0;
    // The loop ends at the first index without a column. A column with no fixed width reports -1,
    // which counts as 0.
    for (unsigned i = 0; auto c = ColumnAt(view, i); ++i)
        width += std::max(c->get_fixed_width(), 0);
    return width;
}

void ScrollRowIntoView(Gtk::ColumnView& view, unsigned position)
{
    // The scroll action belongs to the list view inside the column view, so it is activated on
    // each child of that type.
    for (Gtk::Widget* child = view.get_first_child(); child; child = child->get_next_sibling())
        if (GTK_IS_LIST_VIEW(child->gobj()))
            gtk_widget_activate_action(child->gobj(), "list.scroll-to-item", "u", position);
}
