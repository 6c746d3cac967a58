// Loading a definition set: listing "*.XML" in the definitions folder, parsing and validating
// each file (its own schema while parsing, else the installed CPSValidationSchema.xsd), and
// reading its root, global settings, groups and objects. A file that fails is skipped with its
// reason and the others load; definition files are outside input, so the DOM never reads a DTD,
// an entity or a schema from a URL (the XML area refuses them whatever the switches say).
#include "CpsEngine/CpsSchema.h"

#include "Common/CallSwitches.h"
#include "Common/CpsVocabulary.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/PathHelpers.h"
#include "Configuration/KavConfig.h"
#include "CpsEngine/CpsXml.h"

namespace {

// ValidateWithInstalledSchema looks for this name in the installation directory. It serves only
// the definition files whose root element names no schema of its own.
constexpr WCHAR kValidationSchema[] = TEXT("CPSValidationSchema.xsd");

// One pointer for the whole process, not one for each CCPSSchema: whatever SetCpsItemBuilder
// stores here is used by BuildItem of every schema object. It starts as null, and BuildItem then
// does nothing and returns 0.
PFN_CPS_ITEM_BUILDER g_pfnItemBuilder = nullptr;

// Only writes the log line. It neither stops the load nor sets a code, so each caller must still
// return its own error after calling it.
void Fail(const CString& sText) {
    LogError(sText);
}

void Progress(const CString& sText) {
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, sText);
}

// The path variable a "Variable" text names: 0, 1, 2 for the three switches; -1 for none.
int PathVariableIndex(CString sText) {
    // The order of the names is a contract with the switch arrays: index 0 ends up in
    // SetProgramFilesEnvVarVirtualization, 1 in SetWinDirEnvVarVirtualization and 2 in
    // SetUserProfileEnvVarVirtualization. Reordering the names here without changing
    // ProcessCompartment would swap the settings without any error.
    static const LPCWSTR kNames[] = {TEXT("!qvr_programfiles!"), TEXT("!qvr_windir!"),
                                     TEXT("!qvr_profilesdirectory!")};
    for (int i = 0; i < 3; ++i)
        if (sText.CompareNoCase(kNames[i]) == 0) return i;
    // A text that matches none of the names is no error; ApplyVariables simply leaves the switches
    // alone for it.
    return -1;
}

// Every descendant element of that name, in document order.
HRESULT Descendants(IXMLDOMElement* pElement, BSTR bstrName, CCpsComRef<IXMLDOMNodeList>& list, long* pnCount) {
    *pnCount = 0;
    // The search covers the whole subtree, not just the direct children, and XML names are matched
    // with their case. ReadVirtualizationBlock differs on both points: it walks direct children
    // and ignores case.
    HRESULT hr = pElement->getElementsByTagName(bstrName, list.Out());
    if (FAILED(hr)) return hr;
    // A call can succeed and still hand back no list, so that case is turned into a failure here.
    // Callers that see success may use the list without a null test of their own.
    if (!list) return E_POINTER;
    return list->get_length(pnCount);
}

// Sets, from each "Variable" below pBlock that names a path variable, that switch to nValue.
HRESULT ApplyVariables(IXMLDOMElement* pBlock, BYTE nValue, BYTE switches[3]) {
    CCpsComRef<IXMLDOMNodeList> variables;
    long nCount = 0;
    if (HRESULT hr = Descendants(pBlock, g_cpsDefinition.Variable, variables, &nCount); FAILED(hr)) return hr;
    // Switches are changed as the loop goes, so a failure at a later variable leaves the earlier
    // ones already set. With nValue off and the single text "!qvr_windir!", switches of on, on, on
    // become on, off, on.
    for (long i = 0; i < nCount; ++i) {
        CCpsComRef<IXMLDOMNode> node;
        if (HRESULT hr = variables->get_item(i, node.Out()); FAILED(hr)) return hr;
        CString sText;
        if (HRESULT hr = CpsNodeText(node.Get(), &sText); FAILED(hr)) return hr;
        const int nIndex = PathVariableIndex(sText);
        if (nIndex >= 0) switches[nIndex] = nValue;
    }
    return S_OK;
}

}  // namespace

// The previous builder is returned so that a caller can put it back later. Passing null removes
// the builder, and BuildItem then returns 0 without building anything.
PFN_CPS_ITEM_BUILDER SetCpsItemBuilder(PFN_CPS_ITEM_BUILDER pfnBuilder) {
    PFN_CPS_ITEM_BUILDER pfnOld = g_pfnItemBuilder;
    g_pfnItemBuilder = pfnBuilder;
    return pfnOld;
}

