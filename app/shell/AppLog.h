// The program's log file, into which the library's log entries go while the
// user has switched logging on. One line per entry:
//   "05-03-2024 14:07:09 [I context] message"
// with the level letter from "-EWID" (0 none, 1 E ... 4 D).
#pragma once

#include "FileUtils.h"
#include "bvtolva.h"

#include <ctime>
#include <functional>
#include <mutex>
#include <string>

// The log file: past kind.limit bytes a new file is started and the old one
// kept as "<log>.1" (replacing an older one), so the most detailed level
// cannot fill the disk.
inline constexpr SFileKind kLogFileKind{"лог файл", 4u << 20};

// Where the log file is: "<executable>.log" beside the executable, or in the
// user's state folder (ProgramFilePath).
std::string GetLogFilePath();

// One log line with its line end. Levels outside 0-4 get the letter '?';
// null texts are written as empty ones.
std::string FormatLogLine(const std::tm& localTime, bvt_log_level level, const char* context, const char* message);

// One log file. Its entries are opened, appended and closed under one lock,
// so entries logged by several threads at once stay whole lines. The file is
// used only as a regular file reached without a symbolic link, and never
// waits to be opened (a FIFO in its place is refused). When it cannot be used
// the log goes off and keeps its reason for the window, which shows it once;
// it is tried again only when the user switches the log on or clears it.
class CLogFile
{
public:
    explicit CLogFile(std::string path) : m_Path(std::move(path)) {}

    const std::string& Path() const { return m_Path; }

    // Appends one line stamped with the current local time. Never throws and
    // never waits; safe on any thread.
    void Write(bvt_log_level level, const char* context, const char* message) noexcept;
    // Empties the file if it exists; makes none. False when it cannot be used.
    bool Clear() noexcept;
    // Checks that an existing file can be used (a missing one is made by the
    // first entry). False when it cannot.
    bool Check() noexcept;
    // Uses the file again after a problem (the problem not yet taken is
    // dropped: it may be mended).
    void Reset() noexcept;

    // The reason the log went off, once: "" when it works or when the reason
    // was taken already.
    std::string TakeProblem();
    // Called when the log goes off, on whatever thread found the problem and
    // under the log's lock (it must only wake the window, e.g. emit its
    // dispatcher); an empty function for none. Not called once it is
    // replaced or cleared.
    void SetProblemNotice(std::function<void()> notice);

private:
    // Under m_Mutex: the file opened for an entry or a check.
    bool _Open(bool create, CFileDescriptor& fd);
    // Under m_Mutex: the log goes off with this reason; true when it was on.
    bool _Fail(std::string reason);

    const std::string m_Path;
    std::mutex m_Mutex;
    bool m_Off = false;
    bool m_ProblemTaken = false;
    std::string m_Problem;
    std::function<void()> m_Notice;
};

// The program's one log file, at GetLogFilePath().
CLogFile& ProgramLog();

// A bvt_log_callback writing to the CLogFile `user` points to (which lives as
// long as the callback is set).
void LogFileCallback(bvt_log_level level, const char* context, const char* message, void* user);

// An entry of the program's own (a damaged file it read, a save that failed),
// written to the program's log under the same rules as the library's entries:
// only while the user has the log file switched on, and only up to the
// chosen log level. Main loop only (it reads g_AppSet).
void LogProgramEntry(bvt_log_level level, const char* context, const std::string& message) noexcept;
