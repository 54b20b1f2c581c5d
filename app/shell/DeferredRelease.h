// Releasing an object that is emitting one of its own signals (a window's
// button, poll, hide or response handler calls the owner, which wants the
// window gone): destroying it there would pull the widgets out from under the
// toolkit code that is still running. Instead the owner disconnects its
// handlers from it, empties its member and hands the last reference to a
// one-shot idle callback, which drops it once the emission has returned.
#pragma once

#include <gtkmm.h>

#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

// Empties member and destroys what it held at the next idle of the main loop.
// A window is hidden at once, so it is gone from the screen when the handler
// returns. The connections are disconnected first, so no handler of the owner
// runs for the object again (the hide that follows included).
template <class T>
void ReleaseAtIdle(std::shared_ptr<T>& member, std::initializer_list<sigc::connection*> connections = {})
{
    for (sigc::connection* c : connections)
        if (c)
            c->disconnect();
    std::shared_ptr<T> held = std::move(member);
    member.reset();
    if (!held)
        return;
    if constexpr (std::is_base_of_v<Gtk::Window, T>)
        held->set_visible(false);
    Glib::signal_idle().connect_once([held = std::move(held)]() mutable { held.reset(); });
}
