// IUnknown for every COM object the platform makes. Each area used to write its own counts and
// interface lookup, and each copy could drift (a count not atomic, an id answered by the wrong
// base, QueryInterface forgetting to clear its out-pointer); one tested base keeps them the same.
// An object names, per base, the interface ids it answers with that base:
//
//   class CStream final : public com::CUnknownImpl<com::Exposes<IWICStream, IID_ISequentialStream,
//                                                                IID_IStream, IID_IWICStream>> { ... };
//
// IUnknown answers with the first base. Counts are atomic: objects are shared across threads.
#pragma once

#include <atomic>

#include "com/com.h"

namespace kav::com {

// One base of an object and the interface ids the object answers with it.
template <class Interface, const IID&... kIds>
struct Exposes {
    using Base = Interface;
    static bool Answers(REFIID riid) { return ((riid == kIds) || ...); }
};

template <class First, class... Rest>
class CUnknownImpl : public First::Base, public Rest::Base... {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = riid == IID_IUnknown ? static_cast<typename First::Base*>(this) : Find(riid);
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    // Answers the count left, as callers and tests read it.
    STDMETHOD_(ULONG, Release)() override {
        const ULONG left = --m_refs;
        if (left == 0) LastReleased();
        return left;
    }

protected:
    virtual ~CUnknownImpl() = default;
    // Objects live on the heap and go with their last reference; an object that lives in a frame
    // (the call context of one call) overrides this to stay.
    virtual void LastReleased() { delete this; }
    // For an object that refuses an interface it lists, by its state, before asking the list.
    static HRESULT NoInterface(void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

private:
    template <class Row>
    void* AnswerOf(REFIID riid) {
        return Row::Answers(riid) ? static_cast<typename Row::Base*>(this) : nullptr;
    }
    void* Find(REFIID riid) {
        void* found = AnswerOf<First>(riid);
        ((found = found ? found : AnswerOf<Rest>(riid)), ...);
        return found;
    }

    std::atomic<ULONG> m_refs{1};
};

}  // namespace kav::com
