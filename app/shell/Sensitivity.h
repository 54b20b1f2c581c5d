// What a window greys is greyed for assistive technology too. The toolkit
// (GTK 4.8) reports a widget as sensitive on the accessibility bus from the
// widget's own setting alone: a button inside a greyed frame is drawn grey
// and takes no click, yet a screen reader offers it as usable. So a window
// greys or ungreys a container (a frame of commands, a box of switches, a
// list) through SetSensitive, which also tells every widget inside whether
// it can now be used: by its own setting and every ancestor's.
//
//   SetSensitive(m_FrameControl, m_Connected);
//
// A widget inside a container greyed this way is greyed this way too: a
// plain set_sensitive would report its own setting again, whatever its
// container says.
#pragma once

namespace Gtk {
class Widget;
}  // namespace Gtk

void SetSensitive(Gtk::Widget& widget, bool sensitive);
