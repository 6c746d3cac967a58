// The session registry: sessions, suspect sessions, unmanaged sessions and profile folders, each
// list under its own lock; lookups hand out copies or counted references, never list pointers.
#include "SessionState/UserDataList.h"

#include <memory>

#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Configuration/KavConfig.h"
#include "SessionState/PerfmonSharedMemory.h"

namespace {
constexpr DWORD kSuspectRetryLimit = 5;
constexpr LONGLONG kFillWarningSeconds = 60;
constexpr LONGLONG kFillStallSeconds = 120;
constexpr DWORD kJitTerminateWaitMs = 100;

}  // namespace

CUserDataList& GetUserDataList() {
    KavConfig& config = KavConfig::GetInstance();
    if (CKavConfigHeld* pHeld = config.GetSessionRegistry()) return static_cast<CUserDataList&>(*pHeld);
    return static_cast<CUserDataList&>(*config.AttachSessionRegistry(std::make_unique<CUserDataList>()));
}

CSessionData& CSessionData::operator=(const CSessionData& other) {
    if (this == &other) return *this;
    m_sDomain = other.m_sDomain;
    m_sUser = other.m_sUser;
    m_sSID = other.m_sSID;
    m_nSessionID = other.m_nSessionID;
    m_sProfileDir = other.m_sProfileDir;
    m_nProfileDirKey = other.m_nProfileDirKey;
    m_sUserStorePath = other.m_sUserStorePath;
    m_sCPSPath = other.m_sCPSPath;
    m_nKey = other.m_nKey;
    m_oLogonTime = other.m_oLogonTime;
    m_oLogonProcessedTime = other.m_oLogonProcessedTime;
    m_bTSSession = other.m_bTSSession;
    return *this;
}

CNonKavSessionData::~CNonKavSessionData() {
    if (m_hToken) CloseHandle(m_hToken);
}

CUserDataList::~CUserDataList() {
    {
        CSingleLock lock(&m_csSessionList, TRUE);
        m_oRetryList.RemoveAll();
        m_oSessionList.RemoveAll();
    }
    CSingleLock lock(&m_csProfileDirList, TRUE);
    m_oProfileDirList.RemoveAll();
}

// ---- keys ----------------------------------------------------------------------------------------

BOOL CUserDataList::SessionKeyInUse(DWORD nKey) {
    for (POSITION pos = m_oSessionList.GetHeadPosition(); pos;)
        if (m_oSessionList.GetNext(pos)->m_nKey == nKey) return TRUE;
    return FALSE;
}

BOOL CUserDataList::ProfileDirKeyInUse(DWORD nKey) {
    for (POSITION pos = m_oProfileDirList.GetHeadPosition(); pos;)
        if (m_oProfileDirList.GetNext(pos)->m_nKey == nKey) return TRUE;
    return FALSE;
}

// Called with the list's lock held. At most one pass over every key value: a registry can never
// hold a million records, so a free key always exists.
DWORD CUserDataList::NextFreeKey(DWORD& nCounter, BOOL (CUserDataList::*inUse)(DWORD)) {
    for (DWORD tries = 0; tries <= KAV_MAX_REGISTRY_KEY; ++tries) {
        if (++nCounter > KAV_MAX_REGISTRY_KEY) nCounter = 1;
        if (!(this->*inUse)(nCounter)) return nCounter;
    }
    return 0;
}

DWORD CUserDataList::GetNewSessionKey() {
    CSingleLock lock(&m_csSessionList);
    if (!lock.Lock()) return 0;
    return NextFreeKey(m_nLastSessionKey, &CUserDataList::SessionKeyInUse);
}

DWORD CUserDataList::GetNewProfileDirKey(DWORD* pnKey) {
    CSingleLock lock(&m_csProfileDirList);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    *pnKey = NextFreeKey(m_nLastProfileDirKey, &CUserDataList::ProfileDirKeyInUse);
    return ERROR_SUCCESS;
}

// ---- sessions ------------------------------------------------------------------------------------

