// The user a cross-platform handler bench hands its handler: a hive root, a local profile and a
// store folder of its own, the group and object folders below the store by their GUIDs, the
// bench's store data object if it holds one, and nothing else attached (no token, impersonation,
// LastApply time, exclusions, user store or change list), as a state without them answers.
#pragma once

#include "Common/DirectoryOps.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsHandlerUser.h"

namespace kav::bench {

class CBenchCpsUser : public ICpsHandlerUser {
public:
    HKEY GetUserKey() override { return m_hKey; }
    CString GetLocalProfileFolder() override { return m_sProfile; }
    CString GetStoreFolder() override { return m_sStore; }
    CString GetCompartmentFolder(const CCPSObject& o) override {
        return GetStoreFolder() + TEXT("\\") + o.GetCompartmentGUID();
    }
    CString GetObjectFolder(const CCPSObject& o) override {
        return GetCompartmentFolder(o) + TEXT("\\") + o.GetObjectGUID();
    }
    DWORD CreateObjectFolder(const CCPSObject& o) override {
        return CreateDirectoryTreeWithAttributes(GetObjectFolder(o), CString(), TRUE, FALSE, nullptr);
    }
    HANDLE GetUserToken() override { return nullptr; }
    CImpersonator* GetImpersonator() override { return nullptr; }
    DWORD GetCompartmentNeverApplied(CCPSCompartment*) override { return 0; }
    void SetCompartmentDataWritten(CCPSCompartment*, DWORD) override {}
    const FILETIME* GetCompartmentLastApplyTime(CCPSCompartment*) override { return nullptr; }
    const FILETIME* GetCompartmentAppliedLastWrite(CCPSCompartment*) override { return nullptr; }
    const CStringList* GetFolderExclusions() override { return nullptr; }
    const CStringList* GetFileExclusions() override { return nullptr; }
    BOOL GetUserStoreFolder(const CString&, CString*) override { return FALSE; }
    BOOL GetFileChanges(CList<CPtr<CFSChange>>**, CCriticalSection**) override { return FALSE; }
    CPSStoreDataObj* GetStoreData() override { return m_pStoreData; }
    const CStringList* GetRegistryKeyExclusions() override { return nullptr; }
    const CStringList* GetRegistryValueExclusions() override { return nullptr; }

    HKEY m_hKey = nullptr;
    CString m_sProfile;
    CString m_sStore;
    CPSStoreDataObj* m_pStoreData = nullptr;  // not owned
};

}  // namespace kav::bench
