// Entries of a group's data file: their Data text per registry type, and their elements. A data
// file is outside input (another machine wrote it, anyone with access to the store may have
// edited it): the readers accept element names in any case and children in any order, refuse
// what breaks the format with 13, and the writers check what they will write before they touch
// the document, so a refused entry leaves the document as it was.
#include "CpsEngine/CpsStoreData.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsHandlerUser.h"
#include "CpsEngine/CpsHelpers.h"
#include "CpsEngine/CpsPlatform.h"
#include "CpsEngine/CpsStore.h"
#include "CpsEngine/CpsUserData.h"
#include "CpsEngine/CpsXml.h"

namespace {

struct TypeWord {
    int nCode;
    LPCWSTR pszWord;
};

const TypeWord kTypeWords[] = {
    {CPS_VALUE_NONE, TEXT("None")},
    {CPS_VALUE_STRING, TEXT("String")},
    {CPS_VALUE_EXPANDABLE_STRING, TEXT("ExpandableString")},
    {CPS_VALUE_BINARY, TEXT("Binary")},
    {CPS_VALUE_INTEGER, TEXT("Integer")},
    {CPS_VALUE_FLOAT, TEXT("Float")},
    {CPS_VALUE_PATH, TEXT("Path")},
    {CPS_VALUE_MULTILINE_STRING, TEXT("MultilineString")},
    {CPS_VALUE_LARGE_INTEGER, TEXT("LargeInteger")},
};

struct Releaser {
    void operator()(IUnknown* p) const { p->Release(); }
};
using NodePtr = std::unique_ptr<IXMLDOMNode, Releaser>;
using ElementPtr = std::unique_ptr<IXMLDOMElement, Releaser>;

// "<who>: <step>, error code: <hr>", the member's DOM failure.
DWORD DomFailed(LPCWSTR pszWho, const CString& sStep, HRESULT hr) {
    LogError(Formatted(TEXT("%s: %s, error code: %d"), pszWho, (LPCWSTR)sStep, static_cast<int>(hr)));
    return ERROR_INVALID_FUNCTION;
}

bool IsName(IXMLDOMNode* pNode, LPCWSTR pszName) {
    return CpsNodeName(pNode).CompareNoCase(pszName) == 0;
}

bool IsElement(IXMLDOMNode* pNode) {
    DOMNodeType type = NODE_INVALID;
    return SUCCEEDED(pNode->get_nodeType(&type)) && type == NODE_ELEMENT;
}

// Calls `visit(child, index)` (returning a Win32 code) for each child of a node in document
// order, the first failure ending the walk; the child is let go after its visit. Steps name the
// failing call in the caller's words; with a path, each step is a format the path fills, built
// only on failure (a data file's read walks several nodes of every group).
template <class Visit>
DWORD ForEachChild(IXMLDOMNode* pNode, LPCWSTR pszWho, LPCWSTR pszListStep, LPCWSTR pszCountStep, Visit&& visit,
                   LPCWSTR pszPath = nullptr) {
    auto step = [pszPath](LPCWSTR pszStep) { return pszPath ? Formatted(pszStep, pszPath) : CString(pszStep); };
    CCpsComRef<IXMLDOMNodeList> list;
    HRESULT hr = pNode->get_childNodes(list.Out());
    if (FAILED(hr) || !list) return DomFailed(pszWho, step(pszListStep), FAILED(hr) ? hr : E_POINTER);
    long nCount = 0;
    hr = list->get_length(&nCount);
    if (FAILED(hr)) return DomFailed(pszWho, step(pszCountStep), hr);
    for (long i = 0; i < nCount; ++i) {
        IXMLDOMNode* pChild = nullptr;
        hr = list->get_item(i, &pChild);
        if (FAILED(hr) || !pChild)
            return DomFailed(pszWho, Formatted(TEXT("Failed to get child node #%d"), static_cast<int>(i)),
                             FAILED(hr) ? hr : E_POINTER);
        const NodePtr child(pChild);
        if (const DWORD rc = visit(pChild, i)) return rc;
    }
    return ERROR_SUCCESS;
}

// The child nodes of a node in document order; steps as ForEachChild takes them.
DWORD Children(IXMLDOMNode* pNode, LPCWSTR pszWho, LPCWSTR pszListStep, LPCWSTR pszCountStep,
               std::vector<NodePtr>* pChildren, LPCWSTR pszPath = nullptr) {
    pChildren->clear();
    return ForEachChild(
        pNode, pszWho, pszListStep, pszCountStep,
        [pChildren](IXMLDOMNode* pChild, long) {
            pChild->AddRef();
            pChildren->emplace_back(pChild);
            return DWORD{ERROR_SUCCESS};
        },
        pszPath);
}

struct BstrFree {
    void operator()(OLECHAR* p) const { SysFreeString(p); }
};

// An element child of a node and its name, asked for once: a reader compares the name with
// several, and each asking makes a new string.
struct ElementChild {
    IXMLDOMNode* pNode = nullptr;
    std::unique_ptr<OLECHAR, BstrFree> name;  // null when the DOM gave none
    size_t nIndex = 0;                        // among all the node's children, for log lines