DWORD CUserDataList::AddSessionData(CString sDomain, CString sUser, CString sSID, DWORD nSessionId,
                                    CString sProfilePath, CString sUserStorePath, CString sCPSPath,
                                    FILETIME oLogonTime, DWORD bTSSession,
                                    CPtr<CProfileDirData>* ppProfileDir) {
    int nSlash = sProfilePath.ReverseFind(TEXT('\\'));
    if (nSlash <= 0) {
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            Formatted(
                TEXT("AddSessionData: Could not extract the profile directory from the profile path <%s> "
                     "for session id: %d."),
                (LPCWSTR)sProfilePath, nSessionId));
        return 0;
    }
    CString sProfileDir = sProfilePath.Mid(nSlash + 1);
    CPtr<CProfileDirData> dummy;
    CPtr<CProfileDirData>& profileDir = ppProfileDir ? *ppProfileDir : dummy;

    DWORD nKey = GetSessionKey(sDomain, sUser, nSessionId);
    if (nKey != 0) {
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
            Formatted(TEXT("AddSessionData: Found session key: %d, retrieving profile directory data."),
                      nKey));
        if (GetProfileDirData(sProfileDir, sUserStorePath, TRUE, &profileDir) != ERROR_SUCCESS) {
            LogMessage(
                LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                Formatted(
                    TEXT(
                        "AddSessionData: Could not retrieve the profile directory data for session key: %d."),
                    nKey));
            return 0;
        }
        return nKey;
    }
    nKey = GetNewSessionKey();
    if (nKey == 0) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("AddSessionData: Could not get a new session key for session id: %d."),
                             nSessionId));
        return 0;
    }
    if (GetProfileDirData(sProfileDir, sUserStorePath, TRUE, &profileDir) != ERROR_SUCCESS) {
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            Formatted(
                TEXT("AddSessionData: Could not retrieve the profile directory data for session key: %d."),
                nKey));
        return 0;
    }
    CPtr<CSessionData> record(new (std::nothrow) CSessionData);
    if (!record) {
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            Formatted(TEXT("AddSessionData: Could not allocate memory for session id: %d."), nSessionId));
        return 0;
    }
    record->m_sDomain = sDomain;
    record->m_sUser = sUser;
    record->m_sSID = sSID;
    record->m_nSessionID = nSessionId;
    record->m_sProfileDir = sProfileDir;
    record->m_nProfileDirKey = profileDir->m_nKey;
    record->m_sUserStorePath = sUserStorePath;
    record->m_sCPSPath = sCPSPath;
    record->m_nKey = nKey;
    record->m_oLogonTime = oLogonTime;
    record->m_bTSSession = bTSSession;
    CSingleLock lock(&m_csSessionList);
    if (!lock.Lock()) return 0;
    m_oSessionList.AddTail(record);
    return nKey;
}

void CUserDataList::RemoveSessionData(DWORD nKey, BOOL bKeepProfileDir, BOOL bAlsoRetryList) {
    CSingleLock lock(&m_csSessionList);
    if (!lock.Lock()) return;
    if (bAlsoRetryList) {
        for (POSITION pos = m_oRetryList.GetHeadPosition(); pos;) {
            POSITION at = pos;
            if (m_oRetryList.GetNext(pos)->m_nKey == nKey) {
                m_oRetryList.RemoveAt(at);
                break;
            }
        }
    }
    for (POSITION pos = m_oSessionList.GetHeadPosition(); pos;) {
        POSITION at = pos;
        CPtr<CSessionData> record = m_oSessionList.GetNext(pos);
        if (record->m_nKey != nKey) continue;
        if (!bKeepProfileDir) RemoveProfileDirData(record->m_nProfileDirKey);
        m_oSessionList.RemoveAt(at);
        break;
    }
}

DWORD CUserDataList::GetSessionKey(CString sDomain, CString sUser, DWORD nSessionId, DWORD* pnProfileDirKey) {
    CSingleLock lock(&m_csSessionList);
    if (!lock.Lock()) return 0;
    for (POSITION pos = m_oSessionList.GetHeadPosition(); pos;) {
        CPtr<CSessionData> record = m_oSessionList.GetNext(pos);
        if (record->m_nSessionID == nSessionId && record->m_sDomain.CompareNoCase(sDomain) == 0 &&
            record->m_sUser.CompareNoCase(sUser) == 0) {
            if (pnProfileDirKey) *pnProfileDirKey = record->m_nProfileDirKey;
            return record->m_nKey;
        }
    }
    return 0;
}

