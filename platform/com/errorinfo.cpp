// Error objects: the one per-thread error object that a failing COM method leaves for its caller,
// and the object CreateErrorInfo makes, which answers both the writing and the reading interface.
#include <string>

#include "com/internal.h"
#include "com/unknownimpl.h"

extern "C" const IID IID_IErrorInfo = {
    0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xF9, 0xB0}};
extern "C" const IID IID_ICreateErrorInfo = {
    0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xF9, 0xB0}};
extern "C" const IID IID_ISupportErrorInfo = {
    0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xF9, 0xB0}};

namespace kav::com {
namespace {

std::u16string Text(LPOLESTR s) {
    return s ? std::u16string(s) : std::u16string();
}

HRESULT CopyOut(const std::u16string& s, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

class CErrorObject final : public CUnknownImpl<Exposes<IErrorInfo, IID_IErrorInfo>,
                                               Exposes<ICreateErrorInfo, IID_ICreateErrorInfo>> {
public:
    STDMETHOD(GetGUID)(GUID* pGUID) override {
        if (!pGUID) return E_POINTER;
        *pGUID = m_guid;
        return S_OK;
    }
    STDMETHOD(GetSource)(BSTR* out) override { return CopyOut(m_source, out); }
    STDMETHOD(GetDescription)(BSTR* out) override { return CopyOut(m_description, out); }
    STDMETHOD(GetHelpFile)(BSTR* out) override { return CopyOut(m_helpFile, out); }
    STDMETHOD(GetHelpContext)(DWORD* out) override {
        if (!out) return E_POINTER;
        *out = m_helpContext;
        return S_OK;
    }
    STDMETHOD(SetGUID)(REFGUID rguid) override {
        m_guid = rguid;
        return S_OK;
    }
    STDMETHOD(SetSource)(LPOLESTR s) override {
        m_source = Text(s);
        return S_OK;
    }
    STDMETHOD(SetDescription)(LPOLESTR s) override {
        m_description = Text(s);
        return S_OK;
    }
    STDMETHOD(SetHelpFile)(LPOLESTR s) override {
        m_helpFile = Text(s);
        return S_OK;
    }
    STDMETHOD(SetHelpContext)(DWORD c) override {
        m_helpContext = c;
        return S_OK;
    }

private:
    GUID m_guid{};
    std::u16string m_source, m_description, m_helpFile;
    DWORD m_helpContext = 0;
};

// Holds one reference to the thread's error object and drops it when the thread ends.
struct ThreadErrorSlot {
    IErrorInfo* info = nullptr;
    ~ThreadErrorSlot() {
        if (info) info->Release();
    }
};
thread_local ThreadErrorSlot t_errorSlot;

}  // namespace
}  // namespace kav::com

HRESULT WINAPI CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = new kav::com::CErrorObject();
    return S_OK;
}

HRESULT WINAPI SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
    if (dwReserved != 0) return E_INVALIDARG;
    auto& slot = kav::com::t_errorSlot;
    if (perrinfo) perrinfo->AddRef();
    if (slot.info) slot.info->Release();
    slot.info = perrinfo;
    return S_OK;
}

HRESULT WINAPI GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
    if (!pperrinfo || dwReserved != 0) return E_INVALIDARG;
    auto& slot = kav::com::t_errorSlot;
    *pperrinfo = slot.info;
    slot.info = nullptr;
    return *pperrinfo ? S_OK : S_FALSE;
}
