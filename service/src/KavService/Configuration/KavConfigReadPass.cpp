// The configuration read pass of KavConfig: every setting in catalogue order under the machine
// group-policy section, the cross-rules between settings, the derived lists, and the
// effective-settings rows. Passes and environment refreshes are serialised by one lock.
#include <mutex>

#include "Common/Log.h"
#include "Common/PathHelpers.h"
#include "Common/RegistryValues.h"
#include "Configuration/KavConfig.h"
#include "Configuration/KavConfigStrings.h"
#include "Configuration/PolicyReaders.h"
#include "Configuration/ProfileVariables.h"
#include "Configuration/StreamingPolicy.h"

namespace {

std::mutex s_calloutsLock;
KavReadPassCallouts s_callouts;

const WCHAR kRunOnceKey[] = TEXT("Software\\Varnel\\KAV_RunOnce");
const WCHAR kGeneral[] = TEXT("General Settings");

// Outermost lock of a pass and of an environment refresh: two passes never interleave, and no
// reader of the defaults sees a refresh half done while a pass reads them.
CCriticalSection& PassLock() {
    static CCriticalSection s_cs;
    return s_cs;
}

void LogPolicy(UINT nSeverity, const CString& sText) {
    LogMessage(LOG_CLASS_POLICY, nSeverity, sText);
}

// Appends the default rows (own lock, then the defaults lock), then sorts descending.
BOOL MergeDefaults(CStringArray& list, CCriticalSection& csList, const CStringArray& defaults,
                   CCriticalSection& csDefaults, CStringArray* pExpanded) {
    CSingleLock lock(&csList);
    if (!lock.Lock()) return FALSE;
    {
        CSingleLock lockDefaults(&csDefaults);
        if (!lockDefaults.Lock()) return FALSE;
        list.Append(defaults);
    }
    if (pExpanded) {
        KavConfig::CopyListReplacingProfileVariables(list, *pExpanded);
        SortPathList(*pExpanded, TRUE);
    } else {
        SortPathList(list, TRUE);
    }
    return TRUE;
}

BOOL RebuildExpanded(const CStringArray& list, CCriticalSection& csList, CStringArray& expanded,
                     BOOL bDescending) {
    CSingleLock lock(&csList);
    if (!lock.Lock()) return FALSE;
    KavConfig::CopyListReplacingProfileVariables(list, expanded);
    SortPathList(expanded, bDescending);
    return TRUE;
}

}  // namespace

void SetReadPassCallouts(const KavReadPassCallouts& callouts) {
    std::lock_guard<std::mutex> guard(s_calloutsLock);
    s_callouts = callouts;
}

KavReadPassCallouts GetReadPassCallouts() {
    std::lock_guard<std::mutex> guard(s_calloutsLock);
    return s_callouts;
}

DWORD ReadStreamingPolicyRows(StreamingPolicyValues* pValues, CStringArray* pUserGroups,
                              CCriticalSection* pUserGroupsLock) {
    if (!pValues) return ERROR_INVALID_PARAMETER;
    KavConfig& config = KavConfig::GetInstance();
    if (config.GetRecordFileAndRegistryChanges()) {
        pValues->PSEnabled = pValues->PSAlwaysCache = pValues->PSAlwaysCacheSize = 0;
        pValues->PSMidSessionWriteBack = pValues->PSMidSessionWriteBackReg = 0;
        DWORD rc = ReadPolicy(&pValues->PSPendingLockTimeout, TEXT("PSPendingLockTimeout"), 1);
        LogPolicy(LOG_SEVERITY_INFORMATION,
                  TEXT("ReadPolicy: Disabling JIT & Mid-session write back settings as "
                       "'RecordFileAndRegistryChanges' is enabled"));
        return rc;
    }
    const KavEnvironmentDefaults::Values env = config.GetEnvironmentDefaults().Get();
    ReadPolicy(&pValues->PSEnabled, TEXT("PSEnabled"), env.Streaming);
    ReadPolicy(&pValues->PSAlwaysCache, TEXT("PSAlwaysCache"), env.AlwaysCache);
    ReadPolicy(&pValues->PSAlwaysCacheSize, TEXT("PSAlwaysCacheSize"), 0);
    ReadPolicy(&pValues->PSMidSessionWriteBack, TEXT("PSMidSessionWriteBack"), env.ActiveWriteback);
    ReadPolicy(&pValues->PSMidSessionWriteBackReg, TEXT("PSMidSessionWriteBackReg"), env.ActiveWritebackReg);
    if (pUserGroups && pUserGroupsLock)
        ReadPolicySetting_List(pUserGroups, TEXT("PSUserGroupsList"), pUserGroupsLock, FALSE, FALSE,
                               LIST_ORDINARY);
    ReadPolicy(&pValues->PSPendingLockTimeout, TEXT("PSPendingLockTimeout"), 1);
    if (pValues->PSEnabled == 0 && pValues->PSAlwaysCache != 0) {
        pValues->PSAlwaysCache = 0;
        LogMessage(
            LOG_CLASS_WARNING, LOG_SEVERITY_INFORMATION,
            TEXT("The AlwaysCache option is configured, but Profile Streaming support has not been enabled. "
                 "No files will be cached."));
    }
    return ERROR_SUCCESS;
}

