#include "FileUtils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr const char kFallbackExecutable[] = "tolva-demo";

void SetError(std::string* error, const std::string& what, const std::string& path, int code)
{
    if (error)
        *error = what + " " + path + ": " + std::generic_category().message(code);
}

// Closes a descriptor when it goes.
class FdCloser
{
public:
    explicit FdCloser(int fd) noexcept : m_fd(fd) {}
    ~FdCloser()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    // Closes now and reports the close's failure (a delayed write error).
    int Close() noexcept
    {
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

std::string GetExecutablePath()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return kFallbackExecutable;
    path[n] = '\0';
    return path;
}

FileReadResult ReadFileContents(const std::string& path, std::string& contents, std::string* error)
{
    // Only a regular file is read. Opening without waiting keeps a FIFO in
    // its place from blocking the open until a writer comes (and the read
    // after it for ever). A symbolic link is followed: the user chose the
    // path, and what it leads to is checked below like any other file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT)
            return FileReadResult::Missing;
        SetError(error, "cannot open", path, code);
        return FileReadResult::Failed;
    }
    FdCloser closer(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        SetError(error, "cannot read", path, errno);
        return FileReadResult::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        if (error)
            *error = "cannot read " + path + ": not a regular file";
        return FileReadResult::Failed;
    }
    std::string data;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetError(error, "cannot read", path, errno);
            return FileReadResult::Failed;
        }
        if (n == 0)
            break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    contents.swap(data);
    return FileReadResult::Ok;
}

bool ReplaceFileContents(const std::string& path, std::string_view contents, std::string* error)
{
    // One temporary name per process, so two running programs never write
    // into each other's temporary file.
    const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        SetError(error, "cannot create", temp, errno);
        return false;
    }
    FdCloser closer(fd);
    if (!WriteAll(fd, contents) || ::fsync(fd) != 0 || closer.Close() != 0) {
        SetError(error, "cannot write", temp, errno);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        SetError(error, "cannot replace", path, errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}
