// The logon sequence and its three roads: the application-server optimisation, the mandatory
// template and the normal road through the user store, with the temporary profile every road
// falls back to when the managed profile cannot be given. Steps that act as the user run under
// the sequence's one impersonator; every way out reverts it.
#include "Logon/ProcessLogon.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/CommonSettings.h"
#include "Common/Impersonator.h"
#include "Common/KavConstants.h"
#include "Common/Log.h"
#include "Common/NetworkDetection.h"
#include "Common/RegistryValues.h"
#include "Common/SystemQueries.h"
#include "Common/TlsUserData.h"
#include "Common/SecurityHelpers.h"
#include "Configuration/KavConfig.h"
#include "Configuration/UserStorePath.h"
#include "CpsEngine/CpsUserData.h"
#include "Features/PellamOptimization.h"
#include "CopyEngine/CopyEngine.h"
#include "Logon/LocalProfile.h"
#include "Logon/LogoffActive.h"
#include "Logon/LogonDispatcher.h"
#include "Logon/LogonStoreSteps.h"
#include "Logon/ProfileMigration.h"
#include "Logon/SessionCount.h"
#include "Logon/TmpProfile.h"
#include "SessionState/LogonLogoffTimes.h"
#include "SessionState/PerfmonSharedMemory.h"
#include "SessionState/ServiceStateFile.h"
#include "SessionState/UserDataList.h"
#include "Streaming/JitSupport.h"
#include "Streaming/RegistryWriteBack.h"
#include "UserStore/KavUserStore.h"
#include "UserStore/RegistryHive.h"

namespace {

constexpr DWORD kLogoffWaitMs = 500;
// About 30 s of waiting for a logoff of the user that is still writing the profile back.
constexpr DWORD kLogoffWaits = 61;
constexpr DWORD kStoreLockSharedMs = 60000;
constexpr DWORD kStoreLockExclusiveMs = 10000;

const WCHAR kRunOnceKey[] = TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce");

LONGLONG Now() {
    return static_cast<LONGLONG>(_time64(nullptr));
}

CString Text(DWORD rc) {
    return GetErrorMessageText(rc);
}

// Where the sequence goes after a step.
enum class Go { Next, Register, End0, End1, End2 };

// One temporary-profile reason: its log text, its event, and whether the user-store folder and
// the profiles directory follow the domain and user name among the event's strings.
struct TmpReasonRow {
    TmpProfileReason reason;
    LPCWSTR pszLog;
    DWORD nEvent;
    BOOL bStoreString;
    BOOL bLocalString;
    BOOL bProfilesString;
};

const TmpReasonRow kTmpReasons[] = {
    {TmpProfileReason::Incompatible, TEXT("ProcessLogon: Incompatible features detected, switching to temporary profile"),
     8, FALSE, FALSE, FALSE},
    {TmpProfileReason::StoreLostLocal,
     TEXT("%S: A local KAV profile has been found but the corresponding userstore <%s> can not be accessed. "
          "Switching to a temporary profile."),
     25, TRUE, FALSE, FALSE},
    {TmpProfileReason::StoreUnreachable,
     TEXT("%S: The user store <%s> could not be reached. Switching to a temporary profile."), 37, TRUE, FALSE, FALSE},
    {TmpProfileReason::NotUnderProfiles,
     TEXT("%S: The profile folder <%s> is not under the default profile location of <%s>. This is unsupported. "
          "The user will be given a temporary profile."),
     27, FALSE, TRUE, TRUE},
    {TmpProfileReason::NotPrepared,
     TEXT("%S: The profile folder <%s> could not be prepared for a new mandatory profile. Attempting to switch to "
          "a temporary profile."),
     36, FALSE, TRUE, FALSE},
    {TmpProfileReason::NoDriver,
     TEXT("%S: The Kavaro driver does not seem to be available. Processing can not continue for this user. "
          "Attempting to switch to a temporary profile."),
     39, FALSE, FALSE, FALSE},
    {TmpProfileReason::StoreDamaged,
     TEXT("%S: The user store <%s> holds a profile without a usable registry hive. Switching to a temporary "
          "profile."),
     38, TRUE, FALSE, FALSE},
    {TmpProfileReason::StoreNotOwned,
     TEXT("%S: The user store folder <%s> is owned by neither the user nor the administrators: nothing is read "
          "from it. Switching to a temporary profile."),
     41, TRUE, FALSE, FALSE},
};

// Reason 2 with a store that answers but holds no hive has a text and event of its own.
const TmpReasonRow kStoreWithoutHive = {
    TmpProfileReason::StoreLostLocal,
    TEXT("%S: A local KAV profile has been found but the corresponding profile <%s> can not be found in the "
         "userstore. Switching to a temporary profile."),
    38, TRUE, FALSE, FALSE};

// Reason 5 for a profile of ours the logon could not make or fill, not only a mandatory one: the
// user would otherwise get a desktop on it whose logoff, with no session registered, saves nothing.
const TmpReasonRow kProfileNotMade = {
    TmpProfileReason::NotPrepared,
    TEXT("%S: The profile folder <%s> could not be prepared for the user's profile. Attempting to switch to a "
         "temporary profile."),
    36, FALSE, TRUE, FALSE};

class CLogonSequence {
public:
    CLogonSequence(CTlsUserData* pTls, PerfmonInstanceRecord* pPerf, ILogonProfileReset* pReset)
        : m_pTls(pTls), m_pPerf(pPerf), m_pReset(pReset), m_config(KavConfig::GetInstance()),
          m_impersonator(nullptr, TRUE, FALSE) {}
    DWORD Run();

private:
    // Roads and their step groups.
    Go AppServerRoad();
    void CountSessions();
    Go MandatoryRoad();
    Go LocateProfile();
    Go RefuseStoreFolder(DWORD nCause, const CString& sOwner);
    Go WithoutStoreHive();
    Go PrepareLocalProfile();
    Go ChooseProfile();
    Go SetUpProfile();
    Go Register();
    Go SecureProfile();
    Go Restore();
    Go ReplayOfflineChanges();
    void WriteBackOfflineRegistry();
    Go RefreshFromStore();
    Go KeepLogonHive();
    Go MountHive();
    Go KeepLastGoodHive();
    void RestoreSavedSecurity();
    Go FinishProfile();
    void CrossPlatformLogon();
    Go TemporaryProfile();
    Go ProfileNotMade(DWORD rc);
    Go WithdrawProfile(DWORD rc);
    void WriteUserAlert();
    void CheckStoreVersion();
    DWORD Finish(Go go);

    // Helpers.
    DWORD Impersonate();
    DWORD Revert();
    Go Failed(DWORD rc, Go go = Go::End1);
    DWORD QueryLocal(BOOL bUsedOffline, LPCWSTR pszFailure);
    void WaitForLogoff();
    BOOL LocalUnderProfilesDirectory() const;
    BOOL HoldsUnsavedOfflineChanges() const;
    void DropLocalProfile();
    void RemoveSession();
    void ReportTmpEvent(const TmpReasonRow& row);
    DWORD CopyStoreHiveToStart(const CString& sStart);

    CTlsUserData* m_pTls;
    PerfmonInstanceRecord* m_pPerf;
    ILogonProfileReset* m_pReset;
    KavConfig& m_config;
    CImpersonator m_impersonator;
    CPtr<CLogonLogoffTimes> m_times;
    CPtr<KavUserStore> m_pStore;
    CPtr<CProfileDirData> m_pProfileDir;
    CPtr<CJitThreadInfo> m_pJit;
    std::unique_ptr<CRegistryHive> m_pHive;
    DWORD m_nHiveLoad = ERROR_SUCCESS;
    CRegKeyHolder m_userKey;
    CStringArray m_aMirrorFolders;
    CString m_sRoamingPath;
    DWORD m_rc = ERROR_SUCCESS;  // the first failure is the result

