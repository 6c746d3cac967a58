// The configuration read pass of KavConfig: every setting in catalogue order under the machine
// group-policy section, the cross-rules between settings, the derived lists, and the
// effective-settings rows. A pass fills a new set of settings and publishes it whole at its end,
// so a reader never sees one half read. Passes and environment refreshes are serialised by one lock.
#include <mutex>

#include "Common/Log.h"
#include "Common/PathHelpers.h"
#include "Common/RegistryValues.h"
#include "Configuration/KavConfig.h"
#include "Configuration/KavConfigStrings.h"
#include "Configuration/KavReadPass.h"
#include "Configuration/PolicyReaders.h"
#include "Configuration/ProfileVariables.h"
#include "Configuration/StreamingPolicy.h"

namespace {

// Guards only s_callouts and is separate from PassLock, so callouts can be registered while a pass
// is running. That pass goes on with the copy it took at its start.
std::mutex s_calloutsLock;
KavReadPassCallouts s_callouts;

const WCHAR kRunOnceKey[] = TEXT("Software\\Varnel\\KAV_RunOnce");
const WCHAR kGeneral[] = TEXT("General Settings");

// Outermost lock of a pass and of an environment refresh: two passes never interleave, and no
// reader of the defaults sees a refresh half done while a pass reads them.
CCriticalSection& PassLock() {
    // Must stay a recursive lock. CheckEnvironmentAndReload holds it while calling _ReadPolicy,
    // which takes it again on the same thread; a std::mutex here would deadlock.
    static CCriticalSection s_cs;
    return s_cs;
}

// Innermost pass running on this thread, linked to the outer ones through m_pOuter. Being
// thread-local, it keeps a half-filled set out of reach of other threads, whose Current() finds
// nothing.
thread_local KavReadPass* t_pPass = nullptr;

// Appends the default rows, then sorts descending (the expanded copy instead, when there is one).
void MergeDefaults(CStringArray& list, const CStringArray& defaults, CStringArray* pExpanded) {
    // The raw list gains the default rows even when an expanded copy is asked for, but then stays
    // in read order, as only the copy is sorted. Appending is not repeatable: a second call on the
    // same set would add the defaults twice, so run it once per pass, after ReadSettings.
    list.Append(defaults);
    if (pExpanded) {
        KavConfig::CopyListReplacingProfileVariables(list, *pExpanded);
        SortPathList(*pExpanded, TRUE);
    } else {
        SortPathList(list, TRUE);
    }
}

void RebuildExpanded(const CStringArray& list, CStringArray& expanded, BOOL bDescending) {
    KavConfig::CopyListReplacingProfileVariables(list, expanded);
    SortPathList(expanded, bDescending);
}

// The lists derived from what the pass read: default rows, sort orders, expanded copies.
void DeriveLists(KavSettings& s) {
    // Registry lists have no expanded copy, so they are sorted in place.
    MergeDefaults(s.m_aExclusionListRegistry, s.m_aDefaultExclusionListRegistry, nullptr);
    SortPathList(s.m_aInclusionListRegistry, TRUE);
    RebuildExpanded(s.m_aSyncDirList, s.m_aSyncDirListExpanded, TRUE);
    RebuildExpanded(s.m_aSyncFileList, s.m_aSyncFileListExpanded, TRUE);
    // The defaults have to be in the raw list before it is expanded, or readers of the expanded
    // copy would miss them. MergeDefaults keeps that order.
    MergeDefaults(s.m_aSyncExclusionListDir, s.m_aDefaultSyncExclusionListDir, &s.m_aSyncExclusionListDirExpanded);
    RebuildExpanded(s.m_aSyncExclusionListFiles, s.m_aSyncExclusionListFilesExpanded, TRUE);
    RebuildExpanded(s.m_aStreamingExclusionList, s.m_aStreamingExclusionListExpanded, TRUE);
    RebuildExpanded(s.m_aLargeFileHandlingList, s.m_aLargeFileHandlingListExpanded, TRUE);
    // The one list here sorted with bDescending FALSE; keep the difference when touching these
    // calls together.
    RebuildExpanded(s.m_aMirrorFoldersList, s.m_aMirrorFoldersListExpanded, FALSE);
}

}  // namespace

