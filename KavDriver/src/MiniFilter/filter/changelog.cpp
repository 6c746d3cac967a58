// Change logs: the per-session lists of recorded file and registry changes, the client's wake-up
// through its semaphores (once per batch, again every 50 changes and after an answer that ran
// out of room), and the change-log answers that hand the records out oldest first.
#include "provisional.h"

namespace {

constexpr ULONG PoolTag(const char (&t)[5]) {
    return static_cast<ULONG>(t[0]) | static_cast<ULONG>(t[1]) << 8 | static_cast<ULONG>(t[2]) << 16 |
           static_cast<ULONG>(t[3]) << 24;
}

constexpr ULONG kNameTag = PoolTag("KAVp");
constexpr ULONG kAnswerFixedBytes = 44;  // header, reserved, pending, copied, reserved (+ 4 spare)
constexpr ULONG kAnswerRecordsAt = 40;
constexpr ULONG kSmallestAnswer = 56;    // a buffer at or below this cannot carry a record
constexpr LONG kResignalEvery = 50;      // wake the client again after this many changes

// What differs between the two lists: the fixed bytes of a record, the answer's code, the
// node's pool tag and the change type that carries a new name.
struct KindInfo {
    ULONG fixedBytes;
    ULONG answerCode;
    ULONG nodeTag;
    ULONG renameType;
};
constexpr KindInfo kKinds[2] = {
    {40, 9, PoolTag("KAnc"), OP_FILE_RENAME},
    {32, 11, PoolTag("Kncr"), OP_REG_RENAME},
};

// A copy of `from` with its zero; the counted length excludes it. Record fields hold the byte
// count with the zero in 16 bits, so longer names cannot be delivered and are refused.
bool CopyName(UNICODE_STRING* to, PCUNICODE_STRING from) {
    if (!from || (from->Length && !from->Buffer) || (from->Length & 1) ||
        static_cast<ULONG>(from->Length) + sizeof(WCHAR) > 0xFFFF)
        return false;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolZero(PagedPool, from->Length + sizeof(WCHAR), kNameTag));
    if (!buffer) return false;
    if (from->Length) RtlCopyMemory(buffer, from->Buffer, from->Length);
    to->Buffer = buffer;
    to->Length = from->Length;
    to->MaximumLength = static_cast<USHORT>(from->Length + sizeof(WCHAR));
    return true;
}

ULONG NameBytes(const UNICODE_STRING& name) {
    return name.Buffer ? name.Length + sizeof(WCHAR) : 0;
}

void PutU16(PUCHAR at, ULONG value) {
    USHORT v = static_cast<USHORT>(value);
    RtlCopyMemory(at, &v, sizeof v);
}
void PutU32(PUCHAR at, ULONG value) {
    RtlCopyMemory(at, &value, sizeof value);
}
void PutU64(PUCHAR at, ULONGLONG value) {
    RtlCopyMemory(at, &value, sizeof value);
}

// The record of `node` at `at`; the caller checked that RecordLength bytes fit. The 8 bytes
// after the names stay as the zeroed answer has them.
void WriteRecord(PUCHAR at, KAV_CHANGE_KIND kind, const KAV_CHANGE_NODE* node) {
    const ULONG nameBytes = NameBytes(node->Name), newBytes = NameBytes(node->NewName);
    PutU32(at, node->RecordLength);
    PutU32(at + 4, node->Type);
    PutU64(at + 8, node->Time);
    ULONG namesAt;
    if (kind == KavFileChanges) {
        PutU64(at + 16, node->Id);
        PutU32(at + 24, node->Attributes);
        PutU16(at + 28, nameBytes);
        PutU16(at + 30, newBytes);
        namesAt = 32;
    } else {
        PutU32(at + 16, static_cast<ULONG>(node->Id));
        PutU16(at + 20, nameBytes);
        PutU16(at + 22, newBytes);
        namesAt = 24;
    }
    RtlCopyMemory(at + namesAt, node->Name.Buffer, nameBytes);
    if (newBytes) RtlCopyMemory(at + namesAt + nameBytes, node->NewName.Buffer, newBytes);
}

// Unlinks the head node when its record fits in `room` bytes; null when the list is empty or
// the head does not fit (*full says which).
KAV_CHANGE_NODE* TakeHeadIfFits(KAV_CHANGE_LIST& list, ULONG room, bool* full) {
    *full = false;
    KAV_CHANGE_NODE* node = nullptr;
    FltAcquirePushLockExclusive(&list.Lock);
    if (!IsListEmpty(&list.Head)) {
        auto* head = CONTAINING_RECORD(list.Head.Flink, KAV_CHANGE_NODE, Links);
        if (head->RecordLength < room) {
            RemoveEntryList(&head->Links);
            InterlockedExchangeAdd(&list.PendingBytes, -static_cast<LONG>(head->RecordLength));
            InterlockedDecrement(&list.Count);
            node = head;
        } else {
            *full = true;
        }
    }
    FltReleasePushLock(&list.Lock);
    return node;
}

}  // namespace

