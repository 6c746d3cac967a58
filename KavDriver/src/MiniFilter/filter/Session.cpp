// The session table and the key store. Lock order: the session-table lock before the
// session-list lock; the key store has a lock of its own, taken alone.
#include "KavJitSession.h"

#include "ChangeLog.h"
#include "KavJitTrace.h"
#include "StubOpen.h"

namespace {

UNICODE_STRING View(PCWSTR text, USHORT bytes) {
    UNICODE_STRING s;
    s.Buffer = const_cast<PWSTR>(text);
    s.Length = bytes;
    s.MaximumLength = bytes;
    return s;
}

// Case-insensitive: `prefix` is a prefix of `path` and strictly shorter.
BOOLEAN IsProperPrefix(PCUNICODE_STRING prefix, PCUNICODE_STRING path) {
    return prefix->Length < path->Length && RtlPrefixUnicodeString(prefix, path, TRUE);
}

// Whether two folders are the same or one lies inside the other, a name boundary apart.
BOOLEAN FoldersOverlap(PCUNICODE_STRING a, PCUNICODE_STRING b) {
    PCUNICODE_STRING shorter = a->Length <= b->Length ? a : b;
    PCUNICODE_STRING longer = shorter == a ? b : a;
    if (!RtlPrefixUnicodeString(shorter, longer, TRUE)) return FALSE;
    if (shorter->Length == longer->Length || shorter->Length == 0) return TRUE;
    return shorter->Buffer[shorter->Length / sizeof(WCHAR) - 1] == u'\\' ||
           longer->Buffer[shorter->Length / sizeof(WCHAR)] == u'\\';
}

UNICODE_STRING FolderOf(const KAV_SESSION* session) {
    return View(session->FolderPath, session->FolderPathBytes);
}

// The caller holds the session-table lock.
BOOLEAN OverlapsSessionOfOwner(PCUNICODE_STRING folder, UCHAR owner) {
    if (!g_Kav.SessionTable) return FALSE;
    for (PLIST_ENTRY e = g_Kav.SessionTable->Flink; e != g_Kav.SessionTable; e = e->Flink) {
        auto* session = KAV_CONTAINING_RECORD(e, KAV_SESSION, Links);
        UNICODE_STRING existing = FolderOf(session);
        if (session->Owner == owner && FoldersOverlap(&existing, folder)) return TRUE;
    }
    return FALSE;
}

PLIST_ENTRY NewListHead(ULONG tag) {
    auto* head = static_cast<PLIST_ENTRY>(KavAllocate(sizeof(LIST_ENTRY), tag));
    if (head) InitializeListHead(head);
    return head;
}

NTSTATUS ReferenceSemaphore(HANDLE handle, PKSEMAPHORE* semaphore) {
    return ObReferenceObjectByHandle(handle, SEMAPHORE_MODIFY_STATE, *ExSemaphoreObjectType, UserMode,
                                     reinterpret_cast<PVOID*>(semaphore), nullptr);
}

// Frees what a session holds and the session itself; it is no longer in the table.
VOID FreeSession(PKAV_SESSION session) {
    if (session->CacheList) KAVRequest_ClearCacheList(session);
    if (session->FileChangeList) KAVRequest_ClearChangeList(session, KAV_FILE_CHANGES);
    if (session->RegChangeList) KAVRequest_ClearChangeList(session, KAV_REG_CHANGES);
    KavFree(session->RegistryRoot, KAV_TAG_STRING);
    if (session->RequestSemaphore) ObDereferenceObject(session->RequestSemaphore);
    if (session->ChangeSemaphore) ObDereferenceObject(session->ChangeSemaphore);
    KavFree(session->FolderPath, KAV_TAG_STRING);
    FltDeletePushLock(&session->CacheLock);
    FltDeletePushLock(&session->RequestLock);
    FltDeletePushLock(&session->SignalLock);
    FltDeletePushLock(&session->FileChangeLock);
    FltDeletePushLock(&session->RegChangeLock);
    KavFree(session, KAV_TAG_SESSION);
}

NTSTATUS FillSession(PKAV_SESSION session, const KAV_SESSION_CREATE* create) {
    if (!create->RequestSemaphore) return STATUS_INVALID_HANDLE;
    NTSTATUS status = ReferenceSemaphore(create->RequestSemaphore, &session->RequestSemaphore);
    if (!NT_SUCCESS(status)) {
        session->RequestSemaphore = nullptr;
        return status;
    }
    if (create->ChangeSemaphore) {
        status = ReferenceSemaphore(create->ChangeSemaphore, &session->ChangeSemaphore);
        if (!NT_SUCCESS(status)) {
            session->ChangeSemaphore = nullptr;
            return status;
        }
    }
    session->LastNodeId = 100;
    FltInitializePushLock(&session->CacheLock);
    FltInitializePushLock(&session->RequestLock);
    FltInitializePushLock(&session->SignalLock);
    FltInitializePushLock(&session->FileChangeLock);
    FltInitializePushLock(&session->RegChangeLock);
    session->CacheList = NewListHead(KAV_TAG_CACHE_LIST);
    session->FileChangeList = NewListHead(KAV_TAG_FILE_CHANGE);
    session->RegChangeList = NewListHead(KAV_TAG_REG_CHANGE);
    if (!session->CacheList || !session->FileChangeList || !session->RegChangeList) return STATUS_NO_MEMORY;
    if (create->Folder.Length == 0) return STATUS_INVALID_PARAMETER;
    session->FolderPath = static_cast<PWSTR>(KavAllocate(create->Folder.Length + sizeof(WCHAR), KAV_TAG_STRING));
    if (!session->FolderPath) return STATUS_NO_MEMORY;
    RtlCopyMemory(session->FolderPath, create->Folder.Buffer, create->Folder.Length);
    session->FolderPathBytes = create->Folder.Length;
    return STATUS_SUCCESS;
}

// Unlinks the session under the session-list lock and frees it; the caller holds the
// session-table lock exclusively.
VOID UnlinkAndRelease(PKAV_SESSION session) {
    KAVRequest_ReleaseSessionNode(session);
}

PKAV_KEY_RECORD FindKey(PCUNICODE_STRING name, UCHAR owner) {
    if (!g_Kav.KeyStore) return nullptr;
    for (PLIST_ENTRY e = g_Kav.KeyStore->Flink; e != g_Kav.KeyStore; e = e->Flink) {
        auto* record = KAV_CONTAINING_RECORD(e, KAV_KEY_RECORD, Links);
        UNICODE_STRING recordName = View(record->Name, record->NameBytes);
        if (record->Owner == owner && recordName.Length == name->Length &&
            RtlEqualUnicodeString(&recordName, name, TRUE))
            return record;
    }
    return nullptr;
}

// Unlinks the record from the key store and frees it; the caller holds the key-store lock
// exclusively.
VOID DeleteKey(PKAV_KEY_RECORD record) {
    RemoveEntryList(&record->Links);
    const ULONG owner = KavOwnerIndex(record->Owner);
    if (owner < KAV_OWNER_COUNT && g_Kav.KeyCount[owner]) --g_Kav.KeyCount[owner];
    KavFree(record->Name, KAV_TAG_STRING);
    RtlSecureZeroMemory(record->Key, sizeof(record->Key));
    KavFree(record, KAV_TAG_KEY);
}

}  // namespace