    DWORD m_nStart = 0;
    DWORD m_nStoreState = STORE_HIVE_UNREACHABLE;
    DWORD m_nLocateError = ERROR_SUCCESS;
    BOOL m_bLocalExists = FALSE;
    BOOL m_bLocalManaged = FALSE;
    BOOL m_bUsedOffline = FALSE;
    BOOL m_bOffline = FALSE;
    BOOL m_bDriverConnected = FALSE;
    BOOL m_bDriverStreaming = FALSE;
    BOOL m_bMandatory = FALSE;
    BOOL m_bPellamAlert = FALSE;  // the optimisation applies without usable definitions
    BOOL m_bStoreProfile = TRUE;
    BOOL m_bStoreDamaged = FALSE;
    BOOL m_bStreaming = FALSE;
    DWORD m_nSessionCount = 0;
    DWORD m_nSessionKey = 0;
    TmpProfileReason m_nTmpReason = TmpProfileReason::None;
    DWORD m_nTmpCause = ERROR_SUCCESS;
    BOOL m_bProfileNotMade = FALSE;
    BOOL m_bCompatible = TRUE;
    BOOL m_bTemplateValid = FALSE;
    BOOL m_bRoamingHasProfile = FALSE;
    BOOL m_bRoamingImported = FALSE;
    BOOL m_bHiveFromStore = TRUE;
    DWORD m_nNewProfileStart = 0;
};

DWORD CLogonSequence::Impersonate() {
    DWORD rc = m_impersonator.ImpersonateClientStart();
    if (rc != ERROR_SUCCESS) Failed(rc);
    return rc;
}

DWORD CLogonSequence::Revert() {
    DWORD rc = m_impersonator.ImpersonateClientStop();
    if (rc != ERROR_SUCCESS) Failed(rc);
    return rc;
}

Go CLogonSequence::Failed(DWORD rc, Go go) {
    if (m_rc == ERROR_SUCCESS) m_rc = rc;
    return go;
}

DWORD CLogonSequence::QueryLocal(BOOL bUsedOffline, LPCWSTR pszFailure) {
    DWORD rc = QueryLocalProfile(m_pTls->m_sUser, m_pTls->m_sDomain, m_pTls->m_sSID, &m_pTls->m_sProfilePath,
                                 &m_bLocalExists, &m_bLocalManaged, bUsedOffline ? &m_bUsedOffline : nullptr);
    if (rc != ERROR_SUCCESS) {
        LogError(pszFailure);
        Failed(rc);
    }
    return rc;
}

BOOL CLogonSequence::LocalUnderProfilesDirectory() const {
    const CString sProfiles = m_config.GetProfilesDirectory();
    const CString& sLocal = m_pTls->m_sProfilePath;
    return !sProfiles.IsEmpty() && sLocal.GetLength() >= sProfiles.GetLength() &&
           sLocal.Left(sProfiles.GetLength()).CompareNoCase(sProfiles) == 0;
}

// Offline changes restored from the state file live only in the local profile until a logon or
// logoff that holds the store lock replays them: such a profile is never deleted on failure.
BOOL CLogonSequence::HoldsUnsavedOfflineChanges() const {
    if (!m_pJit) return FALSE;
    CSingleLock lock(&m_pJit->m_csFSChanges, TRUE);
    return !m_pJit->m_oFSChanges.IsEmpty();
}

void CLogonSequence::DropLocalProfile() {
    if (HoldsUnsavedOfflineChanges()) {
        LogError(TEXT("ProcessLogon: The local profile <") + m_pTls->m_sProfilePath +
                 TEXT("> holds offline changes not yet saved to the user store; it is kept."));
        return;
    }
    DWORD rc = DeleteLocalProfile(m_pTls->m_sProfilePath, m_pTls->m_sSID, kLogFailure, kQuietProgress,
                                  kInUseIsFailure);
    if (rc != ERROR_SUCCESS)
        LogError(Formatted(TEXT("ProcessLogon: Deleting the local profile <%s> failed with: %s"),
                           (LPCWSTR)m_pTls->m_sProfilePath, (LPCWSTR)Text(rc)));
}

void CLogonSequence::RemoveSession() {
    if (!m_nSessionKey) return;
    GetUserDataList().RemoveSessionData(m_nSessionKey, m_nSessionCount > 0, TRUE);
    m_nSessionKey = 0;
    m_pProfileDir.Reset();
}

// ---- start and the application-server road -----------------------------------------------------

DWORD CLogonSequence::Run() {
    m_nStart = GetTickCount();
    m_bDriverConnected = CJitSupport::GetInstance().JitAvailable();
    m_bDriverStreaming = m_bDriverConnected && CJitSupport::GetInstance().PSEnabled != 0;
    m_bOffline = m_config.GetOfflineSupport() && !NetworkDetection::GetInstance().m_bNetworkAvailable;
    m_bMandatory = m_config.GetTemplateProfileIsMandatory() != 0;
    if (m_pTls->m_sUser.IsEmpty() || m_pTls->m_sSID.IsEmpty()) return ERROR_INVALID_PARAMETER;
    // Mounting and unmounting the user's hive needs both; the service's own token holds them.
    SetPrivilege(SE_BACKUP_NAME, kEnable, kLogFailure, kQuietSuccess);
    SetPrivilege(SE_RESTORE_NAME, kEnable, kLogFailure, kQuietSuccess);
    m_times = new (std::nothrow) CLogonLogoffTimes;
    if (!m_times) return ERROR_OUTOFMEMORY;
    m_times->m_nSessionID = m_pTls->m_nSessionID;
    m_times->m_oLogonStart = Now();

    BOOL bApplies = FALSE;
    CString sApplication;
    PellamOptCheckSettings(&bApplies, m_pTls->m_nSessionID, &sApplication, &m_bPellamAlert);
    m_pTls->m_bPellamOptimization = bApplies ? 1 : 0;
    if (m_pTls->m_bPellamOptimization)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, TEXT("We need to process Pellam Optimization"));
    if (m_bPellamAlert)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   TEXT("We need to give an alert dialog because of wrong setting(s)"));
    if (m_pTls->m_bPellamOptimization) return Finish(AppServerRoad());

    CountSessions();
    if (m_bMandatory) return Finish(MandatoryRoad());
    Go go = LocateProfile();
    if (go == Go::Next) go = PrepareLocalProfile();
    if (go == Go::Next) go = ChooseProfile();
    if (go == Go::Next) go = SetUpProfile();
    if (go == Go::Register) go = Register();
    if (go == Go::Next) go = SecureProfile();
    if (go == Go::Next) go = Restore();
    if (go == Go::Next) go = KeepLogonHive();
    if (go == Go::Next) go = MountHive();
    if (go == Go::Next) go = KeepLastGoodHive();
    if (go == Go::Next) go = FinishProfile();
    return Finish(go);
}

