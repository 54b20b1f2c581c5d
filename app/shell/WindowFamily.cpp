#include "WindowFamily.h"

#include <gtkmm/dialog.h>
#include <gtkmm/window.h>

#include <exception>
#include <iostream>

void CloseOwnedWindows(Gtk::Window& parent) noexcept
{
    try
    {
        // The list is taken anew after each window: closing one may release
        // or make others (bounded: a handler that keeps making new ones must
        // not hold the program here).
        for (int left = 64; left > 0; --left)
        {
            Gtk::Window* child = nullptr;
            for (Gtk::Window* w : Gtk::Window::list_toplevels())
                if (w != &parent && w->get_transient_for() == &parent && w->get_visible())
                {
                    child = w;
                    break;
                }
            if (!child)
                return;
            CloseOwnedWindows(*child);
            if (auto* dialog = dynamic_cast<Gtk::Dialog*>(child))
                dialog->response(GTK_RESPONSE_DELETE_EVENT);
            // A dialog that no handler answered, and every other window.
            if (child->get_visible())
                child->set_visible(false);
        }
    }
    catch (const std::exception& e)
    {
        std::cerr << "tolva-demo: a window could not be closed: " << e.what() << '\n';
    }
}
