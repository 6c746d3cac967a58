// Stub-open interception: the stub instance sees every create that ends in a reparse, decides
// from the disposition, the access asked for and the opener whether to fetch the file (hold the
// create until the owner's client has filled it), reissue it on the stub itself, or leave it;
// and serves the client's get-request and reply messages for held creates.
#include "stubopen.h"

#include "changemonitor.h"
#include "provisional.h"
#include "pushlock.h"

VOID kavdriver_WorkItemRoutine(PFLT_GENERIC_WORKITEM item, PVOID filterObject, PVOID context);

namespace {

constexpr ULONG PoolTag(const char (&t)[5]) {
    return static_cast<ULONG>(t[0]) | static_cast<ULONG>(t[1]) << 8 | static_cast<ULONG>(t[2]) << 16 |
           static_cast<ULONG>(t[3]) << 24;
}
constexpr ULONG kNodeTag = PoolTag("KAVc");
constexpr ULONG kNameTag = PoolTag("KAVp");
constexpr ULONG kRequestTag = PoolTag("KAVr");

constexpr ULONG kStubTag = 0x36;
const GUID kStubGuid = {0x3ebc6f68, 0xd37e, 0x4f78, {0xa2, 0x0e, 0x54, 0x9d, 0x49, 0x6f, 0x09, 0x1a}};
constexpr LONGLONG kFetchWait = -30LL * 10000000;  // 30 seconds, relative
constexpr ULONG kRequestFixedBytes = 56;
constexpr ULONG kRequestHandleAt = 40;
constexpr ULONG kRequestDataAt = 48;
constexpr ULONG kReplyBytes = 28;  // header, then the node id

// Requested access, with generic rights as the file system maps them.
constexpr ACCESS_MASK kReadData = 0x1, kWriteData = 0x2, kAppendData = 0x4, kExecute = 0x20, kDelete = 0x10000,
                      kSynchronize = 0x100000;

ACCESS_MASK MappedAccess(ACCESS_MASK access) {
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= kReadData | kWriteData | kAppendData | kExecute;
    if (access & GENERIC_READ) access |= kReadData;
    if (access & GENERIC_WRITE) access |= kWriteData | kAppendData;
    if (access & GENERIC_EXECUTE) access |= kExecute;
    return access;
}

enum class Decision { Leave, Reissue, Fetch };

// Any other process: whatever reads or may write the content of an existing stub fetches it
// first, so the file it then opens holds the data, and a later fill cannot overwrite its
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

KAV_INSTANCE_CONTEXT* ContextOf(PFLT_CALLBACK_DATA_QUEUE queue) {
    return CONTAINING_RECORD(queue, KAV_INSTANCE_CONTEXT, Queue);
}

KAV_PENDED_CREATE* RecordOf(PFLT_CALLBACK_DATA data) {
    return static_cast<KAV_PENDED_CREATE*>(data->QueueContext[0]);
}

// ---- Cache nodes ----------------------------------------------------------------------------

void ReleaseNode(KAV_CACHE_NODE* node) {
    if (InterlockedDecrement(&node->References) != 0) return;
    if (node->StubObject) ObDereferenceObject(node->StubObject);
    if (node->StubHandle) FltClose(node->StubHandle);
    if (node->Request) ExFreePoolWithTag(node->Request, kRequestTag);
    if (node->Name.Buffer) ExFreePoolWithTag(node->Name.Buffer, kNameTag);
    ExFreePoolWithTag(node, kNodeTag);
}

// Takes the node out of its session's list (cache lock held exclusively) with `status` for
// its waiters, and wakes them. The list's reference goes.
void UnlinkNode(KAV_CACHE_NODE* node, NTSTATUS status) {
    if (!node->Linked) return;
    node->Linked = FALSE;
    RemoveEntryList(&node->Links);
    node->ServiceStatus = status;
    // The driver's own open of the stub goes before the waiters open the file again.
    if (node->StubObject) ObDereferenceObject(node->StubObject);
    if (node->StubHandle) FltClose(node->StubHandle);
    node->StubObject = nullptr;
    node->StubHandle = nullptr;
    KeSetEvent(&node->Filled, 0, FALSE);
    ReleaseNode(node);
}

KAV_CACHE_NODE* FindNodeByName(KAV_SESSION_NODE* session, PCUNICODE_STRING name) {
    for (PLIST_ENTRY e = session->CacheList->Flink; e != session->CacheList; e = e->Flink) {
        auto* node = CONTAINING_RECORD(e, KAV_CACHE_NODE, Links);
        if (node->Name.Length == name->Length && RtlEqualMemory(node->Name.Buffer, name->Buffer, name->Length))
            return node;
    }
    return nullptr;
}

KAV_CACHE_NODE* FindNodeById(KAV_SESSION_NODE* session, ULONG id) {
    for (PLIST_ENTRY e = session->CacheList->Flink; e != session->CacheList; e = e->Flink) {
        auto* node = CONTAINING_RECORD(e, KAV_CACHE_NODE, Links);
        if (node->Id == id) return node;
    }
    return nullptr;
}

// The fetch request of a new node: the session's node count, the node id, the stub's name and
// its reparse data (owner byte first), laid out for a get request with a handle.
bool BuildRequest(KAV_SESSION_NODE* session, KAV_CACHE_NODE* node, const PFLT_TAG_DATA_BUFFER tag, UCHAR owner) {
    const ULONG nameBytes = node->Name.Length;
    const ULONG reparseBytes = tag->TagDataLength;
    const ULONG dataBytes = nameBytes + sizeof(WCHAR) + reparseBytes;
    PUCHAR request = KAVRequest_AllocateAndInitializeRequest(session, 5, dataBytes, owner);
    if (!request) return false;
    RtlCopyMemory(request + 24, &session->NodesMade, 4);
    RtlCopyMemory(request + 28, &node->Id, 4);
    RtlCopyMemory(request + 32, &nameBytes, 4);
    RtlCopyMemory(request + 36, &dataBytes, 4);
    RtlCopyMemory(request + kRequestDataAt, node->Name.Buffer, nameBytes);
    RtlCopyMemory(request + kRequestDataAt + nameBytes, tag->GenericGUIDReparseBuffer.DataBuffer, reparseBytes);
    node->Request = request;
    node->RequestLength = kRequestFixedBytes + dataBytes;
    return true;
}

// Finds the node of the create's file in the session of the stub's owner, or makes it and
// wakes the client for its request. The node comes back referenced and counted as waited on.
KAV_CACHE_NODE* CreateFindCacheNode(PFLT_CALLBACK_DATA data) {
    PFLT_FILE_NAME_INFORMATION name = nullptr;
    if (!NT_SUCCESS(FltGetFileNameInformation(
            data, FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_ALWAYS_ALLOW_CACHE_LOOKUP | FLT_FILE_NAME_ALLOW_QUERY_ON_REPARSE,
            &name)))
        return nullptr;
    const UCHAR owner = data->TagData->GenericGUIDReparseBuffer.DataBuffer[0];
    KAV_CACHE_NODE* result = nullptr;
    FltAcquirePushLockShared(&g_Kav.SessionListLock);
    KAV_SESSION_NODE* session = KAVRequest_GetSessionNodeFromFileSpec(&name->Name, owner);
    if (session && session->CacheList) {
        FltAcquirePushLockExclusive(&session->CacheLock);
        result = FindNodeByName(session, &name->Name);
        if (!result) {
            auto* node = static_cast<KAV_CACHE_NODE*>(ExAllocatePoolZero(g_Kav.PoolType, sizeof(KAV_CACHE_NODE), kNodeTag));
            auto* buffer = node ? static_cast<PWSTR>(ExAllocatePoolZero(g_Kav.PoolType, name->Name.Length + sizeof(WCHAR), kNameTag))
                                : nullptr;
            if (buffer) {
                RtlCopyMemory(buffer, name->Name.Buffer, name->Name.Length);
                node->Name = UNICODE_STRING{name->Name.Length, static_cast<USHORT>(name->Name.Length + sizeof(WCHAR)), buffer};
                KeInitializeEvent(&node->Filled, NotificationEvent, FALSE);
                node->References = 1;
                ++session->NodesMade;
                node->Id = ++session->LastNodeId;
                node->SessionId = session->Id;
                if (BuildRequest(session, node, data->TagData, owner)) {
                    node->Linked = TRUE;
                    InsertTailList(session->CacheList, &node->Links);
                    result = node;
                    // Each new request wakes the client once.
                    FltAcquirePushLockExclusive(&session->SignalLock);
                    KeReleaseSemaphore(static_cast<PRKSEMAPHORE>(session->RequestSemaphore), 0, 1, FALSE);
                    FltReleasePushLock(&session->SignalLock);
                } else {
                    --session->NodesMade;
                }
            }
            if (!result && node) {
                if (buffer) ExFreePoolWithTag(buffer, kNameTag);
                ExFreePoolWithTag(node, kNodeTag);
            }
        }
        if (result) {
            InterlockedIncrement(&result->References);
            ++result->Waiters;
        }
        FltReleasePushLock(&session->CacheLock);
    }
    FltReleasePushLock(&g_Kav.SessionListLock);
    FltReleaseFileNameInformation(name);
    return result;
}

// A waiting create leaves its node. When the last waiter gives up before the reply, the node
// leaves the list too: a later open makes a new request instead of waiting 30 s on this one.
void LeaveNode(KAV_CACHE_NODE* node, bool gaveUp) {
    FltAcquirePushLockShared(&g_Kav.SessionListLock);
    // A node whose session is gone was taken out of the list with it.
    if (KAV_SESSION_NODE* session = KAVRequest_FindSessionById(node->SessionId)) {
        FltAcquirePushLockExclusive(&session->CacheLock);
        --node->Waiters;
        if (gaveUp && node->Waiters == 0) UnlinkNode(node, STATUS_TIMEOUT);
        FltReleasePushLock(&session->CacheLock);
    }
    FltReleasePushLock(&g_Kav.SessionListLock);
    ReleaseNode(node);
}

// ---- Held creates -----------------------------------------------------------------------------

enum class WaitOutcome { Filled, TimedOut, Cancelled, Stopping };

WaitOutcome WaitForCacheFill(KAV_PENDED_CREATE* record, PRKEVENT stop) {
    PVOID objects[3] = {&record->Cancelled, &record->Node->Filled, stop};
    LARGE_INTEGER timeout;
    timeout.QuadPart = kFetchWait;
    NTSTATUS st = KeWaitForMultipleObjects(stop ? 3 : 2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout,
                                           nullptr);
    switch (st) {
        case STATUS_WAIT_0:
            return WaitOutcome::Cancelled;
        case STATUS_WAIT_1:
            return WaitOutcome::Filled;
        case STATUS_TIMEOUT:
            return WaitOutcome::TimedOut;
        default:
            return WaitOutcome::Stopping;
    }
}

void FreeRecord(KAV_PENDED_CREATE* record) {
    if (record->InstanceContext) FltReleaseContext(record->InstanceContext);
    ExFreeToNPagedLookasideList(&g_Kav.PendedCreates, record);
}

}  // namespace

