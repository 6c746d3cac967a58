// The logoff sequence. Three roads (application-server optimisation, a session the logon never
// registered, the managed session) end in one tail that removes the session record, puts the
// logoff-in-progress flag back and keeps or deletes the local profile. The first failure of any
// step decides the result, and any failure keeps the local profile, so changes that did not reach
// the store survive on this machine.
#include "Logon/ProcessLogoff.h"
#include "Common/KavConstants.h"
#include "Logon/TmpProfile.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/NetworkDetection.h"
#include "Common/PathHelpers.h"
#include "Common/RegistryValues.h"
#include "Common/SecurityHelpers.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Configuration/UserStorePath.h"
#include "CopyEngine/CopyEngine.h"
#include "CpsEngine/CpsUserData.h"
#include "Features/CookieCleanup.h"
#include "Features/PellamOptimization.h"
#include "Logon/AppContainerSecurity.h"
#include "Logon/LocalProfile.h"
#include "Logon/LogoffActive.h"
#include "Logon/LogonDispatcher.h"
#include "Logon/LogonStoreSteps.h"
#include "Logon/ProfileMigration.h"
#include "Logon/SettingsRecord.h"
#include "Logon/SessionCount.h"
#include "SessionState/JitThreadInfo.h"
#include "SessionState/LogonLogoffTimes.h"
#include "SessionState/PerfmonSharedMemory.h"
#include "SessionState/ServiceStateFile.h"
#include "SessionState/UserDataList.h"
#include "Streaming/JitSupport.h"
#include "Streaming/RegistryWriteBack.h"
#include "UserStore/KavUserStore.h"
#include "UserStore/RegistryHive.h"

namespace {

constexpr WCHAR kCaller[] = TEXT("ProcessLogoff");
// The cross-platform export waits this long for the user store's exclusive lock.
constexpr DWORD kCpsLockMs = 120000;
// Exclusive store lock for the save; other machines' logons and logoffs of the user wait.
constexpr DWORD kSaveLockMs = 60000;
// The session's hive may still be held briefly by the profile service or a late process.
constexpr int kHiveOpenTries = 11;
constexpr DWORD kHiveOpenPauseMs = 200;
// Streaming state bits the logoff holds cleared so that no mid-session write-back starts.
constexpr LONG kWriteBackAllowed = 0x200;
constexpr LONG kLogonProcessed = 0x400;
constexpr DWORD kMandatoryProfile = 0x2;
const WCHAR kRule[] = TEXT("===============================================================\n");

LONGLONG Now() {
    return static_cast<LONGLONG>(_time64(nullptr));
}

BOOL CopyList(CStringArray& copy, const CStringArray& list, CCriticalSection& cs) {
    CSingleLock lock(&cs);
    if (!lock.Lock()) return FALSE;
    copy.Copy(list);
    return TRUE;
}

// How a road ends: into the tail, or (a profile that is not ours) straight back.
enum class RoadEnd { Tail, ReturnNow };

class CLogoff {
public:
    explicit CLogoff(CTlsUserData* pTls) : m_pTls(pTls), m_impersonator(nullptr, TRUE, FALSE) {}
    DWORD Run();

private:
    // Records a step's code as the current result; the first failure is kept apart, so a later
    // success never hides it.
    DWORD Result(DWORD rc) {
        m_nResult = rc;
        if (rc != ERROR_SUCCESS && m_nFirstError == ERROR_SUCCESS) m_nFirstError = rc;
        return rc;
    }
    BOOL Failed(DWORD rc) { return Result(rc) != ERROR_SUCCESS; }
    CString Local(LPCWSTR pszName) const { return m_pTls->m_sProfilePath + pszName; }
    DWORD ReadProfileImagePath(BOOL bLogFailure) {
        return GetRegStringData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(m_pTls->m_sSID), TEXT("ProfileImagePath"),
                                &m_pTls->m_sProfilePath, nullptr, bLogFailure, FALSE);
    }

    void Start();
    RoadEnd ApplicationServerRoad();
    RoadEnd UnregisteredRoad();
    RoadEnd ManagedRoad();
    void TakeStoreFoundAfterOfflineLogon();
    // The export of the session's cross-platform changes under the store's exclusive lock; its
    // failures are logged and never stop the logoff.
    void CrossPlatformLogoff();
    RoadEnd LocateStoredHive(BOOL* pbSave);
    RoadEnd Save();
    void ReplaceLocalHive();
    void SaveFiles();
    // With ProcessCookieFiles on: the cookie files the browser's index no longer lists go, here
    // and in the store; results are logged and never stop the logoff.
    void CleanUpCookies();
    void Tail();
    void WriteChangesFile();
    void KeepOrDelete(BOOL bError);

    CTlsUserData* m_pTls;
    CImpersonator m_impersonator;
    KavConfig& m_config = KavConfig::GetInstance();
    CPtr<CLogonLogoffTimes> m_times;
    PerfmonInstanceRecord* m_pPerf = nullptr;
    CPtr<KavUserStore> m_pStore;
    CPtr<CJitThreadInfo> m_pState;
    CRegistryHive m_logoffHive;
    CRegKeyHolder m_logoffKey;
    CStringArray m_mirrorFolders;
    CList<CString> m_registryChanges;
    CList<CString> m_fileChanges;

