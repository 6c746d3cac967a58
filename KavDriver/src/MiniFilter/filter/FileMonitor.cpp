// The file change monitor: on the monitor instance, what processes other than the clients do
// to files under the session folders, collected per stream and handed to the sessions when the
// file is cleaned up (a rename at once). Only operations that succeeded are recorded.
#include "FileMonitor.h"

#include "ChangeLog.h"
#include "KavJitSession.h"
#include "KavJitTrace.h"

namespace {

constexpr FLT_FILE_NAME_OPTIONS kNameOptions =
    FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_ALWAYS_ALLOW_CACHE_LOOKUP;

// Passed from a rename's pre-operation to its post-operation.
struct RenameRecord {
    PFLT_FILE_NAME_INFORMATION source;
    PFLT_FILE_NAME_INFORMATION destination;
    KAV_STREAM_CONTEXT* stream;
};

ULONGLONG Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

// Nothing is watched while no owner speaks a version that takes change logs.
bool AnyOwnerServed() {
    for (ULONG owner = 0; owner < KAV_OWNER_COUNT; ++owner)
        if (ULONG(g_Kav.Version[owner]) >= kavjit::kChangeSemaphoreVersion) return true;
    return false;
}

bool OwnerServed(ULONG owner) {
    return !g_Kav.NotInitialized[owner] && ULONG(g_Kav.Version[owner]) >= kavjit::kChangeSemaphoreVersion;
}

bool Watched(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects) {
    return objects->Instance == g_Kav.MonitorInstance && AnyOwnerServed() &&
           !KavIsClientProcess(FltGetRequestorProcess(data));
}

// The session ids of both owners for `name`; false when no session holds it.
bool SessionIdsOf(PCUNICODE_STRING name, ULONG ids[KAV_OWNER_COUNT]) {
    ids[0] = ids[1] = 0;
    KavPushLockShared sessions(g_Kav.SessionListLock);
    NTSTATUS st = KAVRequest_GetIdsFromFileSpec(name, ids);
    return NT_SUCCESS(st) && (ids[0] || ids[1]);
}

// The contexts the monitor keeps. Transaction contexts are not among them: this platform's
// filter manager offers none of the transaction routines.
enum class ContextKind { Instance, Stream };

// Sets `fresh` as the target's context, keeping one that another thread set first, which is
// then used: *out is the context that stands, referenced. `fresh` is released when it lost.
NTSTATUS kavChangeMonitor_SetContext(PCFLT_RELATED_OBJECTS objects, ContextKind kind, PFLT_CONTEXT fresh,
                                     PFLT_CONTEXT* out) {
    PFLT_CONTEXT old = nullptr;
    NTSTATUS st = kind == ContextKind::Stream
                      ? FltSetStreamContext(objects->Instance, objects->FileObject,
                                            FLT_SET_CONTEXT_KEEP_IF_EXISTS, fresh, &old)
                      : FltSetInstanceContext(objects->Instance, FLT_SET_CONTEXT_KEEP_IF_EXISTS, fresh, &old);
    if (st == STATUS_FLT_CONTEXT_ALREADY_DEFINED) {
        FltReleaseContext(fresh);
        *out = old;
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(st)) {
        FltReleaseContext(fresh);
        return st;
    }
    *out = fresh;
    return STATUS_SUCCESS;
}

// The target's context, made when missing (not while no owner is initialised). Referenced.
NTSTATUS kavChangeMonitor_GetOrSetContext(PCFLT_RELATED_OBJECTS objects, ContextKind kind,
                                          PFLT_CONTEXT* out) {
    *out = nullptr;
    PFLT_CONTEXT existing = nullptr;
    NTSTATUS st = kind == ContextKind::Stream
                      ? FltGetStreamContext(objects->Instance, objects->FileObject, &existing)
                      : FltGetInstanceContext(objects->Instance, &existing);
    if (NT_SUCCESS(st)) {
        *out = existing;
        return STATUS_SUCCESS;
    }
    if (KavBothNotInitialized()) return STATUS_INVALID_PARAMETER;
    const SIZE_T bytes =
        kind == ContextKind::Stream ? sizeof(KAV_STREAM_CONTEXT) : sizeof(KAV_INSTANCE_CONTEXT);
    PFLT_CONTEXT fresh = nullptr;
    st = kind == ContextKind::Stream
             ? FltAllocateContext(g_Kav.Filter, FLT_STREAM_CONTEXT, bytes, PagedPool, &fresh)
             : FltAllocateContext(g_Kav.Filter, FLT_INSTANCE_CONTEXT, bytes, g_Kav.PoolType, &fresh);
    if (!NT_SUCCESS(st)) return st;
    RtlZeroMemory(fresh, bytes);
    if (kind == ContextKind::Stream) FltInitializePushLock(&static_cast<KAV_STREAM_CONTEXT*>(fresh)->Lock);
    return kavChangeMonitor_SetContext(objects, kind, fresh, out);
}

// The stream's context, made when missing. Referenced.
NTSTATUS GetOrSetStreamContext(PCFLT_RELATED_OBJECTS objects, KAV_STREAM_CONTEXT** out) {
    PFLT_CONTEXT context = nullptr;
    NTSTATUS st = kavChangeMonitor_GetOrSetContext(objects, ContextKind::Stream, &context);
    *out = static_cast<KAV_STREAM_CONTEXT*>(context);
    return st;
}

void StoreIds(KAV_STREAM_CONTEXT* stream, const ULONG ids[KAV_OWNER_COUNT]) {
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&stream->SessionIds[0]), static_cast<LONG>(ids[0]));
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&stream->SessionIds[1]), static_cast<LONG>(ids[1]));
}

