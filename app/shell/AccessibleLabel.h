// The names a screen reader gives the program's inputs. An entry or a spin
// button has no text of its own to be named by (the toolkit would name it by
// its type): it is named by the label beside it, or by the title of the frame
// it stands in.
#pragma once

#include <glibmm/ustring.h>

namespace Gtk {
class Frame;
class Widget;
}  // namespace Gtk

// `input` is named by `label` (a label or a frame's title), or by `label` and
// then `more` (a row's and a column's title in a grid).
void LabelInput(Gtk::Widget& input, Gtk::Widget& label);
void LabelInput(Gtk::Widget& input, Gtk::Widget& label, Gtk::Widget& more);
// `input` is named by the title of `frame`.
void LabelInput(Gtk::Widget& input, Gtk::Frame& frame);
// `input` is named by a text where nothing beside it says what it holds.
void NameInput(Gtk::Widget& input, const Glib::ustring& name);
// `input` is described by `description` (said after its name).
void DescribeInput(Gtk::Widget& input, const Glib::ustring& description);
