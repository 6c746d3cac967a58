// Change records: the driver's change-log answers and the service's own file operations become
// records queued per user under one process-wide lock; one consumer thread per user and kind
// merges them into the user's file or registry change list.
#include "Streaming/DriverChangeRecord.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "Common/ErrorText.h"
#include "Common/FileReplacement.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/ServiceThreads.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Configuration/PathExclusion.h"
#include "CopyEngine/KavDriverClient.h"
#include "SessionState/UserDataList.h"
#include "Streaming/FileChangePaths.h"

namespace {

// A consumer waits this long for records while the user's streaming thread runs, else the short
// wait; with an empty queue after the wait it ends.
constexpr DWORD kConsumerIdleMs = 300000;
constexpr DWORD kConsumerShortIdleMs = 5000;
// How long a stop waits for the consumer to merge what is queued and end.
constexpr DWORD kConsumerJoinMs = 120000;
// The repeat check in TakeFileRecord looks at no more than this many records behind the head. It
// runs under the change-record lock, so the bound also limits how long one take keeps queueing
// threads waiting.
constexpr int kDuplicateLookahead = 10;

// One row per driver record type: the change bit stored in the queued record, and the name used in
// log lines. Two rows may share a bit, as file types 2 and 6 do with FS_CHANGE_MODIFIED.
struct TypeName {
    DWORD nBits;
    LPCWSTR pszName;
};
// Indexed by the record type (1-based).
constexpr TypeName kFileTypes[] = {{FS_CHANGE_CREATED, TEXT("OP_FILE_CREATE")},
                                   {FS_CHANGE_MODIFIED, TEXT("OP_FILE_MODIFY")},
                                   {FS_CHANGE_DELETED, TEXT("OP_FILE_DELETE")},
                                   {FS_CHANGE_RENAMED, TEXT("OP_FILE_RENAME")},
                                   {FS_CHANGE_ATTRIBUTES, TEXT("OP_FILE_ATTR")},
                                   {FS_CHANGE_MODIFIED, TEXT("OP_FILE_INFO")}};
// Same 1-based indexing as the file table, but with four rows: a registry record of type 5 is
// unknown and ends the walk, while type 5 in a file answer is an attribute change. The order of
// the rows must match the driver's numbering.
constexpr TypeName kRegTypes[] = {{FS_CHANGE_CREATED, TEXT("OP_REG_CREATE")},
                                  {FS_CHANGE_MODIFIED, TEXT("OP_REG_MODIFY")},
                                  {FS_CHANGE_DELETED, TEXT("OP_REG_DELETE")},
                                  {FS_CHANGE_RENAMED, TEXT("OP_REG_RENAME")}};

// Type 1 gives row 0; type 0 or a type past the table gives null. The record handlers use the
// result unchecked, because WalkBuffer has already refused types outside the size of the same
// table.
template <size_t N>
const TypeName* FindType(const TypeName (&table)[N], DWORD nType) {
    return nType >= 1 && nType <= N ? &table[nType - 1] : nullptr;
}

// UTF-16 text of nBytes at p, cut at its first terminator (the bytes may be unaligned).
CString ReadName(const void* p, DWORD nBytes) {
    // The extra zeroed element guarantees a terminator even when the name fills all its bytes. An
    // odd last byte is dropped: 7 bytes copy 6, which is 3 characters.
    std::vector<WCHAR> text(nBytes / sizeof(WCHAR) + 1, 0);
    std::memcpy(text.data(), p, nBytes / sizeof(WCHAR) * sizeof(WCHAR));
    return CString(text.data());
}

// The buffer as hex and text, 16 bytes a line, after a record that could not be read.
void DumpBuffer(const char* pszFunction, DWORD nType, DWORD nOffset, const BYTE* pBuffer, DWORD nBytes,
                BOOL bMalformed) {
    // A malformed record has no type worth logging, so nType is used only in the other message.
    if (bMalformed)
        LogError(Formatted(TEXT("%S: Malformed change log record, discarding buffer"), pszFunction));
    else
        LogError(Formatted(TEXT("%S: Unexpected change log record type (%d), discarding buffer"), pszFunction,
                           static_cast<int>(nType)));
    LogError(Formatted(TEXT("Unexpected record occurred at buffer offset 0x%x. Buffer size: 0x%x. Buffer dump:"),
                       nOffset, nBytes));
    // The last line may be short: a 40-byte buffer gives lines at offsets 0, 16 and 32, the last
    // with 8 bytes.
    for (DWORD nLine = 0; nLine < nBytes; nLine += 16) {
        const DWORD n = nBytes - nLine < 16 ? nBytes - nLine : 16;
        CString sLine = Formatted(TEXT("Buffer offset %04x: "), nLine);
        for (DWORD i = 0; i < n; ++i) {
            sLine += Formatted(TEXT("%02x "), pBuffer[nLine + i]);
            if (i == 7) sLine += TEXT("  ");
        }
        sLine += TEXT("  ");
        // The loop above adds its middle gap only after the eighth byte, so a line of fewer than 8
        // bytes gets the gap here. With three blanks for each missing byte, the text column then
        // starts at the same place on every line.
        if (n < 8) sLine += TEXT("  ");
        for (DWORD i = n; i < 16; ++i) sLine += TEXT("   ");
        for (DWORD i = 0; i < n; ++i) {
            const BYTE c = pBuffer[nLine + i];
            // Only printable ASCII is shown as itself; control bytes and everything from 0x7F up
            // become dots, so the dump cannot break the log line.
            sLine += (c >= 0x20 && c < 0x7F) ? static_cast<WCHAR>(c) : TEXT('.');
            if (i == 7) sLine += TEXT(" ");
        }
        LogError(sLine);
    }
}

// A device path of the driver as a drive-letter path, cut at its first terminator.
DWORD DrivePathOf(const void* pName, DWORD nBytes, CString* psPath) {
    // The name is copied first, since it may be unaligned and need not end in a terminator. The
    // output size is passed in characters, the input length in bytes.
    std::vector<WCHAR> device(nBytes / sizeof(WCHAR) + 1, 0);
    std::memcpy(device.data(), pName, nBytes / sizeof(WCHAR) * sizeof(WCHAR));
    std::vector<WCHAR> drive(device.size() + 4, 0);
    const DWORD rc = CallDevicePathToDrivePath(device.data(), nBytes, drive.data(), static_cast<DWORD>(drive.size()));
    // On failure *psPath keeps its old value, so callers must look at the return code before using
    // the path.
    if (rc == ERROR_SUCCESS) *psPath = CString(drive.data());
    return rc;
}

using PFN_Walk = const void* (*)(KavJitRequestContext*, const void*, DWORD*);

// Walks a change-log answer: handle(record) for each record as the library reads it. A record
// the library refuses or of an unknown type ends the walk with the dump of the whole buffer;
// the records are read only through the library, the buffer is only dumped as bytes.
template <class Handle>
void WalkBuffer(const char* pszFunction, KavJitRequestContext* pLog, PFN_Walk pfnWalk, DWORD nTypes,
                Handle&& handle) {
    // The first call, with no previous record, returns the first record and the length of the
    // whole answer. Each later call passes the record just handled to get the next one, and null
    // ends the walk.
    DWORD nTotal = 0;
    const BYTE* pFirst = static_cast<const BYTE*>(pfnWalk(pLog, nullptr, &nTotal));
    if (!pFirst || nTotal == 0) return;
    for (const BYTE* pRecord = pFirst; pRecord;
         pRecord = static_cast<const BYTE*>(pfnWalk(pLog, pRecord, nullptr))) {
        // A record pointer outside the answer ends the walk before anything is read through it. It
        // also keeps the offset calculated below within the buffer.
        if (pRecord < pFirst || pRecord >= pFirst + nTotal) break;
        const DWORD nOffset = static_cast<DWORD>(pRecord - pFirst);
        KavJitChangeRecord record{};
        // Records handled before a bad one are kept: the walk just stops, and the caller still
        // queues what it has collected so far.
        if (CallReadChangeRecord(pLog, pRecord, &record) != ERROR_SUCCESS) {
            DumpBuffer(pszFunction, 0, nOffset, pFirst, nTotal, TRUE);
            return;
        }
        // This check is what lets the handlers index their type table without testing for null, so
        // nTypes must be the size of the table the handler uses.
        if (record.dwType < 1 || record.dwType > nTypes) {
            DumpBuffer(pszFunction, record.dwType, nOffset, pFirst, nTotal, FALSE);
            return;
        }
        handle(record);
    }
}

// These two wrappers give the file and the registry log the same signature, so that one WalkBuffer
// serves both.
const void* WalkFileLog(KavJitRequestContext* pLog, const void* pPrevious, DWORD* pcbLength) {
    return CallGetChangeContextBuffer(pLog, pPrevious, pcbLength);
}
const void* WalkRegLog(KavJitRequestContext* pLog, const void* pPrevious, DWORD* pcbLength) {
    return CallGetRegChangeContextBuffer(pLog, pPrevious, pcbLength);
}

}  // namespace

