// The item readers of the registry handlers: a "RegValue" or "RegKey" of a matching platform block
// becomes its object's handler; a key's exclusions go into the set's lists and its default block
// into the handler. A test builder, when one is set, builds the item instead.
#include <memory>
#include <new>
#include <vector>

#include "Common/Log.h"
#include "CpsEngine/CpsItemParts.h"
#include "CpsEngine/CpsRegistryHandlers.h"
#include "CpsEngine/CpsSchema.h"
#include "CpsEngine/CpsStoreData.h"
#include "CpsEngine/CpsXml.h"

namespace {

// Lets unique_ptr give a COM reference back with Release instead of delete. It needs no null test,
// because unique_ptr does not call its deleter for a null pointer.
struct Releaser {
    void operator()(IUnknown* p) const { p->Release(); }
};

// Owns one reference to the node, so it can be moved but not copied; the node lives as long as the
// vector entry that holds it.
struct NodeRef {
    std::unique_ptr<IXMLDOMNode, Releaser> node;
    CString sName;
};

// The element children of a node in document order with their names; 1 after a line naming the
// reader when the DOM fails.
DWORD ElementChildren(IXMLDOMNode* pNode, LPCWSTR pszWho, std::vector<NodeRef>* pChildren) {
    CCpsComRef<IXMLDOMNodeList> list;
    long nCount = 0;
    HRESULT hr = pNode->get_childNodes(list.Out());
    if (SUCCEEDED(hr) && !list) hr = E_POINTER;
    if (SUCCEEDED(hr)) hr = list->get_length(&nCount);
    if (FAILED(hr)) {
        LogError(Formatted(TEXT("%s: Failed to get the child nodes, error code: %d"), pszWho,
                           static_cast<int>(hr)));
        return ERROR_INVALID_FUNCTION;
    }
    for (long i = 0; i < nCount; ++i) {
        NodeRef child;
        IXMLDOMNode* pRaw = nullptr;
        hr = list->get_item(i, &pRaw);
        // The raw pointer is adopted before the result is looked at, so the reference is released
        // on every way out of this pass.
        child.node.reset(pRaw);
        if (FAILED(hr) || !child.node) {
            LogError(Formatted(TEXT("%s: Failed to get child node #%d, error code: %d"), pszWho,
                               static_cast<int>(i), static_cast<int>(FAILED(hr) ? hr : E_POINTER)));
            return ERROR_INVALID_FUNCTION;
        }
        DOMNodeType type = NODE_INVALID;
        // Text, comments and other non-elements are skipped. A node whose type cannot be read is
        // skipped as well, unlike one that cannot be fetched, which fails the whole call.
        if (FAILED(child.node->get_nodeType(&type)) || type != NODE_ELEMENT) continue;
        child.sName = CpsNodeName(child.node.get());
        pChildren->push_back(std::move(child));
    }
    return ERROR_SUCCESS;
}

// Every descendant element of the name, in document order.
HRESULT Descendants(IXMLDOMNode* pNode, LPCWSTR pszName, CCpsComRef<IXMLDOMNodeList>& list, long* pnCount) {
    *pnCount = 0;
    CCpsComRef<IXMLDOMElement> element;
    element.Attach(CpsAsElement(pNode));
    // The two codes made here differ on purpose for the caller: E_NOINTERFACE means the node is no
    // element, E_POINTER that the search succeeded but gave no list. The count is already 0 in
    // both cases.
    if (!element) return E_NOINTERFACE;
    CCpsBstr name(pszName);
    HRESULT hr = element->getElementsByTagName(name.Get(), list.Out());
    if (FAILED(hr)) return hr;
    if (!list) return E_POINTER;
    return list->get_length(pnCount);
}

// The type code of a definition's "Type" word, ignoring case; REG_NONE only where allowed.
int RegistryTypeOf(const CString& sWord, BOOL bNoneAllowed) {
    static const struct {
        LPCWSTR pszWord;
        int nCode;
    } kWords[] = {{TEXT("REG_SZ"), REG_SZ},
                  {TEXT("REG_EXPAND_SZ"), REG_EXPAND_SZ},
                  {TEXT("REG_BINARY"), REG_BINARY},
                  {TEXT("REG_DWORD"), REG_DWORD},
                  {TEXT("REG_MULTI_SZ"), REG_MULTI_SZ},
                  {TEXT("REG_QWORD"), REG_QWORD}};
    // REG_NONE is kept out of the table because its use depends on the caller: a "RegValue" item
    // accepts it, while in a key's default block the same word ends as CPS_VALUE_UNKNOWN.
    if (bNoneAllowed && sWord.CompareNoCase(TEXT("REG_NONE")) == 0) return REG_NONE;
    for (const auto& w : kWords)
        if (sWord.CompareNoCase(w.pszWord) == 0) return w.nCode;
    // A missing or misspelt word is not an error at this point; the handler receives the unknown
    // code and has to deal with it.
    return CPS_VALUE_UNKNOWN;
}

// The key handler's exclusion entry: its key path, "\" and the text.
CString ExclusionEntry(const CCPSRegistryKeyProperties& key, const CString& sText) {
    const CString& sPath = key.GetRegistryPath();
    // With the path "Software\Vendor", the name "App" and the text "Cache" the entry is
    // "Software\Vendor\App\Cache"; with an empty path it is "App\Cache".
    return (sPath.IsEmpty() ? CString() : sPath + TEXT("\\")) + key.GetName() + TEXT("\\") + sText;
}

}  // namespace

