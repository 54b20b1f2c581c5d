// Pelso reply extraction and decoding on arbitrary received bytes.
// Byte 0: bit 0 speed 57600 or not; byte 1: piece size; the rest: the bytes.
#include <algorithm>

#include "FuzzSupport.h"
#include "link/codecs/CPelsoProto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    FuzzEnableLogging();
    CPelsoProto codec;
    codec.SetSpeed(data[0] & 1 ? 57600 : 115200);
    codec.GetCtrInfoByVardekAddr(0x1234, false);
    const size_t chunk = std::max<size_t>(1, data[1]);
    FuzzFeed(codec, data + 2, size - 2, chunk, true, [&] {
        FuzzRunVoskDecoders(codec);
        codec.ReplyToCtr(codec.GetReplyData().data(), codec.GetReplyData().size());
    });
    return 0;
}
