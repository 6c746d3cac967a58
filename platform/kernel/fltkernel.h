// The kernel-side declarations a file-system minifilter compiles against: the executive,
// dispatcher, object-manager and Rtl subset, and the filter manager's kernel interface.
// A driver includes this header and nothing else. It runs inside the machine host: pool is
// the host heap, IRQL is always PASSIVE_LEVEL, and waits use the machine clock.
#pragma once

#include "core/core.h"
#include "files/files.h"
#include "security/security.h"

extern "C" {

// ---- Basic kernel types --------------------------------------------------------------------
typedef UCHAR KIRQL, *PKIRQL;
// A mode travels as a CHAR, so the enumerators KernelMode (0) and UserMode (1) convert implicitly
// when passed to calls that take a KPROCESSOR_MODE.
typedef CHAR KPROCESSOR_MODE;
typedef CHAR CCHAR;
typedef SHORT CSHORT;
typedef LONG KPRIORITY;
typedef ULONG DEVICE_TYPE;
typedef ULONG LOGICAL;
typedef ULONG64 POOL_FLAGS;
typedef const char* PCSZ;
typedef LARGE_INTEGER PHYSICAL_ADDRESS;
typedef LARGE_INTEGER *PLARGE_INTEGER;

#define NTAPI
#define FLTAPI
#define NTKERNELAPI
// Expands to nothing, so a routine opening with it performs no IRQL check here; with the level
// fixed at PASSIVE_LEVEL there is nothing for it to test.
#define PAGED_CODE()
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2


enum _MODE { KernelMode, UserMode, MaximumMode };
typedef enum _MODE MODE;

// ---- NTSTATUS values the user-mode headers do not carry ------------------------------------
#define STATUS_WAIT_1 ((NTSTATUS)0x00000001L)
#define STATUS_WAIT_63 ((NTSTATUS)0x0000003FL)
// An abandoned wait reports this base plus the index of the object, so 0x82 means index 2. The two
// top bits are clear, which makes NT_SUCCESS true for it; a caller that cares must compare the
// value rather than only test for success.
#define STATUS_ABANDONED ((NTSTATUS)0x00000080L)
#define STATUS_ABANDONED_WAIT_0 ((NTSTATUS)0x00000080L)
// This value and STATUS_ALERTED mean a wait ended before its object was signaled, yet both count
// as success under NT_SUCCESS. Code that goes on to use the awaited resource has to check for
// STATUS_WAIT_0 explicitly.
#define STATUS_USER_APC ((NTSTATUS)0x000000C0L)
#define STATUS_ALERTED ((NTSTATUS)0x00000101L)
// Severity bits 01 make this informational: the value is positive as a LONG, so NT_SUCCESS holds.
// An open-or-create call can return it together with a usable handle.
#define STATUS_OBJECT_NAME_EXISTS ((NTSTATUS)0x40000000L)
// The leading 0x8 marks a warning, not an error, but the value is still negative as a LONG and so
// fails NT_SUCCESS. The 0x1C facility is the one the 0xC01C codes below carry.
#define STATUS_FLT_BUFFER_TOO_SMALL ((NTSTATUS)0x801C0001L)
#define STATUS_INVALID_PARAMETER_1 ((NTSTATUS)0xC00000EFL)
#define STATUS_INVALID_PARAMETER_2 ((NTSTATUS)0xC00000F0L)
#define STATUS_INVALID_PARAMETER_3 ((NTSTATUS)0xC00000F1L)
#define STATUS_FILE_DELETED ((NTSTATUS)0xC0000123L)
#define STATUS_NAME_TOO_LONG ((NTSTATUS)0xC0000106L)
#define STATUS_SEMAPHORE_LIMIT_EXCEEDED ((NTSTATUS)0xC0000047L)
#define STATUS_PROCEDURE_NOT_FOUND ((NTSTATUS)0xC000007AL)
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3L)
#define STATUS_MEDIA_WRITE_PROTECTED ((NTSTATUS)0xC00000A2L)
#define STATUS_INVALID_OWNER ((NTSTATUS)0xC000005AL)
#define STATUS_INVALID_ACL ((NTSTATUS)0xC0000077L)
#define STATUS_INVALID_SECURITY_DESCR ((NTSTATUS)0xC0000079L)
#define STATUS_UNKNOWN_REVISION ((NTSTATUS)0xC0000058L)
#define STATUS_ALLOTTED_SPACE_EXCEEDED ((NTSTATUS)0xC0000099L)
#define STATUS_INTEGER_OVERFLOW ((NTSTATUS)0xC0000095L)
#define STATUS_VOLUME_DISMOUNTED ((NTSTATUS)0xC000026EL)
#define STATUS_NOT_SAME_DEVICE ((NTSTATUS)0xC00000D4L)
#define STATUS_FLT_NO_HANDLER_DEFINED ((NTSTATUS)0xC01C0001L)
#define STATUS_FLT_CONTEXT_ALREADY_DEFINED ((NTSTATUS)0xC01C0002L)
#define STATUS_FLT_INVALID_ASYNCHRONOUS_REQUEST ((NTSTATUS)0xC01C0003L)
#define STATUS_FLT_DISALLOW_FAST_IO ((NTSTATUS)0xC01C0004L)
#define STATUS_FLT_INVALID_NAME_REQUEST ((NTSTATUS)0xC01C0005L)
#define STATUS_FLT_FILTER_NOT_READY ((NTSTATUS)0xC01C0008L)
#define STATUS_FLT_POST_OPERATION_CLEANUP ((NTSTATUS)0xC01C0009L)
#define STATUS_FLT_INTERNAL_ERROR ((NTSTATUS)0xC01C000AL)
// Reported when an object is already being torn down. A reference attempt that yields this gave no
// reference, so there is nothing to dereference afterwards.
#define STATUS_FLT_DELETING_OBJECT ((NTSTATUS)0xC01C000BL)
#define STATUS_FLT_MUST_BE_NONPAGED_POOL ((NTSTATUS)0xC01C000CL)
#define STATUS_FLT_DUPLICATE_ENTRY ((NTSTATUS)0xC01C000DL)
#define STATUS_FLT_CBDQ_DISABLED ((NTSTATUS)0xC01C000EL)
#define STATUS_FLT_INSTANCE_ALTITUDE_COLLISION ((NTSTATUS)0xC01C0011L)
#define STATUS_FLT_INSTANCE_NAME_COLLISION ((NTSTATUS)0xC01C0012L)
// An unload or query-teardown callback returns this to decline an optional unload or a manual
// detach; a mandatory unload goes ahead regardless.
#define STATUS_FLT_DO_NOT_DETACH ((NTSTATUS)0xC01C0010L)
#define STATUS_FLT_FILTER_NOT_FOUND ((NTSTATUS)0xC01C0013L)
#define STATUS_FLT_VOLUME_NOT_FOUND ((NTSTATUS)0xC01C0014L)
#define STATUS_FLT_CONTEXT_ALLOCATION_NOT_FOUND ((NTSTATUS)0xC01C0016L)
#define STATUS_FLT_INVALID_CONTEXT_REGISTRATION ((NTSTATUS)0xC01C0017L)
#define STATUS_FLT_NAME_CACHE_MISS ((NTSTATUS)0xC01C0018L)
#define STATUS_FLT_NO_DEVICE_OBJECT ((NTSTATUS)0xC01C0019L)
#define STATUS_FLT_VOLUME_ALREADY_MOUNTED ((NTSTATUS)0xC01C001AL)
#define STATUS_FLT_NO_WAITER_FOR_REPLY ((NTSTATUS)0xC01C0020L)

// ---- Doubly linked lists -------------------------------------------------------------------
typedef struct _LIST_ENTRY {
    // Lists are circular and use a bare LIST_ENTRY as the head: from the last entry, Flink leads
    // back to the head, so a walk stops on reaching the head's address, not on null.
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

#ifndef CONTAINING_RECORD
// Recovers the enclosing record by subtracting the field's offset. With QueueLinks 0x30 bytes into
// FLT_CALLBACK_DATA on a 64-bit build, a link at 0x1030 gives a record at 0x1000. Nothing checks
// the address, so passing the list head instead of an entry yields a meaningless pointer.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address) - offsetof(type, field)))
#endif
#ifndef FIELD_OFFSET
// The cast to LONG makes the result signed and 32 bits wide. It suits sizing records with a
// trailing one-element array, where sizeof would also count padding and the placeholder element.
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#endif

// An empty list is a head that points at itself both ways. This must run before any other list
// call: a merely zeroed head has a null Flink, so IsListEmpty would say FALSE for it and an insert
// would write through null.
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
// Looks only at Flink and takes no lock, so the answer holds only while the caller keeps other
// threads from changing the list.
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Joins the two neighbours and leaves the entry's own links as they were, so removing the same
// entry twice writes through stale pointers. TRUE means the list is now empty: with one entry both
// neighbours are the head. Removing A from head, A, B compares B with the head and gives FALSE.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink, prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
// On an empty list head->Flink is the head itself, so the head is returned, not null. Check
// IsListEmpty first, under the same lock, or CONTAINING_RECORD will be applied to something that
// is no record.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
// Takes the newest entry when InsertTailList did the filling, giving last-in, first-out order;
// RemoveHeadList on the same list gives first-in, first-out. An empty list returns the head here
// too.
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}
// The old tail is read before head->Blink is overwritten, since it is the only way back to it. On
// an empty list the tail is the head, so both head links end up at the new entry. The entry must
// not already be on a list, because its old links are simply replaced.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}
// Mirror of InsertTailList: the old first entry is saved, then linked behind the new one. Because
// any node can play the head, passing an existing entry places the new one directly after it. The
// caller supplies the storage and any locking.
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}

// ---- Strings -------------------------------------------------------------------------------
typedef struct _STRING {
    // Counts bytes in use, without a terminator. Buffer need not be terminated, so code must stop
    // at Length and not search for a zero.
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;
typedef const STRING* PCANSI_STRING;

// Takes both sizes from the array type: for L"ab" with two-byte characters sizeof is 6, so Length
// is 4 and MaximumLength 6. It therefore needs a real array or literal; a pointer would supply the
// size of the pointer. The const_cast only satisfies the field's type, and a literal must still
// not be written through it.
#define RTL_CONSTANT_STRING(s) {sizeof(s) - sizeof((s)[0]), sizeof(s), const_cast<PWSTR>(s)}
// The largest even USHORT, because lengths are in bytes and characters take two: 65534 bytes is
// 32767 characters.
#define UNICODE_STRING_MAX_BYTES ((USHORT)65534)

// Attaches caller storage to a string with no content yet. The capacity is in bytes, so a
// 260-character array passes 520, not 260. The buffer itself is not touched, so it holds no
// terminator and has to outlive the string.
inline void RtlInitEmptyUnicodeString(PUNICODE_STRING s, PWCHAR buffer, USHORT bufferBytes) {
    s->Length = 0;
    s->MaximumLength = bufferBytes;
    s->Buffer = buffer;
}

// Points the string at the source text instead of copying it, so the source must live as long as
// the string does, and the result must not go to RtlFreeUnicodeString.
NTKERNELAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTKERNELAPI NTSTATUS NTAPI RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// Returns no status: a source longer than MaximumLength is cut to fit. Where a shortened path
// would matter, compare the lengths first or use the append calls, which report a shortage.
NTKERNELAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTKERNELAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTKERNELAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTKERNELAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                               BOOLEAN CaseInSensitive);
NTKERNELAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                                BOOLEAN CaseInSensitive);
// String1 is the candidate prefix and String2 the longer string; swapping them silently changes
// the answer. The match is by characters, not path components, so "\dir" is a prefix of
// "\directory" and a path test must also look at the character after the prefix.
NTKERNELAPI BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                                 BOOLEAN CaseInSensitive);
// With AllocateDestinationString TRUE the call supplies the buffer and the caller later gives it
// to RtlFreeUnicodeString; with FALSE the destination must already have a buffer with enough room.
NTKERNELAPI NTSTATUS NTAPI RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString,
                                                  PCUNICODE_STRING SourceString, BOOLEAN AllocateDestinationString);
NTKERNELAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
NTKERNELAPI NTSTATUS NTAPI RtlDuplicateUnicodeString(ULONG Flags, PCUNICODE_STRING StringIn,
                                                     PUNICODE_STRING StringOut);
// Meant for strings whose buffer an Rtl call allocated, such as RtlDuplicateUnicodeString. A
// string set up by RtlInitUnicodeString or RtlInitEmptyUnicodeString borrows its buffer and must
// not be passed.
NTKERNELAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTKERNELAPI NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTKERNELAPI NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
#define RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE 1
// Asks for a buffer even when the input is empty. It goes together with the null-terminate flag,
// so the usable combination is 3, not 2 alone.
#define RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING 2

NTKERNELAPI VOID NTAPI RtlCopyMemory(PVOID Destination, const VOID* Source, SIZE_T Length);
// Returns how many leading bytes match, the reverse of memcmp's convention: equality is a result
// equal to Length, and zero means the first byte already differs.
NTKERNELAPI SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);
#define RtlZeroMemory(Destination, Length) __builtin_memset((Destination), 0, (Length))
// The argument order is destination, length, fill, while memset takes the fill second. The macro
// swaps them, so transposed arguments still compile and fill the wrong number of bytes.
#define RtlFillMemory(Destination, Length, Fill) __builtin_memset((Destination), (Fill), (Length))
#define RtlMoveMemory(Destination, Source, Length) __builtin_memmove((Destination), (Source), (Length))
// The negation turns memcmp's zero into 1, so nonzero means equal. It says nothing about order,
// and a zero Length compares equal.
#define RtlEqualMemory(Destination, Source, Length) (!__builtin_memcmp((Destination), (Source), (Length)))

// ---- Versions ------------------------------------------------------------------------------
// RtlGetVersion (core/core.h) answers from the machine's configured version.

// ---- Pool ----------------------------------------------------------------------------------
typedef enum _POOL_TYPE {
    // The values combine bits. Odd values from 1 to 33 such as PagedPool, PagedPoolCacheAligned (4
    // + 1) and PagedPoolSession (32 + 1) are the paged kinds, and 512 adds no-execute: 516 is 512
    // + 4 and 544 is 512 + 32.
    NonPagedPool = 0,
    NonPagedPoolExecute = NonPagedPool,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    MaxPoolType = 7,
    NonPagedPoolBase = 0,
    NonPagedPoolSession = 32,
    PagedPoolSession = 33,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516,
    NonPagedPoolSessionNx = 544,
} POOL_TYPE;

// These bits are a different numbering from POOL_TYPE, yet an enumerator converts to POOL_FLAGS
// without complaint. PagedPool is 1, which ExAllocatePool2 would read as the quota flag, while
// paged memory is asked for with 0x100.
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
// Without this bit a failed allocation comes back as null, so callers of ExAllocatePool2 that omit
// it have to test the pointer.
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

// Pool memory is zeroed unless POOL_FLAG_UNINITIALIZED is given; ExFreePoolWithTag checks the
// tag against the allocation's and reports a mismatch (the kernel would stop the machine).
NTKERNELAPI PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
// The older form has no flag word in which to say how the memory should start out. Under the
// Windows contract its contents are undefined, so a caller that relies on zeros should use
// ExAllocatePoolZero or ExAllocatePool2.
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID NTAPI ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// The tag must be the one given at allocation. Keeping it in a single named constant used by both
// calls avoids a mismatch, and the pointer must not be used again afterwards.
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);

// A custom allocator for a lookaside list. It has to be paired with a matching PFREE_FUNCTION,
// because an entry obtained from one is eventually handed to the other.
typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef VOID (*PFREE_FUNCTION)(PVOID Buffer);

// The list keeps up to Depth freed entries for reuse; its state lives behind Internal.
typedef struct _NPAGED_LOOKASIDE_LIST {
    PVOID Internal;
    // The size of one entry, fixed when the list is initialised. Allocation from the list takes no
    // size argument, so one list serves one record type.
    SIZE_T Size;
    ULONG Tag;
    USHORT Depth;
    // The nonpaged and paged names are typedefs of this same struct, so the compiler accepts
    // either kind in either family of calls. Use the family the list was initialised with.
    POOL_TYPE Type;
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST, PAGED_LOOKASIDE_LIST, *PPAGED_LOOKASIDE_LIST;

NTKERNELAPI VOID NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                                       PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                                       USHORT Depth);
// Return outstanding entries before this call and make it before the list's own storage goes away,
// since the cached entries are reachable only through Internal.
NTKERNELAPI VOID NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
// The entry goes back to the list it came from. A freed entry may be handed out again with its old
// contents, so a user of the list should initialise whatever it reads.
NTKERNELAPI VOID NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
NTKERNELAPI VOID NTAPI ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                                      PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                                      USHORT Depth);
NTKERNELAPI VOID NTAPI ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI PVOID NTAPI ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI VOID NTAPI ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

// ---- Dispatcher objects --------------------------------------------------------------------
// Every waitable kernel object starts with a header whose Object names the machine's waitable
// (the same one a user handle to it names), so kernel and user waits see one state.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Reserved[3];
    LONG SignalState;
    PVOID Object;
} DISPATCHER_HEADER;

// A NotificationEvent stays signaled until it is reset and releases every waiter; a
// SynchronizationEvent releases one waiter and resets itself. Choosing the wrong one shows up as
// waiters that stay blocked or run more than once.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
// WaitAll is zero, so a zero or FALSE passed by mistake means waiting for the whole set, not for
// any one object.
typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;
typedef enum _KWAIT_REASON {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
} KWAIT_REASON;

typedef struct _KEVENT {
    // The header must stay the first member. Waits take a PVOID, and only because the event's
    // address is also its header's address can one wait routine serve both events and semaphores.
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    // Upper bound for the count. A release that would pass it fails with
    // STATUS_SEMAPHORE_LIMIT_EXCEEDED raised as an exception: with a limit of 4 and a count of 3,
    // an adjustment of 2 is refused.
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

typedef struct _KWAIT_BLOCK {
    PVOID Reserved[6];
} KWAIT_BLOCK, *PKWAIT_BLOCK;
// A multiple wait on up to this many objects can pass a null WaitBlockArray; a larger Count needs
// a caller-supplied array with one KWAIT_BLOCK per object, kept valid until the wait returns.
#define THREAD_WAIT_OBJECTS 3

// Both thread names are pointers to one incomplete struct, and the same goes for the process names
// below, so they interchange without casts. Their contents are not visible here; use the Ps and Ke
// calls to query them.
typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PETHREAD;
typedef struct _KPROCESS* PKPROCESS;
typedef struct _KPROCESS* PEPROCESS;

NTKERNELAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state, so nonzero means the event was already signaled. An event that lives
// on a stack may vanish as soon as its waiter wakes, so the setter should not touch it after this
// call.
NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
// Hands back the state before the reset, which KeClearEvent does not. Use this one where the
// caller needs to know whether a signal was pending.
NTKERNELAPI LONG NTAPI KeResetEvent(PRKEVENT Event);
NTKERNELAPI VOID NTAPI KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event);
NTKERNELAPI VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Adjustment is how much to add and must be positive; the return value is the count before the
// release.
NTKERNELAPI LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                                          BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// Timeout: null waits forever, negative is relative and positive absolute (100 ns units of
// machine time). Returns STATUS_WAIT_0 + index, STATUS_ABANDONED_WAIT_0 + index or STATUS_TIMEOUT.
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                 BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTKERNELAPI NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                    KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                    BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                                    PKWAIT_BLOCK WaitBlockArray);
// Interval follows the same sign rule as a wait timeout. A 10 ms pause is 100,000 units of 100 ns,
// passed as -100000; the positive number would be taken as an absolute time long past.
NTKERNELAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                  PLARGE_INTEGER Interval);
NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI VOID NTAPI KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
NTKERNELAPI VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount);
NTKERNELAPI KIRQL NTAPI KeGetCurrentIrql(void);
NTKERNELAPI PKTHREAD NTAPI KeGetCurrentThread(void);
// Each entry must be matched by a KeLeaveCriticalRegion on the same thread, on error paths as
// well; nested pairs are allowed.
NTKERNELAPI VOID NTAPI KeEnterCriticalRegion(void);
NTKERNELAPI VOID NTAPI KeLeaveCriticalRegion(void);
NTKERNELAPI VOID NTAPI ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);

// ---- Locks ---------------------------------------------------------------------------------
// Fast mutexes and push locks keep their whole state in the caller's storage: a driver may
// place them in pool or on the stack and never deletes a fast mutex.
typedef struct _FAST_MUTEX {
    LONG Count;
    PVOID Owner;
    ULONG Contention;
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

NTKERNELAPI VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex);
// Not recursive: a thread that acquires a mutex it already owns waits for itself. Release it on
// the same thread that acquired it.
NTKERNELAPI VOID NTAPI ExAcquireFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID NTAPI ExReleaseFastMutex(PFAST_MUTEX FastMutex);
// FALSE means the mutex was not taken, so the caller must skip both the protected work and the
// release.
NTKERNELAPI BOOLEAN NTAPI ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID NTAPI ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID NTAPI ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex);

typedef struct _EX_PUSH_LOCK {
    // The lock is this word itself, so the storage must not be copied, moved or freed while the
    // lock is held or waited for.
    ULONG_PTR Value;
} EX_PUSH_LOCK, *PEX_PUSH_LOCK;

NTKERNELAPI VOID FLTAPI FltInitializePushLock(PEX_PUSH_LOCK PushLock);
NTKERNELAPI VOID FLTAPI FltDeletePushLock(PEX_PUSH_LOCK PushLock);
NTKERNELAPI VOID FLTAPI FltAcquirePushLockExclusive(PEX_PUSH_LOCK PushLock);
NTKERNELAPI VOID FLTAPI FltAcquirePushLockShared(PEX_PUSH_LOCK PushLock);
// One release serves both modes, since no mode is passed. Push locks are not recursive, so a
// holder must release before acquiring again, even when changing from shared to exclusive.
NTKERNELAPI VOID FLTAPI FltReleasePushLock(PEX_PUSH_LOCK PushLock);

