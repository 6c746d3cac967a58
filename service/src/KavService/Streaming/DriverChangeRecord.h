// Change records of the service's own file operations, joined to the session's file change log
// as if the driver had reported them; the file wrappers reach them through the change-record
// sink. The streaming states themselves come with profile streaming, which replaces the
// per-session queues below.
#pragma once

#include <vector>

#include "kavplatform.h"
#include "Common/ChangeRecordSink.h"
#include "Common/CPtr.h"

// A new record (count 0) for a change of the calling thread's user under its local profile
// folder, or null (no context, outside the profile, the path unreadable, no memory).
DriverChangeLogRecord* CreateFakeDriverChangeRecord(UINT nType, CString sPath1, CString sPath2);
// Hands the record to the change queue of the session of the thread's user; null does nothing.
// Takes references of its own; the caller's reference is not consumed.
void AddFakeDriverChangeRecord(DriverChangeLogRecord* pRecord);

// The least stand-in for a session's streaming state: a queue of records per session id.
void OpenSessionChangeQueue(DWORD nSessionId);
void CloseSessionChangeQueue(DWORD nSessionId);
// Removes and returns what the session's queue holds.
std::vector<CPtr<DriverChangeLogRecord>> TakeSessionChanges(DWORD nSessionId);

// Registers the sink that hands the file wrappers' records to the queues above (service start)
// and clears it (service stop; the wrappers then record nothing).
void StartOwnChangeRecording();
void StopOwnChangeRecording();
