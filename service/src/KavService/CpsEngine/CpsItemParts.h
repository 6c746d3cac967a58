// What every item reader of a matching platform block shares: the item's parts read by name, and
// the steps once the handler exists.
#pragma once

#include <vector>

#include "kavplatform.h"

class CCPSObject;
class CCPSPlatform;

enum class CpsPartKind { Text, Flag, Exclusions };

// One part of an item as the definition names it, and what the item carried of it.
struct CpsItemPart {
    LPCWSTR pszName;
    CpsPartKind kind;
    CString sText;
    BOOL bPresent = FALSE;
    std::vector<CString> exclusions;
};

// The item's direct children against its parts, names compared ignoring case; a later text part
// of the same name replaces an earlier one. 1 after a line naming the reader when the DOM fails.
DWORD CpsReadItemParts(IXMLDOMElement* pItem, LPCWSTR pszReader, std::vector<CpsItemPart>& parts);

// The check (failures logged), the object's Delete mark, and the attach, after which the object
// owns the handler; a handler that fails is deleted.
DWORD CpsCheckAndAttach(CCPSPlatform* pHandler, CCPSObject* pObject, BOOL bDelete, LPCWSTR pszReader);