// Turns one file change-log answer into records and queues them in one go. The records are
// gathered in a local list, so paths are converted and logged without holding the change-record
// lock. The result tells whether the answer held at least one usable record; FALSE also stands for
// a missing argument.
BOOL ProcessDriverChangeRecordBuffer(CPtr<CJitThreadInfo> pJit, KavJitRequestContext* pLog) {
    static constexpr char kFunction[] = "ProcessDriverChangeRecordBuffer";
    if (!pJit || !pLog) return FALSE;
    CList<CPtr<DriverChangeLogRecord>> records(10);
    WalkBuffer(kFunction, pLog, &WalkFileLog, std::size(kFileTypes),
               [&](const KavJitChangeRecord& raw) {
                   const TypeName& type = *FindType(kFileTypes, raw.dwType);
                   DWORD nBits = type.nBits;
                   const ULONGLONG nFRN = raw.ullFileId;
                   CString sPath, sTarget;
                   DWORD rc = DrivePathOf(raw.pName, raw.cbName, &sPath);
                   // A path that cannot be converted costs only this record; returning from the
                   // handler lets the walk go on with the next one.
                   if (rc != ERROR_SUCCESS) {
                       LogError(Formatted(TEXT("%S: Failed to convert driver change log source path <%s>. Error: 0x%x"),
                                          kFunction, (LPCWSTR)ReadName(raw.pName, raw.cbName), rc));
                       return;
                   }
                   LogMessage(LOG_CLASS_FS_NOTIFICATION, LOG_SEVERITY_INFORMATION,
                              Formatted(TEXT("%S: Got a %s change for FRN: %I64d <%s>"), kFunction, type.pszName,
                                        nFRN, (LPCWSTR)sPath));
                   // A named stream: the change is one of its file.
                   if (int nColon = sPath.Find(TEXT(':'), 2); nColon >= 0) {
                       LogMessage(LOG_CLASS_FS_NOTIFICATION, LOG_SEVERITY_INFORMATION,
                                  Formatted(TEXT("%S: Source is a stream (%s), changing operation to indicate a change "
                                                 "to the containing file."),
                                            kFunction, (LPCWSTR)sPath));
                       // The search starts at index 2 to pass over the colon of the drive letter.
                       // For "C:\a.txt:s" it finds index 8, and the path becomes "C:\a.txt".
                       sPath = sPath.Left(nColon);
                       // Whatever happened to the stream, its file was only modified. Without
                       // this, deleting a stream would be recorded as deleting the whole file.
                       nBits = FS_CHANGE_MODIFIED;
                   }
                   // The new name is filled only for records that carry one; otherwise sTarget
                   // stays empty, which HandleFileRecord reads as "no target". A target that
                   // cannot be converted drops the record, since half a rename could not be
                   // merged.
                   if (raw.cbNewName) {
                       rc = DrivePathOf(raw.pNewName, raw.cbNewName, &sTarget);
                       if (rc != ERROR_SUCCESS) {
                           LogError(Formatted(TEXT("%S: Failed to convert driver change log target path for <%s>. "
                                                   "Error: 0x%x"),
                                              kFunction, (LPCWSTR)sPath, rc));
                           return;
                       }
                       if (!sTarget.IsEmpty())
                           LogMessage(LOG_CLASS_FS_NOTIFICATION, LOG_SEVERITY_INFORMATION,
                                      Formatted(TEXT("%S: ... target FRN: %I64d <%s>"), kFunction, nFRN,
                                                (LPCWSTR)sTarget));
                   }
                   CPtr<DriverChangeLogRecord> record(new (std::nothrow) DriverChangeLogRecord);
                   if (!record) return;
                   record->m_nFileId = nFRN;
                   record->m_time = raw.ftTime;
                   // From here on the type is a change bit, not the driver's type number, which is
                   // why later code tests it with FS_CHANGE_ constants.
                   record->m_nType = nBits;
                   record->m_nAttributes = raw.dwAttributes;
                   record->m_sPath1 = sPath;
                   record->m_sPath2 = sTarget;
                   records.AddTail(record);
               });
    const BOOL bQueued = !records.IsEmpty();
    pJit->QueueDriverChangeRecords(records);
    return bQueued;
}

