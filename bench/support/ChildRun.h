// What the table-printing benchmarks share: each measurement runs in a child
// process of its own (a fresh library and emulator) and hands a plain result
// back through a pipe; figures are summed up as medians and extremes.
// Header only, so that a benchmark that includes it builds in any tree that
// has this folder.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double MsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A child running one measurement, and the pipe its result comes back by.
struct Child
{
    pid_t pid = -1;
    int fd = -1;
};

// Runs measure(result) in a child process. The result is plain data with a
// text member `error` (empty when the measurement could be made).
template <class Result, class Measure>
Child Spawn(Measure&& measure)
{
    static_assert(std::is_trivially_copyable_v<Result>);
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(fds[0]);
        auto* res = new Result{};
        measure(*res);
        const auto* p = reinterpret_cast<const char*>(res);
        size_t sent = 0;
        while (sent < sizeof(Result))
        {
            const ssize_t n = write(fds[1], p + sent, sizeof(Result) - sent);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        std::fflush(nullptr);
        _exit(sent == sizeof(Result) ? 0 : 1);
    }
    close(fds[1]);
    if (pid < 0)
    {
        close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

// Waits for the child's result; a child that failed gives a result whose
// error says so.
template <class Result>
Result Collect(const Child& c)
{
    Result res{};
    if (c.pid < 0)
    {
        std::snprintf(res.error, sizeof res.error, "fork failed");
        return res;
    }
    size_t got = 0;
    auto* p = reinterpret_cast<char*>(&res);
    while (got < sizeof res)
    {
        const ssize_t n = read(c.fd, p + got, sizeof res - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(c.fd);
    int status = 0;
    waitpid(c.pid, &status, 0);
    if (got != sizeof res)
    {
        res = Result{};
        std::snprintf(res.error, sizeof res.error, "child ended without a result (wait status %d)", status);
    }
    return res;
}

inline std::vector<std::string> Split(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            out.push_back(item);
    return out;
}

// Children that wait out time-outs start at once (unless serial) and are
// collected at the end; those that measure throughput run one at a time.
class Runner
{
public:
    explicit Runner(bool serial) : m_serial(serial) {}

    // Starts a waiting child; its result is written to `out` by Finish.
    template <class Result, class Measure>
    void Wait(Result& out, Measure&& measure)
    {
        Child c = Spawn<Result>(std::forward<Measure>(measure));
        if (m_serial)
            out = Collect<Result>(c);
        else
            m_pending.push_back([c, &out] { out = Collect<Result>(c); });
    }

    // Runs a child alone (beside the waiting ones) and gives its result.
    template <class Result, class Measure>
    Result Now(Measure&& measure)
    {
        return Collect<Result>(Spawn<Result>(std::forward<Measure>(measure)));
    }

    void Finish()
    {
        for (auto& collect : m_pending)
            collect();
        m_pending.clear();
    }

private:
    bool m_serial;
    std::vector<std::function<void()>> m_pending;
};

// A benchmark's command line, option by option: Name() is the option, and
// Value() and Number() take the word after it. A missing value, a number
// that does not read, or Fail() prints why and the usage line, and exits 2.
class Args
{
public:
    Args(int argc, char** argv, const char* usage) : m_argc(argc), m_argv(argv), m_usage(usage) {}

    bool Next() { return ++m_i < m_argc; }
    std::string Name() const { return m_argv[m_i]; }
    std::string Value()
    {
        if (m_i + 1 >= m_argc)
            Fail("no value for " + Name());
        return m_argv[++m_i];
    }
    unsigned Number()
    {
        const std::string v = Value();
        char* end = nullptr;
        const unsigned long n = std::strtoul(v.c_str(), &end, 10);
        if (v.empty() || *end)
            Fail("not a number: " + v);
        return static_cast<unsigned>(n);
    }
    // A list of pairs such as 1000x2,3000x2.
    std::vector<std::pair<unsigned, unsigned>> Pairs()
    {
        std::vector<std::pair<unsigned, unsigned>> pairs;
        for (const std::string& item : Split(Value()))
        {
            const size_t x = item.find('x');
            char* end1 = nullptr;
            char* end2 = nullptr;
            const std::string first = item.substr(0, x == std::string::npos ? 0 : x);
            const std::string second = x == std::string::npos ? "" : item.substr(x + 1);
            const unsigned long a = std::strtoul(first.c_str(), &end1, 10);
            const unsigned long b = std::strtoul(second.c_str(), &end2, 10);
            if (first.empty() || second.empty() || *end1 || *end2)
                Fail("not a pair such as 1000x2: " + item);
            pairs.emplace_back(static_cast<unsigned>(a), static_cast<unsigned>(b));
        }
        return pairs;
    }
    [[noreturn]] void Fail(const std::string& why) const
    {
        std::fprintf(stderr, "%s\nusage: %s\n", why.c_str(), m_usage);
        std::exit(2);
    }

private:
    int m_argc;
    char** m_argv;
    const char* m_usage;
    int m_i = 0;
};

inline std::string LoadAverage()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace bench