KAV_CHANGE_NODE* KavBuildChangeNode(KAV_CHANGE_KIND kind, ULONG type, ULONGLONG time, ULONGLONG id,
                                    ULONG attributes, PCUNICODE_STRING name, PCUNICODE_STRING newName) {
    const KindInfo& info = kKinds[kind];
    const bool rename = type == info.renameType;
    if (rename && (!newName || newName->Length == 0)) return nullptr;
    auto* node = static_cast<KAV_CHANGE_NODE*>(ExAllocatePoolZero(g_Kav.PoolType, sizeof(KAV_CHANGE_NODE),
                                                                  info.nodeTag));
    if (!node) return nullptr;
    node->Type = type;
    node->Time = time;
    node->Id = id;
    node->Attributes = attributes;
    if (!CopyName(&node->Name, name) || (rename && !CopyName(&node->NewName, newName))) {
        KavFreeChangeNode(node);
        return nullptr;
    }
    node->RecordLength = info.fixedBytes + NameBytes(node->Name) + NameBytes(node->NewName);
    return node;
}

VOID KavFreeChangeNode(KAV_CHANGE_NODE* node) {
    if (!node) return;
    if (node->Name.Buffer) ExFreePoolWithTag(node->Name.Buffer, kNameTag);
    if (node->NewName.Buffer) ExFreePoolWithTag(node->NewName.Buffer, kNameTag);
    // Both kinds share the layout; the tag names the kind the node was made for.
    ExFreePool(node);
}

VOID KavInitializeChangeLists(KAV_SESSION_CHANGES* changes) {
    for (KAV_CHANGE_LIST& list : changes->Lists) {
        FltInitializePushLock(&list.Lock);
        InitializeListHead(&list.Head);
        list.Count = 0;
        list.SignalCounter = 0;
        list.PendingBytes = 0;
        list.Ready = TRUE;
    }
}

VOID KavClearChangeLists(KAV_SESSION_CHANGES* changes) {
    for (KAV_CHANGE_LIST& list : changes->Lists) {
        if (!list.Ready) continue;
        FltAcquirePushLockExclusive(&list.Lock);
        while (!IsListEmpty(&list.Head))
            KavFreeChangeNode(CONTAINING_RECORD(RemoveHeadList(&list.Head), KAV_CHANGE_NODE, Links));
        list.Count = 0;
        list.PendingBytes = 0;
        list.SignalCounter = 0;
        FltReleasePushLock(&list.Lock);
    }
}

// Releases `semaphore` when `counter` was 0: one wake-up per batch of changes.
NTSTATUS KAVRequest_SignalService(PVOID semaphore, volatile LONG* counter) {
    if (KavBothOwnersNotInitialised()) return STATUS_INVALID_PARAMETER;
    if (InterlockedIncrement(counter) == 1) KeReleaseSemaphore(static_cast<PRKSEMAPHORE>(semaphore), 0, 1, FALSE);
    return STATUS_SUCCESS;
}

// File changes wake the change semaphore when the session has one; registry changes, and file
// changes of sessions without one, the request semaphore under the signal lock.
NTSTATUS KavSignalChanges(KAV_SESSION_NODE* session, KAV_CHANGE_KIND kind) {
    if (!session || !session->RequestSemaphore) return STATUS_INVALID_PARAMETER;
    KAV_CHANGE_LIST& list = session->Changes.Lists[kind];
    const LONG count = list.Count;
    if (count == 0) {
        InterlockedExchange(&list.SignalCounter, 0);
        return STATUS_SUCCESS;
    }
    if (count % kResignalEvery == 0) InterlockedExchange(&list.SignalCounter, 0);
    if (kind == KavFileChanges && session->ChangeSemaphore)
        return KAVRequest_SignalService(session->ChangeSemaphore, &list.SignalCounter);
    FltAcquirePushLockExclusive(&session->SignalLock);
    NTSTATUS st = KAVRequest_SignalService(session->RequestSemaphore, &list.SignalCounter);
    FltReleasePushLock(&session->SignalLock);
    return st;
}

// Appends `node` (taking it over) to the session's list of its kind and wakes the client.
// Caller holds the session-list lock shared, so the session stays.
NTSTATUS KavAppendChange(KAV_SESSION_NODE* session, KAV_CHANGE_KIND kind, KAV_CHANGE_NODE* node) {
    KAV_CHANGE_LIST& list = session->Changes.Lists[kind];
    if (!list.Ready) {
        KavFreeChangeNode(node);
        return STATUS_INVALID_PARAMETER;
    }
    FltAcquirePushLockExclusive(&list.Lock);
    InterlockedExchangeAdd(&list.PendingBytes, static_cast<LONG>(node->RecordLength));
    InterlockedIncrement(&list.Count);
    InsertTailList(&list.Head, &node->Links);
    FltReleasePushLock(&list.Lock);
    // A change the client cannot be told of yet (no owner initialised) still waits in the list.
    FltAcquirePushLockShared(&list.Lock);
    KavSignalChanges(session, kind);
    FltReleasePushLock(&list.Lock);
    return STATUS_SUCCESS;
}

