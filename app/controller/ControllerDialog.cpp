#include "ControllerDialog.h"

#include "AccessibleLabel.h"
#include "AppUtils.h"
#include "ControllerCaps.h"
#include "ControllerView.h"
#include "DeferredRelease.h"
#include "EcDialog.h"
#include "EventsDialog.h"
#include "FireDialog.h"
#include "FirmwareWritings.h"
#include "HandlerGuard.h"
#include "KeysDialog.h"
#include "LockDialog.h"
#include "MonitorDialog.h"
#include "NameTables.h"
#include "ScheduleDialog.h"
#include "SecurityDialog.h"
#include "Sensitivity.h"
#include "SteadyWidth.h"
#include "TypedNumber.h"
#include "WindowFamily.h"
#include "WindowMessageBox.h"

#include <algorithm>
#include <utility>

CControllerDialog::CControllerDialog() : m_MessageBox(std::make_unique<CWindowMessageBox>(*this, true))
{
    m_LinesBuffer = Gtk::TextBuffer::create();
    m_AddressAdjustment = Gtk::Adjustment::create(0, 0, kMaxNetworkAddress, 1, 10, 0);
    std::vector<Glib::ustring> modes;
    for (int mode = 1; mode <= 4; ++mode)
        modes.emplace_back(ControllerModeName(mode));
    m_ModeList = Gtk::StringList::create(modes);
    _BuildLayout();

    m_ButtonConnect.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_connect));
    m_ButtonDisconnect.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_disconnect));
    m_ButtonSetAddress.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_setaddress));
    m_ButtonReadMode.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_read_mode));
    m_ButtonWriteMode.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_write_mode));
    m_ButtonOpen.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_open));
    m_ButtonOpenExit.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_open_exit));
    m_ButtonFireOn.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_fire_on));
    m_ButtonFireOff.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_fire_off));
    m_ButtonSecurityOn.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_security_on));
    m_ButtonSecurityOff.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_security_off));
    m_ButtonAlarmOn.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_alarm_on));
    m_ButtonAlarmOff.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_alarm_off));
    m_ButtonPowerOn.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_power_on));
    m_ButtonPowerOff.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_power_off));
    m_ButtonReadCfg.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_read_cfg));
    m_ButtonWriteCfg.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_write_cfg));
    m_ButtonSetFw.signal_clicked().connect(sigc::mem_fun(*this, &CControllerDialog::on_button_setfw));
    m_Notices.Connect(*m_MessageBox, sigc::mem_fun(*this, &CControllerDialog::_OnMessage));

    // The child windows, each behind its button. The lock dialog's few reads
    // and writes do not compete with the extended-state poll.
    m_Children = {
        ChildRow<CLockDialog>(m_ButtonLock, kKeepsPoll, "открыть окно «Замок»"),
        ChildRow<CScheduleDialog>(m_ButtonSchedule, kPausesPoll, "открыть окно «Расписание»"),
        ChildRow<CKeysDialog>(m_ButtonKeys, kPausesPoll, "открыть окно «Ключи»"),
        ChildRow<CFireDialog>(m_ButtonFire, kPausesPoll, "открыть окно «Пожар»"),
        ChildRow<CSecurityDialog>(m_ButtonSecurity, kPausesPoll, "открыть окно «Охрана»"),
        ChildRow<CEcDialog>(m_ButtonEc, kPausesPoll, "открыть окно «Электро контроль»"),
        ChildRow<CEventsDialog>(m_ButtonEvents, kPausesPoll, "открыть окно «События»"),
        ChildRow<CMonitorDialog>(m_ButtonMonitor, kPausesPoll, "открыть окно «Монитор»"),
    };
    for (std::size_t i = 0; i < m_Children.size(); ++i)
        m_Children[i].button->signal_clicked().connect([this, i] { _OpenTableChild(i); });
}