// Registry counterpart of ProcessDriverChangeRecordBuffer, with the same collect-then-queue order
// and the same meaning of the result. Key paths are taken as the driver gives them, without a
// device path conversion.
BOOL ProcessDriverRegChangeRecordBuffer(CPtr<CJitThreadInfo> pJit, KavJitRequestContext* pLog) {
    static constexpr char kFunction[] = "ProcessDriverRegChangeRecordBuffer";
    if (!pJit || !pLog) return FALSE;
    CList<CPtr<DriverRegChangeLogRecord>> records(10);
    WalkBuffer(kFunction, pLog, &WalkRegLog, std::size(kRegTypes),
               [&](const KavJitChangeRecord& raw) {
                   // One byte or none cannot hold a UTF-16 character, so there is no key name to
                   // record.
                   if (raw.cbName <= 1) return;
                   CPtr<DriverRegChangeLogRecord> record(new (std::nothrow) DriverRegChangeLogRecord);
                   if (!record) return;
                   record->m_time = raw.ftTime;
                   record->m_nChange = FindType(kRegTypes, raw.dwType)->nBits;
                   record->m_nKeyId = raw.dwKeyId;
                   record->m_sKeyPath = ReadName(raw.pName, raw.cbName);
                   if (record->m_nChange & FS_CHANGE_RENAMED) {
                       const CString sNewName = ReadName(raw.pNewName, raw.cbNewName);
                       LogMessage(LOG_CLASS_REGISTRY_ACTIONS, LOG_SEVERITY_INFORMATION,
                                  Formatted(TEXT("%S: renaming key %s to  target key: %s"), kFunction,
                                            (LPCWSTR)record->m_sKeyPath, (LPCWSTR)sNewName));
                       const int nSlash = record->m_sKeyPath.ReverseFind(TEXT('\\'));
                       // The new name replaces the last part of the old path: for "A\B\Old" and
                       // "New" the last backslash is at index 3, so "A\B\" is kept and the target
                       // is "A\B\New". A path without a backslash is replaced whole.
                       record->m_sTarget = nSlash < 0 ? sNewName : record->m_sKeyPath.Left(nSlash + 1) + sNewName;
                   }
                   records.AddTail(record);
               });
    const BOOL bQueued = !records.IsEmpty();
    pJit->QueueDriverRegChangeRecords(records);
    return bQueued;
}

