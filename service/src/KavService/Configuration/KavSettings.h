// KavSettings: one whole set of the service's settings, as one read pass found them, with the
// environment facts its defaults came from. A pass fills a new set and publishes it at once; a
// published set never changes, so whoever holds one sees every setting of the same pass.
#pragma once

#include "kavplatform.h"
#include "Configuration/KavEnvironmentDefaults.h"

// Numeric settings: name and value before the first pass.
#define KAV_NUMERIC_SETTINGS(X)              \
    X(LogLevelInformation, 1)                \
    X(LogLevelWarnings, 1)                   \
    X(LogLevelUserName, 1)                   \
    X(LogLevelFileSystemNotification, 0)     \
    X(LogLevelFileSystemActions, 0)          \
    X(LogLevelRegistryActions, 0)            \
    X(LogLevelRegistryDifference, 0)         \
    X(LogLevelActiveDirectoryActions, 0)     \
    X(LogLevelLogon, 1)                      \
    X(LogLevelLogoff, 1)                     \
    X(LogLevelPolicyUserLogon, 0)            \
    X(LoggingEnabled, 0)                     \
    X(MaxLogSize, 10485760)                  \
    X(RecordFileAndRegistryChanges, 0)       \
    X(ProcessAdmins, 0)                      \
    X(DeleteCachedProfilesOnLogoff, 0)       \
    X(ServiceActive, 0)                      \
    X(LastKnownGoodRegistry, 0)              \
    X(ProcessCookieFiles, 0)                 \
    X(TemplateProfileOverridesLocalProfile, 0) \
    X(TemplateProfileOverridesRoamingProfile, 0) \
    X(TemplateProfileIsMandatory, 0)         \
    X(LoadRetries, 0)                        \
    X(MigrateWindowsProfilesToUserStore, 4)  \
    X(LocalProfileConflictHandling, 1)       \
    X(OfflineSupport, 0)                     \
    X(DisableDynamicConfig, 0)               \
    X(LogoffRatherThanTempProfile, 0)        \
    X(ProfileDeleteDelay, 0)                 \
    X(CPEnabled, 0)                          \
    X(CPMigrationFromBaseProfileToCPStore, 0) \
    X(CEIPEnabled, 0)                        \
    X(LogonExclusionCheck, 0)                \
    X(PellamOptimizationEnabled, 0)          \
    X(SecurityPreserveEnabled, 0)

#define KAV_STRING_SETTINGS(X) \
    X(PathToUserStore)         \
    X(TemplateProfilePath)     \
    X(CPSchemaPath)            \
    X(CPPath)                  \
    X(PellamOptimizationDefinitionPath)

// Lists as configured.
#define KAV_LIST_SETTINGS(X)    \
    X(ExclusionListRegistry)    \
    X(InclusionListRegistry)    \
    X(ExcludedGroups)           \
    X(ProcessedGroups)          \
    X(CPUserGroupList)          \
    X(RegistryChangesExclusionList)

// Lists of profile paths, which also keep an expanded copy (folder variables replaced, sorted).
#define KAV_EXPANDED_LIST_SETTINGS(X) \
    X(SyncDirList)                    \
    X(SyncFileList)                   \
    X(SyncExclusionListDir)           \
    X(SyncExclusionListFiles)         \
    X(MirrorFoldersList)              \
    X(StreamingExclusionList)         \
    X(LargeFileHandlingList)

struct KavSettings {
#define KAV_DECLARE_NUMBER(name, initial) LONG m_n##name = initial;
#define KAV_DECLARE_STRING(name) CString m_s##name;
#define KAV_DECLARE_LIST(name) CStringArray m_a##name;
#define KAV_DECLARE_EXPANDED_LIST(name) \
    CStringArray m_a##name;             \
    CStringArray m_a##name##Expanded;
    KAV_NUMERIC_SETTINGS(KAV_DECLARE_NUMBER)
    KAV_STRING_SETTINGS(KAV_DECLARE_STRING)
    KAV_LIST_SETTINGS(KAV_DECLARE_LIST)
    KAV_EXPANDED_LIST_SETTINGS(KAV_DECLARE_EXPANDED_LIST)
#undef KAV_DECLARE_NUMBER
#undef KAV_DECLARE_STRING
#undef KAV_DECLARE_LIST
#undef KAV_DECLARE_EXPANDED_LIST
    // The default rows, which the pass appends to their lists.
    CStringArray m_aDefaultExclusionListRegistry;
    CStringArray m_aDefaultSyncExclusionListDir;
    // The environment facts the pass derived its defaults from; environmentChecked is set only in a
    // set whose settings were read after the check.
    KavEnvironmentDefaults::Values m_environment;
};
