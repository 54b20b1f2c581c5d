// The controller window under the virtual X server against the emulated
// controller: what it shows, its commands reaching the controller, its
// message box, and the extended-state poll while child windows are open.
#include "ControllerDialog.h"

#include "ControllerCaps.h"
#include "GuiEmuFixture.h"
#include "HandlerGuard.h"
#include "NameTables.h"
#include "WindowMessageBox.h"

#include <gtkmm/messagedialog.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace {

using namespace guitest;
using namespace std::chrono_literals;
namespace cap = emu::line::cap;

constexpr int kSerial = 1000;

// A child window as the parameter dialogs are: clones the handle in Init,
// keeps a timer running while it exists.
class CFakeChild : public Gtk::Window
{
public:
    CFakeChild()
    {
        set_title("Дочернее окно");
        set_default_size(200, 100);
    }
    void Init(const bvt::CController& controller)
    {
        m_Timer = Glib::signal_timeout().connect([] { return true; }, 50);
        if (s_Fail)
            throw bvt::CBVTException(BVT_E_INVALIDARG);
        bvt_handle clone = nullptr;
        bvt::BVTCheck(bvt_clone_handle(controller, &clone));
        m_Controller = bvt::CController(clone);
    }
    ~CFakeChild() override { m_Timer.disconnect(); }

    static inline bool s_Fail = false;

private:
    bvt::CController m_Controller;
    sigc::connection m_Timer;
};

// The window with two child kinds behind it: one whose opening switches the
// extended-state poll off, one (as the lock dialog) that leaves it alone.
class CTestControllerDialog : public CControllerDialog
{
public:
    void OpenPausing()
    {
        _OpenChild(m_Pausing, &CTestControllerDialog::on_pausing_hide, kPausesPoll, "открыть окно «Дочернее»");
    }
    void OpenKeeping()
    {
        _OpenChild(m_Keeping, &CTestControllerDialog::on_keeping_hide, kKeepsPoll, "открыть окно «Дочернее»");
    }
    void on_pausing_hide() { _ChildHidden(m_Pausing, kPausesPoll); }
    void on_keeping_hide() { _ChildHidden(m_Keeping, kKeepsPoll); }

    std::shared_ptr<CFakeChild> m_Pausing;
    std::shared_ptr<CFakeChild> m_Keeping;
};

// Every capability bit set. The library takes power control (bit 4) and the
// configuration image (bit 8) from its model tables, which never give one
// controller both: this is the model with power control.
emu::line::ControllerConfig AllCaps()
{
    auto c = emu::line::ControllerConfig::ForModel(2, kSerial, 3);
    c.caps = 0x3FFF;
    c.infoLines = {"Q-4T Net", "Строка \xFF два"};
    return c;
}

// Power control, mode and fire/security through a Normal converter, which
// lets the address be changed.
emu::line::ControllerConfig CommandCaps()
{
    auto c = emu::line::ControllerConfig::ForModel(2, kSerial, 3);
    c.infoLines = {"Q-4T Net", "Строка \xFF два"};
    return c;
}

emu::line::ControllerConfig FewCaps()
{
    auto c = emu::line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, kSerial, 3);
    c.caps = 0;
    return c;
}

class ControllerDialogTest : public GuiEmuFixture
{
protected:
    void TearDown() override
    {
        CFakeChild::s_Fail = false;
        GuiEmuFixture::TearDown();
    }

    void StartWith(const emu::line::ControllerConfig& ctr, ctremu::Format format = ctremu::Format::Normal)
    {
        ctremu::CtrEmuConfig cfg;
        cfg.format = format;
        cfg.controllers = {ctr};
        cfg.requestTimeout = 300;
        ASSERT_NO_FATAL_FAILURE(Start(cfg));
    }

    // The window made, handed a handle of its own on the controller (as the
    // converter window does) and shown.
    template <class W = CControllerDialog>
    W& Open()
    {
        auto& w = MakeWindow<W>();
        bvt::CController controller(CloneCtr());
        w.SetController(controller);
        EXPECT_FALSE(controller);
        EXPECT_TRUE(ShowAndWait(w));
        return w;
    }

