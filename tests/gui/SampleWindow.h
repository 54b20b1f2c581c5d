// The sample window: one of each control the GUI harnesses must drive (a
// button, a menu button with a popover menu, a context menu on a list, an
// entry and a column view). Every action writes what happened into the status
// label, so a test reads back the effect of what it did. The harnesses are
// proved against it, in process and as the program gui-sample.
#pragma once

#include <gtkmm.h>

#include <string>

namespace guisample {

// One row of the list model, made a Glib::Object so that Gio::ListStore can hold it. Its two text
// fields are shown as the view's two columns. The constructor is private, so each row is made
// through create() and is owned by a RefPtr.
class CRow : public Glib::Object
{
public:
    static Glib::RefPtr<CRow> create(const Glib::ustring& name, const Glib::ustring& value)
    {
        // make_refptr_for_instance hands the new object to a RefPtr, which owns it from here on.
        return Glib::make_refptr_for_instance(new CRow(name, value));
    }
    Glib::ustring m_name;
    Glib::ustring m_value;

private:
    CRow(const Glib::ustring& name, const Glib::ustring& value) : m_name(name), m_value(value) {}
};

// Holds two menus: "main" for the menu button and "rows" for the row context menu. Their "win."
// actions resolve to the first, second and remove actions that the constructor adds to this
// window.
inline const char* const kMenuXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <menu id="main">
    <section>
      <item><attribute name="label">Первый пункт</attribute><attribute name="action">win.first</attribute></item>
      <item><attribute name="label">Второй пункт</attribute><attribute name="action">win.second</attribute></item>
    </section>
  </menu>
  <menu id="rows">
    <section>
      <item><attribute name="label">Удалить строку</attribute><attribute name="action">win.remove</attribute></item>
    </section>
  </menu>
</interface>)";

class CSampleWindow : public Gtk::ApplicationWindow
{
public:
    // What the in-process harness test reaches directly.
    Gtk::ColumnView& View() { return m_view; }
    Gtk::PopoverMenu& RowMenu() { return m_rowMenu; }
    Gtk::Entry& Entry() { return m_entry; }
    Gtk::Label& Status() { return m_status; }

    // Each control's handler reports what happened only through SetStatus, so the status label
    // always shows the latest event.
    CSampleWindow()
    {
        // The title is what the harnesses find the window by.
        set_title("Образец");
        set_default_size(420, 320);

        m_box.set_margin(8);
        m_box.set_spacing(6);
        set_child(m_box);

        m_status.set_name("status");
        m_status.set_xalign(0);
        {
            // The value must be initialised with the ustring type before set(). The resulting
            // description "status" lets an accessibility client pick out this label.
            Glib::Value<Glib::ustring> id;
            id.init(Glib::Value<Glib::ustring>::value_type());
            id.set("status");
            m_status.update_property(Gtk::Accessible::Property::DESCRIPTION, id);
        }
        m_box.append(m_status);

        // The counter is incremented before it is formatted, so the first click shows "Нажата 1"
        // and the second "Нажата 2".
        m_button.signal_clicked().connect([this] { SetStatus("Нажата " + std::to_string(++m_clicks)); });
        m_row1.append(m_button);

        // One builder supplies both menu models: "main" here and "rows" for the row menu further
        // down.
        auto builder = Gtk::Builder::create_from_string(kMenuXml);
        m_menuButton.set_label("Меню");
        m_menuButton.set_menu_model(builder->get_object<Gio::MenuModel>("main"));
        m_row1.append(m_menuButton);
        m_row1.set_spacing(6);
        m_box.append(m_row1);

        add_action("first", [this] { SetStatus("Выбран Первый пункт"); });
        add_action("second", [this] { SetStatus("Выбран Второй пункт"); });
        add_action("remove", sigc::mem_fun(*this, &CSampleWindow::on_menu_remove));

        m_entry.set_name("entry");
        m_entry.signal_activate().connect([this] { SetStatus("Введено: " + m_entry.get_text()); });
        m_box.append(m_entry);

        m_rows = Gio::ListStore<CRow>::create();
        m_rows->append(CRow::create("Первая", "1"));
        m_rows->append(CRow::create("Вторая", "22"));
        m_rows->append(CRow::create("Третья", "333"));
        m_selection = Gtk::SingleSelection::create();
        // With autoselect off and unselect allowed, no row is selected at start. The status stays
        // "Готово", and get_selected() can return GTK_INVALID_LIST_POSITION.
        m_selection->set_autoselect(false);
        m_selection->set_can_unselect(true);
        m_selection->set_model(m_rows);
        m_selection->property_selected().signal_changed().connect([this] {
            // When the selection is cleared, the selected item is null and the status is left as
            // it was.
            auto row = std::dynamic_pointer_cast<CRow>(m_selection->get_selected_item());
            if (row)
                SetStatus("Выбрано: " + row->m_name);
        });
        m_view.set_model(m_selection);
        AddColumn("Имя", &CRow::m_name);
        AddColumn("Значение", &CRow::m_value);
        m_view.set_vexpand(true);
        m_scroller.set_child(m_view);
        m_scroller.set_vexpand(true);
        m_box.append(m_scroller);

        m_rowMenu.set_menu_model(builder->get_object<Gio::MenuModel>("rows"));
        // The popover is attached to the view by hand, which is why the destructor unparents it.
        m_rowMenu.set_parent(m_view);
        m_rowMenu.set_has_arrow(false);
        auto click = Gtk::GestureClick::create();
        click->set_button(GDK_BUTTON_SECONDARY);
        // The rows claim their clicks; the menu must see the press first.
        click->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
        // x and y are relative to the view. A 1×1 rectangle there makes the menu point at the
        // press. The press does not change the selection, so remove acts on whichever row was
        // selected before.
        click->signal_pressed().connect([this](int, double x, double y) {
            m_rowMenu.set_pointing_to(Gdk::Rectangle(int(x), int(y), 1, 1));
            m_rowMenu.popup();
        });
        m_view.add_controller(click);
    }