// Starts from a copy of the published settings, so a field the pass does not write keeps its
// present value, and ReadSettings can compare old with new. The initialiser saves t_pPass in
// m_pOuter before the body replaces it.
KavReadPass::KavReadPass(const KavConfig* pConfig, const KavSettings& current)
    : m_pConfig(pConfig), m_pSettings(std::make_shared<KavSettings>(current)), m_pOuter(t_pPass) {
    t_pPass = this;
}

// Unlinks by restoring the outer pass, so passes must be destroyed on the thread that made them
// and in reverse order. Keeping them as scoped locals ensures both.
KavReadPass::~KavReadPass() {
    t_pPass = m_pOuter;
}

// Walks from the innermost pass outwards and matches on the config object, so a nested pass over
// one KavConfig does not hide an outer pass over another. Null means that this thread is not
// reading that config.
KavReadPass* KavReadPass::Current(const KavConfig* pConfig) {
    for (KavReadPass* p = t_pPass; p; p = p->m_pOuter)
        if (p->m_pConfig == pConfig) return p;
    return nullptr;
}

void SetReadPassCallouts(const KavReadPassCallouts& callouts) {
    std::lock_guard<std::mutex> guard(s_calloutsLock);
    s_callouts = callouts;
}

// Returns a copy so that callers invoke the callouts after the lock is released; a callout may
// then itself call SetReadPassCallouts without deadlocking.
KavReadPassCallouts GetReadPassCallouts() {
    std::lock_guard<std::mutex> guard(s_calloutsLock);
    return s_callouts;
}

// Reads the streaming rows into the caller's structure, with defaults taken from the detected
// environment. RecordFileAndRegistryChanges overrides the policy: the caching and write-back
// values are then zeroed unread, and pUserGroups is left as the caller passed it.
DWORD ReadStreamingPolicyRows(StreamingPolicyValues* pValues, CStringArray* pUserGroups,
                              CCriticalSection* pUserGroupsLock) {
    if (!pValues) return ERROR_INVALID_PARAMETER;
    KavConfig& config = KavConfig::GetInstance();
    if (config.GetRecordFileAndRegistryChanges()) {
        pValues->PSEnabled = pValues->PSAlwaysCache = pValues->PSAlwaysCacheSize = 0;
        pValues->PSMidSessionWriteBack = pValues->PSMidSessionWriteBackReg = 0;
        // The lock timeout is still read in this mode, and this branch returns the result of that
        // read. The ordinary path below returns ERROR_SUCCESS whatever the single reads report.
        DWORD rc = ReadPolicy(&pValues->PSPendingLockTimeout, TEXT("PSPendingLockTimeout"), 1);
        LogMessage(LOG_CLASS_POLICY, LOG_SEVERITY_INFORMATION,
                   TEXT("ReadPolicy: Disabling JIT & Mid-session write back settings as "
                        "'RecordFileAndRegistryChanges' is enabled"));
        return rc;
    }
    // One copy taken under the defaults' own lock, so the defaults used below all belong to the
    // same derivation.
    const KavEnvironmentDefaults::Values env = config.GetEnvironmentDefaults().Get();
    ReadPolicy(&pValues->PSEnabled, TEXT("PSEnabled"), env.Streaming);
    ReadPolicy(&pValues->PSAlwaysCache, TEXT("PSAlwaysCache"), env.AlwaysCache);
    ReadPolicy(&pValues->PSAlwaysCacheSize, TEXT("PSAlwaysCacheSize"), 0);
    ReadPolicy(&pValues->PSMidSessionWriteBack, TEXT("PSMidSessionWriteBack"), env.ActiveWriteback);
    ReadPolicy(&pValues->PSMidSessionWriteBackReg, TEXT("PSMidSessionWriteBackReg"), env.ActiveWritebackReg);
    // The group list is read only when both the array and its lock are given; with either one null
    // it is skipped and the other values are still read.
    if (pUserGroups && pUserGroupsLock)
        ReadPolicySetting_List(pUserGroups, TEXT("PSUserGroupsList"), pUserGroupsLock, FALSE, FALSE,
                               LIST_ORDINARY);
    ReadPolicy(&pValues->PSPendingLockTimeout, TEXT("PSPendingLockTimeout"), 1);
    // Needs both values, so it follows both reads. Example: a workstation with neither Keeplet nor
    // Orvista derives Streaming 1 and AlwaysCache 1; a policy that sets only PSEnabled to 0 leaves
    // PSAlwaysCache at its default 1, and it is cleared here. PSAlwaysCacheSize keeps its value.
    if (pValues->PSEnabled == 0 && pValues->PSAlwaysCache != 0) {
        pValues->PSAlwaysCache = 0;
        LogMessage(
            LOG_CLASS_WARNING, LOG_SEVERITY_INFORMATION,
            TEXT("The AlwaysCache option is configured, but Profile Streaming support has not been enabled. "
                 "No files will be cached."));
    }
    return ERROR_SUCCESS;
}