// The per-kind state a consumer works on, so both kinds share one body.
namespace {

// Pointers to the members of CJitThreadInfo that belong to one kind of record, plus its functions.
// Queue, thread id and stop count are read and changed under the change-record lock. A nonzero
// thread id means that a consumer owns the queue; the stop count is the number of StopConsumer
// calls in progress.
template <class Record>
struct ConsumerKind {
    const char* pszThread;
    const char* pszStart;
    CList<CPtr<Record>> CJitThreadInfo::*pQueue;
    DWORD CJitThreadInfo::*pThreadId;
    CJitThreadInfo::COwnedHandle CJitThreadInfo::*pHandle;
    LONG CJitThreadInfo::*pStops;
    HANDLE (*pfnSemaphore)(const CJitThreadInfo&);
    unsigned(WINAPI* pfnThread)(void*);
    void (CJitThreadInfo::*pfnNext)(CPtr<Record>&);
    void (*pfnHandle)(CJitThreadInfo&, const Record&);
    BOOL bStickyShortWait;  // once the short wait was used it is kept
};

HANDLE FileSemaphore(const CJitThreadInfo& jit) {
    return jit.GetFSChangeSemaphore();
}
HANDLE RegSemaphore(const CJitThreadInfo& jit) {
    return jit.GetRegChangeSemaphore();
}

// A rename out of a sibling name publishes what was built there (a folder built whole, a file
// replaced whole): its content is the profile's from now on, under its final names, as copies
// made there in place would be recorded.
void HandlePublished(CJitThreadInfo& jit, const DriverChangeLogRecord& record, BOOL bDirectory) {
    // Starts as excluded, so the object is published only when the check succeeds and clearly says
    // that the final path is included.
    int bExcluded = 1;
    if (IsFSPathExcluded(record.m_sPath2, bDirectory, record.m_nAttributes, &bExcluded, nullptr, nullptr, nullptr,
                         TRUE, FALSE) != ERROR_SUCCESS ||
        bExcluded)
        return;
    jit.AddPublishedObjects(record.m_nFileId, record.m_time, bDirectory, record.m_sPath2);
}

void HandleFileRecord(CJitThreadInfo& jit, const DriverChangeLogRecord& record) {
    static constexpr char kFunction[] = "DriverChangeLogThread";
    // Taken from the attributes in the record, not from the disk: by the time the record is merged
    // the object may be renamed or gone.
    const BOOL bDirectory = (record.m_nAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // What lies under a sibling name is not published yet: no change of the profile.
    if (IsInReplacement(record.m_sPath1)) {
        // Only a rename from a sibling name to a final name counts. Creations and writes under the
        // sibling name, and renames from one sibling name to another, are dropped here.
        if ((record.m_nType & FS_CHANGE_RENAMED) && !record.m_sPath2.IsEmpty() && !IsInReplacement(record.m_sPath2))
            HandlePublished(jit, record, bDirectory);
        return;
    }
    int bExcluded = 0, bLink = 0;
    DWORD rc = IsFSPathExcluded(record.m_sPath1, bDirectory, record.m_nAttributes, &bExcluded, &bLink, nullptr,
                                nullptr, FALSE, FALSE);
    // Not found is expected for short-lived files, so it is dropped without a log line; other
    // errors are logged below and drop the record as well.
    if (rc == ERROR_FILE_NOT_FOUND) return;
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_FS_NOTIFICATION, LOG_SEVERITY_WARNING,
                   Formatted(TEXT("%S: IsFSPathExcluded returned error %d for file <%s>. Ignoring entry."), kFunction,
                             rc, (LPCWSTR)record.m_sPath1));
        return;
    }
    // A source excluded as a link is handled before the target is looked at: its file id is passed
    // on for removal from the change list, even if the record is a rename.
    if (bExcluded && bLink) {
        jit.DeleteFSListEntry(record.m_nFileId, bDirectory, record.m_time);
        return;
    }
    // Starts as excluded so that a record without a target, or with a target under a sibling name,
    // is judged by its source alone. An included source then goes on to AddFSChange; an excluded
    // one is discarded below.
    int bTargetExcluded = 1;
    if (!record.m_sPath2.IsEmpty() && !IsInReplacement(record.m_sPath2) &&
        IsFSPathExcluded(record.m_sPath2, bDirectory, record.m_nAttributes, &bTargetExcluded, nullptr, nullptr,
                         nullptr, TRUE, FALSE) != ERROR_SUCCESS)
        return;
    if (bExcluded && bTargetExcluded) {
        LogMessage(LOG_CLASS_FS_NOTIFICATION, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("%S: Both source and target folders are excluded for <%s>. Discarding driver change "
                                  "record."),
                             kFunction, (LPCWSTR)record.m_sPath1));
        return;
    }
    // Both exclusion results go along, because a rename may cross the border: an included source
    // with an excluded target leaves the recorded area, and the reverse enters it.
    jit.AddFSChange(record.m_nFileId, record.m_time, record.m_nType, bDirectory, record.m_sPath1, record.m_sPath2,
                    bExcluded, bTargetExcluded);
}

// The registry change list merges what this thread hands it.
void HandleRegRecord(CJitThreadInfo& jit, const DriverRegChangeLogRecord& record) {
    jit.AddRegChange(record.m_nKeyId, record.m_nChange, record.m_sKeyPath, record.m_sTarget);
}

// With FALSE at the end, the file consumer chooses its wait anew in each pass and returns to the
// long one if the streaming thread runs again. The registry kind below keeps the short wait once
// it has used it.
const ConsumerKind<DriverChangeLogRecord> kFileKind{"DriverChangeLogThread",
                                                    "CJitThreadInfo::StartDriverChangeLogThread",
                                                    &CJitThreadInfo::m_oChangeRecords,
                                                    &CJitThreadInfo::m_nChangeThreadId,
                                                    &CJitThreadInfo::m_hChangeThread,
                                                    &CJitThreadInfo::m_nChangeStops,
                                                    &FileSemaphore,
                                                    &DriverChangeLogThread,
                                                    &CJitThreadInfo::GetNextChangeRecord,
                                                    &HandleFileRecord,
                                                    FALSE};
const ConsumerKind<DriverRegChangeLogRecord> kRegKind{"DriverRegChangeLogThread",
                                                      "CJitThreadInfo::StartDriverRegChangeLogThread",
                                                      &CJitThreadInfo::m_oRegChangeRecords,
                                                      &CJitThreadInfo::m_nRegChangeThreadId,
                                                      &CJitThreadInfo::m_hRegChangeThread,
                                                      &CJitThreadInfo::m_nRegChangeStops,
                                                      &RegSemaphore,
                                                      &DriverRegChangeLogThread,
                                                      &CJitThreadInfo::GetNextRegChangeRecord,
                                                      &HandleRegRecord,
                                                      TRUE};