// Each failure is logged and ends the road; the optimisation registers the session itself.
Go CLogonSequence::AppServerRoad() {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, TEXT("Pellam Optimization ProcessLogon"));
    auto fail = [this](const CString& sText, DWORD rc) {
        LogError(sText);
        return Failed(rc);
    };
    DWORD rc = QueryLocalProfile(m_pTls->m_sUser, m_pTls->m_sDomain, m_pTls->m_sSID, &m_pTls->m_sProfilePath,
                                 &m_bLocalExists, &m_bLocalManaged, nullptr);
    if (rc != ERROR_SUCCESS) return fail(Formatted(TEXT("QueryLocalProfile failed, return code: %lu"), rc), rc);
    CString sTemplate = ExpandedTemplatePath();
    if (sTemplate.IsEmpty()) {
        rc = GetDefaultUserProfileDirectoryAPIWrapper(&sTemplate, TRUE, FALSE);
        if (rc != ERROR_SUCCESS)
            return fail(Formatted(TEXT("GetDefaultUserProfileDirectory failed, return code: %lu"), rc), rc);
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, TEXT("default path: ") + sTemplate + TEXT(" is used."));
    } else {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, TEXT("template path: ") + sTemplate + TEXT(" is used."));
    }
    rc = CreateLocalProfileFromTemplate(m_config, m_pTls->m_sProfilePath, sTemplate, CString(),
                                        m_pTls->m_sSID, m_pTls->m_sUser, &m_impersonator, m_pTls, kLogFailure,
                                        kQuietProgress, kLocalOnly);
    if (rc != ERROR_SUCCESS)
        return fail(Formatted(TEXT("CreateLocalProfileFromTemplate failed, return code: %lu"), rc), rc);
    if ((rc = Impersonate()) != ERROR_SUCCESS) return Go::End1;
    rc = GetUserStorePath(m_pTls, m_config.GetPathToUserStore(), &m_pTls->m_sUserStoreDir, TEXT("User Store"),
                          m_config.GetOfflineSupport());
    if (rc != ERROR_SUCCESS) return fail(Formatted(TEXT("GetUserStorePath failed, return code: %lu"), rc), rc);
    if (Revert() != ERROR_SUCCESS) return Go::End1;
    CString sOwner;
    rc = CheckUserStoreFolderOwner(m_pTls->m_sUserStoreDir, m_pTls->m_sSID, &m_impersonator, &sOwner);
    if (rc != ERROR_SUCCESS) return RefuseStoreFolder(rc, sOwner);
    if (Impersonate() != ERROR_SUCCESS) return Go::End1;
    const BOOL bStoredHive = IsFileExistent(m_pTls->m_sUserStoreDir + TEXT("\\KAV_Profile\\NTUSER.DAT"), nullptr);
    if (Revert() != ERROR_SUCCESS) return Go::End1;
    if (!bStoredHive) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("%s is a fresh user, we will create a user store for him/her, <%s>"),
                             (LPCWSTR)m_pTls->m_sUser, (LPCWSTR)m_pTls->m_sUserStoreDir));
        rc = MigrateLocalProfileToUserStore(m_pTls->m_sProfilePath, m_pTls->m_sUserStoreDir, TRUE, TRUE,
                                            m_pTls->m_sSID, &m_impersonator, TRUE, FALSE, nullptr);
        if (rc != ERROR_SUCCESS)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("MigrateLocalProfileToUserStore failed, return code: %lu"), rc));
    }
    if (Impersonate() != ERROR_SUCCESS) return Go::End1;
    const CString sTempFolder = m_pTls->m_sProfilePath + TEXT("\\PELLAM_TEMP");
    rc = CreateDirectoryAPIWrapper(sTempFolder, FALSE, FALSE);
    if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("CreateDirectoryAPIWrapper failed, target path: %s, return code: %lu"),
                             (LPCWSTR)sTempFolder, rc));
    if ((rc = SetFileAttributesAPIWrapper(sTempFolder, FILE_ATTRIBUTE_HIDDEN, FALSE, FALSE)) != ERROR_SUCCESS)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("SetFileAttributes failed, target path: %s, attribute value: %lu"),
                             (LPCWSTR)sTempFolder, DWORD{FILE_ATTRIBUTE_HIDDEN}));
    m_pStore = new (std::nothrow) KavUserStore(m_pTls->m_sUserStoreDir, m_pTls->m_sUser, m_pTls->m_sProfilePath);
    const CString sTempHive = sTempFolder + TEXT("\\NTUSER.DAT");
    rc = m_pStore ? CopyNtuserDatFromUserStore(m_pStore, m_pTls, sTempHive) : DWORD{ERROR_OUTOFMEMORY};
    if (rc != ERROR_SUCCESS)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("CopyNtuserDatFromUserStore failed, return code: %lu, target: %s"), rc,
                             (LPCWSTR)sTempHive));
    if (Revert() != ERROR_SUCCESS) return Go::End1;
    CRegistryHive tempHive(HKEY_USERS, m_pTls->m_sSID + TEXT("_tmp_pellam"), sTempHive);
    CRegistryHive userHive(HKEY_USERS, m_pTls->m_sSID, m_pTls->m_sProfilePath + TEXT("\\NTUSER.DAT"));
    // The temporary hive file stays when it is unmounted: it is the session's copy of the stored
    // hive, which the logoff fills with the listed keys and writes back.
    for (CRegistryHive* pHive : {&tempHive, &userHive}) {
        if ((rc = pHive->Load(kKeepFilesOnUnload, kCheckExistence, kRetryWhenAccessDenied, kUnloadOnDestroy,
                              kLogFailure, kQuietProgress)) != ERROR_SUCCESS)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("Load hive failed, path: %s, target: %s, return code: %lu"),
                                 pHive == &tempHive ? (LPCWSTR)sTempHive : (LPCWSTR)(m_pTls->m_sProfilePath + TEXT("\\NTUSER.DAT")),
                                 pHive == &tempHive ? (LPCWSTR)(m_pTls->m_sSID + TEXT("_tmp_pellam")) : (LPCWSTR)m_pTls->m_sSID, rc));
    }
    if (m_bPellamAlert) PellamOptimizationAlertDialog(m_pTls->m_sSID);
    PellamOptProcessLogon(m_pTls, &m_impersonator);
    tempHive.Unload(kLogFailure, kQuietSuccess, kNoFlush);
    return Go::End2;
}

void CLogonSequence::CountSessions() {
    if (!FindPerfmonInstance(m_pTls->m_nSessionID))
        LogError(TEXT("ProcessLogon: Updating Perfmon Logon Counters failed."));
    DWORD rc = GetSessionCount().RealTimeCount(m_pTls, TRUE, &m_nSessionCount);
    if (rc != ERROR_SUCCESS && rc != RPC_S_INVALID_BINDING)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_BANNER | LOG_SEVERITY_ERROR,
                   TEXT("ProcessLogon: User session count update failed."));
    if (rc != ERROR_SUCCESS) m_nSessionCount = 0;
}

// ---- the mandatory road ------------------------------------------------------------------------

// Nothing is read from or written to the store: the profile comes from the template each time.
Go CLogonSequence::MandatoryRoad() {
    m_bStoreProfile = FALSE;
    m_bRoamingHasProfile = FALSE;
    m_nStoreState = STORE_HIVE_MISSING;
    m_pTls->m_sUserStoreDir.Empty();
    if (QueryLocal(FALSE, TEXT("ProcessLogon: Initializing the local mandatory profile failed.")) != ERROR_SUCCESS)
        return Go::End1;
    if (m_nSessionCount > 0) return Go::End1;
    if (m_bLocalExists) {
        DWORD nFlags = 0;
        GetKavProfileFlags(&nFlags, m_pTls->m_sSID);
        LogInfo(LOG_CLASS_LOGON, Formatted((nFlags & KAV_PROFILE_FLAG_MANDATORY)
                                               ? TEXT("%S: Deleting existing mandatory profile: %s")
                                               : TEXT("%S: Deleting existing profile: %s"),
                                           "ProcessLogon", (LPCWSTR)m_pTls->m_sProfilePath));
        DWORD rc = DeleteLocalProfile(m_pTls->m_sProfilePath, m_pTls->m_sSID, kLogFailure, kQuietProgress,
                                      kInUseIsFailure);
        if (rc != ERROR_SUCCESS) {
            m_nTmpReason = TmpProfileReason::NotPrepared;
            m_nTmpCause = rc;
            return TemporaryProfile();
        }
        m_bLocalExists = FALSE;
    }
    const CString sTemplate = ExpandedTemplatePath();
    if (sTemplate.IsEmpty() || Impersonate() != ERROR_SUCCESS) {
        if (!sTemplate.IsEmpty()) return Go::End1;
        m_nTmpReason = TmpProfileReason::StoreUnreachable;
        m_nTmpCause = ERROR_BAD_PATHNAME;
        return TemporaryProfile();
    }
    DWORD rc = ValidateTemplatePath(sTemplate, m_pTls);
    if (Revert() != ERROR_SUCCESS) return Go::End1;
    if (rc != ERROR_SUCCESS) {
        m_nTmpReason = TmpProfileReason::StoreUnreachable;
        m_nTmpCause = rc;
        return TemporaryProfile();
    }
    m_bTemplateValid = TRUE;
    SetupRequest setup = {};
    setup.bTemplateValid = TRUE;
    setup.bMandatory = TRUE;
    setup.pbLocalExists = &m_bLocalExists;
    setup.pbLocalManaged = &m_bLocalManaged;
    setup.pnStoreState = &m_nStoreState;
    setup.pbRoamingImported = &m_bRoamingImported;
    rc = SetUpLocalProfile(m_config, &m_impersonator, m_pTls, setup);
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("ProcessLogon: Failed to set up local mandatory profile from template."));
        return Failed(rc);
    }
    SetKavProfileFlags(m_pTls, KAV_PROFILE_FLAG_TEMPORARY | KAV_PROFILE_FLAG_MANDATORY);
    RemoveFromProfileDeferredDeleteList(m_pTls->m_sProfilePath, m_pTls->m_sSID);
    m_times->m_oLogonProfileReady = Now();
    m_times->m_oLogonFilesRestored = Now();
    return Go::End1;
}