// Renews only the stored defaults. The published settings hold their own copy of the environment,
// which changes with the next pass.
void KavConfig::RefreshEnvironmentDefaults() {
    CSingleLock lock(&PassLock(), TRUE);
    GetInstance().m_environmentDefaults.Refresh();
}

DWORD KavConfig::CheckEnvironmentAndReload() {
    CSingleLock lock(&PassLock(), TRUE);
    KavConfig& config = GetInstance();
    // Tested under the pass lock, so a thread that waited for another's pass judges the state
    // which that pass left, and does not probe again needlessly. Returning early counts as
    // success.
    if (config.GetEnvironmentChecked() || config.GetDisableDynamicConfig()) return ERROR_SUCCESS;
    // Has to come before the read: ReadSettings copies the stored defaults and refreshes them
    // itself only when DisableDynamicConfig changes value, so without this call the reload would
    // reuse the old findings.
    config.m_environmentDefaults.Refresh();
    return config._ReadPolicy();
}

// Clears the destination first, so source and destination must be different arrays; passing the
// same one would empty it. Each source row yields one destination row at the same index, until the
// caller sorts.
void KavConfig::CopyListReplacingProfileVariables(const CStringArray& source, CStringArray& destination) {
    destination.RemoveAll();
    for (INT_PTR i = 0; i < source.GetSize(); ++i) {
        CString sEntry;
        ReplaceProfileVariables(source.GetAt(i), &sEntry, TRUE);
        destination.Add(sEntry);
    }
}

// Uses the list name as the section and the name plus a zero-based index as the key, so two rows
// of SyncDirList become SyncDirList0 and SyncDirList1. An empty list adds no row.
void KavConfig::ExportList(CList<CKavConfigStrings>& rows, LPCWSTR pszName, const CStringArray& list) {
    for (INT_PTR i = 0; i < list.GetSize(); ++i) {
        CString sKey;
        sKey.Format(TEXT("%s%d"), pszName, static_cast<int>(i));
        rows.AddTail(CKavConfigStrings(pszName, sKey, list.GetAt(i)));
    }
}

