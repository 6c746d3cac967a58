// The kavjit driver's shared state and conventions: the driver-wide globals, the two owners and
// their ports, the instance context of the stub instance, pool tags and allocation helpers.
// Every file of the driver includes this header; the platform's kernel header is its only include.
#pragma once

#include "kernel/fltkernel.h"

#include "../inc/KavJitProtocol.h"

// The record holding a list entry or other member. The kernel header's CONTAINING_RECORD reaches
// the member through a null pointer, which the undefined-behaviour sanitizer reports.
#define KAV_CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<PCHAR>(address) - offsetof(type, field)))

// Four-letter pool tags, read in memory order (the first letter is the lowest byte).
constexpr ULONG KavTag(const char (&t)[5]) {
    return ULONG(UCHAR(t[0])) | ULONG(UCHAR(t[1])) << 8 | ULONG(UCHAR(t[2])) << 16 | ULONG(UCHAR(t[3])) << 24;
}
constexpr ULONG KAV_TAG_SESSION = KavTag("KAVs");
constexpr ULONG KAV_TAG_TABLE = KavTag("KAVi");  // session table head; attach volume name
constexpr ULONG KAV_TAG_STRING = KavTag("KAVp");
constexpr ULONG KAV_TAG_CACHE_LIST = KavTag("KAVl");
constexpr ULONG KAV_TAG_CACHE_NODE = KavTag("KAVc");
constexpr ULONG KAV_TAG_REQUEST = KavTag("KAVr");  // requests; the ports' descriptors
constexpr ULONG KAV_TAG_KEY = KavTag("KAVd");
constexpr ULONG KAV_TAG_FILE_CHANGE = KavTag("KAnc");
constexpr ULONG KAV_TAG_REG_CHANGE = KavTag("Kncr");
constexpr ULONG KAV_TAG_REG_RECORD = KavTag("KARc");
constexpr ULONG KAV_TAG_REG_NAME = KavTag("RFlt");
constexpr ULONG KAV_TAG_VOLUME_NAME = KavTag("KAst");
constexpr ULONG KAV_TAG_TX_LINK = KavTag("KAdn");
constexpr ULONG KAV_TAG_RENAME = KavTag("KArn");
constexpr ULONG KAV_TAG_TX_RESOURCE = KavTag("KAer");
constexpr ULONG KAV_TAG_PENDED = KavTag("KAqt");
constexpr ULONG KAV_TAG_TRACE = KavTag("QTF ");
constexpr ULONG KAV_TAG_INSTANCE_CONTEXT = KavTag("KAIc");
constexpr ULONG KAV_TAG_STREAM_CONTEXT = KavTag("KASc");
constexpr ULONG KAV_TAG_TX_CONTEXT = KavTag("KTXc");

// The two clients. An owner is an index into the per-owner arrays below.
enum KAV_OWNER_INDEX : ULONG { KAV_OWNER_PROFILE = 0, KAV_OWNER_SHARING = 1, KAV_OWNER_COUNT = 2 };
inline UCHAR KavOwnerCode(ULONG index) {
    return index == KAV_OWNER_PROFILE ? kavjit::kOwnerProfile : kavjit::kOwnerSharing;
}
// KAV_OWNER_COUNT for a code that names no owner.
inline ULONG KavOwnerIndex(UCHAR code) {
    return code == kavjit::kOwnerProfile ? KAV_OWNER_PROFILE
           : code == kavjit::kOwnerSharing ? KAV_OWNER_SHARING
                                           : KAV_OWNER_COUNT;
}

struct KAV_SESSION;
typedef KAV_SESSION* PKAV_SESSION;

// The stub instance's context (the monitor instance's, created by the change monitor, uses only
// the volume GUID name). Zeroed at allocation.
typedef struct _KAV_INSTANCE_CONTEXT {
    PFLT_INSTANCE Instance;
    FLT_CALLBACK_DATA_QUEUE Cbdq;
    LIST_ENTRY QueueHead;  // held creates, guarded by QueueLock
    FAST_MUTEX QueueLock;
    volatile LONG PendedCount;  // held creates being served by a work item
    // Notification event, signalled at teardown; in pool of its own, so that the waitable
    // behind it goes when that block is freed (contexts are not pool).
    PKEVENT StopEvent;
    UNICODE_STRING VolumeGuidName;  // buffer tag KAV_TAG_VOLUME_NAME
} KAV_INSTANCE_CONTEXT, *PKAV_INSTANCE_CONTEXT;

// One held create, from the lookaside list; zeroed when taken.
typedef struct _KAV_PENDED_CREATE {
    FLT_CALLBACK_DATA_QUEUE_IO_CONTEXT QueueContext;
    PVOID CacheNode;
    PKAV_INSTANCE_CONTEXT InstanceContext;  // referenced
    BOOLEAN StartWorkItem;
    // Set by whoever takes the create out of the queue for good (cancel or teardown) once it is
    // done with the record, which the serving work item frees only then.
    KEVENT Released;
} KAV_PENDED_CREATE, *PKAV_PENDED_CREATE;

