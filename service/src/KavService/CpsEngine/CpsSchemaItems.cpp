// The item readers of a matching platform block for files, folders and the wallpaper: each takes
// its item's parts, builds the object's handler, lets it check itself and attaches it; a folder
// adds its exclusions to the set, a wallpaper makes its group's imports run whatever the times
// say. A test builder set through SetCpsItemBuilder reads the items in their place.
#include <vector>

#include "Common/CpsVocabulary.h"
#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "CpsEngine/CpsFileHandlers.h"
#include "CpsEngine/CpsItemParts.h"
#include "CpsEngine/CpsSchema.h"
#include "CpsEngine/CpsWallpaperProperties.h"
#include "CpsEngine/CpsXml.h"

namespace {

void Fail(const CString& sText) {
    LogError(sText);
}

// The texts of every "Exclude" below a part, in document order.
HRESULT ReadExclusions(IXMLDOMNode* pPart, std::vector<CString>* pTexts) {
    // The search covers every level below the part, so an "Exclude" nested deeper counts too. The
    // loop stops at the first failure with the earlier texts already in the vector;
    // CpsReadItemParts then gives up the whole item, so a partial list is not used.
    CCpsComRef<IXMLDOMElement> element;
    element.Attach(CpsAsElement(pPart));
    // A part that is not an element has nothing to search and counts as empty, not as a failure.
    if (!element) return S_OK;
    CCpsComRef<IXMLDOMNodeList> list;
    long nCount = 0;
    HRESULT hr = element->getElementsByTagName(g_cpsDefinition.Exclude, list.Out());
    // Success without a list is turned into a failure, so get_length is not called through a null
    // pointer.
    if (SUCCEEDED(hr) && !list) hr = E_POINTER;
    if (SUCCEEDED(hr)) hr = list->get_length(&nCount);
    for (long i = 0; SUCCEEDED(hr) && i < nCount; ++i) {
        CCpsComRef<IXMLDOMNode> node;
        CString sText;
        hr = list->get_item(i, node.Out());
        if (SUCCEEDED(hr)) hr = CpsNodeText(node.Get(), &sText);
        if (SUCCEEDED(hr)) pTexts->push_back(sText);
    }
    return hr;
}

}  // namespace

// Fills the caller's table in one pass over the item's direct children. Names are compared
// ignoring case, and children the table does not name are passed over. A missing part is no error
// here: its entry stays as the caller set it up, and judging the values is left to the handler's
// own check. Returns 0, or 1 at the first DOM failure, when the table may be half filled and must
// not be used.
DWORD CpsReadItemParts(IXMLDOMElement* pItem, LPCWSTR pszReader, std::vector<CpsItemPart>& parts) {
    CCpsComRef<IXMLDOMNodeList> children;
    long nCount = 0;
    HRESULT hr = pItem->get_childNodes(children.Out());
    if (SUCCEEDED(hr) && !children) hr = E_POINTER;
    if (SUCCEEDED(hr)) hr = children->get_length(&nCount);
    if (FAILED(hr)) {
        Fail(Formatted(TEXT("CCPSSchema::%s: Failed to get the child nodes, error code: %d"), pszReader, (int)hr));
        return 1;
    }
    for (long i = 0; i < nCount; ++i) {
        CCpsComRef<IXMLDOMNode> child;
        if (FAILED(hr = children->get_item(i, child.Out())) || !child) {
            Fail(Formatted(TEXT("CCPSSchema::%s: Failed to get child node #%d, error code: %d"), pszReader, (int)i,
                           (int)hr));
            return 1;
        }
        const CString sName = CpsNodeName(child.Get());
        for (CpsItemPart& part : parts) {
            if (sName.CompareNoCase(part.pszName) != 0) continue;
            // Presence alone sets a Flag part. Its text is not read, so a "Delete" element holding
            // 0 counts the same as an empty one.
            part.bPresent = TRUE;
            // Exclusions of a repeated block add up because they are appended to one vector: two
            // "ExcludeFiles" blocks with 2 and 3 entries give 5.
            if (part.kind == CpsPartKind::Text)
                hr = CpsNodeText(child.Get(), &part.sText);
            else if (part.kind == CpsPartKind::Exclusions)
                hr = ReadExclusions(child.Get(), &part.exclusions);
            // For a Flag part hr still holds the success of get_item, so the check passes.
            if (FAILED(hr)) {
                Fail(Formatted(TEXT("CCPSSchema::%s: Failed to read the text of child node #%d, error code: %d"),
                               pszReader, (int)i, (int)hr));
                return 1;
            }
            break;
        }
    }
    return ERROR_SUCCESS;
}

// Takes over the handler: on failure it is deleted here, on success it belongs to the object. A
// caller must therefore not touch its pointer after a nonzero result.
DWORD CpsCheckAndAttach(CCPSPlatform* pHandler, CCPSObject* pObject, BOOL bDelete, LPCWSTR pszReader) {
    // The check runs first, so an item that fails it neither marks the object for deletion nor
    // replaces a handler the object already has.
    if (DWORD rc = pHandler->CheckConsistency(TRUE, FALSE)) {
        delete pHandler;
        return rc;
    }
    if (bDelete) pObject->SetDelete(1);
    if (DWORD rc = AddCurrentPlatformProperties(pObject, pHandler)) {
        Fail(Formatted(TEXT("CCPSSchema::%s: AddCurrentPlatformProperties failed with: %d"), pszReader, (int)rc));
        delete pHandler;
        return rc;
    }
    return ERROR_SUCCESS;
}

