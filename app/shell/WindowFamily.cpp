#include "WindowFamily.h"

#include <gtk/gtk.h>
#include <gtkmm/window.h>

namespace {

// Works on the toolkit's windows, not their C++ objects: a window the toolkit
// made on its own (a native file chooser's dialog) has none, and one made
// here to look at it would not go with it (the binding deletes a window's C++
// object with the window only when that object is managed): every chooser
// closed this way would leave one behind. The window closed is held while it
// closes, so a handler that destroys it cannot pull it away under this loop.
void CloseOwned(GtkWindow* parent)
{
    // The list is taken anew after each window: closing one may release or
    // make others (bounded: a handler that keeps making new ones must not
    // hold the program here).
    for (int left = 64; left > 0; --left)
    {
        GtkWindow* child = nullptr;
        GListModel* toplevels = gtk_window_get_toplevels();
        for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n && !child; ++i)
        {
            auto* w = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
            if (w != parent && gtk_window_get_transient_for(w) == parent && gtk_widget_get_visible(GTK_WIDGET(w)))
                child = w;  // the reference taken stays with it
            else
                g_object_unref(w);
        }
        if (!child)
            return;
        CloseOwned(child);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (GTK_IS_DIALOG(child))
            gtk_dialog_response(GTK_DIALOG(child), GTK_RESPONSE_DELETE_EVENT);
        G_GNUC_END_IGNORE_DEPRECATIONS
        // A dialog that no handler answered, and every other window.
        if (gtk_widget_get_visible(GTK_WIDGET(child)))
            gtk_widget_set_visible(GTK_WIDGET(child), false);
        g_object_unref(child);
    }
}

}  // namespace

void CloseOwnedWindows(Gtk::Window& parent) noexcept
{
    CloseOwned(parent.gobj());
}
