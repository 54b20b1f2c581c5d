// The sample program: the sample window (SampleWindow.h) as an application of
// its own, for the end-to-end harness test.
#include "SampleWindow.h"

int main(int argc, char** argv)
{
    auto app = Gtk::Application::create("org.bvtolva.GuiSample", Gio::Application::Flags::NON_UNIQUE);
    return app->make_window_and_run<guisample::CSampleWindow>(argc, argv);
}