CControllerDialog::~CControllerDialog()
{
    // No hide handler may run for a child while the members go.
    for (sigc::connection& c : m_ChildHides)
        c.disconnect();
    // Nor a handler of the chooser.
    m_FileChooserResponse.disconnect();
    // The library must not call into this window any more once its members
    // start to go; the relay covers a callback already on its way.
    if (m_Controller)
    {
        m_Notices.Stop();
        try
        {
            _CloseController();
        }
        catch (const std::exception&)
        {
            // The handle closes with its member.
        }
    }
}

void CControllerDialog::on_hide()
{
    // The child windows go first: their hide handlers still find the
    // controller (the poll resumed) before the converter window takes it.
    CloseOwnedWindows(*this);
    Gtk::Window::on_hide();
}

void CControllerDialog::_BuildLayout()
{
    set_title("Контроллер");
    set_default_size(900, 577);
    set_destroy_with_parent(true);

    m_BoxMain.set_margin(5);
    set_child(m_BoxMain);

    // Row 1: connection state and firmware.
    m_BoxRow1.set_margin(5);
    m_BoxRow1.set_vexpand(false);
    m_BoxMain.append(m_BoxRow1);
    m_FrameConnection.set_margin(10);
    m_FrameConnection.set_expand(true);
    m_BoxRow1.append(m_FrameConnection);
    m_BoxConnection.set_margin(5);
    m_BoxConnection.set_expand(true);
    m_FrameConnection.set_child(m_BoxConnection);
    m_LabelStatus.set_name("status");
    m_LabelStatus.set_hexpand(true);
    m_LabelStatus.set_halign(Gtk::Align::START);
    // The buttons beside it stay put whatever the status says.
    KeepConnectionStatusWidth(m_LabelStatus);
    m_ButtonConnect.set_halign(Gtk::Align::END);
    m_ButtonDisconnect.set_halign(Gtk::Align::END);
    m_BoxConnection.append(m_LabelStatus);
    m_BoxConnection.append(m_ButtonConnect);
    m_BoxConnection.append(m_ButtonDisconnect);
    m_ButtonSetFw.set_hexpand(true);
    m_ButtonSetFw.set_halign(Gtk::Align::END);
    m_ButtonSetFw.set_valign(Gtk::Align::START);
    m_BoxRow1.append(m_ButtonSetFw);

    // Row 2: four columns.
    m_BoxRow2.set_margin(5);
    m_BoxRow2.set_expand(true);
    m_BoxMain.append(m_BoxRow2);

    m_FrameLines.set_size_request(200, -1);
    m_ScrollLines.set_policy(Gtk::PolicyType::AUTOMATIC, Gtk::PolicyType::AUTOMATIC);
    m_ScrollLines.set_expand(true);
    m_ViewLines.set_name("lines");
    m_ViewLines.set_editable(false);
    m_ViewLines.set_left_margin(5);
    m_ViewLines.set_right_margin(5);
    LabelInput(m_ViewLines, m_FrameLines);
    m_ViewLines.set_buffer(m_LinesBuffer);
    m_ScrollLines.set_child(m_ViewLines);
    m_FrameLines.set_child(m_ScrollLines);
    m_BoxRow2.append(m_FrameLines);

    m_BoxColumn2.set_margin(5);
    m_BoxColumn2.set_spacing(5);
    m_BoxColumn2.set_expand(true);
    m_BoxRow2.append(m_BoxColumn2);
    m_BoxAddress.set_margin(5);
    m_BoxAddress.set_expand(false);
    m_SpinAddress.set_name("address");
    m_SpinAddress.set_adjustment(m_AddressAdjustment);
    m_SpinAddress.set_digits(0);
    m_SpinAddress.set_wrap(true);
    m_SpinAddress.set_expand(true);
    m_SpinAddress.set_size_request(55, -1);
    KeepTypedText(m_SpinAddress);
    LabelInput(m_SpinAddress, m_FrameAddress);
    m_BoxAddress.append(m_SpinAddress);
    m_BoxAddress.append(m_ButtonSetAddress);
    m_FrameAddress.set_child(m_BoxAddress);
    m_BoxColumn2.append(m_FrameAddress);
    m_BoxParams.set_margin(5);
    for (Gtk::Button* b : {&m_ButtonLock, &m_ButtonSchedule, &m_ButtonKeys, &m_ButtonFire, &m_ButtonSecurity,
                           &m_ButtonEc, &m_ButtonReadCfg, &m_ButtonWriteCfg})
        m_BoxParams.append(*b);
    m_FrameParams.set_child(m_BoxParams);
    m_BoxColumn2.append(m_FrameParams);
    m_GridMode.set_row_spacing(5);
    m_GridMode.set_column_spacing(5);
    m_GridMode.set_margin(5);
    m_GridMode.set_expand(true);
    m_DropMode.set_name("mode");
    m_DropMode.set_model(m_ModeList);
    m_DropMode.set_hexpand(true);
    LabelInput(m_DropMode, m_FrameMode);
    m_GridMode.attach(m_DropMode, 0, 0, 2, 1);
    m_GridMode.attach(m_ButtonReadMode, 0, 1);
    m_GridMode.attach(m_ButtonWriteMode, 1, 1);
    m_FrameMode.set_child(m_GridMode);
    m_BoxColumn2.append(m_FrameMode);

    m_BoxColumn3.set_margin(5);
    m_BoxColumn3.set_expand(true);
    m_BoxRow2.append(m_BoxColumn3);
    m_BoxControl.set_margin(5);
    for (Gtk::Button* b :
         {&m_ButtonOpen, &m_ButtonOpenExit, &m_ButtonFireOn, &m_ButtonFireOff, &m_ButtonSecurityOn,
          &m_ButtonSecurityOff, &m_ButtonAlarmOn, &m_ButtonAlarmOff, &m_ButtonPowerOn, &m_ButtonPowerOff})
        m_BoxControl.append(*b);
    m_FrameControl.set_child(m_BoxControl);
    m_BoxColumn3.append(m_FrameControl);
    m_BoxEvents.set_margin(5);
    m_BoxEvents.append(m_ButtonEvents);
    m_BoxEvents.append(m_ButtonMonitor);
    m_FrameEvents.set_child(m_BoxEvents);
    m_BoxColumn3.append(m_FrameEvents);

    m_BoxExtAsk.set_margin(5);
    m_BoxExtAsk.set_expand(true);
    for (std::size_t i = 0; i < kExtAskRows; ++i)
    {
        m_ExtAskLabels[i].set_text(kExtAskLabels[i]);
        m_ExtAskEntries[i].set_name("extask" + std::to_string(i));
        m_ExtAskEntries[i].set_editable(false);
        m_ExtAskEntries[i].set_alignment(Gtk::Align::CENTER);
        LabelInput(m_ExtAskEntries[i], m_ExtAskLabels[i]);
        m_BoxExtAsk.append(m_ExtAskLabels[i]);
        m_BoxExtAsk.append(m_ExtAskEntries[i]);
    }
    m_FrameExtAsk.set_child(m_BoxExtAsk);
    m_BoxRow2.append(m_FrameExtAsk);
}