// Drops, from the session's file list, the records of file `id` not handed out yet when one of
// them is its creation: a file created and deleted between two answers leaves nothing. True
// when the creation was found (the delete is then not recorded either).
bool KavForgetCreatedFile(KAV_SESSION_NODE* session, ULONGLONG id) {
    KAV_CHANGE_LIST& list = session->Changes.Lists[KavFileChanges];
    if (!list.Ready || id == 0) return false;
    bool created = false;
    FltAcquirePushLockExclusive(&list.Lock);
    for (PLIST_ENTRY e = list.Head.Flink; e != &list.Head; e = e->Flink) {
        auto* node = CONTAINING_RECORD(e, KAV_CHANGE_NODE, Links);
        if (node->Id == id && node->Type == OP_FILE_CREATE) created = true;
    }
    if (created) {
        for (PLIST_ENTRY e = list.Head.Flink; e != &list.Head;) {
            auto* node = CONTAINING_RECORD(e, KAV_CHANGE_NODE, Links);
            e = e->Flink;
            if (node->Id != id) continue;
            RemoveEntryList(&node->Links);
            InterlockedExchangeAdd(&list.PendingBytes, -static_cast<LONG>(node->RecordLength));
            InterlockedDecrement(&list.Count);
            KavFreeChangeNode(node);
        }
        if (list.Count == 0) InterlockedExchange(&list.SignalCounter, 0);
    }
    FltReleasePushLock(&list.Lock);
    return created;
}

// Fills `out` (size bytes, zeroed and probed by the caller) with the records of one list.
// Records leave the list as they are copied; a fault while writing loses those already taken.
static NTSTATUS CopyLog(KAV_SESSION_NODE* session, KAV_CHANGE_KIND kind, PUCHAR out, ULONG size, PULONG returned,
                        UCHAR owner) {
    KAV_CHANGE_LIST& list = session->Changes.Lists[kind];
    KAVRequest_InitMessageHeader(out, session->Id, kKinds[kind].answerCode, size, owner);
    const ULONG space = size - kAnswerFixedBytes;
    ULONG copied = 0;
    bool full = false;
    while (copied < space) {
        KAV_CHANGE_NODE* node = TakeHeadIfFits(list, space - copied, &full);
        if (!node) break;
        const ULONG length = node->RecordLength;
        __try {
            WriteRecord(out + kAnswerRecordsAt + copied, kind, node);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            KavFreeChangeNode(node);
            return GetExceptionCode();
        }
        KavFreeChangeNode(node);
        copied += length;
    }
    if (copied >= space) full = list.Count != 0;
    PutU32(out + 32, copied);
    *returned = copied + kAnswerFixedBytes;
    if (!full) {
        InterlockedExchange(&list.SignalCounter, 0);
        return STATUS_SUCCESS;
    }
    const ULONG pending = static_cast<ULONG>(list.PendingBytes);
    PutU32(out + 28, pending);
    NTSTATUS status = copied ? STATUS_SUCCESS : pending ? STATUS_BUFFER_TOO_SMALL : STATUS_NO_MORE_ENTRIES;
    PutU32(out + 20, static_cast<ULONG>(status));
    // The client comes back for the rest.
    FltAcquirePushLockShared(&list.Lock);
    InterlockedExchange(&list.SignalCounter, 0);
    NTSTATUS st = KavSignalChanges(session, kind);
    FltReleasePushLock(&list.Lock);
    return st;
}

// The change-log answer of a get request when no fetch request is pending: file records
// first, registry records once the file list is empty, else an empty answer (length 0).
NTSTATUS KAVRequest_DumpLogToService(KAV_SESSION_NODE* session, PVOID output, ULONG size, PULONG returned,
                                     UCHAR owner) {
    *returned = 0;
    if (!session || !output || size <= kSmallestAnswer) return STATUS_INVALID_PARAMETER;
    auto* out = static_cast<PUCHAR>(output);
    ProbeForWrite(out, size, 1);
    RtlZeroMemory(out, size);
    for (KAV_CHANGE_KIND kind : {KavFileChanges, KavRegistryChanges})
        if (session->Changes.Lists[kind].Count != 0) return CopyLog(session, kind, out, size, returned, owner);
    KAVRequest_InitMessageHeader(out, session->Id, 0, size, owner);
    PutU32(out + 20, static_cast<ULONG>(STATUS_NO_MORE_ENTRIES));
    InterlockedExchange(&session->Changes.Lists[KavFileChanges].SignalCounter, 0);
    return STATUS_SUCCESS;
}

// Codes 9 and 11 are the driver's answers; a client that sends one is refused.
NTSTATUS KAVRequest_GetChangeBuffer() {
    return STATUS_INVALID_PARAMETER;
}
