// Change records: the driver's change logs and the service's own file operations (reported by
// the file wrappers through the change-record sink) queued per user, and the consumer threads
// that merge them into the user's file and registry change lists.
#pragma once

#include "kavplatform.h"
#include "Common/ChangeRecordSink.h"
#include "Common/CPtr.h"
#include "SessionState/JitThreadInfo.h"

struct KavJitRequestContext;

// Turns the records of a file change-log answer, as the driver client library reads them, into
// queued change records of the user; TRUE when at least one was queued. A record of unknown type
// or one the library will not read ends the walk (the buffer is dumped to the log). The caller
// still releases the context.
BOOL ProcessDriverChangeRecordBuffer(CPtr<CJitThreadInfo> pJit, KavJitRequestContext* pLog);
// The same for a registry change-log answer.
BOOL ProcessDriverRegChangeRecordBuffer(CPtr<CJitThreadInfo> pJit, KavJitRequestContext* pLog);

// The consumer threads: the argument is the user's CJitThreadInfo (a reference for the thread is
// taken by the starter).
unsigned WINAPI DriverChangeLogThread(void* pJit);
unsigned WINAPI DriverRegChangeLogThread(void* pJit);

// The file's BY_HANDLE_FILE_INFORMATION (reference number and attributes), opened for
// attributes only; a folder cannot be opened this way and gives an error.
DWORD GetFileFrnAndAttributes(const CString& sPath, BY_HANDLE_FILE_INFORMATION* pInfo, BOOL bLog);

// A new record (count 0) for a change of pTls's user under its local profile folder, or null (no
// context, outside the profile, the path unreadable, no memory).
DriverChangeLogRecord* CreateFakeDriverChangeRecord(const CTlsUserData* pTls, UINT nType, CString sPath1,
                                                    CString sPath2);
// Hands the record to the change queue of the session of pTls's user; null does nothing.
// Takes references of its own; the caller's reference is not consumed.
void AddFakeDriverChangeRecord(const CTlsUserData* pTls, DriverChangeLogRecord* pRecord);

// Registers the sink that hands the file wrappers' records to the queues above (service start)
// and clears it (service stop; the wrappers then record nothing).
void StartOwnChangeRecording();
void StopOwnChangeRecording();