// The "Virtualization" children of an element (names compared ignoring case) and their
// "DoNotVirtualize" (off) and "Virtualize" (on) children, in document order: a later setting of
// a variable replaces an earlier one. A failing DOM call is 1 after a line naming the caller.
DWORD ReadVirtualizationBlock(IXMLDOMElement* pElement, LPCWSTR pszCaller, BYTE switches[3]) {
    // Only direct children are examined here, so a "Virtualization" element inside an object of a
    // group does not change the switches of the group itself. The switches come in with the
    // inherited values, and those no block mentions keep them.
    CCpsComRef<IXMLDOMNodeList> children;
    long nCount = 0;
    // The order of the three tests matters: the list pointer is checked before its length is asked
    // for, because get_length on a null list would crash.
    if (FAILED(pElement->get_childNodes(children.Out())) || !children || FAILED(children->get_length(&nCount))) {
        Fail(Formatted(TEXT("%s: Pointer to child nodes is NULL."), pszCaller));
        return ERROR_INVALID_DATA;
    }
    for (long i = 0; i < nCount; ++i) {
        CCpsComRef<IXMLDOMNode> child;
        if (HRESULT hr = children->get_item(i, child.Out()); FAILED(hr)) {
            Fail(Formatted(TEXT("%s: Failed to get child node #%d, error code: %d"), pszCaller, (int)i, (int)hr));
            return 1;
        }
        if (CpsNodeName(child.Get()).CompareNoCase(TEXT("Virtualization")) != 0) continue;
        CCpsComRef<IXMLDOMNodeList> blocks;
        long nBlocks = 0;
        if (FAILED(child->get_childNodes(blocks.Out())) || !blocks || FAILED(blocks->get_length(&nBlocks))) {
            Fail(Formatted(TEXT("%s: Pointer to child nodes is NULL."), pszCaller));
            return ERROR_INVALID_DATA;
        }
        // The blocks are applied as they are met, which makes the last one win. If
        // "DoNotVirtualize" names "!qvr_windir!" and a following "Virtualize" names it again,
        // switch 1 goes to off and then to on.
        for (long j = 0; j < nBlocks; ++j) {
            CCpsComRef<IXMLDOMNode> block;
            if (HRESULT hr = blocks->get_item(j, block.Out()); FAILED(hr)) {
                Fail(Formatted(TEXT("%s: Failed to get child node #%d, error code: %d"), pszCaller, (int)j, (int)hr));
                return 1;
            }
            const CString sName = CpsNodeName(block.Get());
            BYTE nValue = CPS_SWITCH_NOT_SET;
            if (sName.CompareNoCase(TEXT("DoNotVirtualize")) == 0)
                nValue = CPS_SWITCH_OFF;
            else if (sName.CompareNoCase(TEXT("Virtualize")) == 0)
                nValue = CPS_SWITCH_ON;
            else
                continue;
            CCpsComRef<IXMLDOMElement> element;
            element.Attach(CpsAsElement(block.Get()));
            if (!element) continue;
            if (HRESULT hr = ApplyVariables(element.Get(), nValue, switches); FAILED(hr)) {
                Fail(Formatted(TEXT("%s: Failed to read the variables of a virtualization block, error code: %d"),
                               pszCaller, (int)hr));
                return 1;
            }
        }
    }
    return ERROR_SUCCESS;
}

CCPSSchema::CCPSSchema(const CString& sFolder)
    : m_lCompartments(10), m_lMonitoredObjects(10), m_lFolderExclusions(10), m_lFileExclusions(10),
      m_lRegistryKeyExclusions(10), m_lRegistryValueExclusions(10), m_sFolder(sFolder) {}

// The schema owns its compartments, so pointers to them taken from the list must not be used after
// this. GetNext moves the position on before the returned pointer is deleted, which keeps the walk
// valid.
CCPSSchema::~CCPSSchema() {
    if (m_pDocument) m_pDocument->Release();
    for (POSITION pos = m_lCompartments.GetHeadPosition(); pos;) delete m_lCompartments.GetNext(pos);
}

// The exclusion lists are emptied before the files are read, so entries of an earlier run do not
// mix with those added by this one. The code of Init is not passed on: a missing folder or a bad
// definition file still gives 0 here.
DWORD CCPSSchema::Initialize() {
    m_lFolderExclusions.RemoveAll();
    m_lFileExclusions.RemoveAll();
    m_lRegistryKeyExclusions.RemoveAll();
    m_lRegistryValueExclusions.RemoveAll();
    Init();
    return ERROR_SUCCESS;
}

// Fills the list of full paths and a stamp over the directory entries, without opening a file. An
// equal stamp at a later call means that names, write times and sizes are, for practical purposes,
// unchanged. If the search cannot start, the list is empty and the stamp is 0.
DWORD CCPSSchema::CPSReadSchemaXMLFiles(const CString& sFolder, CStringArray& files, ULONGLONG* pnStamp) {
    files.RemoveAll();
    *pnStamp = 0;
    WIN32_FIND_DATAW data{};
    HANDLE hFind = INVALID_HANDLE_VALUE;
    // On failure the method leaves before the loop, so FindClose is reached only with a search
    // handle that was really opened.
    if (DWORD rc = FindFirstFileAPIWrapper(sFolder + TEXT("\\*.XML"), &data, &hFind, kMissingIsError, kLogFailure))
        return rc;
    do {
        // In a do-while loop, continue jumps to the condition, so FindNextFileW still runs and the
        // search moves past the directory instead of looping on it.
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const CString sPath = sFolder + TEXT("\\") + data.cFileName;
        files.Add(sPath);
        // Every file counts, not only the newest: a file replaced by a copy that keeps its older
        // time (a version put back, a copy tool keeping times) changes no newest time.
        ULONGLONG n = 0xcbf29ce484222325ULL;
        // The hash starts afresh for each file and takes in the name character by character, then
        // the write time and the size. The per-file values are added up, so the order in which the
        // file system lists the files does not change the stamp. Setting the lowest bit keeps each
        // file's share from being zero. The name is hashed as written, so a change of case alone
        // also changes the stamp.
        for (const WCHAR* p = data.cFileName; *p; ++p) n = (n ^ static_cast<ULONGLONG>(*p)) * 0x100000001b3ULL;
        for (const DWORD part : {data.ftLastWriteTime.dwLowDateTime, data.ftLastWriteTime.dwHighDateTime,
                                 data.nFileSizeLow, data.nFileSizeHigh})
            n = (n ^ part) * 0x100000001b3ULL;
        *pnStamp += n | 1;
        Progress(TEXT("CPSGetSchemaFiles: Found schema file <") + sPath + TEXT(">"));
    } while (FindNextFileW(hFind, &data));
    // The search handle must be closed with FindClose; CloseHandle does not work for it.
    FindClose(hFind);
    return ERROR_SUCCESS;
}