    BOOL m_bDeleteCached = FALSE;
    BOOL m_bOffline = FALSE;
    BOOL m_bDecideAtEnd = TRUE;
    BOOL m_bSkipErrorCheck = FALSE;
    BOOL m_bUnsavedChanges = FALSE;
    LONG m_nSavedWriteBack = kWriteBackAllowed;
    DWORD m_nStoreState = 2;
    DWORD m_nSessionKey = 0;
    DWORD m_nProfileKey = 0;
    DWORD m_nSessionCount = 0;
    DWORD m_nResult = ERROR_SUCCESS;
    DWORD m_nFirstError = ERROR_SUCCESS;
    // 14 or 167: the road stopped early; the tail runs and this code is returned.
    DWORD m_nEarlyReturn = ERROR_SUCCESS;
    DWORD m_nTick = 0;
};

DWORD CLogoff::Run() {
    m_bDeleteCached = m_config.GetDeleteCachedProfilesOnLogoff() != 0;
    m_bOffline = m_config.GetOfflineSupport() && !NetworkDetection::GetInstance().m_bNetworkAvailable;
    if (m_pTls->m_sUser.IsEmpty() || m_pTls->m_sSID.IsEmpty()) return ERROR_INVALID_PARAMETER;
    Start();
    RoadEnd end = RoadEnd::Tail;
    if (m_nFirstError != ERROR_SUCCESS)
        end = RoadEnd::Tail;
    else if (m_pTls->m_bPellamOptimization)
        end = ApplicationServerRoad();
    else if (m_nSessionKey == 0)
        end = UnregisteredRoad();
    else
        end = ManagedRoad();
    if (end == RoadEnd::ReturnNow) return ERROR_SUCCESS;
    Tail();
    if (m_nEarlyReturn != ERROR_SUCCESS) return m_nEarlyReturn;
    return m_nFirstError != ERROR_SUCCESS && !m_bSkipErrorCheck ? 1 : ERROR_SUCCESS;
}

void CLogoff::Start() {
    GetLogonLogoffTimesForSession(m_pTls->m_nSessionID, &m_times);
    if (m_times) m_times->m_oLogoffStart = Now();
    m_pPerf = FindPerfmonInstance(m_pTls->m_nSessionID);
    if (!m_pPerf) LogError(TEXT("ProcessLogoff: Updating Perfmon Logoff Counters failed."));
    m_nSessionKey = GetUserDataList().GetSessionKey(m_pTls->m_sDomain, m_pTls->m_sUser, m_pTls->m_nSessionID,
                                                    &m_nProfileKey);
    DWORD rc = GetSessionCount().RealTimeCount(m_pTls, TRUE, &m_nSessionCount);
    if (rc != ERROR_SUCCESS) {
        LogError(Formatted(TEXT("ProcessLogoff: User session count update failed. Error code: %d"), rc));
        Result(rc);
        return;
    }
    if (m_impersonator.ImpersonateClientStart() == ERROR_SUCCESS) {
        ReadProfileImagePath(FALSE);
        m_impersonator.ImpersonateClientStop();
    }
    m_pTls->m_bPellamOptimization = IsDirectoryExistent(Local(TEXT("\\PELLAM_TEMP")), nullptr) ? 1 : 0;
}