void CControllerDialog::SetController(bvt::CController& controller)
{
    if (!controller)
    {
        m_Command = bvt::CAsyncCommand();
        m_LinkCheck = bvt::CAsyncCommand();
        if (m_Controller)
        {
            m_Notices.Stop();
            _CloseController();
        }
        return;
    }
    m_Controller = std::move(controller);
    m_LinkDown = false;
    m_LinkCheck = bvt::CAsyncCommand();
    UpdateConnectionStatus();
    UpdateControllerInfo();
    m_Notices.Listen();
    bvt_controller_info info{};
    bvt::BVTCheck(bvt_controller_get_info(m_Controller, &info));
    if (ctrcap::Has(info.flags, BVT_CTR_FLAG_MODE))
        _ReadMode();
    bvt_handle command = nullptr;
    bvt::BVTCheck(bvt_controller_begin_read_lines(m_Controller, &command));
    m_Command = bvt::CAsyncCommand(command);
    m_LinesBuffer->set_text("Загрузка...");
    if (ctrcap::Has(info.flags, BVT_CTR_FLAG_FIRE_SECURITY))
    {
        _SetExtAskPoll(kExtAskPollMs);
        // The panel would otherwise keep the previous controller's values
        // until this one's state changes, which a steady controller never
        // does. The library's cached state costs no device access.
        UpdateExtAskParams();
    }
}

