// The holder of the open store data file of the group being processed.
#include "CpsEngine/CpsStoreDataObj.h"

#include "Common/ErrorText.h"
#include "Common/FileReplacement.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsHelpers.h"
#include "CpsEngine/CpsStore.h"
#include "CpsEngine/CpsXml.h"

namespace {

// The identity transform: the saved file is the document as it is, indented.
const WCHAR kIdentityStyleSheet[] =
    TEXT("<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">")
    TEXT("<xsl:output method=\"xml\" indent=\"yes\"/>")
    TEXT("<xsl:template match=\"@* | node()\"><xsl:copy><xsl:apply-templates select=\"@* | node()\"/>")
    TEXT("</xsl:copy></xsl:template></xsl:stylesheet>");

void Fail(const CString& sText) { LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, sText); }

// A new document with asynchronous loading and validation off, and nothing read beyond the file.
HRESULT NewDocument(CCpsComRef<IXMLDOMDocument2>& document) {
    // Every failure to create the document comes back as a failing HRESULT, so callers test
    // FAILED(hr) alone and may then use the document without a null check.
    HRESULT hr = CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_SERVER, IID_IXMLDOMDocument2,
                                  document.OutVoid());
    if (FAILED(hr)) return hr;
    if (!document) return E_NOINTERFACE;
    // With asynchronous loading off, load returns only once the document is complete. Load depends
    // on this, because it reads the parse error and bLoaded straight after the call.
    document->put_async(VARIANT_FALSE);
    document->put_validateOnParse(VARIANT_FALSE);
    document->put_resolveExternals(VARIANT_FALSE);
    return S_OK;
}

// The load's own open tells a missing file: no look-up before it. A file the open could not read
// is looked up after all, and counts as missing where the look-up fails too or finds a folder.
bool IsMissingDataFile(const CString& sPath, long nCode) {
    // Codes for malformed XML do not carry the Win32 facility, so they end here and the caller
    // reports a damaged file. A missing file does carry it: error 2 arrives as 0x80070002.
    if (HRESULT_FACILITY(nCode) != FACILITY_WIN32) return false;
    if (nCode == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || nCode == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND))
        return true;
    CString sLongPath = sPath;
    AddLongPathPrefix(sLongPath);
    const DWORD nAttributes = GetFileAttributesW(sLongPath);
    // A file that is merely locked by another process still shows its attributes, so the answer is
    // false and Load returns 13 instead of 2.
    return nAttributes == INVALID_FILE_ATTRIBUTES || (nAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Gives the tail of a message whose text already ends in "source: ".
CString ErrorInfoText() {
    CString sSource, sDescription;
    CpsTakeErrorInfo(&sSource, &sDescription);
    return sSource + TEXT(", description: ") + sDescription;
}

}  // namespace

CPSStoreDataObj::~CPSStoreDataObj() { Unload(); }

// An empty path means that nothing is held, and it gives an empty result instead of a sibling name
// built from nothing.
CString CPSStoreDataObj::GetTemporaryFilePath() const {
    return m_sDataFilePath.IsEmpty() ? CString() : ReplacementPathOf(m_sDataFilePath);
}

// Gives back the holder's one reference and clears the modified mark, but leaves m_sDataFilePath
// alone. Callers empty the path themselves, after they have used it for a message or a save.
void CPSStoreDataObj::Release() {
    if (m_pDocument) m_pDocument->Release();
    m_pDocument = nullptr;
    m_bModified = FALSE;
}

void CPSStoreDataObj::Discard() {
    // The warning has to come before Release, which clears the flag tested here, and before the
    // path it names is emptied.
    if (m_bModified)
        LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                   CString(TEXT("CPSStoreDataObj::Discard: Changes to the data file <")) + m_sDataFilePath +
                       TEXT("> are not saved."));
    Release();
    m_sDataFilePath.Empty();
}

void CPSStoreDataObj::Unload() {
    if (m_bModified && m_pDocument) {
        LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                   TEXT("CPSStoreDataObj::Unload: Unload called for a modified Data.xml document - saving anyway!"));
        // The holder ends up empty whether or not this save succeeds. A caller that needs the
        // result calls SaveIfRequired itself first and then picks Unload or Discard.
        SaveIfRequired();
    }
    Release();
    m_sDataFilePath.Empty();
}

