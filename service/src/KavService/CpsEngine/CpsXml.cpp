// Reads of DOM names, texts and attributes for the definition reader.
#include "CpsEngine/CpsXml.h"

// Wraps single DOM reads so that the COM strings and variants they return are freed on every path
// and the result arrives as a CString. A null node or element is answered without a DOM call.
// Output strings are emptied first, so a failed read never leaves an earlier value behind.
CString CpsNodeName(IXMLDOMNode* pNode) {
    CCpsBstr name;
    if (!pNode || FAILED(pNode->get_nodeName(name.Out()))) return CString();
    return name.Text();
}

HRESULT CpsNodeText(IXMLDOMNode* pNode, CString* psText) {
    psText->Empty();
    if (!pNode) return E_POINTER;
    CCpsBstr text;
    HRESULT hr = pNode->get_text(text.Out());
    // The explicit length keeps text after an embedded null character. A null BSTR counts as empty
    // text and still reports success.
    if (SUCCEEDED(hr) && text.Get()) *psText = CString(text.Get(), static_cast<int>(SysStringLen(text.Get())));
    return hr;
}

HRESULT CpsAttribute(IXMLDOMElement* pElement, BSTR bstrName, CString* psValue) {
    psValue->Empty();
    if (!pElement) return E_POINTER;
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = pElement->getAttribute(bstrName, &value);
    if (hr == S_OK) {
        if (value.vt == VT_BSTR)
            *psValue = value.bstrVal ? CString(value.bstrVal) : CString();
        else
            hr = DISP_E_TYPEMISMATCH;
    }
    VariantClear(&value);
    return hr;
}

IXMLDOMElement* CpsAsElement(IXMLDOMNode* pNode) {
    if (!pNode) return nullptr;
    DOMNodeType type = NODE_INVALID;
    if (FAILED(pNode->get_nodeType(&type)) || type != NODE_ELEMENT) return nullptr;
    IXMLDOMElement* pElement = nullptr;
    if (FAILED(pNode->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&pElement)))) return nullptr;
    // The reference from QueryInterface passes to the caller, who must release it.
    return pElement;
}

void CpsTakeErrorInfo(CString* psSource, CString* psDescription) {
    psSource->Empty();
    psDescription->Empty();
    IErrorInfo* pInfo = nullptr;
    // GetErrorInfo also clears the thread's error object, so a second call finds nothing.
    if (GetErrorInfo(0, &pInfo) != S_OK || !pInfo) return;
    CCpsBstr source, description;
    if (SUCCEEDED(pInfo->GetSource(source.Out()))) *psSource = source.Text();
    if (SUCCEEDED(pInfo->GetDescription(description.Out()))) *psDescription = description.Text();
    pInfo->Release();
}
