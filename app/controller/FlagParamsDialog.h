// What the fire and the security dialogs share: a flags byte shown by a few
// check buttons and one value of 0..255 in a spin button, read from the
// controller when the dialog is filled and on "Читать", written on
// "Записать", never on closing. Flag bits without a check button keep what
// was read. The two dialogs differ only in their texts and library calls.
#pragma once

#include "BvtBinding.h"
#include "ParamsView.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/window.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CWindowMessageBox;

class CFlagParamsDialog : public Gtk::Window
{
public:
    ~CFlagParamsDialog() override;

    // Clones the controller's handle and reads the parameters. Failures are
    // thrown; after a failed read the clone is kept and the controls stay as
    // they were.
    void Init(const bvt::CController& controller);
    // false: members to controls; true: controls to members, as a write takes them.
    void UpdateCtrlData(bool save);

protected:
    struct SLayout
    {
        const char* title;
        int width;
        int height;
        const SFlagCheck* checks;
        std::size_t checkCount;
        const char* valueLabel;
        const char* valueName;  // the value as a refusal names it
        bool wrapLabel;         // the long label of the security dialog
    };
    // The library's read and write of the flags byte and the value.
    using ReadFn = bvt_status (*)(bvt_handle controller, std::uint8_t* flags, std::uint8_t* value);
    using WriteFn = bvt_status (*)(bvt_handle controller, std::uint8_t flags, std::uint8_t value);

    CFlagParamsDialog(const SLayout& layout, ReadFn read, WriteFn write);

    void on_button_read();
    void on_button_write();

    bvt::CController m_Controller;
    std::int32_t m_Flags = 0;  // low byte used
    std::int32_t m_Value = 0;  // low byte used

private:
    void _Read();

    ReadFn m_Read;
    WriteFn m_Write;
    std::string m_ValueName;
    std::vector<SFlagCheck> m_CheckBits;
    std::uint8_t m_ShownMask = 0;

    Gtk::Grid m_Grid;
    std::vector<Gtk::CheckButton> m_Checks;
    Gtk::Box m_ButtonBox{Gtk::Orientation::VERTICAL, 5};
    Gtk::Button m_ReadButton{"Читать"};
    Gtk::Button m_WriteButton{"Записать"};
    Gtk::Label m_ValueLabel;
    Gtk::SpinButton m_ValueSpin;

    // The dialog's one message box.
    std::unique_ptr<CWindowMessageBox> m_MessageBox;
};