DWORD CCPSSchema::Init() {
    // A failed listing ends the load here with that code, before any file is opened.
    if (DWORD rc = CPSReadSchemaXMLFiles(m_sFolder, m_aFiles, &m_nFilesStamp)) return rc;
    // Shared by all files of this run, so a group GUID taken by one file is refused in every later
    // one. Which of two files wins therefore depends on the order of the listing.
    CStringArray groupGUIDs;
    DWORD result = ERROR_SUCCESS;
    for (INT_PTR i = 0; i < m_aFiles.GetSize(); ++i) {
        const CString sFile = m_aFiles[i];
        Progress(TEXT("CCPSSchema::Init: Loading and validating the group definition file <") + sFile + TEXT("> ..."));
        // A failing file does not stop the loop, and a later success does not clear its code. The
        // last failure is what remains: codes of 13, 0 and 1 from three files give 1.
        if (DWORD rc = LoadFile(sFile, groupGUIDs)) result = rc;
        // LoadFile returns from many places without releasing the document, so it is released here
        // after every file, good or bad. That frees each parsed tree before the next one is built.
        if (m_pDocument) {
            m_pDocument->Release();
            m_pDocument = nullptr;
        }
    }
    return result;
}

// One file: parse (validating against its own schema when it names one), else validate against
// the installed schema, then read. A code to record as Init's result, or 0.
DWORD CCPSSchema::LoadFile(const CString& sFile, CStringArray& groupGUIDs) {
    // CoCreateInstance below overwrites the pointer, so a document still held at this point would
    // lose its last known reference and leak.
    if (m_pDocument) {
        m_pDocument->Release();
        m_pDocument = nullptr;
    }
    // COM must already be initialized on the calling thread. Otherwise this fails for each file,
    // and every one of them is skipped with the message below.
    HRESULT hr = CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_SERVER, IID_IXMLDOMDocument2,
                                  reinterpret_cast<void**>(&m_pDocument));
    if (FAILED(hr) || !m_pDocument) {
        Fail(Formatted(TEXT("CCPSSchema::Init: Failed to create instance of an XML DOM Document, error code: %d. "
                            "Skipping this file..."),
                       (int)hr));
        return 1;
    }
    // With asynchronous loading, load could return before the parsing is done, and the flag and
    // the root element read next would belong to an unfinished document.
    m_pDocument->put_async(VARIANT_FALSE);
    m_pDocument->put_validateOnParse(VARIANT_TRUE);
    // The first parse reads nothing beyond the file: the schema the file names is looked at
    // before the parser may fetch it.
    m_pDocument->put_resolveExternals(VARIANT_FALSE);
    CCpsBstr path(sFile);
    VARIANT_BOOL bLoaded = VARIANT_FALSE;
    hr = m_pDocument->load(CpsBstrVariant(path.Get()), &bLoaded);
    // When the first parse fails, the look at the named schema is skipped and control falls to the
    // error branches below. These serve both parses, since the second load reuses hr and bLoaded.
    if (SUCCEEDED(hr) && bLoaded == VARIANT_TRUE) {
        BOOL bNamed = FALSE;
        if (DWORD rc = CheckOwnSchemaLocation(sFile, &bNamed)) return rc;
        // The second load replaces the content of the same document, now with externals allowed.
        // It must stay behind CheckOwnSchemaLocation, because the parser may fetch the named
        // schema during this call.
        if (bNamed) {
            m_pDocument->put_resolveExternals(VARIANT_TRUE);
            hr = m_pDocument->load(CpsBstrVariant(path.Get()), &bLoaded);
        }
    }
    if (FAILED(hr)) {
        CString sSource, sDescription;
        // The COM error object belongs to the thread and may be replaced by a later call, so it is
        // fetched right after the failing load and before anything else is asked of the parser.
        CpsTakeErrorInfo(&sSource, &sDescription);
        Fail(Formatted(TEXT("CCPSSchema::Init: Exception occured while trying to load the CPS definition file <%s>, "
                            "source: "),
                       (LPCWSTR)sFile) +
             sSource + TEXT(", description: ") + sDescription + TEXT(". Skipping this file..."));
        return ERROR_INVALID_DATA;
    }
    // Malformed or invalid XML is commonly reported with a success code such as S_FALSE and a
    // false flag. The FAILED test above does not catch that, so the flag needs its own test.
    if (bLoaded != VARIANT_TRUE) {
        CCpsComRef<IXMLDOMParseError> error;
        long nCode = 0, nLine = 0, nPosition = 0;
        CCpsBstr reason;
        if (SUCCEEDED(m_pDocument->get_parseError(error.Out())) && error) {
            error->get_errorCode(&nCode);
            error->get_line(&nLine);
            error->get_linepos(&nPosition);
            error->get_reason(reason.Out());
        }
        // A load that failed without a parse error is still no document to read.
        Fail(TEXT("CCPSSchema::Init: Failed to load the cross-platform definition file <") + sFile +
             Formatted(TEXT(">, error in line %d at position %d"), (int)nLine, (int)nPosition) +
             TEXT(", reason: ") + reason.Text() + TEXT(". Skipping this file..."));
        return ERROR_INVALID_DATA;
    }
    CCpsComRef<IXMLDOMElement> root;
    hr = m_pDocument->get_documentElement(root.Out());
    if (FAILED(hr) || !root) {
        Fail(TEXT("CCPSSchema::Init: Failed to obtain the document element of the cross-platform definition file <") +
             sFile + Formatted(TEXT(">, error code: %d. Skipping this file..."), (int)hr));
        return 1;
    }
    CString sOwnSchema;
    // Three outcomes are told apart here: S_OK means that the attribute is present, another
    // success code that it is absent, and a failure that it could not be read. Testing with
    // SUCCEEDED would treat an absent attribute as a named schema and skip the installed one.
    hr = CpsAttribute(root.Get(), g_cpsDefinition.SchemaLocation, &sOwnSchema);
    if (FAILED(hr)) {
        Fail(Formatted(TEXT("CCPSSchema::Init: Failed to obtain the attribute value , error code: %d. Skipping this "
                            "file..."),
                       (int)hr));
        return 1;
    }
    if (hr == S_OK) {
        // The parser validated the file against it while loading.
        Progress(TEXT("CCPSSchema::Init: Using the xsd file <") + sOwnSchema +
                 Formatted(TEXT("> specified in the cross-platform definition file <%s> to validate this file."),
                           (LPCWSTR)sFile));
    } else {
        DWORD nRecord = ERROR_SUCCESS;
        if (!ValidateWithInstalledSchema(sFile, &nRecord)) return nRecord;
    }
    Progress(TEXT("CCPSSchema::Init: Successfully loaded and validated the group definitions file <") + sFile +
             TEXT(">"));
    // Groups are read only after one of the two validations has passed. The document must still be
    // held in m_pDocument, because AddCompartmentsToList takes the root element from there.
    if (DWORD rc = AddCompartmentsToList(sFile, groupGUIDs)) {
        Fail(TEXT("CCPSSchema::Init: Failed to load groups in the group definitions file <") + sFile +
             TEXT(">, reason: ") + GetErrorMessageText(rc));
        return rc;
    }
    return ERROR_SUCCESS;
}

