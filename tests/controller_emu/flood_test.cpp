// A converter that floods its link with bytes that never form a usable reply
// (random bytes, zeros, frames with a bad checksum), over TCP (Normal and
// Advanced formats) and a pseudo-terminal (Pelso): the worker keeps taking
// the bytes in without spinning, logs a bounded number of errors, and the
// commands after the flood work at once. And a TCP converter whose bytes
// are not Telnet-framed: the link hears it again after at most one command.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "../codecs/ReplyFrames.h"
#include "CtrEmuFixture.h"

using namespace ctremu;

namespace {

enum class Junk
{
    Random,
    Zeros,
    BadFrames
};

const char* JunkName(Junk j)
{
    switch (j)
    {
    case Junk::Random: return "Random";
    case Junk::Zeros: return "Zeros";
    case Junk::BadFrames: return "BadFrames";
    }
    return "?";
}

// One reply frame of the format whose checksum does not hold: a data byte
// changed after the frame was made.
Bytes BadFrame(Format f)
{
    const Bytes data{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x11};
    Bytes frame;
    switch (f)
    {
    case Format::Normal: frame = VoskReply(1, 2, 2, data); break;
    case Format::Pelso: frame = PelsoReply(1, 2, 2, data); break;
    case Format::Advanced: frame = AdvReply(31, 1, 2, 2, data); break;
    }
    // The data bytes and their characters are no marker or escape in any format.
    frame[frame.size() - 4] ^= 0x01;
    return frame;
}

Bytes MakeJunk(Junk j, Format f, size_t size)
{
    Bytes out;
    out.reserve(size + 64);
    std::mt19937 rng(12345);
    while (out.size() < size)
    {
        switch (j)
        {
        case Junk::Random: out.push_back(static_cast<uint8_t>(rng())); break;
        case Junk::Zeros: out.push_back(0); break;
        case Junk::BadFrames: out = Cat(std::move(out), BadFrame(f)); break;
        }
    }
    return out;
}

// Per thread of this process, by thread id: the seconds it has run and the
// seconds it has waited to run (the scheduler's own account).
struct ThreadTimes
{
    double run = 0;
    double wait = 0;
};

std::map<int, ThreadTimes> ThreadSchedule()
{
    std::map<int, ThreadTimes> times;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return times;
    while (dirent* e = readdir(dir))
    {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0)
            continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f)
            continue;
        unsigned long long run = 0, wait = 0;
        if (std::fscanf(f, "%llu %llu", &run, &wait) == 2)
            times[tid] = {static_cast<double>(run) / 1e9, static_cast<double>(wait) / 1e9};
        std::fclose(f);
    }
    closedir(dir);
    return times;
}

long RssKb()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1)
            break;
    std::fclose(f);
    return kb;
}

class ErrorCount
{
public:
    static void Callback(bvt_log_level level, const char*, const char*, void* user)
    {
        if (level == BVT_LOG_ERROR)
            static_cast<ErrorCount*>(user)->m_count.fetch_add(1);
    }
    size_t Get() const { return m_count.load(); }

private:
    std::atomic<size_t> m_count{0};
};

struct FloodCase
{
    Format format;
    Junk junk;
};

class FloodTest : public CtrEmuFixture, public ::testing::WithParamInterface<FloodCase>
{
protected:
    void TearDown() override
    {
        CtrEmuFixture::TearDown();
        bvt_set_log_callback(nullptr, nullptr);
        bvt_set_log_level(BVT_LOG_NONE);
    }

    bvt_status ReadClock()
    {
        bvt_rtc_params p{};
        return bvt_controller_read_rtc_params(Ctr(), &p);
    }

    ErrorCount m_errors;
};

// About 1 MB/s for 2 s, in pieces as a converter's network stack would send them.
constexpr size_t kPiece = 8 * 1024;
constexpr auto kPieceGap = std::chrono::milliseconds(8);
constexpr auto kFloodTime = std::chrono::milliseconds(2000);
constexpr auto kCommandGap = std::chrono::milliseconds(50);
// Commands tried after the flood before giving up.
constexpr int kCommandsTried = 3;

