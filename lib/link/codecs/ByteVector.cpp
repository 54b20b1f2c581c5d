/*
 * Bodies of the byte-buffer helpers: pattern and byte search, prefix removal, and copying a range
 * out as a std::string; a start at or past the end yields npos or an empty result before any
 * iterator is formed.
 */
#include "link/codecs/ByteVector.h"

#include <algorithm>
#include <cstring>

size_t Pos(const std::vector<uint8_t>& buf, const char* text, size_t start)
{
    // An empty or null pattern counts as not found rather than as a match at `start`.
    if (text == nullptr || *text == '\0' || start >= buf.size())
        return std::string::npos;
    const auto* pattern = reinterpret_cast<const uint8_t*>(text);
    const size_t length = std::strlen(text);
    const auto it = std::search(buf.begin() + static_cast<std::ptrdiff_t>(start), buf.end(), pattern, pattern + length);
    return it == buf.end() ? std::string::npos : static_cast<size_t>(it - buf.begin());
}

size_t Pos(const std::vector<uint8_t>& buf, uint8_t byte, size_t start)
{
    if (start >= buf.size())
        return std::string::npos;
    const auto it = std::find(buf.begin() + static_cast<std::ptrdiff_t>(start), buf.end(), byte);
    return it == buf.end() ? std::string::npos : static_cast<size_t>(it - buf.begin());
}

void RemoveLeft(std::vector<uint8_t>& buf, size_t count)
{
    // A count of size or more clears the buffer, so erase is never given an iterator past end().
    if (count >= buf.size())
        buf.clear();
    else
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(count));
}

std::string GetAsString(const std::vector<uint8_t>& buf, size_t start, size_t count)
{
    if (start >= buf.size())
        return {};
    // The count is clipped to what remains: size 10, start 7 and count 5 give 3 bytes.
    count = std::min(count, buf.size() - start);
    return std::string(reinterpret_cast<const char*>(buf.data()) + start, count);
}

void GetAsString(const std::vector<uint8_t>& buf, std::string* text)
{
    text->assign(reinterpret_cast<const char*>(buf.data()), buf.size());
}