// Under the change-record lock (taken here; it is recursive).
template <class Record>
DWORD StartConsumer(CJitThreadInfo& jit, const ConsumerKind<Record>& kind) {
    // The lock is held until the new thread's id is stored. The thread compares its own id with
    // the stored one under this lock; if it could look earlier, it would find 0, take itself for
    // replaced and end with the records still queued.
    CSingleLock lock(&CJitThreadInfo::ChangeRecordLock());
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    // A consumer already owns the queue. A second one would merge records in parallel and lose
    // their order.
    if (jit.*kind.pThreadId) return ERROR_SUCCESS;
    // The thread's own reference, handed over with the start.
    InterlockedIncrement(&jit.m_nRefCount);
    unsigned nId = 0;
    HANDLE hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, kind.pfnThread, &jit, 0, &nId));
    if (!hThread) {
        const DWORD rc = GetLastError() ? GetLastError() : DWORD{ERROR_NOT_ENOUGH_MEMORY};
        InterlockedDecrement(&jit.m_nRefCount);  // the caller still holds one
        LogError(Formatted(TEXT("%S: Failed to start the change log thread. Error: 0x%x"), kind.pszStart, rc));
        return rc;
    }
    // Stored before the lock is released, and cleared only by the consumer itself, in EndIfIdle or
    // on its way out.
    jit.*kind.pThreadId = nId;
    HANDLE hJoin = nullptr;
    // The original handle goes to RegisterServiceThread below, so the state keeps a duplicate of
    // its own for StopConsumer to wait on. The duplicate of an earlier consumer is closed before
    // it is replaced.
    DuplicateHandle(GetCurrentProcess(), hThread, GetCurrentProcess(), &hJoin, 0, FALSE, DUPLICATE_SAME_ACCESS);
    CJitThreadInfo::COwnedHandle& owned = jit.*kind.pHandle;
    if (owned.h) CloseHandle(owned.h);
    owned.h = hJoin;
    RegisterServiceThread(hThread);
    return ERROR_SUCCESS;
}

template <class Record>
void QueueRecords(CJitThreadInfo& jit, const ConsumerKind<Record>& kind, CList<CPtr<Record>>& records) {
    // An empty list neither starts a consumer nor wakes one.
    if (records.IsEmpty()) return;
    CSingleLock lock(&CJitThreadInfo::ChangeRecordLock());
    if (!lock.Lock()) return;
    CList<CPtr<Record>>& queue = jit.*kind.pQueue;
    // Appended in the order given, so that a creation is merged before later changes of the same
    // object. The caller's list is left as it is.
    for (POSITION pos = records.GetHeadPosition(); pos;) queue.AddTail(records.GetNext(pos));
    // Started after the records are in the queue, so the new thread finds work on its first look.
    // If the start fails the id stays 0 and the records remain queued; the next queueing or a stop
    // tries again.
    if (!(jit.*kind.pThreadId)) StartConsumer(jit, kind);
    if (HANDLE hSemaphore = kind.pfnSemaphore(jit)) ReleaseSemaphore(hSemaphore, 1, nullptr);
}