// ---- the normal road: where the profile comes from ---------------------------------------------

Go CLogonSequence::LocateProfile() {
    {
        CSingleLock lock(&m_config.GetMirrorFoldersListLock());
        if (!lock.Lock()) return Failed(ERROR_LOCK_FAILED, Go::End0);
        m_aMirrorFolders.Copy(*m_config.GetMirrorFoldersListExpanded());
    }
    if (!m_bOffline) {
        CString sOwner;
        const DWORD rc =
            CheckUserStoreFolderOwner(m_pTls->m_sUserStoreDir, m_pTls->m_sSID, &m_impersonator, &sOwner);
        if (rc != ERROR_SUCCESS) return RefuseStoreFolder(rc, sOwner);
    }
    if (Impersonate() != ERROR_SUCCESS) return Go::End1;
    if (m_pReset) m_pReset->StartQueuedReset(m_pTls);
    if (!m_bOffline) {
        m_pStore = new (std::nothrow) KavUserStore(m_pTls->m_sUserStoreDir, m_pTls->m_sUser);
        // A folder made between the two looks of the constructor has no pending area yet.
        if (!m_pStore || !m_pStore->Exists()) {
            LogError(TEXT("ProcessLogon: The user store object for <") + m_pTls->m_sUserStoreDir +
                     TEXT("> could not be made."));
            return Failed(ERROR_OUTOFMEMORY, Go::End0);
        }
        m_nStoreState = LocateStoreHive(m_pStore, &m_nLocateError);
        m_bStoreDamaged = m_nStoreState == STORE_HIVE_MISSING && m_pStore->HoldsProfileContent();
    }
    if (m_nStoreState == STORE_HIVE_FOUND && !m_bOffline) {
        m_bCompatible = CheckStoreCompatibility(m_pStore);
        if (!m_bCompatible) {
            m_nTmpReason = TmpProfileReason::Incompatible;
            m_nTmpCause = ERROR_REVISION_MISMATCH;
        }
        LogInfo(LOG_CLASS_LOGON, TEXT("ProcessLogon: Found a profile in the user store: <") +
                                     m_pTls->m_sUserStoreDir + TEXT(">."));
        return Go::Next;
    }
    return WithoutStoreHive();
}

// Nothing of the folder is read, nothing is written to it: the user gets a temporary profile and
// whoever made the folder keeps it.
Go CLogonSequence::RefuseStoreFolder(DWORD nCause, const CString& sOwner) {
    LogError(Formatted(
        TEXT("ProcessLogon: The user store folder <%s> cannot be used: its owner <%s> is not the user "
             "(%s). Error: %s"),
        (LPCWSTR)m_pTls->m_sUserStoreDir, sOwner.IsEmpty() ? TEXT("unknown") : (LPCWSTR)sOwner,
        (LPCWSTR)m_pTls->m_sSID, (LPCWSTR)Text(nCause)));
    if (QueryLocal(FALSE, TEXT("ProcessLogon: Initializing the local profile failed.")) != ERROR_SUCCESS)
        return Go::End1;
    m_bStoreProfile = FALSE;
    m_nTmpReason = TmpProfileReason::StoreNotOwned;
    m_nTmpCause = nCause;
    return TemporaryProfile();
}

Go CLogonSequence::WithoutStoreHive() {
    if (Revert() != ERROR_SUCCESS) return Go::End1;
    if (QueryLocal(TRUE, TEXT("ProcessLogon: Initializing the local profile failed.")) != ERROR_SUCCESS)
        return Go::End1;
    if (m_bLocalManaged) {
        m_pStore.Reset();
        if (m_config.GetOfflineSupport()) {
            // The local profile is used unchanged; its changes reach the store later.
            m_bOffline = TRUE;
            return Go::Next;
        }
        m_bStoreProfile = FALSE;
        LogInfo(TEXT("User store not found : ") + Text(m_nLocateError));
        m_nTmpReason = TmpProfileReason::StoreLostLocal;
        m_nTmpCause = m_nLocateError != ERROR_SUCCESS ? m_nLocateError : DWORD{ERROR_FILE_NOT_FOUND};
        return TemporaryProfile();
    }
    if (m_nStoreState == STORE_HIVE_UNREACHABLE) {
        m_bStoreProfile = FALSE;
        m_nTmpReason = TmpProfileReason::StoreUnreachable;
        m_nTmpCause = m_nLocateError != ERROR_SUCCESS ? m_nLocateError : DWORD{ERROR_BAD_NETPATH};
        return TemporaryProfile();
    }
    // A new profile here would be founded over the stored one and mirrored over its folders.
    if (m_bStoreDamaged) {
        m_bStoreProfile = FALSE;
        m_nTmpReason = TmpProfileReason::StoreDamaged;
        m_nTmpCause = ERROR_FILE_CORRUPT;
        return TemporaryProfile();
    }
    if (Impersonate() != ERROR_SUCCESS) return Go::End1;
    m_pStore->SetLocalProfilePath(m_pTls->m_sProfilePath);
    LogInfo(LOG_CLASS_LOGON, TEXT("ProcessLogon: Did not find a profile in the user store: <") +
                                 m_pTls->m_sUserStoreDir + TEXT(">."));
    m_nNewProfileStart = GetTickCount() | 1;
    m_bStoreProfile = FALSE;
    if (QueryRoamingProfile(TRUE, m_pTls->m_bTSSession, m_pTls->m_sUser, m_pTls->m_sDomain, &m_sRoamingPath, TRUE,
                            FALSE) == ERROR_SUCCESS &&
        !m_sRoamingPath.IsEmpty()) {
        m_bRoamingHasProfile = IsFileExistent(m_sRoamingPath + TEXT("\\NTUSER.DAT"), nullptr);
        LogInfo(
            LOG_CLASS_LOGON,
            (m_bRoamingHasProfile ? TEXT("ProcessLogon: Roaming profile path is configured and contains a "
                                         "profile: <")
                                  : TEXT("ProcessLogon: Roaming profile path is configured but does not "
                                         "contain a profile: <")) +
                m_sRoamingPath + TEXT(">."));
    }
    const CString sTemplate = ExpandedTemplatePath();
    if (!sTemplate.IsEmpty()) m_bTemplateValid = ValidateTemplatePath(sTemplate, m_pTls) == ERROR_SUCCESS;
    return Go::Next;
}

void CLogonSequence::WaitForLogoff() {
    for (DWORD nSleeps = 0;; ++nSleeps) {
        DWORD nActive = 0;
        LogoffActive(m_pTls->m_sSID, &nActive, TRUE);
        if (nActive != 1) return;
        if (nSleeps == kLogoffWaits) {
            LogError(TEXT("ProcessLogon: Timeout while waiting for finished logoff process."));
            LogoffActive(m_pTls->m_sSID, DWORD{0}, TRUE);
            return;
        }
        LogInfo(LOG_CLASS_LOGON, TEXT("ProcessLogon: waiting for finished logoff process..."));
        Sleep(kLogoffWaitMs);
    }
}

Go CLogonSequence::PrepareLocalProfile() {
    if (Revert() != ERROR_SUCCESS) return Go::End1;
    WaitForLogoff();
    if (!m_bOffline) {
        if (QueryLocal(TRUE, TEXT("ProcessLogon: Initializing the local profile failed.")) != ERROR_SUCCESS)
            return Go::End1;
        DWORD nFlags = 0;
        if (m_bLocalExists && m_bLocalManaged && m_nSessionCount == 0 &&
            GetKavProfileFlags(&nFlags, m_pTls->m_sSID) == ERROR_SUCCESS && (nFlags & KAV_PROFILE_FLAG_MANDATORY)) {
            DWORD rc = DeleteLocalProfile(m_pTls->m_sProfilePath, m_pTls->m_sSID, kLogFailure, kQuietProgress,
                                          kInUseIsFailure);
            if (rc != ERROR_SUCCESS) {
                m_nTmpReason = TmpProfileReason::NotPrepared;
                m_nTmpCause = rc;
                return TemporaryProfile();
            }
            if (QueryLocal(TRUE, TEXT("ProcessLogon: Initializing the local profile failed.")) != ERROR_SUCCESS)
                return Go::End1;
        }
        if (m_pStore) m_pStore->SetLocalProfilePath(m_pTls->m_sProfilePath);
    }
    RemoveFromProfileDeferredDeleteList(m_pTls->m_sProfilePath, m_pTls->m_sSID);
    return Go::Next;
}

