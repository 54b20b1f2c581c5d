// Opening a popup menu where the user clicked. The click gesture reports its
// point in the widget that was clicked, while the menu hangs on another widget
// (its parent), which differs from it once a list is scrolled; and the toolkit
// keeps a popup on the screen, not inside its window, so a menu opened low in
// a window would hang past its bottom edge.
#pragma once

namespace Gtk {
class Popover;
class Widget;
}  // namespace Gtk

// Points `popup` at (x, y) of `clicked` and pops it up inside the window:
// below and to the right of the point, else above or to the left of it where
// there is room, else moved back from the point as far as it must.
void PopupAt(Gtk::Popover& popup, Gtk::Widget& clicked, double x, double y);
