// Driver entry, filter registration, unload, and the two named instances: the stub instance and
// the monitor instance are attached to a client's volume only on its attach message and detached
// by the last detach or the last client's disconnect.
#include "KavJit.h"
#include "KavJitSession.h"
#include "KavJitTrace.h"
#include "ChangeLog.h"
#include "FileMonitor.h"
#include "Operations.h"
#include "RegMonitor.h"
#include "StubOpen.h"

KAV_GLOBALS g_Kav;

namespace {

// The instance lock is a push lock, which does not recurse; a detach under it calls teardown
// complete on the same thread, which must not take it again.
PETHREAD g_instanceLockOwner = nullptr;

const FLT_OPERATION_REGISTRATION kOperations[] = {
    {IRP_MJ_CREATE, FLTFL_OPERATION_REGISTRATION_SKIP_PAGING_IO, nullptr, kavdriver_PostOpCb, nullptr},
    {IRP_MJ_SET_INFORMATION, FLTFL_OPERATION_REGISTRATION_SKIP_PAGING_IO, kavdriver_PreOpCb, kavdriver_PostOpCb,
     nullptr},
    {IRP_MJ_CLEANUP, FLTFL_OPERATION_REGISTRATION_SKIP_PAGING_IO, kavdriver_PreOpCb, kavdriver_PostOpCb, nullptr},
    {IRP_MJ_WRITE, FLTFL_OPERATION_REGISTRATION_SKIP_PAGING_IO, kavdriver_PreOpCb, nullptr, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

VOID InstanceContextCleanup(PFLT_CONTEXT Context, FLT_CONTEXT_TYPE) {
    auto* context = static_cast<PKAV_INSTANCE_CONTEXT>(Context);
    if (context->VolumeGuidName.Buffer) KavFree(context->VolumeGuidName.Buffer, KAV_TAG_VOLUME_NAME);
    if (context->StopEvent) {
        if (g_Kav.StopEvent == context->StopEvent) g_Kav.StopEvent = nullptr;
        KavFree(context->StopEvent, KAV_TAG_INSTANCE_CONTEXT);
    }
}

// Stream and transaction contexts are sized by the change monitor.
const FLT_CONTEXT_REGISTRATION kContexts[] = {
    {FLT_INSTANCE_CONTEXT, 0, InstanceContextCleanup, sizeof(KAV_INSTANCE_CONTEXT), KAV_TAG_INSTANCE_CONTEXT,
     nullptr, nullptr, nullptr},
    {FLT_STREAM_CONTEXT, 0, kavChangeMonitor_StreamContextCleanup, FLT_VARIABLE_SIZED_CONTEXTS,
     KAV_TAG_STREAM_CONTEXT, nullptr, nullptr, nullptr},
    {FLT_TRANSACTION_CONTEXT, 0, kavChangeMonitor_TransactionContextCleanup, FLT_VARIABLE_SIZED_CONTEXTS,
     KAV_TAG_TX_CONTEXT, nullptr, nullptr, nullptr},
    {FLT_CONTEXT_END, 0, nullptr, 0, 0, nullptr, nullptr, nullptr},
};

FLT_REGISTRATION MakeRegistration() {
    FLT_REGISTRATION r{};
    r.Size = sizeof(r);
    r.Version = FLT_REGISTRATION_VERSION_0202;
    r.ContextRegistration = kContexts;
    r.OperationRegistration = kOperations;
    r.FilterUnloadCallback = kavdriver_FilterUnload;
    r.InstanceSetupCallback = kavdriver_InstanceSetup;
    r.InstanceQueryTeardownCallback = kavdriver_InstanceQueryTeardown;
    r.InstanceTeardownStartCallback = kavdriver_InstanceTeardownStart;
    r.InstanceTeardownCompleteCallback = kavdriver_InstanceTeardownComplete;
    r.TransactionNotificationCallback = kavChangeMonitor_TransactionNotificationCb;
    return r;
}

ULONG OsVersionPacked() {
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!NT_SUCCESS(RtlGetVersion(&version))) return 5u << 8;  // assume 5.0
    return version.dwMajorVersion << 8 | (version.dwMinorVersion & 0xFF);
}

PVOID LookUpFltRoutine(const char* name) {
    return FltGetRoutineAddress(name);
}

PVOID LookUpSystemRoutine(const char16_t* name) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    return MmGetSystemRoutineAddress(&text);
}

VOID WaitForPortThread() {
    if (!g_Kav.PortThread) return;
    PVOID thread = nullptr;
    if (NT_SUCCESS(ObReferenceObjectByHandle(g_Kav.PortThread, SYNCHRONIZE, *PsThreadType, KernelMode, &thread,
                                             nullptr))) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    ZwClose(g_Kav.PortThread);
    g_Kav.PortThread = nullptr;
}

VOID CloseServerPorts() {
    for (ULONG owner = 0; owner < KAV_OWNER_COUNT; ++owner) {
        if (g_Kav.ServerPort[owner]) FltCloseCommunicationPort(g_Kav.ServerPort[owner]);
        g_Kav.ServerPort[owner] = nullptr;
    }
}

VOID DeleteLookasideList() {
    if (g_Kav.PendedCreateListReady) ExDeleteNPagedLookasideList(&g_Kav.PendedCreateList);
    g_Kav.PendedCreateListReady = FALSE;
}

// Undoes a failed entry: whatever step ran, in reverse.
NTSTATUS FailEntry(NTSTATUS status) {
    KavTraceError(KAV_TRACE_INSTANCE, 1, "DriverEntry failed", status);
    WaitForPortThread();
    CloseServerPorts();
    if (g_Kav.Filter) FltUnregisterFilter(g_Kav.Filter);
    g_Kav.Filter = nullptr;
    DeleteLookasideList();
    return status;
}

VOID ResetGlobals(PDRIVER_OBJECT driver) {
    RtlZeroMemory(&g_Kav, sizeof(g_Kav));
    g_Kav.PoolType = OsVersionPacked() > (6u << 8 | 1) ? NonPagedPoolNx : NonPagedPool;
    g_Kav.NameQueryOptions = FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_ALWAYS_ALLOW_CACHE_LOOKUP;
    g_Kav.DriverObject = driver;
    RtlInitUnicodeString(&g_Kav.MonitorInstanceName, u"KAVJIT Upper Instance");
    RtlInitUnicodeString(&g_Kav.StubInstanceName, u"KAVJIT Instance");
    for (ULONG owner = 0; owner < KAV_OWNER_COUNT; ++owner) {
        g_Kav.Version[owner] = kavjit::kProtocolVersion;
        g_Kav.NotInitialized[owner] = TRUE;
    }
}

VOID ReleaseInstanceReference(PFLT_INSTANCE* slot) {
    if (*slot) FltObjectDereference(*slot);
    *slot = nullptr;
}

VOID ReleaseVolume() {
    if (g_Kav.Volume) FltObjectDereference(g_Kav.Volume);
    g_Kav.Volume = nullptr;
}

VOID TraceDetachFailure(PCUNICODE_STRING instance, NTSTATUS status) {
    if (!NT_SUCCESS(status) && status != STATUS_FLT_DELETING_OBJECT)
        KavTraceError(KAV_TRACE_INSTANCE, 2, "FltDetachVolume failed", status);
}

}  // namespace

