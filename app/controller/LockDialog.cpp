/*
 * Implements the lock dialog: lock times for the entry and, when the controller has two banks, for
 * the exit, plus anti-passback and emergency opening where the controller's flags allow them. Init
 * clones the handle, asks LockControls which parts to show, reads each shown part into members and
 * then fills the controls. "OK" takes the controls back into the members and writes each shown
 * part before hiding the window. m_LockTimes holds the times in tenths and m_BigTime holds each
 * direction's range; every handler that changes the spins goes through _TakeTimes and _ShowTimes
 * so the two stay in step.
 */
#include "LockDialog.h"

#include "AccessibleLabel.h"
#include "HandlerGuard.h"
#include "ParamsView.h"
#include "TypedNumber.h"
#include "WindowMessageBox.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

namespace {

// The lock times as refusals name them, with the direction where there are two.
const char* const kLockTimeNames[3] = {"Время открытия", "Время контроля открытия", "Время контроля закрытия"};

// Seconds with one decimal in 0.1 s steps, 1 s pages.
void ConfigureTime(Gtk::SpinButton& spin, std::uint16_t tenths, bool big)
{
    // Times are kept in tenths and shown as seconds, so 35 tenths shows as 3.5. The upper bound
    // follows the direction's big-time range.
    spin.get_adjustment()->configure(TenthsToSeconds(tenths), 0, LockTimeUpper(big), 0.1, 1, 0);
}

}  // namespace

CLockDialog::CLockDialog() : m_MessageBox(std::make_unique<CWindowMessageBox>(*this))
{
    set_title("Замок");
    set_default_size(600, 480);
    set_destroy_with_parent(true);

    m_Box.set_margin(5);
    set_child(m_Box);

    // Lock times.
    m_TimesGrid.set_margin(5);
    m_TimesGrid.set_row_spacing(10);
    m_TimesGrid.set_column_spacing(10);
    m_TimesGrid.attach(m_InLabel, 1, 0);
    m_TimesGrid.attach(m_OutLabel, 3, 0);
    // There is one row per lock time. Column 1 holds the entry spins, column 3 the exit spins, and
    // column 2 the copy buttons between them.
    const char* const titles[3] = {
        "Время открытия (0.1 с):", "Время контроля открытия (0.1 с):", "Время контроля закрытия (0.1 с):"};
    for (int i = 0; i < 3; ++i)
    {
        m_TimeLabels[i].set_text(titles[i]);
        m_TimeLabels[i].set_halign(Gtk::Align::END);
        m_TimesGrid.attach(m_TimeLabels[i], 0, i + 1);
        for (unsigned d = 0; d < 2; ++d)
        {
            // Direction d is 0 for entry and 1 for exit, and _Spins(d) gives that direction's
            // three spins.
            Gtk::SpinButton& spin = _Spins(d)[i];
            spin.set_name((d == 0 ? "in" : "out") + std::to_string(i));
            // The normal range holds until _ShowTimes applies the range that was read.
            spin.set_adjustment(Gtk::Adjustment::create(0, 0, LockTimeUpper(false), 0.1, 1, 0));
            spin.set_digits(1);
            spin.set_size_request(150, -1);
            KeepTypedText(spin);
            m_TimesGrid.attach(spin, d == 0 ? 1 : 3, i + 1);
            // Each spin is labelled by its row title and its column title together.
            LabelInput(spin, m_TimeLabels[i], d == 0 ? m_InLabel : m_OutLabel);
        }
    }
    m_TimesGrid.attach(m_In2OutButton, 2, 2);
    m_TimesGrid.attach(m_Out2InButton, 2, 3);
    m_BigTimeLabel.set_halign(Gtk::Align::END);
    m_TimesGrid.attach(m_BigTimeLabel, 0, 4);
    m_InBigTimeCheck.set_name("in_big");
    m_OutBigTimeCheck.set_name("out_big");
    m_TimesGrid.attach(m_InBigTimeCheck, 1, 4);
    m_TimesGrid.attach(m_OutBigTimeCheck, 3, 4);
    LabelInput(m_InBigTimeCheck, m_BigTimeLabel, m_InLabel);
    LabelInput(m_OutBigTimeCheck, m_BigTimeLabel, m_OutLabel);
    m_TimesGrid.attach(m_DefaultsButton, 0, 5);
    m_TimesFrame.set_child(m_TimesGrid);
    m_Box.append(m_TimesFrame);

    // Anti-passback.
    m_ApbBox.set_margin(5);
    m_ApbBox.append(m_ApbCheck);
    m_ApbTimeBox.set_margin(5);
    m_ApbTimeBox.set_expand(false);
    m_ApbLabel.set_halign(Gtk::Align::END);
    m_ApbLabel.set_valign(Gtk::Align::CENTER);
    m_ApbSpin.set_name("apb_minutes");
    // The minutes take the full 16-bit range and wrap at the ends.
    m_ApbSpin.set_adjustment(Gtk::Adjustment::create(0, 0, 65535, 1, 10, 0));
    m_ApbSpin.set_digits(0);
    m_ApbSpin.set_wrap(true);
    m_ApbSpin.set_size_request(55, -1);
    KeepTypedText(m_ApbSpin);
    LabelInput(m_ApbSpin, m_ApbLabel);
    m_ApbTimeBox.append(m_ApbLabel);
    m_ApbTimeBox.append(m_ApbSpin);
    m_ApbBox.append(m_ApbTimeBox);
    m_ApbFrame.set_child(m_ApbBox);
    m_Box.append(m_ApbFrame);

    m_Box.append(m_EmergencyCheck);

    m_Box.append(m_OkCancel);

    m_In2OutButton.signal_clicked().connect(sigc::mem_fun(*this, &CLockDialog::on_button_in2out));
    m_Out2InButton.signal_clicked().connect(sigc::mem_fun(*this, &CLockDialog::on_button_out2in));
    m_InBigTimeCheck.signal_toggled().connect(sigc::mem_fun(*this, &CLockDialog::on_button_bigtime0));
    m_OutBigTimeCheck.signal_toggled().connect(sigc::mem_fun(*this, &CLockDialog::on_button_bigtime1));
    m_DefaultsButton.signal_clicked().connect(sigc::mem_fun(*this, &CLockDialog::on_button_reset_times));
    m_OkCancel.Connect(sigc::mem_fun(*this, &CLockDialog::on_button_ok),
                       sigc::mem_fun(*this, &CLockDialog::on_button_cancel));
}

