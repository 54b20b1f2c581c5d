// Port names as callers give them: client-mode names ("sn@port"),
// converter-server names with an optional access code
// ("sn[:code]@host[:port]"), and the masked form the log shows.
#include <string>

#include "FuzzSupport.h"
#include "core/Utils.h"
#include "discovery/MaskPortName.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzEnableLogging();
    const std::string name(reinterpret_cast<const char*>(data), size);

    int sn = 0;
    uint16_t port = 0;
    if (ParseClientPortName(name.c_str(), sn, port))
    {
        // What the library writes for a client-mode converter reads back the same.
        int sn2 = 0;
        uint16_t port2 = 0;
        FUZZ_CHECK(ParseClientPortName(FormatClientPortName(sn, port).c_str(), sn2, port2));
        FUZZ_CHECK(sn2 == sn && port2 == port);
    }

    uint32_t code = 0;
    std::string host;
    if (ParseProxyPortName(name.c_str(), sn, code, host, port))
    {
        FUZZ_CHECK(sn >= 0);
        FUZZ_CHECK(host.size() < name.size());
        (void)FormatServerPortName(host.c_str(), port);
    }

    for (bvt_port_type type = 0; type <= 5; ++type)
    {
        const std::string masked = MaskPortName(type, name);
        if (type != BVT_PORT_PROXY)
            FUZZ_CHECK(masked == name);
    }
    // The access code never reaches the log: what stands between the
    // serial number's colon and the "@" is masked.
    const size_t at = name.find('@');
    const size_t colon = name.find(':');
    if (at != std::string::npos && colon < at)
    {
        const std::string masked = MaskPortName(BVT_PORT_PROXY, name);
        FUZZ_CHECK(masked == name.substr(0, colon + 1) + "****" + name.substr(at));
    }
    return 0;
}
