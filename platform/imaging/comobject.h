// Reference counting and interface lookup shared by the imaging area's COM objects: each object
// implements one interface chain (IWICStream -> IStream -> ISequentialStream -> IUnknown, ...).
#pragma once

#include <atomic>
#include <initializer_list>

#include "com/com.h"

namespace kav::imaging {

template <class I>
class CUnknownImpl : public I {
public:
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    STDMETHOD_(ULONG, Release)() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~CUnknownImpl() = default;
    // Answers IUnknown and each id of the chain with the one interface pointer.
    HRESULT Query(REFIID riid, void** ppv, std::initializer_list<const IID*> chain) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        bool found = riid == IID_IUnknown;
        for (const IID* id : chain) found = found || riid == *id;
        if (!found) return E_NOINTERFACE;
        *ppv = static_cast<I*>(this);
        AddRef();
        return S_OK;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

// An owned reference: released when the holder goes.
template <class T>
class CRef {
public:
    CRef() = default;
    explicit CRef(T* p) : m_p(p) {}  // takes the reference
    CRef(const CRef&) = delete;
    CRef& operator=(const CRef&) = delete;
    ~CRef() { Reset(); }
    void Reset(T* p = nullptr) {
        if (m_p) m_p->Release();
        m_p = p;
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    T** Out() {
        Reset();
        return &m_p;
    }
    T* Detach() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    T* m_p = nullptr;
};

// Hands a new object out for riid; the creator's reference is dropped either way.
template <class T>
HRESULT HandOut(T* object, REFIID riid, void** ppv) {
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

}  // namespace kav::imaging
