#include "AppLog.h"

#include "AppSettings.h"
#include "FileUtils.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// One lock for every entry of the process: lines never interleave, and the
// local-time conversion is never shared between threads unprotected.
std::mutex g_LogMutex;

void AppendToFile(const std::string& path, const std::string& line)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

} // namespace

std::string GetLogFilePath()
{
    return GetExecutablePath() + ".log";
}

bool ClearLogFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    ::close(fd);
    return true;
}

std::string FormatLogLine(const std::tm& localTime, bvt_log_level level, const char* context, const char* message)
{
    static constexpr char kLetters[] = "-EWID";
    const char letter = level >= 0 && level < static_cast<bvt_log_level>(sizeof kLetters - 1) ? kLetters[level] : '?';
    char stamp[64];
    if (std::strftime(stamp, sizeof stamp, "%d-%m-%Y %H:%M:%S", &localTime) == 0)
        stamp[0] = '\0';
    std::string line = stamp;
    line += " [";
    line += letter;
    line += ' ';
    line += context ? context : "";
    line += "] ";
    line += message ? message : "";
    line += '\n';
    return line;
}

void WriteLogEntry(const std::string& path, bvt_log_level level, const char* context, const char* message) noexcept
{
    try {
        const std::lock_guard lock(g_LogMutex);
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        AppendToFile(path, FormatLogLine(local, level, context, message));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "log entry lost\n");
    }
}

void LogFileCallback(bvt_log_level level, const char* context, const char* message, void* user)
{
    if (user)
        WriteLogEntry(*static_cast<const std::string*>(user), level, context, message);
}

void LogProgramEntry(bvt_log_level level, const char* context, const std::string& message) noexcept
{
    if (!g_AppSet.m_DebugLog || level <= BVT_LOG_NONE || level > g_AppSet.m_LogLevel)
        return;
    try {
        WriteLogEntry(GetLogFilePath(), level, context, message.c_str());
    } catch (...) {
        // GetLogFilePath may fail to allocate; the entry is then lost.
    }
}