    bool Is(LPCWSTR pszName) const { return name && _wcsicmp(name.get(), pszName) == 0; }
};

// Calls `visit` (returning a Win32 code) for each element child of a node in document order,
// the first failure ending the walk; the visit reads, it takes no child out. Each child is let go
// before the next is asked for: a key of 10,000 values held its 10,000 node objects at once. The
// walk goes from sibling to sibling: a child list, made for every value read, cost a reader
// more than the value's own three children.
template <class Visit>
DWORD ForEachElementChild(IXMLDOMNode* pNode, LPCWSTR pszWho, LPCWSTR pszListStep, Visit&& visit) {
    IXMLDOMNode* pChild = nullptr;
    HRESULT hr = pNode->get_firstChild(&pChild);
    if (FAILED(hr)) return DomFailed(pszWho, pszListStep, hr);
    for (long i = 0; pChild; ++i) {
        const NodePtr child(pChild);
        if (IsElement(pChild)) {
            BSTR name = nullptr;
            if (FAILED(pChild->get_nodeName(&name))) name = nullptr;
            const ElementChild element{pChild, std::unique_ptr<OLECHAR, BstrFree>(name), static_cast<size_t>(i)};
            if (const DWORD rc = visit(element)) return rc;
        }
        pChild = nullptr;
        hr = child->get_nextSibling(&pChild);
        if (FAILED(hr))
            return DomFailed(pszWho, Formatted(TEXT("Failed to get child node #%d"), static_cast<int>(i + 1)), hr);
    }
    return ERROR_SUCCESS;
}

// The text of a child, logged with its number on failure.
DWORD ChildText(IXMLDOMNode* pChild, size_t nIndex, LPCWSTR pszWho, CString* psText) {
    const HRESULT hr = CpsNodeText(pChild, psText);
    if (FAILED(hr)) return DomFailed(pszWho, Formatted(TEXT("Failed to get child node #%d's text"), static_cast<int>(nIndex)), hr);
    return ERROR_SUCCESS;
}

// The element names the writers give, each made once per entry written: a key of 10,000 values
// made each of its four names 10,000 times.
struct WriterTags {
    CCpsBstr value{TEXT("Value")};
    CCpsBstr key{TEXT("Key")};
    CCpsBstr name{TEXT("Name")};
    CCpsBstr data{TEXT("Data")};
    CCpsBstr type{TEXT("Type")};
    CCpsBstr del{TEXT("Delete")};
};

bool IsWhitespaceOnly(LPCWSTR psz) {
    for (; *psz; ++psz)
        if (*psz != TEXT(' ') && *psz != TEXT('\t') && *psz != TEXT('\r') && *psz != TEXT('\n')) return false;
    return true;
}

// A new element below the parent holding the text (none when empty). Whitespace-only text is
// marked to be kept: a reader drops whitespace-only text otherwise, and a value named or
// holding " " would come back empty.
DWORD AppendTextElement(IXMLDOMDocument* pDocument, IXMLDOMNode* pParent, BSTR bstrTag, LPCWSTR pszText,
                        LPCWSTR pszWho, LPCWSTR pszWhat) {
    CCpsComRef<IXMLDOMElement> element;
    HRESULT hr = pDocument->createElement(bstrTag, element.Out());
    if (FAILED(hr) || !element) {
        LogError(Formatted(TEXT("%s: Failed to create the %s node!"), pszWho, pszWhat));
        return ERROR_INVALID_FUNCTION;
    }
    if (pszText && *pszText) {
        if (IsWhitespaceOnly(pszText)) {
            CCpsBstr name(TEXT("xml:space"));
            VARIANT value;
            VariantInit(&value);
            value.vt = VT_BSTR;
            value.bstrVal = SysAllocString(TEXT("preserve"));
            hr = element->setAttribute(name.Get(), value);
            VariantClear(&value);
            if (FAILED(hr))
                return DomFailed(pszWho, Formatted(TEXT("Failed to add the node text to the %s node"), pszWhat), hr);
        }
        CCpsBstr text(pszText);
        hr = element->put_text(text.Get());
        if (FAILED(hr))
            return DomFailed(pszWho, Formatted(TEXT("Failed to add the node text to the %s node"), pszWhat), hr);
    }
    hr = pParent->appendChild(element.Get(), nullptr);
    if (FAILED(hr))
        return DomFailed(pszWho, Formatted(TEXT("Failed to append the %s node to the document"), pszWhat), hr);
    return ERROR_SUCCESS;
}

// The text of the first child element of the given name (any case); S_FALSE when there is none.
HRESULT FirstNamedChildText(IXMLDOMNode* pNode, LPCWSTR pszName, CString* psText, bool* pbFound) {
    *pbFound = false;
    std::vector<NodePtr> children;
    CCpsComRef<IXMLDOMNodeList> list;
    HRESULT hr = pNode->get_childNodes(list.Out());
    if (FAILED(hr) || !list) return FAILED(hr) ? hr : E_POINTER;
    long nCount = 0;
    hr = list->get_length(&nCount);
    if (FAILED(hr)) return hr;
    for (long i = 0; i < nCount; ++i) {
        IXMLDOMNode* pRaw = nullptr;
        hr = list->get_item(i, &pRaw);
        if (FAILED(hr) || !pRaw) return FAILED(hr) ? hr : E_POINTER;
        NodePtr child(pRaw);
        if (!IsElement(child.get()) || !IsName(child.get(), pszName)) continue;
        hr = CpsNodeText(child.get(), psText);
        if (FAILED(hr)) return hr;
        *pbFound = true;
        return S_OK;
    }
    return S_FALSE;
}

bool IsDigits(const CString& s) {
    if (s.IsEmpty()) return false;
    for (int i = 0; i < s.GetLength(); ++i)
        if (s[i] < TEXT('0') || s[i] > TEXT('9')) return false;
    return true;
}

// Decimal text of at most the given maximum, digits only: no sign, blank or suffix.
bool ParseUnsigned(const CString& s, ULONGLONG nMax, ULONGLONG* pn) {
    if (!IsDigits(s)) return false;
    ULONGLONG n = 0;
    for (int i = 0; i < s.GetLength(); ++i) {
        const ULONGLONG digit = static_cast<ULONGLONG>(s[i] - TEXT('0'));
        if (n > (nMax - digit) / 10) return false;
        n = n * 10 + digit;
    }
    *pn = n;
    return true;
}

// Whether XML can carry the text: control characters other than tab and line breaks, unpaired
// surrogates and the two non-characters would be written as references no parser accepts, and
// the whole data file would stop parsing.
bool IsXmlText(const CString& s) {
    for (int i = 0; i < s.GetLength(); ++i) {
        const WCHAR c = s[i];
        if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) return false;
        if (c == 0xFFFE || c == 0xFFFF) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.GetLength() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

bool IsWritableValue(const CCPSStoreDataValue* pValue) {
    return pValue && CpsTypeWordOf(pValue->m_nType) && IsXmlText(pValue->m_sName) && IsXmlText(pValue->m_sData);
}

// Whether every value of the tree can be written and every key has a name: checked before a key
// is written, so a refused key leaves the document as it was.
bool IsWritable(const CCPSStoreDataKey* pKey) {
    if (pKey->m_sName.IsEmpty() || !IsXmlText(pKey->m_sName)) return false;
    for (POSITION pos = pKey->m_lValues.GetHeadPosition(); pos;) {
        if (!IsWritableValue(pKey->m_lValues.GetNext(pos))) return false;
    }
    for (POSITION pos = pKey->m_lSubKeys.GetHeadPosition(); pos;) {
        const CCPSStoreDataKey* pSubKey = pKey->m_lSubKeys.GetNext(pos);
        if (!pSubKey || !IsWritable(pSubKey)) return false;
    }
    return true;
}

DWORD RefuseValue(const CCPSStoreDataValue& value, LPCWSTR pszReason) {
    LogError(Formatted(TEXT("CpsStoreValueToRegistry: Value <%s> of type <%d> cannot be written: %s."),
                       (LPCWSTR)value.m_sName, value.m_nType, pszReason));
    return ERROR_INVALID_DATA;
}

}  // namespace

CCPSStoreDataKey::~CCPSStoreDataKey() {
    for (POSITION pos = m_lSubKeys.GetHeadPosition(); pos;) delete m_lSubKeys.GetNext(pos);
    m_lSubKeys.RemoveAll();
    for (POSITION pos = m_lValues.GetHeadPosition(); pos;) delete m_lValues.GetNext(pos);
    m_lValues.RemoveAll();
}

LPCWSTR CpsTypeWordOf(int nType) {
    for (const TypeWord& t : kTypeWords)
        if (t.nCode == nType) return t.pszWord;
    return nullptr;
}

int CpsTypeCodeOf(const CString& sWord) {
    for (const TypeWord& t : kTypeWords)
        if (sWord == t.pszWord) return t.nCode;
    return CPS_VALUE_UNKNOWN;
}

DWORD CpsStoreValueFromRegistry(DWORD nRegType, const BYTE* pData, DWORD cbData, CCPSStoreDataValue* pValue) {
    if (!pValue || (!pData && cbData)) return ERROR_INVALID_PARAMETER;
    static const BYTE kNone = 0;
    if (!pData) pData = &kNone;
    switch (nRegType) {
        case REG_NONE:
        case REG_BINARY:
        case REG_MULTI_SZ: {
            CString sHex;
            const DWORD rc = ByteArrayToHexString(pData, cbData, &sHex);
            if (rc != ERROR_SUCCESS) return rc;
            pValue->m_sData = sHex;
            break;
        }
        case REG_SZ:
        case REG_EXPAND_SZ: {
            const WCHAR* p = reinterpret_cast<const WCHAR*>(pData);
            int n = 0;
            const int nMax = static_cast<int>(cbData / sizeof(WCHAR));
            while (n < nMax && p[n]) ++n;
            pValue->m_sData = CString(p, n);
            break;
        }
        case REG_DWORD: {
            if (cbData != sizeof(DWORD)) return ERROR_INVALID_DATA;
            DWORD n = 0;
            memcpy(&n, pData, sizeof n);
            pValue->m_sData = Formatted(TEXT("%u"), n);
            break;
        }
        case REG_QWORD: {
            if (cbData != sizeof(ULONGLONG)) return ERROR_INVALID_DATA;
            ULONGLONG n = 0;
            memcpy(&n, pData, sizeof n);
            pValue->m_sData = Formatted(TEXT("%llu"), n);
            break;
        }
        default:
            return ERROR_NOT_SUPPORTED;
    }
    pValue->m_nType = static_cast<int>(nRegType);
    return ERROR_SUCCESS;
}

DWORD CpsStoreValueToRegistry(const CCPSStoreDataValue& value, DWORD* pnRegType, std::vector<BYTE>* pData) {
    if (!pnRegType || !pData) return ERROR_INVALID_PARAMETER;
    std::vector<BYTE> bytes;
    switch (value.m_nType) {
        case CPS_VALUE_NONE:
        case CPS_VALUE_BINARY:
        case CPS_VALUE_MULTILINE_STRING: {
            const DWORD nCount = static_cast<DWORD>((value.m_sData.GetLength() + 1) / 3);
            bytes.resize(nCount);
            if (HexStringToByteArray(value.m_sData, bytes.data(), nCount) != ERROR_SUCCESS)
                return RefuseValue(value, TEXT("its data is not hexadecimal text"));
            break;
        }
        case CPS_VALUE_STRING:
        case CPS_VALUE_EXPANDABLE_STRING: {
            const size_t cb = (static_cast<size_t>(value.m_sData.GetLength()) + 1) * sizeof(WCHAR);
            bytes.resize(cb);
            memcpy(bytes.data(), value.m_sData.GetString(), cb - sizeof(WCHAR));
            break;
        }
        case CPS_VALUE_INTEGER: {
            ULONGLONG n = 0;
            if (!ParseUnsigned(value.m_sData, 0xFFFFFFFFull, &n))
                return RefuseValue(value, TEXT("its data is not a 32-bit unsigned decimal number"));
            const DWORD n32 = static_cast<DWORD>(n);
            bytes.resize(sizeof n32);
            memcpy(bytes.data(), &n32, sizeof n32);
            break;
        }
        case CPS_VALUE_LARGE_INTEGER: {
            ULONGLONG n = 0;
            if (!ParseUnsigned(value.m_sData, ~0ull, &n))
                return RefuseValue(value, TEXT("its data is not a 64-bit unsigned decimal number"));
            bytes.resize(sizeof n);
            memcpy(bytes.data(), &n, sizeof n);
            break;
        }
        default:
            return RefuseValue(value, TEXT("the data file has no such type"));
    }
    *pnRegType = static_cast<DWORD>(value.m_nType);
    pData->swap(bytes);
    return ERROR_SUCCESS;
}

DWORD CCPSPlatform::GetValueData(IXMLDOMNode* pElement, CCPSStoreDataValue** ppValue) {
    static const WCHAR kWho[] = TEXT("CCPSPlatform::GetValueData");
    if (!ppValue) return ERROR_INVALID_PARAMETER;
    *ppValue = nullptr;
    if (!pElement) return ERROR_INVALID_PARAMETER;
    auto fail = [](DWORD rc) {
        LogError(CString(TEXT("CCPSPlatform::GetValueData: Failed to obtain CPS store value data from a node:")) +
                 GetErrorMessageText(rc));
        return rc;
    };
    auto value = std::make_unique<CCPSStoreDataValue>();
    CString sType;
    DWORD rc = ForEachElementChild(pElement, kWho, TEXT("Failed to get child nodes of the input node"),
                                   [&](const ElementChild& child) {
        CString* psTarget = child.Is(TEXT("Name"))   ? &value->m_sName
                            : child.Is(TEXT("Data")) ? &value->m_sData
                            : child.Is(TEXT("Type")) ? &sType
                                                     : nullptr;
        if (psTarget) return ChildText(child.pNode, child.nIndex, kWho, psTarget);
        if (child.Is(TEXT("Delete"))) value->m_nDelete = 1;
        return static_cast<DWORD>(ERROR_SUCCESS);
    });
    if (rc != ERROR_SUCCESS) return fail(rc);
    if (sType.IsEmpty()) {
        LogError(TEXT("CCPSPlatform::GetValueData: Invalid data, at least Type has to be specified!"));
        return fail(ERROR_INVALID_DATA);
    }
    value->m_nType = CpsTypeCodeOf(sType);
    *ppValue = value.release();
    return ERROR_SUCCESS;
}

DWORD CCPSPlatform::GetKeyData(IXMLDOMNode* pElement, CCPSStoreDataKey** ppKey) {
    static const WCHAR kWho[] = TEXT("CCPSPlatform::GetKeyData");
    if (!ppKey) return ERROR_INVALID_PARAMETER;
    *ppKey = nullptr;
    if (!pElement) return ERROR_INVALID_PARAMETER;
    auto key = std::make_unique<CCPSStoreDataKey>();
    const DWORD rc = ForEachElementChild(pElement, kWho, TEXT("Failed to get child nodes of input node"),
                                         [&](const ElementChild& child) {
        if (child.Is(TEXT("Name"))) return ChildText(child.pNode, child.nIndex, kWho, &key->m_sName);
        if (child.Is(TEXT("Value"))) {
            CCPSStoreDataValue* pValue = nullptr;
            const DWORD r = GetValueData(child.pNode, &pValue);
            if (r != ERROR_SUCCESS) {
                LogError(CString(TEXT("CCPSPlatform::GetKeyData: A call to GetValueData failed:")) + GetErrorMessageText(r));
                return r;
            }
            key->m_lValues.AddTail(pValue);
        } else if (child.Is(TEXT("Key"))) {
            CCPSStoreDataKey* pSubKey = nullptr;
            const DWORD r = GetKeyData(child.pNode, &pSubKey);
            if (r != ERROR_SUCCESS) {
                LogError(CString(TEXT("CCPSPlatform::GetKeyData: A call to GetKeyData failed:")) + GetErrorMessageText(r));
                return r;
            }
            key->m_lSubKeys.AddTail(pSubKey);
        } else if (child.Is(TEXT("Delete"))) {
            key->m_nDelete = 1;
        }
        return static_cast<DWORD>(ERROR_SUCCESS);
    });
    if (rc != ERROR_SUCCESS) return rc;
    if (key->m_sName.IsEmpty()) {
        LogError(TEXT("CCPSPlatform::GetKeyData: Invalid data, a key has to have a name!"));
        return ERROR_INVALID_DATA;
    }
    *ppKey = key.release();
    return ERROR_SUCCESS;
}

namespace {

// A new "Value" element for the value appended to the parent (already checked by the caller).
DWORD AppendValue(IXMLDOMDocument* pDocument, IXMLDOMNode* pParent, const CCPSStoreDataValue* pValue,
                  const WriterTags& tags, NodePtr* pAppended) {
    static const WCHAR kWho[] = TEXT("CCPSPlatform::SetValueData");
    CCpsComRef<IXMLDOMElement> element;
    HRESULT hr = pDocument->createElement(tags.value.Get(), element.Out());
    if (FAILED(hr) || !element) return LogError(TEXT("CCPSPlatform::SetValueData: Failed to create the value node!")), ERROR_INVALID_FUNCTION;
    hr = pParent->appendChild(element.Get(), nullptr);
    if (FAILED(hr)) return DomFailed(kWho, TEXT("Failed to append the value node to the document"), hr);
    DWORD rc = AppendTextElement(pDocument, element.Get(), tags.name.Get(), pValue->m_sName, kWho, TEXT("value's name"));
    if (rc == ERROR_SUCCESS)
        rc = AppendTextElement(pDocument, element.Get(), tags.data.Get(), pValue->m_sData, kWho, TEXT("value's data"));
    if (rc == ERROR_SUCCESS)
        rc = AppendTextElement(pDocument, element.Get(), tags.type.Get(), CpsTypeWordOf(pValue->m_nType), kWho,
                               TEXT("value's type"));
    if (rc == ERROR_SUCCESS && pValue->m_nDelete)
        rc = AppendTextElement(pDocument, element.Get(), tags.del.Get(), nullptr, kWho, TEXT("value's delete"));
    if (rc == ERROR_SUCCESS && pAppended) {
        element->AddRef();
        pAppended->reset(element.Get());
    }
    return rc;
}

// The case-blind form a value's name is looked up by.
std::basic_string<WCHAR> NameKey(const CString& sName) {
    std::basic_string<WCHAR> key(sName.GetString(), static_cast<size_t>(sName.GetLength()));
    CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
    return key;
}

DWORD WriteKeyElement(IXMLDOMDocument* pDocument, IXMLDOMNode* pParent, const CCPSStoreDataKey* pKey,
                      BOOL bReuseFirst, const WriterTags& tags);

}  // namespace

DWORD CCPSPlatform::SetValueData(IXMLDOMDocument* pDocument, IXMLDOMNode* pParent, const CCPSStoreDataValue* pValue) {
    static const WCHAR kWho[] = TEXT("CCPSPlatform::SetValueData");
    if (!pDocument) return LogError(TEXT("CCPSPlatform::SetValueData: Document pointer is NULL!")), ERROR_INVALID_DATA;
    if (!pParent) return LogError(TEXT("CCPSPlatform::SetValueData: Input node pointer is NULL!")), ERROR_INVALID_DATA;
    if (!pValue) return LogError(TEXT("CCPSPlatform::SetValueData: Data pointer is NULL!")), ERROR_INVALID_DATA;
    const LPCWSTR pszType = CpsTypeWordOf(pValue->m_nType);
    if (!pszType) return LogError(TEXT("CCPSPlatform::SetValueData: Unknown value type!")), ERROR_INVALID_DATA;
    if (!IsXmlText(pValue->m_sName) || !IsXmlText(pValue->m_sData))
        return LogError(Formatted(TEXT("CCPSPlatform::SetValueData: Value <%s> holds characters a data file cannot "
                                       "carry!"),
                                  (LPCWSTR)pValue->m_sName)),
               ERROR_INVALID_DATA;

    std::vector<NodePtr> children;
    DWORD rc = Children(pParent, kWho, TEXT("Failed to get child nodes of the input node"),
                        TEXT("Failed to obtain the number of child nodes"), &children);
    if (rc != ERROR_SUCCESS) return rc;
    for (size_t i = 0; i < children.size(); ++i) {
        IXMLDOMNode* pChild = children[i].get();
        if (!IsElement(pChild) || !IsName(pChild, TEXT("Value"))) continue;
        CString sName;
        bool bFound = false;
        const HRESULT hr = FirstNamedChildText(pChild, TEXT("Name"), &sName, &bFound);
        if (FAILED(hr)) return DomFailed(kWho, Formatted(TEXT("Failed to get child nodes of node #%d"), static_cast<int>(i)), hr);
        if (!bFound || sName.CompareNoCase(pValue->m_sName) != 0) continue;
        const HRESULT hrRemove = pParent->removeChild(pChild, nullptr);
        if (FAILED(hrRemove)) return DomFailed(kWho, TEXT("Failed to remove value node"), hrRemove);
        break;
    }
    const WriterTags tags;
    return AppendValue(pDocument, pParent, pValue, tags, nullptr);
}

DWORD CCPSPlatform::SetKeyData(IXMLDOMDocument* pDocument, IXMLDOMNode* pParent, const CCPSStoreDataKey* pKey,
                               BOOL bReuseFirst) {
    if (!pDocument) return LogError(TEXT("CCPSPlatform::SetKeyData: Document pointer is NULL!")), ERROR_INVALID_DATA;
    if (!pParent) return LogError(TEXT("CCPSPlatform::SetKeyData: Input node pointer is NULL!")), ERROR_INVALID_DATA;
    if (!pKey) return LogError(TEXT("CCPSPlatform::SetKeyData: Data pointer is NULL!")), ERROR_INVALID_DATA;
    if (!IsWritable(pKey))
        return LogError(Formatted(TEXT("CCPSPlatform::SetKeyData: Key <%s> holds a key without a name, a value of an "
                                       "unknown type or text a data file cannot carry!"),
                                  (LPCWSTR)pKey->m_sName)),
               ERROR_INVALID_DATA;

    const WriterTags tags;
    return WriteKeyElement(pDocument, pParent, pKey, bReuseFirst, tags);
}

namespace {

// SetKeyData's work below its checks: the whole tree was checked once before the first element
// is written, so the sub-keys are not checked again at each level.
DWORD WriteKeyElement(IXMLDOMDocument* pDocument, IXMLDOMNode* pParent, const CCPSStoreDataKey* pKey,
                      BOOL bReuseFirst, const WriterTags& tags) {
    static const WCHAR kWho[] = TEXT("CCPSPlatform::SetKeyData");
    std::vector<NodePtr> children;
    DWORD rc = Children(pParent, kWho, TEXT("Failed to get child nodes of the input node"),
                        TEXT("Failed to obtain the number of child nodes"), &children);
    if (rc != ERROR_SUCCESS) return rc;
    NodePtr reused;
    for (size_t i = 0; i < children.size() && !reused; ++i) {
        IXMLDOMNode* pChild = children[i].get();
        if (!IsElement(pChild) || !IsName(pChild, TEXT("Key"))) continue;
        std::vector<NodePtr> names;
        rc = Children(pChild, kWho, Formatted(TEXT("Failed to get child nodes of node #%d"), static_cast<int>(i)),
                      Formatted(TEXT("Failed to obtain the number of child nodes of node #%d"), static_cast<int>(i)),
                      &names);
        if (rc != ERROR_SUCCESS) return rc;
        for (size_t j = 0; j < names.size(); ++j) {
            IXMLDOMNode* pName = names[j].get();
            if (!IsElement(pName) || !IsName(pName, TEXT("Name"))) continue;
            if (bReuseFirst) {
                CCpsBstr text(pKey->m_sName);
                const HRESULT hr = pName->put_text(text.Get());
                if (FAILED(hr)) return DomFailed(kWho, TEXT("Failed to add the node text to the key's name node"), hr);
            } else {
                CString sName;
                rc = ChildText(pName, j, kWho, &sName);
                if (rc != ERROR_SUCCESS) return rc;
                if (sName.CompareNoCase(pKey->m_sName) != 0) continue;
            }
            pChild->AddRef();
            reused.reset(pChild);
            break;
        }
    }
    const bool bReused = static_cast<bool>(reused);
    if (!reused) {
        CCpsComRef<IXMLDOMElement> element;
        HRESULT hr = pDocument->createElement(tags.key.Get(), element.Out());
        if (FAILED(hr) || !element) return LogError(TEXT("CCPSPlatform::SetKeyData: Failed to create the key node!")), ERROR_INVALID_FUNCTION;
        rc = AppendTextElement(pDocument, element.Get(), tags.name.Get(), pKey->m_sName, kWho, TEXT("key's name"));
        if (rc == ERROR_SUCCESS && pKey->m_nDelete)
            rc = AppendTextElement(pDocument, element.Get(), tags.del.Get(), nullptr, kWho, TEXT("key's delete"));
        if (rc != ERROR_SUCCESS) return rc;
        hr = pParent->appendChild(element.Get(), nullptr);
        if (FAILED(hr)) return DomFailed(kWho, TEXT("Failed to append the key node to the document"), hr);
        element->AddRef();
        reused.reset(element.Get());
    }
    // The key's Values by name, listed once: a search per value would make a key of n values
    // cost n squared. A new Key starts with none.
    std::unordered_map<std::basic_string<WCHAR>, NodePtr> stored;
    stored.reserve(static_cast<size_t>(pKey->m_lValues.GetCount()));
    if (bReused) {
        std::vector<NodePtr> values;
        rc = Children(reused.get(), kWho, TEXT("Failed to get child nodes of the input node"),
                      TEXT("Failed to obtain the number of child nodes"), &values);
        if (rc != ERROR_SUCCESS) return rc;
        for (size_t i = 0; i < values.size(); ++i) {
            IXMLDOMNode* pChild = values[i].get();
            if (!IsElement(pChild) || !IsName(pChild, TEXT("Value"))) continue;
            CString sName;
            bool bFound = false;
            const HRESULT hr = FirstNamedChildText(pChild, TEXT("Name"), &sName, &bFound);
            if (FAILED(hr))
                return DomFailed(kWho, Formatted(TEXT("Failed to get child nodes of node #%d"), static_cast<int>(i)), hr);
            if (bFound) stored.emplace(NameKey(sName), std::move(values[i]));  // the first of a name
        }
    }
    for (POSITION pos = pKey->m_lValues.GetHeadPosition(); pos;) {
        const CCPSStoreDataValue* pValue = pKey->m_lValues.GetNext(pos);
        const std::basic_string<WCHAR> sKey = NameKey(pValue->m_sName);
        if (auto it = stored.find(sKey); it != stored.end()) {
            const HRESULT hr = reused->removeChild(it->second.get(), nullptr);
            if (FAILED(hr)) return DomFailed(TEXT("CCPSPlatform::SetValueData"), TEXT("Failed to remove value node"), hr);
            stored.erase(it);
        }
        NodePtr appended;
        rc = AppendValue(pDocument, reused.get(), pValue, tags, &appended);
        if (rc != ERROR_SUCCESS) return rc;
        stored.emplace(sKey, std::move(appended));
    }
    for (POSITION pos = pKey->m_lSubKeys.GetHeadPosition(); pos;) {
        rc = WriteKeyElement(pDocument, reused.get(), pKey->m_lSubKeys.GetNext(pos), FALSE, tags);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

}  // namespace

namespace {

LPCWSTR KindWord(int nKind) {
    return nKind == CPS_STORE_DATA_KEY ? TEXT("Key") : nKind == CPS_STORE_DATA_VALUE ? TEXT("Value")
                                                                                       : TEXT("{unsupported internal value}");
}

// Whether an entry can be written whole: checked before the object's stored entry is removed.
bool IsWritableEntry(const CCPSStoreData* pEntry) {
    if (pEntry->GetKind() == CPS_STORE_DATA_VALUE) return IsWritableValue(static_cast<const CCPSStoreDataValue*>(pEntry));
    if (pEntry->GetKind() == CPS_STORE_DATA_KEY) return IsWritable(static_cast<const CCPSStoreDataKey*>(pEntry));
    return false;
}

// The document's Object element of the GUID (exact), found among the root's children by exact
// name. An Object without a Guid is logged, counted and passed over: it belongs to no object, and
// the others stay readable. A GUID held by two Objects is ambiguous: 13. 0 with none found too.
DWORD FindObject(IXMLDOMNode* pRoot, const CString& sGUID, const CString& sPath, LPCWSTR pszWho, NodePtr* pFound,
                 int* pnWithoutGuid = nullptr) {
    pFound->reset();
    if (pnWithoutGuid) *pnWithoutGuid = 0;
    std::vector<NodePtr> children;
    DWORD rc = Children(pRoot, pszWho, TEXT("Failed to get object count in data file <%s>"),
                        TEXT("Failed to get object count in data file <%s>"), &children, sPath);
    if (rc != ERROR_SUCCESS) return rc;
    CCpsBstr guidName(TEXT("Guid"));
    int nObject = -1;
    for (NodePtr& child : children) {
        if (!IsElement(child.get()) || CpsNodeName(child.get()) != TEXT("Object")) continue;
        ++nObject;
        CCpsComRef<IXMLDOMElement> element;
        element.Attach(CpsAsElement(child.get()));
        CString sValue;
        const HRESULT hr = CpsAttribute(element.Get(), guidName.Get(), &sValue);
        if (FAILED(hr))
            return DomFailed(pszWho, Formatted(TEXT("Failed to read GUID attribute of object %d in data file <%s>"), nObject,
                                               (LPCWSTR)sPath),
                             hr);
        if (hr == S_FALSE) {
            LogError(Formatted(TEXT("%s: GUID attribute of object #%d in data file <%s> missing. Corrupt data file."),
                               pszWho, nObject, (LPCWSTR)sPath));
            if (pnWithoutGuid) ++*pnWithoutGuid;
            continue;
        }
        if (sValue != sGUID) continue;
        if (*pFound) {
            LogError(Formatted(TEXT("%s: Object <%s> is in data file <%s> more than once. Corrupt data file."), pszWho,
                               (LPCWSTR)sGUID, (LPCWSTR)sPath));
            pFound->reset();
            return ERROR_INVALID_DATA;
        }
        *pFound = std::move(child);
    }
    return ERROR_SUCCESS;
}

// The element children of an Object: its entries.
DWORD Entries(IXMLDOMNode* pObject, LPCWSTR pszWho, const CString& sPath, std::vector<NodePtr>* pEntries) {
    std::vector<NodePtr> children;
    DWORD rc = Children(pObject, pszWho, TEXT("Failed to get child nodes of object in data file <%s>"),
                        TEXT("Failed to get child count of object in data file <%s>"), &children, sPath);
    if (rc != ERROR_SUCCESS) return rc;
    pEntries->clear();
    for (NodePtr& child : children)
        if (IsElement(child.get())) pEntries->push_back(std::move(child));
    return ERROR_SUCCESS;
}

DWORD WriteEntry(IXMLDOMDocument* pDocument, IXMLDOMNode* pObject, const CCPSStoreData* pEntry, BOOL bMerge) {
    if (pEntry->GetKind() == CPS_STORE_DATA_VALUE)
        return CCPSPlatform::SetValueData(pDocument, pObject, static_cast<const CCPSStoreDataValue*>(pEntry));
    if (pEntry->GetKind() == CPS_STORE_DATA_KEY) {
        // The caller checked the whole entry (IsWritableEntry) before it touched the document.
        const WriterTags tags;
        return WriteKeyElement(pDocument, pObject, static_cast<const CCPSStoreDataKey*>(pEntry), bMerge, tags);
    }
    LogError(TEXT("CCPSPlatform::SetCPSStoreData: Unknown type of output object."));
    return ERROR_INVALID_FUNCTION;
}

// A new Object element for the GUID appended to the root.
DWORD AppendObject(IXMLDOMDocument* pDocument, IXMLDOMNode* pRoot, const CString& sGUID, const CString& sPath,
                   NodePtr* pObject) {
    static const WCHAR kWho[] = TEXT("CCPSPlatform::SetCPSStoreData");
    CCpsBstr tag(TEXT("Object"));
    CCpsComRef<IXMLDOMElement> element;
    HRESULT hr = pDocument->createElement(tag.Get(), element.Out());
    if (FAILED(hr) || !element) {
        LogError(Formatted(TEXT("%s: Creation of new object element in data file <%s> failed."), kWho, (LPCWSTR)sPath));
        return ERROR_INVALID_FUNCTION;
    }
    CCpsBstr name(TEXT("Guid"));
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(sGUID);
    hr = element->setAttribute(name.Get(), value);
    VariantClear(&value);
    if (FAILED(hr))
        return DomFailed(kWho, Formatted(TEXT("Failed to set GUID attribute of newly created object in data file <%s>"), (LPCWSTR)sPath), hr);
    hr = pRoot->appendChild(element.Get(), nullptr);
    if (FAILED(hr))
        return DomFailed(kWho, Formatted(TEXT("Failed to insert a newly created object into data file <%s>"), (LPCWSTR)sPath), hr);
    element->AddRef();
    pObject->reset(element.Get());
    return ERROR_SUCCESS;
}

// Whether the file is there and does not parse; a file that cannot be read (shared, denied) is
// not corrupt and is left where it is.
bool DoesNotParse(const CString& sPath) {
    CCpsComRef<IXMLDOMDocument> document;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                document.OutVoid())))
        return false;
    document->put_validateOnParse(VARIANT_FALSE);
    CCpsBstr path(sPath);
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_BSTR;
    source.bstrVal = path.Get();
    VARIANT_BOOL bLoaded = VARIANT_FALSE;
    return document->load(source, &bLoaded) == S_FALSE;
}

// Moves a data file that does not parse to "Data.xml.corrupt-<local time>" beside it (a number
// added while that name is taken), so no write replaces what it held.
DWORD KeepAside(const CString& sPath, CString* psAside) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const CString sBase = sPath + Formatted(TEXT(".corrupt-%04u%02u%02u-%02u%02u%02u"), now.wYear, now.wMonth, now.wDay,
                                            now.wHour, now.wMinute, now.wSecond);
    DWORD rc = ERROR_ALREADY_EXISTS;
    for (int n = 1; n <= 100 && (rc == ERROR_ALREADY_EXISTS || rc == ERROR_FILE_EXISTS); ++n) {
        *psAside = n == 1 ? sBase : sBase + Formatted(TEXT("-%d"), n);
        rc = MoveFileAPIWrapper(sPath, *psAside, FALSE, FALSE);
    }
    return rc;
}

}  // namespace

