// KavConfig: the process-wide settings and global-state object, created on first use.
// Holds the settings, the OS identity, the service's paths, names and events, the log queue and
// the session registry. Its strings are guarded by one lock and handed out as copies, so a read
// pass on another thread never changes a string under a caller. The common services below read
// it through ICommonSettings, which this layer installs when the program is loaded.
#pragma once

#include <atomic>
#include <memory>

#include "kavplatform.h"
#include "Common/Log.h"
#include "Configuration/KavConfigLists.h"
#include "Configuration/KavEnvironmentDefaults.h"

class CKavConfigStrings;
struct KavReadPassCallouts;

// State of a higher layer that the settings object holds and destroys with itself: the session
// registry, whose type lives in the session-state layer (GetUserDataList there builds and
// attaches it on first use).
class CKavConfigHeld {
public:
    virtual ~CKavConfigHeld() = default;
};

// One numeric setting: a relaxed atomic with a getter and a setter named after the setting.
#define KAV_NUMERIC_SETTING(name, initial)                 \
public:                                                    \
    LONG Get##name() const {                               \
        return m_n##name.load(std::memory_order_relaxed);  \
    }                                                      \
    void Set##name(LONG value) {                           \
        m_n##name.store(value, std::memory_order_relaxed); \
    }                                                      \
                                                           \
private:                                                   \
    std::atomic<LONG> m_n##name{initial};

class KavConfig {
public:
    // The object, built on first use by any thread; log lines written while it is being
    // built find it and do not build it again.
    static KavConfig& GetInstance();
    // Destroys the object (process exit; test machines that are torn down). The next use builds it anew.
    static void ReleaseInstance();

    KAV_NUMERIC_SETTING(LogLevelInformation, 1)
    KAV_NUMERIC_SETTING(LogLevelWarnings, 1)
    KAV_NUMERIC_SETTING(LogLevelUserName, 1)
    KAV_NUMERIC_SETTING(LogLevelFileSystemNotification, 0)
    KAV_NUMERIC_SETTING(LogLevelFileSystemActions, 0)
    KAV_NUMERIC_SETTING(LogLevelRegistryActions, 0)
    KAV_NUMERIC_SETTING(LogLevelRegistryDifference, 0)
    KAV_NUMERIC_SETTING(LogLevelActiveDirectoryActions, 0)
    KAV_NUMERIC_SETTING(LogLevelLogon, 1)
    KAV_NUMERIC_SETTING(LogLevelLogoff, 1)
    KAV_NUMERIC_SETTING(LogLevelPolicyUserLogon, 0)
    KAV_NUMERIC_SETTING(LoggingEnabled, 0)
    KAV_NUMERIC_SETTING(MaxLogSize, 10485760)
    KAV_NUMERIC_SETTING(RecordFileAndRegistryChanges, 0)
    KAV_NUMERIC_SETTING(ProcessAdmins, 0)
    KAV_NUMERIC_SETTING(DeleteCachedProfilesOnLogoff, 0)
    KAV_NUMERIC_SETTING(ServiceActive, 0)
    KAV_NUMERIC_SETTING(LastKnownGoodRegistry, 0)
    KAV_NUMERIC_SETTING(ProcessCookieFiles, 0)
    KAV_NUMERIC_SETTING(TemplateProfileOverridesLocalProfile, 0)
    KAV_NUMERIC_SETTING(TemplateProfileOverridesRoamingProfile, 0)
    KAV_NUMERIC_SETTING(TemplateProfileIsMandatory, 0)
    KAV_NUMERIC_SETTING(LoadRetries, 0)
    KAV_NUMERIC_SETTING(MigrateWindowsProfilesToUserStore, 4)
    KAV_NUMERIC_SETTING(LocalProfileConflictHandling, 1)
    KAV_NUMERIC_SETTING(OfflineSupport, 0)
    KAV_NUMERIC_SETTING(DisableDynamicConfig, 0)
    KAV_NUMERIC_SETTING(LogoffRatherThanTempProfile, 0)
    KAV_NUMERIC_SETTING(ProfileDeleteDelay, 0)
    KAV_NUMERIC_SETTING(CPEnabled, 0)
    KAV_NUMERIC_SETTING(CPMigrationFromBaseProfileToCPStore, 0)
    KAV_NUMERIC_SETTING(CEIPEnabled, 0)
    KAV_NUMERIC_SETTING(LogonExclusionCheck, 0)
    KAV_NUMERIC_SETTING(PellamOptimizationEnabled, 0)
    KAV_NUMERIC_SETTING(SecurityPreserveEnabled, 0)

