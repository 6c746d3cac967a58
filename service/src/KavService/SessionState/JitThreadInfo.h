// CJitThreadInfo: the streaming state of one local profile folder, held by the session registry
// and saved with its recorded file changes in the state file. The rest of the service talks to
// the folder's streaming thread through it: state bits and the control semaphore. Members whose
// bodies need the store, the driver library or the registry are defined with streaming (a layer
// above); code of this layer never calls them.
#pragma once

#include <memory>

#include "kavplatform.h"
#include "Common/CPtr.h"
#include "SessionState/RegChange.h"

struct PerfmonInstanceRecord;
struct KavJitContext;
class KavUserStore;
class CTlsUserData;

// The cross-platform settings state of the user, owned by the streaming state. The settings
// engine sits above this layer, so the state is held through this base only.
class ICpsUserState {
public:
    virtual ~ICpsUserState() = default;
};

#include "Common/ChangeRecordSink.h"

// One recorded file-system change of a session.
class CFSChange : public CRefCounted {
public:
    ULONGLONG m_nFRN = 0;
    CString m_sOldPath;
    CString m_sNewPath;
    DWORD m_nChange = 0;
    DWORD m_bIsDirectory = 0;
    DWORD m_bCopyRecursively = 0;
    FILETIME m_time{};
};

// State bits of CJitThreadInfo::m_nState. Every set, clear and test-and-clear is one interlocked
// step on the word, so requests made at once by different threads are all kept.
constexpr LONG JIT_STATE_TERMINATE = 0x1;
constexpr LONG JIT_STATE_STARTED = 0x2;           // the logon copy is complete
constexpr LONG JIT_STATE_SESSIONS_CHANGED = 0x4;  // read and cleared by the maintenance pass
constexpr LONG JIT_STATE_MOVE_SESSION = 0x8;      // the thread's session ended: take another
constexpr LONG JIT_STATE_ARM_TIMER = 0x10;        // a change was recorded: arm the write-back timer
constexpr LONG JIT_STATE_BG_FILL = 0x40;          // background fill requested
constexpr LONG JIT_STATE_REFRESH = 0x80;          // the network is back: resolve the store
constexpr LONG JIT_STATE_FORCED_BG_FILL = 0x100;  // background fill ignoring the size threshold
constexpr LONG JIT_STATE_WRITE_BACK_ALLOWED = 0x200;
constexpr LONG JIT_STATE_LOGON_PROCESSED = 0x400;

// Flags of CJitThreadInfo::ChangeNotify.
constexpr DWORD JIT_NOTIFY_FILE_CHANGE = 0x1;
constexpr DWORD JIT_NOTIFY_BG_FILL = 0x2;
constexpr DWORD JIT_NOTIFY_REFRESH = 0x4;
constexpr DWORD JIT_NOTIFY_FORCED_BG_FILL = 0x8;
constexpr DWORD JIT_NOTIFY_REG_CHANGE = 0x10;

// Per-user named semaphores, filled with the domain first and the user second, in the
// session-local namespace of the service, with their maximum counts.
constexpr LPCWSTR JIT_CONTROL_SEM_FORMAT = TEXT("KavJitThreadSem#%s#%s");
constexpr LPCWSTR JIT_DRIVER_SEM_FORMAT = TEXT("KavJitDriverSem#%s#%s");
constexpr LPCWSTR JIT_FS_CHANGE_SEM_FORMAT = TEXT("KavChangeThreadSem#%s#%s");
constexpr LPCWSTR JIT_REG_CHANGE_SEM_FORMAT = TEXT("KavRegChangeThreadSem#%s#%s");
constexpr LPCWSTR JIT_BG_SEM_FORMAT = TEXT("KavBGSem#%s#%s");
constexpr LONG JIT_CONTROL_SEM_MAX = 30;
constexpr LONG JIT_DRIVER_SEM_MAX = 30;
constexpr LONG JIT_CHANGE_SEM_MAX = 1;
constexpr LONG JIT_BG_SEM_MAX = 1;
CString JitSemaphoreName(LPCWSTR pszFormat, const CString& sDomain, const CString& sUser);