// Replaces the name record in `slot` (taking `name` over), under the stream lock.
void SetName(KAV_STREAM_CONTEXT* stream, PFLT_FILE_NAME_INFORMATION* slot, PFLT_FILE_NAME_INFORMATION name) {
    FltAcquirePushLockExclusive(&stream->Lock);
    PFLT_FILE_NAME_INFORMATION old = *slot;
    *slot = name;
    FltReleasePushLock(&stream->Lock);
    if (old) FltReleaseFileNameInformation(old);
}

// The file's internal id (its file reference number), queried once per stream.
void kavChangeMonitor_GetFileId(PCFLT_RELATED_OBJECTS objects, KAV_STREAM_CONTEXT* stream) {
    if (stream->FileId) return;
    FILE_INTERNAL_INFORMATION internal{};
    if (NT_SUCCESS(FltQueryInformationFile(objects->Instance, objects->FileObject, &internal, sizeof internal,
                                           FileInternalInformation, nullptr)))
        stream->FileId = static_cast<ULONGLONG>(internal.IndexNumber.QuadPart);
}

// Attributes, creation time and change time from the basic information; a failure keeps the last.
void kavChangeMonitor_GetFileAttr(PCFLT_RELATED_OBJECTS objects, KAV_STREAM_CONTEXT* stream) {
    FILE_BASIC_INFORMATION basic{};
    if (!NT_SUCCESS(FltQueryInformationFile(objects->Instance, objects->FileObject, &basic, sizeof basic,
                                            FileBasicInformation, nullptr)))
        return;
    stream->Attributes = basic.FileAttributes;
    stream->CreationTime = static_cast<ULONGLONG>(basic.CreationTime.QuadPart);
    stream->ChangeTime = static_cast<ULONGLONG>(basic.ChangeTime.QuadPart);
}