// Returns when the queue was empty at some point after the call, every record taken before
// that merged, and the consumer ended.
template <class Record>
void StopConsumer(CJitThreadInfo& jit, const ConsumerKind<Record>& kind) {
    HANDLE hJoin = nullptr;
    {
        CSingleLock lock(&CJitThreadInfo::ChangeRecordLock());
        if (!lock.Lock()) return;
        // A count and not a flag, so that overlapping stops do not cancel each other. While it is
        // above zero, the consumer ends as soon as it finds its queue empty instead of waiting for
        // more.
        ++(jit.*kind.pStops);
        // Records may be left without a consumer, for example after a failed start; one is started
        // just to merge them before the stop returns.
        if (!(jit.*kind.pQueue).IsEmpty() && !(jit.*kind.pThreadId)) StartConsumer(jit, kind);
        // The wait uses its own duplicate, because the state's handle is closed and replaced as
        // soon as StartConsumer runs again.
        if (jit.*kind.pThreadId && (jit.*kind.pHandle).h)
            DuplicateHandle(GetCurrentProcess(), (jit.*kind.pHandle).h, GetCurrentProcess(), &hJoin, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
        if (HANDLE hSemaphore = kind.pfnSemaphore(jit)) ReleaseSemaphore(hSemaphore, 1, nullptr);
    }
    // The wait is made outside the lock: the consumer needs that lock for each record it takes and
    // to end, so waiting inside it would block both until the time-out.
    if (hJoin) {
        if (WaitForSingleObject(hJoin, kConsumerJoinMs) != WAIT_OBJECT_0)
            LogError(Formatted(TEXT("%S: The change log thread of <%s> did not end within %d ms."), kind.pszThread,
                               (LPCWSTR)jit.m_sUser, static_cast<int>(kConsumerJoinMs)));
        CloseHandle(hJoin);
    }
    CSingleLock lock(&CJitThreadInfo::ChangeRecordLock());
    if (lock.Lock()) --(jit.*kind.pStops);
}

// Ends the consumer when the queue is empty: its id is cleared under the lock that queueing
// takes, so a record queued afterwards starts a new consumer.
template <class Record>
BOOL EndIfIdle(CJitThreadInfo& jit, const ConsumerKind<Record>& kind, DWORD nSelf, BOOL bOnlyWhenStopping) {
    CSingleLock lock(&CJitThreadInfo::ChangeRecordLock());
    // TRUE tells the consumer to leave its loop. Without the lock it can no longer take records,
    // so going on would achieve nothing.
    if (!lock.Lock()) return TRUE;
    // The id is 0 or belongs to a successor; this thread no longer owns the queue and must not
    // touch the id.
    if (jit.*kind.pThreadId != nSelf) return TRUE;
    if (!(jit.*kind.pQueue).IsEmpty()) return FALSE;
    // With bOnlyWhenStopping, an empty queue ends the thread only if a stop is waiting; the call
    // after a quiet period passes FALSE and ends it in either case.
    if (bOnlyWhenStopping && !(jit.*kind.pStops)) return FALSE;
    jit.*kind.pThreadId = 0;
    return TRUE;
}

// The body of both consumers. Each pass merges everything queued, ends if a stop is waiting, and
// otherwise sleeps until the semaphore, the service's stop event or the time-out. Records are
// merged one at a time, in queue order.
template <class Record>
unsigned RunConsumer(void* pArgument, const ConsumerKind<Record>& kind) {
    auto* pRaw = static_cast<CJitThreadInfo*>(pArgument);
    if (!pRaw) {
        LogError(Formatted(TEXT("%S: Thread started with invalid JTI parameter!"), kind.pszThread));
        return ERROR_INVALID_PARAMETER;
    }
    // pJit takes its reference before the starter's is dropped, so the state stays referenced
    // throughout and lives until this thread returns.
    CPtr<CJitThreadInfo> pJit(pRaw);
    InterlockedDecrement(&pRaw->m_nRefCount);  // the starter's reference, now held by pJit
    CJitThreadInfo& jit = *pJit;
    // Gives this thread a user context of its own with the state's user and domain. If it cannot
    // be allocated the thread still runs, with a null context, so that queued records are not left
    // lying.
    CTlsUserData* pTls = new (std::nothrow) CTlsUserData;
    if (pTls) {
        pTls->m_sUser = jit.m_sUser;
        pTls->m_sDomain = jit.m_sDomain;
    } else {
        LogError(Formatted(TEXT("%S: Failed to allocate TLS structure!"), kind.pszThread));
    }
    g_pTlsUserData = pTls;
    const DWORD nSelf = GetCurrentThreadId();
    // The started thread finds its first records queued; it waits only once they are merged.
    HANDLE hSemaphore = kind.pfnSemaphore(jit), hStop = KavConfig::GetInstance().GetStopEvent();
    // The order matters: the semaphore comes first and the stop event last. When both are
    // signalled the wait reports the lower index, so new records are merged before the stop is
    // seen.
    HANDLE waits[2];
    DWORD nWaits = 0;
    if (hSemaphore) waits[nWaits++] = hSemaphore;
    if (hStop) waits[nWaits++] = hStop;
    BOOL bShortWait = FALSE;
    for (;;) {
        // Drains the queue. The lock is held only while a record is taken, not while it is merged,
        // so threads that queue records do not wait for the exclusion checks and the list update.
        for (;;) {
            CPtr<Record> record;
            {
                CSingleLock lock(&CJitThreadInfo::ChangeRecordLock());
                if (!lock.Lock() || jit.*kind.pThreadId != nSelf || (jit.*kind.pQueue).IsEmpty()) break;
                (jit.*kind.pfnNext)(record);
            }
            // The record is null if taking it failed; the loop then simply looks at the queue
            // again.
            if (record) kind.pfnHandle(jit, *record);
        }
        // Checked right after draining and before the wait, so a waiting stop does not have to sit
        // out an idle period.
        if (EndIfIdle(jit, kind, nSelf, TRUE)) break;
        bShortWait = (kind.bStickyShortWait && bShortWait) || !jit.StillRunning();
        const DWORD nTimeout = bShortWait ? kConsumerShortIdleMs : kConsumerIdleMs;
        // A state without a consumer semaphore (one made for an offline session) is looked at
        // after each quiet period.
        DWORD nWait = WAIT_TIMEOUT;
        // With nothing to wait on, nWait keeps its initial WAIT_TIMEOUT after the sleep, so that
        // pass is treated like any other quiet period.
        if (nWaits)
            nWait = WaitForMultipleObjects(nWaits, waits, FALSE, nTimeout);
        else
            Sleep(nTimeout);
        // The stop event is the last handle, so its index is nWaits - 1. The test of hStop is
        // needed: without a stop event that index is the semaphore's, and the first wake for new
        // records would end the thread. A failed wait also ends it, as repeating the wait would
        // spin.
        if (nWait == WAIT_FAILED || (hStop && nWait == WAIT_OBJECT_0 + nWaits - 1)) break;
        // If a record was queued just as the wait ran out, EndIfIdle returns FALSE and the next
        // pass merges it.
        if (nWait == WAIT_TIMEOUT && EndIfIdle(jit, kind, nSelf, FALSE)) break;
    }
    {
        CSingleLock lock(&CJitThreadInfo::ChangeRecordLock());
        // Needed for the exits that do not go through EndIfIdle, such as the stop event: an id
        // left behind would keep later records from starting a consumer. The comparison protects
        // the id of a successor.
        if (lock.Lock() && jit.*kind.pThreadId == nSelf) jit.*kind.pThreadId = 0;
    }
    // Cleared before the delete, so that the thread's pointer never refers to a freed context.
    g_pTlsUserData = nullptr;
    delete pTls;
    return ERROR_SUCCESS;
}

// Takes the head of the file queue, skipping it when one of the next records repeats it.
CPtr<DriverChangeLogRecord> TakeFileRecord(CList<CPtr<DriverChangeLogRecord>>& queue) {
    static constexpr char kFunction[] = "CJitThreadInfo::GetNextChangeRecord";
    int nSkipped = 0;
    // Each pass removes one record, and the last one in the queue has nothing behind it to repeat
    // it, so a queue that was not empty yields a record.
    while (!queue.IsEmpty()) {
        CPtr<DriverChangeLogRecord> head = queue.RemoveHead();
        // Renames are returned without the check. It compares only type and file id, and two
        // renames of one file have different paths, so dropping the first would lose a step from
        // its chain of names.
        if (head->m_nType & FS_CHANGE_RENAMED) return head;
        LogMessage(LOG_CLASS_FS_NOTIFICATION, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("%S: Removed a record from the list. FRN: %I64d. Checking for possible removals... "
                                  "List now holds %d record(s). Src = %s"),
                             kFunction, head->m_nFileId, static_cast<int>(queue.GetCount()),
                             (LPCWSTR)head->m_sPath1));
        BOOL bRepeated = FALSE;
        POSITION pos = queue.GetHeadPosition();
        // The later record is the one kept. With "modify 7, create 8, modify 7" queued, the first
        // modify finds its repeat in second place and is skipped, create 8 is returned, and the
        // next call returns the second modify with its later time.
        for (int i = 0; i < kDuplicateLookahead && pos && !bRepeated; ++i) {
            const CPtr<DriverChangeLogRecord>& next = queue.GetNext(pos);
            bRepeated = next->m_nType == head->m_nType && next->m_nFileId == head->m_nFileId;
        }
        if (bRepeated) {
            LogMessage(LOG_CLASS_FS_NOTIFICATION, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("%S: Found additional change record type %d for FRN %I64d <%s>, skipping record."),
                                 kFunction, static_cast<int>(head->m_nType), head->m_nFileId,
                                 (LPCWSTR)head->m_sPath1));
            ++nSkipped;
            continue;
        }
        // Counts what this call has skipped in all, which may be records of several files.
        const CString sSkipped =
            nSkipped ? Formatted(TEXT("Skipped %d duplicate change records. "), nSkipped) : CString();
        LogMessage(LOG_CLASS_FS_NOTIFICATION, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("%S: %sRemoved a record from the list. Now holds %d entries. src = %s"), kFunction,
                             (LPCWSTR)sSkipped, static_cast<int>(queue.GetCount()), (LPCWSTR)head->m_sPath1));
        return head;
    }
    return CPtr<DriverChangeLogRecord>();
}

}  // namespace

