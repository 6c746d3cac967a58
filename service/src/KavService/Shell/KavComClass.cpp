// The methods of the management interface. Each checks its caller first and reports its outcome
// through the last argument, a Win32 result; the method itself returns S_OK unless the caller is
// refused or an argument is missing.
#include "Shell/KavComClass.h"
#include "Common/KavConstants.h"

#include "Common/ErrorText.h"
#include "Common/Impersonator.h"
#include "Common/NetworkDetection.h"
#include "Common/RegistryValues.h"
#include "Common/SecurityHelpers.h"
#include "Configuration/KavConfig.h"
#include "Configuration/KavConfigStrings.h"
#include "Logon/LogonDispatcher.h"
#include "SessionState/LogonLogoffTimes.h"
#include "SessionState/UserDataList.h"
#include "Shell/ComServer.h"
#include "Shell/KavResetProfileTask.h"
#include "Shell/KavRoamingStatsTask.h"

const IID IID_IKavComIdl = {0x395A5B85, 0xC76F, 0x4653, {0xA7, 0x55, 0x52, 0xF0, 0x87, 0x57, 0xB1, 0x59}};

namespace {
constexpr DWORD kAllSessions = 0xFFFFFFFF;

// A one-dimensional array of BSTRs in a VARIANT; false when memory ran out (the VARIANT stays empty).
bool MakeStringArray(VARIANT* pOut, const CStringArray& items) {
    SAFEARRAYBOUND bound{static_cast<ULONG>(items.GetSize()), 0};
    SAFEARRAY* pArray = SafeArrayCreate(VT_BSTR, 1, &bound);
    if (!pArray) return false;
    for (LONG i = 0; i < static_cast<LONG>(items.GetSize()); ++i) {
        BSTR b = SysAllocString(items[i]);
        HRESULT hr = SafeArrayPutElement(pArray, &i, b);
        SysFreeString(b);
        if (FAILED(hr)) {
            SafeArrayDestroy(pArray);
            return false;
        }
    }
    pOut->vt = VT_ARRAY | VT_BSTR;
    pOut->parray = pArray;
    return true;
}

bool MakeNumberArray(VARIANT* pOut, const CArray<ULONGLONG>& items) {
    SAFEARRAYBOUND bound{static_cast<ULONG>(items.GetSize()), 0};
    SAFEARRAY* pArray = SafeArrayCreate(VT_UI8, 1, &bound);
    if (!pArray) return false;
    for (LONG i = 0; i < static_cast<LONG>(items.GetSize()); ++i) {
        ULONGLONG n = items[i];
        if (FAILED(SafeArrayPutElement(pArray, &i, &n))) {
            SafeArrayDestroy(pArray);
            return false;
        }
    }
    pOut->vt = VT_ARRAY | VT_UI8;
    pOut->parray = pArray;
    return true;
}

// Closes a token this file took for itself; one borrowed from a record is never given to it.
struct CTokenCloser {
    HANDLE h = nullptr;
    ~CTokenCloser() {
        if (h) CloseHandle(h);
    }
};

// An impersonation token of the session's user, or null. The session must still be that user's:
// a session id the registry remembers may since have gone to another user.
HANDLE SessionUserToken(DWORD nSessionId, const CString& sSID) {
    HANDLE hPrimary = nullptr;
    if (!WTSQueryUserToken(nSessionId, &hPrimary)) return nullptr;
    HANDLE hImpersonation = nullptr;
    BYTE buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD nNeeded = 0;
    PSID pSid = nullptr;
    if (GetTokenInformation(hPrimary, TokenUser, buffer, sizeof(buffer), &nNeeded) &&
        ConvertStringSidToSidW(sSID, &pSid) &&
        EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, pSid))
        DuplicateTokenEx(hPrimary, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, SecurityImpersonation,
                         TokenImpersonation, &hImpersonation);
    LocalFree(pSid);
    CloseHandle(hPrimary);
    return hImpersonation;
}

KavProfileStats ToStats(const CopyStatistics& s) {
    return KavProfileStats{s.files, s.folders, s.bytes};
}