Go CLogonSequence::ChooseProfile() {
    if (m_nSessionCount > 0) {
        LogInfo(
            LOG_CLASS_LOGON,
            TEXT("ProcessLogon: User has another session. Do not copy files from network to local profile."));
        m_nTmpReason = TmpProfileReason::None;
        return Go::Register;
    }
    // File changes reach the store only through what the driver records, streamed or not: a
    // profile kept without it would lose the session's files at the next logon's mirror.
    if (!m_bDriverConnected) {
        m_bStoreProfile = FALSE;
        m_nTmpReason = TmpProfileReason::NoDriver;
        m_nTmpCause = ERROR_SERVICE_NOT_ACTIVE;
        return TemporaryProfile();
    }
    if (m_bOffline) {
        LogInfo(LOG_CLASS_LOGON,
                TEXT("ProcessLogon: Can't access the user store. Assuming off line mode required."));
        return Go::Register;
    }
    if (!LocalUnderProfilesDirectory()) {
        m_nTmpReason = TmpProfileReason::NotUnderProfiles;
        m_nTmpCause = ERROR_BAD_PATHNAME;
    } else if (m_nStoreState == STORE_HIVE_FOUND && m_bCompatible) {
        BOOL bReverted = FALSE;
        DWORD rc = RevertFromTmpProfile(m_pTls, &bReverted);
        if (rc != ERROR_SUCCESS) {
            LogError(TEXT("ProcessLogon: Reverting from temporary profile failed."));
            // The temporary profile stays in use and its logoff discards it: the user is told
            // again. The real profile waits aside for the next revert.
            Failed(rc);
            return ProfileNotMade(rc);
        }
        if (bReverted) {
            if (QueryLocal(FALSE, TEXT("ProcessLogon: Initializing the local profile failed.")) != ERROR_SUCCESS)
                return Go::End1;
            m_pStore->SetLocalProfilePath(m_pTls->m_sProfilePath);
        }
    }
    if (m_nTmpReason != TmpProfileReason::None) return TemporaryProfile();
    return Go::Next;
}

Go CLogonSequence::SetUpProfile() {
    SetupRequest setup = {};
    setup.bTemplateValid = m_bTemplateValid;
    setup.bRoamingHasProfile = m_bRoamingHasProfile;
    setup.sRoamingPath = m_sRoamingPath;
    setup.pbLocalExists = &m_bLocalExists;
    setup.pbLocalManaged = &m_bLocalManaged;
    setup.pnStoreState = &m_nStoreState;
    setup.pbRoamingImported = &m_bRoamingImported;
    setup.pReset = m_pReset ? m_pReset->RunningReset() : nullptr;
    DWORD rc = SetUpLocalProfile(m_config, &m_impersonator, m_pTls, setup);
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("ProcessLogon: SetupLocalProfile failed"));
        Failed(rc);
        // A foreign profile stays the user's own, untouched; its logoff leaves it alone.
        DWORD nVersion = 0;
        if (GetRegDWORDData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(m_pTls->m_sSID), TEXT("KAVProfileVersion"),
                            &nVersion, FALSE, FALSE) != ERROR_SUCCESS)
            return Go::End1;
        // What the set-up left unfinished is no profile to keep, nor to put back after the
        // temporary one.
        if (IsLocalProfileIncomplete(m_pTls->m_sSID)) DropLocalProfile();
        return ProfileNotMade(rc);
    }
    return Go::Register;
}

// ---- registration and the copy from the store --------------------------------------------------

Go CLogonSequence::Register() {
    if (!m_bOffline) {
        if (m_nNewProfileStart && !m_bStoreProfile)
            SetPerfmonNewProfileTime(m_pPerf, GetTickCount() - m_nStart);
        if (m_nStoreState == STORE_HIVE_FOUND) {
            const CString sStored = Formatted(TEXT("%s\\%s"), (LPCWSTR)m_pTls->m_sUserStoreDir, TEXT("KAV_Profile"));
            LPCWSTR strings[2] = {m_pTls->m_sUser, sStored};
            ReportEventW(CommonSettings().GetEventSource(), EVENTLOG_INFORMATION_TYPE, 0, 10, nullptr, 2, 0, strings,
                         nullptr);
        }
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    m_nSessionKey = GetUserDataList().AddSessionData(
        m_pTls->m_sDomain, m_pTls->m_sUser, m_pTls->m_sSID, m_pTls->m_nSessionID, m_pTls->m_sProfilePath,
        m_pTls->m_sUserStoreDir, m_pTls->m_sCPSPath, now, m_pTls->m_bTSSession ? 0xFFFFFFFF : 0, &m_pProfileDir);
    if (m_nSessionKey == 0 || !m_pProfileDir) {
        LogError(TEXT("ProcessLogon: AddSessionData failed."));
        return Failed(ERROR_NOT_ENOUGH_MEMORY);
    }
    LogInfo(LOG_CLASS_LOGON,
            Formatted(TEXT("ProcessLogon: Registered session %d of user %s\\%s with key %d, profile <%s>."),
                      m_pTls->m_nSessionID, (LPCWSTR)m_pTls->m_sDomain, (LPCWSTR)m_pTls->m_sUser,
                      m_nSessionKey, (LPCWSTR)m_pTls->m_sProfilePath));
    return Go::Next;
}

// Before anything is copied into it: what is copied then inherits the list.
Go CLogonSequence::SecureProfile() {
    SecureLocalProfile(m_pTls->m_sProfilePath, m_pTls->m_sSID);
    return Go::Next;
}

Go CLogonSequence::Restore() {
    if (m_nStoreState != STORE_HIVE_FOUND && !m_bOffline) return Go::Next;
    if (Impersonate() != ERROR_SUCCESS) return Go::End1;
    CJitSupport& jit = CJitSupport::GetInstance();
    m_bStreaming = !m_config.GetOfflineSupport() && m_bDriverStreaming && m_bStoreProfile && jit.UserCanUseJit();
    DWORD rc = jit.AddJitThread(m_pProfileDir->m_nKey, m_pTls->m_sUser, m_pTls->m_sDomain, m_pTls->m_sSID, &m_pStore,
                                &m_pJit, m_pTls->m_nSessionID);
    if (rc != ERROR_SUCCESS) {
        LogError(Formatted(TEXT("%S: Failed to start streamed profile thread. Error 0x%x: '%s'"), "ProcessLogon", rc,
                           (LPCWSTR)Text(rc)));
        m_bStreaming = FALSE;
    }
    if (m_pJit) m_pJit->ReleaseSession(0xFFFFFFFF);
    if (m_nSessionCount > 0) return Go::Next;
    if (m_bUsedOffline) {
        Go go = ReplayOfflineChanges();
        if (go != Go::Next) return go;
    }
    if (m_bOffline) return Go::Next;
    if (m_bStoreProfile) {
        Go go = RefreshFromStore();
        if (go != Go::Next) return go;
    }
    LogInfo(Formatted(TEXT("ProcessLogon: User logging on with Streamed Profile support %S."),
                      m_bStreaming ? "enabled" : "disabled"));
    m_times->m_oLogonFilesRestored = Now();
    LogInfo(TEXT("ProcessLogon: Restore finished."));
    return Go::Next;
}

// Changes recorded while the store could not be reached go to the store only under its exclusive
// lock; without it (or while still offline) they stay in the streaming state, which the state
// file keeps, for the next logon or logoff that takes the lock.
Go CLogonSequence::ReplayOfflineChanges() {
    DWORD rc = InternalDataRestore(m_pTls->m_sSID, m_pTls->m_nSessionID);
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("ProcessLogon: InternalDataRestore failed with: ") + Text(rc));
        return Go::Next;
    }
    if (m_bOffline || !m_pJit || !m_pStore) return Go::Next;
    CpsUserData* pCps = CpsUserData::For(m_pJit);
    BOOL bCpsReady = pCps && pCps->IsInitialised();
    if (pCps && !bCpsReady) {
        LogInfo(TEXT("ProcessLogon: Performing Cross Platform logon processing for Offline changes"));
        bCpsReady = pCps->Init(m_pJit->GetToken()) == ERROR_SUCCESS;
    }
    CUserStoreLock lock(m_pStore, TEXT("ProcessLogon"));
    rc = lock.Lock(TRUE, kStoreLockExclusiveMs);
    if (rc != ERROR_SUCCESS) {
        LogError(Formatted(TEXT("%S: Failed to lock the userstore for cross-platform processing. Error: 0x%x. %s"),
                           "ProcessLogon", rc, (LPCWSTR)Text(rc)));
        LogError(TEXT("ProcessLogon: The offline changes stay in the local profile until the user store can be "
                      "locked."));
        return Go::Next;
    }
    if (bCpsReady) {
        rc = pCps->ProcessChangedFiles(m_pStore, m_pJit, 0, nullptr);
        if (rc != ERROR_SUCCESS)
            LogError(TEXT("ProcessLogon: Cross Platform processing of offline changes failed with: ") + Text(rc));
    }
    if (CJitSupport::GetInstance().PSMidSessionWriteBackReg) WriteBackOfflineRegistry();
    rc = m_pJit->SaveChangedFiles();
    if (rc != ERROR_SUCCESS) LogError(TEXT("ProcessLogon: Saving the offline file changes failed with: ") + Text(rc));
    m_times->m_oLogonChangesSaved = Now();
    return Go::Next;
}

