// The streaming rows of the configuration and what the read pass asks of the neighbouring parts
// of the service (streaming support, session registry, cross-platform definitions, service state).
// The service installs the calls at start; a pass without them skips those steps.
#pragma once

#include "kavplatform.h"

struct StreamingPolicyValues {
    LONG PSEnabled = 0;
    LONG PSAlwaysCache = 0;
    LONG PSAlwaysCacheSize = 0;
    LONG PSMidSessionWriteBack = 0;
    LONG PSMidSessionWriteBackReg = 0;
    LONG PSPendingLockTimeout = 1;
};

// Reads the seven streaming rows with their environment defaults and the rule that ties them to
// RecordFileAndRegistryChanges (then only PSPendingLockTimeout is read, the group list is kept and
// its result is returned). The caller holds its own settings lock; the group list is filled under
// its own lock.
DWORD ReadStreamingPolicyRows(StreamingPolicyValues* pValues, CStringArray* pUserGroups,
                              CCriticalSection* pUserGroupsLock);

struct KavReadPassCallouts {
    DWORD (*pfnReadStreamingPolicy)() = nullptr;  // the streaming singleton's ReadPolicySettings
    BOOL (*pfnJitAvailable)() = nullptr;
    // The last values read and a copy of the user-group list, for the export.
    void (*pfnGetStreamingPolicy)(StreamingPolicyValues* pValues, CStringArray* pUserGroups) = nullptr;
    void (*pfnChangeNotifyJitThreads)(DWORD nFlags) = nullptr;
    void (*pfnCheckForUpdatedSchemas)() = nullptr;
    BOOL (*pfnIsServiceStartPending)() = nullptr;
    void (*pfnLogVersionBanner)(const CString& sText) = nullptr;
};

void SetReadPassCallouts(const KavReadPassCallouts& callouts);
KavReadPassCallouts GetReadPassCallouts();
