// The widths of a list's columns and scrolling a row into view. A column view
// sizes its columns by the rows it has widgets for, so widths jump as the
// list scrolls, and leaves an empty band to the right of its last column.
#pragma once

#include <glibmm/ustring.h>

#include <vector>

namespace Gtk {
class ColumnView;
}

// Column `column` takes the width the others leave.
void FillWithColumn(Gtk::ColumnView& view, unsigned column);

// Column `column` is as wide as its title or the widest of `texts`, whatever
// rows are in view. `bold`: the texts may be shown in bold.
void FixColumnWidth(Gtk::ColumnView& view, unsigned column, const std::vector<Glib::ustring>& texts, bool bold = false);

// The width of the columns given a fixed width, together.
int FixedColumnsWidth(Gtk::ColumnView& view);

// Scrolls the list so that row `position` is in view, by as little as it
// takes; a row in view already stays where it is.
void ScrollRowIntoView(Gtk::ColumnView& view, unsigned position);
