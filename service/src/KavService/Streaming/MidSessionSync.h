// Mid-session write-back: a streamed user's recorded changes written to the user store during
// the session. Every recorded change arms the streaming thread's timer for 10 seconds; when it
// expires and the last write-back is old enough, the streaming thread takes the user's dispatch
// event and the store lock and hands both to a write-back thread, which releases them.
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"

class CJitThreadInfo;
class CTlsUserData;
class KavUserStore;

constexpr DWORD MSS_DEFAULT_INTERVAL_S = 300;
// The test override below this is ignored: it would let write-backs follow each other nearly at
// once.
constexpr DWORD MSS_MIN_TEST_INTERVAL_S = 10;
// Delay from the last recorded change (or a refused expiry) to the timer's expiry.
constexpr LONGLONG MSS_TIMER_DELAY_100NS = 100000000;
// The write-back waits this long for the store lock; a lock still held by another machine then
// defers it to a later expiry.
constexpr DWORD MSS_STORE_LOCK_TIMEOUT_MS = 500;
// The streaming thread's clean-up waits this long for a running write-back thread.
constexpr DWORD MSS_STOP_WAIT_MS = 10000;

// Seconds between the starts of two write-backs of one profile: 300, or the smaller of 300 and
// the decimal value of the environment variable KAV_TEST_MIN_MSS_INTERVAL when it is at least 10.
// Read once per process; ComputeMinMidSessionSyncInterval reads it afresh.
DWORD GetMinMidSessionSyncInterval();
DWORD ComputeMinMidSessionSyncInterval();

// What the streaming thread knows of its state when its timer expires; the write-back thread
// holds a reference to the state and the store and a duplicate of the token while it runs.
struct MidSessionSyncState {
    CJitThreadInfo* pState = nullptr;
    KavUserStore* pStore = nullptr;  // null while the store is not known (offline logon)
    HANDLE hToken = nullptr;         // the state's impersonation token
    BOOL bWriteBackAllowed = FALSE;  // state bit 0x200
    BOOL bLogonProcessed = FALSE;    // state bit 0x400
    // No stub left: the streaming thread's flag, or its filled count at the stub count.
    BOOL bProfileComplete = FALSE;
};

// The expiry's view of a state, read now: the store (held for the caller in *ppStore), the token,
// bits 0x200 and 0x400, and profile complete when bProfileComplete (the streaming thread's flag)
// is set or the filled count has reached the stub count.
MidSessionSyncState ReadMidSessionSyncState(CJitThreadInfo* pState, BOOL bProfileComplete,
                                            CPtr<KavUserStore>* ppStore);

// Arms the timer 10 s from now when it exists, write-back is allowed (state bit 0x200) and the
// network counts as available; arming again moves the expiry on. 0 when armed or left unarmed by
// those conditions; the error of SetWaitableTimer otherwise.
DWORD ArmMidSessionSyncTimer(HANDLE hTimer, BOOL bWriteBackAllowed);

// The timer expired (the streaming thread, whose user context names the user; nNow in seconds
// since 1970). Starts a write-back thread when the interval since *ptLastWriteBack has passed,
// the logon has been processed, the store is known, the dispatch event is free and the store lock
// is taken within 500 ms. Otherwise re-arms the timer; a store lock that failed for another
// reason than its holder (the store unreachable) flags a network issue instead, and the next
// change after the network is back arms again. TRUE when a thread started: *phThread gets its
// handle for the wait set and *ptLastWriteBack := nNow; the store lock and the dispatch event
// then belong to the thread.
// pTls: the streaming thread's context, whose user the write-back is for.
BOOL MidSessionSyncTimerExpired(const MidSessionSyncState& state, const CTlsUserData* pTls, HANDLE hTimer,
                                LONGLONG nNow, LONGLONG* ptLastWriteBack, HANDLE* phThread);

// The write-back thread; pJob is the job MidSessionSyncTimerExpired made, which the thread owns.
unsigned WINAPI MidSessionSyncThread(void* pJob);

// The streaming thread's clean-up: waits up to 10000 ms for a running write-back thread, then
// closes its handle or hands it to the service's thread table; *phThread is cleared.
void StopMidSessionSync(HANDLE* phThread);

// The export of the user's cross-platform changes, which the settings engine (a peer layer)
// registers at service start; while none is registered a write-back leaves those changes to the
// logoff. The caller holds the exclusive store lock.
using PFN_MidSessionCpsExport = DWORD (*)(CJitThreadInfo* pState, KavUserStore* pStore);
void SetMidSessionCpsExport(PFN_MidSessionCpsExport pfnExport);