PVOID KavAllocate(SIZE_T bytes, ULONG tag) {
    PVOID p = ExAllocatePoolWithTag(g_Kav.PoolType, bytes, tag);
    if (p) RtlZeroMemory(p, bytes);
    return p;
}

PVOID KavAllocatePaged(SIZE_T bytes, ULONG tag) {
    PVOID p = ExAllocatePoolWithTag(PagedPool, bytes, tag);
    if (p) RtlZeroMemory(p, bytes);
    return p;
}

VOID KavFree(PVOID p, ULONG tag) {
    if (p) ExFreePoolWithTag(p, tag);
}

BOOLEAN KavIsClientProcess(PEPROCESS process) {
    if (!process) return FALSE;
    HANDLE id = PsGetProcessId(process);
    if (!id) return FALSE;
    for (ULONG owner = 0; owner < KAV_OWNER_COUNT; ++owner)
        if (g_Kav.ClientProcess[owner] == process && g_Kav.ClientProcessId[owner] == id) return TRUE;
    return FALSE;
}

VOID KavAcquireInstanceLock() {
    FltAcquirePushLockExclusive(&g_Kav.InstanceLock);
    g_instanceLockOwner = PsGetCurrentThread();
}

VOID KavReleaseInstanceLock() {
    g_instanceLockOwner = nullptr;
    FltReleasePushLock(&g_Kav.InstanceLock);
}

