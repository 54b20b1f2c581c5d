// The program's C++ binding of the flat library interface (namespace bvt).
//
// Every window calls the library through these owners and BVTCheck: a handle
// owner closes its handle when it goes, and every failing status becomes a
// CBVTException whose what() is the library's own status text. All of it is
// used on the GTK main loop thread only, so nothing here locks.
#pragma once

#include "bvtolva.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace bvt {

// A failing library status. what() is the library's static text for it.
class CBVTException : public std::exception
{
public:
    explicit CBVTException(bvt_status status) noexcept : m_Status(status) {}
    const char* what() const noexcept override;
    bvt_status GetStatus() const noexcept { return m_Status; }

private:
    bvt_status m_Status;
};

// Returns for 0; throws CBVTException(status) for anything else.
void BVTCheck(bvt_status status);
// The same for the status an ended asynchronous command ended with.
void BVTCheckEnded(bvt_handle command);

// Starts the library (bvt_init) and stops it (bvt_cleanup) when it goes, but
// only if the start succeeded. Every handle owner must be gone before it.
class CBVT
{
public:
    explicit CBVT(bool init = false);
    ~CBVT();
    CBVT(const CBVT&) = delete;
    CBVT& operator=(const CBVT&) = delete;

    // Calls bvt_init once; again when started it does nothing. Throws on failure
    // and stays not started.
    void Init();
    bool IsStarted() const noexcept { return m_Started; }

private:
    bool m_Started = false;
};

// Owner of one raw library handle (null when empty). Move-only: exactly one
// owner holds a given handle, and a moved-from owner is empty.
class CBVTHandle
{
public:
    CBVTHandle() noexcept = default;
    // Takes ownership of a handle a get, begin or clone call returned.
    explicit CBVTHandle(void* handle) noexcept : m_Handle(handle) {}
    CBVTHandle(CBVTHandle&& other) noexcept : m_Handle(other.m_Handle) { other.m_Handle = nullptr; }
    // Closes what it held (the status is ignored), then takes the other's handle.
    CBVTHandle& operator=(CBVTHandle&& other) noexcept;
    CBVTHandle(const CBVTHandle&) = delete;
    CBVTHandle& operator=(const CBVTHandle&) = delete;
    // Closes a held handle; the status is ignored.
    virtual ~CBVTHandle();

    // The raw handle for the bvt_ calls (null when empty).
    operator void*() const noexcept { return m_Handle; }
    explicit operator bool() const noexcept { return m_Handle != nullptr; }
    // The raw handle; windows compare it with a finished command's handle.
    void* Get() const noexcept { return m_Handle; }

    // Closes a held handle through BVTCheck and empties the owner; on failure it
    // throws and keeps the handle. Nothing happens when empty.
    void Close();
    // Closes a held handle through BVTCheck (on failure throws, nothing changes),
    // then takes `handle`. Attaching the handle already held changes nothing.
    void Attach(void* handle);
    // Gives up the handle without closing it.
    void* Detach() noexcept;
    void Swap(CBVTHandle& other) noexcept;

protected:
    // The checked move assignment of the typed owners: takes the other's
    // handle, closes the held one through BVTCheck and keeps the taken one. When
    // that close fails the other gets its handle back and this one keeps its
    // own, so nothing leaks, and the failure is thrown.
    void MoveAssignChecked(CBVTHandle& other);

private:
    void* m_Handle = nullptr;
};

// Common shape of the typed owners; T is the owner class itself. Its move
// assignment is the checked one and throws when closing the old handle fails.
template <class T>
class CTypedHandle : public CBVTHandle
{
public:
    CTypedHandle() noexcept = default;
    explicit CTypedHandle(void* handle) noexcept : CBVTHandle(handle) {}
    CTypedHandle(CTypedHandle&&) noexcept = default;
    CTypedHandle& operator=(CTypedHandle&& other)
    {
        MoveAssignChecked(other);
        return *this;
    }
    void Swap(T& other) noexcept { CBVTHandle::Swap(other); }
};

// A search handle (bvt_get_search).
class CConverterSearch : public CTypedHandle<CConverterSearch>
{
public:
    using CTypedHandle::CTypedHandle;
    using Message = bvt_search_msg;

    // The library-wide listening ports, replacing the contents of `ports`.
    void GetListenPorts(std::vector<std::uint16_t>& ports) const;
    // The next notice pending on the search's message queue (see
    // CController::GetMessage).
    bool GetMessage(bvt_search_msg& msg, const void*& data) const;
};

// A converter handle (bvt_get_converter).
class CConverter : public CTypedHandle<CConverter>
{
public:
    using CTypedHandle::CTypedHandle;
    using Message = bvt_converter_msg;

    // The next notice pending on the converter's message queue (see
    // CController::GetMessage).
    bool GetMessage(bvt_converter_msg& msg, const void*& data) const;
};

// A controller handle (bvt_converter_get_controller, bvt_clone_handle).
class CController : public CTypedHandle<CController>
{
public:
    using CTypedHandle::CTypedHandle;
    using Message = bvt_controller_msg;

    // The next notice pending on the handle's message queue: false when none
    // is (or the owner is empty). A window's dispatcher slot drains the queue
    // with DrainMessages.
    bool GetMessage(bvt_controller_msg& msg, const void*& data) const;
    // The controller's information lines (blocking).
    std::string ReadLines() const;
    // The lines a finished bvt_controller_begin_read_lines command holds.
    static void End_ReadLines(void* command, std::string& text);
    // The configuration image (blocking), replacing the contents of `image`;
    // on failure `image` is left as it was.
    void ReadConfiguration(std::vector<std::uint8_t>& image) const;
    // The image a finished bvt_controller_begin_read_configuration command holds.
    static void End_ReadConfiguration(void* command, std::vector<std::uint8_t>& image);
};

// The handle of a running asynchronous command (a begin_ call). Closing it does
// not cancel the command.
class CAsyncCommand : public CTypedHandle<CAsyncCommand>
{
public:
    using CTypedHandle::CTypedHandle;
};

// Takes every notice pending on the queue of `handle` (a search, converter
// or controller owner) and hands each to fn(msg, data), on the caller's
// thread. A failing read is thrown; the notices left are taken next time.
template <class H, class F>
void DrainMessages(const H& handle, F&& fn)
{
    typename H::Message msg{};
    const void* data = nullptr;
    while (handle.GetMessage(msg, data))
        fn(msg, data);
}

// A key number with the layout of bvt_key_number: bytes 0-5 the number, byte 0
// lowest. Every constructor but the copy of a bvt_key_number leaves bytes 6
// and 7 zero.
struct CKeyNumber : bvt_key_number
{
    CKeyNumber() noexcept { Clear(); }
    CKeyNumber(const bvt_key_number& number) noexcept : bvt_key_number(number) {}
    // Byte 2 the series, bytes 0-1 the number (little-endian), bytes 3-5 the low
    // 24 bits of `code` (byte 3 lowest).
    CKeyNumber(std::uint8_t series, std::uint16_t number, std::uint32_t code) noexcept;
    // The first min(length, 6) bytes of `data`, the rest 0.
    CKeyNumber(const std::uint8_t* data, std::size_t length) noexcept { Assign(data, length); }

    void Assign(const std::uint8_t* data, std::size_t length) noexcept;
    void Clear() noexcept;

    friend bool operator==(const CKeyNumber& a, const CKeyNumber& b) noexcept;
};

}  // namespace bvt
