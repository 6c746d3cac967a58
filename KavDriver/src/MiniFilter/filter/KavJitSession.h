// Folder sessions and the key store: a session is the driver's record of one client folder (its
// owner, folder, semaphores, registry root and per-session lists); the key store keeps 512 bytes
// of key material per name and owner until the session of that name ends or the driver unloads.
#pragma once

#include "KavJit.h"

struct KAV_SESSION {
    LIST_ENTRY Links;  // in the session table
    ULONG Id;          // from a driver-wide counter, never reused while loaded
    PKSEMAPHORE RequestSemaphore;  // referenced from the client's handle
    PKSEMAPHORE ChangeSemaphore;   // referenced, or null
    PWSTR FolderPath;              // zero-terminated NT device path ending in "\", tag KAVp
    USHORT FolderPathBytes;        // without the terminating zero
    PWSTR RegistryRoot;            // the user's SID text while the registry monitor is on, or null
    USHORT RegistryRootBytes;
    EX_PUSH_LOCK CacheLock;    // guards CacheList
    EX_PUSH_LOCK RequestLock;  // serialises handing requests to the client
    EX_PUSH_LOCK SignalLock;   // guards releasing RequestSemaphore
    PLIST_ENTRY CacheList;     // head, tag KAVl: the session's cache nodes
    volatile LONG NodesMade;
    volatile LONG LastNodeId;  // starts at 100; the first node takes 101
    UCHAR Owner;               // owner code
    EX_PUSH_LOCK FileChangeLock;
    EX_PUSH_LOCK RegChangeLock;
    PLIST_ENTRY FileChangeList;  // head, tag KAnc
    volatile LONG FileChangeCount;
    volatile LONG FileSignalCount;  // signals since the client last drained the list
    volatile LONG FilePendingBytes;
    PLIST_ENTRY RegChangeList;  // head, tag Kncr
    volatile LONG RegChangeCount;
    volatile LONG RegSignalCount;
    volatile LONG RegPendingBytes;
};

// One key record per name and owner.
typedef struct _KAV_KEY_RECORD {
    LIST_ENTRY Links;
    PWSTR Name;  // zero-terminated, tag KAVp
    USHORT NameBytes;
    UCHAR Owner;
    UCHAR Key[kavjit::kKeyMaterialBytes];
} KAV_KEY_RECORD, *PKAV_KEY_RECORD;

// A folder session's creation input, captured from the client's message.
typedef struct _KAV_SESSION_CREATE {
    HANDLE RequestSemaphore;
    HANDLE ChangeSemaphore;  // null below version 5
    UNICODE_STRING Folder;   // kernel copy, without the terminating zero
} KAV_SESSION_CREATE, *PKAV_SESSION_CREATE;

// Creates the session; *Id is the id drawn (0 when none was), also when a later step failed.
NTSTATUS KAVRequest_SessionCreateNode(PULONG Id, const KAV_SESSION_CREATE* Create, UCHAR Owner);
// Only the owner that created a session may delete it: ids are shared by both ports.
NTSTATUS KAVRequest_SessionDeleteNode(ULONG Id, UCHAR Owner);
// Deletes the key stored under the session's folder for its owner, then releases the session.
// The caller holds the session-table lock exclusively.
NTSTATUS KAVRequest_SessionDeleteNodeEx(PKAV_SESSION Session);
VOID KAVRequest_ReleaseSessionNode(PKAV_SESSION Session);
VOID KAVRequest_DeleteSessionListByService(UCHAR Owner);
VOID KAVRequest_DeleteSessionList();
// Teardown of the stub instance: both owners not initialised, every session deleted.
VOID KAVRequest_Uninitialize();
// Whether the session table exists (an attach message came first); the session-table lock
// guards its creation (KAVRequest_CreateSessionTable) and its freeing.
BOOLEAN KAVRequest_SessionTableExists();
NTSTATUS KAVRequest_CreateSessionTable(PBOOLEAN Created);
VOID KAVRequest_FreeSessionTableIfEmpty();

// Look-ups; the caller holds the session-list lock (shared at least).
PKAV_SESSION KAVRequest_FindSessionById(ULONG Id);
// The first session of Owner (kOwnerAny: any) whose folder is a case-insensitive proper prefix of
// Path.
PKAV_SESSION KAVRequest_GetSessionNodeFromFileSpec(PCUNICODE_STRING Path, UCHAR Owner);
// Ids[0] the profile owner's session for Path, Ids[1] the sharing owner's; STATUS_INVALID_PARAMETER
// when neither was found.
NTSTATUS KAVRequest_GetIdsFromFileSpec(PCUNICODE_STRING Path, ULONG Ids[KAV_OWNER_COUNT]);
PKAV_SESSION KAVRequest_GetSessionNodeFromRegRoot(UCHAR Owner, PCUNICODE_STRING Root);

// Key store. Name is a kernel copy without its terminating zero.
NTSTATUS KAVRequest_StoreKey(PCUNICODE_STRING Name, const UCHAR* Key, UCHAR Owner);
// Copies the key to Key; STATUS_NOT_FOUND when no record matches.
NTSTATUS KAVRequest_RetrieveKey(PCUNICODE_STRING Name, UCHAR Owner, UCHAR* Key);
VOID KAVRequest_DeleteKeyData(PKAV_SESSION Session);
VOID KAVRequest_DestroyKeyDataList();

// Message handlers of codes 7 and 8 (input from a client, guarded by the dispatcher).
NTSTATUS KAVRequest_StoreKeyData(UCHAR Owner, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength,
                                 PULONG Returned);
NTSTATUS KAVRequest_RetrieveKeyData(UCHAR Owner, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength,
                                    PULONG Returned);