BOOLEAN IsVersionXP() {
    RTL_OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!NT_SUCCESS(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&version)))) return FALSE;
    if (version.dwMajorVersion != 5) return FALSE;
    return version.dwMinorVersion == 1 || (version.dwMinorVersion == 2 && version.wProductType == VER_NT_WORKSTATION);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    ResetGlobals(DriverObject);
    KavTraceRegister();
    g_Kav.FltSetTransactionContext = LookUpFltRoutine("FltSetTransactionContext");
    g_Kav.FltGetTransactionContext = LookUpFltRoutine("FltGetTransactionContext");
    g_Kav.FltEnlistInTransaction = LookUpFltRoutine("FltEnlistInTransaction");
    g_Kav.FltCreateFileEx2 = LookUpFltRoutine("FltCreateFileEx2");
    g_Kav.IoGetTransactionParameterBlock = LookUpSystemRoutine(u"IoGetTransactionParameterBlock");
    ExInitializeNPagedLookasideList(&g_Kav.PendedCreateList, nullptr, nullptr, 0, sizeof(KAV_PENDED_CREATE),
                                    KAV_TAG_PENDED, 0);
    g_Kav.PendedCreateListReady = TRUE;

    FLT_REGISTRATION registration = MakeRegistration();
    NTSTATUS status = FltRegisterFilter(DriverObject, &registration, &g_Kav.Filter);
    if (!NT_SUCCESS(status)) return FailEntry(status);
    FltInitializePushLock(&g_Kav.SessionListLock);
    FltInitializePushLock(&g_Kav.InstanceLock);
    FltInitializePushLock(&g_Kav.SessionTableLock);
    FltInitializePushLock(&g_Kav.KeyStoreLock);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    status = PsCreateSystemThread(&g_Kav.PortThread, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                  kavdriver_CreateCommunicationPort, nullptr);
    if (!NT_SUCCESS(status)) {
        g_Kav.PortThread = nullptr;
        return FailEntry(status);
    }
    status = FltStartFiltering(g_Kav.Filter);
    if (!NT_SUCCESS(status)) return FailEntry(status);
    return STATUS_SUCCESS;
}

// Unloading is never refused. Clients are disconnected by the ports' closing; the instances are
// torn down by the unregistration, which completes every held create.
NTSTATUS kavdriver_FilterUnload(FLT_FILTER_UNLOAD_FLAGS) {
    WaitForPortThread();
    CloseServerPorts();
    FltUnregisterFilter(g_Kav.Filter);
    g_Kav.Filter = nullptr;
    DeleteLookasideList();
    FltDeletePushLock(&g_Kav.SessionListLock);
    FltDeletePushLock(&g_Kav.InstanceLock);
    FltDeletePushLock(&g_Kav.SessionTableLock);
    KAVRequest_DestroyKeyDataList();
    FltDeletePushLock(&g_Kav.KeyStoreLock);
    if (g_Kav.RegistryCallbackRegistered) CmUnRegisterCallback(g_Kav.RegistryCookie);
    g_Kav.RegistryCallbackRegistered = FALSE;
    return STATUS_SUCCESS;
}

NTSTATUS kavdriver_InstanceSetup(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_SETUP_FLAGS, DEVICE_TYPE,
                                 FLT_FILESYSTEM_TYPE VolumeFilesystemType) {
    // The second attachment of one attach message: the monitor instance needs no context.
    if (g_Kav.StubInstance) return STATUS_SUCCESS;
    BOOLEAN writable = FALSE;
    if (!NT_SUCCESS(FltIsVolumeWritable(FltObjects->Volume, &writable)) || !writable ||
        VolumeFilesystemType != FLT_FSTYPE_NTFS)
        return STATUS_FLT_DO_NOT_ATTACH;

    PKAV_INSTANCE_CONTEXT context = nullptr;
    NTSTATUS status = FltAllocateContext(g_Kav.Filter, FLT_INSTANCE_CONTEXT, sizeof(KAV_INSTANCE_CONTEXT),
                                         g_Kav.PoolType, reinterpret_cast<PFLT_CONTEXT*>(&context));
    if (!NT_SUCCESS(status)) return STATUS_FLT_DO_NOT_ATTACH;
    RtlZeroMemory(context, sizeof(*context));
    // The event lives in pool of its own, so that its waitable goes with the pool block.
    context->StopEvent = static_cast<PKEVENT>(KavAllocate(sizeof(KEVENT), KAV_TAG_INSTANCE_CONTEXT));
    status = context->StopEvent ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        KeInitializeEvent(context->StopEvent, NotificationEvent, FALSE);
        InitializeListHead(&context->QueueHead);
        ExInitializeFastMutex(&context->QueueLock);
        context->Instance = FltObjects->Instance;
        status = FltCbdqInitialize(FltObjects->Instance, &context->Cbdq, kavdriver_CsqInsertIo, kavdriver_CsqRemoveIo,
                                   kavdriver_CsqPeekNextIo, kavdriver_CsqAcquire, kavdriver_CsqRelease,
                                   kavdriver_CsqCompleteCancelledIo);
    }
    if (NT_SUCCESS(status)) {
        g_Kav.StopEvent = context->StopEvent;
        status = FltSetInstanceContext(FltObjects->Instance, FLT_SET_CONTEXT_KEEP_IF_EXISTS, context, nullptr);
    }
    FltReleaseContext(context);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_FLT_DO_NOT_ATTACH;
}

