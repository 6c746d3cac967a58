// A minifilter for the port tests, loaded as a driver service: it holds the opens of files
// carrying its tag until its user-mode client, connected through its port, answers for the
// file. The client hands over a semaphore the filter releases for each held open, takes the
// open's name with a message and replies with a status, as a profile service fills a stub.
#include "kernel/fltkernel.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Each matching create is parked as a heap-allocated Held on a shared list, and a queued work item
// waits for its verdict while the opener stays blocked. Port messages act on the same list: one
// stores the semaphore and attaches the filter to C:, one copies out a waiting entry, one records
// a status and sets the entry's event. The work item then takes the entry off the list, finishes
// the create and frees it. One mutex covers the list, the id counter and the semaphore pointer.
// The driver entry registers the filter, opens the port and only then starts filtering.
constexpr ULONG kTag = 0x00004B49;
constexpr ULONG kPoolTag = 0x74726F50;  // "Port"
// Kernel timeouts count 100 ns units and a negative value is relative to now: 30 * 10,000,000
// gives -300,000,000.
constexpr LONGLONG kWait = -30LL * 10000000;  // 30 seconds, relative

// Messages: u32 code, then per code: attach: u32 semaphore handle; get: nothing (answer: u32 id,
// u32 name bytes, the name); reply: u32 id, u32 status.
enum : ULONG { kAttach = 1, kGet = 2, kReply = 3 };

// Allocated by PostCreate and deleted by ServeHeld alone; other code may use an entry only while
// it holds g_lock and the entry is still in g_held.
struct Held {
    ULONG id;
    bool handedOut;
    // Has meaning only once `answered` is set; the initial STATUS_SUCCESS does not let an open
    // through by itself.
    NTSTATUS status;
    KEVENT answered;
    PFLT_CALLBACK_DATA data;
    PFLT_INSTANCE instance;
    std::u16string name;
};

PFLT_FILTER g_filter = nullptr;
PFLT_PORT g_server = nullptr;
PFLT_PORT g_client = nullptr;
// Holds one object reference, dropped when another attach replaces it or the client disconnects.
PVOID g_signal = nullptr;  // the client's semaphore, referenced
std::mutex g_lock;
std::vector<Held*> g_held;
// Incremented before use, so the first id is 1 and 0 is left for callers to mean no request.
ULONG g_nextId = 0;

// The caller must hold g_lock, and the pointer is good only until that lock is released.
Held* Find(ULONG id) {
    for (Held* h : g_held)
        if (h->id == id) return h;
    return nullptr;
}

VOID ServeHeld(PFLT_GENERIC_WORKITEM item, PVOID, PVOID context) {
    auto* held = static_cast<Held*>(context);
    LARGE_INTEGER timeout;
    timeout.QuadPart = kWait;
    NTSTATUS wait = KeWaitForSingleObject(&held->answered, Executive, KernelMode, FALSE, &timeout);
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Once the entry is off the list, no reply or teardown can reach it, so its fields can be
        // read and the entry deleted without the lock.
        std::erase(g_held, held);
    }
    PFLT_CALLBACK_DATA data = held->data;
    // The wait result is compared with STATUS_WAIT_0 because STATUS_TIMEOUT also passes
    // NT_SUCCESS.
    if (wait == STATUS_WAIT_0 && NT_SUCCESS(held->status)) {
        // The client has the file ready: open it for the opener, the stub itself.
        data->Iopb->Parameters.Create.Options |= FILE_OPEN_REPARSE_POINT;
        // Without the dirty mark the filter manager would not honour the changed create options.
        FltSetCallbackDataDirty(data);
        // Runs the create again before returning and leaves its result in data->IoStatus, which is
        // what the opener receives.
        FltReissueSynchronousIo(held->instance, data);
    } else {
        data->IoStatus.Status = wait == STATUS_WAIT_0 ? held->status : STATUS_IO_TIMEOUT;
        data->IoStatus.Information = 0;
    }
    // Hands the create back to the filter manager, so IoStatus must be final here and `data` must
    // not be touched afterwards.
    FltCompletePendedPostOperation(data);
    delete held;
    FltFreeGenericWorkItem(item);
}

