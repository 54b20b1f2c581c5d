// The window of one controller: its connection state, description, information
// lines and live extended state, its direct commands, and the openers of its
// child windows. The converter window owns one for its whole life, hands it a
// controller with SetController and shows it, and hands it an empty one when
// it hides it.
//
// The child windows are opened from one table, in the constructor: adding one
// (say CFooDialog behind the button "Фу...") is its button in the layout, the
// row `ChildRow<CFooDialog>(m_ButtonFoo, kPausesPoll, "открыть окно «Фу»")`
// in ControllerDialog.cpp (which includes "FooDialog.h"; kKeepsPoll for a
// child whose commands do not compete with the extended-state poll, as the
// lock dialog's), and its library linked in CMakeLists.txt when it lives
// elsewhere. The child needs a default constructor and
// Init(const bvt::CController&), which clones the handle it is given; it
// never calls back into this window.
// Opening (_OpenChildWindow) makes the child on first opening, transient for
// this window, modal and hidden on close, pauses the extended-state poll when
// asked, calls Init and shows it; when a step of this fails (Init included)
// the child is released at once (never kept with its timers running), the
// poll resumed and the failure shown. _ChildHidden releases it at idle (it is
// emitting its own hide signal) and resumes the poll. Both run under Guard:
// they are the button's and the child's handlers.
#pragma once

#include "BvtBinding.h"
#include "FileUtils.h"
#include "HandleNotices.h"
#include "HandlerGuard.h"
#include "WindowMessageBox.h"

#include <gtkmm/adjustment.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/entry.h>
#include <gtkmm/frame.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/stringlist.h>
#include <gtkmm/textbuffer.h>
#include <gtkmm/textview.h>
#include <gtkmm/window.h>

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace Gtk {
class FileChooserNative;
}

class CControllerDialog : public Gtk::Window
{
public:
    CControllerDialog();
    ~CControllerDialog() override;

    // Takes the handle out of `controller` (left empty). An empty one ends the
    // current command, removes the message callback and closes the held
    // handle; a handle fills the whole window anew and starts the information
    // lines read. Failures are thrown as bvt::CBVTException; the steps before
    // stay done.
    void SetController(bvt::CController& controller);

    // The window's message box: a plain message (no action) goes into the
    // window's one box, reused while it is shown; a message with an action
    // (a question) always gets a box of its own, so that its answer is never
    // given to another text. action gets the response id after its box has
    // been released.
    void MessageDialog(const std::string& text, Gtk::MessageType type, Gtk::ButtonsType buttons,
                       sigc::slot<void(int)>&& action);

    // The converter's link went down (false) or came back (true), as the
    // converter window hears it. The library does not tell its controllers:
    // while the link is down the window shows its controller disconnected
    // and offers no command, as after "Отключиться", and so do its child
    // windows that follow the controller (the monitor). When the link is back
    // a controller the library still takes for connected is asked again
    // (a reconnect, "Подключение..." meanwhile); the window and its children
    // show it live once it has answered.
    void SetConverterLink(bool up);

    // The extended-state poll period the window asks for while it shows the
    // "Ext Ask" panel (BVT_NO_LIMIT switches the poll off).
    static constexpr std::uint32_t kExtAskPollMs = 333;

protected:
    // Whatever hides the window (its close action included) closes the
    // windows it owns first (WindowFamily.h).
    void on_hide() override;

    // Whether opening a child switches the extended-state poll off until it
    // is hidden.
    static constexpr bool kPausesPoll = true;
    static constexpr bool kKeepsPoll = false;

