/*
 * Implements the harness declared in GuiHarness.h, on GTK's default main context. InitGtk must run
 * before any other call, and the fixtures call it in SetUp. RunUntil is the one blocking wait:
 * WaitForFrame, ShowAndWait, ChooseFile, Screenshot and the window waits are all conditions handed
 * to it. Widget lookups walk the tree through Children and FindAll. Clicks, entries and menu items
 * emit the widget's signal or activate its action directly rather than synthesizing input events.
 */
#include "GuiHarness.h"

#include "ScreenshotPath.h"

#include <gtkmm/init.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace guitest {

namespace {

using Clock = std::chrono::steady_clock;

// Each underscore is dropped and the character after it kept as it is, so "_Save" gives "Save" and
// "A__B" gives "A_B". A trailing underscore has nothing after it and stays: "a_" gives "a_".
std::string StripMnemonic(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '_' && i + 1 < text.size())
            ++i;
        out += text[i];
    }
    return out;
}

// Finds the item with this label in a menu model; returns its action name
// and target through the references.
bool FindMenuItem(const Glib::RefPtr<Gio::MenuModel>& menu, const std::string& label, std::string& action,
                  Glib::VariantBase& target)
{
    if (!menu)
        return false;
    for (int i = 0; i < menu->get_n_items(); ++i)
    {
        // Asking for type "s" yields an empty variant when the item has no label or a label of
        // another type, and such items are skipped.
        Glib::VariantBase value = menu->get_item_attribute(i, Gio::MenuModel::Attribute::LABEL, Glib::VariantType("s"));
        if (value && StripMnemonic(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get()) == label)
        {
            Glib::VariantBase a =
                menu->get_item_attribute(i, Gio::MenuModel::Attribute::ACTION, Glib::VariantType("s"));
            // An item found by its label but with no action ends the search with false; later
            // items with the same label are not tried.
            if (!a)
                return false;
            action = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(a).get();
            // An absent target leaves target empty, and ActivateAction then passes no parameter.
            target = menu->get_item_attribute(i, Gio::MenuModel::Attribute::TARGET, Glib::VariantType());
            return true;
        }
        // Depth first: item i's sections and then its submenus are searched before item i+1, so
        // the first match in that order wins.
        for (auto link : {Gio::MenuModel::Link::SECTION, Gio::MenuModel::Link::SUBMENU})
            if (FindMenuItem(menu->get_item_link(i, link), label, action, target))
                return true;
    }
    return false;
}

// The order is an item's own label, then its section's labels, then its submenu's labels, before
// the next item, the same order FindMenuItem searches.
void CollectMenuLabels(const Glib::RefPtr<Gio::MenuModel>& menu, std::vector<std::string>& out)
{
    if (!menu)
        return;
    for (int i = 0; i < menu->get_n_items(); ++i)
    {
        Glib::VariantBase value = menu->get_item_attribute(i, Gio::MenuModel::Attribute::LABEL, Glib::VariantType("s"));
        if (value)
            out.push_back(StripMnemonic(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get()));
        for (auto link : {Gio::MenuModel::Link::SECTION, Gio::MenuModel::Link::SUBMENU})
            CollectMenuLabels(menu->get_item_link(i, link), out);
    }
}

}  // namespace

void InitGtk()
{
    // Set only after a successful start, so a failed display check throws again on every call
    // rather than once.
    static bool s_done = false;
    if (s_done)
        return;
    if (!gtk_init_check())
        throw std::runtime_error("GTK cannot open the display; run GUI tests through run-gui-test.sh");
    // Registers gtkmm's wrapper classes, so the C objects that Glib::wrap and the dynamic_casts in
    // FindAll meet map to their gtkmm types.
    Gtk::init_gtkmm_internals();
    s_done = true;
}

bool RunUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit)
{
    auto until = Clock::now() + limit;
    // Wakes the loop now and then so that state changed by other threads is
    // seen even when no event arrives. At the lowest priority: an iteration
    // dispatches only the most urgent of the sources ready, and a condition
    // that takes longer than the tick to check (one walking a long list's
    // widgets, under the sanitizer on a loaded machine) finds the tick due at
    // every iteration; above the frame clock and the idle callbacks, it would
    // starve them, and no frame would ever lay out what the condition waits for.
    auto tick = Glib::signal_timeout().connect([] { return true; }, 5, Glib::PRIORITY_LOW);
    // cond is checked before the deadline, so a zero limit still checks it once. The value
    // returned is the last check's, even when the deadline passed during the final iteration.
    bool held;
    while (!(held = cond()) && Clock::now() < until)
        g_main_context_iteration(nullptr, TRUE);
    tick.disconnect();
    return held;
}

