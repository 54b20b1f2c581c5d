/*
 * Matches what a converter server sent against three fixed answers, telling a finished answer from
 * one that is still arriving.
 */
#include "link/codecs/ProxyReply.h"

#include <cstring>
#include <iterator>

namespace {

const char* const kProxyReplies[] = {"OK", "NONE", "BUSY"};
const bvt_status kProxyStatuses[] = {BVT_OK, BVT_E_PORT_NOT_EXISTS, BVT_E_PORT_BUSY};

}  // namespace

bool ProxyReplyStatus(const std::vector<uint8_t>& reply, bvt_status& status)
{
    bool prefix = false;
    for (size_t i = 0; i < std::size(kProxyReplies); ++i)
    {
        const size_t length = std::strlen(kProxyReplies[i]);
        // A reply that is longer or differs can never become this answer. An empty one is a prefix
        // of all three, so it waits for more.
        if (reply.size() > length || (!reply.empty() && std::memcmp(kProxyReplies[i], reply.data(), reply.size()) != 0))
            continue;
        if (reply.size() == length)
        {
            status = kProxyStatuses[i];
            return true;
        }
        prefix = true;
    }
    if (prefix)
        return false;
    status = BVT_E_BAD_RESPONSE;
    return true;
}
