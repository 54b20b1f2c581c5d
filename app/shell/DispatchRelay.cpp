#include "DispatchRelay.h"

#include <glibmm/dispatcher.h>

#include <mutex>
#include <unordered_set>

namespace {

// Live relays. A pointer that is no longer here is never dereferenced; a new
// relay at the same address only receives a spurious wake-up, which a drain
// that finds nothing copes with.
std::mutex s_RelayMutex;
std::unordered_set<const void*>& LiveRelays()
{
    static std::unordered_set<const void*> relays;
    return relays;
}

}  // namespace

CDispatchRelay::CDispatchRelay(Glib::Dispatcher& dispatcher) : m_Dispatcher(dispatcher)
{
    std::lock_guard<std::mutex> lock(s_RelayMutex);
    LiveRelays().insert(this);
}

CDispatchRelay::~CDispatchRelay()
{
    std::lock_guard<std::mutex> lock(s_RelayMutex);
    LiveRelays().erase(this);
}

void CDispatchRelay::Notify(void* user) noexcept
{
    std::lock_guard<std::mutex> lock(s_RelayMutex);
    if (!LiveRelays().count(user))
        return;
    auto* relay = static_cast<CDispatchRelay*>(user);
    if (!relay->m_Pending.exchange(true))
        relay->m_Dispatcher.emit();
}