// ---- Queue callbacks ----------------------------------------------------------------------------

NTSTATUS kavdriver_CsqInsertIo(PFLT_CALLBACK_DATA_QUEUE queue, PFLT_CALLBACK_DATA data, PVOID) {
    KAV_INSTANCE_CONTEXT* context = ContextOf(queue);
    KAV_PENDED_CREATE* record = RecordOf(data);
    if (!record->StartWorkItem) {
        InsertTailList(&context->QueueHead, &data->QueueLinks);
        return STATUS_SUCCESS;
    }
    InsertHeadList(&context->QueueHead, &data->QueueLinks);
    record->WorkItem = FltAllocateGenericWorkItem();
    NTSTATUS st = record->WorkItem ? FltQueueGenericWorkItem(record->WorkItem, context->Instance,
                                                             kavdriver_WorkItemRoutine, DelayedWorkQueue, record)
                                   : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(st)) {
        RemoveEntryList(&data->QueueLinks);
        if (record->WorkItem) FltFreeGenericWorkItem(record->WorkItem);
        record->WorkItem = nullptr;
    }
    return st;
}

VOID kavdriver_CsqRemoveIo(PFLT_CALLBACK_DATA_QUEUE, PFLT_CALLBACK_DATA data) {
    RemoveEntryList(&data->QueueLinks);
}