// Runs a whole pass: log directory, run-once check, policy section, read, derive, publish, then
// notifications. The pass lock is held until return, callouts included, so a callout must not wait
// for another thread that needs a pass or an environment refresh.
DWORD KavConfig::_ReadPolicy() {
    CSingleLock passLock(&PassLock(), TRUE);
    const KavReadPassCallouts callouts = GetReadPassCallouts();
    // The flush mode and the reading flag are saved and put back instead of being reset to fixed
    // values, so a pass started inside another leaves the outer one's state intact.
    const int bFlushBefore = GetLogFlushImmediately();
    SetLogFlushImmediately(FALSE);
    const int bReadingBefore = g_bReadingConfiguration;
    g_bReadingConfiguration = 1;
    MarkConfigLogStart();

    // Row 1, the log directory: read whole, then the directory and its files change in one step.
    CString sLogDirectory;
    // Read ahead of everything else so that the messages of the remaining reads go to the
    // configured directory.
    ReadPolicy(&sLogDirectory, TEXT("PathToLogFile"), CString(), TRUE);
    if (sLogDirectory.IsEmpty()) {
        WCHAR szSystem[MAX_PATH] = {0};
        // With no configured path the log goes below the system directory, for example
        // C:\Windows\System32\Logfiles\KavService. If the call fails, UseLogDirectory is given the
        // empty string.
        if (GetSystemDirectoryW(szSystem, MAX_PATH) != 0)
            sLogDirectory = CString(szSystem) + TEXT("\\Logfiles\\") + TEXT("KavService");
    }
    UseLogDirectory(sLogDirectory);
    if (callouts.pfnLogVersionBanner) callouts.pfnLogVersionBanner(TEXT("reading policy..."));

    // State 0 means the run-once key has not been looked for yet, 2 that it was found and deletion
    // was attempted, 1 that passes run normally. The lookup happens only in state 0, hence once
    // per config object unless the state is set back elsewhere.
    if (m_nRunOnceState == 0) {
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_READ, &hKey) == ERROR_SUCCESS) {
            RegCloseKey(hKey);
            DeleteRegKey(HKEY_LOCAL_MACHINE, kRunOnceKey, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
            m_nRunOnceState = 2;
        } else {
            m_nRunOnceState = 1;
        }
    }
    HANDLE hPolicySection = nullptr;
    // With the key present, the first pass goes 0 to 2, skips the policy section and ends at 1, so
    // the second pass is the first that may take it. Without the key, the state goes 0 to 1 and
    // this same pass may take it.
    if (m_nRunOnceState == 1) {
        const BOOL bStartPending = callouts.pfnIsServiceStartPending && callouts.pfnIsServiceStartPending();
        // Keeps group policy from being applied while the values are read, so they come from one
        // policy state. Entering can wait for a policy refresh in progress, which is why it is
        // skipped while service start is pending. A null handle does not stop the read.
        if (!bStartPending) hPolicySection = EnterCriticalPolicySection(TRUE);
    } else {
        m_nRunOnceState = 1;
    }

    bool bOfflineTurnedOn;
    std::shared_ptr<const KavSettings> pRead;
    {
        // The scope ends before Publish, so by the time the set is published and the callouts run,
        // this pass is off the thread's stack and Current() no longer returns it.
        KavReadPass pass(this, *m_settings.load(std::memory_order_acquire));
        bOfflineTurnedOn = ReadSettings(pass.Filling(), callouts);
        // Released as soon as the registry reads are done, so that policy processing is not held
        // up by the list work, which touches only the pass's own set.
        if (hPolicySection) LeaveCriticalPolicySection(hPolicySection);
        DeriveLists(pass.Filling());
        // Taken inside the scope because the pass object dies at its end; the shared pointer keeps
        // the filled set alive for Publish.
        pRead = pass.Settings();
    }
    Publish(std::move(pRead));
    // Told only now, so what they are told about is what they read.
    if (bOfflineTurnedOn && callouts.pfnChangeNotifyJitThreads) callouts.pfnChangeNotifyJitThreads(2);
    if (callouts.pfnCheckForUpdatedSchemas) callouts.pfnCheckForUpdatedSchemas();

    // The previous flush mode is restored before the queue is flushed, and the reading flag falls
    // back only after that, so the flush still counts as part of the read.
    SetLogFlushImmediately(bFlushBefore);
    FlushLogQueue();
    g_bReadingConfiguration = bReadingBefore;
    return ERROR_SUCCESS;
}

