// The event memory of one controller: the whole event ring, or the events
// written since the controller's read pointer, as rows; the key numbers of
// passage events read from the key banks a few cells at a time; the read
// pointer moved on after the new events are shown; the rows at the read and
// write pointers marked and selectable. The controller window makes it,
// calls Init with its controller and shows it; hiding it closes its handle,
// and the controller window then releases it.
//
// The pointers, the events and the keys are read, and the read pointer
// moved, by asynchronous library commands under the progress window, which
// is up from the first of them on (CEventRingRead says which comes next).
#pragma once

#include "BvtBinding.h"
#include "HandleNotices.h"
#include "CommandProgress.h"
#include "EventRingRead.h"
#include "EventRow.h"
#include "WindowMessageBox.h"

#include <giomm/liststore.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/columnview.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/singleselection.h>
#include <gtkmm/window.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class CProgressDialog;

class CEventsDialog : public Gtk::Window
{
public:
    // One event of the list.
    class CModelColumns : public CEventRow
    {
    public:
        static Glib::RefPtr<CModelColumns> create(const SDecodedEvent& event);

        // False for a passage row whose key is still to be read.
        bool m_NumberKnown;
        bool NumberKnown() const override { return m_NumberKnown; }

        // The key read for a passage row: the number (none for an erased
        // cell), then known.
        void SetKey(const bvt_key& key);

    protected:
        explicit CModelColumns(const SDecodedEvent& event);
    };

    CEventsDialog();
    ~CEventsDialog() override;

    // Clones `controller` for the window's own use and sets the window up for
    // its event ring. Nothing is read yet. Failures are thrown.
    void Init(const bvt::CController& controller);

    // Replaces the rows by those of `count` raw events (null: none), the first
    // at ring index `first`; then starts reading the keys of passage rows and
    // sets the pointer buttons. A decoding failure is thrown, and the rows
    // made before it stay.
    void SetEvents(std::uint64_t first, const std::uint64_t* events, std::size_t count);

    void ShowMessage(const std::string& text, Gtk::MessageType type);

    // For tests and the benchmark: the window's pieces as it holds them.
    Gtk::ColumnView& View() { return m_ColumnView; }
    const Glib::RefPtr<Gio::ListStore<CModelColumns>>& List() const { return m_ListStore; }
    const Glib::RefPtr<Gtk::SingleSelection>& Selection() const { return m_Selection; }
    std::shared_ptr<CProgressDialog> ProgressDialog() const { return m_Progress.Window(); }
    Gtk::MessageDialog* MessageBox() const { return m_MessageBox->Get(); }
    bool IsReading() const { return m_Progress.Running(); }
    std::int64_t WriteIdx() const { return m_Read.WriteIdx(); }
    std::int64_t ReadIdx() const { return m_Read.ReadIdx(); }

protected:
    void on_hide() override;

    void on_button_read_all();
    void on_button_read_new();
    void on_button_read_idx();
    void on_button_write_idx();

    void StartReadKeys();
    void UpdateCtrlState();

    void _OnMessage(bvt_controller_msg msg, const void* data);
    void on_bvt_command_finish(void* command);
    void on_progress_dialog_progress(bvt_handle command, unsigned long& current, unsigned long& total);

private:
    // The rows of the events; true when a passage row waits for its key.
    bool _FillRows(std::uint64_t first, const std::uint64_t* events, std::size_t count);
    // The rows' side of the reads (CEventRingRead::SRows).
    void _SetKeys(std::uint8_t bank, std::uint64_t start, std::uint64_t count, const bvt_key* keys,
                  std::size_t delivered);
    std::optional<CEventRingRead::SKeyCell> _NextKeyCell() const;
    // "Читать все" (the whole ring) or "Читать новые" (`newOnly`): the
    // pointers' read begun under the progress window.
    void _StartRead(bool newOnly);
    // The steps of a read, each for the command that ended.
    void _PointersRead(const bvt::CAsyncCommand& command);
    void _EventsRead(const bvt::CAsyncCommand& command);
    void _PointerMoved(const bvt::CAsyncCommand& command);
    void _DropCommand();
    void _SelectRow(std::int64_t index);

    bvt::CController m_Controller;
    bool m_EmMarineFormat = false;
    CEventRingRead m_Read;

    Gtk::Box m_Box{Gtk::Orientation::VERTICAL};
    Gtk::ScrolledWindow m_ScrolledWindow;
    Gtk::ColumnView m_ColumnView;
    Glib::RefPtr<Gio::ListStore<CModelColumns>> m_ListStore;
    Glib::RefPtr<Gtk::SingleSelection> m_Selection;
    Glib::RefPtr<Gtk::CssProvider> m_CssProvider;
    Gtk::Box m_ButtonBox{Gtk::Orientation::HORIZONTAL, 5};
    Gtk::Button m_ButtonReadAll{"Читать все"};
    Gtk::Button m_ButtonReadNew{"Читать новые"};
    Gtk::Button m_ButtonReadIdx{"Указатель чтения"};
    Gtk::Button m_ButtonWriteIdx{"Указатель Записи"};

    CHandleNotices<bvt::CController> m_Notices{m_Controller};
    std::unique_ptr<CWindowMessageBox> m_MessageBox = std::make_unique<CWindowMessageBox>(*this);
    // The read under its progress window.
    CCommandProgress m_Progress{m_MessageBox.get()};
};