PFLT_CALLBACK_DATA kavdriver_CsqPeekNextIo(PFLT_CALLBACK_DATA_QUEUE queue, PFLT_CALLBACK_DATA data, PVOID) {
    PLIST_ENTRY head = &ContextOf(queue)->QueueHead;
    PLIST_ENTRY next = data ? data->QueueLinks.Flink : head->Flink;
    return next == head ? nullptr : CONTAINING_RECORD(next, FLT_CALLBACK_DATA, QueueLinks);
}

VOID kavdriver_CsqAcquire(PFLT_CALLBACK_DATA_QUEUE queue, PKIRQL) {
    ExAcquireFastMutex(&ContextOf(queue)->QueueLock);
}

VOID kavdriver_CsqRelease(PFLT_CALLBACK_DATA_QUEUE queue, KIRQL) {
    ExReleaseFastMutex(&ContextOf(queue)->QueueLock);
}

// The opener's thread cancelled the open: it completes as cancelled and its worker, waiting
// on its own signal, lets go of the node; the other opens of the file keep waiting.
VOID kavdriver_CsqCompleteCancelledIo(PFLT_CALLBACK_DATA_QUEUE, PFLT_CALLBACK_DATA data) {
    KAV_PENDED_CREATE* record = RecordOf(data);
    data->IoStatus.Status = STATUS_CANCELLED;
    data->IoStatus.Information = 0;
    if (record) KeSetEvent(&record->Cancelled, 0, FALSE);
    FltCompletePendedPostOperation(data);
}

