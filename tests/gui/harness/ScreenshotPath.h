// Where a GUI test's screenshot goes: <dir>/<Suite.Test>/<state>.png, dir
// being $BVT_SCREENSHOT_DIR (the build tree's screenshots/) or ./screenshots.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace guitest {

// Makes the folder; the state's characters that a file name cannot hold
// become '_'.
inline std::string ScreenshotPath(std::string state)
{
    const char* dir = std::getenv("BVT_SCREENSHOT_DIR");
    std::filesystem::path base = dir && *dir ? dir : "screenshots";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        base /= std::string(info->test_suite_name()) + "." + info->name();
    std::filesystem::create_directories(base);
    for (char& c : state)
        if (c == '/' || c == '\\' || c == ' ' || c == ':')
            c = '_';
    return (base / (state + ".png")).string();
}

}  // namespace guitest
