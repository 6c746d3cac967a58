// Change logs: the per-session lists of recorded file and registry changes, the client's wake-up
// through its semaphores (once per batch, again every 50 changes and after an answer that ran
// out of room), and the change-log answers that hand the records out oldest first.
#include "ChangeLog.h"

#include "FileMonitor.h"
#include "KavJitSession.h"
#include "KavJitTrace.h"

namespace {

constexpr ULONG kAnswerFixedBytes = 44;  // the answer's fields before the records, and 4 more
constexpr ULONG kAnswerRecordsAt = sizeof(kavjit::ChangeLogAnswer);
constexpr ULONG kSmallestAnswer = 56;  // a buffer at or below this carries no record
constexpr LONG kResignalEvery = 50;    // wake the client again after this many changes

// What differs between the two lists' data.
struct KindInfo {
    ULONG fixedBytes;  // of a record: its fields and 8 zero bytes after the names
    ULONG answerCode;
    ULONG nodeTag;
};
constexpr KindInfo kKinds[2] = {
    {40, kavjit::kCodeFileChangeLog, KAV_TAG_FILE_CHANGE},
    {32, kavjit::kCodeRegChangeLog, KAV_TAG_REG_CHANGE},
};

// One list of a session, as its separate fields.
struct ListView {
    EX_PUSH_LOCK& lock;
    PLIST_ENTRY head;
    volatile LONG& count;
    volatile LONG& signals;
    volatile LONG& pending;
};

ListView ViewOf(PKAV_SESSION s, KAV_CHANGE_LIST which) {
    if (which == KAV_FILE_CHANGES)
        return {s->FileChangeLock, s->FileChangeList, s->FileChangeCount, s->FileSignalCount,
                s->FilePendingBytes};
    return {s->RegChangeLock, s->RegChangeList, s->RegChangeCount, s->RegSignalCount, s->RegPendingBytes};
}

// A copy of `from` with its zero. Record fields hold the byte count with the zero in 16 bits.
NTSTATUS CopyName(UNICODE_STRING* to, PCUNICODE_STRING from) {
    if (!from || (from->Length && !from->Buffer) || (from->Length & 1) ||
        ULONG(from->Length) + sizeof(WCHAR) > MAXUSHORT)
        return STATUS_INVALID_PARAMETER;
    auto* buffer = static_cast<PWSTR>(KavAllocatePaged(from->Length + sizeof(WCHAR), KAV_TAG_STRING));
    if (!buffer) return STATUS_NO_MEMORY;
    if (from->Length) RtlCopyMemory(buffer, from->Buffer, from->Length);
    to->Buffer = buffer;
    to->Length = from->Length;
    to->MaximumLength = USHORT(from->Length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

ULONG NameBytes(const UNICODE_STRING& name) {
    return name.Buffer ? name.Length + sizeof(WCHAR) : 0;
}

VOID FreeNode(KAV_CHANGE_LIST which, PKAV_CHANGE_NODE node) {
    if (which == KAV_FILE_CHANGES) {
        KAVRequest_FreeChangeNode(node);
    } else {
        KAVRequest_FreeRegChangeNode(node);
    }
}

// A node of the list's kind holding a copy of `name`; its record length counts the fixed part
// and the name. Nothing is left on failure.
NTSTATUS NewNode(KAV_CHANGE_LIST which, ULONG type, ULONG64 time, ULONG64 id, ULONG attributes,
                 PCUNICODE_STRING name, PKAV_CHANGE_NODE* out) {
    *out = nullptr;
    auto* node = static_cast<PKAV_CHANGE_NODE>(KavAllocate(sizeof(KAV_CHANGE_NODE), kKinds[which].nodeTag));
    if (!node) return STATUS_NO_MEMORY;
    node->Type = type;
    node->Time = time;
    node->Id = id;
    node->Attributes = attributes;
    NTSTATUS status = CopyName(&node->Name, name);
    if (!NT_SUCCESS(status)) {
        FreeNode(which, node);
        return status;
    }
    node->RecordLength = kKinds[which].fixedBytes + NameBytes(node->Name);
    *out = node;
    return STATUS_SUCCESS;
}

// A rename's new name, which it must have, copied into its node and counted in its record.
NTSTATUS AddNewName(PKAV_CHANGE_NODE node, PCUNICODE_STRING newName) {
    if (!newName || newName->Length == 0) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = CopyName(&node->NewName, newName);
    if (NT_SUCCESS(status)) node->RecordLength += NameBytes(node->NewName);
    return status;
}

void Unlink(ListView& list, PKAV_CHANGE_NODE node) {
    RemoveEntryList(&node->Links);
    InterlockedExchangeAdd(&list.pending, -LONG(node->RecordLength));
    InterlockedDecrement(&list.count);
}

// ---- Waking the client ----------------------------------------------------------------------

// Releases `semaphore` when `counter` was 0: one wake-up per batch of changes.
NTSTATUS KAVRequest_SignalService(PKSEMAPHORE semaphore, volatile LONG& counter) {
    if (KavBothNotInitialized()) return STATUS_INVALID_PARAMETER;
    if (InterlockedIncrement(&counter) == 1) KeReleaseSemaphore(semaphore, 0, 1, FALSE);
    return STATUS_SUCCESS;
}

// Whether the list has changes to tell of. An empty one sets its counter back and tells nothing;
// every 50th change sets it back too, so that this signal goes out even if the client has not
// read since the last one.
bool HasChangesToSignal(ListView& list) {
    const LONG count = list.count;
    if (count == 0) {
        InterlockedExchange(&list.signals, 0);
        return false;
    }
    if (count % kResignalEvery == 0) InterlockedExchange(&list.signals, 0);
    return true;
}

// File changes wake the change semaphore when the session has one, else the request semaphore
// under the signal lock.
NTSTATUS KAVRequest_SignalServiceChange(PKAV_SESSION session) {
    if (!session || !session->RequestSemaphore) return STATUS_INVALID_PARAMETER;
    ListView list = ViewOf(session, KAV_FILE_CHANGES);
    if (!HasChangesToSignal(list)) return STATUS_SUCCESS;
    if (session->ChangeSemaphore) return KAVRequest_SignalService(session->ChangeSemaphore, list.signals);
    KavPushLockExclusive signal(session->SignalLock);
    return KAVRequest_SignalService(session->RequestSemaphore, list.signals);
}

// Registry changes always wake the request semaphore, under the signal lock.
NTSTATUS KAVRequest_SignalServiceRegChange(PKAV_SESSION session) {
    if (!session || !session->RequestSemaphore) return STATUS_INVALID_PARAMETER;
    ListView list = ViewOf(session, KAV_REG_CHANGES);
    if (!HasChangesToSignal(list)) return STATUS_SUCCESS;
    KavPushLockExclusive signal(session->SignalLock);
    return KAVRequest_SignalService(session->RequestSemaphore, list.signals);
}

// ---- Records --------------------------------------------------------------------------------

// The node's names after its record's fields; the 8 bytes after them stay as the zeroed answer
// has them.
void CopyNames(PUCHAR at, const KAV_CHANGE_NODE* node) {
    const ULONG nameBytes = NameBytes(node->Name), newBytes = NameBytes(node->NewName);
    RtlCopyMemory(at, node->Name.Buffer, nameBytes);
    if (newBytes) RtlCopyMemory(at + nameBytes, node->NewName.Buffer, newBytes);
}

// The file record of `node` at `at`; the caller checked that RecordLength bytes fit.
void KAVRequest_CopyRecord(PUCHAR at, const KAV_CHANGE_NODE* node, PULONG length) {
    kavjit::FileChangeRecord r{node->RecordLength,
                               node->Type,
                               node->Time,
                               node->Id,
                               node->Attributes,
                               uint16_t(NameBytes(node->Name)),
                               uint16_t(NameBytes(node->NewName))};
    RtlCopyMemory(at, &r, sizeof r);
    CopyNames(at + sizeof r, node);
    *length = node->RecordLength;
}

// The registry record of `node` at `at`; the caller checked that RecordLength bytes fit.
void KAVRequest_CopyRegRecord(PUCHAR at, const KAV_CHANGE_NODE* node, PULONG length) {
    kavjit::RegChangeRecord r{node->RecordLength,
                              node->Type,
                              node->Time,
                              uint32_t(node->Id),
                              uint16_t(NameBytes(node->Name)),
                              uint16_t(NameBytes(node->NewName))};
    RtlCopyMemory(at, &r, sizeof r);
    CopyNames(at + sizeof r, node);
    *length = node->RecordLength;
}

// Unlinks the head node when its record fits in `room` bytes; null when the list is empty or
// the head does not fit (*full says which). The node leaves the list before it is copied, not
// after, so that two answers filled at once never copy one record twice; the caller frees it.
PKAV_CHANGE_NODE TakeHeadIfFits(ListView list, ULONG room, bool* full) {
    *full = false;
    KavPushLockExclusive hold(list.lock);
    if (IsListEmpty(list.head)) return nullptr;
    auto* head = KAV_CONTAINING_RECORD(list.head->Flink, KAV_CHANGE_NODE, Links);
    if (head->RecordLength >= room) {
        *full = true;
        return nullptr;
    }
    Unlink(list, head);
    return head;
}

PKAV_CHANGE_NODE KAVRequest_DeleteHeadChangeNode(PKAV_SESSION session, ULONG room, bool* full) {
    return TakeHeadIfFits(ViewOf(session, KAV_FILE_CHANGES), room, full);
}

PKAV_CHANGE_NODE KAVRequest_DeleteRegHeadChangeNode(PKAV_SESSION session, ULONG room, bool* full) {
    return TakeHeadIfFits(ViewOf(session, KAV_REG_CHANGES), room, full);
}

// The routines of each list, by KAV_CHANGE_LIST.
struct ListRoutines {
    NTSTATUS (*signal)(PKAV_SESSION);
    PKAV_CHANGE_NODE (*takeHead)(PKAV_SESSION, ULONG, bool*);
    void (*copyRecord)(PUCHAR, const KAV_CHANGE_NODE*, PULONG);
};
const ListRoutines kRoutines[2] = {
    {KAVRequest_SignalServiceChange, KAVRequest_DeleteHeadChangeNode, KAVRequest_CopyRecord},
    {KAVRequest_SignalServiceRegChange, KAVRequest_DeleteRegHeadChangeNode, KAVRequest_CopyRegRecord},
};

// Appends Node (taken over) to the session's list and wakes the client. The caller holds the
// session-list lock shared, so the session stays.
NTSTATUS AppendChange(PKAV_SESSION session, KAV_CHANGE_LIST which, PKAV_CHANGE_NODE node) {
    ListView list = ViewOf(session, which);
    if (!list.head) {
        KavTraceError(KAV_TRACE_MONITOR, 60, "session without a change list", STATUS_INVALID_PARAMETER);
        FreeNode(which, node);
        return STATUS_INVALID_PARAMETER;
    }
    {
        KavPushLockExclusive hold(list.lock);
        InterlockedExchangeAdd(&list.pending, LONG(node->RecordLength));
        InterlockedIncrement(&list.count);
        InsertTailList(list.head, &node->Links);
    }
    // A change the client cannot be told of yet (no owner initialised) still waits in the list.
    KavPushLockShared hold(list.lock);
    kRoutines[which].signal(session);
    return STATUS_SUCCESS;
}

// ---- Change-log answers -----------------------------------------------------------------------

// Fills `out` (zeroed and probed, its header written) with the records of one list. Records
// leave the list as they are copied; a fault while writing loses those already taken.
NTSTATUS CopyRecords(PKAV_SESSION session, KAV_CHANGE_LIST which, PUCHAR out, ULONG size, PULONG returned) {
    ListView list = ViewOf(session, which);
    const ListRoutines& routines = kRoutines[which];
    const ULONG space = size - kAnswerFixedBytes;
    ULONG copied = 0;
    bool full = false;
    while (copied < space) {
        PKAV_CHANGE_NODE node = routines.takeHead(session, space - copied, &full);
        if (!node) break;
        ULONG length = 0;
        __try {
            routines.copyRecord(out + kAnswerRecordsAt + copied, node, &length);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            FreeNode(which, node);
            return GetExceptionCode();
        }
        FreeNode(which, node);
        copied += length;
    }
    if (copied >= space) full = list.count != 0;
    kavjit::ChangeLogAnswer fields{};
    RtlCopyMemory(&fields, out, sizeof fields);
    fields.copiedBytes = copied;
    if (returned) *returned = copied + kAnswerFixedBytes;
    if (!full) {
        RtlCopyMemory(out, &fields, sizeof fields);
        InterlockedExchange(&list.signals, 0);
        return STATUS_SUCCESS;
    }
    fields.pendingBytes = ULONG(list.pending);
    fields.header.status = ULONG(copied                ? STATUS_SUCCESS
                                 : fields.pendingBytes ? STATUS_BUFFER_TOO_SMALL
                                                       : STATUS_NO_MORE_ENTRIES);
    RtlCopyMemory(out, &fields, sizeof fields);
    // The client comes back for the rest.
    KavPushLockShared hold(list.lock);
    InterlockedExchange(&list.signals, 0);
    return routines.signal(session);
}

NTSTATUS KAVRequest_CopyBuffer(PKAV_SESSION session, PUCHAR out, ULONG size, PULONG returned) {
    return CopyRecords(session, KAV_FILE_CHANGES, out, size, returned);
}

NTSTATUS KAVRequest_CopyRegBuffer(PKAV_SESSION session, PUCHAR out, ULONG size, PULONG returned) {
    return CopyRecords(session, KAV_REG_CHANGES, out, size, returned);
}

void WriteLogHeader(PKAV_SESSION session, KAV_CHANGE_LIST which, PUCHAR out, ULONG size, UCHAR owner) {
    KAVRequest_InitMessageHeader(reinterpret_cast<kavjit::MessageHeader*>(out), session->Id,
                                 kKinds[which].answerCode, size, owner);
}

// The answer once the file list is empty: the registry records, else an empty answer.
NTSTATUS KAVRequest_DumpRegLogToService(PKAV_SESSION session, PUCHAR out, ULONG size, PULONG returned,
                                        UCHAR owner) {
    if (session->RegChangeCount != 0) {
        WriteLogHeader(session, KAV_REG_CHANGES, out, size, owner);
        return KAVRequest_CopyRegBuffer(session, out, size, returned);
    }
    auto* header = reinterpret_cast<kavjit::MessageHeader*>(out);
    KAVRequest_InitMessageHeader(header, session->Id, kavjit::kCodeNone, size, owner);
    header->status = ULONG(STATUS_NO_MORE_ENTRIES);
    InterlockedExchange(&session->FileSignalCount, 0);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS KAVRequest_LogCommon(PCUNICODE_STRING Name, ULONG64 FileId, ULONG Attributes, ULONG Type,
                              ULONG64 Time, PKAV_CHANGE_NODE* Node) {
    return NewNode(KAV_FILE_CHANGES, Type, Time, FileId, Attributes, Name, Node);
}

NTSTATUS KAVRequest_LogRenameEx(const KAV_STREAM_CONTEXT* Stream, PKAV_CHANGE_NODE Node) {
    return AddNewName(Node, Stream->NewName ? &Stream->NewName->Name : nullptr);
}

NTSTATUS KAVRequest_LogCreateEx(const KAV_STREAM_CONTEXT* Stream, ULONG Type, ULONG64 Time,
                                PKAV_SESSION Session) {
    const bool rename = Type == OP_FILE_RENAME;
    PFLT_FILE_NAME_INFORMATION name = rename ? Stream->OldName : Stream->CurrentName;
    PKAV_CHANGE_NODE node = nullptr;
    NTSTATUS status = KAVRequest_LogCommon(name ? &name->Name : nullptr, Stream->FileId, Stream->Attributes,
                                           Type, Time, &node);
    if (NT_SUCCESS(status) && rename) status = KAVRequest_LogRenameEx(Stream, node);
    if (!NT_SUCCESS(status)) {
        if (node) KAVRequest_FreeChangeNode(node);
        return status;
    }
    return AppendChange(Session, KAV_FILE_CHANGES, node);
}

NTSTATUS KAVRequest_RegLogCommon(const KAV_REG_CHANGE_DESCRIPTION* Description, ULONG Type, ULONG64 Time,
                                 PKAV_CHANGE_NODE* Node) {
    NTSTATUS status = NewNode(KAV_REG_CHANGES, Type, Time, Description->KeyId, 0, &Description->Path, Node);
    if (NT_SUCCESS(status) && Type == OP_REG_RENAME) status = AddNewName(*Node, Description->NewName);
    if (!NT_SUCCESS(status) && *Node) {
        KAVRequest_FreeRegChangeNode(*Node);
        *Node = nullptr;
    }
    return status;
}

NTSTATUS KAVRequest_RegLogCreateEx(const KAV_REG_CHANGE_DESCRIPTION* Description, ULONG Type, ULONG64 Time,
                                   PKAV_SESSION Session) {
    PKAV_CHANGE_NODE node = nullptr;
    NTSTATUS status = KAVRequest_RegLogCommon(Description, Type, Time, &node);
    return NT_SUCCESS(status) ? AppendChange(Session, KAV_REG_CHANGES, node) : status;
}

VOID KAVRequest_FreeChangeNode(PKAV_CHANGE_NODE Node) {
    if (!Node) return;
    KavFree(Node->Name.Buffer, KAV_TAG_STRING);
    KavFree(Node->NewName.Buffer, KAV_TAG_STRING);
    KavFree(Node, KAV_TAG_FILE_CHANGE);
}

VOID KAVRequest_FreeRegChangeNode(PKAV_CHANGE_NODE Node) {
    if (!Node) return;
    KavFree(Node->Name.Buffer, KAV_TAG_STRING);
    KavFree(Node->NewName.Buffer, KAV_TAG_STRING);
    KavFree(Node, KAV_TAG_REG_CHANGE);
}

BOOLEAN KavForgetCreatedFile(PKAV_SESSION Session, ULONG64 Id) {
    ListView list = ViewOf(Session, KAV_FILE_CHANGES);
    if (!list.head || Id == 0) return FALSE;
    KavPushLockExclusive hold(list.lock);
    bool created = false;
    for (PLIST_ENTRY e = list.head->Flink; e != list.head && !created; e = e->Flink) {
        auto* node = KAV_CONTAINING_RECORD(e, KAV_CHANGE_NODE, Links);
        created = node->Id == Id && node->Type == OP_FILE_CREATE;
    }
    if (!created) return FALSE;
    for (PLIST_ENTRY e = list.head->Flink; e != list.head;) {
        auto* node = KAV_CONTAINING_RECORD(e, KAV_CHANGE_NODE, Links);
        e = e->Flink;
        if (node->Id != Id) continue;
        Unlink(list, node);
        KAVRequest_FreeChangeNode(node);
    }
    if (list.count == 0) InterlockedExchange(&list.signals, 0);
    return TRUE;
}

NTSTATUS KAVRequest_DumpLogToService(PKAV_SESSION Session, PVOID Out, ULONG OutLength, PULONG Returned,
                                     UCHAR Owner) {
    if (Returned) *Returned = 0;
    if (!Session || !Out || OutLength <= kSmallestAnswer) return STATUS_INVALID_PARAMETER;
    auto* out = static_cast<PUCHAR>(Out);
    ProbeForWrite(out, OutLength, 1);
    RtlZeroMemory(out, OutLength);
    if (Session->FileChangeCount == 0)
        return KAVRequest_DumpRegLogToService(Session, out, OutLength, Returned, Owner);
    WriteLogHeader(Session, KAV_FILE_CHANGES, out, OutLength, Owner);
    return KAVRequest_CopyBuffer(Session, out, OutLength, Returned);
}

NTSTATUS KAVRequest_GetChangeBuffer(UCHAR, PVOID, ULONG, PVOID, ULONG, PULONG Returned) {
    if (Returned) *Returned = 0;
    KavTraceError(KAV_TRACE_REQUEST, 40, "change-log code sent by a client", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
}

VOID KAVRequest_ClearChangeList(PKAV_SESSION Session, KAV_CHANGE_LIST Which) {
    ListView list = ViewOf(Session, Which);
    {
        KavPushLockExclusive hold(list.lock);
        if (list.head)
            while (!IsListEmpty(list.head))
                FreeNode(Which, KAV_CONTAINING_RECORD(RemoveHeadList(list.head), KAV_CHANGE_NODE, Links));
        list.count = 0;
        list.pending = 0;
        list.signals = 0;
    }
    PLIST_ENTRY& head = Which == KAV_FILE_CHANGES ? Session->FileChangeList : Session->RegChangeList;
    KavFree(head, kKinds[Which].nodeTag);
    head = nullptr;
}
