/*
 * Keeps the folder of the last file chosen in this run and opens each new chooser there.
 * MakeFileChooser builds a modal native chooser with one filter and starts it in
 * NextChooserFolder's folder. NextChooserFolder falls back to the home folder when nothing is
 * remembered or the folder is no longer a directory. The owner calls RememberChosenFolder with the
 * chosen path, so the next chooser starts there.
 */
#include "ChooserFolder.h"

#include <giomm/file.h>
#include <glibmm/miscutils.h>
#include <gtkmm/filefilter.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <system_error>

namespace {

// Main loop only, like the choosers.
std::string& LastFolder()
{
    // A function-local static, made on first use and shared by every chooser.
    static std::string folder;
    return folder;
}

}  // namespace

std::string NextChooserFolder()
{
    const std::string& last = LastFolder();
    // The error_code overload reports failure instead of throwing, and a failed check counts as no
    // directory.
    std::error_code error;
    // A folder removed since is no place to open in.
    if (!last.empty() && std::filesystem::is_directory(last, error))
        return last;
    return Glib::get_home_dir();
}

void StartInLastFolder(Gtk::FileChooser& chooser)
{
    const std::string folder = NextChooserFolder();
    // An empty result leaves the folder the chooser would pick for itself.
    if (folder.empty())
        return;
    try
    {
        chooser.set_current_folder(Gio::File::create_for_path(folder));
    }
    catch (const Glib::Error&)
    {
        // Gone meanwhile: the chooser opens where the toolkit puts it.
    }
}

Glib::RefPtr<Gtk::FileChooserNative> MakeFileChooser(Gtk::Window& parent, const Glib::ustring& title,
                                                     Gtk::FileChooser::Action action, const Glib::ustring& filterName,
                                                     const Glib::ustring& pattern)
{
    auto chooser = Gtk::FileChooserNative::create(title, parent, action, "OK", "Отмена");
    chooser->set_modal(true);
    auto filter = Gtk::FileFilter::create();
    filter->set_name(filterName);
    filter->add_pattern(pattern);
    chooser->add_filter(filter);
    StartInLastFolder(*chooser);
    return chooser;
}

void RememberChosenFolder(const std::string& path)
{
    // "/home/u/a.bin" remembers "/home/u". A bare file name has an empty parent, and the previous
    // folder is kept.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty())
        LastFolder() = folder.string();
}