BOOLEAN KAVRequest_SessionTableExists() {
    return g_Kav.SessionTable != nullptr;
}

NTSTATUS KAVRequest_CreateSessionTable(PBOOLEAN Created) {
    *Created = FALSE;
    KavPushLockExclusive table(g_Kav.SessionTableLock);
    if (g_Kav.SessionTable) return STATUS_SUCCESS;
    PLIST_ENTRY head = NewListHead(KAV_TAG_TABLE);
    if (!head) return STATUS_NO_MEMORY;
    KavPushLockExclusive list(g_Kav.SessionListLock);
    g_Kav.SessionTable = head;
    *Created = TRUE;
    return STATUS_SUCCESS;
}

VOID KAVRequest_FreeSessionTableIfEmpty() {
    KavPushLockExclusive table(g_Kav.SessionTableLock);
    if (!g_Kav.SessionTable || !IsListEmpty(g_Kav.SessionTable)) return;
    KavPushLockExclusive list(g_Kav.SessionListLock);
    KavFree(g_Kav.SessionTable, KAV_TAG_TABLE);
    g_Kav.SessionTable = nullptr;
}

NTSTATUS KAVRequest_SessionCreateNode(PULONG Id, const KAV_SESSION_CREATE* Create, UCHAR Owner) {
    *Id = 0;
    KavPushLockExclusive table(g_Kav.SessionTableLock);
    if (!g_Kav.SessionTable) return STATUS_INVALID_PARAMETER;
    if (Create->Folder.Length == 0) return STATUS_INVALID_PARAMETER;
    // One folder, one session per owner: a folder inside another's, or holding it, would have
    // its files served and recorded twice.
    if (OverlapsSessionOfOwner(&Create->Folder, Owner)) return STATUS_DUPLICATE_OBJECTID;
    auto* session = static_cast<PKAV_SESSION>(KavAllocate(sizeof(KAV_SESSION), KAV_TAG_SESSION));
    if (!session) return STATUS_NO_MEMORY;
    session->Id = ULONG(InterlockedIncrement(&g_Kav.NextSessionId));
    session->Owner = Owner;
    *Id = session->Id;
    NTSTATUS status = FillSession(session, Create);
    if (!NT_SUCCESS(status)) {
        FreeSession(session);
        return status;
    }
    KavPushLockExclusive list(g_Kav.SessionListLock);
    InsertTailList(g_Kav.SessionTable, &session->Links);
    return STATUS_SUCCESS;
}

