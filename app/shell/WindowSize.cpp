#include "WindowSize.h"

#include <gdkmm/display.h>
#include <gdkmm/monitor.h>
#include <gtkmm/window.h>

#include <algorithm>

void SetDefaultSizeOnScreen(Gtk::Window& window, int width, int height)
{
    // The window has no place on the screen yet: the first monitor stands
    // for the one it will open on.
    const Glib::RefPtr<Gdk::Display> display = window.get_display();
    const Glib::RefPtr<Gio::ListModel> monitors = display ? display->get_monitors() : nullptr;
    const auto monitor = monitors && monitors->get_n_items() > 0
                             ? std::dynamic_pointer_cast<Gdk::Monitor>(monitors->get_object(0))
                             : nullptr;
    if (monitor)
    {
        Gdk::Rectangle screen;
        monitor->get_geometry(screen);
        width = std::min(width, screen.get_width() * 9 / 10);
        height = std::min(height, screen.get_height() * 9 / 10);
    }
    window.set_default_size(width, height);
}