    static std::string Status(Gtk::Window& w) { return static_cast<Gtk::Label*>(FindByName(w, "status"))->get_text(); }
    static std::string Lines(Gtk::Window& w)
    {
        return static_cast<Gtk::TextView*>(FindByName(w, "lines"))->get_buffer()->get_text();
    }
    static std::string ExtAsk(Gtk::Window& w, int row)
    {
        return static_cast<Gtk::Entry*>(FindByName(w, "extask" + std::to_string(row)))->get_text();
    }
    static Gtk::SpinButton& Address(Gtk::Window& w) { return *static_cast<Gtk::SpinButton*>(FindByName(w, "address")); }
    static Gtk::DropDown& Mode(Gtk::Window& w) { return *static_cast<Gtk::DropDown*>(FindByName(w, "mode")); }
    static bool Shown(Gtk::Window& w, const std::string& label)
    {
        Gtk::Button* b = FindButton(w, label);
        return b && b->is_visible();
    }
    static Gtk::Frame* Frame(Gtk::Window& w, const std::string& label)
    {
        return Find<Gtk::Frame>(w, [&](Gtk::Frame& f) { return std::string(f.get_label()) == label; });
    }

    // What the window's failures name it by.
    std::string Subject(const char* model, int address)
    {
        return std::string("Контроллер ") + model + " с/н 1000 (адрес " + std::to_string(address) +
               ") на порту 127.0.0.1:" + std::to_string(EmuCvt().TcpServerPort());
    }

    uint32_t ExtAskPeriod()
    {
        bvt_controller_options o{};
        EXPECT_EQ(bvt_controller_get_options(Ctr(), &o), BVT_OK);
        return o.extask_poll_period;
    }

    // The message boxes shown now, oldest first.
    static std::vector<Gtk::MessageDialog*> Boxes()
    {
        std::vector<Gtk::MessageDialog*> boxes;
        for (Gtk::Window* w : ShownWindows())
            if (auto* box = dynamic_cast<Gtk::MessageDialog*>(w))
                boxes.push_back(box);
        return boxes;
    }
    static std::string BoxText(Gtk::MessageDialog& box)
    {
        auto* label = Find<Gtk::Label>(box, [](Gtk::Label& l) { return !l.get_text().empty(); });
        return label ? std::string(label->get_text()) : std::string();
    }
};

// A typed address is set as typed or refused, never clamped into the range:
// the refusal names the field and its range, the field keeps the text, and
// the controller keeps its address. The field is left (the spin button's
// update, which used to clamp 300 to 254) before "Установить" is pressed.
TEST_F(ControllerDialogTest, TypedAddressIsSetAsTypedOrRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(CommandCaps()));
    auto& w = Open();
    const std::string title = w.get_title();
    for (const char* text : {"300", "255", "-1", "abc", "", "7.5", "1e2", "0x10"})
    {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        Address(w).set_text(text);
        Address(w).update();
        ASSERT_TRUE(Click(w, "Установить"));
        ASSERT_TRUE(RunUntil([] { return Boxes().size() == 1; }, kHangLimit));
        EXPECT_EQ(BoxText(*Boxes().front()), "Сетевой адрес: введите число от 0 до 254.");
        if (text == std::string("300"))
        {
            ASSERT_TRUE(WaitForFrame(*Boxes().front()));
            Screenshot(*Boxes().front(), "address-refused");
            Screenshot(w, "address-refused-field");
        }
        Boxes().front()->response(Gtk::ResponseType::OK);
        ASSERT_TRUE(RunUntil([] { return Boxes().empty(); }, kHangLimit));
        RunPending();
        EXPECT_EQ(Address(w).get_text(), text);
        EXPECT_EQ(EmuCtr().Address(), 3);
        EXPECT_EQ(std::string(w.get_title()), title);
    }
    const std::pair<const char*, int> written[] = {{"254", 254}, {" 0 ", 0}, {"12", 12}};
    for (const auto& [text, address] : written)
    {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        Address(w).set_text(text);
        Address(w).update();
        ASSERT_TRUE(Click(w, "Установить"));
        EXPECT_TRUE(RunUntil([&, address = address] { return EmuCtr().Address() == address; }, kHangLimit));
        EXPECT_TRUE(Boxes().empty());
        EXPECT_EQ(Address(w).get_value_as_int(), address);
    }
}

