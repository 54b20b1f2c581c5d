// The program's log file beside the executable, into which the library's log
// entries go while the user has switched logging on. One line per entry:
//   "05-03-2024 14:07:09 [I context] message"
// with the level letter from "-EWID" (0 none, 1 E ... 4 D).
#pragma once

#include "bvtolva.h"

#include <ctime>
#include <string>

// The executable's path with ".log" appended.
std::string GetLogFilePath();

// Empties an existing log file; creates none. False when it exists but
// cannot be emptied.
bool ClearLogFile(const std::string& path);

// One log line with its line end. Levels outside 0-4 get the letter '?';
// null texts are written as empty ones.
std::string FormatLogLine(const std::tm& localTime, bvt_log_level level, const char* context, const char* message);

// Appends one line stamped with the current local time: opens, appends and
// closes the file under one process-wide lock, so entries logged by several
// threads at once stay whole lines. A file that cannot be opened loses the
// entry; the next one tries again. Never throws: a failure while writing goes
// to standard error. Safe on any thread.
void WriteLogEntry(const std::string& path, bvt_log_level level, const char* context, const char* message) noexcept;

// A bvt_log_callback writing to the log file whose path `user` points to (a
// const std::string that lives as long as the callback is set).
void LogFileCallback(bvt_log_level level, const char* context, const char* message, void* user);

// An entry of the program's own (a damaged file it read, a save that failed),
// written to the log file beside the executable under the same rules as the
// library's entries: only while the user has the log file switched on, and
// only up to the chosen log level. Main loop only (it reads g_AppSet).
void LogProgramEntry(bvt_log_level level, const char* context, const std::string& message) noexcept;