// A schema a definition file names for itself is read from a file beside it or on this machine,
// never from another computer: a path naming a server ("\\server\..." or "//server/...")
// would have the machine authenticate to whatever server the file's author chose, and a
// relative path climbing out of the definitions folder reaches files no setting named.
DWORD CCPSSchema::CheckOwnSchemaLocation(const CString& sFile, BOOL* pbNamed) {
    *pbNamed = FALSE;
    CCpsComRef<IXMLDOMElement> root;
    // A document without a root is not reported here; the caller gets 0 with the flag false, and
    // LoadFile logs the missing root itself. A root without the attribute gives the same answer
    // and leads to the installed schema.
    if (FAILED(m_pDocument->get_documentElement(root.Out())) || !root) return ERROR_SUCCESS;
    CString sLocation;
    if (CpsAttribute(root.Get(), g_cpsDefinition.SchemaLocation, &sLocation) != S_OK) return ERROR_SUCCESS;
    // The tests work on a trimmed copy with one kind of separator, so "//server/a.xsd" with a
    // leading space is recognized as well. The text as written in the file is kept for the log
    // line.
    CString sPath = sLocation;
    sPath.Trim();
    sPath.Replace(TEXT('/'), TEXT('\\'));
    const BOOL bServer = sPath.Left(2) == TEXT("\\\\");
    // The added separators let one search find ".." at the start, in the middle and at the end:
    // "../a.xsd" becomes "\..\a.xsd\" and matches. A name such as "a..b.xsd" does not match, since
    // its dots are not a whole level. Any ".." level is refused, even in "sub\..\a.xsd", which
    // would stay in the folder.
    const BOOL bClimbs = (TEXT("\\") + sPath + TEXT("\\")).Find(TEXT("\\..\\")) >= 0;
    if (bServer || bClimbs) {
        Fail(Formatted(TEXT("CCPSSchema::Init: The xsd file <%s> named in the cross-platform definition file <%s> is "
                            "not a file beside it or on this machine. Skipping this file..."),
                       (LPCWSTR)sLocation, (LPCWSTR)sFile));
        return ERROR_INVALID_DATA;
    }
    *pbNamed = TRUE;
    return ERROR_SUCCESS;
}