// Space figures of a path as the impersonated user sees them; error 53 flags a network issue and
// counts as no figures.
DWORD MeasurePath(CString sPath, ULONGLONG* pFree, ULONGLONG* pTotal, ULONGLONG* pTotalFree) {
    while (sPath.Right(1) == TEXT("\\")) sPath = sPath.Left(sPath.GetLength() - 1);
    sPath += TEXT("\\");
    ULARGE_INTEGER free{}, total{}, totalFree{};
    *pFree = *pTotal = *pTotalFree = 0;
    if (!GetDiskFreeSpaceExW(sPath, &free, &total, &totalFree)) {
        DWORD rc = GetLastError();
        if (rc == ERROR_BAD_NETPATH) {
            NetworkDetection::GetInstance().FlagNetworkIssue();
            return ERROR_SUCCESS;
        }
        return rc;
    }
    *pFree = free.QuadPart;
    *pTotal = total.QuadPart;
    *pTotalFree = totalFree.QuadPart;
    return ERROR_SUCCESS;
}
}  // namespace

#define KAV_CHECK_CALLER()                           \
    do {                                             \
        HRESULT hrCheck = ComSecurity_AccessCheck(); \
        if (FAILED(hrCheck)) return hrCheck;         \
    } while (0)

// Gated like every method: a refused caller must not learn which interfaces the object has.
// Only AddRef and Release stay ungated, as COM's own proxies call them on release.
HRESULT KavComClass::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    KAV_CHECK_CALLER();
    if (riid == IID_IUnknown || riid == IID_IKavComIdl) {
        *ppv = static_cast<IKavComIdl*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG KavComClass::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_nRefCount));
}

ULONG KavComClass::Release() {
    LONG n = InterlockedDecrement(&m_nRefCount);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

HRESULT KavComClass::QueryKavInfo(BSTR* pVersion, LONG* pActive, DWORD* pResult) {
    KAV_CHECK_CALLER();
    if (!pVersion || !pActive || !pResult) return E_INVALIDARG;
    *pResult = ERROR_SUCCESS;
    CString sVersion = GetMyVersionInfo(nullptr, TEXT("FileVersion"));
    if (sVersion.IsEmpty()) {
        *pResult = ERROR_BAD_ENVIRONMENT;
        return S_OK;
    }
    *pVersion = SysAllocString(sVersion);
    *pActive = KavConfig::GetInstance().GetServiceActive() ? 1 : 0;
    return S_OK;
}

HRESULT KavComClass::QuerySessionInfo(DWORD nSessionId, LONG* pState, DWORD* pResult) {
    KAV_CHECK_CALLER();
    if (!pState || !pResult) return E_INVALIDARG;
    *pResult = ERROR_SUCCESS;
    CSessionData session;
    CString sSID;
    if (GetUserDataList().GetSessionInfoFromSessionID(nSessionId, &session)) {
        *pState = 0;
        sSID = session.m_sSID;
    } else {
        *pState = 4;
        CString sUser, sDomain;
        if (GetUserInfoFromSessionId(nSessionId, &sSID, &sUser, &sDomain) != ERROR_SUCCESS || sSID.IsEmpty())
            return S_OK;
        DWORD nState = 0;
        if (GetRegDWORDData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID), TEXT("State"), &nState, FALSE, FALSE) ==
                ERROR_SUCCESS &&
            (nState & 0x10))
            *pState = 3;
        if (*pState != 4) return S_OK;
    }
    DWORD nFlags = 0;
    *pResult = GetKavProfileFlags(&nFlags, sSID);
    if (*pResult == ERROR_SUCCESS && (nFlags & 2))
        *pState = 2;
    else if (*pResult == ERROR_SUCCESS && (nFlags & 1))
        *pState = 1;
    return S_OK;
}

HRESULT KavComClass::QueryTaskStatus(DWORD nTaskId, LONG* pState, DWORD* pResult) {
    KAV_CHECK_CALLER();
    if (!pState || !pResult) return E_INVALIDARG;
    CPtr<KavTask> task;
    GetKavTask(nTaskId, &task);
    if (!task) {
        *pResult = ERROR_INVALID_PARAMETER;
        return S_OK;
    }
    *pState = static_cast<LONG>(task->GetState());
    *pResult = ERROR_SUCCESS;
    return S_OK;
}

HRESULT KavComClass::CancelTask(DWORD nTaskId, DWORD* pResult) {
    KAV_CHECK_CALLER();
    if (!pResult) return E_INVALIDARG;
    CPtr<KavTask> task;
    GetKavTask(nTaskId, &task);
    *pResult = task ? task->Cancel() : ERROR_INVALID_PARAMETER;
    return S_OK;
}