TEST_F(ControllerDialogTest, ShowsTitleLinesAndLiveStateOfAControllerWithEveryCapability)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(AllCaps(), ctremu::Format::Advanced));
    auto state = EmuCtr().State();
    state.mode = 2;
    state.extState = 0x04;  // door locked
    state.extB3 = 123;      // 12.3 V
    state.extB4 = 84;       // 20 degrees
    state.extB5 = 149;      // 2.98 V
    EmuCtr().SetState(state);

    auto& w = Open();
    const bvt_controller_info info = Info(Ctr());
    for (uint32_t bit : {BVT_CTR_FLAG_POWER_CONTROL, BVT_CTR_FLAG_MODE, BVT_CTR_FLAG_FIRE_SECURITY})
        ASSERT_TRUE(ctrcap::Has(info.flags, bit)) << std::hex << info.flags;
    ASSERT_FALSE(ctrcap::Has(info.flags, BVT_CTR_FLAG_CONFIG)) << std::hex << info.flags;
    EXPECT_EQ(w.get_title(), "Контроллер (#3): Corvix-II (E K Net) с/н:1000 прошивка:3.1 Дверь");
    EXPECT_EQ(Status(w), "Подключён");
    EXPECT_EQ(Address(w).get_value_as_int(), 3);
    EXPECT_EQ(Mode(w).get_selected(), 2u);  // read at opening: mode 3, "Свободный"
    EXPECT_EQ(ExtAskPeriod(), CControllerDialog::kExtAskPollMs);

    // The lines arrive after "Загрузка..."; a byte that is no UTF-8 is replaced.
    ASSERT_TRUE(RunUntil([&] { return Lines(w) != "Загрузка..."; }, kHangLimit));
    EXPECT_EQ(Lines(w), "Q-4T Net\nСтрока \uFFFD два\n");
    ASSERT_TRUE(RunUntil([&] { return ExtAsk(w, 9) == "20° C"; }, kHangLimit));
    const char* expected[] = {"Closed",    "Не нажата", "Активно", "Неактивно", "Свободный",
                              "Неактивно", "Неактивно", "12.3 В",  "2.98 В",    "20° C"};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ExtAsk(w, i), expected[i]) << i;
    for (const char* label : {"Пожар...", "Охрана...", "Вкл. режим Пожар", "Выкл. Тревогу", "Электро контроль...",
                              "Вкл. Питание", "Выкл. Питание"})
        EXPECT_TRUE(Shown(w, label)) << label;
    EXPECT_FALSE(Shown(w, "Читать конфигурацию..."));
    EXPECT_FALSE(Shown(w, "Записать конфигурацию..."));
    EXPECT_TRUE(Frame(w, "Ext Ask")->is_visible());
    EXPECT_TRUE(Frame(w, "Режим контроллера")->is_visible());
    Screenshot(w, "every-capability");

    // A change on the controller shows within a second.
    state.extState = 0x41;  // door open, fire
    state.extB4 = 50;
    EmuCtr().SetState(state);
    EXPECT_TRUE(RunUntil([&] { return ExtAsk(w, 0) == "Open" && ExtAsk(w, 5) == "Активно"; }, 1s));
    EXPECT_EQ(ExtAsk(w, 9), "-14° C");
    Screenshot(w, "state-changed");
}

