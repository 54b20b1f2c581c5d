#include "FileUtils.h"
#include "AsUser.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>

namespace {

namespace fs = std::filesystem;

constexpr SFileKind kTestKind{"файл проверки", 64};

std::string ModeOf(const std::string& path)
{
    struct stat st
    {};
    if (::lstat(path.c_str(), &st) != 0)
        return "none";
    std::ostringstream text;
    text << std::oct << (st.st_mode & 07777) << (S_ISLNK(st.st_mode) ? " link" : S_ISREG(st.st_mode) ? " file" : "");
    return text.str();
}

// What reading gives for each kind of thing at the path. A FIFO with no
// writer would hold an open or a read that waits for one for ever; a file
// larger than its format can be is refused before it is read.
TEST(FileUtils, ReadsOnlyRegularFilesUpToTheirLimit)
{
    TempDir dir;
    TempDir::Write(dir.File("file"), std::string("a\0b\r\n", 5));
    TempDir::Write(dir.File("empty"), "");
    TempDir::Write(dir.File("limit"), std::string(64, 'x'));
    TempDir::Write(dir.File("over"), std::string(65, 'x'));
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("file", dir.File("link").c_str()), 0);
    ASSERT_EQ(::symlink("fifo", dir.File("fifo-link").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.File("dir").c_str(), 0700), 0);

    struct Case
    {
        std::string path;
        FileReadResult result;
        std::string contents;  // on Ok
        const char* reason;    // at the end of the error on Missing and Failed
    };
    const Case cases[] = {
        {dir.File("file"), FileReadResult::Ok, std::string("a\0b\r\n", 5), ""},
        {dir.File("empty"), FileReadResult::Ok, "", ""},
        {dir.File("limit"), FileReadResult::Ok, std::string(64, 'x'), ""},
        {dir.File("link"), FileReadResult::Ok, std::string("a\0b\r\n", 5), ""},
        {dir.File("none"), FileReadResult::Missing, "", ": файл не найден"},
        {dir.File("over"), FileReadResult::Failed, "", ": файл больше допустимого (65 байт, допустимо не больше 64)"},
        {dir.File("fifo"), FileReadResult::Failed, "", ": это не обычный файл"},
        {dir.File("dir"), FileReadResult::Failed, "", ": это не обычный файл"},
        {dir.File("fifo-link"), FileReadResult::Failed, "", ": это не обычный файл"},
        {"/dev/zero", FileReadResult::Failed, "", ": это не обычный файл"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        std::string contents = "before";
        std::vector<std::uint8_t> bytes{1, 2, 3};
        std::string error;
        std::string byteError;
        EXPECT_EQ(ReadFileContents(c.path, contents, kTestKind, &error), c.result);
        EXPECT_EQ(ReadFileContents(c.path, bytes, kTestKind, &byteError), c.result);
        EXPECT_EQ(error, byteError);
        if (c.result == FileReadResult::Ok)
        {
            EXPECT_EQ(contents, c.contents);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.contents);
        }
        else
        {
            EXPECT_EQ(contents, "before");
            EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3}));
            EXPECT_EQ(error, "Не удалось прочитать файл проверки " + c.path + c.reason);
        }
    }

    // A file that cannot be opened names the path and the reason.
    const std::string file = dir.File("file");
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    const auto denied = RunAsUser([&] {
        std::string contents, error;
        return ReadFileContents(file, contents, kTestKind, &error) == FileReadResult::Failed ? error : "read";
    });
    EXPECT_EQ(denied, "Не удалось прочитать файл проверки " + file + ": Permission denied");
}

// A gigabyte where a few bytes belong is refused at once, without being read.
TEST(FileUtils, AHugeFileIsRefusedBeforeItIsRead)
{
    TempDir dir;
    const std::string path = dir.File("huge");
    TempDir::Write(path, "");
    fs::resize_file(path, 1ull << 30);
    std::string contents;
    std::string error;
    EXPECT_EQ(ReadFileContents(path, contents, kTestKind, &error), FileReadResult::Failed);
    EXPECT_EQ(error, "Не удалось прочитать файл проверки " + path +
                         ": файл больше допустимого (1073741824 байт, допустимо не больше 64)");
}

