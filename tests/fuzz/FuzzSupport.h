// Shared pieces of the codec fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "core/CBVTApp.h"
#include "link/codecs/CVoskProto.h"

// Debug logging on, into a sink, so the formatting of every entry runs too.
inline void FuzzEnableLogging()
{
    static const bool once = [] {
        CBVTApp::SetLogLevel(BVT_LOG_DEBUG);
        CBVTApp::SetLogCallback([](bvt_log_level, const char*, const char*, void*) {}, nullptr);
        return true;
    }();
    (void)once;
}

// Runs every shared payload decoder on the codec's last reply.
inline void FuzzRunSharedDecoders(CCvtProto& codec)
{
    uint8_t a = 0, b = 0, c = 0, d = 0, e = 0;
    uint16_t w = 0, x = 0, y = 0;
    uint32_t u = 0, v = 0;
    uint64_t q = 0;
    bool f = false, g = false;
    bvt_controller_mode mode = 0;
    bvt_pass_point_type ppt = 0;
    bvt_controller_time t{};
    bvt_key_number k{};
    std::string text;
    codec.DecodeCtrInfoByVardekAddr(a, b, u, c, f);
    codec.DecodeSetCtrAddressByVardekAddr();
    codec.DecodeGetCtrVersion(u, v, ppt);
    codec.DecodeGetCtrMode(mode, a);
    codec.DecodeSetCtrMode();
    codec.DecodeGetFireParams(a, b, c, d);
    codec.DecodeGetSecurityParams(a, b, c);
    codec.DecodeGetEcState(a, b, c);
    codec.DecodeExtAsk(mode, a, b, c, d, e);
    codec.DecodeReadRtcParameters(false, 2024, t, f, w, x, k, &g);
    codec.DecodeReadRtcParameters(true, 2024, t, f, w, x, k, nullptr);
    codec.DecodeReadKeyTopAddr(q);
    codec.DecodeReadLockTimes(0x800, w, x, y, f);
    codec.DecodeReadLockTimes(0, w, x, y, f);
    codec.DecodeCtrLine(&text);
    codec.CheckNack();
}

// The decoders of the Normal-mode codec (the Pelso codec shares them), then
// the shared ones.
inline void FuzzRunVoskDecoders(CVoskProto& codec)
{
    uint8_t a = 0, b = 0;
    int sn = 0;
    uint32_t v = 0;
    uint16_t w = 0;
    bool f = false;
    codec.DecodeCtrInfo(a, sn, v, b, f);
    codec.DecodeScanTolvaNetCtrs(f, a);
    codec.DecodeGetTolvaNetCtrSn(w);
    FuzzRunSharedDecoders(codec);
}

// Appends `data` to `input` in pieces of `chunk` bytes, as a port delivers
// them, and calls done() after each piece until it returns true.
template <class Done>
void FuzzInPieces(const uint8_t* data, size_t size, size_t chunk, std::vector<uint8_t>& input, Done done)
{
    for (size_t fed = 0; fed < size;)
    {
        const size_t n = std::min(chunk, size - fed);
        input.insert(input.end(), data + fed, data + fed + n);
        fed += n;
        if (done())
            return;
    }
}

// Feeds `data` to the codec in chunks of `chunk` bytes as a port would deliver
// them, taking every reply that becomes complete. The contract of GrabPack:
// it only ever removes bytes from the front; false leaves at most the start
// of one frame, true removes at least one byte.
template <class Codec, class OnReply>
void FuzzFeed(Codec& codec, const uint8_t* data, size_t size, size_t chunk, bool match, OnReply onReply)
{
    std::vector<uint8_t> input;
    size_t fed = 0;
    while (fed < size)
    {
        const size_t n = chunk < size - fed ? chunk : size - fed;
        input.insert(input.end(), data + fed, data + fed + n);
        fed += n;
        for (;;)
        {
            const std::vector<uint8_t> before = input;
            if (!codec.GrabPack(input, match))
            {
                FUZZ_CHECK(input.size() <= before.size());
                FUZZ_CHECK(
                    std::equal(input.begin(), input.end(), before.end() - static_cast<std::ptrdiff_t>(input.size())));
                FUZZ_CHECK(input.size() <= Codec::kMaxFrameSize);
                break;
            }
            FUZZ_CHECK(input.size() < before.size());
            FUZZ_CHECK(
                std::equal(input.begin(), input.end(), before.end() - static_cast<std::ptrdiff_t>(input.size())));
            onReply();
        }
    }
}
