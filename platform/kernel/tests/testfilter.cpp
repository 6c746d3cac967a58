// A minifilter for the kernel tests, loaded as a driver service. It records the creates,
// writes, set-information operations and folder creations it sees (normalized name, file id,
// requestor), and holds opens of files carrying its reparse tag in a cancel-safe queue until
// the test releases them, each on a work item that gives up after 30 seconds.
#include "kernel/fltkernel.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr ULONG kHeldTag = 0x00004B48;  // third-party tag (GUID form)
constexpr ULONG kPoolTag = 0x74736554;  // "Test"

// One per attached volume. The queue calls back into the Queue routines below, which keep the
// pended creates in `held` and guard it with `lock`.
struct InstanceContext {
    FLT_CALLBACK_DATA_QUEUE queue;
    LIST_ENTRY held;
    FAST_MUTEX lock;
};

// Caches the NTFS file id, which a rename does not change, so a value read once stays right for as
// long as the stream context lives.
struct StreamContext {
    LARGE_INTEGER fileId;
};

// A held create: its queue context and the work item that serves it.
struct HeldCreate {
    FLT_CALLBACK_DATA_QUEUE_IO_CONTEXT io;
    PFLT_INSTANCE instance;
    // Holds the reference taken in HoldCreate, so the queue's memory outlives an instance torn
    // down while the work item still waits.
    InstanceContext* context;
    PFLT_GENERIC_WORKITEM item;
};

PFLT_FILTER g_filter = nullptr;
KEVENT g_release;
// Guards both g_events and g_ignored, since callbacks run on the threads of whichever processes do
// the I/O.
std::mutex g_eventsLock;
std::vector<std::string> g_events;
std::set<ULONG> g_ignored;

// Length counts bytes and Buffer need not end in a null, so the loop runs Length / 2 times. Each
// UTF-16 unit keeps only its low byte: ASCII survives, but U+0416 becomes 0x16.
std::string Narrow(const UNICODE_STRING& s) {
    std::string out;
    for (USHORT i = 0; i < s.Length / sizeof(WCHAR); ++i) out += static_cast<char>(s.Buffer[i]);
    return out;
}

// Appends the requestor to the text, giving lines such as "write NAME id=5 bytes=10 pid=12".
// Callers build the text first, so the name and id queries also run for ignored processes.
void Record(PFLT_CALLBACK_DATA data, const std::string& text) {
    std::lock_guard<std::mutex> g(g_eventsLock);
    if (g_ignored.count(FltGetRequestorProcessId(data))) return;
    g_events.push_back(text + " pid=" + std::to_string(FltGetRequestorProcessId(data)));
}

// The name is copied out before its reference is released. A failed query gives "?", so the event
// is still recorded.
std::string NameOf(PFLT_CALLBACK_DATA data) {
    PFLT_FILE_NAME_INFORMATION name = nullptr;
    if (!NT_SUCCESS(
            FltGetFileNameInformation(data, FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT, &name)))
        return "?";
    std::string text = Narrow(name->Name);
    FltReleaseFileNameInformation(name);
    return text;
}

// The file id, queried once per stream and kept in its stream context.
std::string IdOf(PCFLT_RELATED_OBJECTS objects) {
    StreamContext* sc = nullptr;
    if (!NT_SUCCESS(FltGetStreamContext(objects->Instance, objects->FileObject,
                                        reinterpret_cast<PFLT_CONTEXT*>(&sc)))) {
        FILE_INTERNAL_INFORMATION internal{};
        if (!NT_SUCCESS(FltQueryInformationFile(objects->Instance, objects->FileObject, &internal,
                                                sizeof(internal), FileInternalInformation, nullptr)))
            return "gone";
        if (!NT_SUCCESS(FltAllocateContext(g_filter, FLT_STREAM_CONTEXT, sizeof(StreamContext), NonPagedPool,
                                           reinterpret_cast<PFLT_CONTEXT*>(&sc))))
            return "?";
        sc->fileId = internal.IndexNumber;
        // Two threads may both miss the context and race to set one. The loser gets the winner's
        // context, already referenced, in `old`, drops its own and goes on with that one. If the
        // set fails in another way, the context allocated here still serves this call and only the
        // caching is lost.
        StreamContext* old = nullptr;
        if (FltSetStreamContext(objects->Instance, objects->FileObject, FLT_SET_CONTEXT_KEEP_IF_EXISTS, sc,
                                reinterpret_cast<PFLT_CONTEXT*>(&old)) ==
            STATUS_FLT_CONTEXT_ALREADY_DEFINED) {
            FltReleaseContext(sc);
            sc = old;
        }
    }
    std::string id = std::to_string(sc->fileId.QuadPart);
    // Drops the one reference held on every path here: from the get, from the allocation, or from
    // the context returned in `old`.
    FltReleaseContext(sc);
    return id;
}