void CControllerDialog::_CloseController()
{
    // Closing waits for the port's worker: while a firmware writing runs on
    // the port the handle is closed once it has ended.
    const SPortId port = PortOfController(m_Controller);
    bvt::CController closing;
    closing.Swap(m_Controller);
    CFirmwareWritings::Get().Release(port, std::move(closing));
}

void CControllerDialog::_CheckPortFree()
{
    CFirmwareWritings::Get().CheckFree(PortOfController(m_Controller), *this);
}

void CControllerDialog::_OnMessage(bvt_controller_msg msg, const void* data)
{
    switch (msg)
    {
    case BVT_CTR_MSG_COMMAND_FINISHED:
        // Only the information-lines read ends here. The status of a failed
        // read is not looked at: its text is whatever the library keeps for
        // it.
        if (m_Command && data == m_Command.Get())
        {
            std::string text;
            bvt::CController::End_ReadLines(m_Command, text);
            m_Command = bvt::CAsyncCommand();
            m_LinesBuffer->set_text(ToValidUtf8(text));
        }
        break;
    case BVT_CTR_MSG_CONNECTION_CHANGED:
    {
        UpdateConnectionStatus();
        bvt_connection_status status = BVT_DISCONNECTED;
        bvt::BVTCheck(bvt_controller_get_connection_status(m_Controller, &status));
        if (status == BVT_CONNECTED)
        {
            UpdateControllerInfo();
            // Cleared while the link was down; the poll keeps them from now on.
            if (m_FrameExtAsk.get_visible())
                UpdateExtAskParams();
            // Connected again by the library itself after the link came back
            // (the children hear of a check's end from _EndLinkCheck).
            if (m_Connected)
                _TellChildrenLink(true);
        }
        break;
    }
    case BVT_CTR_MSG_ADDRESS_CHANGED: UpdateControllerInfo(); break;
    case BVT_CTR_MSG_EXTASK_CHANGED: UpdateExtAskParams(); break;
    default: break;
    }
    // The check's end comes as a finished command, which the library merges
    // with another command's that ends at the same time: its status tells.
    if (m_LinkCheck)
    {
        bvt_status status = BVT_E_PENDING;
        bvt::BVTCheck(bvt_command_get_status(m_LinkCheck, &status));
        if (status != BVT_E_PENDING)
            _EndLinkCheck();
    }
}

void CControllerDialog::SetConverterLink(bool up)
{
    if (!m_Controller)
        return;
    if (!up)
    {
        m_LinkDown = true;
        // Closing the handle does not stop the command: it fails on its own.
        m_LinkCheck = bvt::CAsyncCommand();
        UpdateConnectionStatus();
        _TellChildrenLink(false);
        return;
    }
    if (!m_LinkDown)
        return;
    m_LinkDown = false;
    bvt_connection_status status = BVT_DISCONNECTED;
    bvt::BVTCheck(bvt_controller_get_connection_status(m_Controller, &status));
    if (status == BVT_CONNECTED)
    {
        bvt_handle command = nullptr;
        bvt::BVTCheck(bvt_controller_begin_connect(m_Controller, 1, &command));
        m_LinkCheck = bvt::CAsyncCommand(command);
        UpdateConnectionStatus();
        return;
    }
    // Not connected by the library's own account: it reconnects as it
    // would have (keep connected), and the notices show it.
    _EndLinkCheck();
}

