// Background fill: a thread that opens a streamed user's stub files, smallest first, so that the
// streaming thread fills them while the user is idle; and the stub walk that also counts a
// profile's stubs. The fill copies nothing itself: each open makes the driver ask the streaming
// thread, which fills the stub before the open returns, so fills of one profile never overlap.
#pragma once

#include <functional>

#include "kavplatform.h"
#include "Common/CPtr.h"

struct KavJitContext;
class CTlsUserData;
class KavUserStore;

// Upper size bounds, in bytes, of the size classes 1 to 3; class 4 takes everything larger.
constexpr ULONGLONG BGFILL_CLASS1_MAX = 4096;
constexpr ULONGLONG BGFILL_CLASS2_MAX = 0x20000;
constexpr ULONGLONG BGFILL_CLASS3_MAX = 0x80000;

// Calls onStub with the full path and size of every stub (a file carrying
// FILE_ATTRIBUTE_REPARSE_POINT) below sFolder, and afterFolder with the folder's path (ending in a
// backslash) once each folder's listing is done.
// Breadth first in listing order; junctions and symbolic links are not followed; a folder that
// cannot be listed is passed over.
void WalkStubFiles(const CString& sFolder, const std::function<void(const CString&, ULONGLONG)>& onStub,
                   const std::function<void(const CString&)>& afterFolder = {});

// Appends the full path of every stub (a file carrying FILE_ATTRIBUTE_REPARSE_POINT) below
// sFolder whose size in whole megabytes is at least nMinSizeMB to the list of its size class;
// one list may be given for several classes. Breadth first in listing order; junctions and
// symbolic links are not followed; a folder that cannot be listed is passed over. The driver
// context is not used.
void EnumerateStubFiles(const CString& sFolder, DWORD nMinSizeMB, KavJitContext* pContext,
                        CList<CString>* pClass1, CList<CString>* pClass2, CList<CString>* pClass3,
                        CList<CString>* pClass4);

// Flags of a job; each change is one interlocked operation, so a request set by the streaming
// thread while the job thread clears another flag is kept.
constexpr LONG BGFILL_FLAG_STOP = 0x1;
constexpr LONG BGFILL_FLAG_OFFLINE = 0x2;  // fill everything now: no pacing, no size threshold
constexpr LONG BGFILL_FLAG_FORCED = 0x4;   // no size threshold, 300-ms pacing time-out

// One background-fill job, held by the streaming thread and by the job's thread. The job owns
// copies of what its thread uses (the folder, the user name, a duplicate of the token), so it may
// outlive the streaming state that started it.
class BackgroundFillThreadInfo : public CRefCounted {
public:
    // The duplicate of hToken is the only failure: its code.
    static DWORD Create(const CString& sFolder, const CString& sUser, HANDLE hToken,
                        CPtr<BackgroundFillThreadInfo>* ppJob);
    ~BackgroundFillThreadInfo();
    BackgroundFillThreadInfo(const BackgroundFillThreadInfo&) = delete;
    BackgroundFillThreadInfo& operator=(const BackgroundFillThreadInfo&) = delete;

    // Sets stop and wakes the thread, waits up to 1000 ms for it, then closes *phThread or hands
    // it to the service's thread table; *phThread and the semaphore are cleared either way.
    void Stop(HANDLE* phThread);

    LONG SetFlags(LONG nFlags);    // returns the flags as they were
    LONG ClearFlags(LONG nFlags);  // returns the flags as they were
    LONG Flags() const { return m_nFlags; }
    // Stubs left when the thread ended; 1 while it runs or when it never started.
    LONG Remaining() const { return m_nRemaining; }

    HANDLE m_hSemaphore = nullptr;  // owned; "KavBGSem#<domain>#<user>", maximum 1
    CString m_sFolder;
    CString m_sUser;
    HANDLE m_hToken = nullptr;  // owned duplicate
    volatile LONG m_nFlags = 0;
    volatile LONG m_nRemaining = 1;
    // Set once the thread has taken an offline request: the offline flag itself is cleared then,
    // and the streaming thread still needs to know that the whole profile was to be filled.
    volatile LONG m_bOfflineFill = 0;
    // The job's own account for its log line: the stubs its first pass found (-1 before it), and
    // the stubs its opens filled. Fills made before it, or by the user meanwhile, are not its own.
    volatile LONG m_nStubsFound = -1;
    volatile LONG m_nFilledByJob = 0;

private:
    BackgroundFillThreadInfo() = default;
};

