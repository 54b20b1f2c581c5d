// The request engine in its deterministic simulation (SimRun.h): many
// scenarios, each from its own seed, each checked as it runs. A failure
// prints its seed; the same seed repeats the run exactly.
//
// Environment:
//   BVT_SIM_SCENARIOS=<n>  scenarios to run (default 20000)
//   BVT_SIM_FIRST=<seed>   the first scenario's seed (default 1); the others follow it
//   BVT_SIM_SEED=<seed>    one scenario only, traced to stderr
//   BVT_SIM_CALLS=<n>      calls per scenario (default 200)
//   BVT_SIM_SHOW=<n>       failing scenarios shown (default 10)
//   BVT_SIM_PROFILE=<n>    only this profile (0 chaos, 1 delays, 2 recovery, 3 steady, 4 defaults,
//                          5 reopen)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <map>
#include <set>
#include <string>

#include "SimRun.h"

namespace {

uint64_t EnvNumber(const char* name, uint64_t def)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

TEST(EngineSimTest, EveryScenarioKeepsWhatTheLibraryPromises)
{
    const uint64_t one = EnvNumber("BVT_SIM_SEED", 0);
    const uint64_t first = one ? one : EnvNumber("BVT_SIM_FIRST", 1);
    const uint64_t count = one ? 1 : EnvNumber("BVT_SIM_SCENARIOS", 20000);
    const int calls = static_cast<int>(EnvNumber("BVT_SIM_CALLS", 200));
    const uint64_t show = EnvNumber("BVT_SIM_SHOW", 10);
    const int profile = std::getenv("BVT_SIM_PROFILE") ? static_cast<int>(EnvNumber("BVT_SIM_PROFILE", 0)) : -1;
    const auto start = std::chrono::steady_clock::now();
    uint64_t failed = 0, callsMade = 0;
    double simSeconds = 0;
    std::map<std::string, int> byProfile, byKind;
    for (uint64_t seed = first; seed < first + count; ++seed)
    {
        sim::SRunOptions o;
        o.seed = seed;
        o.calls = calls;
        o.profile = profile;
        o.trace = one != 0;
        sim::CSimRun run(o);
        const std::vector<std::string> failures = run.Run();
        callsMade += static_cast<uint64_t>(run.CallsMade());
        simSeconds += run.SimSeconds();
        if (failures.empty())
            continue;
        ++failed;
        const std::string what = run.Describe();
        ++byProfile[what.substr(what.find(':') + 2, what.find(',') - what.find(':') - 2)];
        // What kind of failure, whatever the numbers in it.
        std::set<std::string> kinds;
        for (const std::string& f : failures)
        {
            std::string k;
            for (char ch : f.substr(f.find(": ") + 2))
                if (!std::isdigit(static_cast<unsigned char>(ch)) && ch != '.' && ch != '+')
                    k += ch;
            // The parts in brackets name the call.
            for (size_t open; (open = k.find(" (")) != std::string::npos;)
            {
                const size_t close = k.find(')', open);
                k.erase(open, close == std::string::npos ? std::string::npos : close - open + 1);
            }
            for (const char* cut : {" from ", " after ", " since "})
                if (k.find(cut) != std::string::npos)
                    k = k.substr(0, k.find(cut));
            kinds.insert(k);
        }
        for (const std::string& k : kinds)
            ++byKind[k];
        if (failed <= show)
        {
            std::string text = what + "\n";
            for (const std::string& f : failures)
                text += "  " + f + "\n";
            ADD_FAILURE() << text << "  repeat it: BVT_SIM_SEED=" << seed;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu scenarios, %llu calls, %.0f simulated hours in %.1f s; %llu failed\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(callsMade), simSeconds / 3600,
                wall, static_cast<unsigned long long>(failed));
    for (const auto& [name, n] : byProfile)
        std::printf("  %s: %d failed\n", name.c_str(), n);
    for (const auto& [kind, n] : byKind)
        std::printf("  %5d scenarios: %s\n", n, kind.c_str());
    EXPECT_EQ(failed, 0u);
}

}  // namespace