TEST_F(ControllerDialogTest, AControllerWithFewCapabilitiesBehindAnAdvancedConverter)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(FewCaps(), ctremu::Format::Advanced));
    auto& w = Open();
    const bvt_controller_info info = Info(Ctr());
    for (uint32_t bit : {BVT_CTR_FLAG_POWER_CONTROL, BVT_CTR_FLAG_MODE, BVT_CTR_FLAG_FIRE_SECURITY})
        ASSERT_FALSE(ctrcap::Has(info.flags, bit)) << std::hex << info.flags;
    // The model tables give this model its configuration image.
    ASSERT_TRUE(ctrcap::Has(info.flags, BVT_CTR_FLAG_CONFIG)) << std::hex << info.flags;
    EXPECT_TRUE(Shown(w, "Читать конфигурацию..."));
    EXPECT_TRUE(Shown(w, "Записать конфигурацию..."));

    EXPECT_EQ(Status(w), "Подключён");
    for (const char* label :
         {"Пожар...", "Охрана...", "Вкл. режим Пожар", "Выкл. режим Пожар", "Вкл. режим Охрана", "Выкл. режим Охрана",
          "Вкл. Тревогу", "Выкл. Тревогу", "Электро контроль...", "Вкл. Питание", "Выкл. Питание"})
        EXPECT_FALSE(Shown(w, label)) << label;
    for (const char* label : {"Открыть дверь", "Открыть дверь (выход)", "Подключиться", "Отключиться", "Замок...",
                              "Ключи...", "События...", "Монитор...", "Установить прошивку..."})
        EXPECT_TRUE(Shown(w, label)) << label;
    EXPECT_FALSE(Frame(w, "Ext Ask")->is_visible());
    EXPECT_FALSE(Frame(w, "Режим контроллера")->is_visible());
    // The address cannot be set through an Advanced converter; the spin still works.
    EXPECT_FALSE(FindButton(w, "Установить")->is_sensitive());
    EXPECT_TRUE(IsReachable(Address(w)));
    // Without the extended state nothing polls it.
    EXPECT_EQ(ExtAskPeriod(), BVT_NO_LIMIT);
    ASSERT_TRUE(RunUntil([&] { return Lines(w) != "Загрузка..."; }, kHangLimit));
    Screenshot(w, "few-capabilities");
}