void KavConfig::RefreshEnvironmentDefaults() {
    CSingleLock lock(&PassLock(), TRUE);
    GetInstance().m_environmentDefaults.Refresh();
}

void KavConfig::CopyListReplacingProfileVariables(const CStringArray& source, CStringArray& destination) {
    destination.RemoveAll();
    for (INT_PTR i = 0; i < source.GetSize(); ++i) {
        CString sEntry;
        ReplaceProfileVariables(source.GetAt(i), &sEntry, TRUE);
        destination.Add(sEntry);
    }
}

void KavConfig::ExportList(CList<CKavConfigStrings>& rows, LPCWSTR pszName, const CStringArray& list) {
    for (INT_PTR i = 0; i < list.GetSize(); ++i) {
        CString sKey;
        sKey.Format(TEXT("%s%d"), pszName, static_cast<int>(i));
        rows.AddTail(CKavConfigStrings(pszName, sKey, list.GetAt(i)));
    }
}

DWORD KavConfig::_ReadPolicy() {
    CSingleLock passLock(&PassLock(), TRUE);
    const KavReadPassCallouts callouts = GetReadPassCallouts();
    const int bFlushBefore = GetLogFlushImmediately();
    SetLogFlushImmediately(FALSE);
    const int bReadingBefore = g_bReadingConfiguration;
    g_bReadingConfiguration = 1;
    MarkConfigLogStart();
    auto restoreLog = [&] {
        SetLogFlushImmediately(bFlushBefore);
        FlushLogQueue();
        g_bReadingConfiguration = bReadingBefore;
    };

    // Row 1, read only while the log directory is empty: the pass empties it first.
    {
        CSingleLock lock(&m_csState, TRUE);
        m_sLogDirectory.Empty();
    }
    CString sLogDirectory;
    ReadPolicy(&sLogDirectory, TEXT("PathToLogFile"), CString(), TRUE);
    if (sLogDirectory.IsEmpty()) {
        WCHAR szSystem[MAX_PATH] = {0};
        if (GetSystemDirectoryW(szSystem, MAX_PATH) != 0)
            sLogDirectory = CString(szSystem) + TEXT("\\Logfiles\\") + TEXT("KavService");
    }
    {
        CSingleLock lock(&m_csState, TRUE);
        m_sLogDirectory = sLogDirectory;
    }
    GetPathToLogFile();
    if (callouts.pfnLogVersionBanner) callouts.pfnLogVersionBanner(TEXT("reading policy..."));

    if (m_nRunOnceState == 0) {
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_READ, &hKey) == ERROR_SUCCESS) {
            RegCloseKey(hKey);
            DeleteRegKey(HKEY_LOCAL_MACHINE, kRunOnceKey, TRUE, FALSE, FALSE);
            m_nRunOnceState = 2;
        } else {
            m_nRunOnceState = 1;
        }
    }
    HANDLE hPolicySection = nullptr;
    if (m_nRunOnceState == 1) {
        const BOOL bStartPending = callouts.pfnIsServiceStartPending && callouts.pfnIsServiceStartPending();
        if (!bStartPending) hPolicySection = EnterCriticalPolicySection(TRUE);
    } else {
        m_nRunOnceState = 1;
    }

    ReadSettings(callouts);

    if (hPolicySection) LeaveCriticalPolicySection(hPolicySection);

    const bool bListsDone =
        MergeDefaults(m_aExclusionListRegistry, m_csExclusionListRegistry, m_aDefaultExclusionListRegistry,
                      m_csDefaultExclusionListRegistry, nullptr) &&
        [&] {
            CSingleLock lock(&m_csInclusionListRegistry);
            if (!lock.Lock()) return FALSE;
            SortPathList(m_aInclusionListRegistry, TRUE);
            return TRUE;
        }() &&
        RebuildExpanded(m_aSyncDirList, m_csSyncDirList, m_aSyncDirListExpanded, TRUE) &&
        RebuildExpanded(m_aSyncFileList, m_csSyncFileList, m_aSyncFileListExpanded, TRUE) &&
        MergeDefaults(m_aSyncExclusionListDir, m_csSyncExclusionListDir, m_aDefaultSyncExclusionListDir,
                      m_csDefaultSyncExclusionListDir, &m_aSyncExclusionListDirExpanded) &&
        RebuildExpanded(m_aSyncExclusionListFiles, m_csSyncExclusionListFiles,
                        m_aSyncExclusionListFilesExpanded, TRUE) &&
        RebuildExpanded(m_aStreamingExclusionList, m_csStreamingExclusionList,
                        m_aStreamingExclusionListExpanded, TRUE) &&
        RebuildExpanded(m_aLargeFileHandlingList, m_csLargeFileHandlingList, m_aLargeFileHandlingListExpanded,
                        TRUE) &&
        RebuildExpanded(m_aMirrorFoldersList, m_csMirrorFoldersList, m_aMirrorFoldersListExpanded, FALSE);
    if (!bListsDone) {
        restoreLog();
        return ERROR_LOCK_FAILED;
    }
    if (callouts.pfnCheckForUpdatedSchemas) callouts.pfnCheckForUpdatedSchemas();
    restoreLog();
    return ERROR_SUCCESS;
}

