/*
 * Implements the shared flags-and-value dialog. The constructor lays out one check button per flag
 * in the layout, the value's label and spin button, and the read and write buttons. Init clones
 * the handle and reads. A read goes through m_Read into m_Flags and m_Value and then onto the
 * controls; a write takes the controls back into those members and passes them to m_Write. The
 * work of both buttons runs inside Guard with the dialog's message box.
 */
#include "FlagParamsDialog.h"

#include "AccessibleLabel.h"
#include "HandlerGuard.h"
#include "TypedNumber.h"
#include "WindowMessageBox.h"

#include <gtkmm/adjustment.h>

// The check table is copied into m_CheckBits, and m_Checks is sized to match, so check button i
// always stands for m_CheckBits[i].
CFlagParamsDialog::CFlagParamsDialog(const SLayout& layout, ReadFn read, WriteFn write)
    : m_Read(read), m_Write(write), m_ValueName(layout.valueName),
      m_CheckBits(layout.checks, layout.checks + layout.checkCount), m_Checks(layout.checkCount),
      m_MessageBox(std::make_unique<CWindowMessageBox>(*this, true))
{
    set_title(layout.title);
    set_default_size(layout.width, layout.height);
    set_destroy_with_parent(true);

    m_Grid.set_margin(5);
    m_Grid.set_row_spacing(10);
    m_Grid.set_column_spacing(10);
    set_child(m_Grid);

    const int rows = static_cast<int>(layout.checkCount);
    for (int i = 0; i < rows; ++i)
    {
        m_Checks[i].set_label(m_CheckBits[i].text);
        m_Grid.attach(m_Checks[i], 0, i, 2, 1);
        // m_ShownMask gathers the bits that have a check button; for bits 0x01 and 0x02 it becomes
        // 0x03. A save rewrites only these bits.
        m_ShownMask = static_cast<std::uint8_t>(m_ShownMask | m_CheckBits[i].bit);
    }
    m_ButtonBox.set_margin(5);
    m_ButtonBox.append(m_ReadButton);
    m_ButtonBox.append(m_WriteButton);
    // The button box sits in column 2 and spans every check row plus the value row.
    m_Grid.attach(m_ButtonBox, 2, 0, 1, rows + 1);

    m_ValueLabel.set_text(layout.valueLabel);
    if (layout.wrapLabel)
    {
        m_ValueLabel.set_wrap_mode(Pango::WrapMode::WORD);
        m_ValueLabel.set_max_width_chars(40);
    }
    m_Grid.attach(m_ValueLabel, 0, rows);
    m_ValueSpin.set_name("value");
    // The range 0..255 is what one byte holds.
    m_ValueSpin.configure(Gtk::Adjustment::create(0, 0, 255, 1, 10, 0), 0, 0);
    KeepTypedText(m_ValueSpin);
    m_Grid.attach(m_ValueSpin, 1, rows);
    LabelInput(m_ValueSpin, m_ValueLabel);

    m_ReadButton.signal_clicked().connect(sigc::mem_fun(*this, &CFlagParamsDialog::on_button_read));
    m_WriteButton.signal_clicked().connect(sigc::mem_fun(*this, &CFlagParamsDialog::on_button_write));
}

CFlagParamsDialog::~CFlagParamsDialog()
{
    m_Controller = bvt::CController();
}

void CFlagParamsDialog::Init(const bvt::CController& controller)
{
    bvt_handle clone = nullptr;
    bvt::BVTCheck(bvt_clone_handle(controller, &clone));
    m_Controller = bvt::CController(clone);
    m_MessageBox->SetSubject(ControllerSubjectOf(m_Controller));
    _Read();
}

void CFlagParamsDialog::_Read()
{
    std::uint8_t flags = 0;
    std::uint8_t value = 0;
    // BVTCheck runs before any member is set, so a failed read leaves the members and the controls
    // as they were.
    bvt::BVTCheck(m_Read(m_Controller, &flags, &value));
    m_Flags = flags;
    m_Value = value;
    UpdateCtrlData(false);
}

void CFlagParamsDialog::UpdateCtrlData(bool save)
{
    if (save)
    {
        // Refused before anything is taken.
        const auto typed = static_cast<std::int32_t>(TakeSpinNumber(m_ValueSpin, m_ValueName));
        std::uint8_t checked = 0;
        for (std::size_t i = 0; i < m_Checks.size(); ++i)
            if (m_Checks[i].get_active())
                checked = static_cast<std::uint8_t>(checked | m_CheckBits[i].bit);
        // Bits outside m_ShownMask keep what was read: flags 0x84 with mask 0x03 and only bit 0x01
        // checked become 0x85.
        m_Flags = MergeFlags(static_cast<std::uint8_t>(m_Flags), m_ShownMask, checked);
        m_Value = typed;
        return;
    }
    for (std::size_t i = 0; i < m_Checks.size(); ++i)
        m_Checks[i].set_active((m_Flags & m_CheckBits[i].bit) != 0);
    // Only the low byte is shown, matching what a write sends.
    m_ValueSpin.set_value(m_Value & 0xFF);
}

void CFlagParamsDialog::on_button_read()
{
    Guard(*m_MessageBox, "прочитать параметры", [this] { _Read(); });
}

void CFlagParamsDialog::on_button_write()
{
    Guard(*m_MessageBox, "записать параметры", [this] {
        UpdateCtrlData(true);
        // The casts keep the low bytes of the members that UpdateCtrlData has just taken from the
        // controls.
        bvt::BVTCheck(m_Write(m_Controller, static_cast<std::uint8_t>(m_Flags), static_cast<std::uint8_t>(m_Value)));
    });
}