DWORD CUserDataList::SessionKeyExists(DWORD nKey, BOOL* pbExists) {
    if (!pbExists) return ERROR_INVALID_PARAMETER;
    *pbExists = FALSE;
    if (nKey == 0) return ERROR_SUCCESS;
    CSingleLock lock(&m_csSessionList);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    *pbExists = SessionKeyInUse(nKey);
    return ERROR_SUCCESS;
}

BOOL CUserDataList::GetSessionInfoFromSessionID(DWORD nSessionId, CSessionData* pSession) {
    CSingleLock lock(&m_csSessionList);
    if (!pSession || !lock.Lock()) return FALSE;
    for (POSITION pos = m_oSessionList.GetHeadPosition(); pos;) {
        CPtr<CSessionData> record = m_oSessionList.GetNext(pos);
        if (record->m_nSessionID == nSessionId) {
            *pSession = *record;
            return TRUE;
        }
    }
    return FALSE;
}

DWORD CUserDataList::GetUserDataFromSID(CString sSID, CSessionData* pSession) {
    CSingleLock lock(&m_csSessionList);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    for (POSITION pos = m_oSessionList.GetHeadPosition(); pos;) {
        CPtr<CSessionData> record = m_oSessionList.GetNext(pos);
        if (record->m_sSID.CompareNoCase(sSID) == 0) {
            if (pSession) *pSession = *record;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

BOOL CUserDataList::GetLogonTimeFromUser(CString sUser, CString sDomain, DWORD nSessionId, FILETIME* pTime,
                                         FILETIME* pProcessedTime) {
    if (!pTime) return FALSE;
    CSingleLock lock(&m_csSessionList);
    if (!lock.Lock()) return FALSE;
    for (POSITION pos = m_oSessionList.GetHeadPosition(); pos;) {
        CPtr<CSessionData> record = m_oSessionList.GetNext(pos);
        if (record->m_nSessionID == nSessionId && record->m_sUser.CompareNoCase(sUser) == 0 &&
            record->m_sDomain.CompareNoCase(sDomain) == 0) {
            *pTime = record->m_oLogonTime;
            if (pProcessedTime) *pProcessedTime = record->m_oLogonProcessedTime;
            return TRUE;
        }
    }
    return FALSE;
}

void CUserDataList::SetLogonProcessedTime(DWORD nKey, FILETIME oTime) {
    CSingleLock lock(&m_csSessionList);
    if (!lock.Lock()) return;
    for (POSITION pos = m_oSessionList.GetHeadPosition(); pos;) {
        CPtr<CSessionData> record = m_oSessionList.GetNext(pos);
        if (record->m_nKey == nKey) record->m_oLogonProcessedTime = oTime;
    }
}

CString CUserDataList::GetProfileDirFromKey(DWORD nKey, BOOL bLogFailure, CString* psUserStorePath) {
    DWORD nProfileDirKey = 0;
    BOOL bFound = FALSE;
    {
        CSingleLock lock(&m_csSessionList);
        if (!lock.Lock()) return CString();
        for (POSITION pos = m_oSessionList.GetHeadPosition(); pos;) {
            CPtr<CSessionData> record = m_oSessionList.GetNext(pos);
            if (record->m_nKey == nKey) {
                nProfileDirKey = record->m_nProfileDirKey;
                bFound = TRUE;
                break;
            }
        }
    }
    if (bFound) {
        CSingleLock lock(&m_csProfileDirList);
        if (!lock.Lock()) return CString();
        for (POSITION pos = m_oProfileDirList.GetHeadPosition(); pos;) {
            CPtr<CProfileDirData> entry = m_oProfileDirList.GetNext(pos);
            if (entry->m_nKey == nProfileDirKey) {
                if (psUserStorePath) *psUserStorePath = entry->m_sUserStorePath;
                return entry->m_sProfileDir;
            }
        }
    }
    if (bLogFailure)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("GetProfileDirFromKey: Cannot retrieve profile directory. Key: %d"), nKey));
    return CString();
}

// ---- profile folders -----------------------------------------------------------------------------

DWORD CUserDataList::GetProfileDirData(CString sProfileDir, CString sUserStorePath, BOOL bCreate,
                                       CPtr<CProfileDirData>* ppData) {
    CSingleLock lock(&m_csProfileDirList);
    if (!ppData) return ERROR_INVALID_PARAMETER;
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    for (POSITION pos = m_oProfileDirList.GetHeadPosition(); pos;) {
        CPtr<CProfileDirData> entry = m_oProfileDirList.GetNext(pos);
        if (entry->m_sProfileDir.CompareNoCase(sProfileDir) == 0) {  // folder names ignore case
            *ppData = entry;
            return ERROR_SUCCESS;
        }
    }
    if (!bCreate) return ERROR_NOT_FOUND;
    DWORD nKey = 0;
    // The folder lock is re-entrant: the lookup and the creation stay one step for other threads.
    DWORD rc = GetNewProfileDirKey(&nKey);
    if (rc != ERROR_SUCCESS) return rc;
    if (nKey == 0) return ERROR_NO_MORE_ITEMS;  // every key is in use
    CPtr<CProfileDirData> entry(new (std::nothrow) CProfileDirData);
    if (!entry) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   TEXT("GetProfileDirData: Could not allocate memory for profile directory data."));
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    entry->m_nKey = nKey;
    entry->m_sProfileDir = sProfileDir;
    entry->m_sUserStorePath = sUserStorePath;
    m_oProfileDirList.AddTail(entry);
    *ppData = entry;
    return ERROR_SUCCESS;
}

