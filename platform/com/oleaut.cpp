// Automation types: length-prefixed BSTRs, VARIANT clearing and copying, SAFEARRAYs with bounds
// and lock counts, GUID strings and the well-known interface ids.
#include <cstdlib>
#include <cstring>
#include <random>

#include "com/internal.h"
#include "core/core.h"

extern "C" const IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const IID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const IID IID_IServerSecurity = {
    0x0000013E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const IID IID_ISequentialStream = {
    0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
extern "C" const IID IID_IStream = {
    0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// ---- BSTR: a 4-byte byte count precedes the characters; a terminator follows them. ---------------

namespace {
// Longest BSTR accepted, in bytes: keeps the 32-bit prefix and size arithmetic from overflowing.
constexpr UINT kMaxBstrBytes = 0x7FFFFFF0u;

BSTR AllocBytes(const void* data, UINT bytes) {
    if (bytes > kMaxBstrBytes) return nullptr;
    auto* block = static_cast<BYTE*>(std::malloc(sizeof(DWORD) + bytes + sizeof(WCHAR) + 1));
    if (!block) return nullptr;
    DWORD len = bytes;
    std::memcpy(block, &len, sizeof(len));
    BYTE* text = block + sizeof(DWORD);
    if (data)
        std::memcpy(text, data, bytes);
    else
        std::memset(text, 0, bytes);
    std::memset(text + bytes, 0, sizeof(WCHAR) + 1);
    return reinterpret_cast<BSTR>(text);
}
}  // namespace

BSTR WINAPI SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    size_t n = 0;
    while (psz[n]) ++n;
    return SysAllocStringLen(psz, static_cast<UINT>(n));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* str, UINT len) {
    if (len > kMaxBstrBytes / sizeof(WCHAR)) return nullptr;
    return AllocBytes(str, len * sizeof(WCHAR));
}

BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len) {
    return AllocBytes(psz, len);
}

INT WINAPI SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr) return FALSE;
    BSTR fresh = SysAllocString(psz);
    if (psz && !fresh) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void WINAPI SysFreeString(BSTR bstr) {
    if (bstr) std::free(reinterpret_cast<BYTE*>(bstr) - sizeof(DWORD));
}

UINT WINAPI SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    DWORD len;
    std::memcpy(&len, reinterpret_cast<BYTE*>(bstr) - sizeof(DWORD), sizeof(len));
    return len;
}

UINT WINAPI SysStringLen(BSTR bstr) {
    return SysStringByteLen(bstr) / sizeof(WCHAR);
}

// ---- VARIANT ----------------------------------------------------------------------------------------

void WINAPI VariantInit(VARIANTARG* v) {
    if (!v) return;
    std::memset(v, 0, sizeof(*v));
    v->vt = VT_EMPTY;
}

HRESULT WINAPI VariantClear(VARIANTARG* v) {
    if (!v) return E_INVALIDARG;
    if (v->vt & VT_BYREF) {
        v->vt = VT_EMPTY;
        return S_OK;
    }
    HRESULT hr = S_OK;
    if (v->vt & VT_ARRAY) {
        hr = SafeArrayDestroy(v->parray);
    } else {
        switch (v->vt) {
            case VT_BSTR:
                SysFreeString(v->bstrVal);
                break;
            case VT_UNKNOWN:
            case VT_DISPATCH:
                if (v->punkVal) v->punkVal->Release();
                break;
            default:
                break;
        }
    }
    if (FAILED(hr)) return hr;
    std::memset(v, 0, sizeof(*v));
    v->vt = VT_EMPTY;
    return S_OK;
}

HRESULT WINAPI VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
    if (!dest || !src) return E_INVALIDARG;
    if (dest == src) return S_OK;
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) return hr;
    VARIANT copy = *src;
    if (!(src->vt & VT_BYREF)) {
        if (src->vt & VT_ARRAY) {
            return E_NOTIMPL;  // arrays in variants are not copied by this platform
        } else if (src->vt == VT_BSTR && src->bstrVal) {
            copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
            if (!copy.bstrVal) return E_OUTOFMEMORY;
        } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
            src->punkVal->AddRef();
        }
    }
    *dest = copy;
    return S_OK;
}

// ---- SAFEARRAY ------------------------------------------------------------------------------------

namespace {
// A SAFEARRAY holds at most this many elements: size arithmetic stays in range.
constexpr ULONGLONG kMaxSafeArrayElements = 1ull << 28;

ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_R4:
        case VT_INT:
        case VT_UINT:
        case VT_ERROR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
            return 8;
        case VT_BSTR:
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return sizeof(void*);
        case VT_VARIANT:
            return sizeof(VARIANT);
        default:
            return 0;
    }
}

