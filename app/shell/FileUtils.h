// Files the program keeps beside its executable: where they are, and reading
// and replacing them so that a failed save never leaves a broken file.
#pragma once

#include <string>
#include <string_view>

// Path of the running executable (/proc/self/exe, at most 4095 bytes). When
// it cannot be read the program's name in the working directory stands in,
// so the files still have a place.
std::string GetExecutablePath();

enum class FileReadResult
{
    Ok,
    Missing, // no such file
    Failed,  // exists but could not be read; `error` says why
};

// Reads a whole file as bytes (no locale, no newline translation). Only a
// regular file is read: a directory, FIFO, device or symbolic link gives
// Failed with the reason, and never makes the call wait.
FileReadResult ReadFileContents(const std::string& path, std::string& contents, std::string* error = nullptr);

// Replaces the file's contents: writes a temporary file beside it, flushes it
// to disk and renames it over the file, so that a crash or a full disk leaves
// either the old file or the new one. On failure the old file stays, the
// temporary file is removed, `error` says why, and the result is false.
bool ReplaceFileContents(const std::string& path, std::string_view contents, std::string* error = nullptr);