void CControllerDialog::_EndLinkCheck()
{
    m_LinkCheck = bvt::CAsyncCommand();
    UpdateConnectionStatus();
    if (m_Connected)
    {
        UpdateControllerInfo();
        _TellChildrenLink(true);
    }
}

void CControllerDialog::_TellChildrenLink(bool up)
{
    for (SChild& child : m_Children)
        if (child.link && child.window && child.window->get_visible())
            child.link(*child.window, up);
}

void CControllerDialog::UpdateConnectionStatus()
{
    bvt_connection_status status = BVT_DISCONNECTED;
    bvt::BVTCheck(bvt_controller_get_connection_status(m_Controller, &status));
    // What the library says of a controller behind a lost link is stale,
    // and so is it until the controller has answered again.
    if (m_LinkDown)
        status = BVT_DISCONNECTED;
    else if (m_LinkCheck)
        status = BVT_CONNECTING;
    if (const char* text = ConnectionStatusText(status))
        m_LabelStatus.set_text(text);
    m_Connected = status == BVT_CONNECTED;
    m_ButtonConnect.set_sensitive(status != BVT_CONNECTED);
    m_ButtonDisconnect.set_sensitive(status != BVT_DISCONNECTED);
    _UpdateCommandButtons();
    // The extended state of a link that is gone is no state to show.
    if (!m_Connected)
        for (Gtk::Entry& entry : m_ExtAskEntries)
            entry.set_text("");
}

void CControllerDialog::_UpdateCommandButtons()
{
    // A command (or a child window's) needs the link: the library would
    // connect again unasked. They wait for "Подключиться", greyed for a
    // screen reader too.
    for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(&m_FrameParams), static_cast<Gtk::Widget*>(&m_FrameMode),
                           static_cast<Gtk::Widget*>(&m_FrameControl), static_cast<Gtk::Widget*>(&m_FrameEvents),
                           static_cast<Gtk::Widget*>(&m_ButtonSetFw)})
        SetSensitive(*w, m_Connected);
    m_ButtonSetAddress.set_sensitive(m_Connected && m_CanSetAddress);
}

void CControllerDialog::UpdateControllerInfo()
{
    bvt_controller_info info{};
    bvt::BVTCheck(bvt_controller_get_info(m_Controller, &info));
    bvt_converter_info converter{};
    bvt::BVTCheck(bvt_controller_get_converter_info(m_Controller, &converter));

    set_title(ToValidUtf8(ControllerTitle(info)));
    m_MessageBox->SetSubject(ControllerSubject(info, converter));
    m_SpinAddress.set_value(info.address);
    const SControllerControls c = ControllerControls(info.flags, converter.mode);
    for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{
             &m_ButtonFire, &m_ButtonSecurity, &m_ButtonFireOn, &m_ButtonFireOff, &m_ButtonSecurityOn,
             &m_ButtonSecurityOff, &m_ButtonAlarmOn, &m_ButtonAlarmOff, &m_FrameExtAsk})
        w->set_visible(c.fireSecurity);
    for (Gtk::Widget* w : {&m_ButtonEc, &m_ButtonPowerOn, &m_ButtonPowerOff})
        w->set_visible(c.power);
    m_ButtonReadCfg.set_visible(c.config);
    m_ButtonWriteCfg.set_visible(c.config);
    m_FrameMode.set_visible(c.mode);
    m_CanSetAddress = c.setAddress;
    _UpdateCommandButtons();
}

void CControllerDialog::UpdateExtAskParams()
{
    bvt_extask_params params{};
    bvt::BVTCheck(bvt_controller_get_extask_params(m_Controller, &params));
    const auto texts = ExtAskTexts(params);
    for (std::size_t i = 0; i < kExtAskRows; ++i)
        m_ExtAskEntries[i].set_text(texts[i]);
}

