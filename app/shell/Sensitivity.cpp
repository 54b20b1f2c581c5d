#include "Sensitivity.h"

#include <gtkmm/widget.h>

namespace {

// Each widget from `widget` down reports what it is: usable only when it
// and every ancestor are sensitive.
void ReportSensitivity(Gtk::Widget& widget)
{
    gtk_accessible_update_state(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_STATE_DISABLED, !widget.is_sensitive(),
                                -1);
    for (Gtk::Widget* child = widget.get_first_child(); child; child = child->get_next_sibling())
        ReportSensitivity(*child);
}

}  // namespace

void SetSensitive(Gtk::Widget& widget, bool sensitive)
{
    widget.set_sensitive(sensitive);
    ReportSensitivity(widget);
}