// Hands one change of the stream to the session of each owner that holds the file. A rename
// whose stored session is gone goes to the session holding the new name.
void KAVRequest_LogCreate(KAV_STREAM_CONTEXT* stream, ULONG type, ULONGLONG time) {
    if (!AnyOwnerServed()) return;
    KavPushLockShared table(g_Kav.SessionTableLock);
    KavPushLockShared sessions(g_Kav.SessionListLock);
    KavPushLockShared names(stream->Lock);
    const bool rename = type == OP_FILE_RENAME;
    PFLT_FILE_NAME_INFORMATION name = rename ? stream->OldName : stream->CurrentName;
    PFLT_FILE_NAME_INFORMATION newName = rename ? stream->NewName : nullptr;
    if (!name) return;
    for (ULONG owner = 0; owner < KAV_OWNER_COUNT; ++owner) {
        if (!OwnerServed(owner)) continue;
        const UCHAR code = KavOwnerCode(owner);
        PKAV_SESSION session =
            stream->SessionIds[owner] ? KAVRequest_FindSessionById(stream->SessionIds[owner]) : nullptr;
        if (session && session->Owner != code) session = nullptr;
        if (!session && rename && newName)
            session = KAVRequest_GetSessionNodeFromFileSpec(&newName->Name, code);
        if (!session) continue;
        if (type == OP_FILE_DELETE && KavForgetCreatedFile(session, stream->FileId)) continue;
        KAVRequest_LogCreateEx(stream, type, time, session);
    }
}

// Records the stream's pending changes, each once: a rename (alone when `renameOnly`), then its
// creation, a write, a size change and an attribute change.
void kavChangeMonitor_FlushChanges(KAV_STREAM_CONTEXT* stream, bool renameOnly) {
    if (InterlockedExchange(&stream->RenamePending, 0))
        KAVRequest_LogCreate(stream, OP_FILE_RENAME, stream->ChangeTime);
    if (renameOnly) return;
    if (stream->CreateResult == FILE_CREATED) {
        stream->CreateResult = 0;
        KAVRequest_LogCreate(stream, OP_FILE_CREATE, stream->CreationTime);
    }
    struct Pending {
        volatile LONG KAV_STREAM_CONTEXT::*flag;
        ULONG type;
    };
    static const Pending kPending[] = {
        {&KAV_STREAM_CONTEXT::WrittenPending, OP_FILE_MODIFY},
        {&KAV_STREAM_CONTEXT::SizePending, OP_FILE_INFO},
        {&KAV_STREAM_CONTEXT::AttributesPending, OP_FILE_ATTR},
    };
    for (const Pending& p : kPending)
        if (InterlockedExchange(&(stream->*p.flag), 0))
            KAVRequest_LogCreate(stream, p.type, stream->ChangeTime);
}

// Outside a transaction (the only kind here) the stream's changes go to its sessions at once.
void kavChangeMonitor_ProcessOp(PCFLT_RELATED_OBJECTS objects, KAV_STREAM_CONTEXT* stream, bool renameOnly) {
    kavChangeMonitor_GetFileId(objects, stream);
    kavChangeMonitor_GetFileAttr(objects, stream);
    kavChangeMonitor_FlushChanges(stream, renameOnly);
}

// Records the stream's delete, once. A file created since the last flush and deleted before
// it leaves nothing behind; one recorded and deleted before the client took its records
// leaves nothing either (KAVRequest_LogCreate drops them).
void RecordDelete(KAV_STREAM_CONTEXT* stream) {
    if (InterlockedIncrement(&stream->DeleteCount) != 1) return;
    stream->Deleted = 1;
    stream->DeleteTime = Now();
    const bool neverRecorded = stream->CreateResult == FILE_CREATED;
    stream->CreateResult = 0;
    for (volatile LONG* flag :
         {&stream->WrittenPending, &stream->SizePending, &stream->AttributesPending, &stream->RenamePending})
        InterlockedExchange(flag, 0);
    if (!neverRecorded) KAVRequest_LogCreate(stream, OP_FILE_DELETE, stream->DeleteTime);
}

// Whether the file behind the file object is gone: success when it was and its delete is
// recorded, STATUS_NOT_FOUND when it is still there.
NTSTATUS kavChangeMonitor_ProcessDelete(PCFLT_RELATED_OBJECTS objects, KAV_STREAM_CONTEXT* stream) {
    FILE_OBJECTID_BUFFER id{};
    NTSTATUS st = FltFsControlFile(objects->Instance, objects->FileObject, FSCTL_GET_OBJECT_ID, nullptr, 0,
                                   &id, sizeof id, nullptr);
    if (st != STATUS_FILE_DELETED)
        return NT_SUCCESS(st) || st == STATUS_OBJECTID_NOT_FOUND ? STATUS_NOT_FOUND : st;
    RecordDelete(stream);
    return STATUS_SUCCESS;
}

