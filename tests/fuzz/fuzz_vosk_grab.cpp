// Normal-mode reply extraction and decoding on arbitrary received bytes.
// Byte 0: bit 0 match-expected, bits 1..3 which request was sent; byte 1: the
// size of the pieces the bytes arrive in; the rest: the received bytes.
#include <algorithm>

#include "FuzzSupport.h"
#include "link/codecs/CVoskProto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    FuzzEnableLogging();
    CVoskProto codec;
    switch (data[0] >> 1 & 7)
    {
    case 0: codec.ExtAsk(data[1]); break;
    case 1: codec.GetCtrInfo(data[1], false); break;
    case 2: codec.GetCtrInfoByVardekAddr(0x1234, true); break;
    case 3: codec.ScanTolvaNetCtrs(0x0102); break;
    case 4: codec.GetTolvaNetCtrSn(0x0102, data[1]); break;
    case 5: codec.ScanRange(0, 32767, false); break;
    default:
        codec.CtrRead(3, {CCvtProto::CtrCmd::MemRead, CCvtProto::CtrCmd::MemWrite}, 0, CCvtProto::CtrMemType::Main,
                      0x1234, 48);
        break;
    }
    const size_t chunk = std::max<size_t>(1, data[1]);
    FuzzFeed(codec, data + 2, size - 2, chunk, data[0] & 1, [&] {
        FuzzRunVoskDecoders(codec);
        codec.ReplyToCtr(codec.GetReplyData().data(), codec.GetReplyData().size());
    });
    return 0;
}
