// The converter identification reply as the discovery thread and the worker
// read it: bytes arrive in pieces until the reply is complete, and the text
// is then parsed.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Utils.h"
#include "link/codecs/CvtInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzEnableLogging();
    // The first byte sets the size of the pieces the port delivers.
    const size_t chunk = size > 0 ? data[0] % 16 + 1 : 1;
    std::vector<uint8_t> input;
    FuzzInPieces(data, size, chunk, input, [&] { return Cvt_CheckGetInfoResp(input); });
    const std::string text = GetAsString(input);
    bvt_converter_model model = 0;
    int serial = 0;
    uint32_t version = 0;
    long buildTime = 0;
    bvt_converter_mode mode = 0;
    long longInfo = 0;
    if (Cvt_ParseInfo(text.c_str(), model, serial, version, buildTime, mode, longInfo))
        FUZZ_CHECK(model >= 0 && model <= 15);
    return 0;
}