void RunPending(std::chrono::milliseconds limit)
{
    auto until = Clock::now() + limit;
    // Non-blocking iterations: this returns as soon as nothing is ready, and never waits for a
    // source to become ready.
    while (g_main_context_pending(nullptr) && Clock::now() < until)
        g_main_context_iteration(nullptr, FALSE);
}

namespace {

// The path of a file the chooser gives (its file or its folder), "" for none.
std::string ChooserPath(GFile* file)
{
    // Consumes the file reference it is given. Both callers pass the chooser getters' results,
    // which they own.
    if (!file)
        return {};
    char* path = g_file_get_path(file);
    std::string text = path ? path : "";
    g_free(path);
    g_object_unref(file);
    return text;
}

}  // namespace

bool ChooseFile(GtkFileChooser* chooser, const std::string& path, std::string* held)
{
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const std::filesystem::path file(path);
    // A save chooser takes a folder and a name, and gtk_file_chooser_get_file then joins them. For
    // "/tmp/a.bin" it is given folder "/tmp" and name "a.bin", and holds() is compared with
    // "/tmp/a.bin".
    const bool save = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE;
    const auto give = [&] {
        if (save)
        {
            GFile* folder = g_file_new_for_path(file.parent_path().c_str());
            gtk_file_chooser_set_current_folder(chooser, folder, nullptr);
            g_object_unref(folder);
            gtk_file_chooser_set_current_name(chooser, file.filename().c_str());
        }
        else
        {
            GFile* chosen = g_file_new_for_path(path.c_str());
            gtk_file_chooser_set_file(chooser, chosen, nullptr);
            g_object_unref(chosen);
        }
    };
    const auto holds = [&] { return ChooserPath(gtk_file_chooser_get_file(chooser)); };
    give();
    // A save chooser is given its folder and name once; an open one the
    // file again now and then, until it holds it.
    constexpr auto kAgain = 250ms;
    auto given = std::chrono::steady_clock::now();
    const bool taken = RunUntil(
        [&] {
            // The comparison is exact on strings, so the path must be written as the chooser
            // reports it.
            if (holds() == path)
                return true;
            // Only an open chooser is given the file again, at most every 250 ms, and the clock
            // restarts with each give.
            if (!save && std::chrono::steady_clock::now() - given >= kAgain)
            {
                give();
                given = std::chrono::steady_clock::now();
            }
            return false;
        },
        kHangLimit);
    // Describes the file and folder the chooser holds at the deadline, for the caller's failure
    // message.
    if (!taken && held)
        *held =
            "file \"" + holds() + "\" in folder \"" + ChooserPath(gtk_file_chooser_get_current_folder(chooser)) + "\"";
    return taken;
    G_GNUC_END_IGNORE_DEPRECATIONS
}

bool WaitForFrame(Gtk::Widget& widget, std::chrono::milliseconds limit)
{
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget.gobj());
    // A widget that is not realized has no frame clock, and this returns false at once without
    // waiting.
    if (!clock)
        return false;
    bool painted = false;
    // With the swapped connection the handler gets &painted as its only argument. It must be
    // disconnected before the local goes out of scope.
    gulong id = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](bool* flag) { *flag = true; }), &painted);
    // Forces a paint even when nothing changed, so after-paint comes.
    widget.queue_draw();
    bool ok = RunUntil([&] { return painted; }, limit);
    g_signal_handler_disconnect(clock, id);
    return ok;
}

bool ShowAndWait(Gtk::Window& window, std::chrono::milliseconds limit)
{
    window.set_visible(true);
    // The frame wait starts only once the window is mapped, and each wait has the full limit, so
    // the call can take up to twice the limit.
    return RunUntil([&] { return window.get_mapped() && window.get_width() > 0; }, limit) &&
           WaitForFrame(window, limit);
}

std::string Screenshot(Gtk::Widget& widget, const std::string& state)
{
    // What changed since the last frame is laid out and drawn first.
    if (!WaitForFrame(widget))
    {
        ADD_FAILURE() << "screenshot \"" << state << "\": the widget is not drawn";
        return {};
    }
    const int width = widget.get_width();
    const int height = widget.get_height();
    // get_native is null for a widget outside any window, and its renderer is needed below.
    if (width <= 0 || height <= 0 || !widget.get_native())
    {
        ADD_FAILURE() << "screenshot \"" << state << "\": the widget is not shown";
        return {};
    }
    GtkWidget* w = widget.gobj();
    // The paintable draws the widget's current contents at the size it is given, here its
    // allocated width and height.
    GdkPaintable* paintable = gtk_widget_paintable_new(w);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    std::string path;
    if (node)
    {
        // Renders with the window's own renderer, so the texture is drawn the way the window is.
        GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(widget.get_native()->gobj()));
        graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
        GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
        path = ScreenshotPath(state);
        if (!gdk_texture_save_to_png(texture, path.c_str()))
        {
            ADD_FAILURE() << "cannot write " << path;
            path.clear();
        }
        g_object_unref(texture);
        gsk_render_node_unref(node);
    }
    else
        ADD_FAILURE() << "screenshot \"" << state << "\": nothing was drawn";
    // Released on every path past its creation, after the node and texture are gone.
    g_object_unref(paintable);
    return path;
}