// The thread procedure; pJob is a job with a reference taken for the thread, which drops it.
unsigned WINAPI BackgroundFillThread(void* pJob);

// An offline fill that left stubs is started again only this long after the last one ended
// (the streaming thread's idle wake): a stub that can never be filled would otherwise have the
// whole profile walked and opened again, back to back, for the rest of the session.
constexpr DWORD BGFILL_RETRY_MS = 600000;

// The streaming thread's hold on its background fill. A job whose semaphore or thread could not
// be made stays without a thread, so that this streaming thread starts no other.
struct BackgroundFillSlot {
    CPtr<BackgroundFillThreadInfo> pJob;
    HANDLE hThread = nullptr;  // owned; null while no job thread runs
    // GetTickCount64 before which no job starts again; 0 = none pending.
    ULONGLONG nRetryAt = 0;

    BOOL Running() const { return hThread != nullptr; }
};

// The functions the streaming thread calls. Folder, domain and user come from the calling
// thread's user context (the streaming thread's); what the state holds is passed in, so that the
// job never reads the state after its start.

// At the top of each loop pass: starts a job when streaming is active, the logon copy has been
// seen complete, a fill is wanted, no job exists and the network counts as available. hToken is
// the state's token (the job keeps a duplicate). TRUE when a job thread started: its handle
// joins the wait set and the next wait is 10000 ms.
struct BackgroundFillStart {
    BOOL bStreamingActive = FALSE;
    BOOL bStartedSeen = FALSE;  // the logon copy has been seen complete
    BOOL bAlwaysCache = FALSE;  // a fill is wanted
    BOOL bForcedFill = FALSE;
};
// For the user of pTls, the streaming thread's context.
BOOL StartBackgroundFill(BackgroundFillSlot* pSlot, const CTlsUserData* pTls, HANDLE hToken,
                         const BackgroundFillStart& start);
// The streaming thread's next wait: nWaitMs, cut short so that it ends when a retry of the
// background fill falls due.
DWORD BackgroundFillWaitMs(const BackgroundFillSlot& slot, DWORD nWaitMs);
// A wait of the streaming thread timed out: lets the job open files until one open succeeds,
// when its thread runs, no write-back runs, write-back is allowed (state bit 0x200) and the
// network counts as available. TRUE when the job was released.
BOOL PaceBackgroundFill(const BackgroundFillSlot& slot, BOOL bWriteBackRunning, BOOL bWriteBackAllowed);
// A background-fill request: a running job's offline flag becomes bOffline and its forced flag
// bForced; without a running job, a retry that was put off may start at once.
void RequestBackgroundFill(BackgroundFillSlot* pSlot, BOOL bOffline, BOOL bForced);
// The store became reachable after an offline logon: a running job fills everything at once.
void SetBackgroundFillOffline(BackgroundFillSlot* pSlot);
// The job's thread has ended (its handle was signalled). *pnFilled gets the state's new filled
// count (nStubCount minus the stubs left). No stub left: *pbProfileComplete := TRUE and this
// machine's stamp leaves the pending area. *pbAlwaysCache := whether an offline fill left stubs
// (a new job is then wanted, BGFILL_RETRY_MS from now). The job is stopped and dropped and its own
// counts (the stubs it filled of those its first pass found) go to the store's background-fill
// log; pStore may be null (offline). The caller rebuilds its wait set.
void EndBackgroundFill(BackgroundFillSlot* pSlot, KavUserStore* pStore, LONG nStubCount, LONG* pnFilled,
                       BOOL* pbProfileComplete, BOOL* pbAlwaysCache);
// The streaming thread's clean-up: stops a running job and drops it.
void StopBackgroundFill(BackgroundFillSlot* pSlot);