// Only the listed items and the hive travel: the items through the optimisation, the hive as the
// copy the logon made in the temporary folder. Both go to the store under its exclusive lock, as
// every other logoff's writes do, so a logon elsewhere never reads a half-written hive; without
// the lock nothing is written and the profile is kept.
RoadEnd CLogoff::ApplicationServerRoad() {
    LogError(TEXT("Pellam Optimization required, logging off..."));
    LogError(ProfileListEntryKey(m_pTls->m_sSID));
    ReadProfileImagePath(FALSE);
    if (m_impersonator.ImpersonateClientStart() == ERROR_SUCCESS) {
        GetUserStorePath(m_pTls, m_config.GetPathToUserStore(), &m_pTls->m_sUserStoreDir, TEXT("User Store"),
                         m_config.GetOfflineSupport());
        m_impersonator.ImpersonateClientStop();
    }
    // Mounting and unmounting the two hives needs both.
    const struct {
        LPCWSTR pszPrivilege;
        LPCWSTR pszName;
    } privileges[] = {{SE_BACKUP_NAME, TEXT("SE_BACKUP_NAME")}, {SE_RESTORE_NAME, TEXT("SE_RESTORE_NAME")}};
    for (const auto& privilege : privileges) {
        DWORD rc = SetPrivilege(privilege.pszPrivilege, kEnable, kLogFailure, kQuietSuccess);
        if (rc != ERROR_SUCCESS)
            LogMessage(
                LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                Formatted(TEXT("SetPrivilege failed, target: %s, return code: %lu"), privilege.pszName, rc));
    }
    // The session's streaming state ends with the session: the tail releases it.
    GetUserDataList().GetJitDataForProfileKey(m_nProfileKey, nullptr, nullptr, &m_pState);
    if (m_pState) m_pState->Terminate(TRUE, 120000);
    const CString sTempHive = Local(TEXT("\\PELLAM_TEMP\\NTUSER.DAT"));
    if (Failed(m_impersonator.ImpersonateClientStart())) return RoadEnd::Tail;
    m_pStore =
        new (std::nothrow) KavUserStore(m_pTls->m_sUserStoreDir, m_pTls->m_sUser, m_pTls->m_sProfilePath);
    if (!m_pStore) {
        m_nEarlyReturn = Result(ERROR_OUTOFMEMORY);
        return RoadEnd::Tail;
    }
    CUserStoreLock storeLock(m_pStore, kCaller);
    DWORD rc = Result(storeLock.Lock(TRUE, kSaveLockMs));
    if (Failed(m_impersonator.ImpersonateClientStop()) || rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_ERROR,
                   TEXT("ProcessLogoff: Failed to lock the userstore: ") + GetErrorMessageText(rc));
        return RoadEnd::Tail;
    }
    {
        CRegistryHive tempHive(HKEY_USERS, m_pTls->m_sSID + TEXT("_tmp_pellam"), sTempHive);
        CRegistryHive userHive(HKEY_USERS, m_pTls->m_sSID, Local(TEXT("\\NTUSER.DAT")));
        if ((rc = tempHive.Load(kKeepFilesOnUnload, kCheckExistence, kRetryWhenAccessDenied, kUnloadOnDestroy,
                                kLogFailure, kLogProgress)) != ERROR_SUCCESS)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("Load remote nuser.dat failed, return code: %lu"), rc));
        if ((rc = userHive.Load(kKeepFilesOnUnload, kCheckExistence, kRetryWhenAccessDenied, kUnloadOnDestroy,
                                kLogFailure, kLogProgress)) != ERROR_SUCCESS)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("Load local nuser.dat failed, return code: %lu"), rc));
        PellamOptProcessLogoff(m_pTls, &m_impersonator);
        tempHive.Unload(kLogFailure, kLogSuccess, kFlushHive);
        userHive.Unload(kLogFailure, kLogSuccess, kFlushHive);
    }
    if (Failed(m_impersonator.ImpersonateClientStart())) return RoadEnd::Tail;
    rc = Result(m_pStore->CopyNetworkRegistryFile(sTempHive, FALSE, nullptr, FALSE, TRUE));
    if (Failed(m_impersonator.ImpersonateClientStop())) return RoadEnd::Tail;
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("CopyNetworkRegistryFile failed, return code: %lu"), rc));
        return RoadEnd::Tail;
    }
    if (!m_bDeleteCached) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, TEXT("try to delete temp folder"));
        rc = Result(DeleteDirectory(Local(TEXT("\\PELLAM_TEMP")), kMissingIsSuccess, kWholeFolder,
                                    kLogFailure, kQuietSuccess, kLiveHiveToo));
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   rc == ERROR_SUCCESS ? CString(TEXT("delete temp folder succeeded"))
                                       : Formatted(TEXT("delete temp folder failed, error code: %lu"), rc));
    }
    return RoadEnd::Tail;
}

RoadEnd CLogoff::UnregisteredRoad() {
    if (m_nSessionCount > 0) {
        m_pTls->m_sUserStoreDir.Empty();
        m_bDecideAtEnd = FALSE;
        return RoadEnd::Tail;
    }
    DWORD nFlags = 0;
    if (GetKavProfileFlags(&nFlags, m_pTls->m_sSID) == ERROR_SUCCESS && (nFlags & kMandatoryProfile)) {
        if (!m_pTls->m_sProfilePath.IsEmpty() || ReadProfileImagePath(TRUE) == ERROR_SUCCESS)
            AddToProfileDeferredDeleteList(m_pTls->m_sProfilePath, m_pTls->m_sSID, m_pTls->m_sUser, m_pTls->m_sDomain);
        m_pTls->m_sUserStoreDir.Empty();
        m_bDecideAtEnd = FALSE;
        return RoadEnd::Tail;
    }
    BOOL bReverted = FALSE;
    const DWORD rcRevert = RevertFromTmpProfile(m_pTls, &bReverted);
    if (bReverted) {
        // A revert stopped midway leaves the real profile aside and the flag set for the next
        // one: this session was temporary all the same, and nothing of it is saved or deleted.
        if (rcRevert != ERROR_SUCCESS)
            LogError(TEXT("ProcessLogoff: Reverting from the temporary profile failed; the next logon or logoff tries "
                          "again: ") +
                     GetErrorMessageText(rcRevert));
        Result(rcRevert);
        m_pTls->m_sUserStoreDir.Empty();
        m_bDecideAtEnd = FALSE;
        return RoadEnd::Tail;
    }
    DWORD nVersion = 0;
    DWORD rc = GetRegDWORDData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(m_pTls->m_sSID), TEXT("KAVProfileVersion"),
                               &nVersion, FALSE, FALSE);
    if (rc == ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                   TEXT("ProcessLogoff: GetSessionKey failed. This was probably caused by logging on while "
                        "the service was "
                        "stopped. Aborting..."));
        Result(1);
        return RoadEnd::Tail;
    }
    if (rc == ERROR_FILE_NOT_FOUND) {
        LogInfo(LOG_CLASS_LOGOFF, TEXT("ProcessLogoff: Local profile is not a KAV profile. Aborting."));
        return RoadEnd::ReturnNow;
    }
    LogError(TEXT("ProcessLogoff: KAV profile version could not be read from registry for user with SID:<") +
             m_pTls->m_sSID + TEXT("> because: ") + GetErrorMessageText(rc));
    Result(rc);
    return RoadEnd::Tail;
}

// A session that logged on while the store could not be reached has no store folder in its
// record; when the network came back its streaming thread resolved the folder and holds a store
// for it. Without taking it over here the logoff would stop for want of a store and the
// session's changes would reach neither the store nor the offline state file.
void CLogoff::TakeStoreFoundAfterOfflineLogon() {
    if (m_bOffline || !m_pTls->m_sUserStoreDir.IsEmpty()) return;
    CPtr<KavUserStore> pFound;
    m_pState->GetStore(&pFound);
    if (pFound && !pFound->GetStorePath().IsEmpty()) m_pTls->m_sUserStoreDir = pFound->GetStorePath();
}