DWORD CCPSPlatform::GetCPSStoreData(CpsUserData* pUser, CCPSStoreData** ppEntry, int nExpectedKind) {
    if (!pUser) {
        if (ppEntry) {
            delete *ppEntry;
            *ppEntry = nullptr;
        }
        return ERROR_INVALID_PARAMETER;
    }
    CCpsUserDataAccess user(pUser);
    return GetCPSStoreData(user, ppEntry, nExpectedKind);
}

DWORD CCPSPlatform::SetCPSStoreData(CpsUserData* pUser, const CCPSStoreData* pEntry, BOOL bMerge) {
    if (!pUser) return ERROR_INVALID_PARAMETER;
    CCpsUserDataAccess user(pUser);
    return SetCPSStoreData(user, pEntry, bMerge);
}

DWORD CCPSPlatform::GetCPSStoreData(ICpsHandlerUser& user, CCPSStoreData** ppEntry, int nExpectedKind) {
    static const WCHAR kWho[] = TEXT("CCPSPlatform::GetCPSStoreData");
    if (!ppEntry) return ERROR_INVALID_PARAMETER;
    delete *ppEntry;
    *ppEntry = nullptr;
    CCPSObject* pObject = GetOwner();
    CPSStoreDataObj* pHolder = user.GetStoreData();
    if (!pHolder || !pObject) return ERROR_INVALID_PARAMETER;
    DWORD rc = pHolder->Load(CPSDataFileOf(user.GetCompartmentFolder(*pObject)));
    if (rc == ERROR_FILE_NOT_FOUND) return rc;
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("CCPSPlatform::GetCPSStoreData: Failed to load Cps Store Data."));
        return ERROR_INVALID_DATA;
    }
    const CString sPath = pHolder->GetDataFilePath();
    CCpsComRef<IXMLDOMElement> root;
    if (FAILED(pHolder->GetDocument()->get_documentElement(root.Out())) || !root) {
        LogError(TEXT("CCPSPlatform::GetCPSStoreData: Pointer to document element is NULL."));
        return ERROR_INVALID_DATA;
    }
    NodePtr object;
    int nWithoutGuid = 0;
    rc = FindObject(root.Get(), pObject->GetObjectGUID(), sPath, kWho, &object, &nWithoutGuid);
    if (rc != ERROR_SUCCESS) return rc;
    if (!object && nWithoutGuid) {
        // The entry may be the one that lost its GUID: "no entry" would delete the local item.
        LogError(Formatted(TEXT("%s: Object <%s> is not in data file <%s>, which holds an object without GUID. "
                                "Corrupt data file."),
                           kWho, (LPCWSTR)pObject->GetObjectGUID(), (LPCWSTR)sPath));
        return ERROR_INVALID_DATA;
    }
    if (!object) return ERROR_NOT_FOUND;
    std::vector<NodePtr> entries;
    rc = Entries(object.get(), kWho, sPath, &entries);
    if (rc != ERROR_SUCCESS) return rc;
    if (entries.size() != 1) {
        LogError(Formatted(TEXT("%s: Object in data file <%s> has more than one child node!"), kWho, (LPCWSTR)sPath));
        return ERROR_INVALID_DATA;
    }
    IXMLDOMNode* pEntry = entries.front().get();
    const CString sName = CpsNodeName(pEntry);
    const int nFound = sName.CompareNoCase(TEXT("Value")) == 0 ? CPS_STORE_DATA_VALUE
                       : sName.CompareNoCase(TEXT("Key")) == 0 ? CPS_STORE_DATA_KEY
                                                                : CPS_STORE_DATA_BASE;
    if (nFound == CPS_STORE_DATA_BASE) {
        LogError(Formatted(TEXT("%s: Unknown type <%s> of CPS store data object."), kWho, (LPCWSTR)sName));
        return ERROR_INVALID_DATA;
    }
    if (nFound != nExpectedKind) {
        LogError(Formatted(TEXT("%s: Found type <%s> in CPS store data object <%s> but expected <%s>."), kWho,
                           (LPCWSTR)sName, (LPCWSTR)pObject->GetObjectGUID(), KindWord(nExpectedKind)));
        return ERROR_INVALID_DATA;
    }
    if (nFound == CPS_STORE_DATA_VALUE) {
        CCPSStoreDataValue* pValue = nullptr;
        rc = GetValueData(pEntry, &pValue);
        if (rc != ERROR_SUCCESS) {
            LogError(Formatted(TEXT("%s: An error occured in the call to GetValueData for object <%s> in data file <%s>: "),
                               kWho, (LPCWSTR)pObject->GetObjectGUID(), (LPCWSTR)sPath) +
                     GetErrorMessageText(rc));
            return rc;
        }
        *ppEntry = pValue;
    } else {
        CCPSStoreDataKey* pKey = nullptr;
        rc = GetKeyData(pEntry, &pKey);
        if (rc != ERROR_SUCCESS) {
            LogError(Formatted(TEXT("%s: An error occured in the call to GetKeyData for object <%s> in data file <%s>: "),
                               kWho, (LPCWSTR)pObject->GetObjectGUID(), (LPCWSTR)sPath) +
                     GetErrorMessageText(rc));
            return rc;
        }
        *ppEntry = pKey;
    }
    return ERROR_SUCCESS;
}

