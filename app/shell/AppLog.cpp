/*
 * Writes program and library log entries to a file in the user's state folder, one line per entry,
 * under a mutex, reopening the file for each. A file that reaches its size limit is renamed with
 * ".1" and a new one starts. The first failure turns the log off and keeps a problem text, which a
 * notice callback announces and TakeProblem hands out once. Reset turns the log on again.
 */
#include "AppLog.h"

#include "AppSettings.h"
#include "AppUtils.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

std::string GetLogFilePath()
{
    return ProgramFilePath(".log", EUserFolder::State);
}

std::string FormatLogLine(const std::tm& localTime, bvt_log_level level, const char* context, const char* message)
{
    // The level indexes the letters, so only levels 0 to 4 have one: level 1 gives 'E', level 2
    // gives 'W'. Any other level shows '?'.
    static constexpr char kLetters[] = "-EWID";
    const char letter = level >= 0 && level < static_cast<bvt_log_level>(sizeof kLetters - 1) ? kLetters[level] : '?';
    char stamp[64];
    // strftime returns 0 when the stamp does not fit, and then the line starts with no stamp.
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

bool CLogFile::_Fail(std::string reason)
{
    // Only the first failure is kept. Once the log is off, later failures neither replace the text
    // nor call the notice again.
    if (m_Off)
        return false;
    m_Off = true;
    m_Problem = std::move(reason) + "\nПрограмма работает без лог файла.";
    m_ProblemTaken = false;
    // Every caller holds the log's mutex, so the notice runs under it.
    if (m_Notice)
        m_Notice();
    return true;
}

bool CLogFile::_Open(bool create, CFileDescriptor& fd)
{
    std::string error;
    switch (OpenFileForAppend(m_Path, create, kLogFileKind, fd, &error))
    {
    case FileReadResult::Ok: return true;
    // An absent file is no failure. With create false, Clear and Check treat it as fine.
    case FileReadResult::Missing: return false;
    case FileReadResult::Failed: break;
    }
    _Fail(std::move(error));
    return false;
}

void CLogFile::Write(bvt_log_level level, const char* context, const char* message) noexcept
{
    try
    {
        const std::lock_guard lock(m_Mutex);
        if (m_Off)
            return;
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        const std::string line = FormatLogLine(local, level, context, message);
        CFileDescriptor fd;
        // Opening per entry recreates a log that was removed meanwhile.
        if (!_Open(true, fd))
            return;
        struct stat st
        {};
        // If fstat fails, the size check is skipped and the line is appended anyway.
        if (::fstat(fd.Get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kLogFileKind.limit)
        {
            // Full: it becomes the old one and a new file starts. The name was
            // opened without following a link, so the rename moves the log
            // itself.
            fd.Reset();
            // The file is closed first. The rename replaces any older ".1" file.
            if (::rename(m_Path.c_str(), (m_Path + ".1").c_str()) != 0)
            {
                _Fail("Не удалось начать новый лог файл " + ToValidUtf8(m_Path) + ": " +
                      std::generic_category().message(errno));
                return;
            }
            if (!_Open(true, fd))
                return;
        }
        if (!WriteAll(fd.Get(), line))
            _Fail("Не удалось записать в лог файл " + ToValidUtf8(m_Path) + ": " +
                  std::generic_category().message(errno));
    }
    catch (const std::exception& e)
    {
        // Write is noexcept, and the log cannot record its own trouble, so the text goes to
        // stderr.
        std::fprintf(stderr, "%s\n", e.what());
    }
    catch (...)
    {
        std::fprintf(stderr, "log entry lost\n");
    }
}

bool CLogFile::Clear() noexcept
{
    try
    {
        const std::lock_guard lock(m_Mutex);
        if (m_Off)
            return false;
        CFileDescriptor fd;
        // An absent log has nothing to clear. The result is true unless the open failed and turned
        // the log off.
        if (!_Open(false, fd))
            return !m_Off;
        if (::ftruncate(fd.Get(), 0) != 0)
        {
            _Fail("Не удалось очистить лог файл " + ToValidUtf8(m_Path) + ": " +
                  std::generic_category().message(errno));
            return false;
        }
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool CLogFile::Check() noexcept
{
    try
    {
        const std::lock_guard lock(m_Mutex);
        if (m_Off)
            return false;
        CFileDescriptor fd;
        // Only a failed open, which turns the log off, gives false.
        return _Open(false, fd) || !m_Off;
    }
    catch (...)
    {
        return false;
    }
}

void CLogFile::Reset() noexcept
{
    const std::lock_guard lock(m_Mutex);
    m_Off = false;
    m_ProblemTaken = false;
    m_Problem.clear();
}

std::string CLogFile::TakeProblem()
{
    const std::lock_guard lock(m_Mutex);
    // Empty while the log is on or once the text is taken, so each failure is shown once.
    if (!m_Off || m_ProblemTaken)
        return {};
    m_ProblemTaken = true;
    return m_Problem;
}

void CLogFile::SetProblemNotice(std::function<void()> notice)
{
    const std::lock_guard lock(m_Mutex);
    m_Notice = std::move(notice);
}

CLogFile& ProgramLog()
{
    // Built on first use, with its path fixed then.
    static CLogFile log(GetLogFilePath());
    return log;
}

void LogFileCallback(bvt_log_level level, const char* context, const char* message, void* user)
{
    if (user)
        static_cast<CLogFile*>(user)->Write(level, context, message);
}

void LogProgramEntry(bvt_log_level level, const char* context, const std::string& message) noexcept
{
    // Dropped unless debug logging is on and the level lies above BVT_LOG_NONE and at most the
    // configured level.
    if (!g_AppSet.m_DebugLog || level <= BVT_LOG_NONE || level > g_AppSet.m_LogLevel)
        return;
    try
    {
        ProgramLog().Write(level, context, message.c_str());
    }
    catch (...)
    {
        // The log's path could not be made (out of memory): the entry is lost.
    }
}