void CControllerDialog::_SetExtAskPoll(std::uint32_t period)
{
    bvt_controller_options options{};
    bvt::BVTCheck(bvt_controller_get_options(m_Controller, &options));
    options.extask_poll_period = period;
    bvt::BVTCheck(bvt_controller_set_options(m_Controller, &options));
}

void CControllerDialog::_ResumeExtAskPoll()
{
    // The panel shows exactly when the controller reports its extended state.
    if (m_FrameExtAsk.get_visible())
        _SetExtAskPoll(kExtAskPollMs);
}

void CControllerDialog::_OpenChildWindow(std::shared_ptr<Gtk::Window>& child, std::shared_ptr<Gtk::Window> (*make)(),
                                         void (*init)(Gtk::Window&, const bvt::CController&),
                                         sigc::slot<void()>&& onHide, bool pausesPoll, const char* what)
{
    Guard(*m_MessageBox, what, [&] {
        // Its Init clones the handle, which waits for the port's worker.
        _CheckPortFree();
        try
        {
            if (!child)
                child = make();
            _PrepareChild(*child, std::move(onHide), pausesPoll);
            init(*child, m_Controller);
            child->set_visible(true);
        }
        catch (...)
        {
            // Whatever step failed, the child is not kept hidden with the
            // timers its Init started (nor with its hide connected a second
            // time at the next opening). Not shown, it emits nothing and can
            // go at once.
            child.reset();
            _ChildNotOpened(pausesPoll);
            throw;
        }
    });
}

void CControllerDialog::_OpenTableChild(std::size_t index)
{
    SChild& c = m_Children[index];
    _OpenChildWindow(
        c.window, c.make, c.init, [this, index] { _TableChildHidden(index); }, c.pausesPoll, c.what);
}

void CControllerDialog::_TableChildHidden(std::size_t index)
{
    _ChildHidden(m_Children[index].window, m_Children[index].pausesPoll);
}

void CControllerDialog::_PrepareChild(Gtk::Window& child, sigc::slot<void()>&& onHide, bool pausesPoll)
{
    child.set_transient_for(*this);
    child.set_modal(true);
    child.set_hide_on_close(true);
    std::erase_if(m_ChildHides, [](const sigc::connection& c) { return !c.connected(); });
    m_ChildHides.push_back(child.signal_hide().connect(std::move(onHide)));
    // The child's own commands must not compete with the poll.
    if (pausesPoll)
        _SetExtAskPoll(BVT_NO_LIMIT);
}

void CControllerDialog::_ReleaseChildAtIdle(std::shared_ptr<Gtk::Window> child)
{
    // It is emitting its hide signal now: it goes once that has returned.
    ReleaseAtIdle(child);
}

void CControllerDialog::_ChildNotOpened(bool pausesPoll)
{
    if (pausesPoll)
    {
        try
        {
            _ResumeExtAskPoll();
        }
        catch (const std::exception&)
        {
            // The failure that stopped the opening is the one to show; the
            // poll stays off until a child is hidden or the controller opened.
        }
    }
}

void CControllerDialog::_ReadMode()
{
    bvt_controller_mode mode = BVT_CTR_MODE_INACTIVE;
    bvt::BVTCheck(bvt_controller_read_mode(m_Controller, &mode, nullptr));
    m_DropMode.set_selected(ModeToItem(mode));
}

void CControllerDialog::MessageDialog(const std::string& text, Gtk::MessageType type, Gtk::ButtonsType buttons,
                                      sigc::slot<void(int)>&& action)
{
    if (action.empty())
    {
        m_MessageBox->Ask(text, type, buttons, {});
        return;
    }
    // A question is answered in its own box: a later message must never take
    // over a box whose answer starts something.
    auto idle = std::find_if(m_QuestionDialogs.begin(), m_QuestionDialogs.end(),
                             [](const auto& box) { return box->Get() == nullptr; });
    CWindowMessageBox* box = idle != m_QuestionDialogs.end()
                                 ? idle->get()
                                 : m_QuestionDialogs.emplace_back(std::make_unique<CWindowMessageBox>(*this)).get();
    box->Ask(text, type, buttons, std::move(action));
}

