// The converter list window built in the test process with the real library
// and in-process emulated converters calling in on the listening port: what
// is hard to reach from outside (unidentified converters, the refills the
// library's notices cause, typed names, the rescan's ends, destruction in the
// middle of a rescan).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>

#include "AppLog.h"
#include "AppSettings.h"
#include "GuiHarness.h"
#include "MainWindow.h"
#include "NameTables.h"
#include "emu/Converter.h"
#include "emu/IdentText.h"

namespace {

using namespace guitest;
using Rows = std::vector<std::vector<std::string>>;

class MainWindowTest : public GuiTest
{
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        // The window keeps its settings beside the executable: the test
        // binary's, removed before and after.
        std::remove(g_AppSet.GetFilePath().c_str());
        g_AppSet = CAppSetings{};
        // A start of the library of the test's own, so that its search handle
        // sees what the window's does.
        ASSERT_EQ(bvt_init(BVT_VERSION), BVT_OK);
        ASSERT_EQ(bvt_get_search(&m_search), BVT_OK);
    }
    void TearDown() override
    {
        GuiTest::TearDown();
        m_converters.clear();
        bvt_close_handle(m_search);
        bvt_cleanup();
        std::remove(g_AppSet.GetFilePath().c_str());
        g_AppSet = CAppSetings{};
    }

    // A converter calling in on the listening port.
    emu::Converter& CallIn(int serial, int model = 5)
    {
        emu::ConverterConfig config;
        config.serial = serial;
        config.model = model;
        auto& c = *m_converters.emplace_back(std::make_unique<emu::Converter>(config));
        c.StartTcpClient(25000, "127.0.0.1", std::chrono::milliseconds(200));
        return c;
    }

