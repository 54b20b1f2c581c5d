#include "FileUtils.h"

#include "AppUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr const char kFallbackExecutable[] = "tolva-demo";
// The folder of the program's files inside the user's folders.
constexpr const char kUserFolderName[] = "tolva-demo";
// Links followed to find the file a link stands for (the system's own limit).
constexpr int kMaxLinks = 40;

std::string SystemErrorText(int code)
{
    return std::generic_category().message(code);
}

// "Не удалось <what> <kind> <path>: <why>".
std::string FileError(const char* what, const SFileKind& kind, const std::string& path, const std::string& why)
{
    return std::string("Не удалось ") + what + " " + kind.name + " " + ToValidUtf8(path) + ": " + why;
}

void SetError(std::string* error, const char* what, const SFileKind& kind, const std::string& path,
              const std::string& why)
{
    if (error)
        *error = FileError(what, kind, path, why);
}

constexpr const char kNotRegular[] = "это не обычный файл";

std::string FolderOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An absolute folder named by an environment variable; "" when it is unset,
// empty or relative (such a value is to be ignored).
std::string AbsoluteFromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

// Makes every missing folder of `path` (an absolute path), each owner-only.
// False when the folder is not there at the end.
bool MakeFolders(const std::string& path)
{
    for (std::string::size_type end = path.find('/', 1);; end = path.find('/', end + 1))
    {
        const std::string part = path.substr(0, end);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (end == std::string::npos)
            break;
    }
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The user's folder of the program's files, made when missing; "" when there
// is none to use.
std::string UserFolder(EUserFolder folder)
{
    std::string base = AbsoluteFromEnvironment(folder == EUserFolder::Config ? "XDG_CONFIG_HOME" : "XDG_STATE_HOME");
    if (base.empty())
    {
        const std::string home = AbsoluteFromEnvironment("HOME");
        if (home.empty())
            return {};
        base = home + (folder == EUserFolder::Config ? "/.config" : "/.local/state");
    }
    const std::string path = base + "/" + kUserFolderName;
    return MakeFolders(path) ? path : std::string();
}

// The file a path stands for: symbolic links followed to their end (the last
// one may lead nowhere yet). False when there are too many links or one
// cannot be read.
bool ResolveLinks(std::string& path, int& code)
{
    for (int i = 0; i < kMaxLinks; ++i)
    {
        struct stat st
        {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 256, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0)
        {
            code = errno;
            return false;
        }
        target.resize(static_cast<std::size_t>(n));
        path = target[0] == '/' ? target : FolderOf(path) + "/" + target;
    }
    code = ELOOP;
    return false;
}

// Opens `path` for reading under the reader's rules and checks what was
// opened (not the name: it may change in between).
FileReadResult OpenRegularFile(const std::string& path, const char* what, const SFileKind& kind, CFileDescriptor& fd,
                               struct stat& st, std::string* error)
{
    fd.Reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
    {
        const int code = errno;
        SetError(error, what, kind, path, code == ENOENT ? "файл не найден" : SystemErrorText(code));
        return code == ENOENT ? FileReadResult::Missing : FileReadResult::Failed;
    }
    if (::fstat(fd.Get(), &st) != 0)
    {
        SetError(error, what, kind, path, SystemErrorText(errno));
        return FileReadResult::Failed;
    }
    if (!S_ISREG(st.st_mode))
    {
        SetError(error, what, kind, path, kNotRegular);
        return FileReadResult::Failed;
    }
    return FileReadResult::Ok;
}

std::string TooLarge(std::uintmax_t size, std::size_t limit)
{
    return "файл больше допустимого (" + std::to_string(size) + " байт, допустимо не больше " + std::to_string(limit) +
           ")";
}

template <class Bytes>
FileReadResult ReadBounded(const std::string& path, Bytes& contents, const SFileKind& kind, std::string* error)
{
    CFileDescriptor fd;
    struct stat st
    {};
    const FileReadResult opened = OpenRegularFile(path, "прочитать", kind, fd, st, error);
    if (opened != FileReadResult::Ok)
        return opened;
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > kind.limit)
    {
        SetError(error, "прочитать", kind, path, TooLarge(static_cast<std::uintmax_t>(st.st_size), kind.limit));
        return FileReadResult::Failed;
    }
    // Read to the end, not just st_size bytes, but never past the limit: the
    // file may change while it is read.
    Bytes data(static_cast<std::size_t>(st.st_size), 0);
    std::size_t got = 0;
    for (;;)
    {
        if (got == data.size())
        {
            if (data.size() > kind.limit)
            {
                SetError(error, "прочитать", kind, path, TooLarge(data.size(), kind.limit));
                return FileReadResult::Failed;
            }
            data.resize(std::min(kind.limit + 1, data.size() + 4096));
        }
        const ssize_t n = ::read(fd.Get(), data.data() + got, data.size() - got);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            SetError(error, "прочитать", kind, path, SystemErrorText(errno));
            return FileReadResult::Failed;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    contents.swap(data);
    return FileReadResult::Ok;
}

}  // namespace