DWORD CCPSSchema::ProcessRegistryValue(IXMLDOMElement* pItem, CCPSObject* pObject, BYTE nProgramFiles,
                                       BYTE nWinDir, BYTE nUserProfile) {
    // A builder gets the item before any argument check, together with the switches that the code
    // below would set on the handler.
    if (ItemBuilderSet())
        return BuildItem(CPS_TYPE_REGISTRY_VALUE, pItem, pObject,
                         CpsItemSwitches{nProgramFiles, nWinDir, nUserProfile});
    if (!pObject || !pItem) return ERROR_INVALID_PARAMETER;
    // The references below bind to these entries by index, so the order must match them and the
    // vector must not grow while they are in use.
    std::vector<CpsItemPart> parts = {{TEXT("ValueName"), CpsPartKind::Text}, {TEXT("Key"), CpsPartKind::Text},
                                      {TEXT("Type"), CpsPartKind::Text},      {TEXT("Default"), CpsPartKind::Text},
                                      {TEXT("Delete"), CpsPartKind::Flag}};
    if (DWORD rc = CpsReadItemParts(pItem, TEXT("ProcessRegistryValue"), parts)) return rc;
    const CString& sValueName = parts[0].sText;
    const CString& sKey = parts[1].sText;
    const CString& sType = parts[2].sText;
    const CString& sDefault = parts[3].sText;
    const DWORD nDelete = parts[4].bPresent ? 1 : 0;
    auto* pHandler = new (std::nothrow)
        CCPSRegistryValueProperties(CPS_TYPE_REGISTRY_VALUE, pObject, sValueName, sKey, CString(),
                                    RegistryTypeOf(sType, TRUE), sDefault, nDelete);
    if (!pHandler) {
        LogError(
            TEXT("CCPSSchema::ProcessRegistryValue: A CCPSRegistryValueProperties instance could not be "
                 "created!"));
        return ERROR_OUTOFMEMORY;
    }
    // The switches are set before CpsCheckAndAttach, so they are in place when the handler checks
    // itself and when the object receives it.
    pHandler->SetProgramFilesSwitch(nProgramFiles);
    pHandler->SetWinDirSwitch(nWinDir);
    pHandler->SetUserProfileSwitch(nUserProfile);
    return CpsCheckAndAttach(pHandler, pObject, nDelete, TEXT("ProcessRegistryValue"));
}