TEST_F(ControllerDialogTest, EachCommandReachesTheController)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(CommandCaps()));
    auto& w = Open();

    struct Case
    {
        const char* button;
        std::function<bool(const emu::line::ControllerState&)> done;
    };
    const Case cases[] = {
        {"Открыть дверь", [](const auto& s) { return s.doorOpens == 1 && s.exitOpens == 0; }},
        {"Открыть дверь (выход)", [](const auto& s) { return s.doorOpens == 2 && s.exitOpens == 1; }},
        {"Вкл. режим Пожар", [](const auto& s) { return s.fireMode; }},
        {"Выкл. режим Пожар", [](const auto& s) { return !s.fireMode; }},
        {"Вкл. режим Охрана", [](const auto& s) { return s.securityMode; }},
        {"Выкл. режим Охрана", [](const auto& s) { return !s.securityMode; }},
        {"Вкл. Тревогу", [](const auto& s) { return s.alarm; }},
        {"Выкл. Тревогу", [](const auto& s) { return !s.alarm; }},
        {"Вкл. Питание", [](const auto& s) { return s.ecPower; }},
        {"Выкл. Питание", [](const auto& s) { return !s.ecPower; }},
    };
    for (const Case& c : cases)
    {
        // Each command is blocking: its effect is there when the click returns.
        ASSERT_TRUE(Click(w, c.button)) << c.button;
        EXPECT_TRUE(c.done(EmuCtr().State())) << c.button;
    }

    // Mode: read, and written from the drop-down (item i is mode i + 1).
    auto state = EmuCtr().State();
    state.mode = 1;  // blocking
    EmuCtr().SetState(state);
    ASSERT_TRUE(Click(w, "Читать"));
    EXPECT_EQ(Mode(w).get_selected(), 1u);
    Mode(w).set_selected(3);
    ASSERT_TRUE(Click(w, "Записать"));
    EXPECT_EQ(EmuCtr().State().mode, 3);  // waiting
    Mode(w).set_selected(0);
    ASSERT_TRUE(Click(w, "Записать"));
    EXPECT_EQ(EmuCtr().State().mode, 0);  // normal

    // With no item selected "Записать" sends nothing.
    Line().ClearRequests();
    Mode(w).set_selected(GTK_INVALID_LIST_POSITION);
    ASSERT_TRUE(Click(w, "Записать"));
    EXPECT_TRUE(Line().Requests().empty());
    EXPECT_TRUE(Boxes().empty());

    // The network address; the title follows it.
    Address(w).set_value(7);
    ASSERT_TRUE(Click(w, "Установить"));
    EXPECT_TRUE(RunUntil([&] { return EmuCtr().Address() == 7; }, kHangLimit));
    EXPECT_TRUE(RunUntil([&] { return std::string(w.get_title()).starts_with("Контроллер (#7): "); }, kHangLimit));
    EXPECT_EQ(Address(w).get_value_as_int(), 7);
    // A number typed without Enter is the one set.
    Address(w).set_text("12");
    ASSERT_TRUE(Click(w, "Установить"));
    EXPECT_TRUE(RunUntil([&] { return EmuCtr().Address() == 12; }, kHangLimit));
    // 254 is the highest address; stepping up wraps to 0.
    Address(w).set_value(254);
    ASSERT_TRUE(Click(w, "Установить"));
    EXPECT_TRUE(RunUntil([&] { return EmuCtr().Address() == 254; }, kHangLimit));
    Address(w).spin(Gtk::SpinType::STEP_FORWARD, 1);
    EXPECT_EQ(Address(w).get_value_as_int(), 0);
    EXPECT_TRUE(Boxes().empty());

    // Disconnecting and connecting again: each button only when it can act,
    // and the live state of a link that is gone not shown as live.
    EXPECT_FALSE(FindButton(w, "Подключиться")->is_sensitive());
    EXPECT_TRUE(FindButton(w, "Отключиться")->is_sensitive());
    ASSERT_TRUE(RunUntil([&] { return !ExtAsk(w, 0).empty(); }, kHangLimit));
    ASSERT_TRUE(Click(w, "Отключиться"));
    EXPECT_TRUE(RunUntil([&] { return Status(w) == "Отключён"; }, kHangLimit));
    EXPECT_TRUE(FindButton(w, "Подключиться")->is_sensitive());
    EXPECT_FALSE(FindButton(w, "Отключиться")->is_sensitive());
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ExtAsk(w, i), "") << i;
    // A command would connect again unasked: none can be given.
    for (const char* label : {"Открыть дверь", "Вкл. режим Пожар", "Ключи...", "Замок...", "События...",
                              "Установить прошивку...", "Установить", "Читать"})
        EXPECT_FALSE(FindButton(w, label)->is_sensitive()) << label;
    EXPECT_TRUE(IsReachable(Address(w)));
    const auto opens = EmuCtr().State().doorOpens;
    EXPECT_FALSE(Click(*FindButton(w, "Открыть дверь")));
    EXPECT_EQ(EmuCtr().State().doorOpens, opens);
    ASSERT_TRUE(WaitForFrame(w));
    Screenshot(w, "disconnected");
    ASSERT_TRUE(Click(w, "Подключиться"));
    EXPECT_TRUE(RunUntil([&] { return Status(w) == "Подключён"; }, kHangLimit));
    EXPECT_FALSE(FindButton(w, "Подключиться")->is_sensitive());
    EXPECT_TRUE(FindButton(w, "Открыть дверь")->is_sensitive());
    EXPECT_TRUE(RunUntil([&] { return !ExtAsk(w, 0).empty(); }, kHangLimit));
}