// ---- Queue callbacks ------------------------------------------------------------------------------

InstanceContext* ContextOf(PFLT_CALLBACK_DATA_QUEUE q) {
    return CONTAINING_RECORD(q, InstanceContext, queue);
}

// The filter manager calls this with the queue lock held. Adding at the tail makes removal through
// QueuePeek first in, first out.
NTSTATUS QueueInsert(PFLT_CALLBACK_DATA_QUEUE q, PFLT_CALLBACK_DATA cbd, PVOID) {
    InsertTailList(&ContextOf(q)->held, &cbd->QueueLinks);
    return STATUS_SUCCESS;
}
VOID QueueRemove(PFLT_CALLBACK_DATA_QUEUE, PFLT_CALLBACK_DATA cbd) {
    RemoveEntryList(&cbd->QueueLinks);
}
// Returns the entry after `cbd`, or the first one when `cbd` is null. With A and B held, null
// gives A, A gives B, and B gives null because its link leads back to the head. An empty list
// links to itself and gives null at once.
PFLT_CALLBACK_DATA QueuePeek(PFLT_CALLBACK_DATA_QUEUE q, PFLT_CALLBACK_DATA cbd, PVOID) {
    PLIST_ENTRY head = &ContextOf(q)->held;
    PLIST_ENTRY next = cbd ? cbd->QueueLinks.Flink : head->Flink;
    return next == head ? nullptr : CONTAINING_RECORD(next, FLT_CALLBACK_DATA, QueueLinks);
}
// The IRQL parameter stays unused because a fast mutex keeps the old IRQL itself. Code under this
// lock runs at APC_LEVEL.
VOID QueueAcquire(PFLT_CALLBACK_DATA_QUEUE q, PKIRQL) {
    ExAcquireFastMutex(&ContextOf(q)->lock);
}
VOID QueueRelease(PFLT_CALLBACK_DATA_QUEUE q, KIRQL) {
    ExReleaseFastMutex(&ContextOf(q)->lock);
}
// Called once the filter manager has taken the create off the queue, so this routine alone must
// complete it. The work item later finds nothing to remove and only cleans up.
VOID QueueCancelled(PFLT_CALLBACK_DATA_QUEUE, PFLT_CALLBACK_DATA cbd) {
    cbd->IoStatus.Status = STATUS_CANCELLED;
    cbd->IoStatus.Information = 0;
    FltCompletePendedPostOperation(cbd);
}

// Waits for the release (30 seconds at most), then opens the file itself for the held create,
// or fails it with a time-out. A create cancelled meanwhile is no longer in the queue.
VOID ServeHeld(PFLT_GENERIC_WORKITEM item, PVOID, PVOID context) {
    auto* held = static_cast<HeldCreate*>(context);
    LARGE_INTEGER timeout;
    // Negative means relative, in units of 100 ns: 30 * 10,000,000 = 300,000,000 units, or 30
    // seconds.
    timeout.QuadPart = -30LL * 10000000;
    NTSTATUS wait = KeWaitForSingleObject(&g_release, Executive, KernelMode, FALSE, &timeout);
    // Removal decides who completes the create. Null means cancellation or teardown has already
    // taken it, and `cbd` must then not be touched.
    PFLT_CALLBACK_DATA cbd = FltCbdqRemoveIo(&held->context->queue, &held->io);
    if (cbd) {
        if (wait == STATUS_WAIT_0) {
            // With this option the reissued create opens the file that carries the tag instead of
            // stopping at the reparse point again. The data must be marked dirty for the changed
            // parameter to take effect.
            cbd->Iopb->Parameters.Create.Options |= FILE_OPEN_REPARSE_POINT;
            FltSetCallbackDataDirty(cbd);
            FltReissueSynchronousIo(held->instance, cbd);
        } else {
            cbd->IoStatus.Status = STATUS_IO_TIMEOUT;
            cbd->IoStatus.Information = 0;
        }
        FltCompletePendedPostOperation(cbd);
    }
    // The cleanup runs whether or not the create was still queued, since the work item is the last
    // user of `held` and of its context reference.
    FltReleaseContext(held->context);
    FltFreeGenericWorkItem(item);
    ExFreePoolWithTag(held, kPoolTag);
}