RoadEnd CLogoff::ManagedRoad() {
    CString sLocal, sStore;
    GetUserDataList().GetJitDataForProfileKey(m_nProfileKey, &sLocal, &sStore, &m_pState);
    if (!sLocal.IsEmpty()) m_pTls->m_sProfilePath = sLocal;
    if (!sStore.IsEmpty()) m_pTls->m_sUserStoreDir = sStore;
    if (m_pState) {
        m_nSavedWriteBack = m_pState->m_nState & kWriteBackAllowed;
        m_pState->ClearState(kWriteBackAllowed | kLogonProcessed);
        TakeStoreFoundAfterOfflineLogon();
    }
    DWORD rc = Result(ReadProfileImagePath(TRUE));
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("ProcessLogoff: Profile directory could not be read from registry for user with SID <") +
                 m_pTls->m_sSID + TEXT("> because: ") + GetErrorMessageText(rc));
        return RoadEnd::Tail;
    }
    LogInfo(LOG_CLASS_LOGOFF,
            TEXT("ProcessLogoff: Profile directory read from registry: ") + m_pTls->m_sProfilePath);
    const DWORD nCpsTick = GetTickCount();

    if (!m_bOffline) {
        if (Failed(m_impersonator.ImpersonateClientStart())) return RoadEnd::Tail;
        m_pStore = new KavUserStore(m_pTls->m_sUserStoreDir, m_pTls->m_sUser, m_pTls->m_sProfilePath);
        if (m_pTls->m_sUserStoreDir.IsEmpty() || !m_pStore->Exists()) {
            m_pStore.Reset();
            m_nEarlyReturn = Result(ERROR_OUTOFMEMORY);
            return RoadEnd::Tail;
        }
        if (Failed(m_impersonator.ImpersonateClientStop())) return RoadEnd::Tail;
    }

    // The logoff hive's key serves the cross-platform export; the logoff goes on without it.
    m_logoffHive.Initialize(HKEY_USERS, TEXT("kav_") + m_pTls->m_sSID + TEXT("_logoff"), Local(TEXT("\\NTUSER.DAT")));
    for (int nTry = 0; nTry < kHiveOpenTries; ++nTry) {
        rc = m_logoffHive.OpenKey(&m_logoffKey);
        if (rc == ERROR_SUCCESS) {
            LogMessage(
                LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                Formatted(
                    TEXT(
                        "%S: Successfully open registry file NTUSER.DAT for cross-platform processing during "
                        "logoff."),
                    "ProcessLogoff"));
            break;
        }
        LogError(Formatted(TEXT("%S: Failed to open registry file NTUSER.DAT for cross-platform processing during "
                                "logoff. Error 0x%x: %s"),
                           "ProcessLogoff", rc, (LPCWSTR)GetErrorMessageText(rc)));
        Sleep(kHiveOpenPauseMs);
    }
    CrossPlatformLogoff();
    SetPerfmonCpsLogoffTime(m_pPerf, GetTickCount() - nCpsTick);

    if (m_nSessionCount > 0) {
        LogInfo(LOG_CLASS_LOGOFF,
                TEXT("ProcessLogoff: Do not process logoff as the same user has another session."));
        return RoadEnd::Tail;
    }
    {
        CSingleLock lock(&g_csLogoffActive);
        if (!lock.Lock()) {
            // Another logoff may own the flag: leave it and the profile to that one.
            m_bDecideAtEnd = FALSE;
            m_nEarlyReturn = Result(ERROR_LOCK_FAILED);
            return RoadEnd::Tail;
        }
        DWORD nActive = 0;
        LogoffActive(m_pTls->m_sSID, &nActive, TRUE);
        if (nActive == 1) {
            LogInfo(
                LOG_CLASS_LOGOFF,
                TEXT(
                    "ProcessLogoff: Detected simultaneous logoff for same user, this thread will not process "
                    "logoff."));
            m_bDecideAtEnd = FALSE;
            return RoadEnd::Tail;
        }
        LogoffActive(m_pTls->m_sSID, DWORD{1}, TRUE);
    }
    if (!CopyList(m_mirrorFolders, *m_config.GetMirrorFoldersListExpanded(), m_config.GetMirrorFoldersListLock())) {
        m_nEarlyReturn = Result(ERROR_LOCK_FAILED);
        return RoadEnd::Tail;
    }
    if (Failed(m_impersonator.ImpersonateClientStart())) return RoadEnd::Tail;
    if (m_pState) {
        // Stubs below the mirrored folders (and the cookie folders) are filled while the
        // streaming thread still serves them: those folders are copied whole.
        CJitSupport& jit = CJitSupport::GetInstance();
        DWORD rc = Result(jit.CacheFillFolders(m_pTls->m_sProfilePath, m_mirrorFolders));
        if (rc != ERROR_SUCCESS)
            LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_ERROR,
                       Formatted(TEXT("%S: Failed to force sync folders when preparing for folder mirroring. Error "
                                      "0x%x. '%s'"),
                                 "ProcessLogoff", rc, (LPCWSTR)GetErrorMessageText(rc)));
        if (m_config.GetProcessCookieFiles()) {
            CStringArray cookies;
            cookies.Add(TEXT("AppData\\Roaming\\Microsoft\\Windows\\Cookies"));
            cookies.Add(TEXT("AppData\\Roaming\\Microsoft\\Windows\\Cookies\\Low"));
            rc = Result(jit.CacheFillFolders(m_pTls->m_sProfilePath, cookies));
            if (rc != ERROR_SUCCESS)
                LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_ERROR,
                           Formatted(TEXT("%S: Failed to sync the cookie folder(s). Error 0x%x. '%s'"), "ProcessLogoff",
                                     rc, (LPCWSTR)GetErrorMessageText(rc)));
        }
        // Stop the streaming thread so the change lists no longer grow while they are written back.
        m_pState->Terminate(TRUE, 120000);
        // Whatever the streaming thread queued last is merged before the lists are written back.
        m_pState->StopDriverChangeLogThread();
        m_pState->StopDriverRegChangeLogThread();
    }

    BOOL bSave = FALSE;
    RoadEnd end = LocateStoredHive(&bSave);
    if (!bSave) return end;
    return Save();
}

