// The application-server optimisation's definition files: listing, validation and the loose
// reader. The reader uses only item locations; platform conditions, groups and GUIDs are the
// settings engine's and are not read here.
#include "Features/PellamOptDefinitions.h"

#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Configuration/KavConfig.h"
#include "CpsEngine/CpsXml.h"

namespace {

// Two separate passes work on definition files. The first lists a folder's XML files and drops
// from the caller's array those that fail schema validation, using the schema a file names for
// itself or else the one in the installation directory. The second loads one file again without
// validating, collects its Object elements, reads at most one item from each and passes it to the
// caller's callback. The second pass does not check that the first took place, so a caller that
// wants only valid files has to list or validate beforehand. Node pointers kept in arrays are
// owned references that must be released once.
const WCHAR kValidationSchema[] = TEXT("CPSValidationSchema.xsd");
const WCHAR kSchemaLocation[] = TEXT("xsi:noNamespaceSchemaLocation");

void Info(const CString& sText) {
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, sText);
}
void Error(const CString& sText) {
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_ERROR, sText);
}

// COM for the thread while one file is read; uninitialised only when this scope initialised it.
class CComScope {
public:
    // CoInitializeEx also succeeds, with S_FALSE, on a thread that already has COM in the same
    // mode, and that success needs its own CoUninitialize. On a thread in the multithreaded mode
    // the call fails, the flag stays false and the destructor leaves the thread's COM alone.
    CComScope() : m_bInitialised(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ~CComScope() {
        if (m_bInitialised) CoUninitialize();
    }
    // A copy would carry the flag along and uninitialise COM twice for one initialisation.
    CComScope(const CComScope&) = delete;
    CComScope& operator=(const CComScope&) = delete;

private:
    bool m_bInitialised;
};

// A null node or a failed query gives NODE_INVALID, which equals none of the types tested for
// below, so callers need no check of their own.
DOMNodeType NodeType(IXMLDOMNode* pNode) {
    DOMNodeType type = NODE_INVALID;
    if (!pNode || FAILED(pNode->get_nodeType(&type))) return NODE_INVALID;
    return type;
}

// The node's children that are not comments, each with a reference the caller releases.
BOOL NonCommentChildren(IXMLDOMNode* pNode, CArray<IXMLDOMNode*>& children) {
    CCpsComRef<IXMLDOMNodeList> list;
    long nCount = 0;
    // The only failing exit comes before any node is added, so a caller that gets FALSE has
    // nothing to release. An empty list is a success with nothing added.
    if (FAILED(pNode->get_childNodes(list.Out())) || !list || FAILED(list->get_length(&nCount))) return FALSE;
    for (long i = 0; i < nCount; ++i) {
        IXMLDOMNode* pChild = nullptr;
        if (FAILED(list->get_item(i, &pChild)) || !pChild) continue;
        if (NodeType(pChild) == NODE_COMMENT) {
            pChild->Release();
            continue;
        }
        // The reference obtained from get_item moves into the array. CArray does not release raw
        // pointers, so whoever owns the array must do it.
        children.Add(pChild);
    }
    return TRUE;
}

void ReleaseAll(CArray<IXMLDOMNode*>& nodes) {
    for (INT_PTR i = 0; i < nodes.GetSize(); ++i) nodes[i]->Release();
    nodes.RemoveAll();
}

// The first non-comment child, with a reference the caller releases; null when there is none.
IXMLDOMNode* FirstNonCommentChild(IXMLDOMNode* pNode) {
    CArray<IXMLDOMNode*> children;
    if (!pNode || !NonCommentChildren(pNode, children) || children.IsEmpty()) return nullptr;
    IXMLDOMNode* pFirst = children[0];
    children[0] = nullptr;
    // Starts at 1 because the reference in slot 0 goes to the caller; the others would leak when
    // the array goes out of scope.
    for (INT_PTR i = 1; i < children.GetSize(); ++i) children[i]->Release();
    return pFirst;
}

// A schema a definition file names for itself is read from a file beside it or on this machine,
// never from another computer: a path naming a server would have the machine authenticate to
// whatever server the file's author chose, and one climbing out of the definitions folder reaches
// files no setting named.
BOOL IsOwnSchemaLocal(const CString& sLocation) {
    CString sPath = sLocation;
    sPath.Trim();
    sPath.Replace(TEXT('/'), TEXT('\\'));
    if (sPath.Left(2) == TEXT("\\\\")) return FALSE;
    // The added backslashes let one search find a ".." step at the start, middle or end:
    // "..\a.xsd" becomes "\..\a.xsd\" and is refused, while "a..b.xsd" becomes "\a..b.xsd\" and
    // passes.
    return (TEXT("\\") + sPath + TEXT("\\")).Find(TEXT("\\..\\")) < 0;
}

// Loads sFile into the document with validation while parsing. The schema the file names is
// looked at before the parser may fetch it: parsed first without external references, then
// parsed again resolving them when it names a local one. FALSE after a log line otherwise.
BOOL ParseValidating(IXMLDOMDocument2* pDocument, const CString& sFile) {
    // With asynchronous loading off, load returns only once parsing has ended, so the result and
    // the root element can be read straight away.
    pDocument->put_async(VARIANT_FALSE);
    pDocument->put_validateOnParse(VARIANT_TRUE);
    pDocument->put_resolveExternals(VARIANT_FALSE);
    CCpsBstr path(sFile);
    VARIANT_BOOL bLoaded = VARIANT_FALSE;
    HRESULT hr = pDocument->load(CpsBstrVariant(path.Get()), &bLoaded);
    // Both results count: for malformed XML load returns S_FALSE, which SUCCEEDED accepts, and
    // only bLoaded shows the failure.
    if (SUCCEEDED(hr) && bLoaded == VARIANT_TRUE) {
        CCpsComRef<IXMLDOMElement> root;
        CString sLocation;
        CCpsBstr name(kSchemaLocation);
        if (SUCCEEDED(pDocument->get_documentElement(root.Out())) && root &&
            CpsAttribute(root.Get(), name.Get(), &sLocation) == S_OK) {
            if (!IsOwnSchemaLocal(sLocation)) {
                Error(Formatted(
                    TEXT("The schema <%s> named in <%s> is not a file beside it or on this machine"),
                    (LPCWSTR)sLocation, (LPCWSTR)sFile));
                return FALSE;
            }
            pDocument->put_resolveExternals(VARIANT_TRUE);
            // The setting affects only a later load, hence the second parse. It replaces the first
            // tree and overwrites hr and bLoaded, so the test below judges whichever load ran
            // last. A file naming no schema skips this and is left to the caller's check against
            // the installed one.
            hr = pDocument->load(CpsBstrVariant(path.Get()), &bLoaded);
        }
    }
    if (SUCCEEDED(hr) && bLoaded == VARIANT_TRUE) return TRUE;
    Error(TEXT("parseError occurs"));
    return FALSE;
}

// Validates the loaded document against the installed schema, which has no target namespace.
BOOL ValidateWithInstalledSchema(IXMLDOMDocument2* pDocument, BOOL bLog) {
    const CString sSchema =
        KavConfig::GetInstance().GetInstallationDirectory() + TEXT("\\") + kValidationSchema;
    if (!IsFileExistent(sSchema, nullptr)) {
        Error(TEXT("validation path not exist, failed"));
        return FALSE;
    }
    CCpsComRef<IXMLDOMSchemaCollection2> cache;
    CCpsComRef<IXMLDOMDocument2> schema;
    if (FAILED(CoCreateInstance(CLSID_XMLSchemaCache60, nullptr, CLSCTX_SERVER, IID_IXMLDOMSchemaCollection2,
                                cache.OutVoid())) ||
        !cache ||
        FAILED(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_SERVER, IID_IXMLDOMDocument2,
                                schema.OutVoid())) ||
        !schema) {
        Error(TEXT("CreateInstance failed"));
        return FALSE;
    }
    schema->put_async(VARIANT_FALSE);
    schema->put_validateOnParse(VARIANT_TRUE);
    CCpsBstr schemaPath(sSchema);
    VARIANT_BOOL bLoaded = VARIANT_FALSE;
    // The schema has to be loaded before it is added to the cache, and the cache filled before the
    // document is tied to it and validated.
    schema->load(CpsBstrVariant(schemaPath.Get()), &bLoaded);
    CCpsBstr noNamespace(TEXT(""));
    if (FAILED(cache->add(noNamespace.Get(), CpsUnknownVariant(schema.Get())))) {
        Error(TEXT("schema collection failed"));
        return FALSE;
    }
    CCpsComRef<IXMLDOMParseError> error;
    long nCode = 0;
    // An invalid document makes validate return S_FALSE, which FAILED does not catch, so the error
    // object's code is read as well; a nonzero code means invalid.
    if (FAILED(pDocument->putref_schemas(CpsUnknownVariant(cache.Get()))) ||
        FAILED(pDocument->validate(error.Out())) ||
        (error && SUCCEEDED(error->get_errorCode(&nCode)) && nCode)) {
        if (bLog) {
            CCpsBstr reason;
            // The error object is still null when attaching the cache failed, and the reason then
            // stays empty.
            if (error) error->get_reason(reason.Out());
            Error(Formatted(TEXT("validation failed, reason: %s"), (LPCWSTR)reason.Text()));
        }
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// Both exits go through validation, so the caller receives just the files that passed. TRUE does
// not promise a non-empty list; FALSE is returned only for a null array.
BOOL PellamOptListDefinitionFiles(const CString& sPath, CStringArray* pFiles, BOOL bLogValidation) {
    if (!pFiles) return FALSE;
    pFiles->RemoveAll();
    WIN32_FIND_DATAW data;
    HANDLE hFind = INVALID_HANDLE_VALUE;
    // A folder without a definition file is an empty list, not a failure.
    if (FindFirstFileAPIWrapper(sPath + TEXT("\\*.XML"), &data, &hFind, kMissingIsSuccess, kLogFailure) !=
            ERROR_SUCCESS ||
        hFind == INVALID_HANDLE_VALUE)
        return PellamOptValidateDefinitionFiles(pFiles, bLogValidation);
    // The first match is already in data when the loop starts, so the next one is fetched at the
    // end of each round. A directory whose name fits the pattern is skipped.
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            pFiles->Add(sPath + TEXT("\\") + data.cFileName);
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    return PellamOptValidateDefinitionFiles(pFiles, bLogValidation);
}

// Filters the array in place and keeps the order of the remaining files. It answers TRUE even when
// every file was removed, so callers must look at the array's size.
BOOL PellamOptValidateDefinitionFiles(CStringArray* pFiles, BOOL bLogValidation) {
    if (!pFiles) return FALSE;
    for (INT_PTR i = 0; i < pFiles->GetSize();) {
        const CString sFile = pFiles->GetAt(i);
        if (LoadAndValidateDefinitionFile(sFile, bLogValidation)) {
            if (bLogValidation) Info(Formatted(TEXT("Validation success, file name: %s"), (LPCWSTR)sFile));
            ++i;
            continue;
        }
        if (bLogValidation) Error(Formatted(TEXT("Validation failed, file name: %s"), (LPCWSTR)sFile));
        // Removal moves the next file into slot i, so i stays put. With three files and the second
        // invalid, i remains 1 and the former third file is tested there.
        pFiles->RemoveAt(i);
    }
    return TRUE;
}

BOOL LoadAndValidateDefinitionFile(const CString& sFile, BOOL bLog) {
    // Declared ahead of the COM references so that it is destroyed after them; releasing them
    // after CoUninitialize would be invalid.
    CComScope com;
    if (bLog) Info(TEXT("Loading and validating the group definition file <") + sFile + TEXT("> ..."));
    CCpsComRef<IXMLDOMDocument2> document;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_SERVER, IID_IXMLDOMDocument2,
                                document.OutVoid())) ||
        !document) {
        if (bLog) Error(TEXT("CreateInstance failed"));
        return FALSE;
    }
    if (!ParseValidating(document.Get(), sFile)) return FALSE;
    CCpsComRef<IXMLDOMElement> root;
    if (FAILED(document->get_documentElement(root.Out())) || !root) {
        Error(TEXT("get document element failed"));
        return FALSE;
    }
    CString sLocation;
    CCpsBstr name(kSchemaLocation);
    const HRESULT hr = CpsAttribute(root.Get(), name.Get(), &sLocation);
    if (FAILED(hr)) {
        Error(TEXT("get text failed"));
        return FALSE;
    }
    // S_OK means the file names its own schema, which the second load in ParseValidating has
    // already applied. Any other success code counts as no such attribute, and the installed
    // schema decides.
    if (hr == S_OK)
        Info(TEXT("validation was done successfully during loading of the document"));
    else if (!ValidateWithInstalledSchema(document.Get(), bLog))
        return FALSE;
    if (bLog) Info(TEXT("Successfully loaded and validated the group definitions file"));
    return TRUE;
}