// Pends a create that has already returned STATUS_REPARSE. On success, ownership of `held` and of
// the instance context reference passes to ServeHeld. If the create can't be queued, everything is
// undone and the reparse result goes up unchanged.
FLT_POSTOP_CALLBACK_STATUS HoldCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects) {
    InstanceContext* ic = nullptr;
    if (!NT_SUCCESS(FltGetInstanceContext(objects->Instance, reinterpret_cast<PFLT_CONTEXT*>(&ic))))
        return FLT_POSTOP_FINISHED_PROCESSING;
    auto* held = static_cast<HeldCreate*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(HeldCreate), kPoolTag));
    held->instance = objects->Instance;
    held->context = ic;
    held->item = FltAllocateGenericWorkItem();
    // Insertion comes before queueing the work item, which looks the create up through held->io.
    // It fails once teardown has disabled the queue.
    if (!NT_SUCCESS(FltCbdqInsertIo(&ic->queue, data, &held->io, nullptr))) {
        FltFreeGenericWorkItem(held->item);
        ExFreePoolWithTag(held, kPoolTag);
        FltReleaseContext(ic);
        return FLT_POSTOP_FINISHED_PROCESSING;
    }
    // ServeHeld may run and free `held` at any moment from here on, so `held` is not used after
    // this call.
    FltQueueGenericWorkItem(held->item, objects->Instance, ServeHeld, DelayedWorkQueue, held);
    // Stops completion here; whoever takes the create off the queue must resume it with
    // FltCompletePendedPostOperation.
    return FLT_POSTOP_MORE_PROCESSING_REQUIRED;
}

// ---- Operations ---------------------------------------------------------------------------------

FLT_PREOP_CALLBACK_STATUS PreOp(PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID*) {
    return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}

FLT_POSTOP_CALLBACK_STATUS PostCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects, PVOID,
                                      FLT_POST_OPERATION_FLAGS flags) {
    // A draining callback comes while the instance is being torn down, so no new create may be
    // held and no name or id queried.
    if (flags & FLTFL_POST_OPERATION_DRAINING) return FLT_POSTOP_FINISHED_PROCESSING;
    // The reissue test keeps a create that ServeHeld has sent down again from being held a second
    // time.
    if (data->IoStatus.Status == STATUS_REPARSE && data->TagData && data->TagData->FileTag == kHeldTag &&
        !FLT_IS_REISSUED_IO(data))
        return HoldCreate(data, objects);
    // STATUS_REPARSE counts as a success for NT_SUCCESS, so it needs its own test: no file has
    // been opened at that point.
    if (!NT_SUCCESS(data->IoStatus.Status) || data->IoStatus.Status == STATUS_REPARSE)
        return FLT_POSTOP_FINISHED_PROCESSING;
    // Taken from the caller's option, so a folder made without FILE_DIRECTORY_FILE would be logged
    // as "create".
    bool folder = (data->Iopb->Parameters.Create.Options & FILE_DIRECTORY_FILE) != 0;
    // Opening, overwriting or superseding an existing file gives another Information value and
    // records nothing.
    if (data->IoStatus.Information == FILE_CREATED)
        Record(data, std::string(folder ? "mkdir " : "create ") + NameOf(data) + " id=" + IdOf(objects));
    return FLT_POSTOP_FINISHED_PROCESSING;
}

// The byte count is the length asked for in the request, not the count of bytes transferred.
FLT_POSTOP_CALLBACK_STATUS PostWrite(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects, PVOID,
                                     FLT_POST_OPERATION_FLAGS) {
    if (NT_SUCCESS(data->IoStatus.Status))
        Record(data, "write " + NameOf(data) + " id=" + IdOf(objects) +
                         " bytes=" + std::to_string(data->Iopb->Parameters.Write.Length));
    return FLT_POSTOP_FINISHED_PROCESSING;
}