    // The converters the library lists now, by serial number and model.
    std::vector<std::pair<int, int>> Listed()
    {
        std::vector<std::pair<int, int>> found;
        size_t count = 0;
        if (bvt_search_get_converter_count(m_search, &count) != BVT_OK)
            return found;
        for (size_t i = 0; i < count; ++i)
        {
            bvt_converter_info info{};
            if (bvt_search_get_converter_info(m_search, i, &info) == BVT_OK)
                found.emplace_back(info.serial_number, info.model);
        }
        return found;
    }
    // Waits on this thread, without running the main loop, until the library
    // lists exactly these converters.
    bool LibraryLists(std::vector<std::pair<int, int>> want)
    {
        std::sort(want.begin(), want.end());
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until)
        {
            auto found = Listed();
            std::sort(found.begin(), found.end());
            if (found == want)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    static std::string TempRead(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    CMainWindow& MakeMain()
    {
        auto& w = MakeWindow<CMainWindow>();
        EXPECT_TRUE(ShowAndWait(w));
        m_view = Find<Gtk::ColumnView>(w);
        EXPECT_TRUE(m_view);
        return w;
    }
    Rows ViewRows() { return ColumnViewRows(*m_view); }
    std::vector<std::string> Serials()
    {
        std::vector<std::string> serials;
        for (auto& row : ViewRows())
            serials.push_back(row.at(2));
        std::sort(serials.begin(), serials.end());
        return serials;
    }

    bvt_handle m_search = nullptr;
    std::vector<std::unique_ptr<emu::Converter>> m_converters;
    Gtk::ColumnView* m_view = nullptr;
};

TEST_F(MainWindowTest, UnidentifiedConvertersAreListedOnlyWhenAskedFor)
{
    g_AppSet.m_ShowUnidentified = false;
    CMainWindow& w = MakeMain();
    CallIn(11);
    // A converter whose model this program does not know: it names itself
    // with a model line nobody has heard of.
    emu::Converter& stranger = CallIn(22);
    stranger.SetRawHandler([](const uint8_t* data, size_t size) {
        std::vector<emu::LineReply> replies;
        if (std::search(data, data + size, emu::kIdentRequest.begin(), emu::kIdentRequest.end()) != data + size)
        {
            const std::string text =
                "ZX-9000 S/N:22\r\nVersion 1.0, build Mar 14 2023 10:05:00\r\nCurrent mode Normal\r\n";
            replies.push_back({std::vector<uint8_t>(text.begin(), text.end())});
        }
        return replies;
    });
    ASSERT_TRUE(LibraryLists({{11, 5}, {22, 0}})) << ::testing::PrintToString(Listed());
    ASSERT_TRUE(RunUntil([&] { return Serials() == std::vector<std::string>{"11"}; }, kHangLimit));
    RunPending();
    EXPECT_EQ(Serials(), std::vector<std::string>{"11"});

    ASSERT_TRUE(ChooseMenuItem(w, w.GetPopupMenu(), "Показывать неопознанные устройства"));
    ASSERT_TRUE(RunUntil(
        [&] {
            return Serials() == std::vector<std::string>{"11", "22"};
        },
        kHangLimit))
        << ::testing::PrintToString(ViewRows());
    for (auto& row : ViewRows())
    {
        if (row.at(2) == "22")
        {
            EXPECT_EQ(row, (std::vector<std::string>{"22@25000", "", "22", "1.0", row.at(4), "Normal"}));
        }
    }
    Screenshot(w, "unidentified-shown");
    EXPECT_TRUE(g_AppSet.m_ShowUnidentified);
    EXPECT_FALSE(g_AppSet.m_Modified) << "written at once";

    ASSERT_TRUE(ChooseMenuItem(w, w.GetPopupMenu(), "Показывать неопознанные устройства"));
    EXPECT_EQ(Serials(), std::vector<std::string>{"11"});
}

TEST_F(MainWindowTest, ABurstOfListChangesRefillsTheListOnce)
{
    MakeMain();
    RunPending();
    // Three converters call in while the main loop stands still: their list
    // notices pile up behind the window's dispatcher.
    CallIn(31);
    CallIn(32);
    CallIn(33);
    ASSERT_TRUE(LibraryLists({{31, 5}, {32, 5}, {33, 5}})) << ::testing::PrintToString(Listed());
    int refills = 0;
    auto model = std::dynamic_pointer_cast<Gio::ListModel>(m_view->get_model());
    ASSERT_TRUE(model);
    model->signal_items_changed().connect([&](guint, guint, guint) { ++refills; });
    ASSERT_TRUE(RunUntil([&] { return Serials() == std::vector<std::string>{"31", "32", "33"}; }, kHangLimit));
    RunPending(300ms);
    EXPECT_EQ(refills, 1);
}

TEST_F(MainWindowTest, OpeningFollowsTheSelectionAndTypedNames)
{
    CMainWindow& w = MakeMain();
    CallIn(41);
    ASSERT_TRUE(RunUntil([&] { return Serials() == std::vector<std::string>{"41"}; }, kHangLimit));
    auto* entry = Find<Gtk::Entry>(w);
    auto* models = Find<Gtk::DropDown>(w);
    Gtk::Button* open = FindButton(w, "Открыть...");
    ASSERT_TRUE(entry && models && open);
    // Nothing is selected by itself.
    EXPECT_EQ(entry->get_text(), "");
    EXPECT_FALSE(open->get_sensitive());

    // Where the entry and the drop-down stand before a row is chosen.
    ASSERT_TRUE(WaitForFrame(w));
    auto placeOf = [&](Gtk::Widget& widget) {
        double x = -1, y = -1;
        widget.translate_coordinates(w, 0, 0, x, y);
        return std::vector<double>{x, y, double(widget.get_width())};
    };
    const auto entryPlace = placeOf(*entry), modelsPlace = placeOf(*models);

    ASSERT_TRUE(SelectRow(*m_view, 0));
    EXPECT_EQ(entry->get_text(), "41@25000");
    EXPECT_EQ(models->get_selected(), 5u);
    EXPECT_TRUE(open->get_sensitive());
    // The model's longer name moves nothing.
    ASSERT_TRUE(WaitForFrame(w));
    EXPECT_EQ(placeOf(*entry), entryPlace);
    EXPECT_EQ(placeOf(*models), modelsPlace);
    Screenshot(w, "selected");
    // Connects and hands the converter to the converter window, shown modal
    // over this one; closing it closes the converter.
    CConverterDialog& converter = w.GetConverterDialog();
    ASSERT_TRUE(Click(*open));
    ASSERT_TRUE(RunUntil([&] { return converter.is_visible(); }, kHangLimit));
    EXPECT_EQ(w.GetMessageBox(), nullptr);
    EXPECT_TRUE(converter.get_modal());
    EXPECT_EQ(converter.get_transient_for(), &w);
    EXPECT_TRUE(
        RunUntil([&] { return converter.get_title().find("Конвертер (41@25000): K-620 IP с/н: 41") == 0; }, kHangLimit))
        << converter.get_title();
    converter.close();
    EXPECT_TRUE(RunUntil([&] { return !converter.is_visible(); }, kHangLimit));
    // Unselected as a ctrl-click does.
    auto selection = std::dynamic_pointer_cast<Gtk::SingleSelection>(m_view->get_model());
    ASSERT_TRUE(selection);
    selection->set_selected(GTK_INVALID_LIST_POSITION);
    EXPECT_EQ(entry->get_text(), "");
    EXPECT_EQ(models->get_selected(), 0u);
    EXPECT_FALSE(open->get_sensitive());

    // A typed name alone makes "Открыть..." usable. Connecting runs under
    // the progress window, which says so; what the library refuses is shown
    // in the message box (what failed, on which port, and why, in Russian),
    // and the window stays as it was.
    struct Case
    {
        const char* name;
        bvt_status status;
        bool connects;  // the name reaches the connecting
    } cases[] = {
        {"converter.local:1000", BVT_E_INVALIDARG, false},  // no port type reads it
        {"41@25000", BVT_OK, true},                         // the converter that called in
        {"42@25000", BVT_E_PORT_NOT_EXISTS, true},          // one that never did
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        entry->set_text(c.name);
        EXPECT_TRUE(open->get_sensitive());
        ASSERT_TRUE(Click(*open));
        if (c.connects)
        {
            ASSERT_TRUE(w.GetProgressDialog());
            EXPECT_NE(FindLabel(*w.GetProgressDialog(), std::string("Подключение к порту ") + c.name + "..."), nullptr);
        }
        ASSERT_TRUE(RunUntil([&] { return !w.GetProgressDialog(); }, kHangLimit));
        RunPending();
        if (c.status == BVT_OK)
        {
            EXPECT_EQ(w.GetMessageBox(), nullptr);
            EXPECT_TRUE(converter.is_visible());
            converter.close();
            EXPECT_TRUE(RunUntil([&] { return !converter.is_visible(); }, kHangLimit));
            continue;
        }
        EXPECT_FALSE(converter.is_visible());
        auto* box = dynamic_cast<Gtk::MessageDialog*>(w.GetMessageBox());
        ASSERT_TRUE(box);
        EXPECT_TRUE(box->is_visible());
        EXPECT_EQ(box->property_text().get_value().raw(),
                  std::string("Не удалось подключиться к конвертеру на порту ") + c.name +
                      ".\nПричина: " + StatusText(c.status) + ".");
        Screenshot(*box, "refused");
        box->response(Gtk::ResponseType::OK);
        RunPending();
        EXPECT_EQ(w.GetMessageBox(), nullptr);
        EXPECT_EQ(entry->get_text(), c.name);
    }
    entry->set_text("");
    EXPECT_FALSE(open->get_sensitive());
}

// What the window's message box says, for a failure's report.
std::string BoxText(CMainWindow& w)
{
    auto* box = dynamic_cast<Gtk::MessageDialog*>(w.GetMessageBox());
    return box ? box->property_text().get_value().raw() : std::string();
}

TEST_F(MainWindowTest, RescanEndsByCancelByClosingOrByItself)
{
    CMainWindow& w = MakeMain();
    CallIn(51);
    ASSERT_TRUE(RunUntil([&] { return Serials() == std::vector<std::string>{"51"}; }, kHangLimit));

    // "Отмена": the scan is cancelled, the window goes, nothing is reported.
    ASSERT_TRUE(Click(w, "Обновить"));
    auto* progress = w.GetProgressDialog();
    ASSERT_TRUE(progress);
    ASSERT_TRUE(ShowAndWait(*progress));
    Screenshot(*progress, "progress");
    ASSERT_TRUE(Click(*progress, "Отмена"));
    EXPECT_EQ(w.GetProgressDialog(), nullptr);
    RunPending();
    EXPECT_EQ(w.GetMessageBox(), nullptr) << BoxText(w);

    // Closed with its title bar's button: the window goes all the same.
    ASSERT_TRUE(Click(w, "Обновить"));
    progress = w.GetProgressDialog();
    ASSERT_TRUE(progress && ShowAndWait(*progress));
    progress->close();
    EXPECT_TRUE(RunUntil([&] { return w.GetProgressDialog() == nullptr; }, kHangLimit));
    EXPECT_EQ(w.GetMessageBox(), nullptr) << BoxText(w);

    // Left alone, the scan ends and takes the window with it; the converter
    // still calling in is listed again.
    ASSERT_TRUE(Click(w, "Обновить"));
    EXPECT_TRUE(w.GetProgressDialog());
    EXPECT_TRUE(RunUntil([&] { return w.GetProgressDialog() == nullptr; }, kHangLimit));
    EXPECT_EQ(w.GetMessageBox(), nullptr) << BoxText(w);
    EXPECT_TRUE(RunUntil([&] { return Serials() == std::vector<std::string>{"51"}; }, kHangLimit));
}

TEST_F(MainWindowTest, DestroyedInTheMiddleOfARescan)
{
    CMainWindow& w = MakeMain();
    CallIn(61);
    ASSERT_TRUE(Click(w, "Обновить"));
    ASSERT_TRUE(w.GetProgressDialog());
    // The window goes while its scan runs and notices keep coming: its
    // command and search handle close before the library is cleaned up, and
    // nothing reaches the destroyed window afterwards.
    m_windows.Clear();
    RunPending(500ms);
    EXPECT_TRUE(ShownWindows().empty());

    // The library is whole: a new window starts it and lists the converter.
    MakeMain();
    EXPECT_TRUE(RunUntil([&] { return Serials() == std::vector<std::string>{"61"}; }, kHangLimit));
}

// A damaged settings file is read as far as it goes and the user is told,
// in the window, which field stopped the reading.
TEST_F(MainWindowTest, ADamagedSettingsFileIsShownInTheWindow)
{
    const std::string path = g_AppSet.GetFilePath();
    {
        std::ofstream(path, std::ios::binary) << "3\tmaybe\tfalse\n0x1\tfalse\n0\n0";
    }
    CMainWindow& w = MakeMain();
    ASSERT_TRUE(RunUntil([&] { return w.GetMessageBox() != nullptr; }, kHangLimit));
    auto* box = dynamic_cast<Gtk::MessageDialog*>(w.GetMessageBox());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->property_text().get_value().raw(),
              "Не удалось прочитать файл настроек " + path +
                  ": неверное поле «писать лог файл»: \"maybe\"; это и следующие поля оставлены как были");
    EXPECT_EQ(g_AppSet.m_LogLevel, 3);
    Screenshot(*box, "damaged-settings");
}

// A menu choice is written at once; a write that fails is shown while the
// window is open, and the change is kept for the next try.
TEST_F(MainWindowTest, MenuChoicesAreWrittenAtOnceAndAFailedWriteIsShown)
{
    const std::string path = g_AppSet.GetFilePath();
    CMainWindow& w = MakeMain();
    ASSERT_TRUE(ActivateAction(w, "popup1.showunidentified"));
    EXPECT_EQ(TempRead(path), "4\tfalse\ttrue\n0xd\tfalse\n0\n0x2");
    EXPECT_FALSE(g_AppSet.m_Modified);
    EXPECT_EQ(w.GetMessageBox(), nullptr);

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    ASSERT_TRUE(ActivateAction(w, "popup1.loglevel", Glib::Variant<int>::create(2)));
    auto* box = dynamic_cast<Gtk::MessageDialog*>(w.GetMessageBox());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->property_text().get_value().raw(),
              "Не удалось сохранить файл настроек " + path + ": это не обычный файл");
    EXPECT_TRUE(g_AppSet.m_Modified);
    Screenshot(*box, "save-failed");
    std::filesystem::remove(path);
    ASSERT_TRUE(ActivateAction(w, "popup1.clearLogatstartup"));
    EXPECT_EQ(TempRead(path), "2\tfalse\tfalse\n0xd\tfalse\n0\n0x2");
}

