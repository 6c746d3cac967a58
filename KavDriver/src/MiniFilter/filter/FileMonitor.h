// The file change monitor of the monitor instance: creates, writes, renames, deletes, attribute
// and stream changes below the folders of the sessions, recorded into the sessions' change lists.
#pragma once

#include "KavJit.h"

FLT_POSTOP_CALLBACK_STATUS kavChangeMonitor_PostCreateCb(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects);
FLT_PREOP_CALLBACK_STATUS kavChangeMonitor_PreSetInfoCb(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                                        PVOID* CompletionContext);
FLT_POSTOP_CALLBACK_STATUS kavChangeMonitor_PostSetInfoCb(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                                          PVOID CompletionContext);
FLT_PREOP_CALLBACK_STATUS kavChangeMonitor_PreCleanupCb(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                                        PVOID* CompletionContext);
FLT_POSTOP_CALLBACK_STATUS kavChangeMonitor_PostCleanupCb(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                                          PVOID CompletionContext);
FLT_PREOP_CALLBACK_STATUS kavChangeMonitor_PreWriteCb(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                                      PVOID* CompletionContext);
NTSTATUS kavChangeMonitor_TransactionNotificationCb(PCFLT_RELATED_OBJECTS FltObjects, PFLT_CONTEXT TransactionContext,
                                                    ULONG NotificationMask);
// Context cleanup routines of the registration; the contexts are sized by this monitor.
VOID kavChangeMonitor_StreamContextCleanup(PFLT_CONTEXT Context, FLT_CONTEXT_TYPE ContextType);
VOID kavChangeMonitor_TransactionContextCleanup(PFLT_CONTEXT Context, FLT_CONTEXT_TYPE ContextType);
