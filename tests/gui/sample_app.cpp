// The sample program: the sample window (SampleWindow.h) as an application of
// its own, for the end-to-end harness test.
#include "SampleWindow.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    // BVT_SAMPLE_APP_ID: an application id to hold on the session bus, as a
    // program of that id would (for the test of tolva-demo's own id).
    const char* id = std::getenv("BVT_SAMPLE_APP_ID");
    auto app = id ? Gtk::Application::create(id)
                  : Gtk::Application::create("org.bvtolva.GuiSample", Gio::Application::Flags::NON_UNIQUE);
    return app->make_window_and_run<guisample::CSampleWindow>(argc, argv);
}