// Validates the tree already held in m_pDocument, so LoadFile must have parsed the file first. The
// caller has to go by the BOOL to know whether the file passed; the value in pnRecord only carries
// the code that LoadFile hands on to Init.
BOOL CCPSSchema::ValidateWithInstalledSchema(const CString& sFile, DWORD* pnRecord) {
    *pnRecord = ERROR_SUCCESS;
    const CString sSchema = KavConfig::GetInstance().GetInstallationDirectory() + TEXT("\\") + kValidationSchema;
    if (!IsFileExistent(sSchema, nullptr)) {
        Fail(Formatted(TEXT("CCPSSchema::Init: CPS validation schema file <%s> is missing from the installation "
                            "directory. Skipping this cross-platform definition file <%s>"),
                       (LPCWSTR)sSchema, (LPCWSTR)sFile));
        *pnRecord = ERROR_FILE_NOT_FOUND;
        return FALSE;
    }
    Progress(Formatted(TEXT("CCPSSchema::Init: Using the xsd file <%s> to validate the cross-platform definition "
                            "file <%s>."),
                       (LPCWSTR)sSchema, (LPCWSTR)sFile));
    // The cache and the schema document are created anew for each definition file that needs them,
    // so a damaged or missing installed schema is logged once per such file.
    CCpsComRef<IXMLDOMSchemaCollection2> cache;
    HRESULT hr = CoCreateInstance(CLSID_XMLSchemaCache60, nullptr, CLSCTX_SERVER, IID_IXMLDOMSchemaCollection2,
                                  cache.OutVoid());
    if (FAILED(hr) || !cache) {
        Fail(Formatted(TEXT("CCPSSchema::Init: Failed to create an instance of an XML schema DOM Document for the CPS "
                            "validation schema, error code: %d. Skipping this file..."),
                       (int)hr));
        *pnRecord = 1;
        return FALSE;
    }
    CCpsComRef<IXMLDOMDocument2> schema;
    hr = CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_SERVER, IID_IXMLDOMDocument2, schema.OutVoid());
    if (FAILED(hr) || !schema) {
        Fail(Formatted(TEXT("CCPSSchema::Init: Failed to create an instance of an XML DOM Document for the CPS "
                            "validation schema, error code: %d. Skipping this file..."),
                       (int)hr));
        *pnRecord = 1;
        return FALSE;
    }
    // The schema has to be completely parsed before it is added to the cache below, so this
    // document is loaded synchronously too.
    schema->put_async(VARIANT_FALSE);
    schema->put_validateOnParse(VARIANT_TRUE);
    CCpsBstr schemaPath(sSchema);
    VARIANT_BOOL bLoaded = VARIANT_FALSE;
    hr = schema->load(CpsBstrVariant(schemaPath.Get()), &bLoaded);
    if (FAILED(hr)) {
        CString sSource, sDescription;
        CpsTakeErrorInfo(&sSource, &sDescription);
        Fail(Formatted(TEXT("CCPSSchema::Init: Exception occured while trying to load the CPS validation schema <%s>, "
                            "source: "),
                       (LPCWSTR)sSchema) +
             sSource + TEXT(", description: ") + sDescription + TEXT(". Skipping this file..."));
        *pnRecord = ERROR_INVALID_DATA;
        return FALSE;
    }
    if (bLoaded != VARIANT_TRUE) {
        CCpsComRef<IXMLDOMParseError> error;
        long nLine = 0, nPosition = 0;
        CCpsBstr reason;
        if (SUCCEEDED(schema->get_parseError(error.Out())) && error) {
            error->get_line(&nLine);
            error->get_linepos(&nPosition);
            error->get_reason(reason.Out());
        }
        Fail(TEXT("CCPSSchema::Init: Failed to load the CPS validation schema file <") + sSchema +
             Formatted(TEXT(">, error in line %d at position %d"), (int)nLine, (int)nPosition) +
             TEXT(", Reason: ") + reason.Text() + TEXT(". Skipping this file..."));
        *pnRecord = ERROR_INVALID_DATA;
        return FALSE;
    }
    CCpsBstr noNamespace(TEXT(""));
    // An XSD that parsed as XML can still be refused here as a schema, which is why this step has
    // its own error branch.
    hr = cache->add(noNamespace.Get(), CpsUnknownVariant(schema.Get()));
    if (FAILED(hr)) {
        CString sSource, sDescription;
        CpsTakeErrorInfo(&sSource, &sDescription);
        Fail(Formatted(TEXT("CCPSSchema::Init: Exception occured while trying to add the CPS validation schema <%s> "
                            "to the schema collection, source: "),
                       (LPCWSTR)sSchema) +
             sSource + TEXT(", description: ") + sDescription + TEXT(". Skipping this file..."));
        *pnRecord = ERROR_INVALID_DATA;
        return FALSE;
    }
    // The cache must be attached before validate is called, as validate checks the loaded tree
    // against the schemas attached to the document. The document takes its own reference, so the
    // local one may end with this method.
    m_pDocument->putref_schemas(CpsUnknownVariant(cache.Get()));
    CCpsComRef<IXMLDOMParseError> error;
    hr = m_pDocument->validate(error.Out());
    // A failed call starts with its own code, so the failure is still noticed when no error object
    // comes back. If there is one, its code replaces this value.
    long nCode = FAILED(hr) ? static_cast<long>(hr) : 0, nLine = 0, nPosition = 0;
    CCpsBstr reason;
    if (error) {
        error->get_errorCode(&nCode);
        error->get_line(&nLine);
        error->get_linepos(&nPosition);
        error->get_reason(reason.Out());
    }
    // Both tests are needed: an invalid document can come back with a success code and a nonzero
    // error code, while a failed call could bring an error object whose code is 0.
    if (nCode == 0 && SUCCEEDED(hr)) return TRUE;
    Fail(TEXT("CCPSSchema::Init: Failed to validate the group definitions file <") + sFile +
         Formatted(TEXT(">, error in line %d at position %d"), (int)nLine, (int)nPosition) + TEXT(", Reason: ") +
         reason.Text() + TEXT(". Skipping this file..."));
    return FALSE;
}