TEST_P(FloodTest, FloodIsTakenInWithoutSpinningAndTheNextCommandWorks)
{
    const FloodCase c = GetParam();
    bvt_set_log_level(BVT_LOG_ERROR);
    bvt_set_log_callback(&ErrorCount::Callback, &m_errors);
    CtrEmuConfig cfg;
    cfg.format = c.format;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    ASSERT_EQ(ReadClock(), BVT_OK);

    const Bytes piece = MakeJunk(c.junk, c.format, kPiece);
    const size_t errorsBefore = m_errors.Get();
    const long rssBefore = RssKb();
    const std::map<int, ThreadTimes> before = ThreadSchedule();
    // The worker is idle in the first half of the flood; in the second a few
    // commands go on, so that the junk meets the codec too.
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> flooding{true};
    std::atomic<int> commandsDuring{0};
    std::thread commander([&] {
        for (auto next = start + kFloodTime / 2; flooding.load(); next += kCommandGap)
        {
            std::this_thread::sleep_until(next);
            ReadClock();
            ++commandsDuring;
        }
    });
    size_t sent = 0;
    for (auto next = start; next - start < kFloodTime; next += kPieceGap)
    {
        std::this_thread::sleep_until(next);
        EmuCvt().SendToHost(piece);
        sent += piece.size();
    }
    const std::map<int, ThreadTimes> after = ThreadSchedule();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    flooding = false;
    commander.join();
    const long rssGrowth = RssKb() - rssBefore;

    // The busiest thread. A worker that spins on input it does not take is
    // running or waiting to run all the time, and on an idle machine uses a
    // whole core; taking in 1 MB/s costs a small part of one.
    double busiestCpu = 0;
    double busiestRunnable = 0;
    for (const auto& [tid, t] : after)
    {
        auto it = before.find(tid);
        const ThreadTimes b = it == before.end() ? ThreadTimes{} : it->second;
        busiestCpu = std::max(busiestCpu, (t.run - b.run) / seconds);
        busiestRunnable = std::max(busiestRunnable, (t.run + t.wait - b.run - b.wait) / seconds);
    }

    int firstOk = 0;
    for (int i = 1; i <= kCommandsTried && firstOk == 0; ++i)
        if (ReadClock() == BVT_OK)
            firstOk = i;
    const size_t errors = m_errors.Get() - errorsBefore;
    std::printf("[ flood    ] %s/%s: %zu bytes, busiest thread %.2f core (runnable %.2f), %zu error entries, "
                "rss +%ld kB, %d commands during, first good command after %d\n",
                FormatName(c.format), JunkName(c.junk), sent, busiestCpu, busiestRunnable, errors, rssGrowth,
                commandsDuring.load(), firstOk);

    // ThreadSanitizer makes each byte taken in cost several times as much
    // (0.1-0.3 of a core here, with the machine's speed): a spinning worker
    // still stands out there.
#if defined(BVT_SANITIZER_TSAN)
    EXPECT_LT(busiestCpu, 0.5);
#else
    EXPECT_LT(busiestCpu, 0.3);
#endif
    EXPECT_LT(busiestRunnable, 0.75);
    // The first command may meet the flood's tail; the second works.
    EXPECT_GE(firstOk, 1);
    EXPECT_LE(firstOk, 2);
    EXPECT_EQ(ReadClock(), BVT_OK);
    EXPECT_LE(errors, 64 + sent / 1024);
    EXPECT_LT(rssGrowth, 64 * 1024);
}

std::vector<FloodCase> AllCases()
{
    std::vector<FloodCase> cases;
    for (Format f : kAllFormats)
        for (Junk j : {Junk::Random, Junk::Zeros, Junk::BadFrames})
            cases.push_back({f, j});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, FloodTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<FloodCase>& i) {
                             return std::string(FormatName(i.param.format)) + JunkName(i.param.junk);
                         });