    // List settings (the caller holds the list's lock while it reads the array).
    KAV_LIST_SETTING(ExclusionListRegistry)
    KAV_LIST_SETTING(InclusionListRegistry)
    KAV_EXPANDED_LIST_SETTING(SyncDirList)
    KAV_EXPANDED_LIST_SETTING(SyncFileList)
    KAV_EXPANDED_LIST_SETTING(SyncExclusionListDir)
    KAV_EXPANDED_LIST_SETTING(SyncExclusionListFiles)
    KAV_EXPANDED_LIST_SETTING(MirrorFoldersList)
    KAV_EXPANDED_LIST_SETTING(StreamingExclusionList)
    KAV_EXPANDED_LIST_SETTING(LargeFileHandlingList)
    KAV_LIST_SETTING(ExcludedGroups)
    KAV_LIST_SETTING(ProcessedGroups)
    KAV_LIST_SETTING(CPUserGroupList)
    KAV_LIST_SETTING(RegistryChangesExclusionList)
    // The two default-row lists: appended to their lists by the read pass, no accessor of their own.
    CStringArray m_aDefaultExclusionListRegistry;
    CCriticalSection m_csDefaultExclusionListRegistry;
    CStringArray m_aDefaultSyncExclusionListDir;
    CCriticalSection m_csDefaultSyncExclusionListDir;

public:
    // The read pass (runs under the machine group-policy section) and the effective-settings rows.
    DWORD Reload() { return _ReadPolicy(); }
    DWORD _ReadPolicy();
    void GetEffectiveSettings(CList<CKavConfigStrings>& rows);
    static void GetEffectiveSettingsWrapper(CList<CKavConfigStrings>& rows);
    static void CopyListReplacingProfileVariables(const CStringArray& source, CStringArray& destination);
    static void ExportList(CList<CKavConfigStrings>& rows, LPCWSTR pszName, const CStringArray& list);
    static void RefreshEnvironmentDefaults();
    LONG GetEnvironmentChecked() const { return m_environmentDefaults.GetEnvironmentChecked(); }
    KavEnvironmentDefaults& GetEnvironmentDefaults() { return m_environmentDefaults; }

private:
    void ReadSettings(const KavReadPassCallouts& callouts);
    KavEnvironmentDefaults m_environmentDefaults;
    // 0 before the first pass, 1 afterwards, 2 only during the pass that removed the run-once key.
    int m_nRunOnceState = 0;

public:
    // String settings (copies).
    CString GetPathToUserStore() const;
    CString GetTemplateProfilePath() const;
    CString GetCPSchemaPath() const;
    CString GetCPPath() const;
    CString GetPellamOptimizationDefinitionPath() const;
    void SetPathToUserStore(const CString& value);
    void SetTemplateProfilePath(const CString& value);
    void SetCPSchemaPath(const CString& value);
    void SetCPPath(const CString& value);
    void SetPellamOptimizationDefinitionPath(const CString& value);

    // Fixed values.
    LONG GetRecordUserStoreLocation() const { return 1; }
    LONG GetCPSLoadRetries() const { return 5; }
    LONG GetCPSHandlingOfCompartmentDeletions() const { return 2; }
    LPCWSTR GetProfileListKeyPath() const;
    LPCWSTR GetPolicyGuidKeyPath() const;

    // Environment and system.
    OSVERSIONINFOEXW GetOSVersionInfo() const;
    CString GetOSShortName() const;
    CString GetOSName() const;
    CString GetProfileVersion() const;
    CString GetComputerName() const;
    CString GetDomainName() const;
    LONG GetNbhInstalled() const;
    CString GetNbhVersion() const;