DWORD CCPSSchema::AddCompartmentsToList(const CString& sFile, CStringArray& groupGUIDs) {
    CCpsComRef<IXMLDOMElement> root;
    if (!m_pDocument || FAILED(m_pDocument->get_documentElement(root.Out())) || !root) {
        Fail(TEXT("CCPSSchema::AddCompartmentToList: Pointer to document element is NULL."));
        return ERROR_INVALID_DATA;
    }
    CString sFileGUID;
    HRESULT hr = CpsAttribute(root.Get(), g_cpsDefinition.GUID_, &sFileGUID);
    if (hr == S_FALSE) {
        Fail(TEXT("CCPSSchema::AddCompartmentToList: GroupDefinitions GUID not found in XML file."));
        return ERROR_INVALID_DATA;
    }
    if (FAILED(hr)) {
        Fail(Formatted(TEXT("CCPSSchema::AddCompartmentToList: Failed to read Group definition GUID attribute. Error "
                            "code: %d"),
                       (int)hr));
        return 1;
    }
    BOOL bDuplicate = FALSE;
    IsStringInList(&m_aFileGUIDs, sFileGUID, FALSE, &bDuplicate);
    if (bDuplicate) {
        Fail(Formatted(TEXT("CCPSSchema::AddCompartmentToList: Duplicate Group definition GUID attribute <%s> found in "
                            "configuration file <%s>: not processing file"),
                       (LPCWSTR)sFileGUID, (LPCWSTR)sFile));
        return 1;
    }
    // The GUID is claimed before any group is read. A file that fails further down therefore still
    // blocks a later file with the same GUID.
    m_aFileGUIDs.Add(sFileGUID);

    // All three switches start as on, and the global block can only turn them off. If a level
    // below is missing, repeated or unreadable, they simply stay on and the file is still read.
    BYTE defaults[3] = {CPS_SWITCH_ON, CPS_SWITCH_ON, CPS_SWITCH_ON};
    // The global block counts only when each level is there exactly once.
    CCpsComRef<IXMLDOMNodeList> globals;
    long nGlobals = 0;
    if (SUCCEEDED(Descendants(root.Get(), g_cpsDefinition.GlobalSettings, globals, &nGlobals)) && nGlobals == 1) {
        CCpsComRef<IXMLDOMNode> node;
        CCpsComRef<IXMLDOMElement> global;
        if (SUCCEEDED(globals->get_item(0, node.Out()))) global.Attach(CpsAsElement(node.Get()));
        CCpsComRef<IXMLDOMNodeList> virtualizations;
        long nVirtualizations = 0;
        if (global &&
            SUCCEEDED(Descendants(global.Get(), g_cpsDefinition.Virtualization, virtualizations, &nVirtualizations)) &&
            nVirtualizations == 1) {
            CCpsComRef<IXMLDOMElement> virtualization;
            if (SUCCEEDED(virtualizations->get_item(0, node.Out()))) virtualization.Attach(CpsAsElement(node.Get()));
            CCpsComRef<IXMLDOMNodeList> blocks;
            long nBlocks = 0;
            if (virtualization &&
                SUCCEEDED(Descendants(virtualization.Get(), g_cpsDefinition.DoNotVirtualize, blocks, &nBlocks)) &&
                nBlocks == 1) {
                CCpsComRef<IXMLDOMElement> block;
                if (SUCCEEDED(blocks->get_item(0, node.Out()))) block.Attach(CpsAsElement(node.Get()));
                // With a single "!qvr_windir!" in the block, the defaults for every group of this
                // file become on, off, on. The result is not tested, so variables read before a
                // failure keep their effect.
                if (block) ApplyVariables(block.Get(), CPS_SWITCH_OFF, defaults);
            }
        }
    }
    return ReadGroupsOfFile(root.Get(), sFile, groupGUIDs, defaults);
}