// The stored hive decides whether the session is saved, kept offline, founds a new
// store profile or sets a foreign local profile aside.
RoadEnd CLogoff::LocateStoredHive(BOOL* pbSave) {
    *pbSave = FALSE;
    const CString& sStore = m_pTls->m_sUserStoreDir;
    if (m_pStore) m_nStoreState = m_pStore->LocateNtuserDat(nullptr);
    if (m_nStoreState == 0) {
        LogInfo(LOG_CLASS_LOGOFF,
                TEXT("ProcessLogoff: Found registry hive file in: <") + sStore + TEXT(">."));
        m_pStore->CheckCompatibility(FALSE);
    } else {
        if (m_config.GetOfflineSupport()) {
            CString sPath;
            BOOL bExists = FALSE, bOwn = FALSE;
            DWORD rc = Result(QueryLocalProfile(m_pTls->m_sUser, m_pTls->m_sDomain, m_pTls->m_sSID, &sPath, &bExists,
                                                &bOwn, nullptr));
            if (rc == ERROR_SUCCESS && bExists && bOwn) {
                LogInfo(LOG_CLASS_LOGOFF, TEXT("ProcessLogoff: Could not access the user store: <") + sStore +
                                              TEXT(">. Saving changes locally."));
                m_bOffline = TRUE;
                m_bDeleteCached = FALSE;
                m_bSkipErrorCheck = TRUE;
                return RoadEnd::Tail;
            }
        }
        LogInfo(LOG_CLASS_LOGOFF,
                TEXT("ProcessLogoff: Did not find registry hive file in the user store: <") + sStore +
                    TEXT(">."));
        if (m_nStoreState == 2) {
            LogError(Formatted(TEXT("%S: Userstore <%s> does not seem to be available. Unable to save session changes."),
                               "ProcessLogoff", (LPCWSTR)sStore));
            m_bDeleteCached = FALSE;
            // Nothing was saved: the profile stays whatever else the tail decides.
            Result(ERROR_BAD_NETPATH);
            return RoadEnd::Tail;
        }
        // The stored profile lost its hive: founding it again from this profile would write over
        // what the store holds. It is left for the last good copy or an administrator, and the
        // session stays in the local profile.
        if (m_pStore->HoldsProfileContent()) {
            LogError(
                Formatted(TEXT("%S: The user store <%s> holds a profile without a usable registry hive. The "
                               "session is not saved; the local profile is kept."),
                          "ProcessLogoff", (LPCWSTR)sStore));
            m_bDeleteCached = FALSE;
            Result(ERROR_FILE_CORRUPT);
            return RoadEnd::Tail;
        }
        if (Failed(m_impersonator.ImpersonateClientStop())) return RoadEnd::Tail;
        m_logoffKey.Close();
        m_logoffHive.Unload(kLogFailure, kLogSuccess, kFlushHive);
        if (Failed(m_impersonator.ImpersonateClientStart())) return RoadEnd::Tail;
        // Founded from this profile, the store holds its registry: the next logon may refresh it.
        if (Result(MigrateLocalProfileToUserStore(m_pTls->m_sProfilePath, sStore, TRUE, TRUE, m_pTls->m_sSID,
                                                  &m_impersonator, TRUE, TRUE, nullptr)) == ERROR_SUCCESS)
            DeleteAnyFileWithWildcards(Local(TEXT("\\NTUSER.DAT.START*")), kMissingIsSuccess, kLogFailure,
                                       kQuietSuccess);
        if (m_times) m_times->m_oLogoffRegistrySaved = m_times->m_oLogoffPendingMigrated = Now();
        return RoadEnd::Tail;
    }
    DWORD nVersion = 0;
    if (GetRegDWORDData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(m_pTls->m_sSID), TEXT("KAVProfileVersion"), &nVersion,
                        FALSE, FALSE) != ERROR_SUCCESS &&
        !IsFileExistent(Local(TEXT("\\NTUSER.DAT.START")), nullptr)) {
        const CString sBackup = m_pTls->m_sProfilePath + TEXT(".kav.backup");
        LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_WARNING,
                   TEXT("ProcessLogoff: Local profile is not a KAV profile, but the user store contains a "
                        "profile. Renaming "
                        "the profile directory to: ") +
                       sBackup);
        if (Failed(m_impersonator.ImpersonateClientStop())) return RoadEnd::Tail;
        m_logoffKey.Close();
        m_logoffHive.Unload(kLogFailure, kQuietSuccess, kFlushHive);
        if (Result(BackupLocalProfile(m_pTls->m_sProfilePath, sBackup, m_pTls->m_sSID, TRUE, TRUE)) == ERROR_SUCCESS)
            m_bDecideAtEnd = FALSE;
        return RoadEnd::Tail;
    }
    *pbSave = TRUE;
    return RoadEnd::Tail;
}