CString CPSFolderExclusionEntry(const CString& sFolderPath, const CString& sExclude) {
    // The path "C:\Data" with the text "Temp" gives "C:\Data\Temp"; with an empty path the entry
    // is "Temp", without a leading backslash.
    return sFolderPath.IsEmpty() ? sExclude : sFolderPath + TEXT("\\") + sExclude;
}

DWORD CCPSSchema::ProcessFile(IXMLDOMElement* pItem, CCPSObject* pObject) {
    // The builder is asked before the arguments are checked, so it must cope with null pointers
    // itself. The file reader receives no switches, so all three are passed as not set.
    if (ItemBuilderSet()) return BuildItem(CPS_TYPE_FILE, pItem, pObject, CpsItemSwitches{});
    if (!pObject || !pItem) return ERROR_INVALID_PARAMETER;
    // The constructor call picks the parts by position, so this order and the indices below must
    // change together.
    std::vector<CpsItemPart> parts = {{TEXT("Path"), CpsPartKind::Text},        {TEXT("FileName"), CpsPartKind::Text},
                                   {TEXT("DefaultPath"), CpsPartKind::Text}, {TEXT("DefaultName"), CpsPartKind::Text},
                                   {TEXT("Delete"), CpsPartKind::Flag}};
    if (DWORD rc = CpsReadItemParts(pItem, TEXT("ProcessFile"), parts)) return rc;
    auto* pHandler = new (std::nothrow) CCPSFileProperties(CPS_TYPE_FILE, pObject, parts[0].sText, parts[1].sText,
                                                           parts[2].sText, parts[3].sText, parts[4].bPresent);
    if (!pHandler) {
        Fail(TEXT("CCPSSchema::ProcessFile: A CCPSFileProperties instance could not be created!"));
        return ERROR_OUTOFMEMORY;
    }
    return CpsCheckAndAttach(pHandler, pObject, parts[4].bPresent, TEXT("ProcessFile"));
}

DWORD CCPSSchema::ProcessFolder(IXMLDOMElement* pItem, CCPSObject* pObject) {
    if (ItemBuilderSet()) return BuildItem(CPS_TYPE_FOLDER, pItem, pObject, CpsItemSwitches{});
    if (!pObject || !pItem) return ERROR_INVALID_PARAMETER;
    // The order here is not the constructor's: it takes "Recurse" (5), "Merge" (4) and "Delete"
    // (3), in that sequence. A new part is best added at the end, where it shifts no index.
    std::vector<CpsItemPart> parts = {{TEXT("Path"), CpsPartKind::Text},
                                   {TEXT("ExcludeSubFolders"), CpsPartKind::Exclusions},
                                   {TEXT("ExcludeFiles"), CpsPartKind::Exclusions},
                                   {TEXT("Delete"), CpsPartKind::Flag},
                                   {TEXT("Merge"), CpsPartKind::Flag},
                                   {TEXT("Recurse"), CpsPartKind::Flag},
                                   {TEXT("Default"), CpsPartKind::Text}};
    if (DWORD rc = CpsReadItemParts(pItem, TEXT("ProcessFolder"), parts)) return rc;
    // Leading and trailing backslashes go; the two that begin a path on a server stay.
    auto* pHandler =
        new (std::nothrow) CCPSFolderProperties(CPS_TYPE_FOLDER, pObject, CPSTrimDefinitionPath(parts[0].sText),
                                                parts[6].sText, parts[5].bPresent, parts[4].bPresent, parts[3].bPresent);
    if (!pHandler) {
        Fail(TEXT("CCPSSchema::ProcessFolder: A CCPSFolderProperties instance could not be created!"));
        return ERROR_OUTOFMEMORY;
    }
    // Copied before the handler is checked and attached, so the entries below do not depend on the
    // handler's later state.
    const CString sPath = pHandler->GetPath();
    if (DWORD rc = CpsCheckAndAttach(pHandler, pObject, parts[3].bPresent, TEXT("ProcessFolder"))) return rc;
    // Reached only after a successful attach, so a rejected folder leaves no exclusions behind.
    // Folder and file texts get the same path prefix but go to separate lists.
    for (const CString& sText : parts[1].exclusions) m_lFolderExclusions.AddTail(CPSFolderExclusionEntry(sPath, sText));
    for (const CString& sText : parts[2].exclusions) m_lFileExclusions.AddTail(CPSFolderExclusionEntry(sPath, sText));
    return ERROR_SUCCESS;
}

DWORD CCPSSchema::ProcessWallpaper(IXMLDOMElement* pItem, CCPSObject* pObject) {
    if (ItemBuilderSet()) return BuildItem(CPS_TYPE_WALLPAPER, pItem, pObject, CpsItemSwitches{});
    if (!pObject || !pItem) return ERROR_INVALID_PARAMETER;
    std::vector<CpsItemPart> parts = {{TEXT("DefaultPath"), CpsPartKind::Text}};
    if (DWORD rc = CpsReadItemParts(pItem, TEXT("ProcessWallpaper"), parts)) return rc;
    auto* pHandler = new (std::nothrow) CCPSWallpaperProperties(pObject, parts[0].sText);
    if (!pHandler) {
        Fail(TEXT("CCPSSchema::ProcessWallpaper: A CCPSWallpaperProperties instance could not be created!"));
        return ERROR_OUTOFMEMORY;
    }
    // A wallpaper item has no "Delete" part, so the object's delete mark is left alone. A failed
    // check returns here, before the group's mode is changed.
    if (DWORD rc = CpsCheckAndAttach(pHandler, pObject, FALSE, TEXT("ProcessWallpaper"))) return rc;
    // The group stays with the mode even when a later item of the object replaces this handler.
    if (CCPSCompartment* pGroup = pObject->GetParent()) pGroup->SetAccessMode(0);
    return ERROR_SUCCESS;
}