// One watched open fewer; true when it was the last. Opens the monitor did not see (made
// before it watched the file) are not counted, so the count stays at 0 for them.
bool LeaveOpen(KAV_STREAM_CONTEXT* stream) {
    for (LONG opens = stream->Opens; opens > 0; opens = stream->Opens)
        if (InterlockedCompareExchange(&stream->Opens, opens - 1, opens) == opens) return opens == 1;
    return true;
}

// Changes made through a path (attributes of a name, a folder made) have no open that will
// be cleaned up: they are handed over at once.
void FlushUnlessOpen(PCFLT_RELATED_OBJECTS objects, KAV_STREAM_CONTEXT* stream) {
    if (stream->Opens <= 0) kavChangeMonitor_ProcessOp(objects, stream, false);
}

bool CreatesFolder(PFLT_CALLBACK_DATA data) {
    const ULONG options = data->Iopb->Parameters.Create.Options;
    return (options & FILE_DIRECTORY_FILE) && (options >> 24) == FILE_CREATE;
}

bool Overwrites(PFLT_CALLBACK_DATA data) {
    const ULONG disposition = data->Iopb->Parameters.Create.Options >> 24;
    return (disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
            disposition == FILE_OVERWRITE_IF) &&
           data->IoStatus.Information != FILE_CREATED;
}

}  // namespace

VOID kavChangeMonitor_StreamContextCleanup(PFLT_CONTEXT context, FLT_CONTEXT_TYPE) {
    auto* stream = static_cast<KAV_STREAM_CONTEXT*>(context);
    for (PFLT_FILE_NAME_INFORMATION* slot : {&stream->CurrentName, &stream->OldName, &stream->NewName})
        if (*slot) FltReleaseFileNameInformation(*slot);
    FltDeletePushLock(&stream->Lock);
}

FLT_POSTOP_CALLBACK_STATUS kavChangeMonitor_PostCreateCb(PFLT_CALLBACK_DATA data,
                                                         PCFLT_RELATED_OBJECTS objects) {
    if (!AnyOwnerServed() || !NT_SUCCESS(data->IoStatus.Status) || data->IoStatus.Status == STATUS_REPARSE ||
        !objects->FileObject)
        return FLT_POSTOP_FINISHED_PROCESSING;
    PFLT_FILE_NAME_INFORMATION name = nullptr;
    if (!NT_SUCCESS(FltGetFileNameInformation(data, kNameOptions, &name)))
        return FLT_POSTOP_FINISHED_PROCESSING;
    ULONG ids[KAV_OWNER_COUNT];
    KAV_STREAM_CONTEXT* stream = nullptr;
    if (!SessionIdsOf(&name->Name, ids) || !NT_SUCCESS(GetOrSetStreamContext(objects, &stream))) {
        FltReleaseFileNameInformation(name);
        return FLT_POSTOP_FINISHED_PROCESSING;
    }
    StoreIds(stream, ids);
    SetName(stream, &stream->CurrentName, name);
    stream->DeleteOnClose = (data->Iopb->Parameters.Create.Options & FILE_DELETE_ON_CLOSE) ? 1 : 0;
    // An overwrite or supersede replaces the content of the file that was there.
    if (Overwrites(data)) stream->WrittenPending = 1;
    stream->CreateResult = data->IoStatus.Information;
    kavChangeMonitor_GetFileId(objects, stream);
    if (CreatesFolder(data)) {
        FlushUnlessOpen(objects, stream);
    } else {
        InterlockedIncrement(&stream->Opens);
    }
    FltReleaseContext(stream);
    return FLT_POSTOP_FINISHED_PROCESSING;
}