Go CLogonSequence::RefreshFromStore() {
    CUserStoreLock lock(m_pStore, TEXT("ProcessLogon"));
    DWORD rc = lock.Lock(FALSE, kStoreLockSharedMs);
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("ProcessLogon: Locking userstore area failed. ") + Text(rc));
        // A profile last used offline keeps its session, as after an offline logon: moved aside
        // it would lose its offline mark, and its logoff merges against the base the offline
        // logon kept and replays the recorded changes. Offline changes written back just now
        // took that base with them; the local hive is the store's now and becomes the new one.
        if (!m_bUsedOffline) return WithdrawProfile(rc);
        Failed(rc);
        const Go go = KeepLogonHive();
        return go == Go::Next ? Go::End1 : go;
    }
    if (KavPendingArea* pArea = m_pStore->GetPendingArea(); pArea && pArea->IsEmpty())
        m_pStore->DeleteBGThreadLogFile();
    RefreshRequest refresh = {};
    refresh.bUsedOffline = m_bUsedOffline;
    refresh.bForceHive = !m_bLocalExists;
    refresh.bLocalExists = m_bLocalExists;
    refresh.pMirrorFolders = &m_aMirrorFolders;
    refresh.pProfileDir = m_pProfileDir;
    refresh.pnHiveTime = m_bUsedOffline ? nullptr : &m_times->m_oLogonProfileReady;
    refresh.pbHiveFromStore = &m_bHiveFromStore;
    if (m_bStreaming && m_pJit) refresh.pJitContext = m_pJit->GetDriverContext();
    const StoredHiveStamp recorded = ReadStoredHiveStamp(m_pTls->m_sSID);
    m_pStore->SetLastStoredHive(recorded);
    {
        // Until the hive mounts, a profile made at this logon stays marked unfinished and a kill
        // makes the next logon make it again: its new folders take their copies straight.
        const DWORD bWasBeingMade = m_pTls->m_bProfileBeingMade;
        m_pTls->m_bProfileBeingMade = IsLocalProfileIncomplete(m_pTls->m_sSID) ? 1 : 0;
        rc = RefreshLocalProfile(m_pStore, &m_impersonator, m_pTls, refresh);
        m_pTls->m_bProfileBeingMade = bWasBeingMade;
    }
    // The hive may have been copied though a later step failed: the record follows the copy.
    if (!(m_pStore->LastStoredHive() == recorded)) WriteStoredHiveStamp(m_pTls->m_sSID, m_pStore->LastStoredHive());
    if (rc != ERROR_SUCCESS) {
        // Whatever step failed (the hive, a file of the store, the pending area), this line
        // keeps its known wording; the step's own line names the cause.
        LogError(TEXT("ProcessLogon: Copying the user's registry hive failed with: ") + Text(rc));
        return WithdrawProfile(rc);
    }
    if (m_bStreaming) CJitSupport::GetInstance().StartJitSupport(m_pProfileDir->m_nKey);
    return Go::Next;
}

// The registry changes made offline merged into the store's hive now, under the exclusive lock.
// The merged hive, which the store now holds, becomes the local one, and its copy for the next
// logoff's merge is made afresh (the refresh leaves a profile used offline alone). A failed
// merge changes nothing: the changes stay in the local hive for the next online logoff.
// No change list holds the offline session's keys (the state file keeps file changes only, and
// this session's registry monitor may already run): the merge against the ".START" copy of the
// offline logon finds them.
void CLogonSequence::WriteBackOfflineRegistry() {
    DWORD rc = RegistryWriteBack(&m_impersonator, m_pTls, nullptr, m_pStore, nullptr);
    if (rc == ERROR_SUCCESS) rc = m_impersonator.ImpersonateClientStart();
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("ProcessLogon: Writing back the registry changes made offline failed with: ") +
                 Text(rc) + TEXT(". They are merged at the next online logoff."));
        m_impersonator.ImpersonateClientStart();
        return;
    }
    const CString sHive = m_pTls->m_sProfilePath + TEXT("\\NTUSER.DAT");
    if (!MoveFileExW(sHive + TEXT(".NET"), sHive, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // The store holds the offline changes; the local hive still has them too, so the next
        // logoff merges them once more, which changes nothing the store does not already have.
        LogError(TEXT("ProcessLogon: Putting the merged hive in place of <") + sHive +
                 TEXT("> failed with: ") + Text(GetLastError()));
        return;
    }
    DeleteAnyFileWithWildcards(sHive + TEXT(".LOG*"), kMissingIsSuccess, kLogFailure, kQuietSuccess);
    DeleteAnyFileWithWildcards(sHive + TEXT("{*"), kMissingIsSuccess, kLogFailure, kQuietSuccess);
    DeleteAnyFileWithWildcards(sHive + TEXT(".NET*"), kMissingIsSuccess, kLogFailure, kQuietSuccess);
    DeleteAnyFileWithWildcards(sHive + TEXT(".START*"), kMissingIsSuccess, kLogFailure, kQuietSuccess);
    LogInfo(LOG_CLASS_LOGON,
            TEXT("ProcessLogon: The registry changes made offline were written back to the user store."));
}

// ---- the hive copies the logoff merge needs ----------------------------------------------------

DWORD CLogonSequence::CopyStoreHiveToStart(const CString& sStart) {
    DWORD rc = CopyNtuserDatFromUserStore(m_pStore, m_pTls, sStart);
    if (rc == ERROR_SUCCESS) {
        if (const DWORD rcStamp = StampLogonCopy(sStart); rcStamp != ERROR_SUCCESS)
            LogError(TEXT("ProcessLogon: Dating NTUSER.DAT.START failed with: ") + Text(rcStamp));
    }
    if (rc == ERROR_SUCCESS)
        LogInfo(LOG_CLASS_LOGON, TEXT("ProcessLogon: Copying user NTUSER.DAT.START succeeded."));
    else
        LogError(TEXT("ProcessLogon: Copying user NTUSER.DAT.START failed with: ") + Text(rc));
    return rc;
}

Go CLogonSequence::KeepLogonHive() {
    const CString sLocal = m_pTls->m_sProfilePath;
    const CString sHive = sLocal + TEXT("\\NTUSER.DAT");
    const CString sStart = sLocal + TEXT("\\NTUSER.DAT.START");
    if (IsFileExistent(sStart, nullptr)) return Go::Next;
    DWORD rc =
        CopyFileWithRetries(sHive, sStart, kLogFailure, kQuietInfo, kForceCopy, kCopyFiles, nullptr, nullptr);
    if (rc == ERROR_SUCCESS) {
        if (const DWORD rcStamp = StampLogonCopy(sStart); rcStamp != ERROR_SUCCESS)
            LogError(TEXT("ProcessLogon: Dating NTUSER.DAT.START failed with: ") + Text(rcStamp));
        return Go::Next;
    }
    if (rc == ERROR_SHARING_VIOLATION) {
        rc = CopyStoreHiveToStart(sStart);
        return rc == ERROR_SUCCESS ? Go::Next : WithdrawProfile(rc);
    }
    LogError(TEXT("ProcessLogon: Backing up the user's registry hive failed with: ") + Text(rc));
    Failed(rc);
    if (Revert() != ERROR_SUCCESS) return Go::End1;
    CString sHiveToDelete = sHive;
    DWORD rcDelete = DeleteFileAPIWrapper(sHiveToDelete);
    if (rcDelete == ERROR_SUCCESS) {
        DropLocalProfile();
        RemoveSession();
        return ProfileNotMade(rc);
    }
    LogError(TEXT("ProcessLogon: Try to delete ntuser.dat failed with: ") + Text(rcDelete));
    if (Impersonate() != ERROR_SUCCESS) return Go::End1;
    const DWORD rcStart = CopyStoreHiveToStart(sStart);
    return rcStart == ERROR_SUCCESS ? Go::Next : WithdrawProfile(rcStart);
}

