#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

// Base of every object handed out as a handle or shared between threads.
// Count 0 after construction; MakeRefPtr makes it 1. The thread that drops
// the last reference runs the destructor.
class CRefCounted
{
public:
    CRefCounted() noexcept = default;
    CRefCounted(const CRefCounted&) = delete;
    CRefCounted& operator=(const CRefCounted&) = delete;
    virtual ~CRefCounted() = default;

    uint64_t AddRef() noexcept { return m_nRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint64_t Release() noexcept
    {
        const uint64_t n = m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0)
            delete this;
        return n;
    }

private:
    std::atomic<uint64_t> m_nRefCount{0};
};

// Owning intrusive pointer: holds null or one counted reference to a T.
template <class T>
class CRefPtr
{
public:
    CRefPtr() noexcept = default;
    CRefPtr(T* p) noexcept : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    CRefPtr(const CRefPtr& other) noexcept : CRefPtr(other.m_p) {}
    template <class U>
    CRefPtr(const CRefPtr<U>& other) noexcept : CRefPtr(other.get())
    {}
    CRefPtr(CRefPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    template <class U>
    CRefPtr(CRefPtr<U>&& other) noexcept : m_p(other.Detach())
    {}
    ~CRefPtr()
    {
        if (m_p)
            m_p->Release();
    }

    CRefPtr& operator=(T* p) noexcept
    {
        if (p != m_p)
        {
            if (p)
                p->AddRef();
            T* old = m_p;
            m_p = p;
            if (old)
                old->Release();
        }
        return *this;
    }
    CRefPtr& operator=(const CRefPtr& other) noexcept { return *this = other.m_p; }
    CRefPtr& operator=(CRefPtr&& other) noexcept
    {
        if (other.m_p != m_p)
        {
            T* old = m_p;
            m_p = other.m_p;
            other.m_p = nullptr;
            if (old)
                old->Release();
        }
        return *this;
    }

    void Swap(CRefPtr& other) noexcept { std::swap(m_p, other.m_p); }
    // Gives up the reference without releasing it (e.g. to hand out a handle).
    T* Detach() noexcept
    {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    // Takes over a reference the caller already owns.
    void Attach(T* p) noexcept
    {
        T* old = m_p;
        m_p = p;
        if (old)
            old->Release();
    }
    void Release() noexcept
    {
        T* old = m_p;
        m_p = nullptr;
        if (old)
            old->Release();
    }

    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    operator T*() const noexcept { return m_p; }

private:
    T* m_p = nullptr;
};

template <class T, class... Args>
CRefPtr<T> MakeRefPtr(Args&&... args)
{
    return CRefPtr<T>(new T(std::forward<Args>(args)...));
}
