// The few XML DOM idioms the definition reader repeats: an owning interface pointer, an owned
// COM string, and the reads of names, texts and attributes as CString. The reader works on one
// thread and never hands these across.
#pragma once

#include "kavplatform.h"

template <class T>
class CCpsComRef {
public:
    CCpsComRef() = default;
    CCpsComRef(const CCpsComRef&) = delete;
    CCpsComRef& operator=(const CCpsComRef&) = delete;
    ~CCpsComRef() { Reset(); }

    void Reset() {
        if (m_p) m_p->Release();
        m_p = nullptr;
    }
    // For an out parameter: whatever was held goes first.
    T** Out() {
        Reset();
        return &m_p;
    }
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }
    // Takes over a reference the caller owns.
    void Attach(T* p) {
        Reset();
        m_p = p;
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

class CCpsBstr {
public:
    CCpsBstr() = default;
    explicit CCpsBstr(LPCWSTR psz) : m_b(SysAllocString(psz)) {}
    CCpsBstr(const CCpsBstr&) = delete;
    CCpsBstr& operator=(const CCpsBstr&) = delete;
    ~CCpsBstr() { SysFreeString(m_b); }
    BSTR* Out() {
        SysFreeString(m_b);
        m_b = nullptr;
        return &m_b;
    }
    BSTR Get() const { return m_b; }
    CString Text() const { return m_b ? CString(m_b) : CString(); }

private:
    BSTR m_b = nullptr;
};

// Arguments of DOM calls, borrowing what they hold (never cleared by the caller).
inline VARIANT CpsBstrVariant(BSTR bstr) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = bstr;
    return v;
}
inline VARIANT CpsUnknownVariant(IUnknown* pUnknown) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UNKNOWN;
    v.punkVal = pUnknown;
    return v;
}

// The node's name ("#text" and "#comment" for those nodes); empty when it cannot be read.
CString CpsNodeName(IXMLDOMNode* pNode);
// The node's text content (its own and its descendants').
HRESULT CpsNodeText(IXMLDOMNode* pNode, CString* psText);
// S_OK with the value, S_FALSE when the attribute is absent, or the DOM's failure.
HRESULT CpsAttribute(IXMLDOMElement* pElement, BSTR bstrName, CString* psValue);
// The element interface of a node; null for any other node.
IXMLDOMElement* CpsAsElement(IXMLDOMNode* pNode);
// The source and description the failing DOM call left on the thread ("" when none).
void CpsTakeErrorInfo(CString* psSource, CString* psDescription);
