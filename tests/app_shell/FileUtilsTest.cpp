#include "FileUtils.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// What reading gives for each kind of thing at the path. A FIFO with no
// writer would hold an open or a read that waits for one for ever.
TEST(FileUtils, ReadsOnlyRegularFiles)
{
    TempDir dir;
    TempDir::Write(dir.File("file"), std::string("a\0b\r\n", 5));
    TempDir::Write(dir.File("empty"), "");
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("file", dir.File("link").c_str()), 0);
    ASSERT_EQ(::symlink("fifo", dir.File("fifo-link").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.File("dir").c_str(), 0700), 0);

    struct Case
    {
        const char* name;
        FileReadResult result;
        std::string contents;  // on Ok
        const char* reason;    // in the error on Failed
    };
    const Case cases[] = {
        {"file", FileReadResult::Ok, std::string("a\0b\r\n", 5), ""},
        {"empty", FileReadResult::Ok, "", ""},
        {"none", FileReadResult::Missing, "", ""},
        {"fifo", FileReadResult::Failed, "", "not a regular file"},
        {"dir", FileReadResult::Failed, "", "not a regular file"},
        {"link", FileReadResult::Ok, std::string("a\0b\r\n", 5), ""},
        {"fifo-link", FileReadResult::Failed, "", "not a regular file"},
    };
    for (const Case& c : cases)
    {
        std::string contents = "before";
        std::string error;
        EXPECT_EQ(ReadFileContents(dir.File(c.name), contents, &error), c.result) << c.name;
        EXPECT_EQ(contents, c.result == FileReadResult::Ok ? c.contents : "before") << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        if (c.result == FileReadResult::Failed)
        {
            EXPECT_NE(error.find(dir.File(c.name)), std::string::npos) << c.name << ": " << error;
        }
    }
}

}  // namespace
