// KavConfig: the process-wide settings and global-state object, created on first use.
// Holds the settings (published whole by each read pass as an immutable KavSettings), the OS
// identity, the service's paths, names and events, the log queue and the session registry. Its
// other strings are guarded by one lock and handed out as copies. The common services below read
// it through ICommonSettings, which this layer installs when the program is loaded.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "kavplatform.h"
#include "Common/Log.h"
#include "Configuration/KavEnvironmentDefaults.h"
#include "Configuration/KavSettings.h"

class CKavConfigStrings;
struct KavReadPassCallouts;

// State of a higher layer that the settings object holds and destroys with itself: the session
// registry, whose type lives in the session-state layer (GetUserDataList there builds and
// attaches it on first use).
class CKavConfigHeld {
public:
    virtual ~CKavConfigHeld() = default;
};

class KavConfig {
public:
    // The object, built on first use by any thread; log lines written while it is being
    // built find it and do not build it again.
    static KavConfig& GetInstance();
    // Destroys the object (process exit; test machines that are torn down). The next use builds it anew.
    static void ReleaseInstance();

    // One snapshot of the settings, published whole by a read pass. A use that reads several
    // settings takes one snapshot for all of them. On the thread running a pass, the set the pass
    // is filling, so its cross-rules and callouts see what it has read so far.
    std::shared_ptr<const KavSettings> Settings() const;
    // Publishes a copy of the current set changed by fn (tests, command-line overrides); inside a
    // pass it changes the set being filled. A pass that is under way on another thread replaces it.
    void Update(const std::function<void(KavSettings&)>& fn);

#define KAV_NUMERIC_ACCESSORS(name, initial)                               \
    LONG Get##name() const { return Settings()->m_n##name; }               \
    void Set##name(LONG value) {                                           \
        Update([value](KavSettings& s) { s.m_n##name = value; });          \
    }
    KAV_NUMERIC_SETTINGS(KAV_NUMERIC_ACCESSORS)
#undef KAV_NUMERIC_ACCESSORS

    // List settings: the list of one snapshot. Each list keeps its lock for the callers that take
    // it; a published list never changes under them.
#define KAV_LIST_ACCESSORS(name)                                                                  \
    std::shared_ptr<const CStringArray> Get##name() const { return List(&KavSettings::m_a##name); } \
    CCriticalSection& Get##name##Lock() { return m_cs##name; }
#define KAV_EXPANDED_LIST_ACCESSORS(name)                              \
    KAV_LIST_ACCESSORS(name)                                           \
    std::shared_ptr<const CStringArray> Get##name##Expanded() const {  \
        return List(&KavSettings::m_a##name##Expanded);                \
    }
    KAV_LIST_SETTINGS(KAV_LIST_ACCESSORS)
    KAV_EXPANDED_LIST_SETTINGS(KAV_EXPANDED_LIST_ACCESSORS)
#undef KAV_LIST_ACCESSORS
#undef KAV_EXPANDED_LIST_ACCESSORS

#define KAV_STRING_ACCESSORS(name)  \
    CString Get##name() const;      \
    void Set##name(const CString& value);
    KAV_STRING_SETTINGS(KAV_STRING_ACCESSORS)
#undef KAV_STRING_ACCESSORS

public:
    // The read pass (runs under the machine group-policy section) and the effective-settings rows.
    // Passes never overlap; each reads every setting into a new set and publishes it at its end.
    DWORD Reload() { return _ReadPolicy(); }
    DWORD _ReadPolicy();
    void GetEffectiveSettings(CList<CKavConfigStrings>& rows);
    static void GetEffectiveSettingsWrapper(CList<CKavConfigStrings>& rows);
    static void CopyListReplacingProfileVariables(const CStringArray& source, CStringArray& destination);
    static void ExportList(CList<CKavConfigStrings>& rows, LPCWSTR pszName, const CStringArray& list);
    // Probes the environment (under the pass lock). What it finds counts once a pass has read
    // the settings with it: GetEnvironmentChecked answers from the published set.
    static void RefreshEnvironmentDefaults();
    // The check a notification makes while the environment is unchecked: the probe and the reread
    // as one step under the pass lock; a caller that waited while another did both does nothing.
    static DWORD CheckEnvironmentAndReload();
    LONG GetEnvironmentChecked() const { return Settings()->m_environment.environmentChecked; }
    KavEnvironmentDefaults& GetEnvironmentDefaults() { return m_environmentDefaults; }

private:
    // Fills `s` from the sources; returns whether OfflineSupport was turned on.
    bool ReadSettings(KavSettings& s, const KavReadPassCallouts& callouts);
    std::shared_ptr<const CStringArray> List(CStringArray KavSettings::*member) const;
    void Publish(std::shared_ptr<const KavSettings> pSettings);
    // The log directory and the two log files in it, changed in one step.
    void UseLogDirectory(const CString& sDirectory);

    std::atomic<std::shared_ptr<const KavSettings>> m_settings;
    std::mutex m_publishLock;  // orders publications, so a copy-and-change loses no other change
    // Moves after every publication. Each thread keeps the set it last loaded while this stands:
    // loading the shared pointer takes a lock inside the library, which the copies of many users
    // logging on at once, each reading settings per file, all meet.
    std::atomic<uint64_t> m_published{0};
    const uint64_t m_id;  // tells configurations apart in a thread's kept set (no address reuse)
#define KAV_LIST_LOCK(name) CCriticalSection m_cs##name;
    KAV_LIST_SETTINGS(KAV_LIST_LOCK)
    KAV_EXPANDED_LIST_SETTINGS(KAV_LIST_LOCK)
#undef KAV_LIST_LOCK
    KavEnvironmentDefaults m_environmentDefaults;
    // 0 before the first pass, 1 afterwards, 2 only during the pass that removed the run-once key.
    int m_nRunOnceState = 0;

public:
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
    OSVERSIONINFOEXW m_osVersion{};
    CString m_sOSShortName;
    CString m_sOSName;
    CString m_sProfileVersion;
    CString m_sProfilesDirectory;
    CString m_sComputerName;
    CString m_sDomainName;
    CString m_sCEIPConfigFilePath;
    CString m_sCEIPUID;
    LONG m_nNbhInstalled = 0;
    CString m_sNbhVersion;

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