DWORD CCPSPlatform::SetCPSStoreData(ICpsHandlerUser& user, const CCPSStoreData* pEntry, BOOL bMerge) {
    static const WCHAR kWho[] = TEXT("CCPSPlatform::SetCPSStoreData");
    CCPSObject* pObject = GetOwner();
    CPSStoreDataObj* pHolder = user.GetStoreData();
    if (!pHolder || !pObject) return ERROR_INVALID_PARAMETER;
    const CString sGroupFolder = user.GetCompartmentFolder(*pObject);
    const CString sPath = CPSDataFileOf(sGroupFolder);
    auto closing = [&](DWORD rc) {
        LogError(Formatted(TEXT("%s: Failed to write CPS store data to data file <%s>:"), kWho, (LPCWSTR)sPath) +
                 GetErrorMessageText(rc));
        return rc;
    };
    if (!pEntry) {
        LogError(TEXT("CCPSPlatform::SetCPSStoreData: Pointer to data object is NULL"));
        return closing(ERROR_INVALID_PARAMETER);
    }
    if (!IsWritableEntry(pEntry)) {
        LogError(Formatted(TEXT("%s: The entry of object <%s> has a type without a word, a key without a name or text a data file cannot carry."), kWho,
                           (LPCWSTR)pObject->GetObjectGUID()));
        return closing(ERROR_INVALID_DATA);
    }
    DWORD rc = pHolder->Load(sPath);
    if (rc == ERROR_SUCCESS) {
        IXMLDOMDocument* pDocument = pHolder->GetDocument();
        CCpsComRef<IXMLDOMElement> root;
        if (FAILED(pDocument->get_documentElement(root.Out())) || !root) {
            LogError(TEXT("CCPSPlatform::SetCPSStoreData: Pointer to document element is NULL."));
            return closing(ERROR_INVALID_DATA);
        }
        NodePtr object;
        rc = FindObject(root.Get(), pObject->GetObjectGUID(), sPath, kWho, &object);
        if (rc != ERROR_SUCCESS) return closing(rc);
        if (object && (pEntry->GetKind() == CPS_STORE_DATA_VALUE || !bMerge)) {
            std::vector<NodePtr> entries;
            rc = Entries(object.get(), kWho, sPath, &entries);
            for (size_t i = 0; rc == ERROR_SUCCESS && i < entries.size(); ++i) {
                const HRESULT hr = object->removeChild(entries[i].get(), nullptr);
                if (FAILED(hr)) rc = DomFailed(kWho, Formatted(TEXT("Failed to remove an entry of object <%s>"), (LPCWSTR)pObject->GetObjectGUID()), hr);
            }
            if (rc != ERROR_SUCCESS) return closing(rc);
        }
        if (!object) {
            rc = AppendObject(pDocument, root.Get(), pObject->GetObjectGUID(), sPath, &object);
            if (rc != ERROR_SUCCESS) return closing(rc);
        }
        rc = WriteEntry(pDocument, object.get(), pEntry, bMerge);
        if (rc != ERROR_SUCCESS) return closing(rc);
        pHolder->SetModified(TRUE);
        return ERROR_SUCCESS;
    }

    if (rc != ERROR_FILE_NOT_FOUND) {
        // Only a missing file gets a new document: one holding this object alone would replace
        // every other object's data.
        CString sAside;
        if (DoesNotParse(sPath)) {
            const DWORD rcMove = KeepAside(sPath, &sAside);
            if (rcMove == ERROR_SUCCESS)
                LogError(Formatted(TEXT("%s: Data file <%s> does not parse; kept aside as <%s>. Nothing was written."),
                                   kWho, (LPCWSTR)sPath, (LPCWSTR)sAside));
            else
                LogError(Formatted(TEXT("%s: Data file <%s> does not parse and could not be kept aside as <%s>: "), kWho,
                                   (LPCWSTR)sPath, (LPCWSTR)sAside) +
                         GetErrorMessageText(rcMove));
        }
        return closing(ERROR_INVALID_DATA);
    }

    if (!IsDirectoryExistent(sGroupFolder, nullptr)) CreateDirectoryAPIWrapper(sGroupFolder, TRUE, TRUE);
    CCpsComRef<IXMLDOMDocument2> document;
    HRESULT hr = CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument2,
                                  document.OutVoid());
    if (FAILED(hr) || !document) {
        LogError(Formatted(TEXT("%s: Failed to create instance of MSXML DOM Document, error code: %d"), kWho, static_cast<int>(hr)));
        return closing(ERROR_INVALID_FUNCTION);
    }
    document->put_async(VARIANT_FALSE);
    document->put_validateOnParse(VARIANT_FALSE);
    CCpsBstr tag(TEXT("Group"));
    CCpsComRef<IXMLDOMElement> root;
    hr = document->createElement(tag.Get(), root.Out());
    if (FAILED(hr) || !root) {
        LogError(Formatted(TEXT("%s: Creation of the root element in data file <%s> failed."), kWho, (LPCWSTR)sPath));
        return closing(ERROR_INVALID_FUNCTION);
    }
    hr = document->appendChild(root.Get(), nullptr);
    if (FAILED(hr))
        return closing(DomFailed(kWho, Formatted(TEXT("Failed to add the root element to the newly created data file <%s>"), (LPCWSTR)sPath), hr));
    NodePtr object;
    rc = AppendObject(document.Get(), root.Get(), pObject->GetObjectGUID(), sPath, &object);
    if (rc == ERROR_SUCCESS) rc = WriteEntry(document.Get(), object.get(), pEntry, bMerge);
    if (rc != ERROR_SUCCESS) return closing(rc);
    pHolder->Attach(document.Get(), sPath);
    return ERROR_SUCCESS;
}