TEST_F(ControllerDialogTest, AFailedCommandShowsTheLibraryTextAndALostLinkDisconnected)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(CommandCaps()));
    auto& w = Open();
    ASSERT_TRUE(RunUntil([&] { return Lines(w) != "Загрузка..."; }, kHangLimit));
    // Where the connection buttons stand while connected.
    ASSERT_TRUE(WaitForFrame(w));
    auto placeOf = [&](const char* label) {
        double x = -1, y = -1;
        Gtk::Button* button = FindButton(w, label);
        EXPECT_TRUE(button && button->translate_coordinates(w, 0, 0, x, y)) << label;
        return x;
    };
    const double connect = placeOf("Подключиться"), disconnect = placeOf("Отключиться");

    // The controller falls silent: a command fails, and the box says what
    // failed, on which controller and port, and why, in Russian.
    EmuCtr().SetFault({emu::line::FaultKind::Silent});
    ASSERT_TRUE(Click(w, "Открыть дверь"));
    ASSERT_EQ(Boxes().size(), 1u);
    const std::string shown = BoxText(*Boxes().front());
    // The same command through the test's own handle fails the same way.
    const bvt_status status = bvt_controller_open_door(Ctr(), 0);
    ASSERT_NE(status, BVT_OK);
    EXPECT_EQ(shown, "Не удалось открыть дверь.\n" + Subject("Corvix-II (E K Net)", 3) +
                         ".\nПричина: " + StatusText(status) + ".");
    EXPECT_TRUE(Boxes().front()->get_modal());
    Screenshot(*Boxes().front(), "failure-box");

    // A second failure while the box is shown reuses it.
    ASSERT_TRUE(Click(w, "Открыть дверь (выход)"));
    EXPECT_EQ(Boxes().size(), 1u);
    Boxes().front()->response(Gtk::ResponseType::OK);
    EXPECT_TRUE(RunUntil([&] { return Boxes().empty(); }, kHangLimit));

    // The converter's link goes while the window's poll waits for the silent
    // controller: the controller is disconnected, and its commands wait for
    // it. (A link that goes while nothing is asked leaves the controller's
    // state as it was until it is asked again.) The poll's attempts are made
    // long, and its request is watched for off the main loop, so that the
    // link goes while the poll waits however loaded the machine.
    bvt_options options{};
    ASSERT_EQ(bvt_get_options(&options), BVT_OK);
    options.request_timeout = 5000;
    ASSERT_EQ(bvt_set_options(&options), BVT_OK);
    const auto asked = [&] {
        for (const auto& r : Line().Requests())
            if (r.request.address == 3)
                return true;
        return false;
    };
    Line().ClearRequests();
    const auto limit = std::chrono::steady_clock::now() + kHangLimit;
    while (!asked() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(asked());
    EmuCvt().StopTcpServer();
    EmuCtr().ClearFault();
    EXPECT_TRUE(RunUntil([&] { return Status(w) == "Отключён"; }, kHangLimit));
    EXPECT_FALSE(FindButton(w, "Открыть дверь")->is_sensitive());
    EXPECT_EQ(ExtAsk(w, 0), "");
    // The shorter status moves no button.
    ASSERT_TRUE(WaitForFrame(w));
    EXPECT_EQ(placeOf("Подключиться"), connect);
    EXPECT_EQ(placeOf("Отключиться"), disconnect);
    Screenshot(w, "link-lost");
}

// A converter in client mode that hangs up leaves no connection for the next
// command on one of its controllers to take, which the library reports as a
// port that does not exist. A window's command failing so (here as every
// window's handler runs one: under Guard, its box naming the controller) says
// what happened, in the words the bank reads use: the link is lost.
TEST_F(ControllerDialogTest, ACommandAfterAClientModeConverterHungUpSaysTheLinkIsLost)
{
    bvt_handle search = nullptr;
    ASSERT_EQ(bvt_get_search(&search), BVT_OK);
    m_cvtHandles.push_back(search);
    bvt_search_options so{};
    ASSERT_EQ(bvt_search_get_options(search, &so), BVT_OK);
    so.converter_types = BVT_CVT_TYPE_IP_CLIENT;
    ASSERT_EQ(bvt_search_set_options(search, &so), BVT_OK);
    const uint16_t port = FreeTcpPort();
    ASSERT_EQ(bvt_search_set_listen_ports(search, &port, 1), BVT_OK);

    emu::ConverterConfig cc;
    cc.model = 5;
    cc.serial = 4321;
    cc.mode = emu::CvtMode::Advanced;
    emu::Converter cvt(cc);
    auto line = std::make_shared<emu::line::EmulatedLine>();
    line->AddController(emu::line::ControllerConfig::ForModel(BVT_CTR_MODEL_Q4T_NET, kSerial, 2));
    cvt.SetControllerLine(line);
    // It calls again until the library's listening port takes the call (the
    // port opens on the search's thread, maybe after the first call).
    cvt.StartTcpClient(port, "127.0.0.1", 50ms);
    const std::string name = "4321@" + std::to_string(port);

    bvt_handle converter = nullptr;
    ASSERT_EQ(bvt_get_converter(BVT_PORT_IP_CLIENT, name.c_str(), &converter), BVT_OK);
    m_cvtHandles.push_back(converter);
    // Connected once the converter has called in.
    ASSERT_TRUE(WaitUntil([&] { return bvt_converter_connect(converter, 0) == BVT_OK; }, kHangLimit));
    bvt_handle controller = nullptr;
    ASSERT_EQ(bvt_converter_get_controller(converter, BVT_CTR_MODEL_Q4T_NET, kSerial, &controller), BVT_OK);
    m_ctrHandles.push_back(controller);
    ASSERT_EQ(bvt_controller_connect(controller, 0), BVT_OK);
    CWindowMessageBox box(MakeWindow<Gtk::Window>());
    box.SetSubject(ControllerSubjectOf(controller));

    cvt.StopTcpClient();
    ASSERT_TRUE(WaitUntil(
        [&] {
            bvt_connection_status status = BVT_CONNECTED;
            return bvt_converter_get_connection_status(converter, &status) == BVT_OK && status == BVT_DISCONNECTED;
        },
        kHangLimit));
    Guard(box, "открыть дверь", [&] { bvt::BVTCheck(bvt_controller_open_door(controller, 0)); });
    ASSERT_NE(box.Get(), nullptr);
    EXPECT_EQ(box.Get()->property_text().get_value().raw(),
              "Не удалось открыть дверь.\nКонтроллер Q-4T (Net) с/н 1000 (адрес 2) на порту " + name +
                  ".\nПричина: связь с конвертером потеряна.");
    // What the library said.
    EXPECT_EQ(bvt_controller_open_door(controller, 0), BVT_E_PORT_NOT_EXISTS);
    box.Get()->response(Gtk::ResponseType::OK);
    RunPending();
}