DWORD CCPSSchema::ReadGroupsOfFile(IXMLDOMElement* pRoot, const CString& sFile, CStringArray& groupGUIDs,
                                   const BYTE defaults[3]) {
    CCpsComRef<IXMLDOMNodeList> groups;
    long nGroups = 0;
    if (HRESULT hr = Descendants(pRoot, g_cpsDefinition.Group, groups, &nGroups); FAILED(hr)) {
        Fail(Formatted(TEXT("CCPSSchema::AddCompartmentToList: Failed to get the groups, error code: %d"), (int)hr));
        return 1;
    }
    // An unreadable group or a missing attribute ends the reading of this file, but groups added
    // before it stay in m_lCompartments. Only a GUID that is already taken skips a single group.
    for (long i = 0; i < nGroups; ++i) {
        CCpsComRef<IXMLDOMNode> node;
        CCpsComRef<IXMLDOMElement> group;
        HRESULT hr = groups->get_item(i, node.Out());
        if (SUCCEEDED(hr)) group.Attach(CpsAsElement(node.Get()));
        if (!group) {
            Fail(Formatted(TEXT("CCPSSchema::AddCompartmentToList: Failed to get group #%d, error code: %d"), (int)i,
                           (int)hr));
            return 1;
        }
        CString sName, sGUID;
        hr = CpsAttribute(group.Get(), g_cpsDefinition.Name, &sName);
        if (hr != S_OK) {
            Fail(Formatted(TEXT("CCPSSchema::AddCompartmentToList: Name attribute of group #%d missing. Corrupt data "
                                "file."),
                           (int)i));
            // Name must be present but may be empty. A failed read gives 1, while an absent
            // attribute, reported with a success code, gives ERROR_INVALID_DATA, which is 13.
            return FAILED(hr) ? 1 : ERROR_INVALID_DATA;
        }
        hr = CpsAttribute(group.Get(), g_cpsDefinition.GUID_, &sGUID);
        if (hr == S_FALSE) {
            Fail(Formatted(TEXT("CCPSSchema::AddCompartmentToList: GUID attribute of group #%d missing. Corrupt data "
                                "file."),
                           (int)i));
            return ERROR_INVALID_DATA;
        }
        if (FAILED(hr)) {
            Fail(Formatted(TEXT("CCPSSchema::AddCompartmentToList: Failed to read GUID attribute of group #%d, error "
                                "code: %d"),
                           (int)i, (int)hr));
            return 1;
        }
        BOOL bTaken = FALSE;
        IsStringInList(&groupGUIDs, sGUID, FALSE, &bTaken);
        if (bTaken) {
            Fail(Formatted(TEXT("CCPSSchema::AddCompartmentToList: GUID <%s> for group <%s> is already in use. Group "
                                "will not be processed."),
                           (LPCWSTR)sGUID, (LPCWSTR)sName));
            continue;
        }
        groupGUIDs.Add(sGUID);
        // An empty name is replaced by the GUID. If the GUID is empty too, the test that follows
        // ends the file, so no compartment is created without a GUID.
        if (sName.IsEmpty()) sName = sGUID;
        if (sGUID.IsEmpty()) {
            Fail(TEXT("CCPSSchema::AddCompartmentToList: Compartment's GUID attribute is empty!"));
            return ERROR_INVALID_DATA;
        }
        CCPSCompartment* pCompartment = new (std::nothrow) CCPSCompartment(sName, sGUID, sFile);
        if (!pCompartment) {
            Fail(TEXT("CCPSSchema::AddCompartmentToList: A CCPSCompartment instance could not be created!"));
            return ERROR_INVALID_DATA;
        }
        // From here on the list owns the compartment and the destructor deletes it. That is why it
        // is not deleted when ProcessCompartment fails; it stays in the list with whatever had
        // been read.
        m_lCompartments.AddTail(pCompartment);
        if (DWORD rc = ProcessCompartment(group.Get(), pCompartment, defaults[0], defaults[1], defaults[2])) {
            Fail(Formatted(TEXT("CCPSSchema::AddCompartmentToList: ProcessCompartment failed with: %d"), (int)rc));
            return rc;
        }
    }
    return ERROR_SUCCESS;
}

