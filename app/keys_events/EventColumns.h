// The six columns of an event list ("№", "Дата и время", "Событие",
// "Направление", "Ключ", "Детали"), shared by the events window and the event
// monitor: one factory per column, each label set from the row it is bound to
// and freed of what it followed before.
#pragma once

#include <cstdint>

class CWindowMessageBox;
namespace Gtk {
class ColumnView;
}

// What the columns read from their window, at each bind.
struct SEventColumnsOf
{
    const bool* emMarineFormat = nullptr;  // key numbers in Em-Marine notation
    // The window's event pointers: the "№" label of the rows they point at
    // carries "write_idx" or "read_idx". Null: no pointer rows.
    const std::int64_t* writeIdx = nullptr;
    const std::int64_t* readIdx = nullptr;
    bool centreDirection = false;  // the direction text centred in its column
    // The window's message box: the columns' handlers run under Guard.
    CWindowMessageBox* messageBox = nullptr;
};

// What a window adds around its event list: its margins, with a pixel to
// spare each side.
constexpr int kAroundList = 14;

// Appends the columns to `view`, whose model holds CEventRow objects. The
// pointed-to window members must outlive the view.
void AppendEventColumns(Gtk::ColumnView& view, const SEventColumnsOf& of);