CLockDialog::~CLockDialog()
{
    m_Controller = bvt::CController();
}

void CLockDialog::Init(const bvt::CController& controller)
{
    bvt_handle clone = nullptr;
    bvt::BVTCheck(bvt_clone_handle(controller, &clone));
    m_Controller = bvt::CController(clone);

    m_MessageBox->SetSubject(ControllerSubjectOf(m_Controller));
    bvt_controller_info info{};
    bvt::BVTCheck(bvt_controller_get_info(m_Controller, &info));
    const SLockControls shown = LockControls(info.flags);
    m_ApbFrame.set_visible(shown.antipassback);
    m_BigTimeLabel.set_visible(shown.bigTime);
    m_InBigTimeCheck.set_visible(shown.bigTime);
    // m_BankCount (1 or 2, as LockControls gives it) bounds every later loop over directions, so a
    // direction that was not read is never shown, taken or written.
    m_BankCount = shown.bankCount;
    for (unsigned d = 0; d < m_BankCount; ++d)
    {
        bvt_bool big = 0;
        auto& t = m_LockTimes[d];
        // The bank index passed to the library is the direction.
        bvt::BVTCheck(
            bvt_controller_read_lock_times(m_Controller, static_cast<std::uint8_t>(d), &t[0], &t[1], &t[2], &big));
        m_BigTime[d] = big != 0;
    }
    // The exit column and the copy buttons appear only with two banks, and the exit big-time check
    // also needs bigTime.
    const bool exit = m_BankCount == 2;
    for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{&m_OutLabel, &m_In2OutButton, &m_Out2InButton})
        w->set_visible(exit);
    for (Gtk::SpinButton& spin : m_OutSpins)
        spin.set_visible(exit);
    m_OutBigTimeCheck.set_visible(exit && shown.bigTime);
    // Anti-passback and emergency opening are read only when shown; "OK" checks the same
    // visibility before writing them.
    if (shown.antipassback)
    {
        bvt_bool on = 0;
        bvt::BVTCheck(bvt_controller_read_apb_time(m_Controller, &on, &m_ApbMinutes));
        m_ApbOn = on != 0;
    }
    m_EmergencyCheck.set_visible(shown.emergency);
    if (shown.emergency)
    {
        bvt_rtc_params params{};
        bvt::BVTCheck(bvt_controller_read_rtc_params(m_Controller, &params));
        m_EmergencyOn = params.emergency_open != 0;
    }
    // The entry column's title depends on the bank count.
    m_InLabel.set_text(LockEntryTitle(m_BankCount));
    // The controls are filled only after every read has succeeded; a failed read throws before
    // this call.
    UpdateCtrlData(false);
}

void CLockDialog::UpdateCtrlData(bool save)
{
    if (save)
    {
        // Each direction is taken whole. If direction 1 is refused, direction 0 keeps what was
        // already taken from it.
        for (unsigned d = 0; d < m_BankCount; ++d)
            _TakeTimes(d);
        m_ApbOn = m_ApbCheck.get_active();
        m_ApbMinutes = static_cast<std::uint16_t>(TakeSpinNumber(m_ApbSpin, "Время антипассбэк"));
        m_EmergencyOn = m_EmergencyCheck.get_active();
        return;
    }
    for (unsigned d = 0; d < m_BankCount; ++d)
    {
        _ShowTimes(d);
        // Equal to m_BigTime now, so its toggled handler does nothing.
        _BigTimeCheck(d).set_active(m_BigTime[d]);
    }
    m_ApbCheck.set_active(m_ApbOn);
    m_ApbSpin.set_value(m_ApbMinutes);
    m_EmergencyCheck.set_active(m_EmergencyOn);
}