DWORD CCPSSchema::ProcessCompartment(IXMLDOMElement* pGroup, CCPSCompartment* pCompartment, BYTE nProgramFiles,
                                     BYTE nWinDir, BYTE nUserProfile) {
    // The defaults arrive by value and are copied, so the block of one group cannot affect the
    // next. With defaults of on, off, on, a group that has "Virtualize" for "!qvr_windir!" gets
    // on, on, on, and the next group starts from on, off, on again.
    BYTE switches[3] = {nProgramFiles, nWinDir, nUserProfile};
    if (DWORD rc = ReadVirtualizationBlock(pGroup, TEXT("CCPSSchema::ProcessCompartment"), switches)) return rc;
    // The switches are stored before the first CCPSObject is created with this compartment as its
    // parent, so anything that reads them from the compartment while objects are processed sees
    // the final values.
    pCompartment->SetProgramFilesEnvVarVirtualization(switches[0]);
    pCompartment->SetWinDirEnvVarVirtualization(switches[1]);
    pCompartment->SetUserProfileEnvVarVirtualization(switches[2]);

    CCpsComRef<IXMLDOMNodeList> objects;
    long nObjects = 0;
    if (HRESULT hr = Descendants(pGroup, g_cpsDefinition.Object, objects, &nObjects); FAILED(hr)) {
        Fail(Formatted(TEXT("CCPSSchema::ProcessCompartment: Failed to get the objects, error code: %d"), (int)hr));
        return 1;
    }
    // Local to one group, unlike the list of group GUIDs: the same object GUID may appear in two
    // groups, but only the first one within a group is kept.
    CStringArray objectGUIDs;
    for (long i = 0; i < nObjects; ++i) {
        CCpsComRef<IXMLDOMNode> node;
        CCpsComRef<IXMLDOMElement> element;
        HRESULT hr = objects->get_item(i, node.Out());
        if (SUCCEEDED(hr)) element.Attach(CpsAsElement(node.Get()));
        if (!element) {
            Fail(Formatted(TEXT("CCPSSchema::ProcessCompartment: Failed to get object #%d, error code: %d"), (int)i,
                           (int)hr));
            return 1;
        }
        CString sName, sGUID;
        hr = CpsAttribute(element.Get(), g_cpsDefinition.Name, &sName);
        if (hr != S_OK) {
            Fail(Formatted(TEXT("CCPSSchema::ProcessCompartment: Name attribute of object #%d missing. Corrupt data "
                                "file."),
                           (int)i));
            return FAILED(hr) ? 1 : ERROR_INVALID_DATA;
        }
        hr = CpsAttribute(element.Get(), g_cpsDefinition.GUID_, &sGUID);
        if (hr == S_FALSE) {
            Fail(Formatted(TEXT("CCPSSchema::ProcessCompartment: GUID attribute of object #%d missing. Corrupt data "
                                "file."),
                           (int)i));
            return ERROR_INVALID_DATA;
        }
        if (FAILED(hr)) {
            Fail(Formatted(TEXT("CCPSSchema::ProcessCompartment: Failed to read GUID attribute of object #%d, error "
                                "code: %d"),
                           (int)i, (int)hr));
            return 1;
        }
        BOOL bTaken = FALSE;
        IsStringInList(&objectGUIDs, sGUID, FALSE, &bTaken);
        if (bTaken) {
            Fail(Formatted(TEXT("CCPSSchema::ProcessCompartment: GUID <%s> for object <%s> is already in use. Object "
                                "will not be processed."),
                           (LPCWSTR)sGUID, (LPCWSTR)sName));
            continue;
        }
        objectGUIDs.Add(sGUID);
        if (sName.IsEmpty()) sName = sGUID;
        if (sGUID.IsEmpty()) {
            Fail(TEXT("CCPSSchema::ProcessCompartment: Object's GUID attribute is empty!"));
            return ERROR_INVALID_DATA;
        }
        CCPSObject* pObject = new (std::nothrow) CCPSObject(sName, sGUID, pCompartment);
        if (!pObject) {
            Fail(TEXT("CCPSSchema::ProcessCompartments: A CCPSObject instance could not be created!"));
            return ERROR_INVALID_DATA;
        }
        // The object is deleted here only when the compartment refused it. Once it is added, a
        // failing ProcessObject leaves it with the compartment, and deleting it there would leave
        // a dangling pointer behind.
        if (DWORD rc = pCompartment->AddCPSObject(pObject)) {
            delete pObject;
            Fail(Formatted(TEXT("CCPSSchema::ProcessCompartment: AddCPSObject failed with: %d"), (int)rc));
            return rc;
        }
        if (DWORD rc = ProcessObject(element.Get(), pObject)) {
            Fail(Formatted(TEXT("CCPSSchema::ProcessCompartment: ProcessObject failed with: %d"), (int)rc));
            return rc;
        }
    }
    return ERROR_SUCCESS;
}

// Passes the same m_lMonitoredObjects to each compartment in turn. A failing group is logged and
// the others are still asked; the code returned is that of the last failure. The compartments must
// have been loaded first, otherwise there is nothing to walk and the result is 0.
DWORD CCPSSchema::GetMonitoredObjects() {
    DWORD result = ERROR_SUCCESS;
    for (POSITION pos = m_lCompartments.GetHeadPosition(); pos;) {
        CCPSCompartment* pCompartment = m_lCompartments.GetNext(pos);
        if (!pCompartment) continue;
        if (DWORD rc = pCompartment->GetMonitoredObjects(m_lMonitoredObjects)) {
            Fail(TEXT("CCPSSchema::GetMonitoredObjects: An error occured in GetMonitoredObjects for the group <") +
                 pCompartment->GetName() + TEXT("> GUID=<") + pCompartment->GetGUID() + TEXT(">:") +
                 GetErrorMessageText(rc));
            result = rc;
        }
    }
    return result;
}

// Answers for the process-wide pointer, so all schema objects give the same reply. It lets a
// caller tell a BuildItem that did nothing from one that succeeded, as both return 0.
BOOL CCPSSchema::ItemBuilderSet() const {
    return g_pfnItemBuilder != nullptr;
}

// The builder gets this schema along with the item, so it can work on the schema that is being
// loaded. Its code is returned unchanged.
DWORD CCPSSchema::BuildItem(int nType, IXMLDOMElement* pItem, CCPSObject* pObject, const CpsItemSwitches& switches) {
    return g_pfnItemBuilder ? g_pfnItemBuilder(this, nType, pItem, pObject, switches) : ERROR_SUCCESS;
}