template <class F>
void CControllerDialog::_Command(const char* what, F&& command)
{
    Guard(*m_MessageBox, what, [&] {
        _CheckPortFree();
        bvt::BVTCheck(command(m_Controller.Get()));
    });
}

void CControllerDialog::on_button_connect()
{
    Guard(*m_MessageBox, "подключиться к контроллеру", [this] {
        _CheckPortFree();
        // Behind a lost link the library's own status is stale: the
        // controller is asked again, and once it has answered the window
        // follows the library again.
        const bool stale = m_LinkDown || m_LinkCheck;
        bvt::BVTCheck(bvt_controller_connect(m_Controller, stale ? 1 : 0));
        if (stale)
        {
            m_LinkDown = false;
            _EndLinkCheck();
        }
    });
}

void CControllerDialog::on_button_disconnect()
{
    _Command("отключиться от контроллера", [](bvt_handle h) { return bvt_controller_disconnect(h); });
}

void CControllerDialog::on_button_open()
{
    _Command("открыть дверь", [](bvt_handle h) { return bvt_controller_open_door(h, 0); });
}

void CControllerDialog::on_button_open_exit()
{
    _Command("открыть дверь на выход", [](bvt_handle h) { return bvt_controller_open_door(h, 1); });
}

void CControllerDialog::on_button_fire_on()
{
    _Command("включить режим «Пожар»", [](bvt_handle h) { return bvt_controller_set_fire_mode(h, 1); });
}

void CControllerDialog::on_button_fire_off()
{
    _Command("выключить режим «Пожар»", [](bvt_handle h) { return bvt_controller_set_fire_mode(h, 0); });
}

void CControllerDialog::on_button_security_on()
{
    _Command("включить режим «Охрана»", [](bvt_handle h) { return bvt_controller_set_security_mode(h, 1); });
}

void CControllerDialog::on_button_security_off()
{
    _Command("выключить режим «Охрана»", [](bvt_handle h) { return bvt_controller_set_security_mode(h, 0); });
}

void CControllerDialog::on_button_alarm_on()
{
    _Command("включить тревогу", [](bvt_handle h) { return bvt_controller_set_alarm_mode(h, 1); });
}

void CControllerDialog::on_button_alarm_off()
{
    _Command("выключить тревогу", [](bvt_handle h) { return bvt_controller_set_alarm_mode(h, 0); });
}

void CControllerDialog::on_button_power_on()
{
    _Command("включить питание", [](bvt_handle h) { return bvt_controller_set_ec_power(h, 1); });
}

void CControllerDialog::on_button_power_off()
{
    _Command("выключить питание", [](bvt_handle h) { return bvt_controller_set_ec_power(h, 0); });
}

void CControllerDialog::on_button_read_mode()
{
    Guard(*m_MessageBox, "прочитать режим контроллера", [this] {
        _CheckPortFree();
        _ReadMode();
    });
}

void CControllerDialog::on_button_write_mode()
{
    Guard(*m_MessageBox, "записать режим контроллера", [this] {
        bvt_controller_mode mode = BVT_CTR_MODE_INACTIVE;
        if (!ItemToMode(m_DropMode.get_selected(), mode))
            return;
        _CheckPortFree();
        bvt::BVTCheck(bvt_controller_write_mode(m_Controller, mode));
    });
}

void CControllerDialog::on_button_setaddress()
{
    Guard(*m_MessageBox, "установить сетевой адрес", [this] {
        // What is typed, confirmed with Enter or not; never a clamped value.
        const auto address = TakeSpinNumber(m_SpinAddress, "Сетевой адрес");
        _CheckPortFree();
        bvt::BVTCheck(bvt_controller_set_network_address(m_Controller, static_cast<std::uint8_t>(address)));
    });
}
