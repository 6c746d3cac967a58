// The stored hive merged into the user's live hive at logon.
#include "Logon/LogonRegistryUpdate.h"

#include "Common/ErrorText.h"
#include "Common/KavConstants.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "UserStore/RegistryDifference.h"
#include "UserStore/RegistryHive.h"
#include "UserStore/RegistryMerge.h"

namespace {

// Brings stored registry changes into a hive that is in use and so cannot be replaced as a file.
// UpdateLocalRegistry takes the live hive's load time from GetUserHiveLoadTime, mounts the stored
// copy beside it under HKEY_USERS, collects the differences and applies them before unmounting.
// The order matters: the load time comes first because without it nothing may be written, and the
// mount has to last until the differences are applied.
constexpr WCHAR kMountPrefix[] = TEXT("kav_");
constexpr WCHAR kMountSuffix[] = TEXT("_logon_network");
// 0x100000 is 1048576 bytes, 1 MB.
constexpr SIZE_T kDifferenceHeapBytes = 0x100000;

// Takes a copy under the configuration's lock, so the long registry scan can run without holding
// that lock. FALSE means that the lock was not obtained and the copy is untouched.
BOOL CopyListLocked(const CStringArray& list, CCriticalSection& lock, CStringArray& copy) {
    CSingleLock guard(&lock);
    if (!guard.Lock()) return FALSE;
    copy.Copy(list);
    return TRUE;
}

}  // namespace

DWORD GetUserHiveLoadTime(const CString& sSID, FILETIME* pftLoaded) {
    if (sSID.IsEmpty() || !pftLoaded) return ERROR_INVALID_PARAMETER;
    const CString sKey = ProfileListEntryKey(sSID);
    DWORD nLow = 0, nHigh = 0;
    DWORD rc =
        GetRegDWORDData(HKEY_LOCAL_MACHINE, sKey, TEXT("LocalProfileLoadTimeLow"), &nLow, FALSE, FALSE);
    if (rc == ERROR_SUCCESS)
        rc =
            GetRegDWORDData(HKEY_LOCAL_MACHINE, sKey, TEXT("LocalProfileLoadTimeHigh"), &nHigh, FALSE, FALSE);
    // Both halves 0 would be a time before any stored key was written, and the merge would then
    // overwrite the live hive wholesale. One half being 0 is valid.
    if (rc == ERROR_SUCCESS && nLow == 0 && nHigh == 0) rc = ERROR_INVALID_DATA;
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                   TEXT("GetUserHiveLoadTime: The load time of the registry hive of <") + sSID +
                       TEXT("> could not be read: ") + GetErrorMessageText(rc));
        return rc;
    }
    // Written only on success; on failure the caller's time keeps its old value.
    pftLoaded->dwLowDateTime = nLow;
    pftLoaded->dwHighDateTime = nHigh;
    return ERROR_SUCCESS;
}

// Keys the running session wrote after the load are newer than the reference and never
// overwritten; only what reached the store after the load is. Without the load time nothing
// tells the two apart, so nothing is written.
DWORD UpdateLocalRegistry(const CTlsUserData* pTls, const CString& sHiveFile) {
    if (!pTls || pTls->m_sUser.IsEmpty() || pTls->m_sSID.IsEmpty()) return ERROR_INVALID_PARAMETER;
    const CString sSID = pTls->m_sSID;
    FILETIME ftReference{};
    DWORD rc = GetUserHiveLoadTime(sSID, &ftReference);
    if (rc != ERROR_SUCCESS) {
        LogError(
            TEXT("UpdateLocalRegistry: The live registry hive is not updated: the time it was loaded is "
                 "unknown."));
        return rc;
    }
    // For a SID S-1-5-21-7 the mount is kav_S-1-5-21-7_logon_network. The scan and the merge below
    // get the same prefix and suffix, so the three must agree.
    const CString sMount = kMountPrefix + sSID + kMountSuffix;
    CRegistryHive hive(HKEY_USERS, sMount, sHiveFile);
    // kUnloadOnDestroy covers the early return below, which leaves without calling Unload.
    rc = hive.Load(kKeepFilesOnUnload, kCheckExistence, kRetryWhenAccessDenied, kUnloadOnDestroy, kLogFailure,
                   kLogProgress);
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("Loading the network registry hive failed. Aborting!"));
        return rc;
    }
    KavConfig& config = KavConfig::GetInstance();
    CStringArray inclusions, extraExclusions;
    if (!CopyListLocked(*config.GetInclusionListRegistry(), config.GetInclusionListRegistryLock(),
                        inclusions) ||
        !CopyListLocked(*config.GetRegistryChangesExclusionList(),
                        config.GetRegistryChangesExclusionListLock(), extraExclusions))
        return ERROR_INVALID_FUNCTION;
    {
        // The heap is shared by the scans and the merge, so it must live until
        // ApplyRegistryChanges has returned.
        CMergeHeap heap(kDifferenceHeapBytes);
        // GetRegistryChanges takes a lock along with the exclusion list. The list is a private
        // copy here, so a private lock is enough.
        CCriticalSection csExtraExclusions;
        CList<CString> changedKeys, deletedKeys;
        // A failed scan is logged and the next path still runs. What was collected by then is
        // merged.
        auto scan = [&](const CString& sKeyPath) {
            DWORD rcScan = GetRegistryChanges(sSID, kMountPrefix, kMountSuffix, TEXT(""), TEXT(""), sKeyPath,
                                              &ftReference, &extraExclusions, &csExtraExclusions, heap.Get(),
                                              &changedKeys, &deletedKeys, nullptr);
            if (rcScan != ERROR_SUCCESS)
                LogError(TEXT("ProcessRegistryLogoff: GetRegistryChanges failed with: ") +
                         GetErrorMessageText(rcScan));
        };
        // An empty inclusion list means one scan with an empty path, for the whole hive. Two
        // entries mean two scans that add to the same lists.
        if (inclusions.GetSize() == 0)
            scan(CString());
        else
            for (INT_PTR i = 0; i < inclusions.GetSize(); ++i) scan(inclusions.GetAt(i));
        DWORD rcApply = ApplyRegistryChanges(sSID, kMountPrefix, kMountSuffix, TEXT(""), TEXT(""), heap.Get(),
                                             changedKeys, deletedKeys);
        if (rcApply != ERROR_SUCCESS)
            LogError(TEXT("ApplyRegistryChanges failed with: ") + GetErrorMessageText(rcApply));
    }
    // Unmounted explicitly and not by the destructor, so that a failure can be logged and
    // returned. Merge errors above do not change the result.
    rc = hive.Unload(kLogFailure, kLogSuccess, kFlushHive);
    if (rc != ERROR_SUCCESS) {
        LogError(TEXT("Unloading the net registry hive failed!"));
        return rc;
    }
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_PLAIN, TEXT("Updated HKCU with current network profile."));
    return ERROR_SUCCESS;
}
