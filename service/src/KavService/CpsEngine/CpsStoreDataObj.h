// CPSStoreDataObj: the user's holder of one open store data file ("Data.xml" of the group being
// processed). All objects of a group share the one loaded document; the group's operation saves or
// discards it before it lets the group lock go, so the file changes only under that lock. A save
// replaces the file whole: the document is written to a sibling in the group folder and takes the
// file's name by one rename, so a reader on any machine sees the old file or the new one.
#pragma once

#include "kavplatform.h"

class CCPSObject;
class CpsUserData;

class CPSStoreDataObj {
public:
    CPSStoreDataObj() = default;
    CPSStoreDataObj(const CPSStoreDataObj&) = delete;
    CPSStoreDataObj& operator=(const CPSStoreDataObj&) = delete;
    // Saves a modified document, as Unload does.
    ~CPSStoreDataObj();

    // Makes the data file of the object's group the held document: 0 at once when it already is;
    // 2 when the file does not exist; 1 or 13 when it cannot be loaded or parsed (logged). After a
    // failure nothing is held. Another held document is unloaded first.
    DWORD Load(CpsUserData* pUser, CCPSObject* pObject);
    // The same for a data file path.
    DWORD Load(const CString& sDataFile);
    // Takes a new document (a reference of its own) as the held one for the object's group, marked
    // modified; whatever was held is unloaded first.
    void Attach(IXMLDOMDocument2* pDocument, CpsUserData* pUser, CCPSObject* pObject);
    void Attach(IXMLDOMDocument2* pDocument, const CString& sDataFile);
    // Writes a modified document over the data file (a sibling, then one rename). 0 when nothing
    // needed saving or it was saved; otherwise the failure, logged, with the document still held
    // and marked modified and the data file as it was.
    DWORD SaveIfRequired();
    // Saves a modified document (warned), then lets it go.
    void Unload();
    // Lets the document go without saving: a group whose processing failed, or whose save failed,
    // leaves the data file as it was.
    void Discard();

    IXMLDOMDocument2* GetDocument() const { return m_pDocument; }
    BOOL IsModified() const { return m_bModified; }
    void SetModified(BOOL bModified) { m_bModified = bModified; }
    const CString& GetDataFilePath() const { return m_sDataFilePath; }
    // The sibling a save writes before its rename.
    CString GetTemporaryFilePath() const;

private:
    void Release();

    BOOL m_bModified = FALSE;
    CString m_sDataFilePath;
    IXMLDOMDocument2* m_pDocument = nullptr;  // owned reference
};
