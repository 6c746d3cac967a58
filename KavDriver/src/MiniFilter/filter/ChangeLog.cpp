// Change logs: the per-session lists of recorded file and registry changes, the client's wake-up
// through its semaphores (once per batch, again every 50 changes and after an answer that ran
// out of room), and the change-log answers that hand the records out oldest first.
#include "ChangeLog.h"

#include "KavJitSession.h"
#include "KavJitTrace.h"

namespace {

constexpr ULONG kAnswerFixedBytes = 44;  // the answer's fields before the records, and 4 more
constexpr ULONG kAnswerRecordsAt = sizeof(kavjit::ChangeLogAnswer);
constexpr ULONG kSmallestAnswer = 56;  // a buffer at or below this carries no record
constexpr LONG kResignalEvery = 50;    // wake the client again after this many changes

// What differs between the two lists.
struct KindInfo {
    ULONG fixedBytes;  // of a record: its fields and 8 zero bytes after the names
    ULONG answerCode;
    ULONG nodeTag;
    ULONG renameType;
};
constexpr KindInfo kKinds[2] = {
    {40, kavjit::kCodeFileChangeLog, KAV_TAG_FILE_CHANGE, OP_FILE_RENAME},
    {32, kavjit::kCodeRegChangeLog, KAV_TAG_REG_CHANGE, OP_REG_RENAME},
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
BOOLEAN CopyName(UNICODE_STRING* to, PCUNICODE_STRING from) {
    if (!from || (from->Length && !from->Buffer) || (from->Length & 1) ||
        ULONG(from->Length) + sizeof(WCHAR) > MAXUSHORT)
        return FALSE;
    auto* buffer = static_cast<PWSTR>(KavAllocatePaged(from->Length + sizeof(WCHAR), KAV_TAG_STRING));
    if (!buffer) return FALSE;
    if (from->Length) RtlCopyMemory(buffer, from->Buffer, from->Length);
    to->Buffer = buffer;
    to->Length = from->Length;
    to->MaximumLength = USHORT(from->Length + sizeof(WCHAR));
    return TRUE;
}

ULONG NameBytes(const UNICODE_STRING& name) {
    return name.Buffer ? name.Length + sizeof(WCHAR) : 0;
}

// The record of `node` at `at`; the caller checked that RecordLength bytes fit. The 8 bytes
// after the names stay as the zeroed answer has them.
void WriteRecord(PUCHAR at, KAV_CHANGE_LIST which, const KAV_CHANGE_NODE* node) {
    const ULONG nameBytes = NameBytes(node->Name), newBytes = NameBytes(node->NewName);
    ULONG namesAt;
    if (which == KAV_FILE_CHANGES) {
        kavjit::FileChangeRecord r{node->RecordLength, node->Type,          node->Time,        node->Id,
                                   node->Attributes,   uint16_t(nameBytes), uint16_t(newBytes)};
        RtlCopyMemory(at, &r, sizeof r);
        namesAt = sizeof r;
    } else {
        kavjit::RegChangeRecord r{node->RecordLength, node->Type,          node->Time,
                                  uint32_t(node->Id), uint16_t(nameBytes), uint16_t(newBytes)};
        RtlCopyMemory(at, &r, sizeof r);
        namesAt = sizeof r;
    }
    RtlCopyMemory(at + namesAt, node->Name.Buffer, nameBytes);
    if (newBytes) RtlCopyMemory(at + namesAt + nameBytes, node->NewName.Buffer, newBytes);
}

void Unlink(ListView& list, PKAV_CHANGE_NODE node) {
    RemoveEntryList(&node->Links);
    InterlockedExchangeAdd(&list.pending, -LONG(node->RecordLength));
    InterlockedDecrement(&list.count);
}

// Unlinks the head node when its record fits in `room` bytes; null when the list is empty or
// the head does not fit (*full says which).
PKAV_CHANGE_NODE TakeHeadIfFits(ListView& list, ULONG room, bool* full) {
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

// Releases `semaphore` when `counter` was 0: one wake-up per batch of changes.
NTSTATUS KAVRequest_SignalService(PKSEMAPHORE semaphore, volatile LONG& counter) {
    if (KavBothNotInitialized()) return STATUS_INVALID_PARAMETER;
    if (InterlockedIncrement(&counter) == 1) KeReleaseSemaphore(semaphore, 0, 1, FALSE);
    return STATUS_SUCCESS;
}

// File changes wake the change semaphore when the session has one; registry changes, and file
// changes of sessions without one, the request semaphore under the signal lock.
NTSTATUS SignalChanges(PKAV_SESSION session, KAV_CHANGE_LIST which) {
    if (!session || !session->RequestSemaphore) return STATUS_INVALID_PARAMETER;
    ListView list = ViewOf(session, which);
    const LONG count = list.count;
    if (count == 0) {
        InterlockedExchange(&list.signals, 0);
        return STATUS_SUCCESS;
    }
    if (count % kResignalEvery == 0) InterlockedExchange(&list.signals, 0);
    if (which == KAV_FILE_CHANGES && session->ChangeSemaphore)
        return KAVRequest_SignalService(session->ChangeSemaphore, list.signals);
    KavPushLockExclusive signal(session->SignalLock);
    return KAVRequest_SignalService(session->RequestSemaphore, list.signals);
}

// Fills Out (zeroed and probed) with the records of one list. Records leave the list as they
// are copied; a fault while writing loses those already taken.
NTSTATUS CopyLog(PKAV_SESSION session, KAV_CHANGE_LIST which, PUCHAR out, ULONG size, PULONG returned,
                 UCHAR owner) {
    ListView list = ViewOf(session, which);
    auto* answer = reinterpret_cast<kavjit::MessageHeader*>(out);
    KAVRequest_InitMessageHeader(answer, session->Id, kKinds[which].answerCode, size, owner);
    const ULONG space = size - kAnswerFixedBytes;
    ULONG copied = 0;
    bool full = false;
    while (copied < space) {
        PKAV_CHANGE_NODE node = TakeHeadIfFits(list, space - copied, &full);
        if (!node) break;
        const ULONG length = node->RecordLength;
        __try {
            WriteRecord(out + kAnswerRecordsAt + copied, which, node);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            KavFreeChangeNode(node);
            return GetExceptionCode();
        }
        KavFreeChangeNode(node);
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
    return SignalChanges(session, which);
}

}  // namespace

PKAV_CHANGE_NODE KavBuildChangeNode(KAV_CHANGE_LIST Which, ULONG Type, ULONG64 Time, ULONG64 Id,
                                    ULONG Attributes, PCUNICODE_STRING Name, PCUNICODE_STRING NewName) {
    const KindInfo& info = kKinds[Which];
    const bool rename = Type == info.renameType;
    if (rename && (!NewName || NewName->Length == 0)) return nullptr;
    auto* node = static_cast<PKAV_CHANGE_NODE>(KavAllocate(sizeof(KAV_CHANGE_NODE), info.nodeTag));
    if (!node) return nullptr;
    node->Type = Type;
    node->Time = Time;
    node->Id = Id;
    node->Attributes = Attributes;
    if (!CopyName(&node->Name, Name) || (rename && !CopyName(&node->NewName, NewName))) {
        KavFreeChangeNode(node);
        return nullptr;
    }
    node->RecordLength = info.fixedBytes + NameBytes(node->Name) + NameBytes(node->NewName);
    return node;
}

VOID KavFreeChangeNode(PKAV_CHANGE_NODE Node) {
    if (!Node) return;
    KavFree(Node->Name.Buffer, KAV_TAG_STRING);
    KavFree(Node->NewName.Buffer, KAV_TAG_STRING);
    // Both kinds share the layout; the tag was the kind's.
    ExFreePool(Node);
}

NTSTATUS KavAppendChange(PKAV_SESSION Session, KAV_CHANGE_LIST Which, PKAV_CHANGE_NODE Node) {
    ListView list = ViewOf(Session, Which);
    if (!list.head) {
        KavTraceError(KAV_TRACE_MONITOR, 60, "session without a change list", STATUS_INVALID_PARAMETER);
        KavFreeChangeNode(Node);
        return STATUS_INVALID_PARAMETER;
    }
    {
        KavPushLockExclusive hold(list.lock);
        InterlockedExchangeAdd(&list.pending, LONG(Node->RecordLength));
        InterlockedIncrement(&list.count);
        InsertTailList(list.head, &Node->Links);
    }
    // A change the client cannot be told of yet (no owner initialised) still waits in the list.
    KavPushLockShared hold(list.lock);
    SignalChanges(Session, Which);
    return STATUS_SUCCESS;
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
        KavFreeChangeNode(node);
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
    for (KAV_CHANGE_LIST which : {KAV_FILE_CHANGES, KAV_REG_CHANGES})
        if (ViewOf(Session, which).count != 0)
            return CopyLog(Session, which, out, OutLength, Returned, Owner);
    auto* header = reinterpret_cast<kavjit::MessageHeader*>(out);
    KAVRequest_InitMessageHeader(header, Session->Id, kavjit::kCodeNone, OutLength, Owner);
    header->status = ULONG(STATUS_NO_MORE_ENTRIES);
    InterlockedExchange(&Session->FileSignalCount, 0);
    return STATUS_SUCCESS;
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
                KavFreeChangeNode(KAV_CONTAINING_RECORD(RemoveHeadList(list.head), KAV_CHANGE_NODE, Links));
        list.count = 0;
        list.pending = 0;
        list.signals = 0;
    }
    PLIST_ENTRY& head = Which == KAV_FILE_CHANGES ? Session->FileChangeList : Session->RegChangeList;
    KavFree(head, kKinds[Which].nodeTag);
    head = nullptr;
}
