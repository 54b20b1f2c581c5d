#include "EcDialog.h"

#include "AccessibleLabel.h"
#include "DeferredRelease.h"
#include "HandlerGuard.h"
#include "ParamsView.h"
#include "Sensitivity.h"
#include "TimeZoneDialog.h"
#include "TimeZoneView.h"
#include "TypedNumber.h"
#include "WindowMessageBox.h"

#include <gtkmm/adjustment.h>

namespace {

// Indexes into kEcChecks.
constexpr std::size_t kEnabledCheck = 0;
constexpr std::size_t kScheduleCheck = 5;
// The delay follows this many checks.
constexpr std::size_t kChecksBeforeDelay = 4;
// Options under the master switch stand in by this much.
constexpr int kIndent = 21;

}  // namespace

CEcDialog::CEcDialog() : m_MessageBox(std::make_unique<CWindowMessageBox>(*this, true))
{
    set_title("Режим ЭлектроКонтроль");
    set_default_size(660, 285);
    set_destroy_with_parent(true);

    m_Box.set_margin(5);
    set_child(m_Box);

    for (std::size_t i = 0; i < m_Checks.size(); ++i)
    {
        m_Checks[i].set_label(kEcChecks[i].text);
        m_Box.append(m_Checks[i]);
        if (i + 1 == kChecksBeforeDelay)
        {
            m_DelayLabel.set_halign(Gtk::Align::START);
            m_DelayLabel.set_margin_start(kIndent);
            m_Box.append(m_DelayLabel);
            m_DelaySpin.set_name("delay");
            m_DelaySpin.configure(Gtk::Adjustment::create(0, 0, 255, 1, 10, 0), 0, 0);
            m_DelaySpin.set_margin_start(kIndent);
            m_DelaySpin.set_hexpand(false);
            m_DelaySpin.set_halign(Gtk::Align::START);
            m_DelaySpin.set_size_request(100, -1);
            KeepTypedText(m_DelaySpin);
            LabelInput(m_DelaySpin, m_DelayLabel);
            m_Box.append(m_DelaySpin);
        }
    }
    m_ScheduleLabel.set_name("schedule");
    m_ScheduleLabel.set_halign(Gtk::Align::START);
    m_ScheduleLabel.set_margin_start(kIndent);
    m_Box.append(m_ScheduleLabel);

    m_ButtonBox.set_margin(5);
    m_ButtonBox.set_expand(true);
    m_ButtonBox.set_valign(Gtk::Align::END);
    m_ButtonBox.append(m_ReadButton);
    m_ButtonBox.append(m_WriteButton);
    m_Box.append(m_ButtonBox);

    m_Checks[kEnabledCheck].signal_toggled().connect(sigc::mem_fun(*this, &CEcDialog::on_button_enabled));
    m_Checks[kScheduleCheck].signal_toggled().connect(sigc::mem_fun(*this, &CEcDialog::on_button_schedule));
    // Ahead of the label's own handler, which would open the link as an address.
    m_ScheduleLabel.signal_activate_link().connect(sigc::mem_fun(*this, &CEcDialog::on_schedule_label_link), false);
    m_ReadButton.signal_clicked().connect(sigc::mem_fun(*this, &CEcDialog::on_button_read));
    m_WriteButton.signal_clicked().connect(sigc::mem_fun(*this, &CEcDialog::on_button_write));
}

CEcDialog::~CEcDialog()
{
    // The editor must not call back while this window goes.
    m_TzDialogHide.disconnect();
    m_Controller = bvt::CController();
}

void CEcDialog::Init(const bvt::CController& controller)
{
    bvt_handle clone = nullptr;
    bvt::BVTCheck(bvt_clone_handle(controller, &clone));
    m_Controller = bvt::CController(clone);
    m_MessageBox->SetSubject(ControllerSubjectOf(m_Controller));
    _Read();
}

void CEcDialog::_Read()
{
    bvt_time_zone zone{};
    bvt::BVTCheck(bvt_controller_read_time_zones(m_Controller, kEcZoneBank, kEcZoneIndex, &zone, 1, nullptr));
    m_Tz = zone;
    UpdateCtrlData(false);
}