// A FIFO in the log's place neither holds the start nor takes entries: the
// window comes up and says once that it runs without a log, and says it again
// when the user switches the log on.
TEST_F(MainWindowTest, ALogFileThatCannotBeUsedIsShownAndNeverWaitedFor)
{
    const std::string log = GetLogFilePath();
    std::filesystem::remove(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    const std::string said =
        "Не удалось открыть лог файл " + log + ": это не обычный файл\nПрограмма работает без лог файла.";
    CMainWindow& w = MakeMain();
    ASSERT_TRUE(RunUntil([&] { return w.GetMessageBox() != nullptr; }, kHangLimit));
    auto* box = dynamic_cast<Gtk::MessageDialog*>(w.GetMessageBox());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->property_text().get_value().raw(), said);
    Screenshot(*box, "log-unusable");
    box->response(Gtk::ResponseType::OK);
    ASSERT_TRUE(RunUntil([&] { return w.GetMessageBox() == nullptr; }, kHangLimit));

    // Switched on, the library logs through it: nothing waits, and the
    // problem is told once more.
    ASSERT_TRUE(ActivateAction(w, "popup1.writelog"));
    CallIn(71);
    ASSERT_TRUE(RunUntil([&] { return Serials() == std::vector<std::string>{"71"}; }, kHangLimit));
    ASSERT_TRUE(RunUntil([&] { return w.GetMessageBox() != nullptr; }, kHangLimit));
    box = dynamic_cast<Gtk::MessageDialog*>(w.GetMessageBox());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->property_text().get_value().raw(), said);
    m_windows.Clear();
    std::filesystem::remove(log);
}

}  // namespace