HRESULT KavComClass::ResetProfile(LONG nMode, BSTR bstrSid, BSTR bstrBackupName, DWORD* pTaskId,
                                  DWORD* pResult) {
    KAV_CHECK_CALLER();
    if (!pTaskId || !pResult) return E_INVALIDARG;
    if (nMode != KAV_RESET_MODE_MANAGED && nMode != KAV_RESET_MODE_ROAMING) return E_INVALIDARG;
    CPtr<KavTask> task(new (std::nothrow) KavResetProfileTask(
        static_cast<DWORD>(nMode), CString(bstrSid ? bstrSid : TEXT("")),
        CString(bstrBackupName ? bstrBackupName : TEXT(""))));
    if (!task || task->AddToTaskList() != ERROR_SUCCESS) {
        *pResult = ERROR_OUTOFMEMORY;
        return S_OK;
    }
    *pTaskId = task->GetId();
    *pResult = ERROR_SUCCESS;
    return S_OK;
}

HRESULT KavComClass::ResetProfileResult(DWORD nTaskId, DWORD* pStatus, BSTR* pBackupPath, VARIANT* pRestored,
                                        VARIANT* pFailed, DWORD* pResult) {
    KAV_CHECK_CALLER();
    if (!pStatus || !pBackupPath || !pRestored || !pFailed || !pResult) return E_INVALIDARG;
    CPtr<KavTask> task;
    GetKavTask(nTaskId, &task);
    if (!task || task->GetType() != KAV_TASK_RESET_PROFILE) {
        *pResult = ERROR_INVALID_PARAMETER;
        return E_INVALIDARG;
    }
    auto* pReset = static_cast<KavResetProfileTask*>(task.Get());
    *pResult = ERROR_SUCCESS;
    *pStatus = task->GetStatus();
    VariantClear(pRestored);
    VariantClear(pFailed);
    if (*pStatus != ERROR_SUCCESS || !pReset->Result()) return S_OK;
    CStringArray restored, failed;
    {
        CSingleLock lock(&g_csTaskList, TRUE);
        restored.Append(pReset->Result()->m_aRestored);
        failed.Append(pReset->Result()->m_aFailed);
    }
    *pBackupPath = SysAllocString(pReset->GetBackupPath());
    if (!MakeStringArray(pRestored, restored) || !MakeStringArray(pFailed, failed))
        *pResult = ERROR_OUTOFMEMORY;
    return S_OK;
}

static HRESULT QueryTimes(DWORD nSessionId, KavPhaseTimes* pTimes, DWORD* pResult, bool bLogon) {
    if (!pTimes || !pResult) return E_INVALIDARG;
    CPtr<CLogonLogoffTimes> times;
    GetLogonLogoffTimesForSession(nSessionId, &times);
    if (!times) {
        *pResult = ERROR_INVALID_PARAMETER;
        return S_OK;
    }
    if (bLogon)
        *pTimes =
            KavPhaseTimes{{times->m_oLogonStart, times->m_oLogonChangesSaved, times->m_oLogonProfileReady,
                           times->m_oLogonFilesRestored, times->m_oLogonCPSDone, times->m_oLogonEnd}};
    else
        *pTimes =
            KavPhaseTimes{{times->m_oLogoffStart, times->m_oLogoffStateSaved, times->m_oLogoffRegistrySaved,
                           times->m_oLogoffPendingMigrated, times->m_oLogoffCPSDone, times->m_oLogoffEnd}};
    *pResult = ERROR_SUCCESS;
    return S_OK;
}

HRESULT KavComClass::QueryLogonTimes(DWORD nSessionId, KavPhaseTimes* pTimes, DWORD* pResult) {
    KAV_CHECK_CALLER();
    return QueryTimes(nSessionId, pTimes, pResult, true);
}

HRESULT KavComClass::QueryLogoffTimes(DWORD nSessionId, KavPhaseTimes* pTimes, DWORD* pResult) {
    KAV_CHECK_CALLER();
    return QueryTimes(nSessionId, pTimes, pResult, false);
}

HRESULT KavComClass::QueryKavConfigSettings(VARIANT* pSections, VARIANT* pNames, VARIANT* pValues,
                                            DWORD* pResult) {
    return QueryKavConfigSettingsForSession(kAllSessions, pSections, pNames, pValues, pResult);
}

