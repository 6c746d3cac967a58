// Stub-open interception: the stub instance sees every create that ends in a reparse, decides
// from the disposition, the access asked for and the opener whether to fetch the file (hold the
// create until the owner's client has filled it), reissue it on the stub itself, or leave it;
// and serves the client's get-request and reply messages for held creates.
#include "StubOpen.h"

#include "ChangeLog.h"
#include "FileMonitor.h"
#include "KavJitSession.h"
#include "KavJitTrace.h"

VOID kavdriver_WorkItemRoutine(PFLT_GENERIC_WORKITEM WorkItem, PVOID FilterObject, PVOID Context);

namespace {

constexpr ULONG kStubTag = 0x36;
const GUID kStubGuid = {0x3ebc6f68, 0xd37e, 0x4f78, {0xa2, 0x0e, 0x54, 0x9d, 0x49, 0x6f, 0x09, 0x1a}};
constexpr LONGLONG kFetchWait = -30LL * 10000000;  // 30 seconds, relative

// Requested access, with generic rights as the file system maps them.
constexpr ACCESS_MASK kReadData = 0x1, kWriteData = 0x2, kAppendData = 0x4, kExecute = 0x20,
                      kDelete = 0x10000, kSynchronize = 0x100000;

// Every open here is synchronous, and carries SYNCHRONIZE as a create for a synchronous handle
// does on Windows.
ACCESS_MASK MappedAccess(ACCESS_MASK access) {
    access |= kSynchronize;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= kReadData | kWriteData | kAppendData | kExecute;
    if (access & GENERIC_READ) access |= kReadData;
    if (access & GENERIC_WRITE) access |= kWriteData | kAppendData;
    if (access & GENERIC_EXECUTE) access |= kExecute;
    return access;
}

enum class Decision { Leave, Reissue, Fetch };

// Any other process: whatever reads or may write the content of an existing stub fetches it
// first, so that the file it then opens holds the data and a later fill cannot overwrite its
// writes; an overwrite or supersede fetches too (the fill drops the stub's tag, then the
// reissued open replaces the content and is recorded as a modification). Opens that need
// neither (attributes, delete, synchronize) get the stub itself.
Decision DecideForApplication(ULONG disposition, ACCESS_MASK access) {
    const bool content = access & (kReadData | kExecute | kWriteData | kAppendData);
    switch (disposition) {
        case FILE_SUPERSEDE:
        case FILE_CREATE:
        case FILE_OVERWRITE:
        case FILE_OVERWRITE_IF:
            return Decision::Fetch;
        case FILE_OPEN:
            return content ? Decision::Fetch : Decision::Reissue;
        case FILE_OPEN_IF:
            return content ? Decision::Fetch : Decision::Leave;
        default:
            return Decision::Leave;
    }
}

// The owner's client fills stubs: it opens them for write without reading and gets the stub
// itself; it reads a stub only once it is filled.
Decision DecideForClient(ULONG disposition, ACCESS_MASK access) {
    const bool read = access & kReadData;
    switch (disposition) {
        case FILE_OPEN:
            if (read) return Decision::Fetch;
            if (access & (kDelete | kSynchronize)) return Decision::Reissue;
            return access & (kAppendData | kExecute) ? Decision::Fetch : Decision::Leave;
        case FILE_CREATE:
            return Decision::Fetch;
        case FILE_OPEN_IF:
            return read || (access & (kAppendData | kExecute)) ? Decision::Fetch : Decision::Leave;
        case FILE_OVERWRITE_IF:
            return read ? Decision::Leave : Decision::Reissue;
        default:
            return Decision::Leave;
    }
}

bool IsStub(PFLT_CALLBACK_DATA data) {
    const PFLT_TAG_DATA_BUFFER tag = data->TagData;
    return tag && tag->FileTag == kStubTag && tag->TagDataLength >= 1 &&
           RtlEqualMemory(&tag->GenericGUIDReparseBuffer.TagGuid, &kStubGuid, sizeof(GUID));
}

PKAV_INSTANCE_CONTEXT ContextOf(PFLT_CALLBACK_DATA_QUEUE queue) {
    return KAV_CONTAINING_RECORD(queue, KAV_INSTANCE_CONTEXT, Cbdq);
}

PKAV_PENDED_CREATE RecordOf(PFLT_CALLBACK_DATA data) {
    return static_cast<PKAV_PENDED_CREATE>(data->QueueContext[0]);
}

// ---- Cache nodes ----------------------------------------------------------------------------

// Lets go of one hold on the node: the list's or a waiting create's. A hold is a reference, which
// does what a shared hold of a node lock would: the last one frees the node, so no waiter reads
// a freed node, and taking the node out of its list never waits for its waiters.
void KAVRequest_ReleaseCacheNodePushLock(PKAV_CACHE_NODE node) {
    if (InterlockedDecrement(&node->References) != 0) return;
    KavFree(node->Request, KAV_TAG_REQUEST);
    KavFree(node->Name.Buffer, KAV_TAG_STRING);
    KavFree(node, KAV_TAG_CACHE_NODE);
}

// Wakes every create waiting on the node; it stays set, so later waiters do not wait.
void KAVRequest_ReleaseCacheNodeThreads(PKAV_CACHE_NODE node) {
    KeSetEvent(&node->Filled, 0, FALSE);
}

// Takes the node out of its session's list (cache lock held exclusively) with `status` for its
// waiters, and wakes them. The list's hold goes.
void KAVRequest_DeleteCacheNode(PKAV_CACHE_NODE node, NTSTATUS status) {
    if (!node->Linked) return;
    node->Linked = FALSE;
    RemoveEntryList(&node->Links);
    node->ServiceStatus = status;
    KAVRequest_ReleaseCacheNodeThreads(node);
    KAVRequest_ReleaseCacheNodePushLock(node);
}

// A node a waiter gave up on is abandoned even while its other waiters are still leaving (a
// cancelled opener's work item may run late): a new open makes a new request, never joins it.
PKAV_CACHE_NODE KAVRequest_FindCacheNode(PKAV_SESSION session, PCUNICODE_STRING name) {
    for (PLIST_ENTRY e = session->CacheList->Flink; e != session->CacheList; e = e->Flink) {
        auto* node = KAV_CONTAINING_RECORD(e, KAV_CACHE_NODE, Links);
        if (!node->GaveUp && node->Name.Length == name->Length &&
            RtlEqualMemory(node->Name.Buffer, name->Buffer, name->Length))
            return node;
    }
    return nullptr;
}

// The node a fetch reply names by its id.
PKAV_CACHE_NODE KAVRequest_FindCacheNodeRequest(PKAV_SESSION session, ULONG id) {
    for (PLIST_ENTRY e = session->CacheList->Flink; e != session->CacheList; e = e->Flink) {
        auto* node = KAV_CONTAINING_RECORD(e, KAV_CACHE_NODE, Links);
        if (node->Id == id) return node;
    }
    return nullptr;
}

// The fetch request of a new node, laid out for a get request with a handle: the session's
// node count, the node id, the stub's name and its reparse data (owner byte first).
NTSTATUS KAVRequest_CachePopulate(PKAV_SESSION session, PKAV_CACHE_NODE node, const PFLT_TAG_DATA_BUFFER tag,
                                  UCHAR owner) {
    const ULONG nameBytes = node->Name.Length;
    const ULONG reparseBytes = tag->TagDataLength;
    const ULONG dataBytes = nameBytes + sizeof(WCHAR) + reparseBytes;
    kavjit::MessageHeader* request =
        KAVRequest_AllocateAndInitializeRequest(session, kavjit::kCodeGetRequest, dataBytes, owner);
    if (!request) return STATUS_NO_MEMORY;
    auto* fetch = reinterpret_cast<kavjit::FetchRequest*>(request);
    fetch->nodesMade = ULONG(session->NodesMade);
    fetch->nodeId = node->Id;
    fetch->pathBytes = nameBytes;
    fetch->dataBytes = dataBytes;
    auto* bytes = reinterpret_cast<PUCHAR>(request);
    RtlCopyMemory(bytes + kavjit::kFetchRequestFixedBytes, node->Name.Buffer, nameBytes);
    RtlCopyMemory(bytes + kavjit::kFetchRequestFixedBytes + nameBytes,
                  tag->GenericGUIDReparseBuffer.DataBuffer, reparseBytes);
    node->Request = request;
    node->RequestLength = request->length;
    return STATUS_SUCCESS;
}

// Each new request wakes the client once.
NTSTATUS KAVRequest_SignalServiceCacheFill(PKAV_SESSION session) {
    KavPushLockExclusive signal(session->SignalLock);
    KeReleaseSemaphore(session->RequestSemaphore, 0, 1, FALSE);
    return STATUS_SUCCESS;
}

// A node for `name` at the end of the session's list (cache lock held exclusively), counted
// among the nodes made and numbered after the session's last node id; the list holds it.
PKAV_CACHE_NODE KAVRequest_CreateCacheNode(PKAV_SESSION session, PCUNICODE_STRING name) {
    auto* node = static_cast<PKAV_CACHE_NODE>(KavAllocate(sizeof(KAV_CACHE_NODE), KAV_TAG_CACHE_NODE));
    auto* buffer =
        node ? static_cast<PWSTR>(KavAllocate(name->Length + sizeof(WCHAR), KAV_TAG_STRING)) : nullptr;
    if (!buffer) {
        KavFree(node, KAV_TAG_CACHE_NODE);
        return nullptr;
    }
    RtlCopyMemory(buffer, name->Buffer, name->Length);
    node->Name = UNICODE_STRING{name->Length, USHORT(name->Length + sizeof(WCHAR)), buffer};
    KeInitializeEvent(&node->Filled, NotificationEvent, FALSE);
    node->References = 1;
    InterlockedIncrement(&session->NodesMade);
    node->Id = ULONG(InterlockedIncrement(&session->LastNodeId));
    node->SessionId = session->Id;
    node->Linked = TRUE;
    InsertTailList(session->CacheList, &node->Links);
    return node;
}

// Opens `name` from the stub instance, below every instance, as a kernel handle with names
// compared without case; `file` (null when not wanted) receives the referenced file object.
NTSTATUS _OpenUsingFltCreate(PCUNICODE_STRING name, ACCESS_MASK access, ULONG attributes, ULONG share,
                             ULONG disposition, ULONG options, HANDLE* handle, PFILE_OBJECT* file) {
    UNICODE_STRING path = *name;
    OBJECT_ATTRIBUTES objectAttributes;
    InitializeObjectAttributes(&objectAttributes, &path, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr,
                               nullptr);
    IO_STATUS_BLOCK io{};
    return FltCreateFileEx2(g_Kav.Filter, g_Kav.StubInstance, handle, file, access, &objectAttributes, &io,
                            nullptr, attributes, share, disposition, options, nullptr, 0, 0, nullptr);
}

// Whether the file still carries a reparse point. A create held for a stub is served after its
// opener met the tag, perhaps long after: a fetch answered meanwhile may have filled the file.
// When it cannot be told, the file counts as a stub, which costs at most a needless request.
bool StillTagged(PCUNICODE_STRING name) {
    HANDLE handle = nullptr;
    PFILE_OBJECT file = nullptr;
    if (!NT_SUCCESS(_OpenUsingFltCreate(name, FILE_READ_ATTRIBUTES, FILE_ATTRIBUTE_NORMAL,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                        FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, &handle,
                                        &file)))
        return true;
    FILE_BASIC_INFORMATION basic{};
    const bool tagged = !NT_SUCCESS(FltQueryInformationFile(g_Kav.StubInstance, file, &basic, sizeof basic,
                                                            FileBasicInformation, nullptr)) ||
                        (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    ObDereferenceObject(file);
    FltClose(handle);
    return tagged;
}

// Finds the node of `name` in the session, or makes it with its request and wakes the client.
// The node comes back held and counted as waited on. No node and `filled` set: the file is no
// longer a stub, and the create is to be opened again as it is. That is known under the cache
// lock: a fill takes the tag off before its reply unlinks the node, so a create that finds no
// node finds the tag gone, and never asks a second fill of a file that openers may already hold
// (the client's write open of it would fail on them, or refuse them).
PKAV_CACHE_NODE KAVRequest_CreateFindCacheNode(PKAV_SESSION session, PCUNICODE_STRING name,
                                               const PFLT_TAG_DATA_BUFFER tag, bool* filled) {
    *filled = false;
    if (!session->CacheList) return nullptr;
    KavPushLockExclusive nodes(session->CacheLock);
    PKAV_CACHE_NODE node = KAVRequest_FindCacheNode(session, name);
    if (!node && !(*filled = !StillTagged(name))) {
        const UCHAR owner = tag->GenericGUIDReparseBuffer.DataBuffer[0];
        node = KAVRequest_CreateCacheNode(session, name);
        if (node && !NT_SUCCESS(KAVRequest_CachePopulate(session, node, tag, owner))) {
            // Unmade before anyone saw it: it counts as never made.
            InterlockedDecrement(&session->NodesMade);
            KAVRequest_DeleteCacheNode(node, STATUS_NO_MEMORY);
            node = nullptr;
        }
        if (node) KAVRequest_SignalServiceCacheFill(session);
    }
    if (node) {
        InterlockedIncrement(&node->References);
        ++node->Waiters;
    }
    return node;
}

// The session of the stub's owner (the first byte of its reparse data) whose folder holds the
// file, under the session-list lock, and that session's node for the file.
PKAV_CACHE_NODE KAVRequest_CreateFindCacheNodeFromFileSpec(PCUNICODE_STRING name,
                                                           const PFLT_TAG_DATA_BUFFER tag, bool* filled) {
    *filled = false;
    const UCHAR owner = tag->GenericGUIDReparseBuffer.DataBuffer[0];
    KavPushLockShared sessions(g_Kav.SessionListLock);
    PKAV_SESSION session =
        KavOwnerIndex(owner) < KAV_OWNER_COUNT ? KAVRequest_GetSessionNodeFromFileSpec(name, owner) : nullptr;
    return session ? KAVRequest_CreateFindCacheNode(session, name, tag, filled) : nullptr;
}

// The node of the held create's file, by its normalized name (see above for `filled`).
PKAV_CACHE_NODE kavdriver_CreateFindCacheNode(PFLT_CALLBACK_DATA data, bool* filled) {
    *filled = false;
    PFLT_FILE_NAME_INFORMATION name = nullptr;
    if (!NT_SUCCESS(FltGetFileNameInformation(
            data, g_Kav.NameQueryOptions | FLT_FILE_NAME_ALLOW_QUERY_ON_REPARSE, &name)))
        return nullptr;
    PKAV_CACHE_NODE node = KAVRequest_CreateFindCacheNodeFromFileSpec(&name->Name, data->TagData, filled);
    FltReleaseFileNameInformation(name);
    return node;
}

// A waiting create leaves its node. Once a waiter has given up on the reply and the last one
// has left (given up or cancelled, in any order), the node leaves the list too: a later open
// makes a new request instead of waiting on this one.
void LeaveNode(PKAV_CACHE_NODE node, bool gaveUp) {
    {
        KavPushLockShared sessions(g_Kav.SessionListLock);
        // A node whose session is gone was taken out of the list with it.
        if (PKAV_SESSION session = KAVRequest_FindSessionById(node->SessionId)) {
            KavPushLockExclusive nodes(session->CacheLock);
            --node->Waiters;
            if (gaveUp) node->GaveUp = TRUE;
            if (node->GaveUp && node->Waiters == 0) KAVRequest_DeleteCacheNode(node, STATUS_TIMEOUT);
        }
    }
    KAVRequest_ReleaseCacheNodePushLock(node);
}

// ---- Held creates -----------------------------------------------------------------------------

enum class WaitOutcome { Released, Filled, TimedOut, Stopping };

// Waits at most 30 seconds for the first of: the create's cancel or drain, the node's fill, and
// the stub instance's teardown.
WaitOutcome KAVRequest_WaitForCacheFill(PKAV_PENDED_CREATE record, PKAV_CACHE_NODE node, PKEVENT stop) {
    PVOID objects[3] = {&record->Released, &node->Filled, stop};
    LARGE_INTEGER timeout;
    timeout.QuadPart = kFetchWait;
    switch (KeWaitForMultipleObjects(stop ? 3 : 2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout,
                                     nullptr)) {
        case STATUS_WAIT_0:
            return WaitOutcome::Released;
        case STATUS_WAIT_1:
            return WaitOutcome::Filled;
        case STATUS_TIMEOUT:
            return WaitOutcome::TimedOut;
        default:
            return WaitOutcome::Stopping;
    }
}

void FreeRecord(PKAV_PENDED_CREATE record) {
    if (record->InstanceContext) FltReleaseContext(record->InstanceContext);
    ExFreeToNPagedLookasideList(&g_Kav.PendedCreateList, record);
}

// Completes a create taken out of the queue for good and lets its work item free the record.
void CompleteAndRelease(PFLT_CALLBACK_DATA data) {
    PKAV_PENDED_CREATE record = RecordOf(data);
    FltCompletePendedPostOperation(data);
    if (record) KeSetEvent(&record->Released, 0, FALSE);
}

// Serves one held create until it is filled, given up, cancelled or drained. Returns the
// create when this routine still holds it (to be completed), else null.
PFLT_CALLBACK_DATA ServeHeldCreate(PKAV_PENDED_CREATE record, PFLT_CALLBACK_DATA data, PKAV_CACHE_NODE node) {
    PKAV_INSTANCE_CONTEXT context = record->InstanceContext;
    bool gaveUp = false;
    for (;;) {
        // Queued while it waits, so that its opener can cancel it.
        record->StartWorkItem = FALSE;
        NTSTATUS st = FltCbdqInsertIo(&context->Cbdq, data, &record->QueueContext, nullptr);
        if (!NT_SUCCESS(st) && st != STATUS_PENDING) break;  // the queue is going: complete it as it is
        const WaitOutcome outcome = KAVRequest_WaitForCacheFill(record, node, context->StopEvent);
        data = FltCbdqRemoveIo(&context->Cbdq, &record->QueueContext);
        if (!data) {
            // Cancelled or drained: whoever took it completes it and then releases the record.
            KeWaitForSingleObject(&record->Released, Executive, KernelMode, FALSE, nullptr);
            break;
        }
        if (outcome == WaitOutcome::Released || outcome == WaitOutcome::Stopping) break;
        gaveUp = outcome == WaitOutcome::TimedOut;
        const NTSTATUS status = gaveUp ? STATUS_TIMEOUT : node->ServiceStatus;
        data->IoStatus.Status = status;
        if (!NT_SUCCESS(status)) {
            data->IoStatus.Information = 0;  // the open fails with the client's status
        } else {
            // Filled (the client removed the tag) or no answer: the file system opens it again.
            FltReissueSynchronousIo(context->Instance, data);
        }
        break;
    }
    LeaveNode(node, gaveUp);
    return data;
}

}  // namespace

// ---- Queue callbacks ----------------------------------------------------------------------------

NTSTATUS kavdriver_CsqInsertIo(PFLT_CALLBACK_DATA_QUEUE Cbdq, PFLT_CALLBACK_DATA Data, PVOID) {
    PKAV_INSTANCE_CONTEXT context = ContextOf(Cbdq);
    PKAV_PENDED_CREATE record = RecordOf(Data);
    if (!record || !record->StartWorkItem) {
        InsertTailList(&context->QueueHead, &Data->QueueLinks);
        return STATUS_SUCCESS;
    }
    InsertHeadList(&context->QueueHead, &Data->QueueLinks);
    PFLT_GENERIC_WORKITEM item = FltAllocateGenericWorkItem();
    NTSTATUS status = item ? FltQueueGenericWorkItem(item, context->Instance, kavdriver_WorkItemRoutine,
                                                     DelayedWorkQueue, record)
                           : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        RemoveEntryList(&Data->QueueLinks);
        if (item) FltFreeGenericWorkItem(item);
    }
    return status;
}

