// The key editor's controls as its tests reach them: the number entries and
// drop-downs by name, the check and radio buttons by their labels.
#pragma once

#include "GuiHarness.h"

namespace keystest {

inline Gtk::Entry& Entry(Gtk::Widget& editor, const char* name)
{
    return *dynamic_cast<Gtk::Entry*>(guitest::FindByName(editor, name));
}

inline Gtk::DropDown& Drop(Gtk::Widget& editor, const char* name)
{
    return *dynamic_cast<Gtk::DropDown*>(guitest::FindByName(editor, name));
}

// The check button (or radio choice) with this label; a test failure when
// there is none.
inline Gtk::CheckButton& Check(Gtk::Widget& editor, const char* label)
{
    auto* b = guitest::Find<Gtk::CheckButton>(editor, [&](Gtk::CheckButton& c) { return c.get_label() == label; });
    EXPECT_NE(b, nullptr) << label;
    return *b;
}

// Ticks it, or picks the radio choice, as a user can: false when it is out
// of reach.
inline bool Tick(Gtk::Widget& editor, const char* label)
{
    Gtk::CheckButton& b = Check(editor, label);
    if (!guitest::IsReachable(b))
        return false;
    b.set_active(true);
    return true;
}

// The seven zone check buttons, zone 1 first.
inline std::vector<Gtk::CheckButton*> ZoneChecks(Gtk::Widget& editor)
{
    return guitest::FindAll<Gtk::CheckButton>(*guitest::FindByName(editor, "zones"));
}

}  // namespace keystest
