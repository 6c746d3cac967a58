// The user's cross-platform state as an object handler sees it, held by a test: the profile and
// store folders it is made with, group and object folders below the store by GUID as the real
// state lays them out, and the hive root, token, marks, lists and change list a test sets.
#pragma once

#include "Common/DirectoryOps.h"
#include "Common/Impersonator.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsHandlerUser.h"
#include "CpsEngine/CpsStoreDataObj.h"

class CTestCpsUser final : public ICpsHandlerUser {
public:
    CTestCpsUser(const CString& sProfile, const CString& sStore) : m_sProfile(sProfile), m_sStore(sStore) {}

    HKEY GetUserKey() override { return m_hKey; }
    CString GetLocalProfileFolder() override { return m_sProfile; }
    CString GetStoreFolder() override { return m_sStore; }
    CString GetCompartmentFolder(const CCPSObject& object) override {
        return m_sStore + TEXT("\\") + object.GetCompartmentGUID();
    }
    CString GetObjectFolder(const CCPSObject& object) override {
        return GetCompartmentFolder(object) + TEXT("\\") + object.GetObjectGUID();
    }
    DWORD CreateObjectFolder(const CCPSObject& object) override {
        return CreateDirectoryTreeWithAttributes(GetObjectFolder(object), CString(), TRUE, FALSE, nullptr);
    }
    HANDLE GetUserToken() override { return m_hToken; }
    CImpersonator* GetImpersonator() override { return &m_impersonator; }
    DWORD GetCompartmentNeverApplied(CCPSCompartment*) override { return m_nNeverApplied; }
    void SetCompartmentDataWritten(CCPSCompartment*, DWORD nValue) override { m_nDataWritten = nValue; }
    const FILETIME* GetCompartmentLastApplyTime(CCPSCompartment*) override { return &m_lastApply; }
    const FILETIME* GetCompartmentAppliedLastWrite(CCPSCompartment*) override { return &m_appliedLastWrite; }
    const CStringList* GetFolderExclusions() override { return &m_folderExclusions; }
    const CStringList* GetFileExclusions() override { return &m_fileExclusions; }
    BOOL GetUserStoreFolder(const CString& sRelative, CString* psFolder) override {
        if (m_sUserStore.IsEmpty()) return FALSE;
        *psFolder = m_sUserStore + TEXT("\\") + sRelative;
        return TRUE;
    }
    BOOL GetFileChanges(CList<CPtr<CFSChange>>** ppList, CCriticalSection** ppLock) override {
        *ppList = &m_changes;
        *ppLock = &m_csChanges;
        return TRUE;
    }
    CPSStoreDataObj* GetStoreData() override { return &m_storeData; }
    const CStringList* GetRegistryKeyExclusions() override { return &m_keyExclusions; }
    const CStringList* GetRegistryValueExclusions() override { return &m_valueExclusions; }

    // A deletion in the session's change list, as streaming records it.
    void RecordDeletion(const CString& sPath, BOOL bDirectory) {
        CPtr<CFSChange> change(new CFSChange);
        change->m_sOldPath = sPath;
        change->m_nChange = 0x10;
        change->m_bIsDirectory = bDirectory;
        m_changes.AddTail(change);
    }

    CString m_sProfile;
    CString m_sStore;
    HKEY m_hKey = nullptr;
    HANDLE m_hToken = nullptr;
    CImpersonator m_impersonator{nullptr, TRUE, FALSE};
    DWORD m_nNeverApplied = 0;
    DWORD m_nDataWritten = 0;
    FILETIME m_lastApply{};
    FILETIME m_appliedLastWrite{};  // not known
    CStringList m_folderExclusions;
    CStringList m_fileExclusions;
    CString m_sUserStore;  // empty: no user store attached
    CList<CPtr<CFSChange>> m_changes{10};
    CCriticalSection m_csChanges;
    CPSStoreDataObj m_storeData;  // the group's data file, saved by the test as a group would
    CStringList m_keyExclusions;
    CStringList m_valueExclusions;
};