std::vector<Gtk::Widget*> Children(Gtk::Widget& widget)
{
    std::vector<Gtk::Widget*> out;
    // Walks the sibling chain, so hidden children are included too.
    for (Gtk::Widget* child = widget.get_first_child(); child; child = child->get_next_sibling())
        out.push_back(child);
    return out;
}

Gtk::Widget* FindByName(Gtk::Widget& root, const std::string& name)
{
    // The first match in depth-first order, where root itself comes first.
    return Find<Gtk::Widget>(root, [&](Gtk::Widget& w) { return w.get_name().raw() == name; });
}

Gtk::Button* FindButton(Gtk::Widget& root, const std::string& label)
{
    // Buttons with a custom child have no label of their own. Any label below them matches
    // instead, with mnemonics stripped on both sides.
    return Find<Gtk::Button>(root, [&](Gtk::Button& b) {
        if (StripMnemonic(b.get_label()) == label)
            return true;
        return Find<Gtk::Label>(b, [&](Gtk::Label& l) { return StripMnemonic(l.get_text()) == label; }) != nullptr;
    });
}

Gtk::Label* FindLabel(Gtk::Widget& root, const std::string& text)
{
    // Exact match: unlike FindButton, no underscore is removed here.
    return Find<Gtk::Label>(root, [&](Gtk::Label& l) { return l.get_text().raw() == text; });
}

std::vector<std::string> LabelTexts(Gtk::Widget& root)
{
    std::vector<std::string> out;
    // is_drawable requires the label to be visible and mapped, so labels in hidden parts of the
    // tree are left out.
    for (Gtk::Label* l : FindAll<Gtk::Label>(root, [](Gtk::Label& l) { return l.is_drawable(); }))
        out.push_back(l->get_text());
    return out;
}

bool IsReachable(Gtk::Widget& widget)
{
    // Mapped means shown with every ancestor shown; sensitivity is inherited.
    return widget.get_mapped() && widget.is_sensitive();
}

bool Click(Gtk::Button& button)
{
    // Returns before emitting, so no handler runs for a hidden or insensitive button.
    if (!IsReachable(button))
        return false;
    // What a finished mouse click or key press on the button ends in (the
    // widget's own activation would emit it only after a short animation).
    g_signal_emit_by_name(button.gobj(), "clicked");
    return true;
}

bool Click(Gtk::Widget& root, const std::string& label)
{
    Gtk::Button* b = FindButton(root, label);
    if (!b)
    {
        ADD_FAILURE() << "no button \"" << label << "\"";
        return false;
    }
    if (!Click(*b))
    {
        ADD_FAILURE() << "button \"" << label << "\" cannot be pressed (hidden or insensitive)";
        return false;
    }
    return true;
}

bool Enter(Gtk::Entry& entry, const std::string& text)
{
    // Nothing is changed when this returns false; the text is set only on an entry that can be
    // reached.
    if (!IsReachable(entry) || !entry.get_editable())
        return false;
    entry.set_text(text);
    g_signal_emit_by_name(entry.gobj(), "activate");
    return true;
}

bool ActivateAction(Gtk::Widget& widget, const std::string& name, const Glib::VariantBase& parameter)
{
    // The C call takes a non-const variant and null for no parameter. It returns false when no
    // enabled action of that name is found from the widget.
    return gtk_widget_activate_action_variant(widget.gobj(), name.c_str(),
                                              parameter ? const_cast<GVariant*>(parameter.gobj()) : nullptr);
}

bool ChooseMenuItem(Gtk::Widget& widget, const Glib::RefPtr<Gio::MenuModel>& menu, const std::string& label)
{
    std::string action;
    Glib::VariantBase target;
    if (!FindMenuItem(menu, label, action, target))
        return false;
    return ActivateAction(widget, action, target);
}

bool ChooseMenuItem(Gtk::MenuButton& button, const std::string& label)
{
    return ChooseMenuItem(button, button.get_menu_model(), label);
}

bool ChooseMenuItem(Gtk::PopoverMenu& popover, const std::string& label)
{
    // Actions are resolved from the widget the popover is attached to, as the shown menu would
    // resolve them. An unattached popover resolves from itself.
    Gtk::Widget* owner = popover.get_parent() ? popover.get_parent() : &popover;
    return ChooseMenuItem(*owner, popover.get_menu_model(), label);
}