void KavConfig::ReadSettings(const KavReadPassCallouts& callouts) {
    LONG n = 0;
    auto number = [&](LPCWSTR pszName, LONG nDefault) {
        ReadPolicy(&n, pszName, nDefault);
        return n;
    };
    const LONG nDynamicBefore = GetDisableDynamicConfig();
    SetDisableDynamicConfig(number(TEXT("DisableDynamicConfig"), 0));
    if (GetDisableDynamicConfig() != nDynamicBefore) m_environmentDefaults.Refresh();
    SetLoggingEnabled(number(TEXT("LoggingEnabled"), 0));
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION | LOG_SEVERITY_BANNER,
               GetLoggingEnabled() ? TEXT("Verbose log mode: on") : TEXT("Verbose log mode: off"));
    SetLogLevelPolicyUserLogon(number(TEXT("LogLevelPolicyUserLogon"), 0));
    SetLogLevelUserName(number(TEXT("LogLevelUserName"), 1));
    SetLogLevelWarnings(number(TEXT("LogLevelWarnings"), 1));
    SetLogLevelInformation(number(TEXT("LogLevelInformation"), 1));
    SetLogLevelFileSystemNotification(number(TEXT("LogLevelFileSystemNotification"), 0));
    SetLogLevelFileSystemActions(number(TEXT("LogLevelFileSystemActions"), 0));
    SetLogLevelRegistryActions(number(TEXT("LogLevelRegistryActions"), 0));
    SetLogLevelRegistryDifference(number(TEXT("LogLevelRegistryDifference"), 0));
    SetLogLevelActiveDirectoryActions(number(TEXT("LogLevelActiveDirectoryActions"), 0));
    SetLogLevelLogon(number(TEXT("LogLevelLogon"), 1));
    SetLogLevelLogoff(number(TEXT("LogLevelLogoff"), 1));
    SetMaxLogSize(number(TEXT("MaxLogSize"), 10485760));
    SetProcessAdmins(
        number(TEXT("ProcessAdmins"), GetOSVersionInfo().wProductType == VER_NT_WORKSTATION ? 1 : 0));
    KavEnvironmentDefaults::Values env = m_environmentDefaults.Get();
    SetDeleteCachedProfilesOnLogoff(number(TEXT("DeleteCachedProfilesOnLogoff"), env.DeleteProfiles));
    SetProfileDeleteDelay(number(TEXT("ProfileDeleteDelay"), env.ProfileDeleteDelay));
    SetMigrateWindowsProfilesToUserStore(number(TEXT("MigrateWindowsProfilesToUserStore"), 4));
    SetLocalProfileConflictHandling(number(TEXT("LocalProfileConflictHandling"), 1));
    SetLogoffRatherThanTempProfile(number(TEXT("LogoffRatherThanTempProfile"), 0));
    SetServiceActive(number(TEXT("ServiceActive"), 0));
    SetLastKnownGoodRegistry(number(TEXT("LastKnownGoodRegistry"), 0));
    SetLoadRetries(number(TEXT("LoadRetries"), 5));
    SetRecordFileAndRegistryChanges(number(TEXT("RecordFileAndRegistryChanges"), 0));
    SetProcessCookieFiles(number(TEXT("ProcessCookieFiles"), 0));
    CString s;
    ReadPolicy(&s, TEXT("PathToUserStore"), TEXT("Windows"), TRUE);
    NormalizePath(s, TRUE);
    SetPathToUserStore(s);
    ReadPolicy(&s, TEXT("TemplateProfilePath"), CString(), TRUE);
    NormalizePath(s, TRUE);
    SetTemplateProfilePath(s);
    SetTemplateProfileOverridesLocalProfile(number(TEXT("TemplateProfileOverridesLocalProfile"), 0));
    SetTemplateProfileOverridesRoamingProfile(number(TEXT("TemplateProfileOverridesRoamingProfile"), 0));
    SetTemplateProfileIsMandatory(number(TEXT("TemplateProfileIsMandatory"), 0));
    if (GetTemplateProfileIsMandatory() && GetTemplateProfilePath().IsEmpty()) {
        SetTemplateProfileIsMandatory(0);
        LogPolicy(
            LOG_SEVERITY_WARNING,
            TEXT("NOTE: Use of a Mandatory profile has been specified, but no template profile has been "
                 "provided. Ignoring mandatory setting."));
    }
    const LONG nOfflineBefore = GetOfflineSupport();
    SetOfflineSupport(number(TEXT("OfflineSupport"), 0));
    if (nOfflineBefore == 0 && GetOfflineSupport() != 0 && callouts.pfnChangeNotifyJitThreads)
        callouts.pfnChangeNotifyJitThreads(2);

    ReadPolicySetting_List(&m_aExclusionListRegistry, TEXT("ExclusionListRegistry"),
                           &m_csExclusionListRegistry, FALSE, FALSE, LIST_ORDINARY);
    ReadPolicySetting_List(&m_aDefaultExclusionListRegistry, TEXT("DefaultExclusionListRegistry"),
                           &m_csDefaultExclusionListRegistry, FALSE, FALSE, LIST_DEFAULT_REGISTRY_ROWS);
    ReadPolicySetting_List(&m_aInclusionListRegistry, TEXT("InclusionListRegistry"),
                           &m_csInclusionListRegistry, FALSE, FALSE, LIST_ORDINARY);
    ReadPolicySetting_List(&m_aSyncDirList, TEXT("SyncDirList"), &m_csSyncDirList, TRUE, TRUE, LIST_ORDINARY);
    ReadPolicySetting_List(&m_aSyncFileList, TEXT("SyncFileList"), &m_csSyncFileList, FALSE, TRUE,
                           LIST_ORDINARY);
    ReadPolicySetting_List(&m_aSyncExclusionListDir, TEXT("SyncExclusionListDir"), &m_csSyncExclusionListDir,
                           TRUE, TRUE, LIST_ORDINARY);
    ReadPolicySetting_List(&m_aDefaultSyncExclusionListDir, TEXT("DefaultSyncExclusionListDir"),
                           &m_csDefaultSyncExclusionListDir, TRUE, TRUE, LIST_DEFAULT_FOLDER_ROWS);
    ReadPolicySetting_List(&m_aSyncExclusionListFiles, TEXT("SyncExclusionListFiles"),
                           &m_csSyncExclusionListFiles, FALSE, TRUE, LIST_ORDINARY);
    ReadPolicySetting_List(&m_aProcessedGroups, TEXT("ProcessedGroups"), &m_csProcessedGroups, FALSE, FALSE,
                           LIST_ORDINARY);
    ReadPolicySetting_List(&m_aMirrorFoldersList, TEXT("MirrorFoldersList"), &m_csMirrorFoldersList, TRUE,
                           TRUE, LIST_ORDINARY);
    ReadPolicySetting_List(&m_aExcludedGroups, TEXT("ExcludedGroups"), &m_csExcludedGroups, FALSE, FALSE,
                           LIST_ORDINARY);
    if (callouts.pfnReadStreamingPolicy) callouts.pfnReadStreamingPolicy();

    SetCPEnabled(number(TEXT("CPEnabled"), 0));
    ReadPolicySetting_List(&m_aCPUserGroupList, TEXT("CPUserGroupList"), &m_csCPUserGroupList, FALSE, FALSE,
                           LIST_ORDINARY);
    ReadPolicy(&s, TEXT("CPSchemaPath"), CString(), TRUE);
    SetCPSchemaPath(s);
    ReadPolicy(&s, TEXT("CPPath"), TEXT("Windows\\KV_CP"), TRUE);
    SetCPPath(s);
    SetCPMigrationFromBaseProfileToCPStore(number(TEXT("CPMigrationFromBaseProfileToCPStore"), 0));
    if (GetCPEnabled() && GetCPSchemaPath().IsEmpty()) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   TEXT("NOTE: Cross-platform is enabled, but the path to the cross-platform definitions, "
                        "'CPSchemaPath',  has not been configured. Disabling Cross-platform support."));
        SetCPEnabled(0);
    }
    ReadPolicySetting_List(&m_aStreamingExclusionList, TEXT("StreamingExclusionList"),
                           &m_csStreamingExclusionList, TRUE, TRUE, LIST_ORDINARY);
    ReadPolicySetting_List(&m_aLargeFileHandlingList, TEXT("LargeFileHandlingList"),
                           &m_csLargeFileHandlingList, TRUE, TRUE, LIST_ORDINARY);
    SetPellamOptimizationEnabled(number(TEXT("PellamOptimizationEnabled"), 0));
    ReadPolicy(&s, TEXT("PellamOptimizationDefinitionPath"), CString(), TRUE);
    SetPellamOptimizationDefinitionPath(s);
    SetSecurityPreserveEnabled(number(TEXT("SecurityPreserveEnabled"), 1));
    SetCEIPEnabled(number(TEXT("CEIPEnabled"), 1));
    SetLogonExclusionCheck(number(TEXT("LogonExclusionCheck"), 0));
}