// Completes every create still queued with the status it holds (teardown).
VOID kavdriver_CsqDrain(KAV_INSTANCE_CONTEXT* context) {
    while (PFLT_CALLBACK_DATA data = FltCbdqRemoveNextIo(&context->Queue, nullptr))
        FltCompletePendedPostOperation(data);
}

// ---- Serving a held create ----------------------------------------------------------------------

VOID kavdriver_WorkItemRoutine(PFLT_GENERIC_WORKITEM item, PVOID, PVOID context) {
    auto* record = static_cast<KAV_PENDED_CREATE*>(context);
    auto* instanceContext = static_cast<KAV_INSTANCE_CONTEXT*>(record->InstanceContext);
    InterlockedIncrement(&instanceContext->PendedCount);
    PFLT_CALLBACK_DATA data = FltCbdqRemoveIo(&instanceContext->Queue, &record->Io);
    KAV_CACHE_NODE* node = data ? CreateFindCacheNode(data) : nullptr;
    record->Node = node;
    bool gaveUp = false;
    if (node) {
        for (;;) {
            // Queued while it waits, so that its opener can cancel it.
            record->StartWorkItem = FALSE;
            NTSTATUS st = FltCbdqInsertIo(&instanceContext->Queue, data, &record->Io, nullptr);
            if (!NT_SUCCESS(st) && st != STATUS_PENDING) break;
            data = nullptr;
            const WaitOutcome outcome = WaitForCacheFill(record, &instanceContext->StopEvent);
            if (outcome == WaitOutcome::Stopping) break;  // teardown completes it
            data = FltCbdqRemoveIo(&instanceContext->Queue, &record->Io);
            if (!data) break;  // cancelled and completed by the queue
            if (outcome == WaitOutcome::Cancelled) {
                KeClearEvent(&record->Cancelled);
                continue;
            }
            gaveUp = outcome == WaitOutcome::TimedOut;
            const NTSTATUS status = gaveUp ? STATUS_TIMEOUT : node->ServiceStatus;
            data->IoStatus.Status = status;
            if (!NT_SUCCESS(status)) {
                data->IoStatus.Information = 0;
            } else {
                // Filled (the client removed the tag) or no answer: the file system opens it again.
                FltReissueSynchronousIo(instanceContext->Instance, data);
            }
            break;
        }
        LeaveNode(node, gaveUp);
    }
    InterlockedDecrement(&instanceContext->PendedCount);
    if (data) FltCompletePendedPostOperation(data);
    FltFreeGenericWorkItem(item);
    record->WorkItem = nullptr;
    FreeRecord(record);
}

