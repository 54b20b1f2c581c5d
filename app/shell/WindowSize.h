// A window's default size, as much of it as the screen has room for: a list
// window opens large enough for its columns and rows where the screen allows,
// and never larger than the screen.
#pragma once

namespace Gtk {
class Window;
}

// Sets the window's default size to width by height, each limited to nine
// tenths of the screen's.
void SetDefaultSizeOnScreen(Gtk::Window& window, int width, int height);