void CUserDataList::RemoveProfileDirData(DWORD nKey) {
    DWORD nUsers = 0;
    {
        CSingleLock lock(&m_csSessionList);
        if (!lock.Lock()) return;
        for (POSITION pos = m_oSessionList.GetHeadPosition(); pos;)
            if (m_oSessionList.GetNext(pos)->m_nProfileDirKey == nKey) ++nUsers;
    }
    if (nUsers != 1) return;
    // The streaming thread looks its folder up under the folder lock: it is waited for, and its
    // state let go, only once the lock is released.
    CList<CPtr<CJitThreadInfo>> removed(10);
    {
        CSingleLock lock(&m_csProfileDirList);
        if (!lock.Lock()) return;
        for (POSITION pos = m_oProfileDirList.GetHeadPosition(); pos;) {
            POSITION at = pos;
            CPtr<CProfileDirData> entry = m_oProfileDirList.GetNext(pos);
            if (entry->m_nKey != nKey) continue;
            if (entry->m_pJitThreadInfo) removed.AddTail(entry->m_pJitThreadInfo);
            entry->m_pJitThreadInfo.Reset();
            m_oProfileDirList.RemoveAt(at);
        }
    }
    for (POSITION pos = removed.GetHeadPosition(); pos;) removed.GetNext(pos)->Terminate(TRUE, kJitTerminateWaitMs);
}

DWORD CUserDataList::ProfileDirKeyExists(DWORD nKey, CString sProfileDir, BOOL* pbExists, BOOL* pbSameName) {
    if (!pbExists || !pbSameName) return ERROR_INVALID_PARAMETER;
    *pbExists = FALSE;
    *pbSameName = FALSE;
    if (nKey == 0) return ERROR_SUCCESS;
    CSingleLock lock(&m_csProfileDirList);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    for (POSITION pos = m_oProfileDirList.GetHeadPosition(); pos;) {
        CPtr<CProfileDirData> entry = m_oProfileDirList.GetNext(pos);
        if (entry->m_nKey == nKey) {
            *pbExists = TRUE;
            *pbSameName = entry->m_sProfileDir.CompareNoCase(sProfileDir) == 0;
            break;
        }
    }
    return ERROR_SUCCESS;
}

DWORD CUserDataList::ProfileDirKeyEnum(DWORD nKey, CArray<DWORD>& sessionIds) {
    sessionIds.RemoveAll();
    CSingleLock lock(&m_csSessionList);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    for (POSITION pos = m_oSessionList.GetHeadPosition(); pos;) {
        CPtr<CSessionData> record = m_oSessionList.GetNext(pos);
        if (record->m_nProfileDirKey == nKey) sessionIds.Add(record->m_nSessionID);
    }
    return ERROR_SUCCESS;
}

