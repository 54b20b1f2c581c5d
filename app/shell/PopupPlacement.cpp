#include "PopupPlacement.h"

#include <gtkmm/popover.h>
#include <gtkmm/root.h>
#include <gtkmm/widget.h>

#include <algorithm>

namespace {

struct SPlace
{
    double at;     // where the popup's edge goes
    bool forward;  // it extends from there to the right or down
};

// One direction: `at` the point, `room` the window's extent, `size` the
// popup's. After the point, else before it, else as far back as it must to
// end at the window's edge (from the window's start when it is larger still).
SPlace Place(double at, double room, double size)
{
    if (at + size <= room)
        return {at, true};
    if (size <= at)
        return {at, false};
    return {std::max(0.0, room - size), true};
}

}  // namespace

void PopupAt(Gtk::Popover& popup, Gtk::Widget& clicked, double x, double y)
{
    Gtk::Widget* parent = popup.get_parent();
    auto* window = dynamic_cast<Gtk::Widget*>(clicked.get_root());
    double wx = x;
    double wy = y;
    if (!parent || !window || !clicked.translate_coordinates(*window, x, y, wx, wy))
    {
        popup.set_pointing_to(Gdk::Rectangle(static_cast<int>(x), static_cast<int>(y), 1, 1));
        popup.popup();
        return;
    }
    // Placed before it first shows, so that it never appears elsewhere for
    // a moment. The toolkit measures a hidden widget as nothing: the popup's
    // own measure gives the size it will show at.
    int minimum = 0, width = 0, height = 0, baseline = 0;
    GtkWidget* widget = GTK_WIDGET(popup.gobj());
    GtkWidgetClass* klass = GTK_WIDGET_GET_CLASS(widget);
    klass->measure(widget, GTK_ORIENTATION_HORIZONTAL, -1, &minimum, &width, &baseline, &baseline);
    klass->measure(widget, GTK_ORIENTATION_VERTICAL, width, &minimum, &height, &baseline, &baseline);
    const SPlace across = Place(wx, window->get_width(), width);
    const SPlace down = Place(wy, window->get_height(), height);
    popup.set_halign(across.forward ? Gtk::Align::START : Gtk::Align::END);
    popup.set_position(down.forward ? Gtk::PositionType::BOTTOM : Gtk::PositionType::TOP);
    double px = across.at;
    double py = down.at;
    window->translate_coordinates(*parent, across.at, down.at, px, py);
    popup.set_pointing_to(Gdk::Rectangle(static_cast<int>(px), static_cast<int>(py), 1, 1));
    popup.popup();
}