// A symbolic link to the file stays a link: the file it leads to gets the new
// contents, beside itself, and nothing is left behind in either folder.
TEST(FileUtils, ReplacingALinkReplacesTheFileItLeadsTo)
{
    TempDir dir;
    fs::create_directory(dir.Path() / "real");
    fs::create_directory(dir.Path() / "links");
    TempDir::Write(dir.File("real/settings"), "old");
    ASSERT_EQ(::symlink("../real/settings", dir.File("links/relative").c_str()), 0);
    ASSERT_EQ(::symlink(dir.File("links/relative").c_str(), dir.File("links/chain").c_str()), 0);
    ASSERT_EQ(::symlink("../real/new", dir.File("links/dangling").c_str()), 0);

    for (const char* link : {"links/relative", "links/chain"})
    {
        SCOPED_TRACE(link);
        std::string error;
        ASSERT_TRUE(ReplaceFileContents(dir.File(link), std::string("new ") + link, kTestKind, &error)) << error;
        EXPECT_EQ(ModeOf(dir.File(link)), "777 link");
        EXPECT_EQ(TempDir::Read(dir.File("real/settings")), std::string("new ") + link);
    }
    // A link to a file not yet there makes the file.
    ASSERT_TRUE(ReplaceFileContents(dir.File("links/dangling"), "made", kTestKind));
    EXPECT_EQ(TempDir::Read(dir.File("real/new")), "made");
    EXPECT_EQ(ModeOf(dir.File("links/dangling")), "777 link");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path() / "real"), {}), 2);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path() / "links"), {}), 3);

    ASSERT_EQ(::symlink("loop", dir.File("loop").c_str()), 0);
    std::string error;
    EXPECT_FALSE(ReplaceFileContents(dir.File("loop"), "x", kTestKind, &error));
    EXPECT_EQ(error.rfind("Не удалось сохранить файл проверки " + dir.File("loop") + ": ", 0), 0u) << error;
}

// The new file keeps the old one's permissions; a file the user may not
// write, or anything but a regular file, is not replaced and the user is
// told why.
TEST(FileUtils, ReplacingKeepsPermissionsAndRefusesWhatMayNotBeWritten)
{
    TempDir dir;
    const std::string kept = dir.File("kept");
    TempDir::Write(kept, "old");
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
    ASSERT_TRUE(ReplaceFileContents(kept, "new", kTestKind));
    EXPECT_EQ(ModeOf(kept), "640 file");
    EXPECT_EQ(TempDir::Read(kept), "new");

    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0666), 0);
    ASSERT_EQ(::mkdir(dir.File("dir").c_str(), 0777), 0);
    for (const char* name : {"fifo", "dir"})
    {
        std::string error;
        EXPECT_FALSE(ReplaceFileContents(dir.File(name), "x", kTestKind, &error)) << name;
        EXPECT_EQ(error, "Не удалось сохранить файл проверки " + dir.File(name) + ": это не обычный файл");
    }
    EXPECT_TRUE(fs::is_fifo(dir.File("fifo")));

    // A read-only file in a folder the user may write: renaming over it would
    // get round its permissions.
    const std::string readOnly = dir.File("read-only");
    TempDir::Write(readOnly, "old");
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    const auto refused = RunAsUser([&] {
        std::string error;
        return ReplaceFileContents(readOnly, "new", kTestKind, &error) ? std::string("replaced") : error;
    });
    EXPECT_EQ(refused, "Не удалось сохранить файл проверки " + readOnly + ": нет права записи в этот файл");
    EXPECT_EQ(TempDir::Read(readOnly), "old");
    EXPECT_EQ(ModeOf(readOnly), "444 file");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 4);
}