DWORD CUserDataList::ProfileDirKeyCount(DWORD nKey, DWORD* pnCount) {
    CArray<DWORD> ids;
    DWORD rc = ProfileDirKeyEnum(nKey, ids);
    if (pnCount) *pnCount = static_cast<DWORD>(ids.GetSize());
    return rc;
}

DWORD CUserDataList::GetProfileKeyFromProfileDir(CString sProfileDir, CPtr<CJitThreadInfo>* ppJit) {
    CSingleLock lock(&m_csProfileDirList);
    if (!lock.Lock()) return 0;
    for (POSITION pos = m_oProfileDirList.GetHeadPosition(); pos;) {
        CPtr<CProfileDirData> entry = m_oProfileDirList.GetNext(pos);
        if (entry->m_sProfileDir.CompareNoCase(sProfileDir) == 0) {
            if (ppJit) *ppJit = entry->m_pJitThreadInfo;
            return entry->m_nKey;
        }
    }
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               TEXT("GetProfileKeyFromProfileDir: Cannot retrieve profile key for profile: ") + sProfileDir);
    return 0;
}

// ---- streaming links -----------------------------------------------------------------------------

DWORD CUserDataList::SetJitDataForProfileKey(DWORD nKey, CPtr<CJitThreadInfo> pJit) {
    CPtr<CJitThreadInfo> previous;  // let go after the lock: its destructor may wait for its thread
    CSingleLock lock(&m_csProfileDirList);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    for (POSITION pos = m_oProfileDirList.GetHeadPosition(); pos;) {
        CPtr<CProfileDirData> entry = m_oProfileDirList.GetNext(pos);
        if (entry->m_nKey == nKey) {
            previous = entry->m_pJitThreadInfo;
            entry->m_pJitThreadInfo = pJit;
            lock.Unlock();
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

DWORD CUserDataList::GetJitDataForProfileKey(DWORD nKey, CString* psProfilePath, CString* psUserStorePath,
                                             CPtr<CJitThreadInfo>* ppJit) {
    CString sProfilesDir = KavConfig::GetInstance().GetProfilesDirectory();
    CSingleLock lock(&m_csProfileDirList);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    for (POSITION pos = m_oProfileDirList.GetHeadPosition(); pos;) {
        CPtr<CProfileDirData> entry = m_oProfileDirList.GetNext(pos);
        if (entry->m_nKey != nKey) continue;
        if (ppJit) *ppJit = entry->m_pJitThreadInfo;
        if (psProfilePath) *psProfilePath = sProfilesDir + TEXT("\\") + entry->m_sProfileDir;
        if (psUserStorePath) *psUserStorePath = entry->m_sUserStorePath;
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

DWORD CUserDataList::GetJitDataForSessionID(DWORD nSessionId, CPtr<CJitThreadInfo>* ppJit) {
    if (ppJit) ppJit->Reset();
    CSessionData session;
    if (!GetSessionInfoFromSessionID(nSessionId, &session)) return ERROR_NOT_FOUND;
    return GetJitDataForProfileKey(session.m_nProfileDirKey, nullptr, nullptr, ppJit);
}

void CUserDataList::ChangeNotifyJitThreads(DWORD nFlags) {
    CSingleLock lock(&m_csProfileDirList);
    if (!lock.Lock()) return;
    for (POSITION pos = m_oProfileDirList.GetHeadPosition(); pos;) {
        CPtr<CProfileDirData> entry = m_oProfileDirList.GetNext(pos);
        if (entry->m_pJitThreadInfo) entry->m_pJitThreadInfo->ChangeNotify(nFlags);
    }
}

void CUserDataList::StopAllJitThreads() {
    // A state's last reference may go here, and its destructor waits for its thread, which may
    // itself wait for the folder lock: the references are let go after the lock.
    CList<CPtr<CJitThreadInfo>> stopped(10);
    CSingleLock lock(&m_csProfileDirList);
    if (!lock.Lock()) return;
    for (POSITION pos = m_oProfileDirList.GetHeadPosition(); pos;) {
        CPtr<CProfileDirData> entry = m_oProfileDirList.GetNext(pos);
        if (!entry->m_pJitThreadInfo) continue;
        entry->m_pJitThreadInfo->Terminate(FALSE, 0);
        stopped.AddTail(entry->m_pJitThreadInfo);
        entry->m_pJitThreadInfo.Reset();
    }
    lock.Unlock();
}

// ---- unmanaged sessions --------------------------------------------------------------------------

DWORD CUserDataList::AddNonKavSessionData(DWORD nSessionId, CString sUser, CString sDomain, CString sSID,
                                          HANDLE hToken) {
    RemoveNonKavSessionData(nSessionId);
    CNonKavSessionData* pRecord = new (std::nothrow) CNonKavSessionData;
    if (!pRecord) return ERROR_OUTOFMEMORY;
    pRecord->m_nSessionID = nSessionId;
    pRecord->m_sSID = sSID;
    pRecord->m_sUser = sUser;
    pRecord->m_sDomain = sDomain;
    pRecord->m_hToken = hToken;
    CPtr<CNonKavSessionData> record(pRecord);
    CSingleLock lock(&m_csNonKavSessionList);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    m_oNonKavSessionList.AddTail(record);
    return ERROR_SUCCESS;
}

void CUserDataList::RemoveNonKavSessionData(DWORD nSessionId) {
    CSingleLock lock(&m_csNonKavSessionList);
    if (!lock.Lock()) return;
    for (POSITION pos = m_oNonKavSessionList.GetHeadPosition(); pos;) {
        POSITION at = pos;
        if (m_oNonKavSessionList.GetNext(pos)->m_nSessionID == nSessionId) m_oNonKavSessionList.RemoveAt(at);
    }
}

BOOL CUserDataList::GetNonKavSessionData(DWORD nSessionId, CPtr<CNonKavSessionData>* ppData) {
    if (!ppData) return FALSE;
    ppData->Reset();
    CSingleLock lock(&m_csNonKavSessionList);
    if (!lock.Lock()) return FALSE;
    for (POSITION pos = m_oNonKavSessionList.GetHeadPosition(); pos;) {
        CPtr<CNonKavSessionData> record = m_oNonKavSessionList.GetNext(pos);
        if (record->m_nSessionID == nSessionId) {
            *ppData = record;
            return TRUE;
        }
    }
    return FALSE;
}

// ---- maintenance ---------------------------------------------------------------------------------

namespace {
// The user name terminal services report for a session, or the error of the query.
DWORD QuerySessionUser(DWORD nSessionId, CString* psUser) {
    LPWSTR pBuffer = nullptr;
    DWORD nBytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, nSessionId, WTSUserName, &pBuffer, &nBytes))
        return GetLastError();
    *psUser = pBuffer ? CString(pBuffer) : CString();
    WTSFreeMemory(pBuffer);
    return ERROR_SUCCESS;
}

BOOL IsWorkstation() {
    return KavConfig::GetInstance().GetOSVersionInfo().wProductType == VER_NT_WORKSTATION;
}

void ReportFillEvent(WORD nType, DWORD nEventId, const CString& sUser, const CString& sFile) {
    HANDLE hSource = KavConfig::GetInstance().GetEventSource();
    if (!hSource) return;
    LPCWSTR strings[] = {sUser, sFile};
    ReportEventW(hSource, nType, 0, nEventId, nullptr, 2, 0, strings, nullptr);
}
}  // namespace

DWORD CUserDataList::RetryCount() {
    CSingleLock lock(&m_csSessionList, TRUE);
    return static_cast<DWORD>(m_oRetryList.GetCount());
}

void CUserDataList::MaintainLists() {
    if (IsWorkstation()) return;
    CSingleLock lock(&m_csSessionList);
    if (!lock.Lock()) return;
    for (POSITION pos = m_oSessionList.GetHeadPosition(); pos;) {
        CPtr<CSessionData> record = m_oSessionList.GetNext(pos);
        CString sUser;
        DWORD rc = QuerySessionUser(record->m_nSessionID, &sUser);
        if (rc != ERROR_SUCCESS) {
            LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                       TEXT("MaintainLists: Found an invalid session ID. Adding to retry list... ") +
                           GetErrorMessageText(rc));
            m_oRetryList.AddTail(record);
        } else if (sUser.CompareNoCase(record->m_sUser) != 0) {
            LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                       TEXT("MaintainLists: Found a stale session of user ") + record->m_sUser +
                           TEXT(". Adding to retry list..."));
            m_oRetryList.AddTail(record);
        }
    }
}

void CUserDataList::ProcessSuspectSessions() {
    CSingleLock lock(&m_csSessionList);
    if (!lock.Lock()) return;
    CList<CPtr<CSessionData>> kept(10);
    while (!m_oRetryList.IsEmpty()) {
        CPtr<CSessionData> record = m_oRetryList.RemoveHead();
        CString sUser, sLine;
        DWORD rc = QuerySessionUser(record->m_nSessionID, &sUser);
        if (rc != ERROR_SUCCESS) {
            sLine = Formatted(TEXT("%S: Found an invalid session ID: %d of user %s. Retry count = %d."),
                              "CUserDataList::ProcessSuspectSessions", record->m_nSessionID,
                              (LPCWSTR)record->m_sUser, record->m_nRetryCount);
        } else if (sUser.CompareNoCase(record->m_sUser) != 0) {
            sLine = Formatted(
                TEXT("%S: Found a stale session id %d of user %s. Current session name is %s. Retry "
                     "count = %d."),
                "CUserDataList::ProcessSuspectSessions", record->m_nSessionID, (LPCWSTR)record->m_sUser,
                (LPCWSTR)sUser, record->m_nRetryCount);
        } else {
            record->m_nRetryCount = 0;
            LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("%S: Suspect session id: %d, user %s now looks OK."),
                                 "CUserDataList::ProcessSuspectSessions", record->m_nSessionID,
                                 (LPCWSTR)record->m_sUser));
            continue;
        }
        if (record->m_nRetryCount < kSuspectRetryLimit) {
            ++record->m_nRetryCount;
            kept.AddTail(record);
            LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_WARNING,
                       sLine + TEXT(" Re-adding to retry list..."));
        } else {
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, sLine + TEXT(" Cleaning it up..."));
            RemoveSessionData(record->m_nKey, FALSE, FALSE);
        }
    }
    m_oRetryList.AddTail(&kept);
}

