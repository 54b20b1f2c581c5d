// Framing one 48-byte memory read request and extracting its 48-byte reply, in
// each frame format. The codecs must never be what limits a key-bank or
// event-ring read: compare the time per piece with the line's own time for
// the same bytes (the wire_us counter, 10 bits per byte at 230400 baud).
//
// Variants: the reply arriving whole or in pieces (the worker offers the
// input to GrabPack after every read), and a typical payload or one in which
// every byte needs escaping.
#include <benchmark/benchmark.h>

#include <random>

#include "ReplyFrames.h"
#include "link/codecs/CAdvancedProto.h"
#include "link/codecs/CPelsoProto.h"
#include "link/codecs/CVoskProto.h"

namespace {

constexpr double kBaud = 230400;
constexpr uint8_t kAddress = 3;
constexpr uint16_t kMemAddr = 0x1230;
constexpr size_t kPiece = 48;
const CCvtProto::SCtrRWCmd kRW{CCvtProto::CtrCmd::MemRead, CCvtProto::CtrCmd::MemWrite};

enum PayloadKind { kTypical = 0, kAllEscaped = 1 };

Bytes Payload(int kind, uint8_t escaped)
{
    Bytes p(kPiece);
    if (kind == kAllEscaped) {
        std::fill(p.begin(), p.end(), escaped);
        return p;
    }
    std::mt19937 rng(48);
    for (auto& b : p)
        b = static_cast<uint8_t>(rng());
    return p;
}

// Runs request framing plus reply extraction; `reply(i)` gives the wire bytes
// of the reply to the i-th request; `chunk` is the size of the pieces the
// reply arrives in (0: whole).
template <class Codec, class Reply>
void RunPiece(benchmark::State& state, Codec& codec, Reply reply)
{
    const size_t chunk = static_cast<size_t>(state.range(1));
    std::vector<uint8_t> input;
    input.reserve(512);
    size_t requestBytes = 0, replyBytes = 0;
    uint64_t i = 0;
    for (auto _ : state) {
        codec.CtrRead(kAddress, kRW, 0, CCvtProto::CtrMemType::Main, kMemAddr, kPiece);
        requestBytes = codec.GetSendBuf().size();
        benchmark::DoNotOptimize(codec.GetSendBuf().data());
        const Bytes& wire = reply(i++);
        replyBytes = wire.size();
        input.clear();
        bool taken = false;
        if (chunk == 0) {
            input.assign(wire.begin(), wire.end());
            taken = codec.GrabPack(input, true);
        } else {
            for (size_t at = 0; at < wire.size() && !taken; at += chunk) {
                const size_t n = std::min(chunk, wire.size() - at);
                input.insert(input.end(), wire.begin() + static_cast<std::ptrdiff_t>(at),
                             wire.begin() + static_cast<std::ptrdiff_t>(at + n));
                taken = codec.GrabPack(input, true);
            }
        }
        if (!taken || codec.GetReplyData().size() < kPiece) {
            state.SkipWithError("reply not taken");
            break;
        }
        benchmark::DoNotOptimize(codec.GetReplyData().data());
    }
    const double wireSeconds = static_cast<double>(requestBytes + replyBytes) * 10 / kBaud;
    state.counters["wire_bytes"] = static_cast<double>(requestBytes + replyBytes);
    state.counters["wire_us"] = wireSeconds * 1e6;
}

void BM_Normal(benchmark::State& state)
{
    CVoskProto codec;
    const Bytes reply = VoskReply(1, kAddress, 2, Payload(static_cast<int>(state.range(0)), 0xFF));
    RunPiece(state, codec, [&](uint64_t) -> const Bytes& { return reply; });
}

void BM_Pelso(benchmark::State& state)
{
    CPelsoProto codec;
    codec.SetSpeed(115200);
    const Bytes reply = PelsoReply(1, kAddress, 2, Payload(static_cast<int>(state.range(0)), 0xC0));
    RunPiece(state, codec, [&](uint64_t) -> const Bytes& { return reply; });
}

void BM_Advanced(benchmark::State& state)
{
    CAdvancedProto codec;
    // One reply per sequence number: the codec matches the echo of each request.
    std::vector<Bytes> replies;
    const Bytes payload = Payload(static_cast<int>(state.range(0)), 0x8D);
    for (int seq = 0; seq < 256; ++seq)
        replies.push_back(AdvReply(31, static_cast<uint8_t>(seq), 2, kAddress, payload));
    RunPiece(state, codec, [&](uint64_t i) -> const Bytes& { return replies[(i + 1) % 256]; });
}

// range(0): payload kind; range(1): reply piece size (0 = whole)
void Args(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"escaped", "chunk"});
    for (int kind : {kTypical, kAllEscaped})
        for (int chunk : {0, 16, 1})
            b->Args({kind, chunk});
}

BENCHMARK(BM_Normal)->Apply(Args);
BENCHMARK(BM_Pelso)->Apply(Args);
BENCHMARK(BM_Advanced)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