FLT_POSTOP_CALLBACK_STATUS PostSetInfo(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects, PVOID,
                                       FLT_POST_OPERATION_FLAGS) {
    if (!NT_SUCCESS(data->IoStatus.Status)) return FLT_POSTOP_FINISHED_PROCESSING;
    auto& p = data->Iopb->Parameters.SetFileInformation;
    switch (p.FileInformationClass) {
        case FileRenameInformation: {
            auto* info = static_cast<FILE_RENAME_INFORMATION*>(p.InfoBuffer);
            PFLT_FILE_NAME_INFORMATION target = nullptr;
            std::string to = "?";
            if (NT_SUCCESS(FltGetDestinationFileNameInformation(objects->Instance, objects->FileObject,
                                                                nullptr, info->FileName, info->FileNameLength,
                                                                FLT_FILE_NAME_NORMALIZED, &target))) {
                to = Narrow(target->Name);
                FltReleaseFileNameInformation(target);
            }
            Record(data, "rename " + NameOf(data) + " -> " + to + " id=" + IdOf(objects));
            break;
        }
        case FileDispositionInformation:
            // DeleteFile set to FALSE withdraws an earlier delete mark and is not recorded. The
            // event tells of the mark, not of the file's removal.
            if (static_cast<FILE_DISPOSITION_INFORMATION*>(p.InfoBuffer)->DeleteFile)
                Record(data, "delete " + NameOf(data) + " id=" + IdOf(objects));
            break;
        case FileBasicInformation: {
            auto* basic = static_cast<FILE_BASIC_INFORMATION*>(p.InfoBuffer);
            // Zero attributes mean "leave unchanged", so a call that sets only timestamps records
            // nothing.
            if (basic->FileAttributes)
                Record(data, "attributes " + NameOf(data) + " id=" + IdOf(objects) +
                                 " attr=" + std::to_string(basic->FileAttributes));
            break;
        }
        default:
            break;
    }
    return FLT_POSTOP_FINISHED_PROCESSING;
}

// Has nothing to free, as the queue, list head and mutex all lie inside the context's own memory.
VOID CleanupInstanceContext(PFLT_CONTEXT, FLT_CONTEXT_TYPE) {}

// The list and mutex are prepared before the context is attached to the instance, because from
// then on a create can find and use it. A failure status keeps the filter off the volume.
NTSTATUS InstanceSetup(PCFLT_RELATED_OBJECTS objects, FLT_INSTANCE_SETUP_FLAGS, DEVICE_TYPE,
                       FLT_FILESYSTEM_TYPE type) {
    if (type != FLT_FSTYPE_NTFS) return STATUS_FLT_DO_NOT_ATTACH;
    InstanceContext* ic = nullptr;
    NTSTATUS st = FltAllocateContext(g_filter, FLT_INSTANCE_CONTEXT, sizeof(InstanceContext), NonPagedPool,
                                     reinterpret_cast<PFLT_CONTEXT*>(&ic));
    if (!NT_SUCCESS(st)) return st;
    InitializeListHead(&ic->held);
    ExInitializeFastMutex(&ic->lock);
    st = FltCbdqInitialize(objects->Instance, &ic->queue, QueueInsert, QueueRemove, QueuePeek, QueueAcquire,
                           QueueRelease, QueueCancelled);
    if (NT_SUCCESS(st))
        st = FltSetInstanceContext(objects->Instance, FLT_SET_CONTEXT_KEEP_IF_EXISTS, ic, nullptr);
    // Drops the allocation's reference. After a successful set the instance holds its own; after a
    // failure this frees the context.
    FltReleaseContext(ic);
    return st;
}

// Teardown completes every create still held, as a driver must before its instance goes.
VOID InstanceTeardownStart(PCFLT_RELATED_OBJECTS objects, FLT_INSTANCE_TEARDOWN_FLAGS) {
    InstanceContext* ic = nullptr;
    if (!NT_SUCCESS(FltGetInstanceContext(objects->Instance, reinterpret_cast<PFLT_CONTEXT*>(&ic)))) return;
    // Disabling comes first, so that no create can slip in behind the loop that empties the queue.
    // The waiting work items then find their creates gone and just clean up.
    FltCbdqDisable(&ic->queue);
    while (PFLT_CALLBACK_DATA cbd = FltCbdqRemoveNextIo(&ic->queue, nullptr)) {
        cbd->IoStatus.Status = STATUS_CANCELLED;
        FltCompletePendedPostOperation(cbd);
    }
    FltReleaseContext(ic);
}

