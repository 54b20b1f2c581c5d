// How a window hears one library handle's notices, in one place: the
// window's Glib::Dispatcher, the relay the library's callback reaches it
// through (DispatchRelay.h), the callback's registration with the handle and
// its removal, and the drain of the handle's queue under Guard
// (HandlerGuard.h). Every window that listens to a search, converter or
// controller handle holds one:
//
//   bvt::CController m_Controller;
//   CHandleNotices<bvt::CController> m_Notices{m_Controller};
//
//   constructor:     m_Notices.Connect(*m_MessageBox, [this](bvt_controller_msg msg, const void* data) {...});
//   handle taken:    m_Notices.Listen();   // queue on, callback registered
//   before closing:  m_Notices.Stop();     // callback removed
//
// The library gets the relay as its user pointer, never the window: a call
// of the callback may still be under way after Stop (the library copies a
// callback before calling it), and once this object is gone such a call
// touches nothing. The destructor therefore needs no handle (its owner may
// be gone before it): it only ends the relay.
//
// At each wake-up the slot runs onWake (what a window wakes itself for with
// Wake), then hands every pending notice to onMessage, all under Guard with
// the window's box: a failure ends that wake-up and is shown; the notices
// left are taken at the next one.
#pragma once

#include "BvtBinding.h"
#include "DispatchRelay.h"
#include "HandlerGuard.h"

#include <glibmm/dispatcher.h>

#include <functional>
#include <utility>

namespace notices_detail {

inline bvt_status SetCallback(const bvt::CConverterSearch& owner, bvt_search_message_callback callback, void* user)
{
    return bvt_search_set_message_callback(owner.Get(), callback, user);
}
inline bvt_status SetCallback(const bvt::CConverter& owner, bvt_converter_msg_callback callback, void* user)
{
    return bvt_converter_set_message_callback(owner.Get(), callback, user);
}
inline bvt_status SetCallback(const bvt::CController& owner, bvt_controller_msg_callback callback, void* user)
{
    return bvt_controller_set_message_callback(owner.Get(), callback, user);
}
inline bvt_status EnableQueue(const bvt::CConverterSearch& owner)
{
    return bvt_search_enable_message_queue(owner.Get(), 1);
}
inline bvt_status EnableQueue(const bvt::CConverter& owner)
{
    return bvt_converter_enable_message_queue(owner.Get(), 1);
}
inline bvt_status EnableQueue(const bvt::CController& owner)
{
    return bvt_controller_enable_message_queue(owner.Get(), 1);
}

}  // namespace notices_detail

template <class Owner>
class CHandleNotices
{
public:
    using Message = typename Owner::Message;
    using OnMessage = std::function<void(Message msg, const void* data)>;

    // `owner` holds the handle listened to, whichever it holds when Listen
    // and Stop are called.
    explicit CHandleNotices(const Owner& owner) : m_Owner(owner) {}
    CHandleNotices(const CHandleNotices&) = delete;
    CHandleNotices& operator=(const CHandleNotices&) = delete;

    // The dispatcher's slot; once, in the window's constructor.
    void Connect(CWindowMessageBox& box, OnMessage onMessage, std::function<void()> onWake = {})
    {
        m_Dispatcher.connect([this, &box, onMessage = std::move(onMessage), onWake = std::move(onWake)] {
            m_Relay.Taken();
            Guard(box, nullptr, [&] {
                if (onWake)
                    onWake();
                bvt::DrainMessages(m_Owner, onMessage);
            });
        });
    }

    // Enables the queue of the owner's handle and registers the callback;
    // a failing status is thrown. What was queued before is drained with
    // the next notice.
    void Listen()
    {
        bvt::BVTCheck(notices_detail::EnableQueue(m_Owner));
        bvt::BVTCheck(notices_detail::SetCallback(m_Owner, &CHandleNotices::Callback, m_Relay.User()));
    }

    // Removes the callback from the owner's handle (nothing when it holds
    // none); a call already under way finds the relay or wakes the window
    // once more, which a drain that finds nothing copes with.
    void Stop() noexcept
    {
        if (m_Owner)
            notices_detail::SetCallback(m_Owner, nullptr, nullptr);
    }

    // Wakes the window's slot, from any thread, for as long as this exists.
    void Wake() noexcept { CDispatchRelay::Notify(m_Relay.User()); }

    // The library's callback: it only wakes the relay `user` names.
    static void Callback(Message, const void*, void* user) noexcept { CDispatchRelay::Notify(user); }

    // The user pointer registered with the library (for tests that play a
    // library thread calling late).
    void* User() noexcept { return m_Relay.User(); }

private:
    const Owner& m_Owner;
    Glib::Dispatcher m_Dispatcher;
    // After the dispatcher: it goes first, and from then on no library thread
    // reaches the dispatcher.
    CDispatchRelay m_Relay{m_Dispatcher};
};