void CPSStoreDataObj::Attach(IXMLDOMDocument2* pDocument, CpsUserData* pUser, CCPSObject* pObject) {
    if (!pObject) {
        Unload();
        return;
    }
    Attach(pDocument, CPSDataFileOf(pObject->GetCompartmentFolder(pUser)));
}

void CPSStoreDataObj::Attach(IXMLDOMDocument2* pDocument, const CString& sDataFile) {
    // Unloading comes before the new path is set, so a modified earlier document is still written
    // to its own file and not to sDataFile.
    Unload();
    if (!pDocument) return;
    pDocument->AddRef();
    m_pDocument = pDocument;
    m_sDataFilePath = sDataFile;
    // The new document has not been written by this holder yet. Without the mark SaveIfRequired
    // would return 0 and write nothing.
    m_bModified = TRUE;
}

DWORD CPSStoreDataObj::Load(CpsUserData* pUser, CCPSObject* pObject) {
    if (!pObject) return ERROR_INVALID_PARAMETER;
    return Load(CPSDataFileOf(pObject->GetCompartmentFolder(pUser)));
}

DWORD CPSStoreDataObj::Load(const CString& sPath) {
    // Objects of one group arrive here one after another with the same path, and differences in
    // letter case do not count. The file is not read again, so changes already made in memory by
    // earlier objects are kept.
    if (m_pDocument && m_sDataFilePath.CompareNoCase(sPath) == 0) return ERROR_SUCCESS;
    // From here on each failing return leaves the holder empty, because the members are set again
    // only after all checks have passed.
    Unload();

    CCpsComRef<IXMLDOMDocument2> document;
    HRESULT hr = NewDocument(document);
    if (FAILED(hr)) {
        Fail(Formatted(TEXT("CPSStoreDataObj::Load: Failed to create instance of MSXML DOM Document, error code: %d"),
                       (int)hr));
        return 1;
    }
    CCpsBstr path(sPath);
    VARIANT_BOOL bLoaded = VARIANT_FALSE;
    hr = document->load(CpsBstrVariant(path.Get()), &bLoaded);
    if (FAILED(hr)) {
        Fail(Formatted(TEXT("CPSStoreDataObj::Load: Exception occured while trying to load the CPS data file <%s>, "
                            "source: "),
                       (LPCWSTR)sPath) +
             ErrorInfoText() + TEXT(". Skipping this file..."));
        return ERROR_INVALID_DATA;
    }
    // MSXML's load can report a bad or absent file with S_FALSE, which passes the FAILED test
    // above. The parse error's code is what tells these cases apart.
    CCpsComRef<IXMLDOMParseError> error;
    long nCode = 0;
    if (SUCCEEDED(document->get_parseError(error.Out())) && error) error->get_errorCode(&nCode);
    // This test must precede the general one below: an absent file also has a nonzero code, but it
    // is an ordinary state, logged as information and returned as 2.
    if (nCode != 0 && IsMissingDataFile(sPath, nCode)) {
        if (LogClassEnabled(LOG_CLASS_INFORMATION))
            LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("CPSStoreDataObj::Load: Data file <%s> not found in CPS store. Either this "
                                      "group's data has been deleted manually, or this group has never been applied "
                                      "for this user."),
                                 (LPCWSTR)sPath));
        return ERROR_FILE_NOT_FOUND;
    }
    if (nCode != 0) {
        Fail(Formatted(TEXT("CPSStoreDataObj::Load: Failed to parse data file <%s>, error code: %d"), (LPCWSTR)sPath,
                       (int)nCode));
        return ERROR_INVALID_DATA;
    }
    if (bLoaded != VARIANT_TRUE) {
        Fail(Formatted(TEXT("CPSStoreDataObj::Load: Failed to load data file <%s>!"), (LPCWSTR)sPath));
        return 1;
    }
    m_pDocument = document.Get();
    // The holder needs a reference of its own, separate from the local one; Release gives it back.
    m_pDocument->AddRef();
    m_sDataFilePath = sPath;
    m_bModified = FALSE;
    return ERROR_SUCCESS;
}

