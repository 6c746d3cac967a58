// CPtr: the intrusive reference-counted pointer of every shared record.
// The referenced type carries its own 32-bit count (m_nRefCount, 0 when constructed);
// the release that brings it to 0 destroys the object.
#pragma once

#include "kavplatform.h"

// Base for records held through CPtr; keeps the count as the first member.
struct CRefCounted {
    volatile LONG m_nRefCount = 0;
};

template <class T>
class CPtr {
public:
    CPtr() noexcept = default;
    CPtr(T* p) noexcept : m_p(p) { AddRef(m_p); }
    CPtr(const CPtr& other) noexcept : m_p(other.m_p) { AddRef(m_p); }
    CPtr(CPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    ~CPtr() { Release(m_p); }

    // The new reference is taken before the old one goes, so self-assignment is safe.
    CPtr& operator=(T* p) noexcept {
        AddRef(p);
        T* old = m_p;
        m_p = p;
        Release(old);
        return *this;
    }
    CPtr& operator=(const CPtr& other) noexcept { return *this = other.m_p; }
    CPtr& operator=(CPtr&& other) noexcept {
        if (this != &other) {
            T* old = m_p;
            m_p = other.m_p;
            other.m_p = nullptr;
            Release(old);
        }
        return *this;
    }

    void Reset() noexcept { *this = static_cast<T*>(nullptr); }
    T* Get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    operator T*() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    friend bool operator==(const CPtr& a, const CPtr& b) noexcept { return a.m_p == b.m_p; }

private:
    static void AddRef(T* p) noexcept {
        if (p) InterlockedIncrement(&p->m_nRefCount);
    }
    static void Release(T* p) noexcept {
        if (p && InterlockedDecrement(&p->m_nRefCount) == 0) delete p;
    }

    T* m_p = nullptr;
};