// Executive resources are recursive for their exclusive owner; the state lives behind Internal
// between ExInitializeResourceLite and ExDeleteResourceLite.
typedef struct _ERESOURCE {
    PVOID Internal;
    ULONG Reserved[4];
} ERESOURCE, *PERESOURCE;
typedef ULONG_PTR ERESOURCE_THREAD;

NTKERNELAPI NTSTATUS NTAPI ExInitializeResourceLite(PERESOURCE Resource);
// Comes after the last release and before the ERESOURCE storage is freed, because the state behind
// Internal has no other owner. Skip it when ExInitializeResourceLite failed.
NTKERNELAPI NTSTATUS NTAPI ExDeleteResourceLite(PERESOURCE Resource);
// With Wait FALSE the call gives up at once if the resource is busy, and FALSE then means no
// ownership and no release. With Wait TRUE it blocks. A thread holding only shared access must
// release it first, or it waits on itself.
NTKERNELAPI BOOLEAN NTAPI ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait);
NTKERNELAPI BOOLEAN NTAPI ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait);
NTKERNELAPI VOID NTAPI ExReleaseResourceLite(PERESOURCE Resource);
// For work that finishes on a different thread: save ExGetCurrentResourceThread on the acquiring
// thread and pass that value here. ExReleaseResourceLite releases on behalf of the current thread
// instead.
NTKERNELAPI VOID NTAPI ExReleaseResourceForThreadLite(PERESOURCE Resource, ERESOURCE_THREAD ResourceThreadId);
NTKERNELAPI BOOLEAN NTAPI ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource);
// Returns a ULONG count, not a BOOLEAN, and the thread's exclusive ownership counts as well. Test
// it against zero and do not take nonzero as proof of shared mode.
NTKERNELAPI ULONG NTAPI ExIsResourceAcquiredSharedLite(PERESOURCE Resource);
NTKERNELAPI ERESOURCE_THREAD NTAPI ExGetCurrentResourceThread(void);

// ---- Objects and handles -------------------------------------------------------------------
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
// These are pointers to the type pointer, while ObReferenceObjectByHandle expects a POBJECT_TYPE,
// so callers dereference once and pass *ExEventObjectType.
NTKERNELAPI extern POBJECT_TYPE* ExEventObjectType;
NTKERNELAPI extern POBJECT_TYPE* ExSemaphoreObjectType;
NTKERNELAPI extern POBJECT_TYPE* PsThreadType;
NTKERNELAPI extern POBJECT_TYPE* PsProcessType;
NTKERNELAPI extern POBJECT_TYPE* IoFileObjectType;
NTKERNELAPI extern POBJECT_TYPE* SeTokenObjectType;

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
// Turns a name collision on create into an open of the existing object. The result is then
// STATUS_OBJECT_NAME_EXISTS, which passes NT_SUCCESS, so a caller that needs a fresh object must
// check for it.
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
// Attribute values combine by OR: a kernel handle opened by a case-insensitive name uses 0x200 |
// 0x40 = 0x240. Without this bit the handle belongs to the current process's table, where user
// code in that process can reach it.
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    // Only the pointer is held, so the UNICODE_STRING and its buffer must stay valid until the
    // call using these attributes returns.
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef const OBJECT_ATTRIBUTES* PCOBJECT_ATTRIBUTES;

// Arguments come as name, attributes, root, descriptor, which is not the field order. The do/while
// wrapper makes it one statement, usable in an unbraced if/else. The first argument is expanded
// once per field, so it must have no side effects. A relative name needs a root handle; a full
// path passes null.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = nullptr;  \
    } while (0)

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

typedef struct _ACCESS_STATE* PACCESS_STATE;

// UserMode checks DesiredAccess against the handle's granted access in the calling process's
// table; KernelMode takes kernel handles (OBJ_KERNEL_HANDLE) from the System process's table.
// The object stays referenced until ObDereferenceObject.
NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                                     POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                                     PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation);
// Creates a new handle to an object already referenced. The handle and the original reference are
// separate debts: one is paid by ZwClose, the other by ObDereferenceObject.
NTKERNELAPI NTSTATUS NTAPI ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PACCESS_STATE PassedAccessState,
                                                 ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                 KPROCESSOR_MODE AccessMode, PHANDLE Handle);
NTKERNELAPI LONG_PTR NTAPI ObfReferenceObject(PVOID Object);
NTKERNELAPI LONG_PTR NTAPI ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)
// Closes the handle only. A pointer obtained from it through ObReferenceObjectByHandle stays valid
// until its own dereference.
NTKERNELAPI NTSTATUS NTAPI ZwClose(HANDLE Handle);
NTKERNELAPI NTSTATUS NTAPI ObCloseHandle(HANDLE Handle, KPROCESSOR_MODE PreviousMode);

// ---- Processes and threads -----------------------------------------------------------------
typedef struct _CLIENT_ID {
    // Identifiers stored in HANDLE-typed fields, not handles: they are compared and printed, not
    // closed.
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

// A driver must not unload while such a routine still runs. The usual order is to get the thread
// object from its handle with *PsThreadType, signal the thread to stop, wait on the object, then
// dereference it.
typedef VOID (*PKSTART_ROUTINE)(PVOID StartContext);

// The thread runs in the machine's System process; its handle is a kernel handle.
NTKERNELAPI NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                                POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                                PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                                PVOID StartContext);
// Ends the calling thread and does not return on success, so release locks, references and memory
// before calling it.
NTKERNELAPI NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus);
NTKERNELAPI HANDLE NTAPI PsGetCurrentProcessId(void);
NTKERNELAPI HANDLE NTAPI PsGetCurrentThreadId(void);
NTKERNELAPI PEPROCESS NTAPI PsGetCurrentProcess(void);
NTKERNELAPI PETHREAD NTAPI PsGetCurrentThread(void);
NTKERNELAPI HANDLE NTAPI PsGetProcessId(PEPROCESS Process);
NTKERNELAPI BOOLEAN NTAPI PsIsSystemThread(PETHREAD Thread);
#define IoGetCurrentProcess PsGetCurrentProcess

// ---- Security ------------------------------------------------------------------------------
NTKERNELAPI BOOLEAN NTAPI RtlValidSid(PSID Sid);
// Computes the length from the SID's own sub-authority count, so a SID from outside should pass
// RtlValidSid before its length is used.
NTKERNELAPI ULONG NTAPI RtlLengthSid(PSID Sid);
NTKERNELAPI BOOLEAN NTAPI RtlEqualSid(PSID Sid1, PSID Sid2);
NTKERNELAPI NTSTATUS NTAPI RtlCopySid(ULONG DestinationSidLength, PSID DestinationSid, PSID SourceSid);
NTKERNELAPI NTSTATUS NTAPI RtlConvertSidToUnicodeString(PUNICODE_STRING UnicodeString, PSID Sid,
                                                        BOOLEAN AllocateDestinationString);
// Bytes for a SID: an 8-byte fixed part plus 4 for each sub-authority. S-1-5-32-544 has two, so it
// needs 8 + 8 = 16.
NTKERNELAPI ULONG NTAPI RtlLengthRequiredSid(ULONG SubAuthorityCount);
// Fills in the revision, authority and count but not the sub-authorities. The caller writes each
// through RtlSubAuthoritySid, with indexes from 0 to count - 1, before using the SID.
NTKERNELAPI NTSTATUS NTAPI RtlInitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY IdentifierAuthority,
                                            UCHAR SubAuthorityCount);
NTKERNELAPI PULONG NTAPI RtlSubAuthoritySid(PSID Sid, ULONG SubAuthority);
// AclLength has to cover the header and every entry to be added. One allow entry for a 16-byte SID
// takes 8 bytes of header and mask plus the SID, 24 in all; with the 8-byte ACL header that makes
// 32. Adding to a full list gives STATUS_ALLOTTED_SPACE_EXCEEDED.
NTKERNELAPI NTSTATUS NTAPI RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision);
NTKERNELAPI NTSTATUS NTAPI RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid);
NTKERNELAPI NTSTATUS NTAPI RtlAddAccessAllowedAceEx(PACL Acl, ULONG AceRevision, ULONG AceFlags,
                                                    ACCESS_MASK AccessMask, PSID Sid);
NTKERNELAPI BOOLEAN NTAPI RtlValidAcl(PACL Acl);
NTKERNELAPI NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Revision);
// Stores the DACL by pointer, so the ACL must outlive the descriptor. DaclPresent TRUE with a null
// Dacl grants everyone full access, whereas a present but empty ACL grants access to nobody; the
// two must not be confused.
NTKERNELAPI NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN DaclPresent,
                                                        PACL Dacl, BOOLEAN DaclDefaulted);
// Look at DaclPresent before Dacl: when it is FALSE the other outputs mean nothing. The returned
// ACL lies in or is pointed to by the descriptor, so it is not freed separately.
NTKERNELAPI NTSTATUS NTAPI RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                        PBOOLEAN DaclPresent, PACL* Dacl, PBOOLEAN DaclDefaulted);
NTKERNELAPI NTSTATUS NTAPI RtlSetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID Owner,
                                                         BOOLEAN OwnerDefaulted);
NTKERNELAPI BOOLEAN NTAPI RtlValidSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor);
NTKERNELAPI ULONG NTAPI RtlLengthSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor);
// Packs the pieces an absolute descriptor points to into one movable block. BufferLength goes in
// as the capacity and comes back as the size needed when that is too small, so callers usually
// call twice: once to size, once to fill.
NTKERNELAPI NTSTATUS NTAPI RtlAbsoluteToSelfRelativeSD(PSECURITY_DESCRIPTOR AbsoluteSecurityDescriptor,
                                                       PSECURITY_DESCRIPTOR SelfRelativeSecurityDescriptor,
                                                       PULONG BufferLength);

// Looks the account up in the machine's accounts (and its domain's): SidSize and DomainSize
// are in bytes and are set to the sizes needed when too small (STATUS_BUFFER_TOO_SMALL).
NTKERNELAPI NTSTATUS NTAPI SecLookupAccountName(PUNICODE_STRING Name, PULONG SidSize, PSID Sid,
                                                PSID_NAME_USE NameUse, PULONG DomainSize,
                                                PUNICODE_STRING ReferencedDomain);

// ---- Devices, drivers and files ------------------------------------------------------------
#define FILE_DEVICE_CD_ROM_FILE_SYSTEM 0x00000003
#define FILE_DEVICE_DISK 0x00000007
// The file-system device types are what an instance setup callback sees in VolumeDeviceType, which
// lets a filter tell disk volumes from CD-ROM and network ones before it attaches.
#define FILE_DEVICE_DISK_FILE_SYSTEM 0x00000008
#define FILE_DEVICE_FILE_SYSTEM 0x00000009
#define FILE_DEVICE_NETWORK_FILE_SYSTEM 0x00000014

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    DEVICE_TYPE DeviceType;
    PVOID Internal;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

