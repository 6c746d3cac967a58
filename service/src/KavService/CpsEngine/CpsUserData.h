// CpsUserData: the per-user state of the cross-platform settings engine, held by the user's
// streaming state and used by one thread at a time: whether the user takes part, the user's
// folders and identity, the definition set in use, the user's state of every group of that set
// and the holder of the group data file being processed.
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"
#include "Common/Impersonator.h"
#include "CpsEngine/CpsSchema.h"
#include "CpsEngine/CpsStoreDataObj.h"
#include "SessionState/JitThreadInfo.h"

class KavUserStore;
class CCPSCompartment;

constexpr DWORD CPS_FLAG_INITIALISED = 0x1;
constexpr DWORD CPS_FLAG_ACTIVE = 0x2;

// The user's state of one group.
class CpsUserCompartmentState {
public:
    // Reads the group's LastApply time and, for a group applied before, its applied LastWrite
    // time from the user's metadata folder (zero when a marker is missing or cannot be read).
    CpsUserCompartmentState(CCPSCompartment* pCompartment, const CString& sMetadataFolder);

    CCPSCompartment* m_pCompartment;  // not owned
    DWORD m_nNeverApplied = 1;
    DWORD m_nDataWritten = 0;
    FILETIME m_lastApplyTime{};
    // The store's LastWrite time this profile last imported or stamped (the exporter's clock);
    // zero when not known. Set by this session when m_bAppliedLastWriteSet.
    FILETIME m_appliedLastWrite{};
    BOOL m_bAppliedLastWriteSet = FALSE;
    CString m_sMetadataFolder;
    DWORD m_nProcessingRequired = 0;
};

class CpsUserData : public ICpsUserState {
public:
    CpsUserData();
    ~CpsUserData() override;
    CpsUserData(const CpsUserData&) = delete;
    CpsUserData& operator=(const CpsUserData&) = delete;

    // The state of pJit, made on first use; null only without pJit or memory.
    static CpsUserData* For(CJitThreadInfo* pJit);

    BOOL IsInitialised() const { return (m_nFlags & CPS_FLAG_INITIALISED) != 0; }
    // Whether the user takes part ("processed").
    BOOL IsActive() const { return (m_nFlags & CPS_FLAG_ACTIVE) != 0; }

    // hToken: the user's token (the streaming state's), duplicated for the state's own use; null,
    // before streaming has one, impersonates the calling thread's RPC client until a
    // change-processing run brings the streaming state's token. Reads the thread's user context.
    DWORD Init(HANDLE hToken);
    // Imports the user's settings at logon below the open root key of the user's hive.
    DWORD Logon(HKEY hUserKey);
    // Exports the session's changes; the caller holds the store lock exclusively. Mode 0 for the
    // logon's offline changes and the mid-session write-back, 1 at logoff; without hUserKey the
    // user's hive is opened for the run. A state without a token keeps pJit's.
    DWORD ProcessChangedFiles(KavUserStore* pStore, CJitThreadInfo* pJit, DWORD nMode, HKEY hUserKey);

    // The group decision and the definition set (called by Init).
    DWORD CPSCheckIfUserNeedsToBeProcessed(BOOL bAtLogon, CCriticalSection* pLock, const CStringArray* pGroups,
                                           BOOL bLogErrors, BOOL bLogInfo);
    DWORD CPSCheckUserExistsInProcessedGroups(HANDLE hToken, BOOL bAtLogon, CCriticalSection* pLock,
                                              const CStringArray* pGroups, BOOL bLogErrors, BOOL bLogInfo);
    DWORD InitializeSchema(BOOL bLogErrors, BOOL bLogStart);
    DWORD InitUserCpsCompartmentStates();

    // The logon import (below m_hUserKey, held for the call).
    DWORD ProcessLogonCrossPlatform(HKEY hUserKey);
    DWORD CPSDoLogon(BOOL bLogErrors, BOOL bLogSuccess);
    // The logon INI file of the monitored registry keys missing at logon.
    DWORD CPSCheckExistenceOfVirtualizedObjects();