NTSTATUS kavdriver_InstanceQueryTeardown(PCFLT_RELATED_OBJECTS, FLT_INSTANCE_QUERY_TEARDOWN_FLAGS) {
    return STATUS_SUCCESS;
}

VOID kavdriver_InstanceTeardownStart(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_TEARDOWN_FLAGS) {
    if (!g_Kav.StubInstance || FltObjects->Instance != g_Kav.StubInstance) return;
    PKAV_INSTANCE_CONTEXT context = nullptr;
    if (NT_SUCCESS(FltGetInstanceContext(FltObjects->Instance, reinterpret_cast<PFLT_CONTEXT*>(&context)))) {
        FltCbdqDisable(&context->Cbdq);
        kavdriver_CsqDrain(context);
        KeSetEvent(context->StopEvent, 0, FALSE);
        FltReleaseContext(context);
    }
    KAVRequest_Uninitialize();
}

VOID kavdriver_InstanceTeardownComplete(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_TEARDOWN_FLAGS) {
    BOOLEAN locked = g_instanceLockOwner != PsGetCurrentThread();
    if (locked) KavAcquireInstanceLock();
    if (FltObjects->Instance == g_Kav.StubInstance) ReleaseInstanceReference(&g_Kav.StubInstance);
    if (FltObjects->Instance == g_Kav.MonitorInstance) ReleaseInstanceReference(&g_Kav.MonitorInstance);
    if (!g_Kav.StubInstance && !g_Kav.MonitorInstance) ReleaseVolume();
    if (locked) KavReleaseInstanceLock();
}

NTSTATUS KavAttachVolume(PCUNICODE_STRING VolumeName) {
    if (!VolumeName || VolumeName->Length == 0) return STATUS_INVALID_PARAMETER;
    if (g_Kav.Volume) {
        ++g_Kav.AttachCount;
        return STATUS_SUCCESS;
    }
    PFLT_VOLUME volume = nullptr;
    NTSTATUS status = FltGetVolumeFromName(g_Kav.Filter, VolumeName, &volume);
    if (!NT_SUCCESS(status)) return status;
    g_Kav.Volume = volume;
    PFLT_INSTANCE stub = nullptr;
    status = FltAttachVolume(g_Kav.Filter, volume, &g_Kav.StubInstanceName, &stub);
    if (!NT_SUCCESS(status)) {
        ReleaseVolume();
        return status;
    }
    g_Kav.StubInstance = stub;
    g_Kav.AttachCount = 1;
    PFLT_INSTANCE monitor = nullptr;
    status = FltAttachVolume(g_Kav.Filter, volume, &g_Kav.MonitorInstanceName, &monitor);
    if (NT_SUCCESS(status)) {
        g_Kav.MonitorInstance = monitor;
        return STATUS_SUCCESS;
    }
    TraceDetachFailure(&g_Kav.StubInstanceName, FltDetachVolume(g_Kav.Filter, volume, &g_Kav.StubInstanceName));
    g_Kav.AttachCount = 0;
    ReleaseInstanceReference(&g_Kav.StubInstance);
    ReleaseVolume();
    return status;
}

NTSTATUS KavDetachVolume(UCHAR Owner) {
    if (g_Kav.AttachCount > 0) --g_Kav.AttachCount;
    if (g_Kav.AttachCount > 0) {
        KAVRequest_DeleteSessionListByService(Owner);
        return STATUS_SUCCESS;
    }
    if (!g_Kav.Volume) return STATUS_SUCCESS;
    PFLT_VOLUME volume = g_Kav.Volume;
    TraceDetachFailure(&g_Kav.MonitorInstanceName,
                       FltDetachVolume(g_Kav.Filter, volume, &g_Kav.MonitorInstanceName));
    return FltDetachVolume(g_Kav.Filter, volume, &g_Kav.StubInstanceName);
}

VOID KavDetachAllInstances() {
    if (!g_Kav.Volume) return;
    PFLT_VOLUME volume = g_Kav.Volume;
    TraceDetachFailure(&g_Kav.StubInstanceName, FltDetachVolume(g_Kav.Filter, volume, &g_Kav.StubInstanceName));
    TraceDetachFailure(&g_Kav.MonitorInstanceName,
                       FltDetachVolume(g_Kav.Filter, volume, &g_Kav.MonitorInstanceName));
}