// A reference to an object of a layer above this one, which this layer cannot name: whoever
// stores it gives the function that lets it go, and the holder calls that when it drops it.
template <class T>
class CHeldAbove {
public:
    CHeldAbove() = default;
    ~CHeldAbove() { Reset(); }
    CHeldAbove(const CHeldAbove&) = delete;
    CHeldAbove& operator=(const CHeldAbove&) = delete;

    void Set(T* p, void (*pfnRelease)(T*)) {
        Reset();
        m_p = p;
        m_pfnRelease = pfnRelease;
    }
    void Reset() {
        T* p = m_p;
        m_p = nullptr;
        if (p && m_pfnRelease) m_pfnRelease(p);
    }
    T* Get() const { return m_p; }

private:
    T* m_p = nullptr;
    void (*m_pfnRelease)(T*) = nullptr;
};

// The streaming state of one local profile folder.
class CJitThreadInfo : public CRefCounted {
public:
    // A state without user, thread or driver context: the session registry's and the state
    // file's own use (offline sessions keep their recorded changes in it).
    CJitThreadInfo();
    // The state a logon makes for a streamed folder (streaming defines it). Takes a reference to
    // the store (none while offline) and owns the driver context from here on.
    CJitThreadInfo(DWORD nProfileDirKey, const CString& sUser, const CString& sDomain, const CString& sSID,
                   DWORD nSessionId, const CString& sProfileDir, KavUserStore* pStore,
                   KavJitContext* pContext);
    // Ends a thread still held (20 s at most), then closes the semaphores, the token and frees the
    // driver context.
    ~CJitThreadInfo();
    CJitThreadInfo(const CJitThreadInfo&) = delete;
    CJitThreadInfo& operator=(const CJitThreadInfo&) = delete;

