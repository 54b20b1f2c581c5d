// The program's file choosers and the folder each opens in.
//
// A chooser is the toolkit's native chooser object (Gtk::FileChooserNative),
// not a Gtk::FileChooserDialog made from C++: a dialog widget made from C++ is
// an instance of a subclass the binding registers for it, and the toolkit
// (4.8) looks for the template of a widget it disposes on the instance's own
// class, where that subclass has none, so every such chooser printed a
// critical warning as it went. The native chooser makes the toolkit's own
// dialog (or asks the desktop's portal, where there is one) and disposes of it
// with itself.
//
// The toolkit's own choice of folder is the working folder, which, when the
// program is started from its build, is the source tree: a file saved there
// would land in it unnoticed. A chooser opens in the folder of the file last
// chosen in this run of the program, else in the user's home folder.
#pragma once

#include <gtkmm/filechooser.h>
#include <gtkmm/filechoosernative.h>

#include <string>

namespace Gtk {
class Window;
}

// A modal chooser over parent, not shown yet, with the program's buttons
// ("OK", "Отмена"), one filter and the folder of NextChooserFolder. Its owner
// answers its response signal and releases it outside that signal
// (DeferredRelease.h).
Glib::RefPtr<Gtk::FileChooserNative> MakeFileChooser(Gtk::Window& parent, const Glib::ustring& title,
                                                     Gtk::FileChooser::Action action, const Glib::ustring& filterName,
                                                     const Glib::ustring& pattern);

// Sets the chooser's folder; call it before setting a suggested name.
void StartInLastFolder(Gtk::FileChooser& chooser);
// Remembers the folder of `path`, a file the user chose, for the next chooser.
void RememberChosenFolder(const std::string& path);
// The folder the next chooser opens in.
std::string NextChooserFolder();
