// scripts/run-demo.sh where no network namespace can be made (an `unshare`
// that refuses, as where unprivileged user namespaces are switched off): it
// starts nothing and tells how to use the program with real converters. The
// program it names must be there; where nothing is built yet it names the
// README's commands that build it instead, and those configure build/demo
// with the options the script itself builds it with, as every other
// configuring of build/demo in the README does, so that neither rebuilds
// what the other built. Either way what it says reads as sentences.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string Trimmed(const std::string& s)
{
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The text's lines trimmed, a line ending in a backslash joined with the next.
std::vector<std::string> Commands(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line, joined;
    while (std::getline(in, line))
    {
        line = Trimmed(line);
        if (!line.empty() && line.back() == '\\')
        {
            joined += line.substr(0, line.size() - 1);
            continue;
        }
        out.push_back(Trimmed(joined + line));
        joined.clear();
    }
    return out;
}

std::vector<std::string> StartingWith(const std::vector<std::string>& commands, const std::string& start)
{
    std::vector<std::string> out;
    for (const std::string& c : commands)
        if (c.rfind(start, 0) == 0)
            out.push_back(c);
    return out;
}

// Whether the text reads as sentences: a line of prose ending in a colon is
// followed by what it introduces (indented: a command, a program), and one
// ending in a full stop by a new sentence (a capital letter, or the script's
// name as the start of a message).
::testing::AssertionResult ReadsAsSentences(const std::string& text)
{
    std::istringstream in(text);
    std::string line, previous;
    while (std::getline(in, line))
    {
        const bool prose = !line.empty() && line[0] != ' ';
        const char end = previous.empty() ? '\0' : previous.back();
        if (end == ':' && prose)
            return ::testing::AssertionFailure() << "\"" << previous << "\" is followed by prose: \"" << line << "\"";
        if (end == '.' && prose && !std::isupper(static_cast<unsigned char>(line[0])) &&
            line.rfind("run-demo: ", 0) != 0)
            return ::testing::AssertionFailure() << "no new sentence after \"" << previous << "\": \"" << line << "\"";
        previous = prose ? line : std::string();
    }
    return ::testing::AssertionSuccess();
}

// The -D options of a cmake command.
std::set<std::string> Definitions(const std::string& command)
{
    std::set<std::string> out;
    std::istringstream in(command);
    std::string word;
    while (in >> word)
        if (word.rfind("-D", 0) == 0)
            out.insert(word);
    return out;
}

class RunDemoRefusal : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "run_demo_XXXXXX").string();
        ASSERT_TRUE(mkdtemp(pattern.data()));
        m_dir = pattern;
        fs::create_directory(m_dir / "bin");
        std::ofstream(m_dir / "bin" / "unshare") << "#!/bin/sh\n"
                                                    "echo 'unshare: unshare failed: Operation not permitted' >&2\n"
                                                    "exit 1\n";
        fs::permissions(m_dir / "bin" / "unshare", fs::perms::owner_all);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Runs the script with the refusing unshare first on the path and
    // BVT_DEMO_BUILD=tree; what it printed, and its exit status.
    std::string Run(const fs::path& tree, int& status)
    {
        const std::string command = "env PATH='" + (m_dir / "bin").string() +
                                    "':\"$PATH\" DISPLAY=:0 BVT_DEMO_BUILD='" + tree.string() +
                                    "' '" BVT_RUN_DEMO "' 2>&1";
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
            out.append(buf, n);
        const int raw = pclose(pipe);
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return out;
    }

    fs::path m_dir;
};

TEST_F(RunDemoRefusal, NamesTheProgramOfATreeThatHasIt)
{
    int status = 0;
    const std::string out = Run(BVT_BUILD_TREE, status);
    EXPECT_EQ(status, 1) << out;
    const std::string program = std::string(BVT_BUILD_TREE) + "/app/shell/tolva-demo";
    ASSERT_TRUE(fs::exists(program));
    const std::vector<std::string> lines = Commands(out);
    EXPECT_EQ(lines.back(), program) << out;
    EXPECT_EQ(out.find("not built"), std::string::npos) << out;
    EXPECT_TRUE(ReadsAsSentences(out));
}

TEST_F(RunDemoRefusal, WithoutTheProgramNamesTheReadmesCommandsThatBuildIt)
{
    int status = 0;
    const fs::path tree = m_dir / "empty";
    const std::string out = Run(tree, status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(out.find(tree.string()), std::string::npos) << "a program that is not there: " << out;
    EXPECT_TRUE(ReadsAsSentences(out));

    // Every command it gives is one of the README's, from the configuring
    // of build/demo to starting the program it builds.
    const std::vector<std::string> readme = Commands(ReadFile(BVT_README));
    const std::vector<std::string> said = Commands(out);
    const auto from = std::find(said.begin(), said.end(), "scripts/install-deps.sh app");
    ASSERT_NE(from, said.end()) << out;
    ASSERT_EQ(said.back(), "build/demo/app/shell/tolva-demo") << out;
    for (auto it = from; it != said.end(); ++it)
        EXPECT_NE(std::find(readme.begin(), readme.end(), *it), readme.end()) << "not in README.md: " << *it;

    // The options are the script's own, in every configuring of build/demo
    // the README shows.
    const std::vector<std::string> own =
        StartingWith(Commands(ReadFile(BVT_RUN_DEMO)), "cmake -S \"$root\" -B \"$build\"");
    ASSERT_EQ(own.size(), 1u);
    const std::set<std::string> options = Definitions(own[0]);
    EXPECT_TRUE(options.count("-DBVT_UNITY_BUILD=ON")) << own[0];
    const std::vector<std::string> told = StartingWith(said, "cmake -S . -B build/demo");
    ASSERT_EQ(told.size(), 1u) << out;
    EXPECT_EQ(Definitions(told[0]), options) << told[0];
    const std::vector<std::string> documented = StartingWith(readme, "cmake -S . -B build/demo");
    EXPECT_GE(documented.size(), 2u);
    for (const std::string& c : documented)
        EXPECT_EQ(Definitions(c), options) << c;
}

}  // namespace
