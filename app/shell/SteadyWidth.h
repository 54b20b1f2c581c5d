// Widgets whose text changes but whose width does not, so that what stands
// beside them stays where it is: a status label, a drop-down whose chosen
// item changes.
#pragma once

#include <glibmm/ustring.h>

#include <initializer_list>

namespace Gtk {
class DropDown;
class Label;
class Widget;
}  // namespace Gtk

// The width in pixels of `text` in the font of `widget`.
int TextWidth(Gtk::Widget& widget, const Glib::ustring& text, bool bold = false);

// The label is at least as wide as the widest of `texts`.
void KeepWidthFor(Gtk::Label& label, std::initializer_list<Glib::ustring> texts);
// The label is as wide as the longest connection status it can show.
void KeepConnectionStatusWidth(Gtk::Label& label);

// The drop-down is as wide as it is with its widest item chosen. Measured when
// it is realized, by choosing each item in turn: connect nothing to its choice
// that must not see that.
void KeepWidestItemWidth(Gtk::DropDown& dropDown);