NTSTATUS KAVRequest_SessionDeleteNode(ULONG Id, UCHAR Owner) {
    KavPushLockExclusive table(g_Kav.SessionTableLock);
    PKAV_SESSION session;
    {
        KavPushLockShared list(g_Kav.SessionListLock);
        session = KAVRequest_FindSessionById(Id);
    }
    if (!session || session->Owner != Owner) return STATUS_INVALID_PARAMETER;
    return KAVRequest_SessionDeleteNodeEx(session);
}

NTSTATUS KAVRequest_SessionDeleteNodeEx(PKAV_SESSION Session) {
    KAVRequest_DeleteKeyData(Session);
    KAVRequest_ReleaseSessionNode(Session);
    return STATUS_SUCCESS;
}

// Cache nodes go first, waking the creates that wait on them, before the session leaves the table.
VOID KAVRequest_ReleaseSessionNode(PKAV_SESSION Session) {
    if (Session->CacheList) KAVRequest_ClearCacheList(Session);
    {
        KavPushLockExclusive list(g_Kav.SessionListLock);
        RemoveEntryList(&Session->Links);
    }
    FreeSession(Session);
}

VOID KAVRequest_DeleteSessionListByService(UCHAR Owner) {
    KavPushLockExclusive table(g_Kav.SessionTableLock);
    if (!g_Kav.SessionTable) return;
    for (PLIST_ENTRY e = g_Kav.SessionTable->Flink; e != g_Kav.SessionTable;) {
        auto* session = KAV_CONTAINING_RECORD(e, KAV_SESSION, Links);
        e = e->Flink;
        if (session->Owner == Owner) KAVRequest_SessionDeleteNodeEx(session);
    }
}

VOID KAVRequest_DeleteSessionList() {
    KavPushLockExclusive table(g_Kav.SessionTableLock);
    if (!g_Kav.SessionTable) return;
    while (!IsListEmpty(g_Kav.SessionTable))
        UnlinkAndRelease(KAV_CONTAINING_RECORD(g_Kav.SessionTable->Flink, KAV_SESSION, Links));
    KavPushLockExclusive list(g_Kav.SessionListLock);
    KavFree(g_Kav.SessionTable, KAV_TAG_TABLE);
    g_Kav.SessionTable = nullptr;
}

VOID KAVRequest_Uninitialize() {
    for (ULONG owner = 0; owner < KAV_OWNER_COUNT; ++owner) InterlockedExchange(&g_Kav.NotInitialized[owner], TRUE);
    KAVRequest_DeleteSessionList();
}

PKAV_SESSION KAVRequest_FindSessionById(ULONG Id) {
    if (!g_Kav.SessionTable) return nullptr;
    for (PLIST_ENTRY e = g_Kav.SessionTable->Flink; e != g_Kav.SessionTable; e = e->Flink) {
        auto* session = KAV_CONTAINING_RECORD(e, KAV_SESSION, Links);
        if (session->Id == Id) return session;
    }
    return nullptr;
}