// Declared ahead of the struct because the callback types take this pointer and the struct in turn
// has fields of those callback types.
typedef struct _DRIVER_OBJECT* PDRIVER_OBJECT;
typedef VOID (*PDRIVER_UNLOAD)(PDRIVER_OBJECT DriverObject);
// The driver's entry point. If it returns a failure the driver is not kept and its unload routine
// does not run, so whatever it had set up must be undone before returning.
typedef NTSTATUS (*PDRIVER_INITIALIZE)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PVOID DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PVOID DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
} DRIVER_OBJECT;

// One per open (the kernel's file object); FsContext names the stream, shared by every open
// of the same file.
typedef struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    // During a relative open this is the file FileName is relative to, so FileName alone is then
    // not a full path.
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    // Reliable only while the create is on its way down. Later code should ask
    // FltGetFileNameInformation for the name.
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    PVOID Internal;
} FILE_OBJECT, *PFILE_OBJECT;

// Create options (the low 24 bits of FLT_PARAMETERS.Create.Options; the disposition is the
// high 8 bits).
#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
// Either synchronous option also requires SYNCHRONIZE in the desired access, and the two exclude
// each other; otherwise the create is rejected as an invalid parameter.
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_CREATE_TREE_CONNECTION 0x00000080
#define FILE_COMPLETE_IF_OPLOCKED 0x00000100
#define FILE_NO_EA_KNOWLEDGE 0x00000200
#define FILE_OPEN_REMOTE_INSTANCE 0x00000400
#define FILE_RANDOM_ACCESS 0x00000800
#define FILE_DELETE_ON_CLOSE 0x00001000
// The name then holds a binary file identifier, not text. Code that logs, compares or parses
// create names must test this bit first.
#define FILE_OPEN_BY_FILE_ID 0x00002000
#define FILE_OPEN_FOR_BACKUP_INTENT 0x00004000
#define FILE_NO_COMPRESSION 0x00008000
#define FILE_OPEN_REQUIRING_OPLOCK 0x00010000
#define FILE_RESERVE_OPFILTER 0x00100000
// Opens the reparse point itself instead of following it, which is what a caller needs in order to
// read or remove a link.
#define FILE_OPEN_REPARSE_POINT 0x00200000
#define FILE_OPEN_NO_RECALL 0x00400000
#define FILE_OPEN_FOR_FREE_SPACE_QUERY 0x00800000

// Dispositions are consecutive numbers, not bits, so compare them for equality. FILE_OPEN_IF (3)
// equals FILE_OPEN | FILE_CREATE, and a flag test for FILE_OPEN would wrongly match it. Zero is a
// destructive choice, not a neutral default.
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005
#define FILE_MAXIMUM_DISPOSITION 0x00000005

// IO_STATUS_BLOCK.Information of a create.
#define FILE_SUPERSEDED 0x00000000
// Outcomes use a separate numbering from dispositions: FILE_OVERWRITE is 4 but its outcome
// FILE_OVERWRITTEN is 3. A FILE_OPEN_IF request can end as 1, opened, or 2, created; read the
// value only after the create succeeded.
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002
#define FILE_OVERWRITTEN 0x00000003
#define FILE_EXISTS 0x00000004
#define FILE_DOES_NOT_EXIST 0x00000005

// FltCreateFile flags.
#define IO_FORCE_ACCESS_CHECK 0x0001
#define IO_NO_PARAMETER_CHECKING 0x0100
#define IO_IGNORE_SHARE_ACCESS_CHECK 0x0800

typedef struct _FILE_RENAME_INFORMATION {
    // Shares its storage with Flags: on a little-endian machine this is the lowest byte, so Flags
    // of 1 reads as TRUE here. Which view applies depends on the information class in use.
    union {
        BOOLEAN ReplaceIfExists;
        ULONG Flags;
    };
    HANDLE RootDirectory;
    // A byte count, so a five-character name has 10.
    ULONG FileNameLength;
    // Start of a variable-length name that carries no terminator. On a 64-bit build it begins at
    // offset 20, so a five-character name needs FIELD_OFFSET plus FileNameLength = 30 bytes.
    // RootDirectory is null unless the name is relative to it.
    WCHAR FileName[1];
} FILE_RENAME_INFORMATION, *PFILE_RENAME_INFORMATION;

typedef struct _FILE_DISPOSITION_INFORMATION {
    // FALSE is a real request too: it withdraws an earlier delete mark. A filter watching
    // deletions must read this value and not treat the mere arrival of the operation as a delete.
    BOOLEAN DeleteFile;
} FILE_DISPOSITION_INFORMATION, *PFILE_DISPOSITION_INFORMATION;

typedef struct _FILE_END_OF_FILE_INFORMATION {
    // May lie below or above the current size, so the same request can truncate a file or extend
    // it.
    LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION, *PFILE_END_OF_FILE_INFORMATION;

typedef struct _IO_DRIVER_CREATE_CONTEXT {
    CSHORT Size;
    PVOID ExtraCreateParameter;
    PVOID DeviceObjectHint;
    PVOID TxnParameters;
    PVOID SiloContext;
} IO_DRIVER_CREATE_CONTEXT, *PIO_DRIVER_CREATE_CONTEXT;

typedef VOID (*PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

// Only the machine's drives and files are named here: "\Device\HarddiskVolumeN\...",
// "\??\C:\..." and "\DosDevices\C:\..."; other devices do not exist.
NTKERNELAPI NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                        POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                        PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                        ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                                        ULONG EaLength);
// May return STATUS_PENDING, in which case IoStatusBlock and the buffers must stay valid until the
// event is signaled, and the final status is in IoStatusBlock rather than in the return value.
NTKERNELAPI NTSTATUS NTAPI ZwDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                                 PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                                 ULONG IoControlCode, PVOID InputBuffer, ULONG InputBufferLength,
                                                 PVOID OutputBuffer, ULONG OutputBufferLength);

// System routines looked up by name (only those this kernel has; absent ones give null).
NTKERNELAPI PVOID NTAPI MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);
// No event-trace logger runs in the machine, so every write is refused.
NTKERNELAPI NTSTATUS NTAPI IoWMIWriteEvent(PVOID WnodeEventItem);
NTKERNELAPI ULONG DbgPrint(PCSTR Format, ...);

// ---- Filter manager ------------------------------------------------------------------------
typedef struct _FLT_FILTER* PFLT_FILTER;
// The filter-manager structs named here are only declared, so a driver can hold and pass the
// pointers but cannot read or size what they point to.
typedef struct _FLT_VOLUME* PFLT_VOLUME;
typedef struct _FLT_INSTANCE* PFLT_INSTANCE;
typedef struct _FLT_PORT* PFLT_PORT;
// Being a plain PVOID, it accepts any pointer without a cast. Only memory from FltAllocateContext
// may go to the context calls, because reference counting depends on how that call sets it up.
typedef PVOID PFLT_CONTEXT;
typedef struct _KTRANSACTION* PKTRANSACTION;
typedef struct _FLT_GENERIC_WORKITEM* PFLT_GENERIC_WORKITEM;
#define NULL_CONTEXT ((PFLT_CONTEXT) nullptr)

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// The highest major code, not a count: a table indexed by major function needs 0x1b + 1 = 28
// slots.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b
// Ends an FLT_OPERATION_REGISTRATION array, which carries no length. It lies outside the real
// codes, so it cannot be taken for an operation; leaving it out lets the scan run past the array.
#define IRP_MJ_OPERATION_END ((UCHAR)0x80)

// A minor code has meaning only within its major. Under IRP_MJ_DIRECTORY_CONTROL, 1 selects the
// QueryDirectory parameters and 2 the NotifyDirectory ones.
#define IRP_MN_QUERY_DIRECTORY 0x01
#define IRP_MN_NOTIFY_CHANGE_DIRECTORY 0x02

typedef enum _FLT_PREOP_CALLBACK_STATUS {
    // The zero value, and it asks for the post-operation callback. Whatever the pre-operation put
    // into CompletionContext is delivered there.
    FLT_PREOP_SUCCESS_WITH_CALLBACK,
    // No post-operation callback follows, so anything allocated for CompletionContext has to be
    // freed before returning this.
    FLT_PREOP_SUCCESS_NO_CALLBACK,
    // The filter keeps the operation and must later call FltCompletePendedPreOperation exactly
    // once; until then the requester stays waiting. Another thread may complete it before this
    // return is even reached, so do not touch the data after handing it over.
    FLT_PREOP_PENDING,
    FLT_PREOP_DISALLOW_FASTIO,
    // Ends the operation here: lower filters and the file system do not see it. IoStatus must be
    // filled in first, since that is what the requester receives.
    FLT_PREOP_COMPLETE,
    // Asks that the post-operation run in the thread that ran the pre-operation, which matters
    // when it must block or use thread-bound state.
    FLT_PREOP_SYNCHRONIZE,
    FLT_PREOP_DISALLOW_FSFILTER_IO,
} FLT_PREOP_CALLBACK_STATUS, *PFLT_PREOP_CALLBACK_STATUS;

typedef enum _FLT_POSTOP_CALLBACK_STATUS {
    FLT_POSTOP_FINISHED_PROCESSING,
    // Holds up completion until FltCompletePendedPostOperation is called for the same data. It may
    // not be returned while draining.
    FLT_POSTOP_MORE_PROCESSING_REQUIRED,
    FLT_POSTOP_DISALLOW_FSFILTER_IO,
} FLT_POSTOP_CALLBACK_STATUS, *PFLT_POSTOP_CALLBACK_STATUS;

typedef enum _FLT_FILESYSTEM_TYPE {
    FLT_FSTYPE_UNKNOWN,
    FLT_FSTYPE_RAW,
    FLT_FSTYPE_NTFS,
    FLT_FSTYPE_FAT,
    FLT_FSTYPE_CDFS,
    FLT_FSTYPE_UDFS,
    FLT_FSTYPE_LANMAN,
    FLT_FSTYPE_WEBDAV,
    FLT_FSTYPE_RDPDR,
    FLT_FSTYPE_NFS,
    FLT_FSTYPE_MS_NETWARE,
    FLT_FSTYPE_NETWARE,
    FLT_FSTYPE_BSUDF,
    FLT_FSTYPE_MUP,
} FLT_FILESYSTEM_TYPE, *PFLT_FILESYSTEM_TYPE;

