// Files for the emulator's tests: a temporary directory removed afterwards,
// and a whole file read back as bytes.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace emu::test {

class TempDir
{
public:
    TempDir()
    {
        char path[] = "/tmp/emu-test-XXXXXX";
        if (::mkdtemp(path))
            m_path = path;
    }
    ~TempDir()
    {
        if (m_path.empty())
            return;
        std::string cleanup = "rm -rf '" + m_path + "'";
        [[maybe_unused]] int rc = std::system(cleanup.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace emu::test