TEST_F(ControllerDialogTest, AQuestionIsNeverTakenOverByAnotherMessage)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(FewCaps()));
    auto& w = Open();
    std::vector<int> answers;
    w.MessageDialog("Записать прошивку?", Gtk::MessageType::QUESTION, Gtk::ButtonsType::YES_NO,
                    [&](int r) { answers.push_back(r); });
    ASSERT_EQ(Boxes().size(), 1u);
    Gtk::MessageDialog* question = Boxes().front();

    // A failure while the question is open gets its own box.
    w.MessageDialog("Ошибка", Gtk::MessageType::ERROR, Gtk::ButtonsType::OK, {});
    ASSERT_EQ(Boxes().size(), 2u);
    EXPECT_EQ(BoxText(*question), "Записать прошивку?");
    Gtk::MessageDialog* error = Boxes().back() == question ? Boxes().front() : Boxes().back();
    EXPECT_EQ(BoxText(*error), "Ошибка");
    Screenshot(*question, "question");

    // Answering the error runs no action; answering the question runs its own.
    error->response(Gtk::ResponseType::OK);
    EXPECT_TRUE(RunUntil([&] { return Boxes().size() == 1; }, kHangLimit));
    EXPECT_TRUE(answers.empty());
    // A second question while the first is open is a box of its own too.
    std::vector<int> second;
    w.MessageDialog("Ещё вопрос?", Gtk::MessageType::QUESTION, Gtk::ButtonsType::YES_NO,
                    [&](int r) { second.push_back(r); });
    ASSERT_EQ(Boxes().size(), 2u);
    question->response(Gtk::ResponseType::YES);
    EXPECT_TRUE(RunUntil([&] { return Boxes().size() == 1; }, kHangLimit));
    EXPECT_EQ(answers, std::vector<int>{static_cast<int>(Gtk::ResponseType::YES)});
    EXPECT_TRUE(second.empty());
    Boxes().front()->response(Gtk::ResponseType::NO);
    EXPECT_TRUE(RunUntil([&] { return Boxes().empty(); }, kHangLimit));
    EXPECT_EQ(second, std::vector<int>{static_cast<int>(Gtk::ResponseType::NO)});
}