typedef struct _FLT_TAG_DATA_BUFFER {
    // Selects the union member that applies, so test it before reading any of them.
    ULONG FileTag;
    // Bytes of data that follow the 8-byte header, not the size of the whole buffer.
    USHORT TagDataLength;
    USHORT UnparsedNameLength;
    union {
        struct {
            // Offsets and lengths count bytes from PathBuffer, not from the start of the
            // structure. Divide by the character size before indexing: offset 8 is PathBuffer[4].
            // The names are not guaranteed to be terminated.
            USHORT SubstituteNameOffset;
            USHORT SubstituteNameLength;
            USHORT PrintNameOffset;
            USHORT PrintNameLength;
            // Present only in the symbolic-link layout. It pushes PathBuffer to offset 20 of the
            // whole structure, against 16 for a mount point, so the two layouts cannot share
            // parsing code that assumes one start.
            ULONG Flags;
            WCHAR PathBuffer[1];
        } SymbolicLinkReparseBuffer;
        struct {
            USHORT SubstituteNameOffset;
            USHORT SubstituteNameLength;
            USHORT PrintNameOffset;
            USHORT PrintNameLength;
            WCHAR PathBuffer[1];
        } MountPointReparseBuffer;
        struct {
            UCHAR DataBuffer[1];
        } GenericReparseBuffer;
        struct {
            GUID TagGuid;
            UCHAR DataBuffer[1];
        } GenericGUIDReparseBuffer;
    };
} FLT_TAG_DATA_BUFFER, *PFLT_TAG_DATA_BUFFER;
// Comes to 8: a 4-byte tag and two 2-byte lengths precede the union.
#define FLT_TAG_DATA_BUFFER_HEADER_SIZE FIELD_OFFSET(FLT_TAG_DATA_BUFFER, GenericReparseBuffer)

typedef struct _IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PACCESS_STATE AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

typedef struct _MDL* PMDL;

// The members overlap in memory and nothing inside records which is in use. MajorFunction in the
// parameter block decides, with MinorFunction or the information class refining it; reading
// another member reinterprets unrelated bytes.
typedef union _FLT_PARAMETERS {
    struct {
        PIO_SECURITY_CONTEXT SecurityContext;
        // An open of an existing non-directory file arrives as 0x01000040: shifting right by 24
        // gives 1, FILE_OPEN, and masking with 0x00FFFFFF gives 0x40, FILE_NON_DIRECTORY_FILE.
        // Replacing the options must preserve the top byte.
        ULONG Options;  // create options, disposition in the high 8 bits
        USHORT FileAttributes;
        USHORT ShareAccess;
        ULONG EaLength;
        PVOID EaBuffer;
        LARGE_INTEGER AllocationSize;
    } Create;
    struct {
        // The number of bytes asked for. How many were actually read is in IoStatus.Information
        // after completion and may be smaller, so a post-read must not walk the buffer by this
        // length.
        ULONG Length;
        ULONG Key;
        LARGE_INTEGER ByteOffset;
        PVOID ReadBuffer;
        // When not null, this describes the buffer and takes precedence over ReadBuffer. A filter
        // that swaps buffers has to replace both together and mark the callback data dirty.
        PMDL MdlAddress;
    } Read;
    struct {
        ULONG Length;
        ULONG Key;
        LARGE_INTEGER ByteOffset;
        PVOID WriteBuffer;
        PMDL MdlAddress;
    } Write;
    struct {
        ULONG Length;
        // Tells which structure InfoBuffer holds. Check it, and that Length covers that structure,
        // before casting.
        FILE_INFORMATION_CLASS FileInformationClass;
        PVOID InfoBuffer;
    } QueryFileInformation;
    struct {
        ULONG Length;
        FILE_INFORMATION_CLASS FileInformationClass;
        PFILE_OBJECT ParentOfTarget;
        // These share storage and apply to different information classes: the rename and link
        // flags, the cluster count and the delete handle are not valid together.
        union {
            struct {
                BOOLEAN ReplaceIfExists;
                BOOLEAN AdvanceOnly;
            };
            ULONG ClusterCount;
            HANDLE DeleteHandle;
        };
        PVOID InfoBuffer;
    } SetFileInformation;
    // The two layouts diverge right after Length, so the minor function must be checked before
    // reading further.
    union {
        struct {
            ULONG Length;
            PUNICODE_STRING FileName;
            FILE_INFORMATION_CLASS FileInformationClass;
            ULONG FileIndex;
            PVOID DirectoryBuffer;
            PMDL MdlAddress;
        } QueryDirectory;
        struct {
            ULONG Length;
            ULONG CompletionFilter;
            ULONG Spare1;
            ULONG Spare2;
            PVOID DirectoryBuffer;
            PMDL MdlAddress;
        } NotifyDirectory;
    } DirectoryControl;
    union {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG FsControlCode;
            // For a buffered control code input and output may share one buffer, so read
            // everything needed from the input before writing any output.
            PVOID InputBuffer;
            PVOID OutputBuffer;
            PMDL OutputMdlAddress;
        } Buffered;
    } FileSystemControl;
    struct {
        PVOID Argument1;
        PVOID Argument2;
        PVOID Argument3;
        PVOID Argument4;
        PVOID Argument5;
        LARGE_INTEGER Argument6;
    } Others;
} FLT_PARAMETERS, *PFLT_PARAMETERS;

typedef struct _FLT_IO_PARAMETER_BLOCK {
    ULONG IrpFlags;
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR OperationFlags;
    UCHAR Reserved;
    PFILE_OBJECT TargetFileObject;
    PFLT_INSTANCE TargetInstance;
    // Changes made here in a pre-operation reach lower layers only when FltSetCallbackDataDirty is
    // called afterwards. The post-operation sees the filter's original parameters again, so a
    // replaced buffer must be carried in CompletionContext.
    FLT_PARAMETERS Parameters;
} FLT_IO_PARAMETER_BLOCK, *PFLT_IO_PARAMETER_BLOCK;

typedef ULONG FLT_CALLBACK_DATA_FLAGS;
#define FLTFL_CALLBACK_DATA_REISSUE_MASK 0x0000FFFF
// This and the next two bits name the kind of operation. Which union members and pre-operation
// results make sense depends on it; disallowing fast I/O, for instance, fits only a fast I/O
// operation.
#define FLTFL_CALLBACK_DATA_IRP_OPERATION 0x00000001
#define FLTFL_CALLBACK_DATA_FAST_IO_OPERATION 0x00000002
#define FLTFL_CALLBACK_DATA_FS_FILTER_OPERATION 0x00000004
#define FLTFL_CALLBACK_DATA_SYSTEM_BUFFER 0x00000008
#define FLTFL_CALLBACK_DATA_GENERATED_IO 0x00010000
#define FLTFL_CALLBACK_DATA_REISSUED_IO 0x00020000
#define FLTFL_CALLBACK_DATA_DRAINING_IO 0x00040000
#define FLTFL_CALLBACK_DATA_POST_OPERATION 0x00080000
#define FLTFL_CALLBACK_DATA_NEW_SYSTEM_BUFFER 0x00100000
// Bit 31 records a change to the parameters. Go through FltSetCallbackDataDirty and
// FltClearCallbackDataDirty rather than setting it by hand.
#define FLTFL_CALLBACK_DATA_DIRTY 0x80000000

// Uses FlagOn, defined a few lines further down; this works because macros expand where they are
// used. The result is the masked bits, not 0 or 1.
#define FLT_IS_IRP_OPERATION(Data) (FlagOn((Data)->Flags, FLTFL_CALLBACK_DATA_IRP_OPERATION))
#define FLT_IS_FASTIO_OPERATION(Data) (FlagOn((Data)->Flags, FLTFL_CALLBACK_DATA_FAST_IO_OPERATION))
#define FLT_IS_FS_FILTER_OPERATION(Data) (FlagOn((Data)->Flags, FLTFL_CALLBACK_DATA_FS_FILTER_OPERATION))
#define FLT_IS_REISSUED_IO(Data) (FlagOn((Data)->Flags, FLTFL_CALLBACK_DATA_REISSUED_IO))
// Yields the matching bits themselves. Storing FlagOn(f, 0x100) in a one-byte BOOLEAN keeps only
// the low byte and gives 0, so use BooleanFlagOn to save a result. With a multi-bit mask, any one
// matching bit makes it nonzero.
#define FlagOn(_F, _SF) ((_F) & (_SF))
#define BooleanFlagOn(F, SF) ((BOOLEAN)(((F) & (SF)) != 0))
#define SetFlag(_F, _SF) ((_F) |= (_SF))
// The complement has the width of the mask. With a 64-bit flag word and a 32-bit unsigned mask the
// upper half would be cleared too, so the mask should be as wide as the word.
#define ClearFlag(_F, _SF) ((_F) &= ~(_SF))

typedef struct _FLT_CALLBACK_DATA {
    FLT_CALLBACK_DATA_FLAGS Flags;
    PETHREAD Thread;
    PFLT_IO_PARAMETER_BLOCK Iopb;
    // The result of the operation: set by a filter that completes it in pre-operation, and read in
    // post-operation. Changing it does not require marking the data dirty.
    IO_STATUS_BLOCK IoStatus;
    PFLT_TAG_DATA_BUFFER TagData;
    union {
        struct {
            // Overlays FilterContext: two links and two context pointers fill the same four slots.
            // Data held on a list must not have FilterContext written, or the links are destroyed.
            LIST_ENTRY QueueLinks;
            PVOID QueueContext[2];
        };
        PVOID FilterContext[4];
    };
    // UserMode means the buffers were supplied by a user process: their addresses can be invalid
    // or change at any moment, so they need probing and guarded access. It is the mode of the
    // requester, not of the running thread.
    KPROCESSOR_MODE RequestorMode;
} FLT_CALLBACK_DATA, *PFLT_CALLBACK_DATA;

typedef struct _FLT_RELATED_OBJECTS {
    USHORT Size;
    USHORT TransactionContext;
    PFLT_FILTER Filter;
    PFLT_VOLUME Volume;
    PFLT_INSTANCE Instance;
    PFILE_OBJECT FileObject;
    PKTRANSACTION Transaction;
} FLT_RELATED_OBJECTS, *PFLT_RELATED_OBJECTS;
// Callbacks receive the related objects read-only. The pointers are valid for the length of the
// callback; keeping one longer needs its own reference.
typedef const FLT_RELATED_OBJECTS* PCFLT_RELATED_OBJECTS;

typedef ULONG FLT_POST_OPERATION_FLAGS;
// The instance is going away while the operation is still in flight. The post-operation should
// then only release its completion context and return FLT_POSTOP_FINISHED_PROCESSING, without
// starting new work on the file.
#define FLTFL_POST_OPERATION_DRAINING 0x00000001

// The value written through CompletionContext here arrives as the last-but-one argument of the
// post-operation. Ownership moves with it, so the post-operation frees what the pre-operation
// allocated.
typedef FLT_PREOP_CALLBACK_STATUS (*PFLT_PRE_OPERATION_CALLBACK)(PFLT_CALLBACK_DATA Data,
                                                                 PCFLT_RELATED_OBJECTS FltObjects,
                                                                 PVOID* CompletionContext);
typedef FLT_POSTOP_CALLBACK_STATUS (*PFLT_POST_OPERATION_CALLBACK)(PFLT_CALLBACK_DATA Data,
                                                                   PCFLT_RELATED_OBJECTS FltObjects,
                                                                   PVOID CompletionContext,
                                                                   FLT_POST_OPERATION_FLAGS Flags);