    // Paths.
    CString GetInstallationDirectory() const;
    CString GetIniFilePath() const;
    CString GetModuleFilePath() const;
    CString GetLogDirectory() const;
    CString GetLogFilePath() const;
    CString GetConfigLogFilePath() const;
    CString GetProfilesDirectory() const;
    LONG GetProfilesDirectoryLength() const;
    CString GetCEIPConfigFilePath() const;
    // Resolves the log directory (only while it is empty) and the two log file names.
    void GetPathToLogFile();

    // Service state.
    HANDLE GetEventSource() const { return m_hEventSource.load(); }
    HANDLE GetStopEvent() const { return m_hStopEvent.load(); }
    HANDLE GetCEIPSendEvent() const { return m_hCEIPSendEvent.load(); }
    BOOL IsServiceStopping() const { return m_bServiceStopping.load(); }
    CString GetCEIPUID() const;
    CList<CLogmessages>& GetLogQueue() { return m_logQueue; }
    CCriticalSection& GetLogQueueLock() { return m_csLogQueue; }
    // The session registry of the service, or null before the session-state layer attached it.
    CKavConfigHeld* GetSessionRegistry() const { return m_pSessionRegistry.load(std::memory_order_acquire); }
    // Attaches the registry unless one is attached already; returns the one held, which the
    // object owns from then on (a refused one is destroyed).
    CKavConfigHeld* AttachSessionRegistry(std::unique_ptr<CKavConfigHeld> pRegistry);

    // Setters of the service shell.
    DWORD SetInstallationDirectory(const CString& directory);
    void SetModuleFilePath(const CString& path);
    void SetProfilesDirectory(const CString& directory);
    void SetEventSource(HANDLE handle) { m_hEventSource.store(handle); }
    void SetStopEvent(HANDLE handle) { m_hStopEvent.store(handle); }
    void SetCEIPSendEvent(HANDLE handle) { m_hCEIPSendEvent.store(handle); }
    void SetCEIPUID(const CString& uid);
    void SetServiceStopping(BOOL stopping) { m_bServiceStopping.store(stopping); }

    // Version verifications of the running system (not of the stored record).
    static BOOL IsOSMajorVersion(DWORD major);
    static BOOL IsOSMinorVersion(DWORD minor);
    static BOOL IsWindows81();
    static BOOL IsWindows10Build15000OrLater();
    static BOOL IsWindows10Build16000OrLater();
    static BOOL IsProfilePathExtensionVersionSet();

private:
    KavConfig();
    ~KavConfig() = default;
    KavConfig(const KavConfig&) = delete;
    KavConfig& operator=(const KavConfig&) = delete;

    // The construction steps that may log; run once the object is reachable.
    void Construct();
    void IdentifyOS();
    CString Read(const CString& member) const;

    mutable CCriticalSection m_csState;  // guards every string and record below
    CString m_sLogFilePath;
    CString m_sConfigLogFilePath;
    CString m_sLogDirectory;
    CString m_sIniFilePath;
    CString m_sModuleFilePath;
    CString m_sInstallationDirectory;
    CString m_sPathToUserStore;
    OSVERSIONINFOEXW m_osVersion{};
    CString m_sOSShortName;
    CString m_sOSName;
    CString m_sProfileVersion;
    CString m_sTemplateProfilePath;
    CString m_sProfilesDirectory;
    CString m_sComputerName;
    CString m_sDomainName;
    CString m_sCPSchemaPath;
    CString m_sCPPath;
    CString m_sCEIPConfigFilePath;
    CString m_sCEIPUID;
    LONG m_nNbhInstalled = 0;
    CString m_sNbhVersion;
    CString m_sPellamOptimizationDefinitionPath;

    std::atomic<HANDLE> m_hEventSource{nullptr};
    std::atomic<HANDLE> m_hStopEvent{nullptr};
    std::atomic<HANDLE> m_hCEIPSendEvent{nullptr};
    std::atomic<BOOL> m_bServiceStopping{FALSE};

    CList<CLogmessages> m_logQueue{10};
    CCriticalSection m_csLogQueue;
    // Last: the registry goes first, while the log queue it may still write to exists.
    std::unique_ptr<CKavConfigHeld> m_pSessionRegistryOwned;
    std::atomic<CKavConfigHeld*> m_pSessionRegistry{nullptr};
};
