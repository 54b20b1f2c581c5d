// A converter that floods its link with bytes that never form a usable reply
// (random bytes, zeros, frames with a bad checksum), over TCP (Normal and
// Advanced formats) and a pseudo-terminal (Pelso): the worker keeps taking
// the bytes in without spinning, logs a bounded number of errors, and the
// commands after the flood work at once.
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

    EXPECT_LT(busiestCpu, 0.3);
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

}  // namespace
