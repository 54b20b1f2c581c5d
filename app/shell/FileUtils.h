// Files the program keeps and the files a user picks: where the program's own
// files are, and the one reader and the one writer every file goes through,
// so that no file can block the window, flood its memory or be left broken
// by a failed save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Path of the running executable (/proc/self/exe, at most 4095 bytes). When
// it cannot be read the program's name in the working directory stands in,
// so the files still have a place.
std::string GetExecutablePath();

// The user's folder a program file goes to when it cannot lie beside the
// executable: settings and converter options are configuration, the log is
// state.
enum class EUserFolder
{
    Config,  // $XDG_CONFIG_HOME/tolva-demo, by default ~/.config/tolva-demo
    State,   // $XDG_STATE_HOME/tolva-demo, by default ~/.local/state/tolva-demo
};

// Where the program keeps one of its files: the executable's path with
// `suffix` appended ("tolva-demo" + ".settings.txt"), when something is there
// already or the executable's folder may be written (a program run from where
// it was built or unpacked); otherwise the same file name in the user's
// folder, which is made owner-only (0700) when it is missing (an installed
// program). Without a usable user folder (no HOME) the place beside the
// executable stays, and a save there tells why it failed.
std::string ProgramFilePath(std::string_view suffix, EUserFolder folder);
std::string ProgramFilePath(const std::string& executablePath, std::string_view suffix, EUserFolder folder);

// What a file is to the program: how messages name it (the accusative,
// "файл настроек") and the most bytes its format can hold.
struct SFileKind
{
    const char* name;
    std::size_t limit;
};

enum class FileReadResult
{
    Ok,
    Missing,  // no such file
    Failed,   // exists but could not be read; `error` says why
};

// Reads a whole file as bytes (no locale, no newline translation). The open
// never waits (a FIFO in the file's place gives no writer to wait for), and
// only a regular file is read: a directory, FIFO or device is refused. A
// symbolic link is followed (the user may keep a file elsewhere) and what it
// leads to is checked the same way. A file larger than kind.limit is refused
// before any of it is read. On Missing and Failed `contents` stays as it was
// and `error` names the file and says why, in the user's words.
FileReadResult ReadFileContents(const std::string& path, std::string& contents, const SFileKind& kind,
                                std::string* error = nullptr);
FileReadResult ReadFileContents(const std::string& path, std::vector<std::uint8_t>& contents, const SFileKind& kind,
                                std::string* error = nullptr);

// Replaces the file's contents: writes a temporary file beside it, flushes it
// to disk and renames it over the file, so that a crash or a full disk leaves
// either the old file or the new one. A symbolic link stays a link: the file
// it leads to is replaced, in that file's own folder. Only a regular file is
// replaced, and only one the user may write; the new file keeps the old one's
// permissions (and owner, where the user may give it). On failure the old
// file stays, the temporary file is removed, `error` names the file and says
// why, in the user's words, and the result is false.
bool ReplaceFileContents(const std::string& path, std::string_view contents, const SFileKind& kind,
                         std::string* error = nullptr);

// An open file descriptor, closed when it goes.
class CFileDescriptor
{
public:
    CFileDescriptor() = default;
    explicit CFileDescriptor(int fd) noexcept : m_Fd(fd) {}
    ~CFileDescriptor();
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;

    int Get() const { return m_Fd; }
    explicit operator bool() const { return m_Fd >= 0; }
    void Reset(int fd = -1) noexcept;
    // Closes now and reports the close's failure (a delayed write error).
    int Close() noexcept;

private:
    int m_Fd = -1;
};

// Opens a file to write into it in place, at its end (the log): a symbolic
// link is not followed into another file, only a regular file is taken, and
// the open never waits. A missing file is made (read and write for the user,
// as the umask allows) when `create` is set, else Missing is returned. On
// Failed `error` names the file and says why.
FileReadResult OpenFileForAppend(const std::string& path, bool create, const SFileKind& kind, CFileDescriptor& fd,
                                 std::string* error = nullptr);

// Writes all of data (a short write is continued); false on an error.
bool WriteAll(int fd, std::string_view data);