VOID kavdriver_CsqRemoveIo(PFLT_CALLBACK_DATA_QUEUE, PFLT_CALLBACK_DATA Data) {
    RemoveEntryList(&Data->QueueLinks);
}

PFLT_CALLBACK_DATA kavdriver_CsqPeekNextIo(PFLT_CALLBACK_DATA_QUEUE Cbdq, PFLT_CALLBACK_DATA Data, PVOID) {
    PLIST_ENTRY head = &ContextOf(Cbdq)->QueueHead;
    PLIST_ENTRY next = Data ? Data->QueueLinks.Flink : head->Flink;
    return next == head ? nullptr : KAV_CONTAINING_RECORD(next, FLT_CALLBACK_DATA, QueueLinks);
}

VOID kavdriver_CsqAcquire(PFLT_CALLBACK_DATA_QUEUE Cbdq, PKIRQL Irql) {
    if (Irql) *Irql = PASSIVE_LEVEL;
    ExAcquireFastMutex(&ContextOf(Cbdq)->QueueLock);
}

VOID kavdriver_CsqRelease(PFLT_CALLBACK_DATA_QUEUE Cbdq, KIRQL) {
    ExReleaseFastMutex(&ContextOf(Cbdq)->QueueLock);
}

// The opener's thread cancelled the open: it completes as cancelled, and only its own work item
// lets go of the node; the other opens of the file keep waiting.
VOID kavdriver_CsqCompleteCancelledIo(PFLT_CALLBACK_DATA_QUEUE, PFLT_CALLBACK_DATA Data) {
    Data->IoStatus.Status = STATUS_CANCELLED;
    Data->IoStatus.Information = 0;
    CompleteAndRelease(Data);
}

