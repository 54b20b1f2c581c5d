// Every reply payload decoder on an arbitrary payload, as any of the codecs
// would leave it.
#include "FuzzSupport.h"
#include "link/codecs/CAdvancedProto.h"
#include "link/codecs/CVoskProto.h"

namespace {

// Puts the fuzz input in place of a reply payload.
template <class Base>
class PayloadProto : public Base
{
public:
    void SetReply(const uint8_t* data, size_t size) { this->m_replyData.assign(data, data + size); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzEnableLogging();
    PayloadProto<CVoskProto> vosk;
    vosk.SetReply(data, size);
    FuzzRunVoskDecoders(vosk);

    PayloadProto<CAdvancedProto> adv;
    adv.SetReply(data, size);
    FuzzRunSharedDecoders(adv);
    uint8_t code = 0;
    int sn = 0;
    uint8_t bitmap[13];
    uint32_t v = 0, bank = 0, mask = 0, flags = 0;
    bvt_pass_point_type ppt = 0;
    adv.DecodeCtrInfo(code, sn, v, bank, ppt, mask, flags);
    adv.DecodeGetCtrs(bitmap);
    return 0;
}