void KavConfig::GetEffectiveSettingsWrapper(CList<CKavConfigStrings>& rows) {
    GetInstance().GetEffectiveSettings(rows);
}

void KavConfig::GetEffectiveSettings(CList<CKavConfigStrings>& rows) {
    rows.RemoveAll();
    const KavReadPassCallouts callouts = GetReadPassCallouts();
    StreamingPolicyValues ps;
    CStringArray psGroups;
    if (callouts.pfnGetStreamingPolicy) callouts.pfnGetStreamingPolicy(&ps, &psGroups);
    const BOOL bJit = callouts.pfnJitAvailable && callouts.pfnJitAvailable();
    auto add = [&](LPCWSTR pszKey, LONG n) { rows.AddTail(CKavConfigStrings(kGeneral, pszKey, n)); };
    auto addText = [&](LPCWSTR pszKey, const CString& s) {
        rows.AddTail(CKavConfigStrings(kGeneral, pszKey, s));
    };
    add(TEXT("ServiceActive"), GetServiceActive());
    add(TEXT("ProcessAdmins"), GetProcessAdmins());
    addText(TEXT("PathToUserStore"), GetPathToUserStore());
    add(TEXT("DeleteCachedProfilesOnLogoff"), GetDeleteCachedProfilesOnLogoff());
    add(TEXT("LoadRetries"), GetLoadRetries());
    add(TEXT("ProcessCookieFiles"), GetProcessCookieFiles());
    add(TEXT("OfflineSupport"), GetOfflineSupport());
    add(TEXT("DisableDynamicConfig"), GetDisableDynamicConfig());
    add(TEXT("MigrateWindowsProfilesToUserStore"), GetMigrateWindowsProfilesToUserStore());
    add(TEXT("LocalProfileConflictHandling"), GetLocalProfileConflictHandling());
    addText(TEXT("TemplateProfilePath"), GetTemplateProfilePath());
    add(TEXT("TemplateProfileOverridesLocalProfile"), GetTemplateProfileOverridesLocalProfile());
    add(TEXT("TemplateProfileOverridesRoamingProfile"), GetTemplateProfileOverridesRoamingProfile());
    add(TEXT("TemplateProfileIsMandatory"), GetTemplateProfileIsMandatory());
    add(TEXT("LogoffRatherThanTempProfile"), GetLogoffRatherThanTempProfile());
    add(TEXT("ProfileDeleteDelay"), GetProfileDeleteDelay());
    add(TEXT("LoggingEnabled"), GetLoggingEnabled());
    add(TEXT("LogLevelWarnings"), GetLogLevelWarnings());
    add(TEXT("LogLevelInformation"), GetLogLevelInformation());
    add(TEXT("LogLevelFileSystemNotification"), GetLogLevelFileSystemNotification());
    add(TEXT("LogLevelFileSystemActions"), GetLogLevelFileSystemActions());
    add(TEXT("LogLevelRegistryActions"), GetLogLevelRegistryActions());
    add(TEXT("LogLevelRegistryDifference"), GetLogLevelRegistryDifference());
    add(TEXT("LogLevelActiveDirectoryActions"), GetLogLevelActiveDirectoryActions());
    add(TEXT("LogLevelPolicyUserLogon"), GetLogLevelPolicyUserLogon());
    add(TEXT("LogLevelLogon"), GetLogLevelLogon());
    add(TEXT("LogLevelLogoff"), GetLogLevelLogoff());
    add(TEXT("LogLevelUserName"), GetLogLevelUserName());
    add(TEXT("MaxLogSize"), GetMaxLogSize());
    addText(TEXT("PathToLogFile"), GetLogDirectory());
    add(TEXT("PSEnabled"), bJit && ps.PSEnabled ? 1 : 0);
    add(TEXT("PSAlwaysCache"), ps.PSAlwaysCache ? 1 : 0);
    add(TEXT("PSAlwaysCacheSize"), ps.PSAlwaysCacheSize);
    add(TEXT("PSMidSessionWriteBack"), ps.PSMidSessionWriteBack ? 1 : 0);
    add(TEXT("PSPendingLockTimeout"), ps.PSPendingLockTimeout);
    add(TEXT("CPEnabled"), GetCPEnabled());
    addText(TEXT("CPSchemaPath"), GetCPSchemaPath());
    addText(TEXT("CPPath"), GetCPPath());
    add(TEXT("CPMigrationFromBaseProfileToCPStore"), GetCPMigrationFromBaseProfileToCPStore());

    struct ListExport {
        LPCWSTR name;
        CStringArray* list;
        CCriticalSection* lock;
    };
    const ListExport lists[] = {
        {TEXT("ExclusionListRegistry"), &m_aExclusionListRegistry, &m_csExclusionListRegistry},
        {TEXT("InclusionListRegistry"), &m_aInclusionListRegistry, &m_csInclusionListRegistry},
        {TEXT("SyncDirList"), &m_aSyncDirListExpanded, &m_csSyncDirList},
        {TEXT("SyncFileList"), &m_aSyncFileListExpanded, &m_csSyncFileList},
        {TEXT("SyncExclusionListDir"), &m_aSyncExclusionListDirExpanded, &m_csSyncExclusionListDir},
        {TEXT("SyncExclusionListFiles"), &m_aSyncExclusionListFilesExpanded, &m_csSyncExclusionListFiles},
        {TEXT("MirrorFoldersList"), &m_aMirrorFoldersListExpanded, &m_csMirrorFoldersList},
        {TEXT("ProcessedGroups"), &m_aProcessedGroups, &m_csProcessedGroups},
        {TEXT("ExcludedGroups"), &m_aExcludedGroups, &m_csExcludedGroups},
        {TEXT("LargeFileHandlingList"), &m_aLargeFileHandlingListExpanded, &m_csLargeFileHandlingList},
        {TEXT("StreamingExclusionList"), &m_aStreamingExclusionListExpanded, &m_csStreamingExclusionList},
        {TEXT("PSUserGroupsList"), &psGroups, nullptr},
        {TEXT("CPUserGroupList"), &m_aCPUserGroupList, &m_csCPUserGroupList},
    };
    for (const ListExport& e : lists) {
        CSingleLock lock(e.lock);
        if (e.lock && !lock.Lock()) return;
        ExportList(rows, e.name, *e.list);
    }
}
