// PROVISIONAL: stands in for the session and driver-state declarations until they land.
#pragma once
#include "kernel/fltkernel.h"
#include "changes.h"

#ifndef STATUS_INVALID_BUFFER_SIZE
#define STATUS_INVALID_BUFFER_SIZE ((NTSTATUS)0xC0000206L)
#endif

// The session id sits at offset 16 and a 4-byte status at 20, so a code's own fields start at this
// offset.
constexpr ULONG KAV_HEADER_BYTES = 24;
constexpr UCHAR KAV_OWNER_PROFILE = 'K';
constexpr UCHAR KAV_OWNER_FILESHARING = 'D';

struct KAV_SESSION_NODE {
    LIST_ENTRY Links;
    ULONG Id;
    PVOID RequestSemaphore;
    PVOID ChangeSemaphore;
    PWSTR FolderPath;
    PWSTR RegistryRoot;
    // Taken after SessionListLock, in the order RequestLock, CacheLock, SignalLock; a path that
    // reverses them could deadlock.
    EX_PUSH_LOCK CacheLock, RequestLock, SignalLock;
    LIST_ENTRY* CacheList;
    // Taken back when building a request fails, while LastNodeId is not: if node 7 fails, the next
    // one gets id 8.
    ULONG NodesMade;
    ULONG LastNodeId;
    UCHAR Owner;
    KAV_SESSION_CHANGES Changes;
};

struct KAV_DRIVER_STATE {
    PFLT_FILTER Filter;
    POOL_TYPE PoolType;
    // Where both are held, SessionTableLock is taken first.
    EX_PUSH_LOCK SessionTableLock, SessionListLock;
    PKEVENT StopEvent;
    PDRIVER_OBJECT DriverObject;
    PFLT_INSTANCE StubInstance, MonitorInstance;
    NPAGED_LOOKASIDE_LIST PendedCreates;
};
extern KAV_DRIVER_STATE g_Kav;

bool KavIsClientProcess(PEPROCESS process);
bool KavAnyOwnerAtLeast5();
bool KavOwnerServed(UCHAR owner);  // initialised and at version 5 or more
bool KavBothOwnersNotInitialised();
ULONG KavOwnerVersion(UCHAR owner);
VOID KAVRequest_InitMessageHeader(PVOID message, ULONG sessionId, ULONG code, ULONG length, UCHAR owner);
KAV_SESSION_NODE* KAVRequest_FindSessionById(ULONG id);
KAV_SESSION_NODE* KAVRequest_GetSessionNodeFromFileSpec(PCUNICODE_STRING path, UCHAR owner);
NTSTATUS KAVRequest_GetIdsFromFileSpec(PCUNICODE_STRING path, ULONG ids[2]);
KAV_SESSION_NODE* KAVRequest_FindSessionByRegistryRoot(UCHAR owner, PCUNICODE_STRING sid);
bool KavIsOwnerProcess(UCHAR owner, PEPROCESS process);
struct KAV_DRIVER_STATE_EXTRA {
};
NTSTATUS KavAppendChange(KAV_SESSION_NODE* session, KAV_CHANGE_KIND kind, KAV_CHANGE_NODE* node);
bool KavForgetCreatedFile(KAV_SESSION_NODE* session, ULONGLONG id);
struct KAV_INSTANCE_CONTEXT {
    PFLT_INSTANCE Instance;
    // Embedded, not a pointer: the queue callbacks step back from its address to the whole
    // context.
    FLT_CALLBACK_DATA_QUEUE Queue;
    LIST_ENTRY QueueHead;
    FAST_MUTEX QueueLock;
    volatile LONG PendedCount;
    // Ends a worker's wait but leaves its create queued, for teardown to complete.
    KEVENT StopEvent;
    UNICODE_STRING VolumeGuidName;
};
// dataBytes leaves out the 56 fixed bytes: a 20-byte name, its 2-byte zero and 30 reparse bytes
// give 52, for a request of 108.
PUCHAR KAVRequest_AllocateAndInitializeRequest(KAV_SESSION_NODE* session, ULONG code, ULONG dataBytes, UCHAR owner);
NTSTATUS KAVRequest_DumpLogToService(KAV_SESSION_NODE* session, PVOID output, ULONG size, PULONG returned,
                                     UCHAR owner);