HRESULT KavComClass::QueryKavConfigSettingsForSession(DWORD nSessionId, VARIANT* pSections, VARIANT* pNames,
                                                      VARIANT* pValues, DWORD* pResult) {
    KAV_CHECK_CALLER();
    if (!pSections || !pNames || !pValues || !pResult) return E_INVALIDARG;
    VariantClear(pSections);
    VariantClear(pNames);
    VariantClear(pValues);
    CSessionData session;
    if (nSessionId != kAllSessions && !GetUserDataList().GetSessionInfoFromSessionID(nSessionId, &session)) {
        *pResult = ERROR_INVALID_PARAMETER;
        return S_OK;
    }
    CList<CKavConfigStrings> rows(10);
    KavConfig::GetInstance().GetEffectiveSettings(rows);
    CStringArray sections, names, values;
    for (POSITION pos = rows.GetHeadPosition(); pos;) {
        const CKavConfigStrings& row = rows.GetNext(pos);
        CString sValue = row.m_sValue;
        if (nSessionId != kAllSessions && row.m_sKey.CompareNoCase(TEXT("PathToUserStore")) == 0)
            sValue = session.m_sUserStorePath;
        else if (nSessionId != kAllSessions && row.m_sKey.CompareNoCase(TEXT("CPPath")) == 0)
            sValue = session.m_sCPSPath;
        sections.Add(row.m_sSection);
        names.Add(row.m_sKey);
        values.Add(sValue);
    }
    *pResult = MakeStringArray(pSections, sections) && MakeStringArray(pNames, names) &&
                       MakeStringArray(pValues, values)
                   ? ERROR_SUCCESS
                   : ERROR_OUTOFMEMORY;
    return S_OK;
}

HRESULT KavComClass::QueryKavProfileStats(DWORD nSessionId, KavProfileStats* pMirror,
                                          KavProfileStats* pPending, DWORD* pResult) {
    KAV_CHECK_CALLER();
    if (!pMirror || !pPending || !pResult) return E_INVALIDARG;
    CSessionData session;
    CUserDataList& registry = GetUserDataList();
    if (!registry.GetSessionInfoFromSessionID(nSessionId, &session)) {
        *pResult = ERROR_NOT_FOUND;
        return S_OK;
    }
    CPtr<CProfileDirData> dir;
    *pResult = registry.GetProfileDirData(session.m_sProfileDir, session.m_sUserStorePath, FALSE, &dir);
    if (*pResult == ERROR_SUCCESS) {
        *pMirror = ToStats(dir->m_oMirrorCopyStats);
        *pPending = ToStats(dir->m_oPendingCopyStats);
    }
    return S_OK;
}

HRESULT KavComClass::HealthCheck(DWORD nSessionId, BSTR* pStorePath, ULONGLONG* pFreeToCaller,
                                 ULONGLONG* pTotal, ULONGLONG* pTotalFree, VARIANT* pFolderNames,
                                 VARIANT* pFolderPaths, VARIANT* pFoldersFreeToCaller, VARIANT* pFoldersTotal,
                                 VARIANT* pFoldersTotalFree, DWORD* pResult) {
    KAV_CHECK_CALLER();
    if (!pStorePath || !pFreeToCaller || !pTotal || !pTotalFree || !pFolderNames || !pFolderPaths ||
        !pFoldersFreeToCaller || !pFoldersTotal || !pFoldersTotalFree || !pResult)
        return E_INVALIDARG;
    CUserDataList& registry = GetUserDataList();
    CSessionData session;
    CString sPath, sSID;
    HANDLE hToken = nullptr;
    CPtr<CProfileDirData> dir;
    CPtr<CNonKavSessionData> unmanaged;
    if (registry.GetSessionInfoFromSessionID(nSessionId, &session)) {
        *pResult = registry.GetProfileDirData(session.m_sProfileDir, session.m_sUserStorePath, FALSE, &dir);
        if (*pResult != ERROR_SUCCESS) return S_OK;
        sPath = session.m_sUserStorePath;
        sSID = session.m_sSID;
        if (dir->m_pJitThreadInfo) hToken = dir->m_pJitThreadInfo->m_hUserToken;
    } else {
        if (!registry.GetNonKavSessionData(nSessionId, &unmanaged) ||
            GetRegStringData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(unmanaged->m_sSID), TEXT("CentralProfile"),
                             &sPath, nullptr, TRUE, FALSE) != ERROR_SUCCESS) {
            *pResult = ERROR_NOT_FOUND;
            return S_OK;
        }
        sSID = unmanaged->m_sSID;
        hToken = unmanaged->m_hToken;
    }
    *pStorePath = SysAllocString(sPath);
    // The figures are the user's to see, never the service's: without a token of the user (a
    // session without streaming has none of its own) the session's is taken, and without that
    // nothing is measured.
    CTokenCloser sessionToken;
    if (!hToken) hToken = sessionToken.h = SessionUserToken(nSessionId, sSID);
    if (!hToken) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                   Formatted(TEXT("HealthCheck: No token of the user of session %u; nothing is measured."),
                             nSessionId));
        *pResult = ERROR_NO_TOKEN;
        return S_OK;
    }
    CImpersonator impersonator(hToken, TRUE, FALSE);
    *pResult = impersonator.ImpersonateClientStart();
    if (*pResult != ERROR_SUCCESS) return S_OK;
    while (sPath.Right(1) == TEXT("\\")) sPath = sPath.Left(sPath.GetLength() - 1);
    BOOL bNetwork = NetworkDetection::GetInstance().m_bNetworkAvailable;
    if (bNetwork) *pResult = MeasurePath(sPath, pFreeToCaller, pTotal, pTotalFree);
    CList<KavFolderRedirection> folders(10);
    DWORD rc = EnumerateActiveFolderRedirections(sSID, folders);
    if (rc != ERROR_SUCCESS) {
        *pResult = rc;
        return S_OK;
    }
    CStringArray names, paths;
    CArray<ULONGLONG> frees, totals, totalFrees;
    for (POSITION pos = folders.GetHeadPosition(); pos;) {
        const KavFolderRedirection& folder = folders.GetNext(pos);
        ULONGLONG f = 0, t = 0, tf = 0;
        if (bNetwork && (rc = MeasurePath(folder.sPath, &f, &t, &tf)) != ERROR_SUCCESS) {
            // A folder that cannot be measured makes the whole answer a failure, not a success.
            *pResult = rc;
            return S_OK;
        }
        names.Add(folder.sName);
        paths.Add(folder.sPath);
        frees.Add(f);
        totals.Add(t);
        totalFrees.Add(tf);
    }
    if (!MakeStringArray(pFolderNames, names) || !MakeStringArray(pFolderPaths, paths) ||
        !MakeNumberArray(pFoldersFreeToCaller, frees) || !MakeNumberArray(pFoldersTotal, totals) ||
        !MakeNumberArray(pFoldersTotalFree, totalFrees))
        *pResult = ERROR_OUTOFMEMORY;
    return S_OK;
}