// Works in two stages. First the handler is built, checked and attached like that of any other
// item, and its exclusions are added to the set. Then, if the item has a "Default" part, that
// block is read into the handler, which by now belongs to the object. A failure in the first stage
// deletes the handler in CpsCheckAndAttach; one in the second has to detach it from the object
// through drop.
DWORD CCPSSchema::ProcessRegistryKey(IXMLDOMElement* pItem, CCPSObject* pObject, BYTE nProgramFiles,
                                     BYTE nWinDir, BYTE nUserProfile) {
    if (ItemBuilderSet())
        return BuildItem(CPS_TYPE_REGISTRY_KEY, pItem, pObject,
                         CpsItemSwitches{nProgramFiles, nWinDir, nUserProfile});
    if (!pObject || !pItem) return ERROR_INVALID_PARAMETER;
    std::vector<CpsItemPart> parts = {{TEXT("Key"), CpsPartKind::Text},
                                      {TEXT("ExcludeSubKeys"), CpsPartKind::Exclusions},
                                      {TEXT("ExcludeValues"), CpsPartKind::Exclusions},
                                      {TEXT("Delete"), CpsPartKind::Flag},
                                      {TEXT("Merge"), CpsPartKind::Flag},
                                      {TEXT("Recurse"), CpsPartKind::Flag},
                                      {TEXT("Default"), CpsPartKind::Flag}};
    if (DWORD rc = CpsReadItemParts(pItem, TEXT("ProcessRegistryKey"), parts)) return rc;
    const CString& sKey = parts[0].sText;
    const std::vector<CString>& keyExclusions = parts[1].exclusions;
    const std::vector<CString>& valueExclusions = parts[2].exclusions;
    const DWORD nDelete = parts[3].bPresent ? 1 : 0;
    const DWORD nMerge = parts[4].bPresent ? 1 : 0;
    const DWORD nRecurse = parts[5].bPresent ? 1 : 0;
    const BOOL bDefault = parts[6].bPresent;
    auto* pHandler = new (std::nothrow)
        CCPSRegistryKeyProperties(CPS_TYPE_REGISTRY_KEY, pObject, sKey, nDelete, nMerge, nRecurse);
    if (!pHandler) {
        LogError(TEXT(
            "CCPSSchema::ProcessRegistryKey: A CCPSRegistryKeyProperties instance could not be created!"));
        return ERROR_OUTOFMEMORY;
    }
    pHandler->SetProgramFilesSwitch(nProgramFiles);
    pHandler->SetWinDirSwitch(nWinDir);
    pHandler->SetUserProfileSwitch(nUserProfile);
    // Must return on failure, because the handler is deleted by then. After success the object
    // owns it, and the raw pointer is only borrowed for the rest of the method.
    if (DWORD rc = CpsCheckAndAttach(pHandler, pObject, nDelete, TEXT("ProcessRegistryKey"))) return rc;
    // The entries are built from the handler's own path and name, not from the raw "Key" text.
    // They are added before the default block is read, and drop does not take them out again.
    for (const CString& sText : keyExclusions)
        m_lRegistryKeyExclusions.AddTail(ExclusionEntry(*pHandler, sText));
    for (const CString& sText : valueExclusions)
        m_lRegistryValueExclusions.AddTail(ExclusionEntry(*pHandler, sText));
    if (!bDefault) return ERROR_SUCCESS;

    // Every failure of the default block leaves the object without a handler.
    auto drop = [&](DWORD rc) {
        AddCurrentPlatformProperties(pObject, nullptr);
        return rc;
    };
    CCpsComRef<IXMLDOMNodeList> defaults;
    long nCount = 0;
    CCpsBstr tag(TEXT("Default"));
    // This search covers all levels and, unlike the part table, respects case. It can therefore
    // count differently from bDefault, which only says that a direct child of that name exists in
    // some spelling.
    HRESULT hr = pItem->getElementsByTagName(tag.Get(), defaults.Out());
    if (FAILED(hr) || !defaults) {
        LogError(TEXT("CCPSSchema::ProcessRegistryKey: Failed to obtain the default nodes!"));
        return drop(ERROR_INVALID_FUNCTION);
    }
    if (FAILED(defaults->get_length(&nCount))) {
        LogError(
            TEXT("CCPSSchema::ProcessRegistryKey: Failed to obtain the number of nodes returned by "
                 "getElementsByTagName."));
        return drop(ERROR_INVALID_FUNCTION);
    }
    // A block with a "Default" of its own below it is ambiguous: none is read.
    if (nCount != 1) return ERROR_SUCCESS;
    CCpsComRef<IXMLDOMNode> node;
    CCpsComRef<IXMLDOMElement> block;
    if (SUCCEEDED(defaults->get_item(0, node.Out())) && node) block.Attach(CpsAsElement(node.Get()));
    if (!block) {
        LogError(TEXT("CCPSSchema::ProcessRegistryKey: Failed to obtain the default node!"));
        return drop(ERROR_INVALID_FUNCTION);
    }
    // The handler is passed as the parent of the first level; deeper levels are added below the
    // sub-keys created there.
    if (DWORD rc = ReadRegistryKeyDefaultValues(block.Get(), pObject, pHandler)) {
        LogError(
            Formatted(TEXT("CCPSSchema::ProcessRegistryKey: ReadRegistryKeyDefaultValues failed with: %d"),
                      static_cast<int>(rc)));
        return drop(rc);
    }
    return ERROR_SUCCESS;
}

