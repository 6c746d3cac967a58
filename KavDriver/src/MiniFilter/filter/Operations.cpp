// The common operation callbacks: non-IRP operations and draining post-operations are dropped
// here; creates go to the stub-open interception, the rest to the file change monitor.
#include "Operations.h"

#include "FileMonitor.h"
#include "StubOpen.h"

FLT_PREOP_CALLBACK_STATUS kavdriver_PreOpCb(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                            PVOID* CompletionContext) {
    if (!FLT_IS_IRP_OPERATION(Data)) return FLT_PREOP_SUCCESS_NO_CALLBACK;
    switch (Data->Iopb->MajorFunction) {
        case IRP_MJ_SET_INFORMATION: return kavChangeMonitor_PreSetInfoCb(Data, FltObjects, CompletionContext);
        case IRP_MJ_CLEANUP: return kavChangeMonitor_PreCleanupCb(Data, FltObjects, CompletionContext);
        case IRP_MJ_WRITE: return kavChangeMonitor_PreWriteCb(Data, FltObjects, CompletionContext);
        default: return FLT_PREOP_SUCCESS_NO_CALLBACK;
    }
}

FLT_POSTOP_CALLBACK_STATUS kavdriver_PostOpCb(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                              PVOID CompletionContext, FLT_POST_OPERATION_FLAGS Flags) {
    if (!FLT_IS_IRP_OPERATION(Data) || (Flags & FLTFL_POST_OPERATION_DRAINING)) {
        kavChangeMonitor_ReleaseCompletion(Data, CompletionContext);
        return FLT_POSTOP_FINISHED_PROCESSING;
    }
    switch (Data->Iopb->MajorFunction) {
        case IRP_MJ_CREATE: return kavdriver_PostCreateCb(Data, FltObjects, FltGetRequestorProcessId(Data));
        case IRP_MJ_SET_INFORMATION: return kavChangeMonitor_PostSetInfoCb(Data, FltObjects, CompletionContext);
        case IRP_MJ_CLEANUP: return kavChangeMonitor_PostCleanupCb(Data, FltObjects, CompletionContext);
        default: return FLT_POSTOP_FINISHED_PROCESSING;
    }
}