DWORD CPSStoreDataObj::SaveIfRequired() {
    if (!m_bModified) return ERROR_SUCCESS;
    if (!m_pDocument || m_sDataFilePath.IsEmpty()) return ERROR_INVALID_PARAMETER;

    // The transform writes into a second document, so the held one stays as it is and can be saved
    // again after a failure.
    CCpsComRef<IXMLDOMDocument2> sheet, result;
    HRESULT hr = NewDocument(sheet);
    if (SUCCEEDED(hr)) hr = NewDocument(result);
    if (FAILED(hr)) {
        Fail(Formatted(
            TEXT("CPSStoreDataObj::SaveIfRequired: Failed to create instance of MSXML DOM Document, error code: %d"),
            (int)hr));
        return 1;
    }
    CCpsBstr sheetText(kIdentityStyleSheet);
    VARIANT_BOOL bLoaded = VARIANT_FALSE;
    hr = sheet->loadXML(sheetText.Get(), &bLoaded);
    if (FAILED(hr)) {
        Fail(CString(TEXT("CPSStoreDataObj::SaveIfRequired: Exception occured while trying to load the XSLT style "
                          "sheet, source: ")) +
             ErrorInfoText());
        return ERROR_INVALID_DATA;
    }
    if (bLoaded != VARIANT_TRUE) {
        Fail(TEXT("CPSStoreDataObj::SaveIfRequired: Failed to load XSLT style sheet!"));
        return 1;
    }
    hr = m_pDocument->transformNodeToObject(sheet.Get(), CpsUnknownVariant(result.Get()));
    if (FAILED(hr)) {
        Fail(Formatted(
            TEXT("CPSStoreDataObj::SaveIfRequired: Transformation from node to DOM object failed, error code: %d"),
            (int)hr));
        return 1;
    }

    // The sibling lies in the group folder, so the rename never crosses a volume and the data
    // file is never written in place.
    const CString sSibling = GetTemporaryFilePath();
    // The prefixed form goes to the save and the clean-up, while the plain form goes to the
    // replacement and the messages.
    CString sLongSibling = sSibling;
    AddLongPathPrefix(sLongSibling);
    CCpsBstr siblingPath(sLongSibling);
    DWORD rc = ERROR_SUCCESS;
    hr = result->save(CpsBstrVariant(siblingPath.Get()));
    if (FAILED(hr)) {
        Fail(Formatted(TEXT("CPSStoreDataObj::SaveIfRequired: Exception occured while trying to save the CPS data "
                            "file <%s>, source: "),
                       (LPCWSTR)sSibling) +
             ErrorInfoText());
        // Turns the HRESULT into a Win32 code where it holds one: 0x80070005 becomes 5, and a code
        // of another facility becomes 1.
        rc = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : 1;
        // A failing HRESULT whose low word is 0 would otherwise read as success, and the modified
        // mark would be cleared without a saved file.
        if (rc == ERROR_SUCCESS) rc = 1;
    } else {
        rc = CPSReplaceWithSibling(sSibling, m_sDataFilePath);
        if (rc != ERROR_SUCCESS)
            Fail(Formatted(TEXT("CPSStoreDataObj::SaveIfRequired: Failed to replace the data file <%s> with <%s>, "
                                "error code: %d"),
                           (LPCWSTR)m_sDataFilePath, (LPCWSTR)sSibling, (int)rc));
    }
    if (rc != ERROR_SUCCESS) {
        // A failed clean-up is only logged. The caller gets the code of the save or rename that
        // went wrong, and the document stays marked modified.
        if (DWORD rcDelete = RemoveReplacementLeftover(sLongSibling))
            Fail(CString(TEXT("CPSStoreDataObj::SaveIfRequired: DeleteFileAPIWrapper failed for file <")) + sSibling +
                 TEXT("> with: ") + GetErrorMessageText(rcDelete));
        return rc;
    }
    m_bModified = FALSE;
    return ERROR_SUCCESS;
}