USHORT FeaturesFor(VARTYPE vt) {
    switch (vt) {
        case VT_BSTR:
            return FADF_BSTR;
        case VT_UNKNOWN:
            return FADF_UNKNOWN;
        case VT_DISPATCH:
            return FADF_DISPATCH;
        case VT_VARIANT:
            return FADF_VARIANT;
        default:
            return 0;
    }
}

// The vartype is kept in the 4 bytes before the descriptor, as FADF_HAVEVARTYPE promises.
struct SafeArrayBlock {
    DWORD vt;
    DWORD pad;
};

ULONGLONG ElementCount(const SAFEARRAY* psa) {
    ULONGLONG n = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) n *= psa->rgsabound[i].cElements;
    return n;
}

void ReleaseElements(SAFEARRAY* psa) {
    ULONGLONG n = ElementCount(psa);
    if (psa->fFeatures & FADF_BSTR) {
        auto* items = static_cast<BSTR*>(psa->pvData);
        for (ULONGLONG i = 0; i < n; ++i) SysFreeString(items[i]);
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        auto* items = static_cast<IUnknown**>(psa->pvData);
        for (ULONGLONG i = 0; i < n; ++i)
            if (items[i]) items[i]->Release();
    } else if (psa->fFeatures & FADF_VARIANT) {
        auto* items = static_cast<VARIANT*>(psa->pvData);
        for (ULONGLONG i = 0; i < n; ++i) VariantClear(&items[i]);
    }
}

// Offset of the element at rgIndices (leftmost index first, as callers pass them).
HRESULT ElementOffset(SAFEARRAY* psa, const LONG* indices, ULONGLONG* offset) {
    ULONGLONG index = 0;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        // rgsabound is stored rightmost dimension first.
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
        LONGLONG rel = static_cast<LONGLONG>(indices[d]) - b.lLbound;
        if (rel < 0 || rel >= static_cast<LONGLONG>(b.cElements)) return DISP_E_BADINDEX;
        index = index * b.cElements + static_cast<ULONGLONG>(rel);
    }
    *offset = index * psa->cbElements;
    return S_OK;
}
}  // namespace

SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* bounds) {
    ULONG size = ElementSize(vt);
    if (!size || cDims == 0 || cDims > 64 || !bounds) return nullptr;
    ULONGLONG count = 1;
    for (UINT i = 0; i < cDims; ++i) {
        count *= bounds[i].cElements;
        if (count > kMaxSafeArrayElements) return nullptr;
    }
    size_t header = sizeof(SafeArrayBlock) + sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
    auto* block = static_cast<BYTE*>(std::calloc(1, header));
    if (!block) return nullptr;
    reinterpret_cast<SafeArrayBlock*>(block)->vt = vt;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + sizeof(SafeArrayBlock));
    psa->cDims = static_cast<USHORT>(cDims);
    psa->fFeatures = FeaturesFor(vt) | FADF_HAVEVARTYPE;
    psa->cbElements = size;
    // Callers pass bounds leftmost first; the descriptor keeps them reversed.
    for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = bounds[i];
    psa->pvData = std::calloc(count ? count : 1, size);
    if (!psa->pvData) {
        std::free(block);
        return nullptr;
    }
    return psa;
}

SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
    ReleaseElements(psa);
    std::free(psa->pvData);
    std::free(reinterpret_cast<BYTE*>(psa) - sizeof(SafeArrayBlock));
    return S_OK;
}

HRESULT WINAPI SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    ++psa->cLocks;
    return S_OK;
}

HRESULT WINAPI SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData) return E_INVALIDARG;
    SafeArrayLock(psa);
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* psa) {
    return SafeArrayUnlock(psa);
}

HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound) return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound) return E_INVALIDARG;
    if (nDim < 1 || nDim > psa->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(b.lLbound + static_cast<LONGLONG>(b.cElements) - 1);
    return S_OK;
}

UINT WINAPI SafeArrayGetDim(SAFEARRAY* psa) {
    return psa ? psa->cDims : 0;
}
UINT WINAPI SafeArrayGetElemsize(SAFEARRAY* psa) {
    return psa ? psa->cbElements : 0;
}

HRESULT WINAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt) return E_INVALIDARG;
    *pvt = static_cast<VARTYPE>(
        reinterpret_cast<SafeArrayBlock*>(reinterpret_cast<BYTE*>(psa) - sizeof(SafeArrayBlock))->vt);
    return S_OK;
}