// Holds the create in the stub instance's queue; a work item serves it.
FLT_POSTOP_CALLBACK_STATUS kavdriver_PendPostCreateIrp(PCFLT_RELATED_OBJECTS objects, PFLT_CALLBACK_DATA data) {
    auto* record = static_cast<KAV_PENDED_CREATE*>(ExAllocateFromNPagedLookasideList(&g_Kav.PendedCreates));
    if (!record) {
        data->IoStatus.Status = STATUS_NO_MEMORY;
        data->IoStatus.Information = 0;
        return FLT_POSTOP_FINISHED_PROCESSING;
    }
    RtlZeroMemory(record, sizeof *record);
    KeInitializeEvent(&record->Cancelled, NotificationEvent, FALSE);
    PFLT_CONTEXT context = nullptr;
    if (!NT_SUCCESS(FltGetInstanceContext(objects->Instance, &context))) {
        FreeRecord(record);
        return FLT_POSTOP_FINISHED_PROCESSING;
    }
    record->InstanceContext = context;
    record->StartWorkItem = TRUE;
    data->QueueContext[0] = record;
    NTSTATUS st = FltCbdqInsertIo(&static_cast<KAV_INSTANCE_CONTEXT*>(context)->Queue, data, &record->Io, nullptr);
    if (st == STATUS_SUCCESS || st == STATUS_PENDING) return FLT_POSTOP_MORE_PROCESSING_REQUIRED;
    data->QueueContext[0] = nullptr;
    FreeRecord(record);
    return FLT_POSTOP_FINISHED_PROCESSING;
}

// Creates seen by either instance. The monitor instance records changes; the stub instance
// decides about stubs.
FLT_POSTOP_CALLBACK_STATUS kavdriver_PostCreateCb(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects) {
    const bool client = KavIsClientProcess(FltGetRequestorProcess(data));
    if (objects->Instance == g_Kav.MonitorInstance) {
        if (!client && KavAnyOwnerAtLeast5()) kavChangeMonitor_PostCreateCb(data, objects);
        return FLT_POSTOP_FINISHED_PROCESSING;
    }
    const ULONG options = data->Iopb->Parameters.Create.Options;
    if (data->IoStatus.Status != STATUS_REPARSE || FLT_IS_REISSUED_IO(data) || !IsStub(data) ||
        (options & FILE_OPEN_REPARSE_POINT) ||
        (options & (FILE_OPEN_NO_RECALL | FILE_OPEN_FOR_BACKUP_INTENT)) == (FILE_OPEN_NO_RECALL | FILE_OPEN_FOR_BACKUP_INTENT))
        return FLT_POSTOP_FINISHED_PROCESSING;
    const ULONG disposition = options >> 24;
    const PIO_SECURITY_CONTEXT security = data->Iopb->Parameters.Create.SecurityContext;
    const ACCESS_MASK access = MappedAccess(security ? security->DesiredAccess : 0);
    switch (client ? DecideForClient(disposition, access) : DecideForApplication(disposition, access)) {
        case Decision::Reissue:
            data->Iopb->Parameters.Create.Options |= FILE_OPEN_REPARSE_POINT;
            FltSetCallbackDataDirty(data);
            FltReissueSynchronousIo(objects->Instance, data);
            return FLT_POSTOP_FINISHED_PROCESSING;
        case Decision::Fetch:
            return kavdriver_PendPostCreateIrp(objects, data);
        case Decision::Leave:
            break;
    }
    return FLT_POSTOP_FINISHED_PROCESSING;
}

// ---- The client's side: get requests and replies ------------------------------------------------