VOID kavdriver_CsqDrain(PKAV_INSTANCE_CONTEXT Context) {
    while (PFLT_CALLBACK_DATA data = FltCbdqRemoveNextIo(&Context->Cbdq, nullptr)) CompleteAndRelease(data);
}

// ---- Serving a held create ----------------------------------------------------------------------

VOID kavdriver_WorkItemRoutine(PFLT_GENERIC_WORKITEM WorkItem, PVOID, PVOID Context) {
    auto* record = static_cast<PKAV_PENDED_CREATE>(Context);
    PKAV_INSTANCE_CONTEXT context = record->InstanceContext;
    InterlockedIncrement(&context->PendedCount);
    PFLT_CALLBACK_DATA data = FltCbdqRemoveIo(&context->Cbdq, &record->QueueContext);
    if (!data) {
        KeWaitForSingleObject(&record->Released, Executive, KernelMode, FALSE, nullptr);
    } else {
        bool filled = false;
        if (auto* node = kavdriver_CreateFindCacheNode(data, &filled)) {
            record->CacheNode = node;
            data = ServeHeldCreate(record, data, node);
        } else if (filled) {
            FltReissueSynchronousIo(context->Instance, data);
        }
    }
    // A create no session holds keeps the file system's reparse answer.
    if (data) FltCompletePendedPostOperation(data);
    InterlockedDecrement(&context->PendedCount);
    FreeRecord(record);
    FltFreeGenericWorkItem(WorkItem);
}

