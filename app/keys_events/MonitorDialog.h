// The live event monitor of one controller: every event the controller
// records while the window is open becomes a row on top of the list, with the
// key of a passage read at once; beside the list the last key the reader saw
// and two buttons that open the door for entry or exit.
//
// The library checks the controller's clock state every clock poll period and
// tells every handle when the event write index (or another part of it)
// changed; the monitor then reads the events from its own place up to the new
// write index with one asynchronous read. A read that fails is shown once and
// tried again on the window's own timer until one succeeds: a quiet
// controller sends no notice that would. It never moves the controller's
// read pointer.
#pragma once

#include "BvtBinding.h"
#include "HandleNotices.h"
#include "EventRow.h"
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
    // One event of the list, complete with its key when it is made.
    class CModelColumns : public CEventRow
    {
    public:
        static Glib::RefPtr<CModelColumns> create(const SDecodedEvent& event);

    protected:
        explicit CModelColumns(const SDecodedEvent& event);
    };

    CMonitorDialog();
    ~CMonitorDialog() override;

    // Clones `controller` for the window's own use and starts following from
    // the controller's present write index (earlier events never show). An
    // Init again starts afresh: empty list, no read held. Failures are thrown.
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

    // The pause before a failed read is tried again.
    static constexpr unsigned kRetryMs = 3000;

protected:
    void _OnMessage(bvt_controller_msg msg, const void* data);
    void on_bvt_rtc_changed();
    void StartReadEvents();
    void on_bvt_command_finish(void* command);
    void AddEvents(const std::uint64_t* events, std::size_t count);

    void on_button_clear();
    void on_button_open_in();
    void on_button_open_out();
    void on_destroy();
    bool on_retry_timeout();

private:
    void _ShowLastKey(const bvt_rtc_params& rtc);
    // The link line and the door buttons as the converter's link is.
    void _ShowLink(bool up);
    // A failure of following: shown once until a read succeeds again, so a
    // controller that keeps failing does not keep raising the box; the read
    // is tried again after kRetryMs.
    void _FollowFailed(const std::exception_ptr& failure);

    bvt::CController m_Controller;
    bool m_EmMarineFormat = false;
    std::uint64_t m_EventCapacity = 0;
    std::uint64_t m_KeyCapacity = 0;
    std::int64_t m_NextIdx = -1;
    std::int64_t m_WriteIdx = -1;
    bvt::CAsyncCommand m_Command;
    bool m_Failing = false;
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
