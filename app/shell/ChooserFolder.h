// The folder a file chooser opens in. The toolkit's own choice is the working
// folder, which, when the program is started from its build, is the source
// tree: a file saved there would land in it unnoticed. A chooser opens in the
// folder of the file last chosen in this run of the program, else in the
// user's home folder.
#pragma once

#include <string>

namespace Gtk {
class FileChooser;
}

// Sets the chooser's folder; call it before setting a suggested name.
void StartInLastFolder(Gtk::FileChooser& chooser);
// Remembers the folder of `path`, a file the user chose, for the next chooser.
void RememberChosenFolder(const std::string& path);
// The folder the next chooser opens in.
std::string NextChooserFolder();