PKAV_SESSION KAVRequest_GetSessionNodeFromFileSpec(PCUNICODE_STRING Path, UCHAR Owner) {
    if (KavBothNotInitialized() || !Path || Path->Length == 0 || !g_Kav.SessionTable) return nullptr;
    for (PLIST_ENTRY e = g_Kav.SessionTable->Flink; e != g_Kav.SessionTable; e = e->Flink) {
        auto* session = KAV_CONTAINING_RECORD(e, KAV_SESSION, Links);
        UNICODE_STRING folder = FolderOf(session);
        if ((Owner == kavjit::kOwnerAny || session->Owner == Owner) && IsProperPrefix(&folder, Path)) return session;
    }
    return nullptr;
}

NTSTATUS KAVRequest_GetIdsFromFileSpec(PCUNICODE_STRING Path, ULONG Ids[KAV_OWNER_COUNT]) {
    Ids[KAV_OWNER_PROFILE] = Ids[KAV_OWNER_SHARING] = 0;
    const BOOLEAN profile = !g_Kav.NotInitialized[KAV_OWNER_PROFILE];
    const BOOLEAN sharing = !g_Kav.NotInitialized[KAV_OWNER_SHARING];
    if (profile != sharing) {
        const ULONG owner = profile ? KAV_OWNER_PROFILE : KAV_OWNER_SHARING;
        if (PKAV_SESSION session = KAVRequest_GetSessionNodeFromFileSpec(Path, KavOwnerCode(owner)))
            Ids[owner] = session->Id;
    } else if (profile && g_Kav.SessionTable && Path) {
        for (PLIST_ENTRY e = g_Kav.SessionTable->Flink; e != g_Kav.SessionTable; e = e->Flink) {
            auto* session = KAV_CONTAINING_RECORD(e, KAV_SESSION, Links);
            UNICODE_STRING folder = FolderOf(session);
            const ULONG owner = KavOwnerIndex(session->Owner);
            if (owner < KAV_OWNER_COUNT && !Ids[owner] && IsProperPrefix(&folder, Path)) Ids[owner] = session->Id;
            if (Ids[KAV_OWNER_PROFILE] && Ids[KAV_OWNER_SHARING]) break;
        }
    }
    return Ids[KAV_OWNER_PROFILE] || Ids[KAV_OWNER_SHARING] ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

PKAV_SESSION KAVRequest_GetSessionNodeFromRegRoot(UCHAR Owner, PCUNICODE_STRING Root) {
    if (!g_Kav.SessionTable || !Root) return nullptr;
    for (PLIST_ENTRY e = g_Kav.SessionTable->Flink; e != g_Kav.SessionTable; e = e->Flink) {
        auto* session = KAV_CONTAINING_RECORD(e, KAV_SESSION, Links);
        if (session->Owner != Owner || !session->RegistryRoot || session->RegistryRootBytes != Root->Length) continue;
        UNICODE_STRING root = View(session->RegistryRoot, session->RegistryRootBytes);
        if (RtlEqualUnicodeString(&root, Root, TRUE)) return session;
    }
    return nullptr;
}

NTSTATUS KAVRequest_StoreKey(PCUNICODE_STRING Name, const UCHAR* Key, UCHAR Owner) {
    KavPushLockExclusive store(g_Kav.KeyStoreLock);
    if (!g_Kav.KeyStore) {
        g_Kav.KeyStore = NewListHead(KAV_TAG_KEY);
        if (!g_Kav.KeyStore) return STATUS_NO_MEMORY;
    }
    // A client that restarts gets its first key back: a second store changes nothing.
    if (FindKey(Name, Owner)) return STATUS_SUCCESS;
    // A record whose name no session ends lives until unload: a client storing new names without
    // end would otherwise take the machine's non-paged pool.
    const ULONG owner = KavOwnerIndex(Owner);
    if (owner >= KAV_OWNER_COUNT || g_Kav.KeyCount[owner] >= kavjit::kMaxKeysPerOwner) {
        KavTraceError(KAV_TRACE_REQUEST, 20, "key store full for the owner", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* record = static_cast<PKAV_KEY_RECORD>(KavAllocate(sizeof(KAV_KEY_RECORD), KAV_TAG_KEY));
    if (!record) return STATUS_NO_MEMORY;
    record->Name = static_cast<PWSTR>(KavAllocate(Name->Length + sizeof(WCHAR), KAV_TAG_STRING));
    if (!record->Name) {
        KavFree(record, KAV_TAG_KEY);
        return STATUS_NO_MEMORY;
    }
    RtlCopyMemory(record->Name, Name->Buffer, Name->Length);
    record->NameBytes = Name->Length;
    record->Owner = Owner;
    RtlCopyMemory(record->Key, Key, sizeof(record->Key));
    InsertTailList(g_Kav.KeyStore, &record->Links);
    ++g_Kav.KeyCount[owner];
    return STATUS_SUCCESS;
}

NTSTATUS KAVRequest_RetrieveKey(PCUNICODE_STRING Name, UCHAR Owner, UCHAR* Key) {
    KavPushLockShared store(g_Kav.KeyStoreLock);
    PKAV_KEY_RECORD record = FindKey(Name, Owner);
    if (!record) return STATUS_NOT_FOUND;
    RtlCopyMemory(Key, record->Key, sizeof(record->Key));
    return STATUS_SUCCESS;
}

VOID KAVRequest_DeleteKeyData(PKAV_SESSION Session) {
    UNICODE_STRING folder = FolderOf(Session);
    KavPushLockExclusive store(g_Kav.KeyStoreLock);
    if (PKAV_KEY_RECORD record = FindKey(&folder, Session->Owner)) DeleteKey(record);
}

VOID KAVRequest_DestroyKeyDataList() {
    KavPushLockExclusive store(g_Kav.KeyStoreLock);
    if (!g_Kav.KeyStore) return;
    while (!IsListEmpty(g_Kav.KeyStore))
        DeleteKey(KAV_CONTAINING_RECORD(g_Kav.KeyStore->Flink, KAV_KEY_RECORD, Links));
    KavFree(g_Kav.KeyStore, KAV_TAG_KEY);
    g_Kav.KeyStore = nullptr;
}

// Code 7: the name runs from offset 540 to a zero inside the message; no answer.
NTSTATUS KAVRequest_StoreKeyData(UCHAR Owner, PVOID In, ULONG InLength, PVOID, ULONG, PULONG Returned) {
    if (Returned) *Returned = 0;
    UNICODE_STRING name;
    NTSTATUS status = KavCaptureZeroTerminated(In, InLength, offsetof(kavjit::KeyMessage, name), MAXUSHORT - 1,
                                               KAV_TAG_STRING, &name);
    if (!NT_SUCCESS(status)) return status;
    UCHAR key[kavjit::kKeyMaterialBytes];
    RtlCopyMemory(key, static_cast<const UCHAR*>(In) + offsetof(kavjit::KeyMessage, key), sizeof(key));
    status = KAVRequest_StoreKey(&name, key, Owner);
    RtlSecureZeroMemory(key, sizeof(key));
    KavFree(name.Buffer, KAV_TAG_STRING);
    return status;
}

// Code 8: the answer carries the message's length, code 8 and its session id, and the key, or
// STATUS_NOT_FOUND in its status; the message itself succeeds either way.
NTSTATUS KAVRequest_RetrieveKeyData(UCHAR Owner, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength,
                                    PULONG Returned) {
    if (Returned) *Returned = 0;
    if (!Out || OutLength < kavjit::kGetKeyMinimumOutput || !Returned) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING name;
    NTSTATUS status = KavCaptureZeroTerminated(In, InLength, offsetof(kavjit::KeyMessage, name), MAXUSHORT - 1,
                                               KAV_TAG_STRING, &name);
    if (!NT_SUCCESS(status)) return status;
    const ULONG sessionId = KavReadU32(In, offsetof(kavjit::MessageHeader, sessionId));
    UCHAR key[kavjit::kKeyMaterialBytes];
    NTSTATUS found = KAVRequest_RetrieveKey(&name, Owner, key);
    KavFree(name.Buffer, KAV_TAG_STRING);
    const ULONG length = InLength < OutLength ? InLength : OutLength;
    kavjit::MessageHeader header{};
    KAVRequest_InitMessageHeader(&header, sessionId, kavjit::kCodeGetKey, length, Owner);
    header.status = ULONG(found);
    RtlCopyMemory(Out, &header, sizeof(header));
    if (NT_SUCCESS(found))
        RtlCopyMemory(static_cast<UCHAR*>(Out) + offsetof(kavjit::KeyMessage, key), key, sizeof(key));
    RtlSecureZeroMemory(key, sizeof(key));
    *Returned = length;
    return STATUS_SUCCESS;
}
