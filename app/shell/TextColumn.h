// The text columns of the program's lists (Gtk::ColumnView over a
// Gio::ListStore of row objects): each cell a label, set from the row it is
// bound to at each bind; a label that follows a property of its row (a key
// read later, a row's place) holds the tie in m_Tie, which ends when the view
// hands the label another row or takes it back. The factory's handlers run
// under Guard in the window's message box.
#pragma once

#include <glibmm/binding.h>
#include <gtkmm/columnview.h>
#include <gtkmm/label.h>
#include <gtkmm/listitem.h>

#include <functional>
#include <memory>
#include <string>

class CWindowMessageBox;

// The cell label of every text column.
class CRowLabel : public Gtk::Label
{
public:
    void Untie();
    Glib::RefPtr<Glib::Binding> m_Tie;
};

// Sets a label, untied from the row it showed before, for the item bound.
using BindLabel = std::function<void(CRowLabel& label, const Glib::RefPtr<Gtk::ListItem>& item)>;

// Appends the column `title` of labels aligned `align` to `view`.
void AppendLabelColumn(Gtk::ColumnView& view, CWindowMessageBox& box, const char* title, Gtk::Align align,
                       BindLabel bind);

// The same with the row object of type Row: bind(label, row) (an item of
// another type leaves the label as it is).
template <class Row, class F>
void AppendRowColumn(Gtk::ColumnView& view, CWindowMessageBox& box, const char* title, Gtk::Align align, F bind)
{
    AppendLabelColumn(view, box, title, align,
                      [bind = std::move(bind)](CRowLabel& label, const Glib::RefPtr<Gtk::ListItem>& item) {
                          if (auto row = std::dynamic_pointer_cast<Row>(item->get_item()))
                              bind(label, *row);
                      });
}

// A label that only shows `text(row)` of its row.
template <class Row, class F>
void AppendTextColumn(Gtk::ColumnView& view, CWindowMessageBox& box, const char* title, Gtk::Align align, F text)
{
    AppendRowColumn<Row>(view, box, title, align,
                         [text = std::move(text)](CRowLabel& label, Row& row) { label.set_text(text(row)); });
}
