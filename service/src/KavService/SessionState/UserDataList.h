// CUserDataList: the session registry held by KavConfig (built here on first use): managed
// sessions with their keys, the suspect-session retry list, unmanaged sessions with their users'
// tokens, and the local profile folders with their streaming states. Lock order: session lock,
// then folder lock, never back.
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "SessionState/JitThreadInfo.h"

// One managed session. Copies (assignment) take every field but the retry and reference counts.
class CSessionData : public CRefCounted {
public:
    CSessionData() = default;
    CSessionData(const CSessionData& other) { *this = other; }
    CSessionData& operator=(const CSessionData& other);

    CString m_sDomain;
    CString m_sUser;
    CString m_sSID;
    DWORD m_nSessionID = 0;
    CString m_sProfileDir;
    DWORD m_nProfileDirKey = 0;
    CString m_sUserStorePath;
    CString m_sCPSPath;
    DWORD m_nKey = 0;
    FILETIME m_oLogonTime{};
    // When the logon had made its own writes to the user's hive (zero until then, and in a record
    // restored from the state file): registry keys last written before it are not the session's.
    FILETIME m_oLogonProcessedTime{};
    DWORD m_nRetryCount = 0;
    DWORD m_bTSSession = 0;
};

// One local profile folder in use, shared by every session whose folder has its name.
class CProfileDirData : public CRefCounted {
public:
    DWORD m_nKey = 0;
    CString m_sProfileDir;
    CString m_sUserStorePath;
    CPtr<CJitThreadInfo> m_pJitThreadInfo;
    CopyStatistics m_oMirrorCopyStats;
    CopyStatistics m_oPendingCopyStats;
};

// A session the service does not manage; owns and closes its duplicated token.
class CNonKavSessionData : public CRefCounted {
public:
    CNonKavSessionData() = default;
    ~CNonKavSessionData();
    CNonKavSessionData(const CNonKavSessionData&) = delete;
    CNonKavSessionData& operator=(const CNonKavSessionData&) = delete;

    DWORD m_nSessionID = 0;
    CString m_sSID;
    CString m_sUser;
    CString m_sDomain;
    HANDLE m_hToken = nullptr;
};

// Keys run from 1 to this value and then wrap.
constexpr DWORD KAV_MAX_REGISTRY_KEY = 1000000;

class CUserDataList : public CKavConfigHeld {
public:
    CUserDataList() = default;
    ~CUserDataList() override;
    CUserDataList(const CUserDataList&) = delete;
    CUserDataList& operator=(const CUserDataList&) = delete;

    // Sessions.
    DWORD AddSessionData(CString sDomain, CString sUser, CString sSID, DWORD nSessionId, CString sProfilePath,
                         CString sUserStorePath, CString sCPSPath, FILETIME oLogonTime, DWORD bTSSession,
                         CPtr<CProfileDirData>* ppProfileDir);
    void RemoveSessionData(DWORD nKey, BOOL bKeepProfileDir, BOOL bAlsoRetryList);
    DWORD GetSessionKey(CString sDomain, CString sUser, DWORD nSessionId, DWORD* pnProfileDirKey = nullptr);
    DWORD GetNewSessionKey();
    DWORD SessionKeyExists(DWORD nKey, BOOL* pbExists);
    BOOL GetSessionInfoFromSessionID(DWORD nSessionId, CSessionData* pSession);
    DWORD GetUserDataFromSID(CString sSID, CSessionData* pSession);
    BOOL GetLogonTimeFromUser(CString sUser, CString sDomain, DWORD nSessionId, FILETIME* pTime,
                              FILETIME* pProcessedTime = nullptr);
    void SetLogonProcessedTime(DWORD nKey, FILETIME oTime);
    CString GetProfileDirFromKey(DWORD nKey, BOOL bLogFailure, CString* psUserStorePath = nullptr);

    // Profile folders.
    DWORD GetProfileDirData(CString sProfileDir, CString sUserStorePath, BOOL bCreate,
                            CPtr<CProfileDirData>* ppData);
    DWORD GetNewProfileDirKey(DWORD* pnKey);
    void RemoveProfileDirData(DWORD nKey);
    DWORD ProfileDirKeyExists(DWORD nKey, CString sProfileDir, BOOL* pbExists, BOOL* pbSameName);
    DWORD ProfileDirKeyEnum(DWORD nKey, CArray<DWORD>& sessionIds);
    DWORD ProfileDirKeyCount(DWORD nKey, DWORD* pnCount);
    DWORD GetProfileKeyFromProfileDir(CString sProfileDir, CPtr<CJitThreadInfo>* ppJit);

    // Streaming links.
    DWORD SetJitDataForProfileKey(DWORD nKey, CPtr<CJitThreadInfo> pJit);
    DWORD GetJitDataForProfileKey(DWORD nKey, CString* psProfilePath, CString* psUserStorePath,
                                  CPtr<CJitThreadInfo>* ppJit);
    DWORD GetJitDataForSessionID(DWORD nSessionId, CPtr<CJitThreadInfo>* ppJit);
    void ChangeNotifyJitThreads(DWORD nFlags);
    void StopAllJitThreads();

    // Unmanaged sessions.
    DWORD AddNonKavSessionData(DWORD nSessionId, CString sUser, CString sDomain, CString sSID, HANDLE hToken);
    void RemoveNonKavSessionData(DWORD nSessionId);
    BOOL GetNonKavSessionData(DWORD nSessionId, CPtr<CNonKavSessionData>* ppData);

    // Maintenance, on the maintenance thread.
    void MaintainLists();
    void ProcessSuspectSessions();
    void CheckForStalledJitThreads();

    // For the state file: the folder list under its lock, and the session list for the whole-registry save.
    CList<CPtr<CProfileDirData>>& ProfileDirList() { return m_oProfileDirList; }
    CCriticalSection& ProfileDirLock() { return m_csProfileDirList; }
    CList<CPtr<CSessionData>>& SessionList() { return m_oSessionList; }
    CCriticalSection& SessionLock() { return m_csSessionList; }
    DWORD RetryCount();

private:
    DWORD NextFreeKey(DWORD& nCounter, BOOL (CUserDataList::*inUse)(DWORD));
    BOOL SessionKeyInUse(DWORD nKey);
    BOOL ProfileDirKeyInUse(DWORD nKey);

    DWORD m_nLastSessionKey = 0;
    DWORD m_nLastProfileDirKey = 0;
    CList<CPtr<CSessionData>> m_oSessionList{10};
    CList<CPtr<CSessionData>> m_oRetryList{10};
    CCriticalSection m_csSessionList;
    CList<CPtr<CNonKavSessionData>> m_oNonKavSessionList{10};
    CCriticalSection m_csNonKavSessionList;
    CList<CPtr<CProfileDirData>> m_oProfileDirList{10};
    CCriticalSection m_csProfileDirList;
};

// The registry of the process (the one held by the settings object).
CUserDataList& GetUserDataList();