    // Stores the three semaphores only when none is set yet (else nothing changes, traced); the
    // state owns them from then on.
    void SetSemaphores(HANDLE hControl, HANDLE hFSChange, HANDLE hRegChange);
    // Stores the thread (when the stored one or the new one is not none) and its id (when not 0).
    void SetThreadHandle(HANDLE hThread, DWORD nThreadId);
    // Sets or clears bit 0x2; when it changed, wakes the thread once. The release's result, else 0.
    BOOL StartJitSupport(BOOL bStarted);
    // Flags JIT_NOTIFY_*: sets the matching bits and, when any was set, wakes the thread once.
    // The release's result; 0 when nothing was set.
    BOOL ChangeNotify(DWORD nFlags);
    // Drops the cached performance records and sets bit 0x4; for the thread's current session
    // also sets bit 0x8 and wakes the thread. -1 matches no session.
    void ReleaseSession(DWORD nSessionId);
    // Sets bit 0x1 and wakes the thread; with bWait, WaitForThreadToTerminate(nTimeoutMs), else FALSE.
    BOOL Terminate(BOOL bWait, DWORD nTimeoutMs);
    // TRUE when the thread has ended, there is none, or its exit code cannot be read; FALSE while
    // it still runs after the wait, and at once when called on the thread itself.
    BOOL WaitForThreadToTerminate(DWORD nTimeoutMs);
    // TRUE while the thread exists and has not ended.
    BOOL StillRunning();
    // The streaming thread has started its folder's driver session, or will not serve at all.
    void SetServing();
    // Waits (machine clock) until SetServing, the thread's end or the time-out: stubs opened before
    // the folder's session exists are the driver's alone, and it fails them. TRUE when serving;
    // TRUE at once without a thread or when called on the thread itself.
    BOOL WaitUntilServing(DWORD nTimeoutMs);
    // The performance records of the sessions that use this profile folder, cached until the
    // next ReleaseSession.
    void GetPerfmonInstances(CArray<PerfmonInstanceRecord*>& records);
    // The fill bookkeeping of the streaming thread: the file in fill and since when; the filled
    // count rises on success only, never above the stub count.
    void PreCacheFill(const CString& sFile);
    void PostCacheFill(DWORD nResult);
    // The fill in progress: its start (seconds since 1970, 0 = none) and file, read together
    // under the fill lock.
    LONGLONG GetFillState(CString* psFile);
    // Ends the stall report of the fill in progress.
    void ClearFillStart() { InterlockedExchange64(&m_tFillStart, 0); }
    void SetStubCount(DWORD n) {
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_nStubCount), static_cast<LONG>(n));
    }
    DWORD GetStubCount() const { return m_nStubCount; }
    DWORD GetFilledCount() const { return m_nFilledCount; }
    // Writes the recorded file changes to the user store; entries that could not be written stay
    // for the next call. 167 when the list's lock cannot be taken (streaming defines it).
    DWORD SaveChangedFiles(CList<CString>* pDescriptions = nullptr, BOOL bIgnoreMirrored = FALSE);
    // Bits 0x200 and 0x400.
    void SetWriteBackAllowed(BOOL bAllowed = TRUE) {
        bAllowed ? SetState(JIT_STATE_WRITE_BACK_ALLOWED) : ClearState(JIT_STATE_WRITE_BACK_ALLOWED);
    }
    void SetLogonProcessed(BOOL bProcessed = TRUE) {
        bProcessed ? SetState(JIT_STATE_LOGON_PROCESSED) : ClearState(JIT_STATE_LOGON_PROCESSED);
    }
    // Interlocked changes of the state word; both return the word as it was before.
    LONG SetState(LONG nBits);
    LONG ClearState(LONG nBits);
    // Clears the bits and answers whether any of them was set.
    BOOL TestAndClearState(LONG nBits) { return (ClearState(nBits) & nBits) != 0; }
    BOOL IsTerminating() const { return (m_nState & JIT_STATE_TERMINATE) != 0; }

    // The user's store object, under its lock (streaming defines these: they need the store).
    // GetStore gives a counted reference, or none while the user is offline.
    void GetStore(CPtr<KavUserStore>* ppStore);
    void SetStore(KavUserStore* pStore);
    // KAVJIT_FreeContext on the driver context, if any (streaming defines it).
    void FreeDriverContext();
    KavJitContext* GetDriverContext() const { return m_driverContext.Get(); }

    // Plain accessors.
    HANDLE GetControlSemaphore() const { return m_hControlSem; }
    HANDLE GetFSChangeSemaphore() const { return m_hFSChangeSem; }
    HANDLE GetRegChangeSemaphore() const { return m_hRegChangeSem; }
    HANDLE GetToken() const { return m_hUserToken; }
    // The state owns the token from here on (a token already held is closed).
    void SetToken(HANDLE hToken);
    HANDLE GetThreadHandle() const { return m_hThread; }
    DWORD GetThreadId() const { return m_nThreadId; }
    DWORD GetSessionId() const { return m_nSessionID; }
    void SetSessionId(DWORD nSessionId) {
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_nSessionID), static_cast<LONG>(nSessionId));
    }
    DWORD GetProfileDirKey() const { return m_nProfileDirKey; }
    // JitThread's start argument.
    DWORD* GetProfileDirKeyAddress() { return &m_nProfileDirKey; }
    const CString& GetUser() const { return m_sUser; }
    const CString& GetDomain() const { return m_sDomain; }
    const CString& GetSID() const { return m_sSID; }
    const CString& GetProfileDir() const { return m_sProfileDir; }
    // The closing of a thread handle that never ran (its start failed): forgets it without waiting.
    void ForgetThread();

    // The process-wide change-record lock: guards every user's record queues and the
    // performance-record caches.
    static CCriticalSection& ChangeRecordLock();

    CString m_sUser;
    CString m_sDomain;
    CString m_sSID;
    CString m_sProfileDir;
    volatile DWORD m_nSessionID = 0;
    volatile LONG m_nState = JIT_STATE_WRITE_BACK_ALLOWED;
    volatile LONGLONG m_tFillStart = 0;
    CList<CPtr<CFSChange>> m_oFSChanges{10};
    CCriticalSection m_csFSChanges;
    HANDLE m_hUserToken = nullptr;  // owned; the logon thread's impersonation token
    HANDLE m_hThread = nullptr;     // owned; null while no streaming thread runs
    // Made by the first logon that needs it; destroyed with the state.
    std::unique_ptr<ICpsUserState> m_pCpsUserData;

