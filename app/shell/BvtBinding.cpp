/*
 * Implements the library binding: turning statuses into exceptions, starting and stopping the
 * library, owning handles, polling message queues and copying library results. A variable-length
 * result is fetched by passing BVT_ALLOCATE_SIZE and the address of a pointer in place of a
 * buffer. The returned block goes into a LibraryBuffer before the status is checked, so it is
 * freed even when BVTCheck throws. Its contents are copied into a local container that replaces
 * the caller's only at the end. The End_ calls copy data the finished command holds and free
 * nothing.
 */
#include "BvtBinding.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace bvt {

namespace {

// The size that makes the library allocate a variable-length result itself.

// Frees a buffer the library allocated, whatever happens while it is copied
// (a null block is never passed on).
struct LibraryFree
{
    void operator()(void* block) const noexcept { bvt_free_memory(block); }
};
template <class T>
using LibraryBuffer = std::unique_ptr<T, LibraryFree>;

}  // namespace

const char* CBVTException::what() const noexcept
{
    // Returns the library's text for the stored status, so the exception holds only the status
    // code.
    return bvt_get_error_text(m_Status);
}

void BVTCheck(bvt_status status)
{
    if (status != BVT_OK)
        throw CBVTException(status);
}

void BVTCheckEnded(bvt_handle command)
{
    bvt_status status = BVT_OK;
    // The first check fails when the status cannot be read at all. The second fails when the
    // command itself ended with an error.
    BVTCheck(bvt_command_get_status(command, &status));
    BVTCheck(status);
}

CBVT::CBVT(bool init)
{
    if (init)
        Init();
}

CBVT::~CBVT()
{
    // Cleanup runs only after a successful Init, because m_Started is set only after bvt_init
    // succeeds.
    if (m_Started)
        bvt_cleanup();
}

void CBVT::Init()
{
    if (m_Started)
        return;
    BVTCheck(bvt_init(BVT_VERSION));
    m_Started = true;
}

CBVTHandle& CBVTHandle::operator=(CBVTHandle&& other) noexcept
{
    if (this != &other)
    {
        // The close status is dropped because this operator is noexcept. The self-move guard above
        // keeps a handle from closing itself.
        if (m_Handle)
            bvt_close_handle(m_Handle);
        m_Handle = std::exchange(other.m_Handle, nullptr);
    }
    return *this;
}

CBVTHandle::~CBVTHandle()
{
    if (m_Handle)
        bvt_close_handle(m_Handle);
}

void CBVTHandle::Close()
{
    if (!m_Handle)
        return;
    // The handle is nulled only after the close succeeds, so a thrown failure leaves it owned.
    BVTCheck(bvt_close_handle(m_Handle));
    m_Handle = nullptr;
}

void CBVTHandle::Attach(void* handle)
{
    // Without this guard, the handle about to be kept would be closed first.
    if (handle == m_Handle)
        return;
    if (m_Handle)
        BVTCheck(bvt_close_handle(m_Handle));
    m_Handle = handle;
}

void* CBVTHandle::Detach() noexcept
{
    return std::exchange(m_Handle, nullptr);
}

void CBVTHandle::Swap(CBVTHandle& other) noexcept
{
    std::swap(m_Handle, other.m_Handle);
}

void CBVTHandle::MoveAssignChecked(CBVTHandle& other)
{
    if (this == &other)
        return;
    // The handle is taken first so that it can be handed back if the close below throws.
    void* taken = std::exchange(other.m_Handle, nullptr);
    if (m_Handle)
    {
        const bvt_status status = bvt_close_handle(m_Handle);
        if (status != BVT_OK)
        {
            other.m_Handle = taken;
            throw CBVTException(status);
        }
    }
    m_Handle = taken;
}

void CConverterSearch::GetListenPorts(std::vector<std::uint16_t>& ports) const
{
    std::uint16_t* raw = nullptr;
    std::size_t count = BVT_ALLOCATE_SIZE;
    const bvt_status status = bvt_search_get_listen_ports(Get(), reinterpret_cast<std::uint16_t*>(&raw), &count);
    const LibraryBuffer<std::uint16_t> buffer(raw);
    BVTCheck(status);
    // `count` counts 16-bit ports, so three ports copy six bytes. Swapping afterwards replaces
    // `ports` only on success.
    std::vector<std::uint16_t> copy(count);
    if (count)
        std::memcpy(copy.data(), buffer.get(), count * sizeof(std::uint16_t));
    ports.swap(copy);
}