// Searches depth first, so objects come out in document order at whatever depth they stand. The
// caller releases the collected nodes.
void CollectObjectElements(IXMLDOMNode* pNode, CArray<IXMLDOMNode*>& objects) {
    CCpsComRef<IXMLDOMNodeList> list;
    long nCount = 0;
    if (!pNode || FAILED(pNode->get_childNodes(list.Out())) || !list || FAILED(list->get_length(&nCount)))
        return;
    for (long i = 0; i < nCount; ++i) {
        IXMLDOMNode* pChild = nullptr;
        if (FAILED(list->get_item(i, &pChild)) || !pChild) continue;
        if (NodeType(pChild) == NODE_ELEMENT && CpsNodeName(pChild) == TEXT("Object")) {
            // The array takes over the reference, so there is no Release on this path. The search
            // does not go below a match, which leaves an Object nested in another one uncollected.
            objects.Add(pChild);
            continue;
        }
        CollectObjectElements(pChild, objects);
        pChild->Release();
    }
}

// Follows the first non-comment child twice: from the object to its platform element, then to the
// item. Later siblings at either level are not read. FALSE means a level was missing or the item's
// children could not be listed.
BOOL PellamOptWalkDefinition(IXMLDOMNode* pObject, PellamOptItem* pItem) {
    CCpsComRef<IXMLDOMNode> platform;
    platform.Attach(FirstNonCommentChild(pObject));
    if (!platform) return FALSE;
    CCpsComRef<IXMLDOMNode> item;
    item.Attach(FirstNonCommentChild(platform.Get()));
    if (!item) return FALSE;
    return PellamOptParseItem(item.Get(), pItem);
}