    // One row of the children's table: the window T behind `button`, made
    // and initialised through the two functions, held in `window` while it
    // is open.
    struct SChild
    {
        Gtk::Button* button;
        bool pausesPoll;
        const char* what;
        std::shared_ptr<Gtk::Window> (*make)();
        void (*init)(Gtk::Window& window, const bvt::CController& controller);
        // For a child that follows the converter's link (SetConverterLink),
        // else null.
        void (*link)(Gtk::Window& window, bool up);
        std::shared_ptr<Gtk::Window> window;
    };
    template <class T>
    static std::shared_ptr<Gtk::Window> MakeChild()
    {
        return std::make_shared<T>();
    }
    template <class T>
    static void InitChild(Gtk::Window& window, const bvt::CController& controller)
    {
        static_cast<T&>(window).Init(controller);
    }
    template <class T>
    static void LinkChild(Gtk::Window& window, bool up)
    {
        static_cast<T&>(window).SetConverterLink(up);
    }
    template <class T>
    static SChild ChildRow(Gtk::Button& button, bool pausesPoll, const char* what)
    {
        void (*link)(Gtk::Window&, bool) = nullptr;
        if constexpr (requires(T & t) { t.SetConverterLink(true); })
            link = &LinkChild<T>;
        return {&button, pausesPoll, what, &MakeChild<T>, &InitChild<T>, link, nullptr};
    }

    // A child a derived window holds itself (the tests' windows); D is this
    // class or one derived from it.
    template <class T, class D>
    void _OpenChild(std::shared_ptr<T>& child, void (D::*onHide)(), bool pausesPoll, const char* what);
    template <class T>
    void _ChildHidden(std::shared_ptr<T>& child, bool pausesPoll);

    // What the answer "OK" of each file chooser leads to, given the chosen
    // local path; each shows its own failures. The configuration image to
    // save is read first (throws on failure). Tests go through these without
    // the toolkit's chooser.
    void _ReadConfigImage();
    void _SaveConfigFile(const std::string& path);
    void _LoadConfigFile(const std::string& path);
    void _OfferFirmwareFile(const std::string& path);

private:
    void UpdateConnectionStatus();
    void UpdateControllerInfo();
    void UpdateExtAskParams();

    void _OnMessage(bvt_controller_msg msg, const void* data);

    // Reads, changes and writes back the extended-state poll period.
    void _SetExtAskPoll(std::uint32_t period);
    void _ResumeExtAskPoll();
    // Opening a child: made by `make` when there is none, prepared, given
    // the controller by `init` and shown; released on any failure.
    void _OpenChildWindow(std::shared_ptr<Gtk::Window>& child, std::shared_ptr<Gtk::Window> (*make)(),
                          void (*init)(Gtk::Window&, const bvt::CController&), sigc::slot<void()>&& onHide,
                          bool pausesPoll, const char* what);
    // The table's child `index` opened and hidden.
    void _OpenTableChild(std::size_t index);
    void _TableChildHidden(std::size_t index);
    // The generic part of opening a child: transient, modal, hidden on close,
    // its hide signal connected; the poll switched off when asked.
    void _PrepareChild(Gtk::Window& child, sigc::slot<void()>&& onHide, bool pausesPoll);
    void _ReleaseChildAtIdle(std::shared_ptr<Gtk::Window> child);
    // After a failed opening: the poll back on when it was switched off.
    void _ChildNotOpened(bool pausesPoll);
    void _ReadMode();
    // Each button only when it can act: the commands while connected.
    void _UpdateCommandButtons();
    // The link check ended: the window and its children show the controller
    // as the library has it now.
    void _EndLinkCheck();
    // Tells the children that follow the link whether the controller can be
    // reached.
    void _TellChildrenLink(bool up);
    // Refuses a command while a firmware writing runs on the controller's
    // port (CFirmwareWritings).
    void _CheckPortFree();
    // Closes the controller held (once its port is free of a firmware
    // writing).
    void _CloseController();

    // Commands.
    void on_button_connect();
    void on_button_disconnect();
    void on_button_open();
    void on_button_open_exit();
    void on_button_fire_on();
    void on_button_fire_off();
    void on_button_security_on();
    void on_button_security_off();
    void on_button_alarm_on();
    void on_button_alarm_off();
    void on_button_power_on();
    void on_button_power_off();
    void on_button_read_mode();
    void on_button_write_mode();
    void on_button_setaddress();