// The log's rule: written in place at its end, never through a link into
// another file, never a FIFO or device, and never waiting to be opened.
TEST(FileUtils, AppendingTakesOnlyARegularFileReachedWithoutALink)
{
    TempDir dir;
    TempDir::Write(dir.File("target"), "kept");
    ASSERT_EQ(::symlink("target", dir.File("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.File("dir").c_str(), 0700), 0);
    struct Case
    {
        const char* name;
        bool create;
        FileReadResult result;
        const char* reason;
    };
    const Case cases[] = {
        {"none", false, FileReadResult::Missing, ""},
        {"made", true, FileReadResult::Ok, ""},
        {"target", false, FileReadResult::Ok, ""},
        {"link", true, FileReadResult::Failed, ": это символическая ссылка"},
        {"fifo", true, FileReadResult::Failed, ": это не обычный файл"},
        {"dir", false, FileReadResult::Failed, ": Is a directory"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFileDescriptor fd;
        std::string error;
        EXPECT_EQ(OpenFileForAppend(dir.File(c.name), c.create, kTestKind, fd, &error), c.result);
        EXPECT_EQ(bool(fd), c.result == FileReadResult::Ok);
        if (c.result == FileReadResult::Failed)
        {
            EXPECT_EQ(error, "Не удалось открыть файл проверки " + dir.File(c.name) + c.reason);
        }
        if (fd)
        {
            EXPECT_TRUE(WriteAll(fd.Get(), "+"));
        }
    }
    EXPECT_FALSE(fs::exists(dir.File("none")));
    EXPECT_EQ(TempDir::Read(dir.File("made")), "+");
    EXPECT_EQ(TempDir::Read(dir.File("target")), "kept+");
}

// Beside the executable when a file is there or the folder may be written;
// otherwise in the user's folders, made owner-only.
TEST(FileUtils, ProgramFilesBesideTheExecutableOrInTheUsersFolders)
{
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    for (const char* folder : {"bin", "own", "home"})
        fs::create_directory(dir.Path() / folder);
    TempDir::Write(dir.File("bin/demo.settings.txt"), "");
    ASSERT_EQ(::chmod(dir.File("bin").c_str(), 0555), 0);
    ASSERT_EQ(::chmod(dir.File("own").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.File("home").c_str(), 0777), 0);
    const std::string bin = dir.File("bin/demo");  // a folder the user may not write
    const std::string own = dir.File("own/demo");  // one the user may write
    const std::string home = dir.File("home");
    const std::string xdg = home + "/xdg";

    struct Case
    {
        const char* name;
        std::optional<std::string> config;  // XDG_CONFIG_HOME, unset when empty
        std::optional<std::string> state;   // XDG_STATE_HOME
        bool haveHome;
        std::string exe;
        std::string suffix;
        EUserFolder folder;
        std::string path;
    };
    const Case cases[] = {
        {"folder writable", {}, {}, true, own, ".log", EUserFolder::State, own + ".log"},
        {"file there", {}, {}, true, bin, ".settings.txt", EUserFolder::Config, bin + ".settings.txt"},
        {"config default",
         {},
         {},
         true,
         bin,
         ".options",
         EUserFolder::Config,
         home + "/.config/tolva-demo/demo.options"},
        {"state default", {}, {}, true, bin, ".log", EUserFolder::State, home + "/.local/state/tolva-demo/demo.log"},
        {"config set",
         xdg,
         {},
         true,
         bin,
         "converter_7.txt",
         EUserFolder::Config,
         xdg + "/tolva-demo/democonverter_7.txt"},
        {"relative set is ignored", "rel", "rel", true, bin, ".log", EUserFolder::State,
         home + "/.local/state/tolva-demo/demo.log"},
        {"no home", {}, {}, false, bin, ".log", EUserFolder::State, bin + ".log"},
    };
    const auto report = RunAsUser([&] {
        const auto set = [](const char* name, const std::optional<std::string>& value) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        };
        std::string lines;
        for (const Case& c : cases)
        {
            set("XDG_CONFIG_HOME", c.config);
            set("XDG_STATE_HOME", c.state);
            set("HOME", c.haveHome ? std::optional<std::string>(home) : std::nullopt);
            lines += ProgramFilePath(c.exe, c.suffix, c.folder) + "\n";
        }
        return lines;
    });
    ::chmod(dir.File("bin").c_str(), 0755);
    ASSERT_TRUE(report);
    std::istringstream lines(*report);
    for (const Case& c : cases)
    {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << c.name;
        EXPECT_EQ(line, c.path) << c.name;
    }
    for (const std::string& folder :
         {home + "/.config", home + "/.config/tolva-demo", home + "/.local", home + "/.local/state",
          home + "/.local/state/tolva-demo", xdg, xdg + "/tolva-demo"})
    {
        struct stat st
        {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

}  // namespace