// Fills the set from policy and returns true only when OfflineSupport went from zero to non-zero.
// The caller acts on that after publishing. The order of reads matters wherever a rule or a
// default uses an earlier value.
bool KavConfig::ReadSettings(KavSettings& s, const KavReadPassCallouts& callouts) {
    LONG n = 0;
    auto number = [&](LPCWSTR pszName, LONG nDefault) {
        ReadPolicy(&n, pszName, nDefault);
        return n;
    };
    // The value from the previous set, available because the pass began as a copy of it.
    const LONG nDynamicBefore = s.m_nDisableDynamicConfig;
    s.m_nDisableDynamicConfig = number(TEXT("DisableDynamicConfig"), 0);
    // The field is assigned before this call because Refresh asks the config for
    // DisableDynamicConfig to choose between zeroed and probed defaults. An unchanged value skips
    // the probe, which can be slow since it queries WMI.
    if (s.m_nDisableDynamicConfig != nDynamicBefore) m_environmentDefaults.Refresh();
    // Copied after the possible refresh, so the defaults used below and the environment published
    // with the settings are the same values.
    s.m_environment = m_environmentDefaults.Get();
    s.m_nLoggingEnabled = number(TEXT("LoggingEnabled"), 0);
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION | LOG_SEVERITY_BANNER,
               s.m_nLoggingEnabled ? TEXT("Verbose log mode: on") : TEXT("Verbose log mode: off"));
    s.m_nLogLevelPolicyUserLogon = number(TEXT("LogLevelPolicyUserLogon"), 0);
    s.m_nLogLevelUserName = number(TEXT("LogLevelUserName"), 1);
    s.m_nLogLevelWarnings = number(TEXT("LogLevelWarnings"), 1);
    s.m_nLogLevelInformation = number(TEXT("LogLevelInformation"), 1);
    s.m_nLogLevelFileSystemNotification = number(TEXT("LogLevelFileSystemNotification"), 0);
    s.m_nLogLevelFileSystemActions = number(TEXT("LogLevelFileSystemActions"), 0);
    s.m_nLogLevelRegistryActions = number(TEXT("LogLevelRegistryActions"), 0);
    s.m_nLogLevelRegistryDifference = number(TEXT("LogLevelRegistryDifference"), 0);
    s.m_nLogLevelActiveDirectoryActions = number(TEXT("LogLevelActiveDirectoryActions"), 0);
    s.m_nLogLevelLogon = number(TEXT("LogLevelLogon"), 1);
    s.m_nLogLevelLogoff = number(TEXT("LogLevelLogoff"), 1);
    s.m_nMaxLogSize = number(TEXT("MaxLogSize"), 10485760);
    // Defaults to 1 on a workstation and to 0 on servers and domain controllers, whose product
    // type differs.
    s.m_nProcessAdmins =
        number(TEXT("ProcessAdmins"), GetOSVersionInfo().wProductType == VER_NT_WORKSTATION ? 1 : 0);
    const KavEnvironmentDefaults::Values& env = s.m_environment;
    // An explicit policy value replaces the derived default. With nothing configured, a
    // workstation with neither Keeplet nor Orvista gets 0 here, and a server gets 1.
    s.m_nDeleteCachedProfilesOnLogoff = number(TEXT("DeleteCachedProfilesOnLogoff"), env.DeleteProfiles);
    s.m_nProfileDeleteDelay = number(TEXT("ProfileDeleteDelay"), env.ProfileDeleteDelay);
    s.m_nMigrateWindowsProfilesToUserStore = number(TEXT("MigrateWindowsProfilesToUserStore"), 4);
    s.m_nLocalProfileConflictHandling = number(TEXT("LocalProfileConflictHandling"), 1);
    s.m_nLogoffRatherThanTempProfile = number(TEXT("LogoffRatherThanTempProfile"), 0);
    s.m_nServiceActive = number(TEXT("ServiceActive"), 0);
    s.m_nLastKnownGoodRegistry = number(TEXT("LastKnownGoodRegistry"), 0);
    s.m_nLoadRetries = number(TEXT("LoadRetries"), 5);
    s.m_nRecordFileAndRegistryChanges = number(TEXT("RecordFileAndRegistryChanges"), 0);
    s.m_nProcessCookieFiles = number(TEXT("ProcessCookieFiles"), 0);
    ReadPolicy(&s.m_sPathToUserStore, TEXT("PathToUserStore"), TEXT("Windows"), TRUE);
    NormalizePath(s.m_sPathToUserStore, TRUE);
    ReadPolicy(&s.m_sTemplateProfilePath, TEXT("TemplateProfilePath"), CString(), TRUE);
    NormalizePath(s.m_sTemplateProfilePath, TRUE);
    s.m_nTemplateProfileOverridesLocalProfile = number(TEXT("TemplateProfileOverridesLocalProfile"), 0);
    s.m_nTemplateProfileOverridesRoamingProfile = number(TEXT("TemplateProfileOverridesRoamingProfile"), 0);
    s.m_nTemplateProfileIsMandatory = number(TEXT("TemplateProfileIsMandatory"), 0);
    // Comes after both values are read and the path is normalised. The stored setting itself is
    // cleared, so getters and the exported rows show 0 and not the configured value.
    if (s.m_nTemplateProfileIsMandatory && s.m_sTemplateProfilePath.IsEmpty()) {
        s.m_nTemplateProfileIsMandatory = 0;
        LogMessage(
            LOG_CLASS_POLICY, LOG_SEVERITY_WARNING,
            TEXT("NOTE: Use of a Mandatory profile has been specified, but no template profile has been "
                 "provided. Ignoring mandatory setting."));
    }
    // Must be saved before the next line overwrites it. Going from 0 to 1 reports a change at the
    // end; 1 to 1 and 1 to 0 do not.
    const LONG nOfflineBefore = s.m_nOfflineSupport;
    s.m_nOfflineSupport = number(TEXT("OfflineSupport"), 0);

    // The lists are the pass's own until the set is published: the reader's lock guards nothing
    // another thread can see.
    CCriticalSection csOwn;
    // Registry and group lists pass FALSE for both flags. Path lists pass TRUE for bRelative, and
    // of these only SyncFileList and SyncExclusionListFiles leave bStrip FALSE; a new list should
    // follow its kind.
    auto list = [&](CStringArray& a, LPCWSTR pszName, BOOL bStrip, BOOL bRelative, int nMode) {
        ReadPolicySetting_List(&a, pszName, &csOwn, bStrip, bRelative, nMode);
    };
    list(s.m_aExclusionListRegistry, TEXT("ExclusionListRegistry"), FALSE, FALSE,
         LIST_ORDINARY);
    // Default rows go into a list of their own and are joined to the configured rows only in
    // DeriveLists.
    list(s.m_aDefaultExclusionListRegistry, TEXT("DefaultExclusionListRegistry"),
         FALSE, FALSE, LIST_DEFAULT_REGISTRY_ROWS);
    list(s.m_aInclusionListRegistry, TEXT("InclusionListRegistry"), FALSE, FALSE,
         LIST_ORDINARY);
    list(s.m_aSyncDirList, TEXT("SyncDirList"), TRUE, TRUE, LIST_ORDINARY);
    list(s.m_aSyncFileList, TEXT("SyncFileList"), FALSE, TRUE, LIST_ORDINARY);
    list(s.m_aSyncExclusionListDir, TEXT("SyncExclusionListDir"), TRUE, TRUE,
         LIST_ORDINARY);
    list(s.m_aDefaultSyncExclusionListDir, TEXT("DefaultSyncExclusionListDir"), TRUE,
         TRUE, LIST_DEFAULT_FOLDER_ROWS);
    list(s.m_aSyncExclusionListFiles, TEXT("SyncExclusionListFiles"), FALSE, TRUE,
         LIST_ORDINARY);
    list(s.m_aProcessedGroups, TEXT("ProcessedGroups"), FALSE, FALSE, LIST_ORDINARY);
    list(s.m_aMirrorFoldersList, TEXT("MirrorFoldersList"), TRUE, TRUE, LIST_ORDINARY);
    list(s.m_aExcludedGroups, TEXT("ExcludedGroups"), FALSE, FALSE, LIST_ORDINARY);
    // Runs in the middle of the pass, after RecordFileAndRegistryChanges and the environment are
    // filled, both of which ReadStreamingPolicyRows asks the config for. Settings read further
    // down, from CPEnabled on, still hold the previous set's values at this point.
    if (callouts.pfnReadStreamingPolicy) callouts.pfnReadStreamingPolicy();

    s.m_nCPEnabled = number(TEXT("CPEnabled"), 0);
    list(s.m_aCPUserGroupList, TEXT("CPUserGroupList"), FALSE, FALSE, LIST_ORDINARY);
    ReadPolicy(&s.m_sCPSchemaPath, TEXT("CPSchemaPath"), CString(), TRUE);
    ReadPolicy(&s.m_sCPPath, TEXT("CPPath"), TEXT("Windows\\KV_CP"), TRUE);
    s.m_nCPMigrationFromBaseProfileToCPStore = number(TEXT("CPMigrationFromBaseProfileToCPStore"), 0);
    // Same pattern as the mandatory-profile rule: checked once both values are known, and the
    // stored switch is cleared, so later code needs to test only m_nCPEnabled.
    if (s.m_nCPEnabled && s.m_sCPSchemaPath.IsEmpty()) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   TEXT("NOTE: Cross-platform is enabled, but the path to the cross-platform definitions, "
                        "'CPSchemaPath',  has not been configured. Disabling Cross-platform support."));
        s.m_nCPEnabled = 0;
    }
    list(s.m_aStreamingExclusionList, TEXT("StreamingExclusionList"), TRUE, TRUE,
         LIST_ORDINARY);
    list(s.m_aLargeFileHandlingList, TEXT("LargeFileHandlingList"), TRUE, TRUE,
         LIST_ORDINARY);
    s.m_nPellamOptimizationEnabled = number(TEXT("PellamOptimizationEnabled"), 0);
    ReadPolicy(&s.m_sPellamOptimizationDefinitionPath, TEXT("PellamOptimizationDefinitionPath"), CString(), TRUE);
    s.m_nSecurityPreserveEnabled = number(TEXT("SecurityPreserveEnabled"), 1);
    s.m_nCEIPEnabled = number(TEXT("CEIPEnabled"), 1);
    s.m_nLogonExclusionCheck = number(TEXT("LogonExclusionCheck"), 0);
    return nOfflineBefore == 0 && s.m_nOfflineSupport != 0;
}

