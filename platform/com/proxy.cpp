// Cross-apartment proxies: an object whose vtable is a row of generic thunks, so any interface
// can be called from another apartment without per-interface proxy code. Each call is replayed
// against the server's object inside the server's apartment, carrying the caller's token.
// Arguments are passed by address (one address space), so out-parameters land in the caller.
#include <atomic>

#include "com/internal.h"
#include "security/rpcctx.h"

namespace {

struct ThunkFrame {
    uint64_t gp[6];
    uint8_t xmm[8][16];
    uint64_t slot;
    uint64_t stackArgs;
};

}  // namespace

extern "C" {
extern void* const kav_com_thunk_table[];
uint64_t kav_com_invoke(void* fn, const ThunkFrame* frame);
uint64_t kav_com_proxy_dispatch(ThunkFrame* frame);
}

namespace kav::com {
namespace {

// Thunks cover this many vtable slots; larger interfaces are not remoted.
constexpr size_t kThunkSlots = 128;

struct CProxy;
HRESULT STDMETHODCALLTYPE ProxyQueryInterface(CProxy* self, REFIID riid, void** ppv);
ULONG STDMETHODCALLTYPE ProxyAddRef(CProxy* self);
ULONG STDMETHODCALLTYPE ProxyRelease(CProxy* self);

struct ProxyVtable {
    void* slots[kThunkSlots];
    ProxyVtable() {
        for (size_t i = 3; i < kThunkSlots; ++i) slots[i] = kav_com_thunk_table[i];
        slots[0] = reinterpret_cast<void*>(&ProxyQueryInterface);
        slots[1] = reinterpret_cast<void*>(&ProxyAddRef);
        slots[2] = reinterpret_cast<void*>(&ProxyRelease);
    }
};

// The vtable pointer must come first: callers see this as the interface.
struct CProxy {
    void* const* vtbl;
    std::atomic<long> refs{1};
    IUnknown* target = nullptr;
    IID iid{};
    std::shared_ptr<CApartment> apartment;
};

const ProxyVtable& Vtable() {
    static const ProxyVtable table;
    return table;
}

HRESULT STDMETHODCALLTYPE ProxyQueryInterface(CProxy* self, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == self->iid || riid == IID_IUnknown) {
        ProxyAddRef(self);
        *ppv = self;
        return S_OK;
    }
    void* out = nullptr;
    HRESULT result = E_NOINTERFACE;
    HRESULT hr = RunInApartment(self->apartment, security::CaptureEffectiveToken(),
                                [&] { result = self->target->QueryInterface(riid, &out); });
    if (FAILED(hr)) return hr;
    if (FAILED(result)) return result;
    *ppv = MakeProxy(static_cast<IUnknown*>(out), riid, self->apartment);
    return S_OK;
}

ULONG STDMETHODCALLTYPE ProxyAddRef(CProxy* self) {
    return static_cast<ULONG>(++self->refs);
}

ULONG STDMETHODCALLTYPE ProxyRelease(CProxy* self) {
    long left = --self->refs;
    if (left == 0) {
        IUnknown* target = self->target;
        // A server that is gone has dropped its objects already.
        RunInApartment(self->apartment, security::CaptureEffectiveToken(), [target] { target->Release(); });
        delete self;
    }
    return static_cast<ULONG>(left);
}

}  // namespace

IUnknown* MakeProxy(IUnknown* target, const IID& iid, std::shared_ptr<CApartment> apartment) {
    auto* proxy = new CProxy;
    proxy->vtbl = Vtable().slots;
    proxy->target = target;
    proxy->iid = iid;
    proxy->apartment = std::move(apartment);
    return reinterpret_cast<IUnknown*>(proxy);
}

}  // namespace kav::com

// Entered from the thunks with the caller's registers; returns the method's result register.
extern "C" uint64_t kav_com_proxy_dispatch(ThunkFrame* frame) {
    auto* proxy = reinterpret_cast<kav::com::CProxy*>(frame->gp[0]);
    void* const* targetVtbl = *reinterpret_cast<void* const* const*>(proxy->target);
    void* fn = targetVtbl[frame->slot];
    frame->gp[0] = reinterpret_cast<uint64_t>(proxy->target);
    uint64_t result = 0;
    HRESULT hr = kav::com::RunInApartment(proxy->apartment, kav::security::CaptureEffectiveToken(),
                                          [&] { result = kav_com_invoke(fn, frame); });
    if (FAILED(hr)) return static_cast<uint32_t>(hr);
    return result;
}