// Clears the output first, so nothing from an earlier item survives. File and registry items share
// the fields: Path or Key fills sPath, FileName or ValueName fills sName, and a repeated element
// overwrites the earlier one. Unknown elements are ignored.
BOOL PellamOptParseItem(IXMLDOMNode* pItem, PellamOptItem* pOut) {
    *pOut = PellamOptItem();
    pOut->sType = CpsNodeName(pItem);
    CArray<IXMLDOMNode*> parts;
    if (!NonCommentChildren(pItem, parts)) return FALSE;
    for (INT_PTR i = 0; i < parts.GetSize(); ++i) {
        const CString sName = CpsNodeName(parts[i]);
        if (sName == TEXT("Path") || sName == TEXT("Key")) {
            pOut->sPath = GetXmlNodeText(parts[i]);
        } else if (sName == TEXT("FileName") || sName == TEXT("ValueName")) {
            pOut->sName = GetXmlNodeText(parts[i]);
        } else if (sName == TEXT("Recurse")) {
            // Presence alone sets the flag; the element's text is not looked at. Merge works the
            // same way.
            pOut->bRecurse = TRUE;
        } else if (sName == TEXT("Merge")) {
            pOut->bMerge = TRUE;
        } else if (sName.Left(7) == TEXT("Exclude")) {
            // The test compares seven letters, so any element whose name begins with "Exclude"
            // counts. Each of its non-comment children adds one entry, and several such elements
            // add up in one list.
            CArray<IXMLDOMNode*> entries;
            if (NonCommentChildren(parts[i], entries))
                for (INT_PTR j = 0; j < entries.GetSize(); ++j)
                    pOut->exclusions.Add(GetXmlNodeText(entries[j]));
            ReleaseAll(entries);
        }
    }
    ReleaseAll(parts);
    return TRUE;
}

