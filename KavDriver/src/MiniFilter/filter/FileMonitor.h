// The file change monitor of the monitor instance: creates, writes, renames, deletes, attribute
// and stream changes below the folders of the sessions, recorded into the sessions' change lists.
#pragma once

#include "KavJit.h"

// What happened to one file stream under a session folder since its changes were last handed
// to the sessions (paged pool, tag KASc).
struct KAV_STREAM_CONTEXT {
    PFLT_FILE_NAME_INFORMATION CurrentName;  // as last opened or cleaned up
    PFLT_FILE_NAME_INFORMATION OldName;      // source and destination of the last rename
    PFLT_FILE_NAME_INFORMATION NewName;
    EX_PUSH_LOCK Lock;                  // guards the three names
    ULONGLONG FileId;                   // 0 until queried
    volatile LONG PendingDispositions;  // disposition changes sent down, not yet back
    volatile LONG DeleteCount;          // the first recorded delete marks the stream deleted
    volatile LONG Opens;                // watched opens that will still clean up
    volatile LONG DeleteRequested;
    volatile LONG Deleted;
    volatile LONG DeleteOnClose;
    volatile LONG SizePending;
    volatile LONG AttributesPending;
    volatile LONG WrittenPending;
    volatile LONG RenamePending;
    ULONG_PTR CreateResult;  // information of the last successful create (FILE_CREATED pending)
    ULONG Attributes;
    ULONG SessionIds[KAV_OWNER_COUNT];  // per owner index; 0 = none
    ULONGLONG ChangeTime;
    ULONGLONG CreationTime;
    ULONGLONG DeleteTime;
};

FLT_POSTOP_CALLBACK_STATUS kavChangeMonitor_PostCreateCb(PFLT_CALLBACK_DATA Data,
                                                         PCFLT_RELATED_OBJECTS FltObjects);
FLT_PREOP_CALLBACK_STATUS kavChangeMonitor_PreSetInfoCb(PFLT_CALLBACK_DATA Data,
                                                        PCFLT_RELATED_OBJECTS FltObjects,
                                                        PVOID* CompletionContext);
FLT_POSTOP_CALLBACK_STATUS kavChangeMonitor_PostSetInfoCb(PFLT_CALLBACK_DATA Data,
                                                          PCFLT_RELATED_OBJECTS FltObjects,
                                                          PVOID CompletionContext);
FLT_PREOP_CALLBACK_STATUS kavChangeMonitor_PreCleanupCb(PFLT_CALLBACK_DATA Data,
                                                        PCFLT_RELATED_OBJECTS FltObjects,
                                                        PVOID* CompletionContext);
FLT_POSTOP_CALLBACK_STATUS kavChangeMonitor_PostCleanupCb(PFLT_CALLBACK_DATA Data,
                                                          PCFLT_RELATED_OBJECTS FltObjects,
                                                          PVOID CompletionContext);
FLT_PREOP_CALLBACK_STATUS kavChangeMonitor_PreWriteCb(PFLT_CALLBACK_DATA Data,
                                                      PCFLT_RELATED_OBJECTS FltObjects,
                                                      PVOID* CompletionContext);
// A set-information or cleanup post-operation that is draining (or not an IRP operation):
// nothing is recorded, but what its pre-operation handed over is let go.
VOID kavChangeMonitor_ReleaseCompletion(PFLT_CALLBACK_DATA Data, PVOID CompletionContext);
// The volume's GUID name followed by "\", copied into Name (98 bytes suffice).
NTSTATUS kavChangeMonitor_GetVolumeGuidName(PCFLT_RELATED_OBJECTS FltObjects, PUNICODE_STRING Name);
NTSTATUS kavChangeMonitor_TransactionNotificationCb(PCFLT_RELATED_OBJECTS FltObjects,
                                                    PFLT_CONTEXT TransactionContext, ULONG NotificationMask);
// Context cleanup routines of the registration; the contexts are sized by this monitor.
VOID kavChangeMonitor_StreamContextCleanup(PFLT_CONTEXT Context, FLT_CONTEXT_TYPE ContextType);
VOID kavChangeMonitor_TransactionContextCleanup(PFLT_CONTEXT Context, FLT_CONTEXT_TYPE ContextType);