unsigned WINAPI DriverChangeLogThread(void* pJit) {
    return RunConsumer(pJit, kFileKind);
}

unsigned WINAPI DriverRegChangeLogThread(void* pJit) {
    return RunConsumer(pJit, kRegKind);
}

void CJitThreadInfo::QueueDriverChangeRecords(CList<CPtr<DriverChangeLogRecord>>& records) {
    QueueRecords(*this, kFileKind, records);
}

void CJitThreadInfo::QueueDriverRegChangeRecords(CList<CPtr<DriverRegChangeLogRecord>>& records) {
    QueueRecords(*this, kRegKind, records);
}

DWORD CJitThreadInfo::StartDriverChangeLogThread() {
    return StartConsumer(*this, kFileKind);
}

DWORD CJitThreadInfo::StartDriverRegChangeLogThread() {
    return StartConsumer(*this, kRegKind);
}

void CJitThreadInfo::StopDriverChangeLogThread() {
    StopConsumer(*this, kFileKind);
}

void CJitThreadInfo::StopDriverRegChangeLogThread() {
    StopConsumer(*this, kRegKind);
}

// The record is reset first, so the caller gets null both when the queue is empty and when the
// lock cannot be taken. The consumer already holds the lock when it calls this, which works
// because the lock is recursive.
void CJitThreadInfo::GetNextChangeRecord(CPtr<DriverChangeLogRecord>& record) {
    record.Reset();
    CSingleLock lock(&ChangeRecordLock());
    if (!lock.Lock()) return;
    record = TakeFileRecord(m_oChangeRecords);
}

// Takes the head as it is: unlike file records, registry records are not checked for repeats here.
void CJitThreadInfo::GetNextRegChangeRecord(CPtr<DriverRegChangeLogRecord>& record) {
    record.Reset();
    CSingleLock lock(&ChangeRecordLock());
    if (!lock.Lock() || m_oRegChangeRecords.IsEmpty()) return;
    record = m_oRegChangeRecords.RemoveHead();
}

DWORD GetFileFrnAndAttributes(const CString& sPath, BY_HANDLE_FILE_INFORMATION* pInfo, BOOL bLog) {
    static constexpr char kFunction[] = "GetFileFrnAndAttributes";
    CString sLong = sPath;
    AddLongPathPrefix(sLong);
    // Asking only for attributes lets the open succeed while others have the file open, in spite
    // of the share mode of 0. Backup semantics are needed to open a folder, and the reparse flag
    // opens a stub or link itself, not what it leads to.
    HANDLE h = CreateFileW(sLong, FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD rc = GetLastError();
        if (bLog)
            LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_ERROR,
                       Formatted(TEXT("%S: Failed to open file %s. Error: 0x%x, '%s'"), kFunction, (LPCWSTR)sPath, rc,
                                 (LPCWSTR)GetErrorMessageText(rc)));
        return rc;
    }
    // The error is read before CloseHandle, which could overwrite it. *pInfo may be used only when
    // the result is ERROR_SUCCESS.
    DWORD rc = GetFileInformationByHandle(h, pInfo) ? DWORD{ERROR_SUCCESS} : GetLastError();
    CloseHandle(h);
    if (rc != ERROR_SUCCESS && bLog)
        LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("%S: Failed to retrieve file information for %s. Error: 0x%x, '%s'"), kFunction,
                             (LPCWSTR)sPath, rc, (LPCWSTR)GetErrorMessageText(rc)));
    return rc;
}