// Driver-wide state: one set per loaded driver.
typedef struct _KAV_GLOBALS {
    PFLT_FILTER Filter;
    PDRIVER_OBJECT DriverObject;
    PFLT_PORT ServerPort[KAV_OWNER_COUNT];
    PFLT_PORT ClientPort[KAV_OWNER_COUNT];  // one connection per owner, null when none
    // The connected process of each owner: the id and the object, both compared, since an id
    // alone can name a later process.
    HANDLE ClientProcessId[KAV_OWNER_COUNT];
    PEPROCESS ClientProcess[KAV_OWNER_COUNT];
    volatile LONG Version[KAV_OWNER_COUNT];         // negotiated, initially the newest
    volatile LONG NotInitialized[KAV_OWNER_COUNT];  // cleared by the owner's successful attach
    USHORT AttachCount;                             // attach messages not yet undone
    PFLT_VOLUME Volume;
    PFLT_INSTANCE StubInstance;
    PFLT_INSTANCE MonitorInstance;
    UNICODE_STRING StubInstanceName;
    UNICODE_STRING MonitorInstanceName;
    POOL_TYPE PoolType;
    FLT_FILE_NAME_OPTIONS NameQueryOptions;
    // Routines that may be absent, looked up at load.
    PVOID FltSetTransactionContext;
    PVOID FltGetTransactionContext;
    PVOID FltEnlistInTransaction;
    PVOID FltCreateFileEx2;
    PVOID IoGetTransactionParameterBlock;
    NPAGED_LOOKASIDE_LIST PendedCreateList;
    BOOLEAN PendedCreateListReady;
    EX_PUSH_LOCK SessionListLock;   // session look-ups and per-session lists
    EX_PUSH_LOCK InstanceLock;      // attach, detach, disconnect, teardown complete
    EX_PUSH_LOCK SessionTableLock;  // creating and deleting sessions; taken before SessionListLock
    EX_PUSH_LOCK KeyStoreLock;
    PKEVENT StopEvent;  // the stub instance context's, once it is set up
    LARGE_INTEGER RegistryCookie;
    BOOLEAN RegistryCallbackRegistered;
    HANDLE PortThread;
    PLIST_ENTRY SessionTable;  // head, tag KAV_TAG_TABLE; null until the first attach message
    PLIST_ENTRY KeyStore;      // head, tag KAV_TAG_KEY; null until the first store
    ULONG KeyCount[KAV_OWNER_COUNT];  // records in KeyStore per owner index, under KeyStoreLock
    volatile LONG NextSessionId;
} KAV_GLOBALS;

extern KAV_GLOBALS g_Kav;

// Zeroed memory from the driver's non-paged pool type, or from paged pool.
PVOID KavAllocate(SIZE_T bytes, ULONG tag);
PVOID KavAllocatePaged(SIZE_T bytes, ULONG tag);
VOID KavFree(PVOID p, ULONG tag);

// True when the process is the connected client of either owner.
BOOLEAN KavIsClientProcess(PEPROCESS process);
// True while neither owner has attached since the last teardown.
inline BOOLEAN KavBothNotInitialized() {
    return g_Kav.NotInitialized[KAV_OWNER_PROFILE] && g_Kav.NotInitialized[KAV_OWNER_SHARING];
}

// ---- Entry and instances (DriverEntry.cpp) -------------------------------------------------
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS kavdriver_FilterUnload(FLT_FILTER_UNLOAD_FLAGS Flags);
NTSTATUS kavdriver_InstanceSetup(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_SETUP_FLAGS Flags,
                                 DEVICE_TYPE VolumeDeviceType, FLT_FILESYSTEM_TYPE VolumeFilesystemType);
NTSTATUS kavdriver_InstanceQueryTeardown(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_QUERY_TEARDOWN_FLAGS Flags);
VOID kavdriver_InstanceTeardownStart(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_TEARDOWN_FLAGS Reason);
VOID kavdriver_InstanceTeardownComplete(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_TEARDOWN_FLAGS Reason);
// The volume work of the attach and detach messages; the caller holds the instance lock.
NTSTATUS KavAttachVolume(PCUNICODE_STRING VolumeName);
NTSTATUS KavDetachVolume(UCHAR Owner);
// The last client went: both instances go, the attach count stays. Caller holds the instance lock.
VOID KavDetachAllInstances();
BOOLEAN IsVersionXP();

