// The operation callbacks the registration names: creates go to the stub decision or the
// change monitor by instance; set-information, cleanup and write reach the change monitor on
// the monitor instance only.
#include "changemonitor.h"
#include "provisional.h"

FLT_POSTOP_CALLBACK_STATUS kavdriver_PostCreateCb(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects);

FLT_PREOP_CALLBACK_STATUS kavdriver_PreOpCb(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                            PVOID* completion) {
    *completion = nullptr;
    if (objects->Instance != g_Kav.MonitorInstance) return FLT_PREOP_SUCCESS_NO_CALLBACK;
    switch (data->Iopb->MajorFunction) {
        case IRP_MJ_SET_INFORMATION:
            return kavChangeMonitor_PreSetInfoCb(data, objects, completion);
        case IRP_MJ_CLEANUP:
            return kavChangeMonitor_PreCleanupCb(data, objects, completion);
        case IRP_MJ_WRITE:
            return kavChangeMonitor_PreWriteCb(data, objects);
        default:
            return FLT_PREOP_SUCCESS_NO_CALLBACK;
    }
}

// A post-operation that is draining or not an IRP operation still lets go of what its
// pre-operation handed it.
FLT_POSTOP_CALLBACK_STATUS kavdriver_PostOpCb(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                              PVOID completion, FLT_POST_OPERATION_FLAGS flags) {
    const bool usable = FLT_IS_IRP_OPERATION(data) && !(flags & FLTFL_POST_OPERATION_DRAINING);
    switch (data->Iopb->MajorFunction) {
        case IRP_MJ_CREATE:
            return usable ? kavdriver_PostCreateCb(data, objects) : FLT_POSTOP_FINISHED_PROCESSING;
        case IRP_MJ_SET_INFORMATION:
            return kavChangeMonitor_PostSetInfoCb(data, objects, completion,
                                                  usable ? flags : flags | FLTFL_POST_OPERATION_DRAINING);
        case IRP_MJ_CLEANUP:
            return kavChangeMonitor_PostCleanupCb(data, objects, completion,
                                                  usable ? flags : flags | FLTFL_POST_OPERATION_DRAINING);
        default:
            return FLT_POSTOP_FINISHED_PROCESSING;
    }
}
