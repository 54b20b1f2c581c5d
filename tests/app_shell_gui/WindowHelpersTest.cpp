// The window helpers under the virtual X server: the deferred release, the
// window's message box and the popup menu's placement.
#include <gtest/gtest.h>

#include "AppLog.h"
#include "AppSettings.h"
#include "BvtBinding.h"
#include "DeferredRelease.h"
#include "GuiHarness.h"
#include "HandlerGuard.h"
#include "PopupPlacement.h"
#include "ProgressDialog.h"
#include "WindowMessageBox.h"

#include <giomm/menu.h>
#include <gtkmm/popovermenu.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <stdexcept>

namespace {

using namespace guitest;

class WindowHelpersTest : public GuiTest
{
protected:
    Gtk::Window& Owner()
    {
        auto& w = MakeWindow<Gtk::Window>();
        w.set_title("Владелец");
        w.set_default_size(500, 300);
        EXPECT_TRUE(ShowAndWait(w));
        return w;
    }
};

TEST_F(WindowHelpersTest, ReleaseAtIdleHidesNowAndDestroysAfterTheEmission)
{
    Gtk::Window& owner = Owner();
    auto child = std::make_shared<Gtk::Window>();
    child->set_transient_for(owner);
    ASSERT_TRUE(ShowAndWait(*child));
    int hides = 0;
    sigc::connection hide = child->signal_hide().connect([&] { ++hides; });
    std::weak_ptr<Gtk::Window> watch = child;

    ReleaseAtIdle(child, {&hide, nullptr});
    EXPECT_FALSE(child);
    EXPECT_FALSE(hide.connected());
    ASSERT_FALSE(watch.expired());  // still alive until the loop is idle
    EXPECT_FALSE(watch.lock()->is_visible());
    EXPECT_EQ(hides, 0);  // the owner's handler is off already
    EXPECT_TRUE(RunUntil([&] { return watch.expired(); }, kHangLimit));

    // An empty member is left as it is.
    std::shared_ptr<Gtk::Window> none;
    ReleaseAtIdle(none);
    EXPECT_FALSE(none);
}

TEST_F(WindowHelpersTest, ReleaseInsideOwnHideAndWithTheOwnerGoneFirst)
{
    // Released from inside its own hide signal (the user closed it).
    Gtk::Window& owner = Owner();
    auto dlg = std::make_shared<CProgressDialog>();
    dlg->set_transient_for(owner);
    dlg->set_hide_on_close(true);
    std::weak_ptr<CProgressDialog> watch = dlg;
    sigc::connection hide = dlg->signal_hide().connect([&] { ReleaseAtIdle(dlg, {&hide}); });
    ASSERT_TRUE(ShowAndWait(*dlg));
    dlg->close();
    EXPECT_TRUE(RunUntil([&] { return watch.expired(); }, kHangLimit));

    // The owner destroyed between the release and the idle: the window goes
    // with its transient parent, then its last reference at idle.
    auto owner2 = std::make_unique<Gtk::Window>();
    auto dlg2 = std::make_shared<CProgressDialog>();
    dlg2->set_transient_for(*owner2);
    ASSERT_TRUE(ShowAndWait(*owner2));
    ASSERT_TRUE(ShowAndWait(*dlg2));
    std::weak_ptr<CProgressDialog> watch2 = dlg2;
    ReleaseAtIdle(dlg2);
    owner2.reset();
    EXPECT_TRUE(RunUntil([&] { return watch2.expired(); }, kHangLimit));
}

TEST_F(WindowHelpersTest, MessageBoxMadeOnFirstUseTextReplaced)
{
    Gtk::Window& owner = Owner();
    CWindowMessageBox box(owner);
    EXPECT_EQ(box.Get(), nullptr);
    box.Show("Нет связи с конвертером", Gtk::MessageType::ERROR);
    Gtk::MessageDialog* dlg = box.Get();
    ASSERT_NE(dlg, nullptr);
    ASSERT_TRUE(RunUntil([&] { return dlg->get_mapped(); }, kHangLimit));
    EXPECT_EQ(dlg->property_text().get_value(), "Нет связи с конвертером");
    EXPECT_FALSE(dlg->property_use_markup().get_value());
    EXPECT_EQ(dlg->property_message_type().get_value(), Gtk::MessageType::ERROR);
    EXPECT_FALSE(dlg->get_modal());
    EXPECT_EQ(dlg->get_transient_for(), &owner);
    EXPECT_EQ(dlg->get_title(), "");
    EXPECT_EQ(FindLabel(*dlg, "Демо"), nullptr);
    auto buttons = FindAll<Gtk::Button>(*dlg, [](Gtk::Button& b) { return b.get_mapped(); });
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_NE(FindButton(*dlg, "OK"), nullptr);
    Screenshot(*dlg, "error");

    // A second message while it is shown: the same box, new text, first type.
    box.Show("Текст с <разметкой> & знаками", Gtk::MessageType::INFO);
    EXPECT_EQ(box.Get(), dlg);
    EXPECT_EQ(dlg->property_text().get_value(), "Текст с <разметкой> & знаками");
    EXPECT_EQ(dlg->property_message_type().get_value(), Gtk::MessageType::ERROR);
    ASSERT_NE(FindLabel(*dlg, "Текст с <разметкой> & знаками"), nullptr);
    Screenshot(*dlg, "second-message");

    // Bytes that are not UTF-8 show replaced; the rest of the text stays.
    box.Show("Порт \xFF\xFE /dev/ttyUSB0", Gtk::MessageType::ERROR);
    std::string shown = dlg->property_text().get_value();
    EXPECT_TRUE(g_utf8_validate(shown.data(), gssize(shown.size()), nullptr));
    EXPECT_NE(shown.find("Порт "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" /dev/ttyUSB0"), std::string::npos) << shown;

    // Answering releases it (after its response signal), once; the next
    // message makes a new one of the new type.
    ASSERT_TRUE(Click(*dlg, "OK"));
    EXPECT_EQ(box.Get(), nullptr);
    RunPending();
    box.Show("Готово", Gtk::MessageType::INFO);
    ASSERT_NE(box.Get(), nullptr);
    EXPECT_EQ(box.Get()->property_message_type().get_value(), Gtk::MessageType::INFO);
    box.Get()->response(Gtk::ResponseType::DELETE_EVENT);
    EXPECT_EQ(box.Get(), nullptr);
}

TEST_F(WindowHelpersTest, MessageBoxQuestionCallsItsActionAfterRelease)
{
    Gtk::Window& owner = Owner();
    CWindowMessageBox box(owner);
    std::vector<int> answers;
    box.Ask("Записать прошивку?", Gtk::MessageType::QUESTION, Gtk::ButtonsType::YES_NO, [&](int response) {
        EXPECT_EQ(box.Get(), nullptr);  // released before the action runs
        answers.push_back(response);
        box.Show("Запись начата", Gtk::MessageType::INFO);  // a new box from the action
    });
    Gtk::MessageDialog* dlg = box.Get();
    ASSERT_NE(dlg, nullptr);
    EXPECT_TRUE(dlg->get_modal());
    ASSERT_TRUE(RunUntil([&] { return dlg->get_mapped(); }, kHangLimit));
    Screenshot(*dlg, "question");
    // The toolkit names its stock buttons in the pinned C locale.
    ASSERT_TRUE(Click(*dlg, "Да"));
    EXPECT_EQ(answers, std::vector<int>{int(Gtk::ResponseType::YES)});
    ASSERT_NE(box.Get(), nullptr);
    EXPECT_NE(box.Get(), dlg);
    EXPECT_EQ(box.Get()->property_text().get_value(), "Запись начата");

    // A later message replaces the pending action: answering the error text
    // does not act on the earlier question.
    box.Get()->response(Gtk::ResponseType::OK);
    box.Ask("Стереть ключи?", Gtk::MessageType::QUESTION, Gtk::ButtonsType::YES_NO,
            [&](int response) { answers.push_back(response); });
    box.Show("Ошибка чтения", Gtk::MessageType::ERROR);
    box.Get()->response(Gtk::ResponseType::YES);
    RunPending();
    EXPECT_EQ(answers.size(), 1u);
}

// Whatever a handler's body throws ends in the window's message box, and the
// handler returns to the toolkit normally: a library status as what failed,
// on which device, and why (the library's English text to the log), a
// refusal of the program's own as it is (its offer a question), anything else
// with its own text.
TEST_F(WindowHelpersTest, GuardShowsWhateverAHandlerThrows)
{
    Gtk::Window& owner = Owner();
    CWindowMessageBox box(owner);
    box.SetSubject("Контроллер Q-4T (Net) с/н 1000 (адрес 2) на порту /dev/ttyUSB0");
    struct Case
    {
        const char* name;
        const char* what;
        std::function<void()> body;
        std::string text;
        Gtk::MessageType type;
    };
    const Case cases[] = {
        {"library status", "прочитать ключи", [] { bvt::BVTCheck(BVT_E_REQUEST_TIMEOUT); },
         "Не удалось прочитать ключи.\nКонтроллер Q-4T (Net) с/н 1000 (адрес 2) на порту /dev/ttyUSB0.\n"
         "Причина: нет ответа за отведённое время.",
         Gtk::MessageType::ERROR},
        {"no what", nullptr, [] { throw bvt::CBVTException(BVT_E_PORT_OPEN); },
         "Ошибка.\nКонтроллер Q-4T (Net) с/н 1000 (адрес 2) на порту /dev/ttyUSB0.\n"
         "Причина: порт не удалось открыть.",
         Gtk::MessageType::ERROR},
        {"std::exception", "сохранить файл", [] { throw std::runtime_error("диск полон"); },
         "Не удалось сохранить файл.\nКонтроллер Q-4T (Net) с/н 1000 (адрес 2) на порту /dev/ttyUSB0.\n"
         "Причина: диск полон.",
         Gtk::MessageType::ERROR},
        {"anything else", "открыть окно", [] { throw 42; },
         "Не удалось открыть окно.\nКонтроллер Q-4T (Net) с/н 1000 (адрес 2) на порту /dev/ttyUSB0.\n"
         "Причина: внутренняя ошибка программы.",
         Gtk::MessageType::ERROR},
        {"refusal", "открыть дверь", [] { throw CRefused("Порт занят."); }, "Порт занят.", Gtk::MessageType::INFO},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Guard(box, c.what, c.body);
        ASSERT_NE(box.Get(), nullptr);
        EXPECT_EQ(box.Get()->property_text().get_value().raw(), c.text);
        EXPECT_EQ(box.Get()->property_message_type().get_value(), c.type);
        if (std::string(c.name) == "library status")
            Screenshot(*box.Get(), "failure");
        box.Get()->response(Gtk::ResponseType::OK);
        RunPending();
    }
    // A handler with a result gives its own or, when it threw, the one asked for.
    EXPECT_EQ(Guard(box, nullptr, 7, [] { return 3; }), 3);
    EXPECT_EQ(Guard(box, nullptr, 7, []() -> int { throw std::bad_alloc(); }), 7);
    EXPECT_EQ(box.Get()->property_text().get_value().raw(),
              "Ошибка.\nКонтроллер Q-4T (Net) с/н 1000 (адрес 2) на порту /dev/ttyUSB0.\n"
              "Причина: недостаточно памяти.");
    box.Get()->response(Gtk::ResponseType::OK);
    RunPending();

    // A refusal with an offer asks; "Да" runs the offer, under Guard too.
    int offered = 0;
    Guard(box, "открыть дверь", [&] {
        throw CRefused("Порт занят. Показать ход записи?", [&] {
            ++offered;
            throw std::runtime_error("окна нет");
        });
    });
    ASSERT_NE(box.Get(), nullptr);
    EXPECT_EQ(box.Get()->property_message_type().get_value(), Gtk::MessageType::QUESTION);
    EXPECT_TRUE(box.Get()->get_modal());
    ASSERT_TRUE(RunUntil([&] { return box.Get()->get_mapped(); }, kHangLimit));
    ASSERT_TRUE(Click(*box.Get(), "Да"));
    EXPECT_EQ(offered, 1);
    ASSERT_NE(box.Get(), nullptr);
    EXPECT_EQ(box.Get()->property_text().get_value().raw(),
              "Ошибка.\nКонтроллер Q-4T (Net) с/н 1000 (адрес 2) на порту /dev/ttyUSB0.\nПричина: окна нет.");
    box.Get()->response(Gtk::ResponseType::OK);
    RunPending();
}

// The library's own words for a status go to the log, with what failed and
// where; the box has the Russian ones.
TEST_F(WindowHelpersTest, GuardLogsTheLibrarysOwnText)
{
    Gtk::Window& owner = Owner();
    CWindowMessageBox box(owner);
    box.SetSubject("Порт /dev/ttyUSB0");
    const std::string log = GetLogFilePath();
    std::remove(log.c_str());
    g_AppSet.m_DebugLog = true;
    g_AppSet.m_LogLevel = BVT_LOG_ERROR;
    Guard(box, "подключиться к конвертеру", [] { bvt::BVTCheck(BVT_E_PORT_OPEN); });
    g_AppSet.m_DebugLog = false;
    std::ifstream in(log);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(log.c_str());
    EXPECT_NE(
        written.find("[E tolva-demo] подключиться к конвертеру (Порт /dev/ttyUSB0): Error opening port (status 17)"),
        std::string::npos)
        << written;
    ASSERT_NE(box.Get(), nullptr);
    EXPECT_EQ(box.Get()->property_text().get_value().raw(),
              "Не удалось подключиться к конвертеру.\nПорт /dev/ttyUSB0.\nПричина: порт не удалось открыть.");
    box.Get()->response(Gtk::ResponseType::OK);
    RunPending();
}

// A popup menu opens at the clicked point, translated from the clicked widget
// into the one it hangs on, and stays inside its window: on the side of the
// point where there is room, else moved back from it.
TEST_F(WindowHelpersTest, PopupOpensAtThePointInsideItsWindow)
{
    Gtk::Window& owner = Owner();
    Gtk::Box parent;
    Gtk::Box clicked;
    clicked.set_margin_start(20);
    clicked.set_margin_top(10);
    clicked.set_expand(true);
    parent.append(clicked);
    owner.set_child(parent);
    ASSERT_TRUE(WaitForFrame(owner));
    ASSERT_EQ(owner.get_width(), 500);
    ASSERT_EQ(owner.get_height(), 300);

    struct Case
    {
        int items;
        double x, y;  // in `clicked`
        Gtk::PositionType side;
        Gtk::Align align;
        bool moved;  // not at the point: moved back into the window
    };
    const Case cases[] = {
        {4, 10, 10, Gtk::PositionType::BOTTOM, Gtk::Align::START, false},  // room below and to the right
        {4, 10, 250, Gtk::PositionType::TOP, Gtk::Align::START, false},    // low in the window
        {4, 460, 10, Gtk::PositionType::BOTTOM, Gtk::Align::END, false},   // at the right edge
        {4, 460, 250, Gtk::PositionType::TOP, Gtk::Align::END, false},
        {8, 10, 120, Gtk::PositionType::BOTTOM, Gtk::Align::START, true},  // room on neither side
    };
    for (const Case& c : cases)
    {
        auto menu = Gio::Menu::create();
        for (int i = 0; i < c.items; ++i)
            menu->append("Пункт меню номер " + std::to_string(i + 1), "win.none");
        Gtk::PopoverMenu popup(menu);
        popup.set_parent(parent);
        popup.set_has_arrow(false);
        PopupAt(popup, clicked, c.x, c.y);
        ASSERT_TRUE(RunUntil([&] { return popup.get_mapped(); }, kHangLimit));
        EXPECT_EQ(popup.get_position(), c.side) << c.x << "," << c.y;
        EXPECT_EQ(popup.get_halign(), c.align) << c.x << "," << c.y;
        Gdk::Rectangle at;
        ASSERT_TRUE(popup.get_pointing_to(at));
        EXPECT_EQ(at.get_x(), static_cast<int>(c.x) + 20);
        if (c.moved)
        {
            // From where it ends at the window's bottom edge.
            EXPECT_LT(at.get_y(), static_cast<int>(c.y) + 10);
            // (Its height is known once it is laid out.)
            EXPECT_TRUE(RunUntil([&] { return std::abs(at.get_y() + popup.get_height() - 300) <= 2; }, kHangLimit))
                << at.get_y() << " + " << popup.get_height();
        }
        else
        {
            EXPECT_EQ(at.get_y(), static_cast<int>(c.y) + 10);
        }
        popup.popdown();
        popup.unparent();
    }
}

}  // namespace