    // The export (under the store's exclusive lock, m_hUserKey held for the run).
    DWORD ProcessLogoffCrossPlatform(CStringArray& changedGroups);
    // The groups with a monitored item changed after the logon time.
    // The time after which a change of the group's files is the user's: the later of the logon
    // and the group's LastApply time.
    FILETIME FileChangesSince(const CString& sGroupGUID, const FILETIME& logonTime) const;
    DWORD CPSFillChangedObjectsCompartmentList(CStringArray& changedGroups, const FILETIME& logonTime);
    // sKey relative to the user's hive root; *pnChanged 1 when the key tree changed after the
    // logon time (and is not excluded) or the key existed at logon and is gone.
    DWORD CPSDidRegistryKeyChangeDuringSession(const CString& sKey, const FILETIME* pLogonTime, DWORD* pnChanged,
                                               const CString& sGroupGUID, const CString& sObjectGUID,
                                               BOOL bTopLevel);
    DWORD CPSDoLogoffPostKAV(const CStringArray& changedGroups, BOOL bLogErrors);
    // Brings the user's LastApply markers up to the states' times, and the applied LastWrite
    // markers to the times this session set.
    void WriteAppliedTimesToFiles();

    // Group state; 0 or null for a group without a record, and setters then do nothing.
    DWORD GetCompartmentNeverApplied(CCPSCompartment* pGroup) const;
    void SetCompartmentNeverApplied(CCPSCompartment* pGroup, DWORD nValue);
    DWORD GetCompartmentDataWritten(CCPSCompartment* pGroup) const;
    void SetCompartmentDataWritten(CCPSCompartment* pGroup, DWORD nValue);
    DWORD GetCompartmentProcessingRequired(CCPSCompartment* pGroup) const;
    void SetCompartmentProcessingRequired(CCPSCompartment* pGroup, DWORD nValue);
    FILETIME* GetCompartmentLastApplyTime(CCPSCompartment* pGroup) const;
    // Stores the time only when it is later than the stored one.
    void SetCompartmentLastApplyTime(CCPSCompartment* pGroup, const FILETIME& time);
    // The store's LastWrite time of the group as this profile last imported or stamped it; zero
    // when not known. A zero time is not stored.
    const FILETIME* GetCompartmentAppliedLastWrite(CCPSCompartment* pGroup) const;
    void SetCompartmentAppliedLastWrite(CCPSCompartment* pGroup, const FILETIME& time);

    CPtr<CCPSSchema> GetSchema() const { return m_pSchema; }
    CString GetMetadataFolder() const { return m_sMetadataFolder; }
    // Sets the thread's user context's store folder, SID and session id from this state.
    void RestoreTLSInfo();

    // The cross-platform store folder.
    const CString& GetFolder() const { return m_sFolder; }
    const CString& GetStoreFolder() const { return m_sFolder; }
    const CString& GetLocalProfileFolder() const { return m_sLocalProfile; }
    const CString& GetUserStoreProfileFolder() const { return m_sUserStoreProfile; }
    const CString& GetSID() const { return m_sSID; }
    const CString& GetDomain() const { return m_sDomain; }
    const CString& GetHiveKeyName() const { return m_sHiveKeyName; }
    DWORD GetSessionId() const { return m_nSessionId; }
    // The root of the user's registry during a logon import or a change-processing run, else null.
    HKEY GetUserKey() const { return m_hUserKey; }
    CPSStoreDataObj& GetStoreData() { return m_oStoreData; }
    CImpersonator& GetImpersonator() { return m_impersonator; }
    // The state's own copy of the user's token; null while the state impersonates the RPC client.
    HANDLE GetToken() const { return m_hToken; }
    // Held only during a change-processing run, else null.
    KavUserStore* GetUserStore() const { return m_pStore.Get(); }
    CJitThreadInfo* GetStreamingState() const { return m_pJit.Get(); }
    const CList<CpsUserCompartmentState*>& GetCompartmentStates() const { return m_lStates; }

private:
    CpsUserCompartmentState* FindState(CCPSCompartment* pGroup) const;
    // Keeps a duplicate of the user's token for the impersonator, unless the state has one.
    DWORD KeepToken(HANDLE hToken);

    DWORD m_nFlags = 0;
    CImpersonator m_impersonator;
    HKEY m_hUserKey = nullptr;  // not owned
    CString m_sUserStoreProfile;
    CString m_sFolder;
    DWORD m_nSessionId = 0;
    CString m_sDomain;
    CString m_sLocalProfile;
    CString m_sSID;
    CString m_sHiveKeyName;
    CString m_sMetadataFolder;
    CPtr<KavUserStore> m_pStore;
    CPtr<CJitThreadInfo> m_pJit;
    CPtr<CCPSSchema> m_pSchema;
    CList<CpsUserCompartmentState*> m_lStates;
    // A group's apply time moved since the markers were last written: what it applied may sit
    // in the user's hive unflushed.
    BOOL m_bApplyTimesMoved = FALSE;
    CPSStoreDataObj m_oStoreData;
    HANDLE m_hToken = nullptr;  // the state's duplicate of the user's token
};