HRESULT WINAPI SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* pv) {
    if (!psa || !indices || !pv) return E_INVALIDARG;
    ULONGLONG offset = 0;
    HRESULT hr = ElementOffset(psa, indices, &offset);
    if (FAILED(hr)) return hr;
    BYTE* item = static_cast<BYTE*>(psa->pvData) + offset;
    // Reference types are handed out as copies the caller owns.
    if (psa->fFeatures & FADF_BSTR) {
        BSTR src = *reinterpret_cast<BSTR*>(item);
        BSTR copy = src ? SysAllocStringLen(src, SysStringLen(src)) : nullptr;
        if (src && !copy) return E_OUTOFMEMORY;
        *static_cast<BSTR*>(pv) = copy;
    } else if (psa->fFeatures & FADF_VARIANT) {
        auto* out = static_cast<VARIANT*>(pv);
        VariantInit(out);
        return VariantCopy(out, reinterpret_cast<VARIANT*>(item));
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* unk = *reinterpret_cast<IUnknown**>(item);
        if (unk) unk->AddRef();
        *static_cast<IUnknown**>(pv) = unk;
    } else {
        std::memcpy(pv, item, psa->cbElements);
    }
    return S_OK;
}

HRESULT WINAPI SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* pv) {
    if (!psa || !indices) return E_INVALIDARG;
    ULONGLONG offset = 0;
    HRESULT hr = ElementOffset(psa, indices, &offset);
    if (FAILED(hr)) return hr;
    BYTE* item = static_cast<BYTE*>(psa->pvData) + offset;
    if (psa->fFeatures & FADF_BSTR) {
        auto src = static_cast<BSTR>(pv);
        BSTR copy = src ? SysAllocStringLen(src, SysStringLen(src)) : nullptr;
        if (src && !copy) return E_OUTOFMEMORY;
        SysFreeString(*reinterpret_cast<BSTR*>(item));
        *reinterpret_cast<BSTR*>(item) = copy;
    } else if (psa->fFeatures & FADF_VARIANT) {
        return VariantCopy(reinterpret_cast<VARIANT*>(item), static_cast<VARIANT*>(pv));
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        auto* unk = static_cast<IUnknown*>(pv);
        if (unk) unk->AddRef();
        IUnknown*& slot = *reinterpret_cast<IUnknown**>(item);
        if (slot) slot->Release();
        slot = unk;
    } else {
        if (!pv) return E_INVALIDARG;
        std::memcpy(item, pv, psa->cbElements);
    }
    return S_OK;
}

// ---- GUID strings -----------------------------------------------------------------------------------

namespace kav::com {

std::u16string GuidString(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return std::u16string(text, text + 38);
}

bool ParseGuid(std::u16string_view s, GUID& out) {
    if (s.size() != 38 || s[0] != u'{' || s[37] != u'}') return false;
    auto hex = [&](size_t pos, size_t n, uint64_t& v) {
        v = 0;
        for (size_t i = 0; i < n; ++i) {
            char16_t c = s[pos + i];
            int d = c >= u'0' && c <= u'9'   ? c - u'0'
                    : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                             : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        return true;
    };
    if (s[9] != u'-' || s[14] != u'-' || s[19] != u'-' || s[24] != u'-') return false;
    uint64_t v;
    GUID g{};
    if (!hex(1, 8, v)) return false;
    g.Data1 = static_cast<DWORD>(v);
    if (!hex(10, 4, v)) return false;
    g.Data2 = static_cast<WORD>(v);
    if (!hex(15, 4, v)) return false;
    g.Data3 = static_cast<WORD>(v);
    const size_t pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!hex(pos[i], 2, v)) return false;
        g.Data4[i] = static_cast<BYTE>(v);
    }
    out = g;
    return true;
}

}  // namespace kav::com

int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    if (!lpsz || cchMax < 39) return 0;
    std::u16string s = kav::com::GuidString(rguid);
    std::memcpy(lpsz, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return 39;
}

HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (!lplpsz) return E_INVALIDARG;
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(WCHAR)));
    if (!out) return E_OUTOFMEMORY;
    StringFromGUID2(rclsid, out, 39);
    *lplpsz = out;
    return S_OK;
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (!pclsid) return E_INVALIDARG;
    if (!lpsz) {
        *pclsid = GUID_NULL;
        return S_OK;
    }
    return kav::com::ParseGuid(lpsz, *pclsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    if (!lpiid) return E_INVALIDARG;
    if (!lpsz) {
        *lpiid = GUID_NULL;
        return S_OK;
    }
    return kav::com::ParseGuid(lpsz, *lpiid) ? S_OK : E_INVALIDARG;
}

HRESULT WINAPI CoCreateGuid(GUID* pguid) {
    if (!pguid) return E_INVALIDARG;
    static std::mutex lock;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> g(lock);
    uint64_t a = rng(), b = rng();
    std::memcpy(pguid, &a, 8);
    std::memcpy(reinterpret_cast<BYTE*>(pguid) + 8, &b, 8);
    pguid->Data3 = static_cast<WORD>((pguid->Data3 & 0x0FFF) | 0x4000);  // version 4
    pguid->Data4[0] = static_cast<BYTE>((pguid->Data4[0] & 0x3F) | 0x80);
    return S_OK;
}
