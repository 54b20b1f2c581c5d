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
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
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

inline std::string LoadAverage()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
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

}  // namespace bench