namespace {

// Holds the create in the stub instance's queue; a work item serves it.
FLT_POSTOP_CALLBACK_STATUS kavdriver_PendPostCreateIrp(PCFLT_RELATED_OBJECTS objects,
                                                       PFLT_CALLBACK_DATA data) {
    auto* record =
        static_cast<PKAV_PENDED_CREATE>(ExAllocateFromNPagedLookasideList(&g_Kav.PendedCreateList));
    if (!record) {
        data->IoStatus.Status = STATUS_NO_MEMORY;
        data->IoStatus.Information = 0;
        return FLT_POSTOP_FINISHED_PROCESSING;
    }
    RtlZeroMemory(record, sizeof *record);
    KeInitializeEvent(&record->Released, NotificationEvent, FALSE);
    if (!NT_SUCCESS(FltGetInstanceContext(objects->Instance,
                                          reinterpret_cast<PFLT_CONTEXT*>(&record->InstanceContext)))) {
        record->InstanceContext = nullptr;
        FreeRecord(record);
        return FLT_POSTOP_FINISHED_PROCESSING;
    }
    record->StartWorkItem = TRUE;
    data->QueueContext[0] = record;
    NTSTATUS status = FltCbdqInsertIo(&record->InstanceContext->Cbdq, data, &record->QueueContext, nullptr);
    if (status == STATUS_SUCCESS || status == STATUS_PENDING) return FLT_POSTOP_MORE_PROCESSING_REQUIRED;
    data->QueueContext[0] = nullptr;
    FreeRecord(record);
    return FLT_POSTOP_FINISHED_PROCESSING;
}

}  // namespace