Go CLogonSequence::MountHive() {
    if (Revert() != ERROR_SUCCESS) return Go::End1;
    // A profile made empty at the set-up holds what the store gave it now (as the service: the
    // ProfileList entry is the machine's).
    MarkLocalProfileComplete(m_pTls->m_sSID);
    const CString sLocal = m_pTls->m_sProfilePath;
    DWORD rc = CopyFileWithRetries(sLocal + TEXT("\\NTUSER.DAT.START"), sLocal + TEXT("\\NTUSER.DAT.BAK"),
                                   kLogFailure, kQuietInfo, kForceCopy, kCopyFiles, nullptr, nullptr);
    if (rc != ERROR_SUCCESS)
        LogError(TEXT("ProcessLogon: Copying the user's registry hive for backup failed with: ") + Text(rc));
    m_pHive.reset(new (std::nothrow) CRegistryHive(HKEY_USERS, m_pTls->m_sSID, sLocal + TEXT("\\NTUSER.DAT")));
    if (!m_pHive) return Failed(ERROR_OUTOFMEMORY);
    rc = m_nHiveLoad = m_pHive->Load(kKeepFilesOnUnload, kCheckExistence, kNoRetryWhenAccessDenied,
                                     kUnloadOnDestroy, kLogFailure, kQuietProgress);
    if (rc == ERROR_ACCESS_DENIED) {
        // Windows holds the user's hive loaded already: bring it up to date in place.
        rc = UpdateLoadedHive(m_pTls, sLocal + TEXT("\\NTUSER.DAT.START"));
        if (rc != ERROR_SUCCESS)
            LogError(TEXT("ProcessLogon: Updating the loaded registry hive failed with: ") + Text(rc));
    } else if (rc != ERROR_SUCCESS) {
        LogError(TEXT("ProcessLogon: Mounting the user's registry hive failed with: ") + Text(rc));
    }
    rc = RegOpenKeyExW(HKEY_USERS, m_pTls->m_sSID, 0, KEY_ALL_ACCESS, m_userKey.Receive());
    if (rc != ERROR_SUCCESS) {
        LogError(Formatted(TEXT("%S: Failed to open registry for cross-platform processing. Error: 0x%x. %s"),
                           "ProcessLogon", rc, (LPCWSTR)Text(rc)));
    }
    return Go::Next;
}

Go CLogonSequence::KeepLastGoodHive() {
    if (!m_pStore || !m_pHive) return Go::Next;
    DWORD rc =
        KeepLastGoodHiveCopies(*m_pHive, m_pTls, m_nHiveLoad, m_bHiveFromStore, &m_impersonator, &m_userKey);
    if (rc != ERROR_SUCCESS) LogError(TEXT("ProcessLogon: Keeping the last good hive copies failed with: ") + Text(rc));
    if (Impersonate() != ERROR_SUCCESS) return Go::End1;
    {
        CUserStoreLock lock(m_pStore, TEXT("ProcessLogon"));
        rc = lock.Lock(FALSE, kStoreLockSharedMs);
        if (rc != ERROR_SUCCESS) {
            LogError(TEXT("ProcessLogon: Locking userstore area failed. ") + Text(rc));
            return Failed(rc);
        }
        rc = CopyLastGoodHiveToStore(m_pStore, m_pTls->m_sProfilePath + TEXT("\\NTUSER.DAT"));
        if (rc != ERROR_SUCCESS)
            LogError(TEXT("ProcessLogon: Update NTUSER.DAT.LAStGOODLOAD failed with: ") + Text(rc));
    }
    if (Revert() != ERROR_SUCCESS) return Go::End1;
    return Go::Next;
}

// ---- security, junctions and the cross-platform logon ------------------------------------------

void CLogonSequence::RestoreSavedSecurity() {
    OSVERSIONINFOEXW info{};
    if (!m_config.GetSecurityPreserveEnabled() || GetOSVersionInfo(&info) != ERROR_SUCCESS ||
        info.dwMajorVersion < 10)
        return;
    RestoreSavedFileSecurity(&m_impersonator, m_pTls);
}

Go CLogonSequence::FinishProfile() {
    if (m_pHive) {
        DWORD rc = ResetHiveSecurityForUser(*m_pHive, m_pTls->m_sSID);
        if (rc != ERROR_SUCCESS)
            LogError(TEXT("ProcessLogon: Resetting the registry security for the user failed with: ") + Text(rc));
    }
    DWORD rc = ResetAppFolderSecurity(m_pTls->m_sProfilePath, IsWindows10RS1OrLater());
    if (rc != ERROR_SUCCESS)
        LogError(TEXT("ProcessLogon: Resetting the application folder security failed with: ") + Text(rc));
    RestoreSavedSecurity();
    SetPerfmonProcessLogonTime(m_pPerf, GetTickCount() - m_nStart);
    SetPerfmonCounter6(m_pPerf, 0);
    if ((m_nStoreState == STORE_HIVE_FOUND && !m_bLocalExists && !m_bOffline) || m_bRoamingImported) {
        CString sTemplate = m_bTemplateValid ? ExpandedTemplatePath() : CString();
        if (sTemplate.IsEmpty() && GetDefaultUserProfileDirectoryAPIWrapper(&sTemplate, TRUE, FALSE) != ERROR_SUCCESS)
            return Go::End0;
        if ((rc = CreateProfileJunctions(m_pTls->m_sProfilePath, sTemplate, &m_impersonator, m_pTls)) !=
            ERROR_SUCCESS)
            LogError(TEXT("ProcessLogon: Creating the profile junctions failed with: ") + Text(rc));
    }
    if ((rc = SaveFolderRedirectionSettings(&m_impersonator, m_pTls)) != ERROR_SUCCESS)
        LogError(TEXT("ProcessLogon: Saving Folder Redirection settings failed: ") + Text(rc) +
                 TEXT(" If directory exclusion or inclusions change, some profile junctions might be missing for "
                      "subsequent logons"));
    if (!m_pJit) return Go::End1;
    m_pJit->SetWriteBackAllowed();
    if (!m_bOffline) CrossPlatformLogon();
    m_pJit->SetLogonProcessed();
    return Go::End1;
}

void CLogonSequence::CrossPlatformLogon() {
    LogInfo(TEXT("ProcessLogon: Performing Cross Platform logon processing"));
    CpsUserData* pCps = CpsUserData::For(m_pJit);
    if (!pCps) return;
    if (!pCps->IsInitialised()) {
        DWORD rc = pCps->Init(m_pJit->GetToken());
        if (rc != ERROR_SUCCESS) LogError(TEXT("ProcessLogon: Cross Platform initialisation failed with: ") + Text(rc));
    }
    if (!pCps->IsInitialised() || m_nSessionCount > 0 || !pCps->IsActive()) return;
    DWORD rc = pCps->Logon(m_userKey.Get());
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("ProcessLogon: Cross Platform logon processing failed with: ") + Text(rc));
        return;
    }
    m_times->m_oLogonCPSDone = Now();
}

// ---- the temporary profile ---------------------------------------------------------------------

