#pragma once

#include <exception>

#include "bvtolva.h"

// The library's own failure: carries the status the interface hands back.
// Thrown anywhere inside the library and turned into that status at the
// interface method that catches it.
class CBVTException : public std::exception
{
public:
    explicit CBVTException(bvt_status status) noexcept : m_status(status) {}
    ~CBVTException() override = default;

    const char* what() const noexcept override { return "CBVTException"; }
    bvt_status GetStatus() const noexcept { return m_status; }

    bvt_status m_status;
};

[[noreturn]] void ThrowBVTException(bvt_status status);

// The status an exception carries: out of memory 8, CBVTException its
// status, anything else 1.
bvt_status StatusOfException(const std::exception& e) noexcept;

// A request nobody answered: silence (20) or no controller (23). During a
// scan or a poll that is the answer, not a fault of the link.
inline bool IsNoAnswer(bvt_status status)
{
    return status == BVT_E_REQUEST_TIMEOUT || status == BVT_E_NO_CONTROLLER;
}

// Maps whatever an interface method caught to its status: out of memory 8,
// CBVTException its status, anything else 1. Call only inside a catch block.
bvt_status StatusFromCurrentException() noexcept;

// Runs fn, which returns a status; an exception it throws becomes its status
// as StatusFromCurrentException maps it.
template <class Fn>
bvt_status Guarded(Fn&& fn) noexcept
{
    try
    {
        return fn();
    }
    catch (...)
    {
        return StatusFromCurrentException();
    }
}