void KavConfig::GetEffectiveSettingsWrapper(CList<CKavConfigStrings>& rows) {
    GetInstance().GetEffectiveSettings(rows);
}

void KavConfig::GetEffectiveSettings(CList<CKavConfigStrings>& rows) {
    rows.RemoveAll();
    // Holding the shared pointer keeps this set alive and unchanged even if a pass publishes a new
    // one meanwhile; the list pointers taken below point into it. The streaming values and the log
    // directory come from elsewhere and are not part of this snapshot.
    const std::shared_ptr<const KavSettings> pSettings = Settings();
    const KavSettings& s = *pSettings;
    const KavReadPassCallouts callouts = GetReadPassCallouts();
    StreamingPolicyValues ps;
    CStringArray psGroups;
    // Without this callout, ps keeps its initial values and the group list exports no rows.
    if (callouts.pfnGetStreamingPolicy) callouts.pfnGetStreamingPolicy(&ps, &psGroups);
    const BOOL bJit = callouts.pfnJitAvailable && callouts.pfnJitAvailable();
    auto add = [&](LPCWSTR pszKey, LONG n) { rows.AddTail(CKavConfigStrings(kGeneral, pszKey, n)); };
    auto addText = [&](LPCWSTR pszKey, const CString& sValue) {
        rows.AddTail(CKavConfigStrings(kGeneral, pszKey, sValue));
    };
    add(TEXT("ServiceActive"), s.m_nServiceActive);
    add(TEXT("ProcessAdmins"), s.m_nProcessAdmins);
    addText(TEXT("PathToUserStore"), s.m_sPathToUserStore);
    add(TEXT("DeleteCachedProfilesOnLogoff"), s.m_nDeleteCachedProfilesOnLogoff);
    add(TEXT("LoadRetries"), s.m_nLoadRetries);
    add(TEXT("ProcessCookieFiles"), s.m_nProcessCookieFiles);
    add(TEXT("OfflineSupport"), s.m_nOfflineSupport);
    add(TEXT("DisableDynamicConfig"), s.m_nDisableDynamicConfig);
    add(TEXT("MigrateWindowsProfilesToUserStore"), s.m_nMigrateWindowsProfilesToUserStore);
    add(TEXT("LocalProfileConflictHandling"), s.m_nLocalProfileConflictHandling);
    addText(TEXT("TemplateProfilePath"), s.m_sTemplateProfilePath);
    add(TEXT("TemplateProfileOverridesLocalProfile"), s.m_nTemplateProfileOverridesLocalProfile);
    add(TEXT("TemplateProfileOverridesRoamingProfile"), s.m_nTemplateProfileOverridesRoamingProfile);
    add(TEXT("TemplateProfileIsMandatory"), s.m_nTemplateProfileIsMandatory);
    add(TEXT("LogoffRatherThanTempProfile"), s.m_nLogoffRatherThanTempProfile);
    add(TEXT("ProfileDeleteDelay"), s.m_nProfileDeleteDelay);
    add(TEXT("LoggingEnabled"), s.m_nLoggingEnabled);
    add(TEXT("LogLevelWarnings"), s.m_nLogLevelWarnings);
    add(TEXT("LogLevelInformation"), s.m_nLogLevelInformation);
    add(TEXT("LogLevelFileSystemNotification"), s.m_nLogLevelFileSystemNotification);
    add(TEXT("LogLevelFileSystemActions"), s.m_nLogLevelFileSystemActions);
    add(TEXT("LogLevelRegistryActions"), s.m_nLogLevelRegistryActions);
    add(TEXT("LogLevelRegistryDifference"), s.m_nLogLevelRegistryDifference);
    add(TEXT("LogLevelActiveDirectoryActions"), s.m_nLogLevelActiveDirectoryActions);
    add(TEXT("LogLevelPolicyUserLogon"), s.m_nLogLevelPolicyUserLogon);
    add(TEXT("LogLevelLogon"), s.m_nLogLevelLogon);
    add(TEXT("LogLevelLogoff"), s.m_nLogLevelLogoff);
    add(TEXT("LogLevelUserName"), s.m_nLogLevelUserName);
    add(TEXT("MaxLogSize"), s.m_nMaxLogSize);
    // Exports the directory in use, so the fallback path appears when none is configured.
    addText(TEXT("PathToLogFile"), GetLogDirectory());
    // Reported as 0 when the JIT callout is missing or says unavailable, whatever the policy
    // holds. The other PS rows do not depend on bJit. Switches are reduced to 0 or 1, so a stored
    // 5 is exported as 1.
    add(TEXT("PSEnabled"), bJit && ps.PSEnabled ? 1 : 0);
    add(TEXT("PSAlwaysCache"), ps.PSAlwaysCache ? 1 : 0);
    add(TEXT("PSAlwaysCacheSize"), ps.PSAlwaysCacheSize);
    add(TEXT("PSMidSessionWriteBack"), ps.PSMidSessionWriteBack ? 1 : 0);
    add(TEXT("PSPendingLockTimeout"), ps.PSPendingLockTimeout);
    add(TEXT("CPEnabled"), s.m_nCPEnabled);
    addText(TEXT("CPSchemaPath"), s.m_sCPSchemaPath);
    addText(TEXT("CPPath"), s.m_sCPPath);
    add(TEXT("CPMigrationFromBaseProfileToCPStore"), s.m_nCPMigrationFromBaseProfileToCPStore);

    // Path lists are exported from their expanded copies; registry and group lists have none.
    // ExclusionListRegistry and SyncExclusionListDir already include the default rows, so the
    // default lists get no entry. The order here is the order of the exported rows.
    const std::pair<LPCWSTR, const CStringArray*> lists[] = {
        {TEXT("ExclusionListRegistry"), &s.m_aExclusionListRegistry},
        {TEXT("InclusionListRegistry"), &s.m_aInclusionListRegistry},
        {TEXT("SyncDirList"), &s.m_aSyncDirListExpanded},
        {TEXT("SyncFileList"), &s.m_aSyncFileListExpanded},
        {TEXT("SyncExclusionListDir"), &s.m_aSyncExclusionListDirExpanded},
        {TEXT("SyncExclusionListFiles"), &s.m_aSyncExclusionListFilesExpanded},
        {TEXT("MirrorFoldersList"), &s.m_aMirrorFoldersListExpanded},
        {TEXT("ProcessedGroups"), &s.m_aProcessedGroups},
        {TEXT("ExcludedGroups"), &s.m_aExcludedGroups},
        {TEXT("LargeFileHandlingList"), &s.m_aLargeFileHandlingListExpanded},
        {TEXT("StreamingExclusionList"), &s.m_aStreamingExclusionListExpanded},
        {TEXT("PSUserGroupsList"), &psGroups},
        {TEXT("CPUserGroupList"), &s.m_aCPUserGroupList},
    };
    for (const auto& [pszName, pList] : lists) ExportList(rows, pszName, *pList);
}