private:
    DWORD m_nProfileDirKey = 0;
    DWORD m_nThreadId = 0;
    HANDLE m_hControlSem = nullptr;    // owned; wakes the streaming thread
    HANDLE m_hFSChangeSem = nullptr;   // owned; wakes the file change-log thread
    HANDLE m_hRegChangeSem = nullptr;  // owned; wakes the registry change-log thread
    HANDLE m_hServing = nullptr;       // owned; manual-reset, set by SetServing
    CHeldAbove<KavJitContext> m_driverContext;
    CHeldAbove<KavUserStore> m_store;
    CCriticalSection m_csStore;
    volatile DWORD m_nStubCount = 0;
    volatile DWORD m_nFilledCount = 0;
    // The fill file is written by the streaming thread and read by the maintenance pass.
    CString m_sFillFile;
    CCriticalSection m_csFill;
    CArray<PerfmonInstanceRecord*> m_aPerfRecords;  // under ChangeRecordLock()
    BOOL m_bPerfRecordsCached = FALSE;

    // Members of the change-tracking blocks follow, one block each.

    // Change records, their consumer threads and the file change list. Defined in Streaming;
    // SessionState code never calls them.
public:
    // Appends the records to the queue (each queued record holds its own reference) and wakes
    // the queue's consumer, starting it when none runs. Dropped when the lock cannot be taken.
    void QueueDriverChangeRecords(CList<CPtr<DriverChangeLogRecord>>& records);
    void QueueDriverRegChangeRecords(CList<CPtr<DriverRegChangeLogRecord>>& records);
    // Starts the consumer of a queue; 0 or the thread start's error (the next queueing retries).
    DWORD StartDriverChangeLogThread();
    DWORD StartDriverRegChangeLogThread();
    // Returns once every record queued before the call has been merged and the consumer has
    // ended (joined). The logoff calls both before it writes the changes back.
    void StopDriverChangeLogThread();
    void StopDriverRegChangeLogThread();
    // Releases what the reference holds and takes the next record (empty when none is left).
    void GetNextChangeRecord(CPtr<DriverChangeLogRecord>& record);
    void GetNextRegChangeRecord(CPtr<DriverRegChangeLogRecord>& record);

    // File change list (m_oFSChanges under m_csFSChanges). Paths below the local profile folder
    // are kept relative to it.
    void AddFSChange(ULONGLONG nFRN, FILETIME time, DWORD nChange, BOOL bIsDirectory, CString sSource,
                     CString sTarget, BOOL bSourceExcluded, BOOL bTargetExcluded);
    // Enters every kept object below sFolder with nChange, at pTime (null: each object's last
    // write time).
    DWORD AddDirectoryObjectsRecursivly(CString sFolder, BOOL bLogFailure, BOOL bLogExclusions,
                                        DWORD nChange, const FILETIME* pTime);
    // sTarget, renamed there from a sibling name it was built under, and all it holds: changed
    // at `time`, as if copied there in place.
    void AddPublishedObjects(ULONGLONG nFRN, FILETIME time, BOOL bIsDirectory, const CString& sTarget);
    void AdvanceListPositionIfNecessary(CFSChange* pFolder, const CString& sFolder, POSITION pos);
    void DeleteFSListEntry(ULONGLONG nFRN, BOOL bIsDirectory, FILETIME time);
    void DeleteFSSubObjects(const CString& sFolder, FILETIME time);
    void RenameFSSubObjects(ULONGLONG nFRN, const CString& sOldFolder, const CString& sNewFolder);

    // Under ChangeRecordLock().
    CList<CPtr<DriverChangeLogRecord>> m_oChangeRecords{10};
    CList<CPtr<DriverRegChangeLogRecord>> m_oRegChangeRecords{10};
    // A thread handle closed with the state.
    struct COwnedHandle {
        HANDLE h = nullptr;
        COwnedHandle() = default;
        COwnedHandle(const COwnedHandle&) = delete;
        COwnedHandle& operator=(const COwnedHandle&) = delete;
        ~COwnedHandle() {
            if (h) CloseHandle(h);
        }
    };
    // The running consumers (thread id 0 = none) and the handle of the latest one, which a stop
    // joins; both under the change-record lock.
    DWORD m_nChangeThreadId = 0;
    DWORD m_nRegChangeThreadId = 0;
    COwnedHandle m_hChangeThread;
    COwnedHandle m_hRegChangeThread;
    // Stops in progress: while one waits, a consumer ends as soon as its queue is empty.
    LONG m_nChangeStops = 0;
    LONG m_nRegChangeStops = 0;