// ---- Ports and messages (Port.cpp, Request.cpp) --------------------------------------------
VOID kavdriver_CreateCommunicationPort(PVOID Context);
NTSTATUS kavdriver_DispatchMessage(UCHAR Owner, PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, PULONG ReturnOutputBufferLength);
NTSTATUS KAVRequest_ValidateCommon(const kavjit::MessageHeader* Message, ULONG Length);
VOID KAVRequest_InitMessageHeader(kavjit::MessageHeader* Message, ULONG SessionId, ULONG Code, ULONG Length,
                                  UCHAR Owner);
// A zeroed request of DataBytes + 56 bytes with its header written, or null.
kavjit::MessageHeader* KAVRequest_AllocateAndInitializeRequest(PKAV_SESSION Session, ULONG Code, ULONG DataBytes,
                                                               UCHAR Owner);
// The negotiated version of an owner (code).
ULONG KavOwnerVersion(UCHAR Owner);

// A message handler. The dispatcher calls it inside its exception guard, after checking that the
// header is whole, carries the validation constant, claims no more than the real input and at
// least the code's minimum (InLength is the header's length); a probe that fails raises to the
// dispatcher, which answers STATUS_ACCESS_VIOLATION. Returned may be null.
typedef NTSTATUS KAV_MESSAGE_HANDLER(UCHAR Owner, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength,
                                     PULONG Returned);

// Instance lock, with the owner recorded so that teardown complete on the detaching thread
// does not take it again (push locks do not recurse).
VOID KavAcquireInstanceLock();
VOID KavReleaseInstanceLock();

// Push-lock holds that end with their scope, also when a probe raises through them.
class KavPushLockExclusive {
public:
    explicit KavPushLockExclusive(EX_PUSH_LOCK& lock) : m_lock(lock) { FltAcquirePushLockExclusive(&m_lock); }
    ~KavPushLockExclusive() { FltReleasePushLock(&m_lock); }
    KavPushLockExclusive(const KavPushLockExclusive&) = delete;
    KavPushLockExclusive& operator=(const KavPushLockExclusive&) = delete;

private:
    EX_PUSH_LOCK& m_lock;
};

class KavPushLockShared {
public:
    explicit KavPushLockShared(EX_PUSH_LOCK& lock) : m_lock(lock) { FltAcquirePushLockShared(&m_lock); }
    ~KavPushLockShared() { FltReleasePushLock(&m_lock); }
    KavPushLockShared(const KavPushLockShared&) = delete;
    KavPushLockShared& operator=(const KavPushLockShared&) = delete;

private:
    EX_PUSH_LOCK& m_lock;
};

// ---- Reading a client's message (Request.cpp) -----------------------------------------------
// Every read is bounded by InLength (the header's length, already checked against the real
// input); the buffer may be unaligned and may change under the reader, so values are copied out.
ULONG KavReadU32(const VOID* In, ULONG Offset);
ULONG64 KavReadU64(const VOID* In, ULONG Offset);
// Captures the counted UTF-16 string whose byte count (terminating zero included) is at
// CountOffset and whose text starts at TextOffset: the count must be even, at least 2, within
// MaxBytes and within the message, and the text must hold a zero inside the count. The copy
// (pool, Tag) ends at the first zero and is zero-terminated; Out->Length excludes the zero.
// STATUS_INVALID_PARAMETER otherwise, nothing allocated.
NTSTATUS KavCaptureCountedString(const VOID* In, ULONG InLength, ULONG CountOffset, ULONG TextOffset, ULONG MaxBytes,
                                 ULONG Tag, PUNICODE_STRING Out);
// The same for a string that runs from TextOffset to its zero, which must lie inside the message.
NTSTATUS KavCaptureZeroTerminated(const VOID* In, ULONG InLength, ULONG TextOffset, ULONG MaxBytes, ULONG Tag,
                                  PUNICODE_STRING Out);
// Writes the header of the 36-byte answer of codes 1, 3, 4 and 12 when Out holds 36 bytes (the
// rest is left as it is) and sets *Returned to 36; writes nothing when it does not fit.
VOID KavWriteShortAnswer(PVOID Out, ULONG OutLength, PULONG Returned, ULONG Code, ULONG SessionId, NTSTATUS Status,
                         UCHAR Owner);

#ifndef MAXUSHORT
#define MAXUSHORT 0xFFFF
#endif
#ifndef MAXULONG
#define MAXULONG 0xFFFFFFFFUL
#endif

// Clears key material so that no copy outlives its use; the stores are not optimised away.
inline VOID RtlSecureZeroMemory(PVOID Pointer, SIZE_T Length) {
    volatile UCHAR* p = static_cast<volatile UCHAR*>(Pointer);
    while (Length--) *p++ = 0;
}

#ifndef STATUS_DUPLICATE_OBJECTID
#define STATUS_DUPLICATE_OBJECTID ((NTSTATUS)0xC000022AL)
#endif
