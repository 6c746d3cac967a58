// The references the imaging area's COM objects hand each other: an owned reference and the
// hand-out of a new object. Their counts and interface lookup are com::CUnknownImpl's.
#pragma once

#include "com/com.h"
#include "com/unknownimpl.h"

namespace kav::imaging {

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