    // Detaches the manually parented popover from the view before the members are destroyed.
    ~CSampleWindow() override { m_rowMenu.unparent(); }

private:
    void SetStatus(const Glib::ustring& text) { m_status.set_text(text); }

    // The setup handler gives each list item one left-aligned label. The bind handler fills it
    // from the row through the member pointer, so one function serves both columns.
    void AddColumn(const Glib::ustring& title, Glib::ustring CRow::*field)
    {
        auto factory = Gtk::SignalListItemFactory::create();
        factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
            auto* label = Gtk::make_managed<Gtk::Label>();
            label->set_xalign(0);
            item->set_child(*label);
        });
        factory->signal_bind().connect([field](const Glib::RefPtr<Gtk::ListItem>& item) {
            auto row = std::dynamic_pointer_cast<CRow>(item->get_item());
            // If the child is not a label or the item is not a CRow, the cell is left untouched.
            if (auto* label = dynamic_cast<Gtk::Label*>(item->get_child()); label && row)
                label->set_text((*row).*field);
        });
        auto column = Gtk::ColumnViewColumn::create(title, factory);
        column->set_expand(true);
        m_view.append_column(column);
    }

    void on_menu_remove()
    {
        // Takes the row before removing it: the RefPtr keeps the removed row alive, so its name
        // can still be reported. For example, removing position 1 reports "Удалена: Вторая".
        auto pos = m_selection->get_selected();
        if (pos == GTK_INVALID_LIST_POSITION)
        {
            SetStatus("Нет выбранной строки");
            return;
        }
        auto row = m_rows->get_item(pos);
        m_rows->remove(pos);
        SetStatus("Удалена: " + row->m_name);
    }

    Gtk::Box m_box{Gtk::Orientation::VERTICAL};
    Gtk::Label m_status{"Готово"};
    Gtk::Box m_row1{Gtk::Orientation::HORIZONTAL};
    Gtk::Button m_button{"Нажми"};
    Gtk::MenuButton m_menuButton;
    Gtk::Entry m_entry;
    Gtk::ScrolledWindow m_scroller;
    Gtk::ColumnView m_view;
    Gtk::PopoverMenu m_rowMenu;
    Glib::RefPtr<Gio::ListStore<CRow>> m_rows;
    Glib::RefPtr<Gtk::SingleSelection> m_selection;
    // Counts button clicks since the window was built.
    int m_clicks = 0;
};

}  // namespace guisample