namespace {

// Clears the read-only and hidden attributes that keep the client from writing the stub.
NTSTATUS ClearBlockingAttributes(POBJECT_ATTRIBUTES attributes) {
    HANDLE handle = nullptr;
    PFILE_OBJECT file = nullptr;
    IO_STATUS_BLOCK io{};
    NTSTATUS st = FltCreateFileEx2(g_Kav.Filter, g_Kav.StubInstance, &handle, &file,
                                   FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, attributes, &io, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                                   FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0, 0, nullptr);
    if (!NT_SUCCESS(st)) return st;
    FILE_BASIC_INFORMATION basic{};
    st = FltQueryInformationFile(g_Kav.StubInstance, file, &basic, sizeof basic, FileBasicInformation, nullptr);
    if (NT_SUCCESS(st)) {
        basic.FileAttributes &= ~static_cast<ULONG>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
        if (!basic.FileAttributes) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = basic.LastWriteTime.QuadPart =
            basic.ChangeTime.QuadPart = 0;  // times stay
        st = FltSetInformationFile(g_Kav.StubInstance, file, &basic, sizeof basic, FileBasicInformation);
    }
    ObDereferenceObject(file);
    FltClose(handle);
    return st;
}

// Opens the stub itself for write and gives the client's process a handle to it. The handle is
// not inheritable: the client's children have no business with the stub. A stub that stays
// denied after its attributes were cleared once is refused, not retried.
NTSTATUS OpenStubForService(KAV_CACHE_NODE* node, HANDLE* clientHandle) {
    *clientHandle = nullptr;
    UNICODE_STRING name = node->Name;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS st = STATUS_SUCCESS;
    for (int attempt = 0; attempt < 2; ++attempt) {
        IO_STATUS_BLOCK io{};
        st = FltCreateFile(g_Kav.Filter, g_Kav.StubInstance, &handle, GENERIC_WRITE, &attributes, &io, nullptr,
                           FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                           FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT |
                               FILE_WRITE_THROUGH,
                           nullptr, 0, 0);
        if (st != STATUS_ACCESS_DENIED || attempt > 0) break;
        if (!NT_SUCCESS(ClearBlockingAttributes(&attributes))) break;
    }
    if (!NT_SUCCESS(st)) return st;
    PVOID object = nullptr;
    st = ObReferenceObjectByHandle(handle, GENERIC_WRITE, *IoFileObjectType, KernelMode, &object, nullptr);
    if (NT_SUCCESS(st))
        st = ObOpenObjectByPointer(object, 0, nullptr, GENERIC_WRITE, *IoFileObjectType, UserMode, clientHandle);
    if (!NT_SUCCESS(st)) {
        if (object) ObDereferenceObject(object);
        FltClose(handle);
        return st;
    }
    if (node->StubObject) ObDereferenceObject(node->StubObject);
    if (node->StubHandle) FltClose(node->StubHandle);
    node->StubHandle = handle;
    node->StubObject = object;
    return STATUS_SUCCESS;
}

KAV_CACHE_NODE* FindPendingRequest(KAV_SESSION_NODE* session) {
    for (PLIST_ENTRY e = session->CacheList->Flink; e != session->CacheList; e = e->Flink) {
        auto* node = CONTAINING_RECORD(e, KAV_CACHE_NODE, Links);
        if (node->Request) return node;
    }
    return nullptr;
}

// Hands the oldest request not yet handed out to the client. A buffer too small for it gets
// the length needed in its first 4 bytes; the request stays and the client is woken again, so
// its next call with a large enough buffer takes it.
NTSTATUS GiveRequestToService(KAV_SESSION_NODE* session, PUCHAR out, ULONG size, PULONG returned, bool open,
                              UCHAR owner) {
    {
        CPushLockHold requests(session->RequestLock, true);
        CPushLockHold nodes(session->CacheLock, false);
        KAV_CACHE_NODE* node = session->CacheList ? FindPendingRequest(session) : nullptr;
        if (node && size < node->RequestLength) {
            if (size >= sizeof(ULONG)) {
                ProbeForWrite(out, sizeof(ULONG), 1);
                RtlCopyMemory(out, &node->RequestLength, sizeof(ULONG));
                *returned = sizeof(ULONG);
            }
            CPushLockHold signal(session->SignalLock, true);
            KeReleaseSemaphore(static_cast<PRKSEMAPHORE>(session->RequestSemaphore), 0, 1, FALSE);
            return STATUS_INVALID_BUFFER_SIZE;
        }
        if (node) {
            ProbeForWrite(out, node->RequestLength, 1);
            PUCHAR request = node->Request;
            const ULONG length = node->RequestLength;
            if (open) {
                HANDLE client = nullptr;
                ULONGLONG value = NT_SUCCESS(OpenStubForService(node, &client))
                                      ? static_cast<ULONGLONG>(reinterpret_cast<ULONG_PTR>(client))
                                      : ~0ULL;
                RtlCopyMemory(request + kRequestHandleAt, &value, sizeof value);
            } else {
                const ULONG shift = kRequestDataAt - kRequestHandleAt;
                RtlMoveMemory(request + kRequestHandleAt, request + kRequestDataAt, length - kRequestDataAt);
                RtlZeroMemory(request + length - shift, shift);
            }
            RtlCopyMemory(out, request, length);
            *returned = length;
            node->Request = nullptr;
            ExFreePoolWithTag(request, kRequestTag);
            return STATUS_SUCCESS;
        }
    }
    // No fetch is waiting: the session's change log instead, whether or not the client also
    // waits on a change semaphore, so that no session's changes pile up undelivered.
    NTSTATUS st = KAVRequest_DumpLogToService(session, out, size, returned, owner);
    return NT_SUCCESS(st) || st == STATUS_ACCESS_VIOLATION ? st : STATUS_DATA_ERROR;
}

NTSTATUS ProcessReplyFromService(KAV_SESSION_NODE* session, NTSTATUS status, ULONG nodeId) {
    CPushLockHold nodes(session->CacheLock, true);
    if (session->CacheList)
        if (KAV_CACHE_NODE* node = FindNodeById(session, nodeId)) UnlinkNode(node, status);
    return STATUS_SUCCESS;  // a reply for a node already gone is not the client's error
}

}  // namespace

