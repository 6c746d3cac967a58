// CCPSCompartment and CCPSObject: a settings group of a definition set and one object of it, with
// their path-variable switches and store folders. Built by the definition loader and never
// changed afterwards, so every user of a cached set reads them without a lock; per-user facts
// about a group live in the user's state, not here.
#pragma once

#include "kavplatform.h"
#include "CpsEngine/CpsPlatform.h"

class CCPSCompartment;

class CCPSObject {
public:
    CCPSObject(const CString& sName, const CString& sGUID, CCPSCompartment* pParent);
    CCPSObject(const CCPSObject&) = delete;
    CCPSObject& operator=(const CCPSObject&) = delete;
    ~CCPSObject();

    const CString& GetObjectName() const { return m_sName; }
    const CString& GetObjectGUID() const { return m_sGUID; }
    DWORD GetDelete() const { return m_nDelete; }
    CCPSCompartment* GetParent() const { return m_pParent; }
    CString GetCompartmentName() const;
    CString GetCompartmentGUID() const;
    // Null when no platform block of the definition matches this machine.
    CCPSPlatform* GetHandler() const { return m_pHandler; }

    // Also marks the group as holding a Delete object.
    void SetDelete(DWORD nValue);
    void SetProgramFilesEnvVarVirtualization(BYTE nValue) { m_nProgramFilesEnvVarVirtualization = nValue; }
    void SetWinDirEnvVarVirtualization(BYTE nValue) { m_nWinDirEnvVarVirtualization = nValue; }
    void SetUserProfileEnvVarVirtualization(BYTE nValue) { m_nUserProfileEnvVarVirtualization = nValue; }
    BYTE GetProgramFilesEnvVarVirtualization() const { return m_nProgramFilesEnvVarVirtualization; }
    BYTE GetWinDirEnvVarVirtualization() const { return m_nWinDirEnvVarVirtualization; }
    BYTE GetUserProfileEnvVarVirtualization() const { return m_nUserProfileEnvVarVirtualization; }

    // The effective switches: the object's own, or the group's where the object sets none.
    BOOL ExpandQVRProgramFiles() const;
    BOOL ExpandQVRWinDir() const;
    BOOL ExpandQVRUserProfile() const;

    CString GetCompartmentFolder(CpsUserData* pUser) const;
    // "" when the object has no group.
    CString GetObjectFolder(CpsUserData* pUser) const;
    DWORD CreateCompartmentFolder(CpsUserData* pUser, BOOL bLogFailure, BOOL bLogSuccess) const;
    DWORD CreateObjectFolder(CpsUserData* pUser, BOOL bLogFailure, BOOL bLogSuccess) const;

    // Forwarded to the handler; an object without one logs that and succeeds.
    DWORD DoLogon(CpsUserData* pUser);
    DWORD DoLogOff(CpsUserData* pUser);
    DWORD GetMonitoredObjects(CList<CCPSMonitoredObject>& list);
    DWORD HandleEmptyCPSStore(CpsUserData* pUser, const CString& sDefaultProfileFolder);

private:
    friend DWORD AddCurrentPlatformProperties(CCPSObject* pObject, CCPSPlatform* pHandler);
    DWORD NoHandler(LPCWSTR pszOperation) const;

    CString m_sName;
    CString m_sGUID;
    DWORD m_nDelete = 0;
    CCPSCompartment* m_pParent;  // not owned
    BYTE m_nProgramFilesEnvVarVirtualization = CPS_SWITCH_NOT_SET;
    BYTE m_nWinDirEnvVarVirtualization = CPS_SWITCH_NOT_SET;
    BYTE m_nUserProfileEnvVarVirtualization = CPS_SWITCH_NOT_SET;
    CCPSPlatform* m_pHandler = nullptr;  // owned
};

// The object takes the handler, deleting the one it held; 0.
DWORD AddCurrentPlatformProperties(CCPSObject* pObject, CCPSPlatform* pHandler);

class CCPSCompartment {
public:
    CCPSCompartment(const CString& sName, const CString& sGUID, const CString& sDefinitionFile);
    CCPSCompartment(const CCPSCompartment&) = delete;
    CCPSCompartment& operator=(const CCPSCompartment&) = delete;
    ~CCPSCompartment();