std::string CController::ReadLines() const
{
    char* raw = nullptr;
    std::size_t size = BVT_ALLOCATE_SIZE;
    const bvt_status status = bvt_controller_read_lines(Get(), reinterpret_cast<char*>(&raw), &size);
    const LibraryBuffer<char> buffer(raw);
    BVTCheck(status);
    // The size counts the terminating NUL.
    std::string text(size > 1 ? size - 1 : 0, '\0');
    if (!text.empty())
        std::memcpy(text.data(), buffer.get(), text.size());
    return text;
}

namespace {

template <class M, class Get>
bool NextMessage(void* handle, Get get, M& msg, const void*& data)
{
    // An empty owner reports no message without calling the library.
    if (!handle)
        return false;
    bvt_bool found = 0;
    BVTCheck(get(handle, &msg, &data, &found));
    return found != 0;
}

}  // namespace

bool CConverterSearch::GetMessage(bvt_search_msg& msg, const void*& data) const
{
    return NextMessage(Get(), bvt_search_get_message, msg, data);
}

bool CConverter::GetMessage(bvt_converter_msg& msg, const void*& data) const
{
    return NextMessage(Get(), bvt_converter_get_message, msg, data);
}

bool CController::GetMessage(bvt_controller_msg& msg, const void*& data) const
{
    return NextMessage(Get(), bvt_controller_get_message, msg, data);
}

void CController::End_ReadLines(void* command, std::string& text)
{
    const char* lines = nullptr;
    BVTCheck(bvt_controller_end_read_lines(command, &lines));
    // A null result gives an empty string.
    text.assign(lines ? lines : "");
}

void CController::ReadConfiguration(std::vector<std::uint8_t>& image) const
{
    std::uint8_t* raw = nullptr;
    std::size_t size = BVT_ALLOCATE_SIZE;
    const bvt_status status = bvt_controller_read_configuration(Get(), reinterpret_cast<std::uint8_t*>(&raw), &size);
    const LibraryBuffer<std::uint8_t> buffer(raw);
    BVTCheck(status);
    std::vector<std::uint8_t> copy(size);
    if (size)
        std::memcpy(copy.data(), buffer.get(), size);
    image.swap(copy);
}

void CController::End_ReadConfiguration(void* command, std::vector<std::uint8_t>& image)
{
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    BVTCheck(bvt_controller_end_read_configuration(command, &data, &size));
    if (!data)
        size = 0;
    image.assign(data, data + size);
}

CKeyNumber::CKeyNumber(std::uint8_t series, std::uint16_t number, std::uint32_t code) noexcept
{
    Clear();
    // For series 0x12, number 0x3456 and code 0x0789AB the bytes are 56 34 12 AB 89 07 00 00. The
    // top byte of `code` is dropped.
    bytes[0] = static_cast<std::uint8_t>(number);
    bytes[1] = static_cast<std::uint8_t>(number >> 8);
    bytes[2] = series;
    bytes[3] = static_cast<std::uint8_t>(code);
    bytes[4] = static_cast<std::uint8_t>(code >> 8);
    bytes[5] = static_cast<std::uint8_t>(code >> 16);
}

void CKeyNumber::Assign(const std::uint8_t* data, std::size_t length) noexcept
{
    Clear();
    // Null data leaves all bytes zero. Input longer than 6 bytes is cut to 6, so bytes 6 and 7
    // stay zero.
    if (data)
        std::memcpy(bytes, data, std::min<std::size_t>(length, 6));
}

void CKeyNumber::Clear() noexcept
{
    std::memset(bytes, 0, sizeof bytes);
}

bool operator==(const CKeyNumber& a, const CKeyNumber& b) noexcept
{
    // All of the bytes are compared, including 6 and 7. A copied bvt_key_number with nonzero high
    // bytes differs from one built from the same first six bytes.
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

}  // namespace bvt