public:
    // Registry change list. The bodies need the registry and the store and live with streaming
    // (Streaming/RegChangeList.cpp); SessionState code never calls them.
    // Merges one record of the registry monitor (the registry change-log thread's call).
    void AddRegChange(DWORD nObjectId, DWORD nChange, const CString& sPath, const CString& sNewPath);
    // Moves the entries of oList below sOldPath to below sNewPath. Under m_csRegChanges.
    void RenameRegSubObjects(DWORD nObjectId, const CString& sOldPath, const CString& sNewPath,
                             CList<CPtr<CRegChange>>& oList);
    // Enters every key below sPath in the user's live hive into the subkey list. Under
    // m_csRegChanges.
    DWORD AddRegObjectsRecursivly(const CString& sPath);
    // Drops the delete entries of a rename's target. Under m_csRegChanges.
    void UpdateRenameTargetObject(const CString& sNewPath);
    // Turns the lists into the changed and deleted keys and applies them to the store's hive copy
    // (NTUSER.DAT.NET). The entries it took stay in the lists until CompleteRegWriteBack(TRUE);
    // every call must be followed by CompleteRegWriteBack. Runs without impersonation. pTls: the
    // user context whose store folder keeps the hive's last good copy.
    DWORD SaveChangedRegistryKeys(const CTlsUserData* pTls, BOOL bTakenFromStore,
                                  CImpersonator* pImpersonator);
    DWORD ApplyRegChanges(const CTlsUserData* pTls, BOOL bTakenFromStore, CImpersonator* pImpersonator);
    // The end of the write-back SaveChangedRegistryKeys began: bStored when the store now holds
    // the merged hive; the entries it wrote are dropped unless a record changed them meanwhile.
    void CompleteRegWriteBack(BOOL bStored);
    // A change that could not be listed (no memory): the write-back compares whole hives from now on.
    void RegChangeLost(const CString& sPath);
    // Set by the streaming thread once the driver's registry monitor runs for the user. Only then
    // do the lists hold every registry change; otherwise the write-back compares whole hives.
    void SetRegistryMonitorRunning(BOOL bRunning) {
        InterlockedExchange(&m_bRegMonitorRunning, bRunning ? 1 : 0);
    }
    BOOL IsRegistryMonitorRunning() const { return m_bRegMonitorRunning != 0; }

    CList<CPtr<CRegChange>> m_oRegChanges;  // in arrival order
    CList<CPtr<CRegChange>> m_oRegSubKeys;  // keys found below rename targets
    CCriticalSection m_csRegChanges;        // guards both lists and the entries' fields
    // Work lists of one write-back, filled and read by the write-back's own thread.
    CList<CString> m_oChangedKeys;
    CList<CString> m_oDeletedKeys;
    volatile LONG m_bRegMonitorRunning = 0;
    // Background fill.
public:
    // The end of a background fill: the stubs filled are the stub count minus those left.
    void SetFilledCount(DWORD nFilled) {
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_nFilledCount), static_cast<LONG>(nFilled));
    }
};