FLT_PREOP_CALLBACK_STATUS kavChangeMonitor_PreSetInfoCb(PFLT_CALLBACK_DATA data,
                                                        PCFLT_RELATED_OBJECTS objects, PVOID* completion) {
    *completion = nullptr;
    if (!Watched(data, objects)) return FLT_PREOP_SUCCESS_NO_CALLBACK;
    auto& params = data->Iopb->Parameters.SetFileInformation;
    const FILE_INFORMATION_CLASS cls = params.FileInformationClass;
    const bool rename = cls == FileRenameInformation;
    if (!rename && cls != FileBasicInformation && cls != FileDispositionInformation &&
        cls != FileAllocationInformation && cls != FileEndOfFileInformation)
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
    PFLT_FILE_NAME_INFORMATION name = nullptr, destination = nullptr;
    if (!NT_SUCCESS(FltGetFileNameInformation(data, kNameOptions, &name)))
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
    ULONG ids[KAV_OWNER_COUNT], destinationIds[KAV_OWNER_COUNT] = {0, 0};
    bool held = SessionIdsOf(&name->Name, ids);
    if (rename) {
        auto* info = static_cast<PFILE_RENAME_INFORMATION>(params.InfoBuffer);
        if (info && NT_SUCCESS(FltGetDestinationFileNameInformation(
                        objects->Instance, objects->FileObject, info->RootDirectory, info->FileName,
                        info->FileNameLength, kNameOptions, &destination))) {
            if (SessionIdsOf(&destination->Name, destinationIds)) held = true;
        }
        for (int i = 0; i < 2; ++i)
            if (!ids[i]) ids[i] = destinationIds[i];
    }
    KAV_STREAM_CONTEXT* stream = nullptr;
    if (!held || !NT_SUCCESS(GetOrSetStreamContext(objects, &stream))) {
        FltReleaseFileNameInformation(name);
        if (destination) FltReleaseFileNameInformation(destination);
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
    }
    StoreIds(stream, ids);
    kavChangeMonitor_GetFileId(objects, stream);
    if (rename) {
        auto* record = static_cast<RenameRecord*>(KavAllocatePaged(sizeof(RenameRecord), KAV_TAG_RENAME));
        if (!record || !destination) {
            if (record) KavFree(record, KAV_TAG_RENAME);
            FltReleaseFileNameInformation(name);
            if (destination) FltReleaseFileNameInformation(destination);
            FltReleaseContext(stream);
            return FLT_PREOP_SUCCESS_NO_CALLBACK;
        }
        *record = {name, destination, stream};
        *completion = record;
        return FLT_PREOP_SYNCHRONIZE;
    }
    if (!stream->CurrentName) {
        SetName(stream, &stream->CurrentName, name);
    } else {
        FltReleaseFileNameInformation(name);
    }
    // Every disposition change gets its post-operation, which takes it off the count whatever
    // its outcome, so a refused delete does not hide the later ones.
    if (cls == FileDispositionInformation) InterlockedIncrement(&stream->PendingDispositions);
    *completion = stream;
    return FLT_PREOP_SYNCHRONIZE;
}

FLT_POSTOP_CALLBACK_STATUS kavChangeMonitor_PostSetInfoCb(PFLT_CALLBACK_DATA data,
                                                          PCFLT_RELATED_OBJECTS objects, PVOID completion) {
    if (!completion) return FLT_POSTOP_FINISHED_PROCESSING;
    auto& params = data->Iopb->Parameters.SetFileInformation;
    const bool succeeded = NT_SUCCESS(data->IoStatus.Status);
    if (params.FileInformationClass == FileRenameInformation) {
        auto* record = static_cast<RenameRecord*>(completion);
        KAV_STREAM_CONTEXT* stream = record->stream;
        if (succeeded) {
            SetName(stream, &stream->OldName, record->source);
            SetName(stream, &stream->NewName, record->destination);
            FltReferenceFileNameInformation(record->destination);
            SetName(stream, &stream->CurrentName, record->destination);
            stream->RenamePending = 1;
            kavChangeMonitor_ProcessOp(objects, stream, true);
        } else {
            FltReleaseFileNameInformation(record->source);
            FltReleaseFileNameInformation(record->destination);
        }
        KavFree(record, KAV_TAG_RENAME);
        FltReleaseContext(stream);
        return FLT_POSTOP_FINISHED_PROCESSING;
    }
    auto* stream = static_cast<KAV_STREAM_CONTEXT*>(completion);
    switch (params.FileInformationClass) {
        case FileDispositionInformation:
            if (succeeded)
                stream->DeleteRequested =
                    static_cast<PFILE_DISPOSITION_INFORMATION>(params.InfoBuffer)->DeleteFile;
            InterlockedDecrement(&stream->PendingDispositions);
            break;
        case FileBasicInformation:
            if (succeeded) {
                stream->AttributesPending = 1;
                FlushUnlessOpen(objects, stream);
            }
            break;
        default:  // allocation and end of file
            if (succeeded) {
                stream->SizePending = 1;
                FlushUnlessOpen(objects, stream);
            }
            break;
    }
    FltReleaseContext(stream);
    return FLT_POSTOP_FINISHED_PROCESSING;
}