void CLogoff::CrossPlatformLogoff() {
    if (m_bOffline || !m_pState || !m_pStore) return;
    CpsUserData* pCps = CpsUserData::For(m_pState);
    if (!pCps) return;
    if (!pCps->IsInitialised()) {
        DWORD rc = pCps->Init(m_pState->GetToken());
        if (rc != ERROR_SUCCESS)
            LogError(TEXT("ProcessLogoff: Cross Platform initialisation failed with: ") + GetErrorMessageText(rc));
    }
    if (!pCps->IsInitialised() || !pCps->IsActive()) return;
    CUserStoreLock storeLock(m_pStore, kCaller);
    DWORD rc = storeLock.Lock(TRUE, kCpsLockMs);
    if (rc != ERROR_SUCCESS) {
        LogError(Formatted(TEXT("%S: Failed to lock the userstore for cross-platform processing. Error: 0x%x. %s"),
                           "ProcessLogoff", rc, (LPCWSTR)GetErrorMessageText(rc)));
        return;
    }
    rc = pCps->ProcessChangedFiles(m_pStore, m_pState, 1, m_logoffKey.Get());
    if (rc != ERROR_SUCCESS)
        LogError(Formatted(TEXT("%S: Cross Platform logoff processing failed with: 0x%x. %s"), "ProcessLogoff", rc,
                           (LPCWSTR)GetErrorMessageText(rc)));
}

// Under the exclusive store lock: the hive merge, the files and the pending area.
RoadEnd CLogoff::Save() {
    CUserStoreLock storeLock(m_pStore, kCaller);
    DWORD rc = Result(storeLock.Lock(TRUE, kSaveLockMs));
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_ERROR,
                   TEXT("ProcessLogoff: Failed to lock the userstore: ") + GetErrorMessageText(rc));
        return RoadEnd::Tail;
    }
    if (Failed(m_impersonator.ImpersonateClientStop())) return RoadEnd::Tail;
    m_logoffKey.Close();
    m_logoffHive.Unload(kLogFailure, kLogSuccess, kFlushHive);
    if (Failed(m_impersonator.ImpersonateClientStart())) return RoadEnd::Tail;
    DWORD nTick = GetTickCount();
    // A merge that failed leaves the store's hive and the local one as they were; the profile is kept.
    if (Failed(
            RegistryWriteBack(&m_impersonator, m_pTls, m_pState.Get(), m_pStore.Get(), &m_registryChanges)))
        return RoadEnd::Tail;
    if (Failed(m_impersonator.ImpersonateClientStart())) return RoadEnd::Tail;
    ReplaceLocalHive();
    if (m_times) m_times->m_oLogoffRegistrySaved = Now();
    SetPerfmonRegistryWriteBackTime(m_pPerf, GetTickCount() - nTick);

    SaveFiles();
    // After the write-back, so the store's copies it deletes are final; before the migration, so
    // deletions recorded in the pending area are replayed with the session's own.
    CleanUpCookies();

    LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_INFORMATION,
               TEXT("ProcessLogoff: Starting migrate of pending area to user store."));
    nTick = GetTickCount();
    rc = Result(m_pStore->MigrateToUserStore(m_mirrorFolders));
    m_pStore->Unlock(kCaller);
    if (m_times) m_times->m_oLogoffPendingMigrated = Now();
    SetPerfmonPendingAreaMigrationTime(m_pPerf, GetTickCount() - nTick);
    if (rc != ERROR_SUCCESS)
        LogError(TEXT("ProcessLogoff: Migrate pending area to user store failed with: ") + GetErrorMessageText(rc));
    else
        LogInfo(LOG_CLASS_LOGOFF, TEXT("ProcessLogoff: Migrate of pending area to user store complete."));
    LogInfo(LOG_CLASS_LOGOFF, TEXT("ProcessLogoff: Finished saving files of a session."));

    const CString sSecurityTemp = Local(TEXT("\\SECURITY_ATTR_TEMP"));
    if (!m_bDeleteCached && IsDirectoryExistent(sSecurityTemp, nullptr)) {
        rc = Result(DeleteDirectory(sSecurityTemp, kMissingIsSuccess, kWholeFolder, kLogFailure,
                                    kQuietSuccess, kLiveHiveToo));
        if (rc == ERROR_SUCCESS)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                       TEXT("delete temp folder ") + sSecurityTemp + TEXT(" succeeded"));
        else
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                       TEXT("delete temp folder ") + sSecurityTemp + TEXT(" failed, error code: ") +
                           GetErrorMessageText(rc));
    }
    DeleteSymbolLinkForLargeFile(m_pTls);
    if (m_bDeleteCached && !Failed(m_impersonator.ImpersonateClientStop())) DeleteWMIInstance(m_pTls->m_sSID);
    return RoadEnd::Tail;
}

