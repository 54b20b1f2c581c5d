// A window that goes off the screen takes the windows it owns along. The
// title bar cannot close a window while a modal child of it is shown, but
// other paths can (the window's close action as a screen reader invokes it,
// gtk_window_close, the "window.close" action, a plain hide): a child left
// behind would stay on the screen, modal, for a window that is gone, and
// block the program until closed by hand. A window whose children must not
// outlive it calls this from its hide handler, before it lets go of its
// device.
#pragma once

namespace Gtk {
class Window;
}

// Closes every shown window transient for `parent`, the deepest first, each
// as its own title bar would: a dialog is answered with
// GTK_RESPONSE_DELETE_EVENT (its owner's response handler runs and releases
// it), any other window is hidden (its owner's hide handler runs). Main loop
// only; never throws.
void CloseOwnedWindows(Gtk::Window& parent) noexcept;
