// Advanced-mode line extraction and decoding on arbitrary received bytes.
// Byte 0: bit 0 match-expected, bits 1..7 how many requests were sent before
// (the sequence number awaited); byte 1: piece size; the rest: the bytes.
#include <algorithm>

#include "FuzzSupport.h"
#include "link/codecs/CAdvancedProto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    FuzzEnableLogging();
    CAdvancedProto codec;
    for (int i = 0; i <= (data[0] >> 1); ++i)
        codec.GetCtrInfo(static_cast<uint8_t>(i), false);
    const size_t chunk = std::max<size_t>(1, data[1]);
    FuzzFeed(codec, data + 2, size - 2, chunk, data[0] & 1, [&] {
        uint8_t code = 0;
        uint8_t bitmap[13];
        int sn = 0;
        uint32_t v = 0, bank = 0, mask = 0, flags = 0;
        bvt_pass_point_type ppt = 0;
        codec.DecodeCtrInfo(code, sn, v, bank, ppt, mask, flags);
        codec.DecodeGetCtrs(bitmap);
        FuzzRunSharedDecoders(codec);
        // An echo is built from whatever the reply said; it may only be refused.
        try
        {
            codec.ReplyToCtr(codec.GetReplyData().data(), codec.GetReplyData().size());
        }
        catch (const std::exception&)
        {}
    });
    // Whole lines straight into the line decoders as well.
    codec.DecodeCvtPack(data, size);
    CAdvancedProto::DecodeErrorPack(data, size);
    return 0;
}