// Reads the first child only, and only if it is a text node. An empty element, or one that opens
// with a comment or a nested element, gives an empty string.
CString GetXmlNodeText(IXMLDOMNode* pElement) {
    CCpsComRef<IXMLDOMNode> first;
    if (!pElement || FAILED(pElement->get_firstChild(first.Out())) || !first ||
        NodeType(first.Get()) != NODE_TEXT)
        return CString();
    CString sText;
    CpsNodeText(first.Get(), &sText);
    return sText;
}

// Compares whole names, without wildcards. The index advances only past a kept name, because
// RemoveAt shifts the next one into the current slot: removing "b" from a, b, c leaves c to be
// tested at index 1.
void RemoveExcludedNames(CStringArray& names, const CStringArray& exclusions) {
    for (INT_PTR i = 0; i < names.GetSize();) {
        BOOL bExcluded = FALSE;
        for (INT_PTR j = 0; j < exclusions.GetSize() && !bExcluded; ++j)
            bExcluded = names[i] == exclusions[j];
        if (bExcluded)
            names.RemoveAt(i);
        else
            ++i;
    }
}

// TRUE means the file was loaded, not that its items were handled: the handler's result is not
// passed on, and an object without a readable item is skipped. The item lives for one round of the
// loop, so a handler must copy what it wants to keep.
BOOL PellamOptProcessDefinitionFile(const CString& sFile, CTlsUserData* pTls, CImpersonator* pImpersonator,
                                    KavJitContext* pContext, PFN_PELLAM_ITEM_HANDLER pfnHandler) {
    CComScope com;
    CCpsComRef<IXMLDOMDocument2> document;
    // Starting out false lets a failed CoCreateInstance end in the same failure exit as a failed
    // load.
    VARIANT_BOOL bLoaded = VARIANT_FALSE;
    if (SUCCEEDED(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument2,
                                   document.OutVoid())) &&
        document) {
        // Read as it stands: nothing outside the file is fetched and nothing is validated again.
        document->put_async(VARIANT_FALSE);
        document->put_validateOnParse(VARIANT_FALSE);
        document->put_resolveExternals(VARIANT_FALSE);
        CCpsBstr path(sFile);
        if (FAILED(document->load(CpsBstrVariant(path.Get()), &bLoaded))) bLoaded = VARIANT_FALSE;
        if (bLoaded == VARIANT_TRUE) {
            Info(Formatted(TEXT("Load %s success"), (LPCWSTR)sFile));
        } else {
            CCpsComRef<IXMLDOMParseError> error;
            CCpsBstr reason;
            if (SUCCEEDED(document->get_parseError(error.Out())) && error &&
                SUCCEEDED(error->get_reason(reason.Out())))
                Info(Formatted(TEXT("Load %s failed, reason: %s"), (LPCWSTR)sFile, (LPCWSTR)reason.Text()));
        }
    }
    if (bLoaded != VARIANT_TRUE) {
        Info(Formatted(TEXT("Load failed: %s"), (LPCWSTR)sFile));
        return FALSE;
    }
    CArray<IXMLDOMNode*> objects;
    CollectObjectElements(document.Get(), objects);
    for (INT_PTR i = 0; i < objects.GetSize(); ++i) {
        PellamOptItem item;
        if (PellamOptWalkDefinition(objects[i], &item) && pfnHandler)
            pfnHandler(pTls, pImpersonator, pContext, item);
    }
    // The nodes are released here, while the document and the COM scope are still alive.
    ReleaseAll(objects);
    return TRUE;
}