    // Runs one blocking command of a button under Guard.
    template <class F>
    void _Command(const char* what, F&& command);

    void _BuildLayout();

    // Configuration files and firmware writing (ControllerDialogFiles.cpp).
    void on_button_read_cfg();
    void on_save_cfg_dialog_response(int response);
    void on_button_write_cfg();
    void on_load_cfg_dialog_response(int response);
    void on_button_setfw();
    void on_fw_dialog_response(int response);
    void on_setfw_dialog_response(int response);
    // A modal file chooser answered by onResponse.
    void _ShowFileChooser(const char* title, bool save, const char* filterName, const std::string& pattern,
                          const std::string& suggestedName, void (CControllerDialog::*onResponse)(int));
    // The local path chosen ("" for any answer but OK); the chooser goes at idle.
    std::string _TakeChosenPath(int response);
    // Whether a chosen file was read; false when there is nothing to go on
    // with (no file there, or one that could not be read: `error` shown).
    bool _FileRead(FileReadResult result, const std::string& error);

    bvt::CController m_Controller;
    bvt::CAsyncCommand m_Command;
    CHandleNotices<bvt::CController> m_Notices{m_Controller};

    // Layout (see _BuildLayout).
    Gtk::Box m_BoxMain{Gtk::Orientation::VERTICAL};
    Gtk::Box m_BoxRow1{Gtk::Orientation::HORIZONTAL};
    Gtk::Frame m_FrameConnection{"Состояние подключения"};
    Gtk::Box m_BoxConnection{Gtk::Orientation::HORIZONTAL, 5};
    Gtk::Label m_LabelStatus;
    Gtk::Button m_ButtonConnect{"Подключиться"};
    Gtk::Button m_ButtonDisconnect{"Отключиться"};
    Gtk::Button m_ButtonSetFw{"Установить прошивку..."};

    Gtk::Box m_BoxRow2{Gtk::Orientation::HORIZONTAL};
    Gtk::Frame m_FrameLines{"Строки"};
    Gtk::ScrolledWindow m_ScrollLines;
    Gtk::TextView m_ViewLines;
    Glib::RefPtr<Gtk::TextBuffer> m_LinesBuffer;

    Gtk::Box m_BoxColumn2{Gtk::Orientation::VERTICAL};
    Gtk::Frame m_FrameAddress{"Сетевой адрес"};
    Gtk::Box m_BoxAddress{Gtk::Orientation::HORIZONTAL};
    Glib::RefPtr<Gtk::Adjustment> m_AddressAdjustment;
    Gtk::SpinButton m_SpinAddress;
    Gtk::Button m_ButtonSetAddress{"Установить"};
    Gtk::Frame m_FrameParams{"Параметры"};
    Gtk::Box m_BoxParams{Gtk::Orientation::VERTICAL, 5};
    Gtk::Button m_ButtonLock{"Замок..."};
    Gtk::Button m_ButtonSchedule{"Расписание..."};
    Gtk::Button m_ButtonKeys{"Ключи..."};
    Gtk::Button m_ButtonFire{"Пожар..."};
    Gtk::Button m_ButtonSecurity{"Охрана..."};
    Gtk::Button m_ButtonEc{"Электро контроль..."};
    Gtk::Button m_ButtonReadCfg{"Читать конфигурацию..."};
    Gtk::Button m_ButtonWriteCfg{"Записать конфигурацию..."};
    Gtk::Frame m_FrameMode{"Режим контроллера"};
    Gtk::Grid m_GridMode;
    Glib::RefPtr<Gtk::StringList> m_ModeList;
    Gtk::DropDown m_DropMode;
    Gtk::Button m_ButtonReadMode{"Читать"};
    Gtk::Button m_ButtonWriteMode{"Записать"};