void CLogonSequence::ReportTmpEvent(const TmpReasonRow& row) {
    const CString& sLocal = m_pTls->m_sProfilePath;
    const CString sProfiles = m_config.GetProfilesDirectory();
    CString sLine;
    if (row.bStoreString)
        sLine = Formatted(row.pszLog, "ProcessLogon", (LPCWSTR)m_pTls->m_sUserStoreDir);
    else if (row.bProfilesString)
        sLine = Formatted(row.pszLog, "ProcessLogon", (LPCWSTR)sLocal, (LPCWSTR)sProfiles);
    else if (row.bLocalString)
        sLine = Formatted(row.pszLog, "ProcessLogon", (LPCWSTR)sLocal);
    else
        sLine = Formatted(row.pszLog, "ProcessLogon");
    LogError(sLine);
    LPCWSTR strings[4] = {m_pTls->m_sDomain, m_pTls->m_sUser, nullptr, nullptr};
    WORD nStrings = 2;
    if (row.bStoreString) strings[nStrings++] = m_pTls->m_sUserStoreDir;
    if (row.bLocalString) strings[nStrings++] = sLocal;
    if (row.bProfilesString) strings[nStrings++] = sProfiles;
    ReportEventW(CommonSettings().GetEventSource(), EVENTLOG_ERROR_TYPE, 0, row.nEvent, nullptr, nStrings, 0, strings,
                 nullptr);
}

// The profile the logon made or refreshed was dropped, or never became whole: the user gets a
// temporary profile and is told, as for the other reasons.
Go CLogonSequence::ProfileNotMade(DWORD rc) {
    m_nTmpReason = TmpProfileReason::NotPrepared;
    m_nTmpCause = rc;
    m_bProfileNotMade = TRUE;
    return TemporaryProfile();
}

// The registered profile cannot be given as it is: not refreshed from the store (or only in
// part), or without the logon's copy of its hive, against which the logoff merge tells the
// session's changes (without it the logoff saves nothing). A folder still being made for the
// store's profile is dropped. A profile that was there may hold what the store lacks (a hive an
// earlier logoff could not save, offline changes): it is never deleted here, but moved aside for
// the temporary profile until a later logon puts it back and refreshes it. The session goes, so
// that its logoff takes the temporary profile's road.
Go CLogonSequence::WithdrawProfile(DWORD rc) {
    Revert();
    if (IsLocalProfileIncomplete(m_pTls->m_sSID)) DropLocalProfile();
    RemoveSession();
    Failed(rc);
    return ProfileNotMade(rc);
}

// Logs the reason, reports its event and switches; the user is told in any case.
Go CLogonSequence::TemporaryProfile() {
    const TmpReasonRow* pRow = nullptr;
    if (m_nTmpReason == TmpProfileReason::StoreLostLocal && m_nStoreState == STORE_HIVE_MISSING)
        pRow = &kStoreWithoutHive;
    if (m_bProfileNotMade) pRow = &kProfileNotMade;
    for (const TmpReasonRow& row : kTmpReasons)
        if (!pRow && row.reason == m_nTmpReason) pRow = &row;
    if (pRow) ReportTmpEvent(*pRow);
    Failed(m_nTmpCause != ERROR_SUCCESS ? m_nTmpCause : DWORD{ERROR_INVALID_FUNCTION});
    RemoveFromProfileDeferredDeleteList(m_pTls->m_sProfilePath, m_pTls->m_sSID);
    if (!SwitchToTmpProfile(m_config, &m_impersonator, m_pTls, m_bLocalManaged))
        LogError(TEXT("ProcessLogon: Failed to switch to temporary profile."));
    WriteUserAlert();
    m_times->m_oLogonProfileReady = Now();
    m_times->m_oLogonFilesRestored = Now();
    return Go::End2;
}

void CLogonSequence::WriteUserAlert() {
    std::unique_ptr<CRegistryHive> mounted;
    HKEY hUser = nullptr;
    DWORD rc = RegOpenKeyExW(HKEY_USERS, m_pTls->m_sSID, 0, KEY_ALL_ACCESS, &hUser);
    if (rc == ERROR_FILE_NOT_FOUND) {
        mounted.reset(new (std::nothrow)
                          CRegistryHive(HKEY_USERS, m_pTls->m_sSID, m_pTls->m_sProfilePath + TEXT("\\NTUSER.DAT")));
        rc = mounted ? mounted->Load(kKeepFilesOnUnload, kCheckExistence, kNoRetryWhenAccessDenied,
                                     kUnloadOnDestroy, kLogFailure, kQuietProgress)
                     : DWORD{ERROR_OUTOFMEMORY};
        if (rc == ERROR_SUCCESS) rc = RegOpenKeyExW(HKEY_USERS, m_pTls->m_sSID, 0, KEY_ALL_ACCESS, &hUser);
    }
    if (rc != ERROR_SUCCESS) {
        LogError(Formatted(TEXT("%S: Failed to open registry to set Run-Once. Error: 0x%x. %s"), "ProcessLogon", rc,
                           (LPCWSTR)Text(rc)));
        return;
    }
    // Quoted: the installation folder has spaces, and an unquoted path lets the shell run a
    // program placed at a shorter prefix of it.
    const CString sCommand =
        Formatted(TEXT("\"%s\\KavUserMsg.exe\" %s"), (LPCWSTR)CommonSettings().GetInstallationDirectory(),
                  m_config.GetLogoffRatherThanTempProfile() ? TEXT("LOGOFF") : TEXT("MESSAGE"));
    HKEY hRunOnce = nullptr;
    rc = RegCreateKeyExW(hUser, kRunOnceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hRunOnce, nullptr);
    if (rc == ERROR_SUCCESS) {
        rc = RegSetValueExW(hRunOnce, TEXT("KavUserMessage"), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(static_cast<LPCWSTR>(sCommand)),
                            static_cast<DWORD>((sCommand.GetLength() + 1) * sizeof(WCHAR)));
        RegCloseKey(hRunOnce);
    }
    RegCloseKey(hUser);
    if (rc != ERROR_SUCCESS)
        LogError(Formatted(TEXT("%S: Failed to write the Run-Once logoff entry. Error: 0x%x. %s"), "ProcessLogon", rc,
                           (LPCWSTR)Text(rc)));
    if (mounted) mounted->Unload(kLogFailure, kQuietSuccess, kFlushHive);
}

// ---- the end -----------------------------------------------------------------------------------

// Only the first numbers count: a store last written by a later major version may hold data
// this one does not understand.
void CLogonSequence::CheckStoreVersion() {
    if (m_bOffline || m_pTls->m_sUserStoreDir.IsEmpty()) return;
    const CString sIni = m_pTls->m_sUserStoreDir + TEXT("\\KAVSettings.ini");
    if (!IsFileExistent(sIni, nullptr)) return;
    WCHAR szStored[64] = {};
    GetPrivateProfileStringW(TEXT("KAV information"), TEXT("KAVVersion"), TEXT(""), szStored, 64, sIni);
    const CString sStored = szStored;
    if (sStored.IsEmpty()) return;
    const CString sMine = GetMyVersionInfo(nullptr, TEXT("FileVersion"));
    auto major = [](const CString& s) { return _wtoi(s.SpanExcluding(TEXT("."))); };
    if (sMine.IsEmpty() || major(sStored) <= major(sMine)) return;
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
               Formatted(TEXT("ProcessLogon: A KAV version higher than the current one has most recently written to "
                              "the user store! KAV version that most recently wrote to user store: <%s>. Current KAV "
                              "version: <%s>."),
                         (LPCWSTR)sStored, (LPCWSTR)sMine));
}

DWORD CLogonSequence::Finish(Go go) {
    if (go == Go::End0) {
        m_impersonator.ImpersonateClientStop();
        return m_rc;
    }
    if (go == Go::End1 || go == Go::Next) {
        if (m_impersonator.ImpersonateClientStart() == ERROR_SUCCESS) CheckStoreVersion();
    }
    m_impersonator.ImpersonateClientStop();
    m_userKey.Close();
    m_pHive.reset();
    // The logon's own writes to the hive (the folder-redirection record, the cross-platform
    // import) are done: what is written after this is the session's.
    if (m_nSessionKey) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        GetUserDataList().SetLogonProcessedTime(m_nSessionKey, now);
    }
    // The set-up completes a reset whose kept folders it brought back; one still running failed.
    if (m_pReset) m_pReset->EndLogon();
    m_times->m_oLogonEnd = Now();
    AddLogonLogoffTimes(m_times);
    return m_rc;
}

}  // namespace

DWORD ProcessLogon(CTlsUserData* pTls, PerfmonInstanceRecord* pPerf, ILogonProfileReset* pReset) {
    if (!pTls) return ERROR_INVALID_PARAMETER;
    CLogonSequence sequence(pTls, pPerf, pReset);
    return sequence.Run();
}
