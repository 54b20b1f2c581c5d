// The file choosers of the controller window's configuration and firmware
// buttons: what each offers (title, action, filter, suggested name, the
// folder it opens in), that it is modal over the window, that answering it
// leads on with the chosen file, and that it is gone after its answer
// without a toolkit critical warning.
//
// A binary of its own: the toolkit's chooser leaks on its own, and its leaks
// are left out here (FILE_CHOOSER in CMakeLists.txt). What happens after the
// answer is checked for leaks in full in ControllerFilesGuiTest.
#include "ControllerFilesFixture.h"

#include "ChooserFolder.h"
#include "ControllerConfigFile.h"

#include <gtkmm/filechooserdialog.h>

#include <filesystem>
#include <map>

namespace {

using namespace ctrfiles;
namespace fs = std::filesystem;

class ControllerChoosersTest : public ControllerFilesTest
{
protected:
    void SetUp() override
    {
        ControllerFilesTest::SetUp();
        // The working folder is no place for a chooser to open in (started
        // from its build, the program's is the source tree): one of the
        // test's own stands for it.
        m_OldDir = fs::current_path();
        fs::create_directory(m_Dir.Path() / "cwd");
        fs::current_path(m_Dir.Path() / "cwd");
        // The chooser adds what it answers with to the recently used files,
        // under the program's name (the program has one; a test sets it).
        if (!g_get_prgname())
            g_set_prgname("tolva-demo");
    }
    void TearDown() override
    {
        ControllerFilesTest::TearDown();
        std::error_code ec;
        fs::current_path(m_OldDir, ec);
        EXPECT_EQ(m_Criticals.Messages(), std::vector<std::string>{});
    }

    // Presses the button and checks the chooser it opens, and the folder it
    // opens in; its screenshot is named after what it is for.
    static Gtk::FileChooserDialog* OpenChooser(Gtk::Window& w, const std::string& button, const char* title,
                                               Gtk::FileChooser::Action action, const char* filter,
                                               const fs::path& folder)
    {
        const std::map<std::string, std::string> shots = {{"Читать конфигурацию...", "save"},
                                                          {"Записать конфигурацию...", "load"},
                                                          {"Установить прошивку...", "firmware"}};
        if (!Click(w, button))
            return nullptr;
        auto* chooser = WaitForWindowOf<Gtk::FileChooserDialog>();
        if (!chooser)
            return nullptr;
        EXPECT_EQ(chooser->get_title().raw(), title);
        EXPECT_EQ(chooser->get_action(), action);
        EXPECT_TRUE(chooser->get_modal());
        EXPECT_EQ(chooser->get_transient_for(), &w);
        EXPECT_TRUE(chooser->get_filter() && chooser->get_filter()->get_name().raw() == filter);
        EXPECT_TRUE(RunUntil(
            [&] {
                const auto opened = chooser->get_current_folder();
                return opened && opened->get_path() == folder.string();
            },
            kHangLimit))
            << folder;
        EXPECT_TRUE(WaitForFrame(*chooser));
        Screenshot(*chooser, shots.at(button));
        return chooser;
    }

    // Answers the chooser (with a file when one is given: a save with the
    // file's folder and name) and waits until it is destroyed.
    static bool Answer(Gtk::FileChooserDialog* chooser, int response, const std::string& path = {})
    {
        if (!chooser)
            return false;
        // The chooser answers only with a file it has taken.
        std::string held;
        if (!path.empty() && !ChooseFile(GTK_FILE_CHOOSER(chooser->gobj()), path, &held))
        {
            ADD_FAILURE() << path << " not taken; the chooser holds " << held;
            return false;
        }
        bool finalized = false;
        g_object_weak_ref(
            G_OBJECT(chooser->gobj()), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
        chooser->response(response);
        return RunUntil([&] { return finalized; }, kHangLimit);
    }

    static fs::path Home() { return Glib::get_home_dir(); }

    fs::path m_OldDir;
    // A chooser that goes must go quietly.
    CToolkitCriticals m_Criticals;
};

TEST_F(ControllerChoosersTest, ConfigurationChoosers)
{
    const Bytes image = RandomBytes(40, 3);
    ASSERT_NO_FATAL_FAILURE(StartWith(image));
    auto& w = Open();

    // Nothing chosen yet: the user's home folder.
    ASSERT_EQ(NextChooserFolder(), Home());
    auto* save = OpenChooser(w, "Читать конфигурацию...", "Укажите имя файла для сохранения конфигурации контроллера",
                             Gtk::FileChooser::Action::SAVE, "Конфигурации", Home());
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->get_current_name().raw(), "1000.q4n");
    ASSERT_TRUE(Answer(save, Gtk::ResponseType::ACCEPT, m_Dir.File("saved")));
    EXPECT_EQ(TempDir::Read(m_Dir.File("saved.q4n")), MakeCtrConfigFile(BVT_CTR_MODEL_Q4T_NET, image));

    // Cancelled: nothing is written, nothing said. It opens where the file
    // was saved.
    ASSERT_TRUE(
        Answer(OpenChooser(w, "Читать конфигурацию...", "Укажите имя файла для сохранения конфигурации контроллера",
                           Gtk::FileChooser::Action::SAVE, "Конфигурации", m_Dir.Path()),
               Gtk::ResponseType::CANCEL));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_Dir.Path()), fs::directory_iterator()), 2);
    EXPECT_TRUE(fs::is_empty(m_Dir.Path() / "cwd"));

    const Bytes other(image.size(), 0x5A);
    ASSERT_EQ(bvt_controller_write_configuration(Ctr(), other.data(), other.size()), BVT_OK);
    auto* load = OpenChooser(w, "Записать конфигурацию...", "Выберите файл конфигурации",
                             Gtk::FileChooser::Action::OPEN, "Конфигурации", m_Dir.Path());
    ASSERT_TRUE(Answer(load, Gtk::ResponseType::ACCEPT, m_Dir.File("saved.q4n")));
    EXPECT_EQ(EmuCtr().Config().configImage, image);
    EXPECT_TRUE(NoBoxShown());
}

TEST_F(ControllerChoosersTest, FirmwareChooser)
{
    ASSERT_NO_FATAL_FAILURE(StartWith());
    auto& w = Open();
    const std::string path = WriteFile("fw.rom", FirmwareFile(500));
    // A folder chosen before is gone with its test: the home folder again.
    const fs::path start = NextChooserFolder();
    ASSERT_EQ(start, Home());

    ASSERT_TRUE(Answer(OpenChooser(w, "Установить прошивку...", "Выбор файла прошивки контроллера",
                                   Gtk::FileChooser::Action::OPEN, "Прошивки", start),
                       Gtk::ResponseType::CANCEL));
    EXPECT_TRUE(NoBoxShown());

    ASSERT_TRUE(Answer(OpenChooser(w, "Установить прошивку...", "Выбор файла прошивки контроллера",
                                   Gtk::FileChooser::Action::OPEN, "Прошивки", start),
                       Gtk::ResponseType::ACCEPT, path));
    EXPECT_EQ(NextChooserFolder(), m_Dir.Path());
    EXPECT_EQ(BoxText(), kQuestion);
    ASSERT_NO_FATAL_FAILURE(ControllerFilesTest::Answer(Gtk::ResponseType::CANCEL));
    EXPECT_FALSE(ProgressShown());
}

}  // namespace