FLT_PREOP_CALLBACK_STATUS kavChangeMonitor_PreWriteCb(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                                      PVOID* completion) {
    *completion = nullptr;
    if (!Watched(data, objects)) return FLT_PREOP_SUCCESS_NO_CALLBACK;
    PFLT_CONTEXT context = nullptr;
    if (NT_SUCCESS(FltGetStreamContext(objects->Instance, objects->FileObject, &context))) {
        static_cast<KAV_STREAM_CONTEXT*>(context)->WrittenPending = 1;
        FltReleaseContext(context);
    }
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
}

FLT_PREOP_CALLBACK_STATUS kavChangeMonitor_PreCleanupCb(PFLT_CALLBACK_DATA data,
                                                        PCFLT_RELATED_OBJECTS objects, PVOID* completion) {
    *completion = nullptr;
    if (!Watched(data, objects)) return FLT_PREOP_SUCCESS_NO_CALLBACK;
    PFLT_CONTEXT context = nullptr;
    if (!NT_SUCCESS(FltGetStreamContext(objects->Instance, objects->FileObject, &context)))
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
    auto* stream = static_cast<KAV_STREAM_CONTEXT*>(context);
    PFLT_FILE_NAME_INFORMATION name = nullptr;
    if (NT_SUCCESS(
            FltGetFileNameInformation(data, FLT_FILE_NAME_OPENED | FLT_FILE_NAME_QUERY_DEFAULT, &name))) {
        FltParseFileNameInformation(name);
        SetName(stream, &stream->CurrentName, name);
    }
    *completion = stream;
    return FLT_PREOP_SYNCHRONIZE;
}

FLT_POSTOP_CALLBACK_STATUS kavChangeMonitor_PostCleanupCb(PFLT_CALLBACK_DATA data,
                                                          PCFLT_RELATED_OBJECTS objects, PVOID completion) {
    auto* stream = static_cast<KAV_STREAM_CONTEXT*>(completion);
    if (!stream) return FLT_POSTOP_FINISHED_PROCESSING;
    const bool last = LeaveOpen(stream);
    if (NT_SUCCESS(data->IoStatus.Status) && !KavBothNotInitialized()) {
        bool gone = false;
        if ((stream->PendingDispositions > 0 || stream->DeleteRequested || stream->DeleteOnClose) &&
            stream->DeleteCount == 0) {
            FILE_STANDARD_INFORMATION standard{};
            gone = FltQueryInformationFile(objects->Instance, objects->FileObject, &standard, sizeof standard,
                                           FileStandardInformation, nullptr) == STATUS_FILE_DELETED;
            if (gone && NT_SUCCESS(kavChangeMonitor_ProcessDelete(objects, stream))) {
                FltReleaseContext(stream);
                return FLT_POSTOP_FINISHED_PROCESSING;
            }
            // The file system deletes a delete-on-close file as its last open closes, after
            // this cleanup: it is as good as gone.
            if (!gone && stream->DeleteOnClose && last) {
                RecordDelete(stream);
                gone = true;
            }
        }
        if (!gone && !stream->Deleted) kavChangeMonitor_ProcessOp(objects, stream, false);
    }
    FltReleaseContext(stream);
    return FLT_POSTOP_FINISHED_PROCESSING;
}