// Reads one level of the block per call: a "RegKey" child becomes a sub-key of pKey and is then
// read by the same method, a "RegValue" child becomes a value of pKey. The first failure ends the
// whole read and is passed up through the levels. What was added until then stays in pKey, and
// ProcessRegistryKey drops the top handler with it.
DWORD CCPSSchema::ReadRegistryKeyDefaultValues(IXMLDOMElement* pElement, CCPSObject* pObject,
                                               CCPSRegistryKeyProperties* pKey) {
    static const WCHAR kWho[] = TEXT("CCPSSchema::ReadRegistryKeyDefaultValues");
    if (!pElement || !pObject || !pKey) return ERROR_INVALID_PARAMETER;
    std::vector<NodeRef> children;
    if (DWORD rc = ElementChildren(pElement, kWho, &children)) return rc;
    for (const NodeRef& child : children) {
        if (child.sName.CompareNoCase(TEXT("RegKey")) == 0) {
            CCpsComRef<IXMLDOMNodeList> keys;
            long nKeys = 0;
            // All descendants are searched, so the names of deeper sub-keys are in the list as
            // well and the first one is used. For a key "A" containing a key "B", the list holds A
            // and B, and item 0 is A. This relies on a "RegKey" having its own "Key" before any
            // nested "RegKey".
            const HRESULT hrList = Descendants(child.node.get(), TEXT("Key"), keys, &nKeys);
            // E_POINTER is let through with a count of 0, so a missing list is reported by the
            // next check, the same way as a "RegKey" without a "Key".
            if (FAILED(hrList) && hrList != E_POINTER) {
                LogError(
                    TEXT("CCPSSchema::ReadRegistryKeyDefaultValues: Failed to obtain the regkey nodes!"));
                return ERROR_INVALID_FUNCTION;
            }
            CCpsComRef<IXMLDOMNode> first;
            // With no "Key" found, the item is not requested and E_FAIL stands in as the code to
            // log.
            HRESULT hr = nKeys > 0 ? keys->get_item(0, first.Out()) : E_FAIL;
            if (FAILED(hr) || !first) {
                LogError(Formatted(TEXT("%s: Failed to get the regkey node, error code: %d"), kWho,
                                   static_cast<int>(FAILED(hr) ? hr : E_POINTER)));
                return ERROR_INVALID_FUNCTION;
            }
            CString sName;
            hr = CpsNodeText(first.Get(), &sName);
            if (FAILED(hr)) {
                LogError(Formatted(TEXT("%s: Failed to get the text of the regkey node, error code: %d"),
                                   kWho, static_cast<int>(hr)));
                return ERROR_INVALID_FUNCTION;
            }
            auto* pSub =
                new (std::nothrow) CCPSRegistryKeyProperties(CPS_TYPE_REGISTRY_KEY, pObject, sName, 0, 0, 0);
            if (!pSub) {
                LogError(
                    TEXT("CCPSSchema::ReadRegistryKeyDefaultValues: A CCPSRegistryKeyProperties instance "
                         "could not "
                         "be created!"));
                return ERROR_INVALID_DATA;
            }
            // The sub-key is added before its content is read. From here pKey owns it, so a
            // failure further down needs no delete; only a refused add leaves it to be deleted
            // here.
            if (DWORD rc = pKey->AddDefaultKey(pSub)) {
                delete pSub;
                LogError(Formatted(TEXT("%s: AddDefaultKey failed with: %d"), kWho, static_cast<int>(rc)));
                return rc;
            }
            CCpsComRef<IXMLDOMElement> element;
            element.Attach(CpsAsElement(child.node.get()));
            // If the child could not be had as an element, a null pointer goes in, and the check
            // at the top of the call returns ERROR_INVALID_PARAMETER. The depth of the recursion
            // follows the nesting of the definition.
            if (DWORD rc = ReadRegistryKeyDefaultValues(element.Get(), pObject, pSub)) return rc;
        } else if (child.sName.CompareNoCase(TEXT("RegValue")) == 0) {
            std::vector<NodeRef> parts;
            if (DWORD rc = ElementChildren(child.node.get(), kWho, &parts)) return rc;
            CString sName;
            // Without a "Type" element the value keeps this unknown code, and without a
            // "ValueName" its name stays empty. Neither is refused here; AddDefaultValue gets the
            // value as it is.
            int nType = CPS_VALUE_UNKNOWN;
            for (const NodeRef& part : parts) {
                if (part.sName.CompareNoCase(TEXT("ValueName")) == 0) {
                    if (const HRESULT hr = CpsNodeText(part.node.get(), &sName); FAILED(hr)) {
                        LogError(Formatted(
                            TEXT("%s: Failed to get the text of the value's name node, error code: %d"), kWho,
                            static_cast<int>(hr)));
                        return ERROR_INVALID_FUNCTION;
                    }
                } else if (part.sName.CompareNoCase(TEXT("Type")) == 0) {
                    CString sType;
                    if (const HRESULT hr = CpsNodeText(part.node.get(), &sType); FAILED(hr)) {
                        LogError(Formatted(
                            TEXT("%s: Failed to get the text of the value's type node, error code: %d"), kWho,
                            static_cast<int>(hr)));
                        return ERROR_INVALID_FUNCTION;
                    }
                    nType = RegistryTypeOf(sType, FALSE);
                }
            }
            // The key and default texts are left empty: the value's place comes from the key it is
            // added to, and this loop reads just its name and type.
            auto* pValue = new (std::nothrow) CCPSRegistryValueProperties(
                CPS_TYPE_REGISTRY_VALUE, pObject, sName, CString(), CString(), nType, CString(), 0);
            if (!pValue) {
                LogError(TEXT(
                    "CCPSSchema::ReadRegistryKeyDefaultValues: A CCPSRegistryValueProperties instance could "
                    "not be created!"));
                return ERROR_INVALID_DATA;
            }
            // As with sub-keys, pKey owns the value once it is added, and a refused one is deleted
            // here.
            if (DWORD rc = pKey->AddDefaultValue(pValue)) {
                delete pValue;
                LogError(Formatted(TEXT("%s: AddDefaultValue failed with: %d"), kWho, static_cast<int>(rc)));
                return rc;
            }
        }
    }
    // Children with other names are ignored. This matters in the recursive calls, where the "Key"
    // that named the sub-key is among the children again.
    return ERROR_SUCCESS;
}
