// A UDP discovery reply as the discovery thread reads it: one datagram,
// ended with a NUL.
#include <string>

#include "FuzzSupport.h"
#include "link/codecs/UdpCvtInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzEnableLogging();
    const std::string text(reinterpret_cast<const char*>(data), size);
    bvt_converter_model model = 0;
    int serial = 0;
    uint32_t version = 0;
    uint16_t port1 = 0, port2 = 0;
    std::string conn1, conn2;
    bvt_lock_state lock = 0;
    if (ParseUdpCvtInfo(text.c_str(), model, serial, version, port1, port2, conn1, conn2, lock))
    {
        FUZZ_CHECK(model >= 0 && model <= 15);
        FUZZ_CHECK(lock >= 0 && lock <= 2);
        FUZZ_CHECK(conn1.size() <= text.size() && conn2.size() <= text.size());
    }
    return 0;
}
