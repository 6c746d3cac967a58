// The message dispatcher and the request layer's handlers of attach, detach and the session
// messages, with the helpers every handler reads a client's message through.
#include "KavJit.h"
#include "KavJitSession.h"
#include "KavJitTrace.h"
#include "ChangeLog.h"
#include "RegMonitor.h"
#include "StubOpen.h"

using kavjit::MessageHeader;

namespace {

// A volume name is a drive letter and its colon; anything near this is not one.
constexpr ULONG kMaxVolumeNameBytes = 0xFFFF;
// A folder path is kept in a UNICODE_STRING-sized copy.
constexpr ULONG kMaxFolderPathBytes = 0xFFFF;

KAV_MESSAGE_HANDLER HandleNone;
KAV_MESSAGE_HANDLER KAVRequest_Init;
KAV_MESSAGE_HANDLER KAVRequest_DeInit;
KAV_MESSAGE_HANDLER KAVRequest_SessionCreate;
KAV_MESSAGE_HANDLER KAVRequest_SessionDelete;
KAV_MESSAGE_HANDLER HandleGetRequest;
KAV_MESSAGE_HANDLER HandleFetchReply;
KAV_MESSAGE_HANDLER HandleGetRequestWithHandle;

struct MessageEntry {
    KAV_MESSAGE_HANDLER* handler;
    ULONG minimumBytes;  // what the handler reads unconditionally
};

// Indexed by code.
const MessageEntry kMessages[] = {
    {HandleNone, kavjit::MinimumMessageBytes(kavjit::kCodeNone)},
    {KAVRequest_Init, kavjit::MinimumMessageBytes(kavjit::kCodeAttach)},
    {KAVRequest_DeInit, kavjit::MinimumMessageBytes(kavjit::kCodeDetach)},
    {KAVRequest_SessionCreate, kavjit::MinimumMessageBytes(kavjit::kCodeSessionCreate)},
    {KAVRequest_SessionDelete, kavjit::MinimumMessageBytes(kavjit::kCodeSessionDelete)},
    {HandleGetRequest, kavjit::MinimumMessageBytes(kavjit::kCodeGetRequest)},
    {HandleFetchReply, kavjit::MinimumMessageBytes(kavjit::kCodeFetchReply)},
    {KAVRequest_StoreKeyData, kavjit::MinimumMessageBytes(kavjit::kCodeStoreKey)},
    {KAVRequest_RetrieveKeyData, kavjit::MinimumMessageBytes(kavjit::kCodeGetKey)},
    {KAVRequest_GetChangeBuffer, kavjit::MinimumMessageBytes(kavjit::kCodeFileChangeLog)},
    {HandleGetRequestWithHandle, kavjit::MinimumMessageBytes(kavjit::kCodeGetRequestWithHandle)},
    {KAVRequest_GetChangeBuffer, kavjit::MinimumMessageBytes(kavjit::kCodeRegChangeLog)},
    {KAVRequest_EnableRegFilter, kavjit::MinimumMessageBytes(kavjit::kCodeRegMonitor)},
};
static_assert(sizeof(kMessages) / sizeof(kMessages[0]) == kavjit::kCodeLast + 1);

MessageHeader ReadHeader(const VOID* In) {
    MessageHeader header;
    RtlCopyMemory(&header, In, sizeof(header));
    return header;
}

NTSTATUS HandleNone(UCHAR, PVOID, ULONG, PVOID, ULONG, PULONG) {
    return STATUS_SUCCESS;
}

// Code 1: negotiates the owner's version and attaches to the named volume. A malformed name is
// refused before anything changes.
NTSTATUS KAVRequest_Init(UCHAR Owner, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength, PULONG Returned) {
    if (Returned) *Returned = 0;
    const ULONG owner = KavOwnerIndex(Owner);
    const MessageHeader header = ReadHeader(In);
    ULONG nameBytes = KavReadU32(In, offsetof(kavjit::AttachMessage, nameBytes));
    if (nameBytes == 0 || nameBytes % sizeof(WCHAR) != 0 || nameBytes > kMaxVolumeNameBytes ||
        nameBytes > InLength - offsetof(kavjit::AttachMessage, name))
        return STATUS_INVALID_PARAMETER;
    auto* name = static_cast<PWCHAR>(KavAllocate(nameBytes + sizeof(WCHAR), KAV_TAG_TABLE));
    if (!name) return STATUS_NO_MEMORY;
    RtlCopyMemory(name, static_cast<const UCHAR*>(In) + offsetof(kavjit::AttachMessage, name), nameBytes);
    UNICODE_STRING volume;
    volume.Buffer = name;
    volume.Length = 0;
    while (volume.Length < nameBytes && name[volume.Length / sizeof(WCHAR)]) volume.Length += sizeof(WCHAR);
    volume.MaximumLength = USHORT(nameBytes);
    if (volume.Length == 0) {
        KavFree(name, KAV_TAG_TABLE);
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS status;
    BOOLEAN createdTable = FALSE;
    KavAcquireInstanceLock();
    g_Kav.Version[owner] = LONG(header.version < kavjit::kProtocolVersion ? header.version : kavjit::kProtocolVersion);
    status = KAVRequest_CreateSessionTable(&createdTable);
    if (NT_SUCCESS(status)) status = KavAttachVolume(&volume);
    if (NT_SUCCESS(status)) {
        g_Kav.NotInitialized[owner] = FALSE;
    } else if (createdTable) {
        KAVRequest_FreeSessionTableIfEmpty();
    }
    KavReleaseInstanceLock();
    KavFree(name, KAV_TAG_TABLE);
    if (!NT_SUCCESS(status)) KavTraceError(KAV_TRACE_REQUEST, 1, "attach failed", status);
    KavWriteShortAnswer(Out, OutLength, Returned, kavjit::kCodeNone, 0, status, Owner);
    return status;
}

// Code 2: undoes one attach; no answer.
NTSTATUS KAVRequest_DeInit(UCHAR Owner, PVOID, ULONG, PVOID, ULONG, PULONG Returned) {
    if (Returned) *Returned = 0;
    KavAcquireInstanceLock();
    NTSTATUS status = KavDetachVolume(Owner);
    KavReleaseInstanceLock();
    return status;
}

// The folder and semaphores of a session-create message, in the layout its version selects.
NTSTATUS CaptureSessionCreate(PVOID In, ULONG InLength, PKAV_SESSION_CREATE Create) {
    const MessageHeader header = ReadHeader(In);
    ULONG countOffset, textOffset;
    Create->RequestSemaphore = reinterpret_cast<HANDLE>(
        static_cast<ULONG_PTR>(KavReadU64(In, offsetof(kavjit::SessionCreateMessage, requestSemaphore))));
    if (header.version >= kavjit::kChangeSemaphoreVersion) {
        if (InLength < offsetof(kavjit::SessionCreateMessage, path)) return STATUS_INVALID_PARAMETER;
        Create->ChangeSemaphore = reinterpret_cast<HANDLE>(
            static_cast<ULONG_PTR>(KavReadU64(In, offsetof(kavjit::SessionCreateMessage, changeSemaphore))));
        countOffset = offsetof(kavjit::SessionCreateMessage, pathBytes);
        textOffset = offsetof(kavjit::SessionCreateMessage, path);
    } else {
        Create->ChangeSemaphore = nullptr;
        countOffset = offsetof(kavjit::SessionCreateMessageV4, pathBytes);
        textOffset = offsetof(kavjit::SessionCreateMessageV4, path);
    }
    NTSTATUS status =
        KavCaptureCountedString(In, InLength, countOffset, textOffset, kMaxFolderPathBytes, KAV_TAG_STRING, &Create->Folder);
    if (NT_SUCCESS(status) && Create->Folder.Length == 0) {
        KavFree(Create->Folder.Buffer, KAV_TAG_STRING);
        status = STATUS_INVALID_PARAMETER;
    }
    return status;
}

// Code 3. Without room for the answer nothing is done.
NTSTATUS KAVRequest_SessionCreate(UCHAR Owner, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength,
                                  PULONG Returned) {
    if (Returned) *Returned = 0;
    KAV_SESSION_CREATE create{};
    NTSTATUS status = CaptureSessionCreate(In, InLength, &create);
    if (!NT_SUCCESS(status)) return status;
    if (!Out || OutLength < kavjit::kShortAnswerLength || !Returned) {
        KavFree(create.Folder.Buffer, KAV_TAG_STRING);
        return STATUS_SUCCESS;
    }
    ULONG id = 0;
    status = KAVRequest_SessionCreateNode(&id, &create, Owner);
    KavFree(create.Folder.Buffer, KAV_TAG_STRING);
    RtlZeroMemory(Out, OutLength);
    KavWriteShortAnswer(Out, OutLength, Returned, kavjit::kCodeSessionCreate, id, status, Owner);
    return status;
}

// Code 4. Without room for the answer nothing is done.
NTSTATUS KAVRequest_SessionDelete(UCHAR Owner, PVOID In, ULONG, PVOID Out, ULONG OutLength, PULONG Returned) {
    if (Returned) *Returned = 0;
    if (!Out || OutLength < kavjit::kShortAnswerLength || !Returned) return STATUS_SUCCESS;
    const ULONG id = ReadHeader(In).sessionId;
    NTSTATUS status = KAVRequest_SessionDeleteNode(id, Owner);
    KavWriteShortAnswer(Out, OutLength, Returned, kavjit::kCodeNone, id, status, Owner);
    return status;
}

NTSTATUS HandleGetRequest(UCHAR Owner, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength, PULONG Returned) {
    return KAVRequest_CacheFill(Owner, In, InLength, Out, OutLength, Returned, TRUE, FALSE);
}

NTSTATUS HandleFetchReply(UCHAR Owner, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength, PULONG Returned) {
    return KAVRequest_CacheFill(Owner, In, InLength, Out, OutLength, Returned, FALSE, FALSE);
}

NTSTATUS HandleGetRequestWithHandle(UCHAR Owner, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength,
                                    PULONG Returned) {
    return KAVRequest_CacheFill(Owner, In, InLength, Out, OutLength, Returned, TRUE, TRUE);
}

}  // namespace

ULONG KavReadU32(const VOID* In, ULONG Offset) {
    ULONG value;
    RtlCopyMemory(&value, static_cast<const UCHAR*>(In) + Offset, sizeof(value));
    return value;
}

ULONG64 KavReadU64(const VOID* In, ULONG Offset) {
    ULONG64 value;
    RtlCopyMemory(&value, static_cast<const UCHAR*>(In) + Offset, sizeof(value));
    return value;
}

namespace {

// Copies Bytes of text into pool and cuts it at its first zero, which the copy must hold.
NTSTATUS CaptureText(const UCHAR* text, ULONG bytes, ULONG tag, PUNICODE_STRING out) {
    auto* copy = static_cast<PWCHAR>(KavAllocate(bytes + sizeof(WCHAR), tag));
    if (!copy) return STATUS_NO_MEMORY;
    RtlCopyMemory(copy, text, bytes);
    ULONG chars = 0;
    while (chars < bytes / sizeof(WCHAR) && copy[chars]) ++chars;
    if (chars == bytes / sizeof(WCHAR)) {  // no zero inside the count
        KavFree(copy, tag);
        return STATUS_INVALID_PARAMETER;
    }
    out->Buffer = copy;
    out->Length = USHORT(chars * sizeof(WCHAR));
    out->MaximumLength = USHORT(bytes);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS KavCaptureCountedString(const VOID* In, ULONG InLength, ULONG CountOffset, ULONG TextOffset, ULONG MaxBytes,
                                 ULONG Tag, PUNICODE_STRING Out) {
    RtlZeroMemory(Out, sizeof(*Out));
    if (InLength < TextOffset || CountOffset + sizeof(ULONG) > InLength) return STATUS_INVALID_PARAMETER;
    ULONG bytes = KavReadU32(In, CountOffset);
    if (bytes < sizeof(WCHAR) || bytes % sizeof(WCHAR) != 0 || bytes > MaxBytes || bytes > InLength - TextOffset)
        return STATUS_INVALID_PARAMETER;
    return CaptureText(static_cast<const UCHAR*>(In) + TextOffset, bytes, Tag, Out);
}

NTSTATUS KavCaptureZeroTerminated(const VOID* In, ULONG InLength, ULONG TextOffset, ULONG MaxBytes, ULONG Tag,
                                  PUNICODE_STRING Out) {
    RtlZeroMemory(Out, sizeof(*Out));
    if (InLength < TextOffset + sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
    ULONG bytes = (InLength - TextOffset) & ~ULONG(1);
    if (bytes > MaxBytes) bytes = MaxBytes & ~ULONG(1);
    return CaptureText(static_cast<const UCHAR*>(In) + TextOffset, bytes, Tag, Out);
}

VOID KavWriteShortAnswer(PVOID Out, ULONG OutLength, PULONG Returned, ULONG Code, ULONG SessionId, NTSTATUS Status,
                         UCHAR Owner) {
    if (!Out || OutLength < kavjit::kShortAnswerLength) return;
    MessageHeader header;
    KAVRequest_InitMessageHeader(&header, SessionId, Code, kavjit::kShortAnswerLength, Owner);
    header.status = ULONG(Status);
    RtlCopyMemory(Out, &header, sizeof(header));
    if (Returned) *Returned = kavjit::kShortAnswerLength;
}

ULONG KavOwnerVersion(UCHAR Owner) {
    ULONG owner = KavOwnerIndex(Owner);
    return owner < KAV_OWNER_COUNT ? ULONG(g_Kav.Version[owner]) : kavjit::kProtocolVersion;
}

NTSTATUS KAVRequest_ValidateCommon(const MessageHeader* Message, ULONG Length) {
    if (Length < sizeof(MessageHeader) || Message->signature != kavjit::kMessageSignature) {
        KavTraceError(KAV_TRACE_REQUEST, 2, "message without the validation constant", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    // The header's own length bounds every later read: it must cover the header and lie inside
    // what the client really sent.
    if (Message->length < sizeof(MessageHeader) || Message->length > Length) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

VOID KAVRequest_InitMessageHeader(MessageHeader* Message, ULONG SessionId, ULONG Code, ULONG Length, UCHAR Owner) {
    Message->length = Length;
    Message->signature = kavjit::kMessageSignature;
    Message->version = KavOwnerVersion(Owner);
    Message->code = Code;
    Message->sessionId = SessionId;
}

MessageHeader* KAVRequest_AllocateAndInitializeRequest(PKAV_SESSION Session, ULONG Code, ULONG DataBytes,
                                                       UCHAR Owner) {
    if (DataBytes > MAXULONG - kavjit::kRequestAllocationExtra) return nullptr;
    ULONG length = DataBytes + kavjit::kRequestAllocationExtra;
    auto* request = static_cast<MessageHeader*>(KavAllocate(length, KAV_TAG_REQUEST));
    if (request) KAVRequest_InitMessageHeader(request, Session ? Session->Id : 0, Code, length, Owner);
    return request;
}

// Every client message: its header checked against the real input, then its code's handler, all
// under one guard, so that a fault in the client's buffers ends the message, not the driver.
NTSTATUS kavdriver_DispatchMessage(UCHAR Owner, PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, PULONG ReturnOutputBufferLength) {
    if (ReturnOutputBufferLength) *ReturnOutputBufferLength = 0;
    if (!InputBuffer || InputBufferLength < sizeof(MessageHeader)) return STATUS_INVALID_PARAMETER;
    __try {
        ProbeForRead(InputBuffer, InputBufferLength, 1);
        if (OutputBuffer && OutputBufferLength) ProbeForWrite(OutputBuffer, OutputBufferLength, 1);
        const MessageHeader header = ReadHeader(InputBuffer);
        NTSTATUS status = KAVRequest_ValidateCommon(&header, InputBufferLength);
        if (!NT_SUCCESS(status)) return status;
        if (header.code > kavjit::kCodeLast || header.length < kMessages[header.code].minimumBytes)
            return STATUS_INVALID_PARAMETER;
        return kMessages[header.code].handler(Owner, InputBuffer, header.length,
                                              OutputBufferLength ? OutputBuffer : nullptr, OutputBufferLength,
                                              ReturnOutputBufferLength);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        if (ReturnOutputBufferLength) *ReturnOutputBufferLength = 0;
        KavTraceError(KAV_TRACE_REQUEST, 3, "client buffer fault", GetExceptionCode());
        return STATUS_ACCESS_VIOLATION;
    }
}
