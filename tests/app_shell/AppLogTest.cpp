/*
 * Checks the log writer: the text of one line built from a broken-down time, level, context and
 * message; clearing, which empties an existing file but creates none; a FIFO, symbolic link or
 * missing folder in the log's place, which turns that log off with one notice and one queued
 * problem until Reset; rotation past kLogFileKind.limit into a single ".1" file; and whole lines
 * from two threads writing at once. Most tests use their own temporary folder, while the last
 * writes the program's real log beside the executable and restores g_AppSet afterwards.
 */
#include "AppLog.h"
#include "AppSettings.h"
#include "FileUtils.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

namespace {

TEST(AppLog, LineFormat)
{
    // tm_mon counts from 0 and tm_year from 1900, so 2 and 124 print as 03 and 2024 in the prefix
    // "05-03-2024 14:07:09".
    std::tm t{};
    t.tm_mday = 5;
    t.tm_mon = 2;
    t.tm_year = 124;
    t.tm_hour = 14;
    t.tm_min = 7;
    t.tm_sec = 9;
    struct Case
    {
        bvt_log_level level;
        const char* context;
        const char* message;
        const char* line;
    };
    // Each known level prints its letter and BVT_LOG_NONE prints '-'. Values outside the enum,
    // negative or huge, print '?'. A null context or message prints as nothing, and a '%' in the
    // message is copied as text, not read as a format.
    const Case cases[] = {
        {BVT_LOG_INFO, "ctx", "text", "05-03-2024 14:07:09 [I ctx] text\n"},
        {BVT_LOG_ERROR, "Cvt /dev/ttyUSB0  [a.cpp] [f] [12]", "no reply",
         "05-03-2024 14:07:09 [E Cvt /dev/ttyUSB0  [a.cpp] [f] [12]] no reply\n"},
        {BVT_LOG_WARNING, "", "", "05-03-2024 14:07:09 [W ] \n"},
        {BVT_LOG_DEBUG, "c", "%s 100%", "05-03-2024 14:07:09 [D c] %s 100%\n"},
        {BVT_LOG_NONE, "c", "m", "05-03-2024 14:07:09 [- c] m\n"},
        {5, "c", "m", "05-03-2024 14:07:09 [? c] m\n"},
        {-1, "c", "m", "05-03-2024 14:07:09 [? c] m\n"},
        {1000000, nullptr, nullptr, "05-03-2024 14:07:09 [? ] \n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatLogLine(t, c.level, c.context, c.message), c.line) << c.level;
}

TEST(AppLog, ClearEmptiesAnExistingFileAndCreatesNone)
{
    TempDir dir;
    const std::string path = dir.File("demo.log");
    CLogFile log(path);
    // Clearing a missing file succeeds and does not create it.
    EXPECT_TRUE(log.Clear());
    EXPECT_FALSE(std::filesystem::exists(path));
    TempDir::Write(path, "old line\n");
    EXPECT_TRUE(log.Clear());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(log.TakeProblem(), "");
    // Beside the test executable, whose folder may be written.
    EXPECT_EQ(GetLogFilePath(), GetExecutablePath() + ".log");
    EXPECT_EQ(ProgramLog().Path(), GetLogFilePath());
}

// A FIFO or a symbolic link in the log's place: nothing waits, nothing is
// written through the link, and the log goes off with its reason, told once
// (and the window woken once); it is tried again only when reset.
TEST(AppLog, ALogThatCannotBeUsedGoesOffAndSaysSoOnce)
{
    TempDir dir;
    // A FIFO with no reader, on which a plain open for writing would block.
    ASSERT_EQ(::mkfifo(dir.File("fifo.log").c_str(), 0600), 0);
    TempDir::Write(dir.File("target"), "not a log\n");
    // The link's relative target resolves inside the same temporary folder, so the check at the
    // end can see whether anything went through the link.
    ASSERT_EQ(::symlink("target", dir.File("link.log").c_str()), 0);
    struct Case
    {
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        {"fifo.log", "это не обычный файл"},
        {"link.log", "это символическая ссылка"},
    };
    for (const Case& c : cases)
    {
        // Whichever call meets the bad file first, whether clear, check or write, the outcome
        // below is the same.
        for (const char* use : {"clear", "check", "write"})
        {
            SCOPED_TRACE(std::string(c.name) + " " + use);
            CLogFile log(dir.File(c.name));
            int notices = 0;
            log.SetProblemNotice([&] { ++notices; });
            if (use == std::string("clear"))
            {
                EXPECT_FALSE(log.Clear());
            }
            else if (use == std::string("check"))
            {
                EXPECT_FALSE(log.Check());
            }
            log.Write(BVT_LOG_ERROR, "c", "first");
            log.Write(BVT_LOG_ERROR, "c", "second");
            // Two failed writes wake the window only once.
            EXPECT_EQ(notices, 1);
            EXPECT_EQ(log.TakeProblem(), "Не удалось открыть лог файл " + dir.File(c.name) + ": " + c.reason +
                                             "\nПрограмма работает без лог файла.");
            // Taking the problem empties it, so a second take returns nothing.
            EXPECT_EQ(log.TakeProblem(), "");
            EXPECT_FALSE(log.Check());
            EXPECT_EQ(notices, 1);
            // Tried again when the user asks for it: the same problem is told again.
            log.Reset();
            EXPECT_FALSE(log.Check());
            EXPECT_EQ(notices, 2);
            EXPECT_NE(log.TakeProblem(), "");
        }
    }
    EXPECT_EQ(TempDir::Read(dir.File("target")), "not a log\n");
    EXPECT_TRUE(std::filesystem::is_fifo(dir.File("fifo.log")));
}

// Past its limit the log starts a new file and keeps the full one as the old
// one, replacing an older one: the most detailed level cannot fill the disk.
TEST(AppLog, AFullLogStartsANewFileAndKeepsOneOld)
{
    TempDir dir;
    const std::string path = dir.File("demo.log");
    CLogFile log(path);
    TempDir::Write(path + ".1", "oldest\n");
    TempDir::Write(path, "old\n");
    // One byte under the limit, so the next line still goes into this file and pushes it over.
    std::filesystem::resize_file(path, kLogFileKind.limit - 1);
    log.Write(BVT_LOG_INFO, "c", "still fits");
    EXPECT_GT(std::filesystem::file_size(path), kLogFileKind.limit);
    EXPECT_EQ(TempDir::Read(path + ".1"), "oldest\n");
    // This write finds the file over its limit, moves it to ".1" in place of "oldest", and starts
    // a new file.
    log.Write(BVT_LOG_INFO, "c", "new file");
    const std::string now = TempDir::Read(path);
    EXPECT_EQ(now.substr(now.size() - 15), "[I c] new file\n");
    EXPECT_LT(now.size(), 100u);
    EXPECT_EQ(std::filesystem::file_size(path + ".1"), kLogFileKind.limit + 36);
    // resize_file padded after the original text, so "old\n" still opens the kept file.
    EXPECT_EQ(TempDir::Read(path + ".1").substr(0, 4), "old\n");
    EXPECT_EQ(log.TakeProblem(), "");
}

TEST(AppLog, ConcurrentEntriesStayWholeLines)
{
    TempDir dir;
    const std::string path = dir.File("demo.log");
    constexpr int kPerThread = 400;
    CLogFile log(path);
    // Long messages, so interleaved writes would show.
    const std::string filler(300, 'x');
    auto logger = [&](int thread) {
        for (int i = 0; i < kPerThread; ++i)
        {
            const std::string message = std::to_string(thread) + "-" + std::to_string(i) + " " + filler;
            // Odd entries go through Write and even ones through LogFileCallback with the log as
            // its last argument, so both entry points write to one file at the same time.
            if (i % 2)
                log.Write(BVT_LOG_WARNING, ("T" + std::to_string(thread)).c_str(), message.c_str());
            else
                LogFileCallback(BVT_LOG_DEBUG, ("T" + std::to_string(thread)).c_str(), message.c_str(), &log);
        }
    };
    std::thread a(logger, 1);
    std::thread b(logger, 2);
    a.join();
    b.join();

    std::istringstream lines(TempDir::Read(path));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(lines, line))
    {
        // "dd-mm-yyyy hh:mm:ss [L Tn] n-i xxx..."
        int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, from = 0, thread = 0, index = 0, rest = 0;
        char letter = 0;
        // %n is not counted among the fields, so a whole line fills ten of them and rest is the
        // offset just after "n-i ".
        const int fields = std::sscanf(line.c_str(), "%2d-%2d-%4d %2d:%2d:%2d [%c T%d] %d-%d %n", &day, &month, &year,
                                       &hour, &minute, &second, &letter, &from, &thread, &index, &rest);
        ASSERT_EQ(fields, 10) << line.substr(0, 80);
        EXPECT_EQ(line.substr(0, 20).find_first_not_of("0123456789-: "), std::string::npos) << line.substr(0, 80);
        EXPECT_TRUE(letter == 'W' || letter == 'D') << line.substr(0, 80);
        // The thread in the context and the thread in the message must match, so the two halves of
        // a line came from one entry.
        EXPECT_EQ(from, thread);
        EXPECT_EQ(line.substr(static_cast<std::size_t>(rest)), filler) << line.substr(0, 80);
        // Each thread-index pair is seen once, and 800 in all means none was lost.
        EXPECT_TRUE(seen.insert(std::to_string(thread) + "-" + std::to_string(index)).second) << line.substr(0, 40);
    }
    EXPECT_EQ(seen.size(), 2u * kPerThread);
}

TEST(AppLog, UnopenableFileTurnsOnlyItsLogOff)
{
    TempDir dir;
    // The folder does not exist, so the problem carries the system's "No such file or directory"
    // text.
    CLogFile lost(dir.File("no/such/dir.log"));
    lost.Write(BVT_LOG_ERROR, "c", "lost");  // returns quietly
    EXPECT_EQ(lost.TakeProblem(), "Не удалось открыть лог файл " + dir.File("no/such/dir.log") +
                                      ": No such file or directory\nПрограмма работает без лог файла.");
    // A second log with its own path still writes, so the failure stays with the object that met
    // it.
    const std::string path = dir.File("demo.log");
    CLogFile log(path);
    log.Write(BVT_LOG_ERROR, "c", "kept");
    EXPECT_NE(TempDir::Read(path).find("[E c] kept\n"), std::string::npos);
}

// The program's own entries follow the user's log switch and level. They go
// beside the test executable, like the program's.
TEST(AppLog, ProgramEntriesFollowTheLogSwitchAndLevel)
{
    const std::string path = GetLogFilePath();
    // Starts without the file, so its existence after each entry shows whether that entry alone
    // was written.
    std::filesystem::remove(path);
    const CAppSetings saved = g_AppSet;
    struct Case
    {
        bool on;
        bvt_log_level set, entry;
        bool written;
    };
    // With the switch on and the level at warning, warning and error entries are written and info
    // is not. With the switch off nothing is written, and an entry of level BVT_LOG_NONE is not
    // written even at debug.
    const Case cases[] = {
        {true, BVT_LOG_WARNING, BVT_LOG_WARNING, true}, {true, BVT_LOG_WARNING, BVT_LOG_ERROR, true},
        {true, BVT_LOG_WARNING, BVT_LOG_INFO, false},   {false, BVT_LOG_DEBUG, BVT_LOG_ERROR, false},
        {true, BVT_LOG_DEBUG, BVT_LOG_NONE, false},
    };
    for (const Case& c : cases)
    {
        g_AppSet.m_DebugLog = c.on;
        g_AppSet.m_LogLevel = c.set;
        LogProgramEntry(c.entry, "Ctx", "damaged file");
        EXPECT_EQ(std::filesystem::exists(path), c.written) << c.on << c.set << c.entry;
        if (c.written)
        {
            EXPECT_NE(TempDir::Read(path).find(" Ctx] damaged file\n"), std::string::npos);
        }
        // Removed after each case so that the next case starts from no file.
        std::filesystem::remove(path);
    }
    g_AppSet = saved;
}

}  // namespace