FLT_POSTOP_CALLBACK_STATUS PostCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects, PVOID,
                                      FLT_POST_OPERATION_FLAGS flags) {
    // A draining callback must not pend. TagData is tested before its tag is read, and a reissued
    // create is passed over so that it is not held a second time.
    if ((flags & FLTFL_POST_OPERATION_DRAINING) || data->IoStatus.Status != STATUS_REPARSE || !data->TagData ||
        data->TagData->FileTag != kTag || FLT_IS_REISSUED_IO(data))
        return FLT_POSTOP_FINISHED_PROCESSING;
    PFLT_FILE_NAME_INFORMATION name = nullptr;
    if (!NT_SUCCESS(FltGetFileNameInformation(data, FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT, &name)))
        return FLT_POSTOP_FINISHED_PROCESSING;
    // The name is copied because the name information is released next; Length is in bytes, hence
    // the division.
    auto* held = new Held{0, false, STATUS_SUCCESS, {}, data, objects->Instance,
                          std::u16string(name->Name.Buffer, name->Name.Length / sizeof(WCHAR))};
    FltReleaseFileNameInformation(name);
    // Must come before the entry is listed, since a reply or teardown may set the event as soon as
    // it can find it.
    KeInitializeEvent(&held->answered, NotificationEvent, FALSE);
    PFLT_GENERIC_WORKITEM item = FltAllocateGenericWorkItem();
    {
        std::lock_guard<std::mutex> g(g_lock);
        held->id = ++g_nextId;
        g_held.push_back(held);
        // Released after the push and under the lock, so a woken client's get finds the entry.
        // With no semaphore the open is still held, until a reply, teardown or the timeout.
        if (g_signal) KeReleaseSemaphore(static_cast<PRKSEMAPHORE>(g_signal), 0, 1, FALSE);
    }
    // The wait can last 30 seconds, so it is moved to a system worker thread.
    FltQueueGenericWorkItem(item, objects->Instance, ServeHeld, DelayedWorkQueue, held);
    return FLT_POSTOP_MORE_PROCESSING_REQUIRED;
}

NTSTATUS Attach(HANDLE semaphore) {
    PVOID signal = nullptr;
    NTSTATUS st =
        ObReferenceObjectByHandle(semaphore, SEMAPHORE_MODIFY_STATE, *ExSemaphoreObjectType, UserMode, &signal, nullptr);
    if (!NT_SUCCESS(st)) return st;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_signal) ObDereferenceObject(g_signal);
        // Stored before the volume is attached, so the first open held there already has a
        // semaphore to release.
        g_signal = signal;
    }
    UNICODE_STRING drive = RTL_CONSTANT_STRING(u"C:");
    PFLT_VOLUME volume = nullptr;
    st = FltGetVolumeFromName(g_filter, &drive, &volume);
    if (!NT_SUCCESS(st)) return st;
    UNICODE_STRING instance = RTL_CONSTANT_STRING(u"Port Test Instance");
    st = FltAttachVolume(g_filter, volume, &instance, nullptr);
    FltObjectDereference(volume);
    return st;
}