typedef ULONG FLT_OPERATION_REGISTRATION_FLAGS;
#define FLTFL_OPERATION_REGISTRATION_SKIP_PAGING_IO 0x00000001
#define FLTFL_OPERATION_REGISTRATION_SKIP_CACHED_IO 0x00000002
#define FLTFL_OPERATION_REGISTRATION_SKIP_NON_DASD_IO 0x00000004
#define FLTFL_OPERATION_REGISTRATION_SKIP_NON_CACHED_NON_PAGING_IO 0x00000008

typedef struct _FLT_OPERATION_REGISTRATION {
    UCHAR MajorFunction;
    FLT_OPERATION_REGISTRATION_FLAGS Flags;
    // Either callback may be null when the filter wants only one side of the operation.
    PFLT_PRE_OPERATION_CALLBACK PreOperation;
    PFLT_POST_OPERATION_CALLBACK PostOperation;
    PVOID Reserved1;
} FLT_OPERATION_REGISTRATION, *PFLT_OPERATION_REGISTRATION;

typedef USHORT FLT_CONTEXT_TYPE;
#define FLT_VOLUME_CONTEXT 0x0001
#define FLT_INSTANCE_CONTEXT 0x0002
#define FLT_FILE_CONTEXT 0x0004
#define FLT_STREAM_CONTEXT 0x0008
#define FLT_STREAMHANDLE_CONTEXT 0x0010
#define FLT_TRANSACTION_CONTEXT 0x0020
#define FLT_SECTION_CONTEXT 0x0040
// Ends a context registration array. It has every type bit set, so a scan must compare for
// equality instead of testing bits.
#define FLT_CONTEXT_END 0xffff
// The largest SIZE_T, a marker and not a size: the real size is then given at each
// FltAllocateContext.
#define FLT_VARIABLE_SIZED_CONTEXTS ((SIZE_T)-1)

typedef USHORT FLT_CONTEXT_REGISTRATION_FLAGS;
// Lets an allocation be smaller than the registered Size. Without it the requested size must match
// exactly, unless the type is registered as variable-sized.
#define FLTFL_CONTEXT_REGISTRATION_NO_EXACT_SIZE_MATCH 0x0001

// Runs once the last reference is gone. It releases what the context points to, such as strings or
// locks, but not the context memory itself.
typedef VOID (*PFLT_CONTEXT_CLEANUP_CALLBACK)(PFLT_CONTEXT Context, FLT_CONTEXT_TYPE ContextType);
typedef PVOID (*PFLT_CONTEXT_ALLOCATE_CALLBACK)(POOL_TYPE PoolType, SIZE_T Size, FLT_CONTEXT_TYPE ContextType);
typedef VOID (*PFLT_CONTEXT_FREE_CALLBACK)(PVOID Pool, FLT_CONTEXT_TYPE ContextType);

typedef struct _FLT_CONTEXT_REGISTRATION {
    FLT_CONTEXT_TYPE ContextType;
    FLT_CONTEXT_REGISTRATION_FLAGS Flags;
    PFLT_CONTEXT_CLEANUP_CALLBACK ContextCleanupCallback;
    SIZE_T Size;
    ULONG PoolTag;
    PFLT_CONTEXT_ALLOCATE_CALLBACK ContextAllocateCallback;
    PFLT_CONTEXT_FREE_CALLBACK ContextFreeCallback;
    PVOID Reserved1;
} FLT_CONTEXT_REGISTRATION, *PFLT_CONTEXT_REGISTRATION;

typedef enum _FLT_SET_CONTEXT_OPERATION {
    // Installs the new context even if one exists; the old one comes back through OldContext when
    // that is supplied, with a reference the caller must release.
    FLT_SET_CONTEXT_REPLACE_IF_EXISTS,
    // Leaves an existing context in place and reports STATUS_FLT_CONTEXT_ALREADY_DEFINED. This
    // settles races between two creators: the loser releases its own context and continues with
    // the one returned in OldContext.
    FLT_SET_CONTEXT_KEEP_IF_EXISTS,
} FLT_SET_CONTEXT_OPERATION, *PFLT_SET_CONTEXT_OPERATION;

typedef ULONG FLT_FILTER_UNLOAD_FLAGS;
// The unload cannot be refused when this is set, so the callback must clean up whatever it would
// otherwise wait for.
#define FLTFL_FILTER_UNLOAD_MANDATORY 0x00000001
typedef ULONG FLT_INSTANCE_SETUP_FLAGS;
#define FLTFL_INSTANCE_SETUP_AUTOMATIC_ATTACHMENT 0x00000001
#define FLTFL_INSTANCE_SETUP_MANUAL_ATTACHMENT 0x00000002
#define FLTFL_INSTANCE_SETUP_NEWLY_MOUNTED_VOLUME 0x00000004
#define FLTFL_INSTANCE_SETUP_DETACHED_VOLUME 0x00000008
typedef ULONG FLT_INSTANCE_QUERY_TEARDOWN_FLAGS;
typedef ULONG FLT_INSTANCE_TEARDOWN_FLAGS;
#define FLTFL_INSTANCE_TEARDOWN_MANUAL 0x00000001
#define FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD 0x00000002
#define FLTFL_INSTANCE_TEARDOWN_MANDATORY_FILTER_UNLOAD 0x00000004
#define FLTFL_INSTANCE_TEARDOWN_VOLUME_DISMOUNT 0x00000008
#define FLTFL_INSTANCE_TEARDOWN_INTERNAL_ERROR 0x00000010

// Before returning success, close the communication ports and then call FltUnregisterFilter; once
// it returns, the driver's code may be gone.
typedef NTSTATUS (*PFLT_FILTER_UNLOAD_CALLBACK)(FLT_FILTER_UNLOAD_FLAGS Flags);
// An unsuccessful status keeps the instance off that volume. It is the place to reject unwanted
// file systems and to set the instance context.
typedef NTSTATUS (*PFLT_INSTANCE_SETUP_CALLBACK)(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_SETUP_FLAGS Flags,
                                                 DEVICE_TYPE VolumeDeviceType,
                                                 FLT_FILESYSTEM_TYPE VolumeFilesystemType);
typedef NTSTATUS (*PFLT_INSTANCE_QUERY_TEARDOWN_CALLBACK)(PCFLT_RELATED_OBJECTS FltObjects,
                                                          FLT_INSTANCE_QUERY_TEARDOWN_FLAGS Flags);
typedef VOID (*PFLT_INSTANCE_TEARDOWN_CALLBACK)(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_TEARDOWN_FLAGS Reason);
typedef NTSTATUS (*PFLT_TRANSACTION_NOTIFICATION_CALLBACK)(PCFLT_RELATED_OBJECTS FltObjects,
                                                           PFLT_CONTEXT TransactionContext,
                                                           ULONG NotificationMask);

typedef ULONG FLT_REGISTRATION_FLAGS;
#define FLTFL_REGISTRATION_DO_NOT_SUPPORT_SERVICE_STOP 0x00000001
#define FLTFL_REGISTRATION_SUPPORT_NPFS_MSFS 0x00000002
#define FLT_REGISTRATION_VERSION_0200 0x0200
#define FLT_REGISTRATION_VERSION_0201 0x0201
#define FLT_REGISTRATION_VERSION_0202 0x0202
// The version goes into FLT_REGISTRATION together with its size, which tells the filter manager
// which trailing fields are present.
#define FLT_REGISTRATION_VERSION FLT_REGISTRATION_VERSION_0202

typedef struct _FLT_REGISTRATION {
    USHORT Size;
    USHORT Version;
    FLT_REGISTRATION_FLAGS Flags;
    // Points to an array ended by an FLT_CONTEXT_END entry, or is null when the filter uses no
    // contexts. FltAllocateContext works only for types listed here.
    const FLT_CONTEXT_REGISTRATION* ContextRegistration;
    const FLT_OPERATION_REGISTRATION* OperationRegistration;
    // When null, the filter cannot be unloaded on request.
    PFLT_FILTER_UNLOAD_CALLBACK FilterUnloadCallback;
    PFLT_INSTANCE_SETUP_CALLBACK InstanceSetupCallback;
    // When null, manual detach requests are refused; when present, returning success permits them.
    PFLT_INSTANCE_QUERY_TEARDOWN_CALLBACK InstanceQueryTeardownCallback;
    // Runs first, while operations may still be outstanding: stop queuing, and complete or release
    // pended operations here. The complete callback comes after they have drained, so waiting
    // until then to release them would block teardown.
    PFLT_INSTANCE_TEARDOWN_CALLBACK InstanceTeardownStartCallback;
    PFLT_INSTANCE_TEARDOWN_CALLBACK InstanceTeardownCompleteCallback;
    PVOID GenerateFileNameCallback;
    PVOID NormalizeNameComponentCallback;
    PVOID NormalizeContextCleanupCallback;
    PFLT_TRANSACTION_NOTIFICATION_CALLBACK TransactionNotificationCallback;
    PVOID NormalizeNameComponentExCallback;
} FLT_REGISTRATION, *PFLT_REGISTRATION;

// Registers the callbacks without yet starting them. Ports, queues and globals the callbacks rely
// on belong between this call and FltStartFiltering.
NTKERNELAPI NTSTATUS FLTAPI FltRegisterFilter(PDRIVER_OBJECT Driver, const FLT_REGISTRATION* Registration,
                                              PFLT_FILTER* RetFilter);
// Callbacks may begin before this returns, so state they read must be ready beforehand. If it
// fails, the filter is still registered and needs FltUnregisterFilter.
NTKERNELAPI NTSTATUS FLTAPI FltStartFiltering(PFLT_FILTER Filter);
// Tears down every instance (teardown start, then complete), waits for the filter's
// operations in flight and its references, then frees it.
NTKERNELAPI VOID FLTAPI FltUnregisterFilter(PFLT_FILTER Filter);

// Volumes and instances.
NTKERNELAPI NTSTATUS FLTAPI FltGetVolumeFromName(PFLT_FILTER Filter, PCUNICODE_STRING VolumeName,
                                                 PFLT_VOLUME* RetVolume);
// Pass null for RetInstance if the instance is not needed; otherwise it comes back referenced and
// must be given to FltObjectDereference.
NTKERNELAPI NTSTATUS FLTAPI FltAttachVolume(PFLT_FILTER Filter, PFLT_VOLUME Volume, PCUNICODE_STRING InstanceName,
                                            PFLT_INSTANCE* RetInstance);
NTKERNELAPI NTSTATUS FLTAPI FltDetachVolume(PFLT_FILTER Filter, PFLT_VOLUME Volume, PCUNICODE_STRING InstanceName);
// BufferSizeNeeded is in bytes. A first call with no buffer obtains the size, and a second with a
// string of that MaximumLength fetches the name.
NTKERNELAPI NTSTATUS FLTAPI FltGetVolumeName(PFLT_VOLUME Volume, PUNICODE_STRING VolumeName,
                                             PULONG BufferSizeNeeded);
NTKERNELAPI NTSTATUS FLTAPI FltGetVolumeGuidName(PFLT_VOLUME Volume, PUNICODE_STRING VolumeGuidName,
                                                 PULONG BufferSizeNeeded);