// Creates seen by either instance: the monitor instance records changes; the stub instance
// decides about stubs.
FLT_POSTOP_CALLBACK_STATUS kavdriver_PostCreateCb(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                                  ULONG RequestorProcessId) {
    const bool client = RequestorProcessId && KavIsClientProcess(FltGetRequestorProcess(Data));
    if (FltObjects->Instance == g_Kav.MonitorInstance) {
        if (!client) kavChangeMonitor_PostCreateCb(Data, FltObjects);
        return FLT_POSTOP_FINISHED_PROCESSING;
    }
    const ULONG options = Data->Iopb->Parameters.Create.Options;
    if (Data->IoStatus.Status != STATUS_REPARSE || FLT_IS_REISSUED_IO(Data) || !IsStub(Data) ||
        (options & FILE_OPEN_REPARSE_POINT) ||
        (options & (FILE_OPEN_NO_RECALL | FILE_OPEN_FOR_BACKUP_INTENT)) ==
            (FILE_OPEN_NO_RECALL | FILE_OPEN_FOR_BACKUP_INTENT))
        return FLT_POSTOP_FINISHED_PROCESSING;
    const ULONG disposition = options >> 24;
    const PIO_SECURITY_CONTEXT security = Data->Iopb->Parameters.Create.SecurityContext;
    const ACCESS_MASK access = MappedAccess(security ? security->DesiredAccess : 0);
    switch (client ? DecideForClient(disposition, access) : DecideForApplication(disposition, access)) {
        case Decision::Reissue:
            KavTraceInfo(KAV_TRACE_REQUEST, 50, client ? "KAV Service Stub fill" : "*** NON-KAV Service",
                         STATUS_SUCCESS);
            Data->Iopb->Parameters.Create.Options |= FILE_OPEN_REPARSE_POINT;
            FltSetCallbackDataDirty(Data);
            FltReissueSynchronousIo(FltObjects->Instance, Data);
            return FLT_POSTOP_FINISHED_PROCESSING;
        case Decision::Fetch:
            return kavdriver_PendPostCreateIrp(FltObjects, Data);
        case Decision::Leave:
            break;
    }
    return FLT_POSTOP_FINISHED_PROCESSING;
}