// A converter that sends its bytes without doubling 0xFF (not Telnet
// framing): a stray 0xFF 0xFA among them opens a sub-negotiation that no
// 0xFF 0xF0 ends, and the link must not stay deaf to the replies after it.
struct RawJunkCase
{
    const char* name;
    Format format;
    Bytes junk;
};

// Random bytes without 0xFF: a sub-negotiation opened before them stays open.
Bytes RandomWithoutIac(std::mt19937& rng, size_t size)
{
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng() % 0xFF);
    return out;
}

std::vector<RawJunkCase> RawJunkCases()
{
    std::vector<RawJunkCase> cases;
    for (Format f : {Format::Normal, Format::Advanced})
    {
        std::mt19937 rng(4242);
        Bytes stream(64 * 1024);
        for (auto& b : stream)
            b = static_cast<uint8_t>(rng());
        cases.push_back({"OpenerAlone", f, {0xFF, 0xFA}});
        // Shorter than any bound on a sub-negotiation: only a fresh start of
        // the decoder ends it.
        cases.push_back({"RandomThenOpener", f, Cat(Cat(std::move(stream), {0xFF, 0xFA}), RandomWithoutIac(rng, 100))});
        cases.push_back({"LongUnended", f, Cat({0xFF, 0xFA}, RandomWithoutIac(rng, 4096))});
    }
    return cases;
}

void PrintTo(const RawJunkCase& c, std::ostream* os)
{
    *os << FormatName(c.format) << c.name;
}

class RawJunkTest : public CtrEmuFixture, public ::testing::WithParamInterface<RawJunkCase>
{};

TEST_P(RawJunkTest, TheFirstOrSecondCommandAfterItWorksAndReadsRight)
{
    const RawJunkCase& c = GetParam();
    CtrEmuConfig cfg;
    cfg.format = c.format;
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    constexpr uint32_t kKeys = 32;
    for (uint32_t i = 0; i < kKeys; ++i)
        EmuCtr().SetKey(0, i, {uint8_t(i), 0xFF, 0xFA, 0x5A, uint8_t(i * 7), 0x01}, 0, 0xFF);
    bvt_rtc_params rtc{};
    ASSERT_EQ(bvt_controller_read_rtc_params(Ctr(), &rtc), BVT_OK);

    const size_t writesBefore = EmuCvt().Log().writes;
    EmuCvt().SendRawToHost(c.junk);
    ASSERT_TRUE(EmuCvt().WaitFor([&](const emu::RequestLog& log) { return log.writes > writesBefore; }, kHangLimit));

    int firstOk = 0;
    for (int i = 1; i <= kCommandsTried && firstOk == 0; ++i)
        if (bvt_controller_read_rtc_params(Ctr(), &rtc) == BVT_OK)
            firstOk = i;
    EXPECT_GE(firstOk, 1);
    EXPECT_LE(firstOk, 2);
    std::vector<bvt_key> keys(kKeys);
    size_t done = 0;
    ASSERT_EQ(bvt_controller_read_keys(Ctr(), 0, 0, keys.data(), keys.size(), &done), BVT_OK);
    ASSERT_EQ(done, kKeys);
    for (uint32_t i = 0; i < kKeys; ++i)
    {
        const Bytes want{uint8_t(i), 0xFF, 0xFA, 0x5A, uint8_t(i * 7), 0x01};
        EXPECT_EQ(keys[i].erased, 0) << i;
        EXPECT_EQ(Bytes(keys[i].number.bytes, keys[i].number.bytes + 6), want) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Junk, RawJunkTest, ::testing::ValuesIn(RawJunkCases()),
                         [](const ::testing::TestParamInfo<RawJunkCase>& i) {
                             return std::string(FormatName(i.param.format)) + i.param.name;
                         });

}  // namespace