NTKERNELAPI NTSTATUS FLTAPI FltIsVolumeWritable(PVOID FltObject, PBOOLEAN IsWritable);
// The volume returned carries a reference, as does the filter from the next call;
// FltObjectDereference releases each. A leaked one can hold up teardown or unload.
NTKERNELAPI NTSTATUS FLTAPI FltGetVolumeFromInstance(PFLT_INSTANCE Instance, PFLT_VOLUME* RetVolume);
NTKERNELAPI NTSTATUS FLTAPI FltGetFilterFromInstance(PFLT_INSTANCE Instance, PFLT_FILTER* RetFilter);
NTKERNELAPI VOID FLTAPI FltObjectDereference(PVOID FltObject);
// Can fail, with STATUS_FLT_DELETING_OBJECT for an object being torn down, so check the status
// before using or later dereferencing the object.
NTKERNELAPI NTSTATUS FLTAPI FltObjectReference(PVOID FltObject);

// Contexts. Transaction contexts do not exist here (FltGetRoutineAddress gives null for them).
NTKERNELAPI NTSTATUS FLTAPI FltAllocateContext(PFLT_FILTER Filter, FLT_CONTEXT_TYPE ContextType, SIZE_T ContextSize,
                                               POOL_TYPE PoolType, PFLT_CONTEXT* ReturnedContext);
NTKERNELAPI VOID FLTAPI FltReferenceContext(PFLT_CONTEXT Context);
// Drops one reference. In the usual sequence allocation gives 1, a successful set raises it to 2,
// the creator's release returns it to 1, and removal from the object takes it to 0, when the
// cleanup callback runs.
NTKERNELAPI VOID FLTAPI FltReleaseContext(PFLT_CONTEXT Context);
// Detaches the context from its object; it does not release the caller's own reference, so
// FltReleaseContext is still due.
NTKERNELAPI VOID FLTAPI FltDeleteContext(PFLT_CONTEXT Context);
NTKERNELAPI NTSTATUS FLTAPI FltSetInstanceContext(PFLT_INSTANCE Instance, FLT_SET_CONTEXT_OPERATION Operation,
                                                  PFLT_CONTEXT NewContext, PFLT_CONTEXT* OldContext);
// A successful get adds a reference to be released after use. On failure the output is null and
// nothing is owed.
NTKERNELAPI NTSTATUS FLTAPI FltGetInstanceContext(PFLT_INSTANCE Instance, PFLT_CONTEXT* Context);
// Attached per stream and instance, so separate opens of one stream share it and its fields need a
// lock. The file must already be open: in pre-create there is no stream to attach to.
NTKERNELAPI NTSTATUS FLTAPI FltSetStreamContext(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject,
                                                FLT_SET_CONTEXT_OPERATION Operation, PFLT_CONTEXT NewContext,
                                                PFLT_CONTEXT* OldContext);
NTKERNELAPI NTSTATUS FLTAPI FltGetStreamContext(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject,
                                                PFLT_CONTEXT* Context);
// Belongs to a single open, identified by its file object, so two opens of one file have separate
// contexts.
NTKERNELAPI NTSTATUS FLTAPI FltSetStreamHandleContext(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject,
                                                      FLT_SET_CONTEXT_OPERATION Operation, PFLT_CONTEXT NewContext,
                                                      PFLT_CONTEXT* OldContext);
NTKERNELAPI NTSTATUS FLTAPI FltGetStreamHandleContext(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject,
                                                      PFLT_CONTEXT* Context);

// Callback data.
NTKERNELAPI VOID FLTAPI FltSetCallbackDataDirty(PFLT_CALLBACK_DATA Data);
NTKERNELAPI VOID FLTAPI FltClearCallbackDataDirty(PFLT_CALLBACK_DATA Data);
NTKERNELAPI BOOLEAN FLTAPI FltIsCallbackDataDirty(PFLT_CALLBACK_DATA Data);
// Resumes an operation held with FLT_PREOP_PENDING. CallbackStatus states how it goes on and
// cannot be pending again; Context becomes the post-operation's CompletionContext, so pass null
// unless the status asks for that callback.
NTKERNELAPI VOID FLTAPI FltCompletePendedPreOperation(PFLT_CALLBACK_DATA CallbackData,
                                                      FLT_PREOP_CALLBACK_STATUS CallbackStatus, PVOID Context);
NTKERNELAPI VOID FLTAPI FltCompletePendedPostOperation(PFLT_CALLBACK_DATA CallbackData);
NTKERNELAPI VOID FLTAPI FltReissueSynchronousIo(PFLT_INSTANCE InitiatingInstance, PFLT_CALLBACK_DATA CallbackData);
// Returns a ULONG, whereas PsGetCurrentProcessId gives a HANDLE, so convert before comparing. In a
// worker thread this identifies the requester; the current process there is not the one that
// issued the operation.
NTKERNELAPI ULONG FLTAPI FltGetRequestorProcessId(PFLT_CALLBACK_DATA CallbackData);
NTKERNELAPI PEPROCESS FLTAPI FltGetRequestorProcess(PFLT_CALLBACK_DATA CallbackData);

// Cancel-safe queue of callback data.
typedef struct _FLT_CALLBACK_DATA_QUEUE* PFLT_CALLBACK_DATA_QUEUE;
// The filter owns the actual list; the queue calls this to link an item, normally through
// QueueLinks. It runs between Acquire and Release, so it must not take the same lock itself.
typedef NTSTATUS (*PFLT_CALLBACK_DATA_QUEUE_INSERT_IO)(PFLT_CALLBACK_DATA_QUEUE Cbdq, PFLT_CALLBACK_DATA Cbd,
                                                       PVOID InsertContext);
typedef VOID (*PFLT_CALLBACK_DATA_QUEUE_REMOVE_IO)(PFLT_CALLBACK_DATA_QUEUE Cbdq, PFLT_CALLBACK_DATA Cbd);
// A null Cbd asks for the first item, otherwise for the one after Cbd. PeekContext lets the
// routine skip items that do not match, and null ends the search.
typedef PFLT_CALLBACK_DATA (*PFLT_CALLBACK_DATA_QUEUE_PEEK_NEXT_IO)(PFLT_CALLBACK_DATA_QUEUE Cbdq,
                                                                   PFLT_CALLBACK_DATA Cbd, PVOID PeekContext);
// The value written to Irql is handed back to Release. A filter using a mutex or push lock can
// ignore it.
typedef VOID (*PFLT_CALLBACK_DATA_QUEUE_ACQUIRE)(PFLT_CALLBACK_DATA_QUEUE Cbdq, PKIRQL Irql);
typedef VOID (*PFLT_CALLBACK_DATA_QUEUE_RELEASE)(PFLT_CALLBACK_DATA_QUEUE Cbdq, KIRQL Irql);
// Receives an item already taken off the queue, without the queue lock held. The filter must set a
// cancelled status and complete the pended operation, or the requester waits on.
typedef VOID (*PFLT_CALLBACK_DATA_QUEUE_COMPLETE_CANCELED_IO)(PFLT_CALLBACK_DATA_QUEUE Cbdq,
                                                             PFLT_CALLBACK_DATA Cbd);

typedef ULONG FLT_CALLBACK_DATA_QUEUE_FLAGS;

typedef struct _FLT_CALLBACK_DATA_QUEUE {
    PVOID Reserved[2];
    FLT_CALLBACK_DATA_QUEUE_FLAGS Flags;
    PFLT_INSTANCE Instance;
    PFLT_CALLBACK_DATA_QUEUE_INSERT_IO InsertIo;
    PFLT_CALLBACK_DATA_QUEUE_REMOVE_IO RemoveIo;
    PFLT_CALLBACK_DATA_QUEUE_PEEK_NEXT_IO PeekNextIo;
    PFLT_CALLBACK_DATA_QUEUE_ACQUIRE Acquire;
    PFLT_CALLBACK_DATA_QUEUE_RELEASE Release;
    PFLT_CALLBACK_DATA_QUEUE_COMPLETE_CANCELED_IO CompleteCanceledIo;
} FLT_CALLBACK_DATA_QUEUE;

typedef struct _FLT_CALLBACK_DATA_QUEUE_IO_CONTEXT {
    // Caller storage that ties one inserted item to a later FltCbdqRemoveIo. It must remain valid
    // for as long as the item is queued.
    PVOID Reserved[4];
} FLT_CALLBACK_DATA_QUEUE_IO_CONTEXT, *PFLT_CALLBACK_DATA_QUEUE_IO_CONTEXT;

NTKERNELAPI NTSTATUS FLTAPI FltCbdqInitialize(PFLT_INSTANCE Instance, PFLT_CALLBACK_DATA_QUEUE Cbdq,
                                              PFLT_CALLBACK_DATA_QUEUE_INSERT_IO CbdqInsertIo,
                                              PFLT_CALLBACK_DATA_QUEUE_REMOVE_IO CbdqRemoveIo,
                                              PFLT_CALLBACK_DATA_QUEUE_PEEK_NEXT_IO CbdqPeekNextIo,
                                              PFLT_CALLBACK_DATA_QUEUE_ACQUIRE CbdqAcquire,
                                              PFLT_CALLBACK_DATA_QUEUE_RELEASE CbdqRelease,
                                              PFLT_CALLBACK_DATA_QUEUE_COMPLETE_CANCELED_IO CbdqCompleteCanceledIo);
NTKERNELAPI VOID FLTAPI FltCbdqEnable(PFLT_CALLBACK_DATA_QUEUE Cbdq);
// After this, inserts fail with STATUS_FLT_CBDQ_DISABLED. Call it first in teardown start and then
// empty the queue, so that no item slips in behind the drain.
NTKERNELAPI VOID FLTAPI FltCbdqDisable(PFLT_CALLBACK_DATA_QUEUE Cbdq);
// On success the item belongs to the queue and may be removed or cancelled at once, so the
// pre-operation returns FLT_PREOP_PENDING and leaves the data alone. On failure the filter still
// holds it and must finish it another way.
NTKERNELAPI NTSTATUS FLTAPI FltCbdqInsertIo(PFLT_CALLBACK_DATA_QUEUE Cbdq, PFLT_CALLBACK_DATA Cbd,
                                            PFLT_CALLBACK_DATA_QUEUE_IO_CONTEXT Context, PVOID InsertContext);
// Null means the item is no longer there, for example because it was cancelled. Only the caller
// that gets the pointer may complete the operation, which keeps completion to one party.
NTKERNELAPI PFLT_CALLBACK_DATA FLTAPI FltCbdqRemoveIo(PFLT_CALLBACK_DATA_QUEUE Cbdq,
                                                      PFLT_CALLBACK_DATA_QUEUE_IO_CONTEXT Context);
NTKERNELAPI PFLT_CALLBACK_DATA FLTAPI FltCbdqRemoveNextIo(PFLT_CALLBACK_DATA_QUEUE Cbdq, PVOID PeekContext);

