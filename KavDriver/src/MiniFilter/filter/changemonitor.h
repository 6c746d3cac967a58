// The file change monitor's stream context: what happened to one file stream under a session
// folder since its changes were last handed to the sessions.
#pragma once

#include "kernel/fltkernel.h"

struct KAV_STREAM_CONTEXT {
    PFLT_FILE_NAME_INFORMATION CurrentName;  // as last opened or cleaned up
    PFLT_FILE_NAME_INFORMATION OldName;      // source and destination of the last rename
    PFLT_FILE_NAME_INFORMATION NewName;
    EX_PUSH_LOCK Lock;                       // guards the three names
    ULONGLONG FileId;                        // 0 until queried
    volatile LONG PendingDispositions;       // disposition changes sent down, not yet back
    volatile LONG DeleteCount;               // the first recorded delete marks the stream deleted
    volatile LONG Opens;                     // watched opens that will still clean up
    volatile LONG DeleteRequested;
    volatile LONG Deleted;
    volatile LONG DeleteOnClose;
    volatile LONG SizePending;
    volatile LONG AttributesPending;
    volatile LONG WrittenPending;
    volatile LONG RenamePending;
    ULONG_PTR CreateResult;  // information of the last successful create (FILE_CREATED pending)
    ULONG Attributes;
    ULONG SessionIds[2];     // profile owner, file-sharing owner; 0 = none
    ULONGLONG ChangeTime;
    ULONGLONG CreationTime;
    ULONGLONG DeleteTime;
};

// The filter manager's cleanup of a stream context: releases the names and the lock.
VOID KavStreamContextCleanup(PFLT_CONTEXT context, FLT_CONTEXT_TYPE type);

FLT_POSTOP_CALLBACK_STATUS kavChangeMonitor_PostCreateCb(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);
FLT_PREOP_CALLBACK_STATUS kavChangeMonitor_PreSetInfoCb(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                                        PVOID* completion);
FLT_POSTOP_CALLBACK_STATUS kavChangeMonitor_PostSetInfoCb(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                                          PVOID completion, FLT_POST_OPERATION_FLAGS flags);
FLT_PREOP_CALLBACK_STATUS kavChangeMonitor_PreCleanupCb(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                                        PVOID* completion);
FLT_POSTOP_CALLBACK_STATUS kavChangeMonitor_PostCleanupCb(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                                          PVOID completion, FLT_POST_OPERATION_FLAGS flags);
FLT_PREOP_CALLBACK_STATUS kavChangeMonitor_PreWriteCb(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);