void CEcDialog::UpdateCtrlData(bool save)
{
    std::uint8_t& flags = m_Tz.extra[0];
    std::uint8_t& delay = m_Tz.extra[1];
    if (save)
    {
        // Refused before anything is taken.
        const auto typed = static_cast<std::uint8_t>(TakeSpinNumber(m_DelaySpin, "Задержка на выключение"));
        std::uint8_t checked = 0;
        for (std::size_t i = 0; i < m_Checks.size(); ++i)
            if (m_Checks[i].get_active())
                checked = static_cast<std::uint8_t>(checked | kEcChecks[i].bit);
        flags = MergeFlags(flags, FlagMask(kEcChecks), checked);
        delay = typed;
        return;
    }
    // The switches' toggled handlers find their bits already equal.
    for (std::size_t i = 0; i < m_Checks.size(); ++i)
        m_Checks[i].set_active((flags & kEcChecks[i].bit) != 0);
    m_DelaySpin.set_value(delay);
    UpdateScheduleLabel();
    _ApplySensitivity();
}

void CEcDialog::_ApplySensitivity()
{
    // The spin button's arrows and the label's link are widgets of their own
    // for a screen reader: greyed with what holds them.
    const SEcSensitivity s = EcSensitivity(m_Tz.extra[0]);
    for (std::size_t i = 0; i < m_Checks.size(); ++i)
        if (i != kEnabledCheck)
            SetSensitive(m_Checks[i], s.options);
    SetSensitive(m_DelaySpin, s.options);
    SetSensitive(m_ScheduleLabel, s.link);
}

void CEcDialog::_SwitchToggled(Gtk::CheckButton& check, std::uint8_t bit)
{
    std::uint8_t& flags = m_Tz.extra[0];
    const bool on = check.get_active();
    if (on == ((flags & bit) != 0))
        return;
    flags = static_cast<std::uint8_t>(on ? flags | bit : flags & ~bit);
    _ApplySensitivity();
}

void CEcDialog::on_button_enabled()
{
    Guard(*m_MessageBox, nullptr, [this] { _SwitchToggled(m_Checks[kEnabledCheck], kEcEnabled); });
}

void CEcDialog::on_button_schedule()
{
    Guard(*m_MessageBox, nullptr, [this] { _SwitchToggled(m_Checks[kScheduleCheck], kEcSchedule); });
}

void CEcDialog::UpdateScheduleLabel()
{
    m_ScheduleLabel.set_markup(ScheduleLinkMarkup(m_Tz));
}

bool CEcDialog::on_schedule_label_link(const Glib::ustring&)
{
    // True either way: the link is never left to the toolkit to open.
    return Guard(*m_MessageBox, nullptr, true, [this] {
        DoChangeSchedule();
        return true;
    });
}

void CEcDialog::DoChangeSchedule()
{
    m_TzDialogHide.disconnect();
    m_TzDialogHide = CTimeZoneDialog::Prepare(m_TzDialog, *this, sigc::mem_fun(*this, &CEcDialog::on_tz_dialog_hide));
    m_TzDialog->m_Tz = m_Tz;
    m_TzDialog->SetTzIdx(false, false, kEcZoneIndex);
    m_TzDialog->set_visible(true);
}

void CEcDialog::on_tz_dialog_hide()
{
    Guard(*m_MessageBox, nullptr, [this] {
        // The editor is emitting its hide signal: it goes at idle.
        std::shared_ptr<CTimeZoneDialog> editor = m_TzDialog;
        ReleaseAtIdle(m_TzDialog, {&m_TzDialogHide});
        if (!editor || !editor->m_IsOk)
            return;
        // The flags and the delay come back as they went in; the schedule
        // reaches the controller with "Записать".
        m_Tz = editor->m_Tz;
        UpdateScheduleLabel();
    });
}

void CEcDialog::on_button_read()
{
    Guard(*m_MessageBox, "прочитать параметры электроконтроля", [this] { _Read(); });
}

void CEcDialog::on_button_write()
{
    Guard(*m_MessageBox, "записать параметры электроконтроля", [this] {
        UpdateCtrlData(true);
        bvt::BVTCheck(bvt_controller_write_time_zones(m_Controller, kEcZoneBank, kEcZoneIndex, &m_Tz, 1, nullptr));
    });
}
