// The live event monitor of one controller: every event the controller
// records while the window is open becomes a row on top of the list; beside
// the list the last key the reader saw and two buttons that open the door
// for entry or exit.
//
// The library checks the controller's clock state every clock poll period and
// tells every handle when the event write index (or another part of it)
// changed; the monitor then reads the events from its own place up to the new
// write index and shows them at once. The keys of the passages among them
// are read after, each key cell once, a few cells per read, and fill their
// rows in as they come (MonitorKeyWaits.h). Everything the monitor asks of
// the controller, its start included, is an asynchronous command, one at a
// time and each short: the window never waits on the line, whatever a burst
// of events or a silent controller costs. A read that fails is shown once and
// tried again on the window's own timer until one succeeds: a quiet
// controller sends no notice that would. It never moves the controller's
// read pointer.
//
// While the list is scrolled to its top, the newest row stays in view there;
// a list scrolled down keeps the rows in view where they are.
#pragma once

#include "BvtBinding.h"
#include "HandleNotices.h"
#include "EventRow.h"
#include "MonitorKeyWaits.h"
#include "WindowMessageBox.h"

#include <giomm/liststore.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/columnview.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/singleselection.h>
#include <gtkmm/window.h>

#include <cstdint>
#include <memory>
#include <string>

class CMonitorDialog : public Gtk::Window
{
public:
    // One event of the list; a passage row learns its key after it is shown.
    class CModelColumns : public CEventRow
    {
    public:
        static Glib::RefPtr<CModelColumns> create(const SDecodedEvent& event);

        bool NumberKnown() const override { return m_NumberKnown; }
        // The key read for a passage row: the number (none for an erased
        // cell), then known.
        void SetKey(const bvt_key& key);

    protected:
        explicit CModelColumns(const SDecodedEvent& event);

    private:
        // False for a passage row whose key is still to be read.
        bool m_NumberKnown;
    };

    CMonitorDialog();
    ~CMonitorDialog() override;

    // Clones `controller` for the window's own use and begins reading the
    // controller's present write index, from which it follows (earlier
    // events never show); it returns at once, the read ends on the main
    // loop. An Init again starts afresh: empty list, no read held. Failures
    // before the read is under way are thrown.
    void Init(const bvt::CController& controller);

    // The converter's link went down (false), or came back and the
    // controller answered (true); the controller window tells. While it is
    // down the window says so above the list, offers no door command and
    // reads nothing (a read would have the library connect again unasked);
    // when it is back the events recorded meanwhile are read and following
    // goes on.
    void SetConverterLink(bool up);

    // For tests: the window's pieces as it holds them.
    Gtk::ColumnView& View() { return m_ColumnView; }
    const Glib::RefPtr<Gio::ListStore<CModelColumns>>& List() const { return m_ListStore; }
    Gtk::Label& LastKeyLabel() { return m_LastKeyLabel; }
    Gtk::Label& LinkLabel() { return m_LinkLabel; }
    Gtk::MessageDialog* MessageBox() const { return m_MessageBox->Get(); }
    std::int64_t NextIdx() const { return m_NextIdx; }
    // The start's read of the write index has ended well.
    bool Following() const { return m_Following; }

    // The pause before a failed read is tried again.
    static constexpr unsigned kRetryMs = 3000;

    // The most events one read asks for: 16 requests of the library.
    static constexpr std::uint64_t kEventsPerRead = 96;

protected:
    void _OnMessage(bvt_controller_msg msg, const void* data);
    void on_bvt_rtc_changed();
    // Begins what comes next when no command runs: the start's read, then
    // the new events, then the keys their rows wait for. A failure is shown
    // (_FollowFailed).
    void _Next();
    // Each begins its read, if there is one to make (StartReadEvents: true
    // when it did); failures are thrown.
    bool StartReadEvents();
    void StartReadKeys();
    void on_bvt_command_finish(void* command);
    void AddEvents(const std::uint64_t* events, std::size_t count);

    void on_button_clear();
    void on_button_open_in();
    void on_button_open_out();
    void on_destroy();
    bool on_retry_timeout();

private:
    // What the command held reads.
    enum EKind
    {
        kStart,   // the write index to follow from
        kEvents,  // new events
        kKeys,    // keys of passage rows
        kKinds
    };

    void _BeginStart();
    void _StartRead(const bvt::CAsyncCommand& finished);
    void _EventsRead(const bvt::CAsyncCommand& finished);
    void _KeysRead(const bvt::CAsyncCommand& finished);
    void _Hold(void* command, EKind kind);
    void _ShowLastKey(const bvt_rtc_params& rtc);
    // The link line and the door buttons as the converter's link is.
    void _ShowLink(bool up);
    // A failure of following: shown once until a read of its kind succeeds
    // again, so a controller that keeps failing does not keep raising the
    // box; the reads go on after kRetryMs.
    void _FollowFailed(EKind kind, const std::exception_ptr& failure);
    // The list shows its top row at its top edge.
    bool _AtTop();

    bvt::CController m_Controller;
    bool m_EmMarineFormat = false;
    std::uint64_t m_EventCapacity = 0;
    std::uint64_t m_KeyCapacity = 0;
    bool m_Following = false;
    std::int64_t m_NextIdx = -1;
    std::int64_t m_WriteIdx = -1;
    bvt::CAsyncCommand m_Command;
    EKind m_CommandKind = kStart;
    SKeyRun m_KeyRun;
    CMonitorKeyWaits<Glib::RefPtr<CModelColumns>> m_KeyWaits;
    bool m_Failing[kKinds] = {};
    sigc::connection m_RetryTimer;

    Gtk::Box m_Box{Gtk::Orientation::VERTICAL};
    Gtk::Label m_LinkLabel{"Связь с конвертером потеряна."};
    bool m_LinkDown = false;
    Gtk::ScrolledWindow m_ScrolledWindow;
    Gtk::ColumnView m_ColumnView;
    Glib::RefPtr<Gio::ListStore<CModelColumns>> m_ListStore;
    Glib::RefPtr<Gtk::SingleSelection> m_Selection;
    Gtk::Box m_ButtonBox{Gtk::Orientation::HORIZONTAL, 5};
    Gtk::Button m_ButtonClear{"Очистить"};
    Gtk::Button m_ButtonOpenIn{"Открыть для входа"};
    Gtk::Button m_ButtonOpenOut{"Открыть для выхода"};
    Gtk::Label m_LastKeyCaption{"Последний ключ:"};
    Gtk::Label m_LastKeyLabel;

    CHandleNotices<bvt::CController> m_Notices{m_Controller};
    std::unique_ptr<CWindowMessageBox> m_MessageBox = std::make_unique<CWindowMessageBox>(*this);
    sigc::connection m_DestroyConnection;
};
