// Stub-open interception and fetch. Until it is built, creates pass unchanged, the queue keeps
// nothing, and the fetch messages answer STATUS_NOT_IMPLEMENTED.
#include "StubOpen.h"

#include "KavJitSession.h"

namespace {

PKAV_INSTANCE_CONTEXT ContextOf(PFLT_CALLBACK_DATA_QUEUE Cbdq) {
    return CONTAINING_RECORD(Cbdq, KAV_INSTANCE_CONTEXT, Cbdq);
}

}  // namespace

FLT_POSTOP_CALLBACK_STATUS kavdriver_PostCreateCb(PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, ULONG) {
    return FLT_POSTOP_FINISHED_PROCESSING;
}

NTSTATUS kavdriver_CsqInsertIo(PFLT_CALLBACK_DATA_QUEUE Cbdq, PFLT_CALLBACK_DATA Data, PVOID) {
    InsertTailList(&ContextOf(Cbdq)->QueueHead, &Data->QueueLinks);
    return STATUS_SUCCESS;
}

VOID kavdriver_CsqRemoveIo(PFLT_CALLBACK_DATA_QUEUE, PFLT_CALLBACK_DATA Data) {
    RemoveEntryList(&Data->QueueLinks);
}

PFLT_CALLBACK_DATA kavdriver_CsqPeekNextIo(PFLT_CALLBACK_DATA_QUEUE Cbdq, PFLT_CALLBACK_DATA Data, PVOID) {
    PLIST_ENTRY head = &ContextOf(Cbdq)->QueueHead;
    PLIST_ENTRY next = Data ? Data->QueueLinks.Flink : head->Flink;
    return next == head ? nullptr : CONTAINING_RECORD(next, FLT_CALLBACK_DATA, QueueLinks);
}

VOID kavdriver_CsqAcquire(PFLT_CALLBACK_DATA_QUEUE Cbdq, PKIRQL Irql) {
    if (Irql) *Irql = PASSIVE_LEVEL;
    ExAcquireFastMutex(&ContextOf(Cbdq)->QueueLock);
}

VOID kavdriver_CsqRelease(PFLT_CALLBACK_DATA_QUEUE Cbdq, KIRQL) {
    ExReleaseFastMutex(&ContextOf(Cbdq)->QueueLock);
}

VOID kavdriver_CsqCompleteCancelledIo(PFLT_CALLBACK_DATA_QUEUE, PFLT_CALLBACK_DATA Data) {
    Data->IoStatus.Status = STATUS_CANCELLED;
    Data->IoStatus.Information = 0;
    FltCompletePendedPostOperation(Data);
}

VOID kavdriver_CsqDrain(PKAV_INSTANCE_CONTEXT Context) {
    while (PFLT_CALLBACK_DATA data = FltCbdqRemoveNextIo(&Context->Cbdq, nullptr)) FltCompletePendedPostOperation(data);
}

NTSTATUS KAVRequest_CacheFill(UCHAR, PVOID, ULONG, PVOID, ULONG, PULONG Returned, BOOLEAN, BOOLEAN) {
    if (Returned) *Returned = 0;
    return STATUS_NOT_IMPLEMENTED;
}

VOID KAVRequest_ClearCacheList(PKAV_SESSION Session) {
    FltAcquirePushLockExclusive(&Session->CacheLock);
    KavFree(Session->CacheList, KAV_TAG_CACHE_LIST);
    Session->CacheList = nullptr;
    Session->NodesMade = 0;
    FltReleasePushLock(&Session->CacheLock);
}