HRESULT KavComClass::QueryRoamingProfileStats(DWORD nSessionId, LONG nSelector, DWORD* pTaskId,
                                              DWORD* pResult) {
    KAV_CHECK_CALLER();
    if (!pTaskId || !pResult) return E_INVALIDARG;
    CPtr<CNonKavSessionData> session;
    if (!GetUserDataList().GetNonKavSessionData(nSessionId, &session)) {
        *pResult = ERROR_NOT_FOUND;
        return S_OK;
    }
    CString sPath;
    *pResult = GetRegStringData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(session->m_sSID),
                                nSelector ? TEXT("ProfileImagePath") : TEXT("CentralProfile"), &sPath,
                                nullptr, TRUE, FALSE);
    if (*pResult != ERROR_SUCCESS) return S_OK;
    CPtr<KavTask> task(new (std::nothrow) KavRoamingStatsTask(session, static_cast<DWORD>(nSelector), sPath));
    if (!task) {
        *pResult = ERROR_OUTOFMEMORY;
        return S_OK;
    }
    *pResult = task->AddToTaskList();
    if (*pResult != ERROR_SUCCESS) return S_OK;
    *pTaskId = task->GetId();
    task->Start(KavRetrieveMSRoamingStatsThread);
    return S_OK;
}

HRESULT KavComClass::QueryRoamingProfileStatsResult(DWORD nTaskId, DWORD* pStatus, BSTR* pPath,
                                                    KavProfileStats* pStats, DWORD* pResult) {
    KAV_CHECK_CALLER();
    if (!pStatus || !pPath || !pStats || !pResult) return E_INVALIDARG;
    CPtr<KavTask> task;
    GetKavTask(nTaskId, &task);
    if (!task || task->GetType() != KAV_TASK_ROAMING_STATS) {
        *pResult = ERROR_NOT_FOUND;
        return S_OK;
    }
    auto* pStatsTask = static_cast<KavRoamingStatsTask*>(task.Get());
    *pResult = ERROR_SUCCESS;
    *pStatus = task->GetStatus();
    *pPath = SysAllocString(pStatsTask->GetRoot());
    *pStats =
        KavProfileStats{static_cast<DWORD>(pStatsTask->m_nFiles), static_cast<DWORD>(pStatsTask->m_nFolders),
                        static_cast<ULONGLONG>(pStatsTask->m_nBytes)};
    return S_OK;
}