// Hands out the oldest held open not yet handed out: u32 id, u32 name bytes, the name.
NTSTATUS Get(PVOID out, ULONG outLength, PULONG returned) {
    std::lock_guard<std::mutex> g(g_lock);
    // Entries are appended in id order, so the first one not handed out is the oldest.
    for (Held* h : g_held) {
        if (h->handedOut) continue;
        ULONG bytes = static_cast<ULONG>(h->name.size() * sizeof(WCHAR));
        // A 32-character name takes 64 bytes and needs a 72-byte buffer. On a short buffer the
        // entry is not marked, so the client can ask again with a larger one.
        if (outLength < 8 + bytes) return STATUS_BUFFER_TOO_SMALL;
        ProbeForWrite(out, 8 + bytes, alignof(ULONG));
        auto* words = static_cast<ULONG*>(out);
        words[0] = h->id;
        words[1] = bytes;
        memcpy(words + 2, h->name.data(), bytes);
        *returned = 8 + bytes;
        h->handedOut = true;
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MORE_ENTRIES;
}

NTSTATUS Reply(ULONG id, NTSTATUS status) {
    std::lock_guard<std::mutex> g(g_lock);
    Held* h = Find(id);
    if (!h) return STATUS_NOT_FOUND;
    h->status = status;
    // The status is written before the event is set. Holding g_lock keeps the entry alive here,
    // because ServeHeld needs the lock to unlist it before deleting it.
    KeSetEvent(&h->answered, 0, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS Message(PVOID, PVOID in, ULONG inLength, PVOID out, ULONG outLength, PULONG returned) {
    *returned = 0;
    if (!in || inLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    // The buffers are user-mode addresses, so a bad pointer raises an exception in the probe or on
    // access, and its code becomes the message's result.
    __try {
        ProbeForRead(in, inLength, alignof(ULONG));
        const auto* words = static_cast<const ULONG*>(in);
        switch (words[0]) {
            case kAttach:
                if (inLength < 8) return STATUS_INVALID_PARAMETER;
                return Attach(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(words[1])));
            case kGet:
                return Get(out, outLength, returned);
            case kReply:
                if (inLength < 12) return STATUS_INVALID_PARAMETER;
                return Reply(words[1], static_cast<NTSTATUS>(words[2]));
            default:
                return STATUS_INVALID_PARAMETER;
        }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
}

NTSTATUS Connect(PFLT_PORT client, PVOID, PVOID, ULONG, PVOID* cookie) {
    // One variable is enough, as the port is created with a limit of one connection.
    g_client = client;
    *cookie = nullptr;
    return STATUS_SUCCESS;
}

VOID Disconnect(PVOID) {
    FltCloseClientPort(g_filter, &g_client);
    std::lock_guard<std::mutex> g(g_lock);
    // Opens still held are left on the list and end by their own timeout if nothing else completes
    // them.
    if (g_signal) ObDereferenceObject(g_signal);
    g_signal = nullptr;
}

NTSTATUS InstanceSetup(PCFLT_RELATED_OBJECTS, FLT_INSTANCE_SETUP_FLAGS, DEVICE_TYPE, FLT_FILESYSTEM_TYPE type) {
    return type == FLT_FSTYPE_NTFS ? STATUS_SUCCESS : STATUS_FLT_DO_NOT_ATTACH;
}

// Opens still held when the instance goes fail, as a driver must complete them before it goes.
VOID InstanceTeardownStart(PCFLT_RELATED_OBJECTS, FLT_INSTANCE_TEARDOWN_FLAGS) {
    std::lock_guard<std::mutex> g(g_lock);
    for (Held* h : g_held) {
        h->status = STATUS_CANCELLED;
        // Only wakes the waiting work items: STATUS_CANCELLED fails their NT_SUCCESS test, so each
        // completes its open with that status and removes its own entry.
        KeSetEvent(&h->answered, 0, FALSE);
    }
}

NTSTATUS Unload(FLT_FILTER_UNLOAD_FLAGS) {
    // Closed first so that no new client can connect while the filter is being unregistered.
    FltCloseCommunicationPort(g_server);
    FltUnregisterFilter(g_filter);
    g_filter = nullptr;
    return STATUS_SUCCESS;
}

// Only the post-operation side is needed, since the reparse status and tag data exist only after
// the file system has handled the create.
const FLT_OPERATION_REGISTRATION kOperations[] = {{IRP_MJ_CREATE, 0, nullptr, PostCreate, nullptr},
                                                  {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr}};

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    FLT_REGISTRATION registration{};
    registration.Size = sizeof(registration);
    registration.Version = FLT_REGISTRATION_VERSION;
    registration.OperationRegistration = kOperations;
    registration.FilterUnloadCallback = Unload;
    registration.InstanceSetupCallback = InstanceSetup;
    registration.InstanceTeardownStartCallback = InstanceTeardownStart;
    NTSTATUS st = FltRegisterFilter(driver, &registration, &g_filter);
    if (!NT_SUCCESS(st)) return st;
    // SYSTEM and the Administrators may connect.
    PSECURITY_DESCRIPTOR sd = nullptr;
    st = FltBuildDefaultSecurityDescriptor(&sd, FLT_PORT_ALL_ACCESS);
    if (NT_SUCCESS(st)) {
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\KavHoldPort");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, sd);
        st = FltCreateCommunicationPort(g_filter, &g_server, &attributes, nullptr, Connect, Disconnect, Message, 1);
        FltFreeSecurityDescriptor(sd);
    }
    // Filtering starts last, once the port is there for a client to connect to.
    if (NT_SUCCESS(st)) st = FltStartFiltering(g_filter);
    if (!NT_SUCCESS(st)) {
        // g_server is still null when the failure came before the port existed.
        if (g_server) FltCloseCommunicationPort(g_server);
        FltUnregisterFilter(g_filter);
    }
    return st;
}