// Codes 5 and 10 (get request; 10 also opens the stub for the client) and 6 (fetch reply).
// The header was checked by the dispatcher; the session must belong to the sender's owner.
NTSTATUS KAVRequest_CacheFill(PVOID input, ULONG inputLength, PVOID output, ULONG outputLength, PULONG returned,
                              ULONG code, UCHAR owner) {
    if (returned) *returned = 0;
    if (!input || inputLength < KAV_HEADER_BYTES || !returned) return STATUS_INVALID_PARAMETER;
    if (code == 6 && inputLength < kReplyBytes) return STATUS_INVALID_PARAMETER;
    const auto* in = static_cast<const UCHAR*>(input);
    ProbeForRead(in, inputLength, 1);
    ULONG sessionId, nodeId = 0;
    NTSTATUS replied = STATUS_SUCCESS;
    RtlCopyMemory(&sessionId, in + 16, 4);
    if (code == 6) {
        RtlCopyMemory(&replied, in + 20, 4);
        RtlCopyMemory(&nodeId, in + 24, 4);
    }
    CPushLockHold sessions(g_Kav.SessionListLock, false);
    KAV_SESSION_NODE* session = KAVRequest_FindSessionById(sessionId);
    if (!session || session->Owner != owner) return STATUS_NOT_FOUND;
    if (code == 6) return ProcessReplyFromService(session, replied, nodeId);
    if (!output) return STATUS_INVALID_PARAMETER;
    __try {
        return GiveRequestToService(session, static_cast<PUCHAR>(output), outputLength, returned, code == 10, owner);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        *returned = 0;
        return GetExceptionCode();
    }
}

// The session ends: every node leaves with status 0 (its creates are reissued).
VOID KavClearCacheList(KAV_SESSION_NODE* session) {
    if (!session->CacheList) return;
    FltAcquirePushLockExclusive(&session->CacheLock);
    while (!IsListEmpty(session->CacheList))
        UnlinkNode(CONTAINING_RECORD(session->CacheList->Flink, KAV_CACHE_NODE, Links), STATUS_SUCCESS);
    FltReleasePushLock(&session->CacheLock);
}