TEST_F(ControllerDialogTest, ChildWindowsSwitchThePollOffWhileOpen)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(CommandCaps()));
    auto& w = Open<CTestControllerDialog>();
    ASSERT_EQ(ExtAskPeriod(), CControllerDialog::kExtAskPollMs);

    w.OpenPausing();
    ASSERT_TRUE(w.m_Pausing);
    EXPECT_TRUE(w.m_Pausing->is_visible());
    EXPECT_TRUE(w.m_Pausing->get_modal());
    EXPECT_EQ(w.m_Pausing->get_transient_for(), &w);
    EXPECT_EQ(ExtAskPeriod(), BVT_NO_LIMIT);
    std::weak_ptr<CFakeChild> watch = w.m_Pausing;
    // Closed by the user: hidden, released once its hide has returned, poll back.
    w.m_Pausing->close();
    EXPECT_FALSE(w.m_Pausing);
    EXPECT_TRUE(RunUntil([&] { return watch.expired(); }, kHangLimit));
    EXPECT_EQ(ExtAskPeriod(), CControllerDialog::kExtAskPollMs);

    // The lock dialog's kind leaves the poll alone.
    w.OpenKeeping();
    EXPECT_EQ(ExtAskPeriod(), CControllerDialog::kExtAskPollMs);
    w.m_Keeping->set_visible(false);
    EXPECT_EQ(ExtAskPeriod(), CControllerDialog::kExtAskPollMs);

    // A child whose Init fails is released at once, with its timer; the poll
    // comes back and the failure is shown.
    CFakeChild::s_Fail = true;
    w.OpenPausing();
    EXPECT_FALSE(w.m_Pausing);
    EXPECT_EQ(ExtAskPeriod(), CControllerDialog::kExtAskPollMs);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(BoxText(*Boxes().front()), "Не удалось открыть окно «Дочернее».\n" + Subject("Corvix-II (E K Net)", 3) +
                                             ".\nПричина: " + StatusText(BVT_E_INVALIDARG) + ".");
    Boxes().front()->response(Gtk::ResponseType::OK);
    CFakeChild::s_Fail = false;
    // Nor is one whose opening failed before its Init (here: no controller
    // whose poll could be switched off).
    bvt::CController none;
    w.SetController(none);
    w.OpenPausing();
    EXPECT_FALSE(w.m_Pausing);
    ASSERT_EQ(Boxes().size(), 1u);
    Boxes().front()->response(Gtk::ResponseType::OK);
    bvt::CController again(CloneCtr());
    w.SetController(again);

    // The window destroyed with a child still open (the program quitting).
    w.OpenPausing();
    watch = w.m_Pausing;
    m_windows.Clear();
    EXPECT_TRUE(RunUntil([&] { return watch.expired(); }, kHangLimit));
}

TEST_F(ControllerDialogTest, WithoutExtendedStateAChildLeavesThePollOff)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(FewCaps()));
    auto& w = Open<CTestControllerDialog>();
    w.OpenPausing();
    w.m_Pausing->close();
    EXPECT_EQ(ExtAskPeriod(), BVT_NO_LIMIT);
}

TEST_F(ControllerDialogTest, EmptiedWindowKeepsItsScreenAndIgnoresTheOldController)
{
    ASSERT_NO_FATAL_FAILURE(StartWith(CommandCaps()));
    auto& w = Open();
    ASSERT_TRUE(RunUntil([&] { return Lines(w) != "Загрузка..."; }, kHangLimit));
    const std::string title = w.get_title();

    bvt::CController empty;
    w.SetController(empty);
    w.set_visible(false);
    // The poll goes on for the controller's other handles, but the window no
    // longer hears of it.
    auto state = EmuCtr().State();
    state.extState = 0x01;
    EmuCtr().SetState(state);
    ASSERT_TRUE(RunUntil(
        [&] {
            bvt_extask_params p{};
            return bvt_controller_get_extask_params(Ctr(), &p) == BVT_OK && p.state == 0x01;
        },
        kHangLimit));
    RunPending();
    EXPECT_EQ(ExtAsk(w, 0), "Closed");
    EXPECT_EQ(std::string(w.get_title()), title);
    EXPECT_EQ(Lines(w), "Q-4T Net\nСтрока \uFFFD два\n");

    // Opened again: everything filled anew, the extended state from what the
    // library last polled (not the values of the window's previous controller).
    bvt::CController again(CloneCtr());
    w.SetController(again);
    EXPECT_EQ(Lines(w), "Загрузка...");
    EXPECT_EQ(ExtAsk(w, 0), "Open");
    ASSERT_TRUE(ShowAndWait(w));
}

}  // namespace
