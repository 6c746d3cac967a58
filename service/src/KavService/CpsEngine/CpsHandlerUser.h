// What an object handler reads and marks in the user's cross-platform state, behind one narrow
// interface: a handler holds no per-user data, so every per-user fact arrives through it. The
// engine hands the user's CpsUserData; CCpsUserDataAccess adapts it, and a test gives its own.
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"
#include "CpsEngine/CpsPlatform.h"
#include "SessionState/JitThreadInfo.h"

class CCPSCompartment;
class CCPSObject;
class CImpersonator;
class CPSStoreDataObj;
class CpsUserData;

class ICpsHandlerUser {
public:
    // Root of the user's registry settings; null outside a logon import or change-processing run.
    virtual HKEY GetUserKey() = 0;
    virtual CString GetLocalProfileFolder() = 0;
    // The user's cross-platform store folder; group folders lie below it.
    virtual CString GetStoreFolder() = 0;
    // The group folder and the object folder of an object in the user's store.
    virtual CString GetCompartmentFolder(const CCPSObject& object) = 0;
    virtual CString GetObjectFolder(const CCPSObject& object) = 0;
    virtual DWORD CreateObjectFolder(const CCPSObject& object) = 0;
    // The user's token (not owned): the user's environment is expanded with it.
    virtual HANDLE GetUserToken() = 0;
    // Impersonates the user through that token; null when the state has none.
    virtual CImpersonator* GetImpersonator() = 0;
    virtual DWORD GetCompartmentNeverApplied(CCPSCompartment* pGroup) = 0;
    virtual void SetCompartmentDataWritten(CCPSCompartment* pGroup, DWORD nValue) = 0;
    // Null when the user has no record of the group.
    virtual const FILETIME* GetCompartmentLastApplyTime(CCPSCompartment* pGroup) = 0;
    // The store's LastWrite time as the user last imported or stamped it: zero when not known,
    // null when the user has no record of the group.
    virtual const FILETIME* GetCompartmentAppliedLastWrite(CCPSCompartment* pGroup) = 0;
    // The definition set's exclusion lists; null excludes nothing.
    virtual const CStringList* GetFolderExclusions() = 0;
    virtual const CStringList* GetFileExclusions() = 0;
    // The place of a profile-relative folder in the user store attached for a change-processing
    // run (pending area or profile folder); false when no user store is attached.
    virtual BOOL GetUserStoreFolder(const CString& sRelative, CString* psFolder) = 0;
    // The session's file change list and its lock; false when no streaming state is attached.
    virtual BOOL GetFileChanges(CList<CPtr<CFSChange>>** ppList, CCriticalSection** ppLock) = 0;
    // The holder of the data file of the group being processed; null when the state has none.
    virtual CPSStoreDataObj* GetStoreData() = 0;
    // The definition set's registry exclusions: key and value paths relative to the hive root
    // (the item's key path, "\" and the excluded name). Null excludes nothing.
    virtual const CStringList* GetRegistryKeyExclusions() = 0;
    virtual const CStringList* GetRegistryValueExclusions() = 0;

protected:
    ~ICpsHandlerUser() = default;
};

// The engine's state seen through the interface, for the life of one handler call. The local
// profile is the thread's user context's; everything else is the state's: the hive root, user
// store and change list of the run in progress (none outside one), the token and impersonation
// (none while the state impersonates the RPC client), the group records and the set's exclusions.
class CCpsUserDataAccess final : public ICpsHandlerUser {
public:
    explicit CCpsUserDataAccess(CpsUserData* pUser) : m_pUser(pUser) {}
    HKEY GetUserKey() override;
    CString GetLocalProfileFolder() override;
    CString GetStoreFolder() override;
    CString GetCompartmentFolder(const CCPSObject& object) override;
    CString GetObjectFolder(const CCPSObject& object) override;
    DWORD CreateObjectFolder(const CCPSObject& object) override;
    HANDLE GetUserToken() override;
    CImpersonator* GetImpersonator() override;
    DWORD GetCompartmentNeverApplied(CCPSCompartment* pGroup) override;
    void SetCompartmentDataWritten(CCPSCompartment* pGroup, DWORD nValue) override;
    const FILETIME* GetCompartmentLastApplyTime(CCPSCompartment* pGroup) override;
    const FILETIME* GetCompartmentAppliedLastWrite(CCPSCompartment* pGroup) override;
    const CStringList* GetFolderExclusions() override;
    const CStringList* GetFileExclusions() override;
    BOOL GetUserStoreFolder(const CString& sRelative, CString* psFolder) override;
    BOOL GetFileChanges(CList<CPtr<CFSChange>>** ppList, CCriticalSection** ppLock) override;
    CPSStoreDataObj* GetStoreData() override;
    const CStringList* GetRegistryKeyExclusions() override;
    const CStringList* GetRegistryValueExclusions() override;

private:
    CpsUserData* m_pUser;
};

// Whether the local profile's settings may not go into the group now: migration into the store is
// off and the group's store folder holds nothing yet.
BOOL CpsMigrationClosed(ICpsHandlerUser& user, const CCPSObject& object);

// A path-variable switch in effect: the handler's own when set, else the object's.
inline BOOL CpsEffectiveSwitch(BYTE nOwn, BOOL bObject) {
    return nOwn == CPS_SWITCH_ON ? TRUE : nOwn == CPS_SWITCH_OFF ? FALSE : bObject;
}

// A handler that works over the view above: the engine's three per-user slots adapt the user's
// state to it here, once for every such handler.
class CCPSHandlerOverUser : public CCPSPlatform {
public:
    DWORD HandleEmptyCPSStore(CpsUserData* pUser, const CString& sDefaultProfileFolder) final;
    DWORD DoLogon(CpsUserData* pUser) final;
    DWORD DoLogOff(CpsUserData* pUser) final;

    virtual DWORD HandleEmptyCPSStore(ICpsHandlerUser& user, const CString& sDefaultProfileFolder) = 0;
    virtual DWORD DoLogon(ICpsHandlerUser& user) = 0;
    virtual DWORD DoLogOff(ICpsHandlerUser& user) = 0;
};
