// A window closed while one of its file choosers is open (the converter
// window's firmware chooser, the controller window's configuration and
// firmware choosers), by each path that closes it: the chooser goes with it
// as if cancelled and is released, and the windows and choosers open again.
//
// The chooser's dialog is the toolkit's own window: the test looks at it
// through the toolkit only, so that no C++ object the test made for it hides
// one the program makes or leaves behind.
#include "ConverterDialogFixture.h"

#include "../app_shell/TempDir.h"
#include "ChooserFolder.h"
#include "ControllerConfigFile.h"

#include <gtkmm/messagedialog.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>

namespace {

using namespace cvtgui;

// Records what the toolkit warns about while it lives, each message still
// printed as before.
class CToolkitWarnings
{
public:
    CToolkitWarnings()
    {
        for (int i = 0; i < kDomains; ++i)
            m_handlers[i] = g_log_set_handler(kDomain[i],
                                              static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
                                                                          G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                                              &CToolkitWarnings::OnMessage, this);
    }
    ~CToolkitWarnings()
    {
        for (int i = 0; i < kDomains; ++i)
            g_log_remove_handler(kDomain[i], m_handlers[i]);
    }
    CToolkitWarnings(const CToolkitWarnings&) = delete;
    CToolkitWarnings& operator=(const CToolkitWarnings&) = delete;
    const std::vector<std::string>& Messages() const { return m_messages; }

private:
    static constexpr int kDomains = 3;
    static constexpr const char* kDomain[kDomains] = {"Gtk", "Gdk", "GLib-GObject"};
    static void OnMessage(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self)
    {
        static_cast<CToolkitWarnings*>(self)->m_messages.emplace_back(std::string(domain) + ": " +
                                                                      (message ? message : ""));
        g_log_default_handler(domain, level, message, nullptr);
    }
    guint m_handlers[kDomains] = {};
    std::vector<std::string> m_messages;
};

// The shown dialog of a file chooser, if any.
GtkWindow* ShownChooserDialog()
{
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n; ++i)
    {
        auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
        g_object_unref(window);  // the list keeps it
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)))
            return window;
    }
    return nullptr;
}

// Puts `path` in the chooser, so that an "OK" would take it.
bool Preselect(GtkWindow* dialog, const std::string& path)
{
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // It takes a file once it has read the folder it opens in.
    const std::string start = NextChooserFolder();
    auto folderIs = [&](const std::string& folder) {
        GFile* current = gtk_file_chooser_get_current_folder(chooser);
        char* opened = current ? g_file_get_path(current) : nullptr;
        const bool same = opened && folder == opened;
        g_free(opened);
        if (current)
            g_object_unref(current);
        return same;
    };
    if (!RunUntil([&] { return folderIs(start); }, kHangLimit))
        return false;
    std::string held;
    if (ChooseFile(chooser, path, &held))
        return true;
    ADD_FAILURE() << path << " not taken; the chooser holds " << held;
    return false;
    G_GNUC_END_IGNORE_DEPRECATIONS
}

class ConverterClosingChoosersTest : public ConverterDialogTest
{
protected:
    void SetUp() override
    {
        ConverterDialogTest::SetUp();
        // A file a chooser answers with goes to the recently used files,
        // under the program's name (the program has one; a test sets it).
        if (!g_get_prgname())
            g_set_prgname("tolva-demo");
    }
    void TearDown() override
    {
        ConverterDialogTest::TearDown();
        EXPECT_EQ(m_warnings.Messages(), std::vector<std::string>{});
    }

    TempDir m_dir;
    CToolkitWarnings m_warnings;
    std::deque<bool> m_finalized;  // outlives the windows
};