void CLockDialog::_ShowTimes(unsigned d)
{
    // Each spin gets the range of its direction's m_BigTime and the value held in m_LockTimes.
    for (std::size_t i = 0; i < 3; ++i)
        ConfigureTime(_Spins(d)[i], m_LockTimes[d][i], m_BigTime[d]);
}

void CLockDialog::_TakeTimes(unsigned d)
{
    // Taken whole or not at all: a refused text leaves every time as it was.
    std::array<std::uint16_t, 3> times{};
    for (std::size_t i = 0; i < 3; ++i)
    {
        // With two banks the name gains the direction, for example "Время открытия, вход".
        std::string name = kLockTimeNames[i];
        if (m_BankCount == 2)
            name += d == 0 ? ", вход" : ", выход";
        // The spin's range is the direction's: at most 6553.5 s, 65535 tenths.
        times[i] = static_cast<std::uint16_t>(TakeSpinNumber(_Spins(d)[i], name));
    }
    // The times are stored only after all three have been accepted.
    m_LockTimes[d] = times;
}

void CLockDialog::_BigTimeToggled(unsigned d)
{
    const bool big = _BigTimeCheck(d).get_active();
    if (big == m_BigTime[d])
        return;
    // The times typed are read in the range they were typed for; a refused
    // one leaves the switch as it was.
    try
    {
        _TakeTimes(d);
    }
    catch (...)
    {
        // Setting the check back fires this handler again, but the check now equals m_BigTime, so
        // that call returns at once.
        _BigTimeCheck(d).set_active(m_BigTime[d]);
        throw;
    }
    // m_BigTime changes only after the times have been taken under the old range, and _ShowTimes
    // then applies the new one.
    m_BigTime[d] = big;
    // Switching to the normal range shows a longer time as its upper bound,
    // and that is what "OK" writes.
    _ShowTimes(d);
}

void CLockDialog::on_button_bigtime0()
{
    // Guard is given no action text, so a refused time is reported through the message box without
    // a "could not" phrase.
    Guard(*m_MessageBox, nullptr, [this] { _BigTimeToggled(0); });
}

void CLockDialog::on_button_bigtime1()
{
    Guard(*m_MessageBox, nullptr, [this] { _BigTimeToggled(1); });
}

void CLockDialog::on_button_in2out()
{
    Guard(*m_MessageBox, nullptr, [this] {
        // The source direction is taken first, so a refused text copies nothing. Only the three
        // times are copied; the target keeps its own big-time range when _ShowTimes shows them.
        _TakeTimes(0);
        m_LockTimes[1] = m_LockTimes[0];
        _ShowTimes(1);
    });
}

void CLockDialog::on_button_out2in()
{
    Guard(*m_MessageBox, nullptr, [this] {
        _TakeTimes(1);
        m_LockTimes[0] = m_LockTimes[1];
        _ShowTimes(0);
    });
}

void CLockDialog::on_button_reset_times()
{
    // The times typed are replaced, so none is read; the other controls keep
    // what they show.
    Guard(*m_MessageBox, nullptr, [this] {
        for (unsigned d = 0; d < m_BankCount; ++d)
        {
            // Both shown directions get the default times and the normal range.
            std::copy(std::begin(kDefaultLockTimes), std::end(kDefaultLockTimes), m_LockTimes[d].begin());
            m_BigTime[d] = false;
            // Equal to m_BigTime now, so its toggled handler does nothing.
            _BigTimeCheck(d).set_active(false);
            _ShowTimes(d);
        }
    });
}

void CLockDialog::on_button_cancel()
{
    // Nothing is taken or written; the window only hides.
    Guard(*m_MessageBox, nullptr, [this] { set_visible(false); });
}

void CLockDialog::on_button_ok()
{
    // What was written stays written when a write fails; the user may press
    // "OK" again.
    Guard(*m_MessageBox, "записать времена замка", [this] {
        // Every control is taken before any write, so a refused text writes nothing.
        UpdateCtrlData(true);
        for (unsigned d = 0; d < m_BankCount; ++d)
        {
            const auto& t = m_LockTimes[d];
            // Each shown direction is written with its three times in tenths and its range as 1 or
            // 0.
            bvt::BVTCheck(bvt_controller_write_lock_times(m_Controller, static_cast<std::uint8_t>(d), t[0], t[1], t[2],
                                                          m_BigTime[d] ? 1 : 0));
        }
        // Visibility set in Init decides which optional parts are written, so only what was read
        // is written back.
        if (m_ApbFrame.get_visible())
            bvt::BVTCheck(bvt_controller_write_apb_time(m_Controller, m_ApbOn ? 1 : 0, m_ApbMinutes));
        if (m_EmergencyCheck.get_visible())
            bvt::BVTCheck(bvt_controller_set_emergency_mode(m_Controller, m_EmergencyOn ? 1 : 0));
        // The window hides only after every write has succeeded.
        set_visible(false);
    });
}

void CLockDialog::ShowMessage(const std::string& text, Gtk::MessageType type)
{
    // Lets the window's owner show a message in this dialog's own message box.
    m_MessageBox->Show(text, type);
}