    Gtk::Box m_BoxColumn3{Gtk::Orientation::VERTICAL, 5};
    Gtk::Frame m_FrameControl{"Управление"};
    Gtk::Box m_BoxControl{Gtk::Orientation::VERTICAL, 5};
    Gtk::Button m_ButtonOpen{"Открыть дверь"};
    Gtk::Button m_ButtonOpenExit{"Открыть дверь (выход)"};
    Gtk::Button m_ButtonFireOn{"Вкл. режим Пожар"};
    Gtk::Button m_ButtonFireOff{"Выкл. режим Пожар"};
    Gtk::Button m_ButtonSecurityOn{"Вкл. режим Охрана"};
    Gtk::Button m_ButtonSecurityOff{"Выкл. режим Охрана"};
    Gtk::Button m_ButtonAlarmOn{"Вкл. Тревогу"};
    Gtk::Button m_ButtonAlarmOff{"Выкл. Тревогу"};
    Gtk::Button m_ButtonPowerOn{"Вкл. Питание"};
    Gtk::Button m_ButtonPowerOff{"Выкл. Питание"};
    Gtk::Frame m_FrameEvents{"События"};
    Gtk::Box m_BoxEvents{Gtk::Orientation::VERTICAL, 5};
    Gtk::Button m_ButtonEvents{"События..."};
    Gtk::Button m_ButtonMonitor{"Монитор..."};

    Gtk::Frame m_FrameExtAsk{"Ext Ask"};
    Gtk::Box m_BoxExtAsk{Gtk::Orientation::VERTICAL};
    std::array<Gtk::Label, 10> m_ExtAskLabels;
    std::array<Gtk::Entry, 10> m_ExtAskEntries;

    // The box of plain messages, and the boxes of questions (one per question
    // while it is unanswered; an answered one is used for the next question).
    std::unique_ptr<CWindowMessageBox> m_MessageBox;
    std::vector<std::unique_ptr<CWindowMessageBox>> m_QuestionDialogs;

    // Hide signals of the children, cut in the destructor before the children
    // go, so that no hide handler runs on a window being destroyed.
    std::vector<sigc::connection> m_ChildHides;

    // The configuration image waiting to be saved, and the firmware file
    // waiting for the answer to the question.
    std::vector<std::uint8_t> m_ConfigData;
    std::vector<std::uint8_t> m_FirmwareData;
    // The chooser being answered (configuration or firmware file).
    std::shared_ptr<Gtk::FileChooserNative> m_FileChooser;
    sigc::connection m_FileChooserResponse;

    // The controller's link is up, and the converter lets the address be set
    // (at the last status and description shown).
    bool m_Connected = false;
    // The converter's link is down (SetConverterLink).
    bool m_LinkDown = false;
    // The reconnect that asks the controller again once the link is back.
    bvt::CAsyncCommand m_LinkCheck;
    bool m_CanSetAddress = false;

    // The child windows' table (see the top of this file), filled once in
    // the constructor; released first.
    std::vector<SChild> m_Children;
};

template <class T, class D>
void CControllerDialog::_OpenChild(std::shared_ptr<T>& child, void (D::*onHide)(), bool pausesPoll, const char* what)
{
    std::shared_ptr<Gtk::Window> window = child;
    _OpenChildWindow(window, &MakeChild<T>, &InitChild<T>, sigc::mem_fun(static_cast<D&>(*this), onHide), pausesPoll,
                     what);
    child = std::static_pointer_cast<T>(std::move(window));
}

template <class T>
void CControllerDialog::_ChildHidden(std::shared_ptr<T>& child, bool pausesPoll)
{
    Guard(*m_MessageBox, nullptr, [&] {
        std::shared_ptr<Gtk::Window> window = std::move(child);
        child.reset();
        _ReleaseChildAtIdle(std::move(window));
        if (pausesPoll)
            _ResumeExtAskPoll();
    });
}
