// Deletion of a local profile with the per-user traces Windows keeps for it (ProfileList entry,
// group-policy, identity-cache and app-readiness keys, the policy-result WMI namespace), and the
// deferred-deletion list: queued at logoff, worked off by a worker thread the maintenance pass
// starts, saved to the machine registry at service stop and restored at start.
#pragma once

#include "kavplatform.h"
#include "Common/CallSwitches.h"

// One queued deletion.
struct DeferredDeleteProfileEntry {
    CString sProfilePath;
    CString sSID;
    CString sUser;
    CString sDomain;
    LONGLONG nQueued = 0;  // _time64 when queued; 0 for entries restored at service start
};

// The process-wide list, new entries at the tail; every access holds g_csDeferredDeleteList.
extern CList<DeferredDeleteProfileEntry> g_oDeferredDeleteList;
extern CCriticalSection g_csDeferredDeleteList;

// Where the list waits across a service restart: one REG_MULTI_SZ value per entry.
#define KAV_PENDING_DELETE_KEY TEXT("Software\\Varnel\\Kav Service\\PendingProfileDeleteList")

// DeleteLocalProfile: whether files in use (32) leave the deletion successful.
inline constexpr BOOL kInUseTolerated = TRUE, kInUseIsFailure = FALSE;

// The folder and its per-SID registry traces. An empty SID deletes the folder only. bLogFailure,
// bLogProgress: what is logged; bInUseTolerance: files in use (32) do not fail the deletion.
// 0, or the first hard error; 2 and 3 (already gone) never fail it.
DWORD DeleteLocalProfile(CString sProfilePath, CString sSID, BOOL bLogFailure, BOOL bLogProgress,
                         BOOL bInUseTolerance);
// The SID's ProfileList entry, its group-policy and identity-cache keys and the keys named by the
// entry's Guid. A missing key counts as deleted; the first failure stops and is returned.
DWORD DeleteProfileRegistryEntries(const CString& sSID, BOOL bLogFailure);
// The user's namespace below ROOT\RSOP\USER. 0 once the query ran, whatever single deletions gave.
DWORD DeleteWMIInstance(const CString& sSID);

// Queues the folder for deletion, stamped with the current time; no duplicate check.
void AddToProfileDeferredDeleteList(const CString& sProfilePath, const CString& sSID, const CString& sUser,
                                    const CString& sDomain);
// Every entry of that folder and SID leaves the list (compared without case).
void RemoveFromProfileDeferredDeleteList(const CString& sProfilePath, const CString& sSID);
BOOL IsInProfileDeferredDeleteList(const CString& sProfilePath, const CString& sSID);
// The maintenance pass: starts the worker when entries wait and none runs.
void ProcessPendingProfileDeletes();
// The worker: deletes the entries queued at least ProfileDeleteDelay seconds ago whose user is not
// being processed (the dispatch event taken without waiting); failures stay listed. Returns 0, or 1
// when the list lock could not be taken.
unsigned WINAPI DeferredDeleteProfileThread(void* pUnused);
// Once at start, before logons are processed; once at stop, after the notifications ended.
void RestorePendingProfileDeletes();
void SavePendingProfileDeletes();