TEST_F(ConverterClosingChoosersTest, ClosingAWindowCancelsAndReleasesItsOpenChooser)
{
    // A network converter in Advanced mode takes a firmware image: a file
    // the chooser let through would start a transfer.
    ASSERT_NO_FATAL_FAILURE(StartEmu(ctremu::Format::Advanced));
    auto& w = MakeWindow<CConverterDialog>();
    // As the converter list window holds it.
    w.set_hide_on_close(true);
    w.signal_hide().connect([&] {
        bvt::CConverter none;
        w.SetConverter(none);
    });
    CControllerDialog& ctr = w.GetControllerDialog();
    const std::string rom = m_dir.File("fw.rom");
    TempDir::Write(rom, std::string(1000, 'x'));
    const std::vector<std::uint8_t> image = EmuCtr(1000).Config().configImage;
    std::vector<std::uint8_t> other = image;
    for (auto& b : other)
        b ^= 0xFF;
    const std::string config = m_dir.File("other.q4n");
    TempDir::Write(config, MakeCtrConfigFile(BVT_CTR_MODEL_Q4T_NET, other));
    const std::string saved = m_dir.File("saved.q4n");

    enum Which
    {
        Converter,
        Controller
    };
    const std::map<std::string, std::function<void(Gtk::Window&)>> paths = {
        {"close", [](Gtk::Window& x) { x.close(); }},
        {"window.close", [](Gtk::Window& x) { x.activate_action("window.close"); }},
        {"hide", [](Gtk::Window& x) { x.set_visible(false); }},
    };
    struct Case
    {
        Which owner;  // the window whose button opens the chooser
        const char* button;
        std::string file;  // what "OK" would take
        Which closed;
        const char* path;
    };
    const Case cases[] = {
        {Converter, "Установить прошивку...", rom, Converter, "close"},
        {Controller, "Установить прошивку...", rom, Converter, "window.close"},
        {Controller, "Записать конфигурацию...", config, Converter, "hide"},
        {Controller, "Читать конфигурацию...", saved, Controller, "close"},
        {Controller, "Записать конфигурацию...", config, Controller, "window.close"},
        {Controller, "Установить прошивку...", rom, Controller, "hide"},
    };
    auto window = [&](Which which) -> Gtk::Window& {
        if (which == Controller)
            return ctr;
        return w;
    };
    // The converter row and the controller row open their windows again.
    auto open = [&](Which which) {
        if (!w.is_visible())
        {
            ASSERT_NO_FATAL_FAILURE(Hand(w));
        }
        if (which == Controller && !ctr.is_visible())
        {
            ASSERT_TRUE(RunUntil([&] { return ColumnViewRows(View(w)).size() == 2; }, kHangLimit));
            ASSERT_TRUE(SelectRow(View(w), 0));
            ASSERT_TRUE(Click(w, "Открыть..."));
            ASSERT_TRUE(RunUntil([&] { return ctr.is_visible(); }, kHangLimit));
        }
    };
    auto openChooser = [&](Which owner, const char* button) -> GtkWindow* {
        if (!Click(window(owner), button))
            return nullptr;
        GtkWindow* dialog = nullptr;
        RunUntil([&] { return (dialog = ShownChooserDialog()) != nullptr; }, kHangLimit);
        EXPECT_TRUE(dialog && gtk_window_get_transient_for(dialog) == window(owner).gobj());
        return dialog;
    };
    // Set when the dialog is finalized, whenever that is.
    auto watchFinalize = [&](GtkWindow* dialog) -> const bool& {
        bool& finalized = m_finalized.emplace_back(false);
        g_object_weak_ref(
            G_OBJECT(dialog), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
        return finalized;
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.button) + (c.owner == Converter ? " (converter)" : " (controller)") + ", " +
                     (c.closed == Converter ? "converter" : "controller") + " window by " + c.path);
        ASSERT_NO_FATAL_FAILURE(open(c.owner));
        GtkWindow* dialog = openChooser(c.owner, c.button);
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(Preselect(dialog, c.file));
        const bool& finalized = watchFinalize(dialog);

        paths.at(c.path)(window(c.closed));
        // Off the screen at once; released at idle, after its response
        // signal, with nothing of it left behind.
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(dialog)));
        EXPECT_FALSE(finalized);
        auto* wrapper = dynamic_cast<Gtk::Object*>(Glib::ObjectBase::_get_current_wrapper(G_OBJECT(dialog)));
        EXPECT_TRUE(!wrapper || wrapper->is_managed_()) << "a C++ object made for the chooser's dialog stays behind";
        EXPECT_TRUE(RunUntil([&] { return finalized; }, kHangLimit));

        const std::vector<Gtk::Window*> stays =
            c.closed == Converter ? std::vector<Gtk::Window*>{} : std::vector<Gtk::Window*>{&w};
        EXPECT_TRUE(RunUntil([&] { return ShownWindows() == stays; }, kHangLimit));
        for (Gtk::Window* left : ShownWindows())
            if (left != &w || c.closed == Converter)
                ADD_FAILURE() << "left on the screen: " << left->get_title();
        // Answered as cancelled: nothing taken from the file.
        EXPECT_FALSE(Line().IpFirmware().Started());
        EXPECT_EQ(EmuCtr(1000).Config().configImage, image);
        EXPECT_FALSE(std::filesystem::exists(saved));
    }

    // Still usable: a chooser opens again and its own "Отмена" closes it.
    ASSERT_NO_FATAL_FAILURE(open(Converter));
    GtkWindow* dialog = openChooser(Converter, "Установить прошивку...");
    ASSERT_TRUE(dialog);
    const bool& finalized = watchFinalize(dialog);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    G_GNUC_END_IGNORE_DEPRECATIONS
    EXPECT_TRUE(RunUntil([&] { return finalized; }, kHangLimit));
    EXPECT_TRUE(RunUntil([&] { return ShownWindows() == std::vector<Gtk::Window*>{&w}; }, kHangLimit));
    w.close();
    EXPECT_TRUE(RunUntil([&] { return ShownWindows().empty(); }, kHangLimit));
}

}  // namespace