// The merged hive takes the session hive's place before anything else can fail, so the folder
// never lacks a hive: a profile kept after a later failure holds the store's merged registry.
void CLogoff::ReplaceLocalHive() {
    const CString sHive = Local(TEXT("\\NTUSER.DAT"));
    Result(ERROR_SUCCESS);
    if (!MoveFileExW(sHive + TEXT(".NET"), sHive, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD rc = GetLastError();
        LogError(TEXT("ProcessLogoff: Putting the merged hive in place of <") + sHive + TEXT("> failed with: ") +
                 GetErrorMessageText(rc));
        // The session's hive stays; the store has its changes, so without .START the next logon
        // refreshes it from the store rather than keeping it as holding unsaved changes. Without
        // a record the refresh goes by time, and the store's hive was written after this one.
        DeleteAnyFileWithWildcards(sHive + TEXT(".START*"), kMissingIsSuccess, kLogFailure, kQuietSuccess);
        WriteStoredHiveStamp(m_pTls->m_sSID, StoredHiveStamp{});
        Result(rc);
        return;
    }
    WriteStoredHiveStamp(m_pTls->m_sSID, m_pStore->LastStoredHive());
    // The old hive's logs would be replayed onto the new one.
    DeleteAnyFileWithWildcards(sHive + TEXT(".LOG*"), kMissingIsSuccess, kLogFailure, kQuietSuccess);
    DeleteAnyFileWithWildcards(sHive + TEXT("{*"), kMissingIsSuccess, kLogFailure, kQuietSuccess);
    DeleteAnyFileWithWildcards(sHive + TEXT(".NET*"), kMissingIsSuccess, kLogFailure, kQuietSuccess);
    DeleteAnyFileWithWildcards(sHive + TEXT(".START*"), kMissingIsSuccess, kLogFailure, kQuietSuccess);
}

// The recorded file changes (streamed users), the processes left, the mirrored folders.
void CLogoff::SaveFiles() {
    const DWORD nTick = GetTickCount();
    LogInfo(LOG_CLASS_LOGOFF,
            Formatted(TEXT("ProcessLogoff: SaveChangedFiles for user: <%s>, SessionKey: %d, GlobalDir: <%s>"),
                      (LPCWSTR)m_pTls->m_sUser, m_nSessionKey, (LPCWSTR)m_config.GetProfilesDirectory()));
    if (m_pState) {
        DWORD rc = m_pState->SaveChangedFiles(
            m_config.GetRecordFileAndRegistryChanges() ? &m_fileChanges : nullptr, FALSE);
        if (rc != ERROR_SUCCESS) {
            LogError(TEXT("ProcessLogoff: SaveChangedFiles failed with: ") + GetErrorMessageText(rc));
            // Changes still only in this profile: deleting it would lose them.
            m_bUnsavedChanges = TRUE;
        }
    }
    LogInfo(LOG_CLASS_LOGOFF, TEXT("ProcessLogoff: Processes still running in current session:"));
    CStringArray processes;
    GetSessionProcessNames(m_pTls->m_nSessionID, processes);
    for (INT_PTR i = 0; i < processes.GetSize(); ++i)
        LogInfo(LOG_CLASS_LOGOFF, TEXT("ProcessLogoff: Process Running ->") + processes[i]);
    for (INT_PTR i = 0; i < m_mirrorFolders.GetSize(); ++i) {
        const CString sFolder = m_pTls->m_sProfilePath + TEXT("\\") + m_mirrorFolders[i];
        BOOL bLink = FALSE;
        if (!IsDirectoryExistent(sFolder, nullptr) ||
            IsDirectoryJunctionOrSymlink(sFolder, &bLink, kMissingIsSuccess, kQuietFailure, kQuietInfo) !=
                ERROR_SUCCESS ||
            bLink)
            continue;
        m_pStore->CopyFolderToStore(m_mirrorFolders[i], kIgnoreTimestamps, kQuietFailure, kQuietSuccess);
    }
    SetPerfmonSaveFilesTime(m_pPerf, GetTickCount() - nTick);
}

void CLogoff::CleanUpCookies() {
    if (!m_config.GetProcessCookieFiles()) return;
    if (!IsInternetExplorer10OrLater()) {
        for (LPCWSTR pszFolder : {TEXT("AppData\\Roaming\\Microsoft\\Windows\\Cookies"),
                                  TEXT("AppData\\Roaming\\Microsoft\\Windows\\Cookies\\Low")})
            SyncCookieFiles(pszFolder, m_pTls->m_sProfilePath, m_pStore.Get());
        return;
    }
    const DWORD rc = SyncCookieFilesWebcache(TEXT("AppData\\Local\\Microsoft\\Windows\\WebCache"),
                                             m_pTls->m_sProfilePath, m_pStore.Get());
    if (rc != ERROR_SUCCESS) LogError(Formatted(TEXT("SyncCookieFilesWebcache failed with: 0x%x."), rc));
}

void CLogoff::Tail() {
    // Written whatever the session saved; its result is not the logoff's.
    if (!m_bOffline && !m_pTls->m_sProfilePath.IsEmpty() && m_nStoreState != 2 && !m_pTls->m_sUserStoreDir.IsEmpty())
        WriteFeaturesToINIFile(&m_impersonator, m_pTls);
    const BOOL bError = !m_bSkipErrorCheck && m_nFirstError != ERROR_SUCCESS;
    if (m_bOffline) {
        InternalDataSaveOfflineChanges(m_pTls->m_nSessionID);
        if (m_times) m_times->m_oLogoffStateSaved = Now();
    } else if (m_config.GetRecordFileAndRegistryChanges() && (!m_registryChanges.IsEmpty() || !m_fileChanges.IsEmpty())) {
        if (m_impersonator.ImpersonateClientStart() == ERROR_SUCCESS) WriteChangesFile();
    }
    m_impersonator.ImpersonateClientStop();
    if (m_nSessionKey != 0) GetUserDataList().RemoveSessionData(m_nSessionKey, m_nSessionCount > 0, TRUE);
    if (m_pState) {
        m_pState->ReleaseSession(m_pTls->m_nSessionID);
        if (m_nSavedWriteBack)
            m_pState->SetState(kWriteBackAllowed | kLogonProcessed);
        else
            m_pState->ClearState(kWriteBackAllowed | kLogonProcessed);
        m_pState.Reset();
    }
    if (m_bDecideAtEnd) KeepOrDelete(bError);
    if (m_times) m_times->m_oLogoffEnd = Now();
}

void CLogoff::WriteChangesFile() {
    CString sText = CString(kRule) + TEXT("Registry & File changes for logoff at: ") + FormatLogTimestamp(FALSE) +
                    TEXT("\n") + kRule;
    sText += TEXT("\nRegistry changes:\n=================\n");
    if (m_registryChanges.IsEmpty()) sText += TEXT("<No registry changes>\n");
    for (POSITION pos = m_registryChanges.GetHeadPosition(); pos;) sText += m_registryChanges.GetNext(pos) + TEXT("\n");
    sText += TEXT("\nFile changes:\n=============\n");
    if (m_fileChanges.IsEmpty()) sText += TEXT("<No files changed>\n");
    for (POSITION pos = m_fileChanges.GetHeadPosition(); pos;) sText += m_fileChanges.GetNext(pos) + TEXT("\n");
    const CString sPath = m_pTls->m_sUserStoreDir + TEXT("\\RegAndFileChanges.txt");
    HANDLE hFile = INVALID_HANDLE_VALUE;
    DWORD rc =
        CreateFileAPIWrapper(sPath, &hFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr, kMissingIsError, kLogFailure, kLogMissing);
    if (rc != ERROR_SUCCESS) return;
    const int nBytes = WideCharToMultiByte(CP_UTF8, 0, sText, sText.GetLength(), nullptr, 0, nullptr, nullptr);
    CArray<char> bytes;
    bytes.SetSize(nBytes > 0 ? nBytes : 1);
    WideCharToMultiByte(CP_UTF8, 0, sText, sText.GetLength(), bytes.GetData(), nBytes, nullptr, nullptr);
    DWORD nWritten = 0;
    if (!WriteFile(hFile, bytes.GetData(), static_cast<DWORD>(nBytes > 0 ? nBytes : 0), &nWritten, nullptr))
        LogError(TEXT("ProcessLogoff: Writing <") + sPath + TEXT("> failed with: ") + GetErrorMessageText(GetLastError()));
    CloseHandle(hFile);
}

// The local profile is kept on any error, while offline support or another session needs it, while it holds file
// changes not yet in the store, or when cached profiles stay; otherwise deleted now or queued.
void CLogoff::KeepOrDelete(BOOL bError) {
    const CString& sLocal = m_pTls->m_sProfilePath;
    if (m_config.GetOfflineSupport() || !m_bDeleteCached || bError || m_nSessionCount != 0 || m_bUnsavedChanges) {
        LogoffActive(m_pTls->m_sSID, DWORD{0}, TRUE);
        if (!bError && SetProfileTypeKAV(m_pTls->m_sSID, m_bOffline, kLogFailure, kQuietSuccess, m_pTls) !=
                           ERROR_SUCCESS) {
            m_nFirstError = 1;
            m_bSkipErrorCheck = FALSE;
        }
        return;
    }
    LogInfo(LOG_CLASS_LOGOFF, TEXT("ProcessLogoff: Locally cached user profile directory: <") + sLocal +
                                  TEXT("> should be deleted."));
    const DWORD nTick = GetTickCount();
    LogoffActive(m_pTls->m_sSID, DWORD{0}, TRUE);
    if (m_config.GetProfileDeleteDelay() != 0) {
        AddToProfileDeferredDeleteList(sLocal, m_pTls->m_sSID, m_pTls->m_sUser, m_pTls->m_sDomain);
        LogInfo(LOG_CLASS_LOGOFF,
                TEXT("ProcessLogoff: Added locally cached user profile directory to pending delete list: ") +
                    sLocal);
    } else if (DeleteLocalProfile(sLocal, m_pTls->m_sSID, kLogFailure, kLogProgress, kInUseIsFailure) !=
               ERROR_SUCCESS) {
        AddToProfileDeferredDeleteList(sLocal, m_pTls->m_sSID, m_pTls->m_sUser, m_pTls->m_sDomain);
        LogInfo(
            LOG_CLASS_LOGOFF,
            TEXT("ProcessLogoff: Failed to delete the locally cached user profile. Added it to the pending "
                 "delete list: ") +
                sLocal);
    } else {
        LogInfo(LOG_CLASS_LOGOFF, TEXT("ProcessLogoff: Locally cached user profile deleted: ") + sLocal);
    }
    SetPerfmonDeleteProfileTime(m_pPerf, GetTickCount() - nTick);
}

}  // namespace

DWORD ProcessLogoff(CTlsUserData* pTls) {
    if (!pTls) return ERROR_INVALID_PARAMETER;
    CLogoff logoff(pTls);
    return logoff.Run();
}