std::vector<std::string> MenuLabels(const Glib::RefPtr<Gio::MenuModel>& menu)
{
    std::vector<std::string> out;
    CollectMenuLabels(menu, out);
    return out;
}

std::vector<std::vector<std::string>> ColumnViewRows(Gtk::ColumnView& view)
{
    // Lets pending layout and row rebinding finish, so the row widgets read below match the model.
    RunPending();
    // The view's children are the header row and the list of rows; each row
    // widget holds one cell per column in column order.
    struct Row
    {
        double y;
        std::vector<std::string> cells;
    };
    std::vector<Row> rows;
    Gtk::Widget* list = nullptr;
    for (Gtk::Widget* child : Children(view))
        if (G_OBJECT_TYPE_NAME(child->gobj()) == std::string("GtkColumnListView"))
            list = child;
    if (!list)
        return {};
    for (Gtk::Widget* row : Children(*list))
    {
        // Row widgets kept for reuse but not shown are skipped.
        if (!row->get_child_visible() || !row->is_visible())
            continue;
        Row r;
        graphene_point_t in = GRAPHENE_POINT_INIT(0, 0), out;
        // Child order is not display order, because row widgets are reused. Each row's top edge in
        // the list's coordinates gives the sort key, and rows that cannot be placed are dropped.
        if (!gtk_widget_compute_point(row->gobj(), list->gobj(), &in, &out))
            continue;
        r.y = out.y;
        for (Gtk::Widget* cell : Children(*row))
        {
            std::string text;
            for (Gtk::Label* l : FindAll<Gtk::Label>(*cell))
                text += text.empty() ? l->get_text() : " " + l->get_text();
            r.cells.push_back(text);
        }
        rows.push_back(std::move(r));
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.y < b.y; });
    std::vector<std::vector<std::string>> out;
    for (auto& r : rows)
        out.push_back(std::move(r.cells));
    return out;
}

std::vector<std::string> ColumnTitles(Gtk::ColumnView& view)
{
    std::vector<std::string> out;
    auto columns = view.get_columns();
    for (guint i = 0; i < columns->get_n_items(); ++i)
        out.push_back(std::dynamic_pointer_cast<Gtk::ColumnViewColumn>(columns->get_object(i))->get_title());
    return out;
}

bool SelectRow(Gtk::ColumnView& view, guint position)
{
    auto model = view.get_model();
    // The position is checked against the selection model's item count, so 0 on an empty model
    // gives false.
    if (!model || position >= g_list_model_get_n_items(G_LIST_MODEL(model->gobj())))
        return false;
    // true unselects the rest, replacing the selection. The result is whether the model carried
    // out the selection.
    return model->select_item(position, true);
}

CToolkitCriticals::CToolkitCriticals()
{
    // Only the "Gtk" domain's critical messages are caught. The handler id is kept so the
    // destructor removes exactly this handler.
    m_handler = g_log_set_handler(
        "Gtk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        &CToolkitCriticals::OnCritical, this);
}

CToolkitCriticals::~CToolkitCriticals()
{
    g_log_remove_handler("Gtk", m_handler);
}

void CToolkitCriticals::OnCritical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self)
{
    static_cast<CToolkitCriticals*>(self)->m_messages.emplace_back(message ? message : "");
    // Passes each message on, so it is still printed as before.
    g_log_default_handler(domain, level, message, nullptr);
}

std::vector<Gtk::Window*> ShownWindows()
{
    std::vector<Gtk::Window*> out;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n; ++i)
    {
        // get_item returns a reference of its own, dropped once the wrapper exists.
        auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
        // A window the toolkit made on its own (a native file chooser's
        // dialog) has no C++ wrapper yet: the one made here is managed, so
        // that it goes with the window.
        const bool wrapped = Glib::ObjectBase::_get_current_wrapper(G_OBJECT(window)) != nullptr;
        Gtk::Window* w = Glib::wrap(window);
        if (!wrapped)
            Gtk::manage(w);
        g_object_unref(window);
        if (w->is_visible())
            out.push_back(w);
    }
    return out;
}

Gtk::Window* WaitForWindow(const std::string& title, std::chrono::milliseconds limit)
{
    Gtk::Window* found = nullptr;
    // Returns the first shown window with the title, and with a 0 ms limit checks once. The
    // assignment inside the return is always non-null, so it just records the match and ends the
    // wait.
    RunUntil(
        [&] {
            for (Gtk::Window* w : ShownWindows())
                if (w->get_title().raw() == title)
                    return (found = w) != nullptr;
            return false;
        },
        limit);
    return found;
}

}  // namespace guitest
