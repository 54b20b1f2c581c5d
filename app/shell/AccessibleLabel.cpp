/*
 * Sets screen-reader names and descriptions through GTK's C accessibility calls on each widget's
 * underlying object, so an input is read out by the text of another widget or by a given string.
 */
#include "AccessibleLabel.h"

#include <gtkmm/frame.h>
#include <gtkmm/widget.h>

void LabelInput(Gtk::Widget& input, Gtk::Widget& label)
{
    // The labelled-by value is a nullptr-ended list of widgets, and the -1 ends the list of
    // relations.
    gtk_accessible_update_relation(GTK_ACCESSIBLE(input.gobj()), GTK_ACCESSIBLE_RELATION_LABELLED_BY, label.gobj(),
                                   nullptr, -1);
}

void LabelInput(Gtk::Widget& input, Gtk::Widget& label, Gtk::Widget& more)
{
    // The label comes first in the list, so it is read before the second title.
    gtk_accessible_update_relation(GTK_ACCESSIBLE(input.gobj()), GTK_ACCESSIBLE_RELATION_LABELLED_BY, label.gobj(),
                                   more.gobj(), nullptr, -1);
}

void LabelInput(Gtk::Widget& input, Gtk::Frame& frame)
{
    // A frame without a title widget leaves the input as it was.
    if (Gtk::Widget* title = frame.get_label_widget())
        LabelInput(input, *title);
}

void NameInput(Gtk::Widget& input, const Glib::ustring& name)
{
    gtk_accessible_update_property(GTK_ACCESSIBLE(input.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
}

void DescribeInput(Gtk::Widget& input, const Glib::ustring& description)
{
    gtk_accessible_update_property(GTK_ACCESSIBLE(input.gobj()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   description.c_str(), -1);
}