// ---- The client's side: get requests and replies ------------------------------------------------

namespace {

// Clears the read-only and hidden attributes that keep the client from writing the stub.
NTSTATUS ClearBlockingAttributes(PCUNICODE_STRING name) {
    HANDLE handle = nullptr;
    PFILE_OBJECT file = nullptr;
    NTSTATUS status = _OpenUsingFltCreate(
        name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
        FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, &handle, &file);
    if (!NT_SUCCESS(status)) return status;
    FILE_BASIC_INFORMATION basic{};
    status = FltQueryInformationFile(g_Kav.StubInstance, file, &basic, sizeof basic, FileBasicInformation,
                                     nullptr);
    // A file no longer tagged is the user's own now: its attributes are not the fill's to change.
    if (NT_SUCCESS(status) && !(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        status = STATUS_NOT_A_REPARSE_POINT;
    if (NT_SUCCESS(status)) {
        basic.FileAttributes &= ~ULONG(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
        if (!basic.FileAttributes) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        // Zero times leave the file's times as they are.
        basic.CreationTime.QuadPart = 0;
        basic.LastAccessTime.QuadPart = 0;
        basic.LastWriteTime.QuadPart = 0;
        basic.ChangeTime.QuadPart = 0;
        status = FltSetInformationFile(g_Kav.StubInstance, file, &basic, sizeof basic, FileBasicInformation);
    }
    ObDereferenceObject(file);
    FltClose(handle);
    return status;
}

// Opens the stub itself for write and gives the client's process a handle to it. The handle is
// not inheritable: the client's children have no business with the stub. A stub still denied
// after its attributes were cleared once is refused, not retried. The tag is looked at again on
// the open handle: a file the user put in the stub's place after the caller's look by name must
// not be handed to the client to overwrite.
NTSTATUS KAVRequest_OpenStubForService(PKAV_CACHE_NODE node, HANDLE* clientHandle) {
    *clientHandle = nullptr;
    HANDLE handle = nullptr;
    PFILE_OBJECT file = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = _OpenUsingFltCreate(&node->Name, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                     FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
                                         FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH,
                                     &handle, &file);
        if (status != STATUS_ACCESS_DENIED || attempt > 0) break;
        if (!NT_SUCCESS(ClearBlockingAttributes(&node->Name))) break;
    }
    if (!NT_SUCCESS(status)) return status;
    FILE_BASIC_INFORMATION basic{};
    status = FltQueryInformationFile(g_Kav.StubInstance, file, &basic, sizeof basic, FileBasicInformation,
                                     nullptr);
    if (NT_SUCCESS(status) && !(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        status = STATUS_NOT_A_REPARSE_POINT;
    PVOID object = nullptr;
    if (NT_SUCCESS(status))
        status =
            ObReferenceObjectByHandle(handle, GENERIC_WRITE, *IoFileObjectType, KernelMode, &object, nullptr);
    if (NT_SUCCESS(status))
        status = ObOpenObjectByPointer(object, 0, nullptr, GENERIC_WRITE, *IoFileObjectType, UserMode,
                                       clientHandle);
    // The client's handle is the fill's only open of the stub from here on: a handle kept here
    // until the reply would keep the file open for writing after the client has filled it, closed
    // it and taken its tag off, and an opener that shares only reading would fail on it.
    if (object) ObDereferenceObject(object);
    ObDereferenceObject(file);
    FltClose(handle);
    return status;
}

// The first node in list order whose request has not been handed out.
PKAV_CACHE_NODE KAVRequest_FindPendingCacheRequest(PKAV_SESSION session) {
    for (PLIST_ENTRY e = session->CacheList->Flink; e != session->CacheList; e = e->Flink) {
        auto* node = KAV_CONTAINING_RECORD(e, KAV_CACHE_NODE, Links);
        if (node->Request) return node;
    }
    return nullptr;
}

// Hands the oldest request not yet handed out to the client (Out probed by the dispatcher). A
// buffer too small for it gets the length needed in its first 4 bytes; the request stays and
// the client is woken again, so that its next large enough call takes it.
NTSTATUS KAVRequest_GiveRequestToService(PKAV_SESSION session, PUCHAR out, ULONG size, PULONG returned,
                                         bool open, UCHAR owner) {
    {
        KavPushLockExclusive requests(session->RequestLock);
        KavPushLockShared nodes(session->CacheLock);
        PKAV_CACHE_NODE node = session->CacheList ? KAVRequest_FindPendingCacheRequest(session) : nullptr;
        if (node && size < node->RequestLength) {
            if (size >= sizeof(ULONG)) {
                RtlCopyMemory(out, &node->RequestLength, sizeof(ULONG));
                if (returned) *returned = sizeof(ULONG);
            }
            KAVRequest_SignalServiceCacheFill(session);
            return STATUS_INVALID_BUFFER_SIZE;
        }
        if (node) {
            auto* request = reinterpret_cast<PUCHAR>(node->Request);
            const ULONG length = node->RequestLength;
            if (open) {
                // A request made while an earlier fill of its file ran on, after that fill's
                // opener gave up, finds the file filled and perhaps written since: no write
                // handle for the client then, which would refuse readers that share only
                // reading, and the user's attributes stay as they are.
                HANDLE client = nullptr;
                const ULONG64 value =
                    StillTagged(&node->Name) && NT_SUCCESS(KAVRequest_OpenStubForService(node, &client))
                        ? ULONG64(ULONG_PTR(client))
                        : ~ULONG64(0);
                RtlCopyMemory(request + offsetof(kavjit::FetchRequest, stubHandle), &value, sizeof value);
            } else {
                // Without a handle the path moves up to where the handle would be.
                const ULONG shift = kavjit::kFetchRequestFixedBytes - kavjit::kFetchRequestNoHandleBytes;
                RtlMoveMemory(request + kavjit::kFetchRequestNoHandleBytes,
                              request + kavjit::kFetchRequestFixedBytes,
                              length - kavjit::kFetchRequestFixedBytes);
                RtlZeroMemory(request + length - shift, shift);
            }
            RtlCopyMemory(out, request, length);
            if (returned) *returned = length;
            KavFree(node->Request, KAV_TAG_REQUEST);
            node->Request = nullptr;
            return STATUS_SUCCESS;
        }
    }
    // No fetch is waiting: the session's change log instead, whether or not its client also
    // waits on a change semaphore, so that no session's changes pile up undelivered.
    NTSTATUS status = KAVRequest_DumpLogToService(session, out, size, returned, owner);
    return NT_SUCCESS(status) || status == STATUS_ACCESS_VIOLATION ? status : STATUS_DATA_ERROR;
}

// Code 6: the fill's status goes to the creates waiting on the node, which leaves the list. A
// reply for a node already gone (given up, or its session cleared) is not an error.
NTSTATUS KAVRequest_ProcessReplyFromService(PKAV_SESSION session, PVOID In) {
    const NTSTATUS filled = NTSTATUS(KavReadU32(In, offsetof(kavjit::MessageHeader, status)));
    const ULONG nodeId = KavReadU32(In, offsetof(kavjit::FetchReply, nodeId));
    KavPushLockExclusive nodes(session->CacheLock);
    if (session->CacheList)
        if (PKAV_CACHE_NODE node = KAVRequest_FindCacheNodeRequest(session, nodeId))
            KAVRequest_DeleteCacheNode(node, filled);
    return STATUS_SUCCESS;
}

}  // namespace

// Codes 5 and 10 (Give; 10 also opens the stub for the client) and 6 (the fill's reply). The
// session must belong to the sender's owner.
NTSTATUS KAVRequest_CacheFill(UCHAR Owner, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength,
                              PULONG Returned, BOOLEAN Give, BOOLEAN Open) {
    if (Returned) *Returned = 0;
    const ULONG sessionId = KavReadU32(In, offsetof(kavjit::MessageHeader, sessionId));
    KavPushLockShared sessions(g_Kav.SessionListLock);
    PKAV_SESSION session = KAVRequest_FindSessionById(sessionId);
    if (!session || session->Owner != Owner) return STATUS_NOT_FOUND;
    if (!Give) return KAVRequest_ProcessReplyFromService(session, In);
    if (!Out) return STATUS_INVALID_PARAMETER;
    return KAVRequest_GiveRequestToService(session, static_cast<PUCHAR>(Out), OutLength, Returned, Open,
                                           Owner);
}

VOID KAVRequest_ClearCacheList(PKAV_SESSION Session) {
    KavPushLockExclusive nodes(Session->CacheLock);
    if (Session->CacheList) {
        // Every node leaves with status 0: its creates are opened again.
        while (!IsListEmpty(Session->CacheList))
            KAVRequest_DeleteCacheNode(
                KAV_CONTAINING_RECORD(Session->CacheList->Flink, KAV_CACHE_NODE, Links), STATUS_SUCCESS);
        KavFree(Session->CacheList, KAV_TAG_CACHE_LIST);
    }
    Session->CacheList = nullptr;
    Session->NodesMade = 0;
}