namespace {

// The sink of the file wrappers: the two functions below.
class CDriverChangeSink final : public IChangeRecordSink {
public:
    DriverChangeLogRecord* CreateRecord(const CTlsUserData& user, UINT nType, const CString& sPath1,
                                        const CString& sPath2) override {
        return CreateFakeDriverChangeRecord(&user, nType, sPath1, sPath2);
    }
    void AddRecord(const CTlsUserData& user, DriverChangeLogRecord* pRecord) override {
        AddFakeDriverChangeRecord(&user, pRecord);
    }
};

// Holds no state: each call brings its user along, so one static object serves all users and stays
// valid for as long as it is registered.
CDriverChangeSink s_sink;

void StripLongPathPrefix(CString& sPath) {
    if (sPath.Left(4) == TEXT("\\\\?\\")) sPath = sPath.Mid(4);
}

// Strictly below: the base folder itself does not count. sBase must end in a backslash, or
// "C:\Data2\x" would pass as lying below "C:\Data".
BOOL IsBelow(const CString& sPath, const CString& sBase) {
    return sPath.GetLength() > sBase.GetLength() && sPath.Left(sBase.GetLength()).CompareNoCase(sBase) == 0;
}

}  // namespace

// Builds a record for an operation of the service itself, or returns null when there is nothing to
// record. The id and attributes are read from the disk during the call, so a deletion must be
// reported while the file still exists, and a rename after it has taken place.
DriverChangeLogRecord* CreateFakeDriverChangeRecord(const CTlsUserData* pTls, UINT nType, CString sPath1,
                                                    CString sPath2) {
    static constexpr char kFunction[] = "CreateFakeDriverChangeRecord";
    // Both values are needed: the profile path decides whether a change is recorded, and
    // AddFakeDriverChangeRecord finds the user's state by the session id.
    if (!pTls || pTls->m_nSessionID == 0 || pTls->m_sProfilePath.IsEmpty()) {
        LogError(Formatted(TEXT("%S: Called without TLS set up properly!! Unable to create change record."),
                           kFunction));
        return nullptr;
    }
    StripLongPathPrefix(sPath1);
    StripLongPathPrefix(sPath2);
    CString sBase = pTls->m_sProfilePath;
    if (sBase.Right(1) != TEXT("\\")) sBase += TEXT("\\");
    // The path to open for id and attributes: the source for a creation, modification or deletion,
    // the target for a rename. It stays null, and nothing is recorded, when the change does not
    // touch the profile or nType is not exactly one of these values.
    const CString* pExamined = nullptr;
    if (IsBelow(sPath1, sBase)) {
        if (nType == FS_CHANGE_CREATED || nType == FS_CHANGE_MODIFIED || nType == FS_CHANGE_DELETED)
            pExamined = &sPath1;
        else if (nType == FS_CHANGE_RENAMED)
            pExamined = &sPath2;
    } else if (IsBelow(sPath2, sBase) && nType == FS_CHANGE_RENAMED) {
        // A rename from outside into the profile. A rename out of it is caught by the branch
        // above, which also examines the target, as the object is there by now.
        pExamined = &sPath2;
    }
    // What is written under a sibling name is recorded once it takes its final name.
    if (!pExamined || IsInReplacement(*pExamined)) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileFrnAndAttributes(*pExamined, &info, TRUE) != ERROR_SUCCESS) return nullptr;
    DriverChangeLogRecord* pRecord = new (std::nothrow) DriverChangeLogRecord;
    if (!pRecord) {
        LogError(Formatted(TEXT("%S: Failed to create a %d record for session %d. Src: <%s>, tgt: <%s>."), kFunction,
                           nType, pTls->m_nSessionID, (LPCWSTR)sPath1, (LPCWSTR)sPath2));
        return nullptr;
    }
    pRecord->m_nFileId = FileReferenceNumber(info);
    pRecord->m_nAttributes = info.dwFileAttributes;
    // The time of this call, not of the later queueing.
    GetSystemTimeAsFileTime(&pRecord->m_time);
    pRecord->m_nType = nType;
    pRecord->m_sPath1 = sPath1;
    pRecord->m_sPath2 = sPath2;
    return pRecord;
}

// Queues a record made by CreateFakeDriverChangeRecord. Null is accepted, so the result of that
// function can be passed on unchecked.
void AddFakeDriverChangeRecord(const CTlsUserData* pTls, DriverChangeLogRecord* pRecord) {
    if (!pRecord) return;
    const DWORD nSession = pTls ? pTls->m_nSessionID : 0;
    CPtr<CJitThreadInfo> pJit;
    const DWORD rc = GetUserDataList().GetJitDataForSessionID(nSession, &pJit);
    if (rc != ERROR_SUCCESS || !pJit) {
        LogError(Formatted(TEXT("%S: Failed to retrieve JTI structure for session id %d. Error 0x%x."),
                           "AddFakeDriverChangeRecord", nSession, rc != ERROR_SUCCESS ? rc : DWORD{ERROR_NOT_FOUND}));
        return;
    }
    CList<CPtr<DriverChangeLogRecord>> records(1);
    // The list's smart pointer takes over the raw pointer; the caller must not use or free the
    // record afterwards.
    records.AddTail(CPtr<DriverChangeLogRecord>(pRecord));
    pJit->QueueDriverChangeRecords(records);
}

// From this call on the file wrappers report the service's own changes through s_sink;
// StopOwnChangeRecording takes the sink away again.
void StartOwnChangeRecording() {
    SetChangeRecordSink(&s_sink);
}

void StopOwnChangeRecording() {
    SetChangeRecordSink(nullptr);
}