std::string GetExecutablePath()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return kFallbackExecutable;
    path[n] = '\0';
    return path;
}

std::string ProgramFilePath(std::string_view suffix, EUserFolder folder)
{
    return ProgramFilePath(GetExecutablePath(), suffix, folder);
}

std::string ProgramFilePath(const std::string& executablePath, std::string_view suffix, EUserFolder folder)
{
    const std::string beside = executablePath + std::string(suffix);
    struct stat st
    {};
    if (::lstat(beside.c_str(), &st) == 0 ||
        ::faccessat(AT_FDCWD, FolderOf(beside).c_str(), W_OK | X_OK, AT_EACCESS) == 0)
        return beside;
    const std::string user = UserFolder(folder);
    return user.empty() ? beside : user + "/" + NameOf(beside);
}

FileReadResult ReadFileContents(const std::string& path, std::string& contents, const SFileKind& kind,
                                std::string* error)
{
    return ReadBounded(path, contents, kind, error);
}

FileReadResult ReadFileContents(const std::string& path, std::vector<std::uint8_t>& contents, const SFileKind& kind,
                                std::string* error)
{
    return ReadBounded(path, contents, kind, error);
}

CFileDescriptor::~CFileDescriptor()
{
    Reset();
}

void CFileDescriptor::Reset(int fd) noexcept
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = fd;
}

int CFileDescriptor::Close() noexcept
{
    const int rc = ::close(m_Fd);
    m_Fd = -1;
    return rc;
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty())
    {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ReplaceFileContents(const std::string& path, std::string_view contents, const SFileKind& kind, std::string* error)
{
    // A link stays a link: what it leads to is replaced, beside itself.
    std::string target = path;
    int code = 0;
    if (!ResolveLinks(target, code))
    {
        SetError(error, "сохранить", kind, path, SystemErrorText(code));
        return false;
    }
    struct stat old
    {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists)
    {
        if (!S_ISREG(old.st_mode))
        {
            SetError(error, "сохранить", kind, path, kNotRegular);
            return false;
        }
        // A file the user made read-only stays as it is: replacing it through
        // its folder would get round what the user chose.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        {
            const int denied = errno;
            SetError(error, "сохранить", kind, path,
                     denied == EACCES || denied == EPERM ? "нет права записи в этот файл" : SystemErrorText(denied));
            return false;
        }
    }

    // One temporary name per process, so two running programs never write
    // into each other's temporary file; made new (a name already there, even
    // a link, is never written through).
    const std::string temp = target + "." + std::to_string(::getpid()) + ".tmp";
    CFileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && errno == EEXIST && ::unlink(temp.c_str()) == 0)
        fd.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd)
    {
        SetError(error, "сохранить", kind, path, SystemErrorText(errno));
        return false;
    }
    bool written = true;
    if (exists)
    {
        // The old file's permissions, and its owner where the user may give
        // it (root replacing another user's file); a failed chown leaves the
        // file the user's own, as any new file.
        written = ::fchmod(fd.Get(), old.st_mode & 07777) == 0;
        if (written && ::fchown(fd.Get(), old.st_uid, old.st_gid) != 0)
        {
            // Not the owner: only the permissions are carried over.
        }
    }
    if (!written || !WriteAll(fd.Get(), contents) || ::fsync(fd.Get()) != 0 || fd.Close() != 0)
    {
        SetError(error, "сохранить", kind, path, SystemErrorText(errno));
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0)
    {
        SetError(error, "сохранить", kind, path, SystemErrorText(errno));
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches the disk with its folder.
    CFileDescriptor folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        ::fsync(folder.Get());
    return true;
}

FileReadResult OpenFileForAppend(const std::string& path, bool create, const SFileKind& kind, CFileDescriptor& fd,
                                 std::string* error)
{
    int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    if (create)
        flags |= O_CREAT;
    fd.Reset(::open(path.c_str(), flags, 0666));
    if (!fd)
    {
        const int code = errno;
        if (code == ENOENT && !create)
            return FileReadResult::Missing;
        // O_NOFOLLOW refuses a link with ELOOP; a FIFO without a reader, with
        // ENXIO.
        SetError(error, "открыть", kind, path,
                 code == ELOOP   ? std::string("это символическая ссылка")
                 : code == ENXIO ? std::string(kNotRegular)
                                 : SystemErrorText(code));
        return FileReadResult::Failed;
    }
    struct stat st
    {};
    if (::fstat(fd.Get(), &st) != 0)
    {
        SetError(error, "открыть", kind, path, SystemErrorText(errno));
        fd.Reset();
        return FileReadResult::Failed;
    }
    if (!S_ISREG(st.st_mode))
    {
        SetError(error, "открыть", kind, path, kNotRegular);
        fd.Reset();
        return FileReadResult::Failed;
    }
    return FileReadResult::Ok;
}