    const CString& GetName() const { return m_sName; }
    const CString& GetGUID() const { return m_sGUID; }
    const CString& GetDefinitionFile() const { return m_sDefinitionFile; }
    DWORD GetHoldsDelete() const { return m_nHoldsDelete; }
    void SetHoldsDelete(DWORD nValue) { m_nHoldsDelete = nValue; }
    DWORD GetAccessMode() const { return m_nAccessMode; }
    const CList<CCPSObject*>& GetObjects() const { return m_lObjects; }

    // 87 for a null object or a GUID the group already holds (exact comparison); the group owns
    // an object it accepted.
    DWORD AddCPSObject(CCPSObject* pObject);
    DWORD SetAccessMode(DWORD nMode);

    void SetProgramFilesEnvVarVirtualization(BYTE nValue) { m_nProgramFilesEnvVarVirtualization = nValue; }
    void SetWinDirEnvVarVirtualization(BYTE nValue) { m_nWinDirEnvVarVirtualization = nValue; }
    void SetUserProfileEnvVarVirtualization(BYTE nValue) { m_nUserProfileEnvVarVirtualization = nValue; }
    BYTE GetProgramFilesEnvVarVirtualization() const { return m_nProgramFilesEnvVarVirtualization; }
    BYTE GetWinDirEnvVarVirtualization() const { return m_nWinDirEnvVarVirtualization; }
    BYTE GetUserProfileEnvVarVirtualization() const { return m_nUserProfileEnvVarVirtualization; }
    // The group defaults: on unless the group says off.
    BOOL ExpandQVRProgramFiles() const { return m_nProgramFilesEnvVarVirtualization != CPS_SWITCH_OFF; }
    BOOL ExpandQVRWinDir() const { return m_nWinDirEnvVarVirtualization != CPS_SWITCH_OFF; }
    BOOL ExpandQVRUserProfile() const { return m_nUserProfileEnvVarVirtualization != CPS_SWITCH_OFF; }

    // The user's store folder, "\" and the group GUID.
    CString GetCompartmentFolder(CpsUserData* pUser) const;
    // 1 when any object failed, after the rest ran.
    DWORD GetMonitoredObjects(CList<CCPSMonitoredObject>& list);

    // The group operations; the caller holds the group lock. Each ends with the group's data file
    // saved (a failed save is the result) or, after a failed object, discarded, so the file never
    // changes once the lock is gone.
    // Import: the objects run when the group needs importing, objects marked Delete always.
    DWORD DoLogon(CpsUserData* pUser);
    // Export: every object runs; 1 when any failed.
    DWORD DoLogOff(CpsUserData* pUser);
    // First use of a group applied before whose store folder is empty; *pbHandled says whether it
    // acted. 87 for an empty default profile folder; 1 when an object failed (the walk stops there).
    DWORD HandleEmptyCPSStore(CpsUserData* pUser, const CString& sDefaultProfileFolder, BOOL* pbHandled);

private:
    CString m_sGUID;
    CString m_sName;
    CString m_sDefinitionFile;
    DWORD m_nHoldsDelete = 0;
    DWORD m_nAccessMode = 1;
    BYTE m_nProgramFilesEnvVarVirtualization = CPS_SWITCH_NOT_SET;
    BYTE m_nWinDirEnvVarVirtualization = CPS_SWITCH_NOT_SET;
    BYTE m_nUserProfileEnvVarVirtualization = CPS_SWITCH_NOT_SET;
    CList<CCPSObject*> m_lObjects;  // owned, in definition order
};

// Whether a store folder holds data: a missing or unreadable folder is empty, and so is one with
// only the shell's and the engine's bookkeeping files. Asked, the same look-ups tell whether the
// folder holds the group's "LastWrite.Timestamp" and its time (zero unless an empty file).
BOOL IsCPSFolderEmpty(const CString& sFolder, BOOL* pbLastWriteMarker = nullptr,
                      FILETIME* pLastWrite = nullptr);