// Generic work items.
typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue,
    DelayedWorkQueue,
    HyperCriticalWorkQueue,
} WORK_QUEUE_TYPE;
// Receives its own work item so that it can free it at the end; Context is not freed for it.
typedef VOID (*PFLT_GENERIC_WORKITEM_ROUTINE)(PFLT_GENERIC_WORKITEM FltWorkItem, PVOID FltObject, PVOID Context);

NTKERNELAPI PFLT_GENERIC_WORKITEM FLTAPI FltAllocateGenericWorkItem(void);
NTKERNELAPI VOID FLTAPI FltFreeGenericWorkItem(PFLT_GENERIC_WORKITEM FltWorkItem);
// When this fails the routine will not run, so the caller must free the item and Context and
// complete any operation it was to handle. An item must not be queued again or freed while still
// waiting to run.
NTKERNELAPI NTSTATUS FLTAPI FltQueueGenericWorkItem(PFLT_GENERIC_WORKITEM FltWorkItem, PVOID FltObject,
                                                    PFLT_GENERIC_WORKITEM_ROUTINE WorkerRoutine,
                                                    WORK_QUEUE_TYPE QueueType, PVOID Context);

// File names.
typedef ULONG FLT_FILE_NAME_OPTIONS;
// Options pack three parts: format in the low byte, query method in the next, flags above. The
// usual request is 0x01 | 0x0100 = 0x0101. Formats are numbers, not bits: FLT_FILE_NAME_SHORT is
// 3, so mask first, then compare.
#define FLT_VALID_FILE_NAME_FORMATS 0x000000ff
#define FLT_FILE_NAME_NORMALIZED 0x01
#define FLT_FILE_NAME_OPENED 0x02
#define FLT_FILE_NAME_SHORT 0x03
#define FLT_VALID_FILE_NAME_QUERY_METHODS 0x0000ff00
#define FLT_FILE_NAME_QUERY_DEFAULT 0x0100
#define FLT_FILE_NAME_QUERY_CACHE_ONLY 0x0200
#define FLT_FILE_NAME_QUERY_FILESYSTEM_ONLY 0x0300
#define FLT_FILE_NAME_QUERY_ALWAYS_ALLOW_CACHE_LOOKUP 0x0400
#define FLT_FILE_NAME_REQUEST_FROM_CURRENT_PROVIDER 0x01000000
#define FLT_FILE_NAME_DO_NOT_CACHE 0x02000000
#define FLT_FILE_NAME_ALLOW_QUERY_ON_REPARSE 0x04000000

typedef USHORT FLT_FILE_NAME_PARSED_FLAGS;
#define FLTFL_FILE_NAME_PARSED_FINAL_COMPONENT 0x0001
#define FLTFL_FILE_NAME_PARSED_EXTENSION 0x0002
#define FLTFL_FILE_NAME_PARSED_STREAM 0x0004
#define FLTFL_FILE_NAME_PARSED_PARENT_DIR 0x0008

typedef struct _FLT_FILE_NAME_INFORMATION {
    USHORT Size;
    // Shows which parsed parts are filled in. Extension, Stream, FinalComponent and ParentDir
    // should not be read before FltParseFileNameInformation succeeds.
    FLT_FILE_NAME_PARSED_FLAGS NamesParsed;
    FLT_FILE_NAME_OPTIONS Format;
    // The full name; the other strings are slices of its buffer and are not freed on their own.
    // For \Device\HarddiskVolume1\dir\a.txt, Volume is \Device\HarddiskVolume1, ParentDir is
    // \dir\, FinalComponent is a.txt and Extension is txt without the dot.
    UNICODE_STRING Name;
    UNICODE_STRING Volume;
    UNICODE_STRING Share;
    UNICODE_STRING Extension;
    UNICODE_STRING Stream;
    UNICODE_STRING FinalComponent;
    UNICODE_STRING ParentDir;
} FLT_FILE_NAME_INFORMATION, *PFLT_FILE_NAME_INFORMATION;

// On success the structure is shared and reference-counted: treat it as read-only and pair the
// call with FltReleaseFileNameInformation.
NTKERNELAPI NTSTATUS FLTAPI FltGetFileNameInformation(PFLT_CALLBACK_DATA CallbackData,
                                                      FLT_FILE_NAME_OPTIONS NameOptions,
                                                      PFLT_FILE_NAME_INFORMATION* FileNameInformation);
NTKERNELAPI NTSTATUS FLTAPI FltGetFileNameInformationUnsafe(PFILE_OBJECT FileObject, PFLT_INSTANCE Instance,
                                                            FLT_FILE_NAME_OPTIONS NameOptions,
                                                            PFLT_FILE_NAME_INFORMATION* FileNameInformation);
// Resolves the target of a rename or link. RootDirectory, FileName and FileNameLength come
// straight from the rename information, which is why the length is in bytes and no terminator is
// expected.
NTKERNELAPI NTSTATUS FLTAPI FltGetDestinationFileNameInformation(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject,
                                                                 HANDLE RootDirectory, PWSTR FileName,
                                                                 ULONG FileNameLength,
                                                                 FLT_FILE_NAME_OPTIONS NameOptions,
                                                                 PFLT_FILE_NAME_INFORMATION* RetFileNameInformation);
NTKERNELAPI NTSTATUS FLTAPI FltParseFileNameInformation(PFLT_FILE_NAME_INFORMATION FileNameInformation);
NTKERNELAPI VOID FLTAPI FltReferenceFileNameInformation(PFLT_FILE_NAME_INFORMATION FileNameInformation);
NTKERNELAPI VOID FLTAPI FltReleaseFileNameInformation(PFLT_FILE_NAME_INFORMATION FileNameInformation);

// File operations issued by a filter: they start below the given instance.
NTKERNELAPI NTSTATUS FLTAPI FltQueryInformationFile(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject,
                                                    PVOID FileInformation, ULONG Length,
                                                    FILE_INFORMATION_CLASS FileInformationClass,
                                                    PULONG LengthReturned);
NTKERNELAPI NTSTATUS FLTAPI FltSetInformationFile(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject,
                                                  PVOID FileInformation, ULONG Length,
                                                  FILE_INFORMATION_CLASS FileInformationClass);
NTKERNELAPI NTSTATUS FLTAPI FltFsControlFile(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject, ULONG FsControlCode,
                                             PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                             ULONG OutputBufferLength, PULONG LengthReturned);
// A null Instance sends the create to the top of the stack, where the filter would see its own
// request; passing the instance avoids that recursion. The handle is closed with FltClose.
NTKERNELAPI NTSTATUS FLTAPI FltCreateFile(PFLT_FILTER Filter, PFLT_INSTANCE Instance, PHANDLE FileHandle,
                                          ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                          PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize,
                                          ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition,
                                          ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength, ULONG Flags);
// Also returns the file object, which is referenced separately: besides FltClose on the handle it
// needs ObDereferenceObject.
NTKERNELAPI NTSTATUS FLTAPI FltCreateFileEx2(PFLT_FILTER Filter, PFLT_INSTANCE Instance, PHANDLE FileHandle,
                                             PFILE_OBJECT* FileObject, ACCESS_MASK DesiredAccess,
                                             POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                             PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                             ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                                             ULONG EaLength, ULONG Flags, PIO_DRIVER_CREATE_CONTEXT DriverContext);
NTKERNELAPI NTSTATUS FLTAPI FltClose(HANDLE FileHandle);

// Filter-manager routines looked up by name; the transaction routines are absent.
NTKERNELAPI PVOID FLTAPI FltGetRoutineAddress(PCSTR FltMgrRoutineName);

// ---- Communication ports -------------------------------------------------------------------
#define FLT_PORT_CONNECT 0x0001
#define FLT_PORT_ALL_ACCESS (FLT_PORT_CONNECT | STANDARD_RIGHTS_ALL)

// Save ClientPort here, as it is what FltSendMessage and FltCloseClientPort need later. The value
// stored in ConnectionPortCookie comes back as the cookie of the disconnect and message callbacks.
// An error status refuses the connection.
typedef NTSTATUS (*PFLT_CONNECT_NOTIFY)(PFLT_PORT ClientPort, PVOID ServerPortCookie, PVOID ConnectionContext,
                                        ULONG SizeOfContext, PVOID* ConnectionPortCookie);
// The client is gone, but its port still has to be closed with FltCloseClientPort.
typedef VOID (*PFLT_DISCONNECT_NOTIFY)(PVOID ConnectionCookie);
// The buffers are the client's own memory, so the callback must check lengths, probe them and
// guard each access, and copy input once before validating it. ReturnOutputBufferLength must state
// the bytes actually written.
typedef NTSTATUS (*PFLT_MESSAGE_NOTIFY)(PVOID PortCookie, PVOID InputBuffer, ULONG InputBufferLength,
                                        PVOID OutputBuffer, ULONG OutputBufferLength,
                                        PULONG ReturnOutputBufferLength);

NTKERNELAPI NTSTATUS FLTAPI FltBuildDefaultSecurityDescriptor(PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                              ACCESS_MASK DesiredAccess);
// Frees the descriptor made by FltBuildDefaultSecurityDescriptor. It is needed only until
// FltCreateCommunicationPort returns, so free it then, whether or not the port was created.
NTKERNELAPI VOID FLTAPI FltFreeSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor);
NTKERNELAPI NTSTATUS FLTAPI FltCreateCommunicationPort(PFLT_FILTER Filter, PFLT_PORT* ServerPort,
                                                       POBJECT_ATTRIBUTES ObjectAttributes, PVOID ServerPortCookie,
                                                       PFLT_CONNECT_NOTIFY ConnectNotifyCallback,
                                                       PFLT_DISCONNECT_NOTIFY DisconnectNotifyCallback,
                                                       PFLT_MESSAGE_NOTIFY MessageNotifyCallback,
                                                       LONG MaxConnections);
// Stops new connections but leaves existing ones open. Do this before FltUnregisterFilter, which
// would otherwise wait on the port.
NTKERNELAPI VOID FLTAPI FltCloseCommunicationPort(PFLT_PORT ServerPort);
// Takes the address of the saved pointer and sets it to null, so later sends through the same
// variable find no connection. Pass the shared variable, not a local copy.
NTKERNELAPI VOID FLTAPI FltCloseClientPort(PFLT_FILTER Filter, PFLT_PORT* ClientPort);
// Needs the address of the same shared pointer that FltCloseClientPort clears. ReplyLength is the
// buffer size on entry and the reply size on return. A null Timeout waits without limit, and
// STATUS_TIMEOUT passes NT_SUCCESS, so compare for it before trusting the reply buffer.
NTKERNELAPI NTSTATUS FLTAPI FltSendMessage(PFLT_FILTER Filter, PFLT_PORT* ClientPort, PVOID SenderBuffer,
                                           ULONG SenderBufferLength, PVOID ReplyBuffer, PULONG ReplyLength,
                                           PLARGE_INTEGER Timeout);

}  // extern "C"

// Raised statuses and probes of a port client's buffers; registry callbacks.
#include "kernel/ports_probe.h"
#include "kernel/cmcallback.h"
