// A converter server's answer to the greeting, arriving in pieces: the open
// waits while the bytes may still become a known answer and is decided as
// soon as they cannot.
#include <vector>

#include "FuzzSupport.h"
#include "link/codecs/ProxyReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t chunk = size > 0 ? data[0] % 4 + 1 : 1;
    std::vector<uint8_t> reply;
    FuzzInPieces(data, size, chunk, reply, [&] {
        bvt_status status = 1;
        if (!ProxyReplyStatus(reply, status))
        {
            // Waiting is only for a reply that can still be completed.
            FUZZ_CHECK(reply.size() < 4);
            return false;
        }
        const std::string text(reply.begin(), reply.end());
        FUZZ_CHECK(status == BVT_OK || status == BVT_E_PORT_NOT_EXISTS || status == BVT_E_PORT_BUSY ||
                   status == BVT_E_BAD_RESPONSE);
        FUZZ_CHECK((status == BVT_OK) == (text == "OK"));
        FUZZ_CHECK((status == BVT_E_PORT_NOT_EXISTS) == (text == "NONE"));
        FUZZ_CHECK((status == BVT_E_PORT_BUSY) == (text == "BUSY"));
        return true;
    });
    return 0;
}