VOID kavChangeMonitor_ReleaseCompletion(PFLT_CALLBACK_DATA Data, PVOID CompletionContext) {
    if (!CompletionContext) return;
    auto& params = Data->Iopb->Parameters.SetFileInformation;
    if (Data->Iopb->MajorFunction == IRP_MJ_SET_INFORMATION &&
        params.FileInformationClass == FileRenameInformation) {
        auto* record = static_cast<RenameRecord*>(CompletionContext);
        FltReleaseFileNameInformation(record->source);
        FltReleaseFileNameInformation(record->destination);
        FltReleaseContext(record->stream);
        KavFree(record, KAV_TAG_RENAME);
        return;
    }
    auto* stream = static_cast<KAV_STREAM_CONTEXT*>(CompletionContext);
    if (Data->Iopb->MajorFunction == IRP_MJ_SET_INFORMATION &&
        params.FileInformationClass == FileDispositionInformation)
        InterlockedDecrement(&stream->PendingDispositions);
    if (Data->Iopb->MajorFunction == IRP_MJ_CLEANUP) LeaveOpen(stream);
    FltReleaseContext(stream);
}

namespace {

constexpr USHORT kVolumeGuidNameBytes = 98;  // "\??\Volume{GUID}" and a backslash
EX_PUSH_LOCK g_volumeNameLock{};             // serialises keeping the name (a zero push lock is free)

// The volume's GUID name followed by "\", into a new buffer of the instance context.
NTSTATUS KeepVolumeGuidName(PFLT_VOLUME volume, UNICODE_STRING* kept) {
    auto* buffer = static_cast<PWSTR>(KavAllocate(kVolumeGuidNameBytes, KAV_TAG_VOLUME_NAME));
    if (!buffer) return STATUS_NO_MEMORY;
    UNICODE_STRING name{0, kVolumeGuidNameBytes - sizeof(WCHAR), buffer};
    NTSTATUS status = FltGetVolumeGuidName(volume, &name, nullptr);
    if (!NT_SUCCESS(status)) {
        KavFree(buffer, KAV_TAG_VOLUME_NAME);
        return status;
    }
    buffer[name.Length / sizeof(WCHAR)] = u'\\';
    *kept = UNICODE_STRING{USHORT(name.Length + sizeof(WCHAR)), kVolumeGuidNameBytes, buffer};
    return STATUS_SUCCESS;
}

}  // namespace

// The root of an open by file id, asked of the filter manager once and kept in the monitor
// instance's context. Only the delete check of a transacted file opens by id, and this
// platform's filter manager offers no transaction routines, so no operation here needs it.
NTSTATUS kavChangeMonitor_GetVolumeGuidName(PCFLT_RELATED_OBJECTS FltObjects, PUNICODE_STRING Name) {
    PFLT_CONTEXT context = nullptr;
    NTSTATUS status = kavChangeMonitor_GetOrSetContext(FltObjects, ContextKind::Instance, &context);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING* kept = &static_cast<PKAV_INSTANCE_CONTEXT>(context)->VolumeGuidName;
    {
        KavPushLockExclusive hold(g_volumeNameLock);
        if (!kept->Buffer) status = KeepVolumeGuidName(FltObjects->Volume, kept);
        if (NT_SUCCESS(status))
            status = Name->MaximumLength < kept->Length ? STATUS_BUFFER_TOO_SMALL : status;
        if (NT_SUCCESS(status)) RtlCopyUnicodeString(Name, kept);
    }
    FltReleaseContext(context);
    return status;
}

// This platform's file systems have no transactions (the filter manager offers none of the
// transaction routines), so no transaction context is ever made or notified.
NTSTATUS kavChangeMonitor_TransactionNotificationCb(PCFLT_RELATED_OBJECTS, PFLT_CONTEXT, ULONG) {
    return STATUS_SUCCESS;
}

VOID kavChangeMonitor_TransactionContextCleanup(PFLT_CONTEXT, FLT_CONTEXT_TYPE) {}