NTSTATUS Unload(FLT_FILTER_UNLOAD_FLAGS) {
    // Unregistering tears down the remaining instances, so InstanceTeardownStart runs within this
    // call.
    FltUnregisterFilter(g_filter);
    g_filter = nullptr;
    return STATUS_SUCCESS;
}

const FLT_CONTEXT_REGISTRATION kContexts[] = {
    {FLT_INSTANCE_CONTEXT, 0, CleanupInstanceContext, sizeof(InstanceContext), kPoolTag, nullptr, nullptr,
     nullptr},
    {FLT_STREAM_CONTEXT, 0, nullptr, sizeof(StreamContext), kPoolTag, nullptr, nullptr, nullptr},
    {FLT_CONTEXT_END, 0, nullptr, 0, 0, nullptr, nullptr, nullptr}};

const FLT_OPERATION_REGISTRATION kOperations[] = {{IRP_MJ_CREATE, 0, PreOp, PostCreate, nullptr},
                                                  {IRP_MJ_WRITE, 0, PreOp, PostWrite, nullptr},
                                                  {IRP_MJ_SET_INFORMATION, 0, PreOp, PostSetInfo, nullptr},
                                                  {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr}};

}  // namespace

extern "C" {

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    std::u16string path(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    // Lets a test provoke a failed load by the service name: a path ending in "MyFail" is refused,
    // one ending in "MyFailed" is not. Nothing has been registered yet, so there is nothing to
    // undo.
    if (path.size() >= 4 && path.substr(path.size() - 4) == u"Fail") return STATUS_INSUFFICIENT_RESOURCES;
    // Must come before filtering starts, since held creates wait on it. As a notification event it
    // stays set once signalled, releasing every waiter and letting later holds through without a
    // wait.
    KeInitializeEvent(&g_release, NotificationEvent, FALSE);
    FLT_REGISTRATION registration{};
    registration.Size = sizeof(registration);
    registration.Version = FLT_REGISTRATION_VERSION;
    registration.ContextRegistration = kContexts;
    registration.OperationRegistration = kOperations;
    registration.FilterUnloadCallback = Unload;
    registration.InstanceSetupCallback = InstanceSetup;
    registration.InstanceTeardownStartCallback = InstanceTeardownStart;
    NTSTATUS st = FltRegisterFilter(driver, &registration, &g_filter);
    if (!NT_SUCCESS(st)) return st;
    st = FltStartFiltering(g_filter);
    // Unload is not called for a driver whose DriverEntry fails, so the registration is undone
    // here.
    if (!NT_SUCCESS(st)) FltUnregisterFilter(g_filter);
    return st;
}

// The test's controls, called from its own threads.
NTSTATUS TestFilter_Attach(PCWSTR volumeName) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, volumeName);
    PFLT_VOLUME volume = nullptr;
    NTSTATUS st = FltGetVolumeFromName(g_filter, &name, &volume);
    if (!NT_SUCCESS(st)) return st;
    UNICODE_STRING instance = RTL_CONSTANT_STRING(u"Test Instance");
    // Runs InstanceSetup, so a volume that is not NTFS fails here.
    st = FltAttachVolume(g_filter, volume, &instance, nullptr);
    FltObjectDereference(volume);
    return st;
}

NTSTATUS TestFilter_Detach(PCWSTR volumeName) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, volumeName);
    PFLT_VOLUME volume = nullptr;
    NTSTATUS st = FltGetVolumeFromName(g_filter, &name, &volume);
    if (!NT_SUCCESS(st)) return st;
    // Must match the name given in TestFilter_Attach, by which the instance is found.
    UNICODE_STRING instance = RTL_CONSTANT_STRING(u"Test Instance");
    st = FltDetachVolume(g_filter, volume, &instance);
    FltObjectDereference(volume);
    return st;
}

void TestFilter_Ignore(ULONG processId) {
    std::lock_guard<std::mutex> g(g_eventsLock);
    g_ignored.insert(processId);
}

void TestFilter_TakeEvents(std::vector<std::string>* out) {
    std::lock_guard<std::mutex> g(g_eventsLock);
    out->swap(g_events);
    // After the swap g_events holds whatever the caller's vector contained; clearing it keeps old
    // lines from coming back as new events.
    g_events.clear();
}

void TestFilter_Release() {
    KeSetEvent(&g_release, 0, FALSE);
}

}  // extern "C"
