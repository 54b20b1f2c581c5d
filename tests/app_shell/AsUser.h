// Runs a piece of a test as an ordinary user: root may write any file, so
// what a user may not write can only be seen without root's rights. As root
// the piece runs in a child process with the rights of nobody (65534) and
// hands back its text through a pipe; as any other user it runs in place.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

inline constexpr uid_t kNobody = 65534;

// The text the piece returned; nothing when the child failed.
inline std::optional<std::string> RunAsUser(const std::function<std::string()>& piece)
{
    if (::geteuid() != 0)
        return piece();
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0)
    {
        ::close(fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(2);
        const std::string text = piece();
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0)
        {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0)
                ::_exit(3);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;)
    {
        if (n < 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}
