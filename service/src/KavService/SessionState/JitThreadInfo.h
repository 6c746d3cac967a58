// CJitThreadInfo: the streaming state of one local profile folder, held by the session registry
// and saved with its recorded file changes in the state file. Streaming drives it; without a
// driver no streaming thread runs and the state only keeps its changes and wake-up semaphore.
#pragma once

#include <memory>

#include "kavplatform.h"
#include "Common/CPtr.h"
#include "SessionState/RegChange.h"

struct PerfmonInstanceRecord;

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

// The streaming state of one local profile folder.
class CJitThreadInfo : public CRefCounted {
public:
    CJitThreadInfo();
    ~CJitThreadInfo();
    CJitThreadInfo(const CJitThreadInfo&) = delete;
    CJitThreadInfo& operator=(const CJitThreadInfo&) = delete;

    void ChangeNotify(DWORD nFlags);
    // 1 when the streaming thread has ended or never ran; 0 while it still runs.
    BOOL Terminate(BOOL bWait, DWORD nTimeoutMs);
    void ReleaseSession(DWORD nSessionId);
    void GetPerfmonInstances(CArray<PerfmonInstanceRecord*>& records);
    void PreCacheFill(const CString& sFile);
    void PostCacheFill();
    // Writes the recorded file changes to the user store; entries that could not be written stay
    // for the next call. 167 when the list's lock cannot be taken. The replay belongs to
    // streaming: until it is built a non-empty list is left whole and the call says so (120).
    DWORD SaveChangedFiles(CList<CString>* pDescriptions = nullptr, BOOL bIgnoreMirrored = FALSE);
    // The logon's copy is complete: mid-session write-back may run, the logon has been processed.
    void SetWriteBackAllowed() { InterlockedExchange(&m_bWriteBackAllowed, 1); }
    void SetLogonProcessed() { InterlockedExchange(&m_bLogonProcessed, 1); }
    // Interlocked changes of the state word; both return the word as it was before.
    LONG SetState(LONG nBits);
    LONG ClearState(LONG nBits);

    CString m_sUser;
    DWORD m_nSessionID = 0;
    volatile LONG m_nState = 0;
    volatile LONGLONG m_tFillStart = 0;
    CString m_sFillFile;
    CList<CPtr<CFSChange>> m_oFSChanges{10};
    CCriticalSection m_csFSChanges;
    HANDLE m_hUserToken = nullptr;  // owned
    HANDLE m_hSemaphore = nullptr;  // owned; released to wake the streaming thread
    HANDLE m_hThread = nullptr;     // owned; null while no streaming thread runs
    volatile LONG m_bWriteBackAllowed = 0;
    volatile LONG m_bLogonProcessed = 0;
    // Made by the first logon that needs it; destroyed with the state.
    std::unique_ptr<ICpsUserState> m_pCpsUserData;

private:
    CArray<PerfmonInstanceRecord*> m_aPerfRecords;
    BOOL m_bPerfRecordsCached = FALSE;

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
    DWORD AddDirectoryObjectsRecursivly(CString sFolder, BOOL bLogFailures, BOOL bLogExclusions);
    void AdvanceListPositionIfNecessary(CFSChange* pFolder, const CString& sFolder, POSITION pos);
    void DeleteFSListEntry(ULONGLONG nFRN, BOOL bIsDirectory, FILETIME time);
    void DeleteFSSubObjects(const CString& sFolder, FILETIME time);
    void RenameFSSubObjects(ULONGLONG nFRN, const CString& sOldFolder, const CString& sNewFolder);

    // The process-wide change-record lock: both queues of every user and the consumer ids.
    static inline CCriticalSection s_csChangeRecords;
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
    // every call must be followed by CompleteRegWriteBack. Runs without impersonation.
    DWORD SaveChangedRegistryKeys(BOOL bTakenFromStore, CImpersonator* pImpersonator);
    DWORD ApplyRegChanges(BOOL bTakenFromStore, CImpersonator* pImpersonator);
    // The end of the write-back SaveChangedRegistryKeys began: bStored when the store now holds
    // the merged hive; the entries it wrote are dropped unless a record changed them meanwhile.
    void CompleteRegWriteBack(BOOL bStored);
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
};

// State bits of CJitThreadInfo::m_nState.
constexpr LONG JIT_STATE_TERMINATE = 0x1;
constexpr LONG JIT_STATE_SESSIONS_CHANGED = 0x4;
constexpr LONG JIT_STATE_MOVE_SESSION = 0x8;
