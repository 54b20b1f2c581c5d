// tolva-demo: the service program. One instance per D-Bus session (the
// application id, this program's own: with another program's id, that
// program's running instance would take this program's starts over); a
// second start presents the running window.
#include "MainWindow.h"

#include <gtkmm/application.h>

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    auto app = Gtk::Application::create("org.tolva.Demo");
    CMainWindow* window = nullptr;
    bool startFailed = false;

    app->signal_activate().connect([&] {
        if (window)
        {
            window->present();
            return;
        }
        // A window that cannot start the library is reported here: an
        // exception must not leave a signal handler, where the toolkit would
        // abort on it.
        try
        {
            window = Gtk::make_managed<CMainWindow>();
        }
        catch (const std::exception& e)
        {
            std::cerr << "tolva-demo: " << e.what() << '\n';
            startFailed = true;
            return;
        }
        app->add_window(*window);
        window->present();
    });
    // Closing the window removes it from the application; destroying it then
    // runs its destroy handler and deletes it (it is managed by the toolkit).
    app->signal_window_removed().connect([&](Gtk::Window* removed) {
        if (removed == window)
        {
            window = nullptr;
            removed->destroy();
        }
    });

    const int status = app->run(argc, argv);
    return startFailed ? 1 : status;
}