void CUserDataList::CheckForStalledJitThreads() {
    LONGLONG now = static_cast<LONGLONG>(_time64(nullptr));
    CList<CPtr<CJitThreadInfo>> changed(10);
    {
        CSingleLock lock(&m_csProfileDirList);
        if (!lock.Lock()) return;
        for (POSITION pos = m_oProfileDirList.GetHeadPosition(); pos;) {
            CPtr<CProfileDirData> entry = m_oProfileDirList.GetNext(pos);
            CPtr<CJitThreadInfo> jit = entry->m_pJitThreadInfo;
            if (!jit) continue;
            LONG before = jit->ClearState(JIT_STATE_SESSIONS_CHANGED);
            if (before & JIT_STATE_SESSIONS_CHANGED) changed.AddTail(jit);
            CString sFillFile;
            LONGLONG start = jit->GetFillState(&sFillFile);
            if (start == 0) continue;
            LONGLONG elapsed = now - start;
            if (elapsed > kFillStallSeconds) {
                LogMessage(
                    LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                    Formatted(
                        TEXT("User '%s' appears to have stalled while trying to cache fill file '%s'. User "
                             "may be blocked."),
                        (LPCWSTR)jit->m_sUser, (LPCWSTR)sFillFile));
                ReportFillEvent(EVENTLOG_ERROR_TYPE, 23, jit->m_sUser, sFillFile);
                jit->ClearFillStart();
            } else if (elapsed > kFillWarningSeconds) {
                LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                           Formatted(TEXT("A cache fill for user '%s' of file '%s' is taking a long time..."),
                                     (LPCWSTR)jit->m_sUser, (LPCWSTR)sFillFile));
                ReportFillEvent(EVENTLOG_WARNING_TYPE, 22, jit->m_sUser, sFillFile);
            }
        }
    }
    for (POSITION pos = changed.GetHeadPosition(); pos;) {
        CPtr<CJitThreadInfo> jit = changed.GetNext(pos);
        CArray<PerfmonInstanceRecord*> records;
        jit->GetPerfmonInstances(records);
        PropagatePerfmonCopyCounters(jit->m_nSessionID, static_cast<DWORD>(records.GetSize()),
                                     records.GetSize() ? &records[0] : nullptr, 3);
    }
}
