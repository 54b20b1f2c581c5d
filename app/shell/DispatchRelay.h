// The bridge from a library message callback to a window's Glib::Dispatcher.
//
// The library copies a handle's callback and user pointer under its lock and
// calls them after letting go of it, so a callback can still be running (or
// about to run) on a library thread after the window removed it and went on
// to destroy itself. A window therefore never passes itself as the user
// pointer: it passes its relay's User(), and its callback calls Notify(user).
// Notify emits the dispatcher only while the relay is registered, under one
// lock; the relay's destructor unregisters under the same lock, so once it
// has returned no library thread touches the dispatcher again.
//
// A burst of notices before the window's slot runs makes one wake, not one
// each: the dispatcher writes a message into a pipe per emit, and a pipe
// filled by a flood would block the library thread's Notify under the lock
// that the window's destructor needs (neither then ever goes on). The slot
// calls Taken() first, before it drains, so a notice after that wakes it
// again.
//
// Declare the relay after the dispatcher it serves, so that it goes first.
#pragma once

#include <atomic>

namespace Glib {
class Dispatcher;
}

class CDispatchRelay
{
public:
    explicit CDispatchRelay(Glib::Dispatcher& dispatcher);
    ~CDispatchRelay();
    CDispatchRelay(const CDispatchRelay&) = delete;
    CDispatchRelay& operator=(const CDispatchRelay&) = delete;

    // The user pointer to register with the library's callback.
    void* User() noexcept { return this; }

    // From the callback, on any thread: emits the dispatcher of the relay
    // `user` names, when that relay still exists; otherwise does nothing.
    static void Notify(void* user) noexcept;
    // From the dispatcher's slot, before it drains: the next notice wakes it
    // again.
    void Taken() noexcept { m_Pending = false; }

private:
    Glib::Dispatcher& m_Dispatcher;
    std::atomic<bool> m_Pending{false};  // a wake is on its way to the slot
};
